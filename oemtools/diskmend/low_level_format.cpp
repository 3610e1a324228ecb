/*
 * Formats the flash of a selected disk in two passes over its banks. The first pass sizes the
 * banks and refuses what cannot be handled; then the old CIS page and its companions are read into
 * memory, because the second pass erases the blocks they lie in. The second pass tallies usable
 * blocks zone by zone and puts the old pages back as soon as bank 0 yields a good block. That same
 * block is erased once more at the end and written with the new zone table. Page and block
 * commands take no bank number, so the right bank has to be prepared before them.
 */
#include "oemtools/diskmend/low_level_format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/bytes.h"
#include "platform/text_format.h"
#include "zqllib/block_helpers.h"
#include "zqllib/builds.h"
#include "zqllib/commands.h"
#include "zqllib/disk_device.h"
#include "zqllib/mend_setting.h"
#include "zqllib/vendor_setting.h"

namespace zql::diskmend {

namespace {

using zqllib::kPageBytes;
using zqllib::kSectorBytes;
using Page = std::array<uint8_t, kPageBytes>;

constexpr uint32_t kZoneBlocks = 256;
constexpr uint32_t kZonesPerBank = 32;
constexpr uint32_t kMaxBanks = 8;
constexpr uint32_t kZoneBytesAt = 4;
// Follows the zone bytes directly: 4 + 8 banks * 32 zones = 260. Changing the number of banks or
// zones moves it.
constexpr uint32_t kCapacitiesAt = 260;
constexpr uint32_t kSpareBlocksPerZone = 3;
// Caps a zone's logical blocks, which also keeps the count within the single byte it gets in the
// CIS page.
constexpr uint32_t kMostLogicalPerZone = 250;
constexpr uint32_t kLastOfZone = kZoneBlocks - 1;
constexpr uint32_t kNoPage = 0xFFFFFFFFu;
constexpr uint32_t kVendorOffset = 1;
constexpr uint32_t kPage3Offset = 3;
constexpr uint32_t kPage4Offset = 4;
constexpr uint32_t kPageUnitsOf512 = 2;   // the flash table's page size in 256-byte units
constexpr uint8_t kBankZero = 0;
constexpr uint8_t kPattern55 = 0x55;
constexpr uint8_t kPatternAA = 0xAA;
constexpr uint8_t kErased = 0xFF;
constexpr size_t kSpareErasedBytes = 6;
// The old CIS bytes a fresh page does not carry: the secure marker, the flag bytes and the
// password marker; and the tail past the configuration.
struct ClearedRange {
  size_t from, to;  // inclusive
};
constexpr ClearedRange kClearedInOld[] = {{300, 303}, {308, 311}, {312, 315}};
constexpr ClearedRange kClearedTail = {337, 511};

// The range is inclusive, hence the + 1: {300, 303} clears four bytes.
void Clear(Page& page, ClearedRange r) { std::fill(page.begin() + r.from, page.begin() + r.to + 1, 0); }

bool HasUsbc(const Page& page) { return std::memcmp(page.data(), "USBC", 4) == 0; }

// The pages mean something only while exists is true; a failed search can leave bytes in cis that
// must not be written back.
struct OldPages {
  bool exists = false;
  Page cis{}, vendor{}, page3{}, page4{};
};

// One bank's flash row as the format needs it: 512-byte pages, whole zones, at most 32 of them.
struct BankRow {
  uint8_t pagesPerBlock = 0;
  uint32_t blocks = 0;
};

// Whole zones matter because a zone is tallied at its 256th block, and 32 zones (8192 blocks) are
// all that a bank's zone bytes can hold. The page count is checked before it is narrowed to a
// byte.
std::optional<BankRow> UsableRow(const std::optional<hlpdr::FlashCodeRow>& row) {
  if (!row || row->pageUnits != kPageUnitsOf512 || row->pagesPerBlock == 0 || row->pagesPerBlock > UINT8_MAX) {
    return std::nullopt;
  }
  const uint32_t blocks = uint32_t{row->blocksPerBank256} * kZoneBlocks;
  if (blocks == 0 || blocks > kZoneBlocks * kZonesPerBank) return std::nullopt;
  return BankRow{static_cast<uint8_t>(row->pagesPerBlock), blocks};
}

// Leaves the given bank prepared, so a caller that goes on with bank 0 must prepare that one
// again.
std::optional<BankRow> SelectBank(uint8_t id, uint8_t bank) {
  if (!zqllib::CmdPrepareFlashAccess(id, bank)) return std::nullopt;
  uint8_t code[2] = {};
  if (!zqllib::CmdReadFlashCode(id, code)) return std::nullopt;
  return UsableRow(zqllib::LookupFlashCode(code[0]));
}

// Has to run before any block is erased. The page counts as found only if the device names one,
// the number is not the all-ones "none" value, it can be read and it starts with "USBC". Bank 0 is
// prepared first because page numbers count from the start of the prepared bank.
OldPages ReadOldPages(const zqllib::DiskDevice& device, uint8_t pagesPerBlock, TextLog& log) {
  const uint8_t id = device.SelectedId();
  OldPages old;
  uint8_t answer[4] = {};
  const bool named = zqllib::CmdReadCisPageAddress(id, answer) != 0;
  const uint32_t c = GetLe32(answer);
  zqllib::CmdPrepareFlashAccess(id, kBankZero);
  if (!named || c == kNoPage || !zqllib::CmdReadPage(id, pagesPerBlock, c, old.cis.data()) || !HasUsbc(old.cis)) {
    log.Add("No old CIS/Vendor page\n");
    return old;
  }
  log.Add(FormatText("Old CIS page no = %d\n", {c}));
  zqllib::CmdReadPage(id, pagesPerBlock, c + kVendorOffset, old.vendor.data());
  // The further pages: their copies in the hidden sectors, else the flash pages themselves.
  struct Further {
    Page* page;
    uint32_t index, offset;
  } further[] = {{&old.page3, 0, kPage3Offset}, {&old.page4, 1, kPage4Offset}};
  for (const Further& f : further) {
    f.page->fill(0);
    std::array<uint8_t, kSectorBytes> sector{};
    if (zqllib::ReadHiddenSectors(device, f.index, 1, sector.data())) {
      std::copy(sector.begin(), sector.end(), f.page->begin());
      // A hidden sector holds just the data part of a page, so the remaining bytes are set as
      // erased flash would read.
      std::fill(f.page->begin() + kSectorBytes, f.page->end(), kErased);
    } else {
      zqllib::CmdReadPage(id, pagesPerBlock, c + f.offset, f.page->data());
    }
  }
  zqllib::CmdPrepareFlashAccess(id, kBankZero);
  // Done after the "USBC" check, so the copy kept for writing back no longer carries the secure,
  // flag and password marks.
  for (const ClearedRange& r : kClearedInOld) Clear(old.cis, r);
  old.exists = true;
  return old;
}

}  // namespace

void TextLog::Add(std::string_view line) {
  // Drops the line only when fewer than 64 characters are left; otherwise it goes in, cut to the
  // room there is. At 65472 characters a line of 100 is cut to 64, at 65473 it is dropped. The
  // inner min keeps the unsigned subtraction from wrapping.
  if (kSize - std::min(kSize, text_.size()) < kLineRoom) return;
  text_.append(line.substr(0, kSize - text_.size()));
}

// Runs to its end on the calling thread; the callback is called on that thread too. The caller
// talks to it through progress, whose fields are atomic for that reason.
int LowLevelFormat(const zqllib::DiskDevice& device, uint8_t flags, const FormatCallback& callback,
                   FormatProgress& progress, TextLog& log) {
  const uint8_t id = device.SelectedId();
  const bool full = (flags & format_flag::kFull) != 0;

  if (!zqllib::CmdTestUnitReady(id)) {
    // Reading the sense data clears a condition the disk was only waiting to report, such as a
    // media change, so a second test can succeed.
    device.ReadSenseStatus();
    if (!zqllib::CmdTestUnitReady(id)) {
      log.Add("Disk not ready\n");
      return format_result::kFailed;
    }
  }
  uint8_t bankAnswer[2] = {};
  if (!zqllib::CmdReadBankCount(id, bankAnswer)) {
    log.Add("Fail to get bank number\n");
    return format_result::kFailed;
  }
  const uint32_t banks = bankAnswer[0];
  // the CIS page holds the zones and capacities of eight banks at most
  if (banks == 0 || banks > kMaxBanks) {
    log.Add(FormatText("Bank Num = %d\n", {banks}));
    return format_result::kFailed;
  }
  uint8_t status = 0;
  if (!device.GetStatusFlags(&status)) {
    log.Add("Disk not ready\n");
    return format_result::kFailed;
  }
  // The protect bit is cleared alone, the other flags stay. Whether that worked is judged by
  // reading the flags back.
  device.SetStatusFlags(static_cast<uint8_t>(status & ~zqllib::status_flag::kWriteProtect));
  if (!device.GetStatusFlags(&status) || (status & zqllib::status_flag::kWriteProtect)) {
    log.Add("Disk is write-protected\n");
    return format_result::kWriteProtected;
  }

  // Sizing all banks first gives the total for the progress and rejects an unknown flash chip
  // before a single block has been erased.
  std::vector<BankRow> rows;
  uint64_t totalBlocks = 0;
  for (uint32_t b = 0; b < banks; ++b) {
    const auto row = SelectBank(id, static_cast<uint8_t>(b));
    if (!row) {
      log.Add("Invalid SmartMedia device code");
      zqllib::CmdPrepareFlashAccess(id, kBankZero);
      return format_result::kFailed;
    }
    rows.push_back(*row);
    totalBlocks += row->blocks;
  }
  zqllib::CmdPrepareFlashAccess(id, kBankZero);
  const OldPages old = ReadOldPages(device, rows[0].pagesPerBlock, log);

  std::array<std::array<uint8_t, kZonesPerBank>, kMaxBanks> zones{};
  // Running totals: capacity[b + 1] is the capacity up to and including bank b, with entry 0 as
  // the zero start.
  std::array<uint32_t, kMaxBanks + 1> capacity{};
  std::optional<uint32_t> cisBlock;
  uint32_t badBlocks = 0, unmarkable = 0;
  uint64_t count = 0;
  for (uint32_t b = 0; b < banks; ++b) {
    log.Add(FormatText("Bank No = %d\n", {b}));
    const auto row = SelectBank(id, static_cast<uint8_t>(b));
    if (!row) {
      log.Add("Invalid SmartMedia device code");
      return format_result::kFailed;
    }
    const uint8_t ppb = row->pagesPerBlock;
    capacity[b + 1] = capacity[b];
    uint32_t zone = 0, good = 0;
    for (uint32_t k = 0; k < row->blocks; ++k) {
      ++count;
      // The 64-bit count keeps the product from overflowing. With 32768 blocks in total, block
      // 16384 gives 500 and the last one 1000.
      progress.perMille.store(static_cast<uint16_t>(count * 1000 / totalBlocks));
      if (callback) callback(progress);
      // Looked at after the callback, so a stop set there takes effect before this block is
      // touched. It is tested only between blocks, which leaves no block half erased.
      if (progress.stop.load()) {
        log.Add("User stop\n");
        log.Add("Save old CIS/Vendor page if exist\n");
        return format_result::kStopped;
      }
      const bool lastOfZone = k % kZoneBlocks == kLastOfZone;
      // The zone is closed before its last block is tested, and that block never enters the count.
      // With 10 bad among the other 255, good is 245 and 242 logical blocks remain; with none bad,
      // 252 is capped to 250. Up to three good blocks give 0. At 32 pages per block, 250 blocks
      // add 8000 to the capacity.
      if (lastOfZone) {
        const uint32_t logical = good > kSpareBlocksPerZone ? std::min(good - kSpareBlocksPerZone, kMostLogicalPerZone) : 0;
        zones[b][zone] = static_cast<uint8_t>(logical);
        capacity[b + 1] += logical * ppb;
        ++zone;
        good = 0;
      }
      if (!zqllib::IsBlockGood(id, ppb, k)) {
        log.Add(FormatText("Bad blk: %d\n", {k}));
        // A block found bad is skipped unerased, so its mark survives. Only a full format with
        // kTestBadToo puts it through the tests again, and it may then count as good.
        if (!(full && (flags & format_flag::kTestBadToo))) {
          ++badBlocks;
          continue;
        }
      }
      // The chain ends at the first failure, so one block gives one failure line. The erase comes
      // after the pattern tests, to leave the block empty, and is the only step a quick format
      // does. Flags 0xE1 run the ascending pattern, the erase and the erased check.
      const char* failure = nullptr;
      if (full && (flags & format_flag::kPatternAscending) && !zqllib::TestBlockPattern(id, ppb, k, std::nullopt, true)) {
        failure = "ASCEND pattern fail at %d\n";
      } else if (full && (flags & format_flag::kPattern55) && !zqllib::TestBlockPattern(id, ppb, k, kPattern55, true)) {
        failure = "0x55 pattern fail at %d\n";
      } else if (full && (flags & format_flag::kPatternAA) && !zqllib::TestBlockPattern(id, ppb, k, kPatternAA, true)) {
        failure = "0xAA pattern fail at %d\n";
      } else if (!zqllib::CmdEraseBlock(id, k * uint32_t{ppb})) {
        failure = "Erase fail at %d\n";
      } else if (full && (flags & format_flag::kVerifyErased) && !zqllib::TestBlockPattern(id, ppb, k, kErased, false)) {
        failure = "Erased but not free at %d\n";
      }
      if (!failure) {
        // The first good block of bank 0 is reserved for the CIS page and is not counted for its
        // zone. The old pages go in at once, so that a stop or failure later in the run finds them
        // on the disk already.
        if (b == 0 && !cisBlock) {
          cisBlock = k;
          if (old.exists) {
            // Block 2 with 32 pages starts at page 64; the vendor page is then 65 and the further
            // pages 67 and 68.
            const uint32_t first = k * uint32_t{ppb};
            zqllib::CmdWritePage(id, ppb, first, old.cis.data());
            zqllib::CmdWritePage(id, ppb, first + kVendorOffset, old.vendor.data());
            zqllib::CmdWritePage(id, ppb, first + kPage3Offset, old.page3.data());
            zqllib::CmdWritePage(id, ppb, first + kPage4Offset, old.page4.data());
          }
        } else if (!lastOfZone) {
          ++good;
        }
        continue;
      }
      log.Add(FormatText(failure, {k}));
      zqllib::CmdMarkBlockBad(id, ppb, k * uint32_t{ppb});
      // Without the verify flag the mark is taken as made. With it, one more attempt follows
      // before the block counts as unmarkable; such a block is in both totals.
      if (full && (flags & format_flag::kVerifyMarkBad) && !zqllib::IsBlockMarkedBad(id, ppb, k)) {
        zqllib::CmdMarkBlockBad(id, ppb, k * uint32_t{ppb});
        if (!zqllib::IsBlockMarkedBad(id, ppb, k)) {
          log.Add(FormatText("Mark bad fail at %d\n", {k}));
          ++unmarkable;
          progress.status.fetch_or(FormatProgress::kMediaDamaged);
          // A second call for the same block, now with the damaged bit set. The bit is not cleared
          // in this function, and a stop set by the callback is seen before the next block.
          if (callback) callback(progress);
        }
      }
      ++badBlocks;
    }
  }
  if (!cisBlock) {
    log.Add("No CIS page!\n");
    return format_result::kFailed;
  }
  const uint8_t ppb0 = rows[0].pagesPerBlock;
  const uint32_t cisPage = *cisBlock * uint32_t{ppb0};
  log.Add(FormatText("CIS page = %d\n", {cisPage}));
  // Starting from the old page keeps the bytes that the steps below do not rewrite; a new page is
  // zero apart from its signature.
  Page page{};
  if (old.exists) {
    page = old.cis;
  } else {
    std::memcpy(page.data(), "USBC", 4);
  }
  // All eight banks are written, with zeros past the last real one, so no entry of an old table
  // stays behind.
  for (uint32_t b = 0; b < kMaxBanks; ++b) {
    std::copy(zones[b].begin(), zones[b].end(), page.begin() + kZoneBytesAt + b * kZonesPerBank);
    PutLe32(page.data() + kCapacitiesAt + 4 * b, b < banks ? capacity[b + 1] : 0);
  }
  Clear(page, kClearedTail);
  std::fill(page.begin() + kSectorBytes, page.begin() + kSectorBytes + kSpareErasedBytes, kErased);
  std::fill(page.begin() + kSectorBytes + kSpareErasedBytes, page.end(), 0);
  zqllib::CmdPrepareFlashAccess(id, kBankZero);
  // The block may already hold the old pages, and written flash has to be erased before it can
  // take new content. The other pages must therefore be written again after this.
  if (!zqllib::CmdEraseBlock(id, cisPage) || !zqllib::CmdWritePage(id, ppb0, cisPage, page.data())) {
    log.Add("Write CIS fail\n");
    return format_result::kFailed;
  }
  const Page zero{};
  zqllib::CmdWritePage(id, ppb0, cisPage + kVendorOffset, old.exists ? old.vendor.data() : zero.data());
  zqllib::CmdWritePage(id, ppb0, cisPage + kPage3Offset, old.exists ? old.page3.data() : zero.data());
  zqllib::CmdWritePage(id, ppb0, cisPage + kPage4Offset, old.exists ? old.page4.data() : zero.data());
  zqllib::CmdSendC4(id);
  log.Add(FormatText("Total bad blocks = %d\nTotal unable_to_mark_bad blocks = %d\n", {badBlocks, unmarkable}));
  return format_result::kDone;
}

}  // namespace zql::diskmend
