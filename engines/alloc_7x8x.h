// Block allocation of the 0x7x and 0x8x families (chip codes 0x70-0x8A and 0x75): how the
// system-area builders take blocks, one by one or in pairs, out of the good-block bitmap.
//
// Every draw is destructive: the block leaves the bitmap it came from and the good count drops
// (by two for a pair). A block drawn and then rejected by the caller is not given back. The
// cursors only move forward, so within one build a walker never hands out a block below one it
// already handed out.
//
// Nothing here talks to a device: the allocator works on the two bitmaps and the good count it
// is given (the drive object's own) and on the geometry the flash parameters left.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "engines/engine_class_table.h"
#include "engines/wtable.h"

namespace zql::engines {

inline constexpr uint16_t kNoBlock78 = 0xFFFF;
inline constexpr uint32_t kZonePairZones = 8;  // the zone-pair getter looks at zones 0-7 only

struct BlockPair {
  uint16_t a = kNoBlock78;
  uint16_t b = kNoBlock78;
  bool Empty() const { return a == kNoBlock78 || b == kNoBlock78; }
  bool operator==(const BlockPair&) const = default;
};

// The flash parameters and feature flags that steer the allocation, as they stand after the
// builder's SetPreFormatOptions.
struct AllocGeometry {
  uint32_t totalBlocks = 0;  // normal blocks CE after CE, then the extended blocks CE after CE
  uint32_t blocksPerCe = 0;  // per CE slot; for the twins a slot is one byte lane of one CE
  uint32_t zoneSize = 0;     // in blocks
  bool planeOption = false;
  bool singlePlane = false;
  bool multiPlane = false;
  bool hynix = false;    // Hynix flash with at least two CEs
  bool stHynix = false;  // pairs must agree in the plane mask
  uint32_t planeMask = 0;  // half the blocks of a CE
  bool extendedBlocks = false;
  uint32_t extendedTotal = 0;  // extended blocks at the top of the flash, all CEs
  uint32_t extendedPerCe = 0;
  uint32_t extendedPerZone = 0;
};

// What a class does differently with the same walkers.
struct AllocRules {
  bool pairPool = false;         // multi-plane flash draws through the pair pool
  bool extendedArea = false;     // walkers go on into the extended area; zone pairs move the cursors
  bool outOfBlocksFlag = false;  // a W.Table that runs out of pairs sets the flag
  bool planeMaskRepair = false;  // with the ST/Hynix flag, pairs are mended to agree in the plane mask
  bool lanes = false;            // a byte-interleaved twin: W.Tables take lane pairs
  bool laneSlotEnds = false;     // lane cursors re-align only at slot ends (not at each half zone)
  bool plainPairs = false;       // pairs ignore the Hynix rule, and single-plane zoned flash pairs CE by CE
};
AllocRules AllocRulesOf(EngineClass engineClass);

// The allocation state; fresh for each build (Setup).
struct AllocState {
  uint32_t cursorA = 0;  // byte index where side 0 resumes
  uint32_t cursorB = 0;  // byte index where side 1 resumes
  bool extendedA = false;  // side 0 has gone on into the extended area
  bool extendedB = false;
  uint32_t lastByte = 0;        // the last byte of the whole bitmap in use
  uint32_t normalLastByte = 0;  // the last byte of the normal area
  uint32_t singleCursor = 0;    // block index of the single scan of multi-plane flash
  uint32_t pairCursor = 0;      // block index (even) of the pair-pool scan
  uint16_t pending = kNoBlock78;  // second block of a pool pair not yet handed out
  uint32_t zoneIndex = 0;
  int winInfoSide = 0;
  bool outOfBlocks = false;
  uint32_t lastTablePairs = 0;
  uint32_t laneA = 0;  // block indices of the twins' W.Table pair getter
  uint32_t laneB = 0;
  bool laneExtended = false;
  bool laneWalkOver = false;  // the cursors are spent: further pairs come from the lane pool
  bool laneWalkBroken = false;  // the walk ended where no pairing rule leads on: no further pairs
  uint32_t lanePoolCursor = 0;
};

class BlockAllocator78 {
 public:
  // `goodMap` and `poolMap` are the good-block bitmap and the second bitmap (block n is bit
  // n % 8 of byte n / 8); `goodCount` the drive object's good-block count. The total is cut to
  // what the bitmaps hold.
  BlockAllocator78(std::span<uint8_t> goodMap, std::span<uint8_t> poolMap, int& goodCount, const AllocGeometry& geometry,
                   AllocRules rules);

