// The controller's firmware: what it knows once it has booted from the flash, and the host's data
// path through that knowledge into NAND pages.
//
// Each controller family that boots from a system area is one entry of the table of families:
// its own decoder of what a format left on the flash (never the tools' encoders) and its own data
// path. A family's boot either finds no system area (the disk then keeps the station's plain LBA
// image), refuses what it found (no medium, the reason in the trace), or comes up with a firmware
// object that serves READ(10) and WRITE(10) from then on.
//
// Not thread-safe: the owning disk serialises access.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "flashsim/cis_view.h"
#include "flashsim/flash_parts.h"
#include "flashsim/latency.h"
#include "flashsim/nand.h"
#include "flashsim/scsi.h"

namespace zql::flashsim {

// The flash as the firmware reaches it.
struct FlashPort {
  uint8_t chip = 0;
  uint32_t ces = 0;
  NandGeometry geometry;  // per CE
  uint32_t extendedPerCe = 0;  // blocks of each CE beyond geometry.blocks, numbered after all CEs' normal ones
  bool interleaved = false;
  bool multiLevel = false;
  FlashTimes times{};
  std::function<NandChip&(uint32_t ce)> chipAt;
  // what the firmware tells the trace (why it refused to come up, what it learned)
  std::function<void(const std::string&)> note;
};

// What a firmware that keeps the product identity in its own system area shows the host.
struct FirmwareIdentity {
  std::string vendor;  // INQUIRY
  std::string product;
  std::string revision;
  uint16_t usbVendorId = 0;
  uint16_t usbProductId = 0;
  std::string serial;  // the USB serial-number descriptor's characters
};

class Firmware {
 public:
  virtual ~Firmware() = default;
  // Sectors of LUN 0 the system area maps.
  virtual uint32_t Capacity() const = 0;
  // `out` / `in` hold count × 512 bytes; `costUs` grows by the flash work done.
  virtual Sense Read(uint64_t lba, uint32_t count, std::span<uint8_t> out, uint64_t& costUs) = 0;
  virtual Sense Write(uint64_t lba, uint32_t count, std::span<const uint8_t> in, uint64_t& costUs) = 0;
  // Whether a logical range holds nothing the host wrote (reads as zeros), for a sparse export.
  virtual bool Unwritten(uint64_t lba, uint32_t count) = 0;
  // The identity the system area carries; none where the card information gives it.
  virtual std::optional<FirmwareIdentity> Identity() const { return std::nullopt; }
};

struct BootOutcome {
  bool found = false;                  // a system area was there
  std::unique_ptr<Firmware> firmware;  // it came up
  std::string refusal;                 // found but not usable: why
  // What a family that keeps its card information on the flash shows the host (texts, USB ids),
  // also when that information maps no data
  std::optional<CisView> shown;
};

struct FirmwareFamily {
  uint8_t firstChip;
  uint8_t lastChip;
  // What the firmware puts into its RAM at power-up for the tools to read.
  void (*powerUpRam)(std::span<uint8_t> ram, const FlashPort& flash);
  BootOutcome (*boot)(const FlashPort& flash);
};

// nullptr for a chip code whose controller keeps no system area of its own.
const FirmwareFamily* FirmwareFamilyOf(uint8_t chip);

// The families of chip codes 0x32-0x33, 0x60-0x62 and 0x70-0x8A (firmware_7x8x.cpp).
std::span<const FirmwareFamily> FirmwareFamilies7x8x();

// The families of chip codes 0x41-0x43, 0x51 and 0x53-0x54 (firmware_4x5x.cpp).
std::span<const FirmwareFamily> FirmwareFamilies4x5x();

// The family of chip codes 0x00-0x2F (firmware_older.cpp).
std::span<const FirmwareFamily> FirmwareFamiliesOlder();

// Writes what a host reads of the first `sectors` sectors of LUN 0 into `image`, sparse where
// nothing was written. A sector the ECC cannot correct is written as the cells hold it. False
// with `error` set when the file cannot be written.
bool ExportImage(Firmware& firmware, uint32_t sectors, const std::filesystem::path& image, std::string* error);

}  // namespace zql::flashsim
