/*
 * Builds the system area of 4 KB-page flash. BuildSystemArea drives it: SizeWindows picks the
 * window count, blocks per window and capacity, then a BlockAllocator gives out the boot, Infor,
 * root and data blocks. Each window gets an L1 page holding its header and type-B table, while its
 * 2-byte entries are kept for its RST page. Parameter pages, RST pages, ISP code and defect pages
 * follow, and the Infor page is written last. record_, lunSizes_ and the two base addresses are
 * filled by the boot-block step and read by the later ones, so that order is fixed. Page write
 * errors are thrown and end in AbortWrite.
 */
#include "sorter/c9930_4k.h"

#include <algorithm>
#include <vector>

#include "fat/fat_format.h"
#include "fat/fat_image.h"
#include "platform/text_format.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {

namespace {

// The CM classes' AutoDiskSize after the tables: mode 1 takes the first entry.
constexpr size_t kAfterTablesEntriesModeOne = 1;
// AutoDiskSize modes above this give percentages.
constexpr int kPercentModes = 2;

constexpr int kUnitBlocks = 4;  // a logical unit: four blocks side by side (two planes, two pages)
constexpr int kMinAlgorithmBlocks = 12;
constexpr int kFirstReserve = 3;
constexpr int kHeaderSpareEntries = 10;
constexpr int kMaxRstEntriesPerWindow = 1024;
constexpr int kTypeBEntryBytes = 6;
constexpr int kTypeBSkipLow = 0xFC;
constexpr int kTypeBSkip = 4;
constexpr int kImEndBlock = 4096;
constexpr int kInitialPlanes = 2;
constexpr int kSystemPlanes = 4;
constexpr int64_t kSectorsPerMb = 2048;
constexpr int64_t kCapacityMargin = 64;
constexpr int64_t kEstimateBlocks = 8;
constexpr int64_t kModeZeroBlocks = 7;
constexpr int kNearEntryBlocks = 101;
constexpr int kSpareEstimateSystem = 42;
constexpr int kSpareEstimateBlocks = 6;
constexpr uint8_t kRecordFlagId35 = 0x80;
constexpr uint8_t kHidByteOff = 0x0B;
constexpr uint8_t kHidByteOn = 0x2B;
constexpr uint8_t kDrivingNarrow = 64;
constexpr uint8_t kDrivingWide = 128;
constexpr uint8_t kPowerHigh = 100;
constexpr uint8_t kPowerNormal = 50;
constexpr uint8_t kId28SpareCount = 0x04;
constexpr uint32_t kAreaReserve = 128;
constexpr int64_t kExactFatFromMb = 7168;
constexpr int64_t kExactFatBelowMb = 8192;
constexpr int64_t kRootLeadMaxMb = 2048;
constexpr uint32_t kRootLead = 32;
// First blocks of the groups on CE 0 that are searched for boot pairs, 64 blocks each: 0-63,
// 128-191, 256-319, 512-575 and 1024-1087.
constexpr std::array<int, 5> kBootGroupStarts = {0, 128, 256, 512, 1024};
constexpr int kBootGroupSpan = 64;
constexpr size_t kAutoEntriesModeOne = 1;

// Where this engine's next type-B entry goes: past the offsets whose low byte is 0xFC; -1 when the
// whole entry would not fit the table.
int NextFourKTypeBOffset(int counter) {
  // Counting from 0 in steps of 6, the 43rd entry would start at 252 (0xFC) and cross a 256-byte
  // boundary, so it moves to 256. The same happens at 508, which becomes 512. The four bytes
  // passed over keep the table's 0xFF fill.
  if ((counter & 0xFF) == kTypeBSkipLow) counter += kTypeBSkip;
  return counter + kTypeBEntryBytes > static_cast<int>(l1::kTypeBTableBytes) ? -1 : counter;
}

// Sectors per cluster of the FAT estimate, by the size in MB.
int64_t EstimateClusterSectors(int64_t mb) {
  // The cluster size falls back to 8 sectors above 2047 MB, the same point at which
  // AutoDiskSizeSectors changes from 2-byte to 4-byte FAT entries.
  if (mb <= 255) return 8;
  if (mb <= 511) return 16;
  if (mb <= 1023) return 32;
  if (mb <= 2047) return 64;
  if (mb <= 8192) return 8;
  return 16;
}

}  // namespace

// Estimates the raw sectors needed for a volume of `mb` MB: the data, two FATs and fixed extras.
// For 1000 MB, x is 2,049,638.4; at 32 sectors a cluster that is 64,052 clusters and 250 sectors
// per FAT, so the result is 2,050,333.
int64_t AutoDiskSizeSectors(int64_t mb) {
  const double x = (static_cast<double>(mb) + 0.8) * kSectorsPerMb;
  const int64_t clusters = static_cast<int64_t>(x / static_cast<double>(EstimateClusterSectors(mb)) + 1);
  const int64_t fatSectors = clusters * (mb <= 2047 ? 2 : 4) / 512;
  return static_cast<int64_t>(x + static_cast<double>(2 * fatSectors) + 162 + 1) + 32;
}

