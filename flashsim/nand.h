// One NAND flash chip (one CE) kept in a sparse file.
//
// The file holds every page's data followed by its spare bytes, pages in address order, each
// byte complemented: a hole reads 0x00 and so stands for an erased page (0xFF), an erase punches
// a hole, and pages that were never programmed take no room.
//
// Rules: programming only clears bits; erase sets the block to 0xFF; factory-bad blocks carry a
// 0x00 in spare byte 0 of pages 0 and 1 from the moment the file is made, and their erase fails
// (or wipes block and mark, as the station chooses); erase and program fail on chosen blocks and
// on blocks worn past their limit; a page takes a limited number of partial programs between
// erases, and the pages of a multi-level block go in ascending order; raw reads of a programmed
// page show seeded bit flips.
//
// The controller's error-correcting code lives beside the flash file, in a sidecar of the same
// name ending ".ecc" (stored complemented and sparse as the flash file is): a slot per sector
// with the strength it was made with, a check of the sector and the BCH parity (bch_code.h) of
// the sector's 512 data and 16 spare bytes. Every program sets the slots of the sectors whose cells it changed from the
// cells it leaves; an erase clears them. Corrected reads decode every sector that has a slot
// against what the cells hold now, whoever changed them (a seeded flip, an edit of the file): up
// to the strength is corrected, more fails the read. A sector without a slot (erased, or
// programmed before the code existed) reads as its cells hold.
//
// Not thread-safe: the owning disk serialises access.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "flashsim/bch_code.h"
#include "flashsim/flash_parts.h"
#include "flashsim/station_config.h"

namespace zql::flashsim {

struct NandFaults {
  std::set<uint32_t> factoryBad;   // blocks of this CE
  std::set<uint32_t> eraseFail;
  std::set<uint32_t> programFail;
  std::set<uint32_t> stuckBit;     // bit 0 of data byte 0 of every page stays 1 whatever is programmed
  uint32_t wearLimit = 0;          // successful erases a block takes; 0: no limit
  uint32_t bitFlips = 0;           // most flips per 512 bytes (and their spare) of a programmed page
  uint32_t eccBits = 4;            // corrected reads hide up to this many per 512 bytes
  std::set<uint32_t> grownBad;     // blocks an erase or program failed on in an earlier run
  bool multiLevel = false;         // pages in ascending order, one program each
  NandRules rules = NandRules::Strict;
  FactoryBadErase factoryBadErase = FactoryBadErase::Refuses;
};

// Partial programs a page takes between two erases.
constexpr uint32_t kSingleLevelPrograms = 4;
constexpr uint32_t kMultiLevelPrograms = 1;

// Where a chip tells what it saw that a part would not allow (a NAND rule broken).
using NandNoteSink = std::function<void(const std::string&)>;
// Where a chip tells that a block has just gone bad (an erase or program failed on it).
using GrownBadSink = std::function<void(uint32_t block)>;

// A sector's slot in the ECC sidecar: the strength byte (0xFF: no code); a CRC-32 of the sector
// (high byte first) that a correction must match, so that more changed bits than the code
// corrects are not taken for fewer at other places; then the parity, 13 bits per corrected bit,
// room for the strongest code, the unused bytes 0xFF.
constexpr uint32_t kEccStrengthByte = 0;
constexpr uint32_t kEccCheckOffset = 1;
constexpr uint32_t kEccParityOffset = 5;
constexpr uint8_t kEccNoCode = 0xFF;
constexpr uint32_t kEccSlotBytes = kEccParityOffset + (BchCode::kMaxStrength * BchCode::kFieldBits + 7) / 8;
// What the code covers of a sector: its data and its spare bytes.
constexpr uint32_t kEccMessageBytes = kSectorSize + kSpareBytesPerSector;

// The slot (kEccSlotBytes) a program leaves for a sector whose data and spare (kEccMessageBytes)
// are `sector`, with a code of `strength` (0 to BchCode::kMaxStrength).
void MakeEccSlot(std::span<const uint8_t> sector, uint32_t strength, std::span<uint8_t> slot);

enum class NandStatus { Ok, Failed, Uncorrectable, OutOfRange };

// A bit per sector of a page, bit s for sector s.
using SectorMask = uint32_t;

// Why a block is bad, for what the controller's scan reports and for tests' ground truth. A block
// with several faults shows the first of this order.
enum class BlockFault { None, FactoryBad, EraseFails, ProgramFails, StuckBit, WornOut };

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
  // fills `out` with what the cells hold; `failed`, when given, takes the sectors beyond the ECC.
  NandStatus ReadPage(uint32_t page, std::span<uint8_t> out, bool corrected, SectorMask* failed = nullptr);
  // `bytes`: PageStride() bytes; each cell becomes old & new.
  NandStatus ProgramPage(uint32_t page, std::span<const uint8_t> bytes);
  NandStatus EraseBlock(uint32_t block);

