/*
 * Builds the system area of flash written one plane at a time, with an even and an odd window for
 * each CE and die range. BuildSystemArea reuses AllocateByteBootBlocks for the system blocks, then
 * counts and takes single blocks of one parity for each window and notes its logical blocks in
 * windowLbs_. The sum of those counts, passed through LbaOf, becomes the capacity, so it is known
 * only after the L1 pages are written. The parameter, RST, code, LB and defect pages follow, and
 * the InforPage comes last. C9930B_56D3CM keeps this flow and replaces the virtual steps for
 * spares, capacity, timing and re-mount.
 */
#include "sorter/c9930b_cm.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "drive/chip_commands.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/text_format.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {

namespace {

constexpr int kBCmPlanesPerWindow = 1;
constexpr int kBCmReserve = 8;
constexpr int kBCmSpareBlocks = 16;
constexpr int kT56SpareBlocks = 10;
constexpr uint8_t kBCmId28SpareCount = 0x04;
constexpr uint8_t kBCmRecordFlagAlways = 0x40;
constexpr int kBCmSystemBlocksPerWindow = 46;
constexpr int kBCmEstimateBlocks = 4;
constexpr int64_t kBCmSectorsPerLogicalBlock = 2048;
// The header's copy of the flash-parameter record carries the window's logical blocks where the
// record has its blocks per window.
constexpr size_t kHeaderLbAt = kL1HeaderBytes / 2 + fpr::kBlocksPerWindowHalf;
// The type-5 class's interleave for ID0 0: by its CE count.
constexpr int kT56InterleaveFour = 4;
constexpr int kT56InterleaveEight = 8;
// Its timing table: a lead byte, seven runs of a 12-byte pattern and ten bytes of an eighth, a
// closing byte, zeros to 128.
constexpr uint8_t kT56TimingLead = 0x30;
constexpr std::array<uint8_t, 12> kT56TimingPattern = {0x41, 0x26, 0x75, 0x63, 0x40, 0x17,
                                                       0x05, 0x62, 0x31, 0x27, 0x04, 0x53};
// The lengths add up to 1 + 7 * 12 + 10 + 1 = 96 bytes and have to stay within the 128 that are
// zeroed first.
constexpr size_t kT56TimingRuns = 7;
constexpr size_t kT56TimingTail = 10;
constexpr uint8_t kT56TimingClose = 0x54;
constexpr size_t kT56TimingBytes = 128;

}  // namespace

C9930B_CM::C9930B_CM(drive::DiskLink diskLink, FormatSettings settings)
    : C9930B_CM(EngineClass::C9930B_CM, diskLink, std::move(settings)) {}

C9930B_CM::C9930B_CM(EngineClass engineClass, drive::DiskLink diskLink, FormatSettings settings)
    : C9930Byte(engineClass, diskLink, std::move(settings)) {}

int C9930B_CM::DefectWalk(int found) {
  const FormatSettings& s = formatSettings_;
  // Only a normal flash without an earlier table is scanned; every other flash is safe-erased.
  return ScanOrErase(s.flashKind == kKindNormal && !found);
}

// Unlike the parent class, this one passes an ID0 of 0 to CeInterleaveMode too, instead of
// choosing by CE count itself.
uint8_t C9930B_CM::RecordCeInterleave() const { return CeInterleaveMode(formatSettings_.id0, ceCount); }

// The closing line is logged only when the commands went through, so it marks a finished format.
int C9930B_CM::ReMountDisk() {
  SetTableWriteMode(disk, false);
  if (!ReMountCommands()) return 0;
  LogText("   *** LLF done ***\r\n");
  return 1;
}

// The reset is sent even if the first command failed, and each command gets its own restart wait.
// Success needs both.
int C9930B_CM::ReMountCommands() {
  const int first = SendPreDownload(disk);
  platform::GetClock().SleepMs(kControllerRestartMs);
  const int second = drive::ResetDevice(disk);
  platform::GetClock().SleepMs(kControllerRestartMs);
  return first && second;
}

