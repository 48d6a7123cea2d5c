// The few platform services the module uses: address conversions, a sleep,
// and zero-filled blocks from the process heap.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>

// Text that does not parse comes back as INADDR_NONE, the same bits as 255.255.255.255.
inline uint32_t addressFromText(const char *text) {
    return inet_addr(text);
}
// The text sits in a buffer owned by Winsock, so copy it before converting another address.
inline const char *addressToText(uint32_t address) {
    in_addr a;
    a.s_addr = address;
    return inet_ntoa(a);
}
inline void sleepMs(unsigned ms) {
    Sleep(ms);
}
inline void *heapCalloc(size_t size) {
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}
// Takes only blocks from heapCalloc, since both calls must name the same heap.
inline void heapFree(void *block) {
    if (block) HeapFree(GetProcessHeap(), 0, block);
}
#else
#include <arpa/inet.h>
#include <cstdlib>
#include <unistd.h>

inline uint32_t addressFromText(const char *text) {
    return inet_addr(text);
}
inline const char *addressToText(uint32_t address) {
    in_addr a;
    a.s_addr = address;
    return inet_ntoa(a);
}
inline void sleepMs(unsigned ms) {
    // usleep counts microseconds: 5 ms becomes 5000.
    usleep(ms * 1000u);
}
inline void *heapCalloc(size_t size) {
    return std::calloc(1, size);
}
inline void heapFree(void *block) {
    // free ignores null itself, so the Windows branch's test is not needed here.
    std::free(block);
}
#endif
