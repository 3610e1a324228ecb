// Disks as a host finds them for the volume-information readers: a boot sector of one file
// system, alone in sector 0 or behind a partition table, laid into a byte image.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace zql::platform::fakes {

enum class VolumeKind { Fat, Fat32, Ntfs };

inline void PutBootSector(std::vector<uint8_t>& disk, uint32_t lba, VolumeKind kind, uint32_t serial) {
  if (disk.size() < (size_t{lba} + 1) * 512) disk.resize((size_t{lba} + 1) * 512);
  uint8_t* s = disk.data() + size_t{lba} * 512;
  switch (kind) {
    case VolumeKind::Fat:
      std::memcpy(s + 54, "FAT16   ", 8);
      PutLe32(s + 39, serial);
      break;
    case VolumeKind::Fat32:
      std::memcpy(s + 82, "FAT32   ", 8);
      PutLe32(s + 67, serial);
      break;
    case VolumeKind::Ntfs:
      std::memcpy(s + 3, "NTFS    ", 8);
      PutLe64(s + 72, (uint64_t{0xA5A5A5A5} << 32) | serial);
      break;
  }
  s[510] = 0x55;
  s[511] = 0xAA;
}

// partitionStart 0: the volume begins at sector 0 (a floppy-style disk without a table).
inline std::vector<uint8_t> DiskWithVolume(uint32_t partitionStart, VolumeKind kind, uint32_t serial) {
  std::vector<uint8_t> disk;
  PutBootSector(disk, partitionStart, kind, serial);
  if (partitionStart != 0) {
    uint8_t* mbr = disk.data();
    mbr[446] = 0x80;
    mbr[447] = 0x01;
    mbr[450] = 0x06;
    PutLe32(mbr + 454, partitionStart);
    PutLe32(mbr + 458, 8192);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
  }
  return disk;
}

}  // namespace zql::platform::fakes
