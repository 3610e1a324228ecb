// The repair build's flash block helpers, on the selected bank of an older disk: whether a block
// is good or marked bad, and the pattern test its low-level format runs on every block. A block's
// first page is block × pages per block; a page is a 512-byte sector with its 16 spare bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace zql::zqllib {

// The ascending test pattern: 8192 u16 values 0, 1, 2, ... 8191, low byte first (16 KB).
constexpr uint32_t kAscendingValues = 8192;
std::vector<uint8_t> AscendingPattern();

// E8 of the first page: spare bytes 0..5 all 0xFF, and when bytes 6..10 are 0xFF too, the data
// all 0xFF. 1 good, 0 not (or the read failed).
int IsBlockGood(uint8_t id, uint8_t pagesPerBlock, uint32_t block);
// F3 of the first page: its first 8 spare bytes all 0xFF.
int IsSpareErased(uint8_t id, uint8_t pagesPerBlock, uint32_t block);
int IsBlockMarkedBad(uint8_t id, uint8_t pagesPerBlock, uint32_t block);

// None: the ascending pattern (erase, write the block with one F6, read it back with one FA).
// A byte: optionally erase, fill with C1, then every data byte (FA) and every spare byte (F3)
// must be the byte. 1 when the block holds what was written.
int TestBlockPattern(uint8_t id, uint8_t pagesPerBlock, uint32_t block, std::optional<uint8_t> pattern,
                     bool eraseFirst);

}  // namespace zql::zqllib
