// An INI document kept line by line: sections and keys are matched without regard to case,
// CRLF and LF are both read, and writing a key keeps every other line, comment and the order.
// Values come back raw (trimmed of blanks); quoting and comment rules of a particular reader
// are applied on top of this by that reader. A leading UTF-8 byte-order mark, which editors put
// in front of a file saved as UTF-8, is no part of the first line; a file that had one keeps it
// when written back.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zql::platform {

bool EqualsNoCase(std::string_view a, std::string_view b);
std::string Trim(std::string_view s);

// A value is one line: a CR, LF or NUL from outside text would end it early or start a key of
// its own, so they are dropped. Every value written goes through it.
std::string OneLine(std::string_view text);

class IniFile {
 public:
  IniFile() = default;
  static IniFile Parse(std::string_view text);
  // nullopt when the file cannot be opened.
  static std::optional<IniFile> Load(const std::filesystem::path& path);

  bool HasSection(std::string_view section) const;
  // nullopt when the section or the key is absent; an empty value is a present key.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(std::string_view section) const;

  // Replaces the first occurrence of the key, or appends it to its section (created at the end).
  // A section or key that would change the file's structure (brackets, "=" in a key, a line end,
  // nothing at all) is refused: false, the document unchanged.
  bool Set(std::string_view section, std::string_view key, std::string_view value);
  bool RemoveKey(std::string_view section, std::string_view key);

  std::string Serialize() const;  // CRLF line ends
  // Replaces the file whole (see file_replace.h); `ownerOnly` as there.
  bool Save(const std::filesystem::path& path, bool ownerOnly = false) const;

 private:
  struct Line {
    std::string text;     // the line as read (without its end)
    std::string section;  // section header name when isSection
    std::string key;      // key when isKey
    std::string value;
    bool isSection = false;
    bool isKey = false;
  };
  // index of the header line of a section, or npos
  size_t FindSection(std::string_view section) const;
  std::vector<Line> lines_;
  bool byteOrderMark_ = false;
};

}  // namespace zql::platform
