// The setting values a drive object obeys, handed to it by its caller when the object is made.
// An engine that works on its own copy of the format options puts that copy here.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/setting_file.h"

namespace zql::drive {

struct DriveSettings {
  // The configured vendor field (VENDOR_NAME), blank-padded to 8 when set, empty when not.
  std::string vendorName;
  // [FLASH]: the first bytes of ForceFlashID replace the identification of every present chip;
  // ForceChip 1-7 keeps only that many chips.
  bool forceFlashId = false;
  std::array<uint8_t, settings::kForceFlashIdBytes> forceFlashIdBytes{};
  uint32_t forceChip = 0;
  // [FEATURE_SETTING] FLASH: the expected maker code, size of one chip in MB and chip count;
  // 0 = not checked.
  uint8_t expectedMaker = 0;
  uint32_t expectedChipMB = 0;
  uint32_t expectedChips = 0;
  // [ARCHAISM] Check_ROM: a ROM sum that differs fails the disk.
  bool checkRom = true;
  // The IDn values, TEST and their flag bytes.
  settings::PreFormatOptions preFormat;

  bool StrictWriteCheck() const { return (preFormat.flagsB & settings::kFlagsBId28) != 0; }
  bool Id29() const { return (preFormat.flagsA & settings::kFlagsAId29) != 0; }
};

// The drive's values out of a loaded setting file.
DriveSettings MakeDriveSettings(const settings::LoadedSettings& loaded);

}  // namespace zql::drive
