// Formats of emulated 0x9x disks: the system area read back from the emulated flash files, the
// failure paths with their codes and log lines, and sixteen engines side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drive/block_scans.h"
#include "drive/drive_objects.h"
#include "drive/partition_builder.h"
#include "drive/scsi_sender.h"
#include "engines/c9916_byte.h"
#include "engines/c9916_parallel_byte.h"
#include "engines/engine_class_table.h"
#include "flashsim/nand_reader.h"
#include "flashsim/station_storage.h"
#include "engines/tests/format_station.h"
#include "flashsim/tests/station_fixture.h"
#include "settings/result_codes.h"
#include "platform/bytes.h"
#include "platform/storage.h"
#include "platform/text_format.h"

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

class FormatTest : public testing::FormatStationTest {
 protected:
  std::vector<uint8_t> Page(size_t disk, uint32_t block, uint32_t page, uint32_t ce = 0) {
    flashsim::NandGeometry g;
    g.blocks = 2048;
    g.pagesPerBlock = 64;
    g.pageSize = 2048;
    auto bytes = flashsim::ReadNandPage(
        folder_.path() / ("disk" + std::to_string(disk + 1)) / ("ce" + std::to_string(ce) + ".nand"), g,
        uint64_t{block} * 64 + page);
    // a page the file cannot give (a table that names no block) fails the test and reads as
    // erased, so that the test goes on to its other checks
    if (!bytes) ADD_FAILURE() << "page " << page << " of block " << block << " lies beyond the flash";
    return bytes ? *bytes : std::vector<uint8_t>(g.PageStride(), 0xFF);
  }

  // Sectors written through the controller of a formatted disk read back the same, also after a
  // re-plug and where a rewrite moved their block.
  static void ExpectDataRoundTrip(flashsim::Station& station) {
    flashsim::Disk& disk = station.disk(0);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
    ExpectSectorsRoundTrip(station, 70000);
  }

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

  // Plugged in again, the controller boots from this system area: READ CAPACITY's last sector is
  // the one the boot record carries, and the disk holds every mapped sector.
  station->Unplug(0);
  station->Plug(0);
  ClearAttention(*station);
  auto capacity = flashsim::testing::Send(station->disk(0), flashsim::testing::Cdb({0x25}), flashsim::testing::kIn, 8);
  ASSERT_EQ(capacity.result.status, flashsim::kStatusGood);
  EXPECT_EQ(GetBe32(capacity.data.data()), engine.area.capacityWord);
  EXPECT_EQ(station->disk(0).Presented().capacity, MappedCapacityWord(engine.area.tables, engine.area.lastPairs, 64));
  EXPECT_EQ(log.find("Unknown flash type"), std::string::npos) << log;
  EXPECT_EQ(engine.flashType, 7);
  EXPECT_EQ(boot0[30], 0) << "one CE";
  EXPECT_EQ(boot0[31], 7) << "the flash type the controller found";
  ExpectDataRoundTrip(*station);
}

