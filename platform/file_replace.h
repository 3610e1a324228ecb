// Files the programs rewrite (configuration, counters, registrations) are replaced whole: the new
// contents go to a temporary name in the same folder, reach the disk, and are renamed over the
// old file. A crash or a power loss at any moment leaves either the old file or the new one,
// never a truncated mix.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zql::platform {

// False when the file cannot be written; the old file is then left as it was and no temporary
// file stays behind.
// `ownerOnly`: the file is readable and writable by its owner alone from the first byte on (a
// file holding a password in clear).
bool ReplaceFile(const std::filesystem::path& path, std::string_view bytes, bool ownerOnly = false);

// The temporary name ReplaceFile writes `path` under: "<name>.<pid>-<n>.tmp" beside it.
std::filesystem::path ReplacementName(const std::filesystem::path& path, long pid, unsigned sequence);
// The writer's process id of a temporary name of that form; nullopt for any other name.
std::optional<long> ReplacementWriter(const std::string& fileName);

// Whether the process is still there (one of another user counts as there).
using ProcessAlive = bool (*)(long pid);
bool ProcessIsAlive(long pid);

// A writer killed between its write and its rename leaves its temporary file for good. Removes,
// in `folder` only, the temporary files of that form whose writer has ended; another process's
// file while it runs, and every other file, stay. Returns the names removed.
std::vector<std::filesystem::path> RemoveStaleReplacements(const std::filesystem::path& folder,
                                                           ProcessAlive alive = ProcessIsAlive);

}  // namespace zql::platform
