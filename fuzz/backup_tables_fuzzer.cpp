// The tools' loaders of the on-flash tables: the backup block the card information names, the
// old tagged backup pages, the sorting stations' defect tables. Four bytes choose the chip code,
// the geometry and the table format; every page the loaders read is the next piece of the rest
// of the input (zeros past its end), so the fuzzer plays the whole flash as the loaders see it.
#include <algorithm>
#include <cstring>

#include "drive/backup_tables.h"
#include "drive/drive_objects.h"
#include "drive/scsi_sender.h"
#include "drive/drive_settings.h"
#include "fuzz/fuzz_support.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/storage.h"

namespace spt = zql::platform::spt;

namespace {

constexpr uint32_t kDiskHandle = 0x31;

class StreamDisk : public zql::fuzz::InputDiskBase {
 public:
  std::span<const uint8_t> stream;

  bool ScsiPassThrough(zql::platform::Handle handle, uint8_t* b, uint32_t inSize, uint32_t outSize) override {
    if (handle != kDiskHandle || zql::GetLe16(b + spt::kLength) != spt::kHeaderSize) return false;
    uint32_t length = zql::GetLe32(b + spt::kTransferLength);
    uint32_t offset = zql::GetLe32(b + spt::kDataOffset);
    bool in = b[spt::kDataIn] == 1;
    if (length && (in ? outSize : inSize) < offset + length) return false;
    if (in && length) {
      uint8_t* data = b + offset;
      size_t n = std::min<size_t>(length, stream.size());
      if (n) std::memcpy(data, stream.data(), n);
      std::memset(data + n, 0, length - n);
      stream = stream.subspan(n);
    }
    b[spt::kScsiStatus] = 0x00;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<StreamDisk> disk = [] {
    auto made = std::make_shared<StreamDisk>();
    zql::platform::SetStorage(made);
    zql::platform::SetClock(std::make_shared<zql::platform::FakeClock>());
    zql::drive::UnloadAspiLibrary();
    zql::drive::SetDriveLetterMode(true);
    return made;
  }();
  if (size < 4) return 0;
  using zql::drive::CChipDrive;
  auto makeDrive = [&] {
    auto d = std::make_unique<CChipDrive>(kDiskHandle, zql::drive::DriveSettings{});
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
    disk->stream = flash;
    (void)load(*d);
  }
  auto d = makeDrive();
  disk->stream = flash;
  (void)zql::drive::LoadSortingTable(*d, data[3] & 1);
  return 0;
}
