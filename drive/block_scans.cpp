/*
 * Judges every flash block by its pages or by the controller's own status list, erases or tests
 * the usable ones, and clears the bit of each block that fails in the drive's good-block bitmap.
 * Most loops fill a BlockLoop with an address rule and callbacks and hand it to RunBlockLoop,
 * which walks the normal blocks of all CEs, then the extended ones; the controller scan and the CE
 * check walk the blocks themselves. The bitmap and the backup address are shared state that must
 * be set up before a loop starts, since both decide which blocks are erased. Block loops end in
 * FinishLoop, which recounts the good blocks from the bitmap.
 */
#include "drive/block_scans.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "drive/scan_common.h"
#include "settings/result_codes.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::drive {

namespace scan {

uint32_t ScanModeOf(const CChipDrive& drive) { return drive.settings.preFormat.ID15 & kScanModeBits; }

std::vector<uint32_t> PagesToCheck(uint32_t mode, uint32_t pagesPerBlock) {
  std::vector<uint32_t> pages;
  if (pagesPerBlock == 0) return pages;
  const auto m = static_cast<ScanMode>(mode);
  // The modes are compared by number, so any mode up to FirstTwo starts with pages 0 and 1. A mode
  // that matches neither this test nor the next leaves the list empty, and CheckAndErase then
  // erases without reading a page.
  if (mode <= static_cast<uint32_t>(ScanMode::FirstTwo)) {
    pages.push_back(0);
    if (pagesPerBlock > 1) pages.push_back(1);
  }
  if (m == ScanMode::FirstTwoAndLast || m == ScanMode::LastOnly) {
    // In a block of one or two pages the last page is already listed once pages 0 and 1 are in, so
    // it is not added twice. The empty test still lets a last-page-only mode add it there.
    if (pagesPerBlock > 2 || pages.empty()) pages.push_back(pagesPerBlock - 1);
  }
  return pages;
}

uint32_t ExtendedPerCe(const CChipDrive& drive) {
  // A negative count has to be rejected before the cast, which would turn it into a huge number of
  // blocks.
  if (!drive.extendedBlocks || drive.extendedBlocksPerCe <= 0) return 0;
  return static_cast<uint32_t>(drive.extendedBlocksPerCe);
}

bool IsBackupAddress(const CChipDrive& drive, uint32_t address) {
  // The "none" value is ruled out first; cast to unsigned it would otherwise match the flash
  // address with the same bits.
  return drive.backupBlockAddress != kNoAddress && address == static_cast<uint32_t>(drive.backupBlockAddress);
}

bool BeginBlock(CChipDrive& drive, int step) {
  // A disk that stopped answering has nothing more to say about its blocks: every block left
  // would only be dropped for commands that were never sent.
  if (drive.StopRequested() || !drive.Answers()) return false;
  PumpMessages();
  // Raised before the block is judged, so the backup block and blocks already dropped count as
  // done too. The CE check passes a step of 0 because its rounds are not blocks.
  drive.blocksDone += step;
  return true;
}

int FinishLoop(CChipDrive& drive, uint32_t blocks, int result) {
  // Recounting instead of subtracting failures keeps the figure right however often a block's bit
  // was cleared.
  drive.goodBlockCount = CountGoodBlocks(drive, blocks);
  return result;
}

}  // namespace scan

