// Formats of emulated small-page disks of chip codes 0x41 and 0x51: the system area read back
// from the emulated flash files, the failures that end a build, and the blocks running out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "drive/drive_objects.h"
#include "drive/scsi_sender.h"
#include "engines/c871_4x5x.h"
#include "engines/tests/format_station.h"
#include "engines/tests/expected_page.h"
#include "flashsim/nand_reader.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/storage.h"
#include "settings/result_codes.h"

namespace zql::engines {
namespace {

constexpr uint32_t kBlocks4x = 1024;
constexpr uint32_t kPages4x = 64;  // 512 bytes each: a page address is a block x 64 + page
constexpr size_t kPageBytes = 512 + 16;

// 1,024 blocks of 64 pages of 512 bytes: device 0x75 with third byte 0x24, one run of 128 group
// pairs in both classes.
std::string SmallDisk(std::string_view chip, std::string_view badBlocks) {
  return "chip = " + std::string(chip) +
         "\nflash_id = EC 75 24\nces = 1\nblocks = 1024\npages = 64\npage_size = 512\nbad_blocks = " +
         std::string(badBlocks) + "\n";
}

// Planes 2, 3 bad in group 10 and 0, 1 in group 12, and so on: five complementary pairs
// (10, 12), (40, 41), (50, 52), (20, 22), (30, 31), 20 bad blocks, within the allowance of 24.
constexpr std::string_view kPairedBad =
    "0:42, 0:43, 0:48, 0:49, 0:81, 0:83, 0:88, 0:90, 0:121, 0:122, 0:124, 0:127, 0:162, 0:163, 0:164, 0:165, "
    "0:202, 0:203, 0:208, 0:209";
const std::set<uint16_t> kPairedGroups = {10, 12, 20, 22, 30, 31, 40, 41, 50, 52};

using Bytes = std::vector<uint8_t>;

Bytes Address(uint32_t pageAddress) {
  const auto a = static_cast<uint8_t>(pageAddress >> 16), b = static_cast<uint8_t>(pageAddress >> 8),
             c = static_cast<uint8_t>(pageAddress);
  return {a, b, c, static_cast<uint8_t>(a ^ b ^ c)};
}
// The address entries of the first pages of units (blocks).
Bytes Addresses(std::initializer_list<uint32_t> units) {
  Bytes b;
  for (uint32_t unit : units) {
    const Bytes a = Address(unit * 64);
    b.insert(b.end(), a.begin(), a.end());
  }
  return b;
}
Bytes Be16(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

struct Page : testing::ExpectedPage<Page, kPageBytes, 512> {
  Page(uint8_t fill, std::initializer_list<uint8_t> tag) {
    Fill(0, 512, fill);
    At(512, tag);
  }
  Page& Put(size_t at, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), page.begin() + static_cast<std::ptrdiff_t>(at));
    return *this;
  }
};

// The full groups from the bottom, those of `partial` and from `skip` on left out.
std::vector<uint16_t> FullGroups(const std::set<uint16_t>& partial, uint16_t below) {
  std::vector<uint16_t> groups;
  for (uint16_t g = 0; g < below; ++g)
    if (!partial.count(g)) groups.push_back(g);
  return groups;
}

class Format4x5xTest : public testing::FormatStationTest {
 protected:
  drive::DiskLink Plug(const std::string& disk) { return PlugDisk(disk); }

