// The station's configuration file ("CFG1.INI" in the program folder unless the command line
// names another): the keys read at start-up and the ones the program writes back. The keys that
// end up in the setting record are read by LoadMpSettingFile.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zql::mptool {

inline constexpr const char* kConfigFileName = "CFG1.INI";
inline constexpr const char* kActiveSettingFileName = "VKUSBMP.INI";

struct StationConfig {
  int32_t Setting_Mode = 0;       // start-up selection mode
  int32_t FontSize = 12;          // setting-information label; 20 by default in mode 5, 16 in mode 6
  uint32_t Color = 0x2010F0;      // its text colour
  bool EnableMouseSelect = false;
  std::string Log_Path = ".";     // as written, without a trailing backslash
  // Where the logs go: Log_Path inside the program folder, else the program folder itself.
  std::optional<std::filesystem::path> logFolder;
  // Why Log_Path was not taken (it leaves the program folder), for the operator; empty when it was.
  std::string logPathRefusal;
  std::string Path;               // folder of the setting files, as written; empty when absent
  // The folder Path names inside the program folder (nullopt when it points elsewhere); the
  // configuration file's own folder when Path is absent or empty.
  std::optional<std::filesystem::path> settingFolder;
  int32_t UseSensorKit = 1;
  int32_t RegCleanCycle = 1;
  bool LogHandler = false;
  bool SOUND_ENABLE = true;       // on unless the key says "0"
};

// A missing file gives every default.
StationConfig ReadStationConfig(const std::filesystem::path& configFile, const std::filesystem::path& programFolder);

// [OPERATOR] keys the program writes; false when the file cannot be written.
bool WriteDisksUnderTest(const std::filesystem::path& configFile, int disks);    // DUTs, at every Start
bool WriteCurrentSerial(const std::filesystem::path& configFile, uint32_t sn);   // CurrentSN, at the end of a run
bool WriteSoundEnable(const std::filesystem::path& configFile, bool on);         // SOUND_ENABLE "1" or "0"
bool WriteT1T2Function(const std::filesystem::path& configFile);                 // "T1/T2 Function" = "1"

}  // namespace zql::mptool
