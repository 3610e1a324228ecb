// Controller code files carry their own checksum in their name: the four hexadecimal digits
// just before ".BIN" are the 16-bit sum of the file's bytes.
#pragma once
#include <filesystem>

namespace zql::settings {

// True when the 16-bit sum of the file's bytes equals the value in its name. A name without
// ".BIN" (exact case) carries the value 0. A name with fewer than four characters before ".BIN"
// carries no value and is refused, as is a file that cannot be read.
bool CheckIspCodeFile(const std::filesystem::path& path);

}  // namespace zql::settings
