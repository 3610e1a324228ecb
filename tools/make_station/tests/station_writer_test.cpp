// The generated station opens in the emulator with its disks where the plan puts them, and the
// program's files load as the program loads them.
#include "tools/make_station/station_writer.h"
#include "tools/make_station/disk_export.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "drive/drive_objects.h"
#include "drive/lba_commands.h"
#include "drive/scsi_sender.h"
#include "drive/tests/station_services.h"
#include "drive/usb_disk_table.h"
#include "engines/c9916_byte.h"
#include "engines/c9916_parallel_byte.h"
#include "engines/engine_class_table.h"
#include "flashsim/station.h"
#include "flashsim/station_aspi.h"
#include "flashsim/station_storage.h"
#include "flashsim/station_usb.h"
#include "settings/build_time_settings.h"
#include "mptool/config_file.h"
#include "settings/setting_file.h"
#include "platform/aspi.h"
#include "platform/clock.h"
#include "platform/linux/serial_linux.h"
#include "platform/network.h"
#include "platform/storage.h"
#include "platform/tests/test_files.h"
#include "platform/usb_topology.h"

namespace zql::tools {
namespace {

namespace fs = std::filesystem;

class StationWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetClock(clock_); }
  void TearDown() override {
    drive::testing::ReleaseStation(&disks_);
  }
  drive::ScsiSender sender_;  // the program's: the disk table's and the engines'
  drive::UsbDisks disks_{sender_};

  std::shared_ptr<flashsim::Station> Open() {
    std::string error;
    auto station = flashsim::Station::Open(folder_.path(), &error);
    EXPECT_TRUE(station) << error;
    return station;
  }

  testfiles::TempFolder folder_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
};

TEST_F(StationWriterTest, SixteenDisksLoadWithTheirFaults) {
  std::string error;
  ASSERT_TRUE(WriteStation(folder_.path(), StationPlan{}, &error)) << error;
  auto station = Open();
  ASSERT_TRUE(station);
  ASSERT_EQ(station->DiskCount(), 16u);
  EXPECT_EQ(station->config().seed, kDefaultStationSeed);
  EXPECT_EQ(station->config().hubs.size(), 2u);
  EXPECT_EQ(TooManyBadDisk(16), 6);
  EXPECT_EQ(WriteProtectDisk(16), 11);
  for (size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i + 1);
    const flashsim::DiskConfig& d = station->config().disks[i];
    EXPECT_EQ(d.chip, kDiskChipCode);
    EXPECT_EQ(d.geometry.blocks, kDiskBlocks);
    EXPECT_EQ(d.writeProtect, i + 1 == 11);
    if (i + 1 == 6) {
      EXPECT_EQ(d.badBlocks.size(), kTooManyBadBlocks);
    } else {
      EXPECT_GE(d.badBlocks.size(), kFewBadBlocksMin);
      EXPECT_LE(d.badBlocks.size(), kFewBadBlocksMax);
    }
    for (const flashsim::BlockRef& b : d.badBlocks) {
      EXPECT_NE(b.block, 0u);
      EXPECT_EQ(station->disk(i).Fault(b.ce, b.block), flashsim::BlockFault::FactoryBad);
    }
  }
}

