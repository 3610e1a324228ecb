// The emulated controller's reader of the blocks it retired in earlier runs (grown_bad.txt). The
// first byte gives the CE count, the next two the blocks per CE; the rest is the file.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>

#include "flashsim/grown_bad.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "grown-bad file: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t ces = 1 + data[0] % 8;
  const uint32_t blocks = 1 + (uint32_t{data[1]} << 8 | data[2]);
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (const zql::flashsim::BlockRef& b : zql::flashsim::ParseGrownBad(text, ces, blocks)) {
    Require(b.ce < ces && b.block < blocks, "a block outside the flash");
    Require(seen.insert({b.ce, b.block}).second, "a block twice");
  }
  return 0;
}
