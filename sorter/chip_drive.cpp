/*
 * Picks the sorting engine for a disk and does the work the engines share: checking the
 * controller's ROM, logging flash IDs and reporting progress. ChooseEngine turns chip code,
 * flash-list entry and plane mode into a class value; CSortingEngine looks that value up in
 * kClasses and takes its geometry and page slots from the row. RunAsicTest sums ROM pages through
 * CheckRomChecksum and asks Answers to tell a wrong sum from a lost drive. LogFlashIds lays a
 * forced ID over the block before LogFlashIdRows takes deviceId from the rows, so that order
 * matters.
 */
#include "sorter/chip_drive.h"

#include <numeric>
#include <stdexcept>

#include "drive/asic_test.h"
#include "drive/chip_commands.h"
#include "drive/flash_id.h"
#include "platform/build_values.h"
#include "platform/bytes.h"
#include "platform/text_format.h"
#include "settings/result_codes.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {

namespace {

constexpr char kRomSumSection[] = "RomSums";
constexpr uint8_t kFirstBChip = 0xB0;
constexpr uint8_t kLastBChip = 0xBF;
constexpr uint8_t kFirstNewRomChip = 0xA0;
constexpr uint32_t kRomPagesB = 64;
constexpr uint32_t kRomPagesOld = 256;
constexpr uint32_t kRomPagesNew = 128;
constexpr uint8_t kAsicRomFailed = 16;
constexpr uint8_t kAsicRamFailed = 17;
constexpr int kPerMille = 1000;
constexpr int kFirstPhasePerMille = 50;
constexpr int kSecondPhasePerMille = 950;
constexpr size_t kIdRows = 8;
// The forced line's id bytes that stand in for a CE's: the first seven.
constexpr size_t kForcedIdBytes = 7;

bool IsBChip(uint8_t chip) { return chip >= kFirstBChip && chip <= kLastBChip; }

// The sum the ROM of a chip code must have: [RomSums] names this tool's controllers by their own
// keys; the shared table serves the others.
uint32_t SortingRomSum(uint8_t chip) {
  if (IsBChip(chip)) {
    return platform::GetBuildValues().GetNumber(kRomSumSection, FormatText("0x%02X", {chip}), drive::kNoRomSum);
  }
  return drive::ExpectedRomSum(chip);
}

// slotCount must equal the number of pages PageSlots yields for the class: 64 for the first four
// rows, 32 for the last. CSortingEngine keeps a reference to its row, so the table needs static
// storage.
constexpr EngineClassInfo kClasses[] = {
    {EngineClass::C9930Byte, "C9930Byte", "   [7360]\r\n", CodeKey::D2, 1908, 64, false, 0, 0},
    {EngineClass::C9930B_CM, "C9930B_CM", "   [7360 CM]\r\n", CodeKey::D2CM, 1908, 64, false, 0, 0},
    {EngineClass::C9930_4K, "C9930_4K", "   [7360 4K]\r\n", CodeKey::K4, 3820, 64, true, 0, 0},
    {EngineClass::C9930_4KCM, "C9930_4KCM", "   [7360 4K CM]\r\n", CodeKey::K4CM, 1024, 64, true, 0, 0},
    {EngineClass::C9930B_56D3CM, "C9930B_56D3CM", "   [7360 TSB56D3 CM]\r\n", CodeKey::T56D3CM, 1908, 32, false, 16,
     752},
};

// Flash types of the list with an engine.
constexpr int kTypeTwoPlaneByte = 2;
constexpr int kType4k = 4;
constexpr int kType56d3 = 5;
// The 4K CM engine's only flash: one CE, one die, blocks [0, 8192).
constexpr int kCmCeCount = 1;
constexpr int kCmDies = 1;
constexpr int kCmRangeEnd = 8192;

}  // namespace

const EngineClassInfo* ClassInfo(EngineClass engineClass) {
  for (const auto& c : kClasses) {
    if (c.engineClass == engineClass) return &c;
  }
  return nullptr;
}

