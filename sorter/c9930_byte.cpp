/*
 * Formats two-plane flash by sizing its windows, choosing the system blocks and writing the tables
 * that describe both. BuildSystemArea drives the run inside one try block: SizeByteWindows fixes
 * window count, window size and capacity, AllocateByteBootBlocks starts a fresh record_ and picks
 * the primary and backup blocks, and a loop gives each window its roots, entries and L1 page. The
 * ParameterPage, RST pages, code, defect pages and InforPage follow. One BlockAllocator passes
 * through the steps, so the order of takes decides which block goes where. AfterGeometry has to
 * set lgaMode_ before DefectSource and the build read it.
 */
#include "sorter/c9930_byte.h"

#include <algorithm>
#include <vector>

#include "platform/clock.h"
#include "platform/text_format.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {

namespace {

constexpr int kByteEstimateBlocks = 4;
constexpr int kByteNearEntryBlocks = 52;
constexpr int kByteMaxBadWarning = 64;
constexpr int kByteCapShift = 11;
constexpr int kByteLgaCapShift = 12;
constexpr int64_t kByteCapMargin = 64;
constexpr int kByteMbShift = 11;
constexpr int64_t kByteTimingHalf = 64;
constexpr size_t kByteTimingCopies = 8;
constexpr int kPages94 = 94;
constexpr int kRemainReserve = 10;
constexpr int kByteMinAlgorithmBlocks = 12;
constexpr int kByteFirstReserve = 3;
constexpr int kReserveEntries = 4;
constexpr int kMaxEntries = 1024;
constexpr int kWindowSlack = 4;
constexpr int kTypeBSkipFrom = 766;
constexpr int kTypeBSkipTo = 768;
constexpr int kRange1HighStart = 8192;
constexpr int kBytePlanes = 2;
constexpr uint8_t kByteErased = 0xFF;
constexpr int kInterleaveFourCes = 4;
constexpr int kInterleaveEightCes = 8;
constexpr uint8_t kInterleaveFewCes = 8;
constexpr uint8_t kByteRecordFlagId35 = 0x80;
constexpr uint8_t kByteId28SpareCount = 0x04;
constexpr std::array<int, 5> kByteBootGroupStarts = {0, 128, 256, 512, 1024};
constexpr int kByteBootGroupSpan = 64;
constexpr size_t kByteAutoEntriesModeOne = 1;

}  // namespace

