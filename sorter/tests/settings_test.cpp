/*
 * Runs the setting file through its readers and its writer in a temporary folder.
 * LoadCurrentSetting fills the tool's own values and lays them over the shared ones,
 * SaveCurrentSetting writes them back, and LoadMpSettingFile reads the shared sections. Boxes,
 * questions and log lines land in RecordedNotices, so a test can check what the user would see as
 * well as the values. Station holds the folder, paths and notices for one test, and its notices
 * add up over several loads until a test clears them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/ini_file.h"
#include "platform/tests/test_files.h"
#include "sorter/language.h"
#include "sorter/sorting_settings.h"
#include "sorter/tests/sorter_fixtures.h"

namespace zql::sorter {
namespace {

namespace fs = std::filesystem;
using testfiles::ReadFile;
using testfiles::TempFolder;
using testfiles::WriteFile;
using testing::FixedDrives;
using testing::RecordedNotices;

settings::BuildTimeSettings Build() {
  settings::BuildTimeSettings b;
  b.MakerVendorId = 0x1234;
  return b;
}

// The member order matters: files is built from dir.path(), so dir has to be declared, and thus
// constructed, before it.
struct Station {
  TempFolder dir;
  SortingFiles files{dir.path()};
  RecordedNotices notices;
  LanguageTexts language;

  // Writes the whole file anew, so no key from an earlier call survives. The given keys follow
  // directly after the [CurrentSetting] header, and the null drive source leaves the drive mask
  // out of these tests.
  SortingSettings Load(const std::string& current) {
    WriteFile(files.SettingFile(), "[OEM]\r\nVID=0x1111\r\n[CurrentSetting]\r\n" + current);
    SortingSettings s;
    LoadCurrentSetting(files.SettingFile(), files, Build(), language, nullptr, s, notices);
    return s;
  }
};

// Each ranged key: absent gives its default, a value in range is kept, one past either end
// reads as 0 (never the default).
TEST(SortingCurrentSetting, RangedKeysFallToZeroOutsideTheirRange) {
  // The member pointer lets one loop check many fields. For FlashTypeIndex the four loads give 2
  // when absent, 3 for 3, 0 for 4 and 0 for -1.
  struct Case {
    const char* key;
    int32_t CurrentSetting::*field;
    int32_t fallback, high;
  };
  const Case cases[] = {
      {"FlashCEIndex", &CurrentSetting::FlashCEIndex, 0, 3},
      {"FlashTypeIndex", &CurrentSetting::FlashTypeIndex, 2, 3},
      {"SortingMethodIndex", &CurrentSetting::SortingMethodIndex, 1, 12},
      {"SortingPatternNumber", &CurrentSetting::SortingPatternNumber, 1, 7},
      {"SortingECCIndex", &CurrentSetting::SortingECCIndex, 10, 24},
      {"SortingPageMode", &CurrentSetting::SortingPageMode, 0, 2},
      {"FlashTimingIndex", &CurrentSetting::FlashTimingIndex, 0, 5},
      {"IO_Current", &CurrentSetting::IO_Current, 1, 4},
      {"IO_Delay", &CurrentSetting::IO_Delay, 0, 4},
      {"SNFormat", &CurrentSetting::SNFormat, 0, 3},
      {"DiskSizeMode", &CurrentSetting::DiskSizeMode, 1, 3},
      {"ReadWriteTest", &CurrentSetting::ReadWriteTest, 0, 100},
  };
  Station st;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(st.Load("").current.*c.field, c.fallback);
    EXPECT_EQ(st.Load(std::string(c.key) + "=" + std::to_string(c.high) + "\r\n").current.*c.field, c.high);
    EXPECT_EQ(st.Load(std::string(c.key) + "=" + std::to_string(c.high + 1) + "\r\n").current.*c.field, 0);
    EXPECT_EQ(st.Load(std::string(c.key) + "=-1\r\n").current.*c.field, 0);
  }
  // The file is never rewritten for a bad value.
  std::string before = ReadFile(st.files.SettingFile());
  // The last load of the loop wrote ReadWriteTest=-1, and that text must still be there although
  // the field was read as 0.
  EXPECT_NE(before.find("ReadWriteTest=-1"), std::string::npos);
}

TEST(SortingCurrentSetting, DefaultsOfKeysWithoutRange) {
  Station st;
  SortingSettings s = st.Load("");
  EXPECT_EQ(s.current.LogicalDrives, -1);
  EXPECT_EQ(s.current.UseOldTable, 1);
  // Load also writes VID=0x1111 under [OEM], and that value must not become the default here.
  EXPECT_EQ(s.current.VID, 0x1234);  // the build's maker id
  EXPECT_EQ(s.current.PID, 5);
  EXPECT_EQ(s.current.EnableSN, 1);
  EXPECT_EQ(s.current.ShowBIN, 1);
  EXPECT_EQ(s.current.ReadWriteTest_AutoRepair_RetryCount, 10);
  // Texts are cut to their widths.
  s = st.Load("VendorName=ABCDEFGHIJ\r\nProductName=0123456789ABCDEFXYZ\r\nLED=7\r\n");
  // Eight characters are kept for the vendor and sixteen for the product, so IJ and XYZ are
  // dropped.
  EXPECT_EQ(s.current.VendorName, "ABCDEFGH");
  EXPECT_EQ(s.current.ProductName, "0123456789ABCDEF");
  EXPECT_EQ(s.current.LED, kLedOnValue);
  EXPECT_EQ(s.ledMode, 100);
  EXPECT_EQ(s.ledEnable, 1);
}

// Keys of [CurrentSetting] replace values in the shared preFormat and mp structures. The table
// covers the derived preFormat values, and the load after the loop covers those copied into mp.
TEST(SortingCurrentSetting, OverridesOfTheSharedValues) {
  struct Case {
    const char* keys;
    uint8_t id0Mode;
    uint32_t id13, id14;
    uint8_t id22;
    bool id29, id28;
    uint32_t id17;
  };
  // ID22 is a sum of bits: 8 while CopyBack is 0 and 4 while CacheProgram is 0, hence 12 with
  // neither key given, 4 or 8 with one of them on, and 0 with both. 2PlaneMode=1 adds 0xD3 to the
  // 8 that is left, giving 0xDB, and sets id29 as well. FlashTimingIndex is mapped, not copied: 1,
  // 3 and 5 become 5, 1 and 3 in ID0Mode.
  const Case cases[] = {
      {"", 0, 1, 255, 8 + 4, false, false, 0},
      {"FlashTimingIndex=1\r\n", 5, 1, 255, 12, false, false, 0},
      {"FlashTimingIndex=3\r\nOptimizeIndex=1\r\n", 1, 0, 0, 12, false, false, 0},
      {"FlashTimingIndex=5\r\n", 3, 1, 255, 12, false, false, 0},
      {"CopyBack=0\r\nCacheProgram=1\r\n2PlaneMode=1\r\n", 0, 1, 255, 0xDB, true, false, 0},
      {"CopyBack=1\r\nCacheProgram=0\r\n", 0, 1, 255, 4, false, false, 0},
      {"CopyBack=1\r\nCacheProgram=1\r\n", 0, 1, 255, 0, false, false, 0},
      {"CopyBack=0\r\nCacheProgram=1\r\n", 0, 1, 255, 8, false, false, 0},
      {"FlashRegisterCheck=1\r\nDiskSizeMode=0\r\n", 0, 1, 255, 12, false, true, 1},
  };
  Station st;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    SortingSettings s = st.Load(c.keys);
    const auto& pf = s.file.preFormat;
    EXPECT_EQ(pf.ID0Mode, c.id0Mode);
    EXPECT_EQ(pf.ID13, c.id13);
    EXPECT_EQ(pf.ID14, c.id14);
    EXPECT_EQ(pf.ID22, c.id22);
    EXPECT_EQ((pf.flagsA & settings::kFlagsAId29) != 0, c.id29);
    EXPECT_EQ((pf.flagsB & settings::kFlagsBId28) != 0, c.id28);
    EXPECT_EQ(pf.ID17, c.id17);
  }
  SortingSettings s = st.Load(
      "VID=4660\r\nPID=22\r\nVendorName=VEND\r\nProductName=PROD\r\nSNFormat=3\r\nCurrentSN=77\r\n"
      "DOSVolume=VOL\r\nCDROM_ISO=a.iso\r\nPostCopyPath=copy\r\nSecureArea=30\r\nSecurePassword=pw\r\n");
  const auto& mp = s.file.mp;
  // The file's [OEM] section says 0x1111, so 4660 shows that the [CurrentSetting] value wins.
  EXPECT_EQ(mp.VID, 4660);
  EXPECT_EQ(mp.PID, 22);
  EXPECT_EQ(mp.VENDOR_NAME, "VEND");
  EXPECT_EQ(mp.PRODUCT_NAME, "PROD");
  EXPECT_EQ(mp.SN_Format, 3u);
  EXPECT_EQ(mp.SN, 77u);
  EXPECT_EQ(mp.DOS_Volume, "VOL");
  EXPECT_EQ(mp.CDROM_ISO, "a.iso");
  // Some keys land under another name: PostCopyPath fills PublicCopyFolder, and SecureArea fills
  // SecureEnable.
  EXPECT_EQ(mp.PublicCopyFolder, "copy");
  EXPECT_EQ(mp.SecureEnable, 30u);
  EXPECT_EQ(mp.SecurePassword, "pw");
}

TEST(SortingCurrentSetting, IspCodeNamesLeavingTheirFolderAreRefused) {
  Station st;
  WriteFile(st.files.SettingFile(),
            "[ISP_CODE]\r\nCodeD2=D2.BIN\r\nCode4K=..\\..\\etc\\passwd\r\nCode4KCM=C:\\x.bin\r\nCode56D3CM=sub\\A.BIN\r\n");
  SortingSettings s;
  LoadCurrentSetting(st.files.SettingFile(), st.files, Build(), st.language, nullptr, s, st.notices);
  EXPECT_EQ(s.isp[CodeKey::D2].file, st.files.programFolder / "ISP_CODE" / "D2.BIN");
  // A backslash in the file counts as a folder separator, so a subfolder of ISP_CODE is accepted.
  EXPECT_EQ(s.isp[CodeKey::T56D3CM].file, st.files.programFolder / "ISP_CODE" / "sub" / "A.BIN");
  // Refused for climbing out with "..", while Code4KCM is refused for naming a drive. Either way
  // the file stays unset.
  EXPECT_FALSE(s.isp[CodeKey::K4].file);
  EXPECT_FALSE(s.isp[CodeKey::K4CM].file);
  EXPECT_EQ(s.isp[CodeKey::K4].name, "..\\..\\etc\\passwd");  // still shown as written
  ASSERT_EQ(st.notices.logs.size(), 2u);
  EXPECT_NE(st.notices.logs[0].find("Code4K"), std::string::npos);
  // CodeD2CM is absent from the file: it has no path either, but it adds no log line, so the two
  // logs above belong to the two refused names.
  EXPECT_FALSE(s.isp[CodeKey::D2CM].file);
}

TEST(SortingCurrentSetting, DriveMaskIsCheckedOnTheOwnFileOnly) {
  Station st;
  WriteFile(st.files.SettingFile(), "[CurrentSetting]\r\nLogicalDrives=12\r\n");
  // Equal to the mask saved in the file, so the first load finds nothing changed and shows no box.
  FixedDrives drives(12);
  SortingSettings s;
  LoadCurrentSetting(st.files.SettingFile(), st.files, Build(), st.language, &drives, s, st.notices);
  EXPECT_TRUE(st.notices.infos.empty());
  EXPECT_EQ(s.ignoredDrives, 12u);

  // 28 is 12 with one more drive bit (16). The load reports the change once and stores the new
  // mask in the tool's own file.
  drives.mask = 28;
  LoadCurrentSetting(st.files.SettingFile(), st.files, Build(), st.language, &drives, s, st.notices);
  ASSERT_EQ(st.notices.infos.size(), 1u);
  EXPECT_EQ(st.notices.infos[0], "Disk changed, Please insert the USB in sequence");
  EXPECT_NE(ReadFile(st.files.SettingFile()).find("LogicalDrives=28"), std::string::npos);
  // Storing the mask must leave the file without any group or other permission bits. The save test
  // below checks the same after SaveCurrentSetting.
  EXPECT_EQ(fs::status(st.files.SettingFile()).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  // Load Setting on another file reads values only.
  fs::path other = st.dir.path() / "other.ini";
  WriteFile(other, "[CurrentSetting]\r\nLogicalDrives=1\r\nPID=9\r\n");
  drives.mask = 99;
  LoadCurrentSetting(other, st.files, Build(), st.language, &drives, s, st.notices);
  // Still the one box from before, although 99 differs from the 1 in this file: the mask is
  // neither compared nor written back for another file.
  EXPECT_EQ(st.notices.infos.size(), 1u);
  EXPECT_EQ(ReadFile(other), "[CurrentSetting]\r\nLogicalDrives=1\r\nPID=9\r\n");
  EXPECT_EQ(s.current.PID, 9);
}

TEST(SortingCurrentSetting, SaveRoundTripAndTheQuestion) {
  Station st;
  WriteFile(st.files.FlashListFile(),
            "; flash list\r\nANY,0,2,98D7,D2\r\nFLASH-A,1,5,98D7947232,D4,MP123,1,0,4096,0,0\r\n"
            "FLASH-B,2,6,ECD7557A3841,D2,MP000,1,0,4096,0,0\r\n");
  SortingSettings s = st.Load("");
  // Selects FLASH-B, counted from 0 with ANY first. The comment line of the list does not count.
  s.current.FlashIndex = 2;
  s.current.SortingECCIndex = 24;
  s.current.LED = 1;
  s.current.SecurePassword = "secret";
  // The keys are numbered from 1 and the array from 0, so AutoDiskSize-10 carries element 9, which
  // is 100 + 9 = 109. Saving stops at that key, and so element 10 comes back as 0 below.
  for (size_t i = 0; i < kSortingAutoDiskSizes; ++i) s.current.AutoDiskSize[i] = static_cast<int32_t>(100 + i);
  ASSERT_TRUE(SaveCurrentSetting(st.files.SettingFile(), st.files, st.language, s, st.notices));
  EXPECT_TRUE(st.notices.questions.empty());  // the own file is written without asking
  std::string text = ReadFile(st.files.SettingFile());
  EXPECT_NE(text.find("AutoDiskSize-10=109\r\n"), std::string::npos);
  EXPECT_EQ(text.find("AutoDiskSize-11"), std::string::npos);
  // Loading knows this key and defaults it to 10, but saving does not write it.
  EXPECT_EQ(text.find("ReadWriteTest_AutoRepair_RetryCount"), std::string::npos);
  // The field was set to 1: saving writes an LED that is on as 100, not as the number held.
  EXPECT_NE(text.find("LED=100\r\n"), std::string::npos);
  EXPECT_NE(text.find("Flash=FLASH-B\r\n"), std::string::npos);
  EXPECT_NE(text.find("[OEM]\r\nVID=0x1111"), std::string::npos);  // other sections kept
  EXPECT_EQ(fs::status(st.files.SettingFile()).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  // A fresh object, so each value compared below has to come from the file or the flash list.
  SortingSettings back;
  LoadCurrentSetting(st.files.SettingFile(), st.files, Build(), st.language, nullptr, back, st.notices);
  EXPECT_EQ(back.current.FlashIndex, 2);
  EXPECT_EQ(back.current.SortingECCIndex, 24);
  EXPECT_EQ(back.current.SecurePassword, "secret");
  EXPECT_EQ(back.current.Flash, "FLASH-B");
  // The rest of FLASH-B's line in the list, after the name and the number that follows it.
  EXPECT_EQ(back.current.FlashID, "6,ECD7557A3841,D2,MP000,1,0,4096,0,0");
  EXPECT_EQ(back.current.AutoDiskSize[9], 109);
  EXPECT_EQ(back.current.AutoDiskSize[10], 0);

  // Another file that exists: "no" writes nothing, "yes" writes.
  fs::path other = st.dir.path() / "saved.ini";
  // The text is no INI file on purpose: after a "no" it must be found unchanged, byte for byte.
  WriteFile(other, "keep");
  st.notices.answer = false;
  EXPECT_FALSE(SaveCurrentSetting(other, st.files, st.language, s, st.notices));
  EXPECT_EQ(ReadFile(other), "keep");
  ASSERT_EQ(st.notices.questions.size(), 1u);
  EXPECT_EQ(st.notices.questions[0], "File exist, do you want to OVER-WRITE it ?");
  st.notices.answer = true;
  EXPECT_TRUE(SaveCurrentSetting(other, st.files, st.language, s, st.notices));
  EXPECT_NE(ReadFile(other).find("FlashIndex=2"), std::string::npos);
}

TEST(SortingSettingFile, SharedSectionsAndTheToolsOwnKeys) {
  Station st;
  WriteFile(st.files.SettingFile(),
            "[OEM]\r\nVID=0x1111\r\nTEST_DEVICE_NUMBER=8\r\nPreCopyFolder=pre\r\n"
            "[FEATURE_SETTING]\r\nID34=7\r\nID35=0\r\nID36=1\r\nFEATURE=3\r\n"
            "[OPERATOR]\r\nSN=123456\r\nSN_Format=2\r\nDUTs=4\r\n"
            "[AUTO DISK SIZE]\r\nDiskSize-1=100\r\n[Block Manager]\r\nMarkBad1=3~5\r\n");
  SortingSettings s;
  s.current.PID = 99;
  ASSERT_TRUE(LoadMpSettingFile(st.files, Build(), s, st.notices));
  EXPECT_EQ(s.current.PID, 5);  // cleared first
  EXPECT_EQ(s.file.mp.VID, 0x1111);
  EXPECT_EQ(s.ID34, 7);
  // ID35=0 clears its bit and ID36=1 sets the other. With both keys absent, as in the second load
  // below, the ID35 bit is set and the ID36 bit is not.
  EXPECT_EQ(s.idFlags, kId36Bit);
  EXPECT_EQ(s.file.mp.disksUnderTest, 8);
  // Only the last four digits of 123456 are kept.
  EXPECT_EQ(s.file.mp.SN, 3456u);
  EXPECT_EQ(s.file.mp.SN_Format, 2u);
  // Keys of the production tool's file that this tool does not read.
  EXPECT_EQ(s.file.mp.FEATURE, 0);
  EXPECT_EQ(s.file.mp.DiskSize[0], 0u);
  EXPECT_EQ(s.file.mp.markBadFirst[0], settings::kNoMarkBadBlock);
  EXPECT_EQ(s.file.mp.PublicCopyFolder, "");

  WriteFile(st.files.SettingFile(), "[OEM]\r\nVID=1\r\n");
  ASSERT_TRUE(LoadMpSettingFile(st.files, Build(), s, st.notices));
  EXPECT_EQ(s.ID34, 255);
  EXPECT_EQ(s.idFlags, kId35Bit);

  // a value the shared reader does not take as written is named in the log, no box
  st.notices.logs.clear();
  st.notices.errors.clear();
  WriteFile(st.files.SettingFile(), "[OEM]\r\nVID=1\r\nSN_INC=-5\r\n");
  ASSERT_TRUE(LoadMpSettingFile(st.files, Build(), s, st.notices));
  ASSERT_EQ(st.notices.logs.size(), 1u);
  EXPECT_NE(st.notices.logs[0].find("[OEM] SN_INC=-5 is out of range"), std::string::npos) << st.notices.logs[0];
  EXPECT_TRUE(st.notices.errors.empty());

  // With no file the load returns false and shows one error box, unlike the value out of range
  // above, which still loads and is only logged.
  fs::remove(st.files.SettingFile());
  EXPECT_FALSE(LoadMpSettingFile(st.files, Build(), s, st.notices));
  ASSERT_EQ(st.notices.errors.size(), 1u);
  EXPECT_NE(st.notices.errors.back().find("is missing"), std::string::npos);
}

}  // namespace
}  // namespace zql::sorter
