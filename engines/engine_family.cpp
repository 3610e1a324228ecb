#include "engines/engine_family.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "drive/block_scans.h"
#include "drive/chip_commands.h"
#include "settings/result_codes.h"
#include "engines/c9916.h"
#include "platform/text_format.h"
#include "settings/build_time_settings.h"

namespace zql::engines {
namespace {

using drive::FlashBus;

// Bus rule of a row of the class table.
enum class BusRule { Pair, SingleOnly, NotTested };

struct ClassRow {
  uint8_t first;
  uint8_t last;
  EngineClass single;
  EngineClass interleaved;
  BusRule rule;
};

constexpr ClassRow kClassTable[] = {
    {0x90, 0x95, EngineClass::C9916Byte, EngineClass::C9916ParallelByte, BusRule::Pair},
    {0xA0, 0xAB, EngineClass::C9935Byte, EngineClass::None, BusRule::SingleOnly},
    {0xB0, 0xB8, EngineClass::C9930Byte, EngineClass::C9930Byte, BusRule::NotTested},
    {0x75, 0x75, EngineClass::C9913A, EngineClass::C9913AP, BusRule::Pair},
    {0x81, 0x81, EngineClass::C9915Byte, EngineClass::C9915ParallelByte, BusRule::Pair},
    {0x70, 0x70, EngineClass::C992m, EngineClass::None, BusRule::SingleOnly},
    {0x71, 0x72, EngineClass::C992m, EngineClass::C992mP, BusRule::Pair},
    {0x77, 0x78, EngineClass::C992m, EngineClass::C992mP, BusRule::Pair},
    {0x74, 0x74, EngineClass::C9933B, EngineClass::C9933Bp, BusRule::Pair},
    {0x76, 0x76, EngineClass::C9933B, EngineClass::C9933Bp, BusRule::Pair},
    {0x82, 0x88, EngineClass::C9934Byte, EngineClass::C9934ParallelByte, BusRule::Pair},
    {0x8A, 0x8A, EngineClass::C9934Byte, EngineClass::C9934ParallelByte, BusRule::Pair},
    {0x32, 0x33, EngineClass::C871_3X, EngineClass::C871_3X, BusRule::NotTested},
    {0x41, 0x43, EngineClass::C871_4X, EngineClass::C871_4X, BusRule::NotTested},
    {0x51, 0x51, EngineClass::C871_5X, EngineClass::C871_5X, BusRule::NotTested},
    {0x53, 0x54, EngineClass::C871_5X, EngineClass::C871_5X, BusRule::NotTested},
    {0x60, 0x62, EngineClass::C871_6X, EngineClass::C871_6X, BusRule::NotTested},
};

template <typename Engine>
std::unique_ptr<CEngine> Make(uint32_t handle, const EngineSettings& s) {
  return std::make_unique<Engine>(handle, s);
}

// Each class's object name (a class of the parallel bus may share its single-bus name) and its
// engine; nullptr for a class whose engine this build does not have yet.
struct ClassInfo {
  EngineClass engineClass;
  std::string_view name;
  std::unique_ptr<CEngine> (*make)(uint32_t handle, const EngineSettings& s);
};
constexpr ClassInfo kClasses[] = {
    {EngineClass::C9916Byte, "C9916Byte", &Make<C9916Byte>},
    {EngineClass::C9916ParallelByte, "C9916ParallelByte", &Make<C9916ParallelByte>},
    {EngineClass::C9935Byte, "C9935Byte", nullptr},
    {EngineClass::C9930Byte, "C9930Byte", nullptr},
    {EngineClass::C9913A, "C9913A", nullptr},
    {EngineClass::C9913AP, "C9913AP", nullptr},
    {EngineClass::C9915Byte, "C9915Byte", nullptr},
    {EngineClass::C9915ParallelByte, "C9915ParallelByte", nullptr},
    {EngineClass::C992mP, "C992m", nullptr},
    {EngineClass::C9933B, "C9933B", nullptr},
    {EngineClass::C9933Bp, "C9933Bp", nullptr},
    {EngineClass::C9934Byte, "C9934Byte", nullptr},
    {EngineClass::C9934ParallelByte, "C9934ParallelByte", nullptr},
    {EngineClass::C992m, "C992m", nullptr},
    {EngineClass::C871_3X, "C871_3X", nullptr},
    {EngineClass::C871_4X, "C871_4X", nullptr},
    {EngineClass::C871_5X, "C871_5X", nullptr},
    {EngineClass::C871_6X, "C871_6X", nullptr},
};

const ClassInfo* FindClass(EngineClass engineClass) {
  for (const ClassInfo& row : kClasses) {
    if (row.engineClass == engineClass) return &row;
  }
  return nullptr;
}

constexpr std::string_view kWrongBusLine = "\t### Error: Something wrong on the FLASH interface.\r\n";
constexpr std::string_view kUnsupportedChipFormat = "\tError: This chip(0x%02X) is not supported.\r\n";

constexpr uint8_t kNoFlashIdChipNibble = 0xB;
constexpr uint8_t kErasedByte = 0xFF;
constexpr uint32_t kSectorsPerPage = 4;
constexpr uint8_t kSectorsOfPage = 4;
constexpr uint32_t kPageDataAndSpare = 2112;
constexpr uint32_t kPairCompareBytes = 4224;
constexpr uint8_t kNoVerify = 0;
constexpr uint32_t kSpareGroup = 16;
constexpr uint32_t kSpareTagBytes = 6;
constexpr uint8_t kUncorrectedChipFirst = 0x40;
constexpr uint8_t kUncorrectedChipLast = 0x50;
constexpr size_t kErrorSlotTextLimit = kErrorSlotBytes - 1;

}  // namespace

std::string_view EngineClassName(EngineClass engineClass) {
  const ClassInfo* row = FindClass(engineClass);
  return row ? row->name : std::string_view();
}

bool DispatchReadsFlashIdBlock(uint8_t chipCode) { return (chipCode >> 4) != kNoFlashIdChipNibble; }

DispatchDecision ChooseEngine(uint8_t chipCode, FlashBus bus) {
  DispatchDecision d;
  for (const ClassRow& row : kClassTable) {
    if (chipCode < row.first || chipCode > row.last) continue;
    switch (row.rule) {
      case BusRule::NotTested: d.engineClass = row.single; break;
      case BusRule::SingleOnly:
        if (bus == FlashBus::Single) d.engineClass = row.single;
        break;
      case BusRule::Pair:
        if (bus == FlashBus::Single) d.engineClass = row.single;
        if (bus == FlashBus::Interleaved) d.engineClass = row.interleaved;
        break;
    }
    if (d.engineClass == EngineClass::None) {
      d.resultCode = settings::rc::kNoFlash;
      d.logLine = std::string(kWrongBusLine);
    }
    return d;
  }
  d.resultCode = settings::rc::kNotSupported;
  d.logLine = FormatText(kUnsupportedChipFormat, {chipCode});
  return d;
}

EngineSettings MakeEngineSettings(const settings::LoadedSettings& loaded, const std::filesystem::path& programFolder) {
  EngineSettings s;
  s.drive = drive::MakeDriveSettings(loaded);
  s.mp = loaded.mp;
  s.programFolder = programFolder;
  return s;
}

CEngine::CEngine(uint32_t handle, EngineSettings engineSettings, std::string_view name)
    : drive::CChipDrive(handle, std::move(engineSettings.drive)),
      mp(std::move(engineSettings.mp)),
      programFolder(std::move(engineSettings.programFolder)),
      storeEngineFields(std::move(engineSettings.storeEngineFields)) {
  SetObjectName(name);
  // The sector-write check follows the setting, as the drive object's own commands do.
  strictWriteCheck = settings.StrictWriteCheck() ? 1 : 0;
}

void CEngine::BeginFormat() {
  resultCode = 0;
  settings.preFormat.formatStarted = 1;
  id13 = settings.preFormat.ID13;
  id14 = settings.preFormat.ID14;
}

void CEngine::EndFormat() {
  if (storeEngineFields) storeEngineFields(settings.preFormat);
}

int CEngine::SetFormatError(uint8_t code, std::string_view text) {
  resultCode = code;
  std::string line = code != 0 ? "\t### Error: " : "\t";
  line.append(text);
  line.append("\r\n");
  LogText(line);
  if (!sortingTableLoaded || !Answers()) return 0;

  const uint16_t block = sortingTableBlocks[0];
  Log("\tStore ERROR MSG to Block-0x%04X.\r\n", block);
  const uint32_t address = (static_cast<uint32_t>(block) * pagesPerBlock + kErrorPage) * kSectorsPerPage;
  std::vector<uint8_t> page(drive::kPageWithSpareBytes, kErasedByte);
  if (!ReadFlashSectors(address, kSectorsOfPage, page.data(), 1)) return 0;
  const std::string slot = ErrorSlotText(settings::kToolVersion, platform::GetClock().Now(), code, text);
  if (!StoreErrorSlot(std::span<uint8_t, kPageDataBytes>(page.data(), kPageDataBytes), slot)) return 0;
  // A failed write of the message page is of no consequence to the format.
  WriteFlashSectors(address, kSectorsOfPage, page.data(), 1);
  return 1;
}

bool CEngine::EndedWithoutAnswer() {
  if (Answers()) return false;
  SetFormatError(settings::rc::kNoAnswer, drive::kNoAnswerText);
  return true;
}

void CEngine::FailCeCheck() {
  switch (resultCode) {
    case settings::rc::kNoAnswer: SetFormatError(settings::rc::kNoAnswer, drive::kNoAnswerText); break;
    case settings::rc::kFlashRead: SetFormatError(settings::rc::kFlashRead, drive::kFlashReadText); break;
    case settings::rc::kTerminated: SetFormatError(settings::rc::kTerminated, "Process Terminated"); break;
    default: SetFormatError(settings::rc::kCeShorted, "Some CEs are shorted together"); break;
  }
}

std::unique_ptr<CEngine> MakeEngine(EngineClass engineClass, uint32_t handle, const EngineSettings& s) {
  const ClassInfo* row = FindClass(engineClass);
  return row && row->make ? row->make(handle, s) : nullptr;
}

PortFormatOutcome RunPortFormat(uint32_t handle, const PortHookup& hookup, const EngineSettings& s) {
  PortFormatOutcome out;
  const uint8_t chip = drive::ReadHandleChipCode(handle);
  auto log = [&](const std::string& line) {
    if (hookup.log) hookup.log->append(line);
  };
  FlashBus bus = FlashBus::Unknown;
  if (DispatchReadsFlashIdBlock(chip)) {
    uint8_t block[drive::kFlashIdBlockSize];
    std::memset(block, kErasedByte, sizeof block);
    drive::ReadPortFlashIdBlock(handle, block, s.drive);
    bus = drive::ReadBusMark(block);
  }
  const DispatchDecision d = ChooseEngine(chip, bus);
  out.engineClass = d.engineClass;
  if (d.engineClass == EngineClass::None) {
    log(d.logLine);
    out.resultCode = d.resultCode;
    return out;
  }
  std::unique_ptr<CEngine> engine = MakeEngine(d.engineClass, handle, s);
  if (!engine) {
    // A class of the table whose engine is not part of this build yet.
    log(FormatText(kUnsupportedChipFormat, {chip}));
    out.resultCode = settings::rc::kNotSupported;
    return out;
  }
  engine->statusWindow = hookup.status;
  engine->statusControlId = hookup.statusControlId;
  engine->logText = hookup.log;
  engine->stopToken = hookup.stop;
  engine->detailedLog = hookup.detailedLog;
  out.formatted = engine->Format();
  if (!out.formatted) out.resultCode = engine->GetResultCode();
  engine->GetBlockCounts(&out.badBlocks, &out.totalBlocks);
  return out;
}

PageData BuildSettingsPage(const settings::PreFormatOptions& options, const settings::MpSettings& mp) {
  PageData page;
  page.fill(kErasedByte);
  const auto opts = options.Encode();
  std::copy(opts.begin(), opts.end(), page.begin());
  settings::MpSettings withoutPasswords = mp;
  withoutPasswords.SecurePassword.clear();
  for (std::string& p : withoutPasswords.userPassword) p.clear();
  const auto record = withoutPasswords.Encode();
  std::copy_n(record.begin(), settings::kMpSettingsFlashBytes, page.begin() + kSettingsPageMpOffset);
  return page;
}

std::string ErrorSlotText(std::string_view version, const platform::LocalTime& when, int code, std::string_view text) {
  const std::string stamp = platform::TimestampText(when);
  return FormatText("ZQL_MP(V%s) %s, ### Err:%d %s ###", {version, stamp, code, text}, kErrorSlotTextLimit);
}

bool StoreErrorSlot(std::span<uint8_t, kPageDataBytes> page, std::string_view text) {
  for (size_t slot = 0; slot < kErrorSlots; ++slot) {
    uint8_t* at = page.data() + slot * kErrorSlotBytes;
    if (at[0] != kErasedByte) continue;
    const size_t n = std::min(text.size(), kErrorSlotTextLimit);
    std::memcpy(at, text.data(), n);
    at[n] = 0;
    return true;
  }
  return false;
}

void FillPattern(std::span<uint8_t> buffer, uint8_t start) {
  uint8_t running = start;
  for (size_t i = 0; i < buffer.size(); ++i) {
    running = static_cast<uint8_t>(running + kPatternSteps[i % kPatternSteps.size()]);
    buffer[i] = running;
  }
}

bool ComparePatternPage(const uint8_t* written, const uint8_t* read, SpareCompare mode, int& errorBits) {
  for (uint32_t i = 0; i < kPageDataAndSpare; ++i) {
    if (mode == SpareCompare::DataAndSpareTag && i >= kPageDataBytes && (i - kPageDataBytes) % kSpareGroup >= kSpareTagBytes)
      continue;
    if (written[i] == read[i]) continue;
    errorBits = static_cast<uint8_t>(errorBits + drive::CountDifferingBits(written[i], read[i]));
    if (errorBits > kPatternBitLimit) return false;
  }
  return true;
}

void ComparePatternPair(const uint8_t* written, const uint8_t* read, uint8_t* failedA, uint8_t* failedB) {
  for (uint32_t i = 0; i < kPairCompareBytes; ++i) {
    if (written[i] == read[i]) continue;
    if (i % 2 == 0) {
      *failedA = 1;
    } else {
      *failedB = 1;
    }
  }
}

int PatternTestBlock(drive::CChipDrive& drive, uint32_t address, SpareCompare mode) {
  std::vector<uint8_t> pattern(kPatternBlockBytes);
  FillPattern(pattern, static_cast<uint8_t>(platform::GetClock().TickMs()));
  if (drive.pagesPerBlock == 0) {
    drive.EraseBlock(address);
    return 1;
  }
  const bool readBack = drive.chipCode < kUncorrectedChipFirst || drive.chipCode > kUncorrectedChipLast;
  std::vector<uint8_t> read(kPatternBlockBytes);
  int errorBits = 0;
  const uint32_t groupSectors = kPatternPagesPerGroup * kSectorsPerPage;
  for (uint32_t page = 0; page < drive.pagesPerBlock; page += kPatternPagesPerGroup) {
    const uint32_t at = address + page * kSectorsPerPage;
    if (!drive.WriteFlashSectors(at, static_cast<uint8_t>(groupSectors), pattern.data(), kNoVerify)) return 0;
    if (!readBack) continue;
    if (!drive.ReadFlashSectors(at, static_cast<uint8_t>(groupSectors), read.data(), kNoVerify)) return 0;
    for (uint32_t slot = 0; slot < kPatternPagesPerGroup; ++slot) {
      if (!ComparePatternPage(pattern.data() + slot * kPatternPageSlot, read.data() + slot * kPatternPageSlot, mode,
                              errorBits))
        return 0;
    }
  }
  drive.EraseBlock(address);
  return 1;
}

void PatternTestBlockPair(drive::CChipDrive& drive, uint32_t addressA, uint32_t addressB, uint8_t* failedA,
                          uint8_t* failedB) {
  std::vector<uint8_t> pattern(drive::kPagePairBytes);
  std::vector<uint8_t> read(drive::kPagePairBytes);
  FillPattern(pattern, static_cast<uint8_t>(platform::GetClock().TickMs()));
  for (uint32_t page = 0; page < drive.pagesPerBlock; ++page) {
    const uint32_t a = addressA + page * kSectorsPerPage;
    const uint32_t b = addressB + page * kSectorsPerPage;
    if (!drive.WritePagePair(a, b, pattern.data(), true) || !drive.ReadPagePair(a, b, read.data(), true)) {
      *failedA = 1;
      *failedB = 1;
    } else {
      ComparePatternPair(pattern.data(), read.data(), failedA, failedB);
    }
    if (*failedA && *failedB) return;
  }
  drive.EraseBlockPair(addressA, addressB);
}

}  // namespace zql::engines
