// A small system area of chip codes 0x90-0x95 written by hand, field by field, straight onto a
// disk's flash: the boot page, the information page, the W.Tables and the spare list. Tests
// spoil any field of it to see the controller refuse to come up.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "flashsim/disk.h"

namespace zql::flashsim::testing {

constexpr uint16_t kNoEntry = 0xFFFF;

// The first page of a boot block: eight copies of the 64-byte record (signature, capacity word
// high byte first at 8) and the boot tag in the spare.
struct BootPage {
  static constexpr size_t kWord = 8, kTables = 21, kLastPairs = 22, kCeCount = 30, kFlashType = 31, kInfo = 34,
                          kChip = 43, kSpareList = 46, kReserved = 12, kPassword = 62;
  std::vector<uint8_t> record = std::vector<uint8_t>(64, 0xFF);
  std::vector<uint8_t> data = std::vector<uint8_t>(2048, 0xFF);
  std::vector<uint8_t> spare = std::vector<uint8_t>(64, 0xFF);

  explicit BootPage(uint32_t capacityWord, uint8_t chip = 0x91) {
    const uint8_t head[] = {0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0};
    std::copy(std::begin(head), std::end(head), record.begin());
    Be32(kWord, capacityWord);
    record[kChip] = chip;
    Copies();
    Tag(0x80);
  }
  void Be16(size_t at, uint16_t v) {
    record[at] = static_cast<uint8_t>(v >> 8);
    record[at + 1] = static_cast<uint8_t>(v);
  }
  void Be32(size_t at, uint32_t v) {
    Be16(at, static_cast<uint16_t>(v >> 16));
    Be16(at + 2, static_cast<uint16_t>(v));
  }
  // the record into its eight copies
  void Copies() {
    for (size_t c = 0; c < 8; ++c) std::copy(record.begin(), record.end(), data.begin() + static_cast<long>(c * 64));
  }
  void Tag(uint8_t kind) { TagSpare(spare, kind); }
  static void TagSpare(std::vector<uint8_t>& spare, uint8_t kind) {
    spare[0] = kind;
    spare[1] = 0;
    spare[2] = 0xF0;
    for (size_t g : {16, 32, 48}) {
      spare[g] = kind;
      spare[g + 1] = 0;
      spare[g + 2] = kind;
    }
  }
};

// What the hand-written area holds. Made by Plan from the disk and the capacity; a test changes
// any of it before Write.
struct SystemAreaPlan {
  uint32_t bootBlock = 0;          // counted through the CEs
  uint32_t infoBlock = 0, spareListBlock = 0;
  std::vector<uint32_t> winInfo;   // one block per W.Table
  std::vector<uint16_t> entries;   // every W.Table's entries in order (interleaved: a, b of each pair)
  std::vector<uint16_t> spares;    // the spare list's entries (interleaved: a, b of each pair)
  std::vector<uint16_t> working;   // the W.Tables' working blocks (header pairs), at most 5 a table
  BootPage boot{0};
  uint16_t spareCount = 0;         // as the list counts it
  std::function<void(std::vector<uint8_t>& page)> spoilTable;  // the first W.Table page, before it is written
  // any page, data and spare, before it is written
  std::function<void(std::vector<uint8_t>& data, std::vector<uint8_t>& spare)> spoilPage;
  bool pageMap = true;             // page 1 of the boot block written
};

inline uint8_t SmallFlashType(const NandGeometry& g) {
  struct T {
    uint8_t type;
    uint32_t blocks, pages;
  };
  for (T t : {T{6, 1024, 64}, T{7, 2048, 64}, T{8, 4096, 64}, T{12, 8192, 64}, T{10, 512, 128}, T{11, 1024, 128},
              T{9, 2048, 128}, T{13, 4096, 128}, T{15, 8192, 128}}) {
    if (g.pageSize == 2048 && g.blocks == t.blocks && g.pagesPerBlock == t.pages) return t.type;
  }
  return 0;
}

// A plan for `sectors` sectors with the boot block where given: data units from the lowest good
// blocks up, the system blocks and `spareUnits` spares from the highest down.
inline SystemAreaPlan Plan(Disk& disk, uint32_t bootBlock, uint32_t sectors, uint32_t spareUnits = 2) {
  const DiskConfig& c = disk.config();
  const NandGeometry& g = c.geometry;
  const bool pairs = c.bus == Bus::Interleaved;
  const uint32_t perUnit = g.SectorsPerBlock() * (pairs ? 2 : 1);
  std::set<uint32_t> bad;
  for (const BlockRef& b : c.badBlocks) bad.insert(b.ce * g.blocks + b.block);
  std::vector<uint32_t> good;  // first blocks of usable units, low to high
  for (uint32_t b = 0; b < c.ces * g.blocks; ++b) {
    if (pairs && (b / g.blocks) % 2 != 0) continue;
    if (pairs && b / g.blocks + 1 >= c.ces) continue;
    if (b == bootBlock || bad.count(b) || (pairs && bad.count(b + g.blocks))) continue;
    good.push_back(b);
  }
  SystemAreaPlan p;
  p.bootBlock = bootBlock;
  auto takeHigh = [&] {
    uint32_t b = good.back();
    good.pop_back();
    return b;
  };
  p.infoBlock = takeHigh();
  p.spareListBlock = takeHigh();
  uint32_t units = std::min<uint64_t>((uint64_t{sectors} + perUnit - 1) / perUnit, good.size());
  if (!pairs) units += units % 2;
  const uint32_t tables = std::max<uint32_t>(1, (units * (pairs ? 2 : 1) + 511) / 512);
  for (uint32_t t = 0; t < tables; ++t) p.winInfo.push_back(takeHigh());
  for (uint32_t s = 0; s < spareUnits && good.size() > units; ++s) {
    uint32_t b = takeHigh();
    p.spares.push_back(static_cast<uint16_t>(b));
    if (pairs) p.spares.push_back(static_cast<uint16_t>(b + g.blocks));
  }
  p.spareCount = static_cast<uint16_t>(p.spares.size());
  units = std::min<uint32_t>(units, static_cast<uint32_t>(good.size()));
  if (!pairs) units -= units % 2;
  for (uint32_t u = 0; u < units; ++u) {
    p.entries.push_back(static_cast<uint16_t>(good[u]));
    if (pairs) p.entries.push_back(static_cast<uint16_t>(good[u] + g.blocks));
  }
  const uint32_t lastEntries = static_cast<uint32_t>(p.entries.size()) - (tables - 1) * 512;
  const uint32_t word = pairs ? sectors : sectors - 1;
  p.boot = BootPage(word, c.chip);
  p.boot.record[BootPage::kTables] = static_cast<uint8_t>(tables);
  p.boot.Be16(BootPage::kLastPairs, static_cast<uint16_t>(lastEntries / 2));
  p.boot.record[BootPage::kCeCount] = static_cast<uint8_t>(c.ces - 1);
  p.boot.record[BootPage::kFlashType] = SmallFlashType(g);
  p.boot.Be16(BootPage::kInfo, static_cast<uint16_t>(p.infoBlock));
  p.boot.Be16(BootPage::kSpareList, static_cast<uint16_t>(p.spareListBlock));
  p.boot.Copies();
  return p;
}

inline void ProgramFirst(Disk& disk, uint32_t block, const std::vector<uint8_t>& data, const std::vector<uint8_t>& spare,
                         const SystemAreaPlan* plan = nullptr) {
  const NandGeometry& g = disk.config().geometry;
  std::vector<uint8_t> d = data, s = spare;
  if (plan && plan->spoilPage) plan->spoilPage(d, s);
  ASSERT_EQ(disk.ProgramPage(block / g.blocks, block % g.blocks, 0, d, s), NandStatus::Ok) << "block " << block;
}

inline void PutBe16(std::vector<uint8_t>& d, size_t at, uint16_t v) {
  d[at] = static_cast<uint8_t>(v >> 8);
  d[at + 1] = static_cast<uint8_t>(v);
}

// Programs the plan's pages (the boot page as the plan holds it: spoil it before).
inline void Write(Disk& disk, const SystemAreaPlan& p) {
  ProgramFirst(disk, p.bootBlock, p.boot.data, p.boot.spare);
  // page 1 of the boot block: the page map, pages 0-63 in order
  if (p.pageMap) {
    const NandGeometry& g = disk.config().geometry;
    std::vector<uint8_t> map(2048, 0xFF);
    for (size_t i = 0; i < 64; ++i) map[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(disk.ProgramPage(p.bootBlock / g.blocks, p.bootBlock % g.blocks, 1, map, p.boot.spare), NandStatus::Ok);
  }
  std::vector<uint8_t> info(2048, 0xFF), spare(64, 0xFF);
  for (size_t t = 0; t < p.winInfo.size(); ++t) PutBe16(info, 2 * t, static_cast<uint16_t>(p.winInfo[t]));
  BootPage::TagSpare(spare, 0x40);
  ProgramFirst(disk, p.infoBlock, info, spare, &p);
  for (size_t t = 0; t < p.winInfo.size(); ++t) {
    std::vector<uint8_t> page(2048, 0xFF), s(64, 0xFF);
    for (size_t i = 0; i < 512 && t * 512 + i < p.entries.size(); ++i) PutBe16(page, 2 * i, p.entries[t * 512 + i]);
    for (size_t h = 0; h < 5 && t * 5 + h < p.working.size(); ++h) {
      PutBe16(page, 1536 + (h < 4 ? 450 + 2 * h : 467), p.working[t * 5 + h]);
    }
    const uint16_t w = static_cast<uint16_t>(p.winInfo[t]);
    const uint8_t low = static_cast<uint8_t>(w), high = static_cast<uint8_t>(w >> 8);
    const uint8_t tag[] = {0x10, 0, 0xF0};
    std::copy(std::begin(tag), std::end(tag), s.begin());
    s[16] = 0x10, s[17] = low, s[18] = low ^ 0x10;
    s[32] = 0x10, s[33] = high, s[34] = high ^ 0x10;
    s[48] = 0x10, s[49] = 0, s[50] = 0x10;
    if (t == 0 && p.spoilTable) p.spoilTable(page);
    ProgramFirst(disk, p.winInfo[t], page, s, &p);
  }
  std::vector<uint8_t> list(2048, 0xFF), ls(64, 0xFF);
  // the 64-byte header eight times: the count, no FAT blocks (12-45) and no FAT-table block (46-47)
  std::fill_n(list.begin(), 64, 0);
  PutBe16(list, 2, p.spareCount);
  std::fill(list.begin() + 12, list.begin() + 48, 0xFF);
  for (size_t c = 1; c < 8; ++c) std::copy_n(list.begin(), 64, list.begin() + static_cast<std::ptrdiff_t>(c * 64));
  // single bus: 2 bytes an entry; interleaved: 4, the pair's two blocks
  for (size_t i = 0; i < p.spares.size(); ++i) PutBe16(list, 512 + 2 * i, p.spares[i]);
  BootPage::TagSpare(ls, 0x20);
  ProgramFirst(disk, p.spareListBlock, list, ls, &p);
}

}  // namespace zql::flashsim::testing
