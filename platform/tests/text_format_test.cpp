/*
 * Compares FormatText's output with exact strings and checks its length limit.
 */
#include "platform/text_format.h"

#include <gtest/gtest.h>

using zql::FormatText;

// Arguments are held as 64-bit values, yet -1 under %x must give eight digits, not sixteen.
TEST(FormatText, FormatsTypedArgumentsAndLeavesMissingOnesLiteral) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {FormatText("\t### Error: Wrong flash mfr (0x%02X,0x%02X)\r\n", {0x98, 0xEC}),
       "\t### Error: Wrong flash mfr (0x98,0xEC)\r\n"},
      {FormatText("%d-%s-%c", {-5, "abc", 'Z'}), "-5-abc-Z"},
      {FormatText("%d %d %d", {1}), "1 %d %d"},
      {FormatText("100%% %5d|%-4s|", {42, "ab"}), "100%    42|ab  |"},
      {FormatText("%s", {"%s%n%x"}), "%s%n%x"},
      {FormatText("%08lX", {0xABCDu}), "0000ABCD"},
      {FormatText("%x", {-1}), "ffffffff"},
      {FormatText("%.3s", {"abcdef"}), "abc"},
      {FormatText("tail %", {1}), "tail %"},
      {FormatText("%n", {1}), "%n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatText, ResultIsBounded) {
  EXPECT_EQ(FormatText("%s%s", {std::string(100, 'a'), std::string(100, 'b')}, 127).size(), 127u);
  // The width is cut to the limit before any padding is built, so this makes 50 characters and not
  // almost a gigabyte.
  EXPECT_EQ(FormatText("%999999999s", {"x"}, 50).size(), 50u);
}
