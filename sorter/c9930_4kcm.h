// The 4K CM engine: flash of 4 KB pages in one geometry (one CE, one range of 8,192 blocks),
// written one plane at a time. Its system area is the CM layout: single system blocks, tables
// whose entries are single blocks anywhere on the flash, every page written as 4,096-byte halves,
// and a capacity taken from the data blocks the tables were given.
#pragma once
#include <cstdint>

#include "sorter/c9930_4k.h"

namespace zql::sorter {

// A table costs its data blocks and this many more: two L1 blocks, ten spare-block entries and
// twelve further entries.
inline constexpr int kCmTableOverhead = 24;
// Blocks a table keeps beside its data blocks once its L1 blocks are taken.
inline constexpr int kCmTableReserve = 22;
// The root tables hold 64 bytes of 3-byte addresses; the RST slots end below the error record.
inline constexpr int kCmMaxTables = 21;
inline constexpr int64_t kCmLbaMargin = 33;

class C9930_4KCM : public C9930_4K {
 public:
  C9930_4KCM(drive::DiskLink disk, FormatSettings settings);

  int BuildSystemArea() override;
  int ReMountDisk() override;
  // The system blocks (single blocks) and the InforPage block; false with code 50.
  bool AllocateCmBootBlocks(BlockAllocator& allocator);

  // The tables a count of remaining blocks gives: full tables of W data blocks, and one more
  // when what is left still holds a data block.
  static int TableCount(int remain, int blocksPerWindow);

 protected:
  void AfterGeometry() override {}
  bool GeometryAccepted() override;
  bool WriteErrorRecord(const PageBytes& record, const std::vector<uint8_t>& spare) override;
  int DoneProgress() const override { return 97; }
  // The code pages are written as the first halves of their slots, and the fourth one only when
  // the file holds all of it.
  bool InstallsFourthPiece(const std::vector<uint8_t>& file) const override;
  void WriteCodeSlot(int slot, const PageBytes& page) override;

 private:
  // One 4 KB half at a page address (FF 29); throws PageWriteError.
  void WriteHalf(uint32_t address, const uint8_t* data4096, uint8_t mark, const char* what);
  // A half to a slot of the primary, then of the backup block.
  void WriteSlotHalf(int slot, const uint8_t* data4096, const char* what);
  // The first free block of any CE, taken: a 3-byte block address.
  std::array<uint8_t, kBlockAddressBytes> TakeOneBlock(BlockAllocator& allocator);
};

}  // namespace zql::sorter
