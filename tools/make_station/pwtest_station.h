// Older disks as the line leaves them for the console tester pwtest: produced with the service
// tools' default password as password and hint, an empty FAT volume on the view a locked disk
// shows with the line's Key files on it, and one on the view it shows unlocked.
#pragma once
#include <filesystem>
#include <string>

namespace zql::tools {

// The station.ini keys a produced disk for the tester gets: its password and hint, both
// `[OemTools] DefaultPassword` of the build values.
std::string PwtestDiskKeys();

// Opens the station written in `folder` (which produces its disks), gives each disk but those
// with the write-protect switch on its two volumes and the files of `keyFolder` on the locked
// one, unlocking it with the default password for the second. False with `error` set.
bool PreparePwtestDisks(const std::filesystem::path& folder, const std::filesystem::path& keyFolder,
                        std::string* error);

}  // namespace zql::tools