  // The builder's interleave set-up: cursor A at 0, cursor B one unit on, all other cursors at
  // their start.
  void Setup();

  // ---- what the builders draw ----
  uint16_t AllocBlock(int side);
  BlockPair GetBlockPair();
  // The pair of the next W.Table entries: the lane walker for the twins, GetBlockPair otherwise.
  BlockPair NextTablePair();
  // Fills one W.Table's entries with up to `count` blocks (pairs in order, 0xFFFF after the
  // last); returns the number of entries filled and keeps its half as the last-table pairs.
  uint32_t FillWTable(uint32_t count, std::span<uint16_t, kWTableEntries> entries);

  // The boot block of the single-bus classes: the highest good block of the normal area.
  uint16_t TakeHighestGoodBlock();
  // Multi-plane flash of a class with the pair pool: every complete pair (n even, n + 1) moves
  // into it. Nothing for the other classes.
  void BuildPairPool();
  // The twins: every block of an even slot whose partner is good moves into the lane pool.
  // Nothing for the single-bus classes.
  void BuildLanePool();
  // The boot block of the twins: the highest lane pair below the last even slot's end.
  uint16_t TakeHighestLanePair();
  // A lane pair from the pool; the lane-B block is LanePartner of it. 0xFFFF when none is left.
  uint16_t TakeLanePair();
  uint32_t LanePartner(uint32_t laneA) const;
  // The twins' W.Table pair getter.
  BlockPair NextLanePair();

  // ---- the walkers ----
  uint16_t TakeEvenUnitBlock();
  uint16_t TakeOddUnitBlock();
  uint16_t TakeLowerHalfZoneBlock();
  uint16_t TakeUpperHalfZoneBlock();
  uint16_t TakeNextSingleBlock();
  uint16_t TakePoolBlock();
  BlockPair TakePoolPair();

  bool ZoneLayout() const { return g_.planeOption && !g_.singlePlane; }
  bool ExtendedOn() const { return g_.extendedBlocks && g_.extendedTotal != 0; }
  // The blocks below the extended area (all of them where the class walks no extended area).
  uint32_t NormalBlocks() const;
  // The CE of a block, extended blocks counted in their own CE runs.
  uint32_t CeOf(uint32_t block) const;
  int GoodCount() const { return goodCount_; }

  AllocState state;

 private:
  enum class Jump { EveryUnit, OtherParity };
  bool UsesExtended() const;
  bool Good(uint32_t block) const;
  bool Pooled(uint32_t block) const;
  void ClearGood(uint32_t block);
  void ClearPooled(uint32_t block);
  void SetPooled(uint32_t block);
  uint16_t Take(uint32_t block);
  uint32_t CeUnit() const;
  uint32_t HalfZoneUnit() const;
  uint32_t ExtendedCeUnit() const;
  uint32_t ExtendedHalfZoneUnit() const;
  uint16_t Walk(uint32_t& cursor, uint32_t first, uint32_t last, uint32_t unit, Jump jump, int side);
  uint16_t SideWalk(int side, Jump jump, uint32_t unit, uint32_t extendedUnit);
  uint32_t NextPoolPair();
  uint16_t LowestIn(uint32_t fromByte, uint32_t endByte);
  uint16_t ZoneHalf(uint32_t zone, bool upper);
  void AdvanceHalfZoneCursor(uint32_t& cursor, uint32_t half) const;
  BlockPair ZonePair();
  bool EvenSlot(uint32_t block) const;
  bool LaneRealignPoint(uint32_t block) const;
  void RealignOnA();
  void RealignOnB();
  BlockPair TakeLaneCursors();

  std::span<uint8_t> good_;
  std::span<uint8_t> pool_;
  int& goodCount_;
  AllocGeometry g_;
  AllocRules rules_;
  uint32_t total_ = 0;
};

}  // namespace zql::engines
