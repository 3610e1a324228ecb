// The plane grouping of C871_4X and C871_5X on synthetic bitmaps. Every expected entry, unit and
// group below is worked out by hand from the grouping rules, not taken from the code.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engines/plane_groups_4x5x.h"

namespace zql::engines {
namespace {

using Cls = GroupingClass;
using Units = std::vector<uint32_t>;
using Entries = std::vector<RelinkEntry>;

struct Row {
  uint8_t r1, r2, dev;
};
// The identification block: 0xFF as read, four-byte rows from byte 0.
std::vector<uint8_t> IdBlock(std::initializer_list<Row> rows) {
  std::vector<uint8_t> block(512, 0xFF);
  size_t i = 0;
  for (const Row& r : rows) {
    block[4 * i] = 0;
    block[4 * i + 1] = r.r1;
    block[4 * i + 2] = r.r2;
    block[4 * i + 3] = r.dev;
    ++i;
  }
  return block;
}
// A 4X row of one run of 512 pairs, a 5X row of one run of 512 pairs.
constexpr Row k4xRow512{0x20, 0x98, 0x76};
constexpr Row k5xRow512{0x00, 0xEC, 0x76};

// Group g is the low nibble of byte g / 2 when g is even; bit q = plane q good.
void SetGroup(std::vector<uint8_t>& map, uint32_t group, uint8_t nibble) {
  uint8_t& b = map[group / 2];
  if (group % 2 == 0) b = static_cast<uint8_t>((b & 0xF0) | nibble);
  else b = static_cast<uint8_t>((b & 0x0F) | (nibble << 4));
}
constexpr uint8_t kP01 = 0x3, kP02 = 0x5, kP03 = 0x9, kP23 = 0xC;
constexpr uint8_t kS0 = 0x1, kS1 = 0x2, kS2 = 0x4;
constexpr uint8_t kT0 = 0xE, kT1 = 0xD, kT2 = 0xB;

Units Range(uint32_t first, uint32_t last) {
  Units u;
  for (uint32_t b = first; b <= last; ++b) u.push_back(b);
  return u;
}
Units Cat(Units a, const Units& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Units Free(const PlaneGrouping& g) { return {g.FreeUnits().begin(), g.FreeUnits().end()}; }

// 4096 blocks in one run of 512 pairs; the top byte good, so blocks 4088-4095 are set aside.
constexpr GroupingGeometry kGeo4096{4096, 64, 4096};
std::vector<uint8_t> Map4096(uint8_t fill) {
  std::vector<uint8_t> map(512, fill);
  map[511] = 0xFF;
  return map;
}
const Units kAside4096 = Range(4088, 4093);  // 4095 is the boot block, 4094 K
// Five plane-0 groups keep the stack above the refill mark, so the lists stay as paired.
void AddFiveS0(std::vector<uint8_t>& map) {
  for (uint32_t g = 300; g <= 308; g += 2) SetGroup(map, g, kS0);
}
const Units kFiveS0Units = {1232, 1224, 1216, 1208, 1200};

// ---- entries ----

TEST(RelinkEntry, EncodeBothFormsAndDistanceLimits) {
  using TP = TwoPlaneClass;
  EXPECT_EQ(EncodeFormA(105, TP::P01, 100, TP::P23), (RelinkEntry{0x80, 0x69, 0xEE, 0x85}));
  EXPECT_EQ(EncodeFormA(10, TP::P01, 137, TP::P23), (RelinkEntry{0x80, 0x0A, 0xEE, 0x7F}));
  EXPECT_EQ(EncodeFormA(10, TP::P01, 138, TP::P23), std::nullopt);
  EXPECT_EQ(EncodeFormA(0, TP::P01, 2, TP::P02), (RelinkEntry{0x80, 0x00, 0xE8, 0x02}));
  EXPECT_EQ(EncodeFormA(0x8000, TP::P01, 0x7FFF, TP::P23), std::nullopt);
  EXPECT_EQ(EncodeFormB(0, 2, 1000, 2, false), (RelinkEntry{0x00, 0x00, 0xA3, 0xE8}));
  EXPECT_EQ(EncodeFormB(1023, 0, 0, 3, true), (RelinkEntry{0x03, 0xFF, 0x3F, 0xFF}));
  EXPECT_EQ(EncodeFormB(0, 0, 1024, 0, false), std::nullopt);
  EXPECT_EQ(EncodeFormB(0, 4, 1, 0, false), std::nullopt);
}

TEST(RelinkEntry, DecodeNamesFourBlocksOrRefuses) {
  struct Case {
    RelinkEntry entry;
    std::optional<std::array<uint32_t, 4>> blocks;
  };
  const Case cases[] = {
      {{0x80, 0x69, 0xEE, 0x85}, {{420, 421, 402, 403}}},   // A 105 planes 0,1; B 100 planes 2,3
      {{0x80, 0x28, 0xE4, 0x02}, {{160, 161, 168, 169}}},   // two P01 groups: B's planes 0,1
      {{0x00, 0x00, 0xA3, 0xE8}, {{0, 1, 3, 4002}}},        // B 1000 above, plane 2
      {{0x03, 0xFF, 0x3F, 0xFF}, {{4093, 4094, 4095, 3}}},  // B 1023 below, plane 3
      {{0x80, 0x00, 0xA0, 0x01}, std::nullopt},             // plane 2 missing twice
      {{0x80, 0x05, 0xE4, 0x00}, std::nullopt},             // B = A gives planes 0,1 twice
      {{0x00, 0x00, 0x04, 0x05}, std::nullopt},             // B below group 0
      {{0xFF, 0xFF, 0xEE, 0x01}, std::nullopt},             // B above the last group
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeRelinkEntry(c.entry), c.blocks) << int{c.entry[2]};
}

// ---- classification ----

TEST(ClassifyRow, RunsOfBothClasses) {
  struct Case {
    Cls cls;
    Row row;
    RowRuns runs;
  };
  const Case cases[] = {
      {Cls::C871_4X, {0x24, 0x98, 0x75}, {1, 128}},
      {Cls::C871_4X, {0x20, 0x98, 0x75}, {}},
      {Cls::C871_4X, {0x20, 0x98, 0x76}, {1, 512}},
      {Cls::C871_4X, {0x24, 0x98, 0x76}, {1, 256}},
      {Cls::C871_4X, {0x00, 0x98, 0x76}, {}},
      {Cls::C871_4X, {0x20, 0x98, 0x79}, {2, 512}},
      {Cls::C871_4X, {0x24, 0x98, 0x79}, {1, 512}},
      {Cls::C871_4X, {0x24, 0x98, 0xDA}, {2, 512}},
      {Cls::C871_4X, {0x24, 0x98, 0xDC}, {4, 512}},
      {Cls::C871_4X, {0x20, 0x98, 0xDC}, {}},
      {Cls::C871_4X, {0x25, 0x98, 0x73}, {2, 512}},
      {Cls::C871_5X, {0x00, 0xEC, 0x1F}, {1, 512}},
      {Cls::C871_5X, {0x00, 0xEC, 0x48}, {1, 512}},
      {Cls::C871_5X, {0x00, 0xEC, 0x71}, {2, 512}},
      {Cls::C871_5X, {0x00, 0xEC, 0x73}, {1, 128}},
      {Cls::C871_5X, {0x24, 0xEC, 0x75}, {1, 128}},
      {Cls::C871_5X, {0x00, 0xEC, 0x75}, {1, 256}},
      {Cls::C871_5X, {0x24, 0xEC, 0x76}, {1, 256}},
      {Cls::C871_5X, {0x00, 0xEC, 0x76}, {1, 512}},
      {Cls::C871_5X, {0x21, 0xEC, 0x79}, {2, 512}},
      {Cls::C871_5X, {0x64, 0x20, 0x79}, {2, 512}},
      {Cls::C871_5X, {0x64, 0x98, 0x79}, {1, 512}},
      {Cls::C871_5X, {0x24, 0x98, 0x79}, {1, 512}},
      {Cls::C871_5X, {0x00, 0xEC, 0x79}, {1, 1024}},
      {Cls::C871_5X, {0x00, 0xEC, 0xD3}, {8, 512}},
      {Cls::C871_5X, {0x00, 0xEC, 0xDA}, {2, 512}},
      {Cls::C871_5X, {0x00, 0xEC, 0xDC}, {4, 512}},
      {Cls::C871_5X, {0x25, 0xEC, 0xF1}, {}},
  };
  for (const Case& c : cases) {
    const RowRuns got = ClassifyRow(c.cls, c.row.r1, c.row.r2, c.row.dev);
    EXPECT_EQ(got.runs, c.runs.runs) << std::hex << int{c.row.dev} << " " << int{c.row.r1};
    EXPECT_EQ(got.pairs, c.runs.pairs) << std::hex << int{c.row.dev} << " " << int{c.row.r1};
  }
}

// ---- pairing ----

TEST(PlaneGrouping, ComplementaryPairsWithin127Groups) {
  struct Case {
    uint32_t p01, p23;
    Entries list1;
    Units free;
  };
  const Case cases[] = {
      {10, 137, {{0x80, 0x0A, 0xEE, 0x7F}}, Cat(kFiveS0Units, kAside4096)},
      {105, 100, {{0x80, 0x69, 0xEE, 0x85}}, Cat(kFiveS0Units, kAside4096)},
      // 128 apart: no entry; too few two-plane groups for the second pass, so both split.
      {10, 138, {}, Cat(Cat(kFiveS0Units, {40, 41, 554, 555}), kAside4096)},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> map = Map4096(0xFF);
    SetGroup(map, c.p01, kP01);
    SetGroup(map, c.p23, kP23);
    AddFiveS0(map);
    PlaneGrouping g(Cls::C871_4X, kGeo4096);
    g.Run(map, IdBlock({k4xRow512}));
    EXPECT_EQ(g.UntakenList1(), c.list1) << c.p23;
    EXPECT_TRUE(g.UntakenList2().empty());
    EXPECT_EQ(Free(g), c.free) << c.p23;
    EXPECT_EQ(g.BootBlock(), 4095u);
    EXPECT_EQ(g.KBlock(), 4094u);
    // 1024 groups, two set aside, seven partial.
    EXPECT_EQ(g.FullGroupCount(), 1015);
  }
}

TEST(PlaneGrouping, ThreePlusOneWithin1023Groups) {
  // 4X, one run of 512 pairs: a three-plane group and a one-plane group 1000 groups apart.
  {
    std::vector<uint8_t> map = Map4096(0xFF);
    SetGroup(map, 0, kT2);
    SetGroup(map, 1000, kS2);
    AddFiveS0(map);
    PlaneGrouping g(Cls::C871_4X, kGeo4096);
    g.Run(map, IdBlock({k4xRow512}));
    EXPECT_EQ(g.UntakenList1(), (Entries{{0x00, 0x00, 0xA3, 0xE8}}));
    EXPECT_EQ(Free(g), Cat(kFiveS0Units, kAside4096));
  }
  // 5X, one run of 1024 pairs: 1023 apart pair, 1024 apart do not; the three-plane group then
  // gives up its planes as units.
  struct Case {
    uint32_t s0;
    Entries list1;
    Units free;
  };
  const Units s1Units = {2433, 2425, 2417, 2409, 2401};
  const Units aside = Range(8184, 8189);
  const Case cases[] = {
      {1023, {{0x00, 0x00, 0x03, 0xFF}}, Cat(s1Units, aside)},
      {1024, {}, Cat(Cat(Cat({4096}, s1Units), {1, 2, 3}), aside)},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> map(1024, 0xFF);
    SetGroup(map, 0, kT0);
    SetGroup(map, c.s0, kS0);
    for (uint32_t grp = 600; grp <= 608; grp += 2) SetGroup(map, grp, kS1);
    PlaneGrouping g(Cls::C871_5X, {8192, 64, 8192});
    g.Run(map, IdBlock({{0x00, 0xEC, 0x79}}));
    EXPECT_EQ(g.UntakenList1(), c.list1) << c.s0;
    EXPECT_EQ(Free(g), c.free) << c.s0;
    EXPECT_EQ(g.BootBlock(), 8191u);
    EXPECT_EQ(g.KBlock(), 8190u);
  }
}

TEST(PlaneGrouping, SecondPassesOnlyOn4xAndOnlyAsNeeded) {
  // P01, P02, P03: no complementary pair; three two-plane groups meet the need of 3 once.
  std::vector<uint8_t> map = Map4096(0xFF);
  SetGroup(map, 0, kP01);
  SetGroup(map, 2, kP02);
  SetGroup(map, 4, kP03);
  AddFiveS0(map);
  struct Case {
    Cls cls;
    Row row;
    Entries list2;
    Units free;
  };
  const Case cases[] = {
      {Cls::C871_4X, k4xRow512, {{0x80, 0x00, 0xE8, 0x02}}, Cat(Cat(kFiveS0Units, {16, 19}), kAside4096)},
      {Cls::C871_5X, k5xRow512, {}, Cat(Cat(kFiveS0Units, {16, 8, 0, 1, 10, 19}), kAside4096)},
  };
  for (const Case& c : cases) {
    PlaneGrouping g(c.cls, kGeo4096);
    g.Run(map, IdBlock({c.row}));
    EXPECT_TRUE(g.UntakenList1().empty());
    EXPECT_EQ(g.UntakenList2(), c.list2);
    EXPECT_EQ(Free(g), c.free);
  }
}

// Eight three-plane groups (plane 0 missing) and six P01 groups, nothing else partial:
// s = 8, so the need is 5 and only one P01 pair goes to list 2; four P01 groups split and serve
// four three-plane groups in list 1, their plane-1 halves the other four in list 2.
std::vector<uint8_t> NeedFixture(uint8_t fill) {
  std::vector<uint8_t> map = Map4096(fill);
  for (uint32_t grp = 20; grp <= 34; grp += 2) SetGroup(map, grp, kT0);
  for (uint32_t grp = 40; grp <= 50; grp += 2) SetGroup(map, grp, kP01);
  return map;
}
const Entries kNeedList1 = {
    {0x00, 0x14, 0x00, 0x18}, {0x00, 0x16, 0x00, 0x18}, {0x00, 0x18, 0x00, 0x18}, {0x00, 0x1A, 0x00, 0x18}};

TEST(PlaneGrouping, NeedFromThreePlaneSurplus) {
  PlaneGrouping g(Cls::C871_4X, kGeo4096);
  g.Run(NeedFixture(0xFF), IdBlock({k4xRow512}));
  EXPECT_EQ(g.UntakenList1(), kNeedList1);
  // List 2 is read from its last entry back; the driver's refill broke up 00 22 18 10
  // (group 34 planes 1-3, group 50 plane 1) because the run left no unit.
  EXPECT_EQ(g.UntakenList2(), (Entries{{0x00, 0x20, 0x18, 0x10},
                                       {0x00, 0x1E, 0x18, 0x10},
                                       {0x00, 0x1C, 0x18, 0x10},
                                       {0x80, 0x28, 0xE4, 0x02}}));
  EXPECT_EQ(Free(g), Cat({137, 138, 139, 201}, kAside4096));
}

TEST(PlaneGrouping, ThreePlaneClassGivesUpGroups) {
  // s = 4, the most numerous class T0 has 3, the other largest 1: 4 + 3 = 7 gives c = 2.
  std::vector<uint8_t> map = Map4096(0x00);
  for (uint32_t grp : {10, 12, 14}) SetGroup(map, grp, kT0);
  SetGroup(map, 20, kT1);
  struct Case {
    Cls cls;
    Row row;
    Units free;
  };
  const Case cases[] = {
      // T0 14 takes group 12 plane 1 in list 2; the refill breaks that entry up again.
      {Cls::C871_4X, k4xRow512, Cat({50, 42, 51, 43, 57, 58, 59, 49}, Range(4088, 4093))},
      // No second pass: T0 14 stays out, group 12 plane 1 is a unit.
      {Cls::C871_5X, k5xRow512, Cat({49, 50, 42, 51, 43}, Range(4088, 4093))},
  };
  for (const Case& c : cases) {
    PlaneGrouping g(c.cls, kGeo4096);
    g.Run(map, IdBlock({c.row}));
    EXPECT_EQ(g.UntakenList1(), (Entries{{0x00, 0x14, 0x54, 0x0A}}));
    EXPECT_TRUE(g.UntakenList2().empty());
    EXPECT_EQ(Free(g), c.free);
    EXPECT_EQ(g.FullGroupCount(), 0);
  }
}

TEST(PlaneGrouping, RunsFollowRowsAndGroupOffsets) {
  // 128 pairs, a row without a run, 128 pairs, the end mark, a row never read.
  std::vector<uint8_t> map(512, 0x00);
  SetGroup(map, 3, kS1);
  SetGroup(map, 256 + 3, kS1);
  SetGroup(map, 600, kS1);
  map[511] = 0x01;
  std::vector<uint8_t> id = IdBlock({{0x24, 0x98, 0x75}, {0xFF, 0xFF, 0xFF}, {0x24, 0x98, 0x75}, {}, {0x24, 0x98, 0x75}});
  id[12] = 0x55;
  id[13] = 0xAA;
  PlaneGrouping g(Cls::C871_4X, kGeo4096);
  g.Run(map, id);
  // The set-aside byte had one good block: it is the boot block, the unit below it K.
  EXPECT_EQ(g.BootBlock(), 4088u);
  EXPECT_EQ(g.KBlock(), 1037u);
  EXPECT_EQ(Free(g), (Units{13}));
}

TEST(PlaneGrouping, AllGroupsFull) {
  PlaneGrouping g(Cls::C871_4X, kGeo4096);
  g.Run(Map4096(0xFF), IdBlock({k4xRow512}));
  EXPECT_TRUE(g.UntakenList1().empty());
  EXPECT_TRUE(g.UntakenList2().empty());
  // Only the set-aside byte and one refill: group 1016, the lowest of the top map byte.
  EXPECT_EQ(Free(g), Cat(Range(4064, 4067), kAside4096));
  EXPECT_EQ(g.FullGroupCount(), 1021);
}

// ---- getters ----

TEST(PlaneGrouping, RefillOrderUntilDry) {
  // No full group but 60 and 70: the pops empty the stack, then list 2 from its read end, list 1
  // from its end, the full groups from the top; then nothing, and nothing again.
  std::vector<uint8_t> map = NeedFixture(0x00);
  SetGroup(map, 60, 0xF);
  SetGroup(map, 70, 0xF);
  PlaneGrouping g(Cls::C871_4X, kGeo4096);
  g.Run(map, IdBlock({k4xRow512}));
  const Units expected = {
      4093, 4092, 4091, 4090, 4089, 4088, 201, 139, 138, 137,  // the stack
      193,  131,  130,  129,                                   // 00 20 18 10
      185,  123,  122,  121,                                   // 00 1E 18 10
      177,  115,  114,  113,                                   // 00 1C 18 10
      169,  168,  161,  160,                                   // 80 28 E4 02
      200,  107,  106,  105,                                   // 00 1A 00 18
      192,  99,   98,   97,                                    // 00 18 00 18
      184,  91,   90,   89,                                    // 00 16 00 18
      176,  83,   82,   81,                                    // 00 14 00 18
      283,  282,  281,  280,                                   // group 70
      243,  242,  241,  240,                                   // group 60
  };
  Units got;
  while (const auto address = g.PopSpareBlock()) {
    EXPECT_EQ(*address % 64, 0u);
    got.push_back(*address / 64);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(g.PopSpareBlock(), std::nullopt);
  EXPECT_EQ(g.FullGroupCount(), 0);
}

TEST(PlaneGrouping, RelinkGetterOf4x) {
  std::vector<uint8_t> map = NeedFixture(0x00);
  SetGroup(map, 60, 0xF);
  SetGroup(map, 70, 0xF);
  PlaneGrouping g(Cls::C871_4X, kGeo4096);
  g.Run(map, IdBlock({k4xRow512}));
  Entries entries;
  std::vector<uint16_t> groups;
  while (const auto pick = g.NextRelinkPick()) {
    if (pick->isFullGroup) groups.push_back(pick->group);
    else entries.push_back(pick->entry);
  }
  Entries expected = kNeedList1;
  expected.insert(expected.end(), {{0x00, 0x20, 0x18, 0x10},
                                   {0x00, 0x1E, 0x18, 0x10},
                                   {0x00, 0x1C, 0x18, 0x10},
                                   {0x80, 0x28, 0xE4, 0x02}});
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(groups, (std::vector<uint16_t>{70, 60}));
  EXPECT_FALSE(g.NextRelinkPick().has_value());
}

// 5X, four CEs of 1024 blocks (a span of 32 map bytes each): full groups 5 (CE0), 300 and 301
// (CE1), 600 (CE2); one list-1 entry (group 100 with 110's plane 0); five plane-0 units.
PlaneGrouping FiveXSpans(uint32_t unitsPerBlock) {
  std::vector<uint8_t> map = Map4096(0x00);
  for (uint32_t grp : {5, 300, 301, 600}) SetGroup(map, grp, 0xF);
  SetGroup(map, 100, kT0);
  SetGroup(map, 110, kS0);
  for (uint32_t grp = 900; grp <= 908; grp += 2) SetGroup(map, grp, kS0);
  PlaneGrouping g(Cls::C871_5X, {4096, unitsPerBlock, 1024});
  g.Run(map, IdBlock({k5xRow512}));
  return g;
}

TEST(PlaneGrouping, RelinkGetterOf5xAlternatesHalves) {
  const RelinkEntry entry = {0x00, 0x64, 0x00, 0x0A};
  struct Case {
    uint32_t unitsPerBlock;
    Entries entries;
  };
  const Case cases[] = {{64, {entry}}, {32, {}}};
  for (const Case& c : cases) {
    PlaneGrouping g = FiveXSpans(c.unitsPerBlock);
    EXPECT_EQ(Free(g), (Units{3632, 3624, 3616, 3608, 3600, 4088, 4089, 4090, 4091, 4092, 4093}));
    Entries entries;
    std::vector<uint16_t> groups;
    while (const auto pick = g.NextRelinkPick()) {
      if (pick->isFullGroup) groups.push_back(pick->group);
      else entries.push_back(pick->entry);
    }
    EXPECT_EQ(entries, c.entries);
    // Halves 0, 1, 0, 1: CE0, CE1, CE2 (CE1 skipped), CE1; then neither half has one.
    EXPECT_EQ(groups, (std::vector<uint16_t>{5, 300, 600, 301}));
    EXPECT_EQ(g.UntakenList1().size(), c.entries.empty() ? 1u : 0u);
    EXPECT_EQ(g.FullGroupCount(), 0);
  }
}

TEST(PlaneGrouping, TakeFullGroupFallsBackToTheOtherHalf) {
  PlaneGrouping g = FiveXSpans(64);
  EXPECT_EQ(g.FullGroupCount(), 4);
  EXPECT_EQ(g.TakeFullGroup(1), 300);
  EXPECT_EQ(g.TakeFullGroup(1), 301);
  EXPECT_EQ(g.TakeFullGroup(1), 5);
  EXPECT_EQ(g.TakeFullGroup(1), 600);
  EXPECT_EQ(g.TakeFullGroup(0), std::nullopt);
  EXPECT_EQ(g.TakeFullGroup(1), std::nullopt);
  EXPECT_EQ(g.FullGroupCount(), 0);

  PlaneGrouping h = FiveXSpans(64);
  std::vector<uint16_t> lowest;
  while (const auto grp = h.TakeLowestFullGroup()) lowest.push_back(*grp);
  EXPECT_EQ(lowest, (std::vector<uint16_t>{5, 300, 301, 600}));
}

TEST(PlaneGrouping, NothingLeftIsReportedNotMadeUp) {
  for (Cls cls : {Cls::C871_4X, Cls::C871_5X}) {
    PlaneGrouping g(cls, kGeo4096);
    g.Run(std::vector<uint8_t>(512, 0x00), IdBlock({cls == Cls::C871_4X ? k4xRow512 : k5xRow512}));
    EXPECT_FALSE(g.BootBlock().has_value());
    EXPECT_FALSE(g.KBlock().has_value());
    EXPECT_EQ(g.PopSpareBlock(), std::nullopt);
    EXPECT_FALSE(g.NextRelinkPick().has_value());
    EXPECT_EQ(g.TakeLowestFullGroup(), std::nullopt);
    EXPECT_EQ(g.TakeFullGroup(0), std::nullopt);
  }
}

// ---- bounds ----

// Eight CEs of four runs of 512 pairs each: the whole 16 KB bitmap, 32 runs.
constexpr GroupingGeometry kGeoFull{131072, 64, 16384};
std::vector<uint8_t> FullIdBlock() {
  const Row dc{0x24, 0x98, 0xDC};
  return IdBlock({dc, dc, dc, dc, dc, dc, dc, dc});
}

TEST(PlaneGrouping, UnitsBeyondTheStackAreDropped) {
  // Both groups of every byte have plane 0 only. Run r may fill the stack to 128 (r + 1): each run
  // pushes its 128 highest groups until the room left for the set-aside byte (2040) is reached.
  std::vector<uint8_t> map(16384, 0x11);
  map[16383] = 0xFF;
  PlaneGrouping g(Cls::C871_4X, kGeoFull);
  g.Run(map, FullIdBlock());
  const Units free = Free(g);
  ASSERT_EQ(free.size(), 2046u);
  EXPECT_EQ(free[0], 4092u);     // run 0, group 1023
  EXPECT_EQ(free[127], 3584u);   // run 0, group 896
  EXPECT_EQ(free[128], 8188u);   // run 1, group 2047
  EXPECT_EQ(free[2039], 65056u); // run 15, group 16264: the 120th of that run
  EXPECT_EQ(Units(free.begin() + 2040, free.end()), Range(131064, 131069));
  EXPECT_EQ(g.BootBlock(), 131071u);
  EXPECT_EQ(g.KBlock(), 131070u);
}

// Every byte: group 2i has planes 2 and 3, group 2i + 1 planes 0 and 1 (complementary, 1 apart).
std::vector<uint8_t> ComplementaryEverywhere() { return std::vector<uint8_t>(16384, 0x3C); }

TEST(PlaneGrouping, FullRelinkListsEndTheirPasses) {
  PlaneGrouping g(Cls::C871_4X, kGeoFull);
  g.Run(ComplementaryEverywhere(), FullIdBlock());
  // Runs 0-13 fill list 1 (512 entries each). Runs 14-27 pair P01 and P23 groups of their own
  // class into list 2 while at least 3 (the need) are left: 511 entries each, the last two P23
  // groups split into units. Run 28 fills list 2 with its first 14 P01 pairs; the rest of it
  // splits into units as far as the stack has room.
  const Entries list1 = g.UntakenList1();
  ASSERT_EQ(list1.size(), kRelinkListEntries);
  EXPECT_EQ(list1.front(), (RelinkEntry{0x80, 0x01, 0xEE, 0x81}));
  EXPECT_EQ(list1.back(), (RelinkEntry{0xB7, 0xFF, 0xEE, 0x81}));  // group 14335 with 14334
  const Entries list2 = g.UntakenList2();
  ASSERT_EQ(list2.size(), kRelinkListEntries);
  EXPECT_EQ(list2.front(), (RelinkEntry{0xF0, 0x35, 0xE4, 0x02}));  // run 28: groups 28725, 28727
  EXPECT_EQ(list2.back(), (RelinkEntry{0xB8, 0x01, 0xE4, 0x02}));   // run 14: groups 14337, 14339
  const Units free = Free(g);
  ASSERT_EQ(free.size(), 2042u);
  EXPECT_EQ(Units(free.begin(), free.begin() + 4), (Units{61434, 61426, 61435, 61427}));  // run 14
  EXPECT_EQ(free[56], 118780u);  // run 28, group 29695 plane 0
  EXPECT_EQ(g.BootBlock(), 131069u);
  EXPECT_EQ(g.KBlock(), 131068u);
}

TEST(PlaneGrouping, MergedRelinkList) {
  PlaneGrouping g(Cls::C871_4X, kGeo4096);
  g.Run(NeedFixture(0x00), IdBlock({k4xRow512}));
  // Two entries referenced by a table, then the ones no table took: list 1, then list 2.
  for (int i = 0; i < 2; ++i) {
    const auto pick = g.NextRelinkPick();
    ASSERT_TRUE(pick && !pick->isFullGroup);
    EXPECT_EQ(g.StoreReferencedEntry(pick->entry), i);
  }
  g.AppendUntakenEntries();
  EXPECT_EQ(g.ReferencedCount(), 2);
  const Entries expected = {kNeedList1[0],
                            kNeedList1[1],
                            kNeedList1[2],
                            kNeedList1[3],
                            {0x00, 0x20, 0x18, 0x10},
                            {0x00, 0x1E, 0x18, 0x10},
                            {0x00, 0x1C, 0x18, 0x10},
                            {0x80, 0x28, 0xE4, 0x02}};
  EXPECT_EQ(Entries(g.MergedList().begin(), g.MergedList().end()), expected);
  // Referenced entries cannot follow appended ones.
  EXPECT_EQ(g.StoreReferencedEntry(kNeedList1[0]), std::nullopt);
  // The appended entries left their lists: popping the stack dry breaks none of them up.
  Units popped;
  while (const auto address = g.PopSpareBlock()) popped.push_back(*address / 64);
  EXPECT_EQ(popped, (Units{4093, 4092, 4091, 4090, 4089, 4088, 201, 139, 138, 137}));
}

TEST(PlaneGrouping, MergedRelinkListIsBounded) {
  PlaneGrouping g(Cls::C871_4X, kGeoFull);
  g.Run(ComplementaryEverywhere(), FullIdBlock());
  g.AppendUntakenEntries();
  EXPECT_EQ(g.MergedList().size(), kRelinkListEntries);
  EXPECT_EQ(g.UntakenList2().size(), kRelinkListEntries);  // no room: they stay in list 2

  PlaneGrouping h(Cls::C871_4X, kGeo4096);
  h.Run(Map4096(0xFF), IdBlock({k4xRow512}));
  for (size_t i = 0; i < kRelinkListEntries; ++i) ASSERT_EQ(h.StoreReferencedEntry({}), i);
  EXPECT_EQ(h.StoreReferencedEntry({}), std::nullopt);
}

// ---- no block twice ----

// Pops everything the grouping holds (the refills break up every entry and full group in turn)
// and checks that every block handed out is good and handed out once, the boot block and K
// included.
void ExpectEveryBlockGoodAndOnce(PlaneGrouping& g, const std::vector<uint8_t>& map, uint32_t unitsPerBlock) {
  std::set<uint32_t> used;
  auto use = [&](uint32_t block) {
    ASSERT_LT(block / 8, map.size());
    EXPECT_TRUE(map[block / 8] & (1u << (block % 8))) << "bad block " << block;
    EXPECT_TRUE(used.insert(block).second) << "block twice " << block;
  };
  ASSERT_TRUE(g.BootBlock() && g.KBlock());
  use(*g.BootBlock());
  use(*g.KBlock());
  for (const Entries& list : {g.UntakenList1(), g.UntakenList2()})
    for (const RelinkEntry& e : list) EXPECT_TRUE(DecodeRelinkEntry(e).has_value());
  while (const auto address = g.PopSpareBlock()) {
    ASSERT_EQ(*address % unitsPerBlock, 0u);
    use(*address / unitsPerBlock);
  }
  EXPECT_TRUE(g.UntakenList1().empty());
  EXPECT_TRUE(g.UntakenList2().empty());
  EXPECT_EQ(g.FullGroupCount(), 0);
}

TEST(PlaneGrouping, NoBlockHandedOutTwiceOrBad) {
  struct Case {
    Cls cls;
    Row row;
    double badShare;
    unsigned seed;
  };
  const Case cases[] = {
      {Cls::C871_4X, {0x20, 0x98, 0x79}, 0.05, 1},
      {Cls::C871_4X, {0x20, 0x98, 0x79}, 0.30, 2},
      {Cls::C871_5X, {0x00, 0xEC, 0x79}, 0.05, 3},  // one run of 1024 pairs
      {Cls::C871_5X, {0x00, 0xEC, 0x79}, 0.30, 4},
      {Cls::C871_5X, {0x21, 0xEC, 0x79}, 0.30, 5},
  };
  for (const Case& c : cases) {
    std::mt19937 random(c.seed);
    std::bernoulli_distribution bad(c.badShare);
    std::vector<uint8_t> map(1024, 0);
    for (uint32_t b = 0; b < 8192; ++b)
      if (!bad(random)) map[b / 8] = static_cast<uint8_t>(map[b / 8] | (1u << (b % 8)));
    PlaneGrouping g(c.cls, {8192, 64, 8192});
    g.Run(map, IdBlock({c.row}));
    SCOPED_TRACE(c.seed);
    ExpectEveryBlockGoodAndOnce(g, map, 64);
  }
  PlaneGrouping full(Cls::C871_4X, kGeoFull);
  const std::vector<uint8_t> map = ComplementaryEverywhere();
  full.Run(map, FullIdBlock());
  ExpectEveryBlockGoodAndOnce(full, map, 64);
}

}  // namespace
}  // namespace zql::engines