// A disk that has carried data is formatted again: the scan (single bus, its backup block gone)
// keeps the blocks the controller wrote its data into; the interleaved disk's controller comes up
// from system areas whose pairs a bad block put at different places on the two CEs.
TEST_F(FormatTest, AUsedDiskFormatsAgainWithTheSameGoodBlocks) {
  struct Case {
    std::string disk;
    bool dropBackup;   // the next format scans every block
    const char* good;
  } cases[] = {
      {std::string(kDisk91), true, "\tTotal good blocks after SCAN: 2045 / 2048\r\n"},
      {"chip = 0x93\nflash_id = 98 DA 90 15 76\nces = 2\nbus = interleaved\nblocks = 2048\npages = 64\n"
       "bad_blocks = 0:40, 1:300\n",
       false, "\tTotal good blocks after SCAN: 4094 / 4096\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    std::filesystem::remove_all(folder_.path() / "disk1");
    auto h = PlugAll({c.disk});
    ASSERT_EQ(h.size(), 1u);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      // the re-plugs of the round trip end a handle
      const uint32_t handle = platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)));
      std::string log;
      PortFormatOutcome out = RunPortFormat({sender, handle}, {nullptr, drive::kNoControl, &log, {}, false}, PlainSettings());
      ASSERT_EQ(out.resultCode, 0) << log;
      if (round == 0 || c.dropBackup) {
        EXPECT_NE(log.find(c.good), std::string::npos) << log;
      }
      ClearAttention(*station);
      ExpectDataRoundTrip(*station);
      if (!c.dropBackup) continue;
      const flashsim::NandGeometry g = station->disk(0).config().geometry;
      for (uint32_t ce = 0; ce < station->disk(0).config().ces; ++ce) {
        for (uint32_t b = 0; b < g.blocks; ++b) {
          auto first = flashsim::ReadNandPage(station->disk(0).NandFile(ce), g, uint64_t{b} * g.pagesPerBlock);
          if (!first || (*first)[g.pageSize] != 'B' || (*first)[g.pageSize + 1] != 'A') continue;
          auto erase = flashsim::testing::FlashCdb(0x03, 0x66, 0, (ce * g.blocks + b) * g.SectorsPerBlock());
          ASSERT_EQ(flashsim::testing::Send(station->disk(0), erase).result.status, flashsim::kStatusGood);
        }
      }
    }
  }
}

// On parts whose erase wipes the maker's bad-block mark, the first format's scan erases a pair
// with one factory-bad half and the mark is gone: the second format knows that half is bad only
// from the backup block the first one kept.
TEST_F(FormatTest, InterleavedReformatTakesItsBadBlocksFromTheKeptBackupBlock) {
  auto h = PlugAll({"chip = 0x93\nflash_id = 98 DA 90 15 76\nces = 2\nbus = interleaved\nblocks = 1024\npages = 64\n"
                    "bad_blocks = 0:40, 1:300\nfactory_bad_erase = wipes\n"});
  ASSERT_EQ(h.size(), 1u);
  const std::string found1 = FormatText("\t### Bad Block: Found-1 at %08X\r\n", {40u * 64 * 4});
  const std::string found2 = FormatText("\t### Bad Block: Found-2 at %08X\r\n", {(1024u + 300) * 64 * 4});
  int keptAddress = drive::kNoAddress;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const uint32_t handle = platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)));
    std::string log;
    C9916ParallelByte engine(drive::DiskLink{sender, handle}, PlainSettings());
    engine.logText = &log;
    ASSERT_EQ(engine.Format(), 1) << log;
    EXPECT_NE(log.find("\tTotal good blocks after SCAN: 2046 / 2048\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(found1), std::string::npos) << log;
    EXPECT_NE(log.find(found2), std::string::npos) << log;
    EXPECT_FALSE(drive::IsBlockGood(engine, 40));
    EXPECT_FALSE(drive::IsBlockGood(engine, 1024 + 300));
    ASSERT_NE(engine.backupBlockAddress, drive::kNoAddress);
    if (round == 0) keptAddress = engine.backupBlockAddress;
    EXPECT_EQ(engine.backupBlockAddress, keptAddress) << "the kept block is rewritten in place";
    ClearAttention(*station);
  }
  ExpectDataRoundTrip(*station);
}

