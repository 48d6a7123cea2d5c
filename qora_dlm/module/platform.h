// The few platform services the module uses: address conversions, a sleep,
// and zero-filled blocks from the process heap.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <cstdlib>
#include <unistd.h>
#endif

// Dotted text to an IPv4 address in network byte order; unchecked.
inline uint32_t addressFromText(const char *text) {
    return inet_addr(text);
}

// Back to dotted text, in a buffer that the next conversion overwrites.
inline const char *addressToText(uint32_t address) {
    in_addr a;
    a.s_addr = address;
    return inet_ntoa(a);
}

#ifdef _WIN32
inline void sleepMs(unsigned ms) {
    Sleep(ms);
}
inline void *heapCalloc(size_t size) {
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}
inline void heapFree(void *block) {
    if (block) HeapFree(GetProcessHeap(), 0, block);
}
#else
inline void sleepMs(unsigned ms) {
    usleep(ms * 1000u);
}
inline void *heapCalloc(size_t size) {
    return std::calloc(1, size);
}
inline void heapFree(void *block) {
    std::free(block);
}
#endif
