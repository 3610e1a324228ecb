// The older controller generation (chip codes 0x00-0x2F): flash in banks (one per CE), reached a
// 528-byte sector at a time, and a firmware that boots from the card information block the test
// tool leaves in bank 0 and runs the host's data through its zones.
//
// The decoders here are the controller's own, written from the block's layout; they never call
// the tools' encoders.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "flashsim/firmware.h"
#include "flashsim/nand.h"

namespace zql::flashsim {

// A sector as the older commands move it: 512 data bytes, then its 16 spare bytes.
constexpr uint32_t kOlderSectorBytes = kSectorSize + kSpareBytesPerSector;
// Blocks of a zone; a bank has one zone byte for every 256 blocks, 32 at most.
constexpr uint32_t kOlderZoneBlocks = 256;
constexpr uint32_t kOlderMaxZones = 32;
// Sectors of the card information block that hold bank b's usable-block map: 8 + 2b and 9 + 2b.
constexpr uint32_t kOlderMapSector = 8;
constexpr uint32_t kOlderMapBytes = 2 * kSectorSize;  // a bit per block

// What the controller takes from pages 0 and 1 of its card information block.
struct OlderCis {
  uint32_t capacity = 0;                        // sectors of LUN 0; 0: the block maps none
  std::vector<std::vector<uint8_t>> zoneBytes;  // [bank][zone]: logical blocks of the zone
  std::optional<std::string> vendor, product, revision;
  std::optional<uint16_t> usbVendorId, usbProductId;
};

// Pages 0 and 1 (kOlderSectorBytes each) of the block for a controller of `chip` with `banks`
// banks of `blocksPerBank` blocks of `sectorsPerBlock` sectors. nullopt with `refusal` set when a
// field the controller reads does not hold.
std::optional<OlderCis> DecodeOlderCis(std::span<const uint8_t> page0, std::span<const uint8_t> page1, uint8_t chip,
                                       uint32_t banks, uint32_t blocksPerBank, uint32_t sectorsPerBlock,
                                       std::string* refusal);

// A bank's two map sectors (kOlderSectorBytes each): a flag per block, true for usable. Each
// sector's spare is the map mark, or the block's own mark once the tool rewrote the whole block.
// nullopt with `refusal` empty when both sectors are erased (the block carries no map), with
// `refusal` set when they are written but not as a map.
std::optional<std::vector<bool>> DecodeOlderMap(std::span<const uint8_t> first, std::span<const uint8_t> second,
                                                uint32_t blocksPerBank, std::string* refusal);

// C3: the block of bank 0 holding the card information: the lowest whose first sector's data
// starts "USBC" with spare bytes 0-5 0xFF and 6-7 zero (the controller's own mark); failing that,
// the lowest whose data and spare start "USBC" with spare bytes 4-5 zero. `reads` counts the
// sectors read.
std::optional<uint32_t> FindOlderCisBlock(NandChip& bank0, const NandGeometry& geometry, uint32_t* reads);

// One 528-byte sector of a chip, corrected; false when beyond the code's strength (`out` still
// takes what the cells hold).
bool ReadOlderSector(NandChip& chip, const NandGeometry& geometry, uint64_t sector, std::span<uint8_t> out);

}  // namespace zql::flashsim