// The walker that pairs the blocks a bad block left single must come to an end whatever the bad
// blocks: a cursor that runs alone to the end of its flash's range while its partner holds a good
// block once went back to the partner's place for ever. Each format runs under a time limit, so that
// a walk that never ends fails the test instead of holding the suite.
TEST_F(FormatTest, InterleavedPairWalkEndsWhateverTheBadBlocks) {
  struct Case {
    const char* name;
    const char* disk;
  } cases[] = {
      {"second flash's cursor runs alone to its end",
       "flash_id = 98 F1 90 15 76\nblocks = 1024\npages = 64\nbad_blocks = 1:1014\n"},
      {"first flash's cursor runs alone to its end",
       "flash_id = 98 F1 90 15 76\nblocks = 1024\npages = 64\nbad_blocks = 0:1014\n"},
      {"bad blocks on both flashes, one near the end",
       "flash_id = 98 DA 94 15 76\nblocks = 1024\npages = 128\nbad_blocks = 0:416, 0:707, 0:1020, 1:161\n"},
      {"bad blocks on both flashes, several per half zone",
       "flash_id = 98 F1 90 15 76\nblocks = 1024\npages = 64\n"
       "bad_blocks = 0:58, 0:274, 0:588, 0:712, 0:819, 0:880, 0:928, 1:168, 1:287, 1:313, 1:1000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_.path() / "disk1");
    auto h = PlugAll({std::string("chip = 0x91\nces = 2\nbus = interleaved\npage_size = 2048\n") + c.disk});
    ASSERT_EQ(h.size(), 1u);
    std::string log;
    std::promise<PortFormatOutcome> done;
    std::future<PortFormatOutcome> outcome = done.get_future();
    std::thread format([&] { done.set_value(RunPortFormat(h[0], {nullptr, drive::kNoControl, &log, {}, false}, PlainSettings())); });
    if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "the format of \"%s\" never ended\n", c.name);
      std::_Exit(1);  // the format's thread cannot be stopped
    }
    format.join();
    ASSERT_EQ(outcome.get().resultCode, 0) << log;
    ClearAttention(*station);
    ExpectDataRoundTrip(*station);
  }
}

