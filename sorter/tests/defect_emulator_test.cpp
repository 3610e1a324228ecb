/*
 * Plugs emulated two-CE disks and runs the searches for defective blocks against them: block scan,
 * safe erase, full erase, the tables left by an earlier format or by a sorting board, and the
 * on-card sorting. A test builds a disk and a ready engine or chip through the fixture, calls one
 * entry point, then checks three traces of it: the log text, the map of good blocks and the FF
 * commands the station recorded. In the map a set bit is a good block. Plugging replaces the
 * station and its trace, so results of one disk must be checked before the next is plugged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "drive/scsi_sender.h"
#include "flashsim/stand_in_code.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/build_values.h"
#include "platform/storage.h"
#include "platform/text_format.h"
#include "sorter/defect_sources.h"
#include "sorter/on_card_sorting.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {
namespace {

// Two CEs of 8 KB pages, so that a command's page is one flash page.
constexpr char kDisk[] =
    "chip = 0xB1\nflash_id = 2C 68 04 46 89 A1 B2 C3 / 2C 68 04 46 89 A1 B2 C4\nces = 2\npages = 128\n"
    "page_size = 8192\n";

// Builds a program image of kRamCodeBytes for the emulated controller. Tests download it directly
// or write its first 4096 bytes to a code file that the code under test loads itself.
std::vector<uint8_t> StandIn(flashsim::StandInProgram program, const char* name) {
  return flashsim::MakeStandInImage({program, name}, kRamCodeBytes);
}

class DefectsOnDisk : public flashsim::testing::StationTest {
 protected:
  // Storage and clock are reached through free functions of platform, so what one test leaves set
  // would still be in place for the next.
  void TearDown() override {
    platform::SetStorage(nullptr);
    platform::SetClock(nullptr);
  }
  // Replaces the current disk. The storage built on the old station is taken away before that
  // station is released, and the sender, which stays the same, drops the answers it remembers so
  // that none is taken for the new disk's.
  drive::DiskLink Plug(int blocks, const std::string& extra) {
    platform::SetStorage(nullptr);
    station.reset();
    sender.ForgetAllDiskAnswers();
    // A fresh flash for every disk plugged here.
    std::filesystem::remove_all(folder_.path() / "disk1");
    station = Make("[station]\nseed = 7\n\n[disk1]\n" + std::string(kDisk) + "blocks = " + std::to_string(blocks) +
                   "\n" + extra);
    // No station: drive handle 0 goes back, and the caller's own expectations report the failure.
    if (!station) return {sender, 0};
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    return {sender, platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)))};
  }
  // An engine on a disk running its MP code, with the geometry of the flash list.
  std::unique_ptr<CSortingEngine> Engine(int blocks, const std::string& extra) {
    drive::DiskLink disk = Plug(blocks, extra);
    EXPECT_TRUE(SendPreDownload(disk));
    EXPECT_TRUE(DownloadRamCode(disk, StandIn(flashsim::StandInProgram::MpCode, "K4")));
    auto e = std::make_unique<CSortingEngine>(EngineClass::C9930_4K, disk, ChipSettings{});
    e->logText = &log;
    e->ceCount = 2;
    e->listCeCount = 2;
    e->blocksPerCe = {static_cast<uint16_t>(blocks), static_cast<uint16_t>(blocks)};
    e->dieCount = 1;
    // One block range per CE, from 0 up to the block count; the second range is empty.
    e->ranges = {0, blocks, 0, 0};
    e->totalBlocks = e->goodBlocks = 2u * static_cast<uint32_t>(blocks);
    e->pagesPerBlock = 128;
    std::fill(e->goodMap.begin(), e->goodMap.end(), uint8_t{0xFF});
    // The trace starts after the download, so the counts in the tests cover just the call under
    // test.
    station->ClearTrace();
    return e;
  }
  // The block-operation commands of the trace, each as its first two bytes.
  std::vector<std::vector<uint8_t>> Commands() {
    // Whole commands are kept, in the order sent, because tests also look at later bytes such as
    // the CE number or the block count. The length check lets callers read byte 1 without a check
    // of their own.
    std::vector<std::vector<uint8_t>> out;
    for (const auto& t : station->TraceEntries()) {
      if (t.cdb.size() >= 2 && t.cdb[0] == 0xFF) out.push_back(t.cdb);
    }
    return out;
  }
  // Counts attempts, not successes: a command that fails and is sent again counts once for each
  // try.
  size_t Count(uint8_t sub) {
    auto all = Commands();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const auto& c) { return c[1] == sub; }));
  }

  // One sender serves all disks a test plugs, one after the other.
  drive::ScsiSender sender;
  std::shared_ptr<flashsim::Station> station;
  // Engines and chips write here through a pointer and the text accumulates, so tests clear it
  // before they compare a whole log.
  std::string log;
  testfiles::TempFolder files;
};

// Factory-bad blocks and blocks that fail to erase come out in one ascending list per CE: 4 and
// 200 (0x00C8) on CE 0, 7 and 130 (0x0082) on CE 1. The plane counts agree with a split into even
// and odd blocks: 4 and 200 give (2,0), 130 and 7 give (1,1).
TEST_F(DefectsOnDisk, ScanAndSafeEraseListTheBadBlocksOfTwoCes) {
  auto e = Engine(256, "bad_blocks = 0:4, 1:130\nerase_fail = 1:7, 0:200\n");
  ASSERT_EQ(ScanAll(*e), 1);
  EXPECT_EQ(log,
            "   Scan All (2,0200)\r\n"
            "   Scan (0,256)\r\n"
            "      0:0:0x0004,0:0:0x00C8,\r\n"
            "      ---> Bad of Plane (2,0)\r\n"
            "   Scan (1,256)\r\n"
            "      1:0:0x0007,1:0:0x0082,\r\n"
            "      ---> Bad of Plane (1,1)\r\n"
            "   ---> Max BAD/DIE = 2\r\n");
  // 2 x 256 blocks less the four bad ones.
  EXPECT_EQ(e->goodBlocks, 508u);
  // Two block commands for the 256 blocks of a CE.
  EXPECT_EQ(Count(0x28), 4u);
  // Block b is bit b % 8 of byte b / 8, so block 4 turns 0xFF into 0xEF. CE 1 begins at byte 2048,
  // which puts its block 130 at byte 2064, bit 2.
  EXPECT_EQ(e->goodMap[0], 0xEF);
  EXPECT_EQ(e->goodMap[2048 + 130 / 8], static_cast<uint8_t>(~(1u << (130 % 8))));

  log.clear();
  // The map still carries the scan's four bad blocks; the safe erase must list the same four
  // again.
  ASSERT_EQ(SafeErase(*e), 1);
  EXPECT_EQ(log,
            "   SafeErase All (2,0200)\r\n"
            "   SafeErase (0,256)\r\n"
            "      0:0:0x0004,0:0:0x00C8,\r\n"
            "      Bad of Plane (2,0)\r\n"
            "   SafeErase (1,256)\r\n"
            "      1:0:0x0007,1:0:0x0082,\r\n"
            "      Bad of Plane (1,1)\r\n"
            "   ---> Max BAD/DIE = 2\r\n");
}

// A failing block command is tried three times and then ends the scan, with no attempt at the
// groups after it. A result that cannot be read ends it after one block command, and a stop
// requested beforehand lets none out.
TEST_F(DefectsOnDisk, FailedGroupsAndStop) {
  struct Case {
    const char* name;
    std::vector<uint8_t> failing;
    bool stop;
    const char* line;
    size_t blockOps;
  };
  const Case cases[] = {
      {"FF 28 fails three times", {0xFF, 0x28}, false, "   ### Err: Scan (0,256) fail\r\n", 3},
      {"the result cannot be read", {0xFF, 0x11}, false, "   ### Err: Scan (0,256) read fail\r\n", 1},
      {"stopped", {}, true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto e = Engine(256, "");
    std::stop_source stop;
    if (c.stop) stop.request_stop();
    e->stopToken = stop.get_token();
    // Set after Engine() has loaded the MP code, so the failure meets the scan and not the
    // preparation.
    if (!c.failing.empty()) station->SetFailCommand(0, c.failing);
    EXPECT_EQ(ScanAll(*e), 0);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // Counted before SafeErase(), which may add block commands of its own to the same trace.
    EXPECT_EQ(Count(0x28), c.blockOps);
    log.clear();
    EXPECT_EQ(SafeErase(*e), 0);
  }
}

TEST_F(DefectsOnDisk, EraseAllErasesEveryGroupAndLeavesTheMap) {
  auto e = Engine(256, "bad_blocks = 0:5\n");
  std::vector<uint8_t> data(kPageDataBytes, 0x12);
  // A programmed page on the second CE is the proof of the erase: its first byte must read 0xFF
  // again afterwards.
  ASSERT_EQ(station->disk(0).ProgramPage(1, 200, 3, data, {}), flashsim::NandStatus::Ok);
  ASSERT_EQ(EraseAllFlash(*e), 1);
  EXPECT_EQ(log, "   4K Erase All (0,256)\r\n   4K Erase All (1,256)\r\n");
  // Copied before the read and the single erase below, which would add commands to the trace.
  auto ops = Commands();
  ASSERT_EQ(ops.size(), 4u);
  for (const auto& op : ops) EXPECT_EQ(op[1], 0x28);
  // Block 5 is bad on the disk, yet its bit stays set: the full erase records no defects.
  EXPECT_TRUE(std::all_of(e->goodMap.begin(), e->goodMap.end(), [](uint8_t b) { return b == 0xFF; }));
  std::vector<uint8_t> back(kPageTransferBytes);
  ASSERT_TRUE(ReadFlashPage(e->disk, PageAddress(1, 200, 3), back.data()));
  EXPECT_EQ(back[0], 0xFF);
  EXPECT_EQ(EraseFlashBlock(*e, 1, 9), 1);
}

// An earlier format's system block as the search reads it: page 0 with the system mark and two
// copies of the parameter record's signature, the defect pages at slots 30 and 31.
void LaySystemBlock(flashsim::Disk& disk, uint32_t block, const std::vector<uint8_t>& map, const CSortingEngine& e,
                    bool copyDiffers = false) {
  std::vector<uint8_t> page0(kPageDataBytes, 0xFF);
  for (int copy = 0; copy < 16; ++copy) {
    uint8_t* r = page0.data() + copy * 64;
    r[0] = 0x5A, r[1] = 0xA5, r[2] = 0xA5, r[3] = 0x5A;
    std::fill(r + 4, r + 64, uint8_t{0});
    r[25] = 128;
  }
  // Changes byte 25 of the second 64-byte copy alone. The mark and the first copy stay intact, so
  // a search that skipped the comparison would accept this block.
  if (copyDiffers) page0[64 + 25] = 64;
  // Goes into the first spare byte, which the tests read back at offset kPageDataBytes to tell
  // whether the block was erased.
  const std::vector<uint8_t> mark{0xFC};
  ASSERT_EQ(disk.ProgramPage(0, block, 0, page0, mark), flashsim::NandStatus::Ok);
  // The map is two pages long: its first kPageDataBytes go to slot 30, the rest to slot 31.
  // pageSlots turns a slot into the page number within the block.
  ASSERT_EQ(disk.ProgramPage(0, block, e.pageSlots[30], std::span(map).first(kPageDataBytes), mark),
            flashsim::NandStatus::Ok);
  ASSERT_EQ(disk.ProgramPage(0, block, e.pageSlots[31], std::span(map).subspan(kPageDataBytes), mark),
            flashsim::NandStatus::Ok);
}

TEST_F(DefectsOnDisk, BackupTableRestoresTheMapErasesRebootsAndReloads) {
  auto e = Engine(2048, "");
  const auto codeFile = files.path() / "K4.BIN";
  {
    auto code = StandIn(flashsim::StandInProgram::MpCode, "K4");
    std::ofstream(codeFile, std::ios::binary).write(reinterpret_cast<const char*>(code.data()), 4096);
  }
  // The reboot drops the program from RAM, and the search loads it again from this file.
  e->codeFile = codeFile;
  std::vector<uint8_t> map(kSortingMapBytes, 0xFF);
  map[9 / 8] &= static_cast<uint8_t>(~(1u << 1));  // CE 0 block 9
  map[2048] &= static_cast<uint8_t>(~(1u << 3));   // CE 1 block 3
  flashsim::Disk& disk = station->disk(0);
  LaySystemBlock(disk, 130, map, *e);
  // An all-zero map calls every block bad, so taking this table in place of the first would show
  // at once in the comparison of the maps.
  LaySystemBlock(disk, 1030, std::vector<uint8_t>(kSortingMapBytes, 0), *e);  // found second: only erased
  // Not system blocks: the mark alone, and a record whose copy differs.
  ASSERT_EQ(disk.ProgramPage(0, 4, 0, std::vector<uint8_t>(64, 0x5A), std::vector<uint8_t>{0xFC}),
            flashsim::NandStatus::Ok);
  LaySystemBlock(disk, 6, std::vector<uint8_t>(kSortingMapBytes, 0), *e, true);

  ASSERT_EQ(FindBackupTable(*e), 1);
  EXPECT_EQ(e->goodMap, map);
  // The first number is a page address, the second the block: 130 x 128 = 0x4100, plus page 0x38,
  // gives 0x4138. Of 2 x 2048 blocks two are bad, which leaves 4094.
  EXPECT_NE(log.find("   4K:CE-0, Found BACKUP Table (00004138-0082)\r\n"
                     "   4K:CE-0, Found BACKUP Table (00020338-0406)\r\n"
                     "   ==> ReBOOT Disk\r\n"
                     "   Original Bad Block:\r\n      0:0x0009,1:0x0003,\r\n"
                     "   ---> Defect Table shows 4094 Good blocks, 2 Bad blocks\r\n"),
            std::string::npos)
      << log;
  // Both blocks erased, then FF 52, and the MP code back in RAM.
  std::vector<std::vector<uint8_t>> tail;
  // Keeps the commands whose order matters and leaves out the many others, such as the page reads
  // of the search.
  for (const auto& c : Commands()) {
    if (c[1] == 0x28 || c[1] == 0x52 || c[1] == 0x2D || c[1] == 0x50) tail.push_back({c[0], c[1]});
  }
  const std::vector<std::vector<uint8_t>> expected{{0xFF, 0x28}, {0xFF, 0x28}, {0xFF, 0x52}, {0xFF, 0x2D}, {0xFF, 0x50}};
  EXPECT_EQ(tail, expected);
  std::vector<uint8_t> back(kPageTransferBytes);
  for (uint32_t block : {130u, 1030u}) {
    ASSERT_TRUE(ReadFlashPage(e->disk, PageAddress(0, block, 0), back.data())) << "MP code runs again";
    EXPECT_EQ(back[kPageDataBytes], 0xFF) << block;
  }
  ASSERT_TRUE(ReadFlashPage(e->disk, PageAddress(0, 6, 0), back.data()));
  EXPECT_EQ(back[kPageDataBytes], 0xFC) << "not a system block: left alone";

  // Nothing found: no reboot, the map all good.
  log.clear();
  station->ClearTrace();
  // The first search left two bad blocks in the map, so it is this call that sets the map back to
  // all good even though it finds no table.
  ASSERT_EQ(FindBackupTable(*e), 0);
  EXPECT_EQ(Count(0x52), 0u);
  EXPECT_TRUE(std::all_of(e->goodMap.begin(), e->goodMap.end(), [](uint8_t b) { return b == 0xFF; }));
}

// The board's scramble, undone by the search's descrambler.
std::vector<uint8_t> Scramble(std::vector<uint8_t> plain, uint32_t block, uint32_t page) {
  // Each byte becomes ((plain + k) ^ key[k % 41]) + shift modulo 256, where k starts again at 0
  // every 2048 bytes. The shift depends on block and page, so a page scrambled for one address
  // does not descramble at another with a different shift. Undoing it takes the steps in reverse:
  // subtract the shift, XOR the key byte, subtract k.
  std::vector<uint8_t> key = platform::GetBuildValues().GetBytes("SortingTable", "Key");
  key.resize(41, 0);
  const auto shift = static_cast<uint8_t>(block + page + key[page % 41]);
  for (size_t i = 0; i < plain.size(); ++i) {
    const size_t k = i % 2048;
    plain[i] = static_cast<uint8_t>(static_cast<uint8_t>(static_cast<uint8_t>(plain[i] + k) ^ key[k % 41]) + shift);
  }
  return plain;
}

// The log names the place as block-page:slot, so 043F-2:31 is block 1087, page 2, slot 31. Blocks
// 1087 and 1088 pin the last block searched.
TEST_F(DefectsOnDisk, SortingBoardTable) {
  struct Case {
    const char* name;
    uint32_t block, page, slot;
    bool scrambled;
    bool corrupt;
    int found;
    const char* line;
  };
  const Case cases[] = {
      {"slot 31 of page 2 of block 1087", 1087, 2, 31, false, false, 1, "   --> Found at (043F-2:31)\r\n"},
      {"scrambled, block 130", 130, 0, 3, true, false, 1, "   --> Found at (0082-0:3)\r\n"},
      {"block 1088 is not searched", 1088, 0, 0, false, false, 0, "   ---> Not Found\r\n"},
      {"no marker once descrambled", 150, 0, 0, true, true, 0, "   ---> Not Found\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto e = Engine(2048, "");
    // The first 2048 bytes are 32 marker slots of 64 bytes, so slot 31 starts at 1984; the
    // remaining 4096 bytes are the map. Block 20 of CE 0 is therefore byte 2050, bit 4.
    std::vector<uint8_t> page(6144, 0xFF);
    const std::string_view marker = "VK 7360 SORTING ";
    std::copy(marker.begin(), marker.end(), page.begin() + c.slot * 64);
    if (c.corrupt) page[c.slot * 64 + 3] = 'X';
    page[2048 + 20 / 8] &= static_cast<uint8_t>(~(1u << (20 % 8)));  // CE 0 block 20
    // Scrambled last, so that marker, corruption and map are all covered and the search must
    // descramble before it can recognise anything.
    if (c.scrambled) page = Scramble(page, c.block, c.page);
    ASSERT_EQ(station->disk(0).ProgramPage(0, c.block, c.page, page, {}), flashsim::NandStatus::Ok);
    const std::vector<uint8_t> before = e->goodMap;
    EXPECT_EQ(FindSortingBoardTable(*e), c.found);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    if (!c.found) {
      EXPECT_EQ(e->goodMap, before);
      continue;
    }
    EXPECT_NE(log.find("      Bad blocks in table:\r\n      0:0x0014,\r\n"
                       "   Defect Table shows 4095 Good blocks, 1 Bad blocks\r\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(MapBit(e->goodMap, 1024, 0, 20));
    // The block holding the table is withdrawn from use as well, though the log's 4095 good and 1
    // bad count the table's own content without it.
    EXPECT_FALSE(MapBit(e->goodMap, 1024, 0, c.block)) << "the table's own block";
    EXPECT_TRUE(MapBit(e->goodMap, 1024, 0, 21));
  }
}

// ---------------------------------------------------------------- on-card sorting

class SortingOnDisk : public DefectsOnDisk {
 protected:
  // Two CEs tested over two ranges, [0, 64) and [128, 192).
  std::unique_ptr<CChipDrive> Chip(const std::string& extra) {
    // No program is downloaded here: the sorting loads its own, which is why its trace begins with
    // FF 50.
    drive::DiskLink disk = Plug(256, extra);
    auto chip = std::make_unique<CChipDrive>(disk, ChipSettings{});
    chip->logText = &log;
    chip->pagesPerBlock = 128;
    // Blocks under test per CE, not the disk's 256: the two ranges hold 64 each.
    chip->blocksPerCe = {128, 128};
    chip->range0Start = 0, chip->range0End = 64, chip->range1Start = 128, chip->range1End = 192;
    chip->makerMicron = 1;
    std::fill(chip->goodMap.begin(), chip->goodMap.end(), uint8_t{0xFF});
    // The list kept by an earlier step marks CE 1's block 3 bad.
    ClearMapBit(chip->goodMap, 0x800, 1, 3);
    station->ClearTrace();
    return chip;
  }
  // The code file is written once per test and then reused. The statistics pointer is borrowed
  // from the store, so settings must be made after any replacement of the store and not outlive
  // it.
  SortingRunSettings Settings(int method, int ecc) {
    const auto code = files.path() / "SORTINGISP.BIN";
    if (!std::filesystem::exists(code)) {
      auto image = StandIn(flashsim::StandInProgram::Sorting, "");
      std::ofstream(code, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 4096);
    }
    SortingRunSettings s;
    s.method = method;
    s.patternNumber = 0;
    s.eccLimit = ecc;
    s.codeFile = code;
    s.statistics = store.get();
    return s;
  }
  std::unique_ptr<StatisticsStore> store =
      std::make_unique<StatisticsStore>(std::filesystem::path(files.path()) / "FlashStatic9930.BIN");
};

// Weak pages are CE:block:page. Blocks 10 and 150 lie in the tested ranges; block 100 lies between
// them and must never be reported.
constexpr char kWeak[] = "weak_pages = 0:10:4, 1:150:127, 0:100:4\nbad_blocks = 1:3\n";

TEST_F(SortingOnDisk, CommandTraceOfAMethod) {
  auto chip = Chip(kWeak);
  OnCardSorting sorting(*chip, Settings(3, 10));
  ASSERT_EQ(sorting.StartOnCardSorting(8, 0x800), 0) << log;
  std::string subs;
  std::vector<std::vector<uint8_t>> e1, e3, e8;
  for (const auto& c : Commands()) {
    subs += FormatText("%02X ", {c[1]});
    if (c[1] == 0xE1) e1.push_back(c);
    if (c[1] == 0xE3) e3.push_back(c);
    if (c[1] == 0xE8) e8.push_back(c);
  }
  // Download and banner, parameters, test 1 in groups of one range, the pattern and test 2 in
  // groups of 64, test 3, the closing test 1, then the end (the reset drops the program, so the
  // last control is tried twice).
  EXPECT_EQ(subs, "50 EF EC E1 E3 E3 E3 E3 E2 E4 E4 E4 E4 E8 E8 E8 E8 E3 E3 E3 E3 EC 1D EC EC ");
  ASSERT_EQ(e1.size(), 1u);
  EXPECT_EQ(e1[0][2], 2);    // timing
  EXPECT_EQ(e1[0][3], 128);  // page class
  EXPECT_EQ(e1[0][4], 16);   // test pages
  EXPECT_EQ(e1[0][8], 4);    // page KB
  ASSERT_EQ(e3.size(), 8u);
  // The second group is CE 0's second range: 00 40 00 is page address 0x4000 = block 128 x 128
  // pages, and the closing 64 is the number of blocks. The third group moves on to CE 1.
  EXPECT_EQ(std::vector<uint8_t>(e3[1].begin() + 2, e3[1].begin() + 11),
            (std::vector<uint8_t>{0, 0x00, 0x40, 0x00, 0, 0, 0, 0, 64}));
  EXPECT_EQ(e3[2][2], 1);
  EXPECT_EQ(e8[3][2], 1);
  EXPECT_NE(log.find("   *** 9930 Sorting Parameters = Page-16,Block-64 ***\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("   $$$ Test-3 takes "), std::string::npos);

  // Three loops (two patterns more): test 1 in loops 0 and 2, and the closing one still, so
  // that no block keeps a pattern.
  auto three = Chip(kWeak);
  SortingRunSettings settings = Settings(3, 10);
  settings.patternNumber = 2;
  OnCardSorting loops(*three, settings);
  ASSERT_EQ(loops.StartOnCardSorting(8, 0x800), 0) << log;
  // Four groups (two CEs by two ranges) in loop 0, loop 2 and the closing run make 12; test 3 runs
  // its four groups in all three loops.
  EXPECT_EQ(Count(0xE3), 12u);
  EXPECT_EQ(Count(0xE8), 12u);
}

// A page with as many flipped bits as the limit still passes; one more than the limit condemns its
// block.
TEST_F(SortingOnDisk, DefectMapFromWeakPagesAtTheEccLimit) {
  struct Case {
    const char* name;
    int bitFlips, ecc;
    bool moreBad;
  };
  const Case cases[] = {
      {"clean pages", 0, 10, false},
      {"flips at the limit", 3, 3, false},
      {"flips above the limit", 3, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // A store and file per case, so that failures counted in one case do not add to the next. It
    // is replaced before Settings() takes its pointer.
    store = std::make_unique<StatisticsStore>(files.path() / (std::string(c.name) + ".BIN"));
    auto chip = Chip(std::string(kWeak) + "bit_flips = " + std::to_string(c.bitFlips) + "\necc_bits = 8\n");
    OnCardSorting sorting(*chip, Settings(3, c.ecc));
    ASSERT_EQ(sorting.StartOnCardSorting(8, 0x800), 0) << log;
    std::vector<uint8_t> expected(kSortingMapBytes, 0xFF);
    ClearMapBit(expected, 0x800, 0, 10);
    ClearMapBit(expected, 0x800, 1, 150);
    ClearMapBit(expected, 0x800, 1, 3);
    if (!c.moreBad) {
      EXPECT_EQ(chip->goodMap, expected);
      // 2 CEs x 2 ranges x 64 blocks = 256 tested, less block 10 of CE 0 and blocks 3 and 150 of
      // CE 1.
      EXPECT_EQ(chip->goodBlocks, 253u);
    } else {
      EXPECT_LT(chip->goodBlocks, 253u);
      // No block that should be bad may be marked good; further bad ones are allowed here.
      for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(chip->goodMap[i] & ~expected[i], 0) << i;
      // Only blocks of the ranges under test.
      EXPECT_FALSE(MapBit(chip->goodMap, 0x800, 0, 10));
      // Block 100 lies between the ranges and block 200 past the second, so both keep their good
      // bit even when all tested blocks fail.
      EXPECT_TRUE(MapBit(chip->goodMap, 0x800, 0, 100));
      EXPECT_TRUE(MapBit(chip->goodMap, 0x800, 1, 200));
    }
    if (c.moreBad) continue;  // every block bad: nothing is added
    const SortingStatistics s = store->Snapshot();
    // The weak pages, and every listed page of the factory-bad block, which the program cannot
    // correct either.
    EXPECT_EQ(s.failedPages[SortingStatistics::FailIndex(2, 4)], 2u);
    EXPECT_EQ(s.failedPages[SortingStatistics::FailIndex(2, 127)], 2u);
    EXPECT_EQ(s.failedPages[SortingStatistics::FailIndex(2, 0)], 1u);
    EXPECT_EQ(s.failedPages[SortingStatistics::FailIndex(2, 1)], 0u);
    EXPECT_EQ(s.sums[SortingStatistics::SumIndex(3, 2, 4)] == 0, c.bitFlips == 0);
  }
}

TEST_F(SortingOnDisk, UnansweredTestThreeAndStop) {
  auto chip = Chip(kWeak);
  station->SetFailCommand(0, {0xFF, 0xE8});
  OnCardSorting sorting(*chip, Settings(3, 10));
  // An unanswered test is not an error of the run: it still returns 0, and the untested blocks are
  // given up as bad.
  EXPECT_EQ(sorting.StartOnCardSorting(8, 0x800), 0);
  EXPECT_EQ(chip->goodBlocks, 0u) << "no counts are no proof of a good block";
  EXPECT_EQ(Count(0xE8), 8u);  // each group tried twice
  const SortingStatistics s = store->Snapshot();
  // Groups without an answer must leave the statistics untouched, or lost commands would be
  // counted as page failures.
  EXPECT_TRUE(std::all_of(s.sums.begin(), s.sums.end(), [](uint32_t v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(s.failedPages.begin(), s.failedPages.end(), [](uint32_t v) { return v == 0; }));

  // A stop during the tests: code 5, and the controller gets its control 0.
  station->SetFailCommand(0, {});
  auto stopped = Chip(kWeak);
  std::stop_source stop;
  stop.request_stop();
  stopped->stopToken = stop.get_token();
  OnCardSorting run(*stopped, Settings(3, 10));
  // The stop is already requested at the start, so the run ends before the first group of test 1.
  EXPECT_EQ(run.StartOnCardSorting(8, 0x800), 5);
  EXPECT_EQ(Count(0xE3), 0u);
  EXPECT_EQ(Commands().back()[1], 0xEC);
}

}  // namespace
}  // namespace zql::sorter
