/*
 * Scans the text in place, line by line, and blanks what follows the first '=' wherever the key
 * before it ends in the password suffix.
 */
#include "engines/setting_copy.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace zql::engines {

namespace {

// Must stay lower case: only the name's bytes are folded before the comparison.
constexpr std::string_view kPasswordSuffix = "password";

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t'; }

// Blanks between key and '=' are dropped first, so "Password =" matches too.
bool EndsWithPassword(std::span<const uint8_t> name) {
  while (!name.empty() && IsBlank(name.back())) name = name.first(name.size() - 1);
  if (name.size() < kPasswordSuffix.size()) return false;
  const auto tail = name.last(kPasswordSuffix.size());
  return std::equal(tail.begin(), tail.end(), kPasswordSuffix.begin(), [](uint8_t a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  });
}

}  // namespace

void BlankPasswordValues(std::span<uint8_t> text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    const auto line = text.subspan(start, end - start);
    const auto equals = std::find(line.begin(), line.end(), static_cast<uint8_t>('='));
    if (equals != line.end() && EndsWithPassword(line.first(static_cast<size_t>(equals - line.begin())))) {
      std::fill(equals + 1, line.end(), static_cast<uint8_t>(' '));
    }
    // Skips one line-end byte; after CR the LF starts an empty line, which holds no '='.
    start = end + 1;
  }
}

}  // namespace zql::engines