// Blocks that do not fill a unit of four are not counted. Four windows of 1002 blocks count as
// 1000 each, which at 128 pages of 8 sectors gives 4,096,000 sectors.
int64_t WindowSectors(int windows, int blocksPerWindow, int pagesPerBlock, int sectorsPerPage) {
  return int64_t{windows} * (blocksPerWindow / kUnitBlocks) * kUnitBlocks * pagesPerBlock * sectorsPerPage;
}

// Turns one size entry into the sectors it needs and appends a log line. Modes up to 2 read the
// entry as MB; higher modes read it as a share of totalSectors, rounded down to a multiple of 8,
// plus 8, then cut to whole MB. nullopt means the entry is negative or, as a share, not below
// kPercentLimit, and callers go on to the next one. The capacity is only logged here; the caller
// does the comparison.
std::optional<int64_t> AutoDiskSizeEntrySectors(int diskSizeMode, size_t i, int64_t entry, int64_t totalSectors,
                                                int64_t capacity, std::string& log) {
  if (entry < 0) return std::nullopt;
  const bool percent = diskSizeMode > kPercentModes;
  int64_t e = entry;
  if (percent) {
    if (entry >= kPercentLimit) return std::nullopt;
    // In 64 bits: pages x sectors x blocks x percent passes 32 bits on large flash.
    e = ((totalSectors * entry / kPercentLimit) / 8 * 8 + 8) / kSectorsPerMb;
  }
  const int64_t r = AutoDiskSizeSectors(e);
  if (percent) {
    log += FormatText("   => AutoDiskSize-%d: %d >= %d %%(%d MB,%d)\r\n", {i + 1, capacity, entry, e, r});
  } else {
    log += FormatText("   => AutoDiskSize-%d: %d >= %d MB(%d)\r\n", {i + 1, capacity, entry, r});
  }
  return r;
}

// Works out windows (n), blocks per window (w) and capacity in sectors (l) from the block counts
// alone, without touching the disk. With disk size mode 0 it uses all the good blocks; otherwise
// it walks the size entries until one fits both the capacity and the layout. Both paths then pass
// through the same upper limits.
Sizing SizeWindows(const SizingInputs& in, std::string& log) {
  const int64_t c = std::max(in.ces, 1), d = std::max(in.dies, 1);
  const int64_t g = in.good, t = in.total, m = in.maxBadPerPlane, b0 = in.blocksOfCe0;
  const int64_t ps = int64_t{in.pagesPerBlock} * in.sectorsPerPage;
  int64_t w = in.blocksPerWindow;
  int64_t n = w > 0 ? g / w : 0;
  // First capacity estimate, from the incoming window size: good blocks less the system blocks of
  // every window and 8 more. n is 0 when no window size is given, which also avoids the division.
  int64_t l = ps * (g - kSystemBlocksPerWindow * n - kEstimateBlocks);
  if (in.diskSizeMode != 0) {
    const int64_t firstN = n;
    bool accepted = false;
    const size_t entries = in.diskSizeMode == 1 ? kAutoEntriesModeOne : in.autoDiskSize.size();
    for (size_t i = 0; i < entries && !accepted; ++i) {
      const int64_t entry = in.autoDiskSize[i];
      // A zero entry ends the list, so entries behind it are not looked at.
      if (entry == 0) break;
      const auto asked = AutoDiskSizeEntrySectors(in.diskSizeMode, i, entry, ps * t, l, log);
      if (!asked || l < *asked) continue;
      const int64_t r = *asked;
      l = r;
      n = 2 * c * d;
      // Rounds to an even count above the quotient, so n windows have room for the asked size.
      // With r = 2,050,333, ps = 1024 and n = 4, r / ps is 2002, a quarter of that is 500, and w
      // becomes 502.
      w = ps ? 2 * ((r / ps / n) / 2) + 2 : 0;
      // Two ceilings on w. nn is half of CE 0's blocks less the worst plane's bad count and 101:
      // 4096 blocks with 20 bad give 1927. far is half of one die's average share of the blocks
      // left after the system blocks, less twice that bad count and 1.
      const int64_t nn = b0 / 2 - m - kNearEntryBlocks;
      const int64_t far = ((t - kSystemBlocksPerWindow * n - kModeZeroBlocks) / d / c) / 2 - 2 * m - 1;
      if (w < kMaxBlocksPerWindow && w <= nn && far >= w) {
        accepted = true;
      } else {
        log += FormatText("      Wrong parameters: LB/W=0x%04X, nn=%d, n=%d\r\n", {w, nn, far});
      }
    }
    if (!accepted) n = firstN;
  } else {
    n = 2 * c * d;
    const int64_t usable = g - kSystemBlocksPerWindow * n - kModeZeroBlocks;
    l = ps * usable;
    // The same rounding as for an asked size: 8000 usable blocks in 8 windows are 1000 each, so w
    // starts at 1002 and is then lowered to nn and far where they are smaller.
    w = 2 * ((usable / n) / 2) + 2;
    const int64_t nn = b0 / 2 - m - kNearEntryBlocks;
    log += FormatText("   ### Disk Size Parameters =>%d,%d,%d\r\n", {b0, nn, w});
    w = std::min(w, nn);
    const int64_t far = ((t - kSystemBlocksPerWindow * n - kModeZeroBlocks) / d / c) / 2 - 2 * m - 1;
    log += FormatText("   ### Disk Size Parameters =>%d,%d\r\n", {far, w});
    w = std::min(w, far);
  }
  w = std::min<int64_t>(w, kMaxBlocksPerWindow);
  // At most one MB per block of each CE and die, less 64 sectors. One CE with one die and w = 1002
  // gives 2,052,032, while two such windows of 128 pages by 8 sectors hold only 2,048,000, which
  // is why the limit below is needed as well.
  const int64_t cap = c * d * w * kSectorsPerMb - kCapacityMargin;
  if (l > cap) {
    log += FormatText("   Adjust Max LBA = %ld, %ld\r\n", {l, cap});
    l = cap;
  }
  // What the windows hold: W / 4 units of four blocks each. A capacity beyond it would name
  // sectors no table carries, and the controller would refuse the whole disk.
  const int64_t held = WindowSectors(static_cast<int>(std::clamp<int64_t>(n, 0, 1 << 16)),
                                     static_cast<int>(std::clamp<int64_t>(w, 0, kMaxBlocksPerWindow)), in.pagesPerBlock,
                                     in.sectorsPerPage);
  if (l > held) {
    log += FormatText("   Adjust Max LBA = %ld, %ld\r\n", {l, held});
    l = held;
  }
  log += FormatText("   MaxWindows=%d/%d, MaxLBA=%ld, Size=%d MB\r\n", {n, w, l, l >> 11});
  log += FormatText("   Max BAD of one plane is %d (%d),%d,%d,%d\r\n",
                    {m, ((t - kSpareEstimateSystem * n - kSpareEstimateBlocks) / d / c - w) >> 1, t, d, c});
  Sizing out;
  // The clamps keep the casts in range. A negative result stays negative instead of becoming 0 or
  // wrapping, and CheckWindowLayout then refuses it.
  out.windows = static_cast<int>(std::clamp<int64_t>(n, -1, 1 << 16));
  out.blocksPerWindow = static_cast<int>(std::clamp<int64_t>(w, -1, kMaxBlocksPerWindow));
  out.maxLba = l;
  return out;
}

