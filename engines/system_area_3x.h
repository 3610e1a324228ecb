// The system area of C871_3X, the oldest layout: one boot block that carries the SYSBOOT page and
// the spare list, an info block and W.Tables of single blocks. The encoders here are pure; the
// builder that draws the blocks and writes the pages is a member of the engine.
//
// Pages are 2 KB with a 512-byte spare buffer behind them; the 6-byte tag stands in each of the
// four 16-byte spare areas. Multi-byte fields are big-endian.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "drive/drive_objects.h"

namespace zql::engines {

inline constexpr size_t kPage3xBytes = drive::kPageWithSpareBytes;
inline constexpr size_t kPage3xData = 2048;
using Page3x = std::array<uint8_t, kPage3xBytes>;
using Tag3x = std::array<uint8_t, 6>;

// Data bytes `fill`; the tag in each spare area; the other spare bytes 0 on spare-list pages and
// 0xFF on all others.
Page3x MakePage3x(uint8_t fill, const Tag3x& tag, bool spareListPage);

// ---- budget ----
struct Budget3x {
  uint32_t dataBlocks = 0;
  uint32_t capacity = 0;  // sectors
  uint32_t tables = 0;    // W.Tables of 512 blocks, the last D mod 512 when that is nonzero
};
Budget3x ComputeBudget3x(uint32_t totalBlocks, uint32_t badBlocks, uint32_t unitsPerBlock);

// ---- block address of the W.Table trailer ----
struct Geometry3x {
  uint32_t blocksPerCe = 0;
  uint32_t unitsPerBlock = 0;
  uint8_t flashType = 0;
  std::array<uint8_t, 32> ceMap{};
};
uint32_t BlockAddress3x(uint32_t block, const Geometry3x& g);

// ---- pages ----
inline constexpr uint32_t kTableBlocks3x = 512;
inline constexpr uint32_t kMaxTables3x = 100;  // the info page has room for 100 table blocks

struct InfoInputs3x {
  std::span<const uint16_t> tableBlocks;
  uint16_t goodBlocks = 0;
  uint16_t g = 0, h = 0, l = 0;
};
Page3x EncodeInfoPage3x(const InfoInputs3x& in);

struct WTableTrailer3x {
  uint16_t spareA = 0;  // two side-0 blocks at 194 and 200
  uint16_t spareB = 0;
  bool thirdAddress = false;  // chip code 0x32: the block address of a third side-0 block at 218
  uint32_t address = 0;
};
// Up to 512 data blocks, 0xFFFF after the last.
Page3x EncodeWTablePage3x(uint8_t table, std::span<const uint16_t> blocks, const WTableTrailer3x& trailer);
// Page 0 of data block i of table k.
Tag3x DataTag3x(uint32_t table, uint32_t index);

struct SysbootInputs3x {
  uint32_t capacity = 0;
  uint16_t m = 0;
  uint8_t tables = 0;
  uint32_t dataBlocks = 0;
  uint8_t ramByte16 = 0;
  uint8_t ramByte17 = 0;
  uint16_t info = 0;
  uint16_t f = 0;
  uint32_t ces = 0;
};
Page3x EncodeSysbootPage3x(const SysbootInputs3x& in);

// The spare list: 1024 blocks a page at unit offsets 8, 16, 24 ... of the boot block.
inline constexpr uint32_t kSpareListBlocksPerPage3x = 1024;
inline constexpr uint32_t kSpareListUnitStep3x = 8;
Page3x EncodeSpareListPage3x(std::span<const uint16_t> blocks);

}  // namespace zql::engines