namespace {

using scan::Arg;
using scan::kErased;
using scan::kProgressEvery;
using scan::kRawRead;
using scan::kRecordEndMark;

constexpr uint32_t kDataBytes2K = 2048;
constexpr uint32_t kDataBytes512 = 512;
constexpr size_t kSpareCheckBytes = 64;
constexpr uint8_t kFirstNewRecordChip = 0x90;
// From 0x90 the record sits further in: byte 16 = byte 17 XOR byte 18, byte 2 the end mark.
constexpr size_t kNewRecordCheck = 16;
constexpr size_t kNewRecordEnd = 2;
constexpr std::string_view kBackupTagOld = "USBC";
constexpr std::string_view kBackupTagNew = "BAK";
constexpr uint8_t kSectorsOf2KPage = 4;
// ST and Hynix parts of this size cannot use the last block of each CE.
constexpr uint32_t kStHynixCeBlocks = 4096;

// The controller's own scan: ID15 bit 7, or any chip code from 0xA0, on a controller that has it.
constexpr uint32_t kControllerScanBit = 0x80;
constexpr uint8_t kFirstAlwaysControllerScanChip = 0xA0;
constexpr uint8_t kLastChipWithoutControllerScan = 0x73;
constexpr uint8_t kChipWithoutControllerScan = 0x81;
// From 0xA1 an empty block is left as it is; only blocks holding data are erased.
constexpr uint8_t kFirstChipKeepingEmptyBlocks = 0xA1;
constexpr uint32_t kStatusListChunk = 256;
constexpr uint32_t kStatusListBytes = 512;
// The status list command takes its first block as a 16-bit number, so a chunk reaching past this
// block is not requested.
constexpr uint32_t kStatusListLastBlock = 0xFFFF;
constexpr uint8_t kBlockEmpty = 0x00;
constexpr uint8_t kBlockInUse = 0x55;
constexpr uint8_t kNoPageCheck = 0xFF;

constexpr uint32_t kCeCheckRounds = 10;
constexpr uint8_t kLastOnePageSectorChip = 0x5F;
constexpr uint8_t kChipWithFourSectorCeCheck = 0x32;

constexpr uint16_t kBootWord0 = 0xA55A;
constexpr uint16_t kBootWord1 = 0x5AA5;
constexpr uint32_t kBootSearchAlign = 256;
constexpr int kSortingModeSecondPage = 1;
constexpr uint8_t kFlagsAId25Bit1 = 0x02;
constexpr uint8_t kAccessModeDefault = 2;
constexpr uint8_t kAccessModeAlternate = 3;

constexpr std::string_view kScanStatus = "Scan Block\nBank %d\n%4d//%4d";
constexpr std::string_view kScanExtStatus = "Scan E.Block\nBank %d\n%4d//%4d";
constexpr std::string_view kEraseStatus = "Erase Block\nBank %d\n%4d//%4d";
constexpr std::string_view kEraseExtStatus = "Erase E.Block\nBank %d\n%4d//%4d";
constexpr std::string_view kTestStatus = "Test \nBank %d\n%4d//%4d";
constexpr std::string_view kBadInTable = "\t### Bad block: found in table at block-%08X\r\n";
constexpr std::string_view kBadInTableExt = "\t### Bad block: found in table at Ext.block-%08X\r\n";
constexpr std::string_view kEraseFail = "\t### Err: Erase fail at %08X\r\n";

bool AllErased(const uint8_t* bytes, size_t count) {
  return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == kErased; });
}

bool OldRecordOrTag(const uint8_t* spare) {
  // Byte 4 must be the XOR of bytes 0 to 3: 01 02 03 04 gives 04. "USBC" would give 07 but is
  // followed by 00, so the tag needs its own test below.
  if (spare[4] == (spare[0] ^ spare[1] ^ spare[2] ^ spare[3]) && spare[5] == kRecordEndMark) return true;
  return std::memcmp(spare, kBackupTagOld.data(), kBackupTagOld.size()) == 0 && spare[4] == 0 && spare[5] == 0;
}

bool NewRecordOrTag(const uint8_t* spare) {
  // An erased spare cannot pass as a record: FF XOR FF is 00, while byte 16 would be FF.
  if (spare[kNewRecordCheck] == (spare[kNewRecordCheck + 1] ^ spare[kNewRecordCheck + 2]) &&
      spare[kNewRecordEnd] == kRecordEndMark) {
    return true;
  }
  return std::memcmp(spare, kBackupTagNew.data(), kBackupTagNew.size()) == 0;
}

// ---------------------------------------------------------------- the per-block loop

struct BlockRef {
  uint32_t block = 0;  // in the bitmap
  uint32_t ce = 0;
  uint32_t index = 0;  // within the CE's normal or extended blocks
  bool extended = false;
};

// The callbacks hold references to locals of the scan that builds them, so the loop has to run
// before that scan returns. `address` is asked for every visited block inside the bitmap, while
// `good` and `dropped` never see the backup block.
struct BlockLoop {
  std::string_view status;
  std::string_view extendedStatus;
  bool walksExtended = true;
  // The flash address of a block's first page.
  std::function<uint32_t(const BlockRef&)> address;
  std::function<void(const BlockRef&, uint32_t address)> good;
  // Blocks already dropped; empty: only counted.
  std::function<void(const BlockRef&, uint32_t address)> dropped;
};

// The cap keeps CE numbers inside the arrays of kMaxCes entries that the CE check indexes with
// them.
uint32_t CeCount(const CChipDrive& d) { return std::min<uint32_t>(d.ceCount, kMaxCes); }

uint32_t NormalBlocks(const CChipDrive& d) {
  uint32_t total = 0;
  for (uint32_t ce = 0; ce < CeCount(d); ++ce) total += d.blocksPerCe[ce];
  return total;
}

// Normal blocks, then the extended blocks of each CE.
uint32_t AllBlocks(const CChipDrive& d) { return NormalBlocks(d) + CeCount(d) * scan::ExtendedPerCe(d); }

