#include "drive/drive_settings.h"

#include "mptool/settings.h"

namespace zql::drive {

DriveSettings CurrentDriveSettings() {
  const mptool::MpSettings& mp = mptool::Settings();
  const mptool::SettingValues& values = mptool::LoadedValues();
  DriveSettings s;
  s.vendorName = mp.VENDOR_NAME;
  s.forceFlashId = mp.forceFlashIdSet != 0;
  s.forceFlashIdBytes = mp.ForceFlashID;
  s.forceChip = mp.ForceChip;
  s.expectedMaker = values.flash.makerCode;
  s.expectedChipMB = values.flash.sizePerChipMB;
  s.expectedChips = values.flash.chipCount;
  s.checkRom = mp.Check_ROM != 0;
  s.preFormat = mptool::CopyPreFormatOptions();
  return s;
}

}  // namespace zql::drive
