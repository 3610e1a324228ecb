/*
 * Turns the raw bytes a disk identifies itself with into text and numbers. The field helpers work
 * in place on a fixed-width INQUIRY field and stay within its width, zero byte or not. The
 * identity read stops at the first reply and yields zeros when none comes.
 */
#include "drive/device_identity.h"

#include <algorithm>
#include <cstring>

#include "drive/chip_commands.h"
#include "platform/bytes.h"

namespace zql::drive {

namespace {

constexpr size_t kInfoFirmwareVersion = 0;
constexpr size_t kInfoVendorId = 4;
constexpr size_t kInfoProductId = 6;

}  // namespace

std::string FieldText(const uint8_t* field, size_t width) {
  const auto* end = std::find(field, field + width, uint8_t{0});
  return std::string(reinterpret_cast<const char*>(field), static_cast<size_t>(end - field));
}

bool FieldBeginsWith(const uint8_t* field, size_t width, std::string_view text) {
  const size_t n = std::min(width, text.size());
  return std::memcmp(field, text.data(), n) == 0;
}

// Text longer than the field is compared only as far as the field reaches: ten characters against
// a width of 8 match on the first eight, and no blanks are then required.
bool FieldIsText(const uint8_t* field, size_t width, std::string_view text) {
  if (!FieldBeginsWith(field, width, text)) return false;
  for (size_t i = std::min(width, text.size()); i < width; ++i) {
    if (field[i] != ' ') return false;
  }
  return true;
}

DeviceIdentity ReadDeviceIdentity(DiskLink disk, int reads, const std::function<void()>& failed) {
  uint8_t info[kChipInfoMax] = {};
  DeviceIdentity identity;
  for (int read = 0; read < reads; ++read) {
    if (GetDeviceInfo(disk, info, kChipInfoMax)) {
      identity.read = true;
      break;
    }
    // Clears whatever a failed read left behind, so the values taken after the loop are 0 when no
    // read answers.
    std::fill(std::begin(info), std::end(info), uint8_t{0});
    if (failed) failed();
  }
  identity.firmwareVersion = info[kInfoFirmwareVersion];
  identity.vendorId = GetLe16(info + kInfoVendorId);
  identity.productId = GetLe16(info + kInfoProductId);
  return identity;
}

}  // namespace zql::drive
