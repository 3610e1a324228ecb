/*
 * Works out which flash blocks of a disk are bad and keeps the answer in the engine's goodMap, one
 * bit a block with 1 for good, and in goodBlocks. ReadFlashGeometry has to run first: it fills the
 * CE count, block ranges and pages per block that bound the walks. ScanAll and SafeErase clear
 * bits from what the controller reports for each group, FindBackupTable replaces the map with one
 * stored in flash, and FindSortingBoardTable narrows it by a board's table. FormOf supplies each
 * class's group size, slice size and texts.
 */
#include "sorter/defect_sources.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "drive/backup_tables.h"
#include "drive/chip_commands.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/text_format.h"

namespace zql::sorter {

namespace {

// Sending a group and reading its result each get this many tries of their own.
constexpr int kBlockOpTries = 3;
constexpr size_t kIdRowCount = 8;
// The ID bytes start at offset 1 of an 18-byte row, so these are offsets in the row and not in the
// ID.
constexpr size_t kIdMakerAt = 1;
constexpr size_t kIdDeviceAt = 2;
constexpr size_t kIdThirdAt = 3;
constexpr size_t kIdFourthAt = 4;
constexpr uint32_t kMaxBlocksPerCe = 16384;
constexpr uint32_t kMaxPagesPerBlock = 256;
constexpr int kBadPerLine = 10;
// The scan and safe-erase walks fill the bar to 90 percent at most, even when they are done.
constexpr int kScanProgressShare = 90;
constexpr uint8_t kSystemPageMark = 0xFC;
// These are indexes into pageSlots and not page numbers. For C9930Byte slots 30 and 31 are pages
// 59 and 61; for C9930_4KCM they are pages 62 and 63.
constexpr size_t kDefectPageFirst = 30;
constexpr size_t kDefectPageSecond = 31;
constexpr uint32_t kParamSignature = 0x5AA5A55A;  // bytes 5A A5 A5 5A
constexpr size_t kParamRecordBytes = 64;
constexpr uint32_t kRebootWaitMs = 2000;
constexpr std::string_view kBoardMarker = "VK 7360 SORTING ";
// 32 slots of 64 bytes fill exactly the 2048 bytes in front of the map at kBoardMapAt.
constexpr size_t kBoardSlotBytes = 64;
constexpr size_t kBoardSlots = 32;
constexpr size_t kBoardMapAt = 2048;
constexpr size_t kBoardMapBytes = 4096;
// First blocks of the areas searched, each 64 blocks long: 0 to 63, 128 to 191 and so on, 320
// blocks in all.
constexpr uint32_t kBoardGroups[] = {0, 128, 256, 512, 1024};
constexpr uint32_t kBoardBlocksPerGroup = 64;
constexpr std::array<uint32_t, 2> kBoardPages = {0, 2};
// The type-2 engines look at the first two pages and the fourth.
constexpr std::array<uint32_t, 3> kBoardPagesType2 = {0, 1, 3};
constexpr uint32_t kBoardSmallSliceLimit = 8192;
constexpr uint32_t kSmallSliceBytes = 1024;
constexpr uint32_t kLargeSliceBytes = 2048;

// The texts are format strings, and their placeholders must match the callers: the erase lines
// take a CE and a block count, the line for a found table takes CE, page address and block.
constexpr DefectForm kForm4k{
    kMaxBlockOpBlocks, kLargeSliceBytes, 8, 128, 1024, 64,
    "4K Downgrade Flash Erase All ...", "   4K Erase All (%d,%d)\r\n", "4K Flash Erase all ... %d:%d",
    "4K Flash Erase All ... done", "Check 4K BOOT", "Erasing 4K OLD F/W data ... %d,%d",
    "   4K:CE-%d, Found BACKUP Table (%08X-%04X)\r\n"};
// The 4K CM engine keeps single system blocks: any block of a group may hold one.
constexpr DefectForm kForm4kCm{
    kMaxBlockOpBlocks, kLargeSliceBytes, 8, 128, 1024, 64,
    "4K Downgrade Flash Erase All ...", "   4K CM Erase All (%d,%d)\r\n", "4K Flash Erase all ... %d:%d",
    "4K Flash Erase All ... done", "Check 4KCM BOOT", "Erasing 4KCM OLD F/W data ... %d,%d",
    "   4KCM:CE-%d, Found BACKUP Table (%08X-%04X)\r\n", 1};
// The type-2 two-plane engine keeps single system blocks too.
constexpr DefectForm kFormByte{
    kMaxType2BlockOpBlocks, kSmallSliceBytes, 16, 128, 1024, 64,
    "Downgrade Flash Erase All ...", "   Erase All (%d,%d)\r\n", "Flash Erase all ... %d:%d",
    "Downgrade Flash Erase All ... done", "Check BOOT", "Erasing OLD F/W data ... ... %d,%d",
    "   CE-%d, Found BACKUP Table (%08X-%04X)\r\n", 1};
// The CM engines keep single system blocks: every block of a group is tried.
constexpr DefectForm kFormCm{
    kMaxType2BlockOpBlocks, kSmallSliceBytes, 16, 128, 1024, 64,
    "CM Flash Erase All ...", "   CM Erase All (%d,%d)\r\n", "CM Flash Erase all ... %d:%d",
    "CM Flash Erase All ... done", "Check CM BOOT", "Erasing CM OLD F/W data ... ... %d,%d",
    "   CM:CE-%d, Found BACKUP Table (%08X-%04X)\r\n", 1};
// The last text is a title shown once before the search for backup tables. The other forms leave
// it empty, and FindBackupTable then skips that progress update.
constexpr DefectForm kForm56d3Cm{
    kMaxType2BlockOpBlocks, kSmallSliceBytes, 16, 128, 1024, 64,
    "TSB56D3 Downgrade Flash Erase All ...", "   T56D3 Erase All (%d,%d)\r\n", "Downgrade Flash Erase all ... %d:%d",
    "Downgrade Flash Erase All ... done", "Check 56D3CM BOOT", "Erasing 56D3CM OLD F/W data ... %d,%d",
    "   T56D3CM:CE-%d, Found BACKUP Table (%08X-%04X)\r\n", 1, "Erasing OLD F/W data ... ..."};
// The engines of 1024-byte slices and 16-sector pages; their own texts come with their engines.
constexpr DefectForm kFormSmall{
    kMaxBlockOpBlocks, kSmallSliceBytes, 16, 128, 1024, 64,
    "Downgrade Flash Erase All ...", "   Erase All (%d,%d)\r\n", "Flash Erase all ... %d:%d",
    "Flash Erase All ... done", "Check BOOT", "Erasing OLD F/W data ... %d,%d",
    "   CE-%d, Found BACKUP Table (%08X-%04X)\r\n"};

// The type-2 parts: size in 128 MB, pages a block, blocks a CE, dies and the ranges. A second die
// at block 4,096 leaves the blocks between its first die's end and 4,096 without flash.
constexpr Type2Part kType2Parts[] = {
    {{0x98, 0xD5, 0x94, 0x32, 0x76, 0x54}, 16, 128, 2084, 1, {0, 2084, 0, 0}},
    {{0x98, 0xD7, 0x95, 0x32, 0x7A, 0x54}, 32, 128, 4168, 2, {0, 2084, 4096, 6180}},
    {{0x98, 0xD7, 0x94, 0x32, 0x76, 0x54}, 32, 128, 4148, 2, {0, 2074, 2074, 4148}},
    {{0x98, 0xD5, 0x84, 0x32, 0x76, 0x54}, 16, 128, 2084, 1, {0, 2084, 0, 0}},
    {{0x45, 0xC5, 0x94, 0x32, 0x76, 0x54}, 16, 128, 2084, 1, {0, 2084, 0, 0}},
    {{0x45, 0xC7, 0x95, 0x32, 0x7A, 0x54}, 32, 128, 4168, 2, {0, 2084, 4096, 6180}},
    {{0x45, 0xC7, 0x94, 0x32, 0x76, 0x54}, 32, 128, 4148, 2, {0, 2074, 2074, 4148}},
    {{0x45, 0xD5, 0x94, 0x32, 0x76, 0x54}, 16, 128, 2084, 1, {0, 2084, 0, 0}},
    {{0x45, 0xD7, 0x95, 0x32, 0x7A, 0x54}, 32, 128, 4168, 2, {0, 2084, 4096, 6180}},
    {{0x45, 0xD7, 0x94, 0x32, 0x76, 0x54}, 32, 128, 4148, 2, {0, 2074, 2074, 4148}},
};
// A part's size is stored in these units: 16 stands for 2048 MB, 32 for 4096 MB.
constexpr uint32_t kType2SizeUnitMb = 128;
constexpr uint32_t kType2BlockLimit = 0xFFFF;
constexpr uint8_t kMakerMicron = 0x2C;
constexpr uint8_t kMakerIntel = 0x89;

// Zero is refused as well, so a CE without blocks does not pass as a power of two.
bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

struct BlockRange {
  uint32_t start = 0, end = 0;
};
// Turns pair r of ranges into a half-open range. A negative start or an end not above the start
// gives 0 to 0, so a loop over it runs no times and the casts to unsigned never see a negative
// number.
BlockRange RangeOf(const CSortingEngine& e, int r) {
  const int start = e.ranges[static_cast<size_t>(r) * 2], end = e.ranges[static_cast<size_t>(r) * 2 + 1];
  if (start < 0 || end <= start) return {};
  return {static_cast<uint32_t>(start), static_cast<uint32_t>(end)};
}
// ranges holds two pairs, so a larger dieCount must not lead to a third.
int RangeCount(const CSortingEngine& e) { return std::clamp(e.dieCount, 0, 2); }

// The lines of bad blocks, ten to a line.
class BadList {
 public:
  // The indent is only viewed, not copied, so its text must outlive the list; the callers pass
  // literals.
  BadList(CChipDrive& d, std::string_view indent) : d_(d), indent_(indent) {}
  // The indent is written with the first entry of a line, so a list without entries prints
  // nothing.
  void Add(const std::string& entry) {
    if (inLine_ == 0) d_.LogText(indent_);
    d_.LogText(entry);
    if (++inLine_ == kBadPerLine) {
      d_.LogText("\r\n");
      inLine_ = 0;
    }
  }
  // Call it after the last entry. It breaks the line only if one is open: 20 entries end on a full
  // line and get no extra blank one.
  void Close() {
    if (inLine_) d_.LogText("\r\n");
    inLine_ = 0;
  }