std::vector<uint8_t> PageSlots(EngineClass engineClass, bool im50nm) {
  std::vector<uint8_t> slots;
  auto add = [&](int page) { slots.push_back(static_cast<uint8_t>(page)); };
  switch (engineClass) {
    case EngineClass::C9930Byte:
    case EngineClass::C9930B_CM:
      add(0);
      add(1);
      // From slot 1 on, slot n lies on page 2n-1: slot 2 on page 3, slot 63 on page 125.
      for (int p = 3; p <= 125; p += 2) add(p);
      break;
    case EngineClass::C9930_4K:
      if (im50nm) {
        for (int p = 0; p <= 3; ++p) add(p);
        // k runs from 1 to 30 and adds pages 6 and 7 up to 122 and 123, which makes 64 slots with
        // the first four. The comma keeps both calls in the loop body.
        for (int k = 1; 4 * k + 3 <= 123; ++k) add(4 * k + 2), add(4 * k + 3);
      } else {
        for (int p = 0; p <= 5; ++p) add(p);
        // Pages 6 and 7 are passed over: k=2 adds 8 and 9, k=30 adds 120 and 121, for 6 + 58 = 64
        // slots.
        for (int k = 2; 4 * k + 1 <= 121; ++k) add(4 * k), add(4 * k + 1);
      }
      break;
    case EngineClass::C9930_4KCM:
      add(0);
      add(1);
      for (int k = 1; 4 * k + 3 <= 127; ++k) add(4 * k + 2), add(4 * k + 3);
      break;
    case EngineClass::C9930B_56D3CM:
      add(0);
      add(1);
      for (int k = 1; 3 * k + 1 <= 91; ++k) add(3 * k + 1);
      break;
    case EngineClass::None:
      break;
  }
  return slots;
}

// A refusal leaves engineClass at None with a non-zero resultCode. The caller has to check that
// before building an engine, because RequireClass throws for None.
EngineChoice ChooseEngine(uint8_t chipCode, const FlashListEntry& entry, bool twoPlaneMode) {
  EngineChoice c;
  if (chipCode != kSortingChipCode) {
    c.resultCode = kChoiceNotSupportedChip;
    c.log = FormatText("   Error: This chip(0x%02X) is not supported.\r\n", {chipCode});
    return c;
  }
  c.log = FormatText("   $$$ Type-%d $$$\r\n", {entry.type});
  switch (entry.type) {
    case kTypeTwoPlaneByte:
      c.engineClass = twoPlaneMode ? EngineClass::C9930Byte : EngineClass::C9930B_CM;
      break;
    case kType4k:
      // Without two-plane mode an entry passes only with one CE, a equal to 1 and c equal to 8192;
      // a difference in one of them gives result 99.
      if (twoPlaneMode) {
        c.engineClass = EngineClass::C9930_4K;
      } else if (entry.ceCount == kCmCeCount && entry.a == kCmDies && entry.c == kCmRangeEnd) {
        c.engineClass = EngineClass::C9930_4KCM;
      } else {
        c.resultCode = kChoiceDowngradeIsp;
        c.log += "   Error: Downgrade ISP supports IM34 32Gb only.\r\n";
      }
      break;
    case kType56d3:
      c.engineClass = EngineClass::C9930B_56D3CM;
      break;
    default:
      c.resultCode = kChoiceNotSupportedFlash;
      c.log += "   Error: Not supportted Flash TYPE.\r\n";
      break;
  }
  return c;
}

CChipDrive::CChipDrive(drive::DiskLink diskLink, ChipSettings chipSettings)
    : drive::CDrive(diskLink), settings(std::move(chipSettings)) {
  SetObjectName("CChipDrive");
  chipCode = drive::ReadHandleChipCode(disk);
  std::iota(ceMap.begin(), ceMap.end(), 0);
  sortingTableA.fill(0xFF);
  sortingTableB.fill(0xFF);
  sortingFf.fill(0xFF);
}

// Returns thousandths. In one phase, 500 of 2000 blocks give 250. With twoPhase set, doneBlocks
// may run on past totalBlocks: 1000 of 2000 gives 25, 2000 gives 50, and 3000 gives 1000 * 950 /
// 2000 + 50 = 525.
int CChipDrive::GetProgress() {
  if (totalBlocks == 0) return 0;
  // Widened first, because done * 1000 would overflow 32 bits from about 4.3 million blocks on.
  const uint64_t done = doneBlocks;
  if (!twoPhase) return static_cast<int>(done * kPerMille / totalBlocks);
  if (done <= totalBlocks) return static_cast<int>(done * kFirstPhasePerMille / totalBlocks);
  return static_cast<int>((done - totalBlocks) * kSecondPhasePerMille / totalBlocks + kFirstPhasePerMille);
}

int CChipDrive::ReadRomPage(uint8_t page, uint8_t* buffer512) { return sorter::ReadRomPage(disk, page, buffer512); }

