// Plane groups of the small-page controllers C871_4X and C871_5X.
//
// These controllers see a logical block as four physical blocks, one per plane: plane q of group g
// is block 4g + q. A group whose four blocks are good serves as it is (a full group); the groups
// with bad blocks are combined two at a time into complete logical blocks, each described by a
// 4-byte relink entry. The grouping below runs once per format between the defect scan and the
// system area and leaves three stores for the system-area builder: the full-group map, the relink
// lists and the unit stack of free blocks.
//
// Everything here is a function of the good-block bitmap, the flash identification rows and the
// geometry; no device is touched. Every store is bounded: a unit that does not fit the stack is
// dropped, a relink list that is full ends the pairing pass that fills it, and a getter that has
// nothing left says so instead of handing out a made-up block.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zql::engines {

inline constexpr uint32_t kPlanesPerGroup = 4;
inline constexpr uint32_t kFormAMaxDistance = 127;
inline constexpr uint32_t kFormBMaxDistance = 1023;
// Bit 15 of a W.Table entry marks a relink entry, so group numbers stay below it.
inline constexpr uint32_t kGroupLimit = 0x8000;

inline constexpr size_t kRelinkEntryBytes = 4;
using RelinkEntry = std::array<uint8_t, kRelinkEntryBytes>;

inline constexpr size_t kRelinkListEntries = 7168;
inline constexpr size_t kUnitStackRoom = 2048;
inline constexpr size_t kFullGroupMapBytes = 16384;
// The search from below ends after this byte: its groups are the last below kGroupLimit.
inline constexpr size_t kFullGroupBottomLastByte = 4095;
// The good-block bitmap is read only this far (8 blocks a byte: 131,072 blocks, 32,768 groups).
inline constexpr size_t kGroupingBitmapBytes = 16384;
// One run covers at most 1024 bitmap bytes (the largest single run of the flash table).
inline constexpr size_t kMaxRunGroups = 2048;
// The blocks of the set-aside bitmap byte go on top of the stack last; the runs leave room for
// them so that the boot block and K always stand there.
inline constexpr size_t kSetAsideRoom = 8;
// Fewer units than this after the runs: the driver refills the stack once.
inline constexpr size_t kStackRefillBelow = 5;

// Logged by the C871_5X builder when TakeFullGroup finds nothing.
inline constexpr char kNoFullGroupMessage[] = "System Error 1!!!, Need to debug\r\n";

enum class GroupingClass { C871_4X, C871_5X };

// The two-plane classes in the order of the pairing passes (the planes named are good).
enum class TwoPlaneClass : uint8_t { P01, P02, P03, P12, P13, P23 };
inline constexpr size_t kTwoPlaneClasses = 6;

// ---- relink entries ----

// Form A (two plus two): A's two good planes and two planes of B; |B - A| at most 127.
// None when the groups are too far apart or not below kGroupLimit.
std::optional<RelinkEntry> EncodeFormA(uint16_t groupA, TwoPlaneClass classA, uint16_t groupB,
                                       TwoPlaneClass classB);
// Form B (three plus one): A lacks `missingPlane`, B gives `planeFromB`; |B - A| at most 1023.
// `secondPass` marks the entries of the second three-plus-one pass.
std::optional<RelinkEntry> EncodeFormB(uint16_t groupA, uint8_t missingPlane, uint16_t groupB, uint8_t planeFromB,
                                       bool secondPass);

// The four blocks an entry combines: A's good planes in ascending order, then the planes taken from
// B in ascending order. The first is the block whose first page carries the data tag. None for an
// entry that does not name four blocks (a plane named twice, B outside the groups).
std::optional<std::array<uint32_t, kPlanesPerGroup>> DecodeRelinkEntry(const RelinkEntry& entry);

// ---- classification of the flash identification rows ----

inline constexpr size_t kFlashIdRows = 8;
inline constexpr size_t kFlashIdRowBytes = 4;

// The runs of group pairs (bitmap bytes) that one CE row makes: `runs` runs of `pairs` each.
struct RowRuns {
  uint16_t runs = 0;
  uint16_t pairs = 0;
  bool operator==(const RowRuns&) const = default;
};
// r1 = row byte 1 (third id byte), r2 = row byte 2 (maker), dev = row byte 3 (device).
RowRuns ClassifyRow(GroupingClass cls, uint8_t r1, uint8_t r2, uint8_t dev);

// ---- the grouping and its stores ----

struct GroupingGeometry {
  uint32_t totalBlocks = 0;
  uint32_t unitsPerBlock = 0;  // page addresses per block
  uint32_t blocksPerCe = 0;
};

// What the relink getter hands out for a relink position of a W.Table.
struct RelinkPick {
  bool isFullGroup = false;
  RelinkEntry entry{};  // when !isFullGroup
  uint16_t group = 0;   // when isFullGroup
};

class PlaneGrouping {
 public:
  PlaneGrouping(GroupingClass cls, const GroupingGeometry& geometry);

