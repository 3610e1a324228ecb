/*
 * Reads the station's INI file into a StationConfig and writes single [OPERATOR] keys back.
 * ReadStationConfig replaces absent keys with defaults, resolves the log and setting folders
 * against the program folder, and hands the same parsed file to ReadSocketNames. The socket
 * section is taken whole or refused whole, with a reason for the operator. The write functions
 * each change one key directly in the file, so a StationConfig read earlier does not follow them.
 */
#include "mptool/config_file.h"

#include <algorithm>

#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text_format.h"
#include "platform/usb_topology.h"

namespace zql::mptool {

namespace {
constexpr size_t kLogPathMax = 249;
constexpr size_t kPathMax = 255;

// A port path as the topology writes it ("1-2.3"), and nothing else: no blanks, no leading zero,
// at every step up to the root hub.
bool IsPortPath(const std::string& text) {
  // Each round splits off the last port and moves on to the hub above it, until that hub is a root
  // hub. For "1-2.3" port 3 goes first, then port 2.
  std::string path = text;
  while (true) {
    const auto at = platform::ParentHubPort(path);
    // The parts are joined again and compared with the text, so a spelling the parser would
    // tolerate but the topology would not write is refused.
    if (!at || platform::ChildPortPath(at->hubName, at->port) != path) return false;
    if (platform::RootHubBus(at->hubName)) return platform::RootHubName(*platform::RootHubBus(at->hubName)) == at->hubName;
    path = at->hubName;
  }
}
}  // namespace

SocketNames ReadSocketNames(const platform::IniFile& config) {
  SocketNames names;
  // Here paths stays nullopt, and the hub tree numbers the sockets. A refusal instead sets sixteen
  // empty paths, so no socket has a port; callers must keep the two apart.
  if (!config.HasSection(kSocketsSection)) return names;
  const platform::Profile profile(config);
  SocketPaths paths;
  auto refuse = [&](const std::string& why) {
    names.paths = SocketPaths{};
    names.refusal = FormatText("[%s] of the configuration is not used, so no disk has a socket: %s",
                               {kSocketsSection, why});
    return names;
  };
  const std::vector<std::string> keys = config.Keys(kSocketsSection);
  if (keys.empty()) return refuse("it names no socket");
  for (const std::string& key : keys) {
    const auto number = platform::TopologyNumber(key);
    if (!number || *number < 1 || *number > kStationSockets) {
      return refuse(FormatText("\"%s\" is no socket number from 1 to %d", {key, static_cast<int>(kStationSockets)}));
    }
    std::string& path = paths[*number - 1];
    // A filled entry marks a socket already named, for instance by a repeated key.
    if (!path.empty()) return refuse(FormatText("socket %d is named twice", {static_cast<int>(*number)}));
    const std::string value = profile.Find(kSocketsSection, key).value_or("");
    if (!IsPortPath(value)) {
      return refuse(FormatText("socket %d: \"%s\" is no USB port path (1-2.3)", {static_cast<int>(*number), value}));
    }
    // The current entry is still empty at this point, so a match can only come from another
    // socket. Storing the path before this search would make each port collide with itself.
    if (std::find(paths.begin(), paths.end(), value) != paths.end()) {
      return refuse(FormatText("port %s is named for two sockets", {value}));
    }
    path = value;
  }
  // The result is published only after every key has passed, so a caller never sees a half-read
  // section.
  names.paths = paths;
  return names;
}

StationConfig ReadStationConfig(const std::filesystem::path& configFile, const std::filesystem::path& programFolder) {
  // A file that cannot be opened becomes an empty profile, and the reads below then yield their
  // defaults.
  const platform::Profile cfg = platform::Profile::Open(configFile).value_or(platform::Profile());
  StationConfig c;
  c.Setting_Mode = cfg.GetInt("INI", "Setting_Mode", 0);
  // Setting_Mode must be read first, because it picks the default size: 20 in mode 5, 16 in mode
  // 6, otherwise 12.
  c.FontSize = cfg.GetInt("INI", "FontSize", c.Setting_Mode == 5 ? 20 : c.Setting_Mode == 6 ? 16 : 12);
  c.Color = static_cast<uint32_t>(cfg.GetInt("INI", "Color", 0x2010F0));
  c.EnableMouseSelect = cfg.GetInt("INI", "EnableMouseSelect", 0) != 0;
  c.Log_Path = cfg.GetString("INI", "Log_Path", ".", kLogPathMax);
  // "logs\" becomes "logs", but "C:\" keeps its backslash, since "C:" alone means the current
  // folder of that drive.
  if (c.Log_Path.size() >= 2 && c.Log_Path.back() == '\\' && c.Log_Path[c.Log_Path.size() - 2] != ':') {
    c.Log_Path.pop_back();
  }
  c.logFolder = platform::PathInFolder(programFolder, c.Log_Path);
  if (!c.logFolder) {
    // Refused (a drive, a rooted path, a climb out of the folder): the logs still go somewhere,
    // the default folder, and the operator is told where; none at all was a silent loss.
    c.logFolder = programFolder;
    if (!c.Log_Path.empty()) {
      c.logPathRefusal = "Log_Path [" + c.Log_Path + "] lies outside the program folder: the logs go to " +
                         programFolder.string();
    }
  }
  c.Path = cfg.GetString("INI", "Path", "", kPathMax);
  // Without a folder of its own the station keeps its setting files beside its configuration.
  if (c.Path.empty()) {
    // A configuration file given as a bare name has an empty parent path; the program folder
    // stands in for it.
    c.settingFolder = configFile.parent_path().empty() ? programFolder : configFile.parent_path();
  } else {
    // Unlike the log folder this has no fallback: a Path leading outside leaves nullopt for the
    // caller to handle.
    c.settingFolder = platform::PathInFolder(programFolder, c.Path);
  }
  c.UseSensorKit = cfg.GetInt("ARCHAISM", "UseSensorKit", 1);
  c.RegCleanCycle = cfg.GetInt("ARCHAISM", "RegCleanCycle", 1);
  c.LogHandler = cfg.GetInt("OPERATOR", "LogHandler", 0) != 0;
  // An absent key is nullopt, which compares unequal to "0", so sound stays on. Only the exact
  // text "0" turns it off.
  c.SOUND_ENABLE = cfg.Find("OPERATOR", "SOUND_ENABLE") != "0";
  c.sockets = ReadSocketNames(cfg.Ini());
  return c;
}

bool WriteDisksUnderTest(const std::filesystem::path& configFile, int disks) {
  return platform::WriteProfileString("OPERATOR", "DUTs", std::to_string(disks), configFile);
}

bool WriteCurrentSerial(const std::filesystem::path& configFile, uint32_t sn) {
  return platform::WriteProfileString("OPERATOR", "CurrentSN", std::to_string(sn), configFile);
}

bool WriteSoundEnable(const std::filesystem::path& configFile, bool on) {
  return platform::WriteProfileString("OPERATOR", "SOUND_ENABLE", on ? "1" : "0", configFile);
}

bool WriteT1T2Function(const std::filesystem::path& configFile) {
  return platform::WriteProfileString("OPERATOR", "T1/T2 Function", "1", configFile);
}

}  // namespace zql::mptool