// Splits the blocks beyond `needed` into spares and extra reserve, where one reserve step costs
// two blocks and at most five steps are given. The two parts always add up to the surplus, and at
// least one spare remains: a surplus of 8 gives 2 spares and 3 steps, 11 gives 1 and 5, 20 gives
// 10 and 5.
SpareSplit SplitSpareBlocks(int remain, int needed) {
  const int r = remain - needed;
  if (r <= 0) return {0, 0};
  const int x = r >= 11 ? 5 : r >= 9 ? 4 : r >= 7 ? 3 : r >= 5 ? 2 : r >= 3 ? 1 : 0;
  return {r - 2 * x, x};
}

C9930_4K::C9930_4K(drive::DiskLink diskLink, FormatSettings settings)
    : C9930_4K(EngineClass::C9930_4K, diskLink, std::move(settings)) {}

// Lets another engine class reuse this build under its own EngineClass value.
C9930_4K::C9930_4K(EngineClass engineClass, drive::DiskLink diskLink, FormatSettings settings)
    : CSortingFormatEngine(engineClass, diskLink, std::move(settings)) {}

// Must run before AllocateBootBlocks, which copies pageSlots into the record; WriteSystemSlot
// takes its page numbers from the same table.
void C9930_4K::AfterGeometry() {
  im50nm = ranges[1] <= kImEndBlock ? 1 : 0;
  if (im50nm) {
    LogText("   *** IM 50nm Flash ***\r\n");
    pageSlots = PageSlots(EngineClass::C9930_4K, true);
  }
}

// Writes one page or throws, so callers need no result check. After a failed write the disk is
// asked whether it still answers: a silent disk gives a plain runtime_error, while an answering
// one gives a PageWriteError naming the CE and block. Only the latter makes AbortWrite drop a
// block pair, so a lost connection does not count against the flash.
void C9930_4K::WritePage(uint32_t address, const PageBytes& data, uint8_t mark, const char* what) {
  spare_ = SpareMarks(mark);
  if (WriteFlashPage(disk, address, data.data(), spare_.data())) return;
  // The address is CE << 24 | block << 7 | page: 0x02000180 is CE 2, block 3, page 0.
  const uint8_t ce = static_cast<uint8_t>(address >> 24);
  const uint32_t block = (address >> 7) & 0x1FFFF;
  if (!Answers()) throw std::runtime_error(FormatText("%s page not written: the disk does not answer", {what}));
  throw PageWriteError(FormatText("%s page write failed (%08X)", {what, address}), ce, block);
}

// Writes the same page into the primary and, if there is one, the backup boot block, at the page
// that pageSlots gives for the slot. SetBootBlocks must have set the bases first. A slot outside
// the table throws from at(), and a failed backup write aborts the build just as a failed primary
// does.
void C9930_4K::WriteSystemSlot(int slot, const PageBytes& data, const char* what) {
  const uint32_t page = pageSlots.at(static_cast<size_t>(slot));
  WritePage(primaryBase_ + page, data, kMarkSystem, what);
  if (backupBase_ != kNoBackupPage) WritePage(backupBase_ + page, data, kMarkSystem, what);
}

