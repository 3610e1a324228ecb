// Exact bytes of the 0x7x/0x8x system-area formats, written out by hand from the layouts.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "engines/system_area_7x8x.h"

namespace zql::engines::sa78 {
namespace {

constexpr uint8_t F = 0xFF;

// ---- DPLL, timing byte, option bytes ----

TEST(TimingByte, FromTheDpllByte) {
  struct Case {
    uint8_t d;
    uint8_t expected;
  };
  // U = ((d >> 4) + (d & 15)) / 2 + 1, V = U / 2 - 1, ((U - V - 2) & 15) | (V << 4)
  const Case cases[] = {{0x24, 0x11}, {0x36, 0x12}, {0x19, 0x22}, {0x12, 0x00}, {0xFF, 0x77}, {0x06, 0x11}, {0x00, 0xF0}};
  // 0x24 gives U = 6 / 2 + 1 = 4 and V = 1, so 1 | 0x10 = 0x11. 0x00 gives U = 1 and V = -1: the
  // low half is 0, and the shifted -1 cut to a byte leaves 0xF0. V must therefore be allowed to go
  // below zero or wrap, not be held at 0.
  for (const Case& c : cases) EXPECT_EQ(TimingByte(c.d), c.expected) << int(c.d);
}

struct DpllCase {
  const char* name;
  SysbootColumn column;
  uint32_t ces;
  settings::PreFormatOptions options;
  Dpll78 expected;
};

settings::PreFormatOptions Options(uint16_t id1, uint8_t id2, uint32_t id3, uint8_t id4, uint8_t id5) {
  settings::PreFormatOptions o;
  o.ID1 = id1;
  o.ID2 = id2;
  o.ID3 = id3;
  o.ID4 = id4;
  o.ID5 = id5;
  return o;
}

settings::PreFormatOptions WithCeStep(settings::PreFormatOptions o, uint8_t id6, uint16_t id7, uint8_t id8, uint32_t id9,
                                      uint8_t id10, uint8_t id11) {
  o.ID6 = id6;
  o.ID7 = id7;
  o.ID8 = id8;
  o.ID9 = id9;
  o.ID10 = id10;
  o.ID11 = id11;
  return o;
}

TEST(Dpll, ValuesByColumnAndCeCount) {
  using C = SysbootColumn;
  const auto base = Options(0x100, 0x20, 0x0001, 2, 1);
  // ID6 = 2 is the CE count from which the step values take over, so one CE keeps the base. C992
  // then takes its enable byte from ID9, while C9915 keeps the ID3 byte and sets logEnable. In the
  // last case ID7 = 66 is replaced by 360 and 36 just as ID1 is, and the zeros in ID10 and ID11
  // leave ID4 and ID5 in force.
  const auto stepped = WithCeStep(base, 2, 0x150, 0x33, 0x0005, 4, 8);
  // ID1 = 66 becomes word 360 and byte 36 in C9915 and C9934, while C9933 keeps 66 and ID2. ID4 =
  // 0xFF makes byte 40 automatic: in C9915 5 for one CE and 6 for three, in C9933 7 even for one.
  // ID3 = 0xFFFF gives 0xFF in C9915 and C9933 but 0 in C9934.
  const DpllCase cases[] = {
      // word, byte, enable byte, byte 40, byte 41, logged
      {"Word66Replaced", C::C9915, 1, Options(66, 0x10, 0xFFFF, 0xFF, 3), {360, 36, 0xFF, 5, 3, false}},
      {"Id3NoneCountsAsZero", C::C9934, 4, Options(66, 0x10, 0xFFFF, 0xFF, 3), {360, 36, 0, 7, 3, false}},
      {"Word66KeptAndTiming7", C::C9933, 1, Options(66, 0x10, 0xFFFF, 0xFF, 3), {66, 0x10, 0xFF, 7, 3, false}},
      {"AutoTimingTwoOrThreeCes", C::C9915, 3, Options(0x100, 0x20, 0, 0xFF, 1), {0x100, 0x20, 0, 6, 1, false}},
      {"CeStepWithoutId9", C::C9915, 2, stepped, {0x150, 0x33, 0x01, 4, 8, true}},
      {"CeStepWithId9", C::C992, 2, stepped, {0x150, 0x33, 0x05, 4, 8, false}},
      {"CeStepNotReached", C::C992, 1, stepped, {0x100, 0x20, 0x01, 2, 1, false}},
      {"ReplacedWord66", C::C9934, 2, WithCeStep(base, 2, 66, 0, 0, 0, 0), {360, 36, 0x01, 2, 1, true}},
  };
  for (const DpllCase& c : cases) {
    const Dpll78 d = ComputeDpll78(c.column, c.options, c.ces);
    EXPECT_EQ(d.word, c.expected.word) << c.name;
    EXPECT_EQ(d.byte, c.expected.byte) << c.name;
    EXPECT_EQ(d.enableByte, c.expected.enableByte) << c.name;
    EXPECT_EQ(d.ceTiming, c.expected.ceTiming) << c.name;
    EXPECT_EQ(d.byte41, c.expected.byte41) << c.name;
    EXPECT_EQ(d.logEnable, c.expected.logEnable) << c.name;
  }
}

TEST(OptionByteB, ModeCeCountAndFlags) {
  using C = SysbootColumn;
  struct Case {
    C column;
    bool parallel;
    uint8_t mode;
    uint32_t ces;
    bool abl;
    bool id13;
    uint32_t id14;
    uint8_t enable;
    uint8_t expected;
  };
  // In mode 0 bits 2-3 follow the CE count: in C9915 2 gives 01, 3 gives 10 and 5 gives 11, while
  // C9933 gives 10 for 5, or 11 when parallel. Mode 1 gives 01 even with 8 CEs, and mode 3 gives
  // 11 even with one. The ABL flag clears bit 7, ID13 sets bit 0, and the enable byte 0x12 sets
  // bit 5 in C9933.
  const Case cases[] = {
      {C::C9915, false, 0, 2, false, false, 0, 0x12, 0x94},  // no bit 5 in this column
      {C::C9915, false, 0, 3, false, false, 0, 0, 0x98},
      {C::C9915, false, 0, 5, false, false, 0, 0, 0x9C},
      {C::C9933, false, 0, 5, false, false, 0, 0x12, 0xB8},
      {C::C9933, true, 0, 5, false, false, 0, 0, 0x9C},
      {C::C992, false, 0, 8, false, false, 0, 0, 0x98},
      {C::C9934, false, 1, 8, true, true, 0, 0, 0x15},
      {C::C9934, false, 3, 1, false, false, 2, 0, 0x9C},  // only bit 0 of ID14 counts here
      {C::C9915, false, 4, 1, true, false, 2, 0, 0x12},
  };
  for (const Case& c : cases) {
    SysbootInputs in;
    in.column = c.column;
    in.parallel = c.parallel;
    in.id0Mode = c.mode;
    in.ces = c.ces;
    in.toshibaAbl = c.abl;
    in.id13 = c.id13;
    in.id14 = c.id14;
    in.dpll.enableByte = c.enable;
    EXPECT_EQ(OptionByteB(in), c.expected) << int(c.column) << " mode " << int(c.mode) << " ces " << c.ces;
  }
}

TEST(OptionByteC, FeatureFlagsByColumn) {
  using C = SysbootColumn;
  struct Case {
    C column;
    bool parallel;
    uint8_t id23;
    bool extended, bit4, bit5, cacheOff, multiPlane;
    uint8_t expected;
  };
  // Options clear bits of 0xFF. In C9915, C9934 and C9913 multi-plane clears bit 5 and cacheOff
  // bit 4, so both together give 0xCF. ID23 = 0 clears bit 6 in C9915 and C9934 but not in C9933
  // or C9913. C992 stays 0xFF even with all five flags set.
  const Case cases[] = {
      {C::C9915, false, 0, false, false, false, false, false, 0xBF},
      {C::C9915, false, 1, false, false, false, true, true, 0xCF},
      {C::C9934, false, 0, true, true, true, true, true, 0x01},
      {C::C9934, true, 1, false, false, false, false, false, 0xFF},
      {C::C9934, true, 0, true, false, true, true, false, 0xA5},
      {C::C9933, false, 1, true, true, true, false, false, 0xF1},
      {C::C9933, false, 0, false, false, false, false, false, 0xFF},
      {C::C992, false, 0, true, true, true, true, true, 0xFF},
      {C::C9913, false, 1, false, false, false, false, false, 0xFF},
      {C::C9913, false, 0, false, false, false, true, true, 0xCF},
  };
  for (const Case& c : cases) {
    SysbootInputs in;
    in.column = c.column;
    in.parallel = c.parallel;
    in.id23 = c.id23;
    in.extendedBlocks = c.extended;
    in.optionBit4 = c.bit4;
    in.optionBit5 = c.bit5;
    in.cacheProgramOff = c.cacheOff;
    in.multiPlane = c.multiPlane;
    EXPECT_EQ(OptionByteC(in), c.expected) << int(c.column) << " parallel " << c.parallel;
  }
}

// ---- SYSBOOT record ----

SysbootInputs CommonInputs(SysbootColumn column, uint8_t chipCode) {
  // ID1 = 66 makes the DPLL word differ by column, 360 or 66. ID2 = 0x24 is also 36, so the DPLL
  // byte and the timing byte 0x11 come out the same either way.
  settings::PreFormatOptions o = Options(66, 0x24, 0x0012, 0xFF, 9);
  SysbootInputs in;
  in.column = column;
  in.chipCode = chipCode;
  in.capacitySectors = 0x0001F400;
  in.reservedBlock = 0x0123;
  in.globalDirc = true;
  in.id26 = 3;
  in.tables = 2;
  // Bytes 22-23 take this value in C9915 and C9934. The other columns store the low byte of
  // dataBlocks / 2 instead: 500 = 0x1F4 leaves 0xF4. Because the two inputs disagree, a mix-up
  // would show.
  in.lastTablePairs = 0x0100;
  in.dataBlocks = 1000;
  in.extendedAreaBlocks = {0x0FF0, 0x0FF1};
  in.ramCeCountByte = 1;
  in.ramByte400 = 0x5C;
  in.ces = 2;
  // The result depends on in.ces, so the CE count has to be set before this call.
  in.dpll = ComputeDpll78(column, o, in.ces);
  in.infoBlock = 0x0456;
  in.id13 = true;
  in.id14 = 1;
  in.pagesPerBlock = 64;
  in.clusterAlignment = 0x20;
  in.spareListBlock = 0x0789;
  in.id23 = 1;
  in.extendedBlocks = true;
  in.optionBit5 = true;
  in.multiPlane = true;
  // 0 differs from the 0xFF of an unwritten byte, so byte 51 shows whether a column stores the
  // value at all.
  in.interleaveValue = 0;
  return in;
}

TEST(SysbootRecord, ColumnC9915) {
  const SysbootRecord expected = {
      0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0, 0x00, 0x01, 0xF4, 0x00, 0x01, 0x23, F, F,  //
      F, F, F, F, 0, 2, 0x01, 0x00, F, F, F, F, F, F, 1, 0x5C,                        //
      0x68, 0x11, 0x04, 0x56, 0x07, 0xE0, 1, 1, 6, 9, 0, 0x81, 0x97, 0x24, 0x07, 0x89,  //
      0x01, F, 0xDF, 0, F, F, F, F, F, F, F, F, F, F, F, F};
  // The word 360 = 0x168 is split, low byte 0x68 at 32 and high byte 0x01 at 48. Byte 40 is the
  // automatic 6 for two CEs. This column leaves out the extended area blocks, so bytes 24-27 stay
  // 0xFF.
  EXPECT_EQ(EncodeSysbootRecord(CommonInputs(SysbootColumn::C9915, 0x81)), expected);
}

TEST(SysbootRecord, ColumnC9934) {
  // Chip code 0x8A of the single-bus class: byte 16 carries ID26; GLOBAL DIRC marks byte 14.
  const SysbootRecord expected = {
      0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0, 0x00, 0x01, 0xF4, 0x00, 0x01, 0x23, 0xFE, F,        //
      3, F, F, F, 0, 2, 0x01, 0x00, 0x0F, 0xF0, 0x0F, 0xF1, F, F, 1, 0x5C,                    //
      0x68, 0x11, 0x04, 0x56, 0x03, 0xE0, 1, 1, 6, 9, 0, 0x8A, 0xB7, 0x24, 0x07, 0x89,        //
      0x01, F, 0x55, 0, F, F, F, F, F, F, F, F, F, F, F, F};
  EXPECT_EQ(EncodeSysbootRecord(CommonInputs(SysbootColumn::C9934, 0x8A)), expected);
  SysbootInputs twin = CommonInputs(SysbootColumn::C9934, 0x8A);
  // A parallel class drops ID26 from byte 16 and keeps bit 7 of option byte C set, which turns
  // 0x55 into 0xD5.
  twin.parallel = true;
  const SysbootRecord r = EncodeSysbootRecord(twin);
  EXPECT_EQ(r[16], F);
  EXPECT_EQ(r[50], 0xD5);
}

TEST(SysbootRecord, ColumnC9933) {
  const SysbootRecord expected = {
      0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0, 0x00, 0x01, 0xF4, 0x00, 0x01, 0x23, F, F,         //
      F, F, F, F, 0, 2, 0x00, 0xF4, 0x0F, 0xF0, 0x0F, 0xF1, F, F, 1, 0x5C,                  //
      0x42, 0x11, 0x04, 0x56, 0x03, 0xE0, 0, 1, 7, 9, 0, 0x76, 0xB7, 0x24, 0x07, 0x89,      //
      F, F, 0xF5, 0, F, F, F, F, F, F, F, F, F, F, F, F};
  // The word 66 = 0x42 is stored in byte 32 alone, and byte 48 stays 0xFF. Bytes 36-37 match 64
  // pages x 16 less the alignment of 32, 992 = 0x03E0; with 32 per page the same sum is 2016 =
  // 0x07E0.
  EXPECT_EQ(EncodeSysbootRecord(CommonInputs(SysbootColumn::C9933, 0x76)), expected);
  // Chip code 0x74 counts 32 per page in bytes 36-37.
  const SysbootRecord r = EncodeSysbootRecord(CommonInputs(SysbootColumn::C9933, 0x74));
  EXPECT_EQ(r[36], 0x07);
  EXPECT_EQ(r[37], 0xE0);
}

TEST(SysbootRecord, ColumnC992) {
  const SysbootRecord expected = {
      0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0, 0x00, 0x01, 0xF4, 0x00, 0x01, 0x23, F, F,  //
      F, F, F, F, 0, 2, 0x00, 0xF4, F, F, F, F, F, F, 1, 0x5C,                        //
      0x42, 0x11, 0x04, 0x56, 0x07, 0xE0, 0, 1, 7, 9, 0, 0x72, 0xB7, 0x24, 0x07, 0x89,  //
      F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F};
  // Chip code 0x77 is recorded as 0x72 in byte 43, while 0x71 below is stored as given.
  EXPECT_EQ(EncodeSysbootRecord(CommonInputs(SysbootColumn::C992, 0x77)), expected);
  SysbootInputs abl = CommonInputs(SysbootColumn::C992, 0x71);
  abl.toshibaAbl = true;
  const SysbootRecord r = EncodeSysbootRecord(abl);
  EXPECT_EQ(r[43], 0x71);
  EXPECT_EQ(r[51], 0);  // the interleave value only with the ABL flag
  EXPECT_EQ(r[44], 0x37);
}

TEST(SysbootRecord, ColumnC9913) {
  // The C9933 layout; 32 per page in bytes 36-37 and option byte C of its own: 0xCE with the
  // program option, 0x10 with cache programming on.
  SysbootInputs in = CommonInputs(SysbootColumn::C9913, 0x75);
  // The program option clears bit 0 of option byte C and multi-plane clears bit 5, so 0xFF becomes
  // 0xDE.
  in.programOption = true;
  const SysbootRecord expected = {
      0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0, 0x00, 0x01, 0xF4, 0x00, 0x01, 0x23, F, F,         //
      F, F, F, F, 0, 2, 0x00, 0xF4, 0x0F, 0xF0, 0x0F, 0xF1, F, F, 1, 0x5C,                  //
      0x42, 0x11, 0x04, 0x56, 0x07, 0xE0, 0, 1, 7, 9, 0, 0x75, 0xB7, 0x24, 0x07, 0x89,      //
      F, F, 0xDE, 0, F, F, F, F, F, F, F, F, F, F, F, F};
  EXPECT_EQ(EncodeSysbootRecord(in), expected);
}

TEST(SysbootRecord, NoFatBlocksAndFullLastTable) {
  SysbootInputs in = CommonInputs(SysbootColumn::C9933, 0x76);
  in.id13 = false;
  in.dataBlocks = 1024;
  const SysbootRecord r = EncodeSysbootRecord(in);
  EXPECT_EQ(r[36], 0);
  EXPECT_EQ(r[37], 0);
  EXPECT_EQ(r[23], 0);  // 512 pairs keep only their low byte
}

TEST(SysbootPage, EightCopiesAndTheBootTag) {
  SysbootRecord rec{};
  // Values i + 1 tell the positions apart: index 5 reads 6 in each copy, and byte 511, the end of
  // the eighth copy, reads 64.
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i + 1);
  for (bool zero : {false, true}) {
    const PageBuffer p = EncodeSysbootPage(rec, zero);
    for (size_t c = 0; c < 8; ++c) EXPECT_EQ(p[c * 64 + 5], 6) << c;
    EXPECT_EQ(p[511], 64);
    // The data after the copies stays 0xFF in both runs; on this page the flag shows only in the
    // spare bytes after the tag.
    EXPECT_EQ(p[512], F);
    EXPECT_EQ(p[2047], F);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 2048, p.begin() + 2054), (std::vector<uint8_t>{0x80, 0, 0, 0, 0x80, 0xF0}));
    EXPECT_EQ(p[2054], zero ? 0 : F);
  }
}

