// The generated station opens in the emulator with its disks where the plan puts them, and the
// program's files load as the program loads them.
#include "tools/make_station/station_writer.h"
#include "tools/make_station/disk_export.h"

#include <gtest/gtest.h>

#include <algorithm>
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
#include "engines/c7x8x_single_bus.h"
#include "engines/engine_class_table.h"
#include "flashsim/station.h"
#include "flashsim/station_aspi.h"
#include "flashsim/station_storage.h"
#include "flashsim/station_usb.h"
#include "settings/build_time_settings.h"
#include "mptool/config_file.h"
#include "settings/setting_file.h"
#include "platform/aspi.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/inf_file.h"
#include "platform/linux/serial_linux.h"
#include "platform/network.h"
#include "platform/storage.h"
#include "platform/tests/test_files.h"
#include "platform/text_format.h"
#include "platform/usb_topology.h"

namespace zql::tools {
namespace {

namespace fs = std::filesystem;

// The settings the program loads from the program folder of a written station.
bool LoadProgramSettings(const fs::path& program, settings::LoadedSettings& loaded) {
  // The setting file is passed by its own path here, so a test needs no handler line to choose it;
  // the result lands in the caller's `loaded`, which the engine tests then turn into engine
  // settings.
  return settings::LoadMpSettingFile({program, program / "CFG1.INI", program / kSettingFolderName / kRunSettingFileName},
                                     settings::GetBuildTimeSettings(), loaded, nullptr);
}

// Each test runs on a fresh instance with its own empty folder, clock, sender and disk table. A
// test writes a station into folder_, opens it in the emulator and then drives it through the same
// platform calls as the program.
class StationWriterTest : public ::testing::Test {
 protected:
  // The clock is platform-wide state, so it is installed before the test body writes or opens
  // anything.
  void SetUp() override { platform::SetClock(clock_); }
  void TearDown() override {
    // This runs before the members are destroyed, so the disk table and the station's folder still
    // exist while the station is let go.
    drive::testing::ReleaseStation(&disks_);
  }
  drive::ScsiSender sender_;  // the program's: the disk table's and the engines'
  // Has to stay below sender_, which its constructor takes: members are built in declaration order
  // and destroyed in reverse.
  drive::UsbDisks disks_{sender_};

  // Uses EXPECT because the ASSERT macros cannot return from a function that has a result. A
  // failed opening is therefore recorded with its reason and the null pointer still goes to the
  // caller.
  std::shared_ptr<flashsim::Station> Open() {
    std::string error;
    auto station = flashsim::Station::Open(folder_.path(), &error);
    EXPECT_TRUE(station) << error;
    return station;
  }

