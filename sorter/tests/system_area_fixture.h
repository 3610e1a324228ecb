// A 4K two-plane system area assembled from the builders and the allocator, as the engine's build
// lays it out (its sizing left out: the caller names the blocks a window carries), ready to be
// written page by page. The tests of the emulated controller that boots from it share it.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sorter/block_allocator.h"
#include "sorter/chip_drive.h"
#include "sorter/system_area_layout.h"

namespace zql::sorter::testing {

// AssembleArea fills this by position, as {ce, block, page, data, spare}, so reordering the fields
// or inserting one changes what those lists mean.
struct PageWrite {
  uint8_t ce = 0;
  uint32_t block = 0;  // the even block of the pair
  uint32_t page = 0;
  PageBytes data;      // 8192
  PageBytes spare;     // 1024
};

// The goodMap serves twice: each CE's allocator slice starts at ce * kAllocatorSlice2K within it,
// and the whole map is later cut into the two defect pages. With more CEs it must still reach the
// last CE's slice, because subspan does not check the offset.
struct AreaRequest {
  int ces = 1;
  int blocksPerCe = 4096;
  int pagesPerBlock = 128;
  int sectorsPerPage = 8;
  uint8_t deviceId = 0x68;
  std::vector<uint8_t> goodMap = std::vector<uint8_t>(16384, 0xFF);
  int blocksPerWindow = 32;  // W: Q = W / 4 data blocks a window
  std::vector<uint8_t> codeFile;
  InforPageInputs infor;
};

// rootA, rootB, rst and l1Pages run in parallel, indexed by window, and window k lives on CE k /
// 2. The pages stay in the order they were pushed: the L1 pages first, the error record last.
struct AssembledArea {
  std::vector<PageWrite> pages;
  uint32_t primaryBlock = 0, backupBlock = 0;
  uint32_t inforBlock = 0;
  std::vector<std::array<uint8_t, 6>> rootA, rootB;
  std::vector<std::vector<std::array<uint8_t, 2>>> rst;  // each window's entries
  std::vector<PageBytes> l1Pages;
  uint32_t maxLba = 0;
  int dataBlocks = 0;  // Q
  int typeBEntries = 0;
  FlashParamRecord record;
};

// The index of the first write of page `page` of `block` on `ce`, or -1.
inline int FindWrite(const AssembledArea& a, uint8_t ce, uint32_t block, uint32_t page) {
  // A linear search in push order, so if a page were written twice the earlier write would be the
  // one found.
  for (size_t i = 0; i < a.pages.size(); ++i)
    if (a.pages[i].ce == ce && a.pages[i].block == block && a.pages[i].page == page) return static_cast<int>(i);
  return -1;
}

// The allocator is stateful, so the order of the draws decides the addresses: system pairs, then
// the infor block, then for each window its roots, spares and RST entries. Moving a draw shifts
// those after it. Throws AllocatorError when a window has too few blocks or its type-B area is
// full.
inline AssembledArea AssembleArea(const AreaRequest& req) {
  AssembledArea out;
  const std::vector<uint8_t> slots = PageSlots(EngineClass::C9930_4K, false);
  AllocatorGeometry g;
  g.ceCount = req.ces;
  g.dieCount = 1;
  g.blocksPerCe = req.blocksPerCe;
  g.range0Start = 0;
  g.range0End = req.blocksPerCe;
  BlockAllocator alloc(AllocatorVersion::FourKTwoPlane, g);
  for (int ce = 0; ce < req.ces; ++ce)
    alloc.LoadCe(ce, std::span<const uint8_t>(req.goodMap).subspan(static_cast<size_t>(ce) * kAllocatorSlice2K));
  // Block 0 of CE 0 is claimed before the pair search below begins.
  alloc.Take(0, 0);

  // 0xFFFFFFFF means "not found yet". The first pair that can be taken becomes the primary and the
  // second the backup; after that the inner condition fails at once for the remaining start
  // points. Both may come from the same 64-block stretch.
  uint32_t primary = 0xFFFFFFFFu, backup = 0xFFFFFFFFu;
  for (uint32_t start : {0u, 128u, 256u, 512u, 1024u}) {
    for (uint32_t off = 0; off < 64 && backup == 0xFFFFFFFFu; off += 2) {
      uint32_t page = 0;
      if (!alloc.TakePair(0, static_cast<int>(start + off), &page)) continue;
      (primary == 0xFFFFFFFFu ? primary : backup) = page;
    }
  }
  // Page addresses step by 128 a block whatever pagesPerBlock says, so page 256 is block 2.
  out.primaryBlock = primary >> 7;
  out.backupBlock = backup >> 7;
  std::array<uint8_t, 6> inforEntry{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  alloc.get6Byte_TypeC(0, inforEntry.data(), kRangeFlag0);
  // The shift and mask keep bits 7 to 23 of the page address, the block number, and drop the CE
  // number above them.
  out.inforBlock = (EntryToPageAddress(inforEntry.data()) >> 7) & 0x1FFFF;

  const int windows = 2 * req.ces;
  const int q = req.blocksPerWindow / 4;
  out.dataBlocks = q;
  FlashParamRecord& rec = out.record;
  rec.windowCount = static_cast<uint8_t>(windows);
  rec.primaryBase = primary;
  rec.backupBase = backup;
  rec.blocksPerWindow = static_cast<uint16_t>(req.blocksPerWindow);
  rec.planesPerWindow = 4;
  rec.pagesPerBlock = static_cast<uint16_t>(req.pagesPerBlock);
  rec.inforEntry = inforEntry;
  rec.featureFlags = FeatureFlags(false, true, false);
  rec.pageSlots = slots;
  // Encoded once, before the loop, so the fields of rec have to be complete here; the L1 headers
  // of all windows carry these same bytes.
  const auto recordBytes = EncodeFlashParamRecord(rec);

  for (int k = 0; k < windows; ++k) {
    const int ce = k / 2;
    std::array<uint8_t, 6> a{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, b = a;
    alloc.get6Byte_TypeC(ce, a.data(), kRangeFlag0);
    alloc.get6Byte_TypeC(ce, b.data(), kRangeFlag0);
    out.rootA.push_back(a);
    out.rootB.push_back(b);
    int remain = alloc.CountRemaining(ce, kRangeFlag0);
    // The first window of a CE may count on only half of what is left, since the second draws from
    // the same pool. The second then counts everything remaining.
    if (k % 2 == 0) remain /= 2;
    if (q + 12 > remain) throw AllocatorError("not enought block for d-block + min_algorithm_need");
    const int r = remain - (q + 12);
    // x grows by one for each two blocks of surplus and stops at 5. For r from 1 to 12 this leaves
    // a spare of 1 or 2; beyond that the spare takes the rest.
    const int x = r >= 11 ? 5 : r >= 9 ? 4 : r >= 7 ? 3 : r >= 5 ? 2 : r >= 3 ? 1 : 0;
    const int spare = r <= 0 ? 0 : r - 2 * x;
    const int reserve = 3 + x;
    // The terms reduce to remain - 10, capped at 1024. With q = 8 and remain = 31: r = 11, x = 5,
    // spare = 1, reserve = 8, giving 1 + 8 + 22 - 10 = 21. The ten left out match the nine header
    // spares and the extra one drawn next.
    const int entries = std::min(spare + q + 2 * (reserve + 3) - 10, 1024);
    L1HeaderInputs h;
    h.ce = ce;
    h.reserveCount = reserve;
    h.entryCount = entries;
    h.spareCount = 0;
    for (auto& e : h.spareEntries) alloc.GetSpareEntry(ce, e.data(), kRangeFlag0);
    std::array<uint8_t, 8> extra{};
    alloc.GetSpareEntry(ce, extra.data(), kRangeFlag0);
    std::copy_n(extra.begin(), 6, h.extraSpare.begin());
    h.rootA = a;
    h.rootB = b;
    h.record = recordBytes;
    h.pageSlots = slots;
    std::vector<std::array<uint8_t, 2>> rst;
    std::vector<uint8_t> typeB(1024, 0xFF);
    int counter = 0;
    for (int i = 0; i < entries; ++i) {
      std::array<uint8_t, 2> e{};
      if (!alloc.Get2Byte(ce, e.data(), kRangeFlag0)) {
        // Type-B entries take 6 bytes and must not straddle a 256-byte boundary. After 42 of them
        // the counter is 252 (0xFC), so the last 4 bytes are skipped. A window therefore holds 4 *
        // 42 = 168; the next one moves the counter to 1024 and throws.
        if ((counter & 0xFF) == 0xFC) counter += 4;
        if (counter >= 1024) throw AllocatorError("not enought typeb");
        e = EncodeTypeBRef(counter);
        std::copy(alloc.TypeBScratch().begin(), alloc.TypeBScratch().end(), typeB.begin() + counter);
        counter += 6;
        ++out.typeBEntries;
      }
      rst.push_back(e);
    }
    const PageBytes l1 = BuildL1Page(BuildL1Header(h), typeB);
    // Only the block of root A receives the L1 page; root B is recorded in the tables but gets no
    // write here.
    const uint32_t l1Block = (EntryToPageAddress(a.data()) >> 7) & 0x1FFFF;
    out.pages.push_back({static_cast<uint8_t>(ce), l1Block, 0, l1, SpareMarks(kMarkL1)});
    out.l1Pages.push_back(l1);
    out.rst.push_back(std::move(rst));
  }

  ParameterPageInputs pp;
  pp.record = rec;
  pp.ceDeviceIds.assign(static_cast<size_t>(req.ces), req.deviceId);
  pp.rootA = out.rootA;
  pp.rootB = out.rootB;
  const PageBytes system = SpareMarks(kMarkSystem);
  // Slots are logical positions: the slot table turns them into page numbers, and both copies use
  // the same page in their own block.
  const auto toBoth = [&](int slot, const PageBytes& page, bool backupToo = true) {
    out.pages.push_back({0, out.primaryBlock, slots[static_cast<size_t>(slot)], page, system});
    if (backupToo) out.pages.push_back({0, out.backupBlock, slots[static_cast<size_t>(slot)], page, system});
  };
  out.pages.push_back({0, out.primaryBlock, 0, BuildParameterPage(pp), system});
  // The backup's parameter page names the backup itself as its primary base. pp.record is a copy,
  // so out.record keeps the real primary.
  pp.record.primaryBase = backup;
  out.pages.push_back({0, out.backupBlock, 0, BuildParameterPage(pp), system});
  for (int k = 0; k < windows; ++k) toBoth(kSlotFirstRst + k, BuildRstPage(out.rst[static_cast<size_t>(k)]));
  const auto code = BuildCodePages(req.codeFile);
  for (size_t i = 0; i < code.size(); ++i) toBoth(kSlotCode1 + static_cast<int>(i), code[i]);
  const auto defect = BuildDefectPages(req.goodMap);
  toBoth(kSlotDefect1, defect[0]);
  toBoth(kSlotDefect2, defect[1]);

  InforPageInputs infor = req.infor;
  // One CE with 32 blocks a window gives 32 * 2048 - 64 = 65472.
  const uint32_t cap = static_cast<uint32_t>(req.ces) * static_cast<uint32_t>(req.blocksPerWindow) * 2048u - 64u;
  infor.maxLba = cap;
  infor.lun0Sectors = cap;
  out.maxLba = InforMaxLba(cap);
  out.pages.push_back({0, out.inforBlock, 0, BuildInforPage(infor), SpareMarks(kMarkInfor)});
  ErrorRecordInputs er;
  er.version = "1.0";
  er.timestamp = "2026-01-02 08:30:00";
  er.resultText = "Low Level Format DONE";
  er.settingFile = "[CurrentSetting]\r\nSecurePassword=abc\r\n";
  // Unlike the other slot pages, this one goes to the primary block alone and carries the infor
  // mark in its spare.
  out.pages.push_back({0, out.primaryBlock, slots[kSlotErrorRecord], BuildErrorRecord(er), SpareMarks(kMarkInfor)});
  return out;
}

}  // namespace zql::sorter::testing
