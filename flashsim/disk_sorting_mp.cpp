// The sorting tool's program on the 0xB1 controller once it is in RAM: whole-page reads and
// writes with their spare, and the block operation that scans or erases a group of blocks and
// leaves its result bitmap in RAM. The pre-download command, the table-write mode and the flash
// driving are taken and only recorded (the trace holds them).
#include <algorithm>
#include <vector>

#include "flashsim/disk.h"
#include "flashsim/disk_request.h"
#include "flashsim/nand.h"
#include "platform/bytes.h"

namespace zql::flashsim {

namespace {

constexpr size_t kSortPageAddressField = 3;  // big-endian: CE << 24 | block << 7 | page
constexpr uint32_t kSortCeShift = 24;
constexpr uint32_t kSortBlockShift = 7;
constexpr uint32_t kSortBlockMask = 0x1FFFF;
constexpr uint32_t kSortPageMask = 0x7F;
constexpr uint32_t kSortDataBytes = 8192;
constexpr uint32_t kSort4kDataBytes = 4096;
constexpr uint32_t kSortSpareBytes = 1024;
// Each 512 data bytes have a 64-byte segment of the command's spare; the flash keeps its first
// kSpareBytesPerSector bytes.
constexpr uint32_t kSortSpareSegment = 64;
constexpr uint32_t kSortParamBytes = 2048;
constexpr size_t kSortBitmapOffset = 1024;
constexpr uint32_t kSortMaxGroup = 256;
constexpr uint32_t kSortResultAddress = 0xA000;
constexpr uint32_t kSortResultBytes = 512;
constexpr uint8_t kSortScanMode = 2;
constexpr uint8_t kSortEraseOperation = 3;
constexpr uint8_t kSortScanOperation = 2;
constexpr uint8_t kSortType2ScanMode = 1;

struct SortPage {
  uint32_t ce;
  uint32_t block;
  uint32_t page;
};

SortPage SortAddress(uint32_t address) {
  return {address >> kSortCeShift, (address >> kSortBlockShift) & kSortBlockMask, address & kSortPageMask};
}

}  // namespace

// The NAND pages one host page of `dataBytes` lies in: on flash of 4 KB pages an 8 KB page is
// page p of blocks b and b + 1 (the two planes), on flash of 8 KB pages it is the one page.
bool Disk::SortingPages(uint32_t address, uint32_t dataBytes, std::vector<uint64_t>& pages, uint32_t& ce) const {
  const NandGeometry& g = config_.geometry;
  const SortPage at = SortAddress(address);
  if (g.pageSize == 0 || dataBytes % g.pageSize != 0) return false;
  const uint32_t planes = dataBytes / g.pageSize;
  if (at.ce >= config_.ces || at.page >= g.pagesPerBlock || at.block + planes > g.blocks) return false;
  for (uint32_t p = 0; p < planes; ++p) {
    if (SortingBlockMissing(at.block + p)) return false;
  }
  pages.clear();
  for (uint32_t p = 0; p < planes; ++p) pages.push_back(uint64_t{at.block + p} * g.pagesPerBlock + at.page);
  ce = at.ce;
  return true;
}

Sense Disk::SortingWritePage(Request& r, uint32_t dataBytes) {
  if (state_.ramProgram != RamProgram::Mp) return sense::kInvalidOpcode;
  const NandGeometry& g = config_.geometry;
  auto out = r.Out();
  if (out.size() < kSortSpareBytes + dataBytes) return sense::kInvalidField;
  std::vector<uint64_t> pages;
  uint32_t ce = 0;
  if (!SortingPages(r.Be32(kSortPageAddressField), dataBytes, pages, ce)) return sense::kOutOfRange;
  std::vector<uint8_t> page(g.PageStride());
  uint32_t sector = 0;
  for (uint64_t index : pages) {
    std::fill(page.begin(), page.end(), 0xFF);
    for (uint32_t s = 0; s < g.SectorsPerPage(); ++s, ++sector) {
      std::copy_n(out.begin() + kSortSpareBytes + sector * kSectorSize, kSectorSize, page.begin() + s * kSectorSize);
      std::copy_n(out.begin() + sector * kSortSpareSegment, kSpareBytesPerSector,
                  page.begin() + g.pageSize + s * kSpareBytesPerSector);
    }
    r.costUs += Times().pageProgramUs;
    if (Chip(ce).ProgramPage(static_cast<uint32_t>(index), page) != NandStatus::Ok) return sense::kWriteFault;
  }
  return sense::kNone;
}

Sense Disk::SortingWritePage8k(Request& r) { return SortingWritePage(r, kSortDataBytes); }

Sense Disk::SortingWritePage4k(Request& r) { return SortingWritePage(r, kSort4kDataBytes); }

Sense Disk::SortingReadPage(Request& r) {
  if (state_.ramProgram != RamProgram::Mp) return sense::kInvalidOpcode;
  const NandGeometry& g = config_.geometry;
  std::vector<uint64_t> pages;
  uint32_t ce = 0;
  if (!SortingPages(r.Be32(kSortPageAddressField), kSortDataBytes, pages, ce)) return sense::kOutOfRange;
  std::vector<uint8_t> reply(kSortDataBytes + kSortSpareBytes, 0xFF);
  std::vector<uint8_t> page(g.PageStride());
  bool uncorrectable = false;
  uint32_t sector = 0;
  for (uint64_t index : pages) {
    r.costUs += Times().pageReadUs;
    if (Chip(ce).ReadPage(static_cast<uint32_t>(index), page, true) != NandStatus::Ok) uncorrectable = true;
    for (uint32_t s = 0; s < g.SectorsPerPage(); ++s, ++sector) {
      std::copy_n(page.begin() + s * kSectorSize, kSectorSize, reply.begin() + sector * kSectorSize);
      std::copy_n(page.begin() + g.pageSize + s * kSpareBytesPerSector, kSpareBytesPerSector,
                  reply.begin() + kSortDataBytes + sector * kSortSpareSegment);
    }
  }
  r.Reply(reply);
  return uncorrectable ? sense::kUnrecoveredRead : sense::kNone;
}

// A scan reports the blocks that carry the maker's bad mark (or went bad here) and erases the
// others, so that a scanned flash is ready to program; an erase erases. Either way a block whose
// erase fails is bad. Unselected blocks read 0 in the result, as the bad ones do.
Sense Disk::SortingBlockOperation(Request& r) {
  if (state_.ramProgram != RamProgram::Mp) return sense::kInvalidOpcode;
  const NandGeometry& g = config_.geometry;
  auto out = r.Out();
  if (out.size() < kSortParamBytes) return sense::kInvalidField;
  // The type-2 engines' scan block names the scan in its operation byte (mode 1).
  const bool scan = out[0] == kSortScanMode || (out[0] == kSortType2ScanMode && out[6] == kSortScanOperation);
  if (!scan && out[6] != kSortEraseOperation) return sense::kInvalidField;
  const uint32_t ce = out[1];
  const uint32_t count = GetBe16(&out[2]);
  const uint32_t first = GetBe16(&out[4]);
  if (ce >= config_.ces || count == 0 || count > kSortMaxGroup || first + count > g.blocks) return sense::kInvalidField;
  for (uint32_t n = 0; n < count; ++n) {
    if ((out[kSortBitmapOffset + n / 8] & (1u << (n % 8))) != 0 && SortingBlockMissing(first + n)) return sense::kOutOfRange;
  }
  std::fill_n(ram_.begin() + kSortResultAddress, kSortResultBytes, 0);
  NandChip& chip = Chip(ce);
  for (uint32_t n = 0; n < count; ++n) {
    if ((out[kSortBitmapOffset + n / 8] & (1u << (n % 8))) == 0) continue;
    const uint32_t block = first + n;
    bool good = true;
    if (scan && (chip.IsFactoryBad(block) || chip.IsGrownBad(block))) {
      good = false;
    } else {
      r.costUs += Times().blockEraseUs;
      good = chip.EraseBlock(block) == NandStatus::Ok;
    }
    if (good) ram_[kSortResultAddress + n / 8] |= static_cast<uint8_t>(1u << (n % 8));
  }
  return sense::kNone;
}

bool Disk::SortingBlockMissing(uint32_t block) const {
  return block >= config_.missingFrom && block < config_.missingTo;
}

Sense Disk::SortingRecorded(Request&) { return state_.ramProgram != RamProgram::Mp ? sense::kInvalidOpcode : sense::kNone; }

Sense Disk::SortingPreDownload(Request&) { return sense::kNone; }

}  // namespace zql::flashsim
