// The format options record: the [FEATURE_SETTING] IDn values and a few [OEM] switches in the
// layout that opens the settings page of every system area. Three fields belong to the format
// engines; a setting load leaves them as the last engine stored them.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zql::settings {

inline constexpr size_t kPreFormatOptionsSize = 92;

// flagsA: bits 0-1 from ID25, then one bit each for ID29, ID30, ID31 and ID33.
inline constexpr uint8_t kFlagsAId25Mask = 0x03;
inline constexpr uint8_t kFlagsAId29 = 0x04;
inline constexpr uint8_t kFlagsAId30 = 0x08;
inline constexpr uint8_t kFlagsAId31 = 0x10;
inline constexpr uint8_t kFlagsAId33 = 0x20;
// flagsB: bits 0-1 = ID27 & 3, bit 2 = ID28.
inline constexpr uint8_t kFlagsBId27Mask = 0x03;
inline constexpr uint8_t kFlagsBId28 = 0x04;

inline constexpr uint8_t kHighPowerMark = 0x55;

struct PreFormatOptions {
  uint32_t ID13 = 0;
  uint32_t ID14 = 0;
  uint8_t ID0Mode = 0;      // [FEATURE_SETTING] ID0 as a mode: 1 → 4, 2 → 1, 3 → 2, 4 → 3, else 0
  uint8_t highPower = 0;    // kHighPowerMark when [OEM] HIGH_POWER_ENABLE is present
  uint32_t BOUNDARY_CLIP = 0;
  uint32_t TEST = 0;
  uint32_t TEST_ALLBLOCK = 0;
  uint32_t ID3 = 0;
  uint8_t ID2 = 0;
  uint8_t sysbootTiming = 0;   // engine: timing byte of the SYSBOOT record
  uint16_t ID1 = 0;
  uint32_t formatStarted = 0;  // engine: set when a Format begins, never cleared
  uint16_t clusterOffset = 0;  // engine: computed by the system-area builder
  uint8_t ID4 = 0;
  uint8_t ID5 = 0;
  uint16_t ID12 = 0;
  uint32_t ID9 = 0;
  uint8_t ID8 = 0;
  uint16_t ID7 = 0;
  uint8_t ID10 = 0;
  uint8_t ID11 = 0;
  uint8_t ID6 = 0;
  uint32_t FAT32 = 0;
  uint32_t ID15 = 0;
  uint32_t ID16 = 0;
  uint32_t ID17 = 0;
  uint32_t ID18 = 0;
  int32_t ID19 = 0;
  uint32_t ID20 = 0;
  uint8_t ID21 = 0;
  uint8_t ID22 = 0;
  uint8_t ID23 = 0;
  uint8_t ID24 = 0;
  uint8_t flagsA = 0;
  uint8_t ID26 = 0;
  uint8_t flagsB = 0;
  uint8_t ID32 = 0;

  std::array<uint8_t, kPreFormatOptionsSize> Encode() const;
  static PreFormatOptions Decode(std::span<const uint8_t, kPreFormatOptionsSize> image);
  // Takes over the three engine fields of `engineCopy`.
  void StoreEngineFields(const PreFormatOptions& engineCopy);
};

}  // namespace zql::settings
