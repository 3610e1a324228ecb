/*
 * Pins down what the result code lookups give: which codes have a row, the numbered summary text,
 * the group for codes without such a text, and the lists for the two window layouts. The tests
 * share no state and compare with literal texts, so a changed wording, blank or tab in a checked
 * text fails here.
 */
#include "settings/result_codes.h"

#include <gtest/gtest.h>

namespace zql::settings {
namespace {

TEST(ResultCodes, EveryCodeWithAMeaningHasItsTexts) {
  for (int code = 0; code <= 25; ++code) {
    SCOPED_TRACE(code);
    const ResultCodeInfo* row = FindResultCode(code);
    // Ends the test at a missing row, because the next lines read through the pointer.
    ASSERT_NE(row, nullptr);
    EXPECT_NE(row->compactText, nullptr);
    EXPECT_NE(row->automationText, nullptr);
    std::string summary = ResultCodeSummaryText(code);
    // Two digits, the dot and the terminating zero; the blank after the dot is added in the
    // comparison.
    char prefix[4];
    std::snprintf(prefix, sizeof prefix, "%02d.", code);
    EXPECT_EQ(summary.substr(0, 4), std::string(prefix) + " ");
  }
  // These codes have a row but no summary text, so an empty summary doesn't mean that the code is
  // unknown.
  for (int code : {26, 27, 28, 29, 30, 35, 41, 60, 61, 70, 80, 81, 100, 107, 114, 255}) {
    SCOPED_TRACE(code);
    EXPECT_NE(FindResultCode(code), nullptr);
    EXPECT_TRUE(ResultCodeSummaryText(code).empty());
  }
  for (int code : {44, 59, 62, 99, 115, 254}) EXPECT_EQ(FindResultCode(code), nullptr) << code;
}

TEST(ResultCodes, SummaryTextsArePaddedTo47ExceptCodeOne) {
  // The visible text has 18 characters, so 29 blanks follow. Code 1 ends in five tabs instead and
  // is left out of the length check below.
  EXPECT_EQ(ResultCodeSummaryText(0), "00. O.K (No Error)" + std::string(47 - 18, ' '));
  EXPECT_EQ(ResultCodeSummaryText(1), "01. Operating Current > 100mA\t\t\t\t\t");
  for (int code = 2; code <= 25; ++code) EXPECT_EQ(ResultCodeSummaryText(code).size(), 47u) << code;
  // 45 characters and two blanks make 47.
  EXPECT_EQ(ResultCodeSummaryText(13), "13. Disk capacity is not clipped successfully  ");
}

// A row doesn't imply a group of its own: 70 and 114 are found by FindResultCode, yet both are in
// the Unknown group.
TEST(ResultCodes, SummaryGroupsOfCodesWithoutOwnText) {
  struct Case {
    int code;
    SummaryGroup group;
  } cases[] = {
      {19, SummaryGroup::OwnText},   {26, SummaryGroup::DosFormat},  {28, SummaryGroup::DosFormat},
      {29, SummaryGroup::DosFormat}, {40, SummaryGroup::DosFormat},  {60, SummaryGroup::IspInstall},
      {61, SummaryGroup::IspInstall}, {70, SummaryGroup::Unknown},   {114, SummaryGroup::Unknown},
      {200, SummaryGroup::Unknown},  {255, SummaryGroup::ChipNotSupported},
  };
  for (const auto& c : cases) EXPECT_EQ(ResultCodeSummaryGroup(c.code), c.group) << c.code;
}

TEST(ResultCodes, WindowListsOfBothLayouts) {
  auto compact = CompactWindowTexts();
  // The size is asserted first because the fixed positions below would otherwise read past a
  // shorter list. Codes 26 to 28 share one line at position 26, so 60 follows at 27 and 80 at 28.
  ASSERT_EQ(compact.size(), 31u);  // 0-25, 26-28, 60, 80, 81, 255
  EXPECT_EQ(compact[26], "26-28: DOS Format Error");
  EXPECT_EQ(compact[28], "80 - Device does not answer (removed or hung).");
  EXPECT_EQ(compact.back(), "255-This controller is not supported");
  auto automation = AutomationWindowTexts();
  ASSERT_EQ(automation.size(), 34u);  // 0-25, 28, 29, 60, 61, 70, 80, 81, 255
  EXPECT_EQ(automation[20], "20 -\tThe device capacity mismatch setting");
  EXPECT_EQ(automation[26], "28 -\tDOS format fail.");
  EXPECT_EQ(automation[27], "29 -\tCOPY TEST fail.");
  EXPECT_EQ(automation[30], "70 -\tDowngrade Defect Table not found.");
  EXPECT_EQ(automation[32], "81 -\tFlash read error.");
  EXPECT_EQ(automation.back(), "255 -\tThis controller is not supported");
}

}  // namespace
}  // namespace zql::settings
