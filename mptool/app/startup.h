// The production program's start-up before its main window opens: the two bracketed paths of
// the command line, the configuration keys, and the selection mode that decides which chooser
// gives the setting file and which window layout follows.
//
// The choosers are dialogs of their own; the program plugs them in through SelectionDialogs.
// A mode whose chooser is not plugged in cannot start; modes without a chooser need none.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mptool/config_file.h"
#include "settings/setting_file.h"
#include "mptool/setting_record.h"

namespace zql::mptool {

inline constexpr size_t kCommandLinePathMax = 255;
inline constexpr size_t kStartupPnNoteMax = 79;

// "[config]" and, after it, "[setting]" anywhere in the command line. `named` when the first
// pair is complete; the setting path is then empty unless its own pair follows.
struct BracketedPaths {
  bool named = false;
  std::string configFile;
  std::string settingFile;
};
BracketedPaths ParseBracketedPaths(std::string_view commandLine);

// The two layouts of the main window.
enum class WindowLayout {
  Compact,     // template 102
  Automation,  // template 153: command line, modes 5, 6 and 7
};
inline constexpr int kCompactTemplate = 102;
inline constexpr int kAutomationTemplate = 153;

enum class SelectionDialogKind {
  None,             // the configuration file itself serves as the setting file
  SettingRecord,    // dialog 151, modes 1 and 2
  PackedSetting,    // dialog 152, mode 5
  SettingFileList,  // dialog 154, mode 6
  HandlerLink,      // dialog 155, mode 7
};

struct SettingModeEntry {
  SelectionDialogKind dialog = SelectionDialogKind::None;
  bool activeSettingFile = false;  // the chooser writes "VKUSBMP.INI" in the program folder
  WindowLayout layout = WindowLayout::Compact;
};
// The table of start-up modes: 1 and 2 setting records, 5 packed settings, 6 the setting-file
// list, 7 the handler link, any other none.
SettingModeEntry SettingModeStart(int settingMode);
inline constexpr int kRecordModeWithLabel = 2;   // mode 2: no clock, the label takes 1151
inline constexpr int kFirstAutomationMode = 5;

// What every chooser is given.
struct ChooserStart {
  std::filesystem::path programFolder;  // candidate files; receives the active setting file
  std::filesystem::path configFile;
  std::optional<std::filesystem::path> logFolder;
  int settingMode = 0;
  bool enableMouseSelect = false;
};

// The choosers, filled in by the program. Each gives the chosen setting, or nullopt when the
// operator cancelled (which ends the program).
struct SelectionDialogs {
  using Chooser = std::function<std::optional<SettingChoice>(const ChooserStart&)>;
  Chooser settingRecord;    // modes 1 and 2
  Chooser packedSetting;    // mode 5
  Chooser settingFileList;  // mode 6
  Chooser handlerLink;      // mode 7
};

struct StartupResult {
  bool proceed = false;      // false: the program ends without a main window
  std::string failure;       // why it does not proceed (empty for a cancelled chooser)
  settings::SettingFiles files;
  StationConfig config;
  int settingMode = 0;
  bool commandLineNamed = false;
  WindowLayout layout = WindowLayout::Compact;
  std::string PN;
  std::string Note;
  std::optional<std::filesystem::path> packedFile;  // mode 5: its counters go to [KRX Database]
  int useSensorKit = 1;
};

// Start-up steps up to the main window: batch texts emptied, command line, configuration keys,
// log folder made, chooser by mode. Sets the process's setting files when it proceeds.
StartupResult RunStartup(std::string_view commandLine, const std::filesystem::path& programFolder,
                         const SelectionDialogs& dialogs);

}  // namespace zql::mptool