// Gives 1 when all blocks were walked and 0 when BeginBlock ended the walk. A block that fails its
// callback does not stop it; failures show only in the bitmap and the good-block count.
int RunBlockLoop(CChipDrive& d, const BlockLoop& loop) {
  const uint32_t ext = loop.walksExtended ? scan::ExtendedPerCe(d) : 0;
  const uint32_t normal = NormalBlocks(d);
  const uint32_t walked = normal + CeCount(d) * ext;

  auto visit = [&](const BlockRef& ref, uint32_t shownIndex, uint32_t shownTotal, std::string_view status) {
    // False ends the whole walk; the skips further down return true, so they only move on to the
    // next block.
    if (!scan::BeginBlock(d)) return false;
    if (ref.index % kProgressEvery == 0) d.SetStatusText(status, Arg(ref.ce + 1), Arg(shownIndex), Arg(shownTotal));
    // IsBlockGood says no for a block past the bitmap, so without this line it would go to
    // `dropped` and be logged as found in a table.
    if (ref.block >= kBlockMapBits) return true;
    const uint32_t address = loop.address(ref);
    // Tested before the bitmap, so the backup block is neither erased nor reported, whatever its
    // bit says. The address callback must yield the same kind of address as the stored one.
    if (scan::IsBackupAddress(d, address)) return true;
    if (IsBlockGood(d, ref.block)) {
      loop.good(ref, address);
    } else if (loop.dropped) {
      loop.dropped(ref, address);
    }
    return true;
  };

  uint32_t base = 0;
  for (uint32_t ce = 0; ce < CeCount(d); ++ce) {
    const uint32_t n = d.blocksPerCe[ce];
    // Done before the walk, so the CE's top block reaches `dropped` and is not erased. With two
    // such CEs these are blocks 4095 and 8191.
    if (d.stHynixFlag && n == kStHynixCeBlocks) {
      const BlockRef last{base + n - 1, ce, n - 1, false};
      if (!scan::IsBackupAddress(d, loop.address(last))) ClearBlockBit(d, last.block);
    }
    for (uint32_t j = 0; j < n; ++j) {
      // After a stop the blocks not yet visited keep their bits and are still counted as good, so
      // the count is a verdict only when the result is 1.
      if (!visit({base + j, ce, j, false}, j, n + ext, loop.status)) return scan::FinishLoop(d, walked, 0);
    }
    base += n;
  }
  for (uint32_t ce = 0; ce < CeCount(d); ++ce) {
    const uint32_t n = d.blocksPerCe[ce];
    for (uint32_t j = 0; j < ext; ++j) {
      // Extended blocks are numbered after the normal blocks of all CEs. With two CEs of 1024
      // blocks and 16 extended each, extended block 3 of the second CE is 2048 + 16 + 3 = 2067,
      // shown as 1027 of 1040.
      if (!visit({normal + ce * ext + j, ce, j, true}, n + j, n + ext, loop.extendedStatus)) {
        return scan::FinishLoop(d, walked, 0);
      }
    }
  }
  return scan::FinishLoop(d, walked, 1);
}

// A negative sector count becomes 0 here; cast directly it would wrap to a huge multiplier.
uint32_t PageUnitsOf(const CChipDrive& d) { return static_cast<uint32_t>(std::max(d.sectorsPerPage, 0)); }

// block × pages per block × units per page
std::function<uint32_t(const BlockRef&)> AddressBy(const CChipDrive& d, uint32_t unitsPerPage) {
  // With 128 pages of 4 units a block spans 512 units, so block 10 starts at 5120; with 1 unit per
  // page it starts at 1280. The span is worked out once, so later changes to the drive's geometry
  // do not reach a loop already built.
  const uint32_t unitsPerBlock = d.pagesPerBlock * unitsPerPage;
  return [unitsPerBlock](const BlockRef& ref) { return ref.block * unitsPerBlock; };
}

// Checks the pages of a block in its own address units, then erases it; a block that fails
// either leaves the bitmap.
void CheckAndErase(CChipDrive& d, const std::vector<uint32_t>& pages, const BlockRef& ref, uint32_t address,
                   uint32_t unitsPerPage, bool smallPages, uint32_t eraseTries) {
  // The first page that fails settles it. The return before the erase matters: it leaves the marks
  // of a bad block on the flash, where a later scan can find them again.
  for (uint32_t page : pages) {
    const uint32_t pageAddress = address + page * unitsPerPage;
    const int passed = smallPages ? CheckBlockPage512(d, pageAddress) : CheckBlockPage(d, pageAddress, ref.block);
    if (!passed) {
      ClearBlockBit(d, ref.block);
      return;
    }
  }
  int erased = 0;
  // Stops at the first erase that succeeds; the block is dropped only when all tries fail.
  for (uint32_t i = 0; i < eraseTries && !erased; ++i) erased = d.EraseBlock(address);
  if (!erased) {
    d.Log(kEraseFail, Arg(address));
    ClearBlockBit(d, ref.block);
  }
}

void LogFoundInTable(CChipDrive& d, const BlockRef& ref, uint32_t) {
  d.Log(ref.extended ? kBadInTableExt : kBadInTable, Arg(ref.block));
}

