// The engines' use of the backup block an earlier Format kept, as a Format takes it: the flash
// identification, the flash parameters out of controller RAM, the card information that names the
// kept block and the good-block map behind it, then the rewrite of that block, whose first page
// the engine reads back first. The first byte chooses the engine class and the chip code; the
// rest is what the disk answers, in the order the steps read it.
#include <cstdio>
#include <cstdlib>

#include "drive/backup_tables.h"
#include "drive/block_scans.h"
#include "engines/c9916_byte.h"
#include "engines/c9916_parallel_byte.h"
#include "engines/engine_class_table.h"
#include "fuzz/stream_disk.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "kept backup block: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zql::engines;
  namespace drive = zql::drive;
  zql::fuzz::StreamDisk& disk = zql::fuzz::TheStreamDisk();
  // Objects made before the input is played read the chip code from an empty stream, never from
  // what is left of the last input.
  disk.stream = {};
  if (size < 1) return 0;
  const bool parallel = data[0] & 1;
  std::unique_ptr<CEngine> made = MakeEngine(parallel ? EngineClass::C9916ParallelByte : EngineClass::C9916Byte,
                                             disk.Link(), EngineSettings{});
  auto& engine = static_cast<C9916Base&>(*made);
  engine.chipCode = static_cast<uint8_t>(0x90 + (data[0] >> 1) % 6);
  disk.stream = {data + 1, size - 1};

  // The Format's own order: a 2 KB-page flash identified, its parameters, the kept block or every
  // block good.
  if (!engine.GetFlashInfo() || engine.sectorsPerPage != static_cast<int>(kSectorsPerPage)) return 0;
  engine.LoadFlashParams();
  engine.backupBlockAddress = drive::kNoAddress;
  const int kept = parallel ? drive::LoadBackupBlockPaired(engine) : drive::LoadBackupBlock(engine);
  if (!kept) {
    engine.goodBlockMap.fill(0);
    for (uint32_t b = 0; b < engine.totalBlocks; ++b) drive::SetBlockBit(engine, b);
    engine.goodBlockCount = static_cast<int>(engine.totalBlocks);
  }
  const int written = parallel ? static_cast<C9916ParallelByte&>(engine).WriteBackupBlock()
                               : static_cast<C9916Byte&>(engine).WriteBackupBlock();
  if (!written || engine.pagesPerBlock == 0) return 0;

  // The backup block is a whole block of this flash: from a page inside a block its map pages
  // would run into the next block, which the engine counts as free.
  const uint32_t blockSectors = uint32_t{engine.pagesPerBlock} * kSectorsPerPage;
  const auto address = static_cast<uint32_t>(engine.backupBlockAddress);
  Require(engine.backupBlockAddress >= 0, "no backup block after it was written");
  Require(address % blockSectors == 0, "the backup block starts inside a block");
  Require(address / blockSectors < engine.totalBlocks, "the backup block lies beyond the flash");
  return 0;
}
