/*
 * Turns a settings record into the texts and checks that a dialog shows, and the edited texts back
 * into the record. The constructor writes numbers as hexadecimal or decimal text, and Accept reads
 * them back with the same bases. Accept works in two halves, first the checks and then the
 * assignments, so a refusal leaves the caller's record exactly as it was. The checks stop at the
 * first field that fails, and its control id goes back with the message.
 */
#include "mptest/config_dialog_model.h"

#include <charconv>
#include <cstdio>

namespace zql::mptest {

namespace {

constexpr size_t kWordHexDigits = 4;
constexpr size_t kByteHexDigits = 2;
constexpr uint32_t kWordMax = 65535;
// Five digits reach 65535, so a text such as 000001 is refused for its length although its value
// would fit.
constexpr size_t kWordDecimalDigits = 5;
constexpr size_t kLoopDecimalDigits = 2;
constexpr uint32_t kByteMax = 0xFF;
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;

// Pads with zeros: 10 becomes 000A with kWordHexDigits and 0A with any other count.
std::string Hex(uint32_t value, size_t digits) {
  char text[16];
  std::snprintf(text, sizeof text, digits == kWordHexDigits ? "%04X" : "%02X", value);
  return text;
}

// The whole text has to be digits of the base. std::from_chars skips no leading blank and takes no
// plus sign or 0x prefix, and stopping before the end counts as a refusal. In base 16 with four
// digits, 1F gives 31, 1G stops at the G, and 12345 is too long.
std::optional<uint32_t> Number(const std::string& text, int base, size_t maxDigits, uint32_t max) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The length limit does not hold the range by itself: 99999 has five digits but lies above
  // 65535.
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// A text field's value goes into a line of its own in the CIS strings: no line end may enter it.
bool FitsText(const std::string& text, size_t maxChars) {
  // The limit counts stored bytes, so a character encoded in two bytes uses up two of them. An
  // empty text passes.
  return text.size() <= maxChars && text.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

TestConfigDialogModel::TestConfigDialogModel(const TestSettings& settings) {
  fields_.vid = Hex(settings.vid, kWordHexDigits);
  fields_.pid = Hex(settings.pid, kWordHexDigits);
  fields_.boundaryCheck = std::to_string(settings.boundaryCheck);
  fields_.boundaryClip = std::to_string(settings.boundaryClip);
  fields_.vendorName = settings.vendorName;
  fields_.productName = settings.productName;
  fields_.test = settings.test;
  fields_.testAllBlocks = settings.testAllBlocks;
  fields_.loop = std::to_string(settings.loopCount);
  fields_.rebuildMarkBlock = settings.rebuildMarkBlock;
  fields_.flash = Hex(settings.flashByte, kByteHexDigits);
  fields_.feature = settings.feature;
  fields_.fddVid = Hex(settings.fddVid, kWordHexDigits);
  fields_.fddPid = Hex(settings.fddPid, kWordHexDigits);
  fields_.fddCreate = settings.fddCreate;
  fields_.fddReadOnly = settings.fddReadOnly;
  fields_.volumeLabel = settings.volumeLabel;
  fields_.fddVolumeLabel = settings.fddVolumeLabel;
}

std::optional<FieldRefusal> TestConfigDialogModel::Accept(TestSettings& settings) const {
  namespace id = dialog137;
  const ConfigDialogFields& f = fields_;
  const auto vid = Number(f.vid, kHexBase, kWordHexDigits, kWordMax);
  if (!vid) return FieldRefusal{id::kVid, "VID: enter 4 hexadecimal digits."};
  const auto pid = Number(f.pid, kHexBase, kWordHexDigits, kWordMax);
  if (!pid) return FieldRefusal{id::kPid, "PID: enter 4 hexadecimal digits."};
  const auto boundaryCheck = Number(f.boundaryCheck, kDecimalBase, kWordDecimalDigits, kWordMax);
  if (!boundaryCheck) return FieldRefusal{id::kBoundaryCheck, "Boundary Check: enter a number from 0 to 65535."};
  const auto boundaryClip = Number(f.boundaryClip, kDecimalBase, kWordDecimalDigits, kWordMax);
  if (!boundaryClip) return FieldRefusal{id::kBoundaryClip, "Boundary Clip: enter a number from 0 to 65535."};
  if (!FitsText(f.vendorName, kVendorNameChars)) {
    return FieldRefusal{id::kVendorName, "Vendor Name: at most 8 characters on one line."};
  }
  if (!FitsText(f.productName, kProductNameChars)) {
    return FieldRefusal{id::kProductName, "Product Name: at most 16 characters on one line."};
  }
  // The loop text has to pass its check like the others, but the parsed number is dropped: the
  // second half has no assignment for it.
  if (!Number(f.loop, kDecimalBase, kLoopDecimalDigits, kLoopMax)) return FieldRefusal{id::kLoop, "Loop: enter a number from 0 to 10."};
  const auto flash = Number(f.flash, kHexBase, kByteHexDigits, kByteMax);
  if (!flash) return FieldRefusal{id::kFlash, "Flash: enter 2 hexadecimal digits."};
  const auto fddVid = Number(f.fddVid, kHexBase, kWordHexDigits, kWordMax);
  if (!fddVid) return FieldRefusal{id::kFddVid, "FDD VID: enter 4 hexadecimal digits."};
  const auto fddPid = Number(f.fddPid, kHexBase, kWordHexDigits, kWordMax);
  if (!fddPid) return FieldRefusal{id::kFddPid, "FDD PID: enter 4 hexadecimal digits."};
  if (!FitsText(f.volumeLabel, kVolumeLabelChars)) {
    return FieldRefusal{id::kVolumeLabel, "Volume label: at most 11 characters on one line."};
  }
  if (!FitsText(f.fddVolumeLabel, kVolumeLabelChars)) {
    return FieldRefusal{id::kFddVolumeLabel, "FDD volume label: at most 11 characters on one line."};
  }

  // No refusal may come after this point, or the record would be left half changed. The casts lose
  // nothing, because Number has held each value to 65535, or to 255 for the flash byte.
  settings.vid = static_cast<uint16_t>(*vid);
  settings.pid = static_cast<uint16_t>(*pid);
  settings.boundaryCheck = static_cast<uint16_t>(*boundaryCheck);
  settings.boundaryClip = static_cast<uint16_t>(*boundaryClip);
  settings.vendorName = f.vendorName;
  settings.productName = f.productName;
  settings.test = f.test;
  settings.testAllBlocks = f.testAllBlocks;
  settings.rebuildMarkBlock = f.rebuildMarkBlock;
  settings.flashByte = static_cast<uint8_t>(*flash);
  settings.feature = f.feature;
  settings.fddVid = static_cast<uint16_t>(*fddVid);
  settings.fddPid = static_cast<uint16_t>(*fddPid);
  settings.fddCreate = f.fddCreate;
  settings.fddReadOnly = f.fddReadOnly;
  settings.volumeLabel = f.volumeLabel;
  settings.fddVolumeLabel = f.fddVolumeLabel;
  return std::nullopt;
}

}  // namespace zql::mptest