  std::array<uint8_t, kPageBytes> Read(uint32_t pageAddress) {
    flashsim::NandGeometry g;
    g.blocks = kBlocks4x;
    g.pagesPerBlock = kPages4x;
    g.pageSize = 512;
    std::array<uint8_t, kPageBytes> page{};
    if (auto bytes = flashsim::ReadNandPage(folder_.path() / "disk1" / "ce0.nand", g, pageAddress))
      std::copy_n(bytes->begin(), std::min(bytes->size(), kPageBytes), page.begin());
    return page;
  }
  void Expect(uint32_t pageAddress, const Page& want, const char* what) {
    SCOPED_TRACE(what);
    testing::ExpectPage(Read(pageAddress), want);
  }
  bool Erased(uint32_t pageAddress) {
    const auto page = Read(pageAddress);
    return std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0xFF; });
  }

  // The flash file holds every byte inverted, page after page with its spare bytes.
  void Poke(uint32_t pageAddress, const std::array<uint8_t, kPageBytes>& bytes) {
    std::array<uint8_t, kPageBytes> stored{};
    for (size_t i = 0; i < bytes.size(); ++i) stored[i] = static_cast<uint8_t>(~bytes[i]);
    {
      std::fstream file(folder_.path() / "disk1" / "ce0.nand", std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(uint64_t{pageAddress} * kPageBytes));
      file.write(reinterpret_cast<const char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
      ASSERT_TRUE(file.good());
    }
    // the code a program of these bytes would leave: the controller judges the bytes, not the edit
    flashsim::testing::RecodePage(station->disk(0), 0, pageAddress);
  }

  // Plugged in again, the controller comes up from the system area with its capacity.
  void ExpectBoots(uint32_t capacity) {
    station->Unplug(0);
    station->Plug(0);
    flashsim::Disk& disk = station->disk(0);
    EXPECT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
    EXPECT_EQ(disk.Presented().capacity, capacity);
  }

  // The engine of a class, hooked to `log`.
  template <typename Engine>
  std::unique_ptr<Engine> Engine4x5x(drive::DiskLink handle, std::string& log) {
    const EngineSettings settings;
    auto engine = std::make_unique<Engine>(handle, settings);
    engine->logText = &log;
    return engine;
  }

  // The engine of chip code 0x41 or 0x51.
  std::unique_ptr<C871Engine4x5x> EngineOf(std::string_view chip, drive::DiskLink handle, std::string& log) {
    if (chip == "0x41") return Engine4x5x<C871_4X>(handle, log);
    return Engine4x5x<C871_5X>(handle, log);
  }

  // The geometry LoadFlashParams takes from the controller RAM, and a good-block bitmap of this
  // test's own, for builds that run without the format before them.
  template <typename Engine>
  void TakeBitmap(Engine& engine, const std::vector<std::pair<uint32_t, uint8_t>>& bytes) {
    engine.totalBlocks = kBlocks4x;
    engine.unitsPerBlock = kPages4x;
    engine.pagesPerBlock = kPages4x;
    engine.ceCount = 1;
    engine.blocksPerCe[0] = kBlocks4x;
    engine.goodBlockMap.fill(0);
    int good = 0;
    for (auto [at, value] : bytes) {
      engine.goodBlockMap[at] = value;
      good += std::popcount(value);
    }
    engine.goodBlockCount = good;
  }

};

// Page addresses of the blocks the build took, the content of its tables and lists: worked out
// by hand from the grouping of the bad blocks (the backup block takes block 1023, the set-aside
// byte 127 gives the boot block 1022 and K 1021).
struct Case4x {
  const char* name;
  std::string_view badBlocks;
  std::set<uint16_t> partialGroups;
  uint32_t spare, table, info, o, t, u, v, w;
  Bytes fewFree;                 // address entries in the relink header
  std::vector<Bytes> slots;      // the local relink slots
  uint32_t relinkFirst;          // table entries 0x8000 + i before the full groups
  std::array<uint16_t, 2> extra;
  std::vector<uint16_t> listed;  // the full groups on the list page
  uint32_t firstTagBlock;        // the first block of entry 0
};

