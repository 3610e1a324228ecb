// The 4K two-plane engine: flash of 4 KB pages written two planes at a time. Its system-area
// build sizes the windows, takes the system blocks, lays out each window's L1 page and RST page
// and writes the ParameterPage, the RST pages, the code pages, the defect pages and the InforPage.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sorter/block_allocator.h"
#include "sorter/engine_frame.h"
#include "sorter/system_area_layout.h"

namespace zql::sorter {

// ---- window sizing ----
inline constexpr int kMaxBlocksPerWindow = 4092;
inline constexpr int kSystemBlocksPerWindow = 92;
inline constexpr int kPercentLimit = 100;

struct SizingInputs {
  int ces = 1;          // C
  int dies = 1;         // D
  int64_t good = 0;     // G
  int64_t total = 0;    // T
  int pagesPerBlock = 0;   // P
  int sectorsPerPage = 0;  // S
  int maxBadPerPlane = 0;  // M
  int blocksOfCe0 = 0;     // B0
  int blocksPerWindow = 0;  // W before the sizing
  int diskSizeMode = 0;
  std::array<int32_t, kSortingAutoDiskSizes> autoDiskSize{};
};
struct Sizing {
  int windows = 0;          // N
  int blocksPerWindow = 0;  // W
  int64_t maxLba = 0;       // L
};
// The sizing with its log lines appended to `log`.
Sizing SizeWindows(const SizingInputs& in, std::string& log);
// The sectors N windows of W blocks hold: each holds W / 4 units of four blocks.
int64_t WindowSectors(int windows, int blocksPerWindow, int pagesPerBlock, int sectorsPerPage);

// The spare and extra reserve of a window: `remain` entries for `needed`.
struct SpareSplit {
  int spare = 0;
  int extraReserve = 0;
};
SpareSplit SplitSpareBlocks(int remain, int needed);

// The sectors an AutoDiskSize entry of `mb` needs: the area, both FATs and the system sectors.
int64_t AutoDiskSizeSectors(int64_t mb);
// What AutoDiskSize entry `i` asks for, in sectors: `entry` MB or, with a DiskSizeMode above 2,
// that percentage of `totalSectors`; its line against the capacity `capacity` appended to `log`.
// nullopt for an entry that asks for nothing (below zero, or a percentage of 100 or more).
std::optional<int64_t> AutoDiskSizeEntrySectors(int diskSizeMode, size_t i, int64_t entry, int64_t totalSectors,
                                                int64_t capacity, std::string& log);

// A page the build could not program; the build ends with 25.
class PageWriteError : public std::runtime_error {
 public:
  PageWriteError(const std::string& what, uint8_t ce, uint32_t block)
      : std::runtime_error(what), ce(ce), block(block) {}
  uint8_t ce;
  uint32_t block;
};

// A root entry no block was given to yet.
inline constexpr std::array<uint8_t, 6> kErasedRootEntry = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct LunSizes {
  uint32_t lun0 = 0, lun1 = 0, publicSectors = 0, secureSectors = 0, cdrom = 0;
};

class C9930_4K : public CSortingFormatEngine {
 public:
  C9930_4K(drive::DiskLink disk, FormatSettings settings);

  int BuildSystemArea() override;
  // The record's first fields and the system blocks (and the InforPage block) taken; false with
  // code 50 when no pair is free.
  bool AllocateBootBlocks(BlockAllocator& allocator, int64_t maxLba);
  uint8_t ComputeClusterAlignment(int64_t maxLba);
  LunSizes GetLunSizes(int64_t maxLba);
  // 1 when all the code pages were written; 0 when the code file cannot serve.
  virtual int InstallIspCode();

  const FlashParamRecord& Record() const { return record_; }