  // Holds one station at most, since WriteStation refuses a folder that has one. Tests that need
  // several stations use subfolders or a TempFolder per case.
  testfiles::TempFolder folder_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
};

// The default plan is read back twice over: as the configuration the emulator parsed and as the
// faults its flash really shows.
TEST_F(StationWriterTest, SixteenDisksLoadWithTheirFaults) {
  std::string error;
  ASSERT_TRUE(WriteStation(folder_.path(), StationPlan{}, &error)) << error;
  auto station = Open();
  ASSERT_TRUE(station);
  ASSERT_EQ(station->DiskCount(), 16u);
  EXPECT_EQ(station->config().seed, kDefaultStationSeed);
  EXPECT_EQ(station->config().hubs.size(), 2u);
  // Disks count from 1. A whole third of 16 is 5 and the disk after it is 6; two thirds come to
  // 10, which gives disk 11.
  EXPECT_EQ(TooManyBadDisk(16), 6);
  EXPECT_EQ(WriteProtectDisk(16), 11);
  for (size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i + 1);
    const flashsim::DiskConfig& d = station->config().disks[i];
    EXPECT_EQ(d.chip, kDiskChipCode);
    EXPECT_EQ(d.geometry.blocks, kDiskBlocks);
    // The index counts from 0, so disk 11 is index 10; every other disk must have its switch off.
    EXPECT_EQ(d.writeProtect, i + 1 == 11);
    if (i + 1 == 6) {
      // An exact count, 1100 of 2048 blocks, which is past the half at 1024.
      EXPECT_EQ(d.badBlocks.size(), kTooManyBadBlocks);
    } else {
      // The count varies from disk to disk with the seed, so only its range of 2 to 6 can be
      // checked.
      EXPECT_GE(d.badBlocks.size(), kFewBadBlocksMin);
      EXPECT_LE(d.badBlocks.size(), kFewBadBlocksMax);
    }
    for (const flashsim::BlockRef& b : d.badBlocks) {
      // Block 0 stays good on every disk, even on the one with 1100 bad blocks.
      EXPECT_NE(b.block, 0u);
      // Compares the parsed list with the flash itself: a block listed in station.ini but not
      // marked in the disk would fail here.
      EXPECT_EQ(station->disk(i).Fault(b.ce, b.block), flashsim::BlockFault::FactoryBad);
    }
  }
}

// Whatever the wiring, the program must see disk n at port n, so the same plan is written once per
// wiring and scanned through the disk table.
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
    // A folder per case, because a second WriteStation into the same one would be refused.
    testfiles::TempFolder folder;
    std::string error;
    StationPlan plan;
    plan.wiring = c.wiring;
    ASSERT_TRUE(WriteStation(folder.path(), plan, &error)) << error;
    auto station = flashsim::Station::Open(folder.path(), &error);
    ASSERT_TRUE(station) << error;
    EXPECT_EQ(station->config().hubs.size(), c.hubs);
    // Index 15 is disk 16. On two hubs, boxes 5-16 sit on the second one, so box 16 is its port 16
    // - 4 = 12; on one hub it keeps port 16; with own controllers it is port 1 of controller 16.
    EXPECT_EQ(station->config().disks[15].hubPort, c.port16);
    // The station has to be served before the disk table starts, since Init and Rescan look for
    // disks through the platform.
    drive::testing::ServeFromStation(station);
    platform::SetWindowsClass(5);  // drive-letter mode
    disks_.SetSettings({true, ""});
    disks_.Init();
    disks_.Rescan();
    ASSERT_EQ(disks_.Table().diskCount, 16);
    // Slots and ports both count from 0 here, so slot 0 is disk 1. EXPECT lets one run show every
    // slot that is out of place.
    for (int slot = 0; slot < 16; ++slot) EXPECT_EQ(disks_.SlotPort(slot), static_cast<uint32_t>(slot)) << slot;
    // Lets the table go of this case's station before the next one is served and before this
    // case's folder is removed; TearDown covers the tests that do not release by themselves.
    drive::testing::ReleaseStation(&disks_);
  }
}

// Follows the chain a handler run depends on: CFG1.INI leads to the setting folder, the log folder
// and the serial line, and the setting folder leads to the values of the run.
TEST_F(StationWriterTest, ProgramFilesLoadForAHandlerRun) {
  std::string error;
  ASSERT_TRUE(WriteStation(folder_.path(), StationPlan{}, &error)) << error;
  const fs::path program = folder_.path() / kProgramFolderName;
  const fs::path config = program / "CFG1.INI";
  mptool::StationConfig c = mptool::ReadStationConfig(config, program);
  EXPECT_EQ(c.Setting_Mode, 7);
  EXPECT_EQ(c.UseSensorKit, 0);
  // ASSERT, because the folder is dereferenced on the next line and again when the setting file is
  // loaded.
  ASSERT_TRUE(c.settingFolder);
  EXPECT_TRUE(fs::exists(*c.settingFolder / kRunSettingFileName));
  ASSERT_TRUE(c.logFolder);
  EXPECT_TRUE(fs::is_directory(*c.logFolder));
  // The port name COM1 resolves to a file in the program folder, as an absolute path, so the
  // program and the handler peer meet at the same place whatever the working directory.
  EXPECT_EQ(platform::SerialDevicePath(config, "COM1"), fs::absolute(program / kHandlerLineName));
  // Checked on the raw text, as a parsed value would not show which line ends the file has.
  EXPECT_NE(testfiles::ReadFile(config).find("Setting_Mode=7\r\n"), std::string::npos) << "CRLF line ends";

  settings::LoadedSettings loaded;
  // Takes the setting folder that CFG1.INI named instead of the fixed path of LoadProgramSettings,
  // so a wrong folder in the configuration fails here.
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
  // Zero is not the same as unset: unset leaves the program's 700 ms, where port 3 would wait 2100
  // ms, while 0 removes the wait on every port.
  plan.staggerMs = 0;
  ASSERT_TRUE(WriteStation(bench.path(), plan, &error)) << error;
  const fs::path benchProgram = bench.path() / kProgramFolderName;
  // `loaded` still holds 700 from the first load, so the check below also shows that loading again
  // replaces the old value.
  ASSERT_TRUE(LoadProgramSettings(benchProgram, loaded));
  EXPECT_EQ(loaded.mp.DelayBeforeFlashFormat, 0u);
}

