/*
 * Hands out flash blocks per CE from a bitmap in which a set bit means a free block, and packs
 * each choice into the few bytes of an address entry. LoadCe must fill a CE's slice first; until
 * then it has nothing to give. Take clears the bit of a chosen block, and a cursor per CE and
 * range remembers where the next search starts. The version decides the shape of an entry: a run
 * of neighbouring blocks, separate pairs left in scratch_, or a single block. Running out of
 * blocks is reported by throwing AllocatorError.
 */
#include "sorter/block_allocator.h"

#include <algorithm>

namespace zql::sorter {

namespace {

constexpr int kBitsPerByte = 8;
constexpr int kRunOfTwo = 2;
constexpr int kRunOfFour = 4;
constexpr int kEvenParity = 0;
constexpr int kOddParity = 1;
constexpr uint8_t kCeBits = 0x7F;
constexpr int kCeEntryCeShift = 5;
constexpr uint8_t kNoEntry = 0xFF;
constexpr int kHighBlockShift = 9;  // block >> 9: the high byte of a block / 2
constexpr int kTypeBOffsetShift = 8;

uint8_t Low(int v) { return static_cast<uint8_t>(v & 0xFF); }

}  // namespace

// The slice size also sets how many blocks a CE can have, eight per byte, and with that the bound
// of every search and range check.
size_t AllocatorSliceBytes(AllocatorVersion version) {
  return version == AllocatorVersion::FourKTwoPlane || version == AllocatorVersion::FourKCm ? kAllocatorSlice2K
                                                                                           : kAllocatorSlice1K;
}

// The block's low bit goes to the top of the CE byte and the rest is stored as block / 2, high
// byte first. CE 2 and block 1027 give 82 02 01.
std::array<uint8_t, kBlockAddressBytes> EncodeBlockAddress(int ce, int block) {
  return {static_cast<uint8_t>((ce & kCeBits) | ((block & 1) << 7)), Low(block >> kHighBlockShift), Low(block >> 1)};
}

// Reverses EncodeBlockAddress: 82 02 01 becomes CE 2, block 2 * 512 + 1 * 2 + 1 = 1027, and so the
// address 0x02020180. A block has at most 17 bits here, so shifted by 7 it stays below the CE
// byte.
uint32_t EntryToPageAddress(const uint8_t* address3) {
  const uint32_t ce = address3[0] & kCeBits;
  const uint32_t block = (static_cast<uint32_t>(address3[1]) << kHighBlockShift) |
                         (static_cast<uint32_t>(address3[2]) << 1) | (address3[0] >> 7);
  return ce << 24 | block << 7;
}

// The block's low bit is dropped: 1026 and 1027 both give 02 01. GetRun passes even starts only,
// and for GetTypeA the range flag already fixes the parity.
std::array<uint8_t, kShortEntryBytes> EncodeRunEntry(int block) {
  return {static_cast<uint8_t>((block >> kHighBlockShift) & kCeBits), Low(block >> 1)};
}

// The CE sits in bits 5 and 6 above the high block bits, so it must be 0 to 3 and the block below
// 16384 or the fields overlap. CE 1 and block 1027 give 0x22 plus kEntryTopBit for the odd block,
// then 01.
std::array<uint8_t, kShortEntryBytes> EncodeCeEntry(int ce, int block) {
  uint8_t first = static_cast<uint8_t>(((block >> kHighBlockShift) | (ce << kCeEntryCeShift)) & kCeBits);
  if (block & 1) first = static_cast<uint8_t>(first + kEntryTopBit);
  return {first, Low(block >> 1)};
}

// Each block is kept as 12 bits of block / 2, with the two high nibbles sharing the middle byte,
// so blocks must stay below 8192. Blocks 1026 and 1029 give 01 22 02. Parity isn't stored: the
// first is even, the second odd.
std::array<uint8_t, kTypeBPairBytes> EncodeTypeBPair(int evenBlock, int oddBlock) {
  return {Low(evenBlock >> 1), Low(((evenBlock >> kHighBlockShift) << 4) | ((oddBlock >> kHighBlockShift) & 0x0F)),
          Low(oddBlock >> 1)};
}

std::array<uint8_t, kShortEntryBytes> EncodeTypeBRef(int offset) {
  return {static_cast<uint8_t>(Low((offset >> kTypeBOffsetShift) + kTypeBRefBase) | kEntryTopBit), Low(offset)};
}

uint16_t SetBit16(uint16_t value, int bit, int on) {
  if (bit < 0 || bit > 15) throw AllocatorError(kTextBit16Range);
  if (on != 0 && on != 1) throw AllocatorError(kTextBitValue);
  const uint16_t mask = static_cast<uint16_t>(1u << bit);
  return static_cast<uint16_t>(on ? (value | mask) : (value & ~mask));
}

uint8_t SetBit8(uint8_t value, int bit, int on) {
  // The narrower range is checked first, because SetBit16 would accept bits 8 to 15 and the cast
  // would then lose them.
  if (bit < 0 || bit > 7) throw AllocatorError(kTextBit8Range);
  return static_cast<uint8_t>(SetBit16(value, bit, on));
}

bool IntToBool(int value) {
  if (value != 0 && value != 1) throw AllocatorError(kTextIntToBool);
  return value == 1;
}

BlockAllocator::BlockAllocator(AllocatorVersion version, const AllocatorGeometry& geometry)
    : version_(version),
      geo_(geometry),
      sliceBytes_(AllocatorSliceBytes(version)),
      freeMap_(sliceBytes_ * kAllocatorCeSlots),
      loadedMap_(sliceBytes_ * kAllocatorCeSlots),
      cursors_(kAllocatorCeSlots) {
  const int blocks = SliceBlocks();
  // Ranges are half open, so an end equal to the number of blocks is allowed and an empty range is
  // too.
  const auto inMap = [blocks](int start, int end) { return start >= 0 && start <= end && end <= blocks; };
  if (geo_.ceCount < 1 || geo_.ceCount > kAllocatorCeSlots || !inMap(geo_.range0Start, geo_.range0End) ||
      !inMap(geo_.range1Start, geo_.range1End))
    throw AllocatorError("block ranges or CE count outside the allocator's map");
  // The cursors start at the range ends and the map is all zero, so a CE that was never loaded
  // counts as used up.
  for (Cursors& c : cursors_) c = {static_cast<uint16_t>(geo_.range0End), static_cast<uint16_t>(geo_.range1End)};
}

int BlockAllocator::SliceBlocks() const { return static_cast<int>(sliceBytes_) * kBitsPerByte; }

void BlockAllocator::CheckCe(int ce) const {
  if (ce < 0 || ce >= kAllocatorCeSlots) throw AllocatorError("CE outside the allocator's map");
}

void BlockAllocator::LoadCe(int ce, std::span<const uint8_t> slice) {
  CheckCe(ce);
  if (slice.size() < sliceBytes_) throw AllocatorError("defect bitmap slice too short");
  const size_t at = static_cast<size_t>(ce) * sliceBytes_;
  std::copy_n(slice.begin(), sliceBytes_, freeMap_.begin() + static_cast<std::ptrdiff_t>(at));
  // This second copy is never changed by Take, so DefectCount can tell bad blocks from those
  // handed out.
  std::copy_n(slice.begin(), sliceBytes_, loadedMap_.begin() + static_cast<std::ptrdiff_t>(at));
  cursors_[static_cast<size_t>(ce)] = {static_cast<uint16_t>(geo_.range0Start),
                                       static_cast<uint16_t>(geo_.range1Start)};
  loaded_[static_cast<size_t>(ce)] = true;
  defectCount_ = -1;
}

// A block outside the slice is simply not free. The CE isn't checked here, so callers must do it
// first. Bits count from the lowest: block 10 is bit 2 of byte 1 in its CE's slice.
bool BlockAllocator::Free(int ce, int block) const {
  if (block < 0 || block >= SliceBlocks()) return false;
  const size_t bit = static_cast<size_t>(ce) * sliceBytes_ * kBitsPerByte + static_cast<size_t>(block);
  return (freeMap_[bit / kBitsPerByte] >> (bit % kBitsPerByte)) & 1;
}

bool BlockAllocator::IsFree(int ce, int block) const {
  CheckCe(ce);
  return Free(ce, block);
}

void BlockAllocator::Take(int ce, int block) {
  CheckCe(ce);
  if (!Free(ce, block)) {
    if (block < 0 || block >= SliceBlocks()) throw AllocatorError("block outside the allocator's map");
    return;  // already used or bad: nothing more to take
  }
  const size_t bit = static_cast<size_t>(ce) * sliceBytes_ * kBitsPerByte + static_cast<size_t>(block);
  freeMap_[bit / kBitsPerByte] = static_cast<uint8_t>(freeMap_[bit / kBitsPerByte] & ~(1u << (bit % kBitsPerByte)));
  ++takenCount_;
}

bool BlockAllocator::TakePair(int ce, int block, uint32_t* pageAddress) {
  CheckCe(ce);
  // Both blocks are checked before either is taken, so a refusal changes nothing. The cursors
  // don't move; later searches skip the pair by its cleared bits.
  if (block % 2 != 0 || !Free(ce, block) || !Free(ce, block + 1)) return false;
  Take(ce, block);
  Take(ce, block + 1);
  if (pageAddress) *pageAddress = static_cast<uint32_t>(ce) << 24 | static_cast<uint32_t>(block) << 7;
  return true;
}

uint16_t& BlockAllocator::CursorOf(int ce, int rangeFlag) {
  Cursors& c = cursors_[static_cast<size_t>(ce)];
  return rangeFlag == kRangeFlag1 ? c.range1 : c.range0;
}

int BlockAllocator::RangeStart(int rangeFlag) const {
  return rangeFlag == kRangeFlag1 ? geo_.range1Start : geo_.range0Start;
}

int BlockAllocator::RangeEnd(int rangeFlag) const { return rangeFlag == kRangeFlag1 ? geo_.range1End : geo_.range0End; }

// Only looks and takes nothing. The start is raised to the wanted parity and then moves by two, so
// cursor 5 with even parity tries 6, 8 and so on.
int BlockAllocator::GetOneBlock(int ce, int cursor, int limit, int parity) const {
  CheckCe(ce);
  limit = std::min(limit, SliceBlocks());
  int b = std::max(cursor, 0);
  if ((b & 1) != (parity & 1)) ++b;
  for (; b < limit; b += 2)
    if (Free(ce, b)) return b;
  return -1;
}

void BlockAllocator::get6Byte_TypeC(int ce, uint8_t* out6, int rangeFlag) {
  CheckCe(ce);
  const char* exhausted = rangeFlag == kRangeFlag1 ? kTextOddNotEnough : kTextEvenNotEnough;
  uint16_t& cursor = CursorOf(ce, rangeFlag);
  const int end = RangeEnd(rangeFlag);
  const bool pairs = version_ == AllocatorVersion::FourKTwoPlane || version_ == AllocatorVersion::FourKCm;
  int b = cursor;
  if (pairs) {
    // An even block whose partner is free too: the two planes of one pair.
    if (b & 1) ++b;
    for (; b + 1 < end; b += 2)
      if (Free(ce, b) && Free(ce, b + 1)) break;
    if (b + 1 >= end) {
      // Moving the cursor to the end makes later calls for this range fail at once and not search
      // again.
      cursor = static_cast<uint16_t>(end);
      throw AllocatorError(exhausted);
    }
    cursor = static_cast<uint16_t>(b + 2);
    Take(ce, b);
    Take(ce, b + 1);
  } else {
    for (; b < end; ++b)
      if (Free(ce, b)) break;
    if (b >= end) {
      cursor = static_cast<uint16_t>(end);
      throw AllocatorError(exhausted);
    }
    cursor = static_cast<uint16_t>(b + 1);
    Take(ce, b);
  }
  const auto address = EncodeBlockAddress(ce, b);
  std::copy(address.begin(), address.end(), out6);
}

bool BlockAllocator::GetRun(int ce, uint8_t* out2, int rangeFlag, int length) {
  uint16_t& cursor = CursorOf(ce, rangeFlag);
  const int end = RangeEnd(rangeFlag);
  int d = cursor;
  if (d & 1) ++d;
  // The step is two even for a run of four, so if block 9 is bad, the run 8 to 11 fails and 10 to
  // 13 is tried next.
  for (; d + length - 1 < end; d += 2) {
    bool all = true;
    for (int i = 0; i < length && all; ++i) all = Free(ce, d + i);
    if (!all) continue;
    cursor = static_cast<uint16_t>(d + length);
    for (int i = 0; i < length; ++i) Take(ce, d + i);
    const auto entry = EncodeRunEntry(d);
    std::copy(entry.begin(), entry.end(), out2);
    return true;
  }
  // The cursor stays where no further run fits, so the next call fails without a search. With end
  // 1024 and a length of 4 that is 1022.
  cursor = static_cast<uint16_t>(std::min(d, end));
  return false;
}

void BlockAllocator::BuildTypeB(int ce, int rangeFlag, int pairs) {
  const int start = RangeStart(rangeFlag);
  const int end = RangeEnd(rangeFlag);
  std::vector<int> taken;
  for (int p = 0; p < pairs; ++p) {
    // The search begins at the range start and not at the cursor, to use up single blocks the runs
    // passed over. If 3 and 4 are bad, blocks 2 and 5 are left and form a pair. Each pair is taken
    // before the next search, so no block is found twice.
    const int even = GetOneBlock(ce, start, end, kEvenParity);
    const int odd = even < 0 ? -1 : GetOneBlock(ce, even + 1, end, kOddParity);
    if (odd < 0) {
      // Nothing of an unfinished entry stays taken.
      for (int b : taken) {
        const size_t bit = static_cast<size_t>(ce) * sliceBytes_ * kBitsPerByte + static_cast<size_t>(b);
        freeMap_[bit / kBitsPerByte] = static_cast<uint8_t>(freeMap_[bit / kBitsPerByte] | (1u << (bit % kBitsPerByte)));
        --takenCount_;
      }
      throw AllocatorError(kTextBlockNotEnough);
    }
    Take(ce, even);
    Take(ce, odd);
    taken.push_back(even);
    taken.push_back(odd);
    const auto pair = EncodeTypeBPair(even, odd);
    std::copy(pair.begin(), pair.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(p * kTypeBPairBytes));
  }
}

// Neither the CE asked for nor the cursors matter here: every call searches from CE 0, block 0,
// and takes the first free block.
bool BlockAllocator::GetCeEntry(uint8_t* out2) {
  const int limit = std::min(geo_.range1End != 0 ? geo_.range1End : geo_.range0End, SliceBlocks());
  for (int ce = 0; ce < geo_.ceCount; ++ce) {
    for (int b = 0; b < limit; ++b) {
      if (!Free(ce, b)) continue;
      Take(ce, b);
      const auto entry = EncodeCeEntry(ce, b);
      std::copy(entry.begin(), entry.end(), out2);
      return true;
    }
  }
  throw AllocatorError(kTextNoAnyBlock);
}

void BlockAllocator::GetTypeA(int ce, uint8_t* out2, int rangeFlag) {
  uint16_t& cursor = CursorOf(ce, rangeFlag);
  // The search goes to the end of the map and not of the range, which separates two failures: no
  // free block of this parity at all, or one that lies beyond the range.
  const int b = GetOneBlock(ce, cursor, SliceBlocks(), rangeFlag == kRangeFlag0 ? kEvenParity : kOddParity);
  if (b < 0) throw AllocatorError(kTextTypeAError);
  if (b >= RangeEnd(rangeFlag)) throw AllocatorError(kTextBlockNotEnough);
  cursor = static_cast<uint16_t>(b + 1);
  Take(ce, b);
  const auto entry = EncodeRunEntry(b);
  std::copy(entry.begin(), entry.end(), out2);
}

// True means out2 holds the entry. False means out2 is untouched and the block pairs are in
// scratch_, where the caller must fetch them.
bool BlockAllocator::Get2Byte(int ce, uint8_t* out2, int rangeFlag) {
  CheckCe(ce);
  switch (version_) {
    case AllocatorVersion::FourKTwoPlane:
      if (GetRun(ce, out2, rangeFlag, kRunOfFour)) return true;
      BuildTypeB(ce, rangeFlag, 2);
      return false;
    case AllocatorVersion::Page2K:
      if (GetRun(ce, out2, rangeFlag, kRunOfTwo)) return true;
      BuildTypeB(ce, rangeFlag, 1);
      return false;
    case AllocatorVersion::FourKCm:
      return GetCeEntry(out2);
    case AllocatorVersion::Cm:
      GetTypeA(ce, out2, rangeFlag);
      return true;
  }
  return false;
}

bool BlockAllocator::GetSpareEntry(int ce, uint8_t* out8, int rangeFlag) {
  std::array<uint8_t, kSpareEntryBytes> entry{kNoEntry, kNoEntry, kNoEntry, kNoEntry, 0, 0, 0, 0};
  if (version_ == AllocatorVersion::Cm) entry[2] = entry[3] = 0;
  const std::vector<uint8_t> freeBefore = freeMap_;
  const int takenBefore = takenCount_;
  const bool run = Get2Byte(ce, entry.data(), rangeFlag);
  if (!run) {
    // A spare entry has room for a run only, so the pairs taken by BuildTypeB are given back and
    // the entry stays marked empty.
    freeMap_ = freeBefore;
    takenCount_ = takenBefore;
    entry[0] = entry[1] = kNoEntry;
  }
  std::copy(entry.begin(), entry.end(), out8);
  return run;
}

// A trial run: entries are drawn until the allocator throws, then all state is put back. The
// result counts entries, not blocks. With Page2K, a range of 0 to 8 and only block 5 bad, it is 3,
// as block 4 finds no partner.
int BlockAllocator::CountRemaining(int ce, int rangeFlag) {
  CheckCe(ce);
  const std::vector<uint8_t> freeBefore = freeMap_;
  const std::vector<Cursors> cursorsBefore = cursors_;
  const int takenBefore = takenCount_;
  const auto scratchBefore = scratch_;
  int count = 0;
  std::array<uint8_t, kShortEntryBytes> entry{};
  try {
    for (;;) {
      Get2Byte(ce, entry.data(), rangeFlag);
      ++count;
    }
  } catch (const AllocatorError&) {
  }
  freeMap_ = freeBefore;
  cursors_ = cursorsBefore;
  takenCount_ = takenBefore;
  scratch_ = scratchBefore;
  return count;
}

int BlockAllocator::DefectCount() {
  if (defectCount_ >= 0) return defectCount_;
  const int length = geo_.range0End - geo_.range0Start;
  const auto bad = [this](int ce, int from, int count) {
    int n = 0;
    for (int b = from; b < from + count && b < SliceBlocks(); ++b) {
      const size_t bit = static_cast<size_t>(ce) * sliceBytes_ * kBitsPerByte + static_cast<size_t>(b);
      if (!((loadedMap_[bit / kBitsPerByte] >> (bit % kBitsPerByte)) & 1)) ++n;
    }
    return n;
  };
  int count = 0;
  for (int ce = 0; ce < kAllocatorCeSlots; ++ce) {
    // An unloaded CE has an all-zero map and would otherwise count as entirely bad.
    if (!loaded_[static_cast<size_t>(ce)]) continue;
    count += bad(ce, geo_.range0Start, length);
    if (geo_.dieCount == 2) count += bad(ce, geo_.range1Start, length);
  }
  defectCount_ = count;
  return count;
}

}  // namespace zql::sorter