bool UsesControllerScan(const CChipDrive& d) {
  const bool asked = (d.settings.preFormat.ID15 & kControllerScanBit) != 0 || d.chipCode >= kFirstAlwaysControllerScanChip;
  // The exclusions win over the request: chip 0x73 or 0x81 with ID15 bit 7 set still gets the
  // page-by-page scan, while chip 0xA5 gets the controller's scan without the bit.
  return asked && d.chipCode > kLastChipWithoutControllerScan && d.chipCode != kChipWithoutControllerScan;
}

// The mode byte of FF 03 7C: which pages the controller looks at.
uint8_t StatusListMode(uint32_t scanMode) {
  switch (static_cast<scan::ScanMode>(scanMode)) {
    case scan::ScanMode::FirstTwoAndLast: return 2;
    case scan::ScanMode::FirstTwo: return 1;
    case scan::ScanMode::LastOnly: return 0;
  }
  // Matches the empty page list that PagesToCheck gives for a mode it does not know.
  return kNoPageCheck;
}

}  // namespace

// ---------------------------------------------------------------- small helpers

int PumpMessages() { return 1; }

// The XOR of two bytes is promoted to int, and std::popcount takes only unsigned types, hence the
// cast. F0 against F1 gives 1.
int CountDifferingBits(uint8_t a, uint8_t b) { return std::popcount(static_cast<unsigned>(a ^ b)); }

bool IsBlockGood(const CChipDrive& drive, uint32_t block) {
  if (block >= kBlockMapBits) return false;
  // Block 19 is bit 3 of byte 2.
  return (drive.goodBlockMap[block / 8] >> (block % 8)) & 1;
}

int ClearBlockBit(CChipDrive& drive, uint32_t block) {
  if (block >= kBlockMapBits) return 0;
  drive.goodBlockMap[block / 8] = static_cast<uint8_t>(drive.goodBlockMap[block / 8] & ~(1u << (block % 8)));
  // 1 means the block lies inside the bitmap, not that its bit changed; clearing a bit twice does
  // no harm.
  return 1;
}

int SetBlockBit(CChipDrive& drive, uint32_t block) {
  if (block >= kBlockMapBits) return 0;
  drive.goodBlockMap[block / 8] = static_cast<uint8_t>(drive.goodBlockMap[block / 8] | (1u << (block % 8)));
  return 1;
}

int CountGoodBlocks(const CChipDrive& drive, uint32_t count) {
  count = std::min(count, kBlockMapBits);
  int good = 0;
  // Whole bytes first, then the blocks of a partly used byte one by one, so bits beyond `count`
  // stay out. For 20 blocks that is bytes 0 and 1, then blocks 16 to 19.
  for (uint32_t byte = 0; byte < count / 8; ++byte) good += std::popcount(drive.goodBlockMap[byte]);
  for (uint32_t block = count / 8 * 8; block < count; ++block) good += IsBlockGood(drive, block) ? 1 : 0;
  return good;
}

// ---------------------------------------------------------------- page checks

bool PagePassesCheck(const uint8_t* page, uint8_t chipCode) {
  // The spare area follows the data directly, so the buffer must hold at least 2048 + 64 = 2112
  // bytes.
  const uint8_t* spare = page + kDataBytes2K;
  // Both parts have to be erased. A page with written data and an erased spare goes on to the
  // record tests, and a spare full of FF fails those, so the block counts as bad.
  if (AllErased(spare, kSpareCheckBytes) && AllErased(page, kDataBytes2K)) return true;
  return chipCode < kFirstNewRecordChip ? OldRecordOrTag(spare) : NewRecordOrTag(spare);
}

bool SmallPagePassesCheck(const uint8_t* halfPage) {
  const uint8_t* spare = halfPage + kDataBytes512;
  if (AllErased(spare, kSpareCheckBytes) && AllErased(halfPage, kDataBytes512)) return true;
  return OldRecordOrTag(spare);
}

int CheckBlockPage(CChipDrive& drive, uint32_t address, uint32_t block) {
  std::array<uint8_t, kPageWithSpareBytes> page{};
  if (!scan::TryTwice([&] { return drive.ReadFlashSectors(address, kSectorsOf2KPage, page.data(), kRawRead); })) {
    drive.Log("\t### Err: read fail at %08X\r\n", Arg(address));
    // Each call raises either this counter or scanPagesRead. Both an unreadable and a marked page
    // return 0, so the counters are what tells a flash that cannot be read from one with many bad
    // blocks.
    ++drive.scanReadFailures;
    return 0;
  }
  ++drive.scanPagesRead;
  if (PagePassesCheck(page.data(), drive.chipCode)) return 1;
  drive.Log("\t### bad block: Found at %08X (Block-0x%04X)\r\n", Arg(address), Arg(block));
  return 0;
}

