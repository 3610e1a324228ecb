/*
 * Maps a controller's chip code and the flash bus mark to an engine class, builds that class's
 * engine and runs one port's format with it. Two constant tables drive this: one gives the class
 * for a chip range and bus, the other the name and constructor for a class. RunPortFormat is the
 * path through both: it reads the chip code, reads the identification block unless the chip is a
 * 0xBx, chooses the class, makes the engine, connects the port's sinks, formats, and collects the
 * result code and block counts. Nothing is kept here between calls.
 */
#include "engines/engine_class_table.h"

#include <array>
#include <cstring>

#include "drive/chip_commands.h"
#include "engines/c7x8x_single_bus.h"
#include "engines/c871_3x.h"
#include "engines/c871_4x5x.h"
#include "engines/c9916_byte.h"
#include "engines/c9916_parallel_byte.h"
#include "engines/c9930_byte.h"
#include "engines/c9935_byte.h"
#include "platform/text_format.h"
#include "settings/result_codes.h"

namespace zql::engines {
namespace {


using drive::FlashBus;

// Bus rule of a row of the class table.
enum class BusRule { Pair, SingleOnly, NotTested };

// Both ends of the range are inclusive, so a single chip code is a row with first equal to last.
// The interleaved class is read only under BusRule::Pair; the other two rules ignore it.
struct ClassRow {
  uint8_t first;
  uint8_t last;
  EngineClass single;
  EngineClass interleaved;
  BusRule rule;
};

// The first row that holds the code decides, so a new range must not overlap an existing one. Gaps
// between rows are refusals: 0x52, 0x73 and 0x89 fall in no row and end as not supported.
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

// Gives every engine constructor the same function type, so that kClasses can store it as a plain
// pointer.
template <typename Engine>
std::unique_ptr<CEngine> Make(drive::DiskLink disk, const EngineSettings& engineSettings) {
  return std::make_unique<Engine>(disk, engineSettings);
}

// Each class's object name (a class of the parallel bus may share its single-bus name) and its
// engine; nullptr for a class whose engine this build does not have yet.
struct ClassInfo {
  EngineClass engineClass;
  std::string_view name;
  std::unique_ptr<CEngine> (*make)(drive::DiskLink disk, const EngineSettings& engineSettings);
};
// Rows are found by their class and not by position, so their order is free. A class without a row
// has an empty name and no engine. C992m and C992mP share one name, so a name cannot be turned
// back into a class.
constexpr ClassInfo kClasses[] = {
    {EngineClass::C9916Byte, "C9916Byte", &Make<C9916Byte>},
    {EngineClass::C9916ParallelByte, "C9916ParallelByte", &Make<C9916ParallelByte>},
    {EngineClass::C9935Byte, "C9935Byte", &Make<C9935Byte>},
    {EngineClass::C9930Byte, "C9930Byte", &Make<C9930Byte>},
    {EngineClass::C9913A, "C9913A", &Make<C9913A>},
    {EngineClass::C9913AP, "C9913AP", &Make<C9913AP>},
    {EngineClass::C9915Byte, "C9915Byte", &Make<C9915Byte>},
    {EngineClass::C9915ParallelByte, "C9915ParallelByte", &Make<C9915ParallelByte>},
    {EngineClass::C992mP, "C992m", &Make<C992mP>},
    {EngineClass::C9933B, "C9933B", &Make<C9933B>},
    {EngineClass::C9933Bp, "C9933Bp", &Make<C9933Bp>},
    {EngineClass::C9934Byte, "C9934Byte", &Make<C9934Byte>},
    {EngineClass::C9934ParallelByte, "C9934ParallelByte", &Make<C9934ParallelByte>},
    {EngineClass::C992m, "C992m", &Make<C992m>},
    {EngineClass::C871_3X, "C871_3X", &Make<C871_3X>},
    {EngineClass::C871_4X, "C871_4X", &Make<C871_4X>},
    {EngineClass::C871_5X, "C871_5X", &Make<C871_5X>},
    {EngineClass::C871_6X, "C871_6X", &Make<C871_6X>},
};

// EngineClass::None has no row and gives nullptr. A returned pointer refers to the constant table
// and stays valid.
const ClassInfo* FindClass(EngineClass engineClass) {
  for (const ClassInfo& row : kClasses) {
    if (row.engineClass == engineClass) return &row;
  }
  return nullptr;
}

constexpr std::string_view kWrongBusLine = "\t### Error: Something wrong on the FLASH interface.\r\n";
constexpr std::string_view kUnsupportedChipFormat = "\tError: This chip(0x%02X) is not supported.\r\n";

constexpr uint8_t kNoFlashIdChipNibble = 0xB;

}  // namespace

std::string_view EngineClassName(EngineClass engineClass) {
  const ClassInfo* row = FindClass(engineClass);
  return row ? row->name : std::string_view();
}

// The test covers 0xB0 to 0xBF: 0xB8 >> 4 is 0xB and skips the read, while 0x8A >> 4 is 8 and does
// it. The 0xBx row is NotTested, so its class does not depend on the mark that is then absent.
bool DispatchReadsFlashIdBlock(uint8_t chipCode) { return (chipCode >> 4) != kNoFlashIdChipNibble; }

// For example, 0x71 on an interleaved bus gives C992mP. 0x70 on the same bus matches its
// SingleOnly row, stays at None and is refused with the wrong-bus line.
DispatchDecision ChooseEngine(uint8_t chipCode, FlashBus bus) {
  DispatchDecision decision;
  for (const ClassRow& row : kClassTable) {
    if (chipCode < row.first || chipCode > row.last) continue;
    switch (row.rule) {
      // Accepts any bus, Unknown included. The 0xB0 to 0xB8 chips rely on this, since
      // RunPortFormat leaves their bus Unknown.
      case BusRule::NotTested: decision.engineClass = row.single; break;
      case BusRule::SingleOnly:
        if (bus == FlashBus::Single) decision.engineClass = row.single;
        break;
      case BusRule::Pair:
        if (bus == FlashBus::Single) decision.engineClass = row.single;
        if (bus == FlashBus::Interleaved) decision.engineClass = row.interleaved;
        break;
    }
    // The chip is known but its bus does not fit the rule. Returning from inside the loop keeps
    // this refusal apart from the one for a chip code that no row holds.
    if (decision.engineClass == EngineClass::None) {
      decision.resultCode = settings::rc::kNoFlash;
      decision.logLine = std::string(kWrongBusLine);
    }
    return decision;
  }
  decision.resultCode = settings::rc::kNotSupported;
  decision.logLine = FormatText(kUnsupportedChipFormat, {chipCode});
  return decision;
}
// The caller owns the engine and must test for nullptr before using it.
std::unique_ptr<CEngine> MakeEngine(EngineClass engineClass, drive::DiskLink disk, const EngineSettings& engineSettings) {
  const ClassInfo* row = FindClass(engineClass);
  return row && row->make ? row->make(disk, engineSettings) : nullptr;
}

PortFormatOutcome RunPortFormat(drive::DiskLink disk, const PortHookup& hookup, const EngineSettings& engineSettings) {
  PortFormatOutcome out;
  const uint8_t chip = drive::ReadHandleChipCode(disk);
  auto log = [&](const std::string& line) {
    if (hookup.log) hookup.log->append(line);
  };
  FlashBus bus = FlashBus::Unknown;
  std::array<uint8_t, drive::kFlashIdBlockSize> portBlock;
  // Any byte the read leaves untouched then looks like erased flash when the bus mark is taken
  // from the block.
  portBlock.fill(kErasedByte);
  if (DispatchReadsFlashIdBlock(chip)) {
    drive::ReadPortFlashIdBlock(disk, portBlock.data(), engineSettings.drive);
    bus = drive::ReadBusMark(portBlock.data());
  }
  const DispatchDecision decision = ChooseEngine(chip, bus);
  // Set before the refusals, so the caller still learns the class when no engine can be made for
  // it.
  out.engineClass = decision.engineClass;
  if (decision.engineClass == EngineClass::None) {
    log(decision.logLine);
    out.resultCode = decision.resultCode;
    return out;
  }
  std::unique_ptr<CEngine> engine = MakeEngine(decision.engineClass, disk, engineSettings);
  if (!engine) {
    // A class of the table whose engine is not part of this build yet.
    log(FormatText(kUnsupportedChipFormat, {chip}));
    out.resultCode = settings::rc::kNotSupported;
    return out;
  }
  // The sinks and the stop token must be in place before Format, which reports and checks for a
  // stop through them.
  engine->statusWindow = hookup.status;
  engine->statusControlId = hookup.statusControlId;
  engine->logText = hookup.log;
  engine->stopToken = hookup.stop;
  engine->detailedLog = hookup.detailedLog;
  // An Unknown bus means the block was skipped or gave no usable mark, so the engine is not
  // offered it. This has to precede Format for engines that keep a copy to fall back on.
  if (bus != FlashBus::Unknown) engine->TakePortFlashIdBlock(portBlock);
  out.formatted = engine->Format();
  // After a successful format the outcome keeps result code 0, whatever code the engine holds.
  if (!out.formatted) out.resultCode = engine->GetResultCode();
  // A system page the controller took but could not read back: the flash's reads failed, not its
  // writes, and the operator is pointed at the read.
  // Likewise a scan that could read no page at all: every block it dropped was a failed read, and
  // the bad-block count it leaves is no verdict on the blocks.
  const bool scanReadNothing = engine->scanReadFailures != 0 && engine->scanPagesRead == 0;
  // These two codes judge the flash by its block counts, so only they are overruled when the scan
  // read nothing. Other codes stand.
  const bool blockVerdict = out.resultCode == settings::rc::kTooManyBadBlocks || out.resultCode == settings::rc::kCapacityMismatch;
  if (!out.formatted && ((out.resultCode == settings::rc::kPreformat && engine->readBackFailed) ||
                         (blockVerdict && scanReadNothing))) {
    // The engine's code was already copied to the outcome above, so the new code has to be set in
    // both places.
    engine->SetFormatError(settings::rc::kFlashRead, drive::kFlashReadText);
    out.resultCode = settings::rc::kFlashRead;
  }
  // Taken after success and failure alike. The early returns above leave both counts at 0.
  engine->GetBlockCounts(&out.badBlocks, &out.totalBlocks);
  return out;
}
}  // namespace zql::engines
