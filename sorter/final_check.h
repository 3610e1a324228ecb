// The sorting tool's final check of a finished disk, as a user's computer sees it: the controller
// answers, its USB ids and INQUIRY strings are the configured ones, and it holds a freshly
// formatted FAT volume with the configured label.
#pragma once
#include <cstdint>
#include <string>

#include "fat/fat_format.h"
#include "sorter/port_record.h"
#include "sorter/sorting_settings.h"

namespace zql::sorter {

// Result codes of the check.
inline constexpr int kT2NoDevice = 100;
inline constexpr int kT2OldController = 101;
inline constexpr int kT2VendorId = 107;
inline constexpr int kT2ProductId = 108;
inline constexpr int kT2VendorString = 109;
inline constexpr int kT2ProductString = 110;
inline constexpr int kT2DosFormat = 114;

// The FAT check's error numbers, logged with 114.
inline constexpr int kFatNoType = 1;
inline constexpr int kFat32NotEmpty = 2;
inline constexpr int kFatNotEmpty = 3;
inline constexpr int kFatLabelDiffers = 4;
inline constexpr int kFatEntryInUse = 5;

struct T2Settings {
  int32_t vid = 0;  // 0: the USB ids are not compared
  int32_t pid = 0;
  std::string vendorName;   // compared over its own length; empty matches any
  std::string productName;
  bool cdrom = false;       // a CD-ROM area: no boot sector or FAT to check
  std::string postCopyPath; // files were copied on: the FATs and root folder are not compared
  std::string dosVolume;
  uint32_t boundaryCheck = 0, boundaryCheckLow = 0;  // shown in the log only
};
T2Settings MakeT2Settings(const SortingSettings& s);

// The error number of a failed FAT check (1-5); 0 for none.
int FatCheckErrorNumber(fat::DosCheckFailure failure);

// True when the disk's volume passes; `label` gets the 11 characters of the label found, `error`
// the error number of a failure.
bool CheckFatVolume(drive::DiskLink disk, const T2Settings& settings, fat::VolumeLabelText& label, int& error);

// Runs the check on the record's disk, logging each step; a failure is reported (ReportPortResult)
// and its code returned; 0 when the disk passed.
int RunT2Check(SortingPortRecord& rec, const SortingPortContext& context, const T2Settings& settings);

}  // namespace zql::sorter