 private:
  CChipDrive& d_;
  std::string_view indent_;
  int inLine_ = 0;
};

// goodBlocks starts at the full count and loses one for each bad block the walk meets. The map
// itself is kept, so defects known before are counted again with the new ones.
void ClearWalkCounters(CSortingEngine& e) {
  e.goodBlocks = e.totalBlocks;
  e.maxBadPerPlane = 0;
}

// The product is taken in 64 bits, and a disk without blocks gives 0 instead of a division by
// zero. With 8192 blocks in all, 4096 done give 45.
int ProgressOf(const CSortingEngine& e, uint32_t done) {
  return e.totalBlocks ? static_cast<int>(uint64_t{done} * kScanProgressShare / e.totalBlocks) : 0;
}

int SendGroup(CSortingEngine& e, const BlockOp& op) {
  for (int t = 0; t < kBlockOpTries; ++t) {
    if (SendBlockOp(e.disk, op)) return 1;
  }
  return 0;
}

// The buffer is zeroed before each try because a 0 bit means a bad block: bytes that a read leaves
// untouched must not pass as good blocks of an earlier group.
int ReadGroupResult(CSortingEngine& e, std::array<uint8_t, kResultRamBytes>& result) {
  for (int t = 0; t < kBlockOpTries; ++t) {
    result.fill(0);
    if (ReadBlockOpResult(e.disk, result.data())) return 1;
  }
  return 0;
}

// Scan sends each block of a group; SafeErase leaves out the blocks the map already holds as bad.
enum class WalkKind { Scan, SafeErase };

// The walk ScanAll and SafeErase share. The group's result is read and applied whatever the
// feature flags say: a block the controller found bad must never stay marked good.
int ScanOrSafeErase(CSortingEngine& e, WalkKind kind) {
  // The form's slice size has to be used for every access to goodMap below, or the bits of one CE
  // would land in another's slice.
  const DefectForm& form = FormOf(e.info.engineClass);
  const bool scan = kind == WalkKind::Scan;
  // The CM engines name their flash downgraded, the type-5 one its family too, and they show
  // the scan's count after every group.
  const EngineClass cls = e.info.engineClass;
  const bool t56 = cls == EngineClass::C9930B_56D3CM;
  const bool cm = cls == EngineClass::C9930B_CM || t56;
  const std::string_view progressText = scan ? (cm ? "Downgrade Flash Scanning ..." : "Normal Flash Scanning ...")
                                        : t56  ? "TSB56D3 Downgrade Flash SafeErasing ..."
                                        : cm   ? "Downgrade Flash SafeErasing ..."
                                               : "Normal Flash SafeErasing ...";
  const std::string_view doneText = scan ? (cm ? "Downgrade Flash Scanning ... done" : "Normal Flash Scanning ... done")
                                    : cm ? "Downgrade Flash SafeErasing ... done"
                                         : "Normal Flash SafeErasing ... done";
  e.ShowProgress(0, scan && !cm ? "Normal Flash Scanning ... " : progressText);
  e.LogText(FormatText(scan ? "   Scan All (%d,%04X)\r\n" : "   SafeErase All (%d,%04X)\r\n",
                       {e.listCeCount, e.totalBlocks}));
  ClearWalkCounters(e);
  // The type-2 engines log each bad block of a scan on a line of its own, and their lines apart.
  const bool type2 = cls == EngineClass::C9930Byte || cm;
  // Counts over all CEs and ranges, because it is measured against totalBlocks.
  uint32_t done = 0;
  std::array<uint8_t, kResultRamBytes> result{};
  for (uint32_t ce = 0; ce < kSortingMaxCes; ++ce) {
    if (e.blocksPerCe[ce] == 0) continue;
    e.LogText(FormatText(scan ? "   Scan (%d,%d)\r\n" : t56 ? "   T56D3 SafeErase (%d,%d)\r\n" : "   SafeErase (%d,%d)\r\n",
                         {ce, e.blocksPerCe[ce]}));
    for (int r = 0; r < RangeCount(e); ++r) {
      const BlockRange range = RangeOf(e, r);
      // Counted anew for each range, so the two planes, told apart by odd and even block numbers,
      // are judged die by die.
      int even = 0, odd = 0;
      BadList bad(e, "      ");
      for (uint32_t first = range.start; first < range.end; first += form.groupBlocks) {
        // A stop is noticed between groups only. The walk then returns 0, and the bits cleared so
        // far stay cleared.
        if (e.StopRequested()) return 0;
        // The last group is cut at the range's end. With groups of 64 blocks, for instance, a
        // range from 0 to 2084 would end with a group of 36.
        const uint32_t count = std::min(form.groupBlocks, range.end - first);
        if (!scan) e.SetStatusText("SafeErase-%d\n%4d//%4d", static_cast<int>(ce), static_cast<int>(done),
                                   static_cast<int>(e.totalBlocks));
        e.ShowProgress(ProgressOf(e, done), progressText);
        BlockOp op = AllBlocks(scan ? BlockOpKind::Scan : BlockOpKind::Erase, static_cast<uint8_t>(ce),
                               static_cast<uint16_t>(first), static_cast<uint16_t>(count), e.pagesPerBlock);
        op.layout4kCm = e.info.engineClass == EngineClass::C9930_4KCM;
        // The flag follows the form's group size and not the class, so a form given the type-2
        // group size is also sent as a type-2 operation.
        op.type2 = form.groupBlocks == kMaxType2BlockOpBlocks;
        if (!scan) {
          for (uint32_t n = 0; n < count; ++n) {
            // Takes a known bad block out of the erase. Bit n counts from the group's first block
            // while the map is asked by block number: with first at 128, block 138 is n = 10, bit
            // 2 of byte 1.
            if (!MapBit(e.goodMap, form.sliceBytes, ce, first + n)) op.bitmap[n / 8] &= static_cast<uint8_t>(~(1u << (n % 8)));
          }
        }
        if (!SendGroup(e, op)) {
          e.LogText(FormatText(type2 && !scan ? "\r\n   ### Err: Scan (%d,%d) fail\r\n" : "   ### Err: Scan (%d,%d) fail\r\n",
                               {ce, e.blocksPerCe[ce]}));
          return 0;
        }
        // The result belongs to the group just sent, so it has to be read before the next group
        // goes out.
        if (!ReadGroupResult(e, result)) {
          e.LogText(FormatText(scan    ? "   ### Err: Scan (%d,%d) read fail\r\n"
                               : type2 ? "\r\n   ### Err: SafeErase (%d,%d) read fail\r\n"
                                       : "   ### Err: SafeErase (%d,%d) read fail\r\n",
                               {ce, e.blocksPerCe[ce]}));
          return 0;
        }
        for (uint32_t n = 0; n < count; ++n) {
          const uint32_t block = first + n;
          // Bits are only ever cleared here. A good result does not restore a block that an
          // earlier table or walk marked bad.
          if (!((result[n / 8] >> (n % 8)) & 1)) ClearMapBit(e.goodMap, form.sliceBytes, ce, block);
          // The map is asked and not the result, so blocks that were bad before this walk are
          // logged and counted too.
          if (MapBit(e.goodMap, form.sliceBytes, ce, block)) continue;
          if (type2 && scan) {
            e.LogText(FormatText(cm ? "   Original Defect Block - %d:%d:0x%04X\r\n" : "   \tOriginal Defect Block - %d:%d:0x%04X\r\n",
                                 {ce, r, block}));
          } else {
            bad.Add(FormatText("%d:%d:0x%04X,", {ce, r, block}));
          }
          // The count is unsigned, and the test keeps it from wrapping below zero.
          if (e.goodBlocks) --e.goodBlocks;
          (block % 2 ? odd : even) += 1;
        }
        done += count;
        if (scan && cm) e.SetStatusText("Scan-%d\n%4d//%4d", static_cast<int>(ce), static_cast<int>(done),
                                        static_cast<int>(e.totalBlocks));
      }
      if (scan && !cm) e.SetStatusText("Scan-%d\n%4d//%4d", static_cast<int>(ce), static_cast<int>(done),
                                static_cast<int>(e.totalBlocks));
      bad.Close();
      e.LogText(FormatText(cm && scan      ? "   ---> Max Bad of Plane (%d,%d)\r\n"
                           : cm          ? "      ---> Max Bad of Plane (%d,%d)\r\n"
                           : type2 && scan ? "   \t---> Max Bad of Plane (%d,%d)\r\n"
                           : scan        ? "      ---> Bad of Plane (%d,%d)\r\n"
                                         : "      Bad of Plane (%d,%d)\r\n",
                           {even, odd}));
      // Keeps the worst plane over all dies and CEs: 5 bad even and 9 bad odd blocks raise it to 9
      // if it was lower.
      e.maxBadPerPlane = std::max({e.maxBadPerPlane, even, odd});
    }
  }
  e.LogText(FormatText(type2 && !cm ? "   \t---> Max BAD/DIE = %d\r\n" : "   ---> Max BAD/DIE = %d\r\n", {e.maxBadPerPlane}));
  e.ShowProgress(kScanProgressShare, doneText);
  return 1;
}

// The type-2 engines, two-plane and CM, know their parts by the built-in table of ID bytes.
bool ReadsType2Table(EngineClass engineClass) {
  return engineClass == EngineClass::C9930Byte || engineClass == EngineClass::C9930B_CM;
}
// The classes whose CEs may hold spare blocks past a power of two.
bool UnevenBlocks(EngineClass engineClass) {
  return ReadsType2Table(engineClass) || engineClass == EngineClass::C9930B_56D3CM;
}

// The geometry's sanity: what a later walk or bitmap slice can hold.
bool GeometryPossible(const CSortingEngine& e, const DefectForm& form, bool fromList) {
  if (e.ceCount == 0 || e.ceCount > kSortingMaxCes || e.pagesPerBlock == 0 || e.pagesPerBlock > kMaxPagesPerBlock) {
    return false;
  }
  // One bit a block makes 8192 blocks for a slice of 1024 bytes and 16384 for one of 2048.
  const uint32_t sliceBlocks = std::min(form.sliceBytes * 8, kMaxBlocksPerCe);
  for (uint32_t ce = 0; ce < e.ceCount; ++ce) {
    const uint32_t blocks = e.blocksPerCe[ce];
    // The type-2 parts have spare blocks past the power of two (2,084, 4,148); only the slice
    // bounds them.
    if (blocks > sliceBlocks || (!IsPowerOfTwo(blocks) && !UnevenBlocks(e.info.engineClass))) return false;
  }
  // List ranges may have a gap, so block numbers can exceed the block count: ranges 0 to 2084 and
  // 4096 to 6180 hold 4168 blocks but need bits up to 6179. That is why the ends are checked as
  // well as the count.
  if (fromList) {
    for (int r = 0; r < 2; ++r) {
      const int start = e.ranges[static_cast<size_t>(r) * 2], end = e.ranges[static_cast<size_t>(r) * 2 + 1];
      if (start < 0 || static_cast<uint32_t>(std::max(start, end)) > sliceBlocks) return false;
    }
  }
  return true;
}

// Returns 0 so that callers can log, set the result code and leave in one statement.
int GeometryFailed(CSortingEngine& e) {
  e.LogText(FormatText("   ### Error: Impossible flash geometry (%d,%d,%d)\r\n",
                       {e.ceCount, e.blocksPerCe[0], e.pagesPerBlock}));
  e.resultCode = kGeometryFailedCode;
  return 0;
}

// Gives the size in MB that a device byte stands for. Unknown bytes, 0xFF among them, give 0, and
// DecodeFlashIdRows then does not count the row as a CE.
int BlockMb(uint8_t device) {
  switch (device) {
    case 0xA3: case 0xB3: case 0xC3: case 0xD3: return 1024;
    case 0xA5: case 0xB5: case 0xC5: case 0xD5: return 2048;
    case 0xAC: case 0xBC: case 0xCC: case 0xDC: return 512;
    case 0xD7: return 4096;
    case 0xD9: return 8192;
    default: return 0;
  }
}

// Flags are only set here, never cleared, so ReadFlashGeometry resets them before it reads IDs.
// Two maker bytes, 0xAD and 0x20, share one flag.
void SetMakerFlags(CSortingEngine& e, uint8_t maker) {
  switch (maker) {
    case 0x92: case 0x98: e.makerToshiba = 1; break;
    case 0xEC: e.makerSamsung = 1; break;
    case 0x89: e.makerIntel = 1; break;
    case 0x2C: e.makerMicron = 1; break;
    case 0xAD: case 0x20: e.hynixOrSt = 1; break;
    default: break;
  }
}

// The buffer is refilled with FF first, so a failed read cannot leave an earlier page's content to
// be taken for this one. It must be large enough for a whole page transfer.
bool ReadPage(CSortingEngine& e, uint8_t ce, uint32_t block, uint32_t page, std::vector<uint8_t>& buffer) {
  std::fill(buffer.begin(), buffer.end(), uint8_t{0xFF});
  return ReadFlashPage(e.disk, PageAddress(ce, block, page), buffer.data()) != 0;
}

// Page 0 of an earlier format's system block: the system mark and the parameter record's
// signature, its second copy equal to the first.
bool LooksLikeSystemBlock(const std::vector<uint8_t>& page0) {
  // The mark is the first byte behind the page data, so the buffer has to include the bytes that
  // follow the data.
  if (page0[kPageDataBytes] != kSystemPageMark) return false;
  if (GetLe32(page0.data()) != kParamSignature) return false;
  // Compares bytes 0 to 63 with bytes 64 to 127.
  return std::equal(page0.begin(), page0.begin() + kParamRecordBytes, page0.begin() + kParamRecordBytes);
}

// The code file is read in full before a command goes to the drive, so a missing or short file
// fails without disturbing the controller. SendPreDownload has to succeed before the download.
int ReloadMpCode(CSortingEngine& e) {
  if (!e.codeFile) return 0;
  std::ifstream in(*e.codeFile, std::ios::binary);
  std::vector<uint8_t> code(kRamCodeBytes);
  if (!in || !in.read(reinterpret_cast<char*>(code.data()), kRamCodeBytes)) return 0;
  if (!SendPreDownload(e.disk)) return 0;
  return DownloadRamCode(e.disk, code);
}

// The slot holds the marker as written, or once descrambled as the board scrambles its pages.
bool SlotShowsMarker(const uint8_t* slot) { return std::equal(kBoardMarker.begin(), kBoardMarker.end(), slot); }
// Returns the first matching slot, 0 to 31, or -1. The area must hold all 2048 bytes of slots.
int FindMarkerSlot(const uint8_t* area) {
  for (size_t s = 0; s < kBoardSlots; ++s) {
    if (SlotShowsMarker(area + s * kBoardSlotBytes)) return static_cast<int>(s);
  }
  return -1;
}

// The type-2 engine's ID path: the built-in table, the configured maker and size.
int DecodeType2IdRows(CSortingEngine& e, const uint8_t* block, const GeometrySettings& s) {
  // The last known row sets the page count, ranges and total for the whole disk, which takes its
  // CEs to be the same part.
  const Type2Part* part = nullptr;
  for (size_t i = 0; i < kIdRowCount; ++i) {
    const uint8_t* row = block + i * kIdRowBytes;
    if (GetLe16(row) == kIdRowsEnd) break;
    if (row[kIdMakerAt] != 0xFF) {
      e.LogText(FormatText("   CE-%d, Flash ID=%02X-%02X-%02X-%02X-", {i, row[1], row[2], row[3], row[4]}));
      e.LogText(FormatText("%02X-%02X-%02X-%02X\r\n", {row[5], row[6], row[7], row[8]}));
    }
    // The lookup starts at the maker byte. A row that matches no table entry is skipped and not
    // counted.
    const Type2Part* found = FindType2Part(row + kIdMakerAt);
    if (!found) continue;
    // A configured maker, size or count of 0 means no check. A mismatch ends the decoding with 0
    // and sets no result code here.
    if (s.flashMaker != 0 && !SameFlashMaker(s.flashMaker, row[kIdMakerAt])) {
      e.LogText(FormatText("   ### Error: Wrong flash mfr (0x%02X,0x%02X)\r\n", {s.flashMaker, row[kIdMakerAt]}));
      return 0;
    }
    const uint32_t sizeMb = static_cast<uint32_t>(found->sizeUnits) * kType2SizeUnitMb;
    if (s.flashSizeMb != 0 && s.flashSizeMb != sizeMb) {
      e.LogText(FormatText("   ### Error: Wrong flash size (%dMB,%dMB)\r\n", {s.flashSizeMb, sizeMb}));
      return 0;
    }
    SetMakerFlags(e, row[kIdMakerAt]);
    if (e.ceCount < kSortingMaxCes) {
      e.ceDeviceIds[e.ceCount] = row[kIdDeviceAt];
      e.blocksPerCe[e.ceCount] = static_cast<uint16_t>(found->blocksPerCe);
      ++e.ceCount;
    }
    part = found;
  }
  // This has to wait until all rows are read, because the count grows row by row.
  if (s.flashCount != 0 && s.flashCount != e.ceCount) {
    e.LogText(FormatText("   ### Error: Wrong flash count (%d,%d)\r\n", {s.flashCount, e.ceCount}));
    return 0;
  }
  if (!part || e.ceCount == 0) return GeometryFailed(e);
  if (uint32_t{e.ceCount} * static_cast<uint32_t>(part->blocksPerCe) >= kType2BlockLimit) {
    e.LogText("   ### Error: Block number too large to support.\r\n");
    return 0;
  }
  e.pagesPerBlock = static_cast<uint16_t>(part->pagesPerBlock);
  // A sector is half a KB: 128 pages of 16 sectors make 1024 KB. sectorsPerPage must be set by
  // now; ReadFlashGeometry takes it from the form.
  e.blockKb = part->pagesPerBlock * e.sectorsPerPage / 2;
  e.blocksPerCeFromId = static_cast<uint16_t>(part->blocksPerCe);
  e.dieCount = part->dies;
  e.ranges = part->ranges;
  // The part's block count leaves out a gap between its dies: two CEs of a part with ranges 0 to
  // 2084 and 4096 to 6180 give 8336 blocks.
  e.totalBlocks = e.goodBlocks = e.ceCount * static_cast<uint32_t>(part->blocksPerCe);
  return 1;
}

}  // namespace

// Maker bytes 0x2C and 0x89 count as one maker in both directions: a configured 0x2C accepts flash
// that answers 0x89.
bool SameFlashMaker(uint8_t configured, uint8_t flash) {
  const auto pair = [](uint8_t m) { return m == kMakerMicron || m == kMakerIntel; };
  return configured == flash || (pair(configured) && pair(flash));
}

// id must point at six readable bytes, maker first. All six have to match, and the pointer
// returned is into a static table and stays valid.
const Type2Part* FindType2Part(const uint8_t* id) {
  // A row that repeats its maker as its device and its third byte as its fourth names no flash.
  if (id[0] == id[1] && id[2] == id[3]) return nullptr;
  for (const Type2Part& part : kType2Parts) {
    if (std::equal(part.id.begin(), part.id.end(), id)) return &part;
  }
  return nullptr;
}

// C9930_4K is found through its mapSlice2048 flag. None has no table row and gets the small form,
// so callers receive a usable reference for any value.
const DefectForm& FormOf(EngineClass engineClass) {
  if (engineClass == EngineClass::C9930_4KCM) return kForm4kCm;
  if (engineClass == EngineClass::C9930Byte) return kFormByte;
  if (engineClass == EngineClass::C9930B_CM) return kFormCm;
  if (engineClass == EngineClass::C9930B_56D3CM) return kForm56d3Cm;
  const EngineClassInfo* info = ClassInfo(engineClass);
  return info && info->mapSlice2048 ? kForm4k : kFormSmall;
}

// A CE's bits start at ce * sliceBytes. With 1024-byte slices, block 2083 of CE 2 is bit 3 of byte
// 2048 + 260 = 2308. A block outside the slice or the map reads as bad.
bool MapBit(std::span<const uint8_t> map, uint32_t sliceBytes, uint32_t ce, uint32_t block) {
  const size_t at = size_t{ce} * sliceBytes + block / 8;
  // Without the first test a block number too high for the slice would read a bit of the next CE.
  return block / 8 < sliceBytes && at < map.size() && ((map[at] >> (block % 8)) & 1);
}

void ClearMapBit(std::span<uint8_t> map, uint32_t sliceBytes, uint32_t ce, uint32_t block) {
  const size_t at = size_t{ce} * sliceBytes + block / 8;
  // A block with no place in the map is ignored, since MapBit already reports it as bad.
  if (block / 8 < sliceBytes && at < map.size()) map[at] &= static_cast<uint8_t>(~(1u << (block % 8)));
}

// Geometry comes from the flash list when the list names CEs, an ID is forced or the class is
// C9930B_56D3CM; otherwise the drive's ID block is decoded. Returns 1 when the geometry can be
// used, and for a 56D3CM entry without CEs.
int ReadFlashGeometry(CSortingEngine& e, const GeometrySettings& s) {
  const DefectForm& form = FormOf(e.info.engineClass);
  // The decoders add to these fields and use ceCount as the next free index, so values from an
  // earlier run have to go first.
  e.makerToshiba = e.makerSamsung = e.makerIntel = e.makerMicron = 0;
  e.hynixOrSt = 0;
  e.hynixMultiCe = 0;
  e.ceCount = 0;
  e.blocksPerCeFromId = 0;
  e.blocksPerCe.fill(0);
  // The class's page size, so that list geometry gives the right pages per block.
  e.sectorsPerPage = form.classSectorsPerPage;
  e.totalBlocks = 0;
  const int listCes = std::clamp(e.listCeCount, 0, static_cast<int>(kSortingMaxCes));
  for (int i = 0; i < listCes; ++i) {
    // Both ranges count and a reversed one adds nothing: 0 to 2084 and 4096 to 6180 give 4168
    // blocks. The sum is capped to fit 16 bits.
    const int blocks = std::max(0, e.range0End - e.range0Start) + std::max(0, e.range1End - e.range1Start);
    e.blocksPerCe[static_cast<size_t>(i)] = static_cast<uint16_t>(std::min(blocks, 0xFFFF));
    e.ceDeviceIds[static_cast<size_t>(i)] = e.deviceId;
  }
  e.ceCount = static_cast<uint8_t>(listCes);
  // Two sectors make a KB, so 752 KB blocks with 16-sector pages give 752 / 16 * 2 = 94 pages.
  e.pagesPerBlock = static_cast<uint16_t>(e.sectorsPerPage ? e.blockKb / e.sectorsPerPage * 2 : 0);
  e.dieCount = e.diesPerCe;
  e.ranges = {e.range0Start, e.range0End, e.range1Start, e.range1End};
  // The list gives each CE the same ranges, so the first one's count stands for all; without CEs
  // the total is 0.
  e.totalBlocks = e.goodBlocks = uint32_t{e.blocksPerCe[0]} * e.ceCount;
  // The type-5 family is never read from its IDs: an entry without CEs is a flash without blocks.
  const bool listOnly = e.info.engineClass == EngineClass::C9930B_56D3CM;
  // The scan and erase walks skip CEs with 0 blocks, so they find nothing to do.
  if (listOnly && e.ceCount == 0) return 1;
  if (s.forcedFlashId || e.listCeCount != 0 || listOnly) {
    return GeometryPossible(e, form, true) ? 1 : GeometryFailed(e);
  }

  std::array<uint8_t, drive::kFlashIdBlockSize> block{};
  for (int t = 1; t <= kFlashIdReadTries; ++t) {
    // Refilled before each try, so that rows a read does not deliver look like absent CEs.
    block.fill(0xFF);
    if (drive::ReadFlashIdBlockRaw(e.disk, block.data())) return DecodeFlashIdRows(e, block.data(), s);
    e.LogText(FormatText("   ### Error: Fail to get flash ID-%d\r\n", {t}));
    // Only the first failure is followed by a pause; the later tries come at once.
    if (t == 1) platform::GetClock().SleepMs(kFlashIdRetryMs);
  }
  // Nothing of the flash is known after three failed reads.
  e.resultCode = kGeometryFailedCode;
  return 0;
}

// The block must hold eight 18-byte rows unless the end mark comes sooner, and ceCount must be 0
// on entry, because each known row is added behind the last.
int DecodeFlashIdRows(CSortingEngine& e, const uint8_t* block, const GeometrySettings& s) {
  if (ReadsType2Table(e.info.engineClass)) return DecodeType2IdRows(e, block, s);
  const DefectForm& form = FormOf(e.info.engineClass);
  uint32_t blocksFromId = 0;
  uint8_t lastMaker = 0;
  for (size_t i = 0; i < kIdRowCount; ++i) {
    const uint8_t* row = block + i * kIdRowBytes;
    if (GetLe16(row) == kIdRowsEnd) break;
    if (row[kIdMakerAt] != 0xFF) {
      e.LogText(FormatText("   CE-%d, Flash ID=%02X-%02X-%02X-%02X-", {i, row[1], row[2], row[3], row[4]}));
      e.LogText(FormatText("%02X-%02X-%02X-%02X\r\n", {row[5], row[6], row[7], row[8]}));
    }
    const int mb = BlockMb(row[kIdDeviceAt]);
    if (mb == 0) continue;
    // A non-zero value in bits 2 and 3 of the third ID byte means 128 pages a block, zero means
    // 64.
    e.pagesPerBlock = (row[kIdThirdAt] & 0x0C) ? 128 : 64;
    // These two are taken from the fourth ID byte only while still unknown. Low bits of 2 give 8
    // sectors a page; a 2 in bits 4 and 5 gives 256 KB a block, and the first known row then
    // decides for the rest.
    if (e.sectorsPerPage == 0) e.sectorsPerPage = 2 << (row[kIdFourthAt] & 3);
    if (e.blockKb == 0) e.blockKb = 64 << ((row[kIdFourthAt] >> 4) & 3);
    // Device byte 0xD7 means 4096 MB, which with 512 KB blocks makes 4096 * 1024 / 512 = 8192
    // blocks. The step above keeps the divisor from being zero.
    blocksFromId = static_cast<uint32_t>(mb) * 1024u / static_cast<uint32_t>(e.blockKb);
    SetMakerFlags(e, row[kIdMakerAt]);
    lastMaker = row[kIdMakerAt];
    if (e.ceCount < kSortingMaxCes) {
      e.ceDeviceIds[e.ceCount] = row[kIdDeviceAt];
      e.blocksPerCe[e.ceCount] = static_cast<uint16_t>(std::min<uint32_t>(blocksFromId, 0xFFFF));
      ++e.ceCount;
    }
  }
  if (s.flashCount != 0 && s.flashCount != e.ceCount) {
    e.LogText(FormatText("   ### Error: Wrong flash count (%d,%d)\r\n", {s.flashCount, e.ceCount}));
    return 0;
  }
  // Set only for maker 0xAD or 0x20 in the last known row, and only with more than one CE.
  if ((lastMaker == 0xAD || lastMaker == 0x20) && e.ceCount > 1) e.hynixMultiCe = 1;
  e.blocksPerCeFromId = static_cast<uint16_t>(std::min<uint32_t>(blocksFromId, 0xFFFF));
  e.totalBlocks = e.goodBlocks = e.ceCount * blocksFromId;
  // The walks take their bounds from the ranges: one range over the CE's blocks.
  e.dieCount = 1;
  e.ranges = {0, static_cast<int>(blocksFromId), 0, 0};
  // Tested before GeometryPossible to make plain that no row was known; both cases log the
  // geometry and set the failure code.
  if (e.ceCount == 0) return GeometryFailed(e);
  if (!GeometryPossible(e, form, false)) return GeometryFailed(e);
  return e.pagesPerBlock != 0 && e.sectorsPerPage != 0 ? 1 : 0;
}

// Blocks can only turn from good to bad in this walk, so goodMap must be filled before it: a new
// engine's map is all zeros, which means all bad.
int ScanAll(CSortingEngine& e) { return ScanOrSafeErase(e, WalkKind::Scan); }
int SafeErase(CSortingEngine& e) { return ScanOrSafeErase(e, WalkKind::SafeErase); }

// Erases each block of the ranges without asking goodMap, unlike SafeErase, and neither reads
// results nor changes the map. The percent stays at 0; the text carries the progress.
int EraseAllFlash(CSortingEngine& e) {
  const DefectForm& form = FormOf(e.info.engineClass);
  e.ShowProgress(0, form.eraseAllTitle);
  for (uint32_t ce = 0; ce < kSortingMaxCes; ++ce) {
    if (e.blocksPerCe[ce] == 0) continue;
    e.LogText(FormatText(form.eraseAllCeLine, {ce, e.blocksPerCe[ce]}));
    // Starts again for each CE, because the status text compares it with that CE's own block
    // count.
    uint32_t done = 0;
    for (int r = 0; r < RangeCount(e); ++r) {
      const BlockRange range = RangeOf(e, r);
      for (uint32_t first = range.start; first < range.end; first += form.groupBlocks) {
        if (e.StopRequested()) return 0;
        const uint32_t count = std::min(form.groupBlocks, range.end - first);
        e.SetStatusText("EraseAll-%d\n%4d//%4d", static_cast<int>(ce), static_cast<int>(done),
                        static_cast<int>(e.blocksPerCe[ce]));
        e.ShowProgress(0, FormatText(form.eraseAllProgress, {ce, done}));
        BlockOp op = AllBlocks(BlockOpKind::Erase, static_cast<uint8_t>(ce), static_cast<uint16_t>(first),
                               static_cast<uint16_t>(count), e.pagesPerBlock);
        op.type2 = form.groupBlocks == kMaxType2BlockOpBlocks;
        if (!SendGroup(e, op)) {
          e.LogText(FormatText("\r\n   ### Err: Scan (%d,%d) fail\r\n", {ce, e.blocksPerCe[ce]}));
          return 0;
        }
        done += count;
      }
    }
  }
  e.ShowProgress(0, form.eraseAllDone);
  return 1;
}

// Adds the engine's page count to the call, so the geometry has to be known before a block is
// erased.
int EraseFlashBlock(CSortingEngine& e, uint8_t ce, uint16_t block) {
  return sorter::EraseFlashBlock(e.disk, ce, block, e.pagesPerBlock);
}

// Looks through each CE for up to two system blocks of an earlier format, takes the defect map
// from the first that can be read in full, erases the blocks it found and restarts the controller.
// Returns 1 only if a block was found and the controller code was loaded again.
int FindBackupTable(CSortingEngine& e) {
  const DefectForm& form = FormOf(e.info.engineClass);
  if (!form.backupTitle.empty()) e.ShowProgress(0, form.backupTitle);
  e.SetStatusText(form.backupStatus);
  SetTableWriteMode(e.disk, false);
  // Starts from all good. If no table is restored the map stays that way, and defects known before
  // the call are gone.
  std::fill(e.goodMap.begin(), e.goodMap.end(), uint8_t{0xFF});
  std::vector<uint8_t> page(kPageTransferBytes);
  bool restored = false, found = false;
  // The search uses slots 30 and 31, so a class needs at least 32 slots; the shortest table has
  // just that many.
  const bool slotsKnown = e.pageSlots.size() > kDefectPageSecond;
  for (uint32_t ce = 0; ce < e.ceCount && slotsKnown; ++ce) {
    std::array<int, 2> hits{-1, -1};
    size_t hitCount = 0;
    for (uint32_t g = 0; g <= form.backupLastGroup && hitCount < hits.size(); g += form.backupGroupStep) {
      e.ShowProgress(0, FormatText(form.backupProgress, {ce, g}));
      for (uint32_t b = g; b < g + form.backupSearchBlocks && hitCount < hits.size(); b += form.backupBlockStep) {
        // Page 0 identifies the block. The same buffer then receives the defect page, so page 0 is
        // gone after the next read.
        if (!ReadPage(e, static_cast<uint8_t>(ce), b, 0, page) || !LooksLikeSystemBlock(page)) continue;
        const uint32_t defectPage = e.pageSlots[kDefectPageFirst];
        if (!ReadPage(e, static_cast<uint8_t>(ce), b, defectPage, page) || page[kPageDataBytes] != kSystemPageMark) {
          continue;
        }
        e.LogText(FormatText(form.backupFoundLine, {ce, PageAddress(static_cast<uint8_t>(ce), b, defectPage), b}));
        // Only the first complete table is copied; blocks found later are just noted for erasing.
        if (!restored) {
          // The two defect pages hold the whole map, every CE's slice at its place.
          std::vector<uint8_t> second(kPageTransferBytes);
          // The second half is read before the first is copied, so a failed read cannot leave the
          // map half replaced.
          if (ReadPage(e, static_cast<uint8_t>(ce), b, e.pageSlots[kDefectPageSecond], second)) {
            std::copy_n(page.begin(), kPageDataBytes, e.goodMap.begin());
            std::copy_n(second.begin(), kPageDataBytes, e.goodMap.begin() + kPageDataBytes);
            restored = true;
          }
        }
        hits[hitCount++] = static_cast<int>(b);
      }
    }
    // The erase waits until this CE's search is over and the table has been read, because it
    // destroys the block that held it.
    for (size_t h = 0; h < hitCount; ++h) {
      EraseFlashBlock(e, static_cast<uint8_t>(ce), static_cast<uint16_t>(hits[h]));
      found = true;
    }
  }
  int reloaded = 1;
  if (found) {
    e.LogText("   ==> ReBOOT Disk\r\n");
    RebootController(e.disk);
    e.ShowProgress(0, "Re-BOOT disk");
    // The controller gets two seconds to come back before the code is sent to it again.
    platform::GetClock().SleepMs(kRebootWaitMs);
    reloaded = ReloadMpCode(e);
    if (!reloaded) e.LogText("   ### Err: MP code reload failed\r\n");
  }
  e.goodBlocks = e.totalBlocks;
  e.LogText("   Original Bad Block:\r\n      ");
  int inLine = 0;
  for (uint32_t ce = 0; ce < e.ceCount; ++ce) {
    // Both pairs are walked whatever dieCount says; RangeOf turns an unused pair of zeros into an
    // empty range.
    for (int r = 0; r < 2; ++r) {
      const BlockRange range = RangeOf(e, r);
      for (uint32_t b = range.start; b < range.end; ++b) {
        if (MapBit(e.goodMap, form.sliceBytes, ce, b)) continue;
        e.LogText(FormatText("%d:0x%04X,", {ce, b}));
        if (++inLine == kBadPerLine) {
          e.LogText("\r\n      ");
          inLine = 0;
        }
        if (e.goodBlocks) --e.goodBlocks;
      }
    }
  }
  if (inLine) e.LogText("\r\n");
  e.LogText(FormatText("   ---> Defect Table shows %d Good blocks, %d Bad blocks\r\n",
                       {e.goodBlocks, e.totalBlocks - e.goodBlocks}));
  // A restored map stays in place even when this returns 0 because the code could not be loaded.
  return found && reloaded ? 1 : 0;
}

// Searches five areas of CE 0 and stops at the first page with a marker, plain or scrambled. The
// table found is combined with goodMap, which must already hold a map, since bits that are 0 stay
// bad. Without a find the map is unchanged and 0 comes back.
int FindSortingBoardTable(CSortingEngine& e) {
  // A CE of up to 8192 blocks fits 1024 bytes, so parts with 4168 blocks use the small slice.
  const uint32_t listSlice = e.blocksPerCe[0] <= kBoardSmallSliceLimit ? kSmallSliceBytes : kLargeSliceBytes;
  e.SetStatusText("Search DEFECT ...");
  e.LogText("   Searching SORTING BOARD table ...\r\n");
  std::vector<uint8_t> page(kPageTransferBytes);
  std::array<uint8_t, drive::kSortingPageSize> plain{};
  for (uint32_t start : kBoardGroups) {
    e.SetStatusText("Search DEFECT ... %d", static_cast<int>(start));
    e.ShowProgress(0, FormatText("Finding Sortingboard Table (%d)...", {start}));
    for (uint32_t block = start; block < start + kBoardBlocksPerGroup; ++block) {
      const std::span<const uint32_t> boardPages =
          ReadsType2Table(e.info.engineClass) ? std::span<const uint32_t>(kBoardPagesType2) : std::span<const uint32_t>(kBoardPages);
      for (uint32_t p : boardPages) {
        if (!ReadPage(e, 0, block, p, page)) continue;
        int slot = FindMarkerSlot(page.data());
        // The map is copied out before the form of the page is known; in the scrambled case this
        // copy is descrambled and the page buffer stays as read.
        std::vector<uint8_t> map(page.begin() + kBoardMapAt, page.begin() + kBoardMapAt + kBoardMapBytes);
        if (slot < 0) {
          // The board's scrambled form: the marker area and each 2048-byte piece of the map
          // descramble as pages of this block.
          std::copy_n(page.begin(), plain.size(), plain.begin());
          drive::DescrambleSortingPage(static_cast<int>(block), static_cast<int>(p), plain);
          slot = FindMarkerSlot(plain.data());
          if (slot < 0) continue;
          // The 4096 bytes are two pieces, each descrambled from the start with the same block and
          // page number. Going over them in one run would not match how they were scrambled.
          for (size_t at = 0; at < map.size(); at += plain.size()) {
            std::span<uint8_t, drive::kSortingPageSize> piece(map.data() + at, plain.size());
            drive::DescrambleSortingPage(static_cast<int>(block), static_cast<int>(p), piece);
          }
        }
        e.LogText(FormatText("   --> Found at (%04X-%d:%d)\r\n", {block, p, slot}));
        // A block stays good only if both maps say so. The table covers 4096 bytes, four CEs with
        // 1024-byte slices; the rest of goodMap is left alone.
        for (size_t i = 0; i < map.size() && i < e.goodMap.size(); ++i) e.goodMap[i] &= map[i];
        // Counted again from the full total, because the loop below goes over the combined map and
        // meets old and new defects alike.
        e.goodBlocks = e.totalBlocks;
        e.LogText("      Bad blocks in table:\r\n");
        BadList bad(e, "      ");
        for (uint32_t ce = 0; ce < e.ceCount; ++ce) {
          for (int r = 0; r < 2; ++r) {
            const BlockRange range = RangeOf(e, r);
            for (uint32_t b = range.start; b < range.end; ++b) {
              if (MapBit(e.goodMap, listSlice, ce, b)) continue;
              bad.Add(FormatText("%d:0x%04X,", {ce, b}));
              if (e.goodBlocks) --e.goodBlocks;
            }
          }
        }
        bad.Close();
        e.LogText(FormatText("   Defect Table shows %d Good blocks, %d Bad blocks\r\n",
                             {e.goodBlocks, e.totalBlocks - e.goodBlocks}));
        // The block that holds the table is marked bad in the map, so that SafeErase leaves it
        // out. This follows the listing, so it is not logged as a defect.
        ClearMapBit(e.goodMap, listSlice, 0, block);
        return 1;
      }
    }
  }
  e.LogText("   ---> Not Found\r\n");
  return 0;
}

}  // namespace zql::sorter
