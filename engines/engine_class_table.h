// The engine class table: which class formats a disk (by chip code and flash bus mark), each
// class's object name and engine, and the run of one port's format through it.
#pragma once
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "drive/drive_objects.h"
#include "drive/flash_id.h"
#include "engines/engine_family.h"

namespace zql::engines {

enum class EngineClass {
  None,
  C9916Byte,
  C9916ParallelByte,
  C9935Byte,
  C9930Byte,
  C9913A,
  C9913AP,
  C9915Byte,
  C9915ParallelByte,
  C992mP,
  C9933B,
  C9933Bp,
  C9934Byte,
  C9934ParallelByte,
  C992m,
  C871_3X,
  C871_4X,
  C871_5X,
  C871_6X,
};

// The object name text of a class ("C992m" for C992mP).
std::string_view EngineClassName(EngineClass engineClass);

// The identification block is read before dispatch except for the 0xBx controllers.
bool DispatchReadsFlashIdBlock(uint8_t chipCode);

struct DispatchDecision {
  EngineClass engineClass = EngineClass::None;
  uint8_t resultCode = 0;  // 0 with a class; 3 wrong bus mark; 255 chip code of no class
  std::string logLine;     // the port log line of a refusal
};
DispatchDecision ChooseEngine(uint8_t chipCode, drive::FlashBus bus);
// Dispatches and runs one port's format on `disk`; the block counts and the result code are
// taken as the port worker takes them.
struct PortFormatOutcome {
  int formatted = 0;
  uint8_t resultCode = 0;
  int badBlocks = 0;
  int totalBlocks = 0;
  EngineClass engineClass = EngineClass::None;
};
// What the port hands the engine beside its settings: the sinks of its texts, the stop of its
// run and the operator's request for detailed scan lines.
struct PortHookup {
  drive::StatusSink* status = nullptr;
  int statusControlId = drive::kNoControl;
  std::string* log = nullptr;
  std::stop_token stop;
  bool detailedLog = false;
};
PortFormatOutcome RunPortFormat(drive::DiskLink disk, const PortHookup& hookup, const EngineSettings& engineSettings);

// An engine of a class, or nullptr for a class whose engine this build does not have.
std::unique_ptr<CEngine> MakeEngine(EngineClass engineClass, drive::DiskLink disk, const EngineSettings& engineSettings);
}  // namespace zql::engines
