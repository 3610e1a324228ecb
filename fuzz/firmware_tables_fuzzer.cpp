// The emulated firmware's decoders of the system areas a format leaves, every family: what a
// controller reads from its flash at power-up. Four bytes choose the family and the flash; the
// rest programs pages, each as block (2 bytes, high first), page (1 byte), a data length (2
// bytes) and the data from the page's start, a spare length (1 byte) and the spare. Then the
// family boots; where it comes up, a read of the first and the last sectors runs the data path.
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "flashsim/firmware.h"
#include "flashsim/nand.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/scratch_nand.h"

using namespace zql::flashsim;

namespace {

// One chip code of each decoder and layout.
constexpr uint8_t kChips[] = {0x91, 0x93, 0xA2, 0xA6, 0xB1, 0x86, 0x81, 0x83, 0x72, 0x33, 0x32, 0x60, 0x41, 0x51, 0x22, 0x21};

using Input = zql::fuzz::ByteReader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t chip = kChips[data[0] % std::size(kChips)];
  const FirmwareFamily* family = FirmwareFamilyOf(chip);
  if (!family) return 0;
  const bool small = chip <= 0x2F || (chip >= 0x40 && chip <= 0x5F);  // the older generation too
  NandGeometry g;
  g.pageSize = small ? 512 : 2048u << (data[1] & 1);
  g.pagesPerBlock = small ? 64 : 64u << ((data[1] >> 1) & 1);
  g.blocks = 256u << std::min((data[2] >> 1) & 7, 4);  // 256 to 4096
  const uint32_t ces = 1 + (data[2] & 1);
  const bool interleaved = ces == 2 && (data[3] & 1) != 0;

  std::vector<std::unique_ptr<NandChip>> chips = zql::fuzz::OpenScratchChips(g, ces, "ce");
  if (chips.empty()) return 0;
  Input in{data + 4, size - 4};
  std::vector<uint8_t> page(g.PageStride());
  for (;;) {
    const uint8_t* head = nullptr;
    const uint8_t* bytes = nullptr;
    if (!in.Take(5, &head)) break;
    const uint32_t block = (uint32_t{head[0]} << 8 | head[1]) % (ces * g.blocks);
    const uint32_t p = head[2] % g.pagesPerBlock;
    const size_t dataLength = std::min<size_t>(uint32_t{head[3]} << 8 | head[4], g.pageSize);
    std::fill(page.begin(), page.end(), 0xFF);
    if (!in.Take(dataLength, &bytes)) break;
    std::copy_n(bytes, dataLength, page.begin());
    const uint8_t* spareLength = nullptr;
    if (!in.Take(1, &spareLength)) break;
    const size_t n = std::min<size_t>(*spareLength, g.SpareSize());
    if (!in.Take(n, &bytes)) break;
    std::copy_n(bytes, n, page.begin() + g.pageSize);
    chips[block / g.blocks]->ProgramPage((block % g.blocks) * g.pagesPerBlock + p, page);
  }

  FlashPort port;
  port.chip = chip;
  port.ces = ces;
  port.geometry = g;
  port.interleaved = interleaved;
  port.chipAt = [&](uint32_t ce) -> NandChip& { return *chips.at(ce); };
  port.note = [](const std::string&) {};
  std::array<uint8_t, 0x10000> ram{};
  family->powerUpRam(ram, port);
  BootOutcome out = family->boot(port);
  if (out.firmware && out.firmware->Capacity() > 0) {
    std::array<uint8_t, 512> sector{};
    uint64_t cost = 0;
    out.firmware->Read(0, 1, sector, cost);
    out.firmware->Read(out.firmware->Capacity() - 1, 1, sector, cost);
  }
  return 0;
}