// The operator's erase-first and block-test options walk every pair of the twin: a factory-bad
// half fails the pair's erase, a block that takes no program fails the pair's test.
TEST_F(FormatTest, InterleavedEraseAndTestOptionsReachEveryPair) {
  struct Case {
    const char* name;
    void (*adjust)(EngineSettings&);
    const char* line;     // shows the pair loop at work
    bool testsBlocks;
  } cases[] = {
      {"TEST", [](EngineSettings& s) { s.drive.preFormat.TEST = 1; }, "R/W test fail at 0x002800\r\n", true},
      {"TEST and TEST_ALLBLOCK",
       [](EngineSettings& s) {
         s.drive.preFormat.TEST = 1;
         s.drive.preFormat.TEST_ALLBLOCK = 1;
       },
       "\t### Err: Erase fail at 00002800 00042800\r\n", true},
      {"EraseAllFirst", [](EngineSettings& s) { s.mp.EraseAllFirst = 1; },
       "\t### Err: Erase fail at 00012C00 00052C00\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_.path() / "disk1");
    auto h = PlugAll({"chip = 0x93\nflash_id = 98 DA 90 15 76\nces = 2\nbus = interleaved\nblocks = 1024\npages = 64\n"
                      "bad_blocks = 0:40, 1:300\nprogram_fail = 0:500\n"});
    ASSERT_EQ(h.size(), 1u);
    std::string log;
    EngineSettings s = PlainSettings();
    c.adjust(s);
    C9916ParallelByte engine(h[0], s);
    engine.logText = &log;
    ASSERT_EQ(engine.Format(), 1) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    for (uint32_t bad : {40u, 1024u + 300}) EXPECT_FALSE(drive::IsBlockGood(engine, bad)) << bad;
    if (c.testsBlocks) {
      EXPECT_FALSE(drive::IsBlockGood(engine, 500));
      EXPECT_NE(log.find("\tTotal good blocks after SCAN: 2042 / 2048\r\n"), std::string::npos) << log;
    }
  }
}

// A multi-level flash takes one program a page between erases, its pages in ascending order: the
// format and the host's data after it keep to that.
TEST_F(FormatTest, MultiLevelFlashFormatsWithinTheNandRules) {
  struct Case {
    const char* disk;
    EngineClass engine;
  } cases[] = {
      {"chip = 0x91\nflash_id = 98 DA 94 25\n", EngineClass::C9916Byte},
      {"chip = 0x93\nflash_id = 98 DA 94 25\nces = 2\nbus = interleaved\n", EngineClass::C9916ParallelByte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    std::filesystem::remove_all(folder_.path() / "disk1");
    auto h = PlugAll({c.disk});
    ASSERT_EQ(h.size(), 1u);
    std::string log;
    PortFormatOutcome out = RunPortFormat(h[0], {nullptr, drive::kNoControl, &log, {}, false}, PlainSettings());
    EXPECT_EQ(out.engineClass, c.engine);
    ASSERT_EQ(out.resultCode, 0) << log;
    EXPECT_EQ(log.find("Unknown flash type"), std::string::npos) << log;
    ClearAttention(*station);
    ExpectDataRoundTrip(*station);
    for (const auto& e : station->TraceEntries()) EXPECT_EQ(e.note.find("NAND rule"), std::string::npos) << e.note;
  }
}

// The 64 spare bytes of a system page with the tag (v, w), the rest erased.
std::vector<uint8_t> TaggedSpare(uint16_t v, uint16_t w) {
  std::vector<uint8_t> spare(64, 0xFF);
  PutLe16(spare.data(), v);
  spare[2] = 0xF0;
  for (size_t at : {16, 32, 48}) {
    PutLe16(spare.data() + at, w);
    spare[at + 2] = static_cast<uint8_t>((w & 0xFF) ^ (w >> 8));
  }
  return spare;
}

std::vector<uint8_t> SpareOf(const std::vector<uint8_t>& page) { return {page.begin() + 2048, page.end()}; }

bool AllBytes(const std::vector<uint8_t>& page, size_t from, size_t to, uint8_t value) {
  return std::all_of(page.begin() + static_cast<long>(from), page.begin() + static_cast<long>(to),
                     [value](uint8_t b) { return b == value; });
}

TEST_F(FormatTest, InterleavedDiskFormats) {
  auto h = PlugAll({"chip = 0x93\nflash_id = 98 DA 90 15 76\nces = 2\nbus = interleaved\nblocks = 2048\npages = 64\n"});
  ASSERT_EQ(h.size(), 1u);
  std::string log;
  EngineSettings s = PlainSettings();
  PortFormatOutcome out = RunPortFormat(h[0], {nullptr, drive::kNoControl, &log, {}, false}, s);
  EXPECT_EQ(out.engineClass, EngineClass::C9916ParallelByte);
  EXPECT_EQ(out.formatted, 1) << log;
  EXPECT_EQ(out.resultCode, 0) << log;
  EXPECT_EQ(log.find("Unknown flash type"), std::string::npos) << log;
  ClearAttention(*station);
  ExpectDataRoundTrip(*station);
}

TEST_F(FormatTest, InterleavedSystemPagesHoldTheirExactBytes) {
  auto h = PlugAll({"chip = 0x93\nflash_id = 98 DA 90 15 76\nces = 2\nbus = interleaved\nblocks = 2048\npages = 64\n"});
  ASSERT_EQ(h.size(), 1u);
  std::string log;
  EngineSettings s = PlainSettings();
  s.drive.preFormat.ID20 = 4;  // spare pairs taken before the W.Tables
  C9916ParallelByte engine(h[0], s);
  engine.logText = &log;
  ASSERT_EQ(engine.Format(), 1) << log;
  // The system blocks all lie on the first flash; their partners on the second stay unused.
  const uint32_t boot = engine.bootBlock;
  ASSERT_LT(boot, 2048u);

  const auto boot0 = Page(0, boot, 0);
  ASSERT_EQ(boot0.size(), 2048u + 64u);
  const std::vector<uint8_t> head = {0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), boot0.begin()));
  EXPECT_EQ(GetBe32(boot0.data() + 8), engine.area.capacityWord);
  // Interleaved: the mapped sectors themselves, without taking one off.
  EXPECT_EQ(engine.area.capacityWord, ((engine.area.tables - 1) * 512 + 2 * engine.area.lastPairs) * 256);
  EXPECT_EQ(boot0[21], engine.area.tables);
  EXPECT_EQ(GetBe16(boot0.data() + 22), engine.area.lastPairs);
  EXPECT_EQ(boot0[43], 0x93);
  EXPECT_TRUE(AllBytes(boot0, 56, 60, 0xFF)) << "no ACTL on the interleaved bus";
  for (size_t c = 1; c < 8; ++c) EXPECT_TRUE(std::equal(boot0.begin(), boot0.begin() + 64, boot0.begin() + c * 64)) << c;
  // Random bytes on every chip code of this bus, 64 of them eight times; the rest erased.
  EXPECT_FALSE(AllBytes(boot0, 512, 576, 0xFF));
  for (size_t c = 1; c < 8; ++c)
    EXPECT_TRUE(std::equal(boot0.begin() + 512, boot0.begin() + 576, boot0.begin() + 512 + c * 64)) << c;
  EXPECT_TRUE(AllBytes(boot0, 1024, 2048, 0xFF));
  for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ(SpareOf(Page(0, boot, p)), TaggedSpare(0x80, 0x80)) << p;

  // Spare list: header copies, then the pairs' two blocks, each a block of the first flash and
  // the block at the same place on the second.
  const uint16_t spareBlock = GetBe16(boot0.data() + 46);
  const auto spare = Page(0, spareBlock, 0);
  EXPECT_EQ(SpareOf(spare), TaggedSpare(0x20, 0x20));
  EXPECT_TRUE(AllBytes(spare, 0, 2, 0));
  const uint16_t entries = GetBe16(spare.data() + 2);
  EXPECT_GE(entries, 8u) << "two blocks a pair";
  EXPECT_TRUE(AllBytes(spare, 4, 12, 0));
  EXPECT_TRUE(AllBytes(spare, 12, 48, 0xFF)) << "no FAT blocks without ID13";
  EXPECT_TRUE(AllBytes(spare, 48, 64, 0));
  for (size_t c = 1; c < 8; ++c) EXPECT_TRUE(std::equal(spare.begin(), spare.begin() + 64, spare.begin() + c * 64)) << c;
  for (uint16_t i = 0; i < entries / 2; ++i) {
    const uint16_t a = GetBe16(spare.data() + 512 + 4 * i);
    EXPECT_LT(a, 2048u) << i;
    EXPECT_EQ(GetBe16(spare.data() + 514 + 4 * i), a + 2048) << i;
  }

  // Information page and each W.Table's page.
  const uint16_t info = GetBe16(boot0.data() + 34);
  const auto infoPage = Page(0, info, 0);
  EXPECT_EQ(SpareOf(infoPage), TaggedSpare(0x40, 0x40));
  EXPECT_TRUE(AllBytes(infoPage, 2 * engine.area.tables, 2048, 0xFF));
  for (uint32_t t = 0; t < engine.area.tables; ++t) {
    SCOPED_TRACE(t);
    const uint16_t win = GetBe16(infoPage.data() + 2 * t);
    const auto winPage = Page(0, win, 0);
    std::vector<uint8_t> winSpare(64, 0xFF);
    const uint8_t lo = static_cast<uint8_t>(win), hi = static_cast<uint8_t>(win >> 8);
    for (auto [at, v] : std::initializer_list<std::pair<size_t, uint8_t>>{
             {0, 0x10}, {1, 0}, {2, 0xF0}, {16, 0x10}, {17, lo}, {18, static_cast<uint8_t>(lo ^ 0x10)}, {32, 0x10},
             {33, hi}, {34, static_cast<uint8_t>(hi ^ 0x10)}, {48, 0x10}, {49, 0}, {50, 0x10}})
      winSpare[at] = v;
    EXPECT_EQ(SpareOf(winPage), winSpare);
    EXPECT_TRUE(AllBytes(winPage, 1024, 1536, 0xFF));
    const uint8_t* tail = winPage.data() + 1536;
    EXPECT_EQ(tail[462], 0);
    EXPECT_EQ(GetBe16(tail + 465), 0);
    EXPECT_EQ(tail[476], 0);
    EXPECT_EQ(tail[477], 0);
    EXPECT_EQ(GetBe16(tail + 478), 0xFFFF) << "no ID14 block";
    EXPECT_EQ(tail[496], 0);
    // Each pair's first page carries the pair's tag on both flashes.
    const uint16_t a = GetBe16(winPage.data());
    const uint16_t b = GetBe16(winPage.data() + 2);
    ASSERT_EQ(b, a + 2048);
    auto tag = TaggedSpare(0xF0, 0xF0);
    tag[50] = 0;
    EXPECT_EQ(SpareOf(Page(0, a, 0)), tag);
    EXPECT_EQ(SpareOf(Page(0, a, 0, 1)), tag);
  }

  // Password page: each set password scrambled in its slot, none in clear text.
  const auto pw = station->disk(0).State().passwordBlock;
  ASSERT_EQ(pw.size(), 512u);
  EXPECT_EQ(station->disk(0).State().passwordValue, GetBe16(boot0.data() + 62));
  const std::string passwords[] = {"secret-one", "u1", "u2", "u3"};
  for (size_t i = 0; i < 4; ++i) {
    std::array<uint8_t, 20> field{};
    std::copy(passwords[i].begin(), passwords[i].end(), field.begin());
    drive::ScramblePassword(field, 0x93);
    EXPECT_EQ(pw[16 + 32 * i], 'P') << i;
    EXPECT_TRUE(std::equal(field.begin(), field.end(), pw.begin() + 17 + 32 * i)) << i;
    EXPECT_NE(log.find(FormatText("\tPassword-%d installed\r\n", {static_cast<int>(i + 1)})), std::string::npos) << i;
  }
  EXPECT_EQ(std::string(pw.begin(), pw.end()).find("secret-one"), std::string::npos);
}

