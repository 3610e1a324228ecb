// Files the programs rewrite (configuration, counters, registrations) are replaced whole: the new
// contents go to a temporary name in the same folder, reach the disk, and are renamed over the
// old file. A crash or a power loss at any moment leaves either the old file or the new one,
// never a truncated mix.
#pragma once
#include <filesystem>
#include <string_view>

namespace zql::platform {

// False when the file cannot be written; the old file is then left as it was and no temporary
// file stays behind.
// `ownerOnly`: the file is readable and writable by its owner alone from the first byte on (a
// file holding a password in clear).
bool ReplaceFile(const std::filesystem::path& path, std::string_view bytes, bool ownerOnly = false);

}  // namespace zql::platform