int CheckBlockPage512(CChipDrive& drive, uint32_t address) {
  std::array<uint8_t, kHalfPageBytes> page{};
  if (!scan::TryTwice([&] { return drive.ReadPageHalf(address, page.data(), false); })) {
    drive.Log("\t### Err: read fail at %08X\r\n", Arg(address));
    ++drive.scanReadFailures;
    return 0;
  }
  ++drive.scanPagesRead;
  if (SmallPagePassesCheck(page.data())) return 1;
  drive.Log("\t### bad block: Found at %08X\r\n", Arg(address));
  return 0;
}

// ---------------------------------------------------------------- scans

int ScanBlocks(CChipDrive& d) {
  // Comes before anything is logged or set up, because FwScanBlocks does the whole job, including
  // the final count.
  if (UsesControllerScan(d)) return FwScanBlocks(d);
  d.Log("\t%02X:Byte Mode(%dK) Scan blocks ...\r\n", d.chipCode, d.sectorsPerPage / 2);
  const std::vector<uint32_t> pages = scan::PagesToCheck(scan::ScanModeOf(d), d.pagesPerBlock);
  const uint32_t units = PageUnitsOf(d);
  BlockLoop loop;
  loop.status = kScanStatus;
  loop.extendedStatus = kScanExtStatus;
  loop.address = AddressBy(d, units);
  loop.good = [&](const BlockRef& ref, uint32_t address) {
    // Extended blocks get kTries attempts at the erase, normal blocks a single one.
    CheckAndErase(d, pages, ref, address, units, false, ref.extended ? scan::kTries : 1);
  };
  loop.dropped = [&](const BlockRef& ref, uint32_t address) { LogFoundInTable(d, ref, address); };
  return RunBlockLoop(d, loop);
}

int ScanBlocks512(CChipDrive& d) {
  d.Log("\t%02X:Byte Mode(512) Scan blocks ...\r\n", d.chipCode);
  const std::vector<uint32_t> pages = scan::PagesToCheck(scan::ScanModeOf(d), d.pagesPerBlock);
  const uint32_t units = PageUnitsOf(d);
  // The extended blocks are scanned as on 2 KB pages.
  const auto pageAddress = AddressBy(d, 1);
  const auto sectorAddress = AddressBy(d, units);
  BlockLoop loop;
  loop.status = kScanStatus;
  loop.extendedStatus = kScanExtStatus;
  // Normal blocks are addressed in pages, extended ones in sectors. With 64 pages per block and 4
  // units per page, block 100 starts at 6400 and extended block 2050 at 2050 × 256 = 524800.
  loop.address = [&](const BlockRef& ref) { return ref.extended ? sectorAddress(ref) : pageAddress(ref); };
  loop.good = [&](const BlockRef& ref, uint32_t address) {
    // The unit handed to CheckAndErase has to match the address form chosen above, or page 1 would
    // be looked for at the wrong distance from the block's start.
    if (ref.extended) {
      CheckAndErase(d, pages, ref, address, units, false, scan::kTries);
    } else {
      CheckAndErase(d, pages, ref, address, 1, true, 1);
    }
  };
  loop.dropped = [&](const BlockRef& ref, uint32_t address) { LogFoundInTable(d, ref, address); };
  return RunBlockLoop(d, loop);
}

int ScanBlocks2K(CChipDrive& d) {
  d.Log("\t%02X:Byte Mode(2K) Scan blocks ...\r\n", d.chipCode);
  const std::vector<uint32_t> pages = scan::PagesToCheck(scan::ScanModeOf(d), d.pagesPerBlock);
  BlockLoop loop;
  loop.status = kScanStatus;
  // This also takes the extended blocks out of the progress total and the final good-block count.
  loop.walksExtended = false;
  loop.address = AddressBy(d, 1);
  loop.good = [&](const BlockRef& ref, uint32_t address) { CheckAndErase(d, pages, ref, address, 1, false, 1); };
  loop.dropped = [&](const BlockRef& ref, uint32_t address) { LogFoundInTable(d, ref, address); };
  return RunBlockLoop(d, loop);
}

