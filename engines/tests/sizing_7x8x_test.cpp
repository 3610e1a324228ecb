// The flash-type table and the card sizing of the 0x7x/0x8x classes, with numbers worked out by
// hand from the budget and allowance rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/sizing_7x8x.h"

namespace zql::engines {
namespace {

using EC = EngineClass;

// Compares the six geometry fields one by one and yields a single bool, so a mismatch does not say
// which field differs. A field added to FlashType78 has to be added here too, or the table test
// will not notice a wrong value in it.
bool Same(const FlashType78& a, const FlashType78& b) {
  return a.blocksPerCe == b.blocksPerCe && a.zoneSize == b.zoneSize && a.pagesPerBlock == b.pagesPerBlock &&
         a.planeOption == b.planeOption && a.extendedPerCe == b.extendedPerCe && a.extendedPerZone == b.extendedPerZone;
}

// Checks that the result depends on the whole combination of inputs, not on the type alone. For
// C9915Byte type 9 the ID byte moves just the second figure (0x50 gives 2048, 0x60 gives 4096,
// 0x8F gives 1024), while C992m type 9 with 0x60 expects 2048.
TEST(FlashType78, GeometryByClassTypeAndIdByte) {
  struct Case {
    EC cls;
    uint8_t type;
    uint8_t fifth;
    bool abl1Gbit;
    FlashType78 expected;
  };
  // Rows expecting {} are class and type pairs without a geometry: type 12 has one under C9915Byte
  // but none under C992m. The two type 10 rows differ only in abl1Gbit, which trades 1024 and 64
  // for 512 and 128, the same product of 65536.
  const Case cases[] = {
      {EC::C9915Byte, 9, 0x50, false, {2048, 2048, 128, true, 0, 0}},
      {EC::C9915Byte, 9, 0x60, false, {2048, 4096, 128, true, 0, 0}},
      {EC::C9915Byte, 9, 0x8F, false, {2048, 1024, 128, true, 0, 0}},
      {EC::C9915Byte, 10, 0, true, {1024, 1024, 64, true, 0, 0}},
      {EC::C9915Byte, 10, 0, false, {512, 512, 128, true, 0, 0}},
      {EC::C9915Byte, 12, 0, false, {8192, 4096, 64, false, 0, 0}},
      {EC::C9915ParallelByte, 8, 0, false, {4096, 4096, 64, false, 0, 0}},
      {EC::C9934Byte, 12, 0, false, {8192, 4096, 64, false, 128, 64}},
      {EC::C9933Bp, 13, 0x50, false, {4096, 2048, 128, true, 64, 64}},
      {EC::C9934ParallelByte, 15, 0x60, false, {8192, 4096, 128, true, 128, 64}},
      {EC::C992m, 9, 0x60, false, {2048, 2048, 128, true, 0, 0}},
      {EC::C992mP, 11, 0x50, false, {1024, 1024, 128, true, 0, 0}},
      {EC::C992m, 13, 0x60, false, {4096, 2048, 128, true, 0, 0}},
      {EC::C992m, 12, 0, false, {}},
      {EC::C992mP, 15, 0, false, {}},
      {EC::C9913A, 8, 0, false, {4096, 4096, 64, false, 0, 0}},
      {EC::C9934Byte, 14, 0, false, {}},
      {EC::C9915Byte, 5, 0, false, {}},
  };
  for (const Case& c : cases) {
    // The class, type and ID byte are printed because several rows share a class, and the bool
    // from Same names none of them.
    EXPECT_TRUE(Same(FlashTypeOf78(c.cls, c.type, c.fifth, c.abl1Gbit), c.expected))
        << EngineClassName(c.cls) << " type " << int(c.type) << " id " << int(c.fifth);
  }
}

// Builds the baseline that the cases then alter. bad must not exceed total, since the unsigned
// subtraction would wrap. With 64 pages a block holds 64 x 4 = 256 sectors, the factor behind the
// sector counts in the expected log lines.
SizingInputs Inputs(EC cls, uint32_t total, uint32_t bad) {
  SizingInputs in;
  in.engineClass = cls;
  in.chipCode = 0x82;
  in.totalBlocks = total;
  in.goodBlocks = total - bad;
  in.pagesPerBlock = 64;
  return in;
}

// In the worked sums the multiplier is the number of 512-block units in the total, rounded up:
// 2048 blocks give 4, and 2100 give 5. ID20 is added to the budget as it stands, as in the final +
// 3 of the C992m row.
TEST(ReservedBlocks78, BudgetByClass) {
  struct Case {
    EC cls;
    uint8_t chip;
    uint32_t total, id13, id14, id17, id20;
    bool bit5;
    uint32_t expected;
  };
  const Case cases[] = {
      {EC::C9915Byte, 0x81, 2048, 1, 0, 0, 0, false, 47},          // 23 + 4 x 6
      {EC::C9915ParallelByte, 0x81, 4096, 0, 1, 0, 0, false, 90},  // 10 + 8 x 10
      {EC::C992m, 0x70, 2048, 1, 1, 0, 3, false, 68},              // 25 + 4 + 36 + 3
      {EC::C992mP, 0x71, 2048, 0, 1, 0, 0, false, 74},             // 10 + 8 + 56
      {EC::C9933B, 0x74, 2100, 0, 0, 0, 0, true, 37},              // 5 + 5 x 6 + 2
      {EC::C9933Bp, 0x74, 2048, 1, 0, 0, 0, false, 110},           // 78 + 4 x 8
      {EC::C9934Byte, 0x83, 4096, 0, 0, 0, 0, false, 65},          // 23 + 8 - 18 + 4 + 8 x 6
      {EC::C9934Byte, 0x88, 8192, 1, 255, 1, 0, false, 135},       // 23 + 16 x 6 + 16 (ID14 255 reads 2)
      {EC::C9934Byte, 0x88, 4096, 1, 2, 0, 0, false, 87},          // 31 + 8 x 6 + 8
      {EC::C9934ParallelByte, 0x88, 2048, 0, 2, 0, 0, false, 50},  // 10 + 4 x 10 (ID14 reads 1)
      {EC::C9913A, 0x75, 1024, 0, 1, 0, 2, false, 29},             // 13 + 2 x 7 + 2
      {EC::C9913AP, 0x75, 1024, 1, 0, 0, 0, false, 94},            // 78 + 2 x 8
  };
  for (const Case& c : cases) {
    SizingInputs in = Inputs(c.cls, c.total, 0);
    in.chipCode = c.chip;
    in.options.ID13 = c.id13;
    in.options.ID14 = c.id14;
    in.options.ID17 = c.id17;
    in.options.ID20 = c.id20;
    in.optionBit5 = c.bit5;
    EXPECT_EQ(ReservedBlocks78(in), c.expected) << EngineClassName(c.cls) << " total " << c.total;
  }
}

// One sizing run with its expected outcome. The name also becomes the test-name suffix, so it must
// be unique and keep to letters and digits. A result of 0 means the card was sized; refused cases
// expect 8, and their dataBlocks is a filler that is not compared.
struct SizingCase {
  const char* name;
  SizingInputs in;
  uint8_t result;
  uint32_t dataBlocks;
  std::vector<std::string> log;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SizingCase. Without it a failing case would be shown as a raw byte dump.
void PrintTo(const SizingCase& c, std::ostream* os) { *os << c.name; }

// Works on its own copy and returns it, so a case can be written as one expression. The parameter
// is a plain function pointer, so the lambdas passed in cannot capture anything.
SizingInputs With(SizingInputs in, void (*f)(SizingInputs&)) {
  f(in);
  return in;
}

class CardSizingCases : public ::testing::TestWithParam<SizingCase> {};

TEST_P(CardSizingCases, DataBlocksAndLogLines) {
  const SizingCase& c = GetParam();
  const CardSizing s = SizeCard78(c.in);
  EXPECT_EQ(s.resultCode, c.result);
  // The log is compared whole: text, order and line endings all count, and a case listing no lines
  // requires an empty log.
  EXPECT_EQ(s.log, c.log);
  // A refused card has no meaningful size, so blocks and sectors are checked only on success. For
  // 982 data blocks of 64 pages the capacity is 982 x 64 x 4 = 251392 sectors.
  if (c.result == 0) {
    EXPECT_EQ(s.dataBlocks, c.dataBlocks);
    EXPECT_EQ(s.capacitySectors, c.dataBlocks * c.in.pagesPerBlock * 4);
  }
}

// Unless ID19 fixes the size, data blocks are total minus allowance minus reserve, rounded down to
// even. The logged figure is signed and taken before rounding: 1024 - 1001 - 25 appears as -2. The
// wording of a refusal depends on the class, as the two ID19 = 1000 cases show.
INSTANTIATE_TEST_SUITE_P(
    Cases, CardSizingCases,
    ::testing::Values(
        // R = 5 + 2 x 6 = 17; D = 1024 - 24 - 17 = 983, made even.
        SizingCase{"RealBadCount", Inputs(EC::C9915Byte, 1024, 24), 0, 982, {}},
        SizingCase{"Id18BelowBadCount",
                   With(Inputs(EC::C9915Byte, 1024, 24), [](SizingInputs& i) { i.options.ID18 = 10; }),
                   8, 0, {"\t=>Max. Bad Block Allowed=10(24)\r\n", "\t### Error: Too many bad block.\r\n"}},
        // Toshiba flash of interleave code 2 with 2048 blocks: the allowance is 80, not the 30 bad.
        SizingCase{"ToshibaAllowance",
                   With(Inputs(EC::C9933B, 2048, 30),
                        [](SizingInputs& i) {
                          // Here the reserve is 5 + 4 x 6 = 29, so 2048 - 80 - 29 = 1939 is logged
                          // and 1938 is returned.
                          i.toshiba = true;
                          i.interleaveCode = 2;
                        }),
                   0, 1938, {"\tMax. Bad Block Allowed = 80(29)\r\n", "\tData block = 1939 / 29 / 2048\r\n"}},
        SizingCase{"AllowanceIsTheBadCount", Inputs(EC::C9933Bp, 2048, 30), 0, 2048 - 30 - 74,  // R = 42 + 4 x 8
                   {"\tMax. Bad Block Allowed = 30(29)\r\n"}},
        SizingCase{"MaxCardSize",
                   With(Inputs(EC::C9934Byte, 1024, 5), [](SizingInputs& i) { i.options.ID17 = 1; }),
                   0, 1024 - 5 - 17, {"\t=>Max Card Size Enable, Bad Block Allowed=5(5)\r\n", "\tData block = 1002 / 17 / 1024\r\n"}},
        // Allowance and reserve past the total: refused, never wrapped into a huge card.
        SizingCase{"NothingLeft",
                   With(Inputs(EC::C9934Byte, 1024, 5), [](SizingInputs& i) { i.options.ID18 = 1001; }),
                   8, 0,
                   {"\tMax. Bad Block Allowed = 1001(4)\r\n", "\tData block = -2 / 25 / 1024\r\n",
                    "### Error: Too many bad block.\r\n"}},
        SizingCase{"FixedSizeTooLarge",
                   With(Inputs(EC::C9915Byte, 1024, 24), [](SizingInputs& i) { i.options.ID19 = 1000; }),
                   8, 0, {"\t=>Fixed Card Size Enable, override to  256000 sectors\r\n", "\t### Error: ID19 setting too large.\r\n"}},
        SizingCase{"FixedSizeTooLargeC992m",
                   With(Inputs(EC::C992m, 1024, 24), [](SizingInputs& i) { i.options.ID19 = 1000; }),
                   8, 0, {"\t=>Fixed Card Size Enable, override to  256000 sectors\r\n", "\t### Error: Too many bad block.\r\n"}},
        SizingCase{"NegativeFixedSize",
                   With(Inputs(EC::C992m, 1024, 24), [](SizingInputs& i) { i.options.ID19 = -4; }),
                   8, 0, {"\t=>Fixed Card Size Enable, override to  -1024 sectors\r\n", "\t### Error: ID19 setting too large.\r\n"}},
        SizingCase{"FixedSizeMadeEven",
                   With(Inputs(EC::C9915Byte, 1024, 24),
                        [](SizingInputs& i) {
                          // 501 blocks are logged as 501 x 256 = 128256 sectors, before the size
                          // is made even at 500. ID20 raises the reserve from 17 to 20, which
                          // leaves 980 blocks, so the fixed size still fits.
                          i.options.ID19 = 501;
                          i.options.ID20 = 3;
                        }),
                   0, 500, {"\t=>Extra reserved block = 3\r\n", "\t=>Fixed Card Size Enable, override to  128256 sectors\r\n"}},
        SizingCase{"C9913AToshibaDefault",
                   With(Inputs(EC::C9913A, 1024, 24), [](SizingInputs& i) { i.toshiba = true; }),
                   8, 0, {"\tMax. Bad Block Allowed = 20(24)\r\n", "### Error: Too many bad block.\r\n"}},
        // R = 13 + 2 x 6 = 25.
        SizingCase{"C9913AMaxCardSize",
                   With(Inputs(EC::C9913A, 1024, 24), [](SizingInputs& i) { i.options.ID17 = 1; }),
                   0, 1024 - 24 - 25 - 1, {"\t=>Max Card Size Enable, Bad Block Allowed=24(24)\r\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Splits a card into tables of at most 512 blocks. With ID17 set, C9915Byte expects a full 512 for
// the last table though only 2 blocks remain, while C9933B still expects 2.
TEST(WTableSizes, TablesOf512AndTheRest) {
  struct Case {
    EC cls;
    uint32_t dataBlocks;
    bool id17;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {EC::C9915Byte, 512, false, {512}},
      {EC::C9915Byte, 514, false, {512, 2}},
      {EC::C9915Byte, 514, true, {512, 512}},  // the second table ends where the pairs run out
      {EC::C9933B, 514, true, {512, 2}},
      {EC::C992mP, 1000, false, {512, 488}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> got;
    // Asks for one table after another until no block is left; a return of 0 while blocks remain
    // would keep this loop running forever.
    for (uint32_t left = c.dataBlocks; left > 0;) {
      const uint32_t n = NextWTableBlocks(c.cls, left, c.id17);
      got.push_back(n);
      // The last table may be larger than what is left, as with 512 against 2, and without the min
      // the unsigned count would wrap instead of reaching 0.
      left -= std::min(left, n);
    }
    EXPECT_EQ(got, c.expected) << EngineClassName(c.cls) << " " << c.dataBlocks;
  }
}

// The first argument counts the last table too, and the second gives that table's pairs, two
// blocks each. Two tables with 1 pair make 512 + 2 = 514 blocks, or 131584 sectors at 64 pages. A
// last table of 256 pairs equals a full one, and no tables at all must give 0.
TEST(BuiltCapacity, FullTablesAndTheLastTablesPairs) {
  EXPECT_EQ(BuiltCapacitySectors(2, 1, 64), (512u + 2u) * 64 * 4);
  EXPECT_EQ(BuiltCapacitySectors(1, 256, 128), 512u * 128 * 4);
  EXPECT_EQ(BuiltCapacitySectors(0, 0, 64), 0u);
}

}  // namespace
}  // namespace zql::engines
