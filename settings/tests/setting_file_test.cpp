/*
 * Checks how setting texts are read from a parsed ini file and how flash names, nicknames and
 * modes are turned into numbers. The tables hold ordinary values next to the edges: absent keys,
 * empty texts, wrong case and half-written sizes. Files are parsed from strings in memory, so the
 * tests need nothing on disk.
 */
#include "settings/setting_file.h"

#include <gtest/gtest.h>

namespace zql::settings {
namespace {

TEST(ReadIniString, CutsUnquotesAndPadsAsTheTextKeysNeed) {
  // A positive width with pad set cuts and fills up with blanks; a negative one cuts to its
  // absolute value and never fills, so "abc" at -6 stays "abc". The semicolon ends the value even
  // inside quotes, as "semi;colon" shows.
  struct Case {
    const char* value;  // nullptr: the key is absent
    int width;
    bool pad;
    std::string want;
  } cases[] = {
      {nullptr, 8, false, ""},
      {nullptr, 7, true, "       "},
      {nullptr, -7, true, ""},
      {"", 4, true, "    "},
      {"plain", 80, false, "plain"},
      {"my disk ; label", 11, false, "my disk"},
      {"trailing \t", 80, false, "trailing"},
      {"\"USB DISK\"", 8, true, "USB DISK"},
      {"\"ZQL\"", 8, true, "ZQL     "},
      {"x \"quoted part\" y", 80, false, "quoted part"},
      {"\"\" ; nothing", 80, false, ""},  // the closing quote right after the opening one
      {"\"a\"", 80, false, "a"},
      {"\"unclosed text", 80, false, "unclosed text"},
      {"\"semi;colon\"", 80, false, "semi"},
      {"abcdefghijkl", 4, true, "abcd"},
      {"abcdefghijkl", -4, true, "abcd"},
      {"abc", -6, true, "abc"},
      {"abc", 6, false, "abc"},
  };
  for (const auto& c : cases) {
    std::string text = "[OEM]\r\n";
    // A null value leaves the line out altogether, which is a different input from a key with
    // nothing after the equals sign.
    if (c.value) text += std::string("Key=") + c.value + "\r\n";
    auto file = platform::Profile(platform::IniFile::Parse(text));
    EXPECT_EQ(ReadIniString(file, "OEM", "Key", c.width, c.pad), c.want)
        << (c.value ? c.value : "(absent)") << " width " << c.width;
  }
  // 200 characters are the limit whatever the width: a width of 250 neither lets more through nor
  // pads the result up to 250.
  auto longValue = platform::Profile(platform::IniFile::Parse("[A]\nKey=" + std::string(300, 'x') + "\n"));
  EXPECT_EQ(ReadIniString(longValue, "A", "Key", 250, true), std::string(200, 'x'));
}

TEST(SettingLookups, FlashOpCodesNicknamesAndId0Modes) {
  // Names match by their beginning and by case: "MLC42TSB-x" still gives 3, "tsb90nm" gives 0. An
  // absent key counts like "ALL123" and gives 2, while an empty text gives 0.
  struct OpCase {
    std::optional<std::string> text;
    uint8_t code;
  } ops[] = {
      {std::nullopt, 2}, {"ALL123", 2}, {"MLC41", 1},       {"MLC42TSB", 3}, {"MLC43TSBID", 4}, {"TSB90nm", 5},
      {"ALLTSBFLASH", 6}, {"MLC42TSB-x", 3}, {"MLC4", 0}, {"tsb90nm", 0},  {"", 0},            {"OTHER", 0},
  };
  for (const auto& c : ops) EXPECT_EQ(FlashOpCode(c.text), c.code) << c.text.value_or("(absent)");

  // Text after a known nickname does no harm, but a shortened or differently cased one gives 0.
  struct NickCase {
    const char* text;
    uint16_t mb;
  } nicks[] = {
      {"qerdol", 32},   {"vintu", 64},     {"plaxen", 128}, {"orik", 256},     {"tumbel", 512},
      {"wendrix", 1024}, {"sabyl", 2048},  {"Kolvane", 4096}, {"Kolvax", 4096}, {"orik-x", 256},
      {"kolvane", 0},   {"Kolv", 0},       {"", 0},         {"unknown", 0},
  };
  for (const auto& c : nicks) EXPECT_EQ(NicknameCapacityMB(c.text), c.mb) << c.text;

  // The text is read as a number, leading blank or zero included; 1 maps to 4, and 2 to 4 map to
  // one less. Other values give 0.
  struct Id0Case {
    const char* text;
    uint8_t mode;
  } id0s[] = {
      {"01", 4}, {"02", 1}, {"03", 2}, {"04", 3}, {"00", 0}, {"5", 0}, {"-1", 0}, {"", 0}, {"x1", 0}, {" 2", 1},
  };
  for (const auto& c : id0s) EXPECT_EQ(Id0Mode(c.text), c.mode) << c.text;
}

TEST(SettingLookups, FlashTextGivesMakerSizeAndCount) {
  // Sizes are given in bits and come back in megabytes: 8G is 8 * 1024 / 8 = 1024, and 512M is 512
  // / 8 = 64. The maker is found regardless of case and needs no blank behind it, so "TOSHIBA8G*2"
  // has a maker but no size.
  struct Case {
    const char* text;
    uint8_t maker;
    uint32_t sizeMB, count;
  } cases[] = {
      {"TOSHIBA 8G*2", 0x98, 1024, 2},
      {"samsung 16g*4", 0xEC, 2048, 4},
      {"SanDisk 4G*1", 0x01, 512, 1},
      {"Hynix", 0xAD, 0, 0},
      {"MICRON 1G", 0x2C, 0, 0},          // no "G*": no size
      {"INTEL 2G*", 0x89, 256, 0},        // the count is not given
      {"VK 512M*2", 0x3B, 64, 2},
      {"RENESAS 256M*1", 0x07, 32, 1},
      {"ST 1G*1", 0x20, 128, 1},
      {"TOSHIBA-ST 2G*1", 0x98, 256, 1},  // the first maker of the list wins
      {"NONAME 2G*2", 0, 256, 2},
      {"TOSHIBA x 8G*2", 0x98, 0, 0},     // the size must follow the first blank
      {"TOSHIBA8G*2", 0x98, 0, 0},
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    FlashText f = ParseFlashText(c.text);
    EXPECT_EQ(f.makerCode, c.maker) << c.text;
    EXPECT_EQ(f.sizePerChipMB, c.sizeMB) << c.text;
    EXPECT_EQ(f.chipCount, c.count) << c.text;
  }
}

}  // namespace
}  // namespace zql::settings
