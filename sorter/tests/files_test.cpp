/*
 * Checks the sorting tool's file readers and writers against text in memory or small files in a
 * temporary folder. The flash-list tests go from a single line, through a whole text, to picking a
 * numbered line out of a file. The language test loads texts from an INI file and falls back to
 * built-in ones, and the statistics and test-time tests write their data and compare the stored
 * bytes or text. Each test that needs files makes its own TempFolder, so nothing passes from one
 * test to the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/tests/test_files.h"
#include "sorter/flash_list.h"
#include "sorter/language.h"
#include "sorter/statistics.h"
#include "sorter/test_time_log.h"

namespace zql::sorter {
namespace {

namespace fs = std::filesystem;
using testfiles::ReadBytes;
using testfiles::ReadFile;
using testfiles::TempFolder;
using testfiles::WriteFile;

// A line holds a name, CE count, ID byte count and hex ID bytes, then optionally a type, an MP
// part and up to five numbers. Parts left out come back as 0, so "T,2,2,98D7" is valid with type
// 0.
TEST(SortingFlashList, LineAndItsTail) {
  struct Case {
    const char* line;
    int ce, n, type;
    std::vector<uint8_t> id;
    // Each MP character is stored as its distance from '0', with no hex decoding: "MP9A0" gives 9,
    // 65 - 48 = 17 and 0.
    std::array<int, 3> mp;
    std::array<int, 5> numbers;
  };
  const Case cases[] = {
      {"IM 32Gb,1,5,2C68040046,D4,MP123,1,0,8192,0,0", 1, 5, 4, {0x2C, 0x68, 0x04, 0x00, 0x46}, {1, 2, 3},
       {1, 0, 8192, 0, 0}},
      {"T,2,2,98D7", 2, 2, 0, {0x98, 0xD7}, {0, 0, 0}, {0, 0, 0, 0, 0}},
      {"T,2,2,98D7,D5", 2, 2, 5, {0x98, 0xD7}, {0, 0, 0}, {0, 0, 0, 0, 0}},
      // Without the MP part the numbers follow the type.
      {"T,4,1,EC,D2,1,10,20", 4, 1, 2, {0xEC}, {0, 0, 0}, {1, 10, 20, 0, 0}},
      {"T,1,1,EC,D2,MP9A0,2,0,2048,2048,4096", 1, 1, 2, {0xEC}, {9, 'A' - '0', 0}, {2, 0, 2048, 2048, 4096}},
      {"T,0,0,", 0, 0, 0, {}, {0, 0, 0}, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = ParseFlashListLine(c.line);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ceCount, c.ce);
    EXPECT_EQ(e->idCount, c.n);
    EXPECT_EQ(e->type, c.type);
    // Only the first idCount bytes belong to the line, so the comparison stops there.
    EXPECT_EQ(std::vector<uint8_t>(e->id.begin(), e->id.begin() + e->idCount), c.id);
    EXPECT_EQ(e->mpDigits, c.mp);
    EXPECT_EQ((std::array<int, 5>{e->a, e->b, e->c, e->d, e->e}), c.numbers);
  }
  EXPECT_EQ(ParseFlashListLine("IM 32Gb,1,5,2C68040046")->name, "IM 32Gb");
}

// The bad lines cover an empty or negative count, too few ID bytes (2 of 5), a count of 11
// although 11 bytes are there, non-hex digits and missing fields. Each is passed to the callback
// in file order, while the line without a comma is dropped without being named.
TEST(SortingFlashList, UnreadableLinesAreSkippedAndNamed) {
  const char* bad[] = {"X,,5,2C", "X,1,5,2C68", "X,1,11,0000000000000000000000", "X,1,2,ZZ00", "X,1,1,2Z", "X,-1,1,00",
                       "X,1,-2,00", "X,1"};
  std::string text = "no comma here\r\nGOOD,1,1,EC\r\n";
  for (const char* line : bad) text += std::string(line) + "\r\n";
  std::vector<std::string> named;
  auto entries = ParseFlashList(text, [&](std::string_view line) { named.emplace_back(line); });
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "GOOD");
  EXPECT_EQ(named, std::vector<std::string>(std::begin(bad), std::end(bad)));
}

TEST(SortingFlashList, ChosenLineAndItsTexts) {
  TempFolder dir;
  fs::path list = dir.path() / "FlashList9930.INI";
  const std::string longTail(80, '9');
  // The list mixes line ends on purpose. The ANY line with CE count 0 and the line without a comma
  // take no number, so index 1 is A and index 2 is B.
  WriteFile(list, "ANY,0,1,EC\r\nA,1,1,EC,D2\nB,2,2,98D7,D4,MP100,1,0,4096,0,0," + longTail + "\r\nheader only\r\n");
  struct Case {
    int index;
    const char* flash;
    std::string flashId;
  };
  // The ID text starts at the ID byte count and is cut at 47 characters: 29 up to the last comma,
  // then 18 of the 80 nines.
  const std::string bId = std::string("2,98D7,D4,MP100,1,0,4096,0,0,") + std::string(47 - 29, '9');
  const Case cases[] = {
      {0, "*** Auto Select Flash ***", ""},
      {1, "A", "1,EC,D2"},
      {2, "B", bId},
      {7, "B", bId},  // past the end: the last line read counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    auto t = FlashChoice(list, c.index, "*** Auto Select Flash ***");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->flash, c.flash);
    EXPECT_EQ(t->flashId, c.flashId);
    EXPECT_LE(t->flashId.size(), kFlashIdTextMax);
  }
  // The shown ID is the part between the first and second comma, or up to the end when there is no
  // second one.
  EXPECT_EQ(ShownFlashId("2,98D7,D4,MP100"), "98D7");
  EXPECT_EQ(ShownFlashId("1,EC"), "EC");
  EXPECT_FALSE(FlashChoice(dir.path() / "none.ini", 1, "x"));

  EXPECT_EQ(ReadFlashListEntry(list, 1), "A,1,1,EC,D2");
  EXPECT_EQ(ReadFlashListEntry(list, 2)->substr(0, 4), "B,2,");
  // Unlike FlashChoice, which settles on the last line for index 7, reading an entry past the end
  // gives nothing.
  EXPECT_FALSE(ReadFlashListEntry(list, 3));
  EXPECT_FALSE(ReadFlashListEntry(dir.path() / "none.ini", 1));
}

TEST(SortingLanguage, FileTextsWithBuiltInFallbacks) {
  TempFolder dir;
  WriteFile(dir.path() / "lang.ini", "[BUTTON]\r\nSTART=Los\r\n[ErrorCode]\r\nErr4=" + std::string(120, 'x') + "\r\n");
  // The name's case differs from the file's on purpose, and the file must still be found.
  LanguageTexts t = LoadLanguage(dir.path(), "LANG.INI");
  EXPECT_TRUE(t.FromFile());
  EXPECT_EQ(t.Get("BUTTON", "START"), "Los");
  EXPECT_EQ(t.Get("BUTTON", "STOP"), "STOP");  // a short file
  EXPECT_EQ(t.Get("ErrorCode", "Err4").size(), kLanguageTextMax);
  EXPECT_EQ(t.Get("MENU_SORTINGLEVEL", "ITEM13"), "10-Slowest Test(118)");

  // The list is shared by the loads below, so its size is a running total: two of these four names
  // reach the callback, and the "../../" name in the setting file adds the third.
  std::vector<std::string> refused;
  auto log = [&](const std::string& line) { refused.push_back(line); };
  const char* builtIn[] = {"", "missing.ini", "../lang.ini", "C:\\lang.ini"};
  for (const char* name : builtIn) {
    SCOPED_TRACE(name);
    LanguageTexts b = LoadLanguage(dir.path(), name, log);
    EXPECT_FALSE(b.FromFile());
    EXPECT_EQ(b.Get("LED", "NormalON"), "Normal OFN, Access flashing");
    EXPECT_EQ(b.Get("ErrorCode", "Err10"), "Wait for next verison to support");
  }
  EXPECT_EQ(refused.size(), 2u);

  // The name comes from the setting file.
  testfiles::WriteFile(dir.path() / "MP9930.INI", "[LANGUAGE]\r\nFILE=lang.ini\r\n");
  EXPECT_EQ(LoadLanguageOfSettingFile(dir.path(), dir.path() / "MP9930.INI").Get("BUTTON", "START"), "Los");
  testfiles::WriteFile(dir.path() / "MP9930.INI", "[LANGUAGE]\r\nFILE=../../lang.ini\r\n");
  EXPECT_FALSE(LoadLanguageOfSettingFile(dir.path(), dir.path() / "MP9930.INI", log).FromFile());
  EXPECT_EQ(refused.size(), 3u);
}

TEST(SortingStatisticsFile, LayoutShortFileAndWriteBack) {
  TempFolder dir;
  fs::path file = dir.path() / "FlashStatic9930.BIN";
  SortingStatistics none = LoadStatistics(file);  // no file: zero tables
  EXPECT_EQ(none.sums[SortingStatistics::SumIndex(19, 4, 127)], 0u);

  SortingStatistics s;
  // The three values sit at telling places: one inside the sums, and one in the last entry of each
  // of the other two tables, so a wrong table size or order moves a checked byte.
  s.sums[SortingStatistics::SumIndex(1, 2, 3)] = 0x11223344;
  s.overflows[SortingStatistics::SumIndex(19, 4, 127)] = 7;
  s.failedPages[SortingStatistics::FailIndex(4, 127)] = 0xA1B2C3D4;
  ASSERT_TRUE(SaveStatistics(file, s));
  std::vector<uint8_t> bytes = ReadBytes(file);
  // Two tables of 20 x 5 x 128 four-byte counters take 51200 bytes each, and 5 x 128 failed-page
  // counters take 2560, which makes 104960.
  ASSERT_EQ(bytes.size(), 104960u);
  // Index (1, 2, 3) is entry 7 * 128 + 3 = 899, so its bytes start at 3596, lowest byte first.
  const size_t sum = ((1 * 5 + 2) * 128 + 3) * 4;
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + sum, bytes.begin() + sum + 4), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(bytes[51200 + 51200 - 4], 7);
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 4, bytes.end()), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));

  // A short file fills what it has and leaves the rest zero.
  bytes.resize(51200 + 8);
  // The shortened file ends after two overflow counters, and this byte makes the first of them 5.
  bytes[51200] = 5;
  testfiles::WriteBytes(file, bytes);
  SortingStatistics back = LoadStatistics(file);
  EXPECT_EQ(back.sums[SortingStatistics::SumIndex(1, 2, 3)], 0x11223344u);
  EXPECT_EQ(back.overflows[0], 5u);
  EXPECT_EQ(back.overflows[SortingStatistics::SumIndex(19, 4, 127)], 0u);
  EXPECT_EQ(back.failedPages[SortingStatistics::FailIndex(4, 127)], 0u);
}

TEST(SortingTestTimeLog, RecordText) {
  TestTimeRecord r;
  r.end = {2026, 3, 4, 5, 6, 7};
  r.flashText = "IM 32Gb";
  r.sortingMethodIndex = 12;
  // Pattern number 0 is printed as "1ptn", so the text counts from one, while the ECC and timing
  // indexes are printed as they are.
  r.sortingPatternNumber = 0;
  r.sortingEccIndex = 24;
  r.mpDigits = {1, 0, 9};
  r.flashTimingIndex = 2;
  r.completion = "PASS 3800 MB";
  EXPECT_EQ(TestTimeText(r), "\r\n2026-03-04 05:06:07\tIM 32Gb\t(118)+(1ptn)+(Ecc-24)+(MP109)+(S2)\tPASS 3800 MB");
  const std::pair<int, const char*> codes[] = {{0, "(000)"}, {1, "(081)"}, {5, "(141)"}, {9, "(111)"}, {13, "(\?\?\?)"}};
  for (const auto& [index, code] : codes) EXPECT_EQ(SortingLevelCode(index), code);

  TempFolder dir;
  fs::path log = dir.path() / "TestTime.LOG";
  ASSERT_TRUE(AppendTestTime(log, r));
  ASSERT_TRUE(AppendTestTime(log, r));
  // A record begins with its line break and ends without one, so two appended records are just the
  // two texts joined.
  EXPECT_EQ(ReadFile(log), TestTimeText(r) + TestTimeText(r));
}

}  // namespace
}  // namespace zql::sorter