// With diskSizeMode 0, count, window size and capacity all follow from the good blocks. Otherwise
// the first AutoDiskSize entry that fits fixes capacity and window size, while the count stays at
// good blocks divided by the incoming window size. Zero CEs or dies count as one, which keeps the
// divisions below valid.
ByteSizing SizeByteWindows(const SizingInputs& in, bool lgaMode, std::string& log) {
  const int64_t c = std::max(in.ces, 1), d = std::max(in.dies, 1);
  // Windows per CE: one for each die, or two for each die in LGA mode.
  const int64_t k = lgaMode ? 2 * d : d;
  const int64_t g = in.good, t = in.total, m = in.maxBadPerPlane, b0 = in.blocksOfCe0;
  const int64_t ps = int64_t{in.pagesPerBlock} * in.sectorsPerPage;
  int64_t w = in.blocksPerWindow;
  const int64_t n = w > 0 ? g / w : 0;
  int64_t l = ps * (g - kByteSystemBlocksPerWindow * n - kByteEstimateBlocks);
  // Upper bound for one window, taken from CE 0: half its blocks less the worst bad count of a
  // plane, doubled, less 52. With 4,096 blocks and 40 bad ones this is (2048 - 40) * 2 - 52 =
  // 3,964.
  const int64_t nn = ((b0 >> 1) - m) * 2 - kByteNearEntryBlocks;
  ByteSizing out;
  int64_t windows = n;
  if (in.diskSizeMode != 0) {
    bool accepted = false;
    const size_t entries = in.diskSizeMode == 1 ? kByteAutoEntriesModeOne : in.autoDiskSize.size();
    for (size_t i = 0; i < entries && !accepted; ++i) {
      const int64_t entry = in.autoDiskSize[i];
      if (entry == 0) break;
      const auto asked = AutoDiskSizeEntrySectors(in.diskSizeMode, i, entry, ps * t, l, log);
      // An entry above the current l is passed over. Because l drops to the entry before the
      // window test, a rejected entry also lowers the limit for the entries after it.
      if (!asked || l < *asked) continue;
      const int64_t r = *asked;
      l = r;
      // Sectors become blocks at 2,048 a block and are shared among the windows of all CEs: r =
      // 4,000,000 on two CEs of one die gives 1953 / 2 = 976.
      w = ((r + kByteCapMargin) >> kByteMbShift) / c / k;
      const int64_t far = (t - kByteSystemBlocksPerWindow * n - kByteEstimateBlocks) / k / c - 2 * m - 1;
      if (w < kByteMaxBlocksPerWindow && w <= nn && far >= w) {
        accepted = true;
      } else {
        log += FormatText("      Wrong parameters: LB/W=0x%04X, nn=%d, n=%d\r\n", {w, nn, far});
      }
    }
    // Unlike the 4K engine, no entry that fits means no disk: the estimate is not a size anyone
    // asked for.
    if (!accepted) {
      log += "### Error: No BIN allocated.\r\n";
      out.noBin = true;
      return out;
    }
  } else {
    windows = c * k;
    const int64_t usable = g - kByteSystemBlocksPerWindow * windows - kByteEstimateBlocks;
    l = ps * usable;
    // The share of a window is rounded down to an even number and raised by one pair: 7,904 usable
    // blocks over two windows give 2 * (3952 / 2) + 2 = 3,954. nn, far and the limit of 2,046 then
    // cut it down.
    w = 2 * ((usable / windows) / 2) + 2;
    log += FormatText("   ###=>%d,%d,%d\r\n", {b0, nn, w});
    const int64_t far = (t - kByteSystemBlocksPerWindow * windows - kByteEstimateBlocks) / k / c - 2 * m - 1;
    w = std::min({w, nn, far});
  }
  w = std::min<int64_t>(w, kByteMaxBlocksPerWindow);
  // A window block counts as 2,048 sectors here. LGA mode doubles that to 4,096 because c * d
  // leaves out the second window of each die.
  const int64_t cap = ((c * d * w) << (lgaMode ? kByteLgaCapShift : kByteCapShift)) - kByteCapMargin;
  if (l > cap) {
    log += FormatText("   Adjust Max LBA = %ld, %ld\r\n", {l, cap});
    l = cap;
  }
  // What the windows' data runs hold: a capacity beyond it names sectors no table carries.
  const int64_t held = std::max<int64_t>(windows, 0) * std::max<int64_t>(w / kBytePlanes, 0) * kBytePlanes * ps;
  // This limit matters when a block holds fewer than 2,048 sectors. At 94 pages of 16 sectors, two
  // windows of 1,000 blocks hold 2 * 500 * 2 * 1504 = 3,008,000 sectors, below the 4,095,936 that
  // the cap allows for two CEs of one die. An odd w loses its last block, since data runs are two
  // blocks long.
  if (l > held) {
    log += FormatText("   Adjust Max LBA = %ld, %ld\r\n", {l, held});
    l = held;
  }
  log += FormatText("   MaxWindows=%d/%d, MaxLBA=%ld, Size=%d MB\r\n", {windows, w, l, l >> kByteMbShift});
  const int64_t margin = ((t - kByteSystemBlocksPerWindow * windows - kByteEstimateBlocks) / k / c - w) >> 1;
  log += FormatText("   Max BAD of one plane is %d (%d),%d,%d,%d\r\n", {m, margin, t, d, c});
  // This only logs; the sizes are returned unchanged.
  if (margin < m || m > kByteMaxBadWarning) log += "### Warning: Too many bad block in one plane\r\n";
  out.sizing.windows = static_cast<int>(std::clamp<int64_t>(windows, -1, 1 << 16));
  out.sizing.blocksPerWindow = static_cast<int>(std::clamp<int64_t>(w, -1, kByteMaxBlocksPerWindow));
  out.sizing.maxLba = l;
  return out;
}

