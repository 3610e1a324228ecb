/*
 * Tests flash blocks by writing a running-byte pattern, reading it back and comparing it with what
 * was written. The single-block tests fill one eight-page buffer and send it over the block group
 * by group, and the pair test does the same one page pair at a time. Single-block tests return 1
 * for a pass and 0 for a failed write, read or compare, while the pair test reports through two
 * flags. A block is erased only at the end of a test, so one that fails early keeps the pattern.
 */
#include "engines/block_patterns.h"

#include <algorithm>
#include <cstring>

#include "drive/block_scans.h"
#include "engines/engine_family.h"
#include "platform/clock.h"

namespace zql::engines {
namespace {

constexpr uint32_t kPageDataAndSpare = 2112;
constexpr uint32_t kPairCompareBytes = 4224;
constexpr uint8_t kNoVerify = 0;
constexpr uint32_t kSpareGroup = 16;
constexpr uint32_t kSpareTagBytes = 6;
constexpr uint8_t kUncorrectedChipFirst = 0x40;
constexpr uint8_t kUncorrectedChipLast = 0x50;

}  // namespace

// Sums wrap at 256: from start 0 the default steps give 0x81, 0xAD, then 0x115 cut to 0x15.
// `start` itself is not stored, as the first step is added before the first byte is written.
void FillPattern(std::span<uint8_t> buffer, uint8_t start, std::span<const uint8_t, 8> steps) {
  uint8_t running = start;
  for (size_t i = 0; i < buffer.size(); ++i) {
    running = static_cast<uint8_t>(running + steps[i % steps.size()]);
    buffer[i] = running;
  }
}

namespace {

// Writes the pattern over `groups` groups of 8 pages from `address` and reads each back (where
// the controller reads), comparing page slot by page slot under `limit` differing bits; the block
// is erased when it passes.
int RunPatternGroups(drive::CChipDrive& drive, uint32_t address, uint32_t groups, const std::vector<uint8_t>& pattern,
                     SpareCompare mode, int limit) {
  // For chip codes 0x40 to 0x50 the result rests on the write calls alone.
  const bool readBack = drive.chipCode < kUncorrectedChipFirst || drive.chipCode > kUncorrectedChipLast;
  std::vector<uint8_t> read(kPatternBlockBytes);
  // Declared outside the loops, so `limit` covers all groups together: with a limit of 4, three
  // differing bits in one page and two in a later one fail the block.
  int errorBits = 0;
  const uint32_t groupSectors = kPatternPagesPerGroup * kSectorsPerPage;
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t at = address + g * groupSectors;
    if (!drive.WriteFlashSectors(at, static_cast<uint8_t>(groupSectors), pattern.data(), kNoVerify)) return 0;
    if (!readBack) continue;
    if (!drive.ReadFlashSectors(at, static_cast<uint8_t>(groupSectors), read.data(), kNoVerify)) return 0;
    for (uint32_t slot = 0; slot < kPatternPagesPerGroup; ++slot) {
      if (!ComparePatternPage(pattern.data() + slot * kPatternPageSlot, read.data() + slot * kPatternPageSlot, mode,
                              errorBits, limit))
        return 0;
    }
  }
  drive.EraseBlock(address);
  return 1;
}

}  // namespace

bool ComparePatternPage(const uint8_t* written, const uint8_t* read, SpareCompare mode, int& errorBits, int limit) {
  for (uint32_t i = 0; i < kPageDataAndSpare; ++i) {
    // Spare offsets 0-5 of a group count and 6-15 are skipped; offset 22 is 6 in the second group,
    // so it is left out.
    if (mode == SpareCompare::DataAndSpareTag && i >= kPageDataBytes && (i - kPageDataBytes) % kSpareGroup >= kSpareTagBytes)
      continue;
    if (written[i] == read[i]) continue;
    // One byte adds at most 8 bits, so with a limit up to 247 the count exceeds it before the
    // 8-bit cast could wrap.
    errorBits = static_cast<uint8_t>(errorBits + drive::CountDifferingBits(written[i], read[i]));
    if (errorBits > limit) return false;
  }
  return true;
}

// Flags are only ever set here, so the caller must clear them before the first page.
void ComparePatternPair(const uint8_t* written, const uint8_t* read, uint8_t* failedA, uint8_t* failedB) {
  for (uint32_t i = 0; i < kPairCompareBytes; ++i) {
    if (written[i] == read[i]) continue;
    if (i % 2 == 0) {
      *failedA = 1;
    } else {
      *failedB = 1;
    }
  }
}

