#include "ZqlHlpDr/flash_codes.h"

#include <array>

#include "platform/bytes.h"

namespace zql::hlpdr {

namespace {

constexpr size_t kCodeField = 0;
constexpr size_t kPageUnitsField = 2;
constexpr size_t kSpareField = 3;
constexpr size_t kPagesPerBlockField = 4;  // u16
constexpr size_t kSecondField = 6;         // u16
constexpr size_t kBlocksField = 8;

// code, 0, page units, spare, pages per block (LE), second (LE), blocks per bank / 256
constexpr std::array<uint8_t, 16 * kFlashCodeRowSize> kTable = {
    0x6E, 0, 1, 8,  16, 0,  8,  0, 1,   //
    0xE8, 0, 1, 8,  16, 0,  8,  0, 1,   //
    0xEC, 0, 1, 8,  16, 0,  8,  0, 1,   //
    0x64, 0, 1, 8,  16, 0,  8,  0, 2,   //
    0xEA, 0, 1, 8,  16, 0,  8,  0, 2,   //
    0x6B, 0, 2, 16, 16, 0,  0,  0, 2,   //
    0xE3, 0, 2, 16, 16, 0,  0,  0, 2,   //
    0xE5, 0, 2, 16, 16, 0,  0,  0, 2,   //
    0xE6, 0, 2, 16, 16, 0,  0,  0, 4,   //
    0x73, 0, 2, 16, 32, 0,  0,  0, 4,   //
    0x75, 0, 2, 16, 32, 0,  0,  0, 8,   //
    0x76, 0, 2, 16, 32, 0,  32, 0, 16,  //
    0x79, 0, 2, 16, 32, 0,  32, 0, 32,  //
    0xF1, 0, 2, 16, 0,  1,  32, 0, 4,   //
    0xDA, 0, 2, 16, 0,  1,  32, 0, 8,   //
    kFlashCodeEnd, 0, 0, 0, 0, 0, 0, 0, 0,
};

}  // namespace

std::span<const uint8_t> FlashCodeTableBytes() { return kTable; }

std::optional<FlashCodeRow> LookupFlashCode(uint8_t code) {
  if (code == kFlashCodeEnd) return std::nullopt;
  for (size_t at = 0; at + kFlashCodeRowSize <= kTable.size(); at += kFlashCodeRowSize) {
    const uint8_t* row = kTable.data() + at;
    if (row[kCodeField] == kFlashCodeEnd) break;
    if (row[kCodeField] != code) continue;
    return FlashCodeRow{row[kCodeField], row[kPageUnitsField], row[kSpareField], GetLe16(row + kPagesPerBlockField),
                        GetLe16(row + kSecondField), row[kBlocksField]};
  }
  return std::nullopt;
}

}  // namespace zql::hlpdr
