/*
 * Judges and tests flash blocks by sending page commands and comparing the bytes that come back.
 * Each helper given a block number works from that block's first page and treats a failed command
 * like a failed comparison: 0, or 1 from IsBlockMarkedBad, which inverts its answer. The
 * inspecting helpers only read, while TestBlockPattern overwrites the block.
 */
#include "zqllib/block_helpers.h"

#include <algorithm>

#include "platform/bytes.h"
#include "zqllib/builds.h"
#include "zqllib/commands.h"

namespace zql::zqllib {

namespace {

constexpr size_t kBlockSpareBytes = 16;
constexpr size_t kGoodMarkBytes = 6;      // the maker's mark: spare bytes 0..5
constexpr size_t kDataMarkFrom = 6;       // spare bytes 6..10: the tool's data marks
constexpr size_t kDataMarkTo = 10;
constexpr size_t kErasedSpareBytes = 8;
constexpr uint16_t kAscendingTail = 0xABCD;  // F6 bytes 10, 11 of the ascending write
constexpr uint8_t kPagesAllModes = 1;        // FA: the data of the pages asked

uint32_t FirstPage(uint8_t pagesPerBlock, uint32_t block) { return block * uint32_t{pagesPerBlock}; }

bool AllBytes(const uint8_t* bytes, size_t n, uint8_t value) {
  return std::all_of(bytes, bytes + n, [value](uint8_t b) { return b == value; });
}

}  // namespace

std::vector<uint8_t> AscendingPattern() {
  std::vector<uint8_t> bytes(size_t{kAscendingValues} * 2);
  for (uint32_t i = 0; i < kAscendingValues; ++i) PutLe16(&bytes[size_t{i} * 2], static_cast<uint16_t>(i));
  return bytes;
}

int IsBlockGood(uint8_t id, uint8_t pagesPerBlock, uint32_t block) {
  uint8_t page[kPageBytes] = {};
  if (!CmdReadPage(id, pagesPerBlock, FirstPage(pagesPerBlock, block), page)) return 0;
  const uint8_t* spare = page + kSectorBytes;
  if (!AllBytes(spare, kGoodMarkBytes, 0xFF)) return 0;
  // With the maker's mark intact, spare bytes 6..10 all 0xFF are accepted only beside a sector
  // that is all 0xFF too. A single data byte of 0x00 then makes the block not good, while one data
  // mark other than 0xFF skips the sector check.
  if (AllBytes(spare + kDataMarkFrom, kDataMarkTo - kDataMarkFrom + 1, 0xFF) && !AllBytes(page, kSectorBytes, 0xFF)) {
    return 0;  // data without the marks a written page carries
  }
  return 1;
}

int IsSpareErased(uint8_t id, uint8_t pagesPerBlock, uint32_t block) {
  uint8_t spare[kBlockSpareBytes] = {};
  if (!CmdReadSpare(id, FirstPage(pagesPerBlock, block), 1, kBlockSpareBytes, spare)) return 0;
  return AllBytes(spare, kErasedSpareBytes, 0xFF) ? 1 : 0;
}

// A failed read gives 1 here, since IsSpareErased returns 0 both for it and for a spare byte other
// than 0xFF.
int IsBlockMarkedBad(uint8_t id, uint8_t pagesPerBlock, uint32_t block) {
  return IsSpareErased(id, pagesPerBlock, block) ? 0 : 1;
}

int TestBlockPattern(uint8_t id, uint8_t pagesPerBlock, uint32_t block, std::optional<uint8_t> pattern,
                     bool eraseFirst) {
  // AllBytes holds for an empty range, so a block without pages is refused before any command is
  // sent.
  if (pagesPerBlock == 0) return 0;
  const uint32_t first = FirstPage(pagesPerBlock, block);
  const size_t dataBytes = size_t{pagesPerBlock} * kSectorBytes;
  std::vector<uint8_t> back(dataBytes);
  if (!pattern) {
    // the ascending buffer holds 32 pages; a block of more pages takes it again
    const std::vector<uint8_t> ascending = AscendingPattern();
    std::vector<uint8_t> written(dataBytes);
    // A block of 64 pages needs 32768 bytes: byte 16384, the start of its page 32, begins again at
    // value 0.
    for (size_t at = 0; at < dataBytes; ++at) written[at] = ascending[at % ascending.size()];
    if (!CmdEraseBlock(id, first)) return 0;
    if (!CmdWriteBlock(id, first, pagesPerBlock, written.data(), kAscendingTail)) return 0;
    if (!CmdReadPagesOnce(id, kPagesAllModes, first, pagesPerBlock, kSectorBytes, back.data())) return 0;
    // This path compares data bytes only; the spare bytes are checked just for a fill.
    return back == written ? 1 : 0;
  }
  if (eraseFirst && !CmdEraseBlock(id, first)) return 0;
  if (!CmdFillBlock(id, *pattern, pagesPerBlock, first)) return 0;
  if (!CmdReadPagesOnce(id, kPagesAllModes, first, pagesPerBlock, kSectorBytes, back.data())) return 0;
  if (!AllBytes(back.data(), back.size(), *pattern)) return 0;
  std::vector<uint8_t> spares(size_t{pagesPerBlock} * kBlockSpareBytes);
  if (!CmdReadSpare(id, first, pagesPerBlock, kBlockSpareBytes, spares.data())) return 0;
  return AllBytes(spares.data(), spares.size(), *pattern) ? 1 : 0;
}

}  // namespace zql::zqllib