 protected:
  // A class built on this engine's pages and steps.
  C9930_4K(EngineClass engineClass, drive::DiskLink disk, FormatSettings settings);
  // The system blocks found (page addresses; kNoBackupPage for none) into the record, with the
  // InforPage block taken and the record's settings filled; false with code 50 when none was found.
  bool TakeBootBlocks(BlockAllocator& allocator, const uint32_t (&found)[2], int64_t maxLba);
  // The system blocks found into the engine and the record, logged; false with code 50 when none
  // was found.
  bool SetBootBlocks(const uint32_t (&found)[2]);
  // The sizing's inputs: this flash's geometry and the settings' AutoDiskSize.
  SizingInputs SizingFromGeometry() const;
  // A sized layout the tables cannot hold, or one without a data unit a window or a sector on the
  // disk, ends the build (thrown).
  static void CheckWindowCount(int windows);
  void CheckWindowLayout(int windows, int64_t maxLba) const;
  // A window's L1 header with what every layout gives it the same way: the CE, its spare and extra
  // spare entries taken from `rangeFlag` of that CE, the roots, the record and the page slots.
  // The counts are the caller's.
  L1HeaderInputs WindowHeader(BlockAllocator& allocator, int ce, int rangeFlag, const std::array<uint8_t, 6>& rootA,
                              const std::array<uint8_t, 6>& rootB,
                              const std::array<uint8_t, kFlashParamBytes>& recordBytes);
  // The ParameterPage's record and CE table; the roots are the caller's.
  ParameterPageInputs ParameterInputs() const;
  // A window's `entries` RST entries into `rst`, taken from `rangeFlag` of `ce`, and its type-B
  // table: where the allocator gives no run, `entryBytes` of its type-B fallback go to the table
  // at the offset `place` gives for the counter (which starts at `firstOffset`), the RST entry
  // referring to it. `place` answers -1 for an entry the table cannot hold: the build ends.
  std::vector<uint8_t> TakeWindowEntries(BlockAllocator& allocator, int ce, int rangeFlag, int entries,
                                         int firstOffset, size_t entryBytes, int (*place)(int counter),
                                         std::vector<std::array<uint8_t, 2>>& rst);
  // A window's L1 page at the block of its root A entry, logged.
  void WriteL1Page(const std::array<uint8_t, 6>& rootA, const PageBytes& header, const std::vector<uint8_t>& typeB);
  // The record's fields that come from the settings (interleave, driving, power, LUN features).
  void FillRecordSettings(int64_t maxLba);
  // The record's CE interleave and I/O current codes from the settings.
  virtual uint8_t RecordCeInterleave() const;
  virtual uint8_t RecordIoCurrent() const;
  // The InforPage of a disk of `maxLba` sectors, with its serial taken.
  PageBytes BuildInfor(int64_t maxLba);
  void AfterGeometry() override;
  // The build's RST pages (one per window, in slots from the first RST slot), the code and the
  // defect pages; false with code 60 when the code could not be installed. Throws PageWriteError.
  bool WriteRstCodeAndDefects(const std::vector<std::vector<std::array<uint8_t, 2>>>& rst);
  // The InforPage at the record's entry, the build's last write: 1. Throws PageWriteError.
  int WriteInforAndFinish(const PageBytes& inforPage);
  // The CM classes' AutoDiskSize, after their tables: the first entry the capacity reaches becomes
  // it; false with code 8 when none does (`DiskSizeMode` 0 or `ID17` set: the capacity stays).
  bool AutoDiskSizeAfterTables(int64_t* maxLba);
  // True: the code file's fourth piece goes to slot 23 too.
  virtual bool InstallsFourthPiece(const std::vector<uint8_t>&) const { return false; }
  // One 8 KB page with its spare marks, at a page address; throws PageWriteError.
  void WritePage(uint32_t address, const PageBytes& data, uint8_t mark, const char* what);
  void WriteSystemSlot(int slot, const PageBytes& data, const char* what);
  // Where a slot's code page goes: the slot of both system blocks.
  virtual void WriteCodeSlot(int slot, const PageBytes& page);
  // A build that stopped on `e`, a page it could not program having its pair dropped first.
  int AbortWrite(const std::exception& e);

  FlashParamRecord record_;
  uint32_t backupBase_ = kNoBackupPage;
  LunSizes lunSizes_;
};

}  // namespace zql::sorter
