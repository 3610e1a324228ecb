// The station's configuration file ("CFG1.INI" in the program folder unless the command line
// names another): the keys read at start-up and the ones the program writes back. The keys that
// end up in the setting record are read by LoadMpSettingFile.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/ini_file.h"

namespace zql::mptool {

inline constexpr const char* kConfigFileName = "CFG1.INI";
inline constexpr const char* kActiveSettingFileName = "VKUSBMP.INI";

// [Sockets]: for a station whose boxes the hub tree does not number as they are labelled, the
// port path each socket stands for, by the socket's number as the port boxes count (1 to 16):
//   [Sockets]
//   1 = 1-1.4.1
//   2 = 1-1.4.2
// A socket the section does not name has no port; without the section the hub tree numbers them.
inline constexpr const char* kSocketsSection = "Sockets";
inline constexpr size_t kStationSockets = 16;
using SocketPaths = std::array<std::string, kStationSockets>;
struct SocketNames {
  // The sockets as named; nullopt when the file has no such section.
  std::optional<SocketPaths> paths;
  // Why the section was refused, for the operator; empty when it was taken. A refused section
  // names no socket at all: a disk is never laid in a socket the station may not mean.
  std::string refusal;
};
SocketNames ReadSocketNames(const platform::IniFile& config);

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
  SocketNames sockets;
};

// A missing file gives every default.
StationConfig ReadStationConfig(const std::filesystem::path& configFile, const std::filesystem::path& programFolder);

// [OPERATOR] keys the program writes; false when the file cannot be written.
bool WriteDisksUnderTest(const std::filesystem::path& configFile, int disks);    // DUTs, at every Start
bool WriteCurrentSerial(const std::filesystem::path& configFile, uint32_t sn);   // CurrentSN, at the end of a run
bool WriteSoundEnable(const std::filesystem::path& configFile, bool on);         // SOUND_ENABLE "1" or "0"
bool WriteT1T2Function(const std::filesystem::path& configFile);                 // "T1/T2 Function" = "1"

}  // namespace zql::mptool
