// What a finished disk says of itself to a host, as the tools' final checks read and compare it:
// the INQUIRY strings and the device information (firmware version, USB vendor and product ids).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "drive/scsi_sender.h"

namespace zql::drive {

// INQUIRY reply: the fields the checks compare, and the length they read.
inline constexpr uint32_t kCheckInquiryLength = 48;
inline constexpr size_t kInquiryVendorField = 8, kInquiryVendorWidth = 8;
inline constexpr size_t kInquiryProductField = 16, kInquiryProductWidth = 16;

// A fixed-width inquiry field as printed: up to its first zero byte.
std::string FieldText(const uint8_t* field, size_t width);
// The field begins with `text` (compared over the text's length, at most the field's); an empty
// text matches any field.
bool FieldBeginsWith(const uint8_t* field, size_t width, std::string_view text);
// The field holds `text` and blanks after it.
bool FieldIsText(const uint8_t* field, size_t width, std::string_view text);

struct DeviceIdentity {
  bool read = false;  // one of the reads answered; otherwise the values are 0
  uint8_t firmwareVersion = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
};
// The device information (FF 02), read up to `reads` times until it answers; `failed` hears each
// read that did not.
DeviceIdentity ReadDeviceIdentity(DiskLink disk, int reads, const std::function<void()>& failed);

}  // namespace zql::drive