// D = (984 - 0) / 4 = 246 logical blocks in one W.Table, 62,976 sectors.
TEST_F(Format4x5xTest, C871_4XLeavesItsSystemArea) {
  const Case4x cases[] = {
      // Groups 1 (plane 1 bad) and 2 (plane 2 bad): group 1 gives up its planes 0, 2 and 3, its
      // plane 2 completes group 2 in the only relink entry, which the stack's refill breaks up
      // again (units 8, 9, 11, 6 on top of 4 and 7). No relink position in the table: its 246
      // entries are full groups; the two further entries are the highest full groups, 248, 249;
      // the full groups 250-253 are left for the list page.
      {"two three-plane groups", "0:5, 0:10", {1, 2}, 1020, 1019, 1018, 1017, 1016, 6, 11, 9,
       Addresses({4, 7, 8}),
       {}, 0, {248, 249}, {250, 251, 252, 253}, 0},
      // Five complementary pairs, the last broken up by the refill (units 120, 123, 125, 126).
      // 244 full groups for 246 entries: two relink positions first, the next two entries of list
      // 1 as the further entries, no full group left.
      {"complementary pairs", kPairedBad, kPairedGroups, 1020, 1019, 1018, 1017, 1016, 126, 125, 123, Addresses({120}),
       {{0x80, 0x0A, 0xEE, 0x02}, {0x80, 0x28, 0xEE, 0x01}, {0x80, 0x32, 0xEE, 0x02}, {0x80, 0x14, 0xDD, 0x02}},
       2, {0x8002, 0x8003}, {}, 40},
  };
  for (const Case4x& c : cases) {
    SCOPED_TRACE(c.name);
    const drive::DiskLink h = Plug(SmallDisk("0x41", c.badBlocks));
    ASSERT_NE(h.handle, 0u);
    std::string log;
    auto engine = Engine4x5x<C871_4X>(h, log);
    ASSERT_EQ(engine->Format(), 1) << log;
    EXPECT_EQ(engine->bootBlock, 1022);
    EXPECT_EQ(engine->secondSystemBlock, 1021);
    EXPECT_EQ(engine->diskCapacitySectors, 246 * 64 * 4);

    // The W.Table: relink positions, then the full groups from the bottom.
    std::vector<uint16_t> entries;
    for (uint32_t i = 0; i < c.relinkFirst; ++i) entries.push_back(static_cast<uint16_t>(0x8000 + i));
    for (uint16_t g : FullGroups(c.partialGroups, 254)) entries.push_back(g);
    entries.resize(246);
    const uint32_t table = c.table * 64;
    Page low(0xFF, {0x10, 0, 0, 0, 0x10, 0xF0});
    for (size_t i = 0; i < 246; ++i) low.Put(2 * (i % 256), Be16(entries[i]));
    Expect(table, low, "entries 0-255");
    Expect(table + 1, Page(0xFF, {0x10, 1, 0, 0, 0x11, 0xF0}), "entries 256-511");
    EXPECT_TRUE(Erased(table + 2));
    Page trailer(0xFF, {0x10, 2, 0, 0, 0x12, 0xF0});
    for (size_t s = 0; s < c.slots.size(); ++s) trailer.Put(64 + 4 * s, c.slots[s]);
    trailer.Put(448, Be16(c.extra[0])).Put(450, Be16(c.extra[1]));
    for (size_t copy = 0; copy < 3; ++copy) trailer.Put(456 + 4 * copy, Address(c.spare * 64));
    trailer.Fill(477, 512, 0);
    Expect(table + 3, trailer, "trailer");

    // The data tag on the first page of the first block of entries 0 and 245.
    Expect(c.firstTagBlock * 64, Page(0xFF, {0, 0, 0, 0, 0, 0xF0}), "tag of entry 0");
    Expect(uint32_t{entries[245]} * 4 * 64, Page(0xFF, {0, 245, 0, 0, 245, 0xF0}), "tag of entry 245");

    Page info(0xFF, {0x40, 0, 0, 0, 0x40, 0xF0});
    info.Put(0, Address(table)).Copy(0, 256, 256);
    Expect(c.info * 64 + 1, info, "info page");

    Page header(0xFF, {0x20, 0, 0, 0, 0x20, 0xF0});
    header.Fill(0, 12, 0).Put(2, Be16(static_cast<uint32_t>(c.listed.size()))).Put(4, Be16(48)).Put(6, Be16(48));
    header.Put(12, Address(c.o * 64)).Put(16, Address(c.t * 64)).Put(20, c.fewFree).Repeat(32);
    Expect(c.v * 64 + 1, header, "relink header");

    const uint8_t f = c.listed.empty() ? 7 : 9;
    Page boot(0xFF, {0x80, 0, 0, 0, 0x80, 0xF0});
    boot.At(0, {0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0}).Put(8, {0, 0, 0xF6, 0});
    boot.Put(12, Address(1021 * 64)).Put(16, Address(c.u * 64)).At(20, {0, 1, 0, 246});
    boot.At(28, {static_cast<uint8_t>(c.listed.empty() ? 0 : 7), f, 0, 4});
    boot.Put(34, Address(c.info * 64)).Put(38, Address(c.w * 64)).At(42, {0, 6, 0x95});
    boot.Put(46, Address(c.v * 64)).At(50, {static_cast<uint8_t>(f + 2)}).Repeat(64);
    Expect(1022 * 64 + 1, boot, "SYSBOOT page 1");
    Expect(1022 * 64 + 3, boot, "SYSBOOT page 3");
    EXPECT_TRUE(Erased(1022 * 64)) << "page 0 of the boot block";

    uint32_t listPage = 1022 * 64 + 7;
    if (!c.listed.empty()) {
      Page groups(0xFF, {0x80, 0x0F, 0, 0, 0x8F, 0xF0});
      for (size_t i = 0; i < c.listed.size(); ++i) groups.Put(2 * i, Be16(c.listed[i]));
      Expect(listPage, groups, "full-group page");
      listPage += 2;
    }
    Expect(listPage, Page(0, {0x80, 0xF0, 0, 0, 0x70, 0xF0}), "relink page");
    EXPECT_TRUE(Erased(listPage + 2)) << "no free-unit page";
    EXPECT_TRUE(Erased(1021 * 64 + 1)) << "nothing continues in K";
    ExpectBoots(246u * 64 * 4);
  }
}

