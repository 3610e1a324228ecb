// What the W.Table firmwares share once their own decoder has read a system area: the host's
// data path through the mapped units into NAND pages, the placement records that let a re-plug
// find a moved logical block, and the small pieces of flash bookkeeping every generation's
// decoder leans on. Each generation keeps its decoder of its own layout and the bytes of its own
// page record; only the mechanics live here. Private to flashsim/.
#pragma once
#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "flashsim/firmware.h"

namespace zql::flashsim {

constexpr uint16_t kNoBlock16 = 0xFFFF;
constexpr uint32_t kNoBlock = 0xFFFFFFFF;

// What one logical block lives in: one block, on a byte-interleaved bus a pair (a block of an
// even CE and one of the next CE), or on the plane-group controllers four blocks in slots a to d
// (a full group's planes 0 to 3; a relinked unit's slot may hold a block of another plane).
struct Unit {
  uint32_t a = kNoBlock;
  uint32_t b = kNoBlock;
  uint32_t c = kNoBlock;
  uint32_t d = kNoBlock;
  bool valid() const { return a != kNoBlock; }
  std::array<uint32_t, 4> Blocks() const { return {a, b, c, d}; }
  bool operator==(const Unit&) const = default;
};

// Whether the first page of a logical block's unit, neither erased nor carrying the firmware's
// own record, holds what the format writes there: the data-block tag of that logical block's
// place in its W.Table. `spare`: the unit's first page's spare as the data path joins it.
using FormatTagCheck = std::function<bool(std::span<const uint8_t> spare, uint32_t logical)>;

// What a decoder hands the data path.
struct SystemMap {
  uint32_t capacity = 0;
  std::vector<Unit> tables;  // by logical block
  std::vector<Unit> spares;  // the spare list, then the W.Tables' working blocks
  FormatTagCheck formatTag;  // none: any such page is taken for the format's
};

// Block numbers run through every CE's normal blocks, then through every CE's extended blocks.
struct ChipBlock {
  uint32_t ce;
  uint32_t block;  // within the CE's chip, its extended blocks after the normal ones
};
uint32_t NormalBlocks(const FlashPort& f);
uint32_t AllBlocks(const FlashPort& f);
ChipBlock At(const FlashPort& f, uint32_t block);

bool AllErased(std::span<const uint8_t> bytes);

// A page of a block as a decoder reads it (corrected): data, then spare, 0xFF where nothing was
// read. False where the block lies beyond the `total` the decoder addresses or the read fails.
bool ReadBlockPage(const FlashPort& f, uint32_t total, uint32_t block, uint32_t page, std::vector<uint8_t>& out);

// The blocks a decoder has given out, to the firmware's own tables or to data units, so that no
// block serves twice and none the flash maker marked bad holds data.
class BlockLedger {
 public:
  // `total`: the blocks the generation's decoder addresses.
  BlockLedger(const FlashPort& flash, uint32_t total) : f_(flash), total_(total) {}

  uint32_t Total() const { return total_; }
  bool InRange(uint32_t block, const std::string& what, std::string* why) const;
  bool FactoryBad(uint32_t block) const;
  // Kept by the firmware without a check (its boot block, its code).
  void MarkSystem(uint32_t block) { system_.insert(block); }
  // For the firmware's own tables: on the flash and in no data unit; where `refuseBad`, not
  // marked bad by the flash maker either.
  bool ClaimSystem(uint32_t block, const std::string& what, std::string* why, bool refuseBad);
  // A data unit's blocks (only the first on a single bus; all four of a plane unit): on the
  // flash, given out for nothing before, not marked bad by the flash maker.
  bool ClaimData(const Unit& u, bool pairs, const std::string& what, std::string* why);

 private:
  const FlashPort& f_;
  uint32_t total_;
  std::set<uint32_t> system_;
  std::set<uint32_t> used_;
};

// The flash type a controller reports for a CE's geometry (0: none of its types).
uint8_t FlashTypeOf(const NandGeometry& g);
// The flash parameters the firmware leaves in its RAM window at power-up for the tools to read.
void PutFlashParams(std::span<uint8_t> ram, uint32_t window, const FlashPort& flash);

// The blocks of the first `tables` W.Tables an information page lists from its start; false with
// `why` where it lists fewer than the boot record counts. (Where the list ends is the layout's.)
bool TakeTableBlocks(const uint8_t* infoPage, uint32_t tables, std::vector<uint32_t>& blocks, std::string* why);

// Checks W.Table `table`'s 512 entries against the `count` the boot record gives it: mapped
// within, unmapped beyond. Appends the mapped ones to `entries`; false with `why` otherwise.
constexpr uint32_t kTableEntries = 512;
bool TakeTableEntries(const uint8_t* page, uint32_t table, uint32_t count, std::vector<uint32_t>& entries,
                      std::string* why);

// The firmware's own record in the spare bytes of every page it programs: the logical block, the
// generation of its placement, and whether the page holds host data or only the placement. The
// kind changes from placement to data by clearing bits, so a single-level page that carries only
// the placement can take its data with a second partial program.
constexpr uint8_t kKindPlacement = 0xE0;
constexpr uint8_t kKindData = 0xC0;

struct PageRecord {
  uint32_t logical = 0;
  uint32_t generation = 0;
  uint8_t kind = 0;
};

// A generation's bytes of that record; `pairs`: the joined spare of a byte-interleaved pair.
struct PageRecordCodec {
  void (*put)(std::span<uint8_t> spare, bool pairs, const PageRecord& record);
  std::optional<PageRecord> (*get)(std::span<const uint8_t> spare, bool pairs);
};

struct DataPathLayout {
  std::vector<uint32_t> dataPages;  // the pages of a block that hold data, in order; empty: all
  // A unit whose first page is erased but which holds pages elsewhere carries only what the
  // format wrote (where a layout puts the format's pages beside the data pages).
  bool formatBesideFirstPage = false;
  // The units are plane units: a unit's page joins the same page of its four blocks, their data
  // in slot order, then their spares in slot order, so host sector i of it lies in slot i's block.
  bool planes = false;
};

// The running firmware on the units a decoder mapped; nullptr with `refusal` set when the first
// page of a mapped unit is neither erased, nor the firmware's record, nor the format's tag.
std::unique_ptr<Firmware> MakeTableFirmware(const FlashPort& flash, SystemMap map, const PageRecordCodec& records,
                                             DataPathLayout layout, std::string* refusal);

}  // namespace zql::flashsim
