// Where an engine's defect bitmap comes from before it builds the system area: the flash
// geometry, a scan or a safe erase by the controller, an erase of every block, an earlier
// format's system blocks and a sorting board's table. Written in the 4K two-plane engine's form;
// what the other engines do differently is a row of DefectForm.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "sorter/chip_drive.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {

// What differs between the engines in these walks.
struct DefectForm {
  uint32_t groupBlocks = kMaxBlockOpBlocks;  // blocks of one FF 28
  uint32_t sliceBytes = 2048;                // bytes of one CE's slice of the bitmap
  int classSectorsPerPage = 8;               // what the geometry read starts from
  // The backup search: the group starts 0, step, ... last, and the even blocks of the first
  // `searchBlocks` blocks of each group.
  uint32_t backupGroupStep = 128;
  uint32_t backupLastGroup = 1024;
  uint32_t backupSearchBlocks = 64;
  std::string_view eraseAllTitle;     // progress at the start
  std::string_view eraseAllCeLine;    // "(CE, blocks)"
  std::string_view eraseAllProgress;  // "(CE, blocks done)"
  std::string_view eraseAllDone;
  std::string_view backupStatus;
  std::string_view backupProgress;    // "(CE, group)"
  std::string_view backupFoundLine;   // "(CE, page address, block)"
  // 2: the even blocks of a group (system blocks are pairs); 1: every block (single system blocks).
  uint32_t backupBlockStep = 2;
  std::string_view backupTitle = {};  // progress before the search, where the class shows one
};
const DefectForm& FormOf(EngineClass engineClass);

// Geometry is impossible with no CE, more than 8, a CE's block count 0, not a power of two or
// beyond its slice, or no pages per block: the read then fails with this code.
inline constexpr uint8_t kGeometryFailedCode = 3;
inline constexpr int kFlashIdReadTries = 3;
inline constexpr uint32_t kFlashIdRetryMs = 200;

struct GeometrySettings {
  bool forcedFlashId = false;  // ForceFlashID
  int flashCount = 0;          // the configured flash count; 0: none
  // [FEATURE_SETTING] FLASH: the maker code and the size of one flash in MB; 0: not checked.
  uint8_t flashMaker = 0;
  uint32_t flashSizeMb = 0;
};

// The type-2 flash parts the two-plane type-2 engine knows by their first six ID bytes.
struct Type2Part {
  std::array<uint8_t, 6> id;
  int sizeUnits;  // of 128 MB
  int pagesPerBlock;
  int blocksPerCe;
  int dies;
  std::array<int, 4> ranges;  // [range0Start, range0End), [range1Start, range1End)
};
// The part of an ID row's bytes 1-6; nullptr for a row that names none (or names itself).
const Type2Part* FindType2Part(const uint8_t* idBytes6);
// The configured maker against the flash's: equal, or 0x2C and 0x89 taken for each other.
bool SameFlashMaker(uint8_t configured, uint8_t flash);

// 1 when the geometry is usable. From the flash list when a CE count is listed or the flash id
// is forced; otherwise from the flash-ID block's rows.
int ReadFlashGeometry(CSortingEngine& e, const GeometrySettings& s);
// The ID-row half of it on a block already read (the unit tests' way in).
int DecodeFlashIdRows(CSortingEngine& e, const uint8_t* block512, const GeometrySettings& s);

// 1 done, 0 failed (a group's FF 28 or its result read three times) or stopped.
int ScanAll(CSortingEngine& e);
int SafeErase(CSortingEngine& e);
int EraseAllFlash(CSortingEngine& e);
// One FF 28 erase of a single block.
int EraseFlashBlock(CSortingEngine& e, uint8_t ce, uint16_t block);

// An earlier format's system blocks: the first found restores the whole bitmap from its defect
// pages; every one found is erased; the controller is rebooted and its code reloaded. 1 when one
// was found and the code runs again.
int FindBackupTable(CSortingEngine& e);
// A sorting board's table on CE 0: the marker in a 64-byte slot of a page's first 2048 bytes
// (as written or descrambled), the bitmap behind it. 1 when found and applied.
int FindSortingBoardTable(CSortingEngine& e);

// The bit of `block` in CE `ce`'s slice of a bitmap.
bool MapBit(std::span<const uint8_t> map, uint32_t sliceBytes, uint32_t ce, uint32_t block);
void ClearMapBit(std::span<uint8_t> map, uint32_t sliceBytes, uint32_t ce, uint32_t block);

}  // namespace zql::sorter
