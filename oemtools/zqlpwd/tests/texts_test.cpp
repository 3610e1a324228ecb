// The message table in its three languages, the brand rows and the placeholders.
#include <gtest/gtest.h>

#include "oemtools/zqlpwd/texts.h"
#include "platform/ini_file.h"

namespace zql::zqlpwd {
namespace {

constexpr Language kLanguages[] = {Language::English, Language::TraditionalChinese, Language::SimplifiedChinese};

TEST(zqlpwd_Texts, EveryLanguageHoldsEveryIdWithItsPlaceholders) {
  // A new message has to raise this count; the ASSERT ends the test before the rows are compared.
  ASSERT_EQ(MessageIds().size(), 40u);
  for (int id : MessageIds()) {
    const auto english = FindMessage(Language::English, id);
    ASSERT_TRUE(english) << id;
    for (Language language : kLanguages) {
      const auto text = FindMessage(language, id);
      ASSERT_TRUE(text && !text->empty()) << id;
      // a translation names the device and the program where the English text does
      for (std::string_view mark : {"#DEV_NAME#", "#PRO_NAME#"}) {
        // Only the presence of a mark is compared, not how often it occurs.
        EXPECT_EQ(text->find(mark) != std::string_view::npos, english->find(mark) != std::string_view::npos)
            << id << " " << static_cast<int>(language);
      }
    }
  }
  EXPECT_EQ(*FindMessage(Language::English, msg::kNotForThisDisk), "This program is not for your #DEV_NAME# !\"");
}

// The rows cover both separators, a script tag, a bare language and names that are not Chinese;
// the empty name and "C" count among the latter and give English.
TEST(zqlpwd_Texts, LanguageFromTheLocale) {
  struct Case {
    const char* locale;
    Language language;
  } const cases[] = {
      {"en_US.UTF-8", Language::English},      {"de_DE", Language::English},
      {"zh_TW", Language::TraditionalChinese}, {"zh_HK.UTF-8", Language::TraditionalChinese},
      {"zh-Hant-MO", Language::TraditionalChinese}, {"zh_CN", Language::SimplifiedChinese},
      {"zh_SG", Language::SimplifiedChinese},  {"zh", Language::SimplifiedChinese},
      {"", Language::English},                 {"C", Language::English},
  };
  for (const Case& c : cases) EXPECT_EQ(LanguageOfLocale(c.locale), c.language) << c.locale;
}

TEST(zqlpwd_Texts, PlaceholdersAreReplacedInOnePass) {
  Brand brand;
  brand.deviceName = "My #DEV_NAME# disk";  // would grow for ever if replaced until none is left
  brand.title = "Tool #PRO_NAME#";
  // The device name brings in a "#DEV_NAME#" of its own, which has to come out untouched.
  EXPECT_EQ(ReplacePlaceholders("Lock #DEV_NAME#, #PRO_NAME# #DEV_NAME#", brand),
            "Lock My #DEV_NAME# disk, Tool #PRO_NAME# My #DEV_NAME# disk");
  // Without its closing # this is no mark and passes through as plain text.
  EXPECT_EQ(ReplacePlaceholders("#DEV_NAME", brand), "#DEV_NAME");
  const Texts texts(Language::English, brand);
  EXPECT_EQ(texts.Message(msg::kNoDevice), "No My #DEV_NAME# disk found !");
  EXPECT_EQ(texts.Message(12345), "12345") << "a missing id shows its number";
}

TEST(zqlpwd_Texts, BrandRowsFromTheBuildValues) {
  // Builds the values from ini text in memory, so that a case does not depend on the tree's own
  // file.
  const auto values = [](const std::string& text) {
    return platform::BuildValues(platform::IniFile::Parse(text));
  };
  const auto fourth = values("[OemBrand]\nRow=4\nCustomer4=For the customer\nWeb4=https://example.com/x\n");
  // Row=4 picks the fourth table row and also the keys ending in 4.
  Brand b = LoadBrand(Language::English, fourth);
  EXPECT_EQ(b.marker, "TRAVEN");
  EXPECT_EQ(b.title, "Traven Pelorin Password Utility");
  EXPECT_EQ(b.deviceName, "Pelorin");
  EXPECT_EQ(b.aboutText, "Traven Pelorin Password Utility Version 1.11d\n\nFor the customer");
  EXPECT_EQ(b.webAddress, "https://example.com/x");
  // Rows from 2 on take five ids each, starting at 304: 304 + (4 - 2) * 5 = 314. Row 1 has four.
  EXPECT_EQ(BrandRowIds(4), (std::vector<int>{314, 315, 316, 317, 318}));
  EXPECT_EQ(BrandRowIds(1), (std::vector<int>{300, 301, 302, 303}));
  // the generic row's "no link" is no address; a row out of range or missing values fall back
  for (const char* text : {"[OemBrand]\nRow=1\nWeb1=no link\n", "[OemBrand]\nRow=9\n", ""}) {
    // All three reach row 1: named outright, out of range, and by default. The address is empty
    // through "no link" in the first and through a missing key in the others.
    b = LoadBrand(Language::TraditionalChinese, values(text));
    EXPECT_EQ(b.deviceName, "USB 隨身碟") << text;
    EXPECT_TRUE(b.webAddress.empty()) << text;
  }
  // the file of this tree carries the section
  EXPECT_FALSE(LoadBrand(Language::English, platform::GetBuildValues()).title.empty());
  EXPECT_NE(platform::GetBuildValues().GetNumber("OemBrand", "CustomerCode"), 0u);
}

}  // namespace
}  // namespace zql::zqlpwd