// Finds how many sectors to shift the disk so that the sector at root + perCluster falls on a
// boundary of two pages. A nonzero id12 overrides the calculation and is reduced modulo the page:
// 20 with 8 sectors a page gives 4.
uint8_t C9930_4K::ComputeClusterAlignment(int64_t maxLba) {
  const FormatSettings& s = formatSettings_;
  if (s.id12 != 0) {
    const int alignment = sectorsPerPage ? s.id12 % sectorsPerPage : 0;
    LogText(FormatText("   User define Cluster Alignment=%d\r\n", {alignment}));
    return static_cast<uint8_t>(alignment);
  }
  const int64_t sizeMb = maxLba >> 11;
  const uint32_t sectors = static_cast<uint32_t>(std::clamp<int64_t>(maxLba, 0, UINT32_MAX));
  uint32_t root = 0, perCluster = 0;
  if (sizeMb > kExactFatFromMb && sizeMb < kExactFatBelowMb) {
    // Near the FAT32 switch the estimate and the volume the port flow writes part ways: the
    // volume is laid out exactly as it will be built.
    uint32_t count = 0;
    const uint32_t cd = s.cdromSectors;
    if (cd != 0 && int64_t{cd} >= maxLba - kAreaReserve) {
      count = 0;
    } else if (cd != 0) {
      count = sectors;
    } else {
      const uint32_t secureMb = SplitAreas(InforMaxLba(sectors), 0, s.securePercent).secureSectors / kSectorsPerMb;
      const int64_t left = maxLba - kAreaReserve - int64_t{secureMb} * kSectorsPerMb;
      count = left > 0 ? static_cast<uint32_t>(left) : 0;
    }
    // With a count of 0, or when the volume cannot be created, root and perCluster stay 0 and the
    // alignment comes out as one full superPage.
    if (count != 0) {
      const fat::FatType type = fat::FatImageBuilder::ResolveType(count, fat::kFatAutomatic, true);
      fat::FatVolumeOptions options;
      options.totalSectors = count;
      options.label = s.dosVolume;
      options.mbr = true;
      options.bootable = false;
      if (auto volume = fat::FatVolume::Create(type, options)) {
        root = volume->FirstFatSector() + 2 * volume->SectorsPerFat();
        perCluster = volume->SectorsPerCluster();
      }
    }
  } else {
    fat::FatLayoutContext context;
    context.chipCode = chipCode;
    context.chsMode = s.chsMode;
    root = fat::ComputeFatLayout(sectors, s.fat32Option, context, &perCluster);
  }
  // The 32 sectors matter only where superPage does not divide 32; with 8 sectors a page,
  // superPage is 16 and the remainder is unchanged.
  if (sizeMb <= kRootLeadMaxMb) root += kRootLead;
  const uint32_t superPage = 2u * static_cast<uint32_t>(std::max(sectorsPerPage, 1));
  // The result runs from 1 to superPage, never 0. With superPage = 16, a sum of 1018 leaves 10 and
  // gives 6, while 1008 leaves 0 and gives 16.
  const uint32_t alignment = superPage - (root + perCluster) % superPage;
  LogText(FormatText("   RootSector=0x%lX,Sec/Cluster=%d, SuperPage=%d ---> Alignment=%d\r\n",
                     {root, perCluster, superPage, alignment}));
  return static_cast<uint8_t>(alignment);
}

// Without a CD-ROM, lun0 is the whole capacity and lun1 stays at its default. With one, lun1 is
// the CD-ROM and lun0 the rest, or 0 when the CD-ROM is as large as the disk, so the unsigned
// subtraction cannot wrap.
LunSizes C9930_4K::GetLunSizes(int64_t maxLba) {
  const FormatSettings& s = formatSettings_;
  const uint32_t l = static_cast<uint32_t>(std::clamp<int64_t>(maxLba, 0, UINT32_MAX));
  LunSizes out;
  // The CD-ROM value is already in sectors.
  out.cdrom = s.cdromSectors;
  if (out.cdrom != 0) {
    out.lun1 = out.cdrom;
    out.lun0 = l > out.cdrom ? l - out.cdrom : 0;
  } else {
    out.lun0 = l;
  }
  // The split the port flow lays its volumes out by, on the capacity the disk will show.
  const AreaSplit split = SplitAreas(InforMaxLba(l), out.cdrom, s.securePercent);
  out.publicSectors = split.publicSectors;
  out.secureSectors = split.secureSectors;
  LogText(FormatText("   Lun0(%ld), Lun1(%ld), Public=%ld, Secure=%ld, CDROM=%ld\r\n",
                     {out.lun0, out.lun1, out.publicSectors, out.secureSectors, out.cdrom}));
  return out;
}

