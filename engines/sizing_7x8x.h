// The numbers behind a 0x7x/0x8x format that need no device: the flash geometry of a flash type
// byte, and the sizing of the card (reserved budget, bad-block allowance, fixed size, data blocks,
// W.Table sizes, the capacity of what was built).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engines/engine_class_table.h"
#include "settings/preformat_options.h"

namespace zql::engines {

// The chip code whose 0x9934 cards can keep one global directory (ID14 bit 1).
inline constexpr uint8_t kGlobalDircChip = 0x88;
// The blocks of one W.Table: the unit the reserved and directory blocks are counted in.
inline constexpr uint32_t kBlocksPerTableUnit = 512;
// The chip codes whose cards keep extra reserved blocks.
inline constexpr bool HasExtraReserved78(uint8_t chip) { return chip == 0x83 || chip == 0x87; }

// Geometry of a flash type (byte 402 & 0x7F of the controller RAM window) for a class.
struct FlashType78 {
  uint16_t blocksPerCe = 0;  // 0: a type the class does not know
  uint16_t zoneSize = 0;
  uint16_t pagesPerBlock = 0;
  bool planeOption = false;
  uint16_t extendedPerCe = 0;  // only where the class keeps extended blocks
  uint16_t extendedPerZone = 0;
};
// `fifthIdByte` is byte 5 of the identification block (its bits 4-6 give the zone size of the
// zoned types); `toshiba1GbitAbl` picks the larger geometry of type 10.
FlashType78 FlashTypeOf78(EngineClass engineClass, uint8_t type, uint8_t fifthIdByte, bool toshiba1GbitAbl);

// What the card sizing reads.
struct SizingInputs {
  EngineClass engineClass = EngineClass::None;
  uint8_t chipCode = 0;
  uint32_t totalBlocks = 0;
  uint32_t goodBlocks = 0;
  settings::PreFormatOptions options;  // ID13, ID14, ID17-ID20
  bool optionBit5 = false;             // two extended-area blocks are kept
  bool toshiba = false;
  int interleaveCode = 1;
  uint16_t pagesPerBlock = 0;
};

struct CardSizing {
  uint8_t resultCode = 0;          // 0, or 8 when the card cannot be sized
  std::vector<std::string> log;    // the lines for the port's log, in order
  uint32_t reserved = 0;
  uint32_t allowance = 0;          // the bad blocks the data count makes room for
  uint32_t dataBlocks = 0;         // even
  uint32_t capacitySectors = 0;
};
CardSizing SizeCard78(const SizingInputs& in);

// ID14 as the class reads it (chip code 0x88 turns 255 into 2 in C9934Byte, and any nonzero value
// into 1 in C9934ParallelByte).
uint32_t EffectiveId14(EngineClass engineClass, uint8_t chipCode, uint32_t id14);
uint32_t ReservedBlocks78(const SizingInputs& in);

// The blocks of the next W.Table for what is left of the data blocks.
uint32_t NextWTableBlocks(EngineClass engineClass, uint32_t remaining, bool id17);
// The capacity of what was built: every table but the last full, the last with its pairs.
uint32_t BuiltCapacitySectors(uint32_t tables, uint32_t lastTablePairs, uint16_t pagesPerBlock);

}  // namespace zql::engines
