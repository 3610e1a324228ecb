// Empty FAT12/16 volumes laid out by hand, byte by byte, for the tests of the station's own file
// system: the boot sector, the FATs' first two entries and an empty root folder.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/bytes.h"

namespace zql::flashsim::testing {

struct HandFat {
  uint32_t totalSectors = 8192;  // clusters of one sector: FAT16 (4085 or more)
  uint8_t sectorsPerCluster = 1;
  uint16_t rootEntries = 64;
  uint8_t fats = 2;
  bool fat16 = true;
  uint32_t serial = 0x1234ABCD;
  uint32_t partitionStart = 0;  // 0: no master boot record, the volume at sector 0

  uint16_t FatSectors() const {
    const uint32_t rootSectors = rootEntries * 32u / 512u;
    uint32_t fatSectors = 1;
    for (;;) {  // the smallest FAT that holds every cluster the rest leaves room for
      const uint32_t data = totalSectors - 1 - fats * fatSectors - rootSectors;
      const uint32_t clusters = data / sectorsPerCluster;
      const uint32_t bytes = fat16 ? (clusters + 2) * 2 : (clusters + 2) * 3 / 2 + 1;
      if (fatSectors * 512 >= bytes) return static_cast<uint16_t>(fatSectors);
      ++fatSectors;
    }
  }
  uint32_t DataStart() const { return 1 + fats * FatSectors() + rootEntries * 32u / 512u; }

  // Sectors 0 .. DataStart() of the volume (partitionStart more with the boot record).
  std::vector<uint8_t> Image() const {
    const uint32_t start = partitionStart;
    std::vector<uint8_t> image(size_t{start + DataStart()} * 512, 0);
    if (start != 0) {
      uint8_t* entry = &image[446];
      entry[4] = fat16 ? 0x06 : 0x01;
      PutLe32(entry + 8, start);
      PutLe32(entry + 12, totalSectors);
      image[510] = 0x55, image[511] = 0xAA;
    }
    uint8_t* boot = &image[size_t{start} * 512];
    boot[0] = 0xEB, boot[1] = 0x3C, boot[2] = 0x90;
    std::copy_n("MSWIN4.1", 8, boot + 3);
    PutLe16(boot + 11, 512);
    boot[13] = sectorsPerCluster;
    PutLe16(boot + 14, 1);
    boot[16] = fats;
    PutLe16(boot + 17, rootEntries);
    if (totalSectors < 0x10000) PutLe16(boot + 19, static_cast<uint16_t>(totalSectors));
    else PutLe32(boot + 32, totalSectors);
    boot[21] = 0xF8;
    PutLe16(boot + 22, FatSectors());
    PutLe16(boot + 24, 32);
    PutLe16(boot + 26, 2);
    PutLe32(boot + 28, start);
    boot[36] = 0x80;
    boot[38] = 0x29;
    PutLe32(boot + 39, serial);
    std::copy_n("NO NAME    ", 11, boot + 43);
    std::copy_n(fat16 ? "FAT16   " : "FAT12   ", 8, boot + 54);
    boot[510] = 0x55, boot[511] = 0xAA;
    for (uint32_t f = 0; f < fats; ++f) {
      uint8_t* fat = boot + 512 * (1 + f * FatSectors());
      fat[0] = 0xF8, fat[1] = 0xFF, fat[2] = 0xFF;
      if (fat16) fat[3] = 0xFF;
    }
    return image;
  }
};

}  // namespace zql::flashsim::testing
