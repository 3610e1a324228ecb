/*
 * Formats a drive from write-protect check to CIS, and supplies the steps that a derived engine
 * reuses. Format reads the flash identification into the geometry fields, fills the good-block map
 * from the stored backup, the sorting table or a scan, tests or verifies the flash, writes the map
 * back, and builds the system area in up to three tries. The steps share goodBlockMap, where a set
 * bit is a usable block, and goodBlockCount, so code that clears a bit must lower the count
 * exactly once. BuildWithRetries keeps a second copy of both, from which failed blocks are removed
 * so that a later try does not take them again. In the half-page modes page numbers go through
 * area.pageMap, which therefore has to be set before flash pages are addressed.
 */
#include "engines/c9935_byte.h"

#include <algorithm>
#include <bit>
#include <fstream>
#include <string>
#include <vector>

#include "drive/backup_tables.h"
#include "drive/block_scans.h"
#include "drive/cis_record.h"
#include "drive/flash_id.h"
#include "engines/block_patterns.h"
#include "engines/c9916_detail.h"
#include "engines/engine_class_table.h"
#include "engines/flash_id_rows.h"
#include "engines/setting_copy.h"
#include "engines/system_area_a.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/text_format.h"
#include "settings/result_codes.h"

namespace zql::engines {

using namespace c9916_detail;

namespace {

constexpr uint8_t kLastSlcRefusingChip = 0xA3;
constexpr uint8_t kFlagsBHalfPage = 0x03;
constexpr uint8_t kFlagsASortingRequired = 0x02;
constexpr int kSystemTries = 3;

constexpr uint32_t kBlockCap = 0x8000;
// Page commands of the flash test: one page and its spare area, 4 or 8 sectors.
constexpr uint8_t kWritePage4 = 0x09;
constexpr uint8_t kReadPage4 = 0x0A;
constexpr uint8_t kWritePage8 = 0x22;
constexpr uint8_t kReadPage8 = 0x23;
// Large enough for the biggest transfer of the test: with 8 sectors a page, TestPage sends 9 * 512
// = 4608 bytes from an offset of at most 1024.
constexpr size_t kFlashTestPatternBytes = 32768;
constexpr uint32_t kSectorBytes = 512;

}  // namespace

bool FlashMakerAccepted(uint8_t expected, uint8_t maker) {
  // Zero means that no particular maker is expected.
  if (expected == 0) return true;
  // The two makers of the same parts stand for each other.
  if (expected == drive::kMakerMicron || expected == drive::kMakerIntel) return maker == drive::kMakerMicron || maker == drive::kMakerIntel;
  return expected == maker;
}

// Checks a populated identification row against the expected maker and size; an expected size of 0
// accepts whatever is found. A false result makes the whole flash read fail, not just this row.
bool C9935Byte::FlashRowExpected(uint8_t maker, uint32_t mb) {
  if (!FlashMakerAccepted(settings.expectedMaker, maker)) {
    Log("\t### Error: Wrong flash mfr (0x%02X,0x%02X)\r\n", settings.expectedMaker, maker);
    return false;
  }
  if (settings.expectedChipMB != 0 && settings.expectedChipMB != mb) {
    Log("\t### Error: Wrong flash size (%dMB,%dMB)\r\n", static_cast<int>(settings.expectedChipMB), static_cast<int>(mb));
    return false;
  }
  return true;
}

// Until TakePortFlashIdBlock supplies a copy, the fallback identification reads as erased flash.
C9935Byte::C9935Byte(drive::DiskLink disk, const EngineSettings& s) : C9935Byte(disk, s, EngineClassName(EngineClass::C9935Byte)) {
  portFlashIdBlock.fill(kErasedByte);
}

C9935Byte::C9935Byte(drive::DiskLink disk, const EngineSettings& s, std::string_view name) : C9916Byte(disk, s, name) {}

// The copy kept here is used only after the reads of ReadIdentificationBlock have all failed, so
// it has to be handed over before the flash is read.
void C9935Byte::TakePortFlashIdBlock(std::span<const uint8_t, drive::kFlashIdBlockSize> block) {
  std::copy(block.begin(), block.end(), portFlashIdBlock.begin());
}

uint32_t C9935Byte::ErrorMessagePage() const { return halfPageMode == 1 ? kErrorPageHalfMode : kErrorPage; }

// The backup bitmap is both written and read through this mapping, so a bitmap is found again only
// under the half-page mode it was written in.
uint32_t C9935Byte::PageOfMap(uint32_t entry) const { return halfPageMode ? area.pageMap[entry] : entry; }

// Blocks are numbered through the CEs one after another: with 4096 blocks in each of CE 0 and CE
// 1, CE 2 starts at block 8192. CEs may differ in size, hence the sum instead of a product.
uint32_t C9935Byte::CeFirstBlock(uint32_t ce) const {
  uint32_t first = 0;
  for (uint32_t c = 0; c < ce && c < drive::kMaxCes; ++c) first += blocksPerCe[c];
  return first;
}

// The pages lie past the first isp::kCodePages steps of the same spacing. With 128 pages a block
// and no half-page mode, entry k is on page 3 + 4 * (kCodePages + k); mode 3 uses this spacing
// too, while modes 1 and 2 start from firstUsablePage.
uint32_t C9935Byte::IspCodePage(uint32_t k) const {
  const bool many = pagesPerBlock > 64;
  uint32_t d = 0, s = 0;
  if (halfPageMode == 1 || halfPageMode == 2) {
    d = firstUsablePage;
    s = many ? 4 : 2;
  } else {
    d = many ? 3 : 1;
    s = many ? 4 : 2;
  }
  return d + s * (static_cast<uint32_t>(isp::kCodePages) + k);
}

// Takes a block out of the copy that the next build starts from. The count falls only if the bit
// was still set, so repeated failures of one block are counted once.
void C9935Byte::DropFromSaved(uint32_t block) {
  if (block >= drive::kBlockMapBits) return;
  uint8_t& byte = savedGoodMap[block / 8];
  const auto bit = static_cast<uint8_t>(1u << (block % 8));
  if (byte & bit) {
    byte = static_cast<uint8_t>(byte & ~bit);
    --savedGoodCount;
  }
}

// A block number outside the flash is refused before the base class sees it. A failed write leaves
// the working map alone; the block disappears when BuildWithRetries restores the saved map for the
// next try.
int C9935Byte::WriteSystemPage(uint32_t block, uint32_t page, const PageBuffer& buffer) {
  if (block >= totalBlocks) return 0;
  const int ok = C9916Base::WriteSystemPage(block, page, buffer);
  if (!ok) DropFromSaved(block);
  return ok;
}

// The result code set here is what makes BuildWithRetries treat the build as failed and try again.
void C9935Byte::SystemWriteFailed(std::string_view line, int a, int b, int c) {
  Log(line, a, b, c);
  resultCode = rc::kPreformat;
}

// ---- Format ----

int C9935Byte::Format() {
  auto& o = settings.preFormat;
  installNeeded = chipCode != kChipA0;
  // Chips other than these two get mode 0 whatever the settings say; modes 1 to 3 choose one of
  // the page maps below.
  halfPageMode = (chipCode == kFirstHalfPageChip || chipCode == kLastHalfPageChip) ? (o.flagsB & kFlagsBHalfPage) : 0;
  if (halfPageMode) Log("\t--> Half.Page Mode (%d) Activated\r\n", halfPageMode);
  BeginFormat();
  ScopeEnd end{*this};
  id14 = o.ID14 ? 2 : 0;
  // Must come before the page maps, since a later reset would wipe the one chosen.
  area = SystemAreaState{};
  // The page map of the half-page modes decides the first usable page from the start.
  if (halfPageMode == 1) area.pageMap = MakePageMap(PageTable::OddPages);
  if (halfPageMode == 2) area.pageMap = MakePageMap(PageTable::EvenPages);
  if (halfPageMode == 3) area.pageMap = MakePageMap(PageTable::ToshibaPairs);
  firstUsablePage = halfPageMode ? area.pageMap[0] : 0;

  SetStatusText("Check Protect");
  if (CheckWriteProtect()) return FailFormat(rc::kWriteProtect, "Write-Protected");
  if (!RunAsicTest(true)) return 0;
  SetStatusText("Check FLASH");
  SetFlashAccessMode(kAccessModeDefault);
  if (!ReadFlashInfo()) {
    if (EndedWithoutAnswer()) return 0;
    return FailFormat(rc::kNoFlash, "Not supported Flash");
  }
  // ReadFlashInfo succeeds as soon as one populated row is found, so zero geometry is caught here.
  // WriteBackupBlock divides by the product of these two values without a check of its own.
  if (pagesPerBlock == 0 || sectorsPerPage == 0) return FailFormat(rc::kNoFlash, "Flash Parameter Error");
  if (sectorsPerPage == 8 && pagesPerBlock == 64 && chipCode <= kLastSlcRefusingChip)
    return FailFormat(rc::kNoFlash, "Not support SLC Flash");

  SetFlashFeature(extendedBlocks ? 1 : 0);
  // LoadBackupBlock sets the address only when it finds a usable record; left unset, it tells
  // WriteBackupBlock to choose a block.
  backupBlockAddress = drive::kNoAddress;
  if ((o.TEST && o.TEST_ALLBLOCK) || !LoadBackupBlock()) MarkAllGood(*this);
  const bool table = drive::LoadSortingTable(*this, mp.DefectTableFormat) != 0;
  // The required table is not insisted on when a flash test or a full erase was asked for.
  if ((o.flagsA & kFlagsASortingRequired) && mp.TestFlash == 0 && mp.EraseAllFirst == 0 && !table)
    return FailFormat(rc::kDefectTableNotFound, "Sorting Table not found");
  if (backupBlockAddress != drive::kNoAddress && drive::ScanBootBlock(*this)) {
    // ReadFlashInfo puts goodBlockCount back to the total number of blocks, so the count that
    // belongs to the current map is carried across the call.
    const int good = goodBlockCount;
    ReadFlashInfo();
    goodBlockCount = good;
  }
  // A loaded sorting table takes the place of the scan, and the flash is then erased in any case.
  // Mode 1 also erases blocks marked bad, but spares the backup block and the sorting-table
  // blocks.
  if (table || mp.EraseAllFirst) EraseAll(1);
  if (!table) drive::ScanBlocks(*this);

  if (StopRequested()) return FailFormat(rc::kTerminated, "Process Terminated");
  if (EndedWithoutAnswer()) return 0;
  if (values.DoNotUseBlock0) {
    Log("\t### Block-0 was reserved ###\r\n");
    // The block may already be marked bad, and then it is not in the count either.
    if (drive::IsBlockGood(*this, 0)) {
      drive::ClearBlockBit(*this, 0);
      --goodBlockCount;
    }
  }
  drive::ApplyUserBadRanges(*this, mp);
  if (mp.TestFlash != 0) {
    FlashTest(mp.TestFlash);
  } else if (!VerifyFlash()) {
    if (EndedWithoutAnswer()) return 0;
    if (CeCheckFoundShortedCes()) return FailFormat(rc::kCeShorted, "Some CEs are shorted together");
    FailCeCheck();
    Log("\r\n");
    return 0;
  }
  if (StopRequested()) return FailFormat(rc::kTerminated, "Process Terminated");
  if (EndedWithoutAnswer()) return 0;
  TakeScanCounts();
  Log("\tTotal good blocks after SCAN: %d / %d\r\n", goodBlockCount, static_cast<int>(totalBlocks));
  // The stored bitmap is the one from before the defect filter, so masking by the filter does not
  // carry over into the backup.
  if (!WriteBackupBlock()) return FailFormat(rc::kTooManyBadBlocks, "Too many bad blocks");
  if (mp.DefectTableFilterMode != 0) FilterDefectTable(mp.DefectTableFilterMode);

  BuildWithRetries(true);
  if (StopRequested() || resultCode != 0 || !Answers()) {
    if (EndedWithoutAnswer()) return 0;
    // A zero result code at this point means that no build step failed but the run was stopped or
    // the disk no longer answers.
    const uint8_t code = resultCode != 0 ? resultCode : rc::kTerminated;
    SetFormatError(code, "Low level format failed");
    return 0;
  }
  SetStatusText("Create CIS");
  ResetController();
  if (!drive::WriteCis(*this, drive::MakeCisSettings(mp, programFolder), area.extraReserved)) {
    if (EndedWithoutAnswer()) return 0;
    SetFormatError(rc::kPreformat, "CIS write failed");
    return 0;
  }
  ResetController();
  SetFormatError(rc::kOk, "Low Level Format DONE");
  return 1;
}

// Up to three builds of the system area, each from the map as it stood before the first, less the
// blocks whose writes failed; a failed build erases what it left.
void C9935Byte::BuildWithRetries(bool stopEndsTries) {
  // Taken after the backup block has left the map, so no try can hand that block out.
  savedGoodMap = goodBlockMap;
  savedGoodCount = goodBlockCount;
  for (int attempt = 0; attempt < kSystemTries; ++attempt) {
    resultCode = 0;
    goodBlockCount = savedGoodCount;
    BuildSystemArea();
    if (resultCode == 0 && !StopRequested()) break;
    // The last try leaves the loop before the restore and the erase, so its result code and the
    // map as the build left it reach the caller.
    if ((stopEndsTries && StopRequested()) || !Answers() || attempt + 1 == kSystemTries) break;
    Log("\r\n\r\n\r\n\t*** Re-try %d (%d) ***\r\n", attempt, savedGoodCount);
    // The restore has to come before the erase: mode 2 skips blocks whose bit is clear, and the
    // blocks the failed build took are clear in the working map. Without it their old contents
    // would stay in the flash.
    goodBlockMap = savedGoodMap;
    goodBlockCount = savedGoodCount;
    EraseAll(2);
  }
}

// ---- flash identification ----

std::array<uint8_t, drive::kFlashIdBlockSize> C9935Byte::ReadIdentificationBlock() {
  // Reads the identification up to kIdReadTries times, waiting between tries but not after the
  // last, and then falls back on the copy in portFlashIdBlock.
  std::array<uint8_t, drive::kFlashIdBlockSize> block;
  block.fill(kErasedByte);
  for (int t = 1; t <= kIdReadTries; ++t) {
    if (ReadFlashIdBlock(block.data()) != 0) return block;
    Log("\t### Error: Fail to get flash ID-%d\r\n", t);
    if (t < kIdReadTries) platform::GetClock().SleepMs(kIdRetryWaitMs);
  }
  return portFlashIdBlock;
}

// Turns the identification rows into geometry, total block count and workaround flags. Empty rows
// are passed over, and where populated rows differ, the page and block sizes of the last one stay.
// It can be called again, but it resets goodBlockCount to the total and leaves the map as it is.
int C9935Byte::ReadFlashInfo() {
  const std::array<uint8_t, drive::kFlashIdBlockSize> block = ReadIdentificationBlock();

  stHynixFlag = 0;
  ceCount = 0;
  blocksPerCe.fill(0);
  suppressIntelMicronWorkaround = 0;
  suppressHynixWorkaround = 0;
  planeOptionFlag = 0;
  extendedPerCe = 0;
  extendedStep = 0;
  uint32_t counted = 0;
  const std::vector<FlashIdRow> rows = DecodeFlashIdRows(block, kShortIdRows);
  for (size_t r = 0; r < rows.size(); ++r) {
    const FlashIdRow& row = rows[r];
    const uint8_t maker = row.maker, third = row.third, fourth = row.fourth;
    const uint32_t mb = row.megabytes;
    if (maker == drive::kMakerSt || maker == drive::kMakerHynix) {
      stHynixFlag = 1;
      if (row.device & 0x03) suppressHynixWorkaround = 1;
    }
    if ((third & 0x43) == 0x41) suppressIntelMicronWorkaround = 1;
    if (mb == 0) continue;

    if (!FlashRowExpected(maker, mb)) return 0;
    ++counted;
    planeOptionFlag = (third & 0x0C) != 0 ? 1 : 0;
    // With fourth = 0x25 the page has 2 << 1 = 4 sectors and the block 64 << 2 = 256 KB, which
    // makes 256 * 2 / 4 = 128 pages.
    sectorsPerPage = 2 << (fourth & 3);
    blockKb = 64u << ((fourth >> 4) & 3);
    diesPerCe = 1u << (third & 3);
    pagesPerBlock = static_cast<uint16_t>(blockKb * 2 / static_cast<uint32_t>(sectorsPerPage));
    const uint32_t blocks = mb * 1024 / blockKb;
    // Without the limit a CE of 65536 blocks would be stored as 0 in the 16-bit field and be taken
    // for an absent one.
    blocksPerCe[r] = static_cast<uint16_t>(std::min<uint32_t>(blocks, 0xFFFF));
    blocksPerDie = blocks / diesPerCe;
    if ((maker == drive::kMakerToshibaAlt || maker == drive::kMakerToshiba) && (row.fifth & 0x02)) {
      // One extended block for 64 normal ones: 4096 blocks give 64 extended blocks, and with two
      // dies a step of 32.
      extendedPerCe = static_cast<uint16_t>(blocks / 64);
      extendedStep = static_cast<uint16_t>(blocks / 64 / diesPerCe);
    }
    // Counts up to the last populated row, gaps included, while counted holds the populated rows
    // alone.
    ceCount = static_cast<uint8_t>(r + 1);
  }
  if (settings.expectedChips != 0 && settings.expectedChips != counted) {
    Log("\t### Error: Wrong flash count (%d,%d)\r\n", static_cast<int>(settings.expectedChips), static_cast<int>(counted));
    return 0;
  }
  LogFlashIdAndFeatures(block.data());
  // The maker flags follow byte 1 of the identification block, and stHynixFlag from the loop is
  // overwritten by it.
  const uint8_t first = block[1];
  toshibaMaker = first == drive::kMakerToshibaAlt || first == drive::kMakerToshiba;
  hynixMultiCe = first == drive::kMakerHynix && counted >= 2;
  samsungMaker = first == drive::kMakerSamsung;
  intelMaker = first == drive::kMakerIntel;
  micronMaker = first == drive::kMakerMicron;
  stHynixFlag = first == drive::kMakerHynix || first == drive::kMakerSt;

  // The extended blocks count only where the flash's extended switch is on: the reader's own
  // count would otherwise address blocks the controller does not give.
  if (!extendedBlocks) extendedPerCe = 0;
  extendedTotal = static_cast<uint16_t>(ceCount * extendedPerCe);
  extendedBlocksPerCe = extendedPerCe;
  uint32_t total = extendedTotal;
  for (uint16_t b : blocksPerCe) total += b;
  if (total > kMaxSupportedBlocks) {
    Log("\t### Error: Block number too large to support.\r\n");
    return 0;
  }
  // A total of exactly 0x8000 comes here too: it keeps its size but loses its extended blocks.
  // Clearing extendedBlocks also keeps them out of a repeated read, because the test above looks
  // at it.
  if (total > kBlockCap - 1) {
    Log("\t@@@ Block number > 0x8000 @@@\r\n");
    extendedBlocks = 0;
    extendedTotal = 0;
    extendedPerCe = 0;
    total = kBlockCap;
  }
  totalBlocks = total;
  goodBlockCount = static_cast<int>(total);
  return counted != 0 ? 1 : 0;
}

// Writes the CE's number plus one over a page in the first good block of each CE, and reads back
// only when all are written. If CE 0 and CE 1 answered as one, the page would hold 2 where CE 0
// expects 1. One clean round of three is enough for success; a block that fails is dropped, so the
// next round moves on to the CE's next good block.
int C9935Byte::VerifyFlash() {
  SetStatusText("Verify Flash ...");
  // Only a page read back holding what was not written to its CE tells of CEs that answer as
  // one; a write or a read that failed tells nothing about the CEs.
  bool writeFailed = false;
  bool wrongPageRead = false;
  for (int round = 0; round < 3; ++round) {
    SetStatusText("Verify Flash ...%d/1/10", round);
    std::array<int64_t, drive::kMaxCes> tested;
    // A CE that is absent or has no good block left keeps -1 and is left out of the round.
    tested.fill(-1);
    std::array<bool, drive::kMaxCes> unwritten{};
    for (uint32_t ce = 0; ce < drive::kMaxCes; ++ce) {
      if (blocksPerCe[ce] == 0) continue;
      const uint32_t first = CeFirstBlock(ce);
      for (uint32_t b = first; b < first + blocksPerCe[ce]; ++b) {
        if (drive::IsBlockGood(*this, b)) {
          tested[ce] = b;
          break;
        }
      }
      if (tested[ce] < 0) continue;
      PageBuffer page = ErasedPage();
      std::fill_n(page.begin(), kPageDataBytes, static_cast<uint8_t>(ce + 1));
      const auto block = static_cast<uint32_t>(tested[ce]);
      EraseBlock(BlockAddress(block));
      // The read-back below judges the page; a CE that shares its cells with another fails there.
      bool refused = false;
      WriteFlashSectors(BlockAddress(block) + firstUsablePage * static_cast<uint32_t>(sectorsPerPage), kSectorsOfPage,
                        page.data(), kSystemWriteFlag, &refused);
      unwritten[ce] = refused;
    }
    SetStatusText("Verify Flash ...%d/2/10", round);
    bool mismatch = false;
    bool failed = false;
    // The compare loop calls this for each wrong byte, so the bit is tested first to lower the
    // count only once.
    auto drop = [&](uint32_t block) {
      if (!drive::IsBlockGood(*this, block)) return;
      drive::ClearBlockBit(*this, block);
      --goodBlockCount;
    };
    for (uint32_t ce = 0; ce < drive::kMaxCes; ++ce) {
      if (tested[ce] < 0) continue;
      const auto block = static_cast<uint32_t>(tested[ce]);
      PageBuffer page;
      // Zero is no CE's pattern, as the patterns start at 1, so bytes the read did not fill cannot
      // pass for a match.
      page.fill(0);
      const uint8_t want = static_cast<uint8_t>(ce + 1);
      if (unwritten[ce]) {
        // Leaves without a result code; Format then asks EndedWithoutAnswer before it reports
        // anything about the CEs.
        if (!Answers()) return 0;
        Log("### Err:Flash CE-%d: Block=0x%04X write failed while verifying flash.\r\n", static_cast<int>(ce),
            static_cast<int>(block));
        drop(block);
        failed = writeFailed = true;
        EraseBlock(BlockAddress(block));
        continue;
      }
      if (!ReadFlashSectors(BlockAddress(block) + firstUsablePage * static_cast<uint32_t>(sectorsPerPage), kSectorsOfPage,
                            page.data(), 1)) {
        if (!Answers()) return 0;
        Log("### Err:Flash CE-%d: Block=0x%04X read failed while verifying flash.\r\n", static_cast<int>(ce),
            static_cast<int>(block));
        drop(block);
        failed = true;
        EraseBlock(BlockAddress(block));
        continue;
      }
      for (uint32_t i = 0; i < kPageDataBytes; ++i) {
        if (page[i] == want) continue;
        drop(block);
        mismatch = true;
        Log("### Err:Flash CE-%d: Block=0x%04X found error while verifying flash(%d-%02X!=%02X).\r\n",
            static_cast<int>(ce), static_cast<int>(block), static_cast<int>(i), page[i], want);
        // Limits the log: a page that is wrong throughout gives 102 lines, for bytes 0 to 101.
        if (i > 100) break;
      }
      EraseBlock(BlockAddress(block));
    }
    wrongPageRead = wrongPageRead || mismatch;
    if (!mismatch && !failed) {
      SetStatusText("Verify Flash ... done");
      return 1;
    }
  }
  SetStatusText("Verify Flash ... fail");
  // A mismatch in any round outweighs failed writes, and these outweigh failed reads, even if the
  // last round failed in another way.
  resultCode = wrongPageRead ? rc::kCeShorted : writeFailed ? rc::kPreformat : rc::kFlashRead;
  return 0;
}

// ---- backup block ----

int C9935Byte::LoadBackupBlock() {
  drive::CisRecord cis;
  if (!ReadCisRecord(cis.bytes().data())) return 0;
  if (!cis.IsValid()) return 0;
  const uint32_t address = cis.BackupAddress();
  const uint32_t blockSectors = pagesPerBlock * static_cast<uint32_t>(sectorsPerPage);
  // The zero test on blockSectors stands before the division. An address of 0 counts as no backup,
  // and one beyond the current flash is ignored.
  if (address == 0 || blockSectors == 0 || address / blockSectors >= totalBlocks) return 0;
  backupBlockAddress = static_cast<int>(address);
  // The address may point at a page inside the block, so it is rounded down: with 512 sectors a
  // block, 1028 becomes 1024. Page 0 of the map holds only the tag, which is why the bitmap starts
  // at entry 1.
  const uint32_t start = address / blockSectors * blockSectors;
  for (uint32_t q = 0; q < kBackupBitmapPages; ++q) {
    PageBuffer page;
    const uint32_t at = start + PageOfMap(q + 1) * static_cast<uint32_t>(sectorsPerPage);
    if (!ReadFlashSectors(at, kSectorsOfPage, page.data(), 1)) continue;
    std::copy_n(page.begin(), kPageDataBytes, goodBlockMap.begin() + q * kPageDataBytes);
  }
  // Counts only up to totalBlocks, so bits beyond the end of the flash do not matter.
  goodBlockCount = drive::CountGoodBlocks(*this, totalBlocks);
  return 1;
}

// Mode 1 spares the backup block and the sorting-table blocks, mode 2 also the blocks marked bad;
// another mode spares nothing. Blocks that refuse the erase leave the map, so the good count can
// be lower afterwards.
void C9935Byte::EraseAll(int mode) {
  Log("\t--> Erase All Block Activated.\r\n");
  SetStatusText("Erasing ...");
  const uint32_t blockSectors = pagesPerBlock * static_cast<uint32_t>(sectorsPerPage);
  // Stays -1 when there is no backup block, a value no block number equals.
  const int64_t backupBlock = backupBlockAddress == drive::kNoAddress || blockSectors == 0
                                  ? -1
                                  : static_cast<int64_t>(static_cast<uint32_t>(backupBlockAddress) / blockSectors);
  auto skipped = [&](uint32_t block) {
    if (mode == 2 && !drive::IsBlockGood(*this, block)) return true;
    if (mode == 1 || mode == 2) {
      if (static_cast<int64_t>(block) == backupBlock) return true;
      for (uint32_t i = 0; i < sortingTableBlockCount && i < drive::kSortingTableBlocks; ++i) {
        if (sortingTableBlocks[i] == block) return true;
      }
    }
    return false;
  };
  auto eraseOne = [&](uint32_t block) {
    if (skipped(block)) return;
    if (EraseBlock(BlockAddress(block))) return;
    Log("\t### Err: Erase fail at Block-%04X(%08X)\r\n", static_cast<int>(block), static_cast<int>(BlockAddress(block)));
    // In mode 1 a block already marked bad may fail here, and it must not be subtracted a second
    // time.
    if (drive::IsBlockGood(*this, block)) {
      drive::ClearBlockBit(*this, block);
      --goodBlockCount;
    }
  };
  // Runs on from CE to CE and then into the extended blocks, which are numbered after all the
  // normal ones.
  uint32_t block = 0;
  for (uint32_t ce = 0; ce < drive::kMaxCes; ++ce) {
    for (uint32_t i = 0; i < blocksPerCe[ce]; ++i, ++block) {
      if (StopRequested() || !Answers()) return;
      if (i % kProgressEvery == 0)
        SetStatusText("Erase Block\nCE-%d\n%4d//%4d", static_cast<int>(ce), static_cast<int>(i),
                      static_cast<int>(blocksPerCe[ce] + extendedPerCe));
      drive::PumpMessages();
      eraseOne(block);
    }
  }
  SetStatusText("Erase Block Done");
  if (!ExtendedOn()) return;
  for (uint32_t ce = 0; ce < ceCount; ++ce) {
    for (uint32_t i = 0; i < extendedPerCe; ++i, ++block) {
      if (StopRequested() || !Answers()) return;
      if (i % kProgressEvery == 0)
        SetStatusText("Erase E.Block\nCE-%d\n%4d//%4d", static_cast<int>(ce), static_cast<int>(i),
                      static_cast<int>(blocksPerCe[ce] + extendedPerCe));
      eraseOne(block);
    }
  }
  SetStatusText("Erase Extend Done");
}

// Stores the good-block map in a block of its own: a tagged first page, then the bitmap pages. The
// block known from an earlier format is used again if there is one, otherwise the highest good
// block. After a failed write the search moves to the next lower good block, for three attempts in
// all.
int C9935Byte::WriteBackupBlock() {
  SetStatusText("Create BACKUP");
  const uint32_t blockSectors = pagesPerBlock * static_cast<uint32_t>(sectorsPerPage);
  auto highestGood = [&]() -> int64_t {
    // Block 0 is never chosen.
    for (int64_t b = static_cast<int64_t>(totalBlocks) - 1; b >= 1; --b) {
      if (drive::IsBlockGood(*this, static_cast<uint32_t>(b))) return b;
    }
    return -1;
  };
  int64_t block = -1;
  if (backupBlockAddress == drive::kNoAddress) {
    block = highestGood();
    // Only the count changes here; the bit is cleared in the loop below, where each newly chosen
    // block passes.
    if (block >= 0) --goodBlockCount;
  } else {
    block = static_cast<uint32_t>(backupBlockAddress) / blockSectors;
    // A block to be reused may already be missing from the map, and then the count no longer
    // includes it.
    if (drive::IsBlockGood(*this, static_cast<uint32_t>(block))) {
      drive::ClearBlockBit(*this, static_cast<uint32_t>(block));
      --goodBlockCount;
    }
  }
  SetStatusText("Create BACKUP done");
  if (block < 0) return 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto b = static_cast<uint32_t>(block);
    backupBlockAddress = static_cast<int>(BlockAddress(b) + firstUsablePage * static_cast<uint32_t>(sectorsPerPage));
    // The block's own bit leaves the map before its bitmap is written, as it is when read back.
    drive::ClearBlockBit(*this, b);
    bool ok = EraseBlock(BlockAddress(b)) != 0;
    PageBuffer first = ErasedPage();
    // The tag is repeated in each of the four 16-byte groups of the spare area. The bitmap pages
    // start as copies of this page and so carry it too.
    for (size_t g = 0; g < 4; ++g) std::copy(std::begin(kBackupTag), std::end(kBackupTag), first.begin() + kSpareOffset + g * 16);
    ok = ok && WriteFlashSectors(static_cast<uint32_t>(backupBlockAddress), kSectorsOfPage, first.data(), kSystemWriteFlag);
    for (uint32_t q = 0; ok && q < kBackupBitmapPages; ++q) {
      PageBuffer page = first;
      std::copy_n(goodBlockMap.begin() + q * kPageDataBytes, kPageDataBytes, page.begin());
      ok = WriteFlashSectors(BlockAddress(b) + PageOfMap(q + 1) * static_cast<uint32_t>(sectorsPerPage), kSectorsOfPage,
                             page.data(), kSystemWriteFlag) != 0;
    }
    if (ok) {
      SetStatusText("Create BACKUP OK");
      return 1;
    }
    // A disk that no longer answers says nothing about the block, so no other block is tried.
    if (!Answers()) return 0;
    DropFromSaved(b);
    // The failed block's bit is already clear, so the search cannot return it again.
    block = highestGood();
    if (block < 0) return 0;
    --goodBlockCount;
    Log("\t==>Write BACKUP block = %08X(%04X)\r\n", static_cast<int>(BlockAddress(static_cast<uint32_t>(block))),
        static_cast<int>(block));
  }
  return 0;
}