  // The grouping driver: fills the stores from the good-block bitmap (block n is bit n % 8 of
  // byte n / 8, 1 = good; bits past the flash are not read) and the flash identification block
  // (four-byte rows). Starts from empty stores on every call; the bitmap itself is not changed.
  void Run(std::span<const uint8_t> goodBlockMap, std::span<const uint8_t> flashIdBlock);

  // The page address of a free block (unit x units per block); none when the stack, the relink
  // lists and the full groups are all used up.
  std::optional<uint32_t> PopSpareBlock();
  // The relink getter: the next W.Table entry for a relink position.
  std::optional<RelinkPick> NextRelinkPick();
  // The lowest full group, taken out of the map (the W.Tables and list pages of C871_4X).
  std::optional<uint16_t> TakeLowestFullGroup();
  // C871_5X: a full group from the spans of the even (half 0) or odd (half 1) CEs, else from the
  // other half; none when neither has one (the caller logs kNoFullGroupMessage).
  std::optional<uint16_t> TakeFullGroup(int half);

  // The two blocks the set-aside byte left on top of the stack; never popped.
  std::optional<uint32_t> BootBlock() const { return bootBlock_; }
  std::optional<uint32_t> KBlock() const { return kBlock_; }

  uint16_t FullGroupCount() const { return fullCount_; }
  const std::array<uint8_t, kFullGroupMapBytes>& FullGroupMap() const { return fullMap_; }
  // Free units from the bottom of the stack (unit = block number).
  std::span<const uint32_t> FreeUnits() const { return stack_; }
  // Empties the stack and returns its units from the bottom.
  std::vector<uint32_t> TakeFreeUnits();
  // Relink entries not yet handed out or broken up, in the order the getter takes them.
  std::vector<RelinkEntry> UntakenList1() const;
  std::vector<RelinkEntry> UntakenList2() const;

  // ---- the merged relink list ----
  // Stores an entry that a W.Table references beyond its local slots; its index in the merged
  // list, none when the list is full.
  std::optional<uint16_t> StoreReferencedEntry(const RelinkEntry& entry);
  // After the last W.Table: the entries no table took follow the referenced ones (the rest of
  // list 1, then of list 2 on C871_4X) as far as the list has room. They leave their lists, so
  // that no later refill breaks up a block the list still names.
  void AppendUntakenEntries();
  uint16_t ReferencedCount() const { return referenced_; }
  std::span<const RelinkEntry> MergedList() const { return merged_; }

 private:
  // The groups of one run filed under one missing-plane mask.
  struct RunList {
    std::array<uint64_t, kMaxRunGroups / 64> words{};
    void Set(int g) { words[g / 64] |= uint64_t{1} << (g % 64); }
    void Reset(int g) { words[g / 64] &= ~(uint64_t{1} << (g % 64)); }
    void Clear() { words.fill(0); }
    int Count() const;
    int Next(int from) const;  // the lowest group at or above `from`, -1 when none
    int Prev(int from) const;  // the highest group at or below `from`, -1 when none
  };

  void RunPairs(std::span<const uint8_t> bitmap, uint32_t pairs);
  // false when the list being filled is full: the pass ends.
  bool WalkPairs(TwoPlaneClass classA, TwoPlaneClass classB, bool toList2, int need, int* left);
  bool WalkConsecutive(TwoPlaneClass cls, int need, int& left);
  void PairComplementary();
  void PairForNeed(int need);
  void SplitTwoPlaneGroups();
  void PairThreePlusOne();
  bool GiveUpThreePlaneGroups(int s);
  void PairRemainingThreePlane();
  void PushOnePlaneUnits();

  bool AddToList1(const RelinkEntry& entry);
  bool AddToList2(const RelinkEntry& entry);
  bool PushUnit(uint32_t unit, size_t room);
  void Refill();
  std::optional<uint16_t> TakeHighestFullGroup();
  uint16_t TakeFullBit(size_t byte);
  RunList& Class(uint8_t missingMask) { return runLists_[missingMask]; }

  GroupingClass cls_;
  GroupingGeometry geometry_;

  std::array<uint8_t, kFullGroupMapBytes> fullMap_{};
  uint16_t fullCount_ = 0;
  size_t bottomCursor_ = 0;
  size_t topCursor_ = 0;

  std::vector<RelinkEntry> list1_;  // filled from its start; [list1Read_, list1End_) untaken
  size_t list1Read_ = 0;
  size_t list1End_ = 0;
  std::vector<RelinkEntry> list2_;  // filled from its end downward; [list2Low_, end) filled
  size_t list2Low_ = kRelinkListEntries;
  size_t list2Read_ = kRelinkListEntries;

  std::vector<uint32_t> stack_;
  std::optional<uint32_t> bootBlock_;
  std::optional<uint32_t> kBlock_;

  std::vector<RelinkEntry> merged_;
  uint16_t referenced_ = 0;
  uint32_t halfCounter_ = 0;

  // The run under way.
  std::array<RunList, 16> runLists_{};
  uint32_t groupOffset_ = 0;
  uint32_t bytesRead_ = 0;
};

}  // namespace zql::engines
