// A controller-code file of the sorting tool's engines: any file is judged, and one that passes
// gives its three code pages.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "sorter/engine_frame.h"
#include "sorter/system_area_layout.h"

using namespace zql::sorter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = zql::fuzz::WriteScratch("MP_4K.BIN", zql::fuzz::AsText(data, size));
  const auto bytes = ReadCodeFileBytes(file);
  if (!bytes || bytes->size() != size) std::abort();
  if (CheckCodeFile(*bytes) != CodeFileCheck::Ok) return 0;
  const auto pages = BuildCodePages(*bytes);
  if (pages.size() != 3) std::abort();
  for (const auto& page : pages) {
    if (page.size() != kSortingPageData) std::abort();
  }
  return 0;
}
