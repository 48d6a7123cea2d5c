#include "memory.h"

#include <algorithm>
#include <cstring>

namespace testcam {

uint8_t *Memory::page(uint64_t number) const {
    auto found = pages_.find(number);
    return found == pages_.end() ? nullptr : found->second.get();
}

void Memory::hold(uint64_t address, uint64_t size) {
    if (size == 0) return;
    for (uint64_t p = address / kPageSize, last = (address + size - 1) / kPageSize; p <= last; ++p)
        if (!page(p)) pages_.emplace(p, std::make_unique<uint8_t[]>(kPageSize)); // zeroed
}

bool Memory::holds(uint64_t address, uint64_t size) const {
    if (size == 0) return true;
    if (address + size < address) return false;
    for (uint64_t p = address / kPageSize, last = (address + size - 1) / kPageSize; p <= last; ++p)
        if (!page(p)) return false;
    return true;
}

void Memory::protect(uint64_t address, uint64_t size) {
    readOnly_.push_back({address, address + size});
}

bool Memory::writable(uint64_t address, uint64_t size) const {
    return std::none_of(readOnly_.begin(), readOnly_.end(), [&](const Range &r) {
        return address < r.end && r.begin < address + size;
    });
}

bool Memory::read(uint64_t address, size_t size, void *out) const {
    if (!holds(address, size)) return false;
    auto *to = static_cast<uint8_t *>(out);
    while (size > 0) {
        size_t offset = address % kPageSize, n = std::min<size_t>(size, kPageSize - offset);
        memcpy(to, page(address / kPageSize) + offset, n);
        to += n, address += n, size -= n;
    }
    return true;
}

bool Memory::write(uint64_t address, size_t size, const void *in) {
    if (!holds(address, size)) return false;
    auto *from = static_cast<const uint8_t *>(in);
    while (size > 0) {
        size_t offset = address % kPageSize, n = std::min<size_t>(size, kPageSize - offset);
        memcpy(page(address / kPageSize) + offset, from, n);
        from += n, address += n, size -= n;
    }
    return true;
}

uint32_t Memory::word(uint64_t address) const {
    uint8_t b[4] = {};
    read(address, 4, b);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

void Memory::setWord(uint64_t address, uint32_t value) {
    const uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                          uint8_t(value)};
    hold(address, 4);
    write(address, 4, b);
}

void Memory::setString(uint64_t address, size_t size, const char *text) {
    std::vector<char> field(size, '\0');
    strncpy(field.data(), text, size - 1);
    hold(address, size);
    write(address, size, field.data());
}

} // namespace testcam
