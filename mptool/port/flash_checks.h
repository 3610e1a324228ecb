// The two checks a port makes before it hands a disk to the format engine, both decided from the
// flash identification block and without writing anything: does the flash suit the setting's
// FLASH_OP option, and does the total flash size match the size the setting's Nickname expects.
#pragma once
#include <cstdint>

#include "mptool/port/port_record.h"

namespace zql::mptool {

// FLASH_OP code 6: the flash check classifies every identification row whatever the controller,
// and brand mode takes the first series for it.
constexpr uint8_t kFlashOpEveryRow = 6;
// Bit 2 of the cell-type byte of an identification row: set for multi-level cells.
constexpr uint8_t kFlashCellBit2 = 0x04;

// True when the flash of the port's disk suits FLASH_OP (the record's settings).
// Reads the identification block through a plain CChipDrive on the port's handle.
bool CheckFlashOp(PortRecord& rec);
// True when ComputeFlashCapacity of the port's disk equals the Nickname size in MB.
bool CheckNicknameCapacity(PortRecord& rec);
// Total flash in MB from a 512-byte identification block: the rows the size table knows count
// as one chip each, the geometry of the last of them applies to all.
int ComputeFlashCapacity(uint8_t chipCode, const uint8_t* block);

// Pages per block of the flash the size table finds in the block (the last row it knows); 0 when
// it knows none. With 512-byte pages (chip codes 0x40-0x5F) a page is one sector.
int FlashPagesPerBlock(uint8_t chipCode, const uint8_t* block);

// The decision of CheckFlashOp on a block already read (`block` is not looked at for the codes
// that fail before the read).
bool FlashSuitsOption(uint8_t flashOpCode, uint8_t chipCode, const uint8_t* block);

}  // namespace zql::mptool
