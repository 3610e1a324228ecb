// What the repair tool's and the flat-interface test program's builds of the library carry beside
// the common parts: the repair build's open status, its flash-level command builders and block
// helpers, and the test program's raw command.
#pragma once
#include <cstdint>
#include <span>

#include "zqllib/device_library.h"

namespace zql::zqllib {

// The repair build's construction statuses.
namespace mend_status {
constexpr int kSelected = 0;
constexpr int kNoDevice = 1;
constexpr int kOutOfMemory = 2;
constexpr int kHelperUnavailable = 4;
constexpr int kOldHelperStuck = 5;
constexpr int kOpenFailed = -1;
}  // namespace mend_status
int MendOpenResultToStatus(uint32_t openResult);

// The repair build's row of the flash code table: code, 0, page units, spare bytes, pages per
// block (u8), the second value (u8), blocks per bank (u16 little-endian).
namespace mend_flash_row {
constexpr size_t kSize = 8;
constexpr size_t kCode = 0;
constexpr size_t kPageUnits = 2;
constexpr size_t kSpareBytes = 3;
constexpr size_t kPagesPerBlock = 4;
constexpr size_t kSecond = 5;
constexpr size_t kBlocksPerBank = 6;
}  // namespace mend_flash_row

// F1: marks the block of `firstPage` bad.
int CmdMarkBlockBad(uint8_t id, uint8_t pagesPerBlock, uint32_t firstPage);
// F6: `count` pages of 512 data bytes from `firstPage`, 4 s; `tail` goes into command bytes 10, 11.
int CmdWriteBlock(uint8_t id, uint32_t firstPage, uint8_t count, const uint8_t* data, uint16_t tail = 0);
// C1: every page of the block, data and spare, filled with `pattern`.
int CmdFillBlock(uint8_t id, uint8_t pattern, uint8_t pagesPerBlock, uint32_t firstPage);
// FA for `count` pages in one command (the repair build's page reader).
int CmdReadPagesOnce(uint8_t id, uint8_t mode, uint32_t page, uint8_t count, uint32_t pageBytes, uint8_t* out);

// The flat interface's raw command: direction in with flag bit 0 and a buffer and length, out
// with bit 1, else none; 5 s.
namespace dev_api_flag {
constexpr uint8_t kIn = 0x01;
constexpr uint8_t kOut = 0x02;
}  // namespace dev_api_flag
constexpr uint16_t kDevApiTimeoutSeconds = 5;
int DevApiExecute(uint8_t id, std::span<const uint8_t, kCdbSize> cdb, uint8_t flags, uint8_t* buffer, uint32_t length);

}  // namespace zql::zqllib
