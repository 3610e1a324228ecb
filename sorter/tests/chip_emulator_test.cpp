#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drive/scsi_sender.h"
#include "flashsim/stand_in_code.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/build_values.h"
#include "platform/storage.h"
#include "sorter/chip_drive.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {
namespace {

constexpr char kTwoCeDisk[] =
    "chip = 0xB1\nflash_id = 2C 68 04 46 89 A1 B2 C3 / 2C 68 04 46 89 A1 B2 C4\nces = 2\nblocks = 4096\npages = 128\n"
    "page_size = 4096\n";

// The class MP code of the 4K two-plane engine, as a station's ISP_CODE folder holds it.
std::vector<uint8_t> MpCode() { return flashsim::MakeStandInImage({flashsim::StandInProgram::MpCode, "K4"}, kRamCodeBytes); }

class SortingChipOnDisk : public flashsim::testing::StationTest {
 protected:
  void TearDown() override {
    platform::SetStorage(nullptr);
    platform::SetClock(nullptr);
  }
  drive::DiskLink Plug(const std::string& disk) {
    platform::SetStorage(nullptr);
    station.reset();
    sender.ForgetAllDiskAnswers();
    station = Make("[station]\nseed = 7\n\n[disk1]\n" + disk);
    if (!station) return {sender, 0};
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    return {sender, platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)))};
  }

  drive::ScsiSender sender;
  std::shared_ptr<flashsim::Station> station;
  std::string log;
};

