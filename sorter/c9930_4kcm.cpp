/*
 * Lays out and writes the system area of a one-plane flash with 4 KB pages. One block allocator
 * feeds the whole build: system blocks and the InforPage block go first, then each table takes two
 * root blocks, its spare entries and its RST entries, so the order of the takes decides which
 * blocks each part gets. The L1 pages are written while the tables are formed; the ParameterPage,
 * RST pages, code and defect map follow, and the InforPage closes the build. Failed page writes
 * travel as exceptions to the end of the build, which hands them to AbortWrite.
 */
#include "sorter/c9930_4kcm.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <vector>

#include "drive/chip_commands.h"
#include "platform/clock.h"
#include "platform/text_format.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {

namespace {

constexpr int kCmPlanes = 1;
constexpr int kCmReserveCount = 8;
constexpr int kCmExtraEntries = 12;
constexpr int kCmFirstHighRst = 16;  // tables from here keep their RST page at slot t + 18
constexpr int kCmHighRstSlotShift = 18;
constexpr int kSlotParameterHalf1 = 32;
constexpr int kSlotParameterHalf2 = 33;
constexpr int kSlotErrorRecordHalf = 41;
// The product of CEs and blocks must stay below this, so 65,534 blocks pass and 65,535 are
// refused.
constexpr uint32_t kCmBlockLimit = 0xFFFF;
constexpr int kCmMaxCes = 4;  // the CE entries carry the CE in two bits
constexpr int kCmDoneProgress = 97;  // DoneProgress(): the code install shows it too
constexpr int kCmTableProgressSpan = 6;
// Table t of n shows t * 6 / n + 90: with 21 tables the last one shows 95, still below the 97 of
// the later steps.
constexpr int kCmTableProgressBase = 90;
constexpr std::array<int, 5> kCmBootGroupStarts = {0, 128, 256, 512, 1024};
constexpr int kCmBootGroupSpan = 64;  // blocks start to start + 64
constexpr uint8_t kCmRecordFlagId35 = 0x80;

// 16 copies of a 64-byte block holding the 3-byte addresses in table order.
void PutCmRootTable(PageBytes& page, size_t at, const std::vector<std::array<uint8_t, kBlockAddressBytes>>& entries) {
  std::array<uint8_t, ppage::kRootBlockBytes> block{};
  block.fill(0xFF);
  // Entry t fills bytes 3t to 3t + 2, so 21 entries use 63 bytes and the last byte stays 0xFF. A
  // 22nd would need 66 bytes and is left out, which is why the build refuses more than
  // kCmMaxTables.
  for (size_t t = 0; t < entries.size() && (t + 1) * kBlockAddressBytes <= block.size(); ++t) {
    std::copy(entries[t].begin(), entries[t].end(), block.begin() + static_cast<std::ptrdiff_t>(t * kBlockAddressBytes));
  }
  for (size_t copy = 0; copy < ppage::kTableBytes / block.size(); ++copy) {
    std::copy(block.begin(), block.end(), page.begin() + static_cast<std::ptrdiff_t>(at + copy * block.size()));
  }
}

// Widens a 3-byte block address to the 6-byte entry form, with 0xFF where a second address would
// stand.
std::array<uint8_t, 6> AsTypeC(const std::array<uint8_t, kBlockAddressBytes>& a) {
  return {a[0], a[1], a[2], 0xFF, 0xFF, 0xFF};
}

}  // namespace

C9930_4KCM::C9930_4KCM(drive::DiskLink diskLink, FormatSettings settings)
    : C9930_4K(EngineClass::C9930_4KCM, diskLink, std::move(settings)) {}

// With W = 100 a full table costs 124 blocks. 300 blocks give two full tables and 52 left over,
// which is above 24 and makes a third. A remainder of exactly 24 would leave no data block, so it
// adds none.
int C9930_4KCM::TableCount(int remain, int blocksPerWindow) {
  const int m = blocksPerWindow + kCmTableOverhead;
  if (remain <= 0 || m <= 0) return 0;
  return remain / m + (remain % m > kCmTableOverhead ? 1 : 0);
}

