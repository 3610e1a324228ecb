/*
 * Reads the flash list text and turns it into entries, single raw lines or display texts.
 * FlashListLines does the splitting and cutting for all the readers here, and a Cursor then walks
 * one line from left to right. ParseFlashList keeps the lines it can read fully, while
 * ReadFlashListEntry and FlashChoiceFromText count raw lines by their CE field. An index therefore
 * counts raw lines, not positions in the parsed vector.
 */
#include "sorter/flash_list.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace zql::sorter {

namespace {

// A read position in one line. Literal and Number move pos only on success, so a failed attempt
// leaves the next one to start at the same place. The view must outlive the cursor.
struct Cursor {
  std::string_view s;
  size_t pos = 0;

  bool Literal(std::string_view text) {
    if (s.substr(pos, text.size()) != text) return false;
    pos += text.size();
    return true;
  }
  // A number as %d takes it: blanks skipped, an optional sign, at least one digit.
  std::optional<int> Number() {
    size_t i = pos;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    long long v = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
      // From 1000000000 on, further digits are consumed but no longer added. The sum cannot
      // overflow long long, and pos still lands behind the whole number.
      if (v < 1000000000) v = v * 10 + (s[i] - '0');
    }
    pos = i;
    return static_cast<int>(negative ? -v : v);
  }
};

// Returns -1 for a character that is no hex digit, which ParseFlashListLine takes as a broken id.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The CE field of a line with a comma: the number after the first comma, 0 when there is none.
int CeField(std::string_view line) {
  size_t comma = line.find(',');
  if (comma == std::string_view::npos) return 0;
  Cursor c{line, comma + 1};
  return c.Number().value_or(0);
}

std::optional<std::string> ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// A line feed at the very end yields no extra empty line, but empty lines in between are kept as
// "". The carriage return goes before the length cut, so it does not use up one of the allowed
// characters.
std::vector<std::string> FlashListLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line.substr(0, std::min(line.size(), kFlashListLineMax)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::optional<FlashListEntry> ParseFlashListLine(std::string_view line) {
  size_t comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  FlashListEntry e;
  e.name = std::string(line.substr(0, comma));
  Cursor c{line, comma + 1};
  auto ce = c.Number();
  if (!ce || *ce < 0 || !c.Literal(",")) return std::nullopt;
  auto n = c.Number();
  // The count is checked against the id array's size before it is used, which keeps the loop below
  // within e.id.
  if (!n || *n < 0 || static_cast<size_t>(*n) > kFlashListIdMax || !c.Literal(",")) return std::nullopt;
  e.ceCount = *ce;
  e.idCount = *n;
  // Blanks after the comma are skipped, as they are before the numbers.
  while (c.pos < line.size() && std::isspace(static_cast<unsigned char>(line[c.pos]))) ++c.pos;
  for (int i = 0; i < e.idCount; ++i) {
    // Two characters are needed for each byte: "EC" gives 14 * 16 + 12 = 236. A line that ends
    // before the announced count is rejected as a whole.
    if (c.pos + 2 > line.size()) return std::nullopt;
    int hi = HexValue(line[c.pos]);
    int lo = HexValue(line[c.pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    e.id[static_cast<size_t>(i)] = static_cast<uint8_t>(hi * 16 + lo);
    c.pos += 2;
  }
  // The tail: each part read where the one before it ended; a missing part leaves its values 0.
  if (c.Literal(",D")) {
    if (auto type = c.Number()) e.type = *type;
  }
  // All six characters must be there before any is taken: ",MP120" gives 1, 2, 0. Otherwise pos
  // stays, and the numbers are tried from the same place.
  if (c.s.substr(c.pos, 3) == ",MP" && c.pos + 6 <= line.size()) {
    for (size_t i = 0; i < 3; ++i) e.mpDigits[i] = line[c.pos + 3 + i] - '0';
    c.pos += 6;
  }
  int* numbers[] = {&e.a, &e.b, &e.c, &e.d, &e.e};
  // The first gap ends the reading without rejecting the line: a tail of ",5,7" gives a = 5 and b
  // = 7, and c, d and e stay 0.
  for (int* number : numbers) {
    if (!c.Literal(",")) break;
    auto v = c.Number();
    if (!v) break;
    *number = *v;
  }
  return e;
}

std::vector<FlashListEntry> ParseFlashList(std::string_view text, const std::function<void(std::string_view)>& skipped) {
  std::vector<FlashListEntry> entries;
  for (const std::string& line : FlashListLines(text)) {
    if (line.find(',') == std::string::npos) continue;
    if (auto entry = ParseFlashListLine(line)) {
      entries.push_back(std::move(*entry));
    } else if (skipped) {
      skipped(line);
    }
  }
  return entries;
}

std::optional<std::vector<FlashListEntry>> ReadFlashList(const std::filesystem::path& path,
                                                         const std::function<void(std::string_view)>& skipped) {
  auto text = ReadText(path);
  if (!text) return std::nullopt;
  return ParseFlashList(*text, skipped);
}

std::optional<std::string> ReadFlashListEntry(const std::filesystem::path& path, int index) {
  auto text = ReadText(path);
  if (!text || index <= 0) return std::nullopt;
  int seen = 0;
  for (const std::string& line : FlashListLines(*text)) {
    // Lines without a comma or with CE 0 take no number, so the index must be counted the same way
    // here and in FlashChoiceFromText.
    if (line.find(',') == std::string::npos || CeField(line) == 0) continue;
    if (++seen == index) return line.substr(0, std::min(line.size(), kForcedLineMax));
  }
  return std::nullopt;
}

FlashChoiceTexts FlashChoiceFromText(std::string_view text, int index, std::string_view autoText) {
  if (index == 0) return {std::string(autoText), {}};
  std::string chosen;
  int seen = 0;
  for (const std::string& line : FlashListLines(text)) {
    if (line.find(',') == std::string::npos) continue;
    // Remembered before the CE check, so a list with too few countable lines ends with its last
    // comma line, even one whose CE is 0.
    chosen = line;
    if (CeField(line) != 0 && ++seen == index) break;
  }
  FlashChoiceTexts t;
  size_t comma = chosen.find(',');
  if (comma == std::string::npos) return t;
  t.flash = chosen.substr(0, comma);
  // Skips the comma and two characters: "NAME,2,5,ECD5" gives "5,ECD5", from which ShownFlashId
  // takes "ECD5". A line too short for that leaves the id text empty.
  if (comma + 3 < chosen.size()) {
    size_t end = std::min(chosen.size(), comma + 1 + kFlashIdCutLength);
    t.flashId = chosen.substr(comma + 3, end - (comma + 3));
  }
  return t;
}

std::optional<FlashChoiceTexts> FlashChoice(const std::filesystem::path& path, int index, std::string_view autoText) {
  if (index == 0) return FlashChoiceTexts{std::string(autoText), {}};
  auto text = ReadText(path);
  if (!text) return std::nullopt;
  return FlashChoiceFromText(*text, index, autoText);
}

std::string ShownFlashId(std::string_view flashId) {
  size_t comma = flashId.find(',');
  if (comma == std::string_view::npos) return {};
  size_t next = flashId.find(',', comma + 1);
  return std::string(flashId.substr(comma + 1, next == std::string_view::npos ? std::string_view::npos : next - comma - 1));
}

}  // namespace zql::sorter
