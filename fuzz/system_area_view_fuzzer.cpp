// The emulated firmware's search for its system area at power-on. Four bytes choose the chip
// code and the geometry; the rest is the first pages of the blocks, one after another (a block
// past the end of the input fails to read).
#include <algorithm>

#include "flashsim/system_area_view.h"
#include "fuzz/fuzz_support.h"

using namespace zql::flashsim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  SystemAreaFlash flash;
  flash.chip = static_cast<uint8_t>(0x8E + data[0] % 10);
  flash.ces = 1 + (data[1] & 3);
  flash.interleaved = (data[1] & 4) != 0;
  flash.geometry.pageSize = 512u << (data[2] & 3);
  flash.geometry.pagesPerBlock = 32u << ((data[2] >> 2) & 3);
  flash.geometry.blocks = 64u << ((data[2] >> 4) & 3);
  (void)data[3];  // kept for later choices; seeds stay valid
  std::span<const uint8_t> pages(data + 4, size - 4);
  const size_t stride = flash.geometry.PageStride();
  (void)ReadBootPage(pages, flash);
  (void)FindSystemArea(flash, [&](uint32_t block, std::span<uint8_t> out) {
    size_t at = static_cast<size_t>(block) * stride;
    if (at >= pages.size()) return false;
    std::fill(out.begin(), out.end(), 0xFF);
    size_t n = std::min(out.size(), pages.size() - at);
    std::copy_n(pages.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    return true;
  });
  return 0;
}