// ---- tags and pages ----

std::vector<uint8_t> Bytes(const PageBuffer& p, size_t at, size_t n) { return {p.begin() + at, p.begin() + at + n}; }

TEST(SpareTags, FourAreasAndTheFill) {
  EXPECT_EQ(DataBlockTag(0x0102), (SpareTag{0x01, 0x02, 0xFF, 0x00, 0xFC, 0xF0}));
  EXPECT_EQ(DataBlockTag(0), (SpareTag{0, 0, 0xFF, 0, 0xFF, 0xF0}));
  EXPECT_EQ(FatBlockTag(5), (SpareTag{5, 0, 0, 0, 5, 0xF0}));
  const PageBuffer p = EncodeFatTablePage(false);
  for (size_t area : {0x800, 0x810, 0x820, 0x830}) {
    EXPECT_EQ(Bytes(p, area, 6), (std::vector<uint8_t>{0xFF, 1, 0xFF, 1, 0, 0xF0})) << area;
    EXPECT_EQ(p[area + 6], F);
  }
  EXPECT_EQ(p[0], F);
  EXPECT_EQ(p[2559], F);
  // With zero fill a FAT page keeps 0xFF in its data and zeroes only spare bytes outside the tags.
  // The info page differs: its data after the list is zeroed too.
  const PageBuffer z = EncodeFatBlockPage(3, true);
  EXPECT_EQ(Bytes(z, 0x830, 7), (std::vector<uint8_t>{3, 0, 0, 0, 3, 0xF0, 0}));
  EXPECT_EQ(z[2047], F);
  EXPECT_EQ(z[2559], 0);
}

