// The flash device codes of the older controller family (the answer of F7) and the geometry each
// stands for. The device library's page-level commands and the helper driver's kernel commands
// take the geometry of a disk's flash from here.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

namespace zql::hlpdr {

struct FlashCodeRow {
  uint8_t code = 0;
  uint8_t pageUnits = 0;       // page size in units of 256 bytes
  uint8_t spareBytes = 0;      // per page
  uint16_t pagesPerBlock = 0;
  uint16_t second = 0;         // carried, not interpreted
  uint8_t blocksPerBank256 = 0;  // blocks per bank / 256
};

// Rows of 9 bytes: code, 0, page units, spare bytes, pages per block (u16 LE), second (u16 LE),
// blocks per bank / 256; the last row's code is kFlashCodeEnd.
constexpr size_t kFlashCodeRowSize = 9;
constexpr uint8_t kFlashCodeEnd = 0xFF;

// The table as the programs carried it, end row included.
std::span<const uint8_t> FlashCodeTableBytes();
// The row of `code`; none for a code the table does not know (and for the end mark).
std::optional<FlashCodeRow> LookupFlashCode(uint8_t code);

}  // namespace zql::hlpdr
