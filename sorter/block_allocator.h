// The block allocator of a system-area build: it takes the defect bitmap of every CE and hands
// out good blocks, each at most once, in the entry forms the controller's tables hold. Each CE
// has a cursor per block range, so a range is walked once; an exhausted range throws its text,
// which the build turns into its abort. Pure code: a bitmap in, entries out.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zql::sorter {

// One version per table layout.
enum class AllocatorVersion {
  Page2K,         // 2 KB pages: runs of two, a one-pair type-B fallback
  FourKTwoPlane,  // 4 KB pages, two planes: runs of four, a two-pair type-B fallback
  FourKCm,        // 4 KB CM: one block anywhere, its CE in the entry
  Cm,             // CM: one block of a given parity (type A)
};

inline constexpr int kAllocatorCeSlots = 16;
inline constexpr size_t kAllocatorSlice1K = 1024;  // 8,192 blocks a CE
inline constexpr size_t kAllocatorSlice2K = 2048;  // 16,384 blocks a CE
size_t AllocatorSliceBytes(AllocatorVersion version);

// A request names its range by this flag.
inline constexpr int kRangeFlag0 = 1;
inline constexpr int kRangeFlag1 = 0;

inline constexpr size_t kBlockAddressBytes = 3;
inline constexpr size_t kTypeCEntryBytes = 6;
inline constexpr size_t kShortEntryBytes = 2;
inline constexpr size_t kTypeBPairBytes = 3;
inline constexpr size_t kSpareEntryBytes = 8;
inline constexpr size_t kTypeBScratchBytes = 6;
inline constexpr uint8_t kTypeBRefBase = 0xB4;
inline constexpr uint8_t kEntryTopBit = 0x80;

// The texts an exhausted or misused allocator throws.
inline constexpr char kTextEvenNotEnough[] = "get6Byte_TypeC format: even block not enought";
inline constexpr char kTextOddNotEnough[] = "get6Byte_TypeC format: odd block not enought";
inline constexpr char kTextBlockNotEnough[] = "_getOneBlock: blk not enought";
inline constexpr char kTextNoAnyBlock[] = "no any block ";
inline constexpr char kTextTypeAError[] = "getTypeA error";
inline constexpr char kTextBit8Range[] = "Setting Bit function out of range";
inline constexpr char kTextBit16Range[] = "[Setting Bit function]numberOfbit Parameter out of range";
inline constexpr char kTextBitValue[] = "[Setting Bit function]Value Parameter Error: It Should be 0 or 1";
inline constexpr char kTextIntToBool[] = "Converting Int to Bool Error,Parameter Out Of Range";

// Thrown by every exhausted search and every refused argument; what() is the text.
class AllocatorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- entry forms (big-endian where multi-byte) ----

// CE (bits 0-6), bit 7 the block's low bit, then block >> 9 and (block >> 1) & 0xFF.
std::array<uint8_t, kBlockAddressBytes> EncodeBlockAddress(int ce, int block);
// CE << 24 | block << 7 of a 3-byte block address.
uint32_t EntryToPageAddress(const uint8_t* address3);
// Names the first block of a run; top bit 0.
std::array<uint8_t, kShortEntryBytes> EncodeRunEntry(int block);
// The 4K CM form: the CE in bits 5-6 of the first byte, bit 7 the block's low bit.
std::array<uint8_t, kShortEntryBytes> EncodeCeEntry(int ce, int block);
std::array<uint8_t, kTypeBPairBytes> EncodeTypeBPair(int evenBlock, int oddBlock);
// A reference to the type-B entry at `offset` of the window's type-B table; top bit 1.
std::array<uint8_t, kShortEntryBytes> EncodeTypeBRef(int offset);

// ---- bit helpers (they throw their texts) ----
uint8_t SetBit8(uint8_t value, int bit, int on);
uint16_t SetBit16(uint16_t value, int bit, int on);
bool IntToBool(int value);

struct AllocatorGeometry {
  int ceCount = 1;
  int dieCount = 1;  // block ranges per CE
  int blocksPerCe = 0;
  int layoutMode = 0;
  int range0Start = 0, range0End = 0, range1Start = 0, range1End = 0;
};

class BlockAllocator {
 public:
  BlockAllocator(AllocatorVersion version, const AllocatorGeometry& geometry);

  // Copies CE `ce`'s bitmap slice (bit set = good; its first AllocatorSliceBytes bytes) and
  // opens its cursors at the range starts. Only loaded CEs give blocks.
  void LoadCe(int ce, std::span<const uint8_t> slice);
  bool IsFree(int ce, int block) const;
  void Take(int ce, int block);
  // The system-block pair at even `block`: when it and its partner are free, both are taken and
  // the page address of `block` is returned.
  bool TakePair(int ce, int block, uint32_t* pageAddress);
  // A 6-byte type-C entry: the 3-byte block address; bytes 3-5 of `out` are left as they are.
  void get6Byte_TypeC(int ce, uint8_t* out6, int rangeFlag);
  // True: a 2-byte entry into `out2`. False (the two type-B versions): no run is left, and the
  // type-B fallback is in TypeBScratch() (two pairs for 4K two-plane, one for 2K-page).
  bool Get2Byte(int ce, uint8_t* out2, int rangeFlag);
  const std::array<uint8_t, kTypeBScratchBytes>& TypeBScratch() const { return scratch_; }
  // The next free block of `parity` (0 even, 1 odd) from `cursor` below `limit`; -1: none.
  int GetOneBlock(int ce, int cursor, int limit, int parity) const;
  // An 8-byte spare-block entry. Where only a type-B fallback is left (which a spare entry
  // cannot hold), its blocks go back to the free map and the entry is FF FF (no block): false.
  bool GetSpareEntry(int ce, uint8_t* out8, int rangeFlag);
  // How many more Get2Byte calls on (ce, range) would succeed; the allocator is left unchanged.
  int CountRemaining(int ce, int rangeFlag);
  // Bad blocks in the ranges of the loaded CEs, as loaded; counted once.
  int DefectCount();
  int TakenCount() const { return takenCount_; }
  AllocatorVersion Version() const { return version_; }
  const AllocatorGeometry& Geometry() const { return geo_; }

 private:
  struct Cursors {
    uint16_t range0 = 0;
    uint16_t range1 = 0;
  };
  int SliceBlocks() const;
  void CheckCe(int ce) const;
  uint16_t& CursorOf(int ce, int rangeFlag);
  int RangeStart(int rangeFlag) const;
  int RangeEnd(int rangeFlag) const;
  bool Free(int ce, int block) const;
  bool GetRun(int ce, uint8_t* out2, int rangeFlag, int length);
  void BuildTypeB(int ce, int rangeFlag, int pairs);
  bool GetCeEntry(uint8_t* out2);
  void GetTypeA(int ce, uint8_t* out2, int rangeFlag);

  AllocatorVersion version_;
  AllocatorGeometry geo_;
  size_t sliceBytes_;
  std::vector<uint8_t> freeMap_;
  std::vector<uint8_t> loadedMap_;
  std::array<bool, kAllocatorCeSlots> loaded_{};
  std::vector<Cursors> cursors_;
  int defectCount_ = -1;
  int takenCount_ = 0;
  std::array<uint8_t, kTypeBScratchBytes> scratch_{};
};

}  // namespace zql::sorter
