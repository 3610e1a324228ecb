// Disk-level wrappers of the standard block commands that the layout and check steps send on a
// disk's link: each is one call of its sender and returns its success value.
#pragma once
#include <cstdint>

#include "drive/scsi_sender.h"

namespace zql::drive {

// Logical block of a disk LUN, and of a CD-ROM LUN.
constexpr uint32_t kLbaBlockSize = 512;
constexpr uint32_t kCdRomBlockSize = 2048;
// Capacities are set and shown in megabytes of disk blocks.
constexpr uint32_t kSectorsPerMB = 1024 * 1024 / kLbaBlockSize;

// TEST UNIT READY. Nonzero when the unit answered without error.
int TestUnitReady(DiskLink disk);

// TEST UNIT READY, then READ CAPACITY(10): the last block address plus 1, or 0 when READ CAPACITY
// fails. The result of TEST UNIT READY is not looked at: it only clears a pending unit attention.
uint32_t ReadCapacitySectors(DiskLink disk);

// READ(10)/WRITE(10) of `count` blocks from `lba`; `blockSize` is kCdRomBlockSize on a CD-ROM LUN.
// A transfer longer than the sender can carry is refused (0) without being sent.
int ReadLba(DiskLink disk, uint32_t lba, uint16_t count, void* data, uint32_t blockSize = kLbaBlockSize);
int WriteLba(DiskLink disk, uint32_t lba, uint16_t count, const void* data, uint32_t blockSize = kLbaBlockSize);

}  // namespace zql::drive