// Starts record_ afresh and looks for up to two boot pairs on CE 0. The first pair found becomes
// the primary and the second the backup; both may come from the same group.
bool C9930_4K::AllocateBootBlocks(BlockAllocator& allocator, int64_t maxLba) {
  const FormatSettings& s = formatSettings_;
  record_ = FlashParamRecord{};
  record_.clusterAlignment = ComputeClusterAlignment(maxLba);
  record_.flags = s.id35 ? kRecordFlagId35 : 0;
  record_.blocksPerWindow = static_cast<uint16_t>(blocksPerWindow);
  record_.slotCount = static_cast<uint8_t>(slotCount);
  record_.planesPerWindow = static_cast<uint8_t>(maxPlane);
  record_.pagesPerBlock = pagesPerBlock;
  record_.pageSlots = pageSlots;

  uint32_t found[2] = {kNoBackupPage, kNoBackupPage};
  size_t count = 0;
  for (int start : kBootGroupStarts) {
    // Steps by two because TakePair wants an even block and takes its partner too. Once two pairs
    // are found, the remaining groups are passed over without taking anything.
    for (int off = 0; off < kBootGroupSpan && count < 2; off += 2) {
      const int b = start + off;
      if (b + 1 >= blocksPerCe[0]) continue;
      uint32_t page = 0;
      if (allocator.TakePair(0, b, &page)) found[count++] = page;
    }
  }
  return TakeBootBlocks(allocator, found, maxLba);
}

// A missing primary ends the build with kFormatNoRootBlock, but a missing backup is allowed:
// backupBase_ then stays kNoBackupPage and the later writes skip the second copy.
bool C9930_4K::SetBootBlocks(const uint32_t (&found)[2]) {
  if (found[0] == kNoBackupPage) {
    LogText("   ### Err: ROOT Block can not be allocated\r\n");
    resultCode = kFormatNoRootBlock;
    return false;
  }
  primaryBase_ = found[0];
  backupBase_ = found[1];
  record_.primaryBase = primaryBase_;
  record_.backupBase = backupBase_;
  LogText(FormatText("   *** Boot: %04X / %04X ***\r\n",
                     {primaryBase_ >> 7, backupBase_ == kNoBackupPage ? kNoBackupPage : backupBase_ >> 7}));
  return true;
}

bool C9930_4K::TakeBootBlocks(BlockAllocator& allocator, const uint32_t (&found)[2], int64_t maxLba) {
  if (!SetBootBlocks(found)) return false;
  // get6Byte_TypeC fills only the first three bytes, so the entry starts out erased to give the
  // other three a defined value. WriteInforAndFinish later reads the page address back from this
  // entry.
  std::array<uint8_t, 6> infor = kErasedRootEntry;
  allocator.get6Byte_TypeC(0, infor.data(), kRangeFlag0);
  record_.inforEntry = infor;
  FillRecordSettings(maxLba);
  return true;
}

uint8_t C9930_4K::RecordCeInterleave() const { return CeInterleaveMode(formatSettings_.id0, ceCount); }

uint8_t C9930_4K::RecordIoCurrent() const { return IoCurrentCode(formatSettings_.ioCurrent); }

void C9930_4K::FillRecordSettings(int64_t maxLba) {
  const FormatSettings& s = formatSettings_;
  record_.ceInterleave = RecordCeInterleave();
  record_.byte37 = s.id36 ? kDrivingWide : kDrivingNarrow;
  record_.ioCurrent = RecordIoCurrent();
  record_.ioDelay = IoDelayCode(s.ioDelay);
  LogText(FormatText("   Flash Driving parameters = %02X-%02X\r\n", {record_.ioCurrent, record_.ioDelay}));
  record_.power = s.highPower ? kPowerHigh : kPowerNormal;
  // Kept in a member because BuildInfor puts the same sizes into the Infor page; the CD-ROM size
  // also decides a feature flag just below.
  lunSizes_ = GetLunSizes(maxLba);
  record_.featureFlags = FeatureFlags(lunSizes_.cdrom != 0, s.enableSn, s.highPower);
  record_.hidByte = s.hidEnable ? kHidByteOn : kHidByteOff;
  LogText(FormatText("   Special FE Config = %02X-%02X-%02X\r\n", {record_.featureFlags, record_.hidByte, 0}));
}

// Returns 0 before writing anything if the code file is absent, unreadable or fails its check, and
// the caller turns that into a failed build. Slot 1 is written with table write mode off and the
// other slots with it set from id35. A fourth piece is written only when the file calls for it.
int C9930_4K::InstallIspCode() {
  const FormatSettings& s = formatSettings_;
  ShowProgress(DoneProgress(), "LLF(Install ISP Code) ...");
  if (!codeFile) return 0;
  const auto bytes = ReadCodeFileBytes(*codeFile);
  if (!bytes || CheckCodeFile(*bytes) != CodeFileCheck::Ok) return 0;
  SetTableWriteMode(disk, false);
  LogText("   --- Download ISP Code:" + codeFile->filename().string() + "---\r\n");
  const bool fourth = InstallsFourthPiece(*bytes);
  const std::vector<PageBytes> pages = BuildCodePages(*bytes, fourth);
  WriteCodeSlot(kSlotCode1, pages[0]);
  SetTableWriteMode(disk, s.id35);
  WriteCodeSlot(kSlotCode2, pages[1]);
  WriteCodeSlot(kSlotCode3, pages[2]);
  if (fourth) WriteCodeSlot(kSlotCode4, pages[3]);
  LogText("   --- ISP Code installed.\r\n");
  SetStatusText("Download ISP Code");
  return 1;
}

