// Every engine class's reader of the flash parameters, as a Format runs it. Byte 0 is the chip
// code and byte 1 the bus (bit 0: interleaved) and the extended-block switch (bit 1); the class is
// the one the dispatch picks for them; the rest is what the disk answers.
#include <cstdio>
#include <cstdlib>

#include "fuzz/engine_class_readers.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "flash parameters: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto engine = zql::fuzz::EngineForInput(data, size);
  if (!engine) return 0;
  engine->extendedBlocks = (data[1] >> 1) & 1;
  if (!zql::fuzz::ReadFlashParameters(*engine)) return 0;
  // the later steps index the CE table by the count the reader gave
  Require(engine->ceCount <= zql::drive::kMaxCes, "CE count outside the CE table");
  return 0;
}
