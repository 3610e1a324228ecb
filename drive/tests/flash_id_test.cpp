// Flash identification: identification bytes in, geometry, flags and the exact log lines out,
// for each range of chip codes, with the checks against the setting and the forced settings.
#include "drive/flash_id.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "drive/drive_objects.h"
#include "drive/tests/fake_device.h"
#include "drive/tests/identified_drive.h"

namespace zql::drive {
namespace {

using testing::Bytes;
using testing::DefaultSettings;
using testing::Id;
using testing::IdentifiedDriveTest;
using testing::Repeat6;
using testing::RowBlock;
using testing::Sent;
using testing::SixByteBlock;
using testing::StartsWith;

// The tests feed hand-made 512-byte identification blocks to a fake controller and compare the
// drive's fields and log text with tables. Drive() loads the chip code, block and settings into
// the fake and returns the drive under test; GetFlashInfo() then reads and decodes the block. The
// chip code selects the row layout, so a case must pair codes 0x40 to 0x5F with four-byte rows and
// the others used here with six-byte rows. The log is shared by the cases of a test, so the tables
// that compare it clear it before each case.
struct Id4 {
  uint8_t third, maker, device;
};

// Four-byte rows: third id byte, maker, device.
Bytes FourByteBlock(std::initializer_list<Id4> ids) {
  std::vector<Bytes> rows;
  for (const Id4& id : ids) rows.push_back({id.third, id.maker, id.device});
  return RowBlock(4, rows);
}

// A controller that answers the chip code, the identification block and the extended
// identification.
class FlashIdTest : public IdentifiedDriveTest {};

// One block and what GetFlashInfo must make of it. The size of blocks is also the expected chip
// count, on failure too: eight D3 chips are rejected for their total but stay counted, while an
// unknown device leaves no chip. The last two fields default to 0 so that most rows can omit them.
struct GeometryCase {
  const char* name;
  uint8_t chip;
  Bytes block;
  int result;
  std::vector<uint16_t> blocks;  // per CE
  uint16_t pages;
  int sectorsPerPage;
  int mlc;
  int singlePlane;
  // The sum over the chips, compared only when the result is 1.
  uint32_t total;
  std::string log;
  int mlc1Gbit = 0;
  int stHynix = 0;
};

// In the D7 rows the fourth id byte gives both sizes: the low two bits the page (1 KB shifted
// left) and bits 4 and 5 the block (64 KB shifted left). 0x21 is 2 KB and 256 KB, so 128 pages and
// 16,384 blocks. 0x12 is 4 KB and 128 KB, so 32 pages and 32,768 blocks. 0x02 leaves 64 KB blocks,
// and their 65,536 blocks exceed a uint16_t.
TEST_F(FlashIdTest, DecodesEachRangeOfChipCodes) {
  // Maker 0x01 is used above 0x60 because it adds no maker line to the log; only the B3 part
  // replaces it, by 0x98. For the totals, four chips of 8,192 blocks make exactly 0x8000, which
  // already logs the cap message, and eight make 0x10000, which is an error.
  const GeometryCase cases[] = {
      // above 0x60: six-byte rows; the fourth id byte gives the page size
      {"F1 MLC", 0x91, SixByteBlock({{0x01, 0xF1, 0x04, 0x15, 0x00}}), 1, {512}, 128, 4, 1, 1, 512,
       "\tFlash ID:01-F1-04-15-00\r\n"},
      {"C1 SLC", 0x91, SixByteBlock({{0x01, 0xC1, 0x00, 0x15, 0x00}}), 1, {1024}, 64, 4, 0, 1, 1024,
       "\tFlash ID:01-C1-00-15-00\r\n"},
      {"DA MLC is the 1-Gbit MLC part", 0x91, SixByteBlock({{0x01, 0xDA, 0x04, 0x15, 0x00}}), 1, {1024}, 128, 4, 1, 1,
       1024, "\tFlash ID:01-DA-04-15-00\r\n", 1},
      {"CA SLC", 0x91, SixByteBlock({{0x01, 0xCA, 0x00, 0x15, 0x00}}), 1, {2048}, 64, 4, 0, 1, 2048,
       "\tFlash ID:01-CA-00-15-00\r\n"},
      {"DC MLC with 4 KB pages", 0x91, SixByteBlock({{0x01, 0xDC, 0x04, 0x16, 0x00}}), 1, {2048}, 128, 8, 1, 0, 2048,
       "\tFlash ID:01-DC-04-16-00\r\n"},
      {"CC SLC, two chips", 0x81, SixByteBlock({{0x01, 0xCC, 0x00, 0x15, 0x00}, {0x01, 0xCC, 0x00, 0x15, 0x00}}), 1,
       {4096, 4096}, 64, 4, 0, 0, 8192, "\tFlash ID:01-CC-00-15-00\r\n"},
      {"D3 MLC by bits 0 and 2", 0x91, SixByteBlock({{0x01, 0xD3, 0x05, 0x15, 0x00}}), 1, {4096}, 128, 4, 1, 0, 4096,
       "\tFlash ID:01-D3-05-15-00\r\n"},
      {"C3 SLC", 0x91, SixByteBlock({{0x01, 0xC3, 0x00, 0x15, 0x00}}), 1, {8192}, 64, 4, 0, 0, 8192,
       "\tFlash ID:01-C3-00-15-00\r\n"},
      {"D5 with bits 0 and 2", 0x91, SixByteBlock({{0x01, 0xD5, 0x05, 0x15, 0x00}}), 1, {8192}, 64, 4, 1, 0, 8192,
       "\tFlash ID:01-D5-05-15-00\r\n"},
      {"D5 without bit 0 is unknown", 0x91, SixByteBlock({{0x01, 0xD5, 0x04, 0x15, 0x00}}), 0, {}, 0, 4, 0, 0, 0,
       "\tFlash ID:01-D5-04-15-00\r\n"},
      {"B3 MLC counts as the maker of that part", 0x91, SixByteBlock({{0x01, 0xB3, 0x04, 0x15, 0x00}}), 1, {4096}, 128,
       4, 1, 0, 4096, "\tFlash ID:98-B3-04-15-00\r\n\tToshiba ABL flash(128).\r\n"},
      {"D7 with 256 KB blocks of 2 KB pages", 0x91, SixByteBlock({{0x01, 0xD7, 0x00, 0x21, 0x00}}), 1, {16384}, 128, 4,
       1, 0, 16384, "\tFlash ID:01-D7-00-21-00\r\n"},
      {"D7 with 128 KB blocks of 4 KB pages reaches the cap", 0x91, SixByteBlock({{0x01, 0xD7, 0x00, 0x12, 0x00}}), 1,
       {32768}, 32, 8, 1, 0, 0x8000, "\tFlash ID:01-D7-00-12-00\r\n\t@@@ Block number > 0x8000 @@@\r\n"},
      {"D7 with 64 KB blocks does not fit 16 bits", 0x91, SixByteBlock({{0x01, 0xD7, 0x00, 0x02, 0x00}}), 0, {}, 0, 8,
       1, 0, 0, "\t### Error: Block number too large to support.\r\n"},
      {"unknown device", 0x91, SixByteBlock({{0x01, 0x77, 0x00, 0x15, 0x00}}), 0, {}, 0, 4, 0, 0, 0,
       "\tFlash ID:01-77-00-15-00\r\n"},
      {"end of the list in the first row", 0x75, SixByteBlock({}), 0, {}, 0, 4, 0, 0, 0, ""},
      // exactly 0x60: only the DC part, and no page-size rule
      {"0x60 DC MLC", 0x60, SixByteBlock({{0x01, 0xDC, 0x04, 0x16, 0x00}}), 1, {2048}, 128, 4, 1, 0, 2048, ""},
      {"0x60 DC SLC", 0x60, SixByteBlock({{0x01, 0xDC, 0x00, 0x16, 0x00}}), 1, {4096}, 64, 4, 0, 0, 4096, ""},
      {"0x60 DA", 0x60, SixByteBlock({{0x01, 0xDA, 0x00, 0x15, 0x00}}), 0, {}, 0, 4, 0, 0, 0, ""},
      // 0x40-0x5F: four-byte rows (third id byte, maker, device)
      {"73", 0x41, FourByteBlock({{0x00, 0x98, 0x73}}), 1, {1024}, 32, 4, 0, 0, 1024, ""},
      {"73 with another third byte", 0x41, FourByteBlock({{0x24, 0x98, 0x73}}), 0, {}, 0, 4, 0, 0, 0, ""},
      {"75 with 64-page blocks", 0x41, FourByteBlock({{0x24, 0x98, 0x75}}), 1, {1024}, 64, 4, 0, 0, 1024, ""},
      {"75 with 32-page blocks", 0x42, FourByteBlock({{0x00, 0x98, 0x75}}), 1, {2048}, 32, 4, 0, 0, 2048, ""},
      {"75 unknown", 0x42, FourByteBlock({{0x25, 0x98, 0x75}}), 0, {}, 0, 4, 0, 0, 0, ""},
      {"76 bit 2", 0x43, FourByteBlock({{0x04, 0x98, 0x76}}), 1, {2048}, 64, 4, 0, 0, 2048, ""},
      {"76", 0x43, FourByteBlock({{0x00, 0x98, 0x76}}), 1, {4096}, 32, 4, 0, 0, 4096, ""},
      {"79", 0x51, FourByteBlock({{0x00, 0x98, 0x79}}), 1, {8192}, 32, 4, 0, 0, 8192, ""},
      {"79 bit 2", 0x51, FourByteBlock({{0x04, 0x98, 0x79}}), 1, {4096}, 64, 4, 0, 0, 4096, ""},
      {"DA bit 2", 0x53, FourByteBlock({{0x04, 0x98, 0xDA}}), 1, {8192}, 64, 4, 0, 0, 8192, ""},
      {"DA without bit 2", 0x53, FourByteBlock({{0x00, 0x98, 0xDA}}), 0, {}, 0, 4, 0, 0, 0, ""},
      {"DC bit 2, two chips", 0x54, FourByteBlock({{0x04, 0x98, 0xDC}, {0x04, 0x98, 0xDC}}), 1, {16384, 16384}, 64, 4,
       0, 0, 0x8000, "\t@@@ Block number > 0x8000 @@@\r\n"},
      {"ST maker sets the ST/Hynix flag", 0x41, FourByteBlock({{0x00, 0x20, 0x76}}), 1, {4096}, 32, 4, 0, 0, 4096,
       "\tST Flash\r\n", 0, 1},
      // below 0x40: six-byte rows, 256-page blocks, no checks
      {"oldest controllers", 0x32,
       SixByteBlock({{0x98, 0xDA, 0x00, 0x00, 0x00}, {0x98, 0xDC, 0x00, 0x00, 0x00}, {0x98, 0x77, 0, 0, 0}}), 1,
       {2048, 4096}, 256, 4, 0, 0, 6144, ""},
      {"oldest F1 and D3", 0x33, SixByteBlock({{0xEC, 0xF1, 0x00, 0x00, 0x00}, {0xEC, 0xD3, 0x00, 0x00, 0x00}}), 1,
       {1024, 8192}, 256, 4, 0, 0, 9216, ""},
      // totals
      {"eight DC MLC chips stay below the cap", 0x91, Repeat6({0x01, 0xDC, 0x04, 0x15, 0x00}, 8), 1,
       {2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048}, 128, 4, 1, 0, 16384, "\tFlash ID:01-DC-04-15-00\r\n"},
      {"eight D3 SLC chips are too many blocks", 0x91, Repeat6({0x01, 0xD3, 0x00, 0x15, 0x00}, 8), 0,
       {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192}, 64, 4, 0, 0, 0,
       "\tFlash ID:01-D3-00-15-00\r\n\t### Error: Block number too large to support.\r\n"},
      {"four D3 SLC chips are capped", 0x91, Repeat6({0x01, 0xD3, 0x00, 0x15, 0x00}, 4), 1, {8192, 8192, 8192, 8192},
       64, 4, 0, 0, 0x8000, "\tFlash ID:01-D3-00-15-00\r\n\t@@@ Block number > 0x8000 @@@\r\n"},
  };
  for (const auto& c : cases) {
    // The whole log is compared below, so lines of an earlier case would make this one fail.
    log.clear();
    auto d = Drive(c.chip, c.block);
    EXPECT_EQ(d->GetFlashInfo(), c.result) << c.name;
    EXPECT_EQ(d->ceCount, c.blocks.size()) << c.name;
    // Runs over all slots, not just the chips found, so that a count left in an unused slot shows
    // up.
    for (size_t i = 0; i < kMaxCes; ++i) {
      EXPECT_EQ(d->blocksPerCe[i], i < c.blocks.size() ? c.blocks[i] : 0) << c.name << " CE " << i;
    }
    // Without a decoded chip the pages per block are not part of the expected result.
    if (!c.blocks.empty()) {
      EXPECT_EQ(d->pagesPerBlock, c.pages) << c.name;
    }
    EXPECT_EQ(d->sectorsPerPage, c.sectorsPerPage) << c.name;
    EXPECT_EQ(d->mlcFlag, c.mlc) << c.name;
    EXPECT_EQ(d->singlePlaneFlag, c.singlePlane) << c.name;
    EXPECT_EQ(d->mlc1GbitFlag, c.mlc1Gbit) << c.name;
    // A failed identification promises nothing about the totals or the ST/Hynix flag, so they are
    // compared on success only.
    if (c.result) {
      EXPECT_EQ(d->totalBlocks, c.total) << c.name;
      EXPECT_EQ(d->goodBlockCount, static_cast<int>(c.total)) << c.name;
      EXPECT_EQ(d->stHynixFlag, c.stHynix) << c.name;
    }
    EXPECT_EQ(log, c.log) << c.name;
  }
}

// The maker, chipMB and chips fields are the setting to compare with, and 0 in any of them
// switches that comparison off.
struct CheckCase {
  const char* name;
  uint8_t chip;
  Bytes block;
  uint8_t maker;
  uint32_t chipMB;
  uint32_t chips;
  int result;
  std::string log;
};

// Error lines name the setting first and the finding second, and a failed check returns before the
// Flash ID line is logged. Makers 0x89 and 0x2C are accepted for each other. The size is blocks
// times pages times page size: the four-byte 75 part has 1,024 x 64 x 2 KB, which is 128 MB. The
// size check covers later chips too, as the row with an unknown second chip shows.
TEST_F(FlashIdTest, ChecksMakerSizeAndCountAgainstTheSetting) {
  const Id toshibaDc = {0x98, 0xDC, 0x10, 0x15, 0x00};  // 4096 x 64 pages of 2 KB: 512 MB
  const std::string idLine = "\tFlash ID:98-DC-10-15-00\r\n";
  const CheckCase cases[] = {
      {"nothing configured", 0x91, SixByteBlock({toshibaDc}), 0, 0, 0, 1, idLine},
      {"right maker, size and count", 0x91, SixByteBlock({toshibaDc, toshibaDc}), 0x98, 512, 2, 1, idLine},
      {"wrong maker", 0x91, SixByteBlock({toshibaDc}), 0xEC, 0, 0, 0, "\t### Error: Wrong flash mfr (0xEC,0x98)\r\n"},
      {"Intel expected, Micron found", 0x91, SixByteBlock({{0x2C, 0xDC, 0x10, 0x15, 0x00}}), 0x89, 0, 0, 1,
       "\tFlash ID:2C-DC-10-15-00\r\n\tIntel/Micron Flash\r\n"},
      {"Micron expected, Intel found", 0x91, SixByteBlock({{0x89, 0xDC, 0x10, 0x15, 0x00}}), 0x2C, 0, 0, 1,
       "\tFlash ID:89-DC-10-15-00\r\n\tIntel/Micron Flash\r\n"},
      {"Intel expected, Toshiba found", 0x91, SixByteBlock({toshibaDc}), 0x89, 0, 0, 0,
       "\t### Error: Wrong flash mfr (0x89,0x98)\r\n"},
      {"wrong size", 0x91, SixByteBlock({toshibaDc}), 0, 256, 0, 0, "\t### Error: Wrong flash size (256MB,512MB)\r\n"},
      {"a chip of unknown geometry counts 0 MB", 0x91, SixByteBlock({toshibaDc, {0x98, 0x77, 0x10, 0x15, 0x00}}), 0,
       512, 0, 0, "\t### Error: Wrong flash size (512MB,0MB)\r\n"},
      {"wrong count", 0x91, SixByteBlock({toshibaDc}), 0, 0, 2, 0, "\t### Error: Wrong flash count (2,1)\r\n"},
      {"the maker of a four-byte row", 0x41, FourByteBlock({{0x24, 0x98, 0x75}}), 0x98, 128, 1, 1, ""},
      {"a wrong maker of a four-byte row", 0x41, FourByteBlock({{0x24, 0xEC, 0x75}}), 0x98, 0, 0, 0,
       "\t### Error: Wrong flash mfr (0x98,0xEC)\r\n"},
      {"the oldest controllers are not checked", 0x32, SixByteBlock({{0x98, 0xDA, 0x00, 0x00, 0x00}}), 0xEC, 64, 0, 1,
       ""},
  };
  for (const auto& c : cases) {
    log.clear();
    DriveSettings s = DefaultSettings();
    s.expectedMaker = c.maker;
    s.expectedChipMB = c.chipMB;
    s.expectedChips = c.chips;
    auto d = Drive(c.chip, c.block, s);
    EXPECT_EQ(d->GetFlashInfo(), c.result) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
  }
}

// The empty log tells this failure from a mismatch with the setting, which does leave an error
// line.
TEST_F(FlashIdTest, FailedReadIsAFailureWithoutMessage) {
  failIdRead_ = true;
  auto d = Drive(0x91, SixByteBlock({{0x98, 0xDC, 0x10, 0x15, 0x00}}));
  EXPECT_EQ(d->GetFlashInfo(), 0);
  EXPECT_EQ(log, "");
  ASSERT_EQ(device.sent.size(), 1u) << "nothing after the failed read";
}

// Four chips of 8,192 blocks reach the cap of 0x8000, and the forced extended blocks are switched
// off. Three chips total 24,576, and the same setting stays in force, which shows that the cap and
// not the chip type clears it.
TEST_F(FlashIdTest, TheCapClearsTheExtendedBlocks) {
  DriveSettings s = DefaultSettings();
  s.preFormat.ID16 = 0xC0;  // extended blocks forced on by the feature rules
  auto d = Drive(0x91, Repeat6({0x01, 0xD3, 0x00, 0x15, 0x00}, 4), s);
  ASSERT_EQ(d->GetFlashInfo(), 1);
  EXPECT_EQ(d->extendedBlocks, 0);
  auto below = Drive(0x91, Repeat6({0x01, 0xD3, 0x00, 0x15, 0x00}, 3), s);
  ASSERT_EQ(below->GetFlashInfo(), 1);
  EXPECT_EQ(below->extendedBlocks, 1);
}

// Every row compares all six flags, so a maker that sets one too many fails. Maker 0xAD sets
// hynixMultiCe only with more than one chip, while its ST/Hynix flag is set with a single chip as
// well; 0x92 is treated like 0x98.
TEST_F(FlashIdTest, MakerFlagsComeFromTheFirstChip) {
  struct Case {
    uint8_t maker;
    size_t chips;
    int hynixMulti, toshiba, samsung, intel, micron, stHynix;
  };
  const Case cases[] = {
      {0xAD, 2, 1, 0, 0, 0, 0, 1}, {0xAD, 1, 0, 0, 0, 0, 0, 1}, {0x98, 1, 0, 1, 0, 0, 0, 0},
      {0x92, 1, 0, 1, 0, 0, 0, 0}, {0xEC, 1, 0, 0, 1, 0, 0, 0}, {0x89, 1, 0, 0, 0, 1, 0, 0},
      {0x2C, 1, 0, 0, 0, 0, 1, 0}, {0x20, 1, 0, 0, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    auto d = Drive(0x81, Repeat6({c.maker, 0xCC, 0x00, 0x15, 0x00}, c.chips));
    // The cast makes the message show a number; a uint8_t would be streamed as a character.
    ASSERT_EQ(d->GetFlashInfo(), 1) << int(c.maker);
    EXPECT_EQ(d->hynixMultiCe, c.hynixMulti) << int(c.maker);
    EXPECT_EQ(d->toshibaMaker, c.toshiba) << int(c.maker);
    EXPECT_EQ(d->samsungMaker, c.samsung) << int(c.maker);
    EXPECT_EQ(d->intelMaker, c.intel) << int(c.maker);
    EXPECT_EQ(d->micronMaker, c.micron) << int(c.maker);
    EXPECT_EQ(d->stHynixFlag, c.stHynix) << int(c.maker);
  }
}

// Turns the forced identification on and copies id in order: maker, device, then the remaining id
// bytes. The list must fit forceFlashIdBytes, and bytes it does not give keep their defaults. A
// chips value of 0 keeps all the chips.
DriveSettings Forced(std::initializer_list<uint8_t> id, uint32_t chips) {
  DriveSettings s = DefaultSettings();
  s.forceFlashId = true;
  size_t i = 0;
  for (uint8_t b : id) s.forceFlashIdBytes[i++] = b;
  s.forceChip = chips;
  return s;
}

// The blocks per chip show which identification was decoded: the original DA part has 2,048, the
// forced DC part 4,096, and the forced 76 part 2,048 because bit 2 of its third byte is set. The
// first case passes a sixth byte, 0xAB, which must not appear in the block.
TEST_F(FlashIdTest, ForcedIdentificationReplacesPresentChipsAndForceChipKeepsTheFirstOnes) {
  const Id samsung = {0xEC, 0xDA, 0x10, 0x95, 0x44};
  struct Case {
    const char* name;
    uint8_t chip;
    Bytes block;
    DriveSettings settings;
    Bytes expectedBlock;
    size_t ces;
    uint16_t blocksPerCe;
  };
  const Case cases[] = {
      {"six-byte rows take the five bytes", 0x91, SixByteBlock({samsung, samsung}),
       Forced({0x98, 0xDC, 0x90, 0x26, 0x76, 0xAB}, 0),
       SixByteBlock({{0x98, 0xDC, 0x90, 0x26, 0x76}, {0x98, 0xDC, 0x90, 0x26, 0x76}}), 2, 4096},
      {"ForceChip 1 keeps one chip", 0x91, SixByteBlock({samsung, samsung, samsung}),
       Forced({0x98, 0xDC, 0x90, 0x26, 0x76}, 1),
       [] {
         // The third row of zeros only reserves its place; the loop overwrites it.
         Bytes b = SixByteBlock({{0x98, 0xDC, 0x90, 0x26, 0x76}, {0x98, 0xDC, 0x90, 0x26, 0x76}, {0, 0, 0, 0, 0}});
         for (size_t r = 1; r < 3; ++r) {
           // Starts at 1 because a dropped chip keeps its lead byte; only its five id bytes become
           // 0xFF.
           for (size_t i = 1; i < 6; ++i) b[6 * r + i] = 0xFF;
         }
         return b;
       }(),
       1, 4096},
      {"the end of the list is not a chip", 0x91, SixByteBlock({samsung}), Forced({0x98, 0xDC, 0x90, 0x26, 0x76}, 0),
       SixByteBlock({{0x98, 0xDC, 0x90, 0x26, 0x76}}), 1, 4096},
      {"absent chips stay absent", 0x91,
       [&] {
         Bytes b = SixByteBlock({samsung, samsung});
         // Maker and device alone mark the chip as absent; its other id bytes stay, and the
         // expected block requires them unchanged.
         b[7] = 0xFF;  // second row: maker and device 0xFF
         b[8] = 0xFF;
         return b;
       }(),
       Forced({0x98, 0xDC, 0x90, 0x26, 0x76}, 0),
       [] {
         Bytes b = SixByteBlock({{0x98, 0xDC, 0x90, 0x26, 0x76}, {0xFF, 0xFF, 0x10, 0x95, 0x44}});
         b[6] = 0;
         return b;
       }(),
       1, 4096},
      {"four-byte rows take maker, device and third byte", 0x41,
       FourByteBlock({{0x00, 0xEC, 0x75}, {0x00, 0xEC, 0x75}}), Forced({0x98, 0x76, 0x04, 0x11, 0x22}, 0),
       FourByteBlock({{0x04, 0x98, 0x76}, {0x04, 0x98, 0x76}}), 2, 2048},
      {"ForceChip without ForceFlashID does nothing", 0x91, SixByteBlock({samsung, samsung}),
       [] {
         DriveSettings s = DefaultSettings();
         s.forceChip = 1;
         return s;
       }(),
       SixByteBlock({samsung, samsung}), 2, 2048},
  };
  for (const auto& c : cases) {
    auto d = Drive(c.chip, c.block, c.settings);
    uint8_t read[512];
    // Read once directly to see the bytes after the replacement, then again through GetFlashInfo
    // to see that the decoding uses them.
    ASSERT_EQ(d->ReadFlashIdBlock(read), 1) << c.name;
    // All 512 bytes are compared, so a replacement that writes outside the chips' rows fails too.
    EXPECT_EQ(Bytes(read, read + 512), c.expectedBlock) << c.name;
    ASSERT_EQ(d->GetFlashInfo(), 1) << c.name;
    EXPECT_EQ(d->ceCount, c.ces) << c.name;
    EXPECT_EQ(d->blocksPerCe[0], c.blocksPerCe) << c.name;
  }
}

TEST_F(FlashIdTest, PortReadAppliesTheForcedIdentificationByTheHandlesChipCode) {
  // Called to load the fake with its answers; the reads below go through disk and pass their own
  // settings.
  auto d = Drive(0x91, SixByteBlock({{0xEC, 0xDA, 0x10, 0x95, 0x44}}));
  uint8_t read[512];
  ASSERT_EQ(ReadPortFlashIdBlock(disk, read, Forced({0x98, 0xDC, 0x90, 0x26, 0x76}, 0)), 1);
  EXPECT_EQ(Bytes(read, read + 512), SixByteBlock({{0x98, 0xDC, 0x90, 0x26, 0x76}}));
  ASSERT_EQ(device.sent.size(), 2u);
  EXPECT_TRUE(StartsWith(device.sent[1].cdb, {0xFF, 0x02})) << "the chip code decides the row layout";

  // Without a forced identification the row layout does not matter, so the count restarts here to
  // show that only the block itself is read.
  device.sent.clear();
  ASSERT_EQ(ReadPortFlashIdBlock(disk, read, DefaultSettings()), 1);
  EXPECT_EQ(Bytes(read, read + 512), SixByteBlock({{0xEC, 0xDA, 0x10, 0x95, 0x44}}));
  EXPECT_EQ(device.sent.size(), 1u);
}

// The rows are searched in order: a 64-page variant is passed over, and the first listed part with
// 32-page blocks gives 1. Reaching the end of the list gives 0, as does a block holding only a
// part that is not listed.
TEST_F(FlashIdTest, HalfSizeBlocksFromTheFirstSmallPagePartWith32PageBlocks) {
  struct Case {
    const char* name;
    Bytes block;
    int expected;
  };
  const Case cases[] = {
      {"64-page variant passed over, then a 32-page part", FourByteBlock({{0x24, 0x98, 0x75}, {0x00, 0x98, 0x76}}), 1},
      {"only 64-page variants", FourByteBlock({{0x24, 0x98, 0x75}, {0x64, 0x98, 0x79}, {0x25, 0x98, 0xDA}}), 0},
      {"a part not in the list", FourByteBlock({{0x00, 0x98, 0xDC}}), 0},
      {"rows after the end do not count",
       [] {
         Bytes b = FourByteBlock({{0x24, 0x98, 0x75}});
         // Bytes 8 to 11 are the third row. The second, bytes 4 to 7, stays empty and ends the
         // list, so this 73 part, which would otherwise give 1, is not reached.
         b[8] = 0x00, b[9] = 0x00, b[10] = 0x98, b[11] = 0x73;
         return b;
       }(),
       0},
      {"1F", FourByteBlock({{0x00, 0xEC, 0x1F}}), 1},
      {"48", FourByteBlock({{0x00, 0xEC, 0x48}}), 1},
      {"71", FourByteBlock({{0x00, 0xEC, 0x71}}), 1},
  };
  for (const auto& c : cases) {
    auto d = Drive(0x41, c.block);
    EXPECT_EQ(d->UsesHalfSizeBlocks(), c.expected) << c.name;
  }
  auto st = Drive(0x41, FourByteBlock({{0x24, 0x98, 0x75}}));
  // The only row is a 64-page variant, which gives 0 by itself, so the expected 1 can come from
  // the flag alone.
  st->stHynixFlag = 1;
  EXPECT_EQ(st->UsesHalfSizeBlocks(), 1);
  // The loop above did send reads, so this also relies on Drive() starting with an empty list of
  // sent commands.
  EXPECT_TRUE(device.sent.empty()) << "the ST/Hynix flag answers without a read";
}

// The two blocks together fix the makers that count as 0x45, 0x98 and 0xEC. The first holds 0x45,
// 0x98 and 0xAD and gives 2, so 0xAD is left out; the second holds all three and gives 3.
TEST_F(FlashIdTest, CountMakerChipsCountsThreeMakersUpToTheEndOfTheList) {
  auto small = Drive(0x41, [] {
    Bytes b = FourByteBlock({{0x00, 0x45, 0x75}, {0x00, 0x98, 0x75}, {0x00, 0xAD, 0x75}});
    // Bytes 16 to 19 are the fifth row. The fourth is left empty and ends the list, so this 0xEC
    // chip must not raise the count to 3.
    b[16] = 0x00, b[17] = 0x00, b[18] = 0xEC, b[19] = 0x75;  // after the end
    return b;
  }());
  EXPECT_EQ(small->CountMakerChips(), 2);
  auto oldest = Drive(0x32, SixByteBlock({{0x98, 0xDA, 0, 0, 0}, {0xEC, 0xDA, 0, 0, 0}, {0x45, 0xDA, 0, 0, 0}}));
  EXPECT_EQ(oldest->CountMakerChips(), 3);
}

// The mark is the byte pair at offset 48, directly after the space of eight six-byte rows (8 x 6).
// The order of 0x55 and 0xAA decides between the two buses, and a block filled with 0xFF has no
// mark. No drive is needed, as ReadBusMark works on the buffer alone.
TEST(FlashIdBlock, BusMark) {
  Bytes b(512, 0xFF);
  EXPECT_EQ(ReadBusMark(b.data()), FlashBus::Unknown);
  b[48] = 0x55, b[49] = 0xAA;
  EXPECT_EQ(ReadBusMark(b.data()), FlashBus::Single);
  b[48] = 0xAA, b[49] = 0x55;
  EXPECT_EQ(ReadBusMark(b.data()), FlashBus::Interleaved);
}

}  // namespace
}  // namespace zql::drive