// ---- flash test and defect-table filter ----

void FilterDefectBitmap(std::span<uint8_t> bitmap, uint32_t threshold,
                        const std::function<void(uint32_t first, uint32_t last, uint8_t byte)>& masked) {
  // Each byte stands for eight blocks. One with no more good blocks than the threshold is cleared
  // whole: with threshold 2, 0x41 becomes 0. The callback gets the byte as it was before the
  // change and the range of all eight blocks, even where only one nibble is cleared.
  for (size_t i = 0; i < bitmap.size(); ++i) {
    uint8_t& byte = bitmap[i];
    const auto base = static_cast<uint32_t>(i * 8);
    if (static_cast<uint32_t>(std::popcount(static_cast<unsigned>(byte))) <= threshold) {
      if (byte != 0) masked(base, base + 7, byte);
      byte = 0;
      continue;
    }
    // A lone good block at the top of the upper nibble is dropped: 0x8F becomes 0x0F.
    if (byte >= 0x80 && byte <= 0x8F) {
      masked(base, base + 7, byte);
      byte &= 0x0F;
    }
    // The same for a lone lowest block in the lower nibble: 0xF1 becomes 0xF0. It sees the result
    // of the step above, so with threshold 1 the byte 0x81 first becomes 0x01 and then 0, and is
    // reported twice.
    if ((byte & 0x0F) == 0x01) {
      masked(base, base + 7, byte);
      byte &= 0xF0;
    }
  }
}

