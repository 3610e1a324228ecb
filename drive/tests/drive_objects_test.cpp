// The drive objects themselves: text formatting with the absent-value rule, status and log
// output, the chip code read at construction, progress, and the settings they take over.
#include "drive/drive_objects.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "drive/tests/fake_device.h"
#include "drive/inquiry_identity.h"
#include "settings/setting_file.h"

namespace zql::drive {
namespace {

using testing::Bytes;
using testing::DefaultSettings;
using testing::DeviceTest;
using testing::Sent;
using testing::StartsWith;

// Checks the drive objects without an emulated station, starting with the text formatting, which
// needs no device at all. The device tests let a scripted responder answer and then look at the
// recorded commands to see what construction asked for. Progress and block counts are tested by
// setting the public fields and calling the getter. The last test writes real ini files, loads
// them and follows the values through MakeDriveSettings.
struct TextCase {
  const char* name;
  const char* format;
  int a, b, c, d, e;
  std::string expected;
};

// The value -1 means absent, and filling stops at the first one. For "%d,%d" with 5, -1, 7 only
// the 5 is used, giving "5,%d"; the 7 is dropped although a conversion is still open.
TEST(DriveText, FirstAbsentValueEndsTheValuesAndUnfilledConversionsStayLiteral) {
  const TextCase cases[] = {
      {"no values at all", "%d", -1, -1, -1, -1, -1, "%d"},
      {"a value after the first absent one is not used", "%d,%d", 5, -1, 7, -1, -1, "5,%d"},
      {"absent first value drops even a later one", "[%d %d]", -1, 4, 4, 4, 4, "[%d %d]"},
      {"all five", "%d.%d.%d.%d.%d", 1, 2, 3, 4, 5, "1.2.3.4.5"},
      {"a 32-bit value of -1 cannot be shown", "(%02X,%08lX)", 0x41, -1, -1, -1, -1, "(41,%08lX)"},
      {"hex of a negative int is its 32-bit value", "%08lX", -2, -1, -1, -1, -1, "FFFFFFFE"},
      {"a string conversion prints the number", "<%s>", 12, -1, -1, -1, -1, "<12>"},
      {"percent sign", "%d%%", 50, -1, -1, -1, -1, "50%"},
      {"more conversions than values", "%d %d %d", 1, 2, -1, -1, -1, "1 2 %d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDriveText(c.format, c.a, c.b, c.c, c.d, c.e), c.expected) << c.name;
  }
}

// The text can grow too long in two ways, through the format itself (400 characters) or through a
// conversion (300 digits from one value). Both must end at exactly the same limit.
TEST(DriveText, IsCutToTheBufferOfTheProgramsWithoutOverrun) {
  std::string longFormat(400, 'x');
  EXPECT_EQ(FormatDriveText(longFormat).size(), kDriveTextLimit);
  EXPECT_EQ(FormatDriveText("%0300d", 7).size(), kDriveTextLimit);
}

// Keeps each text with its control id in the order of arrival. The drive holds only a pointer to
// it.
class RecordingSink : public StatusSink {
 public:
  void SetText(int controlId, const std::string& text) override { seen.emplace_back(controlId, text); }
  std::vector<std::pair<int, std::string>> seen;
};

TEST(DriveOutput, StatusGoesToItsControlAndLogLinesAreAppended) {
  ScsiSender sender;
  CDrive drive({sender, 0});
  RecordingSink sink;
  std::string log = "earlier\r\n";
  // With no window and no log attached both calls must be harmless. The single entry expected in
  // the sink and the exact log text below prove that nothing was kept for later.
  drive.SetStatusText("Scan %d", 1);  // not hooked up yet: nowhere to go
  drive.Log("dropped");
  drive.statusWindow = &sink;
  drive.statusControlId = 1042;
  drive.logText = &log;
  // Width 4 pads 16 to "  16", while 2048 fills the field by itself. In the log line, %04X pads
  // with zeros instead, so 0x12 becomes 0012.
  drive.SetStatusText("Test \nBank %d\n%4d//%4d", 0, 16, 2048);
  drive.Log("\t### Err: at %04X\r\n", 0x12);
  drive.LogText("\tplain\r\n");
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0].first, 1042);
  EXPECT_EQ(sink.seen[0].second, "Test \nBank 0\n  16//2048");
  EXPECT_EQ(log, "earlier\r\n\t### Err: at 0012\r\n\tplain\r\n");

