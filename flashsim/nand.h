// One NAND flash chip (one CE) kept in a sparse file.
//
// The file holds every page's data followed by its spare bytes, pages in address order, each
// byte complemented: a hole reads 0x00 and so stands for an erased page (0xFF), an erase punches
// a hole, and pages that were never programmed take no room.
//
// Rules: programming only clears bits; erase sets the block to 0xFF; factory-bad blocks carry a
// 0x00 in spare byte 0 of pages 0 and 1 from the moment the file is made, and never erase; erase
// and program fail on chosen blocks and on blocks worn past their limit; raw reads of a
// programmed page show seeded bit flips, corrected reads hide up to the ECC strength.
//
// Not thread-safe: the owning disk serialises access.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>

#include "flashsim/flash_parts.h"

namespace zql::flashsim {

struct NandFaults {
  std::set<uint32_t> factoryBad;   // blocks of this CE
  std::set<uint32_t> eraseFail;
  std::set<uint32_t> programFail;
  uint32_t wearLimit = 0;          // successful erases a block takes; 0: no limit
  uint32_t bitFlips = 0;           // per 512 data bytes of a programmed page, on raw reads
  uint32_t eccBits = 4;            // corrected reads hide up to this many per 512 bytes
};

enum class NandStatus { Ok, Failed, Uncorrectable, OutOfRange };

// Why a block is bad, for what the controller's scan reports and for tests' ground truth. A block
// with several faults shows the first of this order.
enum class BlockFault { None, FactoryBad, EraseFails, ProgramFails, WornOut };

class NandChip {
 public:
  // Opens the chip's file, making it (full size, sparse, with the factory-bad marks) when absent.
  static std::unique_ptr<NandChip> Open(const std::filesystem::path& file, const NandGeometry& geometry,
                                        uint32_t ce, uint32_t seed, NandFaults faults, std::string* error);
  ~NandChip();
  NandChip(const NandChip&) = delete;
  NandChip& operator=(const NandChip&) = delete;

  const NandGeometry& geometry() const { return geometry_; }

  // `out` takes PageStride() bytes (data, then spare). An uncorrectable corrected read still
  // fills `out` with what the cells hold.
  NandStatus ReadPage(uint32_t page, std::span<uint8_t> out, bool corrected);
  // `bytes`: PageStride() bytes; each cell becomes old & new.
  NandStatus ProgramPage(uint32_t page, std::span<const uint8_t> bytes);
  NandStatus EraseBlock(uint32_t block);

  uint32_t EraseCount(uint32_t block) const;
  // What the controller's own scan knows of a block: marked bad by the flash maker, or gone bad
  // since (erase or program fails, worn out).
  BlockFault FaultOf(uint32_t block) const;
  bool IsFactoryBad(uint32_t block) const { return FaultOf(block) == BlockFault::FactoryBad; }
  bool IsGrownBad(uint32_t block) const;
  void SetBitFlips(uint32_t flips) { faults_.bitFlips = flips; }

 private:
  NandChip(int fd, const NandGeometry& geometry, uint32_t ce, uint32_t seed, NandFaults faults);
  bool ReadStored(uint32_t page, std::span<uint8_t> out);  // as flash bytes, holes as 0xFF
  bool WriteStored(uint32_t page, std::span<const uint8_t> flashBytes);
  bool Worn(uint32_t block) const;
  void InjectFlips(uint32_t page, std::span<uint8_t> bytes) const;

  int fd_;
  NandGeometry geometry_;
  uint32_t ce_;
  uint32_t seed_;
  NandFaults faults_;
  std::unordered_map<uint32_t, uint32_t> eraseCounts_;    // since the station was opened
  std::unordered_map<uint32_t, uint32_t> programCounts_;  // per page, since the station was opened
};

}  // namespace zql::flashsim
