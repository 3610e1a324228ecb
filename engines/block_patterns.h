// The block pattern tests shared by several engine classes: a running-byte pattern written over a
// block and compared back bit by bit.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "drive/drive_objects.h"

namespace zql::engines {

// ---- block pattern tests ----

inline constexpr std::array<uint8_t, 8> kPatternSteps = {0x81, 0x2C, 0x68, 0x32, 0x09, 0x90, 0x27, 0xE4};
// Byte i = the running byte after step[i mod 8] was added to it, starting from `start`.
void FillPattern(std::span<uint8_t> buffer, uint8_t start, std::span<const uint8_t, 8> steps = kPatternSteps);

inline constexpr uint32_t kPatternPageSlot = drive::kPageWithSpareBytes;
inline constexpr uint32_t kPatternPagesPerGroup = 8;
inline constexpr uint32_t kPatternBlockBytes = kPatternPageSlot * kPatternPagesPerGroup;
inline constexpr int kPatternBitLimit = 4;

// Which bytes of a 2560-byte page slot take part in the compare.
enum class SpareCompare {
  DataAndSpare,    // bytes 0-2111
  DataAndSpareTag, // data, and bytes 0-5 of each 16-byte spare group
};
// Adds the differing bits of one page slot to `errorBits`; false once the count passes the limit.
bool ComparePatternPage(const uint8_t* written, const uint8_t* read, SpareCompare mode, int& errorBits,
                        int limit = kPatternBitLimit);

// Fail flags of a page-pair compare over the first 4224 bytes: even offsets lane A, odd lane B.
void ComparePatternPair(const uint8_t* written, const uint8_t* read, uint8_t* failedA, uint8_t* failedB);

// The block test bodies of the 0x7x and 0x8x classes.
int PatternTestBlock(drive::CChipDrive& drive, uint32_t address, SpareCompare mode);
// The exact test of the oldest controllers: `groups` groups of 8 pages from `address`, the
// pattern of `steps` from `start`, and no differing bit tolerated.
int ExactPatternTestBlock(drive::CChipDrive& drive, uint32_t address, uint32_t groups, std::span<const uint8_t, 8> steps,
                          uint8_t start);
void PatternTestBlockPair(drive::CChipDrive& drive, uint32_t addressA, uint32_t addressB, uint8_t* failedA,
                          uint8_t* failedB);

// ---- the stepped pattern of the oldest controllers ----

// b0 = 1, b(i+1) = b(i) + step((i + 1) mod 8): eight page slots of 2,560 bytes.
inline constexpr std::array<uint8_t, 8> kSteppedPatternSteps = {1, 13, 2, 5, 7, 11, 3, 17};
inline constexpr uint32_t kSteppedPatternUnits = 32;
void FillSteppedPattern(std::span<uint8_t> buffer);

// How a 32-sector step is read back: as the page slots it was written in (the first 2,112 bytes
// of each compared), or sector by sector as half pages (512 data and 16 spare bytes each).
enum class SteppedReadBack { PageSlots, HalfPages };
// Writes the pattern over the block 32 sectors at a time and compares each step exactly; the block
// is erased once it passed. `unitsPerBlock`: sector addresses per block.
int SteppedPatternTestBlock(drive::CChipDrive& drive, uint32_t address, uint32_t unitsPerBlock, SteppedReadBack mode);

}  // namespace zql::engines