void C9930_4K::WriteCodeSlot(int slot, const PageBytes& page) { WriteSystemSlot(slot, page, "code"); }

// Has to be called before BuildSystemArea overwrites blocksPerWindow with the sized value, since
// the incoming value feeds the first estimate in SizeWindows.
SizingInputs C9930_4K::SizingFromGeometry() const {
  const FormatSettings& s = formatSettings_;
  SizingInputs in;
  in.ces = ceCount;
  in.dies = std::max(dieCount, 1);
  in.good = goodBlocks;
  in.total = totalBlocks;
  in.pagesPerBlock = pagesPerBlock;
  in.sectorsPerPage = sectorsPerPage;
  in.maxBadPerPlane = maxBadPerPlane;
  in.blocksOfCe0 = blocksPerCe[0];
  in.blocksPerWindow = blocksPerWindow;
  in.diskSizeMode = s.diskSizeMode;
  in.autoDiskSize = s.autoDiskSize;
  return in;
}

void C9930_4K::CheckWindowCount(int windows) {
  // The root tables, the RST work pages and the RST slots hold 16 windows.
  if (windows < 1 || windows > kMaxWindows) {
    throw std::runtime_error(FormatText("a layout of %d windows: the tables hold 1 to %d", {windows, kMaxWindows}));
  }
}

// Run before any block is taken. With maxPlane at 4 a window needs at least 4 blocks, or its data
// block count would be 0; the limit on windows also keeps the RST slot numbers within their range.
void C9930_4K::CheckWindowLayout(int windows, int64_t maxLba) const {
  CheckWindowCount(windows);
  if (blocksPerWindow / maxPlane < 1 || maxLba <= 0) {
    throw std::runtime_error(FormatText("windows of %d blocks for %ld sectors", {blocksPerWindow, maxLba}));
  }
}

// Takes the window's spare blocks from the allocator, so it must run before TakeWindowEntries
// draws on the same range. A spare that cannot be had is left as FF FF by GetSpareEntry, which is
// why its result is not checked. The extra spare is a full entry cut to the length of the header's
// field.
L1HeaderInputs C9930_4K::WindowHeader(BlockAllocator& allocator, int ce, int rangeFlag,
                                      const std::array<uint8_t, 6>& rootA, const std::array<uint8_t, 6>& rootB,
                                      const std::array<uint8_t, kFlashParamBytes>& recordBytes) {
  L1HeaderInputs header;
  header.ce = ce;
  for (auto& e : header.spareEntries) allocator.GetSpareEntry(ce, e.data(), rangeFlag);
  std::array<uint8_t, kSpareEntryBytes> extra{};
  allocator.GetSpareEntry(ce, extra.data(), rangeFlag);
  std::copy_n(extra.begin(), header.extraSpare.size(), header.extraSpare.begin());
  header.rootA = rootA;
  header.rootB = rootB;
  header.record = recordBytes;
  header.pageSlots = pageSlots;
  return header;
}

ParameterPageInputs C9930_4K::ParameterInputs() const {
  ParameterPageInputs pp;
  pp.record = record_;
  pp.ceDeviceIds.assign(ceDeviceIds.begin(), ceDeviceIds.begin() + std::clamp<int>(ceCount, 1, kSortingMaxCes));
  return pp;
}

// Takes `entries` 2-byte entries for one window, appends them to rst and returns the type-B table
// they refer to. When no run is left, the fallback pairs go into the table at the offset chosen by
// `place`, and the entry becomes a reference to that offset. They are copied at once because the
// next fallback reuses the scratch bytes.
std::vector<uint8_t> C9930_4K::TakeWindowEntries(BlockAllocator& allocator, int ce, int rangeFlag, int entries,
                                                int firstOffset, size_t entryBytes, int (*place)(int counter),
                                                std::vector<std::array<uint8_t, 2>>& rst) {
  std::vector<uint8_t> typeB(l1::kTypeBTableBytes, 0xFF);
  int counter = firstOffset;
  for (int i = 0; i < entries; ++i) {
    std::array<uint8_t, 2> entry{};
    if (!allocator.Get2Byte(ce, entry.data(), rangeFlag)) {
      // The whole entry must fit the table: one that reached past it would lie in the 0xFF area
      // behind it while its reference points there.
      counter = place(counter);
      if (counter < 0) throw AllocatorError("not enought typeb");
      entry = EncodeTypeBRef(counter);
      std::copy_n(allocator.TypeBScratch().begin(), entryBytes, typeB.begin() + counter);
      counter += static_cast<int>(entryBytes);
    }
    rst.push_back(entry);
  }
  return typeB;
}

