// File names from settings, peers and command lines were written for a file system that
// ignores case and separates folders with "\". These helpers find such names here.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace zql::platform {

// The entry of the path's folder whose name equals the path's file name without regard to
// case. The path as given when it exists as written or when no entry matches (so that a file
// about to be created keeps the name it was given).
std::filesystem::path FindFileNoCase(const std::filesystem::path& path);

// A path written in the other system's form ("ISP_CODE\9930_3F2A.BIN") made into a path inside
// `folder`: "\" and "/" both separate, each component is found without regard to case, "." and
// ".." are resolved. Nothing (nullopt) for an empty text, a drive-letter prefix ("C:"), a rooted
// path ("\x", "\\server\share") or a ".." that climbs out of `folder`.
std::optional<std::filesystem::path> PathInFolder(const std::filesystem::path& folder, std::string_view foreign);

}  // namespace zql::platform
