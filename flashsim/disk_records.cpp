// Where the controller keeps the logical blocks the host writes, and the record it leaves in the
// spare of every page it writes for them, so that a later scan of the flash takes such a block for
// used, not for bad. On a disk whose firmware does not run from a system area the LBA data live
// in the LUN image; on the flash the emulator leaves only the record.
#include <algorithm>

#include "flashsim/disk.h"
#include "flashsim/page_pair.h"

namespace zql::flashsim {

namespace {

// The record repeats in every 16-byte area of the spare.
constexpr uint32_t kRecordArea = 16;
// Controllers from this chip code on tag their pages in the newer layout (2 KB pages and more).
constexpr uint8_t kNewerTagChip = 0x90;
constexpr uint8_t kLbaRecordMark = 0xF0;
// the older layout: t0 t1 t2 t3 t4 t5 with t4 = t0 ^ t1 ^ t2 ^ t3 and t5 = the mark
constexpr uint8_t kOlderThirdByte = 0xFF;
// a byte pair's record carries the mark in its third byte as well, where the pair scans of the
// newer controllers look for it
constexpr uint8_t kPairThirdByte = kLbaRecordMark;
constexpr size_t kOlderXor = 4;
constexpr size_t kOlderMark = 5;
// the newer layout, per 64 spare bytes: the mark, the block's low byte, the mark; then three
// groups of the mark, the low byte and their XOR
constexpr uint32_t kNewerSpan = 64;

void PutOlderRecord(std::span<uint8_t> spare, uint32_t logical, uint8_t third) {
  for (size_t at = 0; at + kRecordArea <= spare.size(); at += kRecordArea) {
    uint8_t* t = spare.data() + at;
    t[0] = static_cast<uint8_t>(logical >> 8);
    t[1] = static_cast<uint8_t>(logical);
    t[2] = third;
    t[3] = 0x00;
    t[kOlderXor] = static_cast<uint8_t>(t[0] ^ t[1] ^ t[2] ^ t[3]);
    t[kOlderMark] = kLbaRecordMark;
  }
}

void PutNewerRecord(std::span<uint8_t> spare, uint32_t logical) {
  uint8_t low = static_cast<uint8_t>(logical);
  for (size_t span = 0; span + kNewerSpan <= spare.size(); span += kNewerSpan) {
    uint8_t* t = spare.data() + span;
    t[0] = kLbaRecordMark;
    t[1] = low;
    t[2] = kLbaRecordMark;
    for (uint32_t group = kRecordArea; group < kNewerSpan; group += kRecordArea) {
      t[group] = kLbaRecordMark;
      t[group + 1] = low;
      t[group + 2] = static_cast<uint8_t>(kLbaRecordMark ^ low);
    }
  }
}

}  // namespace

const std::vector<uint32_t>& Disk::DataBlocks() {
  if (dataBlocksKnown_) return dataBlocks_;
  const NandGeometry& g = config_.geometry;
  auto usable = [&](uint32_t global) {
    NandChip& chip = Chip(global / g.blocks);
    return !chip.IsFactoryBad(global % g.blocks) && !chip.IsGrownBad(global % g.blocks) &&
           std::find(reserved_.begin(), reserved_.end(), global) == reserved_.end();
  };
  dataBlocks_.clear();
  if (config_.bus == Bus::Interleaved) {
    for (uint32_t ce = 0; ce + 1 < config_.ces; ce += 2) {
      for (uint32_t block = 0; block < g.blocks; ++block) {
        uint32_t a = ce * g.blocks + block;
        if (usable(a) && usable(a + g.blocks)) dataBlocks_.push_back(a);
      }
    }
  } else {
    for (uint32_t global = 0; global < config_.ces * g.blocks; ++global) {
      if (usable(global)) dataBlocks_.push_back(global);
    }
  }
  dataBlocksKnown_ = true;
  return dataBlocks_;
}

// Logical block n of the LBA space lies in the n-th data block (or pair); its sectors fill the
// block page by page. Sectors beyond the flash leave no record.
void Disk::LeaveRecords(uint64_t lba, uint32_t count) {
  if (count == 0) return;
  const NandGeometry& g = config_.geometry;
  const bool pairs = config_.bus == Bus::Interleaved;
  const uint64_t sectorsPerPage = g.SectorsPerPage() * (pairs ? 2 : 1);
  const std::vector<uint32_t>& blocks = DataBlocks();
  std::vector<uint8_t> spare(g.SpareSize() * (pairs ? 2 : 1));
  std::vector<uint8_t> spareA(g.SpareSize()), spareB(g.SpareSize());
  for (uint64_t page = lba / sectorsPerPage; page <= (lba + count - 1) / sectorsPerPage; ++page) {
    uint64_t logical = page / g.pagesPerBlock;
    if (logical >= blocks.size()) break;
    uint32_t within = static_cast<uint32_t>(page % g.pagesPerBlock);
    uint32_t block = blocks[logical];
    auto tag = static_cast<uint32_t>(logical);
    std::fill(spare.begin(), spare.end(), 0xFF);
    if (pairs) {
      PutOlderRecord(spare, tag, kPairThirdByte);
      SplitPair(spare, spareA, spareB);
      LeaveRecord(block, within, spareA);
      LeaveRecord(block + g.blocks, within, spareB);
    } else {
      if (config_.chip >= kNewerTagChip && g.SpareSize() >= kNewerSpan) PutNewerRecord(spare, tag);
      else PutOlderRecord(spare, tag, kOlderThirdByte);
      LeaveRecord(block, within, spare);
    }
  }
}

// A page that holds anything already (a table a tool wrote there, or this record from an
// earlier write) is left as it is: programming it again could only spoil it. So is a page the
// part would not take now (a multi-level page below one already programmed).
void Disk::LeaveRecord(uint32_t globalBlock, uint32_t page, std::span<const uint8_t> spare) {
  const NandGeometry& g = config_.geometry;
  NandChip& chip = Chip(globalBlock / g.blocks);
  uint32_t address = (globalBlock % g.blocks) * g.pagesPerBlock + page;
  std::vector<uint8_t> bytes(g.PageStride());
  if (chip.ReadPage(address, bytes, false) != NandStatus::Ok ||
      std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0xFF; }) || !chip.MayProgram(address)) {
    return;
  }
  std::copy(spare.begin(), spare.end(), bytes.begin() + g.pageSize);
  chip.ProgramPage(address, bytes);
}

}  // namespace zql::flashsim