// The engine of the disks, with the settings the program loads: the plain disks format, the
// two faulty ones end with their codes.
TEST_F(StationWriterTest, PlainDisksFormatAndTheFaultyOnesFail) {
  std::string error;
  ASSERT_TRUE(WriteStation(folder_.path(), StationPlan{}, &error)) << error;
  const fs::path program = folder_.path() / kProgramFolderName;
  settings::LoadedSettings loaded;
  ASSERT_TRUE(LoadProgramSettings(program, loaded));
  auto station = Open();
  ASSERT_TRUE(station);
  // The engine reaches its disk by a volume handle, so the station's storage must be in place
  // before OpenVolume is called.
  platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
  // A fixed seed makes whatever random numbers the format draws the same on every run.
  platform::SetRandom(std::make_shared<platform::SeededRandom>(5));
  // Pairs of disk index and expected result code: index 0 is a plain disk and ends with 0, index 5
  // is disk 6 with too many bad blocks and ends with 7, index 10 is the write-protected disk 11
  // and ends with 2.
  const std::pair<size_t, int> cases[] = {{0, 0}, {5, 7}, {10, 2}};
  for (auto [disk, code] : cases) {
    SCOPED_TRACE(disk + 1);
    const uint32_t handle = platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(disk)));
    std::string log;
    engines::C9916Byte engine({sender_, handle}, engines::MakeEngineSettings(loaded, program));
    // Attached before Format, so that a wrong result code is printed together with the engine's
    // own log.
    engine.logText = &log;
    engine.Format();
    EXPECT_EQ(engine.GetResultCode(), code) << log;
  }
  // The random source outlives the fixture, so the seeded one is taken out again here.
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
  ASSERT_TRUE(LoadProgramSettings(program, loaded));
  std::vector<uint8_t> sector(512);
  // The bytes run 1, 8, 15 and so on, modulo 256, so neither a blank sector nor one filled with a
  // single value can pass for this one.
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i * 7 + 1);
  {
    // The station lives in this block only. ExportDisk opens the same folder by itself, and it has
    // to find what this opening left in the disk files.
    auto station = Open();
    ASSERT_TRUE(station);
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    platform::SetRandom(std::make_shared<platform::SeededRandom>(5));
    const drive::DiskLink disk{sender_, platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)))};
    engines::C9916Byte engine(disk, engines::MakeEngineSettings(loaded, program));
    // Format returns 1 for a formatted disk; the result code tells the reason when it does not.
    ASSERT_EQ(engine.Format(), 1);
    ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
    // the unit attention of the reset that ended the format
    const uint8_t requestSense[12] = {0x03, 0, 0, 0, 18};
    uint8_t sense[18];
    // Reading the sense data clears the pending unit attention. Without it the write below would
    // be answered with that condition instead of being carried out.
    station->disk(0).Execute(requestSense, flashsim::DataDirection::In, sense, sizeof sense);
    ASSERT_TRUE(drive::WriteLba(disk, 1000, 1, sector.data()));
    platform::SetRandom(nullptr);
    drive::testing::ReleaseStation();
  }
  const fs::path image = folder_.path() / "disk1.img";
  // Disks are numbered from 1 here, so this is the disk at index 0 that was formatted above.
  ASSERT_TRUE(ExportDisk(folder_.path(), 1, image, &error)) << error;
  std::ifstream in(image, std::ios::binary);
  std::string read(512, '\0');
  // The image is the disk's sectors in order with no header, so LBA 1000 starts at byte 512000.
  in.seekg(1000 * 512);
  in.read(read.data(), static_cast<std::streamsize>(read.size()));
  EXPECT_EQ(read, std::string(sector.begin(), sector.end()));
  EXPECT_FALSE(ExportDisk(folder_.path(), 2, folder_.path() / "disk2.img", &error)) << "never formatted";
  EXPECT_NE(error.find("no medium"), std::string::npos) << error;
  // There are three disks, so number 4 is one past the last.
  EXPECT_FALSE(ExportDisk(folder_.path(), 4, folder_.path() / "disk4.img", &error));

  // a host's write of a changed image lands where a later export finds it; an image of another
  // size is refused, and so is a disk without a medium
  std::vector<uint8_t> changed(512, 0x5A);
  {
    // Opened for both reading and writing, which keeps the contents; opening for output alone
    // would empty the file and leave an image of the wrong size.
    std::fstream edit(image, std::ios::binary | std::ios::in | std::ios::out);
    edit.seekp(77 * 512);
    edit.write(reinterpret_cast<const char*>(changed.data()), static_cast<std::streamsize>(changed.size()));
  }
  ASSERT_TRUE(ImportDisk(folder_.path(), 1, image, &error)) << error;
  // Exported to a second file, so the comparison is with what the disk returns and not with the
  // image that was edited.
  const fs::path again = folder_.path() / "again.img";
  ASSERT_TRUE(ExportDisk(folder_.path(), 1, again, &error)) << error;
  std::ifstream back(again, std::ios::binary);
  // Sector 77 must show the edit, and sector 1000 must still hold the earlier write, which came
  // back to the disk as part of the whole image.
  for (const auto& [lba, want] : {std::pair{77, changed}, std::pair{1000, sector}}) {
    std::string got(512, '\0');
    back.seekg(lba * 512);
    back.read(got.data(), static_cast<std::streamsize>(got.size()));
    EXPECT_EQ(got, std::string(want.begin(), want.end())) << lba;
  }
  // One sector short is enough to be refused: the size has to match exactly.
  fs::resize_file(image, fs::file_size(image) - 512);
  EXPECT_FALSE(ImportDisk(folder_.path(), 1, image, &error));
  EXPECT_NE(error.find("bytes"), std::string::npos) << error;
  EXPECT_FALSE(ImportDisk(folder_.path(), 2, image, &error)) << "never formatted";

  // several disks at one opening: each gets its image or its own reason
  std::vector<DiskImage> both{{2, folder_.path() / "two.img", {}}, {1, folder_.path() / "one.img", {}}};
  // The overall result is false as soon as one disk fails. The failing disk 2 comes first in the
  // list, so disk 1 also shows that a failure does not stop the disks after it.
  EXPECT_FALSE(ExportDisks(folder_.path(), both));
  EXPECT_NE(both[0].error.find("disk 2: no medium"), std::string::npos) << both[0].error;
  EXPECT_EQ(both[1].error, "");
  EXPECT_EQ(fs::file_size(folder_.path() / "one.img"), fs::file_size(again));
}