TEST(ZeroFill, ByClass) {
  EXPECT_TRUE(ZeroFilledPages(EngineClass::C992m));
  EXPECT_TRUE(ZeroFilledPages(EngineClass::C992mP));
  EXPECT_TRUE(ZeroFilledPages(EngineClass::C9933B));
  EXPECT_TRUE(ZeroFilledPages(EngineClass::C9933Bp));
  EXPECT_FALSE(ZeroFilledPages(EngineClass::C9915Byte));
  EXPECT_FALSE(ZeroFilledPages(EngineClass::C9934ParallelByte));
}

TEST(InfoPage, TableBlocksThenFill) {
  const std::vector<uint16_t> tables = {0x0102, 0x0304};
  const PageBuffer p = EncodeInfoPage(tables, false);
  EXPECT_EQ(Bytes(p, 0, 5), (std::vector<uint8_t>{1, 2, 3, 4, F}));
  EXPECT_EQ(Bytes(p, 2048, 7), (std::vector<uint8_t>{0x40, 0, 0, 0, 0x40, 0xF0, F}));
  const PageBuffer z = EncodeInfoPage(tables, true);
  EXPECT_EQ(z[4], 0);
  EXPECT_EQ(z[2047], 0);
  EXPECT_EQ(z[2054], 0);
  const std::vector<uint16_t> dirc = {0x0A0B, 0x0C0D};
  // The optional list starts at byte 512 although the table list ends at byte 3; the bytes between
  // keep the fill.
  const PageBuffer d = EncodeInfoPage(tables, false, dirc);
  EXPECT_EQ(Bytes(d, 510, 7), (std::vector<uint8_t>{F, F, 0x0A, 0x0B, 0x0C, 0x0D, F}));
}

