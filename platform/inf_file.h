// The setup-file (INF) view of an INI file: sections of lines, each line a key and a list of
// comma-separated fields. Double quotes around a field are removed (a quoted field keeps its
// blanks, commas and semicolons); outside quotes a ";" ends the line. Sections and keys are
// matched without regard to case. File names are found without regard to case in their folder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini_file.h"

namespace zql::platform {

// The fields of a value text as the setup-file reader splits it.
std::vector<std::string> SplitInfFields(std::string_view value);

class InfFile {
 public:
  // The longest text a string field is read into.
  static constexpr size_t kMaxTextField = 80;

  InfFile() = default;
  explicit InfFile(IniFile ini) : ini_(std::move(ini)) {}
  static InfFile Parse(std::string_view text) { return InfFile(IniFile::Parse(text)); }
  // nullopt when the file cannot be opened.
  static std::optional<InfFile> Open(const std::filesystem::path& path);

  bool HasKey(std::string_view section, std::string_view key) const;
  // The fields of the first line with the key; nullopt when it is absent.
  std::optional<std::vector<std::string>> FindLine(std::string_view section, std::string_view key) const;
  // Field `index` (1 = the first after the equals sign) as an integer, with the syntax of the
  // profile reader; nullopt when the key or the field is absent.
  std::optional<int32_t> GetIntField(std::string_view section, std::string_view key, size_t index = 1) const;
  // Field `index` as a text of at most maxChars characters; nullopt when the key or the field is absent.
  std::optional<std::string> GetStringField(std::string_view section, std::string_view key, size_t index = 1,
                                            size_t maxChars = kMaxTextField) const;

 private:
  IniFile ini_;
};

}  // namespace zql::platform