// BuildSystemArea hands this to TakeWindowEntries to place the pairs. A counter of 767 becomes
// 768, while 1024 or a negative counter gives -1.
int NextTypeBOffset(int counter) {
  // A pair may not start at 766 or 767: it would run over the table's 768-byte mark.
  if (counter == kTypeBSkipFrom || counter == kTypeBSkipFrom + 1) counter = kTypeBSkipTo;
  if (counter < 0 || counter + static_cast<int>(kTypeBPairBytes) > kByteTypeBEnd) return -1;
  return counter;
}

// Fills 128 bytes, then repeats each 64-byte half eight times: the first half covers bytes 0 to
// 511, the second 512 to 1023. Bytes that neither branch sets stay zero; in the 94-page branch the
// last one set is t[93].
PageBytes BuildByteTimingTable(int pagesPerBlock) {
  std::array<uint8_t, 2 * kByteTimingHalf> t{};
  if (pagesPerBlock == kPages94) {
    t[2] = 3;
    for (size_t i = 1; i <= 91; i += 3) t[i] = 0x54, t[i + 2] = 1;
  } else {
    t[2] = 2;
    t[127] = 2;
    for (size_t i = 4; i <= 126; i += 2) t[i] = 3;
  }
  PageBytes table(ppage::kTableBytes);
  for (size_t copy = 0; copy < kByteTimingCopies; ++copy) {
    std::copy_n(t.begin(), kByteTimingHalf, table.begin() + static_cast<std::ptrdiff_t>(copy * kByteTimingHalf));
    std::copy_n(t.begin() + kByteTimingHalf, kByteTimingHalf,
                table.begin() + static_cast<std::ptrdiff_t>((kByteTimingCopies + copy) * kByteTimingHalf));
  }
  return table;
}

C9930Byte::C9930Byte(drive::DiskLink diskLink, FormatSettings settings)
    : C9930Byte(EngineClass::C9930Byte, diskLink, std::move(settings)) {}

// Derived engines come through here so that the base is built with their own EngineClass.
C9930Byte::C9930Byte(EngineClass engineClass, drive::DiskLink diskLink, FormatSettings settings)
    : C9930_4K(engineClass, diskLink, std::move(settings)) {}

// The mode is set afresh from the ranges on each call, so a value from an earlier flash does not
// survive.
void C9930Byte::AfterGeometry() {
  lgaMode_ = ranges[1] == kLgaRange0End ? 1 : 0;
}

// The base has to succeed first, because the halving works on the maxBadPerPlane it leaves behind.
// The result is rounded up, so 7 bad blocks become 4, and it overwrites the member in place.
int C9930Byte::DefectSource() {
  if (!C9930_4K::DefectSource()) return 0;
  if (lgaMode_) {
    // Two windows share a die: each sees half of its bad blocks.
    maxBadPerPlane = (maxBadPerPlane + 1) / 2;
    LogText(FormatText("   \t---> (LGA mode) Max BAD/DIE = %d\r\n", {maxBadPerPlane}));
  }
  return 1;
}

// A nonzero ID0 setting decides through CeInterleaveMode. Otherwise fewer than four CEs give 8,
// four to seven give 0, and eight or more give 1.
uint8_t C9930Byte::RecordCeInterleave() const {
  if (formatSettings_.id0 != 0) return CeInterleaveMode(formatSettings_.id0, ceCount);
  return ceCount < kInterleaveFourCes ? kInterleaveFewCes : ceCount < kInterleaveEightCes ? 0 : 1;
}

uint8_t C9930Byte::RecordIoCurrent() const {
  // Only a setting of 1 drives the flash at the controller's lowest current.
  return formatSettings_.ioCurrent == 0 ? 1 : IoCurrentCode(formatSettings_.ioCurrent);
}

int C9930Byte::ReMountDisk() {
  SetTableWriteMode(disk, false);
  return ResetAndResume(disk);
}