TEST_F(StationWriterTest, DisksMapToPortsOneToSixteenHoweverTheyAreWired) {
  struct Case {
    Wiring wiring;
    size_t hubs;
    const char* port16;
  } cases[] = {
      {Wiring::TwoHubs, 2, "1-2.12"},
      {Wiring::OneHub, 1, "1-1.16"},
      {Wiring::OwnControllers, 0, "16-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port16);
    testfiles::TempFolder folder;
    std::string error;
    StationPlan plan;
    plan.wiring = c.wiring;
    ASSERT_TRUE(WriteStation(folder.path(), plan, &error)) << error;
    auto station = flashsim::Station::Open(folder.path(), &error);
    ASSERT_TRUE(station) << error;
    EXPECT_EQ(station->config().hubs.size(), c.hubs);
    EXPECT_EQ(station->config().disks[15].hubPort, c.port16);
    drive::testing::ServeFromStation(station);
    platform::SetWindowsClass(5);  // drive-letter mode
    disks_.SetSettings({true, ""});
    disks_.Init();
    disks_.Rescan();
    ASSERT_EQ(disks_.Table().diskCount, 16);
    for (int slot = 0; slot < 16; ++slot) EXPECT_EQ(disks_.SlotPort(slot), static_cast<uint32_t>(slot)) << slot;
    drive::testing::ReleaseStation(&disks_);
  }
}

TEST_F(StationWriterTest, ProgramFilesLoadForAHandlerRun) {
  std::string error;
  ASSERT_TRUE(WriteStation(folder_.path(), StationPlan{}, &error)) << error;
  const fs::path program = folder_.path() / kProgramFolderName;
  const fs::path config = program / "CFG1.INI";
  mptool::StationConfig c = mptool::ReadStationConfig(config, program);
  EXPECT_EQ(c.Setting_Mode, 7);
  EXPECT_EQ(c.UseSensorKit, 0);
  ASSERT_TRUE(c.settingFolder);
  EXPECT_TRUE(fs::exists(*c.settingFolder / kRunSettingFileName));
  ASSERT_TRUE(c.logFolder);
  EXPECT_TRUE(fs::is_directory(*c.logFolder));
  EXPECT_EQ(platform::SerialDevicePath(config, "COM1"), fs::absolute(program / kHandlerLineName));
  EXPECT_NE(testfiles::ReadFile(config).find("Setting_Mode=7\r\n"), std::string::npos) << "CRLF line ends";

  settings::LoadedSettings loaded;
  ASSERT_TRUE(settings::LoadMpSettingFile({program, config, *c.settingFolder / kRunSettingFileName},
                                        settings::GetBuildTimeSettings(), loaded, nullptr));
  EXPECT_EQ(loaded.mp.VID, 0x1234);
  EXPECT_EQ(loaded.mp.PID, 0x5678);
  EXPECT_EQ(loaded.mp.disksUnderTest, 16);
  EXPECT_EQ(loaded.mp.EnableUSBPortAlignment, 1u);
  EXPECT_EQ(loaded.mp.SecureEnable, 0u);
  EXPECT_EQ(loaded.mp.DelayBeforeFlashFormat, 700u) << "the program's default stagger";

  // a benchmark's station starts every port at once
  testfiles::TempFolder bench;
  StationPlan plan;
  plan.staggerMs = 0;
  ASSERT_TRUE(WriteStation(bench.path(), plan, &error)) << error;
  const fs::path benchProgram = bench.path() / kProgramFolderName;
  ASSERT_TRUE(settings::LoadMpSettingFile({benchProgram, benchProgram / "CFG1.INI",
                                           benchProgram / kSettingFolderName / kRunSettingFileName},
                                          settings::GetBuildTimeSettings(), loaded, nullptr));
  EXPECT_EQ(loaded.mp.DelayBeforeFlashFormat, 0u);
}

// The engine of the disks, with the settings the program loads: the plain disks format, the
// two faulty ones end with their codes.
TEST_F(StationWriterTest, PlainDisksFormatAndTheFaultyOnesFail) {
  std::string error;
  ASSERT_TRUE(WriteStation(folder_.path(), StationPlan{}, &error)) << error;
  const fs::path program = folder_.path() / kProgramFolderName;
  settings::LoadedSettings loaded;
  ASSERT_TRUE(settings::LoadMpSettingFile({program, program / "CFG1.INI", program / kSettingFolderName / kRunSettingFileName},
                                          settings::GetBuildTimeSettings(), loaded, nullptr));
  auto station = Open();
  ASSERT_TRUE(station);
  platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
  platform::SetRandom(std::make_shared<platform::SeededRandom>(5));
  const std::pair<size_t, int> cases[] = {{0, 0}, {5, 7}, {10, 2}};
  for (auto [disk, code] : cases) {
    SCOPED_TRACE(disk + 1);
    const uint32_t handle = platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(disk)));
    std::string log;
    engines::C9916Byte engine({sender_, handle}, engines::MakeEngineSettings(loaded, program));
    engine.logText = &log;
    engine.Format();
    EXPECT_EQ(engine.GetResultCode(), code) << log;
  }
  platform::SetRandom(nullptr);
}

