/*
 * Gathers the values a drive object obeys from the separate parts of a loaded setting file into
 * one struct, turning the integer switches into bools on the way.
 */
#include "drive/drive_settings.h"

namespace zql::drive {

DriveSettings MakeDriveSettings(const settings::LoadedSettings& loaded) {
  const settings::MpSettings& mp = loaded.mp;
  const settings::SettingValues& values = loaded.values;
  DriveSettings s;
  s.vendorName = mp.VENDOR_NAME;
  s.forceFlashId = mp.forceFlashIdSet != 0;
  s.forceFlashIdBytes = mp.ForceFlashID;
  s.forceChip = mp.ForceChip;
  s.expectedMaker = values.flash.makerCode;
  s.expectedChipMB = values.flash.sizePerChipMB;
  s.expectedChips = values.flash.chipCount;
  s.checkRom = mp.Check_ROM != 0;
  s.preFormat = loaded.preFormat;
  return s;
}

}  // namespace zql::drive
