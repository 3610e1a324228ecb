// The input the fuzz targets of the 0xB0-0xB8 controller's layout decoders share: what the
// controller reads from its flash at power-up. One byte chooses one or two CEs; the rest writes
// pages as the tool's page command does, each as CE (1 byte), block (2 bytes, high first), page
// (1 byte), spare mark (1 byte), then segments of the page's data: offset (2 bytes), length
// (2 bytes) and the bytes, until a length of 0. Then the decoder boots; where it comes up, the
// first and the last sectors are read and one written.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "flashsim/firmware.h"
#include "flashsim/nand.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/scratch_nand.h"

namespace zql::fuzz {

struct SortingAreaShape {
  uint32_t pageBytes = 0;           // a page as the tool writes it
  flashsim::NandGeometry geometry;  // of each CE
  // A page the tool writes is the same page of an even block and its partner (the two planes of
  // 4 KB-page flash); else one page of one block.
  bool twoPlanes = false;
  const char* scratchName = "sorting-ce";
  flashsim::BootOutcome (*boot)(const flashsim::FlashPort&) = nullptr;
};

inline int RunSortingAreaInput(const uint8_t* data, size_t size, const SortingAreaShape& shape) {
  using namespace flashsim;
  struct Page {
    uint8_t mark = 0xFF;
    std::vector<uint8_t> data;
  };
  if (size < 1) return 0;
  const NandGeometry& g = shape.geometry;
  const uint32_t ces = 1 + (data[0] & 1);

  ByteReader in{data + 1, size - 1};
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, Page> pages;
  for (;;) {
    const uint8_t* head = nullptr;
    if (!in.Take(5, &head)) break;
    const uint32_t ce = head[0] % ces;
    uint32_t block = (uint32_t{head[1]} << 8 | head[2]) % g.blocks;
    if (shape.twoPlanes) block &= ~1u;
    const uint32_t page = head[3] % g.pagesPerBlock;
    Page& p = pages[{ce, block, page}];
    if (p.data.empty()) p.data.assign(shape.pageBytes, 0xFF);
    p.mark = head[4];
    for (;;) {
      const uint8_t* seg = nullptr;
      if (!in.Take(4, &seg)) break;
      const size_t offset = (size_t{seg[0]} << 8 | seg[1]) % shape.pageBytes;
      const size_t length = std::min<size_t>(size_t{seg[2]} << 8 | seg[3], shape.pageBytes - offset);
      if (length == 0) break;
      const uint8_t* bytes = nullptr;
      if (!in.Take(length, &bytes)) break;
      std::copy_n(bytes, length, p.data.begin() + static_cast<std::ptrdiff_t>(offset));
    }
  }

  std::vector<std::unique_ptr<NandChip>> chips = OpenScratchChips(g, ces, shape.scratchName);
  if (chips.empty()) return 0;
  std::vector<uint8_t> raw(g.PageStride());
  const uint32_t planes = shape.twoPlanes ? 2 : 1;
  for (const auto& [at, p] : pages) {
    const auto [ce, block, page] = at;
    for (uint32_t plane = 0; plane < planes; ++plane) {
      std::fill(raw.begin(), raw.end(), 0xFF);
      std::copy_n(p.data.begin() + plane * g.pageSize, g.pageSize, raw.begin());
      if (plane == 0) raw[g.pageSize] = p.mark;
      chips[ce]->ProgramPage((block + plane) * g.pagesPerBlock + page, raw);
    }
  }

  FlashPort port;
  port.chip = 0xB1;
  port.ces = ces;
  port.geometry = g;
  port.chipAt = [&](uint32_t ce) -> NandChip& { return *chips.at(ce); };
  port.note = [](const std::string&) {};
  BootOutcome out = shape.boot(port);
  if (out.firmware && out.firmware->Capacity() > 0) {
    std::array<uint8_t, 512> sector{};
    uint64_t cost = 0;
    out.firmware->Read(0, 1, sector, cost);
    out.firmware->Read(out.firmware->Capacity() - 1, 1, sector, cost);
    sector.fill(0x5A);
    out.firmware->Write(out.firmware->Capacity() - 1, 1, sector, cost);
  }
  return 0;
}

}  // namespace zql::fuzz
