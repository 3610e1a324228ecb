// Formats of emulated 0x7x/0x8x disks: the system area read back from the emulated flash files.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <fstream>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "drive/block_scans.h"
#include "drive/drive_objects.h"
#include "drive/scsi_sender.h"
#include "engines/c7x8x_single_bus.h"
#include "engines/c871_3x.h"
#include "engines/engine_class_table.h"
#include "flashsim/nand_reader.h"
#include "flashsim/station_storage.h"
#include "engines/tests/format_station.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/bytes.h"
#include "settings/result_codes.h"
#include "platform/storage.h"
#include "platform/text_format.h"

namespace zql::engines {
namespace {

constexpr std::string_view kDisk81 =
    "chip = 0x81\nflash_id = 98 DA 90 15 76\nces = 1\nblocks = 2048\npages = 64\npage_size = 2048\n"
    "bad_blocks = 0:17, 0:300, 0:2047\n";

class Format78Test : public testing::FormatStationTest {
 protected:
  // A page of CE `ce` (on a twin: 0 is lane A, 1 lane B), data and spare.
  std::vector<uint8_t> Page(uint32_t block, uint32_t page, int ce = 0) {
    flashsim::NandGeometry g;
    g.blocks = 2048;
    g.pagesPerBlock = 64;
    g.pageSize = 2048;
    const std::string file = "ce" + std::to_string(ce) + ".nand";
    auto bytes = flashsim::ReadNandPage(folder_.path() / "disk1" / file, g, uint64_t{block} * 64 + page);
    // a page the file cannot give (a table that names no block) fails the test and reads as
    // erased, so that the test goes on to its other checks
    if (!bytes) ADD_FAILURE() << "page " << page << " of block " << block << " lies beyond the flash";
    return bytes ? *bytes : std::vector<uint8_t>(g.PageStride(), 0xFF);
  }