TEST(WTablePage, EntriesGapAndTrailer) {
  // Unused entries are stored as 0xFFFF, so byte 1023 is 0xFF even with zero fill. The flag
  // reaches the gap at 1024-1535 and the spare bytes, while the trailer from 1536 is the same in
  // both runs.
  std::array<uint16_t, kWTableEntries> entries;
  entries.fill(kNoBlock78);
  entries[0] = 0x0010;
  entries[1] = 0x0020;
  WTableTrailer t;
  t.headerPairs = {1, 2, 3, 4};
  t.headerBlock = 5;
  for (bool zero : {false, true}) {
    const PageBuffer p = EncodeWTablePage(entries, t, zero);
    EXPECT_EQ(Bytes(p, 0, 6), (std::vector<uint8_t>{0, 0x10, 0, 0x20, F, F}));
    EXPECT_EQ(p[1023], F);
    EXPECT_EQ(p[1024], zero ? 0 : F);
    EXPECT_EQ(p[1535], zero ? 0 : F);
    const std::vector<uint8_t> trailer = Bytes(p, 1536 + 448, 50);
    const std::vector<uint8_t> expected = {
        F, F,                                  // 448-449
        0, 1, 0, 2, 0, 3, 0, 4,                // 450-457 header pairs
        F, F, F, F, 0, F, F, 0, 0, 0, 5,       // 458-468: 462 = 0, 465-466 = 0, 467-468 header block
        F, F, F, F, F, F, F, 0, 0, F, F,       // 469-479: 476-477 = 0, 478-479 no ID14 block
        F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F,  // 480-495
        0, F};                                 // 496-497
    EXPECT_EQ(trailer, expected);
    EXPECT_EQ(p[1536 + 511], F);
    EXPECT_EQ(Bytes(p, 2048 + 16, 7), (std::vector<uint8_t>{0x10, 0, 0, 0, 0x10, 0xF0, static_cast<uint8_t>(zero ? 0 : F)}));
  }
}