// Looks for two free blocks of CE 0 in the first 64 blocks of each group start and hands their
// page addresses to TakeBootBlocks, whose result is returned. Slots not found keep kNoBackupPage.
// The caller must have taken block 0 already, as the search begins there.
bool C9930Byte::AllocateByteBootBlocks(BlockAllocator& allocator, int64_t maxLba) {
  const FormatSettings& s = formatSettings_;
  // This discards the previous record, so callers set windowCount and any extra flags only after
  // this method returns.
  record_ = FlashParamRecord{};
  record_.clusterAlignment = ComputeClusterAlignment(maxLba);
  record_.flags = s.id35 ? kByteRecordFlagId35 : 0;
  // This record carries the whole window (the encoder halves what it is given).
  record_.blocksPerWindow = static_cast<uint16_t>(blocksPerWindow * 2);
  record_.slotCount = static_cast<uint8_t>(slotCount);
  record_.planesPerWindow = static_cast<uint8_t>(maxPlane * 2);
  record_.pagesPerBlock = pagesPerBlock;
  record_.pageSlots = pageSlots;

  uint32_t found[2] = {kNoBackupPage, kNoBackupPage};
  size_t count = 0;
  for (int start : kByteBootGroupStarts) {
    for (int b = start; b < start + kByteBootGroupSpan && b < blocksPerCe[0] && count < 2;) {
      if (!allocator.IsFree(0, b)) {
        ++b;
        continue;
      }
      allocator.Take(0, b);
      // Block numbers become page addresses at 128 pages a block, whatever pagesPerBlock is: block
      // 5 is stored as 640. After an even primary such as 4 the search resumes at 6, and after 5
      // also at 6.
      found[count++] = static_cast<uint32_t>(b) << 7;
      // The backup keeps off the primary's plane partner.
      b += b % 2 == 0 ? 2 : 1;
    }
  }
  return TakeBootBlocks(allocator, found, maxLba);
}

