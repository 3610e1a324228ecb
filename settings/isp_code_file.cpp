/*
 * Works out the expected sum from the file's name, then adds up the file's bytes piece by piece
 * and compares the two.
 */
#include "settings/isp_code_file.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <system_error>

namespace zql::settings {

namespace {
constexpr size_t kDigits = 4;
constexpr size_t kReadPiece = 256;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool CheckIspCodeFile(const std::filesystem::path& path) {
  // Only the name is looked at: a folder is no place for a checksum.
  const std::string name = path.filename().string();
  uint32_t expected = 0;
  if (size_t mark = name.find(".BIN"); mark != std::string::npos) {
    if (mark < kDigits) return false;
    for (size_t i = mark - kDigits; i < mark; ++i) {
      int digit = HexValue(name[i]);
      if (digit < 0) break;
      // "1A2F" grows as 0x1, 0x1A, 0x1A2, 0x1A2F.
      expected = expected * 16 + static_cast<uint32_t>(digit);
    }
  }
  std::error_code ec;
  // On Linux a folder can open as a stream and yield no bytes; its sum 0 would match a name that
  // carries 0.
  if (std::filesystem::is_directory(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  uint16_t sum = 0;
  char piece[kReadPiece];
  while (in) {
    in.read(piece, sizeof piece);
    // The last read falls short and fails the stream, but gcount still counts its bytes. The sum
    // wraps at 16 bits: 0xFFFF plus 2 gives 1.
    for (std::streamsize i = 0; i < in.gcount(); ++i) sum = static_cast<uint16_t>(sum + static_cast<uint8_t>(piece[i]));
  }
  return sum == expected;
}

}  // namespace zql::settings
