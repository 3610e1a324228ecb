// The engines of the small-page controllers that map logical blocks onto plane groups: C871_4X
// (chip codes 0x41-0x43) and C871_5X (0x51, 0x53, 0x54). Both scan the flash, keep the backup
// block, group the planes (engines/plane_groups_4x5x.h) and build a system area of W.Tables, an
// info page, a relink header, the SYSBOOT record and list pages out of what the grouping left.
//
// Unlike the controllers they were written for, these builders check every system page they
// write: a system area that is not on the flash would only show up later as a disk that does not
// come up, or worse, one that maps blocks nobody reserved.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engines/engine_class_table.h"
#include "engines/engine_family.h"
#include "engines/plane_groups_4x5x.h"
#include "engines/system_area_4x5x.h"

namespace zql::engines {

inline constexpr uint16_t kParamsRam4x = 0x4000;
inline constexpr uint16_t kParamsRam5x = 0x2000;
inline constexpr size_t kCeMapBytes4x = 32;
inline constexpr size_t kRamKept5xFirst = 320;
inline constexpr uint32_t kFatCandidates5x = 17;

// The Format and system-area build both classes share; what differs is decided by the class at
// each step.
class C871Engine4x5x : public CEngine {
 public:
  C871Engine4x5x(drive::DiskLink disk, const EngineSettings& s, EngineClass engineClass);
  int Format() override;
  int LoadFlashParams() override;
  int TestBlock(uint32_t address) override;
  // Groups the planes of the good blocks, then writes the system area; 0 with result code 25 (and
  // a log line) when a system page could not be written or the blocks ran out.
  int BuildSystemArea();

  const EngineClass engineClass;
  // The flash parameters of the controller RAM.
  uint8_t flashType = 0;
  uint8_t ramCeCountByte = 0;  // byte 17 (C871_5X: byte 401)
  uint8_t ramByte16 = 0;       // byte 16 (C871_5X: the mode byte, 400)
  std::array<uint8_t, kCeMapBytes4x> ceMap{};
  uint32_t unitsPerBlock = 0;  // page addresses per block
  bool halfSizeBlocks = false;
  int makerChips = 0;          // C871_5X: the rows of the known makers
  uint8_t id0Mode = 0;         // C871_5X

  // What the build left, for the card information and for tests.
  std::optional<PlaneGrouping> grouping;
  Budget4x5x budget;
  std::vector<uint32_t> tableAddresses;  // page addresses of the W.Table blocks
  uint32_t spareAddress = 0;             // C871_4X: the W.Table spare block
  uint32_t infoAddress = 0;
  std::array<uint32_t, 5> listBlocks{};  // O, T, U, V, W (C871_5X: P1..P4 and 0)
  uint32_t eAddress = 0;
  std::optional<uint32_t> continuation;  // the block the list pages continue in
  std::array<uint16_t, kFatCandidates5x> fatCandidates{};
  uint16_t fatTableGroup = 0;
  std::vector<uint32_t> freeUnits;  // the units left on the stack, from its bottom
  std::vector<uint32_t> freeAddresses;
  uint16_t fullListed = 0;  // the full groups the list pages carry

 private:
  bool Is5x() const { return engineClass == EngineClass::C871_5X; }
  GroupingClass Grouping() const { return Is5x() ? GroupingClass::C871_5X : GroupingClass::C871_4X; }
  uint32_t PageOf(uint32_t block, uint32_t page) const { return block * unitsPerBlock + page; }
  void ScanFlash();

  // The steps of the build.
  bool TakeBudget();
  bool WriteWTables();
  bool WriteWTable(uint32_t table, uint32_t entries, uint32_t quota);
  bool FillWTableEntry(uint32_t table, uint32_t index, bool fromGetter, std::vector<uint16_t>& entries,
                       std::vector<RelinkEntry>& slots);
  std::optional<uint16_t> Reference(const RelinkPick& pick, std::vector<RelinkEntry>& slots);
  std::optional<uint32_t> FirstBlockOf(const RelinkPick& pick);
  bool WriteInfoPage();
  bool TakeFatGroups();
  bool TakeListBlocks();
  bool WriteRelinkHeader();
  bool WriteFatPages();
  bool WriteSysboot();
  bool WriteListPages();

  std::optional<RelinkPick> NextPick();
  bool Pop(uint32_t& address);
  bool WriteSystemPage(uint32_t pageAddress, const SmallPage& page, std::string_view failLine);
  bool Fail(std::string_view line);
};

class C871_4X : public C871Engine4x5x {
 public:
  C871_4X(drive::DiskLink disk, const EngineSettings& s) : C871Engine4x5x(disk, s, EngineClass::C871_4X) {}
};

class C871_5X : public C871Engine4x5x {
 public:
  C871_5X(drive::DiskLink disk, const EngineSettings& s) : C871Engine4x5x(disk, s, EngineClass::C871_5X) {}
};

}  // namespace zql::engines