TEST_F(StationWriterTest, OneSeedOneStation) {
  StationPlan a;
  StationPlan b;
  b.seed = 99;
  // Two calls with one plan give the same text byte for byte, so the bad blocks depend on nothing
  // but the plan; another seed moves them.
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
               {0x32, false, true}, {0x41, false, true}, {0x41, true, false}, {0xA5, false, true},
               {0xB2, false, true}, {0xB2, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    StationPlan plan;
    plan.disks = 2;
    plan.chip = c.chip;
    plan.interleaved = c.interleaved;
    // The suffix keeps the two buses of one chip code apart: 0x60 is tried as 96s and as 96i,
    // which would otherwise share a folder.
    const fs::path folder = folder_.path() / (std::to_string(c.chip) + (c.interleaved ? "i" : "s"));
    std::string error;
    ASSERT_EQ(WriteStation(folder, plan, &error), c.known) << error;
    if (!c.known) continue;
    std::string openError;
    auto station = flashsim::Station::Open(folder, &openError);
    ASSERT_TRUE(station) << openError;
    const flashsim::DiskConfig& d = station->config().disks[0];
    EXPECT_EQ(d.chip, c.chip);
    // Each of the two interleaved flashes counts as a CE of its own, so a twin has two and a plain
    // disk one.
    EXPECT_EQ(d.ces, c.interleaved ? 2u : 1u);
    EXPECT_EQ(d.bus, c.interleaved ? flashsim::Bus::Interleaved : flashsim::Bus::Single);
  }
}

