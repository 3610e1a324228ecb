/*
 * Builds images that carry a program kind and a code name, reads the tag back and expects the same
 * values. It then expects no tag from images that are damaged, cut short, untagged, or marked as
 * MP code without a name.
 */
#include "flashsim/stand_in_code.h"

#include <gtest/gtest.h>

namespace zql::flashsim {
namespace {

TEST(StandInCodeTest, TagsRoundTripAndDamagedTagsAreNone) {
  const auto mp = MakeStandInImage({StandInProgram::MpCode, "K4CM"}, 4096);
  ASSERT_EQ(mp.size(), 4096u);
  const auto tag = ReadStandInTag(mp);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->program, StandInProgram::MpCode);
  EXPECT_EQ(tag->codeName, "K4CM");
  const auto sorting = ReadStandInTag(MakeStandInImage({StandInProgram::Sorting, ""}, 100));
  ASSERT_TRUE(sorting);
  EXPECT_EQ(sorting->program, StandInProgram::Sorting);

  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  for (const Case& c : {Case{"magic", 3, 'X'}, Case{"program", 33, 'Q'}, Case{"unterminated name", 63, 'A'},
                        Case{"byte after the name's end", 60, 'A'}, Case{"unprintable name", 48, 0x01}}) {
    // Each case spoils one byte of a fresh copy of a good image, so a refusal can only come from
    // that byte.
    auto broken = mp;
    broken[c.offset] = c.value;
    EXPECT_FALSE(ReadStandInTag(broken)) << c.what;
  }
  EXPECT_FALSE(ReadStandInTag(std::vector<uint8_t>(4096, 0))) << "ZQL_MP's untagged image";
  EXPECT_FALSE(ReadStandInTag(std::span(mp).first(63))) << "shorter than the tag";
  EXPECT_FALSE(ReadStandInTag(MakeStandInImage({StandInProgram::MpCode, ""}, 4096))) << "MP code without a name";
}

}  // namespace
}  // namespace zql::flashsim
