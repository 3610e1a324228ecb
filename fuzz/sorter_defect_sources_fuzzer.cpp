// The sorting tool's readers of what the controller answers before a format: the flash-ID rows
// of the geometry read, an earlier format's system blocks, the sorting board's table and test 3's
// error counts. Four bytes choose the geometry; every page and reply is the next piece of the
// rest of the input (zeros past its end), so the input is the flash as the readers see it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "fuzz/stream_disk.h"
#include "sorter/defect_sources.h"
#include "sorter/on_card_sorting.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "sorter defect sources: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zql::fuzz::StreamDisk& disk = zql::fuzz::TheStreamDisk();
  disk.stream = {};
  if (size < 4) return 0;
  using namespace zql::sorter;
  const EngineClass cls = data[0] & 1 ? EngineClass::C9930_4K : EngineClass::C9930Byte;
  auto makeEngine = [&] {
    auto e = std::make_unique<CSortingEngine>(cls, disk.Link(), ChipSettings{});
    e->ceCount = static_cast<uint8_t>(1 + (data[1] & 1));
    const auto blocks = static_cast<uint16_t>(64u << (data[1] >> 1 & 3));
    for (size_t c = 0; c < e->ceCount; ++c) e->blocksPerCe[c] = blocks;
    e->dieCount = 1 + (data[2] & 1);
    e->ranges = {0, blocks / e->dieCount, blocks / 2, blocks};
    e->range0Start = 0, e->range0End = blocks / 2, e->range1Start = blocks / 2, e->range1End = blocks;
    e->pagesPerBlock = static_cast<uint16_t>(data[2] & 2 ? 128 : 64);
    e->totalBlocks = e->goodBlocks = uint32_t{e->ceCount} * blocks;
    std::fill(e->goodMap.begin(), e->goodMap.end(), uint8_t{0xFF});
    return e;
  };
  const std::span<const uint8_t> flash(data + 4, size - 4);

  {
    auto e = makeEngine();
    disk.stream = flash;
    std::vector<uint8_t> block(512, 0);
    std::copy_n(flash.begin(), std::min<size_t>(flash.size(), block.size()), block.begin());
    GeometrySettings s;
    s.flashCount = data[3] & 3;
    if (DecodeFlashIdRows(*e, block.data(), s)) {
      Require(e->ceCount >= 1 && e->ceCount <= kSortingMaxCes, "a usable geometry without its CEs");
      Require(e->pagesPerBlock != 0 && e->blocksPerCe[0] != 0 && e->blocksPerCe[0] <= 16384,
              "a usable geometry of no or too many blocks");
    }
  }
  {
    auto e = makeEngine();
    disk.stream = flash;
    (void)FindBackupTable(*e);
    Require(e->goodMap.size() == kSortingMapBytes, "the map changed its size");
  }
  {
    auto e = makeEngine();
    disk.stream = flash;
    (void)FindSortingBoardTable(*e);
  }
  {
    auto e = makeEngine();
    disk.stream = flash;
    SortingRunSettings s;
    s.eccLimit = data[3] >> 2;
    OnCardSorting sorting(*e, s);
    sorting.order = TestOrder(*e);
    sorting.eccTable.assign(sorting.order.size() * e->pagesPerBlock, 0);
    std::array<uint8_t, kMaxTestPages> list{};
    const size_t pages = sorting.SelectTestPages(data[3] & 0x40 ? 2 : 0, 1 << (data[3] >> 4 & 3), 0,
                                                 PageClassOf(e->pagesPerBlock), list);
    sorting.pageList = list;
    uint32_t group = 1;
    while (group * 2 <= kTestCountsBytes / std::max<size_t>(pages, 1)) group *= 2;
    sorting.RunSortingTest3(0, 0, 0, group, pages);
    sorting.ConvertSortingDefectTable(cls == EngineClass::C9930_4K ? 0x800 : 0x400);
    Require(e->goodBlocks <= sorting.order.size(), "more good blocks than blocks");
  }
  return 0;
}
