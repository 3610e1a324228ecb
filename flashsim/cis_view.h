// The controller's own reading of the card information it keeps: what it presents to the host
// (INQUIRY texts, USB ids, capacity) and which blocks the record reserves for the controller.
// Written apart from the tools' encoder, from the record's layout alone.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zql::flashsim {

constexpr uint32_t kCisSize = 2048;

struct CisView {
  // Each set only when the record carries it; the station's own value stands for the rest.
  std::optional<std::string> vendor;    // INQUIRY bytes 8-15
  std::optional<std::string> product;   // INQUIRY bytes 16-31
  std::optional<std::string> revision;  // INQUIRY bytes 32-35
  std::optional<uint16_t> usbVendorId;
  std::optional<uint16_t> usbProductId;
  std::optional<uint32_t> capacity;     // sectors of LUN 0
  // Blocks the controller keeps for itself: the block that holds the record's copy (a flash
  // sector address), the boot block and the second system block (block numbers).
  std::optional<uint32_t> backupAddress;
  std::optional<uint16_t> bootBlock;
  std::optional<uint16_t> secondSystemBlock;
};

// nullopt when the record lacks its signature (a fresh controller, or one never given a record).
// `record` shorter than the record's size reads as lacking it too.
std::optional<CisView> ReadCisView(std::span<const uint8_t> record, uint8_t chip);

}  // namespace zql::flashsim
