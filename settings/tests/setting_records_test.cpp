/*
 * Checks the fixed byte layout of the two setting records by encoding filled structures, decoding
 * the bytes and comparing both the fields and selected offsets. The first record is tried with
 * texts that fill their fields and with texts that are too long, since a text running over would
 * damage its neighbour. The second is also checked for bytes that stay zero and for the partial
 * copy of the fields the engine sets. The offsets are written out as numbers, so moving a field
 * breaks these tests even when encoding and decoding still agree with each other.
 */
#include <gtest/gtest.h>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"

namespace zql::settings {
namespace {

// A record with every field set to a value of its own, so that a field decoded from the wrong
// place or width shows.
MpSettings DistinctSettings() {
  MpSettings s;
  s.VID = 0x1122; s.PID = 0x3344; s.nicknameCapacityMB = 4096;
  // All twelve bytes differ, so a swapped byte order shows as well as a swapped field.
  s.BOUNDARY_CHECK = 0x01020304; s.BOUNDARY_CHECK_LOW = 0x05060708; s.BOUNDARY_CLIP = 0x090A0B0C;
  s.CONFIGURE_ONLY = 1; s.COMPUTER_NAME = "PC01"; s.PRODUCTION_PLACE = "TW02"; s.TESTER_LOOP_TEST = 9;
  s.FAT32 = 1; s.FW_VERSION = 0x91; s.VENDOR_NAME = "VENDOR  "; s.PRODUCT_NAME = "PRODUCT 16 CHARS";
  s.STRING_DESC_ENABLE = 1; s.FEATURE = 4; s.disksUnderTest = 12; s.flashOpCode = 6; s.soundOn = 1;
  s.DisplayTestingTime = 120; s.alwaysOne = 1; s.Location = "LOCATION-11"; s.LogMode = 2; s.LogRegClean = 3;
  s.Support_All_VK_Model = 4; s.Support_KVTX2 = 5; s.Check_ROM = 6; s.iManufacturer = "MANUFAC";
  s.iProduct = "PRODUCT-14-CHR"; s.kvtxProductionPlace = "P"; s.CIS_File = std::string(80, 'c');
  s.Version = "VERSION-10"; s.DelayBeforeFlashFormat = 700; s.CDROM_ISO = std::string(120, 'i');
  s.cdromSectors = 16384; s.SecureEnable = 1; s.SecurePassword = std::string(20, 'p');
  s.SecurePasswordHint = std::string(32, 'h'); s.SecurePartitionSizeMB = 64; s.SecureCopyFolder = std::string(120, 's');
  s.PublicCopyFolder = std::string(120, 'u'); s.PublicAESEnable = 7; s.PublicAESKey = 256; s.PublicSoftwareWP = 8;
  s.SecureAESEnable = 9; s.SecureAESKey = 192; s.SecureSoftwareWP = 10;
  // Each slot is filled with its own character, which makes a wrong slot stride or a mix-up of
  // passwords and hints visible.
  for (size_t i = 0; i < kMpUserSlots; ++i) {
    s.userPassword[i] = std::string(20, static_cast<char>('0' + i));
    s.userPasswordHint[i] = std::string(32, static_cast<char>('a' + i));
  }
  // The -1 here and the -2 of CopyTestMBytes show whether the sign survives the trip.
  s.HID_Enable = 11; s.SN_Format = 2; s.SN = 0xBEEF; s.SN_INC = 3; s.CHS_Mode = 1; s.ACTL = -1;
  s.ispCode = std::string(199, 'k'); s.DOS_Volume = "VOLUME LABL"; s.secureDOS_Volume = std::string(19, 'v');
  s.PublicPartitionSizeMB = 100; s.SetMaxRetryCount = 3; s.Uart_BaudRate = 9600; s.Enable2Disks = 1;
  s.EraseAllFirst = 12; s.TestFlash = 13; s.EnableUSBPortAlignment = 14;
  for (size_t i = 0; i < kAutoDiskSizes; ++i) s.DiskSize[i] = 1000 + static_cast<uint32_t>(i);
  s.DefectTableFilterMode = 15; s.DefectTableFormat = 16; s.SummaryReport = 17; s.CopyTestPercent = 18;
  s.CopyTestPatternFile = std::string(199, 'f'); s.CopyTestMBytes = -2;
  // First and last blocks start from different bases, so that exchanging the two tables is
  // noticed.
  for (size_t i = 0; i < kMarkBadRanges; ++i) {
    s.markBadFirst[i] = 100 + static_cast<uint32_t>(i);
    s.markBadLast[i] = 200 + static_cast<uint32_t>(i);
  }
  s.LED_Period = 19; s.LED_DutyCycle = 20; s.FastInit = 21; s.forceFlashIdSet = 1; s.ForceChip = 0x92;
  for (size_t i = 0; i < kForceFlashIdBytes; ++i) s.ForceFlashID[i] = static_cast<uint8_t>(0xA0 + i);
  s.testerAddress = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  s.SN_CustomerCode = 92; s.Language = 2; s.CustomerString = std::string(16, 'z');
  return s;
}

TEST(MpSettingsRecord, EveryFieldComesBackFromItsOwnBytes) {
  const MpSettings s = DistinctSettings();
  const auto image = s.Encode();
  // Encoding the decoded record again covers the whole image at once: a field that Decode skipped
  // falls back to its default and changes the bytes. The comparisons below are still needed to
  // tell which field it was.
  EXPECT_EQ(MpSettings::Decode(image).Encode(), image);
  const MpSettings d = MpSettings::Decode(image);
  // DistinctSettings leaves recordSize alone, so the record has to supply its own size.
  EXPECT_EQ(d.recordSize, kMpSettingsSize);
  EXPECT_EQ(d.VID, s.VID);
  EXPECT_EQ(d.COMPUTER_NAME, s.COMPUTER_NAME);
  EXPECT_EQ(d.PRODUCT_NAME, s.PRODUCT_NAME);
  EXPECT_EQ(d.CIS_File, s.CIS_File);
  EXPECT_EQ(d.userPassword, s.userPassword);
  EXPECT_EQ(d.userPasswordHint, s.userPasswordHint);
  EXPECT_EQ(d.ACTL, -1);
  EXPECT_EQ(d.ispCode, s.ispCode);
  EXPECT_EQ(d.DiskSize, s.DiskSize);
  EXPECT_EQ(d.markBadLast, s.markBadLast);
  EXPECT_EQ(d.CopyTestMBytes, -2);
  EXPECT_EQ(d.ForceFlashID, s.ForceFlashID);
  EXPECT_EQ(d.testerAddress, s.testerAddress);
  EXPECT_EQ(d.CustomerString, s.CustomerString);
  // Every text is still zero-terminated inside its field.
  for (size_t end : {32u, 37u, 57u, 74u, 135u, 167u, 184u, 191u, 275u, 290u, 416u, 448u, 481u, 608u, 729u,
                     1195u, 1207u, 1235u, 1559u, 1694u}) {
    // These are the last bytes of text fields: 28 + 5 - 1 = 32, 49 + 9 - 1 = 57, 280 + 11 - 1 =
    // 290. The texts there leave just this byte free, so a length that is off by one would
    // overwrite the zero.
    EXPECT_EQ(image[end], 0) << end;
  }
}

TEST(MpSettingsRecord, TooLongTextsAreCutInsideTheirField) {
  // The fields behind the two short texts stay empty, so their first byte is 0 unless the long
  // text runs into it.
  MpSettings s;
  s.COMPUTER_NAME = "TOOLONG";           // char[5] at 28, PRODUCTION_PLACE follows at 33
  s.VENDOR_NAME = "MUCH TOO LONG VENDOR";  // char[9] at 49, PRODUCT_NAME follows at 58
  s.Version = std::string(40, 'x');      // char[11] at 280, a zero byte and a u32 follow
  s.DelayBeforeFlashFormat = 0x01020304;
  const auto image = s.Encode();
  // The length is passed along because a plain literal would end at its zero byte and lose the
  // terminator from the comparison.
  EXPECT_EQ(std::string(image.begin() + 28, image.begin() + 33), std::string("TOOL\0", 5));
  EXPECT_EQ(image[33], 0);
  EXPECT_EQ(std::string(image.begin() + 49, image.begin() + 58), std::string("MUCH TOO\0", 9));
  EXPECT_EQ(image[58], 0);
  EXPECT_EQ(image[290], 0);
  EXPECT_EQ(image[291], 0);
  // The low byte of 0x01020304 comes first. Forty characters from 280 on would have reached up to
  // 319 and covered this number.
  EXPECT_EQ(image[292], 0x04);
}

TEST(PreFormatOptionsRecord, EveryFieldComesBackAndEngineFieldsAreTakenOverAlone) {
  // Most fields get a value other than their neighbours', and ID19 is negative to test its sign.
  PreFormatOptions p;
  p.ID13 = 0x01010101; p.ID14 = 0x02020202; p.ID0Mode = 3; p.highPower = kHighPowerMark; p.BOUNDARY_CLIP = 1000;
  p.TEST = 1; p.TEST_ALLBLOCK = 1; p.ID3 = 0xFFFF; p.ID2 = 38; p.sysbootTiming = 0x21; p.ID1 = 66;
  p.formatStarted = 1; p.clusterOffset = 0x1234; p.ID4 = 255; p.ID5 = 5; p.ID12 = 0xFFFE; p.ID9 = 9; p.ID8 = 8;
  p.ID7 = 0x0707; p.ID10 = 10; p.ID11 = 11; p.ID6 = 6; p.FAT32 = 1; p.ID15 = 0x80; p.ID16 = 16; p.ID17 = 17;
  p.ID18 = 18; p.ID19 = -950; p.ID20 = 20; p.ID21 = 21; p.ID22 = 211; p.ID23 = 23; p.ID24 = 24; p.flagsA = 0x2D;
  p.ID26 = 26; p.flagsB = 0x05; p.ID32 = 15;
  const auto image = p.Encode();
  EXPECT_EQ(PreFormatOptions::Decode(image).Encode(), image);
  // No field owns these bytes; they have to be 0 so that equal options give equal images.
  for (size_t unwritten : {10u, 11u, 42u, 43u, 49u, 55u}) EXPECT_EQ(image[unwritten], 0) << unwritten;
  EXPECT_EQ(PreFormatOptions::Decode(image).ID19, -950);

  // kept starts with its own ID13 and a zero ID14, while p has other values in both. After the
  // call the timing, the started mark and the cluster offset come from p, and the two IDs are as
  // before.
  PreFormatOptions kept;
  kept.ID13 = 7;
  kept.StoreEngineFields(p);
  EXPECT_EQ(kept.sysbootTiming, 0x21);
  EXPECT_EQ(kept.formatStarted, 1u);
  EXPECT_EQ(kept.clusterOffset, 0x1234);
  EXPECT_EQ(kept.ID13, 7u);
  EXPECT_EQ(kept.ID14, 0u);
}

}  // namespace
}  // namespace zql::settings
