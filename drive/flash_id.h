// The flash identification block that the controller collects at power-up: one row per chip
// enable (CE), up to eight, in one of two layouts, and the bus mark. The decoding into the drive
// object's geometry is CChipDrive::GetFlashInfo (drive/drive_objects.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "drive/drive_settings.h"
#include "drive/scsi_sender.h"

namespace zql::drive {

// Makers' id bytes (the first id byte of a flash).
inline constexpr uint8_t kMakerToshiba = 0x98;
inline constexpr uint8_t kMakerToshibaAlt = 0x92;
inline constexpr uint8_t kMakerSamsung = 0xEC;
inline constexpr uint8_t kMakerHynix = 0xAD;
inline constexpr uint8_t kMakerSt = 0x20;
inline constexpr uint8_t kMakerIntel = 0x89;
inline constexpr uint8_t kMakerMicron = 0x2C;

constexpr size_t kFlashIdRows = 8;
constexpr size_t kBusMarkOffset = 48;

// Bus mark: 55 AA one flash on an 8-bit bus, AA 55 two flashes byte-interleaved.
enum class FlashBus { Single, Interleaved, Unknown };
FlashBus ReadBusMark(const uint8_t* block);

// Six-byte rows (unused, maker, device, 3rd, 4th, 5th id byte) or four-byte rows (unused, 3rd id
// byte, maker, device). The rows end at the first one that begins with 55 AA. The wide rows of
// the 0xB0-0xBF controllers are 18 bytes (unused, then eight id bytes from the maker's on) and
// end at the first one that begins with AA 55; the controller's own layout for those chip codes
// is left to the tools that know them.
enum class RowLayout { SixByte, FourByte, Wide };
inline constexpr size_t kWideIdRowBytes = 18;
inline constexpr size_t kWideIdBytes = 8;
// The layout a controller returns: six-byte rows below 0x40 and from 0x60.
RowLayout ControllerRowLayout(uint8_t chipCode);
// The layout the forced identification is written in: four-byte rows below 0x60.
RowLayout ForcedIdRowLayout(uint8_t chipCode);

struct FlashIdRow {
  bool end = false;     // the row that ends the list
  bool absent = false;  // maker and device 0xFF
  uint8_t maker = 0xFF;
  uint8_t device = 0xFF;
  uint8_t third = 0xFF;
  uint8_t fourth = 0xFF;  // 0xFF in four-byte rows
  uint8_t fifth = 0xFF;
};
FlashIdRow ReadIdRow(const uint8_t* block, RowLayout layout, size_t row);

// "ForceFlashID" writes its first bytes into every present row; then "ForceChip" n (1-7) blanks
// rows n onwards. Nothing when ForceFlashID is not set.
void ApplyForcedFlashId(uint8_t* block, uint8_t chipCode, const DriveSettings& settings);
// The same in a given layout with the forced bytes given: six-byte rows take five of them, wide
// rows as many as are given (at most eight), four-byte rows the first three; `forceChip` as
// "ForceChip" (0: no row blanked).
void ApplyForcedFlashId(uint8_t* block, RowLayout layout, std::span<const uint8_t> forced, uint32_t forceChip);

// The port worker's read of the block on a disk's link, with the forced settings of the
// loaded setting applied.
int ReadPortFlashIdBlock(DiskLink disk, uint8_t* buffer512, const DriveSettings& settings);

}  // namespace zql::drive