void C9935Byte::FilterDefectTable(uint32_t threshold) {
  Log("\t--> Defect Table Filer ... %d\r\n", static_cast<int>(threshold));
  // Rounded up so that a last, partly used byte is filtered as well.
  const size_t bytes = (totalBlocks + 7) / 8;
  FilterDefectBitmap(std::span<uint8_t>(goodBlockMap.data(), std::min(bytes, goodBlockMap.size())), threshold,
                     [&](uint32_t first, uint32_t last, uint8_t byte) {
                       Log("\tBlock %04X-%04X(%02X) be masked\r\n", static_cast<int>(first), static_cast<int>(last), byte);
                     });
  // The masked blocks are gone: a count that still held them would promise spares that are not there.
  goodBlockCount = drive::CountGoodBlocks(*this, totalBlocks);
}

// Writes one page and reads it back into readBack, which is resized here and can be reused between
// calls. The caller must have erased the block, and pattern must hold one sector more than the
// page.
bool C9935Byte::TestPage(uint32_t block, uint32_t page, const uint8_t* pattern, std::vector<uint8_t>& readBack) {
  const auto spp = static_cast<uint32_t>(sectorsPerPage);
  const uint32_t address = BlockAddress(block) + page * spp;
  const uint32_t length = (spp + 1) * kSectorBytes;
  const bool eight = spp == 8;
  drive::Cdb12 cdb{};
  cdb[0] = 0xFF;
  cdb[1] = eight ? kWritePage8 : kWritePage4;
  cdb[3] = static_cast<uint8_t>(spp);
  PutLe32(cdb.data() + 4, address);
  if (!SendCommand(cdb, const_cast<uint8_t*>(pattern), length, drive::kDirOut)) return false;
  cdb[1] = eight ? kReadPage8 : kReadPage4;
  readBack.assign(length, 0);
  if (!SendCommand(cdb, readBack.data(), length, drive::kDirIn)) return false;
  // The extra sector for the spare area is transferred but not compared.
  return std::equal(pattern, pattern + spp * kSectorBytes, readBack.begin());
}

