/*
 * Covers the setting files from number syntax up to rewriting on disk. ParseProfileInteger and a
 * Profile parsed from text are checked in memory first; then ReadProfileInt, ReadProfileString and
 * WriteProfileString go through real files in a temporary folder, where names are matched without
 * regard to case. Reads fall back to the caller's default, while writes report failure and must
 * leave the old file intact.
 */
#include "platform/profile.h"
#include "platform/tests/test_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace zql::platform {
namespace {

namespace fs = std::filesystem;
using testfiles::ReadFile;
using testfiles::TempFolder;
using testfiles::WriteFile;


TEST(ProfileInteger, ReadsTheSyntaxesOfTheSettingFiles) {
  struct Case {
    // The sign comes before the 0x prefix, and only a minus counts, so "+5" gives 0. Text without
    // a leading number also gives 0, which makes it look the same as a real zero. Values keep
    // their low 32 bits: 0xFFFFFFFF becomes -1 and 4294967296, which is 2 to the 32nd, becomes 0.
    const char* text;
    int32_t want;
  } cases[] = {
      {"0", 0},
      {"123", 123},
      {"-5", -5},
      {"08", 8},  // decimal, never octal
      {"0x80", 0x80},
      {"0X1f", 0x1F},
      {"0xFFFFFFFF", -1},
      {"-0x10", -16},
      {"1;", 1},  // stops at the first character that is not part of the number
      {"950MB", 950},
      {"0x1G", 1},
      {"4294967296", 0},  // wraps to 32 bits
      {"", 0},
      {"abc", 0},
      {"0x", 0},
      {"+5", 0},
      {"-", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseProfileInteger(c.text), c.want) << c.text;
}

TEST(Profile, TellsAnAbsentKeyFromAPresentOne) {
  // The first section ends its lines with CRLF and the second with LF alone; both must parse, and
  // blanks around the key and at the end of the value are dropped.
  auto p = Profile(IniFile::Parse("[OEM]\r\nEmpty=\r\nQuoted=\"USB DISK\"\r\nHalf=\"open\r\nN=0x10\r\nLed=1;\r\n"
                                  "[lower]\nkey = value with blanks \n"));
  struct Case {
    const char* section;
    const char* key;
    // An empty string is a key that is present without a value; no value at all means the key or
    // its section is absent.
    std::optional<std::string> want;
  } cases[] = {
      {"OEM", "Empty", ""},
      {"oem", "QUOTED", "USB DISK"},  // one pair of enclosing quotes removed
      {"OEM", "Half", "\"open"},
      {"LOWER", "Key", "value with blanks"},
      {"OEM", "Missing", std::nullopt},
      {"Nope", "N", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(p.Find(c.section, c.key), c.want) << c.section << "/" << c.key;

  EXPECT_EQ(p.GetString("OEM", "Missing", " ", 200), " ");
  EXPECT_EQ(p.GetString("OEM", "Empty", "dflt", 200), "");
  // The last argument caps the length in characters and counts no terminator: 3 keeps "USB" of
  // "USB DISK".
  EXPECT_EQ(p.GetString("OEM", "Quoted", "", 3), "USB");
  EXPECT_EQ(p.GetInt("OEM", "N", 7), 16);
  EXPECT_EQ(p.GetInt("OEM", "Led", 7), 1);
  EXPECT_EQ(p.GetInt("OEM", "Missing", 7), 7);
  // An empty value takes the default here, although GetString returns it as empty and
  // ParseProfileInteger would turn it into 0.
  EXPECT_EQ(p.GetInt("OEM", "Empty", 7), 7);
}

TEST(Profile, FilesAreFoundWithoutRegardToCaseAndAMissingOneReadsAsDefaults) {
  TempFolder dir;
  WriteFile(dir.path() / "Cfg1.ini", "[OPERATOR]\r\nDUTs=8\r\n");
  ASSERT_TRUE(Profile::Open(dir.path() / "CFG1.INI").has_value());
  EXPECT_EQ(ReadProfileInt("OPERATOR", "DUTs", 16, dir.path() / "cfg1.INI"), 8);
  EXPECT_FALSE(Profile::Open(dir.path() / "other.ini").has_value());
  EXPECT_EQ(ReadProfileInt("OPERATOR", "DUTs", 16, dir.path() / "other.ini"), 16);
  EXPECT_EQ(ReadProfileString("OPERATOR", "User", "dflt", 80, dir.path() / "other.ini"), "dflt");
}

TEST(Profile, WritingAKeyKeepsEveryOtherLineAndWritesCrlf) {
  TempFolder dir;
  WriteFile(dir.path() / "CFG1.INI", "; station\n[INI]\nSetting_Mode=6\n\n[OPERATOR]\nSOUND_ENABLE=1 \n; end\n");
  // DUTs is new, so it goes after the last key of the section and before the closing comment.
  // SOUND_ENABLE exists, so its value changes in place and the file's own spelling of the key
  // stays.
  ASSERT_TRUE(WriteProfileString("operator", "DUTs", "4", dir.path() / "Cfg1.ini"));
  ASSERT_TRUE(WriteProfileString("OPERATOR", "sound_enable", "0", dir.path() / "cfg1.ini"));
  EXPECT_FALSE(fs::exists(dir.path() / "Cfg1.ini"));
  EXPECT_EQ(ReadFile(dir.path() / "CFG1.INI"),
            "; station\r\n[INI]\r\nSetting_Mode=6\r\n\r\n[OPERATOR]\r\nSOUND_ENABLE=0\r\nDUTs=4\r\n; end\r\n");

  // A missing file is created, but a missing folder is not.
  ASSERT_TRUE(WriteProfileString("OPERATOR", "CurrentSN", "12", dir.path() / "new.ini"));
  EXPECT_EQ(ReadFile(dir.path() / "new.ini"), "[OPERATOR]\r\nCurrentSN=12\r\n");
  EXPECT_FALSE(WriteProfileString("OPERATOR", "DUTs", "4", dir.path() / "no such folder" / "x.ini"));
  // A key with a line break would end up as two lines in the file, so it is refused and nothing is
  // written.
  EXPECT_FALSE(WriteProfileString("OPERATOR", "CurrentSN=1\r\nx", "4", dir.path() / "new.ini"));
  EXPECT_EQ(ReadFile(dir.path() / "new.ini"), "[OPERATOR]\r\nCurrentSN=12\r\n");
}

// A rewrite replaces the file whole: another name still open on the old file keeps reading the
// old contents (a rename, not a write in place), and nothing but the file stays in the folder.
TEST(Profile, ARewriteReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  TempFolder dir;
  const fs::path file = dir.path() / "CFG1.INI";
  WriteFile(file, "[OPERATOR]\r\nCurrentSN=41\r\n");
  // Must be opened before the rewrite, so that the stream stays on the old file while the name
  // moves to the new one.
  std::ifstream old(file, std::ios::binary);
  ASSERT_TRUE(WriteProfileString("OPERATOR", "CurrentSN", "42", file));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "[OPERATOR]\r\nCurrentSN=41\r\n");
  EXPECT_EQ(ReadFile(file), "[OPERATOR]\r\nCurrentSN=42\r\n");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // A folder that takes no new file: the rewrite fails and the old file stays as it was.
  fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::remove);
  if (::access(dir.path().c_str(), W_OK) != 0) {  // root may write anyway
    EXPECT_FALSE(WriteProfileString("OPERATOR", "CurrentSN", "43", file));
    EXPECT_EQ(ReadFile(file), "[OPERATOR]\r\nCurrentSN=42\r\n");
  }
  // Without write permission on the folder its entries could not be deleted afterwards.
  fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::add);
}

}  // namespace
}  // namespace zql::platform
