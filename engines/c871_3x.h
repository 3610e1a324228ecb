// The engine of chip codes 0x32 and 0x33, the oldest controllers of the family: flash parameters
// from their own RAM window, an exact block test, and a Format that leaves the older, simpler
// system area of system_area_3x.h (one boot block that also carries the spare list, an info block
// and W.Tables of single blocks).
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "engines/engine_family.h"
#include "engines/system_area_3x.h"

namespace zql::engines {

inline constexpr uint16_t kParamsRam3x = 0x4000;
inline constexpr uint32_t kUnitsPerBlock3x = 256;  // address units (sectors) of a block

// The block source of the builder: side 0 the lowest good block, side 1 the highest; the two
// cursors close in on each other and a side gives none once they have met. Every draw leaves the
// bitmap and lowers the good count.
class SideAllocator3x {
 public:
  SideAllocator3x(std::span<uint8_t> goodMap, int& goodCount, uint32_t totalBlocks);
  uint16_t Take(int side);  // kNoBlock3x when none is left

 private:
  uint16_t TakeBit(uint32_t byte, uint32_t bit);
  std::span<uint8_t> map_;
  int& goodCount_;
  uint32_t bottom_ = 0;  // byte index, side 0
  uint32_t top_ = 0;     // byte index, side 1
  bool empty_ = false;
};
inline constexpr uint16_t kNoBlock3x = 0xFFFF;

class C871_3X : public CEngine {
 public:
  C871_3X(drive::DiskLink disk, const EngineSettings& s);
  int Format() override;
  int LoadFlashParams() override;
  // The pattern written over the block in steps of 32 sectors and read back exactly.
  int TestBlock(uint32_t address) override;
  // 1 when every system page is on the flash; else 0 with result code 25 and its line logged.
  int BuildSystemArea();

  // The flash parameters of the RAM window and what the build left, for the CIS and for tests.
  Geometry3x geometry;
  uint8_t ramByte16 = 0;
  uint8_t ramCeCountByte = 0;
  Budget3x budget;
  uint16_t infoBlock = kNoBlock3x;
  uint16_t blockF = kNoBlock3x, blockG = kNoBlock3x, blockH = kNoBlock3x, blockL = kNoBlock3x, blockM = kNoBlock3x;
  std::vector<uint16_t> tableBlocks;
  std::vector<uint16_t> spareBlocks;

 private:
  // The steps of Format.
  bool CheckProtect();
  bool TestController();
  bool IdentifyFlash();
  void FindBadBlocks();
  bool CheckScanResult();
  // The steps of the build.
  bool DrawSystemBlocks(SideAllocator3x& a);
  bool BuildWTable(SideAllocator3x& a, uint32_t table, uint32_t blocks);
  bool WriteInfoPage();
  bool WriteSysbootPage();
  bool WriteSpareList(SideAllocator3x& a);

  uint32_t UnitAddress(uint16_t block) const { return uint32_t{block} * kUnitsPerBlock3x; }
  bool WriteSystemPage(uint16_t block, uint32_t unitOffset, const Page3x& page);
  bool Fail(const char* line);
};

}  // namespace zql::engines