bool C9930_4KCM::GeometryAccepted() {
  if (uint32_t{ceCount} * blocksPerCe[0] >= kCmBlockLimit) {
    LogText("   ### Error: Block number too large to support.\r\n");
    return false;
  }
  // A CE entry names CEs 0 to 3, and the tables walk one block range a CE.
  if (ceCount > kCmMaxCes || dieCount != 1) {
    LogText(FormatText("   ### Error: %d CE(s) of %d block range(s): the tables take 4 CEs of one range at most.\r\n",
                       {ceCount, dieCount}));
    return false;
  }
  return true;
}

int C9930_4KCM::ReMountDisk() {
  const int reset = drive::ResetDevice(disk);
  // The wait follows the reset whatever its result, and the caller gets the reset's own result.
  platform::GetClock().SleepMs(kControllerRestartMs);
  return reset;
}

void C9930_4KCM::WriteHalf(uint32_t address, const uint8_t* data4096, uint8_t mark, const char* what) {
  spare_ = SpareMarks(mark);
  if (WriteFlashPage4K(disk, address, data4096, spare_.data())) return;
  // A disk that no longer answers gives a plain error, so the block is not blamed for it.
  // Otherwise the PageWriteError names the CE from bits 24 up and the block from the 17 bits above
  // the page bits: 0x01000280 is CE 1, block 5.
  if (!Answers()) throw std::runtime_error(FormatText("%s page not written: the disk does not answer", {what}));
  throw PageWriteError(FormatText("%s page write failed (%08X)", {what, address}), static_cast<uint8_t>(address >> 24),
                       (address >> 7) & 0x1FFFF);
}

void C9930_4KCM::WriteSlotHalf(int slot, const uint8_t* data4096, const char* what) {
  // A slot outside the table throws here, before either block is written. A failed primary write
  // also throws, so the backup is then not attempted.
  const uint32_t page = pageSlots.at(static_cast<size_t>(slot));
  WriteHalf(primaryBase_ + page, data4096, kMarkSystem, what);
  if (backupBase_ != kNoBackupPage) WriteHalf(backupBase_ + page, data4096, kMarkSystem, what);
}

bool C9930_4KCM::WriteErrorRecord(const PageBytes& record, const std::vector<uint8_t>& spare) {
  // Both halves are attempted even when the first fails, and failure is returned rather than
  // thrown. The record goes to the primary block alone.
  const bool first = WriteFlashPage4K(disk, primaryBase_ + pageSlots.at(kSlotErrorRecord), record.data(), spare.data()) != 0;
  const bool second = WriteFlashPage4K(disk, primaryBase_ + pageSlots.at(kSlotErrorRecordHalf),
                                       record.data() + kSortingPageHalf, spare.data()) != 0;
  return first && second;
}

std::array<uint8_t, kBlockAddressBytes> C9930_4KCM::TakeOneBlock(BlockAllocator& allocator) {
  // The order of the CE entries, so that what CountRemaining counted stays true.
  const AllocatorGeometry& g = allocator.Geometry();
  // The scan ends at the second range's end when there is one, else at the first's, and at eight
  // allocator slices at most.
  const int limit = std::min(g.range1End != 0 ? g.range1End : g.range0End, static_cast<int>(kAllocatorSlice2K * 8));
  for (int ce = 0; ce < g.ceCount; ++ce) {
    for (int b = 0; b < limit; ++b) {
      if (!allocator.IsFree(ce, b)) continue;
      // Marking the block taken makes the next call return a different one, which the root A and
      // root B pairs rely on.
      allocator.Take(ce, b);
      return EncodeBlockAddress(ce, b);
    }
  }
  throw AllocatorError(kTextNoAnyBlock);
}