// Only even page numbers are read, so 64 pages mean 32 reads, and the highest number, 254, still
// fits the page byte. A return of 0 means either a wrong sum or a drive that stopped answering.
int CChipDrive::CheckRomChecksum(uint32_t expected) {
  const uint32_t pages = IsBChip(chipCode) ? kRomPagesB : chipCode < kFirstNewRomChip ? kRomPagesOld : kRomPagesNew;
  std::array<uint8_t, kRomPageBytes> page{};
  uint32_t sum = 0;
  for (uint32_t p = 0; p < pages; p += 2) {
    // A page that cannot be read counts as zeros, never as what the buffer held before: a silent
    // controller must not reach the sum by repeating an earlier page.
    page.fill(0);
    if (!ReadRomPage(static_cast<uint8_t>(p), page.data()) && !Answers()) return FailNoAnswer();
    for (uint8_t b : page) sum += b;
  }
  if (sum == expected) return 1;
  LogText(FormatText("   ### ROM checksum=%08lX\r\n", {sum}));
  return 0;
}

int CChipDrive::RunAsicTest() {
  const uint32_t expected = SortingRomSum(chipCode);
  if (!CheckRomChecksum(expected)) {
    if (!Answers()) return 0;
    LogText(FormatText("   ### Err: ROM test failed.(It should be %02X,%08lX).\r\n", {chipCode, expected}));
    // With checkRom off a wrong sum is only logged, and the test goes on.
    if (settings.checkRom) {
      resultCode = kAsicRomFailed;
      return 0;
    }
  }
  if (IsBChip(chipCode)) return 1;
  // Only this tool's controller family comes here (the engine choice refuses every other chip
  // code); the RAM test of the older controllers is not part of this tool.
  LogText("   ### Err: RAM test is failed.\r\n");
  resultCode = kAsicRamFailed;
  return 0;
}

int CChipDrive::LogFlashIds() {
  std::array<uint8_t, drive::kFlashIdBlockSize> block{};
  // A row the read leaves unwritten stays FF and is skipped as an absent CE.
  block.fill(0xFF);
  if (!drive::ReadFlashIdBlockRaw(disk, block.data())) return 0;
  // A forced flash-list line stands in for what every present CE answers.
  if (settings.forcedFlash) {
    drive::ApplyForcedFlashId(block.data(), drive::RowLayout::Wide,
                              std::span<const uint8_t>(settings.forcedFlash->id.data(), kForcedIdBytes), 0);
  }
  LogFlashIdRows(block.data());
  return 1;
}

void CChipDrive::LogFlashIdRows(const uint8_t* block) {
  for (size_t ce = 0; ce < kIdRows; ++ce) {
    const uint8_t* row = block + ce * kIdRowBytes;
    if (GetLe16(row) == kIdRowsEnd) break;
    if (row[1] == 0xFF && row[2] == 0xFF) continue;
    LogText(FormatText("   CE-%d, Flash ID=%02X-%02X-%02X-%02X-", {ce, row[1], row[2], row[3], row[4]}));
    LogText(FormatText("%02X-%02X-%02X-%02X\r\n", {row[5], row[6], row[7], row[8]}));
    // Each logged row overwrites the one before, so the last present CE decides deviceId.
    deviceId = row[2];
  }
  // A forced entry with at least two ID bytes overrides what the rows gave, also for a block that
  // did not pass through LogFlashIds.
  if (settings.forcedFlash && settings.forcedFlash->idCount >= 2) deviceId = settings.forcedFlash->id[1];
}

void CChipDrive::ShowProgress(int percent, std::string_view text) {
  if (portRows) portRows->SetRowProgress(portList, portRow, percent, FormatText("%d %% - %s", {percent, text}));
}

void CChipDrive::MarkProgressShown() {
  if (!portRows) return;
  portRows->SetBarColour(portList, portRow, kProgressBarColour);
  portRows->SetProgressShown(portList, portRow, true);
}

namespace {
const EngineClassInfo& RequireClass(EngineClass engineClass) {
  const EngineClassInfo* info = ClassInfo(engineClass);
  if (!info) throw std::invalid_argument("an engine needs a class of the table");
  return *info;
}
}  // namespace

CSortingEngine::CSortingEngine(EngineClass engineClass, drive::DiskLink diskLink, ChipSettings chipSettings)
    : CChipDrive(diskLink, std::move(chipSettings)), info(RequireClass(engineClass)) {
  SetObjectName(info.name);
  blocksPerWindow = info.initialBlocksPerWindow;
  slotCount = info.slotCount;
  pageSlots = PageSlots(engineClass, false);
  // Zero keeps the defaults of 8 sectors and blockKb 0; the one class with fixed values takes 16
  // sectors and 752 KB.
  if (info.fixedSectorsPerPage) {
    sectorsPerPage = info.fixedSectorsPerPage;
    blockKb = info.fixedBlockKb;
  }
}

}  // namespace zql::sorter
