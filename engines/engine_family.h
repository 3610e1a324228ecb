// The chip-variant engine family: which class formats a disk (by chip code and flash bus mark),
// the frame every Format follows, the settings page and the error-message slots that the engines
// leave on the flash, and the block pattern tests shared by several classes.
//
// An engine object belongs to one port worker. It works on its own copies of the process-wide
// setting values (taken when it is made) and stores only its engine-owned format-option bytes
// back into the process-wide record, in one step, when its Format ends.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <span>
#include <string>
#include <string_view>

#include "drive/drive_objects.h"
#include "drive/flash_id.h"
#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/setting_file.h"
#include "platform/clock.h"

namespace zql::engines {

// ---- class table and dispatch ----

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

// ---- the engine base ----

// The values an engine obeys: its own copies, handed down by the caller that runs it.
struct EngineSettings {
  drive::DriveSettings drive;
  settings::MpSettings mp;
  // Where the setting's file names belong (the CIS file of the identity records).
  std::filesystem::path programFolder;
  // Takes the engine-owned option bytes when a Format ends, so that the next disk starts from
  // them; none: they end with the engine.
  std::function<void(const settings::PreFormatOptions&)> storeEngineFields;
};
// An engine's values out of a loaded setting file.
EngineSettings MakeEngineSettings(const settings::LoadedSettings& loaded, const std::filesystem::path& programFolder);

class CEngine : public drive::CChipDrive {
 public:
  CEngine(uint32_t handle, EngineSettings engineSettings, std::string_view name);

  // The failure report: sets the code, logs the line and keeps the text in a free error slot of
  // the sorting table's block when a table was found; 1 when a slot was written.
  int SetFormatError(uint8_t code, std::string_view text);
  // A disk that stopped answering ends the Format with the no-answer code and its line, not with
  // a verdict on its flash drawn from commands that never reached it. False while it answers.
  bool EndedWithoutAnswer();
  // The verdict of a CE check that gave 0, by the code it left: shorted CEs, a flash read that
  // failed, a disk that stopped answering, or a stop.
  void FailCeCheck();

  // Step 1 of every Format: result 0, format-started flag in the own copy, ID13/ID14 taken over.
  void BeginFormat();
  // Hands the engine-owned option bytes of the own copy to the caller's store.
  void EndFormat();

  settings::PreFormatOptions& Options() { return settings.preFormat; }
  const settings::MpSettings& Mp() const { return mp; }

 protected:
  settings::MpSettings mp;
  std::filesystem::path programFolder;
  std::function<void(const settings::PreFormatOptions&)> storeEngineFields;
};

// Dispatches and runs one port's format on `handle`; the block counts and the result code are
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
PortFormatOutcome RunPortFormat(uint32_t handle, const PortHookup& hookup, const EngineSettings& engineSettings);

// An engine of a class, or nullptr for a class whose engine this build does not have.
std::unique_ptr<CEngine> MakeEngine(EngineClass engineClass, uint32_t handle, const EngineSettings& engineSettings);

// ---- settings page ----

inline constexpr size_t kPageDataBytes = 2048;
inline constexpr size_t kSettingsPageMpOffset = 512;
using PageData = std::array<uint8_t, kPageDataBytes>;

// The format options as they stand, 0xFF filler, then the first bytes of the setting record with
// its password fields emptied: the flash never carries a password in clear.
PageData BuildSettingsPage(const settings::PreFormatOptions& options, const settings::MpSettings& mp);

// ---- error-message slots ----

inline constexpr size_t kErrorSlots = 16;
inline constexpr size_t kErrorSlotBytes = 128;
inline constexpr uint32_t kErrorPage = 10;
inline constexpr uint32_t kErrorPageHalfMode = 11;

std::string ErrorSlotText(std::string_view version, const platform::LocalTime& when, int code, std::string_view text);
// Puts the text (cut to the slot, NUL-terminated) into the first free slot; false when all are used.
bool StoreErrorSlot(std::span<uint8_t, kPageDataBytes> page, std::string_view text);

// ---- block pattern tests ----

inline constexpr std::array<uint8_t, 8> kPatternSteps = {0x81, 0x2C, 0x68, 0x32, 0x09, 0x90, 0x27, 0xE4};
// Byte i = the running byte after step[i mod 8] was added to it, starting from `start`.
void FillPattern(std::span<uint8_t> buffer, uint8_t start);

inline constexpr uint32_t kPatternPageSlot = drive::kPageWithSpareBytes;
inline constexpr uint32_t kPatternPagesPerGroup = 8;
inline constexpr uint32_t kPatternBlockBytes = kPatternPageSlot * kPatternPagesPerGroup;
inline constexpr int kPatternBitLimit = 4;

// Which bytes of a 2560-byte page slot take part in the compare.
enum class SpareCompare {
  DataAndSpare,    // bytes 0-2111
  DataAndSpareTag, // data, and bytes 0-5 of each 16-byte spare group
};
// Adds the differing bits of one page slot to `errorBits`; false once the count passes the limit.
bool ComparePatternPage(const uint8_t* written, const uint8_t* read, SpareCompare mode, int& errorBits);

// Fail flags of a page-pair compare over the first 4224 bytes: even offsets lane A, odd lane B.
void ComparePatternPair(const uint8_t* written, const uint8_t* read, uint8_t* failedA, uint8_t* failedB);

// The block test bodies of the 0x7x and 0x8x classes.
int PatternTestBlock(drive::CChipDrive& drive, uint32_t address, SpareCompare mode);
void PatternTestBlockPair(drive::CChipDrive& drive, uint32_t addressA, uint32_t addressB, uint8_t* failedA,
                          uint8_t* failedB);

}  // namespace zql::engines
