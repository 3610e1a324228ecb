// The process-wide settings of the production tool: loaded by the main window before any port
// runs, then read by the ports, the engines and the drive library.
#pragma once
#include <memory>

#include "mptool/setting_file.h"

namespace zql::mptool {

// The file names in use: set at start-up and by the handler link.
void SetSettingFiles(const SettingFiles& files);
SettingFiles CurrentSettingFiles();

// Where the load shows its message boxes (none installed: they are dropped).
void SetSettingNotices(std::shared_ptr<SettingNotices> notices);

// Loads the current setting file and the configuration keys. False only when the setting file
// cannot be opened. Window thread, while no port runs.
bool LoadMpSettingFile();

// Read-only views for the ports, the engines and the drive library.
const MpSettings& Settings();
const SettingValues& LoadedValues();
// The window's own changes (configuration dialog, disks under test, sound box): window thread,
// while no port runs.
MpSettings& EditSettings();

// The format options change under running engines (each stores its engine fields back), so they
// are only handed out as a copy.
PreFormatOptions CopyPreFormatOptions();
// The configuration dialog's edited copy replaces the format options (window thread, while no
// port runs).
void ReplacePreFormatOptions(const PreFormatOptions& edited);
// Takes over the engine fields of an engine's copy, in one step.
void StoreEngineFields(const PreFormatOptions& engineCopy);

}  // namespace zql::mptool
