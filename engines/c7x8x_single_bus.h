// The engines of chip codes 0x70-0x8A and 0x75: the flash parameters all classes read from
// controller RAM, and one Format and system-area build for the single-bus classes and their
// byte-interleaved twins.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "drive/cis_record.h"
#include "engines/alloc_7x8x.h"
#include "engines/engine_class_table.h"
#include "engines/engine_family.h"
#include "engines/sizing_7x8x.h"
#include "engines/system_area_7x8x.h"

namespace zql::engines {

inline constexpr uint16_t kParamsRamHigh = 0xB000;  // C9915Byte, C9934Byte and twins
inline constexpr uint16_t kParamsRamLow = 0x3000;   // C992m, C9933B and twins
inline constexpr size_t kRamKeptFirst = 320;
inline constexpr size_t kRamKeptBytes = 32;

// The defect step of the single-bus engines of these generations: without TEST the scan; with it
// the erase of every block (TEST_ALLBLOCK) or the scan, a reset, the access mode and the block
// test of every block.
void ScanOrTestBlocks(drive::CChipDrive& drive, uint8_t accessMode);

// What the eight classes share: the flash parameters of the controller RAM window.
class C78Engine : public CEngine {
 public:
  C78Engine(drive::DiskLink disk, const EngineSettings& s, EngineClass engineClass);
  // 1 with the geometry of the flash type; 0 (logged when the type is unknown) leaves the
  // geometry of the flash identification in force.
  int LoadFlashParams() override;

  const EngineClass engineClass;
  uint8_t flashType = 0;
  uint8_t ramCeCountByte = 0;
  uint8_t ramByte400 = 0;
  std::array<uint8_t, kRamKeptBytes> ramKept{};
  uint16_t zoneSize = 0;
  uint16_t extendedPerZone = 0;
  uint32_t extendedTotal = 0;
  uint32_t slots = 0;  // the twins' CE slots

 protected:
  uint32_t BlockAddress(uint32_t block) const { return block * pagesPerBlock * kSectorsPerPage; }
  // The allocation geometry as the flash parameters and feature flags stand now.
  AllocGeometry Geometry() const;
  // One system page, 4 sectors with verify; a block of none is a failed write.
  bool WriteSystemPage(uint16_t block, uint32_t page, const PageBuffer& buffer);
};

// The Format and system-area build of the single-bus classes C9915Byte, C9934Byte, C9933B, C992m
// and C9913A and of their byte-interleaved twins; what differs between them is decided by the
// class at each step. A twin works on lane pairs: block n of an even CE slot (lane A) with block
// n + blocks per CE (lane B); of a system block only lane A is written, lane B stays unused.
class C78Format : public C78Engine {
 public:
  C78Format(drive::DiskLink disk, const EngineSettings& s, EngineClass engineClass);
  int Format() override;
  int TestBlock(uint32_t address) override;
  void TestBlockPair(uint32_t addressA, uint32_t addressB, uint8_t* failedA, uint8_t* failedB) override;
  int BuildSystemArea();
  // Builds and writes W.Table `table` of `blocks` blocks; returns its block (written or not).
  uint16_t WriteWinInfo(uint32_t table, uint32_t blocks);

  // What the build left, for the CIS and for tests.
  std::optional<BlockAllocator78> alloc;
  uint16_t infoBlock = kNoBlock78;
  uint16_t spareListBlock = kNoBlock78;
  std::vector<uint16_t> tableBlocks;
  uint32_t tableEntries = 0;  // the data blocks the W.Tables map
  drive::ExtraReservedBlocks extraReserved{};
  uint32_t capacitySectors = 0;
  PageMap pageMap{};

