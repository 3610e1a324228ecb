// The 0xB0-0xB8 controller's decoder of the sorting tool's type-2 window layout: what it reads from its
// flash at power-up. One byte chooses one or two CEs; the rest writes 8 KB pages as the tool's
// page command does, each as CE (1 byte), block (2 bytes, high first), page (1 byte), spare
// mark (1 byte), then segments of the page's data: offset (2 bytes), length (2 bytes) and the
// bytes, until a length of 0. Then the firmware boots; where it comes up, the first and the last
// sectors are read and one written.
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "flashsim/firmware.h"
#include "flashsim/firmware_sorting.h"
#include "flashsim/nand.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/scratch_nand.h"

using namespace zql::flashsim;

namespace {

constexpr uint32_t kPageBytes = 8192;

struct FlashPage {
  uint8_t mark = 0xFF;
  std::vector<uint8_t> data = std::vector<uint8_t>(kPageBytes, 0xFF);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  NandGeometry g;
  g.pageSize = kPageBytes;
  g.pagesPerBlock = 128;
  g.blocks = 2084;
  const uint32_t ces = 1 + (data[0] & 1);

  zql::fuzz::ByteReader in{data + 1, size - 1};
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, FlashPage> pages;
  for (;;) {
    const uint8_t* head = nullptr;
    if (!in.Take(5, &head)) break;
    const uint32_t ce = head[0] % ces;
    const uint32_t block = (uint32_t{head[1]} << 8 | head[2]) % g.blocks;
    const uint32_t page = head[3] % g.pagesPerBlock;
    FlashPage& p = pages[{ce, block, page}];
    p.mark = head[4];
    for (;;) {
      const uint8_t* seg = nullptr;
      if (!in.Take(4, &seg)) break;
      const size_t offset = (size_t{seg[0]} << 8 | seg[1]) % kPageBytes;
      const size_t length = std::min<size_t>(size_t{seg[2]} << 8 | seg[3], kPageBytes - offset);
      if (length == 0) break;
      const uint8_t* bytes = nullptr;
      if (!in.Take(length, &bytes)) break;
      std::copy_n(bytes, length, p.data.begin() + static_cast<std::ptrdiff_t>(offset));
    }
  }

  std::vector<std::unique_ptr<NandChip>> chips = zql::fuzz::OpenScratchChips(g, ces, "sorting-t2-ce");
  if (chips.empty()) return 0;
  std::vector<uint8_t> raw(g.PageStride());
  for (const auto& [at, p] : pages) {
    const auto [ce, block, page] = at;
    std::fill(raw.begin(), raw.end(), 0xFF);
    std::copy(p.data.begin(), p.data.end(), raw.begin());
    raw[g.pageSize] = p.mark;
    chips[ce]->ProgramPage(block * g.pagesPerBlock + page, raw);
  }

  FlashPort port;
  port.chip = 0xB1;
  port.ces = ces;
  port.geometry = g;
  port.chipAt = [&](uint32_t ce) -> NandChip& { return *chips.at(ce); };
  port.note = [](const std::string&) {};
  BootOutcome out = BootType2Area(port);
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