bool C9930_4KCM::AllocateCmBootBlocks(BlockAllocator& allocator) {
  const FormatSettings& s = formatSettings_;
  record_ = FlashParamRecord{};
  record_.flags = s.id35 ? kCmRecordFlagId35 : 0;
  // The CM record carries twice the blocks of a table (the encoder halves what it is given).
  record_.blocksPerWindow = static_cast<uint16_t>(blocksPerWindow * 4);
  record_.slotCount = static_cast<uint8_t>(slotCount);
  record_.planesPerWindow = static_cast<uint8_t>(maxPlane * 2);
  // A partial-page flash counts half its pages, in step with the halved sectors of the capacity
  // calculation in BuildSystemArea.
  record_.pagesPerBlock = static_cast<uint16_t>(partialPage ? pagesPerBlock / 2 : pagesPerBlock);
  record_.pageSlots = pageSlots;

  const int blocks = blocksPerCe[0];
  // An entry left at kNoBackupPage means no block: with one block found the build goes on without
  // a backup, with none SetBootBlocks fails.
  uint32_t found[2] = {kNoBackupPage, kNoBackupPage};
  size_t count = 0;
  for (int start : kCmBootGroupStarts) {
    // The test on count stops the search in the later groups too, and the test on blocks skips
    // groups beyond the end of a small flash.
    for (int b = start; b <= start + kCmBootGroupSpan && b < blocks && count < 2; ++b) {
      if (!allocator.IsFree(0, b)) continue;
      allocator.Take(0, b);
      // The block number sits above seven page bits, with CE 0 in the top byte: block 5 becomes
      // 0x280.
      found[count++] = static_cast<uint32_t>(b) << 7;
    }
  }
  if (!SetBootBlocks(found)) return false;
  // Taken after the system blocks, because TakeOneBlock grabs the lowest free block and could
  // otherwise use up one from their search groups.
  record_.inforEntry = AsTypeC(TakeOneBlock(allocator));
  return true;
}

bool C9930_4KCM::InstallsFourthPiece(const std::vector<uint8_t>& file) const {
  // The fourth piece goes in only when the file holds all of it.
  return file.size() >= kCodeFileMinBytes + kCodePieceBytes;
}

void C9930_4KCM::WriteCodeSlot(int slot, const PageBytes& page) { WriteSlotHalf(slot, page.data(), "code"); }