// Stops the engine's run once the flash is being checked, as an operator's Stop during the scan.
class StopAtFlashCheck : public drive::StatusSink {
 public:
  explicit StopAtFlashCheck(bool armed) : armed_(armed) {}
  void SetText(int, const std::string& text) override {
    if (armed_ && text == "Check FLASH") stop.request_stop();
  }
  std::stop_source stop;

 private:
  bool armed_;
};

constexpr const char* kNoAnswerLine = "\t### Error: Device does not answer (removed or hung).\r\n";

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
      // The second CE answers as the first: what is written to one overwrites the other.
      {"CE aliasing", base + "ces = 2\nce_alias = 1:0\n", nullptr, false, 6, "\t### Error: Some CEs are shorted together\r\n"},
      {"too many bad blocks", manyBad, [](EngineSettings& s) { s.drive.preFormat.flagsA = 1; }, false, 7, "\t### Error: Too many bad blocks\r\n"},
      {"fixed size too large", base, [](EngineSettings& s) { s.drive.preFormat.ID19 = 4000; }, false, 8,
       "\t### Error: ID19 setting too large.\r\n"},
      {"reserve reaches the total", base, [](EngineSettings& s) { s.drive.preFormat.ID20 = 3000; }, false, 8,
       "### Error: Too many bad block.\r\n"},
      // Failures that are no verdict on the flash: a read the ECC could not correct, and a disk
      // that was pulled out or stopped answering at each step that reads it.
      {"pages beyond the ECC at the CE check", base + "bit_flips = 8\necc_bits = 0\n", nullptr, false, settings::rc::kFlashRead,
       "\t### Error: Flash read error.\r\n"},
      {"pulled out at the CE check", base + "ces = 2\nunplug_command = FF 09\n", nullptr, false, settings::rc::kNoAnswer,
       kNoAnswerLine},
      {"pulled out during the scan", base + "unplug_command = FF 03 66\nunplug_count = 100\n", nullptr, false,
       settings::rc::kNoAnswer, kNoAnswerLine},
      {"pulled out during the ROM test", base + "unplug_command = FF 06\nunplug_count = 10\n", nullptr, false,
       settings::rc::kNoAnswer, kNoAnswerLine},
      {"pulled out during the RAM test", base + "unplug_command = FF 11\nunplug_count = 3\n", nullptr, false,
       settings::rc::kNoAnswer, kNoAnswerLine},
      {"pulled out at the flash identification", base + "unplug_command = FF 03 68\n", nullptr, false,
       settings::rc::kNoAnswer, kNoAnswerLine},
      {"pulled out while the system area is written", base + "unplug_command = FF 09\nunplug_count = 20\n", nullptr,
       false, settings::rc::kNoAnswer, kNoAnswerLine},
      {"block reads that never complete", base + "hang_command = FF 0A\n", nullptr, false, settings::rc::kNoAnswer,
       kNoAnswerLine},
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
    engine.stopToken = sink.stop.get_token();
    EXPECT_EQ(engine.Format(), 0);
    EXPECT_EQ(engine.GetResultCode(), c.code) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

