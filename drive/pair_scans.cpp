// Byte-interleaved flash: the controller reads, writes and erases the same page of block j on two
// flashes at once (CE i and CE i + 1), one byte from each in turn, so blocks are classified in
// pairs with the page-pair commands.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "drive/block_scans.h"
#include "drive/scan_common.h"

namespace zql::drive {

namespace {

using scan::Arg;
using scan::kErased;
using scan::kRecordEndMark;

constexpr uint32_t kSectorsPerPairPage = 4;
constexpr uint32_t kPairSpareOffset = 4096;
// The two pages' data and the first 64 spare bytes of each, interleaved.
constexpr uint32_t kPairMarkBytes = 4224;
constexpr std::string_view kBackupTag = "USBC";

// Callers fill in only the bitmap numbers; RunPairLoop adds the addresses before it hands the pair
// to visit.
struct PairRef {
  uint32_t a = 0;  // bitmap numbers of the two halves
  uint32_t b = 0;
  uint32_t addressA = 0;
  uint32_t addressB = 0;
  bool extended = false;
};

// The status shows pairs as blocks done (doubled) or as the index within the CE.
enum class Progress { Doubled, Index };

struct PairLoop {
  std::string_view status;
  Progress progress = Progress::Index;
  std::function<void(const PairRef&)> visit;
};

uint32_t Flashes(const CChipDrive& d) { return d.cePairCount > 0 ? static_cast<uint32_t>(d.cePairCount) : 0; }

uint32_t PairedBlocks(const CChipDrive& d) {
  return Flashes(d) * (d.pairBlocksPerFlash + scan::ExtendedPerCe(d));
}

// Walks the normal blocks of the flash pairs first, then the extended ones, which the bitmap
// numbers after all normal blocks. With 2 flashes of 1,024 normal and 24 extended blocks, j = 5
// gives blocks 5 and 1029, and extended j = 3 gives 2051 and 2075. A step that returns false ends
// the walk through FinishLoop with 0; a skipped pair returns true and the walk goes on.
int RunPairLoop(CChipDrive& d, const PairLoop& loop) {
  const uint32_t perFlash = d.pairBlocksPerFlash;
  const uint32_t ext = scan::ExtendedPerCe(d);
  const uint32_t normal = Flashes(d) * perFlash;
  const uint32_t walked = PairedBlocks(d);
  const uint32_t unitsPerBlock = d.pagesPerBlock * kSectorsPerPairPage;
  const uint32_t shownTotal = perFlash + ext;

  auto step = [&](uint32_t ce, uint32_t shownIndex, uint32_t index, PairRef ref) {
    if (!scan::BeginBlock(d, 2)) return false;
    if (index % scan::kProgressEvery == 0) {
      if (loop.progress == Progress::Doubled) {
        d.SetStatusText(loop.status, Arg(ce + 1), Arg(ce + 2), Arg(2 * shownIndex), Arg(2 * shownTotal));
      } else {
        d.SetStatusText(loop.status, Arg(ce + 1), Arg(ce + 2), Arg(shownIndex), Arg(shownTotal));
      }
    }
    // Tested before visit, so the visitors can use the bitmap without a range check of their own.
    if (ref.a >= kBlockMapBits || ref.b >= kBlockMapBits) return true;
    ref.addressA = ref.a * unitsPerBlock;
    ref.addressB = ref.b * unitsPerBlock;
    // One backup half is enough to leave the pair alone, because a pair command would touch both
    // blocks.
    if (scan::IsBackupAddress(d, ref.addressA) || scan::IsBackupAddress(d, ref.addressB)) return true;
    loop.visit(ref);
    return true;
  };

  for (uint32_t ce = 0; ce + 1 < Flashes(d); ce += 2) {
    for (uint32_t j = 0; j < perFlash; ++j) {
      if (!step(ce, j, j, {ce * perFlash + j, (ce + 1) * perFlash + j})) return scan::FinishLoop(d, walked, 0);
    }
  }
  for (uint32_t ce = 0; ce + 1 < Flashes(d); ce += 2) {
    for (uint32_t j = 0; j < ext; ++j) {
      PairRef ref{normal + ce * ext + j, normal + (ce + 1) * ext + j};
      ref.extended = true;
      if (!step(ce, perFlash + j, j, ref)) return scan::FinishLoop(d, walked, 0);
    }
  }
  return scan::FinishLoop(d, walked, 1);
}

// Byte 4 must be the XOR of bytes 0 to 3: 01 02 04 08 needs 0F. An erased spare fails, since four
// FF bytes give 00 and not FF.
bool IsControllerRecord(const uint8_t* spare) {
  return spare[4] == (spare[0] ^ spare[1] ^ spare[2] ^ spare[3]) && spare[5] == kRecordEndMark;
}

bool IsBackupTag(const uint8_t* spare) {
  return std::memcmp(spare, kBackupTag.data(), kBackupTag.size()) == 0 && spare[4] == 0 && spare[5] == 0;
}

// A half newly found bad leaves the bitmap; the detailed log names it.
void DropHalf(CChipDrive& d, uint32_t block, std::string_view detailedLine) {
  // A half that was bad already is passed over, which keeps table entries from being logged again
  // as new finds.
  if (!IsBlockGood(d, block)) return;
  if (d.detailedLog) d.Log(detailedLine, Arg(block));
  ClearBlockBit(d, block);
}

}  // namespace

// Sets a flag to 1 for a half with a byte that is not erased and never resets one, so the caller's
// starting values survive. Returns 0 at the first failed read; flags set by earlier pages then
// stay set.
int ReadPairBadMarks(CChipDrive& d, bool readFirstPage, uint8_t* buffer, uint32_t addressA, uint32_t addressB,
                     uint8_t* flagA, uint8_t* flagB) {
  for (uint32_t page : scan::PagesToCheck(scan::ScanModeOf(d), d.pagesPerBlock)) {
    // With readFirstPage false the caller has read page 0 into the buffer already, so it must
    // still be there when page 0 comes up in the list.
    if (page != 0 || readFirstPage) {
      const uint32_t offset = page * kSectorsPerPairPage;
      if (!d.ReadPagePair(addressA + offset, addressB + offset, buffer, true)) return 0;
    }
    // Data bytes count as well as spare bytes, so a page that was merely written looks bad too.
    // ScanAllBlock therefore erases the pair first or looks for known records in the spare.
    for (uint32_t i = 0; i < kPairMarkBytes; ++i) {
      if (buffer[i] == kErased) continue;
      *(i % 2 == 0 ? flagA : flagB) = 1;
    }
  }
  return 1;
}

// A pair counts as 2 or not at all: one bad half costs its good partner too.
uint32_t CountUsablePairBlocks(const CChipDrive& d) {
  const uint32_t perFlash = d.pairBlocksPerFlash;
  const uint32_t ext = scan::ExtendedPerCe(d);
  const uint32_t normal = Flashes(d) * perFlash;
  uint32_t usable = 0;
  auto count = [&](uint32_t a, uint32_t b) {
    if (a < kBlockMapBits && b < kBlockMapBits && IsBlockGood(d, a) && IsBlockGood(d, b)) usable += 2;
  };
  for (uint32_t ce = 0; ce + 1 < Flashes(d); ce += 2) {
    for (uint32_t j = 0; j < perFlash; ++j) count(ce * perFlash + j, (ce + 1) * perFlash + j);
    for (uint32_t j = 0; j < ext; ++j) count(normal + ce * ext + j, normal + (ce + 1) * ext + j);
  }
  return usable;
}

// With a table, a pair that has a good half is erased first, and anything left on its pages
// afterwards marks a bad half. Without one, the pages are read before the erase, because erasing
// could wipe the factory marks; blocks with a controller record or a backup tag in the spare are
// erased and stay good.
int ScanAllBlock(CChipDrive& d) {
  d.Log("\t%02X:ParallelByte Mode Scan Block...\r\n", d.chipCode);
  auto& map = d.goodBlockMap;
  const size_t mapped = std::min<size_t>(d.totalBlocks / 8, map.size());
  // A bitmap that is not all good came from a table: its bad blocks stand without a read.
  const bool tableMode = std::any_of(map.begin(), map.begin() + mapped, [](uint8_t b) { return b != kErased; });
  // Blocks past the end of the chip are marked not good: 2,048 blocks keep 256 bytes and the rest
  // go to 0.
  std::fill(map.begin() + mapped, map.end(), 0);

  PairLoop loop;
  loop.status = "Scan Block\nBank %d %d\n%d/%d";
  loop.progress = Progress::Doubled;
  loop.visit = [&](const PairRef& p) {
    const bool goodA = IsBlockGood(d, p.a);
    const bool goodB = IsBlockGood(d, p.b);
    if (!goodA && !goodB) {
      d.Log(p.extended ? "\t### Bad E.block: Found in table at %04X,%04X\r\n"
                       : "\t### Bad block: Found in table at %04X,%04X\r\n",
            Arg(p.a), Arg(p.b));
      return;
    }
    // The pair read reports one result for both flashes, so both halves are given up.
    auto readFailed = [&] {
      if (d.detailedLog) {
        d.Log(p.extended ? "\t### Err: Read fail at E.block %04X,%04X\r\n" : "\t### Err: Read fail at %04X,%04X\r\n",
              Arg(p.a), Arg(p.b));
      }
      ClearBlockBit(d, p.a);
      ClearBlockBit(d, p.b);
    };
    std::array<uint8_t, kPagePairBytes> page{};
    uint8_t badA = 0, badB = 0;
    if (tableMode) {
      d.EraseBlockPair(p.addressA, p.addressB);
      badA = goodA ? 0 : 1;
      badB = goodB ? 0 : 1;
    } else {
      // This read also serves ReadPairBadMarks below, which gets readFirstPage = false in this
      // mode.
      if (!d.ReadPagePair(p.addressA, p.addressB, page.data(), true)) {
        readFailed();
        return;
      }
      const uint8_t* spare = page.data() + kPairSpareOffset;
      if (IsControllerRecord(spare)) {
        d.EraseBlockPair(p.addressA, p.addressB);
        return;
      }
      if (IsBackupTag(spare)) {
        d.EraseBlockPair(p.addressA, p.addressB);
        if (p.extended) {
          d.Log("\tScanAllBlock() found BACKUP %04X\r\n", Arg(p.a));
        } else {
          d.Log("\tScanAllBlock() found BACKUP at %04X,%04X\r\n", Arg(p.a), Arg(p.b));
        }
        return;
      }
    }
    if (!ReadPairBadMarks(d, tableMode, page.data(), p.addressA, p.addressB, &badA, &badB)) {
      readFailed();
      return;
    }
    if (badA) DropHalf(d, p.a, p.extended ? "\t### Bad E.Block: Found-1 at %04X\r\n" : "\t### Bad Block: Found-1 at %04X\r\n");
    if (badB) DropHalf(d, p.b, p.extended ? "\t### Bad E.Block: Found-2 at %04X\r\n" : "\t### Bad Block: Found-2 at %04X\r\n");
    // Table mode erased the pair already; a pair with both halves bad is left as it is.
    if (!(badA && badB) && !tableMode) d.EraseBlockPair(p.addressA, p.addressB);
  };
  return RunPairLoop(d, loop);
}

int EraseAllBlockPairs(CChipDrive& d) {
  PairLoop loop;
  loop.status = "Erase Block\nBank %d %d\n%4d//%4d";
  loop.visit = [&](const PairRef& p) {
    // One good half is enough to erase the pair, but a failed erase costs both, as the result does
    // not say which flash failed.
    if (IsBlockGood(d, p.a) || IsBlockGood(d, p.b)) {
      if (d.EraseBlockPair(p.addressA, p.addressB)) return;
      d.Log("\t### Err: Erase fail at %08X %08X\r\n", Arg(p.addressA), Arg(p.addressB));
      ClearBlockBit(d, p.a);
      ClearBlockBit(d, p.b);
      return;
    }
    d.Log(p.extended ? "\t### Bad E.block: Found in table at %08X %08X(%X,%X)\r\n"
                     : "\t### Bad block: Found in table at %08X %08X(%X,%X)\r\n",
          Arg(p.addressA), Arg(p.addressB), Arg(p.a / 8), Arg(p.b / 8));
  };
  return RunPairLoop(d, loop);
}

int TestAllBlockPairs(CChipDrive& d) {
  constexpr std::string_view kFailed = "R/W test fail at %0#8x\r\n";
  PairLoop loop;
  loop.status = "read/write\nBank %d %d\n%4d//%4d";
  loop.visit = [&](const PairRef& p) {
    const bool goodA = IsBlockGood(d, p.a);
    const bool goodB = IsBlockGood(d, p.b);
    if (!goodA && !goodB) return;
    if (!d.EraseBlockPair(p.addressA, p.addressB)) {
      d.Log(kFailed, Arg(p.addressA));
      d.Log(kFailed, Arg(p.addressB));
      ClearBlockBit(d, p.a);
      ClearBlockBit(d, p.b);
      return;
    }
    uint8_t failedA = 0, failedB = 0;
    d.TestBlockPair(p.addressA, p.addressB, &failedA, &failedB);
    // Each flash has its own result here, so one half can fail and the other stay good. A half
    // that was bad before is not logged again.
    if (failedA && goodA) {
      d.Log(kFailed, Arg(p.addressA));
      ClearBlockBit(d, p.a);
    }
    if (failedB && goodB) {
      d.Log(kFailed, Arg(p.addressB));
      ClearBlockBit(d, p.b);
    }
  };
  return RunPairLoop(d, loop);
}

}  // namespace zql::drive
