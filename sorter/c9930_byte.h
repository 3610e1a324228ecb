// The type-2 two-plane engine: flash of 8 KB two-plane pages (16 sectors) whose CEs hold at most
// 8,192 blocks. It runs the 4K engine's steps with its own system-area build: windows of runs of
// two blocks with one-pair type-B entries, single system blocks, its own sizing, and the LGA mode
// of the flash whose first range ends at block 4,148 (two windows a die, a doubled capacity cap).
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "sorter/c9930_4k.h"

namespace zql::sorter {

inline constexpr int kByteMaxBlocksPerWindow = 2046;
inline constexpr int kByteSystemBlocksPerWindow = 46;
// The first range of an LGA flash ends here.
inline constexpr int kLgaRange0End = 4148;
// The window's type-B table: offsets of the L1 page's table area that the pairs may take.
inline constexpr int kByteTypeBFirst = 640;
inline constexpr int kByteTypeBEnd = 1024;
// The port's progress bar while a type-2 engine formats.
inline constexpr uint32_t kType2BarColour = 0xC83232;

// The sizing of this engine: N, W, L, or no window size an AutoDiskSize entry allows (code 8).
struct ByteSizing {
  Sizing sizing;
  bool noBin = false;
};
ByteSizing SizeByteWindows(const SizingInputs& in, bool lgaMode, std::string& log);

// Where the next one-pair type-B entry goes: the counter itself, or past the two offsets a pair
// may not start at; -1 when the whole pair would not fit the table.
int NextTypeBOffset(int counter);

// The 1024-byte timing table: the 94-page flash's template or the others'.
PageBytes BuildByteTimingTable(int pagesPerBlock);

class C9930Byte : public C9930_4K {
 public:
  C9930Byte(drive::DiskLink disk, FormatSettings settings);

  int BuildSystemArea() override;
  int ReMountDisk() override;
  // The system blocks (single blocks of CE 0) and the InforPage block; false with code 50.
  bool AllocateByteBootBlocks(BlockAllocator& allocator, int64_t maxLba);

  int LgaMode() const { return lgaMode_; }
  // The capacity of the last build's sizing.
  int64_t MaxLba() const { return maxLba_; }

 protected:
  // A class built on this engine's geometry, scans and defect sources.
  C9930Byte(EngineClass engineClass, drive::DiskLink disk, FormatSettings settings);
  void AfterGeometry() override;
  int DefectSource() override;
  // Its built-in table of parts gives the CEs, dies and ranges.
  bool GeometryFromIds() const override { return true; }
  std::string_view DownloadStatus() const override { return "Download D2 MP ISP"; }
  uint32_t BarColour() const override { return kType2BarColour; }
  bool DrivesFlash() const override { return false; }
  int OnCardParameter() const override { return 16; }
  uint32_t OnCardBytesPerCe() const override { return 1024; }
  std::string_view RetryLine() const override { return "\r\n\r\n\r\n\t*** Re-try %d (%d) ***\r\n"; }
  uint8_t RecordCeInterleave() const override;
  uint8_t RecordIoCurrent() const override;

 private:
  int lgaMode_ = 0;
  int64_t maxLba_ = 0;
};

}  // namespace zql::sorter