// A system page that cannot be programmed ends the Format with result 25 and its own line. The
// failing block is found by a good Format of the same fresh flash first: allocation does not
// change when a block only fails its program.
TEST_F(FormatTest, SystemPageWriteFailuresEndWithResult25AndTheirLine) {
  const std::string single(kDisk91);
  const std::string paired = "chip = 0x93\nflash_id = 98 DA 90 15 76\nces = 2\nbus = interleaved\nblocks = 2048\npages = 64\n";
  enum class Target { Boot, FirstFatPage };
  struct Case {
    const char* name;
    bool parallel;
    Target target;
    const char* line;  // null: the single bus's FAT line, which names the block's flash address
  } const cases[] = {
      {"single bus, boot block", false, Target::Boot, "### Error: Boot-block write failed.\r\n"},
      {"paired, boot block", true, Target::Boot, "### Error: Boot-block write failed.\r\n"},
      {"single bus, FAT page", false, Target::FirstFatPage, nullptr},
      {"paired, FAT page", true, Target::FirstFatPage, "### Error: FAT block write failed.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSettings s = PlainSettings();
    s.drive.preFormat.ID13 = 1;
    // A FAT page holds only its spare tag: without the strict check its failed program reads back
    // as the erased data it was meant to hold, and passes.
    s.drive.preFormat.flagsB |= settings::kFlagsBId28;
    auto formatFresh = [&](const std::string& disk, std::string& log) {
      platform::SetStorage(nullptr);
      station.reset();
      std::filesystem::remove_all(folder_.path() / "disk1");
      auto h = PlugAll({disk});
      std::unique_ptr<C9916Base> engine;
      if (h.size() != 1u) return std::make_pair(-1, std::move(engine));
      if (c.parallel)
        engine = std::make_unique<C9916ParallelByte>(h[0], s);
      else
        engine = std::make_unique<C9916Byte>(h[0], s);
      engine->logText = &log;
      const int formatted = engine->Format();
      return std::make_pair(formatted, std::move(engine));
    };
    const std::string disk = c.parallel ? paired : single;

    std::string log;
    auto [good, engine] = formatFresh(disk, log);
    ASSERT_EQ(good, 1) << log;
    uint32_t block = engine->bootBlock;
    if (c.target == Target::FirstFatPage) {
      // The spare list names the FAT blocks from byte 12; the first FAT page lies in the first.
      const auto boot0 = Page(0, engine->bootBlock, 0);
      ASSERT_EQ(boot0.size(), 2048u + 64u);
      const auto spare = Page(0, GetBe16(boot0.data() + 46), 0);
      ASSERT_EQ(spare.size(), 2048u + 64u);
      block = GetBe16(spare.data() + 12);
      ASSERT_LT(block, 2048u);
    }
    engine.reset();

    std::string failedLog;
    auto [failed, failedEngine] = formatFresh(disk + "program_fail = 0:" + std::to_string(block) + "\n", failedLog);
    EXPECT_EQ(failed, 0) << failedLog;
    EXPECT_EQ(failedEngine->GetResultCode(), 25) << failedLog;
    const std::string line = c.line ? std::string(c.line)
                                    : FormatText("\t### Error: FAT-block(%08X) write failed.\r\n",
                                                 {static_cast<int>(block * 64 * 4)});
    EXPECT_NE(failedLog.find(line), std::string::npos) << failedLog;
  }
  platform::SetStorage(nullptr);
}

TEST_F(FormatTest, SixteenEnginesSideBySide) {
  // small flashes: what counts here is sixteen engines at once, also under ThreadSanitizer
  std::vector<std::string> disks(16, "chip = 0x91\nflash_id = 98 F1 80 15\nces = 1\nbad_blocks = 0:17, 0:300\n");
  auto h = PlugAll(disks);
  ASSERT_EQ(h.size(), 16u);
  std::vector<int> results(16, -1);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < 16; ++i) {
    workers.emplace_back([&, i] {
      std::string log;
      PortFormatOutcome out = RunPortFormat(h[i], {nullptr, drive::kNoControl, &log, {}, false}, PlainSettings());
      results[i] = out.formatted ? 0 : out.resultCode;
    });
  }
  for (auto& w : workers) w.join();
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(results[i], 0) << i;
}

