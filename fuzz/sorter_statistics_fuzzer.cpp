// "FlashStatic9930.BIN": any file reads into whole tables and writes back at its one size.
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "sorter/statistics.h"

using namespace zql::sorter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = zql::fuzz::WriteScratch("FlashStatic9930.BIN", zql::fuzz::AsText(data, size));
  SortingStatistics stats = LoadStatistics(file);
  std::vector<uint8_t> bytes = stats.Encode();
  if (bytes.size() != kStatFileSize) std::abort();
  // What it read is what it writes back.
  size_t kept = std::min(size, kStatFileSize) / 4 * 4;
  if (kept && std::memcmp(bytes.data(), data, kept) != 0) std::abort();
  return 0;
}
