// What the targets of every engine class's readers share: the class the dispatch picks for a chip
// code and bus, and each class's reader of the flash parameters and of the kept backup block, in
// the order a Format runs them.
#pragma once
#include <memory>

#include "drive/backup_tables.h"
#include "drive/block_scans.h"
#include "drive/flash_id.h"
#include "engines/c7x8x_single_bus.h"
#include "engines/c871_3x.h"
#include "engines/c871_4x5x.h"
#include "engines/c9916_base.h"
#include "engines/c9930_byte.h"
#include "engines/c9935_byte.h"
#include "engines/engine_class_table.h"
#include "fuzz/stream_disk.h"

namespace zql::fuzz {

// The engine a Format of a disk with this chip code and bus runs; nullptr when none does.
inline std::unique_ptr<engines::CEngine> EngineFor(uint8_t chipCode, bool interleaved, drive::DiskLink disk) {
  const engines::DispatchDecision d =
      engines::ChooseEngine(chipCode, interleaved ? drive::FlashBus::Interleaved : drive::FlashBus::Single);
  if (d.engineClass == engines::EngineClass::None) return nullptr;
  auto engine = engines::MakeEngine(d.engineClass, disk, engines::EngineSettings{});
  if (engine) engine->chipCode = chipCode;
  return engine;
}

// The engine the dispatch picks for byte 0 of an input (the chip code) and bit 0 of byte 1 (the
// bus), with the rest of the input as what the disk answers; nullptr for an input too short for
// that or a chip code and bus no engine formats.
inline std::unique_ptr<engines::CEngine> EngineForInput(const uint8_t* data, size_t size) {
  StreamDisk& disk = TheStreamDisk();
  // Objects made before the input is played read from an empty stream, never from what is left
  // of the last input.
  disk.stream = {};
  if (size < 2) return nullptr;
  auto engine = EngineFor(data[0], data[1] & 1, disk.Link());
  if (engine) disk.stream = {data + 2, size - 2};
  return engine;
}

// The identification and the flash parameters: the 0xA and 0xB engines' flash information, the
// others' identification block and controller RAM.
inline int ReadFlashParameters(engines::CEngine& engine) {
  if (auto* b = dynamic_cast<engines::C9930Byte*>(&engine)) return b->ReadFlashInfo();
  if (auto* a = dynamic_cast<engines::C9935Byte*>(&engine)) return a->ReadFlashInfo();
  if (!engine.GetFlashInfo()) return 0;
  return engine.LoadFlashParams();
}

// The classes that keep their backup as a pair of blocks on two lanes.
inline bool KeepsPairedBackup(std::string_view objectName) {
  using enum engines::EngineClass;
  for (engines::EngineClass c : {C9916ParallelByte, C9915ParallelByte, C992mP, C9933Bp, C9934ParallelByte, C9913AP}) {
    if (objectName == engines::EngineClassName(c)) return true;
  }
  return false;
}

// The class's reader of the backup block an earlier Format kept.
inline int LoadKeptBackup(engines::CEngine& engine) {
  engine.backupBlockAddress = drive::kNoAddress;
  if (auto* a = dynamic_cast<engines::C9935Byte*>(&engine)) return a->LoadBackupBlock();
  if (dynamic_cast<engines::C871Engine4x5x*>(&engine)) return drive::LoadBackupAddress(engine);
  if (KeepsPairedBackup(engine.objectName)) return drive::LoadBackupBlockPaired(engine);
  return drive::LoadBackupBlock(engine);
}

}  // namespace zql::fuzz
