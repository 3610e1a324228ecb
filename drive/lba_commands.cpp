/*
 * Builds zero-filled command blocks for four SCSI commands and passes each to the disk link,
 * handing back the link's result or, for read capacity, a sector count. Reads and writes share one
 * block builder and check the length first, so an oversized request returns 0 before anything
 * reaches the disk.
 */
#include "drive/lba_commands.h"

#include "drive/scsi_sender.h"
#include "platform/bytes.h"

namespace zql::drive {

namespace {

constexpr uint8_t kOpTestUnitReady = 0x00;
constexpr uint8_t kOpReadCapacity10 = 0x25;
constexpr uint8_t kOpRead10 = 0x28;
constexpr uint8_t kOpWrite10 = 0x2A;
constexpr uint32_t kReadCapacityLength = 8;
constexpr size_t kCdbLbaOffset = 2;    // big-endian u32
constexpr size_t kCdbCountOffset = 7;  // big-endian u16

Cdb12 BlockCommand(uint8_t op, uint32_t lba, uint16_t count) {
  Cdb12 cdb{};
  cdb[0] = op;
  PutBe32(cdb.data() + kCdbLbaOffset, lba);
  PutBe16(cdb.data() + kCdbCountOffset, count);
  return cdb;
}

// The product is taken in 64 bits, since a 32-bit one could wrap and slip under the limit.
bool TransferFits(uint16_t count, uint32_t blockSize) {
  return static_cast<uint64_t>(count) * blockSize <= kMaxTransferLength;
}

}  // namespace

int TestUnitReady(DiskLink disk) {
  Cdb12 cdb{};
  cdb[0] = kOpTestUnitReady;
  return disk.Send(cdb, nullptr, 0, kDirNone);
}

uint32_t ReadCapacitySectors(DiskLink disk) {
  TestUnitReady(disk);
  Cdb12 cdb{};
  cdb[0] = kOpReadCapacity10;
  uint8_t reply[kReadCapacityLength] = {};
  if (!disk.Send(cdb, reply, kReadCapacityLength, kDirIn)) return 0;
  // Only the first four reply bytes count: a last address of 0x003FFFFF gives 4194304 sectors,
  // 2048 MB.
  return GetBe32(reply) + 1;
}

int ReadLba(DiskLink disk, uint32_t lba, uint16_t count, void* data, uint32_t blockSize) {
  if (!TransferFits(count, blockSize)) return 0;
  return disk.Send(BlockCommand(kOpRead10, lba, count), data, count * blockSize, kDirIn);
}

int WriteLba(DiskLink disk, uint32_t lba, uint16_t count, const void* data, uint32_t blockSize) {
  if (!TransferFits(count, blockSize)) return 0;
  // The sender only reads the buffer of a data-out command.
  return disk.Send(BlockCommand(kOpWrite10, lba, count), const_cast<void*>(data), count * blockSize,
                         kDirOut);
}

}  // namespace zql::drive