// The first three bytes of rootA name the block, so the L1 page is page 0 of that block; rootB's
// block is not written here.
void C9930_4K::WriteL1Page(const std::array<uint8_t, 6>& rootA, const PageBytes& header,
                           const std::vector<uint8_t>& typeB) {
  const uint32_t l1Address = EntryToPageAddress(rootA.data());
  WritePage(l1Address, BuildL1Page(header, typeB), kMarkL1, "L1");
  LogText(FormatText("   maxL1 = %08X\r\n", {l1Address}));
}

int C9930_4K::AbortWrite(const std::exception& e) {
  if (const auto* write = dynamic_cast<const PageWriteError*>(&e)) DropFailedPair(write->ce, write->block);
  return AbortBuild(e);
}

PageBytes C9930_4K::BuildInfor(int64_t maxLba) {
  const FormatSettings& s = formatSettings_;
  InforPageInputs page;
  page.productId = s.identity.productId;
  page.vendorId = s.identity.vendorId;
  page.led = s.identity.led;
  page.maxLba = static_cast<uint32_t>(maxLba);
  page.publicSectors = lunSizes_.publicSectors;
  page.secureSectors = lunSizes_.secureSectors;
  page.secureConfigured = s.securePercent != 0;
  page.lun0Sectors = lunSizes_.lun0;
  page.lun1Sectors = lunSizes_.lun1;
  page.vendor = s.identity.vendor;
  page.product = s.identity.product;
  page.maxRetryCount = s.identity.maxRetryCount;
  page.securePassword = s.identity.securePassword;
  page.passwordHint = s.identity.passwordHint;
  page.user1PasswordHint = s.identity.user1PasswordHint;
  page.chipCode = chipCode;
  // Taking a serial uses up a number, so this runs only after the RST, code and defect pages have
  // succeeded. If its counter was not kept, the build stops before the Infor page is written.
  if (s.takeSerial) {
    const SortingSerial serial = s.takeSerial();
    if (!serial.kept) throw std::runtime_error("the serial number's counter could not be kept");
    page.serial = serial.text;
    LogText(SerialLogLine(serial.text));
  }
  return BuildInforPage(page);
}

// Window j's entries go to slot kSlotFirstRst + j. A failed code install sets its own result code
// and returns false, so neither the defect pages nor the Infor page is written.
bool C9930_4K::WriteRstCodeAndDefects(const std::vector<std::vector<std::array<uint8_t, 2>>>& rst) {
  SetStatusText("Write RST");
  for (size_t j = 0; j < rst.size(); ++j) WriteSystemSlot(kSlotFirstRst + static_cast<int>(j), BuildRstPage(rst[j]), "RST");

  if (!InstallIspCode()) {
    LogText("### Error: ISP code install failed.\r\n");
    resultCode = kFormatCodeInstallFailed;
    return false;
  }

  SetTableWriteMode(disk, false);
  const auto defect = BuildDefectPages(goodMap);
  WriteSystemSlot(kSlotDefect1, defect[0], "defect");
  WriteSystemSlot(kSlotDefect2, defect[1], "defect");
  SetTableWriteMode(disk, formatSettings_.id35);
  return true;
}

// Lowers *maxLba to the first size entry it can hold, leaving the tables as they are. Mode 0 or a
// nonzero id17 keeps the capacity unchanged. If no entry fits, *maxLba is untouched and the result
// is kFormatNoBin.
bool C9930_4K::AutoDiskSizeAfterTables(int64_t* maxLba) {
  const FormatSettings& s = formatSettings_;
  if (s.diskSizeMode == 0 || s.id17 != 0) return true;
  const int64_t ps = int64_t{pagesPerBlock} * sectorsPerPage;
  const size_t count = s.diskSizeMode == 1 ? kAfterTablesEntriesModeOne : s.autoDiskSize.size();
  for (size_t i = 0; i < count; ++i) {
    const int64_t entry = s.autoDiskSize[i];
    if (entry == 0) break;
    std::string line;
    const auto asked = AutoDiskSizeEntrySectors(s.diskSizeMode, i, entry, ps * totalBlocks, *maxLba, line);
    LogText(line);
    if (!asked || *maxLba < *asked) continue;
    *maxLba = *asked;
    return true;
  }
  LogText("### Error: No BIN allocated.\r\n");
  resultCode = kFormatNoBin;
  return false;
}

int C9930_4K::WriteInforAndFinish(const PageBytes& inforPage) {
  WritePage(EntryToPageAddress(record_.inforEntry.data()), inforPage, kMarkInfor, "InforPage");
  LogText("   === Preformat Done ===\r\n");
  return 1;
}