// The planes' pairing on its own: a block whose partner is bad must stay out of the second map
// (the controller would program the bad one with it), and pairs must not straddle a plane pair.
// No disk of the Formats above programs several planes at once.
class PairingEngine : public C9916Byte {
 public:
  using C9916Byte::C9916Byte;
  using C9916Byte::PairMultiPlaneBlocks;
};

TEST_F(FormatTest, MultiPlanePairsLeaveBadPartnersAndStayInTheirPlanePairs) {
  struct Case {
    const char* name;
    int multiPlane;
    uint32_t stride;
    std::vector<uint32_t> paired;    // in the second map afterwards
    std::vector<uint32_t> leftGood;  // still in the good-block map
  };
  constexpr uint32_t kBlocks = 16;
  const std::vector<uint32_t> bad = {3, 8};
  const Case cases[] = {
      {"single plane", 0, 1, {}, {0, 1, 2, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15}},
      {"even/odd neighbours", 1, 1, {0, 1, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15}, {2, 9}},
      {"two-plane workaround", 1, 2, {0, 2, 4, 5, 6, 7, 9, 10, 11, 12, 13, 15}, {1, 14}},
  };
  auto h = PlugAll({std::string(kDisk91)});
  ASSERT_EQ(h.size(), 1u);
  PairingEngine engine(h[0], PlainSettings());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.totalBlocks = kBlocks;
    engine.goodBlockMap.fill(0);
    for (uint32_t block = 0; block < kBlocks; ++block) {
      if (std::find(bad.begin(), bad.end(), block) == bad.end()) drive::SetBlockBit(engine, block);
    }
    engine.secondBlockMap.fill(0xFF);  // what an earlier build left
    engine.multiPlane = c.multiPlane;
    engine.area.pairStride = c.stride;
    engine.PairMultiPlaneBlocks(kBlocks);
    std::vector<uint32_t> paired;
    std::vector<uint32_t> leftGood;
    for (uint32_t block = 0; block < drive::kBlockMapBits; ++block) {
      if (engine.secondBlockMap[block / 8] >> (block % 8) & 1) paired.push_back(block);
      if (drive::IsBlockGood(engine, block)) leftGood.push_back(block);
    }
    EXPECT_EQ(paired, c.paired);
    EXPECT_EQ(leftGood, c.leftGood);
  }
}

}  // namespace
}  // namespace zql::engines
