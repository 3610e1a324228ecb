// The tools' loaders of the on-flash tables: the backup block the card information names, the
// old tagged backup pages, the sorting stations' defect tables. Four bytes choose the chip code,
// the geometry and the table format; every page the loaders read is the next piece of the rest
// of the input (zeros past its end), so the fuzzer plays the whole flash as the loaders see it.
#include "drive/backup_tables.h"
#include "drive/drive_objects.h"
#include "drive/drive_settings.h"
#include "fuzz/stream_disk.h"

using zql::fuzz::StreamDisk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StreamDisk& disk = zql::fuzz::TheStreamDisk();
  // Objects made before the input is played read the chip code from an empty stream, never from
  // what is left of the last input.
  disk.stream = {};
  if (size < 4) return 0;
  using zql::drive::CChipDrive;
  auto makeDrive = [&] {
    auto d = std::make_unique<CChipDrive>(disk.Link(), zql::drive::DriveSettings{});
    d->chipCode = data[0];
    d->ceCount = static_cast<uint8_t>(1 + (data[1] & 3));
    d->pagesPerBlock = static_cast<uint16_t>(32u << ((data[1] >> 2) & 3));
    d->sectorsPerPage = (data[1] & 0x10) ? 1 : 4;
    uint16_t blocks = static_cast<uint16_t>(64u << ((data[2] & 7) % 5));
    for (size_t c = 0; c < d->ceCount; ++c) d->blocksPerCe[c] = blocks;
    d->totalBlocks = uint32_t{d->ceCount} * blocks;
    d->goodBlockCount = static_cast<int>(d->totalBlocks);
    d->cePairCount = (d->ceCount + 1) / 2;
    d->pairBlocksPerFlash = blocks;
    return d;
  };
  std::span<const uint8_t> flash(data + 4, size - 4);
  using Loader = int (*)(CChipDrive&);
  const Loader loaders[] = {zql::drive::LoadBackupBlock, zql::drive::LoadBackupBlockPaired,
                            zql::drive::LoadBackupAddress, zql::drive::LoadVostrelTable};
  for (Loader load : loaders) {
    auto d = makeDrive();
    disk.stream = flash;
    (void)load(*d);
  }
  auto d = makeDrive();
  disk.stream = flash;
  (void)zql::drive::LoadSortingTable(*d, data[3] & 1);
  return 0;
}