 private:
  // The family of a class, twin or not.
  bool Is9915() const { return engineClass == EngineClass::C9915Byte || engineClass == EngineClass::C9915ParallelByte; }
  bool Is9934() const { return engineClass == EngineClass::C9934Byte || engineClass == EngineClass::C9934ParallelByte; }
  bool Is9933() const { return engineClass == EngineClass::C9933B || engineClass == EngineClass::C9933Bp; }
  // C871_6X is of C992m's generation and takes its steps unless said otherwise.
  bool Is992() const {
    return engineClass == EngineClass::C992m || engineClass == EngineClass::C992mP || engineClass == EngineClass::C871_6X;
  }
  bool Is6x() const { return engineClass == EngineClass::C871_6X; }
  bool Is9913() const { return engineClass == EngineClass::C9913A || engineClass == EngineClass::C9913AP; }
  bool Twin() const;
  void ScanTwin();
  // A system block: a lane pair on a twin (lane A handed out), a side draw otherwise.
  uint16_t SystemBlock(int side);
  // Tags the data blocks of one W.Table (a failed tag is no failure).
  void TagDataBlocks(std::span<const uint16_t> entries, uint32_t filled);
  // C9915Byte and C9934Byte size their W.Tables by what is left and recount the capacity from
  // what they built; C9933B, C992m and C9913A make a fixed number of tables.
  bool TablesByWhatIsLeft() const { return !Is9933() && !Is992() && !Is9913(); }
  bool UsesPageMap() const { return Is9934() || Is9933(); }
  bool ZeroFill() const { return sa78::ZeroFilledPages(engineClass); }
  bool FailWrite(const char* line);

  // The steps of Format and of the system-area build, in their order.
  bool CheckDiskAndFlash78();
  void FindBadBlocks78();
  bool CheckScanResult78();
  struct SystemBlocks78 {
    std::array<uint16_t, sa78::kFatCandidates> fat{};
    uint16_t fatTable = kNoBlock78;
    std::array<uint16_t, 2> extendedAreaBlocks{kNoBlock78, kNoBlock78};
    std::vector<uint16_t> spares;
    bool globalDirc = false;
    std::vector<uint16_t> dirc;  // the global directory's blocks (chip code 0x88)
  };
  bool SizeCardForBuild(CardSizing& card);
  bool TakeBootBlock78(uint8_t& reservedTooHigh);
  SystemBlocks78 TakeSystemBlocks78();
  bool WriteWTables78(uint32_t dataBlocks);
  bool WriteInfoAndSpareList78(SystemBlocks78& blocks, const CardSizing& card, bool fixedSize);
  bool WriteFatPages78(const SystemBlocks78& blocks);
  sa78::SysbootRecord EncodeSysboot78(const CardSizing& card, const SystemBlocks78& blocks);
  bool WriteSysbootPages78(const sa78::SysbootRecord& record);
};

class C9915Byte : public C78Format {
 public:
  C9915Byte(drive::DiskLink disk, const EngineSettings& s) : C78Format(disk, s, EngineClass::C9915Byte) {}
};

class C9934Byte : public C78Format {
 public:
  C9934Byte(drive::DiskLink disk, const EngineSettings& s) : C78Format(disk, s, EngineClass::C9934Byte) {}
};

class C9933B : public C78Format {
 public:
  C9933B(drive::DiskLink disk, const EngineSettings& s) : C78Format(disk, s, EngineClass::C9933B) {}
};

class C992m : public C78Format {
 public:
  C992m(drive::DiskLink disk, const EngineSettings& s) : C78Format(disk, s, EngineClass::C992m) {}
};

class C9913A : public C78Format {
 public:
  C9913A(drive::DiskLink disk, const EngineSettings& s) : C78Format(disk, s, EngineClass::C9913A) {}
};

class C9915ParallelByte : public C78Format {
 public:
  C9915ParallelByte(drive::DiskLink disk, const EngineSettings& s) : C78Format(disk, s, EngineClass::C9915ParallelByte) {}
};

class C992mP : public C78Format {
 public:
  C992mP(drive::DiskLink disk, const EngineSettings& s) : C78Format(disk, s, EngineClass::C992mP) {}
};

class C9933Bp : public C78Format {
 public:
  C9933Bp(drive::DiskLink disk, const EngineSettings& s) : C78Format(disk, s, EngineClass::C9933Bp) {}
};

class C9934ParallelByte : public C78Format {
 public:
  C9934ParallelByte(drive::DiskLink disk, const EngineSettings& s) : C78Format(disk, s, EngineClass::C9934ParallelByte) {}
};

// Chip codes 0x60-0x62: C992m's flow and system area with constants of their own.
class C871_6X : public C78Format {
 public:
  C871_6X(drive::DiskLink disk, const EngineSettings& s) : C78Format(disk, s, EngineClass::C871_6X) {}
};

class C9913AP : public C78Format {
 public:
  C9913AP(drive::DiskLink disk, const EngineSettings& s) : C78Format(disk, s, EngineClass::C9913AP) {}
};

}  // namespace zql::engines
