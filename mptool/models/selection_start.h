// What start-up hands every setting chooser, and what a chooser reads from the configuration
// file itself.
#pragma once
#include <filesystem>
#include <optional>

#include "mptool/config_file.h"
#include "mptool/packed_setting.h"
#include "mptool/setting_record.h"
#include "platform/paths.h"

namespace zql::mptool {

struct SelectionStart {
  std::filesystem::path programFolder;  // the current folder: records, packs, the active setting file
  std::filesystem::path configFile;     // the station's configuration file
  int settingMode = 0;                  // Setting_Mode: the record list's colouring
  bool enableMouseSelect = false;       // EnableMouseSelect, for the setting-file list
  // The build's keys unless given (tests give the keys their fixtures were made with).
  std::optional<RecordKey> recordKey;
  std::optional<PackageKeys> packageKeys;
};

struct SelectionContext {
  StationConfig config;
  SelectionPlace place;  // program folder and log folder
  // Where the supervisor password of the choosers is kept: "CFG1.ini" of the setting folder
  // ([INI] Path); the configuration file itself when no setting folder is configured.
  std::filesystem::path supervisorFile;
};

inline SelectionContext ReadSelectionContext(const SelectionStart& start) {
  SelectionContext c;
  c.config = ReadStationConfig(start.configFile, start.programFolder);
  c.place = {start.programFolder, c.config.logFolder};
  c.supervisorFile = !c.config.Path.empty() && c.config.settingFolder
                         ? platform::FindFileNoCase(*c.config.settingFolder / kConfigFileName)
                         : start.configFile;
  return c;
}

}  // namespace zql::mptool
