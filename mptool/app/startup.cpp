/*
 * Turns the command line and the station's configuration into what the main window needs: the
 * files to use, the layout and the chosen setting. A command line that names a configuration
 * bypasses the choosers; otherwise the mode read from the configuration picks at most one.
 * RunStartup settles the configuration path first, because the mode, the log folder and the
 * sensor-kit value are read from it. The process-wide setting files are set last, so a cancelled
 * or missing chooser leaves them as they were.
 */
#include "mptool/app/startup.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "mptool/handler_link.h"
#include "mptool/app/program_settings.h"
#include "platform/file_replace.h"

namespace zql::mptool {

namespace fs = std::filesystem;

namespace {

// A path of the command line in this system's form.
std::string CommandLinePath(std::string_view text) {
  // A path longer than 255 characters loses its tail; a shorter one passes whole. Backslashes must
  // go because std::filesystem takes them for ordinary characters on POSIX systems, where
  // "ini\SET.INI" would be one file name.
  std::string path(text.substr(0, kCommandLinePathMax));
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

// From "tool [a\b.ini] x [c.ini]" this takes "a/b.ini" and "c.ini". In "[a.ini] [c.ini" the second
// pair never closes, so `named` is true and the setting path stays empty. "[]" also counts as
// named, with an empty configuration path.
BracketedPaths ParseBracketedPaths(std::string_view commandLine) {
  BracketedPaths paths;
  size_t open = commandLine.find('[');
  if (open == std::string_view::npos) return paths;
  // The closing bracket is looked for after the opening one: a "]" before it closes nothing.
  size_t close = commandLine.find(']', open + 1);
  if (close == std::string_view::npos) return paths;
  paths.named = true;
  paths.configFile = CommandLinePath(commandLine.substr(open + 1, close - open - 1));
  size_t open2 = commandLine.find('[', close + 1);
  if (open2 == std::string_view::npos) return paths;
  size_t close2 = commandLine.find(']', open2 + 1);
  if (close2 == std::string_view::npos) return paths;
  paths.settingFile = CommandLinePath(commandLine.substr(open2 + 1, close2 - open2 - 1));
  return paths;
}

// Modes 1, 2 and 5 use the fixed file in the program folder, 6 and 7 the path the chooser returns.
// Any other number, such as 0, 3 or 4, opens no dialog.
SettingModeEntry SettingModeStart(int settingMode) {
  switch (settingMode) {
    case 1:
    case 2:
      return {SelectionDialogKind::SettingRecord, true, WindowLayout::Compact};
    case 5:
      return {SelectionDialogKind::PackedSetting, true, WindowLayout::Automation};
    case 6:
      return {SelectionDialogKind::SettingFileList, false, WindowLayout::Automation};
    case 7:
      return {SelectionDialogKind::HandlerLink, false, WindowLayout::Automation};
    default:
      return {SelectionDialogKind::None, false, WindowLayout::Compact};
  }
}

StartupResult RunStartup(std::string_view commandLine, const fs::path& programFolder,
                         const SelectionDialogs& dialogs) {
  StartupResult r;
  r.files.programFolder = programFolder;

  BracketedPaths named = ParseBracketedPaths(commandLine);
  if (named.named) {
    r.commandLineNamed = true;
    r.files.configFile = named.configFile;
    r.files.settingFile = named.settingFile;
    if (!named.settingFile.empty()) {
      r.PN = settings::ReadIniString("OEM", "PN", static_cast<int>(kStartupPnNoteMax), r.files.settingFile, false);
      r.Note = settings::ReadIniString("OEM", "Note", static_cast<int>(kStartupPnNoteMax), r.files.settingFile, false);
    }
    r.layout = WindowLayout::Automation;
  } else {
    r.files.configFile = programFolder / kConfigFileName;
    r.files.settingFile = r.files.configFile;
  }

  r.config = ReadStationConfig(r.files.configFile, programFolder);
  r.settingMode = r.config.Setting_Mode;
  r.useSensorKit = r.config.UseSensorKit;
  if (r.config.logFolder) {
    std::error_code ec;
    fs::create_directories(*r.config.logFolder, ec);
  }
  // A run killed while it rewrote a file (the configuration, the day counters, a summary) left
  // its temporary copy there; those of writers still running stay.
  std::vector<fs::path> folders{programFolder, r.files.configFile.parent_path()};
  if (r.config.logFolder) folders.push_back(*r.config.logFolder);
  std::vector<fs::path> cleaned;
  for (const fs::path& folder : folders) {
    // Without a named configuration its parent is the program folder, which would be swept twice.
    // A bare file name has an empty parent path, skipped here too.
    if (folder.empty() || std::find(cleaned.begin(), cleaned.end(), folder) != cleaned.end()) continue;
    cleaned.push_back(folder);
    for (const fs::path& stale : platform::RemoveStaleReplacements(folder)) {
      ProgramLogLine("Removed " + stale.string() + ", left by a writer that ended before it was done");
    }
  }

  if (!r.commandLineNamed) {
    const SettingModeEntry entry = SettingModeStart(r.settingMode);
    r.layout = entry.layout;
    const ChooserStart place{programFolder, r.files.configFile, r.config.logFolder, r.settingMode,
                             r.config.EnableMouseSelect};
    std::optional<SettingChoice> choice;
    bool plugged = true;
    switch (entry.dialog) {
      case SelectionDialogKind::None:
        break;
      case SelectionDialogKind::SettingRecord:
        // Calling an empty std::function throws, so the slot is tested first. `plugged` also keeps
        // a missing chooser apart from a cancelled one, since both leave `choice` empty.
        plugged = static_cast<bool>(dialogs.settingRecord);
        if (plugged) choice = dialogs.settingRecord(place);
        break;
      case SelectionDialogKind::PackedSetting:
        plugged = static_cast<bool>(dialogs.packedSetting);
        if (plugged) choice = dialogs.packedSetting(place);
        // Mode 5 replaces the UseSensorKit value read from the configuration, whatever the chooser
        // returns.
        r.useSensorKit = 2;
        break;
      case SelectionDialogKind::SettingFileList:
        plugged = static_cast<bool>(dialogs.settingFileList);
        if (plugged) choice = dialogs.settingFileList(place);
        break;
      case SelectionDialogKind::HandlerLink:
        plugged = static_cast<bool>(dialogs.handlerLink);
        if (plugged) choice = dialogs.handlerLink(place);
        break;
    }
    if (!plugged) {
      r.failure = "This program has no chooser for Setting_Mode " + std::to_string(r.settingMode);
      return r;
    }
    // Modes without a dialog also leave `choice` empty, so the test for a cancelled chooser must
    // not reach them, or they could not start.
    if (entry.dialog != SelectionDialogKind::None) {
      if (!choice) return r;  // cancelled: the program ends
      r.PN = choice->PN.substr(0, kChoiceTextMax);
      r.Note = choice->Note.substr(0, kChoiceTextMax);
      if (entry.activeSettingFile) {
        r.files.settingFile = programFolder / kActiveSettingFileName;
      } else {
        r.files.settingFile = choice->settingFile;
      }
      if (!choice->packedFile.empty()) r.packedFile = choice->packedFile;
    }
  }

  SetSettingFiles(r.files);
  r.proceed = true;
  return r;
}

}  // namespace zql::mptool
