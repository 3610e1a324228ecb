// The engine of chip codes 0x90-0x95 with two flashes byte-interleaved on a 16-bit bus, whose
// blocks are used in pairs.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "engines/c9916_base.h"

namespace zql::engines {

class C9916ParallelByte : public C9916Base {
 public:
  C9916ParallelByte(drive::DiskLink disk, const EngineSettings& s) : C9916Base(disk, s, EngineClassName(EngineClass::C9916ParallelByte)) {}
  int Format() override;
  void TestBlockPair(uint32_t addressA, uint32_t addressB, uint8_t* failedA, uint8_t* failedB) override;

  void ScanAllBlockPairs8Bch();
  int WriteBackupBlock();
  int BuildSystemArea();

 private:
  // The steps of the Format, in the order it takes them.
  bool CheckDiskAndFlash();
  void ScanForBadPairs();
  bool CheckScanResult();
  // Too many bad blocks (result 7) and its line: the Format ends there (0).
  int FailTooManyBadBlocks();
  // The steps of the system area, in the order the build takes them.
  void PairFlashBlocks();
  void PairFlashBlocksIn(uint32_t first, uint32_t end, uint32_t stride);
  bool PlaceBootPair();
  void TakeSparePairs(std::vector<uint16_t>& spares, uint32_t wantedPairs);
  std::optional<uint16_t> WriteWTable(uint32_t count);
  void WriteTableStartPair(const std::array<uint16_t, 2>& pair, uint32_t entry);
  uint16_t AllocPairBlock();
  std::array<uint16_t, 2> NextInterleavedPair();
  std::optional<std::array<uint16_t, 2>> WalkPairsIn(uint32_t first, uint32_t end, uint32_t stride, uint32_t boundary);
  uint32_t pairCursor = 0;
  uint32_t walkA = 0;
  uint32_t walkB = 0;
  bool walkExtended = false;
};

}  // namespace zql::engines