// With the controller RAM of this flash (type 4, one CE, as the firmware leaves it at power-up):
// D = 230 - 21 / 4 = 225, a last table of 224 entries, 57,344 sectors. The entries are full
// groups from the bottom; the four further entries take list 1 (a full-size flash), the refill
// having broken up its last entry (units 120, 123, 125, 126). Then 17 FAT candidates and the
// FAT-table group, the next full groups; P1..P4 = 1018, 1017, 1016, 126; E = P4.
TEST_F(Format4x5xTest, C871_5XLeavesItsSystemArea) {
  const drive::DiskLink h = Plug(SmallDisk("0x51", kPairedBad));
  ASSERT_NE(h.handle, 0u);
  std::string log;
  auto engine = Engine4x5x<C871_5X>(h, log);
  ASSERT_EQ(engine->Format(), 1) << log;
  if (engine->flashType != 4) GTEST_SKIP() << "the emulated controller leaves no flash type in its RAM";
  EXPECT_EQ(engine->bootBlock, 1022);
  EXPECT_EQ(engine->diskCapacitySectors, 112 * 64 * 8);

  const std::vector<uint16_t> full = FullGroups(kPairedGroups, 254);
  const uint32_t table = 1020 * 64;
  Page low(0xFF, {0x10, 0, 0, 0, 0x10, 0xF0});
  for (size_t i = 0; i < 224; ++i) low.Put(2 * (i % 256), Be16(full[i]));
  Expect(table, low, "entries 0-255");
  Page trailer(0xFF, {0x10, 2, 0, 0, 0x12, 0xF0});
  trailer.At(256, {0x80, 0x0A, 0xEE, 0x02, 0x80, 0x28, 0xEE, 0x01, 0x80, 0x32, 0xEE, 0x02, 0x80, 0x14, 0xDD, 0x02});
  trailer.At(450, {0x80, 0x00, 0x80, 0x01, 0x80, 0x02, 0x80, 0x03}).At(496, {0});
  Expect(table + 3, trailer, "trailer");
  // Entry i carries i / 2 (pairs of logical blocks).
  Expect(uint32_t{full[3]} * 4 * 64, Page(0xFF, {0, 1, 0, 0, 1, 0xF0}), "tag of entry 3");

  Page info(0xFF, {0x40, 0, 0, 0, 0x40, 0xF0});
  info.Put(0, Address(table)).Copy(0, 256, 256);
  Expect(1019 * 64 + 1, info, "info page");

  Page header(0, {0x20, 0, 0, 0, 0x20, 0xF0});
  header.Put(2, Be16(2)).Put(4, Be16(48)).Put(6, Be16(48));
  for (size_t i = 0; i < 17; ++i) header.Put(12 + 2 * i, Be16(full[224 + i]));
  header.Put(46, Be16(full[241])).Repeat(64);
  Expect(1017 * 64 + 1, header, "relink header");
  // FAT pages on candidates 0, 2 ... 14; the FAT-table tag on all four blocks of its group.
  Expect(uint32_t{full[226]} * 4 * 64, Page(0xFF, {1, 0, 0, 0, 1, 0xF0}), "FAT page 1");
  for (uint32_t q = 0; q < 4; ++q)
    Expect((uint32_t{full[241]} * 4 + q) * 64, Page(0xFF, {0xFF, 1, 0xFF, 1, 0, 0xF0}), "FAT-table page");

  Page boot(0xFF, {0x80, 0, 0, 0, 0x80, 0xF0});
  boot.At(0, {0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0}).Put(8, {0, 0, 0xE0, 0});
  boot.Put(12, Address(126 * 64)).Put(16, Address(1018 * 64)).At(20, {0, 1, 0, 112});
  boot.At(28, {7, 9, 0, 4}).Put(34, Address(1019 * 64)).Put(38, Address(1016 * 64)).At(42, {0, 6, 0x94});
  boot.Put(46, Address(1017 * 64)).At(50, {11}).Repeat(64);
  Expect(1022 * 64 + 1, boot, "SYSBOOT page 1");
  Page groups(0xFF, {0x80, 0x0F, 0, 0, 0x8F, 0xF0});
  groups.Put(0, Be16(full[242])).Put(2, Be16(full[243]));
  Expect(1022 * 64 + 7, groups, "full-group page");
  Expect(1022 * 64 + 9, Page(0, {0x80, 0xF0, 0, 0, 0x70, 0xF0}), "relink page");
  ExpectBoots(112u * 64 * 8);
}