int C9930_4K::BuildSystemArea() {
  const FormatSettings& s = formatSettings_;
  SetStatusText("LLF start ...");
  layoutMode = 0;
  maxPlane = kInitialPlanes;
  LogText("   ==> 2-Plane mode\r\n");
  maxPlane = kSystemPlanes;
  // Cleared first so that bases from an earlier build on this object cannot be used.
  primaryBase_ = backupBase_ = kNoBackupPage;
  try {
    BlockAllocator allocator = LoadAllocator(AllocatorVersion::FourKTwoPlane);
    SetTableWriteMode(disk, s.id35);

    std::string lines;
    const Sizing sizing = SizeWindows(SizingFromGeometry(), lines);
    LogText(lines);
    const int windows = sizing.windows;
    blocksPerWindow = sizing.blocksPerWindow;
    const int64_t maxLba = sizing.maxLba;
    CheckWindowLayout(windows, maxLba);

    std::vector<std::array<uint8_t, 6>> rootA(static_cast<size_t>(windows), kErasedRootEntry),
        rootB(static_cast<size_t>(windows), kErasedRootEntry);
    // Withholds block 0 of CE 0 before the boot search, so the earliest possible boot pair is
    // blocks 2 and 3.
    allocator.Take(0, 0);
    if (!AllocateBootBlocks(allocator, maxLba)) return 0;
    // Has to be set before the record is encoded, because every L1 header carries these encoded
    // bytes.
    record_.windowCount = static_cast<uint8_t>(windows);
    const auto recordBytes = EncodeFlashParamRecord(record_);
    std::vector<std::vector<std::array<uint8_t, 2>>> rst(static_cast<size_t>(windows));

    const int dies = std::max(dieCount, 1);
    int rangeFlag = kRangeFlag0;
    for (int k = 0; k < windows; ++k) {
      const size_t kk = static_cast<size_t>(k);
      // MapWindowToCe: two windows a range, the ranges of a CE in turn.
      const int ce = k / (2 * dies);
      // With two dies, windows 0-1 use the first range of CE 0 and 2-3 its second; window 6 is CE
      // 1, second range. With one die the flag never changes.
      if (dies == 2) rangeFlag = (k / 2) % 2 == 0 ? kRangeFlag0 : kRangeFlag1;
      allocator.get6Byte_TypeC(ce, rootA[kk].data(), rangeFlag);
      allocator.get6Byte_TypeC(ce, rootB[kk].data(), rangeFlag);
      int remain = allocator.CountRemaining(ce, rangeFlag);
      // Windows k and k + 1 share one range, so the even one plans with half of what is left.
      // Otherwise it could use up the blocks of its neighbour.
      if (k % 2 == 0) remain /= 2;
      LogText(FormatText("      --> curL1=%d, remain = %d, %d\r\n", {k, remain, rangeFlag}));
      const int dataBlocks = blocksPerWindow / maxPlane;
      int reserve = kFirstReserve;
      LogText(FormatText("      D_BlockCnt = %d/%d = %d(%d)\r\n", {blocksPerWindow, kSystemPlanes, dataBlocks, reserve}));
      if (dataBlocks + kMinAlgorithmBlocks > remain) {
        throw AllocatorError("not enought block for d-block + min_algorithm_need");
      }
      const SpareSplit split = SplitSpareBlocks(remain, dataBlocks + kMinAlgorithmBlocks);
      int spare = split.spare;
      reserve += split.extraReserve;
      // Before the cap this equals remain - 10. With remain = 1000 and 975 data blocks, 987 are
      // needed and 13 are over: 3 spares and 5 steps make reserve 8, and 3 + 975 + 22 - 10 = 990.
      int entries = spare + dataBlocks + 2 * (reserve + 3) - kHeaderSpareEntries;
      if (entries > kMaxRstEntriesPerWindow) {
        // Entries over 1024 are taken off the spares, so the data blocks and the reserve keep
        // their size.
        spare -= entries - kMaxRstEntriesPerWindow;
        entries = kMaxRstEntriesPerWindow;
      }

      L1HeaderInputs header = WindowHeader(allocator, ce, rangeFlag, rootA[kk], rootB[kk], recordBytes);
      header.secondRange = rangeFlag == kRangeFlag1;
      header.reserveCount = reserve;
      header.entryCount = entries;
      header.spareCount = (s.id28 & kId28SpareCount) ? spare : 0;
      const PageBytes headerBytes = BuildL1Header(header);

      const auto typeB = TakeWindowEntries(allocator, ce, rangeFlag, entries, 0, size_t{kTypeBEntryBytes},
                                           NextFourKTypeBOffset, rst[kk]);
      WriteL1Page(rootA[kk], headerBytes, typeB);
    }

    ParameterPageInputs pp = ParameterInputs();
    pp.rootA = rootA;
    pp.rootB = rootB;
    pp.im50nm = im50nm != 0;
    SetTableWriteMode(disk, false);
    WritePage(primaryBase_, BuildParameterPage(pp), kMarkSystem, "ParameterPage");
    if (backupBase_ != kNoBackupPage) {
      // In the backup copy the record names the backup block as its primary base, so each
      // parameter page points at the block it lies in.
      pp.record.primaryBase = backupBase_;
      WritePage(backupBase_, BuildParameterPage(pp), kMarkSystem, "ParameterPage");
    }
    SetTableWriteMode(disk, s.id35);

    // BuildInfor is evaluated only when the earlier writes succeeded, and its page is the last one
    // written.
    return WriteRstCodeAndDefects(rst) ? WriteInforAndFinish(BuildInfor(maxLba)) : 0;
  } catch (const std::exception& e) {
    return AbortWrite(e);
  }
}

}  // namespace zql::sorter