// The station of each class, in the program's own settings, is one its engine produces: the
// class's flash id and geometry, and the code file its setting names. A chip code per class, and
// the ones that differ from their class (0x60's part, 0x72's renaming, 0xA0 without code, 0xA8-0xAB
// without built-in code, 0xB0-0xB1 without a controller test).
TEST_F(StationWriterTest, EachClassStationFormatsOnItsEngine) {
  using engines::EngineClass;
  struct Case {
    int chip;
    bool interleaved;
    EngineClass engineClass;
    const char* flashId;
    uint32_t pages, pageSize;
    uintmax_t codeBytes;  // 0: no [ISP] CODE
  } cases[] = {
      {0x32, false, EngineClass::C871_3X, "98 DA 90 15 76", 64, 2048, 0},
      {0x41, false, EngineClass::C871_4X, "EC 76 24", 64, 512, 0},
      {0x43, false, EngineClass::C871_4X, "EC 76 24", 64, 512, 0},
      {0x51, false, EngineClass::C871_5X, "EC 76 24", 64, 512, 0},
      {0x53, false, EngineClass::C871_5X, "EC 76 24", 64, 512, 0},
      {0x60, false, EngineClass::C871_6X, "EC DC 14 25 54", 128, 2048, 0},
      {0x62, false, EngineClass::C871_6X, "EC DC 14 25 54", 128, 2048, 0},
      {0x70, false, EngineClass::C992m, "98 DA 90 15 76", 64, 2048, 0},
      {0x72, false, EngineClass::C992m, "98 DA 90 15 76", 64, 2048, 0},
      {0x72, true, EngineClass::C992mP, "98 DA 90 15 76", 64, 2048, 0},
      {0x75, true, EngineClass::C9913AP, "98 DA 90 15 76", 64, 2048, 0},
      {0x76, false, EngineClass::C9933B, "98 DA 90 15 76", 64, 2048, 0},
      {0x81, false, EngineClass::C9915Byte, "98 DA 90 15 76", 64, 2048, 0},
      {0x86, true, EngineClass::C9934ParallelByte, "98 DA 90 15 76", 64, 2048, 0},
      {0x93, true, EngineClass::C9916ParallelByte, "98 DA 90 15 76", 64, 2048, 0},
      {0xA0, false, EngineClass::C9935Byte, "98 DA 90 15 76", 64, 2048, 0},
      {0xA4, false, EngineClass::C9935Byte, "98 DA 90 15 76", 64, 2048, kControllerCodeBytes},
      {0xAB, false, EngineClass::C9935Byte, "98 DA 90 15 76", 64, 2048, kControllerCodeBytes},
      {0xB0, false, EngineClass::C9930Byte, "98 DC 90 15 76", 64, 4096, kMpIspBytes},
      {0xB4, false, EngineClass::C9930Byte, "98 DC 90 15 76", 64, 4096, kMpIspBytes},
  };
  // Set once for the whole table, so the cases draw from one sequence in their order; moving a
  // case can change the numbers the later ones get.
  platform::SetRandom(std::make_shared<platform::SeededRandom>(5));
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatText("chip 0x%02X %s", {c.chip, c.interleaved ? "interleaved" : "single"}));
    testfiles::TempFolder folder;
    StationPlan plan;
    // With fewer than three disks the plan has no overfull and no write-protected one, so this
    // disk is expected to format.
    plan.disks = 1;
    plan.chip = c.chip;
    plan.interleaved = c.interleaved;
    std::string error;
    ASSERT_TRUE(WriteStation(folder.path(), plan, &error)) << error;
    const fs::path program = folder.path() / kProgramFolderName;
    settings::LoadedSettings loaded;
    ASSERT_TRUE(LoadProgramSettings(program, loaded));
    if (c.codeBytes == 0) {
      EXPECT_FALSE(loaded.values.ispCodePath);
    } else {
      // ASSERT, since the path is dereferenced for the size on the next line.
      ASSERT_TRUE(loaded.values.ispCodePath);
      EXPECT_EQ(fs::file_size(*loaded.values.ispCodePath), c.codeBytes);
    }
    auto station = flashsim::Station::Open(folder.path(), &error);
    ASSERT_TRUE(station) << error;
    const flashsim::DiskConfig& d = station->config().disks[0];
    EXPECT_EQ(d.geometry.blocks, kDiskBlocks);
    EXPECT_EQ(d.geometry.pagesPerBlock, c.pages);
    EXPECT_EQ(d.geometry.pageSize, c.pageSize);
    // The line end in the searched text closes the id, so a station with a longer id that merely
    // starts with this one does not match.
    EXPECT_NE(StationIniText(plan).find(FormatText("flash_id = %s\n", {c.flashId})), std::string::npos);

    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    const uint32_t handle = platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)));
    std::string log;
    engines::PortHookup hookup;
    hookup.log = &log;
    // RunPortFormat picks the engine from what the controller answers, unlike the tests that
    // construct one directly, so the class it picked is itself a result to check.
    const engines::PortFormatOutcome out =
        engines::RunPortFormat({sender_, handle}, hookup, engines::MakeEngineSettings(loaded, program));
    EXPECT_EQ(out.engineClass, c.engineClass);
    EXPECT_EQ(out.formatted, 1) << "result " << static_cast<int>(out.resultCode) << "\n" << log;
    EXPECT_EQ(out.resultCode, 0);
    // The storage was built on this pass's station, so it goes before the station's folder is
    // removed at the end of the pass.
    platform::SetStorage(nullptr);
  }
  platform::SetRandom(nullptr);
}

