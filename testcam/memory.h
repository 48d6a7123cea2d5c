// The camera's register memory: sparse, in pages of 4 KiB, holding only the
// pages that the bootstrap block, the description file and the registers the
// description names lie in. An address outside them is not held, and a read
// or write there fails. Big-endian words, as GigE Vision sends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace testcam {

class Memory {
  public:
    static constexpr uint32_t kPageSize = 4096;

    // Makes every page that [address, address + size) touches held.
    void hold(uint64_t address, uint64_t size);
    bool holds(uint64_t address, uint64_t size) const;
    // Writes to [address, address + size) fail with "write protected".
    void protect(uint64_t address, uint64_t size);
    bool writable(uint64_t address, uint64_t size) const;
    size_t pages() const { return pages_.size(); }

    bool read(uint64_t address, size_t size, void *out) const;
    bool write(uint64_t address, size_t size, const void *in);
    uint32_t word(uint64_t address) const; // 0 where not held
    void setWord(uint64_t address, uint32_t value);
    void setString(uint64_t address, size_t size, const char *text);

  private:
    struct Range {
        uint64_t begin, end;
    };
    uint8_t *page(uint64_t number) const;
    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages_;
    std::vector<Range> readOnly_;
};

} // namespace testcam
