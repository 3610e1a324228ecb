// The bytes a test expects of a text written into a record or a descriptor: as it stands, or
// as 16-bit little-endian characters.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace zql::drive::testing {

inline std::vector<uint8_t> TextBytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline std::vector<uint8_t> WideBytes(std::string_view s) {
  std::vector<uint8_t> b;
  for (char c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
  }
  return b;
}

}  // namespace zql::drive::testing