TEST(SpareListPage, HeaderCopiesAndListedBlocks) {
  std::array<uint16_t, kFatCandidates> fat;
  for (size_t k = 0; k < fat.size(); ++k) fat[k] = static_cast<uint16_t>(0x0100 + k);
  const std::vector<uint16_t> listed = {0x0300, 0x0301, 0x0302};
  const PageBuffer p = EncodeSpareListPage(fat, 0x0200, listed);
  std::vector<uint8_t> header(64, 0);
  // Bytes 0-3 count the listed blocks. The list itself stands once, from byte 512, after the eight
  // header copies.
  header[3] = 3;
  for (size_t k = 0; k < 17; ++k) {
    header[12 + 2 * k] = 0x01;
    header[13 + 2 * k] = static_cast<uint8_t>(k);
  }
  header[46] = 0x02;
  for (size_t c = 0; c < 8; ++c) EXPECT_EQ(Bytes(p, c * 64, 64), header) << c;
  EXPECT_EQ(Bytes(p, 512, 8), (std::vector<uint8_t>{3, 0, 3, 1, 3, 2, 0, 0}));
  EXPECT_EQ(p[2047], 0);
  EXPECT_EQ(Bytes(p, 2048 + 32, 7), (std::vector<uint8_t>{0x20, 0, 0, 0, 0x20, 0xF0, 0}));
  EXPECT_EQ(p[2559], 0);

  // Without FAT blocks every candidate and the table are 0xFFFF.
  std::array<uint16_t, kFatCandidates> none;
  none.fill(kNoBlock78);
  const PageBuffer q = EncodeSpareListPage(none, kNoBlock78, {});
  EXPECT_EQ(Bytes(q, 0, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(Bytes(q, 12, 36), std::vector<uint8_t>(36, F));
  EXPECT_EQ(q[48], 0);
  EXPECT_EQ(q[512], 0);
}

TEST(DataBlockTags, PairsUpToTheFirstGap) {
  const std::vector<uint16_t> entries = {10, 11, 12, 13, kNoBlock78, kNoBlock78, 14, 15};
  // The limit 8 covers all entries, yet the pair 14, 15 gets no tag, because tagging stops at the
  // first missing pair. The limit counts blocks, not pairs, so 2 below yields one tag.
  const auto tags = TagWTableBlocks(entries, 8);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1].a, 12);
  EXPECT_EQ(tags[1].b, 13);
  EXPECT_EQ(tags[1].pairIndex, 1);
  EXPECT_EQ(TagWTableBlocks(entries, 2).size(), 1u);

  const PageBuffer page = EncodeDataBlockTagPage(1, false);
  EXPECT_EQ(Bytes(page, 0x810, 7), (std::vector<uint8_t>{0, 1, 0xFF, 0, 0xFE, 0xF0, F}));
  EXPECT_EQ(page[0], F);
  // Both lanes of a pair write: lane A at the even offsets, lane B at the odd ones.
  const PagePairBuffer pair = EncodeLaneTagPagePair(1, true);
  // Byte n of a lane's page is at 2n for lane A and 2n + 1 for lane B. The spare area therefore
  // begins at 2 x 2048 = 4096, and these 14 bytes are seven from each lane.
  const std::vector<uint8_t> spare(pair.begin() + 4096, pair.begin() + 4110);
  EXPECT_EQ(spare, (std::vector<uint8_t>{0, 0, 1, 1, 0xFF, 0xFF, 0, 0, 0xFE, 0xFE, 0xF0, 0xF0, 0, 0}));
  EXPECT_EQ(pair[2 * (2048 + 0x30) + 1], 0);   // t0 of the fourth area, lane B
  EXPECT_EQ(pair[2 * (2048 + 0x31) + 1], 1);   // t1
  EXPECT_EQ(pair[0], F);
  EXPECT_EQ(pair[4607], 0);
}

