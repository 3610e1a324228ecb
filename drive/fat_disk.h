// The direct FAT format and the final check of the plain one-volume product, run on a disk
// through the sender: the FAT library lays the volume out and judges it, this gives it the
// disk's READ(10) and WRITE(10).
#pragma once
#include <cstdint>

#include "drive/scsi_sender.h"
#include "fat/fat_format.h"

namespace zql::drive {

// The disk as the FAT library's format and check reach it.
fat::SectorAccess SectorsOf(DiskLink disk);

// fat::FormatDosVolume on the disk, after a TEST UNIT READY. `sectors` 0 asks the disk for its
// capacity; 0 = failed, also when the disk tells none.
int FormatDosDisk(DiskLink disk, uint32_t sectors, uint32_t firstLba, const fat::DosLayoutOptions& options, int mode);

// fat::CheckDosVolume on the disk.
int CheckDosFormat(DiskLink disk, const fat::DosCheckExpectation& expected, fat::VolumeLabelText* label,
                   fat::DosCheckFailure* why = nullptr);

}  // namespace zql::drive
