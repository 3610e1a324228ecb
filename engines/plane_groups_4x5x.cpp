/*
 * Turns a map of good blocks into groups of four usable blocks, one block per plane where
 * possible. Run walks the map in runs given by the flash id rows, marks the groups whose four
 * planes are all good, and joins incomplete groups in pairs, each pair becoming a four-byte relink
 * entry in list 1 or list 2. Good blocks left without a partner go on a stack of single units. The
 * getters then consume the lists, the full-group map and the stack through shared cursors, so they
 * need a finished Run and what one of them takes is gone for the others.
 */
#include "engines/plane_groups_4x5x.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "platform/bytes.h"

namespace zql::engines {
namespace {

constexpr uint16_t kFormAMark = 0x8000;
constexpr uint8_t kFormADistanceBelow = 0x80;
constexpr uint8_t kFormADistanceMask = 0x7F;
constexpr uint8_t kFormBSecondPass = 0x08;
constexpr uint8_t kFormBDistanceBelow = 0x04;
constexpr uint8_t kPlaneMask = 0x03;
constexpr uint8_t kAllPlanes = 0x0F;

// Byte 2 of a Form A entry: the code of A's class OR the code of B's class.
constexpr std::array<uint8_t, kTwoPlaneClasses> kCodeAsA = {0xE0, 0xD0, 0x90, 0xC0, 0x80, 0x40};
// The high nibble names the two planes A lacks and the low nibble the two planes B supplies, two
// bits each, larger plane first. Class {0, 1} is 0xE0 as A (planes 3 and 2 missing) and 0x04 as B
// (planes 1 and 0 supplied).
constexpr std::array<uint8_t, kTwoPlaneClasses> kCodeAsB = {0x04, 0x08, 0x0C, 0x09, 0x0D, 0x0E};
// The good planes of each two-plane class.
constexpr std::array<std::array<uint8_t, 2>, kTwoPlaneClasses> kClassPlanes = {
    {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};
// Complementary classes: indices p and q with p + q = 5.
constexpr size_t kComplementSum = kTwoPlaneClasses - 1;

constexpr uint8_t kRowEndMark0 = 0x55;
constexpr uint8_t kRowEndMark1 = 0xAA;

// The C871_5X getter takes list 1 only on flash with full-size blocks.
constexpr uint32_t kFullSizeUnitsPerBlock = 64;
// TakeFullGroup reads the map in spans of one CE: 4 blocks a group, 8 groups a byte.
constexpr uint32_t kBlocksPerMapByte = kPlanesPerGroup * 8;

// Need of the pairing into list 2 and the give-up count of the three-plane classes.
constexpr int kNeedSmall = 3;
constexpr int kNeedThreshold = 7;
constexpr int kGiveUpThreshold = 7;
constexpr int kGiveUpBase = 8;

// The run lists are filed by the mask of missing planes, so a class has to be turned into that
// mask before its list can be found. Class {0, 2} has good mask 0x05 and therefore list 0x0A.
uint8_t MissingMask(TwoPlaneClass c) {
  const auto& planes = kClassPlanes[static_cast<size_t>(c)];
  return static_cast<uint8_t>(kAllPlanes ^ ((1u << planes[0]) | (1u << planes[1])));
}
// The list of groups in which this plane is the only good one; ThreePlaneMask gives the list in
// which it is the only bad one. For plane 2 these are 0x0B and 0x04.
uint8_t OnePlaneMask(uint32_t plane) { return static_cast<uint8_t>(kAllPlanes ^ (1u << plane)); }
uint8_t ThreePlaneMask(uint32_t plane) { return static_cast<uint8_t>(1u << plane); }

// Both directions are checked before the arithmetic, since the unsigned subtraction would wrap
// below group 0.
std::optional<uint32_t> GroupAtDistance(uint32_t a, uint32_t distance, bool below) {
  if (below) {
    if (distance > a) return std::nullopt;
    return a - distance;
  }
  if (a + distance >= kGroupLimit) return std::nullopt;
  return a + distance;
}

}  // namespace

// ---- relink entries ----

std::optional<RelinkEntry> EncodeFormA(uint16_t groupA, TwoPlaneClass classA, uint16_t groupB,
                                       TwoPlaneClass classB) {
  // The top bit of the first word tells the two forms apart, so a group number must leave it free.
  // Group 100 of class {0, 1} with group 97 of class {2, 3} encodes as 80 64 EE 83: the distance
  // is 3 and its top bit says that B lies below A.
  if (groupA >= kGroupLimit || groupB >= kGroupLimit) return std::nullopt;
  const uint32_t distance = static_cast<uint32_t>(std::abs(int{groupB} - int{groupA}));
  if (distance > kFormAMaxDistance) return std::nullopt;
  RelinkEntry e{};
  PutBe16(e.data(), static_cast<uint16_t>(kFormAMark | groupA));
  e[2] = static_cast<uint8_t>(kCodeAsA[static_cast<size_t>(classA)] | kCodeAsB[static_cast<size_t>(classB)]);
  e[3] = static_cast<uint8_t>(distance | (groupB < groupA ? kFormADistanceBelow : 0));
  return e;
}

std::optional<RelinkEntry> EncodeFormB(uint16_t groupA, uint8_t missingPlane, uint16_t groupB, uint8_t planeFromB,
                                       bool secondPass) {
  if (groupA >= kGroupLimit || groupB >= kGroupLimit) return std::nullopt;
  if (missingPlane >= kPlanesPerGroup || planeFromB >= kPlanesPerGroup) return std::nullopt;
  // The distance has ten bits, two in byte 2 and eight in byte 3; a larger one would run into the
  // direction flag. Group 10 lacking plane 2, completed by plane 2 of group 310, has distance 300
  // (0x12C) and encodes as 00 0A A1 2C.
  const uint32_t distance = static_cast<uint32_t>(std::abs(int{groupB} - int{groupA}));
  if (distance > kFormBMaxDistance) return std::nullopt;
  RelinkEntry e{};
  PutBe16(e.data(), groupA);
  e[2] = static_cast<uint8_t>((missingPlane << 6) | (planeFromB << 4) | (secondPass ? kFormBSecondPass : 0) |
                              (groupB < groupA ? kFormBDistanceBelow : 0) | (distance >> 8));
  e[3] = static_cast<uint8_t>(distance);
  return e;
}

// Returns A's blocks in plane order, then B's. The second-pass flag is not looked at. An entry of
// four zero bytes decodes too, to blocks 1, 2, 3 and 0, so the list cursors and not the contents
// must tell which entries are in use.
std::optional<std::array<uint32_t, kPlanesPerGroup>> DecodeRelinkEntry(const RelinkEntry& entry) {
  const uint16_t first = GetBe16(entry.data());
  const uint8_t b2 = entry[2];
  const uint8_t b3 = entry[3];
  std::array<uint32_t, kPlanesPerGroup> blocks{};
  size_t n = 0;
  if (first & kFormAMark) {
    const uint32_t a = first & ~kFormAMark;
    const uint8_t missHigh = (b2 >> 6) & kPlaneMask;
    const uint8_t missLow = (b2 >> 4) & kPlaneMask;
    const uint8_t fromHigh = (b2 >> 2) & kPlaneMask;
    const uint8_t fromLow = b2 & kPlaneMask;
    // Two equal missing planes would let three blocks of A through below, and with B's two that is
    // five writes into an array of four.
    if (missHigh == missLow || fromHigh == fromLow) return std::nullopt;
    const auto b = GroupAtDistance(a, b3 & kFormADistanceMask, (b3 & kFormADistanceBelow) != 0);
    if (!b) return std::nullopt;
    for (uint32_t q = 0; q < kPlanesPerGroup; ++q)
      if (q != missHigh && q != missLow) blocks[n++] = a * kPlanesPerGroup + q;
    blocks[n++] = *b * kPlanesPerGroup + std::min(fromHigh, fromLow);
    blocks[n++] = *b * kPlanesPerGroup + std::max(fromHigh, fromLow);
  } else {
    const uint32_t a = first;
    const uint8_t missing = (b2 >> 6) & kPlaneMask;
    const uint8_t from = (b2 >> 4) & kPlaneMask;
    const uint32_t distance = (static_cast<uint32_t>(b2 & kPlaneMask) << 8) | b3;
    const auto b = GroupAtDistance(a, distance, (b2 & kFormBDistanceBelow) != 0);
    if (!b) return std::nullopt;
    for (uint32_t q = 0; q < kPlanesPerGroup; ++q)
      if (q != missing) blocks[n++] = a * kPlanesPerGroup + q;
    blocks[n++] = *b * kPlanesPerGroup + from;
  }
  // Four different blocks, or the entry would hand one block out twice.
  for (size_t i = 0; i < kPlanesPerGroup; ++i)
    for (size_t j = i + 1; j < kPlanesPerGroup; ++j)
      if (blocks[i] == blocks[j]) return std::nullopt;
  return blocks;
}

// ---- classification ----

RowRuns ClassifyRow(GroupingClass cls, uint8_t r1, uint8_t r2, uint8_t dev) {
  // The result is a number of runs and the map bytes each may use: {2, 512} makes Run call
  // RunPairs twice with up to 512 bytes. The order of the tests matters, because the value 0x24
  // also has bits 5 and 2 set and must be caught before the broader test.
  constexpr uint8_t kBit5 = 0x20;
  constexpr uint8_t kBit2 = 0x04;
  const bool bit5Only = (r1 & kBit5) && !(r1 & kBit2);
  const bool bits5And2 = (r1 & (kBit5 | kBit2)) == (kBit5 | kBit2);
  if (cls == GroupingClass::C871_4X) {
    if (dev == 0x75 && r1 == 0x24) return {1, 128};
    if (dev == 0x76 && bit5Only) return {1, 512};
    if (dev == 0x76 && r1 == 0x24) return {1, 256};
    if (dev == 0x79 && bit5Only) return {2, 512};
    if (bits5And2) {
      if (dev == 0x79) return {1, 512};
      if (dev == 0xDA) return {2, 512};
      if (dev == 0xDC) return {4, 512};
    }
    // 0x25 has bits 5 and 2 set as well, so this applies only to devices the block above did not
    // settle.
    if (r1 == 0x25) return {2, 512};
    return {};
  }
  switch (dev) {
    case 0x1F:
    case 0x48: return {1, 512};
    case 0x71: return {2, 512};
    case 0x73: return {1, 128};
    case 0x75: return r1 == 0x24 ? RowRuns{1, 128} : RowRuns{1, 256};
    case 0x76: return r1 == 0x24 ? RowRuns{1, 256} : RowRuns{1, 512};
    case 0x79:
      // Tested first, so r2 = 0x20 gives two runs even when r1 is 0x24.
      if (r1 == 0x21 || r2 == 0x20) return {2, 512};
      if (r1 == 0x24 || r1 == 0x64) return {1, 512};
      return {1, 1024};
    case 0xD3: return {8, 512};
    case 0xDA: return {2, 512};
    case 0xDC: return {4, 512};
    default: return {};
  }
}

// ---- run lists ----

int PlaneGrouping::RunList::Count() const {
  int n = 0;
  for (uint64_t w : words) n += std::popcount(w);
  return n;
}

int PlaneGrouping::RunList::Next(int from) const {
  if (from < 0) from = 0;
  for (size_t i = static_cast<size_t>(from) / 64; i < words.size(); ++i) {
    uint64_t w = words[i];
    // Only the first word is masked, to drop the bits below `from`, which itself still counts.
    // Next(70) starts in word 1 with bits 0-5 cleared.
    if (i == static_cast<size_t>(from) / 64) w &= ~uint64_t{0} << (from % 64);
    if (w) return static_cast<int>(i * 64) + std::countr_zero(w);
  }
  return -1;
}

int PlaneGrouping::RunList::Prev(int from) const {
  if (from < 0) return -1;
  if (from >= static_cast<int>(kMaxRunGroups)) from = kMaxRunGroups - 1;
  for (size_t i = static_cast<size_t>(from) / 64 + 1; i-- > 0;) {
    uint64_t w = words[i];
    // Keeps the bits up to and including `from`: Prev(70) keeps bits 0-6 of word 1. Position 63
    // needs no mask and is left out because the shift would be by 64, which is undefined.
    if (i == static_cast<size_t>(from) / 64 && from % 64 != 63) w &= (uint64_t{1} << (from % 64 + 1)) - 1;
    if (w) return static_cast<int>(i * 64) + 63 - std::countl_zero(w);
  }
  return -1;
}

// ---- the grouping ----

PlaneGrouping::PlaneGrouping(GroupingClass cls, const GroupingGeometry& geometry)
    : cls_(cls), geometry_(geometry), list1_(kRelinkListEntries), list2_(kRelinkListEntries) {
  stack_.reserve(kUnitStackRoom);
  merged_.reserve(kRelinkListEntries);
}

void PlaneGrouping::Run(std::span<const uint8_t> goodBlockMap, std::span<const uint8_t> flashIdBlock) {
  fullMap_.fill(0);
  fullCount_ = 0;
  bottomCursor_ = 0;
  topCursor_ = 0;
  std::fill(list1_.begin(), list1_.end(), RelinkEntry{});
  list1Read_ = list1End_ = 0;
  // List 2 is filled from its end downwards, so its empty state has both cursors at the end.
  list2Low_ = list2Read_ = kRelinkListEntries;
  stack_.clear();
  bootBlock_.reset();
  kBlock_.reset();
  merged_.clear();
  referenced_ = 0;
  halfCounter_ = 0;
  groupOffset_ = 0;
  bytesRead_ = 0;

  const size_t flashBytes = (static_cast<size_t>(geometry_.totalBlocks) + 7) / 8;
  const size_t limit = std::min({goodBlockMap.size(), kGroupingBitmapBytes, flashBytes});
  // A copy, because the byte set aside is cleared in it before the runs.
  std::vector<uint8_t> bitmap(goodBlockMap.begin(), goodBlockMap.begin() + static_cast<std::ptrdiff_t>(limit));

  // The highest byte with a good block holds the boot block and K; it takes no part in the runs.
  std::optional<size_t> aside;
  for (size_t i = limit; i-- > 0;) {
    if (bitmap[i]) {
      aside = i;
      break;
    }
  }
  uint8_t asideValue = 0;
  if (aside) {
    asideValue = bitmap[*aside];
    bitmap[*aside] = 0;
    // One byte of the full-group map covers 8 groups of 4 blocks, which is four bytes of this
    // bitmap. No full group can lie above this point.
    topCursor_ = *aside / 4;
  }

  for (size_t row = 0; row < kFlashIdRows; ++row) {
    if ((row + 1) * kFlashIdRowBytes > flashIdBlock.size()) break;
    const uint8_t* r = flashIdBlock.data() + row * kFlashIdRowBytes;
    if (r[0] == kRowEndMark0 && r[1] == kRowEndMark1) break;
    const RowRuns runs = ClassifyRow(cls_, r[1], r[2], r[3]);
    // Runs follow one another through the bitmap: bytesRead_ and groupOffset_ carry over from each
    // call to the next, across rows as well.
    for (uint16_t i = 0; i < runs.runs; ++i) RunPairs(bitmap, runs.pairs);
  }
  // The lowest entry is the one added last, and reading goes up from there. This has to come
  // before Refill, which would otherwise take list 2 for empty.
  list2Read_ = list2Low_;

  // The refill comes before the set-aside blocks are pushed, so those end on top. With byte 100
  // holding 0x90, units 804 and 807 are pushed and the boot block becomes 807, K 804. If the byte
  // has a single good block, K is the unit beneath it.
  if (stack_.size() < kStackRefillBelow) Refill();
  if (aside) {
    for (uint32_t bit = 0; bit < 8; ++bit)
      if (asideValue & (1u << bit)) PushUnit(static_cast<uint32_t>(*aside) * 8 + bit, kUnitStackRoom);
  }
  if (stack_.size() >= 2) {
    bootBlock_ = stack_.back();
    stack_.pop_back();
    kBlock_ = stack_.back();
    stack_.pop_back();
  }
}

void PlaneGrouping::RunPairs(std::span<const uint8_t> bitmap, uint32_t pairs) {
  const uint32_t start = bytesRead_;
  const uint32_t left = start < bitmap.size() ? static_cast<uint32_t>(bitmap.size()) - start : 0;
  // Each byte yields two groups, hence half the run list capacity as a bound. A start beyond the
  // bitmap gives zero bytes and an empty run.
  const uint32_t n = std::min({pairs, left, static_cast<uint32_t>(kMaxRunGroups / 2)});
  for (auto& l : runLists_) l.Clear();
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t v = bitmap[start + i];
    for (uint32_t half = 0; half < 2; ++half) {
      // The low nibble is the even group. For 0xF5, group 2i has planes 0 and 2 good and goes to
      // list 0x0A, while group 2i + 1 goes to the full map. A group with no good plane is dropped.
      const uint8_t nibble = (v >> (4 * half)) & kAllPlanes;
      const int g = static_cast<int>(2 * i + half);
      if (nibble == kAllPlanes) {
        const uint32_t group = groupOffset_ + static_cast<uint32_t>(g);
        fullMap_[group / 8] |= static_cast<uint8_t>(1u << (group % 8));
        ++fullCount_;
      } else if (nibble != 0) {
        Class(static_cast<uint8_t>(~nibble & kAllPlanes)).Set(g);
      }
    }
  }
  bytesRead_ += n;

