#include "engines/flash_id_rows.h"

namespace zql::engines {

namespace {

constexpr uint8_t kUnprogrammed = 0xFF;
// Where a row holds its id bytes; byte 0 is the CE's own.
constexpr size_t kMakerAt = 1;
constexpr size_t kDeviceAt = 2;
constexpr size_t kThirdAt = 3;
constexpr size_t kFourthAt = 4;
constexpr size_t kFifthAt = 5;
constexpr uint32_t kLargestSmallPartMb = 64;
// Older parts whose third id byte means something else.
constexpr uint8_t kThirdByteUnusedDevices[] = {0x71, 0x72, 0x74, 0x78, 0x79};

bool ThirdByteUnused(uint8_t device, uint32_t mb) {
  if (mb == 0 || mb <= kLargestSmallPartMb) return true;
  for (uint8_t d : kThirdByteUnusedDevices) {
    if (d == device) return true;
  }
  return false;
}

}  // namespace

uint32_t FlashMegabytesOf(uint8_t device) {
  switch (device) {
    case 0x03: case 0xA3: case 0xB3: case 0xC3: case 0xD3: return 1024;
    case 0x33: case 0x43: case 0x53: case 0x73: return 16;
    case 0x35: case 0x45: case 0x55: case 0x75: return 32;
    case 0x36: case 0x46: case 0x56: case 0x76: return 64;
    case 0x39: case 0x49: case 0x59: case 0xE6: return 8;
    case 0x71: case 0xAA: case 0xBA: case 0xCA: case 0xDA: return 256;
    case 0x72: case 0x74: case 0x78: case 0x79: case 0xA1: case 0xB1: case 0xC1: case 0xF1: return 128;
    case 0xA5: case 0xB5: case 0xC5: case 0xD5: return 2048;
    case 0xAC: case 0xBC: case 0xCC: case 0xDC: return 512;
    case 0xD7: return 4096;
    default: return 0;
  }
}

FlashIdRow DecodeFlashIdRow(uint8_t maker, uint8_t device, uint8_t third, uint8_t fourth, uint8_t fifth) {
  FlashIdRow row{maker, device, third, fourth, fifth, FlashMegabytesOf(device)};
  // A CE that answers with its address lines floating repeats its bytes: no flash there.
  if (maker == device && third == fourth) row.megabytes = 0;
  // Parts that give only two id bytes echo them, unprogrammed ids read 0xFF: neither is geometry.
  const bool echo = third == maker && fourth == device;
  const bool unprogrammed = third == kUnprogrammed && fourth == kUnprogrammed && fifth == kUnprogrammed;
  if (echo || unprogrammed) row.third = row.fourth = 0;
  if (ThirdByteUnused(device, row.megabytes)) {
    row.third = 0;
    if (row.megabytes != 0 && row.megabytes <= kLargestSmallPartMb) row.fourth = 0;
  }
  return row;
}

std::vector<FlashIdRow> DecodeFlashIdRows(std::span<const uint8_t> block, const FlashIdRowLayout& layout) {
  std::vector<FlashIdRow> rows;
  for (size_t r = 0; r < kMaxIdRows && (r + 1) * layout.rowBytes <= block.size(); ++r) {
    const uint8_t* b = block.data() + r * layout.rowBytes;
    if (b[0] == layout.endFirst && b[1] == layout.endSecond) break;
    rows.push_back(DecodeFlashIdRow(b[kMakerAt], b[kDeviceAt], b[kThirdAt], b[kFourthAt], b[kFifthAt]));
  }
  return rows;
}

}  // namespace zql::engines
