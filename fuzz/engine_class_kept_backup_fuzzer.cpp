// Every engine class's reader of the backup block an earlier Format kept, as a Format runs it:
// the identification and flash parameters, then the card information that names the kept block
// and the good-block map behind it. Byte 0 is the chip code, byte 1 bit 0 the bus (interleaved);
// the class is the one the dispatch picks; the rest is what the disk answers, in the order the
// steps read it.
#include <cstdio>
#include <cstdlib>

#include "fuzz/engine_class_readers.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "kept backup block: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto engine = zql::fuzz::EngineForInput(data, size);
  if (!engine) return 0;
  if (!zql::fuzz::ReadFlashParameters(*engine)) return 0;
  if (!zql::fuzz::LoadKeptBackup(*engine)) return 0;
  // the scans and the system-area builds count and walk the good blocks of the map
  Require(engine->goodBlockCount >= 0, "a negative count of good blocks");
  Require(static_cast<uint64_t>(engine->goodBlockCount) <= zql::drive::kBlockMapBits,
          "more good blocks than the block map holds");
  return 0;
}
