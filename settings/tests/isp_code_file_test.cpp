#include "settings/isp_code_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace zql::settings {
namespace {

namespace fs = std::filesystem;

// Bytes that add up to `sum` (mod 65536) over `length` bytes.
std::string BytesSummingTo(uint32_t sum, size_t length) {
  std::string b(length, '\0');
  uint32_t left = sum;
  for (size_t i = 0; i < length && left > 0; ++i) {
    uint32_t take = left < 0xFF ? left : 0xFF;
    b[i] = static_cast<char>(take);
    left -= take;
  }
  return b;
}

TEST(CheckIspCodeFile, ComparesTheByteSumWithTheDigitsBeforeBin) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("zql_isp_" + std::to_string(::getpid()));
  fs::create_directories(dir / "ISP_CODE.BIN.d");
  struct Case {
    const char* name;  // nullptr: not created
    uint32_t sum;
    size_t length;
    bool pass;
  } cases[] = {
      {"9930_3F2A.BIN", 0x3F2A, 300, true},
      {"9930_3F2A.BIN", 0x3F2A + 65536, 600, true},  // the sum is 16 bits wide
      {"9930_3f2a.BIN", 0x3F2A, 300, true},
      {"9930_3F2A.BIN", 0x3F2B, 300, false},
      {"9930_3F2A.bin", 0x3F2A, 300, false},  // ".BIN" is searched in exact case: no value, so 0
      {"9930_3F2A.bin", 65536, 600, true},
      {"code.dat", 0, 10, true},
      {"code.dat", 1, 10, false},
      {"9930_00FF.BIN", 0xFF, 1, true},
      {"9930_12.BIN", 0x12, 1, false},  // the four places before ".BIN" read "0_12": the value 0
      {"9930_X012.BIN", 0, 4, true},    // not beginning with a digit: 0
      {"AB.BIN", 0xAB, 1, false},       // fewer than four characters before ".BIN": refused
      {".BIN", 0, 0, false},
      {"9930_0010.BIN.bak", 0x10, 1, true},
      {"9930_0000.BIN", 0, 0, true},  // an empty file
  };
  for (const auto& c : cases) {
    fs::path p = dir / c.name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << BytesSummingTo(c.sum, c.length);
    EXPECT_EQ(CheckIspCodeFile(p), c.pass) << c.name << " sum " << c.sum;
    fs::remove(p);
  }
  EXPECT_FALSE(CheckIspCodeFile(dir / "9930_0000.BIN"));  // cannot be opened
  EXPECT_FALSE(CheckIspCodeFile(dir / "ISP_CODE.BIN.d"));  // a folder is no code file
  // Digits in the folder's name are never taken for the file's.
  fs::create_directories(dir / "X0000");
  std::ofstream(dir / "X0000" / "A.BIN", std::ios::binary) << "";
  EXPECT_FALSE(CheckIspCodeFile(dir / "X0000" / "A.BIN"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zql::settings
