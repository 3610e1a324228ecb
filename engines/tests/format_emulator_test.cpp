// Formats of emulated 0x9x disks: the system area read back from the emulated flash files, the
// failure paths with their codes and log lines, and sixteen engines side by side.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drive/drive_objects.h"
#include "drive/scsi_sender.h"
#include "engines/c9916.h"
#include "engines/engine_family.h"
#include "flashsim/nand_reader.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/bytes.h"
#include "platform/storage.h"

namespace zql::engines {
namespace {

constexpr std::string_view kDisk91 =
    "chip = 0x91\nflash_id = 98 DA 90 15 76\nces = 1\nblocks = 2048\npages = 64\npage_size = 2048\n"
    "bad_blocks = 0:17, 0:300, 0:2047\n";

EngineSettings PlainSettings() {
  EngineSettings s;
  s.drive.preFormat.ID22 = 0x31;
  s.mp.ACTL = -1;
  s.mp.SecurePassword = "secret-one";
  s.mp.userPassword = {"u0", "u1", "u2", "u3"};
  s.mp.SecurePasswordHint = "kept hint";
  return s;
}

class FormatTest : public flashsim::testing::StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    platform::SetRandom(std::make_shared<platform::SeededRandom>(5));
    drive::UnloadAspiLibrary();
    drive::SetDriveLetterMode(true);
    drive::EngineStopFlag() = false;
  }
  void TearDown() override {
    drive::EngineStopFlag() = false;
    platform::SetStorage(nullptr);
    platform::SetClock(nullptr);
    platform::SetRandom(nullptr);
  }

  std::vector<uint32_t> PlugAll(const std::vector<std::string>& disks) {
    std::string ini = "[station]\nseed = 7\n";
    for (size_t i = 0; i < disks.size(); ++i) ini += "\n[disk" + std::to_string(i + 1) + "]\n" + disks[i];
    station = Make(ini);
    std::vector<uint32_t> handles;
    if (!station) return handles;
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    for (size_t i = 0; i < disks.size(); ++i)
      handles.push_back(platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(i))));
    return handles;
  }

  std::vector<uint8_t> Page(size_t disk, uint32_t block, uint32_t page) {
    flashsim::NandGeometry g;
    g.blocks = 2048;
    g.pagesPerBlock = 64;
    g.pageSize = 2048;
    auto bytes = flashsim::ReadNandPage(folder_.path() / ("disk" + std::to_string(disk + 1)) / "ce0.nand", g,
                                        uint64_t{block} * 64 + page);
    return bytes ? *bytes : std::vector<uint8_t>{};
  }

  std::shared_ptr<flashsim::Station> station;
};

TEST_F(FormatTest, SingleBusDiskGetsItsSystemArea) {
  auto h = PlugAll({std::string(kDisk91)});
  ASSERT_EQ(h.size(), 1u);
  std::string log;
  EngineSettings s = PlainSettings();
  s.drive.preFormat.ID20 = 4;  // spare blocks taken before the W.Tables
  C9916Byte engine(h[0], s);
  engine.logText = &log;
  ASSERT_EQ(engine.Format(), 1) << log;
  EXPECT_EQ(engine.GetResultCode(), 0);
  EXPECT_NE(log.find("\tTotal good blocks after SCAN: 2045 / 2048\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tLow Level Format DONE\r\n"), std::string::npos);

  // Boot block: the highest good block below the top (2047 is bad), the backup block below it.
  const uint32_t boot = engine.bootBlock;
  EXPECT_EQ(boot, 2045u);
  EXPECT_EQ(engine.backupBlockAddress, static_cast<int>(2046u * 64 * 4));
  const auto boot0 = Page(0, boot, 0);
  ASSERT_EQ(boot0.size(), 2048u + 64u);
  const std::vector<uint8_t> sig = {0x5A, 0xA5, 0xA5, 0x5A};
  for (size_t c = 0; c < 8; ++c) {
    EXPECT_TRUE(std::equal(sig.begin(), sig.end(), boot0.begin() + c * 64)) << c;
    EXPECT_TRUE(std::equal(boot0.begin(), boot0.begin() + 64, boot0.begin() + c * 64)) << c;
  }
  EXPECT_EQ(boot0[43], 0x91);
  EXPECT_EQ(boot0[2048], 0x80);
  EXPECT_EQ(boot0[2050], 0xF0);
  EXPECT_EQ(boot0[2048 + 16], 0x80);
  EXPECT_EQ(boot0[2048 + 18], 0x80);
  EXPECT_EQ(GetBe32(boot0.data() + 8), engine.area.capacityWord);
  EXPECT_EQ(engine.area.capacityWord, ((engine.area.tables - 1) * 512 + 2 * engine.area.lastPairs) * 256 - 1);

  // Page map and settings page (passwords emptied, the hint kept).
  const auto boot1 = Page(0, boot, 1);
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(boot1[i], i);
  const auto boot2 = Page(0, boot, 2);
  EngineSettings expected = s;
  expected.drive.preFormat.formatStarted = 1;
  expected.drive.preFormat.clusterOffset = engine.Options().clusterOffset;
  const PageData settingsPage = BuildSettingsPage(expected.drive.preFormat, expected.mp);
  EXPECT_TRUE(std::equal(settingsPage.begin(), settingsPage.end(), boot2.begin()));
  const std::string flashed(boot2.begin(), boot2.begin() + 2048);
  EXPECT_EQ(flashed.find("secret-one"), std::string::npos);
  EXPECT_NE(flashed.find("kept hint"), std::string::npos);

  // Information page: the WinInfo blocks, each carrying its table and tag.
  const uint16_t info = GetBe16(boot0.data() + 34);
  const auto infoPage = Page(0, info, 0);
  EXPECT_EQ(infoPage[2048], 0x40);
  EXPECT_EQ(infoPage[2050], 0xF0);
  for (uint32_t t = 0; t < engine.area.tables; ++t) {
    const uint16_t win = GetBe16(infoPage.data() + 2 * t);
    const auto winPage = Page(0, win, 0);
    EXPECT_EQ(winPage[2048], 0x10) << t;
    EXPECT_EQ(winPage[2048 + 17], static_cast<uint8_t>(win)) << t;
    // Every mapped data block starts with its pair's tag.
    const uint16_t first = GetBe16(winPage.data());
    const auto dataPage = Page(0, first, 0);
    EXPECT_EQ(dataPage[2048], 0xF0) << t;
    EXPECT_EQ(dataPage[2048 + 50], 0) << t;
  }
  EXPECT_EQ(GetBe16(infoPage.data() + 2 * engine.area.tables), 0xFFFF);

  // Spare list: no factory-bad block is handed out anywhere.
  const uint16_t spareBlock = GetBe16(boot0.data() + 46);
  const auto spare = Page(0, spareBlock, 0);
  EXPECT_EQ(spare[2048], 0x20);
  const uint16_t spares = GetBe16(spare.data() + 2);
  EXPECT_GE(spares, 4u);
  for (uint16_t i = 0; i < spares; ++i) {
    const uint16_t b = GetBe16(spare.data() + 512 + 2 * i);
    EXPECT_NE(b, 17);
    EXPECT_NE(b, 300);
  }
}

