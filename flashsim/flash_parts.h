// NAND geometry and the emulator's own small table of flash parts, used when station.ini gives
// no explicit geometry. The tools decode flash ids with their own tables; this one is only what
// the emulated flash is built from.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

namespace zql::flashsim {

constexpr uint32_t kSectorSize = 512;
// Every 512 bytes of page data carry this many spare bytes.
constexpr uint32_t kSpareBytesPerSector = 16;

struct NandGeometry {
  uint32_t blocks = 0;         // per CE
  uint32_t pagesPerBlock = 0;
  uint32_t pageSize = 0;       // data bytes, a multiple of 512

  uint32_t SectorsPerPage() const { return pageSize / kSectorSize; }
  uint32_t SpareSize() const { return SectorsPerPage() * kSpareBytesPerSector; }
  // A page as stored and as moved by the page routines: data followed by spare.
  uint32_t PageStride() const { return pageSize + SpareSize(); }
  uint32_t SectorsPerBlock() const { return pagesPerBlock * SectorsPerPage(); }
  uint64_t TotalPages() const { return static_cast<uint64_t>(blocks) * pagesPerBlock; }
  uint64_t FileSize() const { return TotalPages() * PageStride(); }
  bool Valid() const {
    return blocks > 0 && pagesPerBlock > 0 && pageSize >= kSectorSize && pageSize % kSectorSize == 0;
  }
  bool operator==(const NandGeometry&) const = default;
};

// maker, device code, 3rd, 4th and 5th id byte
using FlashIdBytes = std::array<uint8_t, 5>;

// Multi-level cells: bits 2-3 of the 3rd id byte.
bool IsMlcPart(const FlashIdBytes& id);

struct FlashTimes;
// The part's page read, page program and block erase times for the latency model; a device
// code the table does not know takes the usual times of its cell type.
FlashTimes TimesOfPart(const FlashIdBytes& id);

// Geometry of one CE from its id; nullopt for a device code the table does not know.
std::optional<NandGeometry> GeometryFromFlashId(const FlashIdBytes& id);

}  // namespace zql::flashsim
