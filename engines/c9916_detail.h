// The numbers and small helpers that the files of the 0x90-0x95 engines share: their Format flows,
// their system-area builders and the steps both classes take alike. Private to engines/.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "drive/block_scans.h"
#include "engines/engine_family.h"
#include "settings/result_codes.h"

namespace zql::engines::c9916_detail {

namespace rc = settings::rc;


inline constexpr uint8_t kSystemWriteFlag = 1;
inline constexpr uint8_t kAccessModeDefault = 2;
inline constexpr uint8_t kAccessModeId25 = 3;
inline constexpr uint8_t kFlagsAGoodRule = 0x01;
inline constexpr uint8_t kFlagsAAccessMode = 0x02;
inline constexpr uint8_t kTypeMask = 0x7F;
inline constexpr uint8_t kZoneIdMask = 0x70;
inline constexpr size_t kFifthIdByte = 5;
inline constexpr uint32_t kBankCount = 16;
inline constexpr uint32_t kProgressEvery = 16;
inline constexpr uint32_t kBackupBitmapPages = 4;
inline constexpr uint32_t kBackupBitmapBytes = 8192;
inline constexpr uint8_t kBackupTag[] = {'B', 'A', 'K'};
inline constexpr uint8_t kSystemTagByte = 0xF0;
inline constexpr size_t kPairTagOffset = 4098;

inline constexpr uint16_t kNone = 0xFFFF;
inline constexpr uint32_t kBootRangeChipLast = 0x91;
inline constexpr uint32_t kBootRange = 240;
inline constexpr uint32_t kMaxZone = 7;
inline constexpr uint16_t kClusterComputed = 0;
inline constexpr uint16_t kClusterComputedToo = 0xFFFF;
inline constexpr uint16_t kClusterModulo = 0xFFFE;
inline constexpr size_t kRandomBytes = 64;
inline constexpr size_t kRandomCopies = 8;
inline constexpr uint8_t kNoRandomChipFirst = 0x92;
inline constexpr uint8_t kNoRandomChipLast = 0x93;
inline constexpr uint8_t kFlagsAId30 = 0x08;
inline constexpr uint8_t kReservedBlockTooHigh = 26;


inline bool HasExtraReserved(uint8_t chip) { return chip == 0x90 || chip == 0x94; }

inline uint16_t LowestBit(uint8_t v) { return static_cast<uint16_t>(std::countr_zero(static_cast<unsigned>(v))); }

// Every block counted good, for the Formats that take the flash as it is.
inline void MarkAllGood(drive::CChipDrive& drive) {
  drive.goodBlockMap.fill(0);
  for (uint32_t block = 0; block < drive.totalBlocks && block < drive::kBlockMapBits; ++block) drive::SetBlockBit(drive, block);
  drive.goodBlockCount = static_cast<int>(drive.totalBlocks);
}

// Ends the Format (the engine-owned options go back to the caller) on every way out.
struct ScopeEnd {
  CEngine& engine;
  ~ScopeEnd() { engine.EndFormat(); }
};

}  // namespace zql::engines::c9916_detail