// Has its own walk because the controller answers for up to 256 blocks at once, one status byte
// per block. The answer is then applied block by block under the same rules as RunBlockLoop: skip
// the backup block and dropped blocks, clear the bit of those that fail.
int FwScanBlocks(CChipDrive& d) {
  d.Log("\t%02X:Byte Mode(2K) F/W Scan blocks ...\r\n", d.chipCode);
  const uint8_t mode = StatusListMode(scan::ScanModeOf(d));
  const uint32_t ext = scan::ExtendedPerCe(d);
  const uint32_t normal = NormalBlocks(d);
  const uint32_t walked = AllBlocks(d);
  const uint32_t unitsPerBlock = d.pagesPerBlock * PageUnitsOf(d);
  std::array<uint8_t, kStatusListBytes> list{};

  // One chunk of up to 256 blocks from `first`; false when stopped.
  auto chunk = [&](uint32_t first, uint32_t count, uint32_t ce, uint32_t shownIndex, uint32_t shownTotal,
                   bool extended) {
    d.SetStatusText(kScanStatus, Arg(ce + 1), Arg(shownIndex), Arg(shownTotal));
    // The whole chunk has to fit in 16-bit block numbers. A chunk of 256 from 0xFF80 would end at
    // 0x1007F, so it is not requested and counts as unread.
    const bool addressable = first + count - 1 <= kStatusListLastBlock;
    const int read = addressable && scan::TryTwice([&] {
      return d.ReadBlockStatusList(static_cast<uint16_t>(first), count, mode, list.data());
    });
    // An unreadable list drops the chunk; among the extended blocks the previous list stands.
    if (!read && !extended) std::fill(list.begin(), list.begin() + count, kErased);
    for (uint32_t k = 0; k < count; ++k) {
      if (!scan::BeginBlock(d)) return false;
      const uint32_t block = first + k;
      const uint32_t address = block * unitsPerBlock;
      if (block >= kBlockMapBits || scan::IsBackupAddress(d, address) || !IsBlockGood(d, block)) continue;
      const uint8_t status = list[k];
      // Any value but these two is a bad block, including the FF filled in for a list that could
      // not be read.
      if (status != kBlockEmpty && status != kBlockInUse) {
        d.Log("\t### bad block: Found at block-0x%04X\r\n", Arg(block));
        ClearBlockBit(d, block);
        continue;
      }
      // Placed after the status test, so an empty block skips only the erase and keeps its good
      // bit.
      if (status == kBlockEmpty && d.chipCode >= kFirstChipKeepingEmptyBlocks) continue;
      if (!d.EraseBlock(address)) {
        d.Log(kEraseFail, Arg(address));
        ClearBlockBit(d, block);
      }
    }
    return true;
  };

  uint32_t base = 0;
  for (uint32_t ce = 0; ce < CeCount(d); ++ce) {
    const uint32_t n = d.blocksPerCe[ce];
    if (d.stHynixFlag && n == kStHynixCeBlocks && !scan::IsBackupAddress(d, (base + n - 1) * unitsPerBlock)) {
      ClearBlockBit(d, base + n - 1);
    }
    // The last chunk takes what remains: 1000 blocks are read as 256, 256, 256 and 232.
    for (uint32_t start = 0; start < n; start += kStatusListChunk) {
      if (!chunk(base + start, std::min(kStatusListChunk, n - start), ce, start, n + ext, false)) {
        return scan::FinishLoop(d, walked, 0);
      }
    }
    base += n;
  }
  for (uint32_t ce = 0; ce < CeCount(d); ++ce) {
    const uint32_t n = d.blocksPerCe[ce];
    for (uint32_t start = 0; start < ext; start += kStatusListChunk) {
      if (!chunk(normal + ce * ext + start, std::min(kStatusListChunk, ext - start), ce, n + start, n + ext, true)) {
        return scan::FinishLoop(d, walked, 0);
      }
    }
  }
  d.SetStatusText("Scan Done.");
  return scan::FinishLoop(d, walked, 1);
}

// ---------------------------------------------------------------- erase and test

int EraseAllBlocks(CChipDrive& d) {
  d.Log("\t--> Erase All Block Activated.\r\n");
  BlockLoop loop;
  loop.status = kEraseStatus;
  loop.extendedStatus = kEraseExtStatus;
  loop.address = AddressBy(d, PageUnitsOf(d));
  loop.good = [&](const BlockRef& ref, uint32_t address) {
    if (d.EraseBlock(address)) return;
    d.Log("\t### Err: Erase fail at Block-%04X(%08X)\r\n", Arg(ref.block), Arg(address));
    ClearBlockBit(d, ref.block);
  };
  return RunBlockLoop(d, loop);
}

int EraseAllBlocksSmallPage(CChipDrive& d) {
  BlockLoop loop;
  loop.status = kEraseStatus;
  loop.extendedStatus = kEraseExtStatus;
  loop.address = AddressBy(d, kSectorsOf2KPage);
  loop.good = [&](const BlockRef& ref, uint32_t address) {
    if (d.EraseBlock(address)) return;
    d.Log(kEraseFail, Arg(address));
    // The zeros keep the page from looking erased to a later page check. The bit is cleared
    // whether or not this write succeeds.
    d.WriteZeroPage(address);
    ClearBlockBit(d, ref.block);
  };
  loop.dropped = [&](const BlockRef&, uint32_t address) {
    d.Log("\t### Bad block: Found in table at %08X\r\n", Arg(address));
  };
  return RunBlockLoop(d, loop);
}