int PatternTestBlock(drive::CChipDrive& drive, uint32_t address, SpareCompare mode) {
  std::vector<uint8_t> pattern(kPatternBlockBytes);
  // The clock tick varies the start byte from run to run; the compare uses this same buffer, so
  // the value need not be kept.
  FillPattern(pattern, static_cast<uint8_t>(platform::GetClock().TickMs()));
  if (drive.pagesPerBlock == 0) {
    drive.EraseBlock(address);
    return 1;
  }
  // Rounds up to whole groups: 128 pages give 16 groups, 100 pages give 13.
  const uint32_t groups = (drive.pagesPerBlock + kPatternPagesPerGroup - 1) / kPatternPagesPerGroup;
  return RunPatternGroups(drive, address, groups, pattern, mode, kPatternBitLimit);
}

int ExactPatternTestBlock(drive::CChipDrive& drive, uint32_t address, uint32_t groups, std::span<const uint8_t, 8> steps,
                          uint8_t start) {
  std::vector<uint8_t> pattern(kPatternBlockBytes);
  FillPattern(pattern, start, steps);
  return RunPatternGroups(drive, address, groups, pattern, SpareCompare::DataAndSpare, 0);
}

void PatternTestBlockPair(drive::CChipDrive& drive, uint32_t addressA, uint32_t addressB, uint8_t* failedA,
                          uint8_t* failedB) {
  std::vector<uint8_t> pattern(drive::kPagePairBytes);
  std::vector<uint8_t> read(drive::kPagePairBytes);
  FillPattern(pattern, static_cast<uint8_t>(platform::GetClock().TickMs()));
  for (uint32_t page = 0; page < drive.pagesPerBlock; ++page) {
    const uint32_t sectorA = addressA + page * kSectorsPerPage;
    const uint32_t sectorB = addressB + page * kSectorsPerPage;
    // A failed pair transfer does not tell which lane was at fault, so both are marked.
    if (!drive.WritePagePair(sectorA, sectorB, pattern.data(), true) || !drive.ReadPagePair(sectorA, sectorB, read.data(), true)) {
      *failedA = 1;
      *failedB = 1;
    } else {
      ComparePatternPair(pattern.data(), read.data(), failedA, failedB);
    }
    // With one lane still good the test goes on, and the pair is erased after the last page.
    if (*failedA && *failedB) return;
  }
  drive.EraseBlockPair(addressA, addressB);
}

void FillSteppedPattern(std::span<uint8_t> buffer) {
  uint8_t running = 1;
  for (size_t i = 0; i < buffer.size(); ++i) {
    // Skipping the step at index 0 keeps the first byte at 1; the next are 14, 16 and 21, and step
    // 0 is first used at index 8.
    if (i > 0) running = static_cast<uint8_t>(running + kSteppedPatternSteps[i % kSteppedPatternSteps.size()]);
    buffer[i] = running;
  }
}

int SteppedPatternTestBlock(drive::CChipDrive& drive, uint32_t address, uint32_t unitsPerBlock, SteppedReadBack mode) {
  std::vector<uint8_t> pattern(kPatternBlockBytes);
  FillSteppedPattern(pattern);
  std::vector<uint8_t> read(kPatternBlockBytes);
  std::array<uint8_t, drive::kHalfPageBytes> half{};
  constexpr uint32_t kSectorBytes = 512;
  for (uint32_t unit = 0; unit < unitsPerBlock; unit += kSteppedPatternUnits) {
    const uint32_t at = address + unit;
    if (!drive.WriteFlashSectors(at, static_cast<uint8_t>(kSteppedPatternUnits), pattern.data(), kNoVerify)) return 0;
    if (mode == SteppedReadBack::PageSlots) {
      if (!drive.ReadFlashSectors(at, static_cast<uint8_t>(kSteppedPatternUnits), read.data(), kNoVerify)) return 0;
      for (uint32_t slot = 0; slot < kPatternPagesPerGroup; ++slot) {
        const size_t from = size_t{slot} * kPatternPageSlot;
        // Bytes past the first 2112 of a slot are not compared.
        if (!std::equal(pattern.begin() + from, pattern.begin() + from + kPageDataAndSpare, read.begin() + from)) return 0;
      }
      continue;
    }
    for (uint32_t s = 0; s < kSteppedPatternUnits; ++s) {
      if (!drive.ReadPageHalf(at + s, half.data(), true)) return 0;
      // Maps a sector to its place in the page slots: with four sectors and 2048 data bytes per
      // page, s = 5 has its data at 2560 + 512 = 3072 and its spare at 2560 + 2048 + 16 = 4624.
      const size_t slot = size_t{s / kSectorsPerPage} * kPatternPageSlot;
      const size_t data = slot + size_t{s % kSectorsPerPage} * kSectorBytes;
      const size_t spare = slot + kPageDataBytes + size_t{s % kSectorsPerPage} * kSpareGroup;
      if (!std::equal(half.begin(), half.begin() + kSectorBytes, pattern.begin() + data)) return 0;
      if (!std::equal(half.begin() + kSectorBytes, half.begin() + kSectorBytes + kSpareGroup, pattern.begin() + spare))
        return 0;
    }
  }
  drive.EraseBlock(address);
  return 1;
}

}  // namespace zql::engines