  uint32_t EraseCount(uint32_t block) const;
  // The ground truth of a block, for tests: what the station made bad or how it has worn.
  BlockFault FaultOf(uint32_t block) const;
  // What a controller can know of a block: the maker's mark in spare byte 0 of its first two
  // pages, and the failures it met (an erase or program that failed, or the wear limit reached).
  bool IsFactoryBad(uint32_t block);
  bool IsGrownBad(uint32_t block) const;
  // A controller that found a block failing by its own check (a page read back unlike what it
  // programmed) retires it as it would after a failed erase or program.
  void Retire(uint32_t block) { MarkFailed(block); }
  void SetBitFlips(uint32_t flips) {
    faults_.bitFlips = flips;
    ++changes_;
  }
  // Grows with everything this chip does that can change what a later read gives: a program, an
  // erase, a block gone bad, another flip rate. Writes to its files from outside are not counted.
  uint64_t Changes() const { return changes_; }
  void SetNoteSink(NandNoteSink sink) { note_ = std::move(sink); }
  void SetGrownBadSink(GrownBadSink sink) { grownBadSink_ = std::move(sink); }
  // The ECC sidecar of a flash file.
  static std::filesystem::path EccFile(const std::filesystem::path& flashFile);
  // Whether a program of `page` now keeps the part's rules (nothing is noted).
  bool MayProgram(uint32_t page);
  // Whether the block holds no programmed page (the file keeps none of its bytes).
  bool BlockErased(uint32_t block) const;

 private:
  NandChip(int fd, int eccFd, const NandGeometry& geometry, uint32_t ce, uint32_t seed, NandFaults faults);
  bool ReadSlots(uint32_t page, std::span<uint8_t> slots);  // as the controller keeps them, holes as 0xFF
  bool WriteSlots(uint32_t page, std::span<const uint8_t> slots);
  // Corrects one sector (its data and spare gathered in `message`) against its slot; false when
  // the slot's code cannot place the changed bits.
  bool CorrectSector(std::span<uint8_t> message, std::span<const uint8_t> slot);
  const BchCode& CodeOf(uint32_t strength);
  void MarkFailed(uint32_t block);
  bool ReadStored(uint32_t page, std::span<uint8_t> out);  // as flash bytes, holes as 0xFF
  bool WriteStored(uint32_t page, std::span<const uint8_t> flashBytes);
  bool Worn(uint32_t block) const;
  // The flips of each sector of the page as its history gives them: how many, and where.
  uint32_t FlipsOf(uint32_t page, uint32_t sector) const;
  void InjectFlips(uint32_t page, uint32_t sector, std::span<uint8_t> bytes) const;
  // Whether this program of `page` keeps the part's rules; a note for every one it breaks.
  bool KeepsRules(uint32_t page, bool quiet = false);
  uint32_t HighestProgrammed(uint32_t block);

  int fd_;
  int eccFd_;
  NandGeometry geometry_;
  uint32_t ce_;
  uint32_t seed_;
  NandFaults faults_;
  std::unordered_map<uint32_t, uint32_t> eraseCounts_;    // since the station was opened
  std::unordered_map<uint32_t, uint32_t> programCounts_;  // per page, since the station was opened
  std::unordered_map<uint32_t, uint32_t> sinceErase_;     // per page: programs since its block's erase
  std::unordered_map<uint32_t, uint32_t> nextPage_;       // per block: above its highest programmed page
  std::set<uint32_t> failed_;                             // blocks an erase or program failed on
  NandNoteSink note_;
  GrownBadSink grownBadSink_;
  std::shared_ptr<const BchCode> codes_[BchCode::kMaxStrength + 1];  // by strength, made when first needed
  std::vector<uint8_t> slots_;  // the ECC slots of the page at hand
  // Pages pass through these, kept for the chip's life rather than made per page.
  std::vector<uint8_t> cells_;   // a page's cells being programmed, PageStride()
  std::vector<uint8_t> wanted_;  // what a program asks of them
  std::vector<uint8_t> probe_;   // a page read to find what a block holds, PageStride()
  std::vector<uint8_t> stored_;  // complemented bytes on their way to a file
  uint64_t changes_ = 0;
};

}  // namespace zql::flashsim