// Returns 1 once the InforPage is written and 0 when a step refuses; exceptions end in AbortWrite,
// whose result is returned.
int C9930_4KCM::BuildSystemArea() {
  const FormatSettings& s = formatSettings_;
  SetStatusText("LLF start ...");
  layoutMode = 0;
  maxPlane = kCmPlanes;
  LogText("   ==> 2-Plane mode\r\n");
  // Cleared first, so that a failure before the system blocks are found does not leave the
  // addresses of an earlier build.
  primaryBase_ = backupBase_ = kNoBackupPage;
  try {
    BlockAllocator allocator = LoadAllocator(AllocatorVersion::FourKCm);
    SetTableWriteMode(disk, s.id35);

    // Block 0 is withheld before the system block search, whose first group would otherwise start
    // with it.
    allocator.Take(0, 0);
    if (!AllocateCmBootBlocks(allocator)) return 0;

    // Counted after the system and InforPage blocks are gone, so the tables are sized on what they
    // can really take.
    const int remain = allocator.CountRemaining(0, kRangeFlag0);
    const int tables = TableCount(remain, blocksPerWindow);
    LogText(FormatText("   remain=%d, maxL1=%d, maxWindow=%d, maxPlane=%d\r\n", {remain, tables, tables & 0xFF, maxPlane}));
    if (tables < 1 || tables > kCmMaxTables) {
      throw std::runtime_error(FormatText("%d blocks give %d tables: the layout holds 1 to %d", {remain, tables, kCmMaxTables}));
    }
    // The capacity the tables will carry, for the record's cluster alignment (written before the
    // last table is counted).
    const int64_t sectorsPerBlock = int64_t{pagesPerBlock} * sectorsPerPage;
    // Used for both the predicted and the final capacity. With 256 pages of 8 sectors, 1,000 data
    // blocks give 2,048,000 sectors, less 33: 2,047,967. A partial-page flash halves the sectors
    // before the margin comes off.
    const auto lbaOf = [&](int64_t dataBlocks) {
      const int64_t sectors = sectorsPerBlock * dataBlocks;
      return (partialPage ? sectors / 2 : sectors) - kCmLbaMargin;
    };
    const int m = blocksPerWindow + kCmTableOverhead;
    // Follows the split the table loop makes: for W = 100 and 300 blocks, two full tables give 200
    // and the remainder 52 - 24 = 28, so 228.
    const int64_t predicted = int64_t{remain / m} * (blocksPerWindow / maxPlane) +
                              std::max(0, remain % m - kCmTableOverhead);
    record_.clusterAlignment = ComputeClusterAlignment(lbaOf(predicted));
    FillRecordSettings(lbaOf(predicted));
    record_.windowCount = static_cast<uint8_t>(tables);
    // Encoded once for all L1 headers: a record field set after this point does not reach them.
    const auto recordBytes = EncodeFlashParamRecord(record_);

    std::vector<std::array<uint8_t, kBlockAddressBytes>> rootA(static_cast<size_t>(tables)), rootB(static_cast<size_t>(tables));
    std::vector<std::vector<std::array<uint8_t, 2>>> rst(static_cast<size_t>(tables));
    // Each RST entry is a single block taken directly, so the type-B half of every L1 page stays
    // 0xFF.
    const std::vector<uint8_t> noTypeB(l1::kTypeBTableBytes, 0xFF);
    int64_t dataBlocks = 0;
    for (int t = 0; t < tables; ++t) {
      const size_t tt = static_cast<size_t>(t);
      ShowProgress(t * kCmTableProgressSpan / tables + kCmTableProgressBase, "LLF(write L1 information)...");
      LogText(FormatText("   --> L1(%d):", {t}));
      rootA[tt] = TakeOneBlock(allocator);
      rootB[tt] = TakeOneBlock(allocator);
      // Counted after both root blocks are taken, hence the reserve of 22 and not the full
      // overhead of 24.
      const int v = allocator.CountRemaining(0, kRangeFlag0);
      int d = blocksPerWindow / maxPlane;
      // The last table shrinks to what is left: with W = 100 and 50 blocks remaining, 122 exceeds
      // 50 and d becomes 28.
      if (d + kCmTableReserve > v) d = v - kCmTableReserve;
      if (d < 1) throw AllocatorError("not enought block for d-block + min_algorithm_need");
      dataBlocks += d;
      LogText(FormatText("  D_block=%04X", {d}));
      const int entries = d + kCmExtraEntries;

      // WindowHeader takes the table's spare entries from the allocator, ahead of the RST entries
      // taken below.
      L1HeaderInputs header =
          WindowHeader(allocator, 0, kRangeFlag0, AsTypeC(rootA[tt]), AsTypeC(rootB[tt]), recordBytes);
      header.secondRange = false;
      header.reserveCount = kCmReserveCount;
      header.entryCount = entries;
      header.maxEntries = kMaxRstEntries;
      header.spareCount = 0;
      const PageBytes headerBytes = BuildL1Header(header);
      for (int i = 0; i < entries; ++i) {
        std::array<uint8_t, 2> entry{};
        allocator.Get2Byte(0, entry.data(), kRangeFlag0);
        rst[tt].push_back(entry);
      }
      const PageBytes image = BuildL1Page(headerBytes, noTypeB);
      // The page goes to the root A block, its first half at the block's first page and its second
      // at the page of slot 1. The root B block is not written here, just recorded in the roots.
      const uint32_t l1Address = EntryToPageAddress(rootA[tt].data());
      WriteHalf(l1Address, image.data(), kMarkL1, "L1");
      WriteHalf(l1Address + pageSlots.at(1), image.data() + kSortingPageHalf, kMarkL1, "L1");
      LogText(FormatText("  in 0x%08X\r\n", {l1Address}));
    }

    ParameterPageInputs pp = ParameterInputs();
    for (size_t t = 0; t < rootA.size(); ++t) {
      pp.rootA.push_back(AsTypeC(rootA[t]));
      pp.rootB.push_back(AsTypeC(rootB[t]));
    }
    const auto parameterPage = [&](const ParameterPageInputs& in) {
      PageBytes page = BuildParameterPage(in);
      // The CM layout packs its roots as 3-byte addresses, so both root areas are overwritten
      // after the common page is built; the reverse order would lose them.
      PutCmRootTable(page, ppage::kRootA, rootA);
      PutCmRootTable(page, ppage::kRootB, rootB);
      return page;
    };
    const PageBytes primaryPage = parameterPage(pp);
    // The table write mode is off for the ParameterPage halves, the defect map and the high RST
    // pages, and returns to the id35 setting after each group.
    SetTableWriteMode(disk, false);
    // Just the first half goes out here; the second follows after the code install.
    WriteHalf(primaryBase_, primaryPage.data(), kMarkSystem, "ParameterPage");
    if (backupBase_ != kNoBackupPage) {
      // The backup's page names its own block as the primary base. The change is made in pp, so
      // record_ keeps the real primary.
      pp.record.primaryBase = backupBase_;
      WriteHalf(backupBase_, parameterPage(pp).data(), kMarkSystem, "ParameterPage");
    }
    SetTableWriteMode(disk, s.id35);

    SetStatusText("Write RST");
    std::vector<PageBytes> rstPages;
    for (const auto& entries : rst) rstPages.push_back(BuildRstPage(entries));
    // Tables 0 to 15 have consecutive slots; later tables wait until the code and defect pages are
    // written.
    for (int t = 0; t < tables && t < kCmFirstHighRst; ++t) {
      WriteSlotHalf(kSlotFirstRst + t, rstPages[static_cast<size_t>(t)].data(), "RST");
    }

    if (!InstallIspCode()) {
      LogText("### Error: ISP code install failed.\r\n");
      resultCode = kFormatCodeInstallFailed;
      return 0;
    }

    ShowProgress(kCmDoneProgress, "LLF(Save DEFECT table) ...");
    SetTableWriteMode(disk, false);
    for (uint32_t base : {primaryBase_, backupBase_}) {
      if (base == kNoBackupPage) continue;
      WriteHalf(base + pageSlots.at(kSlotDefect1), goodMap.data(), kMarkSystem, "defect");
      WriteHalf(base + pageSlots.at(kSlotDefect2), goodMap.data() + kSortingPageHalf, kMarkSystem, "defect");
    }
    // The ParameterPage's second half (root table B, the timing table) twice: the controller
    // reads either copy.
    for (uint32_t base : {primaryBase_, backupBase_}) {
      if (base == kNoBackupPage) continue;
      for (int slot : {kSlotParameterHalf1, kSlotParameterHalf2}) {
        WriteHalf(base + pageSlots.at(static_cast<size_t>(slot)), primaryPage.data() + kSortingPageHalf, kMarkSystem,
                  "ParameterPage");
      }
    }
    ShowProgress(kCmDoneProgress, "LLF(Save RST 16~31) ...");
    for (int t = kCmFirstHighRst; t < tables; ++t) {
      // Table 16 goes to slot 34 and table 20 to slot 38, clear of slots 32 and 33, which hold the
      // ParameterPage halves, and of slot 41 of the error record.
      WriteSlotHalf(t + kCmHighRstSlotShift, rstPages[static_cast<size_t>(t)].data(), "RST");
    }
    SetTableWriteMode(disk, s.id35);

    ShowProgress(kCmDoneProgress, "LLF(Write INFOR) ...");
    // Based on the data blocks the tables actually received, not on the earlier prediction.
    int64_t maxLba = lbaOf(dataBlocks);
    LogText(FormatText("   (MaxLBA: %08X < %08X)\r\n", {maxLba, maxLba}));
    // May replace maxLba, so it has to run before the LUN sizes and the InforPage are derived from
    // it.
    if (!AutoDiskSizeAfterTables(&maxLba)) return 0;
    lunSizes_ = GetLunSizes(maxLba);
    // Written last, so a build that stops earlier has not written an InforPage. The first 4,096
    // bytes of the built page are what is stored.
    WriteHalf(EntryToPageAddress(record_.inforEntry.data()), BuildInfor(maxLba).data(), kMarkInfor, "InforPage");
    LogText("   === Preformat Done ===\r\n");
    ShowProgress(kCmDoneProgress, "LLF(done) ...");
    return 1;
  } catch (const std::exception& e) {
    return AbortWrite(e);
  }
}

}  // namespace zql::sorter