// A controller that has no card information yet answers a vendor text of its own, never the one
// the setting programs: with the setting's, a fresh 0x72 would read as its later model 0x77 and
// fail that model's ROM test.
TEST_F(StationWriterTest, FreshControllersDoNotAnswerTheSettingsVendor) {
  StationPlan plan;
  plan.disks = 1;
  plan.chip = 0x72;
  std::string error;
  ASSERT_TRUE(WriteStation(folder_.path(), plan, &error)) << error;
  const fs::path program = folder_.path() / kProgramFolderName;
  settings::LoadedSettings loaded;
  ASSERT_TRUE(LoadProgramSettings(program, loaded));
  auto station = Open();
  ASSERT_TRUE(station);
  std::string vendor = station->config().disks[0].inquiryVendor;
  // Padded with spaces to the length of the setting's field, so that a mere difference in length
  // cannot make the two texts unequal.
  vendor.resize(loaded.mp.VENDOR_NAME.size(), ' ');
  EXPECT_NE(vendor, loaded.mp.VENDOR_NAME);
  platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
  const uint32_t handle = platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)));
  // Nothing is formatted here: the constructor already identifies the controller, and a renamed
  // one would show as 0x77 in chipCode.
  engines::C992m engine({sender_, handle}, engines::MakeEngineSettings(loaded, program));
  EXPECT_EQ(engine.chipCode, 0x72);
  platform::SetStorage(nullptr);
}

// A chip code is refused, with its reason, when no engine formats it, when its production could
// not pass, or on a bus its class has no engine for; --list-chips names exactly the others.
TEST_F(StationWriterTest, RefusesChipsItsProgramCannotProduce) {
  struct Case {
    int chip;
    bool interleaved;
    const char* reason;
  } cases[] = {
      {0x30, false, "no engine formats chip code 0x30"},
      {0x22, true, "no format of chip code 0x22 on a byte-interleaved bus"},
      {0x73, false, "no engine formats chip code 0x73"},
      {0xC0, false, "no engine formats chip code 0xC0"},
      {0x54, false, "chip code 0x54 has no known ROM sum"},
      {0x85, false, "chip code 0x85 has no known ROM sum"},
      {0x87, true, "chip code 0x87 has no known ROM sum"},
      {0x70, true, "no format of chip code 0x70 on a byte-interleaved bus"},
      {0xA4, true, "no format of chip code 0xA4 on a byte-interleaved bus"},
      {0x62, true, "no format of chip code 0x62 on a byte-interleaved bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    StationPlan plan;
    plan.chip = c.chip;
    plan.interleaved = c.interleaved;
    std::string error;
    // All cases share this folder, which works because a refusal must leave no station.ini behind;
    // the check below would catch one that did.
    EXPECT_FALSE(WriteStation(folder_.path() / "refused", plan, &error));
    // Finding the reason at position 0 is a test of the beginning only, so the message may go on
    // after it.
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
    EXPECT_FALSE(fs::exists(folder_.path() / "refused" / "station.ini"));
    // The writer, the query and the list have to agree on a refused chip code, so all three are
    // asked.
    EXPECT_FALSE(StationChipKnown(c.chip, c.interleaved));
    const std::vector<int> listed = StationChips(c.interleaved);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), c.chip), 0);
  }
  // Every chip code an engine formats is listed or refused for its ROM sum.
  const std::vector<int> single = StationChips(false);
  const std::vector<int> twins = StationChips(true);
  // The counter is an int on purpose: an 8-bit one would wrap from 0xFF to 0 and the loop would
  // never end.
  for (int chip = 0; chip <= 0xFF; ++chip) {
    SCOPED_TRACE(chip);
    const bool formatted = engines::ChooseEngine(static_cast<uint8_t>(chip), drive::FlashBus::Single).engineClass !=
                           engines::EngineClass::None;
    std::string why;
    const bool made = StationOfChip(chip, &why).has_value();
    // Comparing with a count of 1 also catches a chip code that is listed twice.
    EXPECT_EQ(std::count(single.begin(), single.end(), chip), made ? 1 : 0);
    // Codes without an engine are refused for that reason instead, so only those that have an
    // engine and still get no station must name the ROM sum.
    if (formatted && !made) {
      EXPECT_NE(why.find("ROM sum"), std::string::npos) << why;
    }
  }
  // A chip code with a twin station must have a plain one as well.
  for (int chip : twins) EXPECT_EQ(std::count(single.begin(), single.end(), chip), 1) << chip;
  // The ranges add up as 2 + 5 + 4 + 1 + 1 + 1 + 6 = 20; a new twin changes both the number and
  // the text.
  EXPECT_EQ(twins.size(), 20u) << "0x71-0x72, 0x74-0x78, 0x81-0x84, 0x86, 0x88, 0x8A, 0x90-0x95";
}