  PairComplementary();
  // s is how many more three-plane groups there are than one-plane groups. It must be taken before
  // the split, which adds to the one-plane lists.
  int s = 0;
  for (uint32_t k = 0; k < kPlanesPerGroup; ++k) s += Class(ThreePlaneMask(k)).Count() - Class(OnePlaneMask(k)).Count();
  // Pairing stops once fewer than `need` two-plane groups are left, because the rest are worth
  // more as singles. With s = 10 the need is 6, so five groups may stay, and they split into ten
  // singles for the ten surplus three-plane groups.
  if (cls_ == GroupingClass::C871_4X) PairForNeed(s < kNeedThreshold ? kNeedSmall : s / 2 + 1);
  SplitTwoPlaneGroups();
  PairThreePlusOne();
  // Giving up groups creates new singles, so the pairing is worth a second round only if some were
  // given up.
  if (GiveUpThreePlaneGroups(s)) PairThreePlusOne();
  if (cls_ == GroupingClass::C871_4X) PairRemainingThreePlane();
  PushOnePlaneUnits();
  // Moved on last, since the steps above add it to group numbers that are local to the run.
  groupOffset_ += 2 * n;
}

// Walks both lists upwards together and joins groups that are near enough. Returns false when an
// entry could not be made or stored, which tells the caller to stop; reaching the need or the end
// of a list returns true. A null `left` means no limit.
bool PlaneGrouping::WalkPairs(TwoPlaneClass classA, TwoPlaneClass classB, bool toList2, int need, int* left) {
  RunList& x = Class(MissingMask(classA));
  RunList& y = Class(MissingMask(classB));
  int a = x.Next(0);
  int b = y.Next(0);
  while (a >= 0 && b >= 0) {
    if (left && *left < need) return true;
    if (static_cast<uint32_t>(std::abs(a - b)) > kFormAMaxDistance) {
      // The lower group can only get farther from later groups of the other list, so it is passed
      // over. It stays in its list for the later steps.
      if (a < b) a = x.Next(a + 1);
      else b = y.Next(b + 1);
      continue;
    }
    const auto e = EncodeFormA(static_cast<uint16_t>(groupOffset_ + a), classA,
                               static_cast<uint16_t>(groupOffset_ + b), classB);
    if (!e || !(toList2 ? AddToList2(*e) : AddToList1(*e))) return false;
    // Groups leave their lists only after the entry is stored, so a full relink list loses no
    // blocks.
    x.Reset(a);
    y.Reset(b);
    if (left) *left -= 2;
    a = x.Next(a + 1);
    b = y.Next(b + 1);
  }
  return true;
}

// The same walk within one list, where two cursors starting at the first group would pair it with
// itself. Groups 3, 9 and 20 give the pair 3 and 9 if they are near enough, and 20 stays.
bool PlaneGrouping::WalkConsecutive(TwoPlaneClass cls, int need, int& left) {
  RunList& x = Class(MissingMask(cls));
  int a = x.Next(0);
  int b = a >= 0 ? x.Next(a + 1) : -1;
  while (a >= 0 && b >= 0) {
    if (left < need) return true;
    if (static_cast<uint32_t>(b - a) > kFormAMaxDistance) {
      a = b;
      b = x.Next(b + 1);
      continue;
    }
    const auto e = EncodeFormA(static_cast<uint16_t>(groupOffset_ + a), cls, static_cast<uint16_t>(groupOffset_ + b), cls);
    if (!e || !AddToList2(*e)) return false;
    x.Reset(a);
    x.Reset(b);
    left -= 2;
    a = x.Next(b + 1);
    b = a >= 0 ? x.Next(a + 1) : -1;
  }
  return true;
}

void PlaneGrouping::PairComplementary() {
  // The pairs are {0, 1} with {2, 3}, {0, 2} with {1, 3}, and {0, 3} with {1, 2}, so an entry made
  // here has each plane exactly once.
  for (size_t p = 0; p < kTwoPlaneClasses / 2; ++p) {
    if (!WalkPairs(static_cast<TwoPlaneClass>(p), static_cast<TwoPlaneClass>(kComplementSum - p), false, 0, nullptr))
      return;
  }
}

void PlaneGrouping::PairForNeed(int need) {
  int left = 0;
  for (size_t c = 0; c < kTwoPlaneClasses; ++c) left += Class(MissingMask(static_cast<TwoPlaneClass>(c))).Count();
  for (size_t p = 0; p < kTwoPlaneClasses; ++p) {
    for (size_t q = 0; q < kTwoPlaneClasses; ++q) {
      if (left < need) return;
      // Complementary classes have had their walk. The pairs made here use a plane twice, such as
      // {0, 1} with {0, 2}, which is why they go to list 2.
      if (p + q == kComplementSum) continue;
      const bool more = p == q ? WalkConsecutive(static_cast<TwoPlaneClass>(p), need, left)
                               : WalkPairs(static_cast<TwoPlaneClass>(p), static_cast<TwoPlaneClass>(q), true, need, &left);
      if (!more) return;
    }
  }
}

void PlaneGrouping::SplitTwoPlaneGroups() {
  for (size_t c = 0; c < kTwoPlaneClasses; ++c) {
    RunList& list = Class(MissingMask(static_cast<TwoPlaneClass>(c)));
    for (int g = list.Next(0); g >= 0; g = list.Next(g + 1)) {
      // The group is entered twice, once for each good plane, and from here on its two blocks are
      // used independently. Planes 1 and 3 lead to lists 0x0D and 0x07.
      Class(OnePlaneMask(kClassPlanes[c][0])).Set(g);
      Class(OnePlaneMask(kClassPlanes[c][1])).Set(g);
    }
    list.Clear();
  }
}

void PlaneGrouping::PairThreePlusOne() {
  for (uint32_t k = 0; k < kPlanesPerGroup; ++k) {
    RunList& three = Class(ThreePlaneMask(k));
    RunList& one = Class(OnePlaneMask(k));
    // The i-th group of one list with the i-th of the other.
    for (int t = three.Next(0), o = one.Next(0); t >= 0 && o >= 0; t = three.Next(t + 1), o = one.Next(o + 1)) {
      const auto e = EncodeFormB(static_cast<uint16_t>(groupOffset_ + t), static_cast<uint8_t>(k),
                                 static_cast<uint16_t>(groupOffset_ + o), static_cast<uint8_t>(k), false);
      if (!e) continue;  // farther apart than an entry can say: both stay for later
      // When list 1 is full, the remaining groups keep their places in the run lists for the steps
      // that follow.
      if (!AddToList1(*e)) return;
      three.Reset(t);
      one.Reset(o);
    }
  }
}

// Breaks up groups of the commonest three-plane class. Each one supplies a single block in each of
// the other three planes, which can complete groups lacking that plane. On a tie the lowest plane
// is chosen.
bool PlaneGrouping::GiveUpThreePlaneGroups(int s) {
  std::array<int, kPlanesPerGroup> counts{};
  uint32_t most = 0;
  for (uint32_t k = 0; k < kPlanesPerGroup; ++k) {
    counts[k] = Class(ThreePlaneMask(k)).Count();
    if (counts[k] > counts[most]) most = k;
  }
  if (counts[most] == 0) return false;
  int b = 0;
  for (uint32_t k = 0; k < kPlanesPerGroup; ++k)
    if (k != most) b = std::max(b, counts[k]);
  // b groups are enough to serve the largest of the other classes, and a small surplus adds some
  // more. Counts {5, 1, 0, 2} with s = 0 give b = 2 and c = 2 + (8 - 6) / 4 + 1 = 3. With b = 0
  // and s above 7 nothing is given up.
  int c = s + 3 * b > kGiveUpThreshold ? b : b + (kGiveUpBase - s - 3 * b) / 4 + 1;
  c = std::min(c, counts[most]);
  if (c <= 0) return false;
  RunList& three = Class(ThreePlaneMask(most));
  for (int g = three.Next(0); g >= 0 && c > 0; g = three.Next(g + 1), --c) {
    three.Reset(g);
    for (uint32_t j = 0; j < kPlanesPerGroup; ++j)
      if (j != most) Class(OnePlaneMask(j)).Set(g);
  }
  return true;
}

// Completes what is left with a single from whichever plane still has one, lowest plane first. The
// entry may then hold two blocks of one plane, so it goes to list 2 with the second-pass flag.
void PlaneGrouping::PairRemainingThreePlane() {
  std::array<int, kPlanesPerGroup> next{};
  for (uint32_t j = 0; j < kPlanesPerGroup; ++j) next[j] = Class(OnePlaneMask(j)).Next(0);
  for (uint32_t k = 0; k < kPlanesPerGroup; ++k) {
    RunList& three = Class(ThreePlaneMask(k));
    for (int t = three.Next(0); t >= 0; t = three.Next(t + 1)) {
      uint32_t j = 0;
      while (j < kPlanesPerGroup && next[j] < 0) ++j;
      if (j == kPlanesPerGroup) return;
      const int o = next[j];
      const auto e = EncodeFormB(static_cast<uint16_t>(groupOffset_ + t), static_cast<uint8_t>(k),
                                 static_cast<uint16_t>(groupOffset_ + o), static_cast<uint8_t>(j), true);
      // Too far apart: the next three-plane group is tried against the same single.
      if (!e) continue;
      if (!AddToList2(*e)) return;
      three.Reset(t);
      Class(OnePlaneMask(j)).Reset(o);
      next[j] = Class(OnePlaneMask(j)).Next(o + 1);
    }
  }
}

void PlaneGrouping::PushOnePlaneUnits() {
  // The set-aside byte still has to go on top.
  const size_t room = kUnitStackRoom - kSetAsideRoom;
  for (uint32_t k = 0; k < kPlanesPerGroup; ++k) {
    const RunList& one = Class(OnePlaneMask(k));
    // Going from high to low leaves the lowest group of a plane nearest the top, so it is popped
    // before the others of that plane.
    for (int g = one.Prev(static_cast<int>(kMaxRunGroups) - 1); g >= 0; g = one.Prev(g - 1)) {
      // Limits the stack to a quarter of the bytes read so far, one block in 32. After 512 bytes,
      // or 4096 blocks, pushing stops at 128 units.
      if (4 * stack_.size() >= bytesRead_) return;
      if (!PushUnit((groupOffset_ + static_cast<uint32_t>(g)) * kPlanesPerGroup + k, room)) return;
    }
  }
}

bool PlaneGrouping::AddToList1(const RelinkEntry& entry) {
  if (list1End_ >= kRelinkListEntries) return false;
  list1_[list1End_++] = entry;
  return true;
}

bool PlaneGrouping::AddToList2(const RelinkEntry& entry) {
  if (list2Low_ == 0) return false;
  list2_[--list2Low_] = entry;
  return true;
}

bool PlaneGrouping::PushUnit(uint32_t unit, size_t room) {
  if (stack_.size() >= room) return false;
  stack_.push_back(unit);
  return true;
}

// Adds the blocks of at most one entry or one full group. Only C871_4X code fills list 2, so the
// other class starts with list 1. That list is taken from its tail, while NextRelinkPick reads it
// from the front.
void PlaneGrouping::Refill() {
  std::optional<RelinkEntry> entry;
  if (cls_ == GroupingClass::C871_4X && list2Read_ < kRelinkListEntries) entry = list2_[list2Read_++];
  else if (list1End_ > list1Read_) entry = list1_[--list1End_];
  if (entry) {
    if (const auto blocks = DecodeRelinkEntry(*entry))
      for (uint32_t b : *blocks) PushUnit(b, kUnitStackRoom);
    return;
  }
  if (const auto group = TakeHighestFullGroup())
    for (uint32_t q = 0; q < kPlanesPerGroup; ++q) PushUnit(uint32_t{*group} * kPlanesPerGroup + q, kUnitStackRoom);
}

// The byte must not be zero. The lowest set bit is taken: 0x14 in byte 3 yields group 26 and
// leaves 0x10.
uint16_t PlaneGrouping::TakeFullBit(size_t byte) {
  const int bit = std::countr_zero(static_cast<unsigned>(fullMap_[byte]));
  fullMap_[byte] = static_cast<uint8_t>(fullMap_[byte] & ~(1u << bit));
  --fullCount_;
  return static_cast<uint16_t>(byte * 8 + static_cast<size_t>(bit));
}

// Highest goes by map byte; within the byte the lowest group comes first. The cursor can stay on
// the byte found because bits are set only during Run, so nothing reappears above it.
std::optional<uint16_t> PlaneGrouping::TakeHighestFullGroup() {
  for (size_t j = topCursor_ + 1; j-- > 0;) {
    if (fullMap_[j]) {
      topCursor_ = j;
      return TakeFullBit(j);
    }
  }
  return std::nullopt;
}

std::optional<uint16_t> PlaneGrouping::TakeLowestFullGroup() {
  for (size_t j = bottomCursor_; j <= kFullGroupBottomLastByte; ++j) {
    if (fullMap_[j]) {
      bottomCursor_ = j;
      return TakeFullBit(j);
    }
  }
  // Parked past the last byte, so later calls return without a search.
  bottomCursor_ = kFullGroupBottomLastByte + 1;
  return std::nullopt;
}

std::optional<uint16_t> PlaneGrouping::TakeFullGroup(int half) {
  const size_t span = geometry_.blocksPerCe / kBlocksPerMapByte;
  // A span of zero would make the step below zero and the loop endless.
  if (span == 0) return std::nullopt;
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass searches every second CE, the second pass the others. With 4096 blocks per CE
    // the span is 128 map bytes, so half 1 starts with bytes 128-255 and falls back to 0-127 and
    // its like.
    const size_t parity = static_cast<size_t>((half + pass) & 1);
    for (size_t first = parity * span; first <= topCursor_; first += 2 * span) {
      const size_t last = std::min(first + span - 1, topCursor_);
      for (size_t j = first; j <= last; ++j)
        if (fullMap_[j]) return TakeFullBit(j);
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> PlaneGrouping::PopSpareBlock() {
  if (stack_.empty()) Refill();
  // Still empty means the refill added nothing.
  if (stack_.empty()) return std::nullopt;
  const uint32_t unit = stack_.back();
  stack_.pop_back();
  return unit * geometry_.unitsPerBlock;
}

std::optional<RelinkPick> PlaneGrouping::NextRelinkPick() {
  if (cls_ == GroupingClass::C871_4X) {
    if (list1Read_ < list1End_) return RelinkPick{false, list1_[list1Read_++], 0};
    if (list2Read_ < kRelinkListEntries) return RelinkPick{false, list2_[list2Read_++], 0};
    if (const auto g = TakeHighestFullGroup()) return RelinkPick{true, {}, *g};
    return std::nullopt;
  }
  // With other block sizes list 1 is not offered here; its entries remain for Refill and
  // AppendUntakenEntries.
  if (geometry_.unitsPerBlock == kFullSizeUnitsPerBlock && list1Read_ < list1End_)
    return RelinkPick{false, list1_[list1Read_++], 0};
  // The counter moves even if no group is found, so successive calls start on even and odd CEs in
  // turn.
  const int half = static_cast<int>(halfCounter_++ & 1);
  if (const auto g = TakeFullGroup(half)) return RelinkPick{true, {}, *g};
  return std::nullopt;
}

std::vector<uint32_t> PlaneGrouping::TakeFreeUnits() {
  std::vector<uint32_t> units;
  units.swap(stack_);
  // The swap handed the reserved storage to the caller, so the stack needs its room again.
  stack_.reserve(kUnitStackRoom);
  return units;
}

// A copy that moves no cursor. Entries can have gone from the front through the picks and from the
// tail through Refill.
std::vector<RelinkEntry> PlaneGrouping::UntakenList1() const {
  return {list1_.begin() + static_cast<std::ptrdiff_t>(list1Read_), list1_.begin() + static_cast<std::ptrdiff_t>(list1End_)};
}

std::vector<RelinkEntry> PlaneGrouping::UntakenList2() const {
  return {list2_.begin() + static_cast<std::ptrdiff_t>(list2Read_), list2_.end()};
}

std::optional<uint16_t> PlaneGrouping::StoreReferencedEntry(const RelinkEntry& entry) {
  // Referenced entries come first; none may follow the appended ones.
  if (merged_.size() != referenced_ || merged_.size() >= kRelinkListEntries) return std::nullopt;
  merged_.push_back(entry);
  // The value returned is the entry's index in merged_.
  return referenced_++;
}

void PlaneGrouping::AppendUntakenEntries() {
  while (list1Read_ < list1End_ && merged_.size() < kRelinkListEntries) merged_.push_back(list1_[list1Read_++]);
  // List 2 is empty for the other class. Appending moves the read cursors, so these entries are
  // not handed out again, and those that find no room stay in their list.
  if (cls_ != GroupingClass::C871_4X) return;
  while (list2Read_ < kRelinkListEntries && merged_.size() < kRelinkListEntries) merged_.push_back(list2_[list2Read_++]);
}

}  // namespace zql::engines
