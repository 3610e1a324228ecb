// The rows of the flash identification block as the engines of chip codes 0xA0-0xAB and 0xB0-0xB8
// take them: one row per CE, the id bytes made sane before the size and geometry are read from
// them. The two generations differ only in the row's length, its end mark and the geometry they
// read; the rules for the bytes are one.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace zql::engines {

// MB per CE of a flash by its device code; 0: no flash.
uint32_t FlashMegabytesOf(uint8_t device);

struct FlashIdRow {
  uint8_t maker = 0;
  uint8_t device = 0;
  // The third and fourth id bytes as the geometry reads them: 0 where the flash does not give
  // them (an echo of maker and device, an unprogrammed id, small or older parts).
  uint8_t third = 0;
  uint8_t fourth = 0;
  uint8_t fifth = 0;
  uint32_t megabytes = 0;  // 0: the CE holds no flash
};

// One row from its maker, device and the three bytes after them.
FlashIdRow DecodeFlashIdRow(uint8_t maker, uint8_t device, uint8_t third, uint8_t fourth, uint8_t fifth);

// The layout of a generation's rows: their length and the two bytes that end the table early.
struct FlashIdRowLayout {
  size_t rowBytes;
  uint8_t endFirst;
  uint8_t endSecond;
};
inline constexpr FlashIdRowLayout kShortIdRows{6, 0x55, 0xAA};
inline constexpr FlashIdRowLayout kLongIdRows{18, 0xAA, 0x55};
inline constexpr size_t kMaxIdRows = 8;

// Up to eight rows (one per CE, empty ones included) until the end mark or the block's end; the
// maker is at +1 of each row, then device, third, fourth and fifth.
std::vector<FlashIdRow> DecodeFlashIdRows(std::span<const uint8_t> block, const FlashIdRowLayout& layout);

}  // namespace zql::engines
