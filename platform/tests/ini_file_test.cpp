#include "platform/ini_file.h"

#include <gtest/gtest.h>

using zql::platform::IniFile;

TEST(IniFile, FindsSectionsAndKeysWithoutRegardToCaseInCrlfAndLf) {
  auto ini = IniFile::Parse("; head\r\n[OEM]\r\nVID = 1234\r\n\n[feature_setting]\nFlash=TOSHIBA,1024,2\nEmpty=\n");
  EXPECT_EQ(ini.Get("oem", "vid"), "1234");
  EXPECT_EQ(ini.Get("FEATURE_SETTING", "FLASH"), "TOSHIBA,1024,2");
  EXPECT_EQ(ini.Get("FEATURE_SETTING", "empty"), "");
  EXPECT_FALSE(ini.Get("FEATURE_SETTING", "missing").has_value());
  EXPECT_FALSE(ini.Get("nosuch", "VID").has_value());
}

TEST(IniFile, SettingAKeyKeepsEveryOtherLineCommentAndOrder) {
  const std::string text = "; keep me\r\n[A]\r\nx=1\r\n; between\r\ny=2\r\n\r\n[B]\r\nz=3\r\n";
  auto ini = IniFile::Parse(text);
  ini.Set("a", "Y", "20");
  ini.Set("A", "new", "n");
  ini.Set("C", "k", "v");
  EXPECT_EQ(ini.Serialize(), "; keep me\r\n[A]\r\nx=1\r\n; between\r\ny=20\r\nnew=n\r\n\r\n[B]\r\nz=3\r\n[C]\r\nk=v\r\n");
}
