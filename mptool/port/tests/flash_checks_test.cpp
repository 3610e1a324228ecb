// The flash option and capacity pre-checks: the decisions on identification blocks built byte by
// byte, and both checks through a port record on emulated disks.
#include "mptool/port/flash_checks.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>

#include "mptool/port/tests/port_check_station.h"

namespace zql::mptool {
namespace {

using Block = std::array<uint8_t, 512>;

// The field order serves the brace initialisers in the tables below; MakeBlock moves the bytes to
// where the chosen controller puts them.
struct Row {
  uint8_t maker, device, cell;
};

// Rows in the layout the chip code's controller returns, ended by 55 AA unless `ended` is false.
Block MakeBlock(uint8_t chip, std::initializer_list<Row> rows, bool ended = true) {
  Block b;
  // Bytes no row fills stay 0xFF, so neither a stray 55 AA nor a plausible row can follow the rows
  // by accident.
  b.fill(0xFF);
  // Chip codes 0x40 to 0x5F get four-byte rows with the cell byte ahead of maker and device; the
  // others get six-byte rows with it behind them. So 0x45 takes the short form, 0x3F and 0x60 the
  // long one.
  const bool four = chip >= 0x40 && chip < 0x60;
  const size_t size = four ? 4 : 6;
  size_t n = 0;
  for (const Row& r : rows) {
    uint8_t* at = b.data() + n * size;
    at[0] = 0;
    if (four) {
      at[1] = r.cell;
      at[2] = r.maker;
      at[3] = r.device;
    } else {
      at[1] = r.maker;
      at[2] = r.device;
      at[3] = r.cell;
      at[4] = 0x15;
      at[5] = 0x44;
    }
    ++n;
  }
  if (ended) {
    // The mark stands where the next row would begin: at bytes 0 and 1 with no rows, at 12 and 13
    // after two six-byte rows. The rows must leave these two bytes free, as nothing here checks
    // the block's end.
    b[n * size] = 0x55;
    b[n * size + 1] = 0xAA;
  }
  return b;
}

// `chip` must be the code the block was built with, because it decides how the rows are read.
struct OptionCase {
  const char* name;
  uint8_t code;
  uint8_t chip;
  Block block;
  bool suits;
};

TEST(FlashOptionTest, DecidesByCodeControllerAndFlashKind) {
  // Each of the other two rows differs from tsbMlc in one byte, the cell or the maker, so a
  // verdict that flips between them can be put down to that byte.
  const Row tsbMlc{0x98, 0x76, 0x04}, tsbSlc{0x98, 0x76, 0x00}, otherMlc{0xEC, 0x76, 0x04};
  // A cell byte of 0x00 means SLC for device 0x76 on 0x45, but it does not save device 0xDA on
  // 0x80: the unknown option still fails that row.
  const OptionCase cases[] = {
      {"absent option passes an MLC disk", 2, 0x45, MakeBlock(0x45, {tsbMlc}), true},
      {"absent option passes an old controller", 2, 0x20, MakeBlock(0x20, {}), true},
      {"MLC41 needs controller 0x40", 1, 0x3F, MakeBlock(0x3F, {}), false},
      {"TSB90nm needs controller 0x40", 5, 0x30, MakeBlock(0x30, {{0x98, 0xDA, 0}}), false},
      {"unknown option fails MLC", 0, 0x45, MakeBlock(0x45, {tsbMlc}), false},
      {"unknown option passes SLC", 0, 0x45, MakeBlock(0x45, {tsbSlc}), true},
      {"unknown option fails 0x75 with cell 0x24", 0, 0x45, MakeBlock(0x45, {{0x98, 0x75, 0x24}}), false},
      {"unknown option fails newer MLC", 0, 0x80, MakeBlock(0x80, {{0xEC, 0xDA, 0x00}}), false},
      {"unknown option below 0x32 looks at no row", 0, 0x31, MakeBlock(0x31, {{0xEC, 0xDA, 0x00}}), true},
      {"MLC41 fails SLC", 1, 0x45, MakeBlock(0x45, {tsbSlc}), false},
      {"MLC41 fails SLC in a later row", 1, 0x45, MakeBlock(0x45, {tsbMlc, {0x98, 0x79, 0x00}}), false},
      {"MLC41 passes MLC of any maker", 1, 0x45, MakeBlock(0x45, {otherMlc}), true},
      {"MLC42TSB fails other makers", 3, 0x45, MakeBlock(0x45, {otherMlc}), false},
      {"MLC42TSB passes Toshiba MLC", 3, 0x45, MakeBlock(0x45, {tsbMlc}), true},
      {"MLC43TSBID fails Toshiba SLC", 4, 0x45, MakeBlock(0x45, {tsbSlc}), false},
      {"MLC43TSBID passes Toshiba MLC", 4, 0x45, MakeBlock(0x45, {tsbMlc}), true},
      {"TSB90nm passes newer flash", 5, 0x80, MakeBlock(0x80, {{0x98, 0xDA, 0x00}}), true},
      {"TSB90nm passes newer SLC C1", 5, 0x61, MakeBlock(0x61, {{0x98, 0xC1, 0x00}}), true},
      {"TSB90nm passes 0x60 with DC", 5, 0x60, MakeBlock(0x60, {{0x98, 0xDC, 0x00}}), true},
      {"TSB90nm fails flash it does not know", 5, 0x80, MakeBlock(0x80, {{0x98, 0x75, 0x00}}), false},
      {"TSB90nm fails controllers 0x62-0x6F", 5, 0x65, MakeBlock(0x65, {{0x98, 0xDA, 0x00}}), false},
      {"rows after the end mark are not read", 0, 0x45, MakeBlock(0x45, {}), true},
      {"ALLTSBFLASH never fails", 6, 0x45, MakeBlock(0x45, {otherMlc}), true},
  };
  for (const OptionCase& c : cases) {
    EXPECT_EQ(FlashSuitsOption(c.code, c.chip, c.block.data()), c.suits) << c.name;
  }
  // An MLC row behind the end mark is not read.
  Block hidden = MakeBlock(0x45, {});
  // With no rows the mark fills bytes 0 and 1, so bytes 5 to 7 are the cell, maker and device of
  // the second four-byte row. Option 0 fails this very row when it is read, so a pass shows that
  // reading stopped at the mark.
  hidden[5] = 0x04;
  hidden[6] = 0x98;
  hidden[7] = 0x76;
  EXPECT_TRUE(FlashSuitsOption(0, 0x45, hidden.data()));
}

// `mb` is the total over all rows, and 0 when no row is recognised.
struct CapacityCase {
  const char* name;
  uint8_t chip;
  Block block;
  int mb;
};

TEST(FlashCapacityTest, SizeTableRowByRow) {
  // The size is the number of known rows times the size of the last known one. DA followed by DC
  // gives 2 x 512 = 1024, not 256 + 512 = 768, while the unknown device 0x11 ahead of F1 adds
  // nothing and leaves 128.
  const CapacityCase cases[] = {
      {"two DA SLC on 0x80", 0x80, MakeBlock(0x80, {{0x98, 0xDA, 0x00}, {0x98, 0xDA, 0x00}}), 512},
      {"one 76 with bit 2 clear on 0x45", 0x45, MakeBlock(0x45, {{0x98, 0x76, 0x00}}), 64},
      {"one 76 with bit 2 set on 0x45", 0x45, MakeBlock(0x45, {{0x98, 0x76, 0x04}}), 64},
      {"79 bit 2 clear", 0x45, MakeBlock(0x45, {{0x98, 0x79, 0x00}}), 128},
      {"DC with bit 2 on 0x45", 0x45, MakeBlock(0x45, {{0x98, 0xDC, 0x04}}), 512},
      {"DC without bit 2 on 0x45 is not known", 0x45, MakeBlock(0x45, {{0x98, 0xDC, 0x00}}), 0},
      {"73 of maker 0xAD", 0x45, MakeBlock(0x45, {{0xAD, 0x73, 0x00}}), 16},
      {"73 of another maker is not known", 0x45, MakeBlock(0x45, {{0x98, 0x73, 0x00}}), 0},
      {"75 with cell 0x24", 0x45, MakeBlock(0x45, {{0x98, 0x75, 0x24}}), 32},
      {"old controller DC", 0x30, MakeBlock(0x30, {{0x98, 0xDC, 0x00}}), 512},
      {"0x60 DC with bit 2", 0x60, MakeBlock(0x60, {{0x98, 0xDC, 0x04}}), 512},
      {"0x60 DA is not known", 0x60, MakeBlock(0x60, {{0x98, 0xDA, 0x00}}), 0},
      {"D3 with bits 0 and 2", 0x80, MakeBlock(0x80, {{0x98, 0xD3, 0x05}}), 1024},
      {"D3 with bit 2 only is not known", 0x80, MakeBlock(0x80, {{0x98, 0xD3, 0x04}}), 0},
      {"the last row's geometry serves every chip", 0x80,
       MakeBlock(0x80, {{0x98, 0xDA, 0x00}, {0x98, 0xDC, 0x00}}), 1024},
      {"rows it does not know are skipped", 0x80, MakeBlock(0x80, {{0x98, 0x11, 0x00}, {0x98, 0xF1, 0x04}}), 128},
  };
  for (const CapacityCase& c : cases) EXPECT_EQ(ComputeFlashCapacity(c.chip, c.block.data()), c.mb) << c.name;

  // Eight rows without an end mark all count.
  Block eight = MakeBlock(0x45, {}, false);
  // Fills bytes 0 to 31 by hand in the four-byte layout; what follows stays 0xFF, so only the row
  // limit can end the count.
  for (size_t r = 0; r < 8; ++r) {
    eight[4 * r] = 0;
    eight[4 * r + 1] = 0x00;
    eight[4 * r + 2] = 0x98;
    eight[4 * r + 3] = 0x76;
  }
  // Eight chips of 64 MB each.
  EXPECT_EQ(ComputeFlashCapacity(0x45, eight.data()), 512);
}

class PreCheckStationTest : public testing::PortCheckStation {};

TEST_F(PreCheckStationTest, ChecksTheDiskOfThePort) {
  // Two chip enables give two identification rows, hence 2 x 256 MB for device DA.
  Open("[station]\nseed = 1\n\n[disk1]\nchip = 0x80\nflash_id = 98 DA 10 15 44\nces = 2\n");
  // Must agree with the chip in the section above, since the row layout follows from the chip
  // code.
  Rec().chipCode = 0x80;
  struct Case {
    uint8_t flashOp;
    uint16_t nicknameMB;
    bool flashOk;
    bool capacityOk;
  } cases[] = {
      {2, 512, true, true},    // "tumbel": two DA chips of 256 MB
      {5, 256, true, false},   // newer flash for TSB90nm; 256 MB expected
      {0, 1024, false, false}, // an unknown option with MLC-class flash
  };
  for (const Case& c : cases) {
    // `settings` refers into the setting file the records were set up with, so a change here
    // reaches the next check without opening the disk again.
    settings.flashOpCode = c.flashOp;
    settings.nicknameCapacityMB = c.nicknameMB;
    EXPECT_EQ(CheckFlashOp(Rec()), c.flashOk) << int(c.flashOp);
    // The capacity must match exactly: the 512 MB disk fails a nickname of 256 as well as one of
    // 1024.
    EXPECT_EQ(CheckNicknameCapacity(Rec()), c.capacityOk) << c.nicknameMB;
  }
  // Nothing was written: the checks only read the identification (FF 02 and FF 03 68).
  for (const auto& e : station->TraceEntries()) {
    // Open cleared the trace after linking the record, so the entries seen here come from the
    // checks alone.
    EXPECT_NE(e.direction, flashsim::DataDirection::Out);
  }
  // Some of the checks above failed, yet the log is empty: they hand back a verdict and leave the
  // reporting to their caller.
  EXPECT_TRUE(PortLog().empty());
}

TEST_F(PreCheckStationTest, FourByteRowsOfTheOlderControllers) {
  Open("[station]\nseed = 1\n\n[disk1]\nchip = 0x45\nflash_id = EC 76 04\n");
  Rec().chipCode = 0x45;
  settings.flashOpCode = 3;  // MLC42TSB: Toshiba MLC only
  EXPECT_FALSE(CheckFlashOp(Rec()));
  settings.nicknameCapacityMB = 64;
  // The two checks are independent: maker EC fails the option above, while its one 0x76 chip still
  // counts as 64 MB.
  EXPECT_TRUE(CheckNicknameCapacity(Rec()));
}

}  // namespace
}  // namespace zql::mptool
