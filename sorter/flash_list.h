// The flash list "FlashList9930.INI": one flash chip a line, "name,CE,n,ID,D<type>,MP<ddd>,a,b,c,d,e".
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zql::sorter {

inline constexpr size_t kFlashListLineMax = 199;
inline constexpr size_t kForcedLineMax = 200;
inline constexpr size_t kFlashListIdMax = 10;
// Automatic matching compares no more than this many id bytes.
inline constexpr size_t kFlashListMatchBytes = 7;
// The saver writes FlashID as the list line cut this many characters after the name's comma,
// from the third of them on; the reader takes it back at that length.
inline constexpr size_t kFlashIdCutLength = 49;
inline constexpr size_t kFlashIdTextMax = kFlashIdCutLength - 2;
inline constexpr size_t kFlashNameMax = 39;

struct FlashListEntry {
  std::string name;
  int ceCount = 0;  // 0: any count; not offered for selection
  int idCount = 0;  // 0: the line never matches
  std::array<uint8_t, kFlashListIdMax> id{};
  int type = 0;
  std::array<int, 3> mpDigits{};  // each character minus '0'
  int a = 0, b = 0, c = 0, d = 0, e = 0;
};

// One line; nullopt for a line without a comma or one whose CE, count or id cannot be read
// (a missing tail leaves its values 0).
std::optional<FlashListEntry> ParseFlashListLine(std::string_view line);

// Every readable line of the text, in order; `skipped` hears of each line with a comma that
// cannot be read.
std::vector<FlashListEntry> ParseFlashList(std::string_view text,
                                           const std::function<void(std::string_view)>& skipped = {});
// nullopt when the file cannot be opened.
std::optional<std::vector<FlashListEntry>> ReadFlashList(const std::filesystem::path& path,
                                                         const std::function<void(std::string_view)>& skipped = {});

// The raw lines of the list text as the reader takes them (at most kFlashListLineMax characters,
// line ends removed).
std::vector<std::string> FlashListLines(std::string_view text);

// The index-th line (1-based) whose CE field is not 0, whole, cut to kForcedLineMax characters;
// nullopt when the list cannot be opened or has fewer such lines.
std::optional<std::string> ReadFlashListEntry(const std::filesystem::path& path, int index);

// Flash and FlashID of the current setting for a FlashIndex: index 0 gives `autoText` and "".
// Otherwise the list is read up to the index-th line whose CE field is not 0 (or to its end, the
// last line read then counting). nullopt when the list cannot be opened.
struct FlashChoiceTexts {
  std::string flash;
  std::string flashId;
};
std::optional<FlashChoiceTexts> FlashChoice(const std::filesystem::path& path, int index, std::string_view autoText);
// The same over the list's text.
FlashChoiceTexts FlashChoiceFromText(std::string_view text, int index, std::string_view autoText);
// The id part of FlashID that the main window shows: after its first comma up to the next.
std::string ShownFlashId(std::string_view flashId);

}  // namespace zql::sorter
