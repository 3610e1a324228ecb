// Profile files: the INI reading and writing the programs were written against. A key is read
// as a text (with a default and a length limit) or as an integer (with a default); a file that
// cannot be opened reads as if every key were absent. Writing a key keeps every other line.
// File names are found without regard to case inside their folder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ini_file.h"

namespace zql::platform {

// An integer as the profile reader takes it: an optional minus sign and decimal digits, or
// "0x" followed by hexadecimal digits; reading stops at the first character that is not part of
// the number ("1;" gives 1) and no digits give 0. Wraps to 32 bits.
int32_t ParseProfileInteger(std::string_view text);

// One profile file read once, for many look-ups.
class Profile {
 public:
  Profile() = default;
  explicit Profile(IniFile ini) : ini_(std::move(ini)) {}
  // nullopt when the file cannot be opened.
  static std::optional<Profile> Open(const std::filesystem::path& path);

  // The value as the reader sees it (blanks around it and one pair of enclosing double quotes
  // removed); nullopt when the section or the key is absent.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  // At most maxChars characters; the default when the key is absent.
  std::string GetString(std::string_view section, std::string_view key, std::string_view fallback,
                        size_t maxChars) const;
  // The default when the key is absent or its value is empty.
  int32_t GetInt(std::string_view section, std::string_view key, int32_t fallback) const;

  const IniFile& Ini() const { return ini_; }

 private:
  IniFile ini_;
};

std::string ReadProfileString(std::string_view section, std::string_view key, std::string_view fallback,
                              size_t maxChars, const std::filesystem::path& path);
int32_t ReadProfileInt(std::string_view section, std::string_view key, int32_t fallback,
                       const std::filesystem::path& path);
// Sets the key (creating the file, the section or the key as needed) and writes the file with
// CRLF line ends, replacing the file whole; false when it cannot be written or the section or key
// would change the file's structure.
bool WriteProfileString(std::string_view section, std::string_view key, std::string_view value,
                        const std::filesystem::path& path);

}  // namespace zql::platform
