// Where a disk's bad-block knowledge survives a reformat, and how the good-block bitmap of a
// drive object is filled from it:
// - the backup block, written by the format itself: a copy of the CIS or two engine records in
//   its first page, the good-block bitmap in the pages after it;
// - the sorting-board table, left on the flash by a sorting station before assembly;
// - the "VLTS" table of another sorting house.
// SafeErase erases a used disk while keeping its bad blocks.
//
// Flash addresses count 512-byte sectors. The backup block's address is kept in the drive object
// (kNoAddress = none) and in the CIS.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace zql::drive {

class CChipDrive;

constexpr size_t kBackupRecordSize = 512;
constexpr size_t kSortingPageSize = 2048;
constexpr size_t kSortingKeySize = 41;

// ---- the backup block ----
// Picks the backup block when none is set (the highest good block above block 7; pairs: the
// highest pair of good halves), erases it and writes page 0 (the records, else what the block's
// old page 0 held, else 0xFF) and the bitmap pages, each with the spare tag of the chip code:
// "USBC" 00 00 below 0x90, 'B' 'A' 'K' from 0x90 (byte-interleaved pairs: "USBC" 00 00).
// Without records the block leaves the good bitmap (a pair: both halves). 1 when every erase
// and write succeeded; a failure is logged.
// `first`, `second`: 512-byte records, or nullptr.
int WriteBackupBlock(CChipDrive& drive, const uint8_t* first = nullptr, const uint8_t* second = nullptr);
// 512-byte pages: the bitmap in 2,048-byte pieces at sector offsets 4, 8, 12, 16 (8 pieces, to
// offset 32, on blocks of 64 pages and more below chip code 0x60).
int WriteBackupBlockSmallPage(CChipDrive& drive, const uint8_t* first = nullptr, const uint8_t* second = nullptr);
// Byte-interleaved flash: block n with its partner n + blocks per flash; the bitmap in 4 page
// pairs of 4,096 bytes.
int WriteBackupBlockPaired(CChipDrive& drive, const uint8_t* first = nullptr, const uint8_t* second = nullptr);

// Rewrites the backup block with the controller's current CIS as page 0 and its own bitmap
// pages as they were; 1 when done.
int UpdateBackupCis(CChipDrive& drive);

// Find the backup block (the CIS names it; below chip code 0x90 also the last 10 blocks, by
// their tag) and load the good-block bitmap from it; 1 = found. A loader that finds nothing
// leaves the bitmap as it was.
int LoadBackupBlock(CChipDrive& drive);
int LoadBackupBlockPaired(CChipDrive& drive);
// 512-byte pages: only the block the CIS names.
int LoadBackupAddress(CChipDrive& drive);

// ---- defect tables of the sorting stations ----
// The table that [FEATURE_SETTING] DefectTableFormat names (1: "VLTS", else the sorting board)
// into the good-block bitmap; 1 = found.
int LoadSortingTable(CChipDrive& drive, uint32_t defectTableFormat);
// "VLTS" tables: clears the good bitmap, then sets the good blocks of every table found; 1 when
// one was found.
int LoadVostrelTable(CChipDrive& drive);
// The sorting board's page scramble undone, in place: `a` is the block's position from the top
// of its CE, `b` the page number; the key is [SortingTable] Key of the build values.
void DescrambleSortingPage(int a, int b, std::span<uint8_t, kSortingPageSize> page);

// Erases every good normal block (the backup block excepted), taking the bitmap from the backup
// block unless a sorting table was loaded. 1 when done; 0 without a backup block, after a
// failed read or when stopped.
int SafeErase(CChipDrive& drive);

}  // namespace zql::drive