  // The sink is still attached here, so it is the control id alone that suppresses the text.
  drive.statusControlId = kNoControl;
  drive.SetStatusText("nothing");
  EXPECT_EQ(sink.seen.size(), 1u);
}

// The last field is the number of INQUIRY commands expected: one when the controller reports 0x72,
// none for any other outcome, a failed read included.
struct ChipCodeCase {
  const char* name;
  bool infoFails;
  uint8_t reported;
  const char* tag;     // INQUIRY bytes 36-40
  const char* vendor;  // INQUIRY bytes 8-15
  bool inquiryFails;
  std::string vendorSetting;
  uint8_t expected;
  size_t inquiries;
};

class ChipCodeTest : public DeviceTest {};

TEST_F(ChipCodeTest, IsReadAtConstructionAndTheRenamedControllerIsRecognised) {
  const ChipCodeCase cases[] = {
      {"plain code", false, 0x91, kFamilyTag.data(), "ZQL     ", false, "", 0x91, 0},
      {"failed read", true, 0x91, kFamilyTag.data(), "ZQL     ", false, "", 0x00, 0},
      {"0x72 tagged as the later controller", false, 0x72, kLaterControllerTag.data(), "ZQL     ", false, "", 0x77, 1},
      {"0x72 with the later controller's vendor", false, 0x72, kFamilyTag.data(), kFamilyVendor.data(), false, "", 0x77, 1},
      {"0x72 with the configured vendor", false, 0x72, kFamilyTag.data(), "ACME    ", false, "ACME    ", 0x77, 1},
      {"0x72 with another vendor", false, 0x72, kFamilyTag.data(), "ACME    ", false, "OTHER   ", 0x72, 1},
      {"0x72 whose INQUIRY fails", false, 0x72, kLaterControllerTag.data(), kFamilyVendor.data(), true, "", 0x72, 1},
      {"0x77 itself asks nothing", false, 0x77, kFamilyTag.data(), "ZQL     ", false, "", 0x77, 0},
  };
  for (const auto& c : cases) {
    device.sent.clear();
    // Set before the drive is made, because the commands under test are sent by its constructor.
    // It answers the chip information read and INQUIRY and fails anything else.
    device.respond = [&](const Sent& s, Bytes& reply) {
      if (StartsWith(s.cdb, {0xFF, 0x02})) {
        reply[0] = c.reported;
        // The code is filled in even when the command fails, but the fake device copies the reply
        // only on success, so the drive must end up with 0x00 and not 0x91.
        return !c.infoFails;
      }
      if (StartsWith(s.cdb, {0x12})) {
        // Copies exactly eight bytes, which is why the vendors in the table are padded with blanks
        // to that width.
        std::memcpy(reply.data() + 8, c.vendor, 8);
        std::memcpy(reply.data() + 36, c.tag, 5);
        return !c.inquiryFails;
      }
      return false;
    };
    DriveSettings settings = DefaultSettings();
    settings.vendorName = c.vendorSetting;
    CVKDrive drive(disk, settings);
    EXPECT_EQ(drive.chipCode, c.expected) << c.name;
    size_t inquiries = 0;
    for (const auto& s : device.sent) {
      if (s.cdb[0] == 0x12) {
        ++inquiries;
        // The 56 bytes must appear both as the transfer length and as the allocation length in
        // byte 4 of the command.
        EXPECT_EQ(s.length, 56u) << c.name;
        EXPECT_EQ(s.cdb[4], 56) << c.name;
      }
    }
    EXPECT_EQ(inquiries, c.inquiries) << c.name;
    EXPECT_EQ(device.sent[0].cdb, testing::MakeCdb({0xFF, 0x02})) << c.name;
    EXPECT_EQ(device.sent[0].length, 16u) << c.name;
  }
}

class ProgressTest : public DeviceTest {};

// Results are in thousandths: 512 of 2048 gives 250. With two phases the first pass over the
// blocks is worth 50 and the second 950, so 150 of 100 gives 50 + 50 * 950 / 100 = 525. A total of
// zero must give 0 rather than divide.
TEST_F(ProgressTest, CountsPerMilleAndGivesTheScanPhaseItsFivePercent) {
  struct Case {
    uint32_t total;
    int done;
    int twoPhase;
    int expected;
  };
  const Case cases[] = {
      {0, 10, 0, 0},     {0, 10, 1, 0},      {2048, 512, 0, 250}, {2048, 2048, 0, 1000},
      {100, 100, 1, 50}, {100, 200, 1, 1000}, {100, 150, 1, 525},  {100, 50, 1, 25},
      {65535, 65535, 0, 1000},
  };
  CChipDrive drive(disk, DefaultSettings());
  for (const auto& c : cases) {
    drive.totalBlocks = c.total;
    drive.blocksDone = c.done;
    drive.twoPhase = c.twoPhase;
    EXPECT_EQ(drive.GetProgress(), c.expected) << c.total << "/" << c.done << " two-phase " << c.twoPhase;
  }
  CVKDrive plain(disk, DefaultSettings());
  EXPECT_EQ(plain.GetProgress(), 0);
}

TEST_F(ProgressTest, ChipBaseStartsEmptyAndItsOperationsAreInert) {
  DriveSettings lax = DefaultSettings();
  lax.preFormat.flagsB = 0;
  CChipDrive drive(disk, lax);
  EXPECT_EQ(drive.objectName, "CDrive");
  EXPECT_EQ(drive.backupBlockAddress, -1);
  EXPECT_EQ(drive.sectorsPerPage, 4);
  EXPECT_EQ(drive.sortingParam1, 2);
  EXPECT_EQ(drive.interleaveCode, 1);
  for (uint16_t b : drive.sortingTableBlocks) EXPECT_EQ(b, kNoBlock);
  // The same field is checked both ways: 0 with the ID28 flag cleared, 1 with the default
  // settings.
  EXPECT_EQ(drive.strictWriteCheck, 0);
  EXPECT_EQ(CChipDrive(disk, DefaultSettings()).strictWriteCheck, 1) << "ID28 defaults on";
  EXPECT_EQ(drive.LoadFlashParams(), 0);
  EXPECT_EQ(drive.TestBlock(0x1000), 1);
  uint8_t fa = 0, fb = 0;
  drive.TestBlockPair(0, 0x100, &fa, &fb);
  EXPECT_EQ(fa + fb, 0);
  EXPECT_EQ(drive.Format(), 0);
  drive.badBlockCount = 3;
  drive.totalBlockCount = 1024;
  int bad = 0, total = 0;
  drive.GetBlockCounts(&bad, &total);
  EXPECT_EQ(bad, 3);
  EXPECT_EQ(total, 1024);
}

// The drive objects read the values of the setting load, not values of their own.
TEST(DriveSettingsView, TakesTheLoadedSettingValues) {
  // mkdtemp writes the final name over the X characters, so it needs a modifiable string, and the
  // path is taken from it only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "drive-settings-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  std::filesystem::path folder = pattern;
  {
    // The inner block closes both streams, so their contents are on disk before the load reads
    // them. Binary mode keeps the line ends as written.
    std::ofstream set(folder / "setting.ini", std::ios::binary);
    set << "[OEM]\r\nVENDOR_NAME=ACME\r\n"
        << "[FEATURE_SETTING]\r\nFLASH=TOSHIBA 2G*4\r\nID16=192\r\nID28=0\r\nID29=0\r\n"
        << "[FLASH]\r\nForceFlashID=98DA901576\r\nForceChip=2\r\n";
    std::ofstream cfg(folder / "cfg.ini", std::ios::binary);
    cfg << "[ARCHAISM]\r\nCheck_ROM=0\r\n";
  }
  settings::LoadedSettings loaded;
  ASSERT_TRUE(settings::LoadMpSettingFile({folder, folder / "cfg.ini", folder / "setting.ini"},
                                          settings::GetBuildTimeSettings(), loaded, nullptr));
  DriveSettings s = MakeDriveSettings(loaded);
  EXPECT_EQ(s.vendorName, "ACME    ");
  EXPECT_EQ(s.expectedMaker, 0x98);
  // The FLASH value gives 2G per chip, counted in bits: 2,048 Mbit / 8 = 256 MB. The number after
  // the asterisk is the chip count.
  EXPECT_EQ(s.expectedChipMB, 256u);
  EXPECT_EQ(s.expectedChips, 4u);
  EXPECT_TRUE(s.forceFlashId);
  // The forced ID is read two hex digits at a time, so its ten digits fill bytes 0 to 4.
  EXPECT_EQ(s.forceFlashIdBytes[0], 0x98);
  EXPECT_EQ(s.forceFlashIdBytes[4], 0x76);
  EXPECT_EQ(s.forceChip, 2u);
  EXPECT_FALSE(s.checkRom);
  EXPECT_EQ(s.preFormat.ID16, 192u);
  EXPECT_FALSE(s.StrictWriteCheck());
  EXPECT_FALSE(s.Id29());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zql::drive