TEST_F(SortingChipOnDisk, AsicTestAndRomFault) {
  const uint32_t expected = platform::GetBuildValues().GetNumber("RomSums", "0xB1", 0);
  ASSERT_NE(expected, 0u);
  struct Case {
    const char* name;
    const char* extra;
    bool checkRom;
    int passed;
    uint8_t resultCode;
    bool errorLine;
  };
  const Case cases[] = {
      {"good controller", "", true, 1, 0, false},
      {"ROM fault", "rom_fault = 1\n", true, 0, 16, true},
      {"ROM fault, not checked", "rom_fault = 1\n", false, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive::DiskLink disk = Plug(std::string(kTwoCeDisk) + c.extra);
    ChipSettings settings;
    settings.checkRom = c.checkRom;
    CSortingEngine engine(EngineClass::C9930_4K, disk, settings);
    log.clear();
    engine.logText = &log;
    ASSERT_EQ(engine.chipCode, 0xB1);
    EXPECT_EQ(engine.RunAsicTest(), c.passed);
    EXPECT_EQ(engine.resultCode, c.resultCode);
    EXPECT_EQ(log.find("### Err: ROM test failed.") != std::string::npos, c.errorLine) << log;
  }
  // The production tool's reading of every even page below 128 reaches the same sum.
  drive::DiskLink disk = Plug(kTwoCeDisk);
  std::vector<uint8_t> page(kRomPageBytes);
  uint32_t sum = 0;
  for (uint8_t p = 0; p < 128; p += 2) {
    ASSERT_TRUE(ReadRomPage(disk, p, page.data()));
    for (uint8_t b : page) sum += b;
  }
  EXPECT_EQ(sum, expected);
}

TEST_F(SortingChipOnDisk, NoPageCommandsBeforeTheRamCodeThenTheFlashIdLog) {
  drive::DiskLink disk = Plug(kTwoCeDisk);
  std::vector<uint8_t> buffer(kPageTransferBytes);
  EXPECT_FALSE(ReadFlashPage(disk, PageAddress(0, 1, 0), buffer.data()));
  EXPECT_TRUE(disk.Answers());
  // the sorting program answers no page command either
  ASSERT_TRUE(DownloadRamCode(disk, flashsim::MakeStandInImage({flashsim::StandInProgram::Sorting, ""}, kRamCodeBytes)));
  EXPECT_FALSE(ReadFlashPage(disk, PageAddress(0, 1, 0), buffer.data()));

  // This controller's flash commands wait for the MP code in its RAM.
  ASSERT_TRUE(SendPreDownload(disk));
  ASSERT_TRUE(DownloadRamCode(disk, MpCode()));
  EXPECT_TRUE(ReadFlashPage(disk, PageAddress(0, 1, 0), buffer.data()));

  // A forced flash-list line stands in for the first seven id bytes of every CE; its device
  // byte is the one kept.
  FlashListEntry forced = *ParseFlashListLine("FORCED,2,8,98D79432765611EE,D4,MP000,1,0,8192,0,0");
  struct Case {
    const char* name;
    std::optional<FlashListEntry> forced;
    const char* log;
    uint8_t deviceId;
  };
  const Case cases[] = {
      {"as the flash answers", std::nullopt,
       "   CE-0, Flash ID=2C-68-04-46-89-A1-B2-C3\r\n"
       "   CE-1, Flash ID=2C-68-04-46-89-A1-B2-C4\r\n",
       0x68},
      {"forced", forced,
       "   CE-0, Flash ID=98-D7-94-32-76-56-11-C3\r\n"
       "   CE-1, Flash ID=98-D7-94-32-76-56-11-C4\r\n",
       0xD7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChipSettings settings;
    settings.forcedFlash = c.forced;
    CChipDrive chip(disk, settings);
    log.clear();
    chip.logText = &log;
    ASSERT_EQ(chip.LogFlashIds(), 1);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(chip.deviceId, c.deviceId);
  }
}

TEST_F(SortingChipOnDisk, MpCodePagesAndBlockScan) {
  drive::DiskLink disk = Plug(std::string(kTwoCeDisk) + "bad_blocks = 1:9, 1:12\nerase_fail = 1:20\n");
  ASSERT_TRUE(SendPreDownload(disk));
  ASSERT_TRUE(DownloadRamCode(disk, MpCode()));

  // An 8 KB page on 4 KB-page flash: page 3 of blocks 6 and 7 of CE 1. The flash keeps 16 spare
  // bytes of each 64-byte segment.
  std::vector<uint8_t> data(kPageDataBytes), spare(kPageSpareBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < spare.size(); ++i) spare[i] = static_cast<uint8_t>(i % 64 < 16 ? 0x30 + i % 16 : 0xAB);
  ASSERT_TRUE(WriteFlashPage(disk, PageAddress(1, 6, 3), data.data(), spare.data()));
  std::vector<uint8_t> back(kPageTransferBytes);
  ASSERT_TRUE(ReadFlashPage(disk, PageAddress(1, 6, 3), back.data()));
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + kPageDataBytes), data);
  for (size_t seg = 0; seg < 16; ++seg) {
    const size_t at = kPageDataBytes + seg * 64;
    EXPECT_EQ(back[at], 0x30) << seg;
    EXPECT_EQ(back[at + 15], 0x3F) << seg;
    EXPECT_EQ(back[at + 16], 0xFF) << seg;  // beyond what the flash keeps
  }
  // A page of another block still reads erased.
  ASSERT_TRUE(ReadFlashPage(disk, PageAddress(1, 8, 3), back.data()));
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + kPageDataBytes, [](uint8_t b) { return b == 0xFF; }));

  // A scan of blocks 0-31 of CE 1: the marked blocks and the one whose erase fails are bad, the
  // others erased (the written page with them).
  ASSERT_TRUE(SendBlockOp(disk, AllBlocks(BlockOpKind::Scan, 1, 0, 32, 128)));
  std::vector<uint8_t> result(kResultRamBytes);
  ASSERT_TRUE(ReadBlockOpResult(disk, result.data()));
  for (uint32_t n = 0; n < 32; ++n) {
    const bool good = (result[n / 8] >> (n % 8)) & 1;
    EXPECT_EQ(good, n != 9 && n != 12 && n != 20) << "block " << n;
  }
  EXPECT_EQ(result[4], 0);  // beyond the group
  ASSERT_TRUE(ReadFlashPage(disk, PageAddress(1, 6, 3), back.data()));
  EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0xFF; }));
}

}  // namespace
}  // namespace zql::sorter
