// What the single-bus and the block-pair loops share: the scan mode, the backup block test and
// the per-block bookkeeping. Private to drive/block_scans.cpp and drive/pair_scans.cpp.
#pragma once
#include <cstdint>
#include <vector>

#include "drive/block_scans.h"
#include "drive/drive_objects.h"

namespace zql::drive::scan {

constexpr uint32_t kProgressEvery = 16;
constexpr uint8_t kRawRead = 0;
constexpr uint32_t kTries = 2;
// An erased flash byte, and the byte that closes a block record in the spare area.
constexpr uint8_t kErased = 0xFF;
constexpr uint8_t kRecordEndMark = 0xF0;

// Log and status texts take int values; block numbers and addresses are passed through as they are.
inline int Arg(uint32_t value) { return static_cast<int>(value); }

// Bits 0-6 of ID15; bit 7 asks for the controller's own scan.
constexpr uint32_t kScanModeBits = 0x7F;
enum class ScanMode : uint8_t { FirstTwoAndLast = 0, FirstTwo = 1, LastOnly = 2 };
uint32_t ScanModeOf(const CChipDrive& drive);
// The pages of a block the scan mode checks, in reading order; none for an erase-only mode.
std::vector<uint32_t> PagesToCheck(uint32_t mode, uint32_t pagesPerBlock);

// Extended blocks of each CE, 0 when the extended-blocks flag is off.
uint32_t ExtendedPerCe(const CChipDrive& drive);

// The backup block is found by its first-page address, as the loops address it.
bool IsBackupAddress(const CChipDrive& drive, uint32_t address);

// Stop flag, message dispatch and the blocks-done counter before each block (or pair: `step`
// blocks). False when the stop flag is set or the disk no longer answers.
bool BeginBlock(CChipDrive& drive, int step = 1);

// The good count taken from the bitmap over the first `blocks` blocks; returns `result`.
int FinishLoop(CChipDrive& drive, uint32_t blocks, int result);

// Retries a command once when it fails.
template <typename F>
int TryTwice(F&& command) {
  for (uint32_t i = 0; i < kTries; ++i) {
    if (command()) return 1;
  }
  return 0;
}

}  // namespace zql::drive::scan