  // The flash file holds every byte inverted, page after page with its spare bytes.
  void PokePage(uint32_t block, uint32_t page, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> stored(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) stored[i] = static_cast<uint8_t>(~bytes[i]);
    {
      std::fstream file(folder_.path() / "disk1" / "ce0.nand", std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>((uint64_t{block} * 64 + page) * (2048 + 64)));
      file.write(reinterpret_cast<const char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
      ASSERT_TRUE(file.good());
    }
    // the code a program of these bytes would leave: the controller judges the bytes, not the edit
    flashsim::testing::RecodePage(station->disk(0), 0, uint64_t{block} * 64 + page);
  }

  // Sectors written through the controller read back the same, also after a re-plug.
  void ExpectDataRoundTrip() { ExpectSectorsRoundTrip(*station, 70000); }
  // Plugged in again, the controller boots from what the format wrote, shows `capacity` sectors
  // and holds what the host writes.
  void ExpectBootsAndHoldsData(uint32_t capacity) {
    Replug();
    flashsim::Disk& disk = station->disk(0);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
    EXPECT_EQ(disk.Presented().capacity, capacity);
    ExpectDataRoundTrip();
  }
};

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
  return {v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

// Factory-bad 17, 300 and 2047; the backup block goes to 2046 and the boot block to 2045. The
// flash is multi-plane, so after the complete pairs move into the pool the single draws take the
// unpaired blocks 16, 301 and 2044, and each W.Table takes its header pairs, its header block and
// its own block from the pool, then 256 pairs (the last table 239), skipping the pairs that hold
// a bad block.
TEST_F(Format78Test, C9915ByteLeavesItsSystemArea) {
  const drive::DiskLink h = Plug(kDisk81);
  ASSERT_NE(h.handle, 0u);
  std::string log;
  C9915Byte engine(h, EngineSettings{});
  engine.logText = &log;
  ASSERT_EQ(engine.Format(), 1) << log;
  EXPECT_EQ(engine.GetResultCode(), 0) << log;
  EXPECT_NE(log.find("\tTotal good blocks after SCAN: 2045 / 2048\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tWrite SYSBOOT-BLOCK to Addr=0x7FD00\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Unknown flash type"), std::string::npos) << log;
  EXPECT_EQ(engine.bootBlock, 2045);
  EXPECT_EQ(engine.backupBlockAddress, 2046 * 64 * 4);
  EXPECT_EQ(engine.tableBlocks, (std::vector<uint16_t>{5, 527, 1045, 1563}));

  // D = 2048 - 4 bad (with the backup block) - (5 + 4 x 6) = 2015, made even: 2014 blocks in four
  // W.Tables, the last with 239 pairs; the capacity is what the tables map.
  const std::vector<uint8_t> boot = Page(2045, 0);
  ASSERT_EQ(boot.size(), 2048u + 64u);
  const std::vector<uint8_t> expected = {
      0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0, 0x00, 0x07, 0xDE, 0x00, 0x01, 0x2D, 0xFF, 0xFF,  //
      0xFF, 0xFF, 0xFF, 0xFF, 0, 4, 0x00, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Slice(boot, 0, 30), expected);
  // The controller RAM: one CE, byte 400 = 7 as this emulated controller keeps it.
  EXPECT_EQ(Slice(boot, 30, 15), (std::vector<uint8_t>{0, 7, 0, 0xF0, 0x00, 0x10, 0, 0, 1, 1, 0, 0, 0, 0x81, 0x94}));
  EXPECT_EQ(Slice(boot, 45, 19), (std::vector<uint8_t>{0, 0x07, 0xFC, 0, 0xFF, 0x9F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  for (size_t c = 1; c < 8; ++c) EXPECT_EQ(Slice(boot, c * 64, 64), Slice(boot, 0, 64)) << c;
  EXPECT_EQ(boot[512], 0xFF);
  EXPECT_EQ(Slice(boot, 2048, 7), (std::vector<uint8_t>{0x80, 0, 0, 0, 0x80, 0xF0, 0xFF}));

  const std::vector<uint8_t> info = Page(16, 0);
  EXPECT_EQ(Slice(info, 0, 10), (std::vector<uint8_t>{0x00, 0x05, 0x02, 0x0F, 0x04, 0x15, 0x06, 0x1B, 0xFF, 0xFF}));
  EXPECT_EQ(Slice(info, 2048, 7), (std::vector<uint8_t>{0x40, 0, 0, 0, 0x40, 0xF0, 0xFF}));

  const std::vector<uint8_t> table0 = Page(5, 0);
  auto entry = [](const std::vector<uint8_t>& page, size_t i) { return GetBe16(page.data() + 2 * i); };
  for (uint16_t i = 0; i < 10; ++i) EXPECT_EQ(entry(table0, i), 6 + i);
  EXPECT_EQ(entry(table0, 10), 18);
  EXPECT_EQ(entry(table0, 290), 298);
  EXPECT_EQ(entry(table0, 291), 299);
  EXPECT_EQ(entry(table0, 292), 302);
  EXPECT_EQ(entry(table0, 511), 521);
  EXPECT_EQ(Slice(table0, 1536 + 450, 8), (std::vector<uint8_t>{0, 0, 0, 1, 0, 2, 0, 3}));
  EXPECT_EQ(GetBe16(table0.data() + 1536 + 467), 4);
  EXPECT_EQ(GetBe16(table0.data() + 1536 + 478), 0xFFFF);
  EXPECT_EQ(Slice(table0, 2048, 7), (std::vector<uint8_t>{0x10, 0, 0, 0, 0x10, 0xF0, 0xFF}));
  const std::vector<uint8_t> table3 = Page(1563, 0);
  EXPECT_EQ(entry(table3, 0), 1564);
  EXPECT_EQ(entry(table3, 477), 2041);
  EXPECT_EQ(entry(table3, 478), 0xFFFF);

  // Data blocks: the first block of each pair carries the pair's number within its table.
  EXPECT_EQ(Slice(Page(6, 0), 2048, 6), (std::vector<uint8_t>{0, 0, 0xFF, 0, 0xFF, 0xF0}));
  EXPECT_EQ(Slice(Page(8, 0), 2048 + 48, 6), (std::vector<uint8_t>{0, 1, 0xFF, 0, 0xFE, 0xF0}));
  EXPECT_EQ(Slice(Page(528, 0), 2048, 6), (std::vector<uint8_t>{0, 0, 0xFF, 0, 0xFF, 0xF0}));
  EXPECT_EQ(Page(7, 0)[2048], 0xFF);  // the second block of a pair stays untouched

  // Spare list: the last pool pair; no FAT blocks.
  const std::vector<uint8_t> spare = Page(2044, 0);
  EXPECT_EQ(Slice(spare, 0, 4), (std::vector<uint8_t>{0, 0, 0, 2}));
  EXPECT_EQ(Slice(spare, 12, 36), std::vector<uint8_t>(36, 0xFF));
  EXPECT_EQ(Slice(spare, 512, 6), (std::vector<uint8_t>{0x07, 0xFA, 0x07, 0xFB, 0, 0}));
  EXPECT_EQ(Slice(spare, 2048, 7), (std::vector<uint8_t>{0x20, 0, 0, 0, 0x20, 0xF0, 0}));
  EXPECT_EQ(engine.diskCapacitySectors, 2014 * 64 * 4);

  // Plugged in again, the controller boots from it and holds what the host writes.
  ExpectBootsAndHoldsData(2014u * 64 * 4);
}

// A system area changed by hand after the format keeps the controller from coming up.
TEST_F(Format78Test, DamagedSystemAreaGivesNoMedium) {
  struct Case {
    const char* name;
    size_t entry;
    uint16_t block;
    const char* reason;
  };
  const Case cases[] = {
      {"Aliased", 1, 6, "in use twice"},
      {"FactoryBad", 0, 17, "marked bad by the flash maker"},
      {"SystemBlock", 3, 16, "in use twice"},
  };
  for (const Case& c : cases) {
    const drive::DiskLink h = Plug(kDisk81);
    ASSERT_NE(h.handle, 0u);
    C9915Byte engine(h, EngineSettings{});
    ASSERT_EQ(engine.Format(), 1) << c.name;
    std::vector<uint8_t> table = Page(5, 0);
    PutBe16(table.data() + 2 * c.entry, c.block);
    station->Unplug(0);
    PokePage(5, 0, table);
    station->Plug(0);
    ClearAttention(*station);
    flashsim::Disk& disk = station->disk(0);
    EXPECT_FALSE(disk.FirmwareRunning()) << c.name;
    EXPECT_NE(disk.Refusal().find(c.reason), std::string::npos) << c.name << ": " << disk.Refusal();
    const auto capacity = flashsim::testing::Send(disk, flashsim::testing::Cdb({0x25}), flashsim::testing::kIn, 8);
    EXPECT_NE(capacity.result.status, flashsim::kStatusGood) << c.name;
  }
}

// Chip code 0x83 keeps four blocks for its card information, taken before the pair pool is built:
// the lowest four. With ID13 the 17 FAT candidates come next (the unpaired 16, 301 and 2044,
// then pool blocks), the FAT-table, info, reserved and spare-list blocks after them.
TEST_F(Format78Test, C9934ByteLeavesItsSystemArea) {
  std::string section(kDisk81);
  section.replace(section.find("0x81"), 4, "0x83");
  const drive::DiskLink h = Plug(section);
  ASSERT_NE(h.handle, 0u);
  std::string log;
  EngineSettings s;
  s.drive.preFormat.ID13 = 1;
  C9934Byte engine(h, s);
  engine.logText = &log;
  ASSERT_EQ(engine.Format(), 1) << log;
  EXPECT_EQ(engine.GetResultCode(), 0) << log;
  // Toshiba flash of interleave code 1 with 2048 blocks: allowance 37; R = 23 + 8 + 4 + 4 x 6.
  EXPECT_NE(log.find("\tMax. Bad Block Allowed = 37(3)\r\n\tData block = 1952 / 59 / 2048\r\n"), std::string::npos) << log;
  for (int b = 0; b < 4; ++b) {
    EXPECT_NE(log.find(FormatText("\t\tThis model has extra-reserved block: 0x%04X\r\n", {b})), std::string::npos) << log;
  }
  EXPECT_EQ(engine.extraReserved, (drive::ExtraReservedBlocks{0, 1, 2, 3}));
  EXPECT_EQ(engine.tableBlocks, (std::vector<uint16_t>{29, 549, 1067, 1585}));
  EXPECT_EQ(engine.infoBlock, 21);
  EXPECT_EQ(engine.spareListBlock, 23);

  // 1952 blocks: three full W.Tables and 208 pairs.
  const std::vector<uint8_t> boot = Page(2045, 0);
  ASSERT_EQ(boot.size(), 2048u + 64u);
  const uint16_t alignment = static_cast<uint16_t>(64 * 16 - engine.Options().clusterOffset);
  const std::vector<uint8_t> expected = {
      0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x16, 0xFF, 0xFF,              //
      0xFF, 0xFF, 0xFF, 0xFF, 0, 4, 0x00, 0xD0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 7,              //
      0, 0xF0, 0x00, 0x15, static_cast<uint8_t>(alignment >> 8), static_cast<uint8_t>(alignment), 1, 1,  //
      0, 0, 0, 0x83, 0x95, 0, 0x00, 0x17, 0, 0xFF, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,                //
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Slice(boot, 0, 64), expected);
  // Boot page 1: the page map of the flash.
  const std::vector<uint8_t> map = Page(2045, 1);
  for (uint32_t n = 0; n < 64; ++n) EXPECT_EQ(map[n], n);
  EXPECT_EQ(Slice(map, 2048, 6), (std::vector<uint8_t>{0x80, 0, 0, 0, 0x80, 0xF0}));

  // FAT block k is FAT candidate 2k: 16, 2044, 5, 7, 9, 11, 13, 15; the FAT table is 20.
  const std::array<uint32_t, 8> fatBlocks = {16, 2044, 5, 7, 9, 11, 13, 15};
  for (uint8_t k = 0; k < 8; ++k) {
    EXPECT_EQ(Slice(Page(fatBlocks[k], 0), 2048, 6), (std::vector<uint8_t>{k, 0, 0, 0, k, 0xF0})) << int(k);
  }
  EXPECT_EQ(Slice(Page(20, 0), 2048, 6), (std::vector<uint8_t>{0xFF, 1, 0xFF, 1, 0, 0xF0}));
  const std::vector<uint8_t> spare = Page(23, 0);
  EXPECT_EQ(Slice(spare, 12, 6), (std::vector<uint8_t>{0, 16, 0x01, 0x2D, 0x07, 0xFC}));
  EXPECT_EQ(Slice(spare, 46, 2), (std::vector<uint8_t>{0, 20}));
  EXPECT_EQ(GetBe16(spare.data() + 2), 42);  // the pool pairs 2002-2043 left after the tables
  EXPECT_EQ(GetBe16(spare.data() + 512), 2002);

  ExpectBootsAndHoldsData(1952u * 64 * 4);
}

// Chip code 0x88 with ID14 = 255 (GLOBAL DIRC, no ID14 block): four blocks, one a side in turn,
// listed on the info page; chip code 0x8A carries ID26 in the SYSBOOT record.
TEST_F(Format78Test, C9934ByteChipVariants) {
  struct Case {
    const char* chip;
    uint32_t id14;
    uint8_t id26;
    uint8_t byte14, byte16;
    const char* line;
  };
  const Case cases[] = {
      {"0x88", 255, 0xFF, 0xFE, 0xFF, "\tEnable GLOBAL DIRC:\r\n"},
      {"0x8A", 0, 9, 0xFF, 9, "\t### special Wrokaround loop = 9 ###\r\n"},
  };
  for (const Case& c : cases) {
    std::string section(kDisk81);
    section.replace(section.find("0x81"), 4, c.chip);
    const drive::DiskLink h = Plug(section);
    ASSERT_NE(h.handle, 0u);
    std::string log;
    EngineSettings s;
    s.drive.preFormat.ID14 = c.id14;
    s.drive.preFormat.ID26 = c.id26;
    C9934Byte engine(h, s);
    engine.logText = &log;
    ASSERT_EQ(engine.Format(), 1) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.chip << log;
    const std::vector<uint8_t> boot = Page(engine.bootBlock, 0);
    EXPECT_EQ(boot[14], c.byte14) << c.chip;
    EXPECT_EQ(boot[16], c.byte16) << c.chip;
    EXPECT_EQ(boot[44] & 0x02, 0) << c.chip;  // ID14 counts by its bit 0 only
    const std::vector<uint8_t> info = Page(engine.infoBlock, 0);
    if (c.byte14 == 0xFE) {
      // The unpaired blocks 16, 301 and 2044 went to the info, reserved and spare-list blocks; the
      // directory takes the first pool pairs, each pending half next.
      EXPECT_EQ(Slice(info, 512, 10), (std::vector<uint8_t>{0, 0, 0, 1, 0, 2, 0, 3, 0xFF, 0xFF}));
    } else {
      EXPECT_EQ(info[512], 0xFF);
    }
    Replug();
    EXPECT_TRUE(station->disk(0).FirmwareRunning()) << c.chip << " " << station->disk(0).Refusal();
  }
}

// Chip code 0x83 whose lowest 256 blocks are bad: the card information cannot hold its reserved
// blocks, so the format fails with 26 and no boot block is written.
TEST_F(Format78Test, C9934ByteReservedBlockAbove255Fails) {
  std::string section(kDisk81);
  section.replace(section.find("0x81"), 4, "0x83");
  std::string bad = "bad_blocks = ";
  for (int b = 0; b < 256; ++b) bad += FormatText("0:%d, ", {b});
  section.replace(section.find("bad_blocks = "), 13, bad);
  const drive::DiskLink h = Plug(section);
  ASSERT_NE(h.handle, 0u);
  std::string log;
  EngineSettings s;
  s.drive.preFormat.ID18 = 300;  // room for the bad blocks
  C9934Byte engine(h, s);
  engine.logText = &log;
  EXPECT_EQ(engine.Format(), 0);
  EXPECT_EQ(engine.GetResultCode(), 26) << log;
  EXPECT_NE(log.find("\t\tThis model has extra-reserved block: 0x0100\r\n\t\t### Error: Reserved block number must < 0x00FF\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Page(engine.bootBlock, 0)[0], 0xFF);
}

// C9933B and C992m walk the CE layout without a pair pool, fill each W.Table's entries before its
// trailer blocks, make a fixed number of tables and leave 0 in every unused byte of their pages.
struct FixedTableCase {
  const char* name;
  const char* chip;
  uint32_t id13;
  std::vector<uint16_t> tables;
  uint32_t dataBlocks;
  uint16_t firstEntry;
  uint16_t spareList;
  uint16_t spares;
  std::vector<uint8_t> record;  // bytes 0-35 and 38-63 (36-37 carry the cluster alignment)
  std::vector<std::string> lines;
};

void PrintTo(const FixedTableCase& c, std::ostream* os) { *os << c.name; }

class Format78FixedTables : public Format78Test, public ::testing::WithParamInterface<FixedTableCase> {};

TEST_P(Format78FixedTables, SystemAreaBootsAndKeepsData) {
  const FixedTableCase& c = GetParam();
  std::string section(kDisk81);
  section.replace(section.find("0x81"), 4, c.chip);
  const drive::DiskLink h = Plug(section);
  ASSERT_NE(h.handle, 0u);
  std::string log;
  EngineSettings s;
  s.drive.preFormat.ID13 = c.id13;
  std::unique_ptr<C78Format> engine;
  if (std::string(c.name) == "C992m") engine = std::make_unique<C992m>(h, s);
  else if (std::string(c.name) == "C9913A") engine = std::make_unique<C9913A>(h, s);
  else engine = std::make_unique<C9933B>(h, s);
  engine->logText = &log;
  ASSERT_EQ(engine->Format(), 1) << log;
  for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << log;
  EXPECT_EQ(engine->tableBlocks, c.tables);
  EXPECT_EQ(engine->spareListBlock, c.spareList);

  const std::vector<uint8_t> boot = Page(2045, 0);
  ASSERT_EQ(boot.size(), 2048u + 64u);
  std::vector<uint8_t> got = Slice(boot, 0, 36);
  const std::vector<uint8_t> tail = Slice(boot, 38, 26);
  got.insert(got.end(), tail.begin(), tail.end());
  EXPECT_EQ(got, c.record);

  EXPECT_EQ(Slice(boot, 2048, 8), (std::vector<uint8_t>{0x80, 0, 0, 0, 0x80, 0xF0, 0, 0}));
  const std::vector<uint8_t> table0 = Page(c.tables[0], 0);
  EXPECT_EQ(GetBe16(table0.data()), c.firstEntry);
  EXPECT_EQ(table0[1024], 0);
  EXPECT_EQ(Slice(Page(c.firstEntry, 0), 2048, 8), (std::vector<uint8_t>{0, 0, 0xFF, 0, 0xFF, 0xF0, 0, 0}));
  const std::vector<uint8_t> relink = Page(c.spareList, 0);
  EXPECT_EQ(GetBe16(relink.data() + 2), c.spares);
  const std::vector<uint8_t> info = Page(engine->infoBlock, 0);
  EXPECT_EQ(info[2 * c.tables.size()], 0);

  ExpectBootsAndHoldsData(c.dataBlocks * 64 * 4);
}

constexpr uint8_t X = 0xFF;
INSTANTIATE_TEST_SUITE_P(
    Classes, Format78FixedTables,
    ::testing::Values(
        // R = 7 + 9 x 4 = 43 and the real bad count: D = 2048 - 4 - 43, made even.
        FixedTableCase{"C992m", "0x70", 0, {522, 1040, 1558, 2028}, 2000, 3, 2, 16,
                       {0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0, 0x00, 0x07, 0xD0, 0x00, 0x00, 0x01, X, X, X, X, X, X,
                        0, 4, 0, 0xE8, X, X, X, X, X, X, 0, 7, 0, 0xF0, 0x00, 0x00,
                        0, 1, 0, 0, 0, 0x70, 0x94, 0, 0x00, 0x02, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X},
                       {"\tTotal good blocks after scan test: 2045/2048\r\n"}},
        // Toshiba flash: allowance 37; R = 5 + 18 + 4 x 6 = 47; D = 2048 - 37 - 47.
        FixedTableCase{"C9933B", "0x76", 1, {540, 1058, 1576, 2010}, 1964, 22, 21, 34,
                       {0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0, 0x00, 0x07, 0xAC, 0x00, 0x00, 0x14, X, X, X, X, X, X,
                        0, 4, 0, 0xD6, X, X, X, X, X, X, 0, 7, 0, 0xF0, 0x00, 0x13,
                        0, 1, 0, 0, 0, 0x76, 0x95, 0, 0x00, 0x15, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X},
                       {"\tMax. Bad Block Allowed = 37(3)\r\n", "\tData block = 1964 / 47 / 2048\r\n"}},
        // Multi-plane: the pair pool, its pending halves going to the header blocks. Toshiba
        // allowance 37 against 4 bad (the backup block with them); R = 13 + 4 x 6.
        FixedTableCase{"C9913A", "0x75", 0, {522, 1040, 1558, 2002}, 1974, 2, 0, 41,
                       {0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0, 0x00, 0x07, 0xB6, 0x00, 0x07, 0xFC, X, X, X, X, X, X,
                        0, 4, 0, 0xDB, X, X, X, X, X, X, 0, 7, 0, 0xF0, 0x01, 0x2D,
                        0, 1, 0, 0, 0, 0x75, 0x94, 0, 0x00, 0x00, X, X, 0xDF, X, X, X, X, X, X, X, X, X, X, X, X, X},
                       {"\tMax. Bad Block Allowed = 37(4)\r\n", "\tTotal good blocks after SCAN: 2045 / 2048\r\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Format78Test, C9915ByteRefusesAFixedSizeLargerThanTheFlash) {
  const drive::DiskLink h = Plug(kDisk81);
  ASSERT_NE(h.handle, 0u);
  std::string log;
  EngineSettings s;
  s.drive.preFormat.ID19 = 4000;
  C9915Byte engine(h, s);
  engine.logText = &log;
  EXPECT_EQ(engine.Format(), 0);
  EXPECT_EQ(engine.GetResultCode(), 8);
  EXPECT_NE(log.find("\t### Error: ID19 setting too large.\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Write SYSBOOT"), std::string::npos);
  EXPECT_EQ(Page(2045, 0)[0], 0xFF);  // nothing of the system area was written
}

TEST_F(Format78Test, FlashParametersFromControllerRam) {
  const drive::DiskLink h = Plug(kDisk81);
  ASSERT_NE(h.handle, 0u);
  struct Case {
    EngineClass cls;
    uint16_t window;
    uint8_t ceByte;
    uint8_t type;
    bool extendedFlag;
    uint32_t total, perCe, zone, pages;
  };
  const Case cases[] = {
      {EngineClass::C9915Byte, kParamsRamHigh, 1, 0x87, false, 4096, 2048, 2048, 64},
      {EngineClass::C992m, kParamsRamLow, 0, 9, false, 2048, 2048, 2048, 128},
      {EngineClass::C9934Byte, kParamsRamHigh, 1, 12, true, 2 * 8192 + 2 * 128, 8192, 4096, 64},
      {EngineClass::C9934Byte, kParamsRamHigh, 1, 12, false, 2 * 8192, 8192, 4096, 64},
  };
  for (const Case& c : cases) {
    std::string log;
    C78Engine engine(h, EngineSettings{}, c.cls);
    engine.logText = &log;
    engine.extendedBlocks = c.extendedFlag ? 1 : 0;
    std::array<uint8_t, 512> ram{};
    ram[400] = 0x5C;
    ram[401] = c.ceByte;
    ram[402] = c.type;
    for (size_t i = 0; i < 32; ++i) ram[320 + i] = static_cast<uint8_t>(i + 1);
    ASSERT_TRUE(engine.WriteControllerRam(c.window, ram.data()));
    ASSERT_EQ(engine.LoadFlashParams(), 1) << log;
    EXPECT_EQ(engine.totalBlocks, c.total) << EngineClassName(c.cls);
    EXPECT_EQ(engine.goodBlockCount, static_cast<int>(c.total));
    EXPECT_EQ(engine.blocksPerCe[0], c.perCe);
    EXPECT_EQ(engine.blocksPerCe[1], c.ceByte == 1 ? c.perCe : 0u);
    EXPECT_EQ(engine.zoneSize, c.zone);
    EXPECT_EQ(engine.pagesPerBlock, c.pages);
    EXPECT_EQ(engine.ramByte400, 0x5C);
    EXPECT_EQ(engine.ramKept[31], 32);
  }
  // A type the class does not know: logged, and the identification's geometry stays.
  std::string log;
  C78Engine engine(h, EngineSettings{}, EngineClass::C992m);
  engine.logText = &log;
  engine.totalBlocks = 2048;
  std::array<uint8_t, 512> ram{};
  ram[402] = 12;
  ASSERT_TRUE(engine.WriteControllerRam(kParamsRamLow, ram.data()));
  EXPECT_EQ(engine.LoadFlashParams(), 0);
  EXPECT_EQ(log, "Unknown flash type \r\n");
  EXPECT_EQ(engine.totalBlocks, 2048u);
}

// ---- the byte-interleaved twins ----

// Two flashes of 2048 blocks, lane A on CE 0 and lane B on CE 1; block n of lane A pairs with
// block n + 2048 (block n of CE 1). Factory-bad: 17 of lane A, 300 of lane B; their partners
// are left unpaired, and the lane walker pairs those two first: 300 with 2065. The backup takes
// the highest lane pair, 2047, and the boot block the next, 2046.
constexpr std::string_view kTwinFlash =
    "ces = 2\nbus = interleaved\nflash_id = 98 DA 90 15 76\nblocks = 2048\npages = 64\npage_size = 2048\n"
    "bad_blocks = 0:17, 1:300\n";
constexpr uint16_t kTwinBoot = 2046;

struct TwinCase {
  const char* name;
  const char* chip;
  std::unique_ptr<C78Format> (*make)(drive::DiskLink, const EngineSettings&);
  uint32_t dataBlocks;  // what the W.Tables map, so the capacity in blocks
  std::array<uint8_t, 2> record22;  // SYSBOOT bytes 22-23: the last table's pairs, or D / 2
  bool fillsFirst;  // the entries are drawn before the trailer's blocks
  uint16_t leftoverB;  // the lane-B block the walker pairs with the lane-A leftover 300
  std::vector<std::string> lines;
};
void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

template <class T>
std::unique_ptr<C78Format> MakeTwin(drive::DiskLink h, const EngineSettings& s) {
  return std::make_unique<T>(h, s);
}

class Format78Twins : public Format78Test, public ::testing::WithParamInterface<TwinCase> {};

TEST_P(Format78Twins, SystemAreaOnLaneABootsAndKeepsData) {
  const TwinCase& c = GetParam();
  const drive::DiskLink h = Plug(std::string("chip = ") + c.chip + "\n" + std::string(kTwinFlash));
  ASSERT_NE(h.handle, 0u);
  std::string log;
  auto engine = c.make(h, EngineSettings{});
  engine->logText = &log;
  ASSERT_EQ(engine->Format(), 1) << log;
  EXPECT_EQ(engine->GetResultCode(), 0) << log;
  for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << log;
  EXPECT_EQ(engine->bootBlock, kTwinBoot);
  // Every data block count here needs eight W.Tables.
  ASSERT_EQ(engine->tableBlocks.size(), 8u);

  const uint32_t sectors = c.dataBlocks * 64 * 4;
  const std::vector<uint8_t> boot = Page(kTwinBoot, 0);
  ASSERT_EQ(boot.size(), 2048u + 64u);
  EXPECT_EQ(Slice(boot, 0, 4), (std::vector<uint8_t>{0x5A, 0xA5, 0xA5, 0x5A}));
  EXPECT_EQ(GetBe32(boot.data() + 8), sectors);
  EXPECT_EQ(boot[21], 8);
  EXPECT_EQ(Slice(boot, 22, 2), (std::vector<uint8_t>{c.record22[0], c.record22[1]}));
  EXPECT_EQ(boot[30], 1);  // two CE slots
  EXPECT_EQ(GetBe16(boot.data() + 34), engine->infoBlock);
  EXPECT_EQ(GetBe16(boot.data() + 46), engine->spareListBlock);
  EXPECT_EQ(Slice(boot, 2048, 6), (std::vector<uint8_t>{0x80, 0, 0, 0, 0x80, 0xF0}));
  // DPLL byte 0: a = 1, e = -1, timing byte 0xF0; C992mP and C9913AP keep it in their options.
  EXPECT_EQ(boot[33], 0xF0);
  const std::string name = c.name;
  EXPECT_EQ(engine->settings.preFormat.sysbootTiming, name == "C992mP" || name == "C9913AP" ? 0xF0 : 0);

  // Of each system block only lane A is written; its lane-B block stays erased.
  std::vector<uint16_t> system = engine->tableBlocks;
  system.insert(system.end(), {kTwinBoot, engine->infoBlock, engine->spareListBlock});
  const std::vector<uint8_t> erased(2048 + 64, 0xFF);
  for (uint16_t b : system) {
    ASSERT_LT(b, 2048) << b;  // a lane-A block
    EXPECT_NE(Page(b, 0), erased) << b;
    EXPECT_EQ(Page(b, 0, 1), erased) << b;
  }
  const std::vector<uint8_t> info = Page(engine->infoBlock, 0);
  for (size_t t = 0; t < 8; ++t) EXPECT_EQ(GetBe16(info.data() + 2 * t), engine->tableBlocks[t]) << t;
  EXPECT_EQ(Slice(info, 2048, 6), (std::vector<uint8_t>{0x40, 0, 0, 0, 0x40, 0xF0}));

  // The W.Table's entries are lane pairs: a lane-A block, then a lane-B block; both carry the
  // pair's tag. The unpaired leftovers come first: in the entries, or in the trailer's header
  // pairs where those are drawn first.
  const std::vector<uint8_t> table0 = Page(engine->tableBlocks[0], 0);
  EXPECT_EQ(Slice(table0, 2048, 6), (std::vector<uint8_t>{0x10, 0, 0, 0, 0x10, 0xF0}));
  const std::vector<uint8_t> leftovers = {0x01, 0x2C, static_cast<uint8_t>(c.leftoverB >> 8),
                                          static_cast<uint8_t>(c.leftoverB)};
  EXPECT_EQ(Slice(table0, c.fillsFirst ? 0 : 1536 + 450, 4), leftovers);
  for (uint16_t pair = 0; pair < 2; ++pair) {
    const uint16_t a = GetBe16(table0.data() + 4 * pair);
    const uint16_t b = GetBe16(table0.data() + 4 * pair + 2);
    ASSERT_LT(a, 2048) << pair;
    ASSERT_GE(b, 2048) << pair;
    const std::vector<uint8_t> tag = {0, static_cast<uint8_t>(pair), 0xFF, 0, static_cast<uint8_t>(0xFF ^ pair), 0xF0};
    EXPECT_EQ(Slice(Page(a, 0), 2048, 6), tag) << pair;
    EXPECT_EQ(Slice(Page(b - 2048, 0, 1), 2048, 6), tag) << pair;
  }

  EXPECT_EQ(engine->diskCapacitySectors, static_cast<int>(sectors));
  ExpectBootsAndHoldsData(sectors);
}

// u = 4096 / 512 = 8. Bad: the two factory-bad blocks and the backup pair, 4 of 4096, when the
// sizing runs (2 when the scan ends). Toshiba flash of up to 4 x 1040 blocks: allowance 97.
INSTANTIATE_TEST_SUITE_P(
    Classes, Format78Twins,
    ::testing::Values(
        // R = 10 + 8 x 8 = 74, no allowance: D = 4096 - 4 - 74 = 4018 = 7 x 512 + 2 x 217.
        TwinCase{"C9915ParallelByte", "0x81", &MakeTwin<C9915ParallelByte>, 4018, {0x00, 0xD9}, false, 2065,
                 {"\tTotal good blocks after SCAN: 4094 / 4096\r\n", "\tWrite SYSBOOT-BLOCK to Addr=0x7FE00\r\n"}},
        // R = 10 + 14 x 8 = 122: D = 4096 - 4 - 122 = 3970; byte 23 the low byte of D / 2 = 1985.
        TwinCase{"C992mP", "0x72", &MakeTwin<C992mP>, 3970, {0x00, 0xC1}, true, 2065,
                 {"\tTotal good blocks after SCAN: 4094/4096\r\n"}},
        // R = 42 + 8 x 8 = 106: D = 4096 - 97 - 106 = 3893, made even; D / 2 = 1946.
        TwinCase{"C9933Bp", "0x76", &MakeTwin<C9933Bp>, 3892, {0x00, 0x9A}, true, 2065,
                 {"\tMax. Bad Block Allowed = 97(3)\r\n"}},
        // R = 10 + 8 x 8 = 74: D = 4096 - 97 - 74 = 3925, made even: 7 x 512 + 2 x 170. The four
        // blocks of the card information are single draws from lane A, 0-3, taken before the lane
        // pool: their partners 2048-2051 are lane-B leftovers ahead of 2065.
        TwinCase{"C9934ParallelByte", "0x83", &MakeTwin<C9934ParallelByte>, 3924, {0x00, 0xAA}, false, 2048,
                 {"\tMax. Bad Block Allowed = 97(3)\r\n", "\tData block = 3925 / 74 / 4096\r\n",
                  "\tBootBlock Addr is 0x07FE\r\n", "\t\tThis model has extra-reserved block: 0x0000\r\n"}},
        // R = 42 + 8 x 8 = 106 and the real bad count: D = 4096 - 4 - 106 = 3986; D / 2 = 1993.
        TwinCase{"C9913AP", "0x75", &MakeTwin<C9913AP>, 3986, {0x00, 0xC9}, true, 2065,
                 {"\tTotal good blocks after SCAN: 4094 / 4096\r\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the oldest controllers: C871_3X (0x32, 0x33) and C871_6X (0x60-0x62) ----

// 1,024 blocks of 64 pages (flash type 6), two factory-bad. The backup block takes 1023. Chip
// code 0x60 takes only the 4-Gbit part, here cut to the same size.
constexpr std::string_view kOldestFlash =
    "ces = 1\nblocks = 1024\npages = 64\npage_size = 2048\nbad_blocks = 0:17, 0:300\n";

std::string OldestDisk(std::string_view chip, std::string_view more = "") {
  const std::string_view id = chip == "0x60" ? "98 DC 90 15 76" : "98 DA 90 15 76";
  return "chip = " + std::string(chip) + "\nflash_id = " + std::string(id) + "\n" + std::string(kOldestFlash) +
         std::string(more);
}

// What a system page reads back: its 2,048 data bytes and the 64 spare bytes behind them.
std::vector<uint8_t> AsRead(std::span<const uint8_t> page) { return {page.begin(), page.begin() + 2048 + 64}; }

std::unique_ptr<CEngine> MakeOldestEngine(std::string_view chip, drive::DiskLink handle, const EngineSettings& s) {
  if (chip.starts_with("0x3")) return std::make_unique<C871_3X>(handle, s);
  return std::make_unique<C871_6X>(handle, s);
}

class FormatOldestTest : public Format78Test {
 protected:
  // A fresh disk of `chip` formatted by `Engine`: 1022 good blocks of 1024 after the scan.
  template <class Engine>
  std::unique_ptr<Engine> FormatFresh(std::string_view chip) {
    const drive::DiskLink h = Plug(OldestDisk(chip));
    EXPECT_NE(h.handle, 0u);
    const EngineSettings settings;
    auto engine = std::make_unique<Engine>(h, settings);
    engine->logText = &log;
    EXPECT_EQ(engine->Format(), 1) << log;
    EXPECT_EQ(engine->GetResultCode(), 0) << log;
    EXPECT_NE(log.find("\tTotal good blocks after scan test : 0x0003fe/0x000400\r\n"), std::string::npos) << log;
    return engine;
  }
  std::string log;
};

// Bad 17, 300 and the backup block 1023: allowance 8, so D = 1000 in two W.Tables (512, 488) and
// 1000 x 256 sectors. From the top: boot 1022, info 1021, F-M 1020-1016, then each table's own
// block (1015, 1014); from the bottom the data blocks, then each table's spare blocks (and on
// 0x32 the addressed third one); the six blocks left make the spare list.
TEST_F(FormatOldestTest, C871_3XLeavesItsSystemArea) {
  const auto formatted = FormatFresh<C871_3X>("0x32");
  const C871_3X& engine = *formatted;
  EXPECT_EQ(engine.bootBlock, 1022);
  EXPECT_EQ(engine.tableBlocks, (std::vector<uint16_t>{1015, 1014}));
  EXPECT_EQ(engine.spareBlocks, (std::vector<uint16_t>{1008, 1009, 1010, 1011, 1012, 1013}));
  EXPECT_EQ(engine.diskCapacitySectors, 1000 * 256);

  const std::vector<uint8_t> boot = Page(1022, 0);
  const std::vector<uint8_t> record = {
      0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0, 0x00, 0x03, 0xE8, 0x00, 0x03, 0xF8, X, X,  //
      X, X, X, X, 0, 2, 0x01, 0xE8, X, X, X, X, X, X, 0, 6,                          //
      X, X, 0x03, 0xFD, 0x03, 0xFC, X, X, X, X, 0, 0x0A, 0x35, 0xFD, X, X,            //
      X, X, X, X, 0x38, X, X, X, X, X, X, X, X, X, X, X};
  EXPECT_EQ(Slice(boot, 0, 64), record);
  SysbootInputs3x sysboot{256000, 1016, 2, 1000, 6, 0, 1021, 1020, 1};
  EXPECT_EQ(boot, AsRead(EncodeSysbootPage3x(sysboot)));

  const std::vector<uint16_t> tables = {1015, 1014};
  EXPECT_EQ(Page(1021, 0), AsRead(EncodeInfoPage3x({tables, 6, 1019, 1018, 1017})));

  std::vector<uint16_t> first, second;
  for (uint16_t b = 0; b <= 513; ++b) {
    if (b != 17 && b != 300) first.push_back(b);
  }
  for (uint16_t b = 517; b <= 1004; ++b) second.push_back(b);
  const std::vector<uint8_t> table0 = Page(1015, 0);
  EXPECT_EQ(table0, AsRead(EncodeWTablePage3x(0, first, {514, 515, true, 516 * 64})));
  EXPECT_EQ(Slice(table0, 1024 + 218, 4), (std::vector<uint8_t>{0x00, 0x00, 0x81, 0x00}));
  EXPECT_EQ(Page(1014, 0), AsRead(EncodeWTablePage3x(1, second, {1005, 1006, true, 1007 * 64})));
  // Data block 300 of table 0 (block 302) and block 0 of table 1.
  EXPECT_EQ(Slice(Page(302, 0), 2048, 6), (std::vector<uint8_t>{0x01, 0x2C, 0, 0, 0x2D, 0xF0}));
  EXPECT_EQ(Slice(Page(517, 0), 2048, 6), (std::vector<uint8_t>{0x02, 0x00, 0, 0, 0x02, 0xF0}));

  // The spare list on the boot block's page at sector 8.
  EXPECT_EQ(Page(1022, 2), AsRead(EncodeSpareListPage3x(engine.spareBlocks)));
  EXPECT_EQ(Page(1022, 4)[0], 0xFF);

  ExpectBootsAndHoldsData(256000u);
}

// C992m's layout with the constants of chip codes 0x60-0x62: S = 1024 - 978 - 8 x 2 - 4 = 26
// covers the 3 bad blocks, so D = 978 in two W.Tables (512 and 466). From the top the boot block
// 1022; one CE has no odd side, so everything else comes upward: info 0, reserved 1, relink 2,
// then each table's entries before its trailer's two pairs, header block and own block.
TEST_F(FormatOldestTest, C871_6XLeavesItsSystemArea) {
  const auto formatted = FormatFresh<C871_6X>("0x60");
  const C871_6X& engine = *formatted;
  EXPECT_EQ(engine.bootBlock, 1022);
  EXPECT_EQ(log.find("RootSector"), std::string::npos) << log;  // no cluster alignment
  EXPECT_EQ(engine.infoBlock, 0);
  EXPECT_EQ(engine.secondSystemBlock, 1);
  EXPECT_EQ(engine.spareListBlock, 2);
  EXPECT_EQ(engine.tableBlocks, (std::vector<uint16_t>{522, 994}));
  EXPECT_EQ(engine.diskCapacitySectors, 978 * 256);

  const std::vector<uint8_t> boot = Page(1022, 0);
  const std::vector<uint8_t> record = {
      0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0, 0x00, 0x03, 0xD2, 0x00, 0x00, 0x01, X, X,  //
      X, X, X, X, 0, 2, 0, 0xE9, X, X, X, X, X, X, 0, 6,                             //
      X, X, 0x00, 0x00, X, X, X, X, X, X, 0, 0x14, 0x94, X, 0x00, 0x02,              //
      X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X};
  EXPECT_EQ(Slice(boot, 0, 64), record);
  for (size_t c = 1; c < 8; ++c) EXPECT_EQ(Slice(boot, c * 64, 64), record) << c;
  EXPECT_EQ(Slice(boot, 2048, 8), (std::vector<uint8_t>{0x80, 0, 0, 0, 0x80, 0xF0, 0, 0}));

  const std::vector<uint8_t> info = Page(0, 0);
  EXPECT_EQ(Slice(info, 0, 6), (std::vector<uint8_t>{0x02, 0x0A, 0x03, 0xE2, 0, 0}));
  EXPECT_EQ(Slice(info, 2048, 8), (std::vector<uint8_t>{0x40, 0, 0, 0, 0x40, 0xF0, 0, 0}));

  // Table 0 maps 3-16, 18-299, 301-516; its trailer holds the next two pairs, the header block.
  const std::vector<uint8_t> table0 = Page(522, 0);
  EXPECT_EQ(GetBe16(table0.data()), 3);
  EXPECT_EQ(GetBe16(table0.data() + 2 * 14), 18);
  EXPECT_EQ(GetBe16(table0.data() + 2 * 511), 516);
  EXPECT_EQ(Slice(table0, 1024, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(Slice(table0, 1536 + 450, 8), (std::vector<uint8_t>{0x02, 0x05, 0x02, 0x06, 0x02, 0x07, 0x02, 0x08}));
  EXPECT_EQ(GetBe16(table0.data() + 1536 + 467), 521);
  EXPECT_EQ(GetBe16(table0.data() + 1536 + 478), 0xFFFF);
  EXPECT_EQ(Slice(table0, 2048, 8), (std::vector<uint8_t>{0x10, 0, 0, 0, 0x10, 0xF0, 0, 0}));
  const std::vector<uint8_t> table1 = Page(994, 0);
  EXPECT_EQ(GetBe16(table1.data()), 523);
  EXPECT_EQ(GetBe16(table1.data() + 2 * 465), 988);
  EXPECT_EQ(GetBe16(table1.data() + 2 * 466), 0xFFFF);
  EXPECT_EQ(Slice(Page(3, 0), 2048, 8), (std::vector<uint8_t>{0, 0, 0xFF, 0, 0xFF, 0xF0, 0, 0}));

  // The relink list: no FAT blocks, the blocks the tables left.
  const std::vector<uint8_t> relink = Page(2, 0);
  EXPECT_EQ(Slice(relink, 0, 4), (std::vector<uint8_t>{0, 0, 0, 27}));
  EXPECT_EQ(Slice(relink, 12, 36), std::vector<uint8_t>(36, 0xFF));
  EXPECT_EQ(Slice(relink, 512, 4), (std::vector<uint8_t>{0x03, 0xE3, 0x03, 0xE4}));
  EXPECT_EQ(Slice(relink, 2048, 8), (std::vector<uint8_t>{0x20, 0, 0, 0, 0x20, 0xF0, 0, 0}));

  ExpectBootsAndHoldsData(978u * 256);
}

// Chip code 0x60 names the only flash it takes when the identification refuses the flash.
TEST_F(Format78Test, C871_6XOn0x60RefusesAnUnknownFlash) {
  const drive::DiskLink h = Plug("chip = 0x60\nflash_id = 98 10\nces = 1\nblocks = 1024\npages = 64\npage_size = 2048\n");
  ASSERT_NE(h.handle, 0u);
  std::string log;
  C871_6X engine(h, EngineSettings{});
  engine.logText = &log;
  EXPECT_EQ(engine.Format(), 0);
  EXPECT_EQ(engine.GetResultCode(), 3) << log;
  EXPECT_NE(log.find("Error: No supported Flash.\r\n871M Only support 90nm LB MLC/SLC 4Bbit Flash\r\n"), std::string::npos)
      << log;
}

// Every system page is checked: one that does not reach the flash ends the format with 25 and
// its line, and no card information is written for a disk that could not come up.
TEST_F(Format78Test, OldestSystemPageWriteFailureGives25) {
  struct Case {
    const char* name;
    const char* chip;
    const char* fault;
    const char* line;
    uint32_t id13 = 0;
  };
  const Case cases[] = {
      {"3X info", "0x32", "program_fail = 0:1021\n", "\t### Error: Info-block write failed.\r\n"},
      {"3X W.Table", "0x32", "program_fail = 0:1014\n", "\t### Error: Init WinInfo-block write failed.\r\n"},
      {"3X SYSBOOT", "0x33", "program_fail = 0:1022\n", "### Error: Boot-block write failed.\r\n"},
      // the page at sector 8 of the boot block, 1022 x 256 + 8
      {"3X spare list", "0x32", "fail_command = FF 03 62 01 08 FE 03\n", "### Error: Spare block write failed.\r\n"},
      // with ID13 the 17 FAT candidates 0-16 and the FAT table 18 come first, the info block 19
      {"6X info", "0x60", "program_fail = 0:19\n", "\t### Error: Info-block write failed.\r\n", 1},
      {"6X W.Table", "0x61", "program_fail = 0:994\n", "\t### Error: Init WinInfo-block write failed.\r\n"},
      {"6X relink", "0x60", "program_fail = 0:2\n", "\t### Error: Relink-block write failed.\r\n"},
      {"6X SYSBOOT", "0x62", "program_fail = 0:1022\n", "### Error: Boot-block(page-2) write failed.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_.path() / "disk1");
    const drive::DiskLink h = Plug(OldestDisk(c.chip, c.fault));
    ASSERT_NE(h.handle, 0u);
    std::string log;
    EngineSettings s;
    s.drive.preFormat.ID13 = c.id13;
    const std::unique_ptr<CEngine> engine = MakeOldestEngine(c.chip, h, s);
    engine->logText = &log;
    EXPECT_EQ(engine->Format(), 0) << log;
    EXPECT_EQ(engine->GetResultCode(), 25) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "disk1" / "cis.bin")) << log;
  }
}

// A block source that runs dry ends the build with 25; no block is made of the "none" it gives.
TEST_F(Format78Test, C871_3XOutOfBlocksGives25) {
  const drive::DiskLink h = Plug(OldestDisk("0x32"));
  ASSERT_NE(h.handle, 0u);
  std::string log;
  C871_3X engine(h, EngineSettings{});
  engine.logText = &log;
  engine.totalBlocks = 1024;
  engine.goodBlockMap.fill(0);
  for (uint32_t b = 0; b < 400; ++b) drive::SetBlockBit(engine, b);  // 400 good: far fewer than D asks
  engine.goodBlockCount = 1000;  // bad counted from the good count: the budget stays at D = 1000
  EXPECT_EQ(engine.BuildSystemArea(), 0);
  EXPECT_EQ(engine.GetResultCode(), 25);
  EXPECT_NE(log.find("### Error: Not enough good block for system boot.\r\n"), std::string::npos) << log;
  EXPECT_TRUE(engine.tableBlocks.empty());
}

// A system area changed by hand after the format keeps the controller from coming up.
TEST_F(Format78Test, OldestDamagedSystemAreaGivesNoMedium) {
  struct Case {
    const char* name;
    const char* chip;
    uint16_t table;
    size_t entry;
    uint16_t block;
    const char* reason;
  };
  const Case cases[] = {
      {"3X aliased", "0x32", 1015, 1, 0, "in use twice"},
      {"3X factory-bad", "0x33", 1015, 0, 17, "marked bad by the flash maker"},
      {"6X aliased", "0x60", 522, 1, 3, "in use twice"},
      {"6X factory-bad", "0x60", 522, 0, 300, "marked bad by the flash maker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_.path() / "disk1");
    const drive::DiskLink h = Plug(OldestDisk(c.chip));
    ASSERT_NE(h.handle, 0u);
    ASSERT_EQ(MakeOldestEngine(c.chip, h, EngineSettings{})->Format(), 1);
    std::vector<uint8_t> table = Page(c.table, 0);
    PutBe16(table.data() + 2 * c.entry, c.block);
    station->Unplug(0);
    PokePage(c.table, 0, table);
    station->Plug(0);
    ClearAttention(*station);
    flashsim::Disk& disk = station->disk(0);
    EXPECT_FALSE(disk.FirmwareRunning());
    EXPECT_NE(disk.Refusal().find(c.reason), std::string::npos) << disk.Refusal();
    const auto capacity = flashsim::testing::Send(disk, flashsim::testing::Cdb({0x25}), flashsim::testing::kIn, 8);
    EXPECT_NE(capacity.result.status, flashsim::kStatusGood);
  }
}

// One fault, one code, whichever class formats the disk: a flash whose reads fail fails for its
// reads (81), also where the system area's read-back is what meets the failure first; it is not a
// failed write of the system area, nor a verdict of a scan that could read no block.
TEST_F(Format78Test, AFailingFlashReadEndsWithTheReadCodeOnEveryClass) {
  struct Case {
    const char* chip;
    const char* bus;
  } const cases[] = {
      {"0x75", "interleaved"}, {"0x76", "interleaved"}, {"0x83", "interleaved"}, {"0x84", "interleaved"},
      {"0x8A", "interleaved"}, {"0x93", "interleaved"},
      // one CE: no CE check reads before the scan, whose every read fails
      {"0x75", "single"}, {"0x83", "single"}, {"0x8A", "single"}, {"0x91", "single"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + " " + c.bus);
    const std::string ces = std::string(c.bus) == "single" ? "1" : "2";
    const std::string disk = std::string("chip = ") + c.chip + "\nflash_id = 98 F1 90 15 76\nces = " + ces + "\nbus = " + c.bus +
                             "\nblocks = 1024\npages = 64\npage_size = 2048\nfail_command = FF 0A\n";
    const drive::DiskLink h = PlugDisk(disk);
    ASSERT_NE(h.handle, 0u);
    std::string log;
    const PortFormatOutcome out = RunPortFormat(h, {nullptr, drive::kNoControl, &log, {}, false}, EngineSettings{});
    EXPECT_EQ(out.resultCode, settings::rc::kFlashRead) << log;
    EXPECT_NE(log.find("\t### Error: Flash read error.\r\n"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace zql::engines
