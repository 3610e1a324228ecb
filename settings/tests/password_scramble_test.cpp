/*
 * Checks the password and hint transforms against small tables that the tests choose themselves,
 * so that the expected bytes can be worked out by hand. The fixture writes a test's values to an
 * ini file in a folder named by the process id and reloads the build values from it, which is why
 * Use has to come before the transform it is meant for. The last test takes the default values
 * instead and checks their offsets.
 */
#include "settings/password_scramble.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/build_values.h"

namespace zql::settings {
namespace {

namespace fs = std::filesystem;

class PasswordScrambleTest : public ::testing::Test {
 protected:
  // The build values outlive a test, so the default ones are loaded again before the folder goes;
  // otherwise the next test would start with the constants of this one.
  void TearDown() override {
    platform::ReloadBuildValues();
    fs::remove_all(dir_);
  }
  void Use(const std::string& values) {
    fs::create_directories(dir_);
    // The stream is a temporary: it is closed at the end of the statement, so the text is on disk
    // before the reload reads it.
    std::ofstream(dir_ / "values.ini") << values;
    platform::ReloadBuildValues(dir_ / "values.ini");
  }
  fs::path dir_ = fs::path(::testing::TempDir()) / ("zql_scramble_" + std::to_string(::getpid()));
};

// The text must fit the array, as std::copy checks no bound; the bytes after it stay 0.
std::array<uint8_t, kScrambledPasswordSize> Field(std::string_view text) {
  std::array<uint8_t, kScrambledPasswordSize> out{};
  std::copy(text.begin(), text.end(), out.begin());
  return out;
}

TEST_F(PasswordScrambleTest, TheOlderTransformTakesAllTwentyBytes) {
  // "AB" and 18 zeros: swapping bytes 0 and 2 gives the work buffer 00 42 41 00..., the first
  // word raised by 0x100 gives 00 43 41 00...: 0x84 in all. Each byte rises by 0x84 less its own work byte.
  Use("[PasswordScramble]\nPairs=00 02\nConstants=0x100 0 0 0 0\n");
  auto p = Field("AB");
  TransformPassword(p);
  // In numbers: 0xC5, 0x83 and 0x43, then 0x84 wherever both the text byte and the work byte are
  // 0.
  EXPECT_EQ(p[0], 0x41 + 0x84);
  EXPECT_EQ(p[1], static_cast<uint8_t>(0x42 + 0x84 - 0x43));
  EXPECT_EQ(p[2], 0x84 - 0x41);
  for (size_t i = 3; i < p.size(); ++i) EXPECT_EQ(p[i], 0x84) << i;

  // Bytes after the text count, as below chip code 0x90; from 0x90 on they do not.
  auto dirty = Field("AB");
  // Byte 7 lies behind the text, so it can change byte 0 only by way of the sum.
  dirty[7] = 'x';
  auto older = dirty, newer = dirty, clean = Field("AB");
  TransformPassword(older);
  ScramblePassword(newer, kFirstTextOnlyScrambleChip);
  ScramblePassword(clean, kFirstTextOnlyScrambleChip);
  EXPECT_NE(older[0], p[0]);
  EXPECT_EQ(newer[0], clean[0]);
  auto below = dirty;
  ScramblePassword(below, kFirstTextOnlyScrambleChip - 1);
  EXPECT_EQ(below, older);
}

TEST_F(PasswordScrambleTest, HintScramblesAddTheirPositionsOffsetsAndUndoThem) {
  Use("[HintScramble]\nOffsets=01 02 FF\nOffsets64=10 20 30\n");
  std::array<uint8_t, kHintScramble32Size> hint32{};
  hint32.fill('a');
  ScrambleHint32(hint32);
  EXPECT_EQ(hint32[0], 'a' + 1);
  EXPECT_EQ(hint32[1], 'a' + 2);
  EXPECT_EQ(hint32[2], 'a' - 1) << "modulo 256";
  EXPECT_EQ(hint32[3], 'a') << "an offset the values leave out is 0";
  UnscrambleHint32(hint32);
  for (uint8_t b : hint32) EXPECT_EQ(b, 'a');

  std::array<uint8_t, kHintScramble64Size> hint64{};
  hint64.fill(0xF0);
  ScrambleHint64(hint64);
  // 0xF0 + 0x10 is 0x100, which wraps to 0.
  EXPECT_EQ(hint64[0], 0x00);
  EXPECT_EQ(hint64[1], 0x10);
  EXPECT_EQ(hint64[2], 0x20);
  EXPECT_EQ(hint64[63], 0xF0);
  UnscrambleHint64(hint64);
  for (uint8_t b : hint64) EXPECT_EQ(b, 0xF0);
}

TEST_F(PasswordScrambleTest, TheBuildValuesGiveEveryHintByteAnOffset) {
  platform::ReloadBuildValues();
  // Starting from zeros, the scrambled bytes are the offsets themselves.
  std::array<uint8_t, kHintScramble64Size> zeros{};
  ScrambleHint64(zeros);
  for (size_t i = 0; i < zeros.size(); ++i) EXPECT_NE(zeros[i], 0) << "position " << i << " left as it was";
}

}  // namespace
}  // namespace zql::settings
