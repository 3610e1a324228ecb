// The CM engines of type-2 and type-5 flash, written one plane at a time: the type-2 engine's
// geometry, scans and defect sources with the CM window layout. Every CE and block range gets two
// windows, one over the even and one over the odd blocks of the range; a window's RST page lists
// single blocks of its parity (type-A entries), its first LB entries its logical blocks, the rest
// its pool. Each system block carries the ParameterPage twice, its own code pages and a page of
// the windows' logical-block counts; the capacity is the sum of those counts.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "sorter/c9930_byte.h"

namespace zql::sorter {

// A window keeps this many of its entries beside its spare blocks: what it takes beyond its
// logical blocks.
inline constexpr int kCmWindowReserve = 13;
// A parity with this many free blocks or fewer gets a window without entries.
inline constexpr int kCmMinWindowBlocks = 10;
// The slot of the LB page, free in both classes' tables; its page goes into the record.
inline constexpr int kSlotLbPage = 24;
// The slot of the ParameterPage's second copy.
inline constexpr int kSlotParameterCopy = 3;
// The type-5 class's table ends at slot 31: its error record goes to a free slot.
inline constexpr int kSlot56d3ErrorRecord = 25;
inline constexpr int64_t kCmMaxLbaMargin = 33;
inline constexpr size_t kLbPageRepeatBytes = 64;

class C9930B_CM : public C9930Byte {
 public:
  C9930B_CM(drive::DiskLink disk, FormatSettings settings);

  int BuildSystemArea() override;
  int ReMountDisk() override;

  // The logical blocks each window of the last build was given, and the capacity they make.
  const std::vector<int>& WindowLogicalBlocks() const { return windowLbs_; }
  int64_t MaxLba() const { return maxLba_; }

 protected:
  C9930B_CM(EngineClass engineClass, drive::DiskLink disk, FormatSettings settings);
  // No LGA mode: two windows a range whatever its end.
  void AfterGeometry() override {}
  int DefectWalk(int found) override;
  std::string_view DownloadStatus() const override { return "Download D2CM MP ISP"; }
  uint8_t RecordCeInterleave() const override;
  std::string_view ErrorRecordTag() const override { return "CM Err"; }
  bool InstallsFourthPiece(const std::vector<uint8_t>& file) const override;

  // What the type-5 class does differently.
  virtual int SpareBlocks() const;                   // with bit 2 of ID28 set
  virtual int64_t EstimateLba(int64_t good) const;  // the first logged estimate
  virtual int64_t LbaOf(int64_t logicalBlocks) const;
  virtual PageBytes TimingTable() const;
  virtual std::string_view L1Line() const { return "   >>> write L1(0x%X)\r\n"; }
  virtual std::string_view DoneLine() const { return "   === CM Preformat Done ===\r\n"; }
  std::string_view AbortLine() const override { return "   ### CM Preformat Abort ###\r\n"; }
  virtual bool HasFourthPiece() const { return false; }
  // The re-mount's commands; the format's last line follows when they went through.
  virtual int ReMountCommands();

 private:
  // The next free block of `parity` in the range of `rangeFlag` on `ce`, taken: its type-A entry.
  std::array<uint8_t, 2> TakeTypeA(BlockAllocator& allocator, int ce, int rangeFlag, int parity);
  int CountTypeA(const BlockAllocator& allocator, int ce, int rangeFlag, int parity) const;

  std::vector<int> windowLbs_;
  int64_t maxLba_ = 0;
};

// The type-5 flash family: list geometry only (16 sectors a page, 94 pages a block), 32 slots.
class C9930B_56D3CM : public C9930B_CM {
 public:
  C9930B_56D3CM(drive::DiskLink disk, FormatSettings settings);

 protected:
  bool GeometryFromIds() const override { return false; }
  bool ListGeometryOnly() const override { return true; }
  int DefectWalk(int found) override;
  int ReMountCommands() override;
  uint8_t RecordCeInterleave() const override;
  int ErrorRecordSlot() const override { return kSlot56d3ErrorRecord; }
  int SpareBlocks() const override;
  int64_t EstimateLba(int64_t good) const override;
  int64_t LbaOf(int64_t logicalBlocks) const override;
  PageBytes TimingTable() const override;
  std::string_view L1Line() const override { return "   write L1(0x%X)\r\n"; }
  std::string_view DoneLine() const override { return "   === T56D3 Preformat Done ===\r\n"; }
  std::string_view AbortLine() const override { return "   ### T56D3 Preformat Abort ###\r\n"; }
  bool HasFourthPiece() const override { return true; }
};

// The type-5 class's fixed 128-byte timing table, in the 1024-byte area it is copied to once.
PageBytes Build56d3TimingTable();

}  // namespace zql::sorter
