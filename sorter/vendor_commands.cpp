/*
 * Builds 12-byte SCSI commands under one vendor opcode and sends them to a disk for ROM, flash
 * page, block and controller work. The Cdb functions only fill bytes; the sending functions pair
 * such a command with a buffer, length and direction and return what Send gives, where the
 * two-step calls take nonzero as success. Block operations also carry a parameter block, encoded
 * and checked before anything is sent. No state is kept here between calls, so the order of
 * commands is up to the caller.
 */
#include "sorter/vendor_commands.h"

#include "drive/chip_commands.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace zql::sorter {

using drive::Cdb12;
using drive::DiskLink;

namespace {

constexpr uint8_t kVendorOp = 0xFF;
constexpr uint8_t kSubRomPage = 0x06;
constexpr uint8_t kSubReadRam = 0x11;
constexpr uint8_t kOneUnit = 0x01;
constexpr size_t kAddressByte = 3;
constexpr uint8_t kCeShift = 24;
constexpr uint8_t kBlockShift = 7;
constexpr uint8_t kNarrowDriving = 64;
constexpr uint8_t kWideDriving = 128;

// Parameter block fields.
namespace param {
constexpr size_t kMode = 0;
constexpr size_t kCe = 1;
constexpr size_t kCount = 2;  // u16 big-endian
constexpr size_t kFirst = 4;  // u16 big-endian
constexpr size_t kOperation = 6;
constexpr size_t kByte11 = 11;
constexpr size_t kByte12 = 12;
constexpr size_t kByte13 = 13;
constexpr size_t kLastPage = 14;
constexpr size_t kPagesLow = 15;
constexpr uint8_t kScanMode = 2;
constexpr uint8_t kEraseMode = 0;
constexpr uint8_t kScanOperation = 2;
constexpr uint8_t kEraseOperation = 3;
constexpr uint8_t kScanByte13 = 4;
constexpr uint8_t kScanByte13Cm4k = 5;
constexpr uint8_t kType2ScanMode = 1;
constexpr uint8_t kType2ScanByte11 = 1;
constexpr uint8_t kEraseByte11 = 1;
}  // namespace param

int SendNone(DiskLink disk, uint8_t sub) { return disk.Send(PlainCdb(sub), nullptr, 0, drive::kDirNone); }

// The spare bytes go first in the transfer and the page data follows, joined in one buffer because
// the command has a single data phase.
int WritePage(DiskLink disk, uint8_t sub, uint32_t address, const uint8_t* data, uint32_t dataBytes,
              const uint8_t* spare) {
  std::vector<uint8_t> buffer(kPageSpareBytes + dataBytes);
  std::copy(spare, spare + kPageSpareBytes, buffer.begin());
  std::copy(data, data + dataBytes, buffer.begin() + kPageSpareBytes);
  return disk.Send(PageCdb(sub, address), buffer.data(), static_cast<uint32_t>(buffer.size()), drive::kDirOut);
}

}  // namespace

// The fields are OR-ed without masking, so page must stay below 128 and block below 131072 or they
// run into the next field. CE 1, block 2, page 3 gives 0x01000103.
uint32_t PageAddress(uint8_t ce, uint32_t block, uint32_t page) {
  return (static_cast<uint32_t>(ce) << kCeShift) | (block << kBlockShift) | page;
}

Cdb12 PlainCdb(uint8_t sub) {
  Cdb12 cdb{};
  cdb[0] = kVendorOp;
  cdb[1] = sub;
  return cdb;
}

Cdb12 RomPageCdb(uint8_t page) {
  Cdb12 cdb = PlainCdb(kSubRomPage);
  cdb[2] = 0;
  cdb[3] = page;
  return cdb;
}

// The RAM address is little-endian in bytes 3 and 4, unlike the big-endian page address of
// PageCdb.
Cdb12 ResultRamCdb() {
  Cdb12 cdb = PlainCdb(kSubReadRam);
  cdb[2] = kOneUnit;
  PutLe16(&cdb[3], kResultRamAddress);
  return cdb;
}

Cdb12 PageCdb(uint8_t sub, uint32_t address) {
  Cdb12 cdb = PlainCdb(sub);
  cdb[2] = kOneUnit;
  PutBe32(&cdb[kAddressByte], address);
  return cdb;
}

// Settings 0 and 1 share code 0, 3 gives 2 and 4 gives 3; 2 and any value out of range fall back
// to code 1.
uint8_t IoCurrentCode(int ioCurrent) {
  switch (ioCurrent) {
    case 0:
    case 1: return 0;
    case 3: return 2;
    case 4: return 3;
    default: return 1;
  }
}

Cdb12 FlashDrivingCdb(uint8_t ceMode, bool id36, int ioCurrent) {
  Cdb12 cdb = PlainCdb(kSubFlashDriving);
  cdb[2] = ceMode;
  cdb[3] = id36 ? kWideDriving : kNarrowDriving;
  cdb[4] = IoCurrentCode(ioCurrent);
  return cdb;
}

