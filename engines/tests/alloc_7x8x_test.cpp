// Draw sequences of the 0x7x/0x8x block allocation on small synthetic flashes. Every expected
// sequence is worked out by hand from the walking rules: which byte each cursor reads, where it
// jumps, and what the pools hold.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <ostream>
#include <set>
#include <vector>

#include "engines/alloc_7x8x.h"

namespace zql::engines {
namespace {

constexpr uint16_t kNone = kNoBlock78;

// A flash of `total` blocks, all good but `bad`, with its second bitmap and good count.
struct Flash {
  Flash(uint32_t total, const std::set<uint32_t>& bad) : good(total / 8 + 1, 0), pool(total / 8 + 1, 0) {
    for (uint32_t b = 0; b < total; ++b) {
      if (bad.count(b) != 0) continue;
      good[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
      ++count;
    }
  }
  bool IsGood(uint32_t b) const { return (good[b / 8] >> (b % 8) & 1) != 0; }
  std::vector<uint8_t> good;
  std::vector<uint8_t> pool;
  int count = 0;
};

std::set<uint32_t> BlockSet(uint32_t first, uint32_t last, std::set<uint32_t> except = {}) {
  std::set<uint32_t> s;
  for (uint32_t b = first; b <= last; ++b)
    if (except.count(b) == 0) s.insert(b);
  return s;
}

std::set<uint32_t> Join(std::set<uint32_t> a, const std::set<uint32_t>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

AllocGeometry CeLayout(uint32_t perCe, uint32_t ces) {
  AllocGeometry g;
  g.blocksPerCe = perCe;
  g.totalBlocks = perCe * ces;
  g.zoneSize = perCe;
  return g;
}

// ---- single draws ----

struct SideDrawCase {
  const char* name;
  uint32_t perCe;
  uint32_t ces;
  std::set<uint32_t> bad;
  std::vector<int> sides;
  std::vector<uint16_t> expected;
};

void PrintTo(const SideDrawCase& c, std::ostream* os) { *os << c.name; }

class CeLayoutDraws : public ::testing::TestWithParam<SideDrawCase> {};

TEST_P(CeLayoutDraws, SidesWalkTheirOwnCesAndFallBack) {
  const SideDrawCase& c = GetParam();
  Flash f(c.perCe * c.ces, c.bad);
  BlockAllocator78 alloc(f.good, f.pool, f.count, CeLayout(c.perCe, c.ces), AllocRulesOf(EngineClass::C9915Byte));
  const int before = f.count;
  std::vector<uint16_t> got;
  for (int side : c.sides) got.push_back(alloc.AllocBlock(side));
  EXPECT_EQ(got, c.expected);
  int taken = 0;
  for (uint16_t b : got) {
    if (b == kNone) continue;
    ++taken;
    EXPECT_FALSE(f.IsGood(b)) << b;
  }
  EXPECT_EQ(f.count, before - taken);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CeLayoutDraws,
    ::testing::Values(
        // One CE: cursor B starts past the flash, so side 1 falls back on side 0's walk.
        SideDrawCase{"OneCe", 64, 1, {0, 1, 9}, {0, 1, 0, 1, 0, 1, 0, 1}, {2, 3, 4, 5, 6, 7, 8, 10}},
        // Two CEs of two bytes: side 0 runs dry in CE 0 (its cursor jumps over CE 1 and ends),
        // then takes from side 1's CE.
        SideDrawCase{"TwoCes", 16, 2, Join(BlockSet(0, 13), {16, 18}), {0, 1, 0, 0, 0, 1}, {14, 17, 15, 19, 20, 21}},
        // Four CEs: side 0 jumps from CE 0 over CE 1 into CE 2.
        SideDrawCase{"FourCes", 16, 4, BlockSet(0, 15, {3}), {0, 0, 0, 1}, {3, 32, 33, 16}},
        // The last good block goes out; the next draw finds nothing on either side.
        SideDrawCase{"LastBlock", 16, 2, BlockSet(0, 31, {21}), {0, 0, 1}, {21, kNone, kNone}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExtendedArea, SidesGoOnIntoTheirOwnExtendedCes) {
  // Two CEs of 32 normal blocks (bytes 0-7) and 16 extended blocks each (bytes 8-9 and 10-11).
  // Only blocks 3 (CE 0) and 40 (CE 1) of the normal area are good.
  const std::set<uint32_t> bad = Join(BlockSet(0, 31, {3}), BlockSet(32, 63, {40}));
  struct Case {
    EngineClass cls;
    bool extendedFlag;
    std::vector<uint16_t> expected;
  };
  const Case cases[] = {
      {EngineClass::C9934Byte, true, {3, 64, 40, 80, 65}},
      {EngineClass::C9933B, true, {3, 64, 40, 80, 65}},
      // Without the flag the walkers end with the normal area.
      {EngineClass::C9934Byte, false, {3, 40, kNone, kNone, kNone}},
  };
  for (const Case& c : cases) {
    AllocGeometry g = CeLayout(32, 2);
    g.extendedBlocks = c.extendedFlag;
    g.extendedPerCe = 16;
    g.extendedTotal = 32;
    g.totalBlocks = 64 + (c.extendedFlag ? 32 : 0);
    Flash f(g.totalBlocks, bad);
    BlockAllocator78 alloc(f.good, f.pool, f.count, g, AllocRulesOf(c.cls));
    std::vector<uint16_t> got;
    for (int side : {0, 0, 1, 1, 0}) got.push_back(alloc.AllocBlock(side));
    EXPECT_EQ(got, c.expected) << static_cast<int>(c.cls) << " flag " << c.extendedFlag;
  }
}

TEST(BootBlock, HighestGoodBlockOfTheNormalArea) {
  AllocGeometry g = CeLayout(32, 2);
  g.extendedBlocks = true;
  g.extendedPerCe = 16;
  g.extendedTotal = 32;
  g.totalBlocks = 96;
  Flash f(96, BlockSet(41, 63));
  BlockAllocator78 alloc(f.good, f.pool, f.count, g, AllocRulesOf(EngineClass::C9934Byte));
  EXPECT_EQ(alloc.TakeHighestGoodBlock(), 40);
  EXPECT_EQ(alloc.TakeHighestGoodBlock(), 39);
  Flash none(64, BlockSet(0, 63));
  BlockAllocator78 empty(none.good, none.pool, none.count, CeLayout(32, 2), AllocRulesOf(EngineClass::C9915Byte));
  EXPECT_EQ(empty.TakeHighestGoodBlock(), kNone);
}

// ---- zone layout ----

AllocGeometry Zoned(uint32_t perCe, uint32_t ces, uint32_t zoneSize) {
  AllocGeometry g = CeLayout(perCe, ces);
  g.zoneSize = zoneSize;
  g.planeOption = true;
  return g;
}

TEST(ZoneLayout, SidesWalkLowerAndUpperHalves) {
  // Zones of 32 blocks: lower halves 0-15 and 32-47, upper 16-31 and 48-63.
  Flash f(64, BlockSet(0, 13));
  BlockAllocator78 alloc(f.good, f.pool, f.count, Zoned(64, 1, 32), AllocRulesOf(EngineClass::C9915Byte));
  std::vector<uint16_t> got;
  for (int side : {0, 1, 0, 0, 1}) got.push_back(alloc.AllocBlock(side));
  EXPECT_EQ(got, (std::vector<uint16_t>{14, 16, 15, 32, 17}));
  // Cursor A already lies past zone 0's lower half, so both halves of the pair come from its
  // upper half (the pair search moves no cursor).
  EXPECT_EQ(alloc.GetBlockPair(), (BlockPair{18, 19}));
}

TEST(ZoneLayout, PairsRunOutOverTheEightZones) {
  // Zones of 16 blocks (one byte a half). Zone 0: lower 2, upper 9 and 10; zone 1: lower 16 and
  // 17; zone 3: upper 56 and 57; block 150 lies in zone 9, which the pair getter never reaches.
  const std::set<uint32_t> good = {2, 9, 10, 16, 17, 56, 57, 150};
  std::set<uint32_t> bad;
  for (uint32_t b = 0; b < 256; ++b)
    if (good.count(b) == 0) bad.insert(b);
  for (EngineClass cls : {EngineClass::C9915Byte, EngineClass::C992m, EngineClass::C9934Byte}) {
    Flash f(256, bad);
    BlockAllocator78 alloc(f.good, f.pool, f.count, Zoned(256, 1, 16), AllocRulesOf(cls));
    std::array<uint16_t, kWTableEntries> entries{};
    const uint32_t filled = alloc.FillWTable(8, entries);
    EXPECT_EQ(filled, 6u);
    EXPECT_EQ(std::vector<uint16_t>(entries.begin(), entries.begin() + 8),
              (std::vector<uint16_t>{2, 9, 16, 17, 56, 57, kNone, kNone}));
    EXPECT_EQ(alloc.state.lastTablePairs, 3u);
    // Only the classes that keep the flag set it.
    EXPECT_EQ(alloc.state.outOfBlocks, cls != EngineClass::C992m);
    EXPECT_TRUE(f.IsGood(150));
    EXPECT_FALSE(f.IsGood(10));  // drawn as zone 0's lone upper block and not given back
    EXPECT_EQ(f.count, 1);
  }
}

TEST(ZoneLayout, ExtendedClassesMoveTheCursorsAndFallBackOnTheExtendedZone) {
  // One CE of 64 normal blocks in zones of 16 (halves of one byte), 64 extended blocks in zones
  // of 16 (halves of one byte, bytes 8-15). Zone 0 holds 7 (lower) and 8 (upper), its extended
  // part 64 (lower) and 72 (upper); zone 1 is all good.
  std::set<uint32_t> good = {7, 8, 64, 72};
  for (uint32_t b = 16; b < 32; ++b) good.insert(b);
  std::set<uint32_t> bad;
  for (uint32_t b = 0; b < 128; ++b)
    if (good.count(b) == 0) bad.insert(b);
  AllocGeometry g = Zoned(64, 1, 16);
  g.extendedBlocks = true;
  g.extendedPerCe = 64;
  g.extendedPerZone = 16;
  g.extendedTotal = 64;
  g.totalBlocks = 128;
  Flash f(128, bad);
  BlockAllocator78 alloc(f.good, f.pool, f.count, g, AllocRulesOf(EngineClass::C9933B));
  std::vector<BlockPair> got;
  for (int i = 0; i < 4; ++i) got.push_back(alloc.GetBlockPair());
  EXPECT_EQ(got, (std::vector<BlockPair>{{7, 8}, {64, 72}, {16, 24}, {17, 25}}));
}

TEST(ZoneLayout, SinglePlaneFlashKeepsAPairInOneZoneOfACe) {
  // One CE of two 32-block zones; zone 0 holds only block 5. Side 1 has no CE of its own, so B
  // comes from zone 1 and A is drawn again until it lies there too.
  AllocGeometry g = Zoned(64, 1, 32);
  g.singlePlane = true;
  Flash f(64, BlockSet(0, 31, {5}));
  BlockAllocator78 alloc(f.good, f.pool, f.count, g, AllocRulesOf(EngineClass::C9915Byte));
  EXPECT_EQ(alloc.GetBlockPair(), (BlockPair{33, 32}));
  EXPECT_FALSE(f.IsGood(5));
}

// ---- multi-plane pools ----

TEST(MultiPlane, UnpairedBlocksFirstThenThePoolWithItsPendingBlock) {
  AllocGeometry g = CeLayout(32, 1);
  g.multiPlane = true;
  Flash f(32, {1, 4});
  BlockAllocator78 alloc(f.good, f.pool, f.count, g, AllocRulesOf(EngineClass::C9915Byte));
  alloc.BuildPairPool();
  EXPECT_EQ(f.count, 30);  // moving pairs into the pool takes nothing
  std::vector<uint16_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(alloc.AllocBlock(i % 2));
  EXPECT_EQ(got, (std::vector<uint16_t>{0, 5, 2, 3, 6}));
  EXPECT_EQ(alloc.state.pending, 7);
  EXPECT_EQ(alloc.GetBlockPair(), (BlockPair{8, 9}));
  EXPECT_EQ(alloc.AllocBlock(0), 7);  // the pending half is handed out before the pool moves on
  EXPECT_EQ(alloc.AllocBlock(0), 10);
  EXPECT_EQ(f.count, 30 - 9);  // 11 is pending, still counted
}

TEST(MultiPlane, PairsComeFromSingleDrawsWhenThePoolIsEmpty) {
  AllocGeometry g = CeLayout(16, 1);
  g.multiPlane = true;
  Flash f(16, BlockSet(0, 15, {3, 6, 11}));
  BlockAllocator78 alloc(f.good, f.pool, f.count, g, AllocRulesOf(EngineClass::C9934Byte));
  alloc.BuildPairPool();
  EXPECT_EQ(alloc.GetBlockPair(), (BlockPair{3, 6}));
  EXPECT_EQ(alloc.GetBlockPair(), (BlockPair{11, kNone}));
  EXPECT_EQ(f.count, 0);
}

TEST(MultiPlane, ClassesWithoutThePoolWalkTheSides) {
  AllocGeometry g = CeLayout(16, 2);
  g.multiPlane = true;
  Flash f(32, {});
  BlockAllocator78 alloc(f.good, f.pool, f.count, g, AllocRulesOf(EngineClass::C9933B));
  EXPECT_EQ(alloc.GetBlockPair(), (BlockPair{0, 16}));
}

// ---- pair rules of the CE layout ----

TEST(HynixPairs, BothHalvesFromOneCe) {
  // CE 0 holds only block 0; its pair partner comes from CE 1, so A is drawn again there.
  AllocGeometry g = CeLayout(16, 2);
  g.hynix = true;
  Flash f(32, BlockSet(1, 15));
  BlockAllocator78 alloc(f.good, f.pool, f.count, g, AllocRulesOf(EngineClass::C9915Byte));
  EXPECT_EQ(alloc.GetBlockPair(), (BlockPair{17, 16}));
  EXPECT_EQ(alloc.GetBlockPair(), (BlockPair{18, 19}));
  EXPECT_FALSE(f.IsGood(0));  // the rejected draw is not given back
}

TEST(PlaneMask, PairsAreMendedToOnePlane) {
  // Plane = bit 3 of the block. A = 0 and B = 24 differ: the next side-0 draw (9) agrees with B
  // and replaces A.
  AllocGeometry g = CeLayout(16, 2);
  g.stHynix = true;
  g.planeMask = 8;
  Flash f(32, Join(BlockSet(1, 15, {9}), BlockSet(16, 23)));
  BlockAllocator78 alloc(f.good, f.pool, f.count, g, AllocRulesOf(EngineClass::C9915Byte));
  std::array<uint16_t, kWTableEntries> entries{};
  EXPECT_EQ(alloc.FillWTable(4, entries), 4u);
  EXPECT_EQ(std::vector<uint16_t>(entries.begin(), entries.begin() + 4), (std::vector<uint16_t>{9, 24, 25, 26}));
}

TEST(PlaneMask, RunningDryWhileMendingEndsTheTable) {
  AllocGeometry g = CeLayout(16, 2);
  g.stHynix = true;
  g.planeMask = 8;
  Flash f(32, Join(BlockSet(1, 15), BlockSet(16, 31, {24})));
  BlockAllocator78 alloc(f.good, f.pool, f.count, g, AllocRulesOf(EngineClass::C9934Byte));
  std::array<uint16_t, kWTableEntries> entries{};
  EXPECT_EQ(alloc.FillWTable(512, entries), 0u);
  EXPECT_TRUE(alloc.state.outOfBlocks);
  EXPECT_EQ(entries[0], kNone);
}

// ---- lane pairs of the twins ----

// Two lane slots of 16 blocks, zones of 16 (half zones of 8). Bad: A-lane 1-3, B-lane 16, 21, 26.
// The lane pool takes 4, 6-9 and 11-15 with their partners; the walker sees A-lane 0, 5, 10 and
// B-lane 17, 18, 19.
struct LaneCase {
  const char* name;
  EngineClass cls;
  std::vector<BlockPair> expected;
};

void PrintTo(const LaneCase& c, std::ostream* os) { *os << c.name; }

class LaneWalker : public ::testing::TestWithParam<LaneCase> {};

TEST_P(LaneWalker, UnpairedBlocksFirstThenThePool) {
  const LaneCase& c = GetParam();
  Flash f(32, {1, 2, 3, 16, 21, 26});
  BlockAllocator78 alloc(f.good, f.pool, f.count, CeLayout(16, 2), AllocRulesOf(c.cls));
  alloc.BuildLanePool();
  std::vector<BlockPair> got;
  for (size_t i = 0; i < c.expected.size(); ++i) got.push_back(alloc.NextTablePair());
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(f.count, 26 - 2 * static_cast<int>(c.expected.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaneWalker,
    ::testing::Values(
        // A reaching the half zone at 8 drags B from 19 to 24: 10 and 19 are never paired.
        LaneCase{"HalfZones", EngineClass::C9915ParallelByte, {{0, 17}, {5, 18}, {4, 20}, {6, 22}, {7, 23}}},
        LaneCase{"HalfZones0x75", EngineClass::C9913AP, {{0, 17}, {5, 18}, {4, 20}, {6, 22}, {7, 23}}},
        // Re-aligning only at slot ends, B still waits at 19 when A finds 10.
        LaneCase{"SlotEnds", EngineClass::C992mP, {{0, 17}, {5, 18}, {10, 19}, {4, 20}, {6, 22}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LaneWalker, BAheadDragsA) {
  // B-lane 17-23 bad: the walker holds A at 1 while B runs to 24, where the half zone sets A to
  // 8; A-lane 1-7 stay unpaired.
  Flash f(32, BlockSet(17, 23));
  BlockAllocator78 alloc(f.good, f.pool, f.count, CeLayout(16, 2), AllocRulesOf(EngineClass::C9934ParallelByte));
  alloc.BuildLanePool();
  EXPECT_EQ(alloc.NextLanePair(), (BlockPair{0, 16}));
  EXPECT_EQ(alloc.NextLanePair(), (BlockPair{8, 24}));
  for (uint32_t b = 1; b <= 7; ++b) EXPECT_TRUE(f.IsGood(b)) << b;
}

TEST(LanePool, BootPairAndPoolOrder) {
  Flash f(64, {15, 31, 40});
  BlockAllocator78 alloc(f.good, f.pool, f.count, CeLayout(16, 4), AllocRulesOf(EngineClass::C9933Bp));
  alloc.BuildLanePool();
  // Slot 0 pairs with 1 and slot 2 with 3; 15 and 40 are bad, so 31 and 56 stay single blocks.
  // The boot pair is counted down from the last block of slot 2.
  EXPECT_EQ(alloc.TakeHighestLanePair(), 47);
  EXPECT_EQ(alloc.TakeLanePair(), 0);
  EXPECT_EQ(alloc.LanePartner(0), 16u);
  EXPECT_TRUE(f.IsGood(56));
  EXPECT_EQ(f.count, 61 - 4);
}

AllocGeometry LanesWithExtended() {
  // Four lane slots of 8 normal blocks (0-31), zones of 8, and 4 extended blocks a slot: 32-35
  // (lane A), 36-39 (B), 40-43 (A), 44-47 (B).
  AllocGeometry g = CeLayout(8, 4);
  g.extendedBlocks = true;
  g.extendedPerCe = 4;
  g.extendedTotal = 16;
  g.totalBlocks = 48;
  return g;
}

TEST(LaneWalker, ExtendedAreaAfterTheNormalArea) {
  // All normal blocks pool. Extended: 33 and 36 bad, so 32 (A) and 37 (B) are unpaired; after
  // their pair A runs past 35 into the next A slot, which pools.
  Flash f(48, {33, 36});
  BlockAllocator78 alloc(f.good, f.pool, f.count, LanesWithExtended(), AllocRulesOf(EngineClass::C9934ParallelByte));
  alloc.BuildLanePool();
  EXPECT_EQ(alloc.NextLanePair(), (BlockPair{32, 37}));
  EXPECT_EQ(alloc.NextLanePair(), (BlockPair{0, 8}));
  EXPECT_FALSE(alloc.state.outOfBlocks);
  // A pool pair of the extended area pairs over the extended slot.
  Flash g(48, BlockSet(0, 31));
  BlockAllocator78 ext(g.good, g.pool, g.count, LanesWithExtended(), AllocRulesOf(EngineClass::C9934ParallelByte));
  ext.BuildLanePool();
  EXPECT_EQ(ext.NextLanePair(), (BlockPair{32, 36}));
}

TEST(LaneWalker, BAtTheEndOfItsExtendedSlotEndsTheWalk) {
  // 36 and 37 bad: B runs alone from 36 to the end of its slot while A waits at 32.
  Flash f(48, {36, 37});
  BlockAllocator78 alloc(f.good, f.pool, f.count, LanesWithExtended(), AllocRulesOf(EngineClass::C9934ParallelByte));
  alloc.BuildLanePool();
  const int before = f.count;
  std::array<uint16_t, kWTableEntries> entries{};
  EXPECT_EQ(alloc.FillWTable(8, entries), 0u);
  EXPECT_TRUE(alloc.state.outOfBlocks);
  EXPECT_EQ(alloc.NextLanePair(), (BlockPair{}));
  EXPECT_EQ(f.count, before);
}

TEST(LaneWalker, TwinWithoutExtendedBlocksWalksToTheEnd) {
  // 31 is bad: 23 is the only unpaired block, and B runs past the flash's end looking for its
  // partner, so every pair comes from the pool and 23 stays.
  Flash f(32, {31});
  BlockAllocator78 alloc(f.good, f.pool, f.count, CeLayout(8, 4), AllocRulesOf(EngineClass::C9915ParallelByte));
  alloc.BuildLanePool();
  std::vector<BlockPair> got;
  for (int i = 0; i < 16; ++i) got.push_back(alloc.NextLanePair());
  EXPECT_EQ(got[0], (BlockPair{0, 8}));
  EXPECT_EQ(got[14], (BlockPair{22, 30}));
  EXPECT_EQ(got[15], (BlockPair{}));
  EXPECT_TRUE(f.IsGood(23));
  EXPECT_EQ(f.count, 1);
}

}  // namespace
}  // namespace zql::engines

namespace zql::engines {
namespace {

// Whatever the class, layout and order of draws: no block is handed out twice, none that was bad,
// and the good count always equals what the bitmaps (and a pending pool half) still hold.
TEST(AllocationInvariants, RandomFlashesAndDrawOrders) {
  const EngineClass classes[] = {EngineClass::C9915Byte, EngineClass::C992m,  EngineClass::C9933B,
                                 EngineClass::C9934Byte, EngineClass::C9913A, EngineClass::C9915ParallelByte,
                                 EngineClass::C992mP,    EngineClass::C9933Bp, EngineClass::C9934ParallelByte};
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 300; ++round) {
    const EngineClass cls = classes[round % std::size(classes)];
    const AllocRules rules = AllocRulesOf(cls);
    AllocGeometry g;
    g.blocksPerCe = 64u << next(2);
    const uint32_t ces = rules.lanes ? 2 * (1 + next(2)) : 1 + next(4);
    g.zoneSize = g.blocksPerCe >> next(2);
    g.planeOption = next(2) == 0;
    g.singlePlane = next(3) == 0;
    g.multiPlane = next(2) == 0;
    g.hynix = next(3) == 0;
    g.stHynix = next(3) == 0;
    g.planeMask = g.blocksPerCe / 2;
    g.extendedBlocks = rules.extendedArea && next(2) == 0;
    g.extendedPerCe = g.extendedBlocks ? 16u << next(2) : 0;
    g.extendedPerZone = g.extendedPerCe;
    g.extendedTotal = ces * g.extendedPerCe;
    g.totalBlocks = ces * g.blocksPerCe + g.extendedTotal;
    std::set<uint32_t> bad;
    const uint32_t badShare = 1 + next(4);
    for (uint32_t b = 0; b < g.totalBlocks; ++b)
      if (next(10) < badShare) bad.insert(b);
    Flash f(g.totalBlocks, bad);
    BlockAllocator78 alloc(f.good, f.pool, f.count, g, rules);
    if (rules.lanes) alloc.BuildLanePool();
    else if (rules.pairPool && g.multiPlane) alloc.BuildPairPool();

    std::set<uint32_t> handed;
    auto take = [&](uint32_t b) {
      if (b == kNone) return;
      ASSERT_LT(b, g.totalBlocks) << round;
      EXPECT_EQ(bad.count(b), 0u) << "bad block " << b << " round " << round;
      EXPECT_TRUE(handed.insert(b).second) << "block " << b << " twice, round " << round;
    };
    auto held = [&] {
      int bits = 0;
      for (uint8_t v : f.good) bits += std::popcount(static_cast<unsigned>(v));
      int pooled = 0;
      for (uint8_t v : f.pool) pooled += std::popcount(static_cast<unsigned>(v));
      return bits + (rules.lanes ? 2 * pooled : pooled) + (alloc.state.pending != kNone ? 1 : 0);
    };
    for (int step = 0; step < 4000 && f.count > 0; ++step) {
      if (rules.lanes) {
        if (next(3) == 0) {
          const uint16_t a = alloc.TakeLanePair();
          take(a);
          if (a != kNone) take(alloc.LanePartner(a));
        } else {
          const BlockPair p = alloc.NextLanePair();
          take(p.a);
          take(p.b);
          if (p.Empty() && alloc.state.laneWalkBroken) break;
        }
      } else if (next(4) == 0) {
        std::array<uint16_t, kWTableEntries> entries{};
        const uint32_t n = alloc.FillWTable(2 * (1 + next(8)), entries);
        for (uint32_t i = 0; i < n; ++i) take(entries[i]);
      } else if (next(2) == 0) {
        const BlockPair p = alloc.GetBlockPair();
        take(p.a);
        take(p.b);
      } else {
        take(alloc.AllocBlock(static_cast<int>(next(2))));
      }
      ASSERT_EQ(f.count, held()) << "round " << round << " step " << step;
    }
  }
}

}  // namespace
}  // namespace zql::engines
