// The engine of chip codes 0x90-0x95 with two flashes byte-interleaved on a 16-bit bus, whose
// blocks are used in pairs.
#pragma once
#include <array>
#include <cstdint>

#include "engines/c9916_base.h"

namespace zql::engines {

class C9916ParallelByte : public C9916Base {
 public:
  C9916ParallelByte(uint32_t handle, const EngineSettings& s) : C9916Base(handle, s, EngineClassName(EngineClass::C9916ParallelByte)) {}
  int Format() override;
  void TestBlockPair(uint32_t addressA, uint32_t addressB, uint8_t* failedA, uint8_t* failedB) override;

  void ScanAllBlockPairs8Bch();
  int WriteBackupBlock();
  int BuildSystemArea();

 private:
  uint16_t AllocPairBlock();
  std::array<uint16_t, 2> NextInterleavedPair();
  uint32_t pairCursor = 0;
  uint32_t walkA = 0;
  uint32_t walkB = 0;
  bool walkExtended = false;
};

}  // namespace zql::engines
