// "mptest.ini" read into the typed record and the window's flags: a table of setting files, the
// missing file, the file's place in its folder, and the transport key of 98 and Me.
#include "mptest/test_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/aspi.h"
#include "platform/tests/test_files.h"

namespace zql::mptest {
namespace {

using testfiles::TempFolder;
using testfiles::WriteFile;

struct SettingFileCase {
  const char* name;
  // Written to the file unchanged; the rows use both CRLF and plain LF line ends.
  const char* text;
  // Gets both records after the load, since one file fills the settings and the window flags
  // together.
  std::function<void(const TestSettings&, const WindowFlags&)> check;
};

// Each row is written to a folder of its own and loaded over values that are deliberately not
// zero, so a check sees what this file gave and nothing left from before.
TEST(mptest_Settings, SettingFilesReadAsTheToolReadsThem) {
  const std::vector<SettingFileCase> cases = {
      {"hexadecimal and decimal numbers",
       "[OEM]\r\nVID = 0x13FE\r\nPID = 4096\r\nBOUNDARY_CHECK = 2560\r\nBOUNDARY_CLIP = 0x10\r\n",
       [](const TestSettings& s, const WindowFlags&) {
         EXPECT_EQ(s.vid, 0x13FE);
         EXPECT_EQ(s.pid, 4096);
         EXPECT_EQ(s.boundaryCheck, 2560);
         // The 0x prefix makes the number hexadecimal, so 0x10 is 16, while PID = 4096 above is
         // read as decimal.
         EXPECT_EQ(s.boundaryClip, 0x10);
       }},
      {"16-bit keys keep their low 16 bits", "[OEM]\nVID = 0x123456\n",
       [](const TestSettings& s, const WindowFlags&) { EXPECT_EQ(s.vid, 0x3456); }},
      {"quotes are taken off, comments end the line",
       "[INQUIRY_DATA]\nVENDOR_NAME = \"AB; CD\" ; the vendor\nPRODUCT_NAME = Flash Disk ; product\n"
       "[OEM]\nVOLUME_LABEL = \"MY DISK\"\nCOB = 1 ; counts empty ports\n",
       [](const TestSettings& s, const WindowFlags& f) {
         // A semicolon inside quotes belongs to the value; the comment begins after the closing
         // quote.
         EXPECT_EQ(s.vendorName, "AB; CD");
         // Without quotes the value ends at the semicolon, and the blank before it is dropped too.
         EXPECT_EQ(s.productName, "Flash Disk");
         EXPECT_EQ(s.volumeLabel, "MY DISK");
         EXPECT_TRUE(f.cob);
       }},
      {"sections and keys match in any case",
       "[read_write_test]\ntest = 1\nTest_AllBlock = 7\n[usb_string_desc]\nstring_desc_enable = 1\n",
       [](const TestSettings& s, const WindowFlags&) {
         EXPECT_TRUE(s.test);
         // The file says 7, so a switch is on for a value other than 1 as well.
         EXPECT_TRUE(s.testAllBlocks);
         EXPECT_TRUE(s.stringDescriptors);
       }},
      {"FEATURE 7 reads as 0", "[FEATURE_SETTING]\nFEATURE = 7\n",
       [](const TestSettings& s, const WindowFlags&) { EXPECT_EQ(s.feature, 0); }},
      {"FEATURE 3 is kept", "[FEATURE_SETTING]\nFEATURE = 3\n",
       [](const TestSettings& s, const WindowFlags&) { EXPECT_EQ(s.feature, 3); }},
      {"a 10-character vendor is cut to 8, a 20-character product to 16",
       "[INQUIRY_DATA]\nVENDOR_NAME = ABCDEFGHIJ\nPRODUCT_NAME = 0123456789ABCDEFGHIJ\nPSEUDO_SECTOR = 0x80000\n",
       [](const TestSettings& s, const WindowFlags&) {
         EXPECT_EQ(s.vendorName, "ABCDEFGH");
         EXPECT_EQ(s.productName, "0123456789ABCDEF");
         // 0x80000 needs 20 bits, so this key must not be cut to 16 bits as VID is.
         EXPECT_EQ(s.pseudoSector, 0x80000u);
       }},
      {"FDD keys and the window flags",
       "[FDD]\nFDD_VID = 0x1111\nFDD_PID = 0x2222\nFDD_CREATE = 1\nFDD_READ_ONLY = 1\nFDD_VOLUME_LABEL = "
       "FLOPPYLABEL12\n[OEM]\nCHECK_SETTING_ONLY = 1, 1\nAUTO_SHOW_REPORT = 1\nFAT_CACHE = 2\nRESERVED_CAP = 77\n",
       [](const TestSettings& s, const WindowFlags& f) {
         EXPECT_EQ(s.fddVid, 0x1111);
         EXPECT_EQ(s.fddPid, 0x2222);
         EXPECT_TRUE(s.fddCreate);
         EXPECT_TRUE(s.fddReadOnly);
         // The file gives 13 characters and the first 11 are kept.
         EXPECT_EQ(s.fddVolumeLabel, "FLOPPYLABEL");
         EXPECT_TRUE(s.fatCache);
         EXPECT_EQ(s.reservedCapacity, 77);
         EXPECT_TRUE(f.checkSettingOnly);
         // The key takes a list: in "1, 1" the first number turns check-only on and the second
         // locks it. With a single number the lock stays off, as the next row shows.
         EXPECT_TRUE(f.checkSettingLocked);
         EXPECT_TRUE(f.autoShowReport);
         // The file has no COB key and the flag was true before the load, so the load must have
         // cleared it.
         EXPECT_FALSE(f.cob);
       }},
      {"check-only without the lock", "[OEM]\nCHECK_SETTING_ONLY = 1\n",
       [](const TestSettings&, const WindowFlags& f) {
         EXPECT_TRUE(f.checkSettingOnly);
         EXPECT_FALSE(f.checkSettingLocked);
       }},
      {"an empty file: every key 0 or empty, the constants set", "",
       [](const TestSettings& s, const WindowFlags& f) {
         // Begins as an all-default record and names the few values a load sets without any key.
         // Comparing whole records also catches a field that a load forgets to clear, such as the
         // VID set beforehand.
         TestSettings expected;
         expected.size = kTestSettingsSize;
         expected.cisConstants[0] = 204;
         expected.cisConstants[1] = 208;
         expected.cisConstants[2] = 207;
         expected.reservedByte = 2;
         EXPECT_EQ(s, expected);
         EXPECT_EQ(f, WindowFlags{});
       }},
  };
  for (const SettingFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    WriteFile(folder.path() / "MPTEST.INI", c.text);  // found whatever its case
    TestSettings settings;
    settings.vid = 0xDEAD;  // a load starts from zero
    WindowFlags flags;
    // Set so that a row without a COB key can tell a cleared flag from an untouched one.
    flags.cob = true;
    std::vector<std::string> boxes;
    // A failed load ends the test here, before the row's check looks at records that were not
    // filled.
    ASSERT_TRUE(LoadMpSettingFile(folder.path().string(), settings, flags,
                                  [&](const std::string& text) { boxes.push_back(text); }));
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(settings.size, kTestSettingsSize);
    c.check(settings, flags);
  }
}

// A failed load returns false, shows exactly one box and writes nothing, not even the constants
// that an empty file would set.
TEST(mptest_Settings, MissingFileShowsTheBoxAndKeepsTheValues) {
  TempFolder folder;
  TestSettings settings;  // the program's record, zero before any load
  WindowFlags flags;
  std::vector<std::string> boxes;
  EXPECT_FALSE(LoadMpSettingFile(folder.path().string(), settings, flags,
                                 [&](const std::string& text) { boxes.push_back(text); }));
  EXPECT_EQ(boxes, std::vector<std::string>{"OEM.INI is missing."});
  EXPECT_EQ(settings, TestSettings{});
  EXPECT_EQ(flags, WindowFlags{});
}

// A separator is added just where the folder does not end in one. The root is the edge case: "/"
// must give "/mptest.ini" and not two slashes. The load below goes through the same kind of path.
TEST(mptest_Settings, FileLiesInTheFolderWithoutADoubledSeparator) {
  EXPECT_EQ(SettingFilePath("/station/run").string(), "/station/run/mptest.ini");
  EXPECT_EQ(SettingFilePath("/station/run/").string(), "/station/run/mptest.ini");
  EXPECT_EQ(SettingFilePath("/").string(), "/mptest.ini");

  TempFolder folder;
  WriteFile(folder.path() / "mptest.ini", "[OEM]\nVID = 0x0204\n");
  TestSettings settings;
  WindowFlags flags;
  // No box is shown when the file is found, so an empty callback will do here.
  ASSERT_TRUE(LoadMpSettingFile(folder.path().string() + "/", settings, flags, nullptr));
  EXPECT_EQ(settings.vid, 0x0204);
}

TEST(mptest_Settings, TransportKeyIsReadOn98AndMeOnly) {
  TempFolder folder;
  WriteFile(folder.path() / "mptest.ini", "[KESTAL]\nASPI = 0\n");
  // Declared before the table, whose rows keep pointers to both folders.
  TempFolder empty;
  struct Case {
    int windowsClass;
    const TempFolder* folder;
    uint8_t mode;
  };
  // The file says 0, which differs from the 2 expected for classes 2, 4 and 5, so those rows show
  // that the file is not consulted there.
  const Case cases[] = {
      {1, &folder, 0},  // 98: the key
      {3, &folder, 0},  // Me: the key
      {1, &empty, 0},   // 98 without the file: 0
      {2, &folder, 2},  // 2000, XP and this system: drive letters whatever the file says
      {4, &folder, 2},
      {5, &folder, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windowsClass);
    // The class is state of the whole program, so it holds until it is set again.
    platform::SetWindowsClass(c.windowsClass);
    EXPECT_EQ(TransportModeForSystem(c.folder->path().string()), c.mode);
  }
  // Puts class 5 back for the tests that follow. The loop uses EXPECT, so a failing row does not
  // skip this line.
  platform::SetWindowsClass(5);
  WriteFile(folder.path() / "mptest.ini", "[KESTAL]\nASPI = 2\n");
  // The plain read ignores the class: under class 5 it returns the file's 2, and 0 once the key is
  // gone, where TransportModeForSystem would still answer 2.
  EXPECT_EQ(ReadTransportModeSetting(folder.path().string()), 2);
  WriteFile(folder.path() / "mptest.ini", "[OEM]\nVID = 1\n");
  EXPECT_EQ(ReadTransportModeSetting(folder.path().string()), 0);
}

}  // namespace
}  // namespace zql::mptest