// Tests the good blocks by erase, write and read-back, and takes failing ones out of the map.
// Below 100 the level sets how densely pages are sampled: level 25 with 128 pages tests every
// fifth page in one pass. From 100 on each page in range is tested, and level 250 makes three
// passes. The level must not be 0, as it is a divisor; Format calls this only for a nonzero
// setting.
void C9935Byte::FlashTest(uint32_t level) {
  SetStatusText("Flash Testing ... ...");
  const uint32_t step = (level >= 100 || pagesPerBlock / level == 0) ? 1 : pagesPerBlock / level;
  const uint32_t passes = (level + 99) / 100;
  const uint32_t pagesToTest = (settings.preFormat.flagsB & kFlagsBHalfPage) ? pagesPerBlock / 2u : pagesPerBlock;
  std::vector<uint8_t> pattern(kFlashTestPatternBytes);
  std::vector<uint8_t> readBack;
  const uint32_t total = totalBlocks;
  const uint32_t blockSectors = pagesPerBlock * static_cast<uint32_t>(sectorsPerPage);
  const int64_t backupBlock = backupBlockAddress == drive::kNoAddress || blockSectors == 0
                                  ? -1
                                  : static_cast<int64_t>(static_cast<uint32_t>(backupBlockAddress) / blockSectors);
  uint32_t failures = 0;
  for (uint32_t p = 0; p < passes; ++p) {
    if (p % 2 == 0) {
      // Even passes take a new pattern and odd passes its complement, so a pair of passes writes
      // both values to each tested data bit.
      FillPattern(pattern, static_cast<uint8_t>(platform::GetClock().TickMs()));
    } else {
      for (uint8_t& b : pattern) b = static_cast<uint8_t>(~b);
    }
    LogText(FormatText("\t*** Flash Testing-%d: %d,%d,%d,%d ***\r\n", {p, passes, total, pagesPerBlock, sectorsPerPage}));
    for (uint32_t block = 0; block < total; ++block) {
      if (block % kProgressEvery == 0) {
        // Leaves only the current pass; the next one repeats the check at its block 0 and ends
        // there as well.
        if (StopRequested() || !Answers()) break;
        SetStatusText("Flash Testing\n%d-%d/%d\n(%d)", static_cast<int>(p / 2),
                      static_cast<int>((block + total * (p & 1)) / 2), static_cast<int>(total),
                      static_cast<int>(failures));
        drive::PumpMessages();
      }
      if (!drive::IsBlockGood(*this, block)) {
        if (p == 0) {
          Log("\t==> Block %04X is original defect.\r\n", static_cast<int>(block));
          // Original defects are counted in the first pass only. Blocks that fail in the test are
          // counted once where they fail, and later passes find their bit clear.
          ++failures;
        }
        continue;
      }
      if (static_cast<int64_t>(block) == backupBlock) {
        // The backup block is not tested, but it counts as a failure so that the final good count
        // leaves it out.
        if (p == 0) ++failures;
        continue;
      }
      bool ok = EraseBlock(BlockAddress(block)) != 0;
      uint32_t q = 0;
      for (; ok && q < pagesToTest; q += step) {
        const uint32_t page = halfPageMode ? area.pageMap[q % kPageMapEntries] : q;
        // The start in the pattern shifts by one sector with q % 3, so neighbouring pages hold
        // different data: page 4 starts at byte 512. A page that answers with its neighbour's
        // contents then does not compare equal.
        ok = TestPage(block, page, pattern.data() + (q % 3) * kSectorBytes, readBack);
        if (!ok) break;
      }
      if (ok) continue;
      Log("\t==> Block %04X-%d : Test failed\r\n", static_cast<int>(block), static_cast<int>(q));
      drive::ClearBlockBit(*this, block);
      ++failures;
    }
  }
  for (uint32_t block = 0; block < total; ++block) {
    if (StopRequested() || !Answers()) return;
    if (block % kProgressEvery == 0) SetStatusText("Flash Erasing\n%04X", static_cast<int>(block));
    if (drive::IsBlockGood(*this, block)) EraseBlock(BlockAddress(block));
  }
  SetStatusText("Flash Testing\n%d-%d/%d\n(%d)", static_cast<int>(passes), static_cast<int>(total),
                static_cast<int>(total), static_cast<int>(failures));
  goodBlockCount = static_cast<int>(total - std::min(failures, total));
}

// Copies the start of the setting file into a page of the boot block. The address is logged even
// when no file is set or it cannot be opened; in those cases nothing is written, and the build is
// not failed for it.
void C9935Byte::SaveSettingFile(uint16_t boot) {
  const uint32_t page = halfPageMode == 2 ? 10 : 11;
  const uint32_t address = BlockAddress(boot) + page * static_cast<uint32_t>(sectorsPerPage);
  Log("\tSave SETTING to %08X\r\n", static_cast<int>(address));
  if (settingFile.empty()) return;
  std::ifstream in(settingFile, std::ios::binary);
  if (!in) return;
  // A file shorter than a page leaves erased bytes behind it, and a longer one is cut at
  // kPageDataBytes.
  PageBuffer buffer = ErasedPage();
  in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(kPageDataBytes));
  // Every disk carries this copy: the passwords it was made with must not be readable from it.
  BlankPasswordValues(std::span<uint8_t>(buffer.data(), static_cast<size_t>(in.gcount())));
  WriteSystemPage(boot, page, buffer);
}

}  // namespace zql::engines
