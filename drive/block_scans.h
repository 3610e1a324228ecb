// Classifying every block of the flash before a system area is built: page checks for bad-block
// marks, erase-all and test-all loops, the controller's own scan, the byte-interleaved block-pair
// loops, the check that the CEs are distinct chips, the old boot block search and the operator's
// own bad ranges.
//
// Every loop works on the good-block bitmap of the drive object (1 = good): it drops the blocks
// that fail and never touches the backup block. It polls the engines' stop flag before each
// block (a stop returns 0 with the bitmap partly done; so does a disk that stopped answering,
// whose later blocks are not judged by commands never sent), counts each block in the
// blocks-done counter and shows its progress every 16 blocks. When it ends, stopped or not, the good-block
// count is taken from the bitmap over the blocks it walks, so that a block already dropped
// earlier is never counted twice.
//
// Scan buffers are a few kilobytes on the worker's stack; nothing here allocates.
#pragma once
#include <atomic>
#include <cstdint>

#include "drive/drive_objects.h"
#include "settings/mp_settings.h"

namespace zql::drive {

// ---- shared with the engines ----


// Engines call it in their long loops. Workers reach their window only through queued calls,
// so a worker thread has no messages of its own waiting: nothing to do. Always 1.
int PumpMessages();

// The number of bit positions in which two bytes differ.
int CountDifferingBits(uint8_t a, uint8_t b);

// ---- the good-block bitmap (block n is bit n % 8 of byte n / 8) ----

constexpr uint32_t kBlockMapBits = static_cast<uint32_t>(kBlockMapBytes) * 8;

// A block past the bitmap is never good, and setting or clearing it is refused (0).
bool IsBlockGood(const CChipDrive& drive, uint32_t block);
int ClearBlockBit(CChipDrive& drive, uint32_t block);
int SetBlockBit(CChipDrive& drive, uint32_t block);
// Set bits among blocks [0, count), count cut to the bitmap.
int CountGoodBlocks(const CChipDrive& drive, uint32_t count);

// ---- page checks ----


// A page read with its spare area tells a usable block: erased (data and the first 64 spare
// bytes all 0xFF), or carrying a controller record or the backup tag in its spare. The record
// and tag differ from chip code 0x90 on.
bool PagePassesCheck(const uint8_t* pageWithSpare, uint8_t chipCode);
// The same for a 512-byte page (a half-page read), with the older record and tag.
bool SmallPagePassesCheck(const uint8_t* halfPage);

// Reads the 2 KB page at `address` (raw, two tries) and checks it; a failed read or check is
// logged and gives 0. `block` is only for the log line.
int CheckBlockPage(CChipDrive& drive, uint32_t address, uint32_t block);
// The same for the 512-byte page at `address`.
int CheckBlockPage512(CChipDrive& drive, uint32_t address);

// ---- single-bus loops ----

// Page check by the scan mode of ID15 and erase of every good block, extended blocks included.
// Hands over to FwScanBlocks when ID15 bit 7 (or a chip code from 0xA0) asks for the
// controller's own scan and the controller has one.
int ScanBlocks(CChipDrive& drive);
// The same on 512-byte pages (page addresses); extended blocks take the 2 KB check.
int ScanBlocks512(CChipDrive& drive);
// The older 2 KB scan of controllers that count in pages; no extended blocks.
int ScanBlocks2K(CChipDrive& drive);
// The scan through the controller's block status list (FF 03 7C), 256 blocks at a time.
int FwScanBlocks(CChipDrive& drive);
int EraseAllBlocks(CChipDrive& drive);
int EraseAllBlocksSmallPage(CChipDrive& drive);
// Erase and the chip class's TestBlock of every good block; a failed block gets a page of zeros.
int TestAllBlocks(CChipDrive& drive);
int TestAllBlocksSmallPage(CChipDrive& drive);

// 1 when every CE keeps what was written to it: two CEs that answer as one chip overwrite each
// other. Each round drops the blocks that did not, or whose write or read failed; after 10 failed
// rounds 0. When it gives 0 the drive's result code says why: CEs shorted together (a page read
// back with what was not written to its CE), a write failure (the preformat code: writes failed,
// no page read back wrong), a flash read error (only reads that failed), no answer (the disk
// stopped answering; at once) or terminated (stopped). The engine logs the verdict.
int VerifyCeAddressing(CChipDrive& drive, uint8_t chipCode);
// Finds an old boot block (page 0 starting 5A A5 A5 5A) from the top down, erases it and brings
// the controller back up; 1 = found.
int ScanBootBlock(CChipDrive& drive);
// Drops the [Block Manager] MarkBad1..10 ranges, up to the first unset one.
void ApplyUserBadRanges(CChipDrive& drive, const settings::MpSettings& mp);

// ---- byte-interleaved block pairs ----
// Pair (i, j): block j of CE i (half A) with block j of CE i + 1 (half B), i = 0, 2, ...

// Reads the pages the scan mode names (page 0 from `buffer4608` as it is unless
// `readFirstPage`) and sets *flagA / *flagB for a half that shows a byte other than 0xFF in the
// data or its spare. Flags already set stay set. 0 when a read fails.
int ReadPairBadMarks(CChipDrive& drive, bool readFirstPage, uint8_t* buffer4608, uint32_t addressA,
                     uint32_t addressB, uint8_t* flagA, uint8_t* flagB);
// Classifies every pair; a bitmap that was not all good on entry is taken as a loaded table.
int ScanAllBlock(CChipDrive& drive);
int EraseAllBlockPairs(CChipDrive& drive);
// Erase and the chip class's TestBlockPair of every pair with a good half.
int TestAllBlockPairs(CChipDrive& drive);
// The blocks the disk can use: both halves of every pair whose halves are both good. A good half
// beside a bad one holds nothing, so the good-block rules of the interleaved bus count these.
uint32_t CountUsablePairBlocks(const CChipDrive& drive);

}  // namespace zql::drive
