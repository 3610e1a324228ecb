// The last step of a port's flow: a reserve area kept out of the host's volume, a FAT12/16 volume
// laid out through the disk's own commands (twice: at the start and behind the reserve), the
// controller's working mode, and the reserve recorded in the CIS block.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "drive/scsi_sender.h"
#include "fat/fat_image.h"
#include "mptest/cis_block.h"
#include "platform/clock.h"

namespace zql::mptest {

// Sectors set aside for the reserve area on a disk of `capacity` sectors.
uint32_t ReserveSectors(uint32_t capacity);

// Where the volume of a layout of `volumeSectors` sectors lies and how wide its FATs are.
struct FinalLayout {
  uint32_t volumeSectors = 0;     // what the layout may use
  uint32_t heads = 0;
  uint32_t cylinders = 0;
  uint32_t partitionSectors = 0;  // from sector 63
  uint8_t sectorsPerCluster = 0;
  uint16_t sectorsPerFat = 0;
  uint32_t clusters = 0;
  fat::FatType width = fat::kFat16;
  uint8_t partitionType = 0;
};
// Empty when the sectors hold no FAT12/16 volume.
std::optional<FinalLayout> PlanFinalLayout(uint32_t volumeSectors);

// The master boot record, the two boot sectors, both FATs and the root directory of `sectors`
// sectors (0: the disk's capacity) from `base`; false when a command fails or the size holds no
// volume.
bool BuildDiskLayout(drive::DiskLink disk, uint32_t sectors, uint32_t base, uint32_t serial);

// What a copy of a folder tree onto a disk came to.
struct FolderCopyResult {
  int files = 0;             // files copied
  bool diskFailed = false;   // a command failed or the volume could not be read back
  std::string notice;        // for the operator: the folder missing, entries left out; empty when all went
};

// Copies the folder tree `source` into the root of the FAT12/16 volume whose boot sector is
// sector `volumeStart` of the disk, through the disk's own commands (no mount); the volume must
// end within `diskSectors`. A missing or unreadable source, or an entry that cannot be copied, is
// a notice and leaves the volume whole (only the entries that went in are made reachable). A link
// to a folder is never followed, a link to a file only to a file inside `source`.
FolderCopyResult CopyFolderTree(const std::filesystem::path& source, drive::DiskLink disk, uint32_t volumeStart,
                                uint32_t diskSectors);

// The folder copy of the finalisation (drive-letter mode): the "key" folder, the drive's name
// for the log, and where its notices go (the window shows them; the worker never waits on them).
struct FinalFolderCopy {
  std::filesystem::path source;
  std::string driveName;
  std::function<void(const std::string&)> notice;
};

// The finalisation of a port whose capacity is `capacity`; false (with an "Error:" line in the
// log) when any of its commands fails. `random` gives the volume serial; `copy`, when given, the
// folder copied into the fresh volume.
bool FinalizeDevice(WorkerContext& context, uint32_t capacity, platform::Random& random,
                    const FinalFolderCopy* copy = nullptr);

}  // namespace zql::mptest