int C9930B_CM::SpareBlocks() const { return kBCmSpareBlocks; }

// A first guess made before any window exists. With 4,000 good blocks, 1,000 a window and 2,048
// sectors a block, 4000 - 4 * 46 - 4 = 3,812 blocks give 7,806,976 - 33 = 7,806,943. A window size
// of zero is raised to 1 so the division is valid.
int64_t C9930B_CM::EstimateLba(int64_t good) const {
  const int64_t w = std::max(blocksPerWindow, 1);
  return int64_t{pagesPerBlock} * sectorsPerPage * (good - (good / w) * kBCmSystemBlocksPerWindow - kBCmEstimateBlocks) -
         kCmMaxLbaMargin;
}

// Each logical block counts as 2,048 sectors whatever the page count: 100 blocks give 204,767.
// Zero blocks give -33, which the build rejects.
int64_t C9930B_CM::LbaOf(int64_t logicalBlocks) const {
  return logicalBlocks * kBCmSectorsPerLogicalBlock - kCmMaxLbaMargin;
}

PageBytes C9930B_CM::TimingTable() const { return BuildByteTimingTable(pagesPerBlock); }

// The size test keeps a file without room for the extra piece from being announced in the record.
// HasFourthPiece is false in this class, so only an override can turn it on.
bool C9930B_CM::InstallsFourthPiece(const std::vector<uint8_t>& file) const {
  return HasFourthPiece() && file.size() >= kCodeFileMinBytes + kCodePieceBytes;
}

// Walks the free blocks of one parity without taking them. Stepping on by two from the last hit
// keeps the parity and moves past that block; a negative block ends the walk.
int C9930B_CM::CountTypeA(const BlockAllocator& allocator, int ce, int rangeFlag, int parity) const {
  const AllocatorGeometry& g = allocator.Geometry();
  const int start = rangeFlag == kRangeFlag1 ? g.range1Start : g.range0Start;
  const int end = rangeFlag == kRangeFlag1 ? g.range1End : g.range0End;
  int count = 0;
  for (int b = allocator.GetOneBlock(ce, start, end, parity); b >= 0; b = allocator.GetOneBlock(ce, b + 2, end, parity)) {
    ++count;
  }
  return count;
}

// The search starts at the beginning of the range each time and relies on Take to keep earlier
// picks from being returned again. Running out of blocks throws, which ends the build through
// AbortWrite.
std::array<uint8_t, 2> C9930B_CM::TakeTypeA(BlockAllocator& allocator, int ce, int rangeFlag, int parity) {
  const AllocatorGeometry& g = allocator.Geometry();
  const int start = rangeFlag == kRangeFlag1 ? g.range1Start : g.range0Start;
  const int end = rangeFlag == kRangeFlag1 ? g.range1End : g.range0End;
  const int b = allocator.GetOneBlock(ce, start, end, parity);
  if (b < 0) throw AllocatorError(kTextTypeAError);
  allocator.Take(ce, b);
  return EncodeRunEntry(b);
}

