#include "platform/ini_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

TEST(IniFile, AValueFromOutsideCannotStartALineOfItsOwn) {
  auto ini = IniFile::Parse("[OEM]\r\nVENDOR_NAME=old\r\n");
  ini.Set("OEM", "VENDOR_NAME", std::string("ACME\r\nVID=0x1234\0X", 18));
  EXPECT_EQ(ini.Serialize(), "[OEM]\r\nVENDOR_NAME=ACMEVID=0x1234X\r\n");
  EXPECT_FALSE(IniFile::Parse(ini.Serialize()).Get("OEM", "VID").has_value());
}

// A section or key from outside that would read back as another section, another key or a
// value of its own is refused whole, so that a written file keeps the structure it had.
TEST(IniFile, RefusesSectionsAndKeysThatWouldChangeTheFilesStructure) {
  const std::string text = "[OEM]\r\nVID=0x1234\r\n";
  struct Case {
    std::string section;
    std::string key;
  } cases[] = {
      {"OEM]\r\n[INI", "Path"},
      {"OE[M", "k"},
      {"OEM]", "k"},
      {"OEM\n", "k"},
      {"", "k"},
      {"OEM", "NEW\nKEY"},
      {"OEM", "VID=0x9999\r\nPID"},
      {"OEM", "PID=1"},
      {"OEM", "[INI]"},
      {"OEM", "a]b"},
      {"OEM", std::string("K\0X", 3)},
      {"OEM", ""},
      {"OEM", " padded "},
  };
  for (const Case& c : cases) {
    auto ini = IniFile::Parse(text);
    EXPECT_FALSE(ini.Set(c.section, c.key, "v")) << c.section << "/" << c.key;
    EXPECT_EQ(ini.Serialize(), text) << c.section << "/" << c.key;
  }
  auto ini = IniFile::Parse(text);
  EXPECT_TRUE(ini.Set("KRX Database", "KRX0012ABCD", "x=y [z]")) << "blanks in names, anything but line ends in values";
  EXPECT_EQ(ini.Get("KRX Database", "KRX0012ABCD"), "x=y [z]");
}

// Editors that save as UTF-8 put a byte-order mark in front of the first section header.
TEST(IniFile, ALeadingByteOrderMarkIsNoPartOfTheFirstSection) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> vid;
  };
  const Case cases[] = {
      {"mark, CRLF", bom + "[OEM]\r\nVID=0x1234\r\n", "0x1234"},
      {"mark, LF", bom + "[OEM]\nVID=0x1234\n", "0x1234"},
      {"mark before a comment", bom + "; product\r\n[OEM]\r\nVID=0x1234\r\n", "0x1234"},
      // Only a leading mark is one; inside a line the bytes are text.
      {"mark inside", "[OEM]\r\n" + bom + "VID=0x1234\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto ini = IniFile::Parse(c.text);
    EXPECT_EQ(ini.Get("OEM", "VID"), c.vid) << c.what;
    EXPECT_EQ(ini.HasSection("OEM"), true) << c.what;
  }
  // Written back with its mark, once.
  auto ini = IniFile::Parse(bom + "[OEM]\r\nVID=0x1234\r\n");
  ini.Set("OEM", "PID", "0x5678");
  EXPECT_EQ(ini.Serialize(), bom + "[OEM]\r\nVID=0x1234\r\nPID=0x5678\r\n");
  EXPECT_EQ(IniFile::Parse("[A]\r\nx=1\r\n").Serialize(), "[A]\r\nx=1\r\n");
}
