// The engines' reader of the flash parameters: the identification block, then the page of
// controller RAM whose bytes give the flash type, the CE count and the mode. The first byte
// chooses the engine class and the chip code, the second the switches the identification sets
// (extended blocks, the larger geometry of one flash type); the rest is what the disk answers.
#include <cstdio>
#include <cstdlib>

#include "drive/block_scans.h"
#include "engines/c9916_base.h"
#include "engines/engine_class_table.h"
#include "fuzz/stream_disk.h"

namespace {

// The later steps of a Format index the block maps and the CE table by what the reader gave.
void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "flash parameters: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zql::engines;
  zql::fuzz::StreamDisk& disk = zql::fuzz::TheStreamDisk();
  // Objects made before the input is played read the chip code from an empty stream, never from
  // what is left of the last input.
  disk.stream = {};
  if (size < 2) return 0;
  const EngineClass engineClass = data[0] & 1 ? EngineClass::C9916ParallelByte : EngineClass::C9916Byte;
  std::unique_ptr<CEngine> made = MakeEngine(engineClass, disk.Link(), EngineSettings{});
  auto& engine = static_cast<C9916Base&>(*made);
  engine.chipCode = static_cast<uint8_t>(0x90 + (data[0] >> 1) % 6);
  engine.extendedBlocks = data[1] & 1;
  engine.toshiba1GbitAblFlag = (data[1] >> 1) & 1;
  disk.stream = {data + 2, size - 2};
  if (engine.LoadFlashParams() != 1) return 0;

  Require(engine.ceCount >= 1 && engine.ceCount <= zql::drive::kMaxCes, "CE count outside the CE table");
  Require(engine.pagesPerBlock != 0 && engine.zoneSize != 0, "no pages per block or zone size");
  uint32_t blocks = 0;
  for (uint32_t ce = 0; ce < engine.ceCount; ++ce) blocks += engine.blocksPerCe[ce];
  Require(engine.totalBlocks == blocks + engine.extendedTotal, "total blocks differ from the CEs' blocks");
  Require(engine.totalBlocks <= zql::drive::kBlockMapBits, "more blocks than the block map holds");
  Require(engine.goodBlockCount == static_cast<int>(engine.totalBlocks), "good blocks differ from the total");
  return 0;
}