// Fifty complementary pairs in groups 0-99 (planes 2, 3 bad in the even group, 0, 1 in the odd
// one): 201 bad blocks with the backup block, D = (1,008 - 201) / 4 = 201, 154 full groups. The
// refill breaks up the last pair (98, 99); the table takes 32 relink positions, the full groups
// and 15 more entries, so that the second further entry is the 49th: entry 0 of the merged list,
// referenced as 0x8030, in slot 48 of the first relink page.
TEST_F(Format4x5xTest, TheFortyNinthRelinkEntryGoesToTheMergedList) {
  std::string bad;
  for (uint32_t j = 0; j < 50; ++j) {
    for (uint32_t b : {8 * j + 2, 8 * j + 3, 8 * j + 4, 8 * j + 5}) bad += (bad.empty() ? "0:" : ", 0:") + std::to_string(b);
  }
  const drive::DiskLink h = Plug(SmallDisk("0x41", bad));
  ASSERT_NE(h.handle, 0u);
  std::string log;
  auto engine = Engine4x5x<C871_4X>(h, log);
  ASSERT_EQ(engine->Format(), 1) << log;
  EXPECT_EQ(engine->diskCapacitySectors, 201 * 64 * 4);
  auto pair = [](uint32_t j) { return Bytes{0x80, static_cast<uint8_t>(2 * j), 0xEE, 0x01}; };

  const uint32_t table = 1019 * 64;
  Page low(0xFF, {0x10, 0, 0, 0, 0x10, 0xF0});
  for (uint32_t i = 0; i < 201; ++i) {
    const uint32_t entry = i < 32 ? 0x8000 + i : i < 186 ? 100 + (i - 32) : 0x8000 + 32 + (i - 186);
    low.Put(2 * i, Be16(entry));
  }
  Expect(table, low, "entries 0-255");
  Page trailer(0xFF, {0x10, 2, 0, 0, 0x12, 0xF0});
  for (uint32_t j = 0; j < 48; ++j) trailer.Put(64 + 4 * j, pair(j));
  trailer.At(448, {0x80, 0x2F, 0x80, 0x30});
  for (size_t copy = 0; copy < 3; ++copy) trailer.Put(456 + 4 * copy, Address(1020 * 64));
  trailer.Fill(477, 512, 0);
  Expect(table + 3, trailer, "trailer");

  Page header(0xFF, {0x20, 0, 0, 0, 0x20, 0xF0});
  header.Fill(0, 12, 0).Put(4, Be16(49)).Put(6, Be16(49));
  header.Put(12, Address(1017 * 64)).Put(16, Address(1016 * 64)).Put(20, Address(392 * 64)).Repeat(32);
  Expect(398 * 64 + 1, header, "relink header");
  Page relinks(0, {0x80, 0xF0, 0, 0, 0x70, 0xF0});
  relinks.Put(192, pair(48));
  Expect(1022 * 64 + 7, relinks, "relink page");
  EXPECT_EQ(Read(1022 * 64 + 1)[50], 9) << "SYSBOOT: the free-unit pages would start at page 9";
  ExpectBoots(201u * 64 * 4);
}

