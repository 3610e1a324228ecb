/*
 * Formats cards of two classes with one flow, in which Is5x() picks the RAM offsets, page encoders
 * and block roles. LoadFlashParams and ScanFlash settle the geometry and the good-block map;
 * BuildSystemArea then hands the map to a grouping object that exists just for the build. That
 * object gives out full groups, relink entries for W.Table positions without one, and single spare
 * blocks. The build takes blocks first and writes the pages that count or name them afterwards, so
 * moving a draw behind such a page would make its numbers wrong. A failed system page ends the
 * build with a result code and no CIS.
 */
#include "engines/c871_4x5x.h"

#include <algorithm>

#include "drive/backup_tables.h"
#include "drive/block_scans.h"
#include "drive/cis_record.h"
#include "engines/block_patterns.h"
#include "engines/c9916_detail.h"
#include "settings/result_codes.h"

namespace zql::engines {
namespace {

namespace rc = settings::rc;
using c9916_detail::MarkAllGood;
using c9916_detail::ScopeEnd;

// Where each class finds its flash parameters in the controller RAM (C871_4X: the window of
// C871_3X), and its table of flash types: blocks per CE from the first type on, doubling.
struct RamParams {
  uint16_t window;
  size_t mode;  // RAM byte 16 (C871_5X: the mode byte)
  size_t ceCount;
  size_t flashType;
  size_t ceMap;
  // Both ends are inclusive, and each type doubles the one before: kRam4x runs from 1,024 blocks
  // at type 4 to 16,384 at type 8, kRam5x from 512 at type 3 to 32,768 at type 9.
  uint8_t firstType, lastType;
  uint32_t blocksOfFirstType;
};
constexpr RamParams kRam4x{kParamsRam4x, kRam3xByte16, kRam3xCeCountByte, kRam3xFlashTypeByte, 256, 4, 8, 1024};
constexpr RamParams kRam5x{kParamsRam5x, kRamModeByte, kRamCeCountByte, kRamFlashTypeByte, kRamKept5xFirst, 3, 9, 512};

constexpr uint32_t kHalfSizeUnits = 32;
constexpr uint32_t kFullSizeUnits = 64;

constexpr uint8_t kMakerActrans = 0x7F;
constexpr size_t kRowMaker = 2;
constexpr size_t kRowDevice = 3;

// A W.Table entry is either the plain number of a full group or a relink reference with bit 15
// set. Slot n of the table's own relink entries is 0x8000 + n; index n of the merged list is
// 0x8030 + n, which starts right after the 48 local slots.
constexpr uint16_t kLocalSlotRef = 0x8000;
constexpr uint16_t kMergedRef = 0x8030;
// Relink references each W.Table carries beyond its data entries; they are passed to the encoder
// apart from them.
constexpr size_t kExtra4x = 2;
constexpr size_t kExtra5x = 4;
constexpr uint32_t kInfoPage = 1;
constexpr uint32_t kRelinkHeaderPage = 1;
constexpr uint32_t kFatPage = 0;
constexpr uint32_t kFatPagesWritten = 8;

constexpr std::string_view kNoBlockLine = "\t### Error: Not enough good block for system area.\r\n";
constexpr std::string_view kNoEntryLine = "\t### Error: Not enough blocks for W.Table.\r\n";
constexpr std::string_view kWTableLine = "\t### Error: Init WinInfo-block write failed.\r\n";
constexpr std::string_view kInfoLine = "### Error: Info-block write failed.\r\n";
constexpr std::string_view kRelinkHeaderLine = "\t### Error: Relink-block write failed.\r\n";
constexpr std::string_view kListLine = "\t### Error: List page write failed.\r\n";
constexpr std::string_view kFreeUnitLine = "### Error: Spare block write failed.\r\n";
constexpr std::string_view kListRoomLine = "\t### Error: No room for the list pages.\r\n";
constexpr std::string_view kSysbootLine = "\t### Error: SysBoot-block write failed.\r\n";
constexpr std::string_view kFatLine = "\t### Error: FAT-block write failed.\r\n";
constexpr std::string_view kFatTableLine = "\t### Error: FAT-Table write failed.\r\n";

// Blocks per CE of a flash type of the table, doubled for half-size blocks; 0 for a type the
// table does not know.
uint32_t BlocksOfType(const RamParams& r, uint8_t type, bool half) {
  if (type < r.firstType || type > r.lastType) return 0;
  // In kRam4x type 6 gives 1024 << 2 = 4,096 blocks, or 8,192 when the blocks are half size. The
  // range test above also keeps the shift count from going negative.
  return (r.blocksOfFirstType << (type - r.firstType)) * (half ? 2 : 1);
}

}  // namespace

C871Engine4x5x::C871Engine4x5x(drive::DiskLink disk, const EngineSettings& s, EngineClass c)
    : CEngine(disk, s, EngineClassName(c)), engineClass(c) {}

// ---- flash parameters and block test ----

int C871Engine4x5x::LoadFlashParams() {
  uint8_t ram[drive::kFlashIdBlockSize];
  if (Is5x()) {
    makerChips = CountMakerChips();
    uint8_t id[drive::kFlashIdBlockSize];
    // A failed read is passed over, as the ID bytes decide just the flag and the log line here;
    // the geometry comes from the RAM window below.
    if (ReadFlashIdBlock(id)) {
      const uint8_t maker = id[kRowMaker], device = id[kRowDevice];
      if (maker == drive::kMakerHynix || (maker == drive::kMakerSt && device == 0x76)) {
        stHynixFlag = 1;
        Log("\tFound Hynix/ST 512Mb Flash!!");
      } else if (maker == drive::kMakerSt && device == 0x79) {
        stHynixFlag = 1;
        Log("\tFound ST 1Gb Flash!!");
      } else if (maker == kMakerActrans && (device == 0x48 || device == 0x1F)) {
        Log("\tFound Actrans 512Mb Flash!!");
      }
    }
  }
  const RamParams& r = Is5x() ? kRam5x : kRam4x;
  if (!ReadControllerRam(r.window, ram)) return 0;
  ramByte16 = ram[r.mode];
  ramCeCountByte = ram[r.ceCount];
  flashType = ram[r.flashType] & kFlashTypeMask;
  std::copy_n(ram + r.ceMap, kCeMapBytes4x, ceMap.begin());
  halfSizeBlocks = UsesHalfSizeBlocks() != 0;
  // A result of 0 falls back on blocksPerCe[0], so the flash identification must have filled that
  // before this runs; Format calls GetFlashInfo first.
  uint32_t blocks = BlocksOfType(r, flashType, halfSizeBlocks);
  // Half the units go with twice the blocks, so a CE keeps its size: 4,096 * 64 and 8,192 * 32 are
  // both 262,144 units.
  unitsPerBlock = halfSizeBlocks ? kHalfSizeUnits : kFullSizeUnits;
  // A type of no table entry keeps the blocks per CE of the flash identification.
  if (blocks == 0) blocks = blocksPerCe[0];
  // The cap matters for type 9 of kRam5x with half-size blocks: 65,536 would turn into 0 in 16
  // bits, and 65,535 is passed instead.
  if (!TakeFlashTypeGeometry(static_cast<uint16_t>(std::min<uint32_t>(blocks, UINT16_MAX)),
                             static_cast<uint16_t>(unitsPerBlock), false, ramCeCountByte))
    return 0;
  totalBlocks = static_cast<uint32_t>(blocksPerCe[0]) * ceCount;
  goodBlockCount = static_cast<int>(totalBlocks);
  return 1;
}

int C871Engine4x5x::TestBlock(uint32_t address) {
  return SteppedPatternTestBlock(*this, address, unitsPerBlock,
                                 Is5x() ? SteppedReadBack::PageSlots : SteppedReadBack::HalfPages);
}

// ---- Format ----

void C871Engine4x5x::ScanFlash() {
  const auto& o = settings.preFormat;
  // The backup block of small pages is the one the card information names.
  if ((o.TEST && o.TEST_ALLBLOCK) || !drive::LoadBackupAddress(*this)) MarkAllGood(*this);
  if (o.TEST) {
    if (o.TEST_ALLBLOCK) {
      drive::EraseAllBlocksSmallPage(*this);
    } else {
      drive::ScanBlocks512(*this);
    }
    // The access mode is set again after the reset and before the block test touches the flash.
    ResetController();
    SetFlashAccessMode(kAccessMode871);
    // The block test counts from a full flash again, so whatever the scan or erase took off the
    // count is dropped.
    goodBlockCount = static_cast<int>(totalBlocks);
    drive::TestAllBlocksSmallPage(*this);
  } else {
    drive::ScanBlocks512(*this);
  }
}

int C871Engine4x5x::Format() {
  BeginFormat();
  ScopeEnd end{*this};
  if (Is5x()) id0Mode = settings.preFormat.ID0Mode;

  SetStatusText("Check Protect");
  if (CheckWriteProtect()) {
    if (!Is5x()) Log("Error: write-protected \r\n");
    resultCode = rc::kWriteProtect;
    return 0;
  }
  if (!RunAsicTest()) return 0;
  SetFlashAccessMode(kAccessMode871);
  if (Is5x()) SetStatusText("Get FLASH");
  // The parameters come from the controller RAM: a RAM that cannot be read leaves no geometry to
  // build on, as a flash that is not supported does.
  if (!GetFlashInfo() || !LoadFlashParams()) {
    if (EndedWithoutAnswer()) return 0;
    Log("Error: No supported Flash.\r\n");
    if (!Is5x()) Log("Error: No supported Flash(0x%02X).\r\n", chipCode);
    resultCode = rc::kNoFlash;
    return 0;
  }
  backupBlockAddress = drive::kNoAddress;
  ScanFlash();
  totalBlockCount = static_cast<int>(totalBlocks);
  badBlockCount = static_cast<int>(totalBlocks) - goodBlockCount;

  if (StopRequested()) {
    resultCode = rc::kTerminated;
    return 0;
  }
  if (EndedWithoutAnswer()) return 0;
  if (!drive::VerifyCeAddressing(*this, chipCode)) {
    if (EndedWithoutAnswer()) return 0;
    // The check leaves its own verdict (shorted, a failed write or read, stopped).
    if (!CeCheckFoundShortedCes()) {
      FailCeCheck();
      return 0;
    }
    // A code the CE check has already set is kept; the shorted code fills in when there is none.
    if (resultCode == 0) resultCode = rc::kCeShorted;
    return 0;
  }
  if (Is5x()) {
    Log("\tTotal good blocks after scan test : %0#8x/%0#8x\r\n", goodBlockCount, static_cast<int>(totalBlocks));
  } else {
    Log("\tTotal good blocks after SCAN: %d / %d\r\n", goodBlockCount, static_cast<int>(totalBlocks));
  }
  SetStatusText("Build FAT");
  // Fewer than three quarters good blocks end the Format: of 8,192 blocks 6,144 are enough and
  // 6,143 are not.
  if (uint64_t{static_cast<uint32_t>(std::max(goodBlockCount, 0))} * 4 < uint64_t{totalBlocks} * 3) {
    resultCode = rc::kTooManyBadBlocks;
    return 0;
  }

  drive::WriteBackupBlockSmallPage(*this);
  // The result is held so that the grouping is dropped after a failed build as well as after a
  // good one. The CIS is written only when the system area is complete.
  const int built = BuildSystemArea();
  grouping.reset();
  if (!built) return 0;

  return WriteCisBetweenResets() ? 1 : 0;
}

// ---- the system area ----

bool C871Engine4x5x::Fail(std::string_view line) {
  LogText(line);
  resultCode = rc::kPreformat;
  return false;
}

bool C871Engine4x5x::WriteSystemPage(uint32_t pageAddress, const SmallPage& page, std::string_view failLine) {
  if (WriteHalfPage(pageAddress, page.data(), false)) return true;
  return Fail(failLine);
}

// A block that is not there ends the build: no address is made up for it.
bool C871Engine4x5x::Pop(uint32_t& address) {
  const std::optional<uint32_t> popped = grouping->PopSpareBlock();
  if (!popped) return Fail(kNoBlockLine);
  address = *popped;
  return true;
}

std::optional<RelinkPick> C871Engine4x5x::NextPick() {
  std::optional<RelinkPick> pick = grouping->NextRelinkPick();
  if (!pick) {
    // C871_5X's getter ends in TakeFullGroup.
    if (Is5x()) LogText(kNoFullGroupMessage);
    Fail(kNoEntryLine);
  }
  return pick;
}

int C871Engine4x5x::BuildSystemArea() {
  grouping.emplace(Grouping(), GroupingGeometry{totalBlocks, unitsPerBlock, blocksPerCe[0]});
  uint8_t id[drive::kFlashIdBlockSize];
  std::fill(std::begin(id), std::end(id), kErasedByte);
  if (!ReadFlashIdBlock(id)) {
    if (EndedWithoutAnswer()) return 0;
    return Fail(kNoBlockLine);
  }
  // Everything after this draws from the groups made here, and the boot and K blocks are set aside
  // by it, so both are checked before the first draw.
  grouping->Run(goodBlockMap, id);
  if (!grouping->BootBlock() || !grouping->KBlock()) return Fail(kNoBlockLine);
  bootBlock = static_cast<uint16_t>(*grouping->BootBlock());
  secondSystemBlock = static_cast<uint16_t>(*grouping->KBlock());

  if (!TakeBudget()) return 0;
  // Drawn ahead of the tables because each C871_4X table stores this address in its pages.
  if (!Is5x() && !Pop(spareAddress)) return 0;
  if (!WriteWTables()) return 0;
  // The entries no table took follow the referenced ones; no later pop breaks them up.
  grouping->AppendUntakenEntries();
  if (!Pop(infoAddress) || !WriteInfoPage()) return 0;
  if (Is5x() && !TakeFatGroups()) return 0;
  if (!TakeListBlocks()) return 0;
  // TakeListBlocks made the last pops, so the free units are final here. Both the relink header
  // and the list pages use this one snapshot. An address is the unit times the block size: unit 10
  // is 640 with 64 units a block and 320 with 32.
  freeUnits = grouping->TakeFreeUnits();
  freeAddresses.clear();
  for (uint32_t unit : freeUnits) freeAddresses.push_back(unit * unitsPerBlock);
  if (!WriteRelinkHeader()) return 0;
  if (Is5x() && !WriteFatPages()) return 0;
  // The boot block's pages go up in order, as a multi-level part takes them.
  if (!WriteSysboot() || !WriteListPages()) return 0;
  // Set after the last page is written, so a failed build does not change the capacity.
  diskCapacitySectors = static_cast<int>(budget.capacity);
  return 1;
}

bool C871Engine4x5x::TakeBudget() {
  // A negative count is taken as 0, and the test on the next line keeps the bad count from
  // wrapping if more blocks are good than exist.
  const uint32_t good = static_cast<uint32_t>(std::max(goodBlockCount, 0));
  const uint32_t bad = totalBlocks > good ? totalBlocks - good : 0;
  budget = Is5x() ? Budget5x(totalBlocks, bad, unitsPerBlock) : Budget4x(totalBlocks, bad, halfSizeBlocks, unitsPerBlock);
  if (budget.dataBlocks == 0) return Fail(kNoEntryLine);
  return true;
}

bool C871Engine4x5x::WriteWTables() {
  const uint32_t d = budget.dataBlocks;
  const uint32_t tables = WTableCount(d);
  // Worked out once, before a table takes a group, and then applied to every table: the first
  // quota entries of each one come from the getter, the rest from full groups while they last.
  const uint32_t quota = RelinkQuota(d, grouping->FullGroupCount());
  tableAddresses.clear();
  for (uint32_t k = 0; k < tables; ++k) {
    uint32_t entries = kWTableEntries;
    // The last table takes the remainder, or stays full when the division is even. With a
    // remainder of 301, C871_4X writes 301 entries and C871_5X 300.
    if (k + 1 == tables && d % kWTableEntries != 0) {
      entries = d % kWTableEntries;
      // C871_5X maps its logical blocks in pairs.
      if (Is5x()) entries &= ~1u;
    }
    if (!WriteWTable(k, entries, quota)) return false;
  }
  return true;
}

std::optional<uint16_t> C871Engine4x5x::Reference(const RelinkPick& pick, std::vector<RelinkEntry>& slots) {
  // Turns a pick into the 16-bit value stored in the table. The third relink entry of a table goes
  // into slot 2 and becomes 0x8002; once the local slots are full, an entry stored at index 5 of
  // the merged list becomes 0x8035. An empty result means the merged list did not take the entry,
  // and the callers end the build.
  if (pick.isFullGroup) return pick.group;
  if (slots.size() < kLocalRelinkSlots) {
    slots.push_back(pick.entry);
    return static_cast<uint16_t>(kLocalSlotRef + slots.size() - 1);
  }
  const std::optional<uint16_t> merged = grouping->StoreReferencedEntry(pick.entry);
  if (!merged) return std::nullopt;
  return static_cast<uint16_t>(kMergedRef + *merged);
}

std::optional<uint32_t> C871Engine4x5x::FirstBlockOf(const RelinkPick& pick) {
  // Finds the block that gets the data tag: the first of a full group, or the first one a relink
  // entry decodes to.
  if (pick.isFullGroup) return uint32_t{pick.group} * kPlanesPerGroup;
  const auto blocks = DecodeRelinkEntry(pick.entry);
  if (!blocks) return std::nullopt;
  return (*blocks)[0];
}

// One entry of table `table`: a relink position takes the getter's next entry, any other the
// next full group, and the getter once the full groups are used up.
bool C871Engine4x5x::FillWTableEntry(uint32_t table, uint32_t index, bool fromGetter, std::vector<uint16_t>& entries,
                                     std::vector<RelinkEntry>& slots) {
  std::optional<RelinkPick> pick;
  // The parity of the index is passed on, so the two blocks of a logical pair ask with 0 and 1.
  // Here an empty answer is an error, because groups are still counted; C871_4X falls through to
  // the getter instead.
  if (!fromGetter && Is5x() && grouping->FullGroupCount() > 0) {
    const std::optional<uint16_t> group = grouping->TakeFullGroup(static_cast<int>(index & 1));
    if (!group) {
      LogText(kNoFullGroupMessage);
      return Fail(kNoEntryLine);
    }
    pick = RelinkPick{true, {}, *group};
  } else if (!fromGetter && !Is5x()) {
    if (const std::optional<uint16_t> group = grouping->TakeLowestFullGroup()) pick = RelinkPick{true, {}, *group};
  }
  // The assignment inside the condition is meant: the getter is asked only if no full group was
  // found above, and NextPick has already logged and set the code when it returns nothing.
  if (!pick && !(pick = NextPick())) return false;
  const std::optional<uint16_t> reference = Reference(*pick, slots);
  const std::optional<uint32_t> first = FirstBlockOf(*pick);
  if (!reference || !first) return Fail(kNoEntryLine);
  entries.push_back(*reference);
  // The data blocks' tags are not checked: the table names the block either way.
  const SmallPage tag = MakeSmallPage(kErasedByte, Is5x() ? DataTag5x(index, table) : DataTag4x(index, table));
  WriteHalfPage(PageOf(*first, 0), tag.data(), false);
  return true;
}

bool C871Engine4x5x::WriteWTable(uint32_t table, uint32_t count, uint32_t quota) {
  std::vector<uint16_t> entries;
  std::vector<RelinkEntry> slots;
  entries.reserve(kWTableEntries);
  for (uint32_t i = 0; i < count; ++i) {
    if (!FillWTableEntry(table, i, i < quota, entries, slots)) return false;
  }
  std::array<uint16_t, kExtra5x> extra{};
  const size_t extras = Is5x() ? kExtra5x : kExtra4x;
  // The extras share the local slots with the data entries, so they may land in the merged list
  // when the data entries filled the slots. Unlike the data entries they get no tag.
  for (size_t e = 0; e < extras; ++e) {
    const std::optional<RelinkPick> pick = NextPick();
    if (!pick) return false;
    const std::optional<uint16_t> reference = Reference(*pick, slots);
    if (!reference) return Fail(kNoEntryLine);
    extra[e] = *reference;
  }
  // The table's own block is popped after all its references are known, and its pages are written
  // in rising order. The address joins tableAddresses once all three are on the flash, in table
  // order for the info page.
  uint32_t address = 0;
  if (!Pop(address)) return false;
  const WTablePages pages = Is5x() ? EncodeWTable5x(entries, slots, extra)
                                   : EncodeWTable4x(entries, slots, {extra[0], extra[1]}, spareAddress);
  if (!WriteSystemPage(address, pages.entriesLow, kWTableLine) ||
      !WriteSystemPage(address + 1, pages.entriesHigh, kWTableLine) ||
      !WriteSystemPage(address + kWTableTrailerPage, pages.trailer, kWTableLine))
    return false;
  tableAddresses.push_back(address);
  return true;
}

bool C871Engine4x5x::WriteInfoPage() {
  return WriteSystemPage(infoAddress + kInfoPage, EncodeInfoPage4x5x(tableAddresses), kInfoLine);
}

bool C871Engine4x5x::TakeFatGroups() {
  // The loop runs one round past the candidates: that extra draw is the FAT table's group.
  // Candidates alternate between sides 0 and 1, so the even positions hold the side 0 draws, and
  // the extra draw uses side 0.
  for (uint32_t i = 0; i <= kFatCandidates5x; ++i) {
    const std::optional<uint16_t> group = grouping->TakeFullGroup(i < kFatCandidates5x ? static_cast<int>(i & 1) : 0);
    if (!group) {
      LogText(kNoFullGroupMessage);
      return Fail(kNoBlockLine);
    }
    if (i < kFatCandidates5x) fatCandidates[i] = *group;
    else fatTableGroup = *group;
  }
  return true;
}

// O, T, U, V and W (C871_5X: P1 to P4); then E, and where the list pages continue when the boot
// block cannot hold them: K (C871_5X: P4).
bool C871Engine4x5x::TakeListBlocks() {
  listBlocks.fill(0);
  const size_t pops = Is5x() ? 4 : 5;
  for (size_t i = 0; i < pops; ++i) {
    if (!Pop(listBlocks[i])) return false;
  }
  fullListed = grouping->FullGroupCount();
  const uint32_t needed = NeededListPages(fullListed, static_cast<uint32_t>(grouping->MergedList().size()),
                                          static_cast<uint32_t>(grouping->FreeUnits().size()));
  const uint32_t second = Is5x() ? listBlocks[3] : *grouping->KBlock() * unitsPerBlock;
  continuation.reset();
  // The boot block can hold as many list pages as half its units: 32 pages fit in 64 units, 33 do
  // not. If they fit, the second block itself serves as E and no continuation is set; if not, E is
  // a fresh block and the list runs on into the second one.
  if (unitsPerBlock < 2 * needed) {
    if (!Pop(eAddress)) return false;
    continuation = second;
  } else {
    eAddress = second;
  }
  // E may have taken a full group.
  fullListed = grouping->FullGroupCount();
  return true;
}

bool C871Engine4x5x::WriteRelinkHeader() {
  // These counts must match what WriteListPages writes later, so nothing may be drawn from the
  // grouping between the two. For both classes the header goes to page 1 of the block that the
  // sysboot page names as v.
  const uint16_t r = grouping->ReferencedCount();
  const auto n = static_cast<uint16_t>(grouping->MergedList().size());
  if (Is5x()) {
    RelinkHeader5x h;
    h.fullGroups = fullListed;
    h.referenced = r;
    h.mergedCount = n;
    h.freeUnits = static_cast<uint16_t>(freeUnits.size());
    h.fatCandidates = fatCandidates;
    h.fatTableGroup = fatTableGroup;
    return WriteSystemPage(listBlocks[1] + kRelinkHeaderPage, EncodeRelinkHeader5x(h), kRelinkHeaderLine);
  }
  RelinkHeader4x h;
  h.fullGroups = fullListed;
  h.referenced = r;
  h.mergedCount = n;
  h.o = listBlocks[0];
  h.t = listBlocks[1];
  // Three free units or fewer stand in the header itself; more are counted there and listed on
  // the free-unit pages.
  h.freeUnitAddresses = freeAddresses;
  return WriteSystemPage(listBlocks[3] + kRelinkHeaderPage, EncodeRelinkHeader4x(h), kRelinkHeaderLine);
}

bool C871Engine4x5x::WriteFatPages() {
  for (uint32_t k = 0; k < kFatPagesWritten; ++k) {
    // Just the even candidates are tagged, so pages 0 to 7 go to candidates 0, 2, 4 and on to 14.
    const uint32_t block = uint32_t{fatCandidates[2 * k]} * kPlanesPerGroup;
    const SmallPage page = MakeSmallPage(kErasedByte, FatTag5x(static_cast<uint8_t>(k)));
    if (!WriteSystemPage(PageOf(block, kFatPage), page, kFatLine)) return false;
  }
  const SmallPage table = MakeSmallPage(kErasedByte, FatTableTag5x());
  // Each block of the FAT table's group gets the same tag page, one for each plane.
  for (uint32_t q = 0; q < kPlanesPerGroup; ++q) {
    if (!WriteSystemPage(PageOf(uint32_t{fatTableGroup} * kPlanesPerGroup + q, kFatPage), table, kFatTableLine))
      return false;
  }
  return true;
}

bool C871Engine4x5x::WriteListPages() {
  // One running index serves all three lists, so they follow each other without a gap, and
  // ListPageAt decides for each page whether it still goes into the boot block.
  uint32_t index = 0;
  auto put = [&](auto encode, std::string_view failLine) {
    const std::optional<ListPagePlace> place = ListPageAt(index++, unitsPerBlock);
    // A page meant for the second block cannot be placed when no continuation was set, and the
    // build ends rather than write to a made-up address.
    if (!place || (place->inK && !continuation)) return Fail(kListRoomLine);
    const uint32_t block = place->inK ? *continuation : PageOf(bootBlock, 0);
    return WriteSystemPage(block + place->page, encode(place->inK), failLine);
  };

  // The full groups left, from the bottom of the map.
  const uint32_t full = fullListed;
  // These draws empty the grouping of full groups, so its own count falls while the loop runs. The
  // limit is therefore fullListed, the same number the header and the sysboot page carry.
  for (uint32_t listed = 0; listed < full;) {
    std::vector<uint16_t> groups;
    while (groups.size() < kGroupsPerListPage && listed < full) {
      const std::optional<uint16_t> group = grouping->TakeLowestFullGroup();
      if (!group) return Fail(kListLine);
      groups.push_back(*group);
      ++listed;
    }
    if (!put([&](bool inK) { return EncodeFullGroupPage(groups, inK); }, kListLine)) return false;
  }

  // The merged relink list; its first page leaves room for the 48 local slots.
  const std::span<const RelinkEntry> merged = grouping->MergedList();
  size_t at = 0;
  // The first flag forces one round even when the merged list is empty, so the first relink page
  // is on the flash in any case.
  for (bool first = true; first || at < merged.size(); first = false) {
    const size_t room = first ? kFirstRelinkPageSlots : kRelinkEntriesPerPage;
    const std::span<const RelinkEntry> part = merged.subspan(at, std::min(room, merged.size() - at));
    at += part.size();
    if (!put([&](bool inK) { return EncodeRelinkPage(part, first, inK); }, kListLine)) return false;
  }

  // Up to kFewFreeUnits the addresses stand in the C871_4X header, so no page is spent on them.
  // More are split into pages, the last of which may be part full.
  if (freeUnits.size() > kFewFreeUnits) {
    for (size_t from = 0; from < freeUnits.size(); from += kUnitsPerListPage) {
      const std::span<const uint32_t> addresses =
          std::span<const uint32_t>(freeAddresses).subspan(from, std::min<size_t>(kUnitsPerListPage, freeUnits.size() - from));
      if (!put([&](bool inK) { return EncodeFreeUnitPage(addresses, inK); }, kFreeUnitLine)) return false;
    }
  }
  return true;
}

bool C871Engine4x5x::WriteSysboot() {
  Sysboot4x5x in;
  in.capacity = budget.capacity;
  in.e = eAddress;
  in.info = infoAddress;
  // The two classes pop their list blocks in different orders, so the same sysboot fields come
  // from different positions: v is position 1 for C871_5X and position 3 for C871_4X.
  if (Is5x()) {
    in.u = listBlocks[0];
    in.v = listBlocks[1];
    in.w = listBlocks[2];
  } else {
    in.u = listBlocks[2];
    in.v = listBlocks[3];
    in.w = listBlocks[4];
  }
  // Stays empty when the boot block holds every list page.
  in.k = continuation;
  in.tables = static_cast<uint8_t>(tableAddresses.size());
  in.dataBlocks = budget.dataBlocks;
  in.fullGroups = fullListed;
  in.mergedCount = static_cast<uint16_t>(grouping->MergedList().size());
  in.ramByte16 = ramByte16;
  in.ramByte17 = ramCeCountByte;
  // The ID0 mode is handed over only when it is not zero, so a setting of 0 counts as not set. A
  // negative chip count is passed as 0.
  in.modeByte = Is5x() ? SysbootModeByte5x(static_cast<uint32_t>(std::max(makerChips, 0)),
                                           id0Mode != 0 ? std::optional<uint8_t>(id0Mode) : std::nullopt, chipCode,
                                           id13 != 0)
                       : SysbootModeByte4x(ceCount);
  const SmallPage page = Is5x() ? EncodeSysboot5x(in) : EncodeSysboot4x(in);
  // The same page is written at each place in kSysbootPages, and one failed copy fails the build.
  for (uint32_t p : kSysbootPages) {
    if (!WriteSystemPage(PageOf(bootBlock, p), page, kSysbootLine)) return false;
  }
  return true;
}

}  // namespace zql::engines