namespace {

// Erase, then the chip class's own test; a block that fails either is marked with a page of
// zeros, so that the controller never takes it for an erased one again.
void EraseAndTest(CChipDrive& d, const BlockRef& ref, uint32_t address) {
  // The test runs only on a block whose erase succeeded.
  if (d.EraseBlock(address) && d.TestBlock(address)) return;
  d.WriteZeroPage(address);
  ClearBlockBit(d, ref.block);
}

}  // namespace

int TestAllBlocks(CChipDrive& d) {
  BlockLoop loop;
  loop.status = kTestStatus;
  // The text is shared, but the shown index runs on from the CE's normal blocks, so the progress
  // does not start again at 0.
  loop.extendedStatus = kTestStatus;
  loop.address = AddressBy(d, kSectorsOf2KPage);
  loop.good = [&](const BlockRef& ref, uint32_t address) { EraseAndTest(d, ref, address); };
  return RunBlockLoop(d, loop);
}

int TestAllBlocksSmallPage(CChipDrive& d) {
  BlockLoop loop;
  loop.status = kTestStatus;
  loop.walksExtended = false;
  loop.address = AddressBy(d, 1);
  loop.good = [&](const BlockRef& ref, uint32_t address) { EraseAndTest(d, ref, address); };
  return RunBlockLoop(d, loop);
}

// ---------------------------------------------------------------- CE check, boot block, user ranges

int VerifyCeAddressing(CChipDrive& d, uint8_t chipCode) {
  // Chip 0x60 is written as a 2048-byte page with 4 units per page, chip 0x45 as a 512-byte page
  // with 1.
  const bool fourSectors = chipCode > kLastOnePageSectorChip || chipCode == kChipWithFourSectorCeCheck;
  const uint32_t unitsPerBlock = d.pagesPerBlock * (fourSectors ? kSectorsOf2KPage : 1);
  const uint32_t dataBytes = fourSectors ? kDataBytes2K : kDataBytes512;
  const uint32_t walked = AllBlocks(d);
  std::array<uint8_t, kPageWithSpareBytes> page{};
  auto notVerified = [&](uint8_t code) {
    d.resultCode = code;
    return scan::FinishLoop(d, walked, 0);
  };
  // Only a page read back whole and holding what was not written to its CE tells of CEs that
  // answer as one; a write or a read that failed tells nothing about the CEs.
  bool wrongPageRead = false;
  bool writeFailed = false;

  for (uint32_t round = 0; round < kCeCheckRounds; ++round) {
    // BeginBlock gives false both for a stop and for a silent disk; asking Answers again picks the
    // right result code.
    if (!scan::BeginBlock(d, 0)) return notVerified(d.Answers() ? settings::rc::kTerminated : settings::rc::kNoAnswer);
    // Each CE's first good block; none for a CE without one.
    std::array<std::optional<uint32_t>, kMaxCes> tested{};
    uint32_t base = 0;
    for (uint32_t ce = 0; ce < CeCount(d); ++ce) {
      // Searched anew each round, because a failed block has lost its bit: if block 0 fails in
      // round 1, round 2 takes block 1. The break leaves only this inner loop, so `base` still
      // moves on to the next CE.
      for (uint32_t j = 0; j < d.blocksPerCe[ce]; ++j) {
        const uint32_t block = base + j;
        if (IsBlockGood(d, block) && !scan::IsBackupAddress(d, block * unitsPerBlock)) {
          tested[ce] = block;
          break;
        }
      }
      base += d.blocksPerCe[ce];
    }

    std::array<bool, kMaxCes> unwritten{};
    for (uint32_t ce = 0; ce < CeCount(d); ++ce) {
      if (!tested[ce]) continue;
      const uint32_t address = *tested[ce] * unitsPerBlock;
      page.fill(kErased);
      std::fill(page.begin(), page.begin() + dataBytes, static_cast<uint8_t>(ce + 1));
      if (fourSectors) {
        bool refused = false;
        d.WriteFlashSectors(address, kSectorsOf2KPage, page.data(), 1, &refused);
        // The refusal decides here, not the return value; data that was written wrongly shows up
        // in the read-back.
        unwritten[ce] = refused;
      } else {
        unwritten[ce] = !d.WriteHalfPage(address, page.data(), false);
      }
    }
    // Checked before any block is judged, so a disk that went silent does not cost good blocks
    // their bits.
    if (!d.Answers()) return notVerified(settings::rc::kNoAnswer);

    bool failed = false;
    for (uint32_t ce = 0; ce < CeCount(d); ++ce) {
      if (!tested[ce]) continue;
      const uint32_t block = *tested[ce];
      const uint32_t address = block * unitsPerBlock;
      if (unwritten[ce]) {
        // A page that was never written reads as erased: that is no other CE's data.
        d.Log("### Err:Flash CE-%d: Block=0x%04X write failed while verifying flash.\r\n", Arg(ce + 1), Arg(block));
        ClearBlockBit(d, block);
        failed = true;
        writeFailed = true;
        continue;
      }
      const uint8_t expected = static_cast<uint8_t>(ce + 1);
      // Wipes the previous CE's bytes. The expected values start at 1, so a buffer left at zero
      // cannot pass for a good read.
      page.fill(0);
      const int read = fourSectors ? d.ReadFlashSectors(address, kSectorsOf2KPage, page.data(), 1)
                                   : d.ReadPageHalf(address, page.data(), true);
      if (!read) {
        if (!d.Answers()) return notVerified(settings::rc::kNoAnswer);
        // The block is given up as a bad one would be; the next round tries the CE's next block.
        d.Log("### Err:Flash CE-%d: Block=0x%04X read failed while verifying flash.\r\n", Arg(ce + 1), Arg(block));
        ClearBlockBit(d, block);
        failed = true;
        continue;
      }
      const auto wrong = std::find_if(page.begin(), page.begin() + dataBytes, [&](uint8_t b) { return b != expected; });
      if (wrong != page.begin() + dataBytes) {
        d.Log("### Err:Flash CE-%d: Block=0x%04X found error while verifying flash(%02X!0%02X).\r\n", Arg(ce + 1),
              Arg(block), *wrong, expected);
        ClearBlockBit(d, block);
        failed = true;
        wrongPageRead = true;
      }
    }
    for (uint32_t ce = 0; ce < CeCount(d); ++ce) {
      // Blocks just dropped are erased as well, so that no test pattern stays behind in them.
      if (tested[ce]) d.EraseBlock(*tested[ce] * unitsPerBlock);
    }
    if (!d.Answers()) return notVerified(settings::rc::kNoAnswer);
    // One round without a failure is enough. A CE with no good block takes no part in the round
    // and so cannot fail it.
    if (!failed) return scan::FinishLoop(d, walked, 1);
  }
  // A wrong page in any round outweighs the other failures: one in round 1 followed by nine rounds
  // of read errors still reports shorted CEs.
  if (wrongPageRead) return notVerified(settings::rc::kCeShorted);
  return notVerified(writeFailed ? settings::rc::kPreformat : settings::rc::kFlashRead);
}