// Partial groups that no complementary partner completes: P01 groups 10, 11, 14 (planes 2, 3
// bad), P02 groups 12, 16, 17 (planes 1, 3 bad), T0 groups 30-34 (plane 0 bad), T1 group 40
// (plane 1 bad); 18 bad blocks, within the allowance. The second pairing pass joins 10 with 11
// (one class) and 14 with 12 (P01 with P02); 16 and 17 split, serve T0 30 and 31, T0 32 gives up
// its planes for T1 40, and the last pass gives T0 33 and 34 the plane 2 of 16 and 17. The
// driver's refill breaks up the last of these again. Every unit of list 2 joins blocks of the
// same plane: the P01 + P02 unit is planes 0, 1, 0, 2.
constexpr std::string_view kListTwoBad = "0:42, 0:43, 0:46, 0:47, 0:58, 0:59, 0:49, 0:51, 0:65, 0:67, 0:69, 0:71, "
                                         "0:120, 0:124, 0:128, 0:132, 0:136, 0:161";

std::vector<uint8_t> GoodBlockMap(std::string_view badBlocks) {
  std::vector<uint8_t> map(kBlocks4x / 8, 0xFF);
  for (size_t at = 0; at < badBlocks.size();) {
    at = badBlocks.find(':', at) + 1;
    const uint32_t block = static_cast<uint32_t>(std::stoul(std::string(badBlocks.substr(at))));
    map[block / 8] = static_cast<uint8_t>(map[block / 8] & ~(1u << (block % 8)));
    at = badBlocks.find(',', at);
    if (at == std::string_view::npos) break;
  }
  return map;
}

// 242 full groups for 246 logical blocks: the table takes four relink positions (list 1's three,
// then T0 33 with plane 2 of group 16 as logical block 3) and the two list-2 entries of two
// planes as its spare references; the controller serves and keeps data through all of them.
TEST_F(Format4x5xTest, C871_4XUnitsOfNonComplementaryPlanesBootAndKeepData) {
  std::vector<uint8_t> id(drive::kFlashIdBlockSize, 0xFF);
  const uint8_t row[] = {0, 0x24, 0xEC, 0x75};
  std::copy(std::begin(row), std::end(row), id.begin());
  PlaneGrouping grouping(GroupingClass::C871_4X, GroupingGeometry{kBlocks4x, kPages4x, kBlocks4x});
  grouping.Run(GoodBlockMap(kListTwoBad), id);
  using Entries = std::vector<RelinkEntry>;
  EXPECT_EQ(grouping.UntakenList2(), (Entries{{0x00, 0x21, 0x2C, 0x11}, {0x80, 0x0E, 0xE8, 0x82}, {0x80, 0x0A, 0xE4, 0x01}}));

  const drive::DiskLink h = Plug(SmallDisk("0x41", kListTwoBad));
  ASSERT_NE(h.handle, 0u);
  std::string log;
  auto engine = Engine4x5x<C871_4X>(h, log);
  ASSERT_EQ(engine->Format(), 1) << log;
  ASSERT_EQ(engine->diskCapacitySectors, 246u * 64 * 4);
  const std::array<uint8_t, kPageBytes> table = Read(engine->tableAddresses.at(0));
  EXPECT_EQ(Bytes(table.begin(), table.begin() + 8), (Bytes{0x80, 0x00, 0x80, 0x01, 0x80, 0x02, 0x80, 0x03}));
  const std::array<uint8_t, kPageBytes> trailer = Read(engine->tableAddresses.at(0) + 3);
  EXPECT_EQ(Bytes(trailer.begin() + 64 + 12, trailer.begin() + 64 + 16), (Bytes{0x00, 0x21, 0x2C, 0x11}));
  EXPECT_EQ(Bytes(trailer.begin() + 448, trailer.begin() + 452), (Bytes{0x80, 0x04, 0x80, 0x05}));

  ExpectBoots(246u * 64 * 4);
  ClearAttention(*station);
  // logical blocks 0 to 3 (256 sectors each) and the last
  const std::pair<uint32_t, uint16_t> writes[] = {{0, 64}, {300, 8}, {600, 16}, {3 * 256, 256}, {UINT32_MAX, 8}};
  ExpectWritesRoundTrip(writes);
}

