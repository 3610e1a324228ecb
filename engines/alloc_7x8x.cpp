/*
 * Draws flash blocks out of a good-block bitmap, singly or in pairs, and keeps the caller's good
 * count in step. The class rules and the geometry together decide which walker answers AllocBlock
 * and GetBlockPair, and FillWTable asks for one pair after another until the table is full or no
 * pair comes. The walkers keep their positions in `state`, so blocks one call has passed over are
 * usually out of reach for the next. The pool builders move blocks into the second bitmap without
 * touching the good count, which falls when those blocks are drawn; they have to run before a pool
 * can yield anything.
 */
#include "engines/alloc_7x8x.h"

#include <algorithm>
#include <bit>

namespace zql::engines {
namespace {

constexpr uint32_t kBitsPerByte = 8;
constexpr uint32_t kHighestBit = 7;
constexpr uint32_t kUnitsPerZone = 2;  // a zone is walked as a lower and an upper half
// With the total capped at 0xFFFF the highest block number is 0xFFFE, so a real block cannot be
// mistaken for the none marker and the 16-bit casts lose nothing.
constexpr uint32_t kMaxBlocks = kNoBlock78;  // block numbers are 16-bit, 0xFFFF meaning none

// Both bit helpers need a non-zero byte: for 0 this one gives 32 and the next one wraps around.
// For 0x28 they give 3 and 5.
uint32_t LowestBitOf(uint8_t v) { return static_cast<uint32_t>(std::countr_zero(static_cast<unsigned>(v))); }
uint32_t HighestBitOf(uint8_t v) { return kHighestBit - static_cast<uint32_t>(std::countl_zero(v)); }

}  // namespace

// No class gets both pairPool and lanes. That matters because the two schemes share one pool
// bitmap but mark it differently: the pair pool sets both blocks of a pair, the lane pool only the
// lane-A block.
AllocRules AllocRulesOf(EngineClass c) {
  AllocRules r;
  switch (c) {
    case EngineClass::C9915Byte:
      r.pairPool = r.outOfBlocksFlag = r.planeMaskRepair = true;
      break;
    case EngineClass::C9915ParallelByte:
      r.lanes = r.extendedArea = r.outOfBlocksFlag = true;
      break;
    case EngineClass::C992mP:
      r.lanes = r.laneSlotEnds = true;
      break;
    case EngineClass::C9933B:
      r.extendedArea = true;
      break;
    case EngineClass::C9933Bp:
      r.lanes = r.extendedArea = true;
      break;
    case EngineClass::C9934Byte:
      r.pairPool = r.extendedArea = r.outOfBlocksFlag = r.planeMaskRepair = true;
      break;
    case EngineClass::C9934ParallelByte:
      r.lanes = r.extendedArea = r.outOfBlocksFlag = true;
      break;
    case EngineClass::C9913A:
      r.pairPool = true;
      break;
    case EngineClass::C9913AP:
      r.lanes = true;
      break;
    case EngineClass::C871_6X:
      r.plainPairs = true;
      break;
    default:  // C992m
      break;
  }
  return r;
}

BlockAllocator78::BlockAllocator78(std::span<uint8_t> goodMap, std::span<uint8_t> poolMap, int& goodCount,
                                   const AllocGeometry& geometry, AllocRules rules)
    : good_(goodMap), pool_(poolMap), goodCount_(goodCount), g_(geometry), rules_(rules) {
  const uint64_t mapBits = static_cast<uint64_t>(std::min(good_.size(), pool_.size())) * kBitsPerByte;
  total_ = static_cast<uint32_t>(std::min<uint64_t>({g_.totalBlocks, mapBits, kMaxBlocks}));
  if (!g_.extendedBlocks) g_.extendedTotal = 0;
  // The extended total may not exceed the total, or the subtraction in NormalBlocks would wrap.
  g_.extendedTotal = std::min(g_.extendedTotal, total_);
  // Setup derives its byte limits from the total and the extended total, so it has to come after
  // both are cut to size.
  Setup();
}

bool BlockAllocator78::UsesExtended() const { return rules_.extendedArea && ExtendedOn(); }

uint32_t BlockAllocator78::NormalBlocks() const { return total_ - (UsesExtended() ? g_.extendedTotal : 0); }

// Rewinds every cursor and flag but restores no block: the bitmaps and the good count stay as
// earlier draws left them.
void BlockAllocator78::Setup() {
  state = AllocState{};
  // Rounds down, so the byte walkers leave out the blocks of an incomplete last byte. With 1004
  // blocks they end at byte 124 (block 999), while the block-wise scans still reach 1000 to 1003.
  const uint32_t bytes = total_ / kBitsPerByte;
  state.lastByte = bytes == 0 ? 0 : bytes - 1;
  const uint32_t normalBytes = NormalBlocks() / kBitsPerByte;
  state.normalLastByte = normalBytes == 0 ? 0 : normalBytes - 1;
  // Both last-byte fields are 0 here, so a cursor of 1 already lies past the end and a walk stops
  // before reading the bitmap.
  if (bytes == 0) state.cursorA = state.cursorB = 1;  // nothing to walk
  else state.cursorB = ZoneLayout() ? HalfZoneUnit() : CeUnit();
  state.laneB = g_.blocksPerCe;
}

// ---- bitmap helpers ----

bool BlockAllocator78::Good(uint32_t block) const {
  // A block past the total counts as not good, which lets callers probe without a check of their
  // own. The Clear and Set helpers have no such guard and need a block within range.
  return block < total_ && (good_[block / kBitsPerByte] >> (block % kBitsPerByte) & 1) != 0;
}

bool BlockAllocator78::Pooled(uint32_t block) const {
  return block < total_ && (pool_[block / kBitsPerByte] >> (block % kBitsPerByte) & 1) != 0;
}

void BlockAllocator78::ClearGood(uint32_t block) {
  good_[block / kBitsPerByte] &= static_cast<uint8_t>(~(1u << (block % kBitsPerByte)));
}

void BlockAllocator78::ClearPooled(uint32_t block) {
  pool_[block / kBitsPerByte] &= static_cast<uint8_t>(~(1u << (block % kBitsPerByte)));
}

void BlockAllocator78::SetPooled(uint32_t block) {
  pool_[block / kBitsPerByte] |= static_cast<uint8_t>(1u << (block % kBitsPerByte));
}

// Does not check that the block is good; taking one twice would lower the count twice for a single
// block.
uint16_t BlockAllocator78::Take(uint32_t block) {
  ClearGood(block);
  --goodCount_;
  return static_cast<uint16_t>(block);
}

// The units are in bytes, not blocks: a zone of 1024 blocks has half-zone units of 64 bytes. A
// size too small to fill one byte gives 0, which switches off the jumps in Walk.
uint32_t BlockAllocator78::CeUnit() const { return g_.blocksPerCe / kBitsPerByte; }
uint32_t BlockAllocator78::HalfZoneUnit() const { return g_.zoneSize / (kBitsPerByte * kUnitsPerZone); }
uint32_t BlockAllocator78::ExtendedCeUnit() const { return g_.extendedPerCe / kBitsPerByte; }
uint32_t BlockAllocator78::ExtendedHalfZoneUnit() const {
  return g_.extendedPerZone / (kBitsPerByte * kUnitsPerZone);
}

uint32_t BlockAllocator78::CeOf(uint32_t block) const {
  const uint32_t normal = NormalBlocks();
  // CE numbering restarts at 0 in the extended area. With 2000 normal blocks and 24 extended
  // blocks per CE, block 2030 is 30 / 24 = CE 1.
  if (block >= normal && g_.extendedPerCe != 0) return (block - normal) / g_.extendedPerCe;
  return g_.blocksPerCe == 0 ? 0 : block / g_.blocksPerCe;
}

// ---- the side walkers ----

// Bytes from the cursor up to `last`; on entering a unit (counted from `first`) that is not the
// side's own, the cursor jumps over it.
uint16_t BlockAllocator78::Walk(uint32_t& cursor, uint32_t first, uint32_t last, uint32_t unit, Jump jump, int side) {
  while (cursor <= last && cursor < good_.size()) {
    // The cursor stays on this byte after a draw, so its remaining good blocks are handed out by
    // the following calls before the walk moves on.
    if (good_[cursor] != 0) return Take(cursor * kBitsPerByte + LowestBitOf(good_[cursor]));
    ++cursor;
    const uint32_t offset = cursor - first;
    // The jump is tested only after a step, so the starting cursor must already lie in the side's
    // own unit. With a unit of 4, side 0 walks bytes 0-3, steps to 4 and jumps to 8; side 1 starts
    // at 4, steps to 8 and jumps to 12. A unit of 0 means no jumps, and the side walks everything.
    if (unit != 0 && offset % unit == 0) {
      if (jump == Jump::EveryUnit || (offset / unit) % 2 != static_cast<uint32_t>(side)) cursor += unit;
    }
  }
  return kNoBlock78;
}

// One side through the normal area, then (where the class has it) through the extended area:
// side 0 from its first byte, side 1 from one unit further.
uint16_t BlockAllocator78::SideWalk(int side, Jump jump, uint32_t unit, uint32_t extendedUnit) {
  // References, because the position and the area reached must outlast the call.
  uint32_t& cursor = side == 0 ? state.cursorA : state.cursorB;
  bool& extended = side == 0 ? state.extendedA : state.extendedB;
  if (total_ < kBitsPerByte) return kNoBlock78;
  if (!extended) {
    const uint16_t got = Walk(cursor, 0, state.normalLastByte, unit, jump, side);
    if (got != kNoBlock78 || !UsesExtended()) return got;
    // The switch happens once per side until the next Setup. From then on the cursor counts in the
    // extended area and the normal walk above is skipped.
    extended = true;
    cursor = state.normalLastByte + 1 + (side == 0 ? 0 : extendedUnit);
  }
  return Walk(cursor, state.normalLastByte + 1, state.lastByte, extendedUnit, jump, side);
}

uint16_t BlockAllocator78::TakeEvenUnitBlock() { return SideWalk(0, Jump::OtherParity, CeUnit(), ExtendedCeUnit()); }
uint16_t BlockAllocator78::TakeOddUnitBlock() { return SideWalk(1, Jump::OtherParity, CeUnit(), ExtendedCeUnit()); }
uint16_t BlockAllocator78::TakeLowerHalfZoneBlock() {
  return SideWalk(0, Jump::EveryUnit, HalfZoneUnit(), ExtendedHalfZoneUnit());
}
uint16_t BlockAllocator78::TakeUpperHalfZoneBlock() {
  return SideWalk(1, Jump::EveryUnit, HalfZoneUnit(), ExtendedHalfZoneUnit());
}

uint16_t BlockAllocator78::TakeNextSingleBlock() {
  // Goes block by block, so it also finds good blocks in an incomplete last byte. Blocks below the
  // cursor are not looked at again.
  for (uint32_t b = state.singleCursor; b < total_; ++b) {
    if (!Good(b)) continue;
    state.singleCursor = b + 1;
    return Take(b);
  }
  state.singleCursor = total_;
  return kNoBlock78;
}

// Leaves the good count to its callers, since one hands out both blocks at once and the other only
// the first.
uint32_t BlockAllocator78::NextPoolPair() {
  uint32_t n = state.pairCursor + (state.pairCursor & 1);
  for (; n + 1 < total_; n += 2) {
    // Testing the even block is enough, because BuildPairPool sets both bits of a pair or neither.
    if (!Pooled(n)) continue;
    ClearPooled(n);
    ClearPooled(n + 1);
    state.pairCursor = n + 2;
    return n;
  }
  state.pairCursor = n;
  return kNoBlock78;
}

uint16_t BlockAllocator78::TakePoolBlock() {
  const uint32_t n = NextPoolPair();
  if (n == kNoBlock78) return kNoBlock78;
  // The second block is already out of both bitmaps and lives only here until AllocBlock hands it
  // out, which is also when it is counted. AllocBlock empties this slot before it splits another
  // pair, so nothing is overwritten.
  state.pending = static_cast<uint16_t>(n + 1);
  --goodCount_;
  return static_cast<uint16_t>(n);
}

BlockPair BlockAllocator78::TakePoolPair() {
  const uint32_t n = NextPoolPair();
  if (n == kNoBlock78) return {};
  goodCount_ -= 2;
  return {static_cast<uint16_t>(n), static_cast<uint16_t>(n + 1)};
}

void BlockAllocator78::BuildPairPool() {
  std::fill(pool_.begin(), pool_.end(), 0);
  // Only a class that draws from the pool may fill it: blocks moved there would be out of reach.
  if (!rules_.pairPool || !g_.multiPlane) return;
  // If 4, 5 and 6 are good and 7 is not, 4 and 5 move to the pool and 6 stays behind for the
  // single scan. The good count is unchanged, as the moved blocks are still to be drawn.
  for (uint32_t n = 0; n + 1 < total_; n += 2) {
    if (!Good(n) || !Good(n + 1)) continue;
    ClearGood(n);
    ClearGood(n + 1);
    SetPooled(n);
    SetPooled(n + 1);
  }
}

uint16_t BlockAllocator78::TakeHighestGoodBlock() {
  if (total_ < kBitsPerByte) return kNoBlock78;
  // The index is signed so that the loop can end below byte 0. No cursor moves, and blocks already
  // moved into a pool are not seen.
  for (int64_t byte = state.normalLastByte; byte >= 0; --byte) {
    const uint8_t bits = good_[static_cast<size_t>(byte)];
    if (bits != 0) return Take(static_cast<uint32_t>(byte) * kBitsPerByte + HighestBitOf(bits));
  }
  return kNoBlock78;
}

uint16_t BlockAllocator78::AllocBlock(int side) {
  // The count includes pooled blocks and a pending one, so it can be positive while the good
  // bitmap is empty.
  if (goodCount_ <= 0) return kNoBlock78;
  // The side plays no part here. A pending half goes first, then blocks without a partner, and a
  // complete pair is split only when those are gone, which saves whole pairs for TakePoolPair.
  if (rules_.pairPool && g_.multiPlane) {
    if (state.pending != kNoBlock78) {
      const uint16_t b = state.pending;
      state.pending = kNoBlock78;
      --goodCount_;
      return b;
    }
    const uint16_t single = TakeNextSingleBlock();
    return single != kNoBlock78 ? single : TakePoolBlock();
  }
  uint16_t got;
  if (ZoneLayout()) {
    got = side == 0 ? TakeLowerHalfZoneBlock() : TakeUpperHalfZoneBlock();
    // When the asked side is spent the other one serves the call, and its cursor moves on just as
    // if it had been asked directly.
    if (got == kNoBlock78) got = side == 0 ? TakeUpperHalfZoneBlock() : TakeLowerHalfZoneBlock();
  } else {
    got = side == 0 ? TakeEvenUnitBlock() : TakeOddUnitBlock();
    if (got == kNoBlock78) got = side == 0 ? TakeOddUnitBlock() : TakeEvenUnitBlock();
  }
  return got;
}

// ---- pairs of the single-bus classes ----

uint16_t BlockAllocator78::LowestIn(uint32_t fromByte, uint32_t endByte) {
  // The end is exclusive and is cut to the bitmap in use, so a window reaching past the last byte
  // is searched only as far as it exists.
  endByte = std::min<uint32_t>(endByte, state.lastByte + 1);
  for (uint32_t i = fromByte; i < endByte; ++i) {
    if (good_[i] != 0) return Take(i * kBitsPerByte + LowestBitOf(good_[i]));
  }
  return kNoBlock78;
}

// The lowest good block of one half of zone `zone`. The classes with an extended area move the
// half's cursor past what they search and fall back on the zone's half of the extended area;
// the others search from the cursor without moving it.
uint16_t BlockAllocator78::ZoneHalf(uint32_t zone, bool upper) {
  const uint32_t half = HalfZoneUnit();
  if (half == 0) return kNoBlock78;
  // With half zones of 64 bytes, the upper half of zone 1 starts at 1 * 64 * 2 + 64 = byte 192 and
  // ends before 256.
  const uint32_t start = zone * half * kUnitsPerZone + (upper ? half : 0);
  const uint32_t end = std::min(start + half, state.normalLastByte + 1);
  uint32_t& cursor = upper ? state.cursorB : state.cursorA;
  // Once SideWalk has taken this side into the extended area, its cursor no longer says anything
  // about the normal area, so the normal search is left out.
  const bool extended = upper ? state.extendedB : state.extendedA;
  if (!rules_.extendedArea) return extended ? kNoBlock78 : LowestIn(std::max(cursor, start), end);

  if (!extended) {
    // A cursor left behind in an earlier zone has only empty bytes before this one.
    cursor = std::max(cursor, start);
    while (cursor < end) {
      const uint8_t bits = good_[cursor];
      if (bits == 0) {
        AdvanceHalfZoneCursor(cursor, half);
        continue;
      }
      const uint32_t bit = LowestBitOf(bits);
      const uint16_t got = Take(cursor * kBitsPerByte + bit);
      // The lowest set bit was also the highest, so the byte is now empty and the cursor can leave
      // it at once.
      if (bit == kHighestBit) AdvanceHalfZoneCursor(cursor, half);
      return got;
    }
  }
  if (!UsesExtended()) return kNoBlock78;
  const uint32_t extendedHalf = ExtendedHalfZoneUnit();
  // The extended area is divided by zone in the same way, with its own half size. This search does
  // not move the side's cursor or mark the side as extended.
  const uint32_t window = state.normalLastByte + 1 + zone * extendedHalf * kUnitsPerZone + (upper ? extendedHalf : 0);
  return LowestIn(window, window + extendedHalf);
}

void BlockAllocator78::AdvanceHalfZoneCursor(uint32_t& cursor, uint32_t half) const {
  ++cursor;
  // At the end of a half the cursor skips the other half. With halves of 64 bytes, a lower cursor
  // goes from 63 to 64 and on to 128, past the end of the zone being searched.
  if (cursor % half == 0) cursor += half;
}

BlockPair BlockAllocator78::ZonePair() {
  // The zone index outlives the call: a zone is used until it cannot give two blocks, then left
  // for good. A lone block drawn from it on the way out is already taken and counted.
  for (; state.zoneIndex < kZonePairZones; ++state.zoneIndex) {
    const uint32_t z = state.zoneIndex;
    uint16_t a = ZoneHalf(z, false);
    uint16_t b;
    // One block from each half is preferred. If either half is empty, both blocks come from the
    // other, so the pair still stays within the zone.
    if (a == kNoBlock78) {
      a = ZoneHalf(z, true);
      b = ZoneHalf(z, true);
    } else {
      b = ZoneHalf(z, true);
      if (b == kNoBlock78) b = ZoneHalf(z, false);
    }
    if (a != kNoBlock78 && b != kNoBlock78) return {a, b};
  }
  return {};
}

BlockPair BlockAllocator78::GetBlockPair() {
  if (goodCount_ <= 0) return {};
  if (rules_.pairPool && g_.multiPlane) {
    const BlockPair p = TakePoolPair();
    if (!p.Empty()) return p;
    // With no pooled pair left, the two blocks are merely the next ones available and need not be
    // neighbours. Either may be missing, so callers have to test Empty.
    const uint16_t a = AllocBlock(0);
    return {a, AllocBlock(0)};
  }
  if (ZoneLayout()) return ZonePair();
  uint16_t a = AllocBlock(0);
  uint16_t b;
  if (g_.planeOption && !rules_.plainPairs) {  // single-plane flash of a zoned type: CE by CE, the pair kept in one zone of a CE
    b = AllocBlock(1);
    const uint32_t normal = NormalBlocks();
    auto zoneOf = [&](uint32_t x) { return g_.zoneSize == 0 ? 0 : (x % g_.blocksPerCe) / g_.zoneSize; };
    // Blocks of different CEs pass at once, so this matters when both come from one CE, as after a
    // side has run dry. With 2048 blocks per CE and zones of 1024, a = 1020 and b = 1030 lie in
    // zones 0 and 1, and a is redrawn; 1031 would end the loop. The test for zero blocks per CE
    // must precede zoneOf, which divides by it.
    while (a != kNoBlock78 && b != kNoBlock78 && g_.blocksPerCe != 0 && (!rules_.extendedArea || (a < normal && b < normal)) &&
           CeOf(a) == CeOf(b) && zoneOf(a) != zoneOf(b)) {
      a = AllocBlock(0);
    }
  } else if (g_.hynix && !rules_.plainPairs) {
    // Both blocks are asked of side 0, since side 1 would start in another CE and the pair has to
    // share one.
    b = AllocBlock(0);
    while (a != kNoBlock78 && b != kNoBlock78 && CeOf(a) != CeOf(b)) a = AllocBlock(0);
  } else {
    b = AllocBlock(1);
  }
  return {a, b};
}

BlockPair BlockAllocator78::NextTablePair() { return rules_.lanes ? NextLanePair() : GetBlockPair(); }

uint32_t BlockAllocator78::FillWTable(uint32_t count, std::span<uint16_t, kWTableEntries> entries) {
  std::fill(entries.begin(), entries.end(), kNoBlock78);
  // A count of 5 fills entries 0 to 5 and returns 6. Writing the partner stays within the table
  // only while kWTableEntries is even.
  count = std::min(count, kWTableEntries);  // pairs: an odd count takes its last entry's partner too
  const bool repair = rules_.planeMaskRepair && g_.stHynix && g_.planeMask != 0;
  const uint32_t mask = g_.planeMask;
  uint32_t i = 0;
  for (; i < count; i += 2) {
    BlockPair p = NextTablePair();
    // Mending a pair that straddles the planes: a fresh block replaces the half it agrees with
    // the other; the flash running dry ends the table like a missing pair.
    while (!p.Empty() && repair && ((p.a ^ p.b) & mask) != 0) {
      const uint16_t c = AllocBlock(0);
      if (c == kNoBlock78) {
        p = {};
        break;
      }
      // With mask 1024 the pair 100 and 1500 disagrees. A fresh 200 agrees with 100, so 1500 is
      // dropped and the pair becomes 100 and 200. With a mask of several bits the fresh block may
      // match neither half; it is then dropped and another is drawn.
      if ((c & mask) == (p.a & mask)) {
        p.b = c;
      } else if ((c & mask) == (p.b & mask)) {
        p.a = c;
      }
    }
    if (p.Empty()) {
      if (rules_.outOfBlocksFlag) state.outOfBlocks = true;
      break;
    }
    entries[i] = p.a;
    entries[i + 1] = p.b;
  }
  // The index moves on only after both entries are stored, so a pair that failed is not counted.
  state.lastTablePairs = i / 2;
  return i;
}

// ---- lane pairs of the byte-interleaved twins ----

uint32_t BlockAllocator78::LanePartner(uint32_t laneA) const {
  // The partner has the same offset one slot further on. There is no range check: BuildLanePool
  // tests the result before pooling a pair, which is why pooled blocks can use it directly.
  return laneA < NormalBlocks() ? laneA + g_.blocksPerCe : laneA + g_.extendedPerCe;
}

bool BlockAllocator78::EvenSlot(uint32_t block) const {
  // Slots are numbered afresh in the extended area, so its first slot is even whatever the number
  // of normal slots.
  const uint32_t normal = NormalBlocks();
  if (block < normal) return g_.blocksPerCe != 0 && (block / g_.blocksPerCe) % 2 == 0;
  return g_.extendedPerCe != 0 && ((block - normal) / g_.extendedPerCe) % 2 == 0;
}

void BlockAllocator78::BuildLanePool() {
  std::fill(pool_.begin(), pool_.end(), 0);
  if (!rules_.lanes || g_.blocksPerCe == 0) return;
  const uint32_t normal = NormalBlocks();
  for (uint32_t n = 0; n < total_; ++n) {
    if (!EvenSlot(n)) continue;
    const uint32_t partner = LanePartner(n);
    // Keeps a pair within one area. Without it, a last even slot with no odd slot after it would
    // pair its blocks with extended ones.
    const uint32_t areaEnd = n < normal ? normal : total_;
    if (partner >= areaEnd || !Good(n) || !Good(partner)) continue;
    ClearGood(n);
    ClearGood(partner);
    // Only the lane-A block is marked, and the partner follows from LanePartner. Both have left
    // the good bitmap, so the lane cursors afterwards find just the blocks whose direct partner
    // was missing.
    SetPooled(n);
  }
}

uint16_t BlockAllocator78::TakeHighestLanePair() {
  const uint32_t slots = g_.blocksPerCe == 0 ? 0 : NormalBlocks() / g_.blocksPerCe;
  if (slots < 2) return kNoBlock78;
  // With 4 slots of 1000 the search starts at 2999, the end of slot 2. With 3 slots it starts at
  // 1999 in slot 1, and EvenSlot passes over that slot down to 999.
  for (int64_t n = static_cast<int64_t>(slots - 1) * g_.blocksPerCe - 1; n >= 0; --n) {
    const auto block = static_cast<uint32_t>(n);
    if (!EvenSlot(block) || !Pooled(block)) continue;
    ClearPooled(block);
    goodCount_ -= 2;
    return static_cast<uint16_t>(block);
  }
  return kNoBlock78;
}

uint16_t BlockAllocator78::TakeLanePair() {
  for (uint32_t n = state.lanePoolCursor; n < total_; ++n) {
    if (!EvenSlot(n) || !Pooled(n)) continue;
    ClearPooled(n);
    state.lanePoolCursor = n + 1;
    goodCount_ -= 2;
    return static_cast<uint16_t>(n);
  }
  state.lanePoolCursor = total_;
  return kNoBlock78;
}

// Where the lane cursors re-align: every slot start, and (but for the classes that re-align only
// at slot ends) every half zone. A cursor never crosses into a slot of the other lane.
bool BlockAllocator78::LaneRealignPoint(uint32_t block) const {
  // Needs a non-zero slot size, as do the two realign methods; NextLanePair ends the cursor walk
  // beforehand when it is zero.
  const uint32_t halfZone = g_.zoneSize / kUnitsPerZone;
  return block % g_.blocksPerCe == 0 || (!rules_.laneSlotEnds && halfZone != 0 && block % halfZone == 0);
}

void BlockAllocator78::RealignOnA() {
  const uint32_t s = g_.blocksPerCe;
  // With slots of 2048, A reaching 2048 stands in an odd slot and moves to 4096, with B at 6144.
  // At a half-zone point such as 512, A stays and B is set to 2560, so whatever B had not yet
  // reached below that is passed over.
  if (state.laneA % s == 0 && (state.laneA / s) % 2 == 1) state.laneA += s;
  state.laneB = state.laneA + s;
}

void BlockAllocator78::RealignOnB() {
  const uint32_t s = g_.blocksPerCe;
  // The mirror case: with slots of 2048, B reaching 4096 stands in an even slot and moves to 6144,
  // and A follows to 4096.
  if (state.laneB % s == 0 && (state.laneB / s) % 2 == 0) state.laneB += s;
  state.laneA = state.laneB - s;
}

BlockPair BlockAllocator78::TakeLaneCursors() {
  const BlockPair p{Take(state.laneA), Take(state.laneB)};
  return p;
}

// Works in stages that are not revisited: the cursors through the normal area, then through the
// extended area, then the lane pool. A broken walk skips the pool and gives no more pairs until
// Setup.
BlockPair BlockAllocator78::NextLanePair() {
  if (state.laneWalkBroken) {
    state.outOfBlocks = true;
    return {};
  }
  const uint32_t s = g_.blocksPerCe;
  const uint32_t normal = NormalBlocks();
  if (s == 0) state.laneWalkOver = true;
  while (!state.laneWalkOver && !state.laneExtended) {
    // One cursor leaving the normal area is enough to end this stage, as the other has nothing
    // left to pair with.
    if (state.laneA >= normal || state.laneB >= normal) {
      if (UsesExtended() && g_.extendedPerCe != 0) {
        state.laneExtended = true;
        state.laneA = normal;
        state.laneB = normal + g_.extendedPerCe;
      } else {
        state.laneWalkOver = true;
      }
      break;
    }
    const bool goodA = Good(state.laneA);
    const bool goodB = Good(state.laneB);
    if (goodA && goodB) {
      const BlockPair p = TakeLaneCursors();
      ++state.laneA;
      ++state.laneB;
      // A is tested first; when both cursors reach a point together, realigning on A sets B as
      // well.
      if (LaneRealignPoint(state.laneA)) {
        RealignOnA();
      } else if (LaneRealignPoint(state.laneB)) {
        RealignOnB();
      }
      return p;
    }
    // Only the cursor on a bad block moves while the other waits, so partners may differ in
    // offset. With slots of 2048, if 10 is bad but 11 and 2058 are good, the pair is 11 and 2058.
    if (!goodA) {
      ++state.laneA;
      if (LaneRealignPoint(state.laneA)) RealignOnA();
    } else {
      ++state.laneB;
      if (LaneRealignPoint(state.laneB)) RealignOnB();
    }
  }
  const uint32_t m = g_.extendedPerCe;
  while (!state.laneWalkOver && state.laneExtended) {
    if (state.laneA >= total_ || state.laneB >= total_) {
      state.laneWalkOver = true;
      break;
    }
    const bool goodA = Good(state.laneA);
    const bool goodB = Good(state.laneB);
    auto stepA = [&] {
      ++state.laneA;
      // With 4096 normal blocks and m = 16, A stepping to 4112 has finished its slot, jumps over
      // B's to 4128 and puts B at 4144. The stage is entered only with a non-zero extendedPerCe,
      // so the division is valid.
      if ((state.laneA - normal) % m == 0) {
        state.laneA += m;
        state.laneB = state.laneA + m;
        return true;
      }
      return false;
    };
    // Cursor B at the end of its slot while A is not: no rule pairs the two further, so the walk
    // ends here and the table being filled ends as when the blocks run out.
    auto bLeftItsSlot = [&] { return state.laneB < total_ && (state.laneB - normal) % m == 0; };
    if (goodA && goodB) {
      const BlockPair p = TakeLaneCursors();
      // B has to step before A, because stepA sets B anew when A finishes its slot. The pair in
      // hand is still returned if the walk breaks here; the next call reports the end.
      ++state.laneB;
      if (!stepA() && bLeftItsSlot()) state.laneWalkBroken = true;
      return p;
    }
    if (!goodA) {
      stepA();
    } else {
      ++state.laneB;
      if (bLeftItsSlot()) {
        state.laneWalkBroken = true;
        state.outOfBlocks = true;
        return {};
      }
    }
  }
  // TakeLanePair has already taken both blocks off the good count, so the partner is only computed
  // here.
  const uint16_t n = TakeLanePair();
  if (n == kNoBlock78) return {};
  return {n, static_cast<uint16_t>(LanePartner(n))};
}

}  // namespace zql::engines