int ScanBootBlock(CChipDrive& d) {
  d.SetStatusText("Scan BOOT");
  // Rounded down to a multiple of 256: with 2100 blocks the search starts at block 2047.
  const uint32_t top = d.totalBlocks / kBootSearchAlign * kBootSearchAlign;
  const uint32_t units = PageUnitsOf(d);
  const uint32_t page = d.sortingMode == kSortingModeSecondPage ? 1 : 0;
  std::array<uint8_t, kPageWithSpareBytes> buffer{};
  // The decrement follows the comparison, so the body sees top - 1 down to 1 and block 0 is never
  // examined. A top of 0 ends the loop at once.
  for (uint32_t block = top; block-- > 1;) {
    if (d.StopRequested()) return 0;
    PumpMessages();
    const uint32_t address = block * d.pagesPerBlock * units;
    // A single failed read ends the search with 0, the same result as when no boot block is found.
    if (!d.ReadFlashSectors(address + page * units, kSectorsOf2KPage, buffer.data(), kRawRead)) return 0;
    // The words are read low byte first, so 0xA55A stands for the bytes 5A A5 on the flash.
    if (GetLe16(buffer.data()) != kBootWord0 || GetLe16(buffer.data() + 2) != kBootWord1) continue;
    d.EraseBlock(address);
    d.ResetController();
    // Access mode and extended-block feature are set after the reset, which could otherwise undo
    // them.
    d.SetFlashAccessMode((d.settings.preFormat.flagsA & kFlagsAId25Bit1) ? kAccessModeAlternate : kAccessModeDefault);
    d.SetFlashFeature(d.extendedBlocks ? 1 : 0);
    return 1;
  }
  return 0;
}

void ApplyUserBadRanges(CChipDrive& d, const settings::MpSettings& mp) {
  for (size_t i = 0; i < settings::kMarkBadRanges; ++i) {
    const uint32_t first = mp.markBadFirst[i];
    const uint32_t last = mp.markBadLast[i];
    if (first == settings::kNoMarkBadBlock) break;
    d.LogText(FormatText("\t>>> User mark bad[0x%04X ~ 0x%04X]\r\n", {first, last}));
    // `last` is included, so 0x10 to 0x12 drops three blocks, and a range with `last` below
    // `first` drops none. The limit of totalBlocks also ends the loop when `last` is the largest
    // 32-bit value.
    for (uint32_t block = first; block <= last && block < d.totalBlocks; ++block) ClearBlockBit(d, block);
  }
  // Called only for the recount, so the good-block count reflects the ranges just dropped; the
  // result is not used.
  scan::FinishLoop(d, AllBlocks(d), 1);
}

}  // namespace zql::drive
