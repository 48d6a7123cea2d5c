// fresh_memset: the loopback benchmark's ceiling for writing a host array: a
// memset over fresh pages (calloc'd, never written) of the array's size, as
// fast as one core takes the page faults and writes the bytes.
//
//   fresh_memset BYTES
//
// Prints "memset over fresh pages: X GB/s".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    char *end = nullptr;
    double bytes = argc == 2 ? std::strtod(argv[1], &end) : 0;
    if (argc != 2 || *end || !(bytes >= 4096 && bytes <= 1e12)) {
        std::fprintf(stderr, "usage: fresh_memset BYTES\n");
        return 2;
    }
    size_t n = static_cast<size_t>(bytes);
    auto *data = static_cast<char *>(std::calloc(1, n));
    if (!data) {
        std::fprintf(stderr, "fresh_memset: cannot allocate %zu bytes\n", n);
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    std::memset(data, 1, n);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    volatile char keep = data[n - 1]; // the writes stay
    (void)keep;
    std::free(data);
    std::printf("memset over fresh pages: %.3f GB/s\n", bytes / seconds / 1e9);
    return 0;
}
