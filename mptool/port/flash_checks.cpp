/*
 * Decides from a disk's flash identification block whether its flash fits the FLASH_OP setting and
 * whether its total size equals the Nickname size. CheckFlashOp and CheckNicknameCapacity each
 * read the block through ReadPortBlock and pass it to functions that touch no disk. ClassifyRows
 * gathers the kinds of flash seen across the rows for FlashSuitsOption to weigh, while RowGeometry
 * turns one row into the numbers behind the size. The controller's chip code selects the row form
 * in both paths.
 */
#include "mptool/port/flash_checks.h"

#include <array>
#include <initializer_list>
#include <optional>

#include "drive/drive_objects.h"

namespace zql::mptool {

namespace {

constexpr size_t kRows = 8;
constexpr uint16_t kEndMark = 0xAA55;  // little-endian at 4 x row, whatever the row form

// FLASH_OP codes that decide anything here.
constexpr uint8_t kOpUnknown = 0;
constexpr uint8_t kOpMlc41 = 1;
constexpr uint8_t kOpMlc42Tsb = 3;
constexpr uint8_t kOpMlc43TsbId = 4;
constexpr uint8_t kOpTsb90nm = 5;
constexpr uint8_t kToshibaMaker = 0x98;

constexpr uint8_t kFirstRowChip = 0x32;       // below it no row is looked at
constexpr uint8_t kFirstOptionChip = 0x40;    // codes 1, 3, 4, 5 need a controller from here
constexpr uint8_t kFirstFourByteChip = 0x40;  // 4-byte rows from 0x40 to 0x5F
constexpr uint8_t kSixtyChip = 0x60;
constexpr uint8_t kSixtyOneChip = 0x61;
constexpr uint8_t kFirstNewerChip = 0x70;

// The test stays at 4 x row even when rows are read 6 bytes wide: row 2 is tested at offset 8,
// though its 6-byte form starts at 12.
bool RowsEndAt(const uint8_t* block, size_t row) {
  const uint8_t* at = block + 4 * row;
  return static_cast<uint16_t>(at[0] | (at[1] << 8)) == kEndMark;
}

// 4-byte row: byte 1 cell type, byte 2 maker, byte 3 device.
struct FourByteRow {
  uint8_t cell, maker, device;
};
FourByteRow FourRow(const uint8_t* block, size_t row) {
  const uint8_t* at = block + 4 * row;
  return {at[1], at[2], at[3]};
}
// 6-byte row: byte 1 maker, byte 2 device, byte 3 cell type.
struct SixByteRow {
  uint8_t maker, device, cell;
};
SixByteRow SixRow(const uint8_t* block, size_t row) {
  const uint8_t* at = block + 6 * row;
  return {at[1], at[2], at[3]};
}

bool IsOneOf(uint8_t value, std::initializer_list<uint8_t> set) {
  for (uint8_t v : set)
    if (v == value) return true;
  return false;
}

struct FlashKinds {
  bool slc = false;
  bool mlc = false;
  bool toshiba = false;
  bool newer = false;
};

// Kinds add up over the rows, so mixed flash can set slc and mlc together. With code 6 on chip
// 0x70 both tests below run, reading the same block in both row forms.
FlashKinds ClassifyRows(uint8_t code, uint8_t chip, const uint8_t* block) {
  FlashKinds k;
  if (chip < kFirstRowChip) return k;
  for (size_t row = 0; row < kRows && !RowsEndAt(block, row); ++row) {
    if (code == kFlashOpEveryRow || (code != kOpTsb90nm && chip < kSixtyChip)) {
      const FourByteRow r = FourRow(block, row);
      // The maker is looked for in both row forms, at 4 x row + 2 and at 6 x row + 1; either hit
      // is enough.
      if (r.maker == kToshibaMaker || SixRow(block, row).maker == kToshibaMaker) k.toshiba = true;
      const bool bit2 = (r.cell & kFlashCellBit2) != 0;
      switch (r.device) {
        case 0x73:
          if (!bit2) k.slc = true;
          break;
        case 0x75:
          // Only the exact byte 0x24 counts as multi-level here; another byte with bit 2 set, such
          // as 0x04, marks neither kind.
          if (r.cell == 0x24) k.mlc = true;
          else if (!bit2) k.slc = true;
          break;
        case 0x76:
          (bit2 ? k.mlc : k.slc) = true;
          break;
        case 0x79:
          (bit2 ? k.mlc : k.slc) = true;
          break;
        case 0xDA:
          if (bit2) k.mlc = true;
          break;
        default:
          break;
      }
    }
    if (chip == kSixtyOneChip || chip >= kFirstNewerChip) {
      const SixByteRow r = SixRow(block, row);
      const bool bit2 = (r.cell & kFlashCellBit2) != 0;
      if (IsOneOf(r.device, {0xF1, 0xDA, 0xDC, 0xD3})) {
        // These four devices count as multi-level whatever their cell byte holds, so FLASH_OP code
        // 0 is refused for them.
        k.mlc = k.newer = true;
      } else if (IsOneOf(r.device, {0xC1, 0xCA, 0xCC})) {
        (bit2 ? k.mlc : k.slc) = true;
        k.newer = true;
      } else if (r.device == 0xC3) {
        if (bit2) k.mlc = true;
        k.newer = true;
      }
    } else if (chip == kSixtyChip) {
      const SixByteRow r = SixRow(block, row);
      if (r.device == 0xDC) {
        ((r.cell & kFlashCellBit2) ? k.mlc : k.slc) = true;
        k.newer = true;
      }
    }
  }
  return k;
}

bool NeedsNewerController(uint8_t code) {
  return code == kOpMlc41 || code == kOpMlc42Tsb || code == kOpMlc43TsbId || code == kOpTsb90nm;
}

// The 0xFF fill matters: rows of 0xFF carry neither the end mark nor a device code listed here, so
// they yield no kinds and a capacity of 0.
std::array<uint8_t, drive::kFlashIdBlockSize> ReadPortBlock(const PortRecord& rec) {
  std::array<uint8_t, drive::kFlashIdBlockSize> block;
  block.fill(0xFF);
  drive::CChipDrive chip(DiskOf(rec), DriveSettingsOf(rec));
  chip.stopToken = rec.stop;
  chip.ReadFlashIdBlock(block.data());  // a failed read leaves the rows absent
  return block;
}

struct Geometry {
  uint32_t blocks = 0;
  uint32_t pages = 0;
  uint32_t pageBytes = 0;
};

// The size table: the geometry one row stands for, or none.
std::optional<Geometry> RowGeometry(uint8_t chip, const uint8_t* block, size_t row) {
  constexpr uint32_t kBig = 2048, kSmall = 512;
  if (chip < kFirstFourByteChip) {
    switch (SixRow(block, row).device) {
      case 0xF1: return Geometry{1024, 64, kBig};
      case 0xDA: return Geometry{2048, 64, kBig};
      case 0xDC: return Geometry{4096, 64, kBig};
      case 0xD3: return Geometry{8192, 64, kBig};
      default: return std::nullopt;
    }
  }
  if (chip < kSixtyChip) {
    const FourByteRow r = FourRow(block, row);
    const bool bit2 = (r.cell & kFlashCellBit2) != 0;
    switch (r.device) {
      case 0x73:
        if ((r.maker == 0x20 || r.maker == 0xAD) && r.cell == 0) return Geometry{1024, 32, kSmall};
        return std::nullopt;
      case 0x75:
        if (r.cell == 0x24) return Geometry{1024, 64, kSmall};
        if (r.cell == 0) return Geometry{2048, 32, kSmall};
        return std::nullopt;
      // Bit 2 halves the blocks and doubles the pages, so the size stays the same: 2048 x 64 and
      // 4096 x 32 pages of 512 bytes are both 64 MB. FlashPagesPerBlock still tells them apart.
      case 0x76: return bit2 ? Geometry{2048, 64, kSmall} : Geometry{4096, 32, kSmall};
      case 0x79: return bit2 ? Geometry{4096, 64, kSmall} : Geometry{8192, 32, kSmall};
      case 0xDA: return bit2 ? std::optional<Geometry>(Geometry{8192, 64, kSmall}) : std::nullopt;
      case 0xDC: return bit2 ? std::optional<Geometry>(Geometry{16384, 64, kSmall}) : std::nullopt;
      default: return std::nullopt;
    }
  }
  const SixByteRow r = SixRow(block, row);
  const bool bit2 = (r.cell & kFlashCellBit2) != 0;
  if (chip == kSixtyChip) {
    if (r.device == 0xDC) return bit2 ? Geometry{2048, 128, kBig} : Geometry{4096, 64, kBig};
    return std::nullopt;
  }
  switch (r.device) {
    case 0xF1:
    case 0xC1: return bit2 ? Geometry{512, 128, kBig} : Geometry{1024, 64, kBig};
    case 0xDA:
    case 0xCA: return bit2 ? Geometry{1024, 128, kBig} : Geometry{2048, 64, kBig};
    case 0xDC:
    case 0xCC: return bit2 ? Geometry{2048, 128, kBig} : Geometry{4096, 64, kBig};
    case 0xD3:
    case 0xC3:
      // Bits 0 and 2 must both be set: cell byte 0x05 gives 1024 MB, while 0x04 leaves the row
      // uncounted.
      if ((r.cell & 0x05) == 0x05) return Geometry{4096, 128, kBig};
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

// Codes other than 0, 1, 3, 4 and 5 pass whatever the rows hold. For code 3 on chip 0x41, a single
// row with cell 0x04, maker 0x98 and device 0x76 gives mlc and toshiba and passes; with cell 0x00
// it gives slc and is refused.
bool FlashSuitsOption(uint8_t code, uint8_t chip, const uint8_t* block) {
  if (NeedsNewerController(code) && chip < kFirstOptionChip) return false;
  const FlashKinds k = ClassifyRows(code, chip, block);
  if (k.slc && (code == kOpMlc41 || code == kOpMlc42Tsb || code == kOpMlc43TsbId)) return false;
  if (k.mlc && code == kOpUnknown) return false;
  if (!k.toshiba && (code == kOpMlc42Tsb || code == kOpMlc43TsbId)) return false;
  if (!k.newer && code == kOpTsb90nm) return false;
  return true;
}

bool CheckFlashOp(PortRecord& rec) {
  const uint8_t code = SettingsOf(rec).flashOpCode;
  // FlashSuitsOption repeats this test; making it here first spares the disk a read that could not
  // change the answer.
  if (NeedsNewerController(code) && rec.chipCode < kFirstOptionChip) return false;
  const auto block = ReadPortBlock(rec);
  return FlashSuitsOption(code, rec.chipCode, block.data());
}

int ComputeFlashCapacity(uint8_t chipCode, const uint8_t* block) {
  int64_t chips = 0;
  Geometry g;
  for (size_t row = 0; row < kRows && !RowsEndAt(block, row); ++row) {
    if (auto found = RowGeometry(chipCode, block, row)) {
      ++chips;
      g = *found;
    }
  }
  if (chips == 0) return 0;
  const int64_t blocks = g.blocks, pages = g.pages;
  // Pages of 2 KB: one chip of 1024 blocks x 64 pages makes 131072 KB, which is 128 MB.
  if (g.pageBytes == 2048) return static_cast<int>(chips * blocks * pages * 2 / 1024);
  // Pages of half a KB, hence the division by 2: 32 x 4096 / 2 is 65536 KB, so one such chip is 64
  // MB and two are 128 MB.
  return static_cast<int>((pages * blocks / 2) * chips / 1024);
}

int FlashPagesPerBlock(uint8_t chipCode, const uint8_t* block) {
  int pages = 0;
  for (size_t row = 0; row < kRows && !RowsEndAt(block, row); ++row)
    if (auto found = RowGeometry(chipCode, block, row)) pages = static_cast<int>(found->pages);
  return pages;
}

// The sizes must be equal, with no tolerance. A block with no known row totals 0 and fails against
// a nonzero Nickname size.
bool CheckNicknameCapacity(PortRecord& rec) {
  const auto block = ReadPortBlock(rec);
  return ComputeFlashCapacity(rec.chipCode, block.data()) == static_cast<int>(SettingsOf(rec).nicknameCapacityMB);
}

}  // namespace zql::mptool