// Returns 1 once the InforPage step succeeds and 0 otherwise; exceptions from any step end in
// AbortWrite.
int C9930Byte::BuildSystemArea() {
  const FormatSettings& s = formatSettings_;
  SetStatusText("LLF start ...");
  layoutMode = 0;
  maxPlane = kBytePlanes;
  LogText("   ==> 2-Plane mode\r\n");
  primaryBase_ = backupBase_ = kNoBackupPage;
  try {
    BlockAllocator allocator = LoadAllocator(AllocatorVersion::Page2K, true);
    SetTableWriteMode(disk, s.id35);

    std::string lines;
    const ByteSizing sized = SizeByteWindows(SizingFromGeometry(), lgaMode_ != 0, lines);
    LogText(lines);
    if (sized.noBin) {
      resultCode = kFormatNoBin;
      return 0;
    }
    const int windows = sized.sizing.windows;
    blocksPerWindow = sized.sizing.blocksPerWindow;
    const int64_t maxLba = sized.sizing.maxLba;
    maxLba_ = maxLba;
    // LGA mode on 8 CEs of two dies would ask for 32 windows.
    CheckWindowLayout(windows, maxLba);

    std::vector<std::array<uint8_t, 6>> rootA(static_cast<size_t>(windows), kErasedRootEntry),
        rootB(static_cast<size_t>(windows), kErasedRootEntry);
    // Block 0 of CE 0 is withdrawn before anything else is allocated, so no later search can hand
    // it out.
    allocator.Take(0, 0);
    if (!AllocateByteBootBlocks(allocator, maxLba)) return 0;
    record_.windowCount = static_cast<uint8_t>(windows);
    auto recordBytes = EncodeFlashParamRecord(record_);
    // This class's code has no fourth piece: the record names no page for it.
    recordBytes[fpr::kCode4Page] = 0;
    std::vector<std::vector<std::array<uint8_t, 2>>> rst(static_cast<size_t>(windows));

    const int dies = std::max(dieCount, 1);
    for (int j = 0; j < windows; ++j) {
      const size_t jj = static_cast<size_t>(j);
      // Window j maps to a CE and a range. With two dies, window 5 normally lands on CE 2, second
      // range; in LGA mode four windows share a CE, so it lands on CE 1, first range.
      int ce = j;
      int rangeFlag = kRangeFlag0;
      if (lgaMode_) {
        ce = j / (2 * dies);
        if (dies == 2 && (j % 4) / 2 != 0) rangeFlag = kRangeFlag1;
      } else if (dies == 2) {
        ce = j / 2;
        if (j % 2 != 0) rangeFlag = kRangeFlag1;
      }
      allocator.get6Byte_TypeC(ce, rootA[jj].data(), rangeFlag);
      allocator.get6Byte_TypeC(ce, rootB[jj].data(), rangeFlag);
      int remain = allocator.CountRemaining(ce, rangeFlag);
      // The first window of an LGA range must leave half for its sibling. The odd window comes
      // later and counts what is really left, so it is not halved.
      if (lgaMode_ && j % 2 == 0) remain /= 2;
      remain -= kRemainReserve;
      LogText(FormatText("      --> curL1=%d, remain = %d, %d\r\n", {j, remain, rangeFlag}));
      const int q = blocksPerWindow / maxPlane;
      int reserve = kByteFirstReserve;
      if (remain < q + kByteMinAlgorithmBlocks) throw AllocatorError("not enought block for d-block + min_algorithm_need");
      const SpareSplit split = SplitSpareBlocks(remain, q + 2);
      int spare = split.spare;
      reserve += split.extraReserve;
      // With q = 1000, 30 spares and a reserve of 3 this gives 1000 + 30 + 6 - 4 = 1032. That is 8
      // over the limit, so the spares drop to 22 and the entries to 1024.
      int entries = q + spare + 2 * reserve - kReserveEntries;
      if (entries > kMaxEntries) {
        spare -= entries - kMaxEntries;
        entries = kMaxEntries;
      }
      if (entries * 2 < blocksPerWindow + kWindowSlack) throw AllocatorError("not enought block");

      L1HeaderInputs header = WindowHeader(allocator, ce, rangeFlag, rootA[jj], rootB[jj], recordBytes);
      header.secondRange = false;
      header.reserveCount = reserve;
      header.entryCount = entries;
      // With the ID28 bit clear the header reports no spares, but the entry count above still
      // includes them.
      header.spareCount = (s.id28 & kByteId28SpareCount) ? spare : 0;
      PageBytes headerBytes = BuildL1Header(header);
      if (lgaMode_ && rangeFlag == kRangeFlag1 && ranges[2] >= kRange1HighStart) {
        headerBytes[l1::kCe] = static_cast<uint8_t>(ce);
        headerBytes[l1::kRange] = l1::kSecondRange;
      }

      // One pair an entry.
      const auto typeB = TakeWindowEntries(allocator, ce, rangeFlag, entries, kByteTypeBFirst, kTypeBPairBytes,
                                           NextTypeBOffset, rst[jj]);
      // L1 pages are written as the loop goes, so an exception for a later window comes after the
      // earlier windows' pages were written.
      WriteL1Page(rootA[jj], headerBytes, typeB);
    }

    ParameterPageInputs pp = ParameterInputs();
    pp.rootA = rootA;
    pp.rootB = rootB;
    pp.timing = BuildByteTimingTable(pagesPerBlock);
    PageBytes parameterPage = BuildParameterPage(pp);
    // The zero put into recordBytes reached only the L1 headers; the record copies in this page
    // need it as well.
    for (size_t copy = 0; copy < kFlashParamCopies; ++copy) parameterPage[copy * kFlashParamBytes + fpr::kCode4Page] = 0;
    SetTableWriteMode(disk, false);
    // Both copies name the primary: the controller finds its tables there first.
    WritePage(primaryBase_, parameterPage, kMarkSystem, "ParameterPage");
    if (backupBase_ != kNoBackupPage) WritePage(backupBase_, parameterPage, kMarkSystem, "ParameterPage");
    SetTableWriteMode(disk, s.id35);

    if (!WriteRstCodeAndDefects(rst)) return 0;
    PageBytes inforPage = BuildInfor(maxLba);
    // The second of the two bytes of 3 is the 4K classes' alone.
    inforPage[infor::kThrees + 1] = kByteErased;
    return WriteInforAndFinish(inforPage);
  } catch (const std::exception& e) {
    return AbortWrite(e);
  }
}

}  // namespace zql::sorter
