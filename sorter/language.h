// The language file: captions and error texts by section and key, each with a built-in text
// that serves when the file, the key or the whole file is missing.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ini_file.h"

namespace zql::sorter {

inline constexpr size_t kLanguageTextMax = 99;
inline constexpr size_t kLanguageFileNameMax = 199;

class LanguageTexts {
 public:
  // Built-in texts only.
  LanguageTexts() = default;
  explicit LanguageTexts(platform::IniFile file) : file_(std::move(file)), loaded_(true) {}

  // The file's text (at most kLanguageTextMax characters), else the built-in one; "" for a key
  // that has neither.
  std::string Get(std::string_view section, std::string_view key) const;
  // The built-in text.
  static std::string BuiltIn(std::string_view section, std::string_view key);
  bool FromFile() const { return loaded_; }

 private:
  platform::IniFile file_;
  bool loaded_ = false;
};

// The file named by [LANGUAGE] FILE of the setting file, inside the program folder. Empty name,
// a name that leaves the folder (refused, `refused` hears it) or a file that cannot be read:
// built-in texts.
LanguageTexts LoadLanguage(const std::filesystem::path& programFolder, std::string_view name,
                           const std::function<void(const std::string&)>& refused = {});

// The language file the setting file names in [LANGUAGE] FILE (at most kLanguageFileNameMax
// characters), loaded as LoadLanguage does; a setting file that cannot be read names none.
LanguageTexts LoadLanguageOfSettingFile(const std::filesystem::path& programFolder,
                                        const std::filesystem::path& settingFile,
                                        const std::function<void(const std::string&)>& refused = {});

}  // namespace zql::sorter