// A station of older disks for the test tool: the disks show no medium until a card information
// block is written, and the tool's setting file holds the keys it reads.
TEST_F(StationWriterTest, OlderDisksWithTheTestToolsSettings) {
  StationPlan plan;
  plan.chip = 0x22;
  plan.disks = 3;
  std::string error;
  ASSERT_TRUE(WriteStation(folder_.path(), plan, &error)) << error;
  // Older disks are worked by the test tool, so no program folder is made for them.
  EXPECT_FALSE(fs::exists(folder_.path() / kProgramFolderName));
  auto station = Open();
  ASSERT_EQ(station->DiskCount(), 3u);
  for (size_t i = 0; i < station->DiskCount(); ++i) {
    SCOPED_TRACE(i);
    flashsim::Disk& disk = station->disk(i);
    EXPECT_EQ(disk.config().chip, 0x22);
    EXPECT_EQ(disk.config().ces, kOlderBanks);
    // Their flash starts blank, and without a card information block the controller has no
    // capacity to report.
    EXPECT_EQ(disk.Presented().capacity, 0u);
    std::ifstream log(disk.folder() / "firmware.log");
    std::string line;
    // Only the first line of the log is read, so the reason must be the first thing the firmware
    // writes.
    std::getline(log, line);
    EXPECT_NE(line.find("no card information block in bank 0"), std::string::npos) << line;
    std::string why;
    EXPECT_FALSE(disk.ExportLunImage(folder_.path() / "image", &why));
  }
  // WriteProtectDisk counts from 1 and disk() from 0, hence the subtraction.
  EXPECT_TRUE(station->disk(WriteProtectDisk(3) - 1).config().writeProtect);
  const auto settings = platform::InfFile::Open(folder_.path() / kTestSettingFileName);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->GetIntField("OEM", "VID"), 0x1234);
  // The fallback of 2 differs from the expected 0, so a missing key fails here instead of passing
  // as 0.
  EXPECT_EQ(settings->GetIntField("OEM", "CHECK_SETTING_ONLY", 2), 0);
  EXPECT_EQ(settings->GetStringField("INQUIRY_DATA", "PRODUCT_NAME"), "Flash Disk");
  EXPECT_EQ(settings->GetIntField("READ_WRITE_TEST", "TEST_ALLBLOCK"), 0);
  EXPECT_EQ(settings->GetIntField("FEATURE_SETTING", "FEATURE"), 0);
  EXPECT_EQ(settings->GetIntField("KESTAL", "ASPI"), 2);
  for (auto [section, key] : {std::pair{"OEM", "BOUNDARY_CLIP"}, {"FDD", "FDD_CREATE"}, {"INQUIRY_DATA", "PSEUDO_SECTOR"},
                              {"USB_STRING_DESC", "STRING_DESC_ENABLE"}, {"OEM", "AUTO_SHOW_REPORT"}, {"OEM", "COB"}}) {
    // Only the presence of these keys is checked; their values are left open.
    EXPECT_TRUE(settings->HasKey(section, key)) << section << " " << key;
  }
}