// The export of a disk is what a host reads of it through its controller; a disk that shows no
// medium gives none, with the controller's reason.
TEST_F(StationWriterTest, ExportsWhatAHostReads) {
  std::string error;
  StationPlan plan;
  plan.disks = 3;  // disk 2 has too many bad blocks to format
  ASSERT_TRUE(WriteStation(folder_.path(), plan, &error)) << error;
  const fs::path program = folder_.path() / kProgramFolderName;
  settings::LoadedSettings loaded;
  ASSERT_TRUE(settings::LoadMpSettingFile({program, program / "CFG1.INI", program / kSettingFolderName / kRunSettingFileName},
                                          settings::GetBuildTimeSettings(), loaded, nullptr));
  std::vector<uint8_t> sector(512);
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i * 7 + 1);
  {
    auto station = Open();
    ASSERT_TRUE(station);
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    platform::SetRandom(std::make_shared<platform::SeededRandom>(5));
    const drive::DiskLink disk{sender_, platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)))};
    engines::C9916Byte engine(disk, engines::MakeEngineSettings(loaded, program));
    ASSERT_EQ(engine.Format(), 1);
    ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
    // the unit attention of the reset that ended the format
    const uint8_t requestSense[12] = {0x03, 0, 0, 0, 18};
    uint8_t sense[18];
    station->disk(0).Execute(requestSense, flashsim::DataDirection::In, sense, sizeof sense);
    ASSERT_TRUE(drive::WriteLba(disk, 1000, 1, sector.data()));
    platform::SetRandom(nullptr);
    drive::testing::ReleaseStation();
  }
  const fs::path image = folder_.path() / "disk1.img";
  ASSERT_TRUE(ExportDisk(folder_.path(), 1, image, &error)) << error;
  std::ifstream in(image, std::ios::binary);
  std::string read(512, '\0');
  in.seekg(1000 * 512);
  in.read(read.data(), static_cast<std::streamsize>(read.size()));
  EXPECT_EQ(read, std::string(sector.begin(), sector.end()));
  EXPECT_FALSE(ExportDisk(folder_.path(), 2, folder_.path() / "disk2.img", &error)) << "never formatted";
  EXPECT_NE(error.find("no medium"), std::string::npos) << error;
  EXPECT_FALSE(ExportDisk(folder_.path(), 4, folder_.path() / "disk4.img", &error));

  // a host's write of a changed image lands where a later export finds it; an image of another
  // size is refused, and so is a disk without a medium
  std::vector<uint8_t> changed(512, 0x5A);
  {
    std::fstream edit(image, std::ios::binary | std::ios::in | std::ios::out);
    edit.seekp(77 * 512);
    edit.write(reinterpret_cast<const char*>(changed.data()), static_cast<std::streamsize>(changed.size()));
  }
  ASSERT_TRUE(ImportDisk(folder_.path(), 1, image, &error)) << error;
  const fs::path again = folder_.path() / "again.img";
  ASSERT_TRUE(ExportDisk(folder_.path(), 1, again, &error)) << error;
  std::ifstream back(again, std::ios::binary);
  for (const auto& [lba, want] : {std::pair{77, changed}, std::pair{1000, sector}}) {
    std::string got(512, '\0');
    back.seekg(lba * 512);
    back.read(got.data(), static_cast<std::streamsize>(got.size()));
    EXPECT_EQ(got, std::string(want.begin(), want.end())) << lba;
  }
  fs::resize_file(image, fs::file_size(image) - 512);
  EXPECT_FALSE(ImportDisk(folder_.path(), 1, image, &error));
  EXPECT_NE(error.find("bytes"), std::string::npos) << error;
  EXPECT_FALSE(ImportDisk(folder_.path(), 2, image, &error)) << "never formatted";

  // several disks at one opening: each gets its image or its own reason
  std::vector<DiskImage> both{{2, folder_.path() / "two.img", {}}, {1, folder_.path() / "one.img", {}}};
  EXPECT_FALSE(ExportDisks(folder_.path(), both));
  EXPECT_NE(both[0].error.find("disk 2: no medium"), std::string::npos) << both[0].error;
  EXPECT_EQ(both[1].error, "");
  EXPECT_EQ(fs::file_size(folder_.path() / "one.img"), fs::file_size(again));
}

TEST_F(StationWriterTest, OneSeedOneStation) {
  StationPlan a;
  StationPlan b;
  b.seed = 99;
  EXPECT_EQ(StationIniText(a), StationIniText(a));
  EXPECT_NE(StationIniText(a), StationIniText(b));
}

TEST_F(StationWriterTest, DisksOfOtherControllersAndTheTwins) {
  struct Case {
    int chip;
    bool interleaved;
    bool known;
  } cases[] = {{0x81, false, true}, {0x74, true, true}, {0x8A, true, true}, {0x70, true, false},
               {0x73, false, false}, {0x89, false, false}, {0x60, false, true},  {0x60, true, false},
               {0x32, false, true}, {0x41, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    StationPlan plan;
    plan.disks = 2;
    plan.chip = c.chip;
    plan.interleaved = c.interleaved;
    const fs::path folder = folder_.path() / std::to_string(c.chip);
    std::string error;
    ASSERT_EQ(WriteStation(folder, plan, &error), c.known) << error;
    if (!c.known) continue;
    std::string openError;
    auto station = flashsim::Station::Open(folder, &openError);
    ASSERT_TRUE(station) << openError;
    const flashsim::DiskConfig& d = station->config().disks[0];
    EXPECT_EQ(d.chip, c.chip);
    EXPECT_EQ(d.ces, c.interleaved ? 2u : 1u);
    EXPECT_EQ(d.bus, c.interleaved ? flashsim::Bus::Interleaved : flashsim::Bus::Single);
  }
}

TEST_F(StationWriterTest, RefusesAnExistingStationAndImpossibleCounts) {
  std::string error;
  ASSERT_TRUE(WriteStation(folder_.path(), StationPlan{}, &error)) << error;
  const std::string first = testfiles::ReadFile(folder_.path() / "station.ini");
  StationPlan other;
  other.seed = 5;
  EXPECT_FALSE(WriteStation(folder_.path(), other, &error));
  EXPECT_EQ(testfiles::ReadFile(folder_.path() / "station.ini"), first);
  for (int disks : {0, 17}) {
    StationPlan p;
    p.disks = disks;
    EXPECT_FALSE(WriteStation(folder_.path() / "fresh", p, &error)) << disks;
  }
}

}  // namespace
}  // namespace zql::tools