TEST_F(FormatTest, InterleavedDiskFormats) {
  auto h = PlugAll({"chip = 0x93\nflash_id = 98 DA 90 15 76\nces = 2\nbus = interleaved\nblocks = 2048\npages = 64\n"});
  ASSERT_EQ(h.size(), 1u);
  std::string log;
  EngineSettings s = PlainSettings();
  PortFormatOutcome out = RunPortFormat(h[0], {nullptr, drive::kNoControl, &log}, s);
  EXPECT_EQ(out.engineClass, EngineClass::C9916ParallelByte);
  EXPECT_EQ(out.formatted, 1) << log;
  EXPECT_EQ(out.resultCode, 0) << log;
}

// Raises the stop flag once the flash is being checked, as an operator's Stop during the scan.
class StopAtFlashCheck : public drive::StatusSink {
 public:
  explicit StopAtFlashCheck(bool armed) : armed_(armed) {}
  void SetText(int, const std::string& text) override {
    if (armed_ && text == "Check FLASH") drive::EngineStopFlag() = true;
  }

 private:
  bool armed_;
};

struct FailureCase {
  const char* name;
  std::string disk;
  void (*adjust)(EngineSettings&);
  bool stop;
  uint8_t code;
  const char* line;
};

TEST_F(FormatTest, FailuresEndWithTheirCodeAndLine) {
  const std::string base = "chip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 2048\npages = 64\n";
  std::string manyBad = "chip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 128\npages = 64\nbad_blocks = ";
  for (int b = 10; b < 50; ++b) manyBad += (b != 10 ? ", 0:" : "0:") + std::to_string(b);
  manyBad += "\n";
  const FailureCase cases[] = {
      {"write protect", base + "write_protect = 1\n", nullptr, false, 2, "\t### Error: Write-Protected\r\n"},
      {"unknown flash", "chip = 0x91\nflash_id = 98 01\nblocks = 2048\npages = 64\npage_size = 2048\n", nullptr, false, 3, "\t### Error: Not supported Flash\r\n"},
      {"stop", base, nullptr, true, 5, "\t### Error: Process Terminated\r\n"},
      {"too many bad blocks", manyBad, [](EngineSettings& s) { s.drive.preFormat.flagsA = 1; }, false, 7, "\t### Error: Too many bad blocks\r\n"},
      {"fixed size too large", base, [](EngineSettings& s) { s.drive.preFormat.ID19 = 4000; }, false, 8,
       "\t### Error: ID19 setting too large.\r\n"},
      {"reserve reaches the total", base, [](EngineSettings& s) { s.drive.preFormat.ID20 = 3000; }, false, 8,
       "### Error: Too many bad block.\r\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = PlugAll({c.disk});
    ASSERT_EQ(h.size(), 1u);
    EngineSettings s = PlainSettings();
    if (c.adjust) c.adjust(s);
    std::string log;
    StopAtFlashCheck sink(c.stop);
    C9916Byte engine(h[0], s);
    engine.logText = &log;
    engine.statusWindow = &sink;
    engine.statusControlId = 1;
    EXPECT_EQ(engine.Format(), 0);
    EXPECT_EQ(engine.GetResultCode(), c.code) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    drive::EngineStopFlag() = false;
  }
}

TEST_F(FormatTest, SixteenEnginesSideBySide) {
  std::vector<std::string> disks(16, std::string(kDisk91));
  auto h = PlugAll(disks);
  ASSERT_EQ(h.size(), 16u);
  std::vector<int> results(16, -1);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < 16; ++i) {
    workers.emplace_back([&, i] {
      std::string log;
      PortFormatOutcome out = RunPortFormat(h[i], {nullptr, drive::kNoControl, &log}, PlainSettings());
      results[i] = out.formatted ? 0 : out.resultCode;
    });
  }
  for (auto& w : workers) w.join();
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(results[i], 0) << i;
}

}  // namespace
}  // namespace zql::engines