// Once a card information block maps a capacity, the export and the import of an older disk go
// through its controller's zones.
TEST_F(StationWriterTest, OlderDisksExportThroughTheirZones) {
  StationPlan plan;
  plan.chip = 0x21;
  plan.disks = 1;
  std::string error;
  ASSERT_TRUE(WriteStation(folder_.path(), plan, &error)) << error;
  // 10 blocks of 32 sectors make 320 sectors, so the image below is 163840 bytes.
  constexpr uint32_t kZoneByte = 10, kSectorsPerBlock = 32, kSectors = kZoneByte * kSectorsPerBlock;
  {
    // The station closes at the end of this block, before ImportDisk opens the folder for itself.
    auto station = Open();
    flashsim::Disk& disk = station->disk(0);
    // Looks for the first block of bank 0 without a fault, since the disk may have factory-bad
    // blocks and the card information has to go into a good one.
    uint32_t block = 0;
    while (disk.Fault(0, block) != flashsim::BlockFault::None) ++block;
    // page 0 of a card information block: the signature, zone 0 of bank 0, both running capacities
    std::vector<uint8_t> page0(512, 0);
    // Four bytes exactly, without the terminating zero of the literal.
    std::copy_n("USBC", 4, page0.begin());
    page0[4] = kZoneByte;
    // Stored with the low byte first: 320 becomes 40 01 00 00. The same number goes into both
    // capacity fields.
    PutLe32(page0.data() + 260, kSectors);
    PutLe32(page0.data() + 264, kSectors);
    const std::vector<uint8_t> spare = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
    ASSERT_EQ(disk.ProgramPage(0, block, 0, page0, spare), flashsim::NandStatus::Ok);
  }
  const fs::path image = folder_.path() / "disk1.img", again = folder_.path() / "again.img";
  std::vector<uint8_t> bytes(size_t{kSectors} * 512, 0);
  // Sectors 100 to 139 get the pattern and the rest stay zero. With 32 sectors to a block this
  // begins inside block 3 (96-127) and ends inside block 4 (128-159), so the zones are tried
  // across a block boundary and on partly filled blocks.
  for (size_t i = 100 * 512; i < 140 * 512; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  testfiles::WriteBytes(image, bytes);
  ASSERT_TRUE(ImportDisk(folder_.path(), 1, image, &error)) << error;
  ASSERT_TRUE(ExportDisk(folder_.path(), 1, again, &error)) << error;
  // The whole image is compared, so the zero sectors around the pattern must come back as well.
  EXPECT_EQ(testfiles::ReadBytes(again), bytes);
}

TEST_F(StationWriterTest, RefusesAnExistingStationAndImpossibleCounts) {
  std::string error;
  ASSERT_TRUE(WriteStation(folder_.path(), StationPlan{}, &error)) << error;
  // Kept so that the refused second call can be shown to have left the first station's file as it
  // was.
  const std::string first = testfiles::ReadFile(folder_.path() / "station.ini");
  StationPlan other;
  // Another seed gives another text, so an overwritten station.ini could not go unnoticed.
  other.seed = 5;
  EXPECT_FALSE(WriteStation(folder_.path(), other, &error));
  EXPECT_EQ(testfiles::ReadFile(folder_.path() / "station.ini"), first);
  // The counts just outside the allowed 1 to 16.
  for (int disks : {0, 17}) {
    StationPlan p;
    p.disks = disks;
    // A folder without a station, so the refusal comes from the count and not from an existing
    // station.ini.
    EXPECT_FALSE(WriteStation(folder_.path() / "fresh", p, &error)) << disks;
  }
}

}  // namespace
}  // namespace zql::tools

namespace zql::tools {
namespace {

// --produced: every older disk comes up from its own CIS block, with a capacity, locked by the
// build values' password.
TEST_F(StationWriterTest, ProducedOlderDisksComeUpLocked) {
  StationPlan plan;
  plan.chip = 0x22;
  // Two disks, so neither is the overfull or the write-protected one, and both are expected to
  // come up.
  plan.disks = 2;
  plan.produced = true;
  std::string error;
  ASSERT_TRUE(WriteStation(folder_.path(), plan, &error)) << error;
  auto station = Open();
  ASSERT_EQ(station->DiskCount(), 2u);
  for (size_t i = 0; i < station->DiskCount(); ++i) {
    SCOPED_TRACE(i);
    flashsim::Disk& disk = station->disk(i);
    EXPECT_TRUE(disk.config().produced);
    // The same chip code left blank reports 0 here, so a capacity shows that the controller found
    // the written block.
    EXPECT_GT(disk.Presented().capacity, 0u) << disk.Refusal();
    EXPECT_TRUE(disk.State().olderPassword.set);
    // The mask picks out one status bit; the others may have any value.
    EXPECT_EQ(disk.State().status & 0x40, 0x40);
  }
}

}  // namespace
}  // namespace zql::tools