int C9930B_CM::BuildSystemArea() {
  const FormatSettings& s = formatSettings_;
  SetStatusText("CM LLF start ...");
  layoutMode = 0;
  maxPlane = kBCmPlanesPerWindow;
  primaryBase_ = backupBase_ = kNoBackupPage;
  // Cleared up front so that a build that fails early leaves no window counts or capacity of the
  // previous one behind.
  windowLbs_.clear();
  maxLba_ = 0;
  try {
    BlockAllocator allocator = LoadAllocator(AllocatorVersion::Cm, true);
    SetTableWriteMode(disk, s.id35);
    const int64_t estimate = EstimateLba(goodBlocks);

    const int dies = std::max(dieCount, 1);
    const int windows = 2 * ceCount * dies;
    CheckWindowCount(windows);
    std::vector<std::array<uint8_t, 6>> rootA(static_cast<size_t>(windows), kErasedRootEntry),
        rootB(static_cast<size_t>(windows), kErasedRootEntry);
    allocator.Take(0, 0);

    // The system blocks as the two-plane engine takes them, with this layout's flags.
    if (s.id35) LogText("   ==> Homogeneous ON\r\n");
    // The real capacity is not known yet, so the estimate serves for the cluster alignment.
    if (!AllocateByteBootBlocks(allocator, estimate)) return 0;
    // This has to follow AllocateByteBootBlocks, which replaces record_ as a whole, and precede
    // the encoding below.
    record_.flags |= kBCmRecordFlagAlways;
    record_.windowCount = static_cast<uint8_t>(windows);
    auto recordBytes = EncodeFlashParamRecord(record_);
    const uint8_t lbPage = pageSlots.at(kSlotLbPage);
    // The fourth code piece only where the class takes one and the checked file holds it.
    const bool fourth = InstallsFourthPiece(code_);
    const uint8_t code4Page = fourth ? pageSlots.at(kSlotCode4) : 0;
    recordBytes[fpr::kCode4Page] = code4Page;
    recordBytes[fpr::kLbPage] = lbPage;
    LogText(FormatText("   WinNoCount=%d\r\n", {windows}));

    std::vector<std::vector<std::array<uint8_t, 2>>> rst(static_cast<size_t>(windows));
    const int spareCount = (s.id28 & kBCmId28SpareCount) ? SpareBlocks() : 0;
    int j = 0;
    for (int h = 0; h < ceCount; ++h) {
      for (int k = 0; k < dies; ++k) {
        const int range = k == 0 ? kRangeFlag0 : kRangeFlag1;
        // Both windows get their root entries before either one takes blocks, so the first
        // window's entries cannot claim them. j still points at the first of the two here; the
        // parity loop advances it.
        for (int w = j; w < j + 2; ++w) {
          allocator.get6Byte_TypeC(h, rootA[static_cast<size_t>(w)].data(), range);
          allocator.get6Byte_TypeC(h, rootB[static_cast<size_t>(w)].data(), range);
        }
        for (int parity = 0; parity < 2; ++parity, ++j) {
          const size_t jj = static_cast<size_t>(j);
          const int v = CountTypeA(allocator, h, range, parity);
          const uint32_t l1Address = EntryToPageAddress(rootA[jj].data());
          PageBytes header(kL1HeaderBytes, 0xFF);
          int lb = 0;
          // With ten or fewer free blocks the window keeps an all-0xFF header holding just its two
          // roots, and counts zero logical blocks. Its L1 page is still written and its zero still
          // recorded, which keeps windowLbs_ aligned with the window numbers.
          if (v > kCmMinWindowBlocks) {
            L1HeaderInputs in;
            in.ce = h;
            in.reserveCount = kBCmReserve;
            in.maxEntries = kMaxRstEntries;
            in.spareCount = spareCount;
            // A type-A entry is two bytes; it goes to the front of each field and the rest stays
            // zero.
            for (auto& e : in.spareEntries) {
              e.fill(0);
              const auto a = TakeTypeA(allocator, h, range, parity);
              std::copy(a.begin(), a.end(), e.begin());
            }
            in.extraSpare.fill(0);
            const auto extra = TakeTypeA(allocator, h, range, parity);
            std::copy(extra.begin(), extra.end(), in.extraSpare.begin());
            in.rootA = rootA[jj];
            in.rootB = rootB[jj];
            in.record = recordBytes;
            in.pageSlots = pageSlots;
            // A window takes no more entries than its RST page holds; the logical blocks come
            // from what it took.
            const int entries = std::min(CountTypeA(allocator, h, range, parity), static_cast<int>(kMaxRstEntries));
            in.entryCount = entries;
            header = BuildL1Header(in);
            for (int i = 0; i < entries; ++i) rst[jj].push_back(TakeTypeA(allocator, h, range, parity));
            // A window too small for its spare and reserve blocks holds no data.
            lb = std::max(0, entries - spareCount - kCmWindowReserve);
            // Written after BuildL1Header, because it replaces a field that the record copy has
            // already filled.
            PutBe16(header.data() + kHeaderLbAt, static_cast<uint16_t>(lb));
            LogText(FormatText(L1Line(), {l1Address}));
          } else {
            std::copy(rootA[jj].begin(), rootA[jj].end(), header.begin() + l1::kRootA);
            std::copy(rootB[jj].begin(), rootB[jj].end(), header.begin() + l1::kRootB);
            LogText(FormatText("   >>> maxLB=0, write L1(0x%X)\r\n", {l1Address}));
          }
          windowLbs_.push_back(lb);
          WritePage(l1Address, BuildL1Page(header, {}), kMarkL1, "L1");
        }
      }
    }

    // The counts are stored as big-endian pairs in window order, and the first 64 bytes are then
    // repeated over the page. One repeat has room for 32 windows, and the page size must be a
    // multiple of 64 for the last copy to stay inside.
    PageBytes lbPageBytes(kSortingPageData, 0);
    for (size_t i = 0; i < windowLbs_.size(); ++i) PutBe16(lbPageBytes.data() + 2 * i, static_cast<uint16_t>(windowLbs_[i]));
    for (size_t at = kLbPageRepeatBytes; at < lbPageBytes.size(); at += kLbPageRepeatBytes) {
      std::copy_n(lbPageBytes.begin(), kLbPageRepeatBytes, lbPageBytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const int64_t totalLb = std::accumulate(windowLbs_.begin(), windowLbs_.end(), int64_t{0});

    ParameterPageInputs pp = ParameterInputs();
    pp.rootA = rootA;
    pp.rootB = rootB;
    pp.timing = TimingTable();
    // A failed code install is only noted here, so the remaining pages are still written before
    // the format reports it.
    bool codeInstalled = true;
    for (uint32_t base : {primaryBase_, backupBase_}) {
      if (base == kNoBackupPage) continue;
      // Each system block's page names that block itself as primary, so the page is rebuilt for
      // each base.
      pp.record.primaryBase = base;
      PageBytes parameterPage = BuildParameterPage(pp);
      for (size_t copy = 0; copy < kFlashParamCopies; ++copy) {
        parameterPage[copy * kFlashParamBytes + fpr::kCode4Page] = code4Page;
        parameterPage[copy * kFlashParamBytes + fpr::kLbPage] = lbPage;
      }
      SetTableWriteMode(disk, false);
      WritePage(base, parameterPage, kMarkSystem, "ParameterPage");
      WritePage(base + pageSlots.at(kSlotParameterCopy), parameterPage, kMarkSystem, "ParameterPage");
      SetTableWriteMode(disk, s.id35);
    }
    // The slots of both system blocks: RST pages, code, defect pages, the LB page.
    SetStatusText("Write RST");
    // Window w uses slot kSlotFirstRst + w, so the slots follow the same numbering as the L1
    // pages.
    for (size_t w = 0; w < rst.size(); ++w) WriteSystemSlot(kSlotFirstRst + static_cast<int>(w), BuildRstPage(rst[w]), "RST");
    if (!InstallIspCode()) {
      LogText("### Error: ISP code install failed.\r\n");
      codeInstalled = false;
    }
    // A block's pages are programmed in order: the LB page's slot lies before the defect pages'.
    SetTableWriteMode(disk, s.id35);
    WriteSystemSlot(kSlotLbPage, lbPageBytes, "LB");
    SetTableWriteMode(disk, false);
    const auto defect = BuildDefectPages(goodMap);
    WriteSystemSlot(kSlotDefect1, defect[0], "defect");
    WriteSystemSlot(kSlotDefect2, defect[1], "defect");
    SetTableWriteMode(disk, s.id35);

    int64_t maxLba = LbaOf(totalLb);
    LogText(FormatText("   (MaxLBA: %08X < %08X)\r\n", {estimate, maxLba}));
    // The check comes after the tables are written, because only the finished windows give the
    // total. The exception is caught below and returns through AbortWrite.
    if (totalLb <= 0 || maxLba <= 0) throw std::runtime_error("the windows hold no logical block");
    // This receives a pointer and may change maxLba, so the member, the LUN sizes and the
    // InforPage take their value only afterwards.
    if (!AutoDiskSizeAfterTables(&maxLba)) return 0;
    if (!codeInstalled) {
      // The build goes on to its end: the format then fails with the code's result.
      resultCode = kFormatCodeInstallFailed;
      return 0;
    }
    maxLba_ = maxLba;
    lunSizes_ = GetLunSizes(maxLba);
    // The failure paths above all leave before this write, so a failed build gets no InforPage
    // from this run.
    WritePage(EntryToPageAddress(record_.inforEntry.data()), BuildInfor(maxLba), kMarkInfor, "InforPage");
    LogText(DoneLine());
    return 1;
  } catch (const std::exception& e) {
    return AbortWrite(e);
  }
}

// ---- the type-5 class ----

PageBytes Build56d3TimingTable() {
  // Bytes from 128 on keep 0xFF: this table is laid down once, where BuildByteTimingTable repeats
  // its halves over the area.
  PageBytes table(ppage::kTableBytes, 0xFF);
  std::fill_n(table.begin(), kT56TimingBytes, 0);
  size_t at = 0;
  table[at++] = kT56TimingLead;
  for (size_t run = 0; run < kT56TimingRuns; ++run) {
    std::copy(kT56TimingPattern.begin(), kT56TimingPattern.end(), table.begin() + static_cast<std::ptrdiff_t>(at));
    at += kT56TimingPattern.size();
  }
  std::copy_n(kT56TimingPattern.begin(), kT56TimingTail, table.begin() + static_cast<std::ptrdiff_t>(at));
  at += kT56TimingTail;
  // By now at is 1 + 84 + 10 = 95, so bytes 96 to 127 remain zero.
  table[at] = kT56TimingClose;
  return table;
}

C9930B_56D3CM::C9930B_56D3CM(drive::DiskLink diskLink, FormatSettings settings)
    : C9930B_CM(EngineClass::C9930B_56D3CM, diskLink, std::move(settings)) {}

int C9930B_56D3CM::DefectWalk(int) {
  // No full scan: the flash family comes sorted; every kind but the on-card sorting is erased.
  return ScanOrErase(false);
}

int C9930B_56D3CM::ReMountCommands() { return ResetAndResume(disk); }

// A nonzero ID0 wins. Otherwise fewer than four CEs give 1, four to seven give 2, and eight or
// more give 3.
uint8_t C9930B_56D3CM::RecordCeInterleave() const {
  if (formatSettings_.id0 != 0) return CeInterleaveMode(formatSettings_.id0, ceCount);
  return ceCount < kT56InterleaveFour ? 1 : ceCount < kT56InterleaveEight ? 2 : 3;
}

int C9930B_56D3CM::SpareBlocks() const { return kT56SpareBlocks; }

// Adding the margin back cancels the subtraction in the parent, so this estimate is the plain
// sector count.
int64_t C9930B_56D3CM::EstimateLba(int64_t good) const {
  return C9930B_CM::EstimateLba(good) + kCmMaxLbaMargin;
}

// Uses the real block size instead of the parent's fixed 2,048 sectors: at 94 pages of 16 sectors,
// 100 logical blocks give 150,400 - 33 = 150,367.
int64_t C9930B_56D3CM::LbaOf(int64_t logicalBlocks) const {
  return int64_t{pagesPerBlock} * sectorsPerPage * logicalBlocks - kCmMaxLbaMargin;
}

PageBytes C9930B_56D3CM::TimingTable() const { return Build56d3TimingTable(); }

}  // namespace zql::sorter