// Returns an empty vector for a zero count, a count over the limit for its type, or a bitmap too
// short for the count: 9 blocks need 2 bytes.
std::vector<uint8_t> EncodeBlockOp(const BlockOp& op) {
  const size_t bitmapBytes = (op.blockCount + 7u) / 8u;
  const uint32_t maxBlocks = op.type2 ? kMaxType2BlockOpBlocks : kMaxBlockOpBlocks;
  if (op.blockCount == 0 || op.blockCount > maxBlocks || op.bitmap.size() < bitmapBytes) return {};
  std::vector<uint8_t> p(kBlockOpParamBytes, 0);
  const bool scan = op.kind == BlockOpKind::Scan;
  p[param::kMode] = scan ? param::kScanMode : param::kEraseMode;
  p[param::kCe] = op.ce;
  PutBe16(&p[param::kCount], op.blockCount);
  PutBe16(&p[param::kFirst], op.firstBlock);
  p[param::kOperation] = scan ? param::kScanOperation : param::kEraseOperation;
  p[param::kByte11] = scan ? 0xFF : param::kEraseByte11;
  p[param::kByte12] = 0xFF;
  p[param::kByte13] = scan ? (op.layout4kCm ? param::kScanByte13Cm4k : param::kScanByte13) : 0;
  // An erase names its last page, so 128 pages give 127; with 256 pages this byte is 255 and the
  // low count byte below wraps to 0.
  p[param::kLastPage] = scan ? 0xFF : static_cast<uint8_t>(op.pagesPerBlock - 1);
  p[param::kPagesLow] = static_cast<uint8_t>(op.pagesPerBlock);
  // Type 2 changes these fields for scans only; a type 2 erase differs from an ordinary one just
  // in its block limit.
  if (scan && op.type2) {
    p[param::kMode] = param::kType2ScanMode;
    p[param::kByte11] = param::kType2ScanByte11;
    p[param::kByte13] = 0;
    p[param::kLastPage] = static_cast<uint8_t>(op.pagesPerBlock - 1);
  }
  // Bitmap bytes beyond the count are ignored, but spare bits in the last byte are copied as the
  // caller set them.
  std::copy(op.bitmap.begin(), op.bitmap.begin() + static_cast<std::ptrdiff_t>(bitmapBytes),
            p.begin() + kBlockOpBitmapOffset);
  return p;
}

// Bits are set lowest first, one per block counted from the first block: a count of 10 gives 0xFF,
// 0x03.
BlockOp AllBlocks(BlockOpKind kind, uint8_t ce, uint16_t first, uint16_t count, uint16_t pagesPerBlock) {
  BlockOp op;
  op.kind = kind;
  op.ce = ce;
  op.firstBlock = first;
  op.blockCount = count;
  op.pagesPerBlock = pagesPerBlock;
  op.bitmap.assign((count + 7u) / 8u, 0);
  for (uint16_t n = 0; n < count; ++n) op.bitmap[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
  return op;
}

int ReadRomPage(DiskLink disk, uint8_t page, uint8_t* buffer512) {
  return disk.Send(RomPageCdb(page), buffer512, kRomPageBytes, drive::kDirIn);
}

int ReadBlockOpResult(DiskLink disk, uint8_t* buffer512) {
  return disk.Send(ResultRamCdb(), buffer512, kResultRamBytes, drive::kDirIn);
}

int ReadFlashPage(DiskLink disk, uint32_t address, uint8_t* buffer9216) {
  return disk.Send(PageCdb(kSubReadPage, address), buffer9216, kPageTransferBytes, drive::kDirIn);
}

int WriteFlashPage(DiskLink disk, uint32_t address, const uint8_t* data8192, const uint8_t* spare1024) {
  return WritePage(disk, kSubWritePage, address, data8192, kPageDataBytes, spare1024);
}

int WriteFlashPage4K(DiskLink disk, uint32_t address, const uint8_t* data4096, const uint8_t* spare1024) {
  return WritePage(disk, kSubWritePage4k, address, data4096, kPage4kDataBytes, spare1024);
}

// A rejected operation returns 0, the same as a failed send, and nothing reaches the disk.
int SendBlockOp(DiskLink disk, const BlockOp& op) {
  std::vector<uint8_t> block = EncodeBlockOp(op);
  if (block.empty()) return 0;
  return disk.Send(PlainCdb(kSubBlockOp), block.data(), kBlockOpParamBytes, drive::kDirOut, kBlockOpTimeoutSeconds);
}

int EraseFlashBlock(DiskLink disk, uint8_t ce, uint16_t block, uint16_t pagesPerBlock) {
  return SendBlockOp(disk, AllBlocks(BlockOpKind::Erase, ce, block, 1, pagesPerBlock));
}

int SetTableWriteMode(DiskLink disk, bool on) {
  return disk.Send(PlainCdb(on ? kSubTableWriteOn : kSubTableWriteOff), nullptr, 0, drive::kDirIn);
}

int SendPreDownload(DiskLink disk) { return SendNone(disk, kSubPreDownload); }

// Code shorter than kRamCodeBytes is refused with 0 before sending; anything beyond that length is
// dropped.
int DownloadRamCode(DiskLink disk, std::span<const uint8_t> code) {
  if (code.size() < kRamCodeBytes) return 0;
  std::vector<uint8_t> image(code.begin(), code.begin() + kRamCodeBytes);
  return disk.Send(PlainCdb(kSubRamCode), image.data(), kRamCodeBytes, drive::kDirOut);
}

int SetFlashDriving(DiskLink disk, uint8_t ceMode, bool id36, int ioCurrent) {
  return disk.Send(FlashDrivingCdb(ceMode, id36, ioCurrent), nullptr, 0, drive::kDirNone);
}

// The wait runs even when the command fails, and the result reports the command alone, not whether
// the controller came back.
int RebootController(DiskLink disk) {
  int ok = SendNone(disk, kSubReboot);
  platform::GetClock().SleepMs(kControllerRestartMs);
  return ok;
}

// Both steps run even if the first fails, and the result is 1 only when both succeed.
// ResetAndResume sends the same two in the opposite order.
int ReMountDisk(DiskLink disk) {
  int first = SendPreDownload(disk);
  int second = drive::ResetDevice(disk);
  return first && second;
}

int ResetAndResume(DiskLink disk) {
  int first = drive::ResetDevice(disk);
  int second = SendPreDownload(disk);
  return first && second;
}

}  // namespace zql::sorter