// Units across planes stay as strict as the others: a relink slot of the table above changed by
// hand to take a factory-bad plane of its second group, a block another unit holds, one plane
// twice, or a group below the flash keeps the controller down.
TEST_F(Format4x5xTest, UnitsAcrossPlanesStayStrict) {
  struct Case {
    const char* name;
    size_t slot;
    std::array<uint8_t, 4> entry;
  };
  const Case cases[] = {
      // T0 33 takes plane 1 of group 16: block 65 is factory-bad
      {"a bad plane of the second group", 3, {0x00, 0x21, 0x1C, 0x11}},
      // T0 33 takes plane 0 of group 16: block 64 is T0 30's
      {"a block of another unit", 3, {0x00, 0x21, 0x0C, 0x11}},
      // P01 group 14 takes plane 1 of P02 group 12: block 49 is factory-bad
      {"a bad plane of a two-plane group", 4, {0x80, 0x0E, 0xE9, 0x82}},
      // P01 group 14 takes plane 2 of group 12 twice
      {"one plane twice", 4, {0x80, 0x0E, 0xEA, 0x82}},
      // P01 group 10 with a group 11 below it: below group 0
      {"a second group below the flash", 5, {0x80, 0x0A, 0xE4, 0x8B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const drive::DiskLink h = Plug(SmallDisk("0x41", kListTwoBad));
    ASSERT_NE(h.handle, 0u);
    std::string log;
    auto engine = Engine4x5x<C871_4X>(h, log);
    ASSERT_EQ(engine->Format(), 1) << log;
    ExpectBoots(246u * 64 * 4);
    const uint32_t trailerPage = engine->tableAddresses.at(0) + 3;
    std::array<uint8_t, kPageBytes> trailer = Read(trailerPage);
    std::copy(c.entry.begin(), c.entry.end(), trailer.begin() + static_cast<std::ptrdiff_t>(64 + 4 * c.slot));
    Poke(trailerPage, trailer);
    station->Unplug(0);
    station->Plug(0);
    EXPECT_FALSE(station->disk(0).FirmwareRunning());
    EXPECT_NE(station->disk(0).Refusal().find("refused"), std::string::npos) << station->disk(0).Refusal();
  }
}

// A system page that does not reach the flash ends the build with 25 and its line; the disk gets
// no card information.
TEST_F(Format4x5xTest, FailedSystemPageWriteGives25) {
  struct Case {
    const char* chip;
    const char* block;  // whose programs fail
    const char* line;
  };
  const Case cases[] = {
      {"0x41", "1019", "\t### Error: Init WinInfo-block write failed.\r\n"},
      {"0x41", "1018", "### Error: Info-block write failed.\r\n"},
      {"0x41", "125", "\t### Error: Relink-block write failed.\r\n"},
      {"0x41", "1022", "\t### Error: SysBoot-block write failed.\r\n"},
      {"0x51", "1019", "### Error: Info-block write failed.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + " block " + c.block);
    const drive::DiskLink h = Plug(SmallDisk(c.chip, kPairedBad) + "program_fail = 0:" + c.block + "\n");
    ASSERT_NE(h.handle, 0u);
    std::string log;
    const std::unique_ptr<C871Engine4x5x> engine = EngineOf(c.chip, h, log);
    EXPECT_EQ(engine->Format(), 0) << log;
    EXPECT_EQ(engine->GetResultCode(), settings::rc::kPreformat);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("Write CIS data."), std::string::npos) << log;
  }
}

// Bitmaps of this test's own, where the blocks run out before the system area is complete: the
// build ends with 25 and writes no page at an address it did not get.
TEST_F(Format4x5xTest, BlocksRunningOutGive25) {
  // 40 full groups (bytes 0-19), complementary pairs in bytes 20 on (groups 2j with planes 0, 1,
  // 2j + 1 with planes 2, 3), one of them in the set-aside byte 127 (boot 1023, K 1022).
  auto bitmap = [](uint32_t pairBytes) {
    std::vector<std::pair<uint32_t, uint8_t>> bytes;
    for (uint32_t i = 0; i < 20; ++i) bytes.push_back({i, 0xFF});
    for (uint32_t i = 0; i < pairBytes; ++i) bytes.push_back({20 + i, 0xC3});
    bytes.push_back({127, 0xC3});
    return bytes;
  };
  struct Case {
    const char* chip;
    uint32_t pairBytes;
    const char* line;
  };
  const Case cases[] = {
      // C871_4X, six pairs: D = 40 + 6 - 4 = 42 takes every full group and every relink entry the
      // refill left; the pops then empty the stack (spare 1017, table 1016, info 199, O 198, T 193,
      // U 192) and V finds nothing.
      {"0x41", 5, "\t### Error: Not enough good block for system area.\r\n"},
      // C871_5X, ten pairs: D = 40 + 10 - 26 = 24 leaves 16 full groups for the 17 FAT candidates.
      {"0x51", 9, "System Error 1!!!, Need to debug\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    const drive::DiskLink h = Plug(SmallDisk(c.chip, "0:0"));
    ASSERT_NE(h.handle, 0u);
    std::string log;
    const std::unique_ptr<C871Engine4x5x> engine = EngineOf(c.chip, h, log);
    TakeBitmap(*engine, bitmap(c.pairBytes));
    EXPECT_EQ(engine->BuildSystemArea(), 0) << log;
    EXPECT_EQ(engine->GetResultCode(), settings::rc::kPreformat);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_TRUE(Erased(1023 * 64 + 1)) << "no SYSBOOT";
  }
}

// A system area changed by hand after the format keeps the controller from coming up: an entry
// that names a group twice, or one with a factory-bad block (group 1: block 5).
TEST_F(Format4x5xTest, DamagedSystemAreaGivesNoMedium) {
  struct Case {
    const char* chip;
    const char* name;
    size_t entry;
    uint16_t group;
  };
  const Case cases[] = {
      {"0x41", "entry 1 aliases entry 0", 1, 0},
      {"0x41", "a group with a factory-bad block", 7, 1},
      {"0x51", "entry 1 aliases entry 0", 1, 0},
      {"0x51", "a group with a factory-bad block", 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + " " + c.name);
    const drive::DiskLink h = Plug(SmallDisk(c.chip, "0:5, 0:10"));
    ASSERT_NE(h.handle, 0u);
    std::string log;
    const std::unique_ptr<C871Engine4x5x> engine = EngineOf(c.chip, h, log);
    ASSERT_EQ(engine->Format(), 1) << log;
    ExpectBoots(engine->budget.capacity);
    const uint32_t table = engine->tableAddresses.at(0);
    std::array<uint8_t, kPageBytes> page = Read(table);
    page[2 * c.entry] = static_cast<uint8_t>(c.group >> 8);
    page[2 * c.entry + 1] = static_cast<uint8_t>(c.group);
    Poke(table, page);
    station->Unplug(0);
    station->Plug(0);
    EXPECT_FALSE(station->disk(0).FirmwareRunning());
    EXPECT_NE(station->disk(0).Refusal().find("refused"), std::string::npos) << station->disk(0).Refusal();
  }
}

}  // namespace
}  // namespace zql::engines
