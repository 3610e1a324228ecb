/*
 * Checks defect sorting against a fake device, from finding out the flash geometry to keeping the
 * failure statistics. The geometry tests give the device a canned reply, run an engine on it and
 * compare the engine's fields, its log text and the commands the device recorded. The later tests
 * work on a chip object instead: they fill its fields, then drive single steps of a sorting run
 * and look at the page list, the error table, the good-block map or the statistics file. Chip
 * fields are set before the step that reads them, and device replies before the first command.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drive/tests/fake_device.h"
#include "platform/tests/test_files.h"
#include "sorter/defect_sources.h"
#include "sorter/on_card_sorting.h"

namespace zql::sorter {
namespace {

using drive::testing::Bytes;
using drive::testing::DeviceTest;
using drive::testing::Sent;

// An 18-byte flash-ID row: maker, device, third and fourth id bytes, four more.
Bytes IdRow(uint8_t maker, uint8_t device, uint8_t third, uint8_t fourth) {
  // Byte 0 stays 0 and the id bytes start at offset 1, so a row built here can't be taken for the
  // AA 55 mark, which begins at byte 0.
  Bytes row(kIdRowBytes, 0);
  row[1] = maker;
  row[2] = device;
  row[3] = third;
  row[4] = fourth;
  return row;
}

// Puts the end mark inside the list of rows, so that a case can place a usable row behind it.
// Rows() by itself can write the mark only after the last row.
Bytes EndRow() {
  Bytes row(kIdRowBytes, 0xFF);
  row[0] = 0xAA;
  row[1] = 0x55;
  return row;
}

// Fixture for tests that run an engine on the fake device. Rows() replaces the device's whole
// reply function, so a test calls it again for each new set of rows, or installs a reply of its
// own.
class SortingGeometry : public DeviceTest {
 protected:
  // The controller answers the flash-ID block with these rows, AA 55 after them.
  void Rows(const std::vector<Bytes>& rows, bool endMark = true, int failures = 0) {
    // Unused space is 0xFF, so without an end mark the reader meets rows of FF behind the given
    // ones. The case with three rows and no mark expects a count of 3, so those must not count as
    // flash.
    Bytes block(512, 0xFF);
    size_t at = 0;
    for (const Bytes& r : rows) {
      std::copy(r.begin(), r.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
      at += kIdRowBytes;
    }
    // The mark goes directly behind the last row: after two rows of 18 bytes it lies at bytes 36
    // and 37, and with no rows at bytes 0 and 1.
    if (endMark) block[at] = 0xAA, block[at + 1] = 0x55;
    // The reply function outlives this call and may be copied, so the count of failures still to
    // come lives on the heap, where copies share it.
    auto left = std::make_shared<int>(failures);
    device.respond = [block, left](const Sent& s, Bytes& reply) {
      if (s.cdb[1] == 0x03 && s.cdb[2] == 0x68) {
        // Just the flash-ID command uses up a failure. With 2 failures the first two reads return
        // false and the third gets the block; other commands succeed with their reply left as it
        // was.
        if ((*left)-- > 0) return false;
        std::copy(block.begin(), block.end(), reply.begin());
      }
      return true;
    };
  }
};

// Runs one geometry read per case. A listCes other than 0 takes the geometry from the list fields
// set on the engine; 0 makes the read go to the device's ID rows.
TEST_F(SortingGeometry, FromTheListOrTheIdRows) {
  // fourth id byte 0x30: 512 KB blocks; third id byte 0x04: 128 pages a block.
  const Bytes micron1g = IdRow(0x2C, 0xA3, 0x04, 0x30);
  // For failing cases too, the count columns are compared, so they hold what the read leaves in
  // the engine when it gives up, such as 3000 blocks for the list that is refused.
  struct Case {
    const char* name;
    int listCes;               // 0: the ID rows
    std::array<int, 4> range;  // the list's ranges
    int blockKb;
    std::vector<Bytes> rows;
    bool endMark;
    int flashCount;
    int readFailures;
    int result;
    uint8_t resultCode;
    uint8_t ceCount;
    uint16_t blocksPerCe;
    uint16_t pagesPerBlock;
    const char* logPart;
  };
  // The list case adds up its ranges: 4096 - 0 plus 8192 - 4096 is 8192 blocks, and 1024 KB over 4
  // KB pages is 256 pages. From ID rows, 1024 MB in 512 KB blocks is 2048 blocks. 8192 MB in 128
  // KB blocks would be 65536, one more than 16 bits hold, so 65535 is expected together with the
  // refusal.
  const Case cases[] = {
      {"list geometry", 2, {0, 4096, 4096, 8192}, 1024, {}, true, 0, 0, 1, 0, 2, 8192, 256, ""},
      {"list: blocks not a power of two", 1, {0, 3000, 0, 0}, 512, {}, true, 0, 0, 0, 3, 1, 3000, 128,
       "Impossible flash geometry"},
      {"list: beyond 16,384 blocks", 1, {0, 32768, 0, 0}, 512, {}, true, 0, 0, 0, 3, 1, 32768, 128,
       "Impossible flash geometry"},
      {"list: no pages per block", 1, {0, 4096, 0, 0}, 0, {}, true, 0, 0, 0, 3, 1, 4096, 0, "Impossible"},
      {"1024 MB device", 0, {}, 0, {micron1g, micron1g}, true, 0, 0, 1, 0, 2, 2048, 128, "CE-1, Flash ID=2C-A3"},
      {"2048 MB device", 0, {}, 0, {IdRow(0x98, 0xD5, 0x04, 0x30)}, true, 0, 0, 1, 0, 1, 4096, 128, ""},
      {"512 MB device", 0, {}, 0, {IdRow(0xEC, 0xDC, 0x00, 0x30)}, true, 0, 0, 1, 0, 1, 1024, 64, ""},
      {"4096 MB device", 0, {}, 0, {IdRow(0x89, 0xD7, 0x04, 0x30)}, true, 0, 0, 1, 0, 1, 8192, 128, ""},
      {"8192 MB device", 0, {}, 0, {IdRow(0xAD, 0xD9, 0x04, 0x30)}, true, 0, 0, 1, 0, 1, 16384, 128, ""},
      {"8192 MB of 128 KB blocks", 0, {}, 0, {IdRow(0xAD, 0xD9, 0x04, 0x10)}, true, 0, 0, 0, 3, 1, 65535, 128,
       "Impossible flash geometry"},
      {"unusable row skipped", 0, {}, 0, {IdRow(0x2C, 0x68, 0x04, 0x30), micron1g}, true, 0, 0, 1, 0, 1, 2048, 128,
       "CE-0, Flash ID=2C-68"},
      {"only unusable rows", 0, {}, 0, {IdRow(0x2C, 0x68, 0x04, 0x30)}, true, 0, 0, 0, 3, 0, 0, 0, "Impossible"},
      {"rows after AA 55 ignored", 0, {}, 0, {micron1g, EndRow(), micron1g}, false, 0, 0, 1, 0, 1, 2048, 128, ""},
      {"no end mark: eight rows read", 0, {}, 0, {micron1g, micron1g, micron1g}, false, 0, 0, 1, 0, 3, 2048, 128,
       ""},
      {"wrong flash count", 0, {}, 0, {micron1g}, true, 2, 0, 0, 0, 1, 2048, 128,
       "   ### Error: Wrong flash count (2,1)\r\n"},
      {"two failed reads", 0, {}, 0, {micron1g}, true, 0, 2, 1, 0, 1, 2048, 128,
       "   ### Error: Fail to get flash ID-1\r\n   ### Error: Fail to get flash ID-2\r\n   CE-0"},
      {"three failed reads", 0, {}, 0, {micron1g}, true, 0, 3, 0, 3, 0, 0, 0,
       "ID-1\r\n   ### Error: Fail to get flash ID-2\r\n   ### Error: Fail to get flash ID-3\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Installs a fresh failure count for this case; a count left over from the case before would
    // shift which read succeeds.
    Rows(c.rows, c.endMark, c.readFailures);
    CSortingEngine e(EngineClass::C9930_4K, disk, {});
    std::string log;
    e.logText = &log;
    e.listCeCount = c.listCes;
    e.diesPerCe = 2;
    e.range0Start = c.range[0], e.range0End = c.range[1], e.range1Start = c.range[2], e.range1End = c.range[3];
    e.blockKb = c.blockKb;
    e.sectorsPerPage = 0;  // the read starts from the class's page size
    GeometrySettings s;
    // A count of 0 accepts any number of CEs found, while 2 against one row fails.
    s.flashCount = c.flashCount;
    EXPECT_EQ(ReadFlashGeometry(e, s), c.result);
    // The return value and the code are separate: a wrong flash count returns 0 with code 0,
    // whereas impossible geometry returns 0 with code 3.
    EXPECT_EQ(e.resultCode, c.resultCode);
    EXPECT_EQ(e.ceCount, c.ceCount);
    EXPECT_EQ(e.blocksPerCe[0], c.blocksPerCe);
    EXPECT_EQ(e.pagesPerBlock, c.pagesPerBlock);
    // Holds for failing cases as well, since the page size comes from the engine class and not
    // from the rows. Eight sectors of 512 bytes make the 4 KB page.
    EXPECT_EQ(e.sectorsPerPage, 8);
    EXPECT_NE(log.find(c.logPart), std::string::npos) << log;
    if (c.result) {
      EXPECT_EQ(e.totalBlocks, uint32_t{c.ceCount} * c.blocksPerCe);
    }
  }
}

// The type-2 two-plane engine reads its geometry from its own table of parts by the first six ID
// bytes, and checks the configured maker and size.
TEST_F(SortingGeometry, TypeTwoPartsFromTheirTable) {
  // Like IdRow but with six id bytes, at offsets 1 to 6, because this engine tells its parts apart
  // by all six.
  const auto row = [](std::array<uint8_t, 6> id) {
    Bytes r(kIdRowBytes, 0);
    std::copy(id.begin(), id.end(), r.begin() + 1);
    return r;
  };
  // The three parts differ in few bytes: 0xD5 against 0xD7 in the second separates one die from
  // two, and 0x95 against 0x94 in the third separates dies with a gap between them from dies that
  // meet.
  const Bytes one = row({0x98, 0xD5, 0x94, 0x32, 0x76, 0x54});
  const Bytes hole = row({0x45, 0xD7, 0x95, 0x32, 0x7A, 0x54});
  const Bytes lga = row({0x98, 0xD7, 0x94, 0x32, 0x76, 0x54});
  struct Case {
    const char* name;
    std::vector<Bytes> rows;
    uint8_t maker;
    uint32_t sizeMb;
    int result;
    uint8_t ces;
    uint16_t blocks;
    int dies;
    std::array<int, 4> ranges;
    const char* logPart;
  };
  // Block counts are the sums of the ranges. With the gap, 2084 plus 6180 - 4096 gives 4168;
  // without it, 2074 twice gives 4148. Blocks 2084 to 4095 in the gap belong to no die.
  const Case cases[] = {
      {"one die of 2,084 blocks", {one}, 0, 0, 1, 1, 2084, 1, {0, 2084, 0, 0}, ""},
      {"a second die from block 4,096", {hole, hole}, 0, 0, 1, 2, 4168, 2, {0, 2084, 4096, 6180}, ""},
      {"two dies meeting at 2,074", {lga}, 0x98, 4096, 1, 1, 4148, 2, {0, 2074, 2074, 4148}, ""},
      {"a sixth byte no part has", {row({0x98, 0xD5, 0x94, 0x32, 0x76, 0x55})}, 0, 0, 0, 0, 0, 0, {}, "Impossible"},
      {"a row that names itself", {row({0x98, 0x98, 0x32, 0x32, 0x76, 0x54})}, 0, 0, 0, 0, 0, 0, {}, "Impossible"},
      {"the maker configured is another", {one}, 0xEC, 0, 0, 1, 2084, 0, {}, "   ### Error: Wrong flash mfr (0xEC,0x98)\r\n"},
      {"the size configured is another", {one}, 0x98, 4096, 0, 1, 2084, 0, {},
       "   ### Error: Wrong flash size (4096MB,2048MB)\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows(c.rows);
    CSortingEngine e(EngineClass::C9930Byte, disk, {});
    std::string log;
    e.logText = &log;
    // A maker or size of 0 means no check: the first case passes with both at 0 on a flash of
    // maker 0x98. With a size of 4096 the same part is refused, because it holds 2048 MB.
    GeometrySettings s;
    s.flashMaker = c.maker;
    s.flashSizeMb = c.sizeMb;
    EXPECT_EQ(ReadFlashGeometry(e, s), c.result);
    EXPECT_NE(log.find(c.logPart), std::string::npos) << log;
    // Failing cases end here, so their remaining columns are not compared. This also keeps the
    // index ces - 1 below from going under 0.
    if (!c.result) continue;
    EXPECT_EQ(e.ceCount, c.ces);
    EXPECT_EQ(e.blocksPerCe[c.ces - 1], c.blocks);
    EXPECT_EQ(e.pagesPerBlock, 128);
    EXPECT_EQ(e.sectorsPerPage, 16);
    EXPECT_EQ(e.dieCount, c.dies);
    EXPECT_EQ(e.ranges, c.ranges);
    EXPECT_EQ(e.totalBlocks, uint32_t{c.ces} * c.blocks);
  }
  // Makers 0x2C and 0x89 are taken for each other (no part of the table is made by either).
  const struct {
    uint8_t configured, flash;
    bool same;
  } makers[] = {{0x2C, 0x89, true}, {0x89, 0x2C, true}, {0x89, 0x89, true}, {0x2C, 0x98, false}, {0x98, 0x45, false}};
  // The casts make a failure print numbers, since a uint8_t would go to the stream as a character.
  for (const auto& m : makers) EXPECT_EQ(SameFlashMaker(m.configured, m.flash), m.same) << int{m.configured} << "/" << int{m.flash};
  // Every row of the table.
  for (const std::array<uint8_t, 6> id :
       {std::array<uint8_t, 6>{0x98, 0xD5, 0x94, 0x32, 0x76, 0x54}, {0x98, 0xD7, 0x95, 0x32, 0x7A, 0x54},
        {0x98, 0xD7, 0x94, 0x32, 0x76, 0x54}, {0x98, 0xD5, 0x84, 0x32, 0x76, 0x54}, {0x45, 0xC5, 0x94, 0x32, 0x76, 0x54},
        {0x45, 0xC7, 0x95, 0x32, 0x7A, 0x54}, {0x45, 0xC7, 0x94, 0x32, 0x76, 0x54}, {0x45, 0xD5, 0x94, 0x32, 0x76, 0x54},
        {0x45, 0xD7, 0x95, 0x32, 0x7A, 0x54}, {0x45, 0xD7, 0x94, 0x32, 0x76, 0x54}}) {
    // The lookup takes the six id bytes themselves, starting at the maker, without the leading
    // byte of a row.
    const Type2Part* part = FindType2Part(id.data());
    ASSERT_NE(part, nullptr);
    // The third byte has to be asked first. The parts with 0x95 also have 0xD7 or 0xC7 as second
    // byte and would otherwise be expected to have 4148 blocks instead of 4168.
    EXPECT_EQ(part->blocksPerCe, id[2] == 0x95 ? 4168 : id[1] == 0xD7 || id[1] == 0xC7 ? 4148 : 2084);
    EXPECT_EQ(part->sizeUnits, part->dies * 16);
  }
}

// Two rows of maker 0xAD must set both the maker flag and the flag for more than one CE. Device
// 0xD5 is 2048 MB, which in 512 KB blocks gives 4096 per CE.
TEST_F(SortingGeometry, MakerFlagsAndDeviceIds) {
  Rows({IdRow(0xAD, 0xD5, 0x04, 0x30), IdRow(0xAD, 0xD5, 0x04, 0x30)});
  CSortingEngine e(EngineClass::C9930_4K, disk, {});
  ASSERT_EQ(ReadFlashGeometry(e, {}), 1);
  EXPECT_EQ(e.hynixOrSt, 1);
  EXPECT_EQ(e.hynixMultiCe, 1);
  EXPECT_EQ(e.makerMicron, 0);
  EXPECT_EQ(e.ceDeviceIds[1], 0xD5);
  EXPECT_EQ(e.totalBlocks, 2u * 4096u);
}

// FF 28 groups as the controller receives them: the scan of a range of five blocks sends a
// bitmap of one byte, and a result that names a block bad clears it.
TEST_F(SortingGeometry, GroupBitmapsAndResults) {
  // 0x1B is binary 11011: bit 2 is clear, so block 2 is reported bad, and blocks 0, 1, 3 and 4 are
  // good.
  device.respond = [](const Sent& s, Bytes& reply) {
    if (s.cdb[1] == 0x11) reply[0] = 0x1B;  // block 2 bad
    return true;
  };
  CSortingEngine e(EngineClass::C9930_4K, disk, {});
  std::string log;
  e.logText = &log;
  // The scan marks bad blocks by clearing bits, so the map has to start with each bit set.
  std::fill(e.goodMap.begin(), e.goodMap.end(), uint8_t{0xFF});
  e.blocksPerCe[0] = 5;
  e.dieCount = 1;
  e.ranges = {0, 5, 0, 0};
  e.totalBlocks = 5;
  e.pagesPerBlock = 128;
  ASSERT_EQ(ScanAll(e), 1);
  auto op = std::find_if(device.sent.begin(), device.sent.end(), [](const Sent& s) { return s.cdb[1] == 0x28; });
  // Stops the test before the iterator is read if no such command was sent.
  ASSERT_NE(op, device.sent.end());
  // The block count travels high byte first in bytes 2 and 3, and the bitmap starts at byte 1024.
  // Five blocks set the low five bits, 0x1F, and the rest of the data must stay 0.
  EXPECT_EQ(op->dataOut[2] << 8 | op->dataOut[3], 5);
  EXPECT_EQ(op->dataOut[1024], 0x1F);
  EXPECT_TRUE(std::all_of(op->dataOut.begin() + 1025, op->dataOut.end(), [](uint8_t b) { return b == 0; }));
  // 0xFF with bit 2 cleared. Bits 5 to 7 lie past the five blocks and keep their starting value,
  // so the good count of 4 can't be had by counting the bits of this byte.
  EXPECT_EQ(e.goodMap[0], 0xFB);
  EXPECT_EQ(e.goodBlocks, 4u);
  EXPECT_NE(log.find("      0:0:0x0002,\r\n      ---> Bad of Plane (1,0)\r\n"), std::string::npos) << log;

  // The safe erase sends only the blocks still good, and reads the result whatever ID28 says.
  device.sent.clear();
  // Relies on the map the scan above left behind; the two calls can't change places.
  ASSERT_EQ(SafeErase(e), 1);
  op = std::find_if(device.sent.begin(), device.sent.end(), [](const Sent& s) { return s.cdb[1] == 0x28; });
  ASSERT_NE(op, device.sent.end());
  // The map's 0xFB cut to the five blocks of the range: 0xFB and 0x1F give 0x1B.
  EXPECT_EQ(op->dataOut[1024], 0x1B);
  EXPECT_EQ(op->dataOut[6], 3);  // erase
}

// Fixture for tests that call steps of the sorting directly on a chip, without a geometry read.
// Each test fills in the chip's geometry itself.
class SortingMembers : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    chip = std::make_unique<CChipDrive>(disk, ChipSettings{});
    // The chip keeps a pointer to the fixture's string, so a test that wants an empty log clears
    // that string.
    chip->logText = &log;
  }
  std::unique_ptr<CChipDrive> chip;
  std::string log;
};

TEST_F(SortingMembers, TestPagesNeverPastTheListNorAStepOfZero) {
  struct Case {
    const char* name;
    int pageMode, divisor;
    uint16_t pagesPerBlock;
    size_t count;
    std::vector<uint8_t> expectedHead;
    size_t expectedCount;
  };
  // The wanted count is pages over divisor, for example 128 / 8 = 16, but the pattern may yield
  // fewer. A 256-page block with divisor 1 asks for 256 and gets 128; a 64-page block asks for 16
  // and gets 11, ending at page 63.
  const Case cases[] = {
      {"divisor 16", 0, 16, 128, 8, {0, 1, 2, 3, 4, 5, 6, 7}, 8},
      {"divisor 8", 0, 8, 128, 16, {0, 4, 11, 14, 26}, 16},
      {"divisor 4", 0, 4, 128, 32, {0, 2, 4, 8, 11, 14, 18}, 32},
      {"divisor 2", 0, 2, 128, 64, {0, 2, 4, 8, 11, 12, 13, 14}, 64},
      {"divisor 1 on 256-page blocks", 0, 1, 256, 256, {0, 1, 2}, 128},
      {"divisor 8 on 256-page blocks", 0, 8, 256, 32, {0, 4}, 16},
      {"half page", 2, 1, 128, 128, {0, 1, 6, 7, 10, 11}, 64},
      {"half page of 256-page blocks", 2, 1, 256, 256, {0, 1, 6, 7}, 64},
      {"half page, few pages", 2, 8, 128, 16, {0, 18, 34, 50}, 8},
      {"cut at the block's pages", 0, 8, 64, 16, {0, 4, 11, 14, 26, 32, 39, 45, 54, 60, 63}, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chip->pagesPerBlock = c.pagesPerBlock;
    OnCardSorting s(*chip, {});
    std::array<uint8_t, kMaxTestPages> list{};
    const size_t n = s.SelectTestPages(c.pageMode, c.divisor, 0, c.count, list);
    EXPECT_EQ(n, c.expectedCount);
    // Compares just as many entries as the case lists; the length of the whole list is checked by
    // the count above.
    EXPECT_TRUE(std::equal(c.expectedHead.begin(), c.expectedHead.end(), list.begin()));
    // Sorted order still allows repeats, so the next check also demands that no two neighbours are
    // equal. Together they prove that each page is larger than the one before.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_EQ(std::adjacent_find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n)),
              list.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// Patterns come in pairs, the odd one being the complement of the even one: 4 starts with 0xA5 and
// 5 with 0x5A. For 0, 1, 8, 9 and 255, half the number is added to the base table, so 8 starts
// with 155 + 4 = 159. Their second 1024 bytes are the complement of the first, 159 becoming 96,
// and 255 wraps at 8 bits, 127 + 155 giving 26.
TEST(SortingPatterns, EveryPatternNumber) {
  struct Case {
    int pattern;
    std::vector<std::pair<size_t, uint8_t>> bytes;
  };
  // Base table: 155, 110, ...
  const Case cases[] = {
      {0, {{0, 155}, {1, 110}, {1024, 100}, {2048, 0xCE}}},
      {1, {{0, 100}, {1024, 155}, {2048, 0x31}}},
      {2, {{0, 0xAA}, {1, 0x55}, {3071, 0x55}}},
      {3, {{0, 0x55}, {1, 0xAA}}},
      {4, {{0, 0xA5}, {1, 0xC3}, {2, 0x3C}, {7, 0x5A}, {14, 0xA5}}},
      {5, {{0, 0x5A}, {1, 0x3C}, {7, 0xA5}}},
      {6, {{0, 0x0F}, {1, 0}, {3, 0x55}, {6, 0xAA}, {17, 0xF0}, {51, 0xF0}}},
      {7, {{0, 0xF0}, {3, 0xAA}, {17, 0x0F}}},
      {8, {{0, 159}, {1024, 96}, {2048, 159 ^ 0x55}}},
      {9, {{0, 96}, {1024, 159}, {2048, 159 ^ 0xAA}}},
      {255, {{0, static_cast<uint8_t>((127 + 155) ^ 0xFF)}, {1024, static_cast<uint8_t>(127 + 155)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto p = BuildTestPattern(c.pattern);
    for (auto [at, value] : c.bytes) EXPECT_EQ(p[at], value) << at;
  }
}

// Methods run from 1 to 12. The numbers on either side, 0 and 13, give null, so a caller has to
// test the result before using it.
TEST_F(SortingMembers, ParametersAndMethodTable) {
  EXPECT_EQ(MethodOf(0), nullptr);
  EXPECT_EQ(MethodOf(13), nullptr);
  EXPECT_EQ(MethodOf(1)->divisor, 16);
  EXPECT_EQ(MethodOf(12)->loops, 8);
  EXPECT_EQ(PageClassOf(64), 64u);
  EXPECT_EQ(PageClassOf(128), 128u);
  EXPECT_EQ(PageClassOf(256), 256u);
  EXPECT_EQ(TimingValue(2), 4);
  EXPECT_EQ(TimingValue(7), 2);
  EXPECT_EQ(IoByte(0, 0), 0);
  // The sums show the two parts of the byte: the first argument sets the top two bits, 2 giving
  // 0x40 and 4 giving 0xC0, and the second fills the low six, 1 giving 0x15 and 3 giving 0x3F. A
  // second argument of 4 adds nothing.
  EXPECT_EQ(IoByte(2, 1), 0x40 + 0x15);
  EXPECT_EQ(IoByte(4, 3), 0xC0 + 0x3F);
  EXPECT_EQ(IoByte(1, 4), 0x00);
}

// Method 0 sends nothing; a flash whose test 2 would be another command is refused before
// anything is sent; a sorting without its code fails with 61.
TEST_F(SortingMembers, RefusedBeforeTheFlashIsTouched) {
  testfiles::TempFolder folder;
  chip->pagesPerBlock = 128;
  chip->blocksPerCe[0] = 256;
  chip->chipCode = 0xB1;
  struct Case {
    const char* name;
    int method;
    int digit2;
    bool codeFile;
    size_t codeBytes;
    int result;
    bool anythingSent;
    const char* logPart;
    const char* box;
  };
  // Both file failures end with result 61 and the same log line; the message box alone tells a
  // missing file from one that is too short.
  const Case cases[] = {
      {"method 0", 0, 0, true, 4096, 0, false, "", ""},
      {"test 2 of digit 4", 3, 4, true, 4096, 3, false, "MP digit 4 is not supported", ""},
      {"no code file", 3, 0, false, 0, 61, false, "   ### Err: Sorting ISP code download failed\r\n",
       "*** Error ISP file ***"},
      {"short code file", 3, 0, true, 4000, 61, false, "   ### Err: Sorting ISP code download failed\r\n",
       "*** Error ISP file-2 ***"},
  };
  // Records the messages meant for the operator. The other members are overridden with empty
  // bodies so that the type can be created.
  struct Boxes : PortRowSink {
    std::vector<std::string> shown;
    void SetBarColour(int, int, uint32_t) override {}
    void SetProgressShown(int, int, bool) override {}
    void SetRowProgress(int, int, int, const std::string&) override {}
    void ShowMessage(int, int, const std::string& t) override { shown.push_back(t); }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    device.sent.clear();
    // The chip is shared by the cases, so the code, the log and the recorded commands of the last
    // one are cleared first.
    chip->resultCode = 0;
    chip->mpDigits = {0, c.digit2, 0};
    Boxes boxes;
    chip->portRows = &boxes;
    SortingRunSettings s;
    s.method = c.method;
    s.codeFile = folder.path() / "SORTINGISP.BIN";
    // The path is the same for each case, so the file written by the case before must go, or the
    // case without a code file would find one.
    std::filesystem::remove(s.codeFile);
    // The stream is a temporary and closes at the end of this statement, so the file has its full
    // length before the run opens it.
    if (c.codeFile) std::ofstream(s.codeFile, std::ios::binary) << std::string(c.codeBytes, 'x');
    OnCardSorting sorting(*chip, s);
    EXPECT_EQ(sorting.StartOnCardSorting(8, 0x800), c.result);
    EXPECT_EQ(!device.sent.empty(), c.anythingSent);
    EXPECT_NE(log.find(c.logPart), std::string::npos) << log;
    if (*c.box) {
      // The error is the second message shown; the size is asserted first so that index 1 exists.
      ASSERT_EQ(boxes.shown.size(), 2u);
      EXPECT_EQ(boxes.shown[1], c.box);
    }
    // The sink lives for one pass of the loop, so the chip must let go of it before the pass ends.
    chip->portRows = nullptr;
  }
}

// One mapping of test order: two CEs, a range not from 0 and a second range.
TEST_F(SortingMembers, TestOrderMapsEccRowsToTheirBits) {
  chip->pagesPerBlock = 64;
  chip->blocksPerCe = {48, 48};
  // 16 blocks from the first range and 32 from the second make the 48 blocks per CE, so two CEs
  // give 96 rows.
  chip->range0Start = 16, chip->range0End = 32, chip->range1Start = 64, chip->range1End = 96;
  OnCardSorting s(*chip, {});
  // The order goes through CE 0's two ranges and then CE 1's. Row 16 is therefore the first block
  // of the second range, 64, and row 48 is CE 1's first block, 16.
  s.order = TestOrder(*chip);
  ASSERT_EQ(s.order.size(), 96u);
  EXPECT_EQ(s.order[16].block, 64u);
  EXPECT_EQ(s.order[48].ce, 1);
  EXPECT_EQ(s.order[48].block, 16u);
  s.eccTable.assign(s.order.size() * 64, 0);
  // CE 1's block 70 is marked bad in its slice of 0x800 bytes.
  std::vector<uint8_t> bitmap(kSortingMapBytes, 0xFF);
  // Block 70 is bit 6 of byte 8 in CE 1's slice, which begins at 0x800.
  bitmap[0x800 + 70 / 8] &= static_cast<uint8_t>(~(1u << (70 % 8)));
  s.MarkFactoryBadBlocks(bitmap, 0x800);
  // 48 rows of CE 0, 16 of CE 1's first range and 6 into the second make row 70. That it equals
  // the block number is chance; for CE 0 the same block would be row 22.
  const size_t row = 48 + 16 + (70 - 64);
  EXPECT_EQ(s.eccTable[row * 64], kEccAlreadyBad);
  EXPECT_EQ(s.eccTable[(row - 1) * 64], 0);
  // CE 0's block 20 fails page 3; the converted map clears exactly the two bits.
  s.eccTable[(20 - 16) * 64 + 3] = 0xFF;
  // Makes column p of the error table stand for page p, so the failure in column 3 is logged as
  // page 03 of row 4.
  for (uint8_t p = 0; p < 64; ++p) s.pageList[p] = p;
  s.ConvertSortingDefectTable(0x800);
  std::vector<uint8_t> expected(kSortingMapBytes, 0xFF);
  expected[20 / 8] &= static_cast<uint8_t>(~(1u << (20 % 8)));
  expected[0x800 + 70 / 8] &= static_cast<uint8_t>(~(1u << (70 % 8)));
  EXPECT_EQ(chip->goodMap, expected);
  // 96 tested blocks less the one already bad and the one that failed.
  EXPECT_EQ(chip->goodBlocks, 94u);
  EXPECT_NE(log.find("    (0004:03-FF),\r\n      Max Error Block in plane (1,0)\r\n"), std::string::npos) << log;
}

// The statistics of sixteen workers at once: every addition lands, and the file is always the
// whole layout.
TEST_F(SortingMembers, StatisticsOfSixteenConcurrentWorkers) {
  testfiles::TempFolder folder;
  const auto file = folder.path() / "FlashStatic9930.BIN";
  std::ofstream(file, std::ios::binary) << "short";
  // The file in place is too short to hold the layout, so the store begins with fresh counts and
  // says so in its note.
  StatisticsStore store(file);
  EXPECT_NE(store.loadNote().find("started afresh"), std::string::npos);
  constexpr int kWorkers = 16;
  // Holding pointers keeps each chip at its address while the vector grows, since the sorting
  // objects refer to them. The chips are declared first and so are destroyed after the runs that
  // use them.
  std::vector<std::unique_ptr<CChipDrive>> chips;
  std::vector<std::unique_ptr<OnCardSorting>> runs;
  for (int w = 0; w < kWorkers; ++w) {
    chips.push_back(std::make_unique<CChipDrive>(disk, ChipSettings{}));
    CChipDrive& c = *chips.back();
    c.pagesPerBlock = 128;
    c.blocksPerCe[0] = 4;
    c.makerSamsung = 1;
    SortingRunSettings s;
    s.method = 3;
    s.statistics = &store;
    runs.push_back(std::make_unique<OnCardSorting>(c, s));
    OnCardSorting& r = *runs.back();
    r.order = TestOrder(c);
    r.eccTable.assign(4 * 128, 0);
    for (uint8_t p = 0; p < 128; ++p) r.pageList[p] = p;
    r.eccTable[0 * 128 + 5] = 3;             // adds 3 to page 5
    r.eccTable[1 * 128 + 5] = 0xFF;          // a failed page 5
    r.eccTable[2 * 128 + 5] = kEccAlreadyBad;  // left out
  }
  std::vector<std::thread> threads;
  // The worker number is captured by value because the loop changes it while threads start. The
  // rest may go by reference, as the threads are joined before those objects end.
  for (int w = 0; w < kWorkers; ++w) threads.emplace_back([&, w] { runs[static_cast<size_t>(w)]->UpdateSortingStatistics(); });
  for (auto& t : threads) t.join();
  // Reads the file anew instead of asking the store, so the check covers what was written to disk.
  const SortingStatistics s = LoadStatistics(file);
  EXPECT_EQ(std::filesystem::file_size(file), kStatFileSize);
  // Each worker adds 3, so sixteen give 48. The 0xFF and the already-bad mark sit on the same page
  // and must not enter the sum; the 0xFF shows up once per worker in the failed-page count
  // instead.
  EXPECT_EQ(s.sums[SortingStatistics::SumIndex(3, 1, 5)], 3u * kWorkers);
  EXPECT_EQ(s.failedPages[SortingStatistics::FailIndex(1, 5)], uint32_t{kWorkers});
  EXPECT_EQ(s.sums[SortingStatistics::SumIndex(3, 1, 6)], 0u);

  // A sum past its limit starts again from 0 and counts an overflow.
  store.Update([](SortingStatistics& t) { t.sums[SortingStatistics::SumIndex(3, 1, 5)] = kStatSumLimit - 1; });
  // Adds 3 to a sum one below its limit. Counted in units, the first reaches the limit, the second
  // starts again at 0 with an overflow noted, and the third leaves 1.
  runs[0]->UpdateSortingStatistics();
  const SortingStatistics after = store.Snapshot();
  EXPECT_EQ(after.sums[SortingStatistics::SumIndex(3, 1, 5)], 1u);
  EXPECT_EQ(after.overflows[SortingStatistics::SumIndex(3, 1, 5)], 1u);
  // A new store on the same file has nothing to report, so the updates left a file of the full
  // layout behind.
  EXPECT_TRUE(StatisticsStore(file).loadNote().empty());
}

}  // namespace
}  // namespace zql::sorter
