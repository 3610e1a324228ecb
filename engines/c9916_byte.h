// The engine of chip codes 0x90-0x95 with one flash on an 8-bit bus.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engines/c9916_base.h"

namespace zql::engines {

class C9916Byte : public C9916Base {
 public:
  C9916Byte(drive::DiskLink disk, const EngineSettings& s) : C9916Base(disk, s, EngineClassName(EngineClass::C9916Byte)) {}
  int Format() override;

  void TestAllBlocks();
  int TestBlockPattern(uint32_t address);
  // 1 when written; 0 (result 7) when no block is left for it.
  int WriteBackupBlock();
  int BuildSystemArea();
  uint16_t AllocBlock(int side);
  std::array<uint16_t, 2> GetBlockPair();
  uint16_t WriteWinInfo(uint32_t table, uint32_t count);

 protected:
  // For the engines that build on this one's allocation.
  C9916Byte(drive::DiskLink disk, const EngineSettings& s, std::string_view name) : C9916Base(disk, s, name) {}
  // Brings the two blocks of a W.Table pair into the relation the controller needs; false when
  // no block is left for it.
  virtual bool MatchTablePair(uint16_t& a, uint16_t& b);
  std::optional<std::array<uint16_t, 2>> TakeSecondMapPair();
  uint16_t TakeBlock(uint32_t block);
  void TakeSpareBlocks(std::vector<uint16_t>& spares, size_t wanted);
  void PairMultiPlaneBlocks(uint32_t total);

  // The result code and its text in the result slot, and the line end: the Format ends there (0).
  int FailFormat(uint8_t code, std::string_view text);

 private:
  // The steps of the Format, in the order it takes them.
  bool CheckDiskAndFlash();
  void ScanForBadBlocks();
  bool CheckScanResult();
  bool BuildSystemAreaOrErase();
  // The steps of the system area, in the order the build takes them.
  void StartBlockCursors();
  bool PlaceBootBlock(uint32_t total);
  uint16_t WalkZones(uint32_t& cursor, bool cursorA, uint32_t zoneBytes, uint32_t extendedBytes);
  uint16_t TakeFromHalfZone(uint32_t zone, bool high);
  uint16_t TakeLowestIn(uint32_t fromByte, uint32_t endByte);
};

}  // namespace zql::engines
