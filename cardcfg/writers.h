// The two files the editor writes, line by line, and their saving. The production program obeys
// these files, so a value that would read back as something else (a line end that starts a new
// key, a path outside the program's folder, a path the loader would cut) is refused with a
// message naming the field, and nothing is written.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "cardcfg/forms.h"

namespace zql::cardcfg {

// The loader keeps at most this many characters of a copy folder or an image file path.
inline constexpr size_t kSettingPathMax = 120;

// A file's text, or why it cannot be written (then `text` is empty).
struct FileText {
  std::string text;
  std::string error;
  bool ok() const { return error.empty(); }
};

// The station's configuration file of Form3.
FileText MainConfigText(const MainConfigForm& form);
// A setting file of Form2, to be saved in `saveFolder`: the copy folder and the ISO file are
// written as paths inside it, the way the production program reads them inside its own folder.
FileText SettingFileText(const SettingForm& form, const std::filesystem::path& saveFolder);

// `chosen` (absolute, or relative to `saveFolder`; "\" or "/" between parts) as the path the
// setting file names it by: inside `saveFolder`, "\" between parts, "." for the folder itself.
// Empty with `error` set when it lies outside, carries a drive letter, or would not read back
// whole (too long, ";" or a double quote, blanks at its ends, a line end).
std::string PathInSaveFolder(std::string_view chosen, const std::filesystem::path& saveFolder,
                             std::string_view field, std::string* error);

// The save dialogs' default extension: a name without one gets ".ini".
std::filesystem::path WithIniExtension(const std::filesystem::path& chosen);
// Where a save to `chosen` goes: a file of the folder whose name differs only in case is
// replaced rather than joined by a second one.
std::filesystem::path SaveTarget(const std::filesystem::path& chosen);
// Writes `text` to SaveTarget(chosen) through a temporary file renamed when complete. Empty on
// success, else the message (the old file, if any, is left as it was and nothing else stays).
std::string SaveFile(const std::filesystem::path& chosen, std::string_view text);

}  // namespace zql::cardcfg
