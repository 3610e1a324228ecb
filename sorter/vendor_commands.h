// The vendor commands by which the sorting tool's engines drive the 0xB1 controller: page
// reads and writes, the block operation with its parameter block, the RAM-code download, the
// result RAM, the table-write mode, the flash driving and the resets. Each wrapper sends on a
// disk's link and returns the sender's success (nonzero); none retries. The chip information,
// flash-ID block and reset are the shared commands of drive/chip_commands.h.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "drive/scsi_sender.h"

namespace zql::sorter {

inline constexpr uint32_t kPageDataBytes = 8192;
inline constexpr uint32_t kPageSpareBytes = 1024;
inline constexpr uint32_t kPageTransferBytes = kPageDataBytes + kPageSpareBytes;
inline constexpr uint32_t kPage4kDataBytes = 4096;
inline constexpr uint32_t kPage4kTransferBytes = kPageSpareBytes + kPage4kDataBytes;
inline constexpr uint32_t kRomPageBytes = 512;
inline constexpr uint32_t kResultRamBytes = 512;
inline constexpr uint16_t kResultRamAddress = 0xA000;
inline constexpr uint32_t kRamCodeBytes = 4096;
inline constexpr uint32_t kBlockOpParamBytes = 2048;
inline constexpr size_t kBlockOpBitmapOffset = 1024;
inline constexpr uint32_t kMaxBlockOpBlocks = 128;
// The type-2 engines' groups.
inline constexpr uint32_t kMaxType2BlockOpBlocks = 256;
inline constexpr uint32_t kControllerRestartMs = 200;
// A block operation scans or erases a whole group of blocks before it answers: far longer than
// the sender's usual time-out on real flash.
inline constexpr uint32_t kBlockOpTimeoutSeconds = 30;

// A page address: CE << 24 | block << 7 | page, sent big-endian.
uint32_t PageAddress(uint8_t ce, uint32_t block, uint32_t page);

// The command blocks, field by field.
drive::Cdb12 RomPageCdb(uint8_t page);                 // FF 06 00 page
drive::Cdb12 ResultRamCdb();                           // FF 11 01 00 A0
drive::Cdb12 PageCdb(uint8_t sub, uint32_t address);  // FF 24/25/29 01 address
drive::Cdb12 PlainCdb(uint8_t sub);                    // FF sub
drive::Cdb12 FlashDrivingCdb(uint8_t ceMode, bool id36, int ioCurrent);

inline constexpr uint8_t kSubWritePage = 0x24;
inline constexpr uint8_t kSubReadPage = 0x25;
inline constexpr uint8_t kSubBlockOp = 0x28;
inline constexpr uint8_t kSubWritePage4k = 0x29;
inline constexpr uint8_t kSubTableWriteOff = 0x2B;
inline constexpr uint8_t kSubTableWriteOn = 0x2C;
inline constexpr uint8_t kSubPreDownload = 0x2D;
inline constexpr uint8_t kSubRamCode = 0x50;
inline constexpr uint8_t kSubReboot = 0x52;
inline constexpr uint8_t kSubFlashDriving = 0x71;

// FF 71 byte 4: `IO_Current` 0 or 1 gives 0, 3 gives 2, 4 gives 3, others 1.
uint8_t IoCurrentCode(int ioCurrent);

// The FF 28 parameter block.
enum class BlockOpKind { Scan, Erase };
struct BlockOp {
  BlockOpKind kind = BlockOpKind::Erase;
  uint8_t ce = 0;
  uint16_t firstBlock = 0;
  uint16_t blockCount = 0;  // 1 .. kMaxBlockOpBlocks
  uint16_t pagesPerBlock = 0;
  bool layout4kCm = false;  // the scan's byte 13 is 5 in the 4K CM engine
  // The type-2 engines: groups of up to 256 blocks and their own scan block (mode 1, byte 11 1,
  // byte 13 0, byte 14 the last page).
  bool type2 = false;
  // One bit per block of the group (bit n % 8 of byte n / 8); (count + 7) / 8 bytes are sent.
  std::vector<uint8_t> bitmap;
};
// Empty when the group is empty, longer than kMaxBlockOpBlocks (kMaxType2BlockOpBlocks for the
// type-2 form) or its bitmap is short.
std::vector<uint8_t> EncodeBlockOp(const BlockOp& op);
// The group of a scan or an erase of every block: all bits set.
BlockOp AllBlocks(BlockOpKind kind, uint8_t ce, uint16_t first, uint16_t count, uint16_t pagesPerBlock);

// ---- wrappers ----
int ReadRomPage(drive::DiskLink disk, uint8_t page, uint8_t* buffer512);
int ReadBlockOpResult(drive::DiskLink disk, uint8_t* buffer512);
// 8192 data bytes, then 1024 spare bytes.
int ReadFlashPage(drive::DiskLink disk, uint32_t address, uint8_t* buffer9216);
// Sends the spare first, then the data. The device's answer is the result: a write it rejects
// is a failed write, whatever the setting that chooses whether writes are checked.
int WriteFlashPage(drive::DiskLink disk, uint32_t address, const uint8_t* data8192, const uint8_t* spare1024);
int WriteFlashPage4K(drive::DiskLink disk, uint32_t address, const uint8_t* data4096, const uint8_t* spare1024);
// 0 without sending when the block is refused by EncodeBlockOp. Sent with kBlockOpTimeoutSeconds.
int SendBlockOp(drive::DiskLink disk, const BlockOp& op);
int EraseFlashBlock(drive::DiskLink disk, uint8_t ce, uint16_t block, uint16_t pagesPerBlock);
int SetTableWriteMode(drive::DiskLink disk, bool on);
// FF 2D alone (before a download; the first half of a re-mount).
int SendPreDownload(drive::DiskLink disk);
// FF 50 with the first kRamCodeBytes of `code`; 0 without sending when it is shorter.
int DownloadRamCode(drive::DiskLink disk, std::span<const uint8_t> code);
int SetFlashDriving(drive::DiskLink disk, uint8_t ceMode, bool id36, int ioCurrent);
// FF 52, then 200 ms.
int RebootController(drive::DiskLink disk);
// FF 2D, FF 1D, then 200 ms; nonzero when both were taken.
int ReMountDisk(drive::DiskLink disk);
// FF 1D, 200 ms, then FF 2D; nonzero when both were taken.
int ResetAndResume(drive::DiskLink disk);

}  // namespace zql::sorter