TEST(PageMap, ChoicesInOrder) {
  // The first flag that is set wins, so all three together still give this map. After 0 and 1 it
  // takes two pages and skips two: entry 2m + r is 4m - 2 + r, and entry 63 is 4 x 31 - 2 + 1 =
  // 123.
  const PageMap i2 = ChoosePageMap78({true, true, true});
  EXPECT_EQ(std::vector<uint8_t>(i2.begin(), i2.begin() + 6), (std::vector<uint8_t>{0, 1, 2, 3, 6, 7}));
  EXPECT_EQ(i2[63], 123);
  // Here entry 2m + r is 4m + 2 + r, so entry 63 is 4 x 31 + 3 = 127. The next map, 2k + 1, also
  // ends at 127; the first entries tell the two apart.
  const PageMap abl = ChoosePageMap78({false, true, true});
  EXPECT_EQ(std::vector<uint8_t>(abl.begin(), abl.begin() + 4), (std::vector<uint8_t>{2, 3, 6, 7}));
  EXPECT_EQ(abl[63], 127);
  const PageMap plane = ChoosePageMap78({false, false, true});
  EXPECT_EQ(std::vector<uint8_t>(plane.begin(), plane.begin() + 3), (std::vector<uint8_t>{1, 3, 5}));
  EXPECT_EQ(plane[63], 127);
  const PageMap plain = ChoosePageMap78({});
  EXPECT_EQ(plain[0], 0);
  EXPECT_EQ(plain[63], 63);

  // The page stores the chosen map itself, one byte per entry, so its 64 entries end at byte 63
  // and the fill starts at 64.
  const PageBuffer p = EncodeBootPage1(abl, false);
  EXPECT_EQ(Bytes(p, 0, 3), (std::vector<uint8_t>{2, 3, 6}));
  EXPECT_EQ(p[63], 127);
  EXPECT_EQ(p[64], F);
  EXPECT_EQ(Bytes(p, 2048, 6), (std::vector<uint8_t>{0x80, 0, 0, 0, 0x80, 0xF0}));
}

}  // namespace
}  // namespace zql::engines::sa78
