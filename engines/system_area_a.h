// The boot record of the system area of chip codes 0xA0-0xAB: the record of chip codes 0x90-0x95
// with this generation's option bytes, the half-page mode and the two controller-code blocks.
#pragma once
#include <array>
#include <cstdint>

#include "engines/system_area_9x.h"

namespace zql::engines {

// The first chip code of this generation, and the codes whose flash can run in half-page mode.
inline constexpr uint8_t kChipA0 = 0xA0;
inline constexpr uint8_t kFirstHalfPageChip = 0xA6;
inline constexpr uint8_t kLastHalfPageChip = 0xA7;

struct BootInputsA {
  BootInputs common;  // the fields both generations fill alike
  bool toshiba = false;
  bool samsung = false;
  bool intelMicron = false;
  bool stHynix = false;
  uint32_t sectorsPerPage = 4;
  bool id29 = false;
  bool strictWriteCheck = false;
  int halfPageMode = 0;
  uint32_t firstUsablePage = 0;
  std::array<uint16_t, 2> ispBlocks{0xFFFF, 0xFFFF};
  bool twoPlaneWorkaround = false;
  bool sortingOptions = false;  // the sorting table supplied the drive options
  uint8_t sortingByte41 = 0;
  uint8_t sortingMode = 0;
  uint8_t modeByte = 0;
  bool id0Mode3Special = true;  // ID0 mode 3 gives option byte B the base 0x18
  std::array<uint8_t, 2> keptTail{0xFF, 0xFF};  // bytes 62-63: what the page buffer held there
};
BootRecord EncodeBootRecordA(const BootInputsA& in);

// Boot record fields the controller of this generation reads beyond those of 0x90-0x95.
inline constexpr size_t kBootAOptionA = 14;
inline constexpr size_t kBootAOptionWrite = 15;
inline constexpr size_t kBootAIspLow = 24;
inline constexpr size_t kBootAPageMode = 49;
inline constexpr size_t kBootAIspBlocks = 52;
inline constexpr size_t kBootAActl = 56;
inline constexpr size_t kBootATail = 62;
inline constexpr int32_t kDefaultActlA = 0x00800AA1;

}  // namespace zql::engines
