// A block's first page as the older disk answers it (data, then spare), judged by the test
// tool's scan: a block is never both kept for erasing and thrown out, and only a thrown-out block
// is marked bad.
#include <algorithm>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mptest/commands.h"
#include "mptest/port_worker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> page(zql::mptest::kPageBytes, 0xFF);
  std::copy_n(data, std::min(size, page.size()), page.begin());
  const zql::mptest::PageClass c = zql::mptest::ClassifyPage(page.data());
  if (c.bad && c.erase) __builtin_trap();
  if (c.markBad && !c.bad) __builtin_trap();
  return 0;
}
