// The base of the chip-variant engines: the frame every Format follows, and the settings page and
// the error-message slots that the engines leave on the flash.
//
// An engine object belongs to one port worker. It works on its own copies of the setting values
// its caller hands it and gives only its engine-owned format-option bytes back, in one step,
// through the store function of its caller (if any) when its Format ends.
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
  // The setting's values beside its records ([VEXARO], [ISP] and the like).
  settings::SettingValues values;
  // The active setting file, whose first bytes some engines keep on the flash; empty: none.
  std::filesystem::path settingFile;
};
// An engine's values out of a loaded setting file.
EngineSettings MakeEngineSettings(const settings::LoadedSettings& loaded, const std::filesystem::path& programFolder);

class CEngine : public drive::CChipDrive {
 public:
  CEngine(drive::DiskLink disk, EngineSettings engineSettings, std::string_view name);

  // The failure report: sets the code, logs the line and keeps the text in a free error slot of
  // the sorting table's block when a table was found; 1 when a slot was written.
  virtual int SetFormatError(uint8_t code, std::string_view text);
  // The failure report that writes nothing to the flash: the code, then the line.
  void ReportFormatError(uint8_t code, std::string_view text);
  // A disk that stopped answering ends the Format with the no-answer code and its line, not with
  // a verdict on its flash drawn from commands that never reached it. False while it answers.
  bool EndedWithoutAnswer();
  // The card information of the setting, written between two controller resets: false, with the
  // pre-format code unless the disk stopped answering, when it was not written.
  bool WriteCisBetweenResets();
  // The verdict of a CE check that gave 0, by the code it left: shorted CEs, a flash write or
  // read that failed, a disk that stopped answering, or a stop.
  void FailCeCheck();
  // True when the code a failed CE check left names CEs that answer for each other; the other
  // verdicts are no finding on the CEs and are reported by FailCeCheck.
  bool CeCheckFoundShortedCes() const;
  // The scan's figures as the port takes them: every block, and those the scan found bad.
  void TakeScanCounts();

  // Step 1 of every Format: result 0, format-started flag in the own copy, ID13/ID14 taken over.
  void BeginFormat();
  // Hands the engine-owned option bytes of the own copy to the caller's store.
  void EndFormat();

  settings::PreFormatOptions& Options() { return settings.preFormat; }
  // The port's identification block as it was read for the dispatch; engines that fall back on
  // it keep a copy.
  virtual void TakePortFlashIdBlock(std::span<const uint8_t, drive::kFlashIdBlockSize> /*block*/) {}
  // The page of the sorting table's block that keeps the error messages.
  virtual uint32_t ErrorMessagePage() const;
  const settings::MpSettings& Mp() const { return mp; }

 protected:
  // The geometry of the controller's flash type on every CE its RAM counts (`ceCountByte` + 1, at
  // most the drive's CEs); a type of no blocks is unknown, logged and refused.
  bool TakeFlashTypeGeometry(uint16_t blocksPerCeOfType, uint16_t pages, bool planeOption, uint8_t ceCountByte);
  settings::MpSettings mp;
  std::filesystem::path programFolder;
  std::function<void(const settings::PreFormatOptions&)> storeEngineFields;
  settings::SettingValues values;
  std::filesystem::path settingFile;
};

// The flash type in the controller RAM is the low seven bits of its byte.
inline constexpr uint8_t kFlashTypeMask = 0x7F;
// Where the controllers from 0x5x on keep the mode, the CE count (CEs - 1) and the flash type in
// their RAM's parameter window.
inline constexpr size_t kRamModeByte = 400;
inline constexpr size_t kRamCeCountByte = 401;
inline constexpr size_t kRamFlashTypeByte = 402;
// The same three bytes in the parameter window of the 0x3x and 0x4x controllers.
inline constexpr size_t kRam3xByte16 = 16;
inline constexpr size_t kRam3xCeCountByte = 17;
inline constexpr size_t kRam3xFlashTypeByte = 18;
// The flash access mode the Formats of the 0x3x-0x5x controllers set.
inline constexpr uint8_t kAccessMode871 = 3;
// The byte that closes the spare tag of a system-area page.
inline constexpr uint8_t kSystemTagMark = 0xF0;

// ---- settings page ----

inline constexpr size_t kPageDataBytes = 2048;
// A page is addressed in 512-byte sectors; the sector count of a page as the commands take it.
inline constexpr uint32_t kSectorsPerPage = 4;
inline constexpr uint8_t kSectorsOfPage = kSectorsPerPage;
// What an erased flash byte reads, and the filler of a page not yet written.
inline constexpr uint8_t kErasedByte = 0xFF;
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

}  // namespace zql::engines
