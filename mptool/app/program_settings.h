// The program's own settings: loaded by the main window before any port runs, kept for the
// program's lifetime; each run takes a copy at its Start, which is all its ports read.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "settings/setting_file.h"

namespace zql::mptool {

// The file names in use: set at start-up and by the handler link.
void SetSettingFiles(const settings::SettingFiles& files);
settings::SettingFiles CurrentSettingFiles();

// The program's log: a line of what it did on its own (a value it did not take as written, a
// part of the station it runs without), to the standard error stream, which the station keeps.
// Tests put a recorder in its place (nullptr: the stream again).
void ProgramLogLine(const std::string& text);
void SetProgramLog(std::function<void(const std::string&)> sink);

// Where the load shows its message boxes (none installed: they are dropped).
void SetSettingNotices(std::shared_ptr<settings::SettingNotices> notices);

// Loads the current setting file and the configuration keys. False only when the setting file
// cannot be opened. Window thread, while no port runs.
bool LoadMpSettingFile();

// Read-only views for the program's window and run control (window thread).
const settings::MpSettings& Settings();
const settings::SettingValues& LoadedValues();
// The window's own changes (configuration dialog, disks under test, sound box): window thread,
// while no port runs.
settings::MpSettings& EditSettings();

// A copy of everything the load gave, the format options as they stand now.
settings::LoadedSettings CopyLoadedSettings();

// The format options change under running engines (each stores its engine fields back), so they
// are only handed out as a copy.
settings::PreFormatOptions CopyPreFormatOptions();
// The configuration dialog's edited copy replaces the format options (window thread, while no
// port runs).
void ReplacePreFormatOptions(const settings::PreFormatOptions& edited);
// Takes over the engine fields of an engine's copy, in one step.
void StoreEngineFields(const settings::PreFormatOptions& engineCopy);

}  // namespace zql::mptool
