#include "engines/c7x8x_single_bus.h"

#include <algorithm>
#include <string>

#include "drive/backup_tables.h"
#include "drive/block_scans.h"
#include "drive/cis_record.h"
#include "fat/fat_format.h"
#include "engines/block_patterns.h"
#include "engines/c9916_detail.h"
#include "settings/result_codes.h"

namespace zql::engines {
namespace {

namespace rc = settings::rc;
using c9916_detail::kClusterComputed;
using c9916_detail::kClusterComputedToo;
using c9916_detail::kClusterModulo;
using c9916_detail::kFifthIdByte;
using c9916_detail::kFlagsAGoodRule;
using c9916_detail::kReservedBlockTooHigh;
using c9916_detail::kSystemWriteFlag;
using c9916_detail::ScopeEnd;

constexpr uint8_t kAccessModeTest = 3;
constexpr uint8_t kAccessModeTwin9934 = 1;
constexpr uint32_t kSpareListLimit = 256;
constexpr uint16_t kExtraReservedLimit = 256;
constexpr uint32_t kDircBlocksMin = 4;
constexpr uint32_t kDircBlocksMax = 16;
constexpr uint8_t kWorkaroundChip = 0x8A;
constexpr uint8_t kNoWorkaround = 255;
constexpr uint32_t kBootPage1 = 1;
constexpr uint8_t kOffsetAlignedChip = 0x74;
constexpr uint8_t kFatOnPageMapChip = 0x76;
constexpr size_t kRecordTimingByte = 33;
constexpr uint8_t kOnlyLbFlashChip = 0x60;

uint16_t ParamsRamOf(EngineClass c) {
  switch (c) {
    case EngineClass::C992m:
    case EngineClass::C992mP:
    case EngineClass::C9933B:
    case EngineClass::C9933Bp:
    case EngineClass::C9913A:
    case EngineClass::C9913AP:
    case EngineClass::C871_6X:
      return kParamsRamLow;
    default:
      return kParamsRamHigh;
  }
}

bool ReadsIdBlock(EngineClass c) {
  return c != EngineClass::C992m && c != EngineClass::C992mP && c != EngineClass::C871_6X;
}

bool IsTwin(EngineClass c) {
  return c == EngineClass::C9915ParallelByte || c == EngineClass::C992mP || c == EngineClass::C9933Bp ||
         c == EngineClass::C9934ParallelByte || c == EngineClass::C9913AP;
}

}  // namespace

void ScanOrTestBlocks(drive::CChipDrive& d, uint8_t accessMode) {
  const auto& o = d.settings.preFormat;
  if (!o.TEST) {
    drive::ScanBlocks(d);
    return;
  }
  if (o.TEST_ALLBLOCK) {
    drive::EraseAllBlocks(d);
  } else {
    drive::ScanBlocks(d);
  }
  d.ResetController();
  d.SetFlashAccessMode(accessMode);
  d.goodBlockCount = static_cast<int>(d.totalBlocks);
  drive::TestAllBlocks(d);
}

// ---- the flash parameters of the eight classes ----

C78Engine::C78Engine(drive::DiskLink disk, const EngineSettings& s, EngineClass c)
    : CEngine(disk, s, EngineClassName(c)), engineClass(c) {}

int C78Engine::LoadFlashParams() {
  uint8_t ram[drive::kFlashIdBlockSize];
  if (!ReadControllerRam(ParamsRamOf(engineClass), ram)) return 0;
  uint8_t id[drive::kFlashIdBlockSize];
  std::fill(std::begin(id), std::end(id), kErasedByte);
  if (ReadsIdBlock(engineClass) && !ReadFlashIdBlock(id)) return 0;
  ramCeCountByte = ram[kRamCeCountByte];
  flashType = ram[kRamFlashTypeByte] & kFlashTypeMask;
  ramByte400 = ram[kRamModeByte];
  std::copy_n(ram + kRamKeptFirst, kRamKeptBytes, ramKept.begin());
  const FlashType78 g = FlashTypeOf78(engineClass, flashType, id[kFifthIdByte], toshiba1GbitAblFlag != 0);
  if (!TakeFlashTypeGeometry(g.blocksPerCe, g.pagesPerBlock, g.planeOption, ramCeCountByte)) return 0;
  zoneSize = g.zoneSize;
  const bool extended = extendedBlocks != 0 && g.extendedPerCe != 0;
  extendedBlocksPerCe = extended ? g.extendedPerCe : 0;
  extendedPerZone = extended ? g.extendedPerZone : 0;
  extendedTotal = static_cast<uint32_t>(ceCount) * static_cast<uint32_t>(extendedBlocksPerCe);
  // The extended blocks lie above the normal ones, counted apart from them.
  totalBlocks = static_cast<uint32_t>(ceCount) * g.blocksPerCe + extendedTotal;
  goodBlockCount = static_cast<int>(totalBlocks);
  // The twins' pair scans, backup and tests walk the CE slots in pairs of one flash size.
  if (IsTwin(engineClass)) {
    const uint32_t ces = static_cast<uint32_t>(ramCeCountByte) + 1;
    slots = ces;
    cePairCount = static_cast<int>(ces);
    pairBlocksPerFlash = g.blocksPerCe;
  }
  return 1;
}

AllocGeometry C78Engine::Geometry() const {
  AllocGeometry g;
  g.totalBlocks = totalBlocks;
  g.blocksPerCe = blocksPerCe[0];
  g.zoneSize = zoneSize;
  g.planeOption = planeOptionFlag != 0;
  g.singlePlane = singlePlaneFlag != 0;
  g.multiPlane = multiPlane != 0;
  g.hynix = hynixMultiCe != 0;
  g.stHynix = stHynixFlag != 0;
  g.planeMask = static_cast<uint32_t>(std::max(halfBlocksPerCe, 0));
  g.extendedBlocks = extendedBlocks != 0;
  g.extendedTotal = extendedTotal;
  g.extendedPerCe = static_cast<uint32_t>(extendedBlocksPerCe);
  g.extendedPerZone = extendedPerZone;
  return g;
}

bool C78Engine::WriteSystemPage(uint16_t block, uint32_t page, const PageBuffer& buffer) {
  if (block == kNoBlock78 || block >= totalBlocks) return false;
  return WriteFlashSectors(BlockAddress(block) + page * kSectorsPerPage, kSectorsOfPage, buffer.data(),
                           kSystemWriteFlag) != 0;
}

// ---- the Format of the single-bus classes and their twins ----

C78Format::C78Format(drive::DiskLink disk, const EngineSettings& s, EngineClass c) : C78Engine(disk, s, c) {
  extraReserved.fill(kNoBlock78);
}

bool C78Format::Twin() const { return IsTwin(engineClass); }

int C78Format::TestBlock(uint32_t address) {
  // The twins test lane pairs only; a single block of theirs is trusted as the base does.
  if (Twin()) return C78Engine::TestBlock(address);
  const bool tagOnly = Is9934() || Is9933();
  return PatternTestBlock(*this, address, tagOnly ? SpareCompare::DataAndSpareTag : SpareCompare::DataAndSpare);
}

void C78Format::TestBlockPair(uint32_t addressA, uint32_t addressB, uint8_t* failedA, uint8_t* failedB) {
  if (Twin()) PatternTestBlockPair(*this, addressA, addressB, failedA, failedB);
}

bool C78Format::FailWrite(const char* line) {
  Log(line);
  resultCode = rc::kPreformat;
  return false;
}

// The defect source of the twins: the paired backup, then the pair scans and tests.
void C78Format::ScanTwin() {
  const auto& o = settings.preFormat;
  const bool feature = !Is992() && !Is9913();
  if ((o.TEST && o.TEST_ALLBLOCK) || !drive::LoadBackupBlockPaired(*this)) {
    goodBlockMap.fill(0);
    for (uint32_t b = 0; b < totalBlocks && b < drive::kBlockMapBits; ++b) drive::SetBlockBit(*this, b);
    goodBlockCount = static_cast<int>(totalBlocks);
  }
  if (o.TEST) {
    if (o.TEST_ALLBLOCK) {
      drive::EraseAllBlockPairs(*this);
    } else {
      drive::ScanAllBlock(*this);
    }
    ResetController();
    if (feature) SetFlashFeature(extendedBlocks ? 1 : 0);
    SetFlashAccessMode(kAccessModeTest);
    goodBlockCount = static_cast<int>(totalBlocks);
    drive::TestAllBlockPairs(*this);
  } else {
    drive::ScanAllBlock(*this);
  }
}

// The disk answers, is not write-protected, and its flash is one the class knows.
bool C78Format::CheckDiskAndFlash78() {
  const bool twin = Twin();
  const bool quiet = engineClass == EngineClass::C9915ParallelByte || engineClass == EngineClass::C9913AP;
  if (!quiet) SetStatusText("Check Protect");
  if (CheckWriteProtect()) {
    Log(Is9934() ? "\t### Error: write-protected \r\n" : "Error: write-protected \r\n");
    resultCode = rc::kWriteProtect;
    return false;
  }
  if (!RunAsicTest()) return false;
  if (twin) {
    if (!quiet) SetStatusText("Get FLASH");
    SetFlashAccessMode(engineClass == EngineClass::C9934ParallelByte ? kAccessModeTwin9934 : kAccessModeTest);
  } else if (Is9934()) {
    SetStatusText("Check FLASH");
    SetFlashAccessMode(kAccessModeTest);
  } else if (Is992() || Is9913()) {
    SetStatusText("Get FLASH");
    SetFlashAccessMode(kAccessModeTest);
    SetStatusText("Get FLASH");
  } else {
    if (Is9933()) SetFlashAccessMode(kAccessModeTest);
    SetStatusText("Get FLASH");
  }
  if (!GetFlashInfo()) {
    if (EndedWithoutAnswer()) return false;
    Log(Is9934() && !twin ? "\t### Error: No supported Flash.\r\n" : "Error: No supported Flash.\r\n");
    if (Is6x() && chipCode == kOnlyLbFlashChip) Log("871M Only support 90nm LB MLC/SLC 4Bbit Flash\r\n");
    resultCode = rc::kNoFlash;
    return false;
  }
  LoadFlashParams();  // an unknown type keeps the geometry of the identification
  backupBlockAddress = drive::kNoAddress;
  if (!Is992() && !Is9913()) SetFlashFeature(extendedBlocks ? 1 : 0);
  return true;
}

// The good-block map: a kept backup block, a sorting station's table or the scan.
void C78Format::FindBadBlocks78() {
  const auto& o = settings.preFormat;
  const bool twin = Twin();
  bool sorted = false;
  if (twin) {
    ScanTwin();
  } else {
    if ((o.TEST && o.TEST_ALLBLOCK) || !drive::LoadBackupBlock(*this)) {
      goodBlockMap.fill(0);
      for (uint32_t b = 0; b < totalBlocks && b < drive::kBlockMapBits; ++b) drive::SetBlockBit(*this, b);
      goodBlockCount = static_cast<int>(totalBlocks);
    }
    // C9934Byte takes a sorting station's defect table as it is: no scan, no block test.
    sorted = Is9934() && drive::LoadSortingTable(*this, mp.DefectTableFormat);
    if (!sorted) ScanOrTestBlocks(*this, kAccessModeTest);
  }
  totalBlockCount = static_cast<int>(totalBlocks);
  badBlockCount = static_cast<int>(totalBlocks) - goodBlockCount;
}

// A stop, shorted CEs or too few good blocks end the format here.
bool C78Format::CheckScanResult78() {
  const auto& o = settings.preFormat;
  const bool twin = Twin();
  if (engineClass == EngineClass::C992mP) {
    Log("\tTotal good blocks after SCAN: %d/%d\r\n", goodBlockCount, static_cast<int>(totalBlocks));
  }
  if (StopRequested()) {
    Log(twin                    ? "Error: process terminated.\r\n"
        : Is9934()              ? "\t### Error: process terminated.\r\n"
        : TablesByWhatIsLeft() ? "### Error: process terminated by user. ###\r\n"
                               : "Error: process terminated.\r\n");
    resultCode = rc::kTerminated;
    return false;
  }
  // Scans cut short by a disk that stopped answering count no bad blocks.
  if (EndedWithoutAnswer()) return false;
  // The twins pair the CEs themselves: a short between two of them fails the pair scan.
  if (!twin && !drive::VerifyCeAddressing(*this, chipCode)) {
    if (EndedWithoutAnswer()) return false;
    if (!CeCheckFoundShortedCes()) {
      FailCeCheck();
      return false;
    }
    Log(Is9934() || !TablesByWhatIsLeft() ? "Error: some CEs are shorted together.\r\n"
                                          : "\t### Error: some CEs are shorted together.\r\n");
    resultCode = rc::kCeShorted;
    return false;
  }
  if (engineClass == EngineClass::C992m) {
    Log("\tTotal good blocks after scan test: %d/%d\r\n", goodBlockCount, static_cast<int>(totalBlocks));
  } else if (Is6x()) {
    Log("\tTotal good blocks after scan test : %0#8x/%0#8x\r\n", goodBlockCount, static_cast<int>(totalBlocks));
  } else if (engineClass != EngineClass::C992mP) {
    Log("\tTotal good blocks after SCAN: %d / %d\r\n", goodBlockCount, static_cast<int>(totalBlocks));
  }
  SetStatusText("Build FAT");
  // C9933B, C992m and C9913A always keep three quarters of the flash good; their twins half.
  const bool halfRule = twin && !TablesByWhatIsLeft();
  const bool quota = (o.flagsA & kFlagsAGoodRule) != 0 || !TablesByWhatIsLeft();
  // On the twins the rule weighs what the disk can hold: a good block whose partner on the other
  // flash is bad stores nothing.
  const uint64_t good = twin ? uint64_t{drive::CountUsablePairBlocks(*this)} : static_cast<uint64_t>(std::max(goodBlockCount, 0));
  const bool tooFew = halfRule ? good * 2 < uint64_t{totalBlocks} : good * 4 < uint64_t{totalBlocks} * 3;
  if (quota && tooFew) {
    if (twin) Log("\tUsable blocks in pairs: %d / %d\r\n", static_cast<int>(good), static_cast<int>(totalBlocks));
    Log(engineClass == EngineClass::C992m ? "\t### Error: too many bad blocks found.\r\n"
        : Is992() || Is9913()              ? "Error: too many bad blocks found.\r\n"
                                           : "\t### Err: too many bad blocks found.\r\n");
    resultCode = rc::kTooManyBadBlocks;
    return false;
  }
  return true;
}

int C78Format::Format() {
  BeginFormat();
  ScopeEnd end{*this};
  const bool twin = Twin();
  if (!CheckDiskAndFlash78()) return 0;
  FindBadBlocks78();
  if (!CheckScanResult78()) return 0;
  if (twin) {
    drive::WriteBackupBlockPaired(*this);
  } else {
    drive::WriteBackupBlock(*this);
  }
  const int built = BuildSystemArea();
  if (engineClass == EngineClass::C9934Byte && StopRequested()) {
    resultCode = rc::kTerminated;
    return 0;
  }
  if (!built || resultCode != 0) {
    if (resultCode == 0) resultCode = rc::kPreformat;
    return 0;
  }

  if (!twin || engineClass == EngineClass::C9913AP) SetStatusText("Create CIS");
  ResetController();
  if (!drive::WriteCis(*this, drive::MakeCisSettings(mp, programFolder), extraReserved)) {
    if (EndedWithoutAnswer()) return 0;
    resultCode = rc::kPreformat;
    return 0;
  }
  // The twins keep no copy of the card information in their backup block.
  if (twin) {
    ResetController();
    return 1;
  }
  SetStatusText("Write BackUP");
  ResetController();
  drive::UpdateBackupCis(*this);
  ResetController();
  return 1;
}

uint16_t C78Format::SystemBlock(int side) {
  return Twin() ? alloc->TakeLanePair() : alloc->AllocBlock(side);
}

// The first pages of the data blocks carry their pair's number; a twin tags both lanes of a pair
// in one page-pair write.
void C78Format::TagDataBlocks(std::span<const uint16_t> entries, uint32_t filled) {
  for (const sa78::WTableDataTag& tag : sa78::TagWTableBlocks(entries, filled)) {
    if (!Twin()) {
      WriteSystemPage(tag.a, 0, sa78::EncodeDataBlockTagPage(tag.pairIndex, ZeroFill()));
    } else if (tag.a < totalBlocks && tag.b < totalBlocks) {
      const sa78::PagePairBuffer pair = sa78::EncodeLaneTagPagePair(tag.pairIndex, ZeroFill());
      WritePagePair(BlockAddress(tag.a), BlockAddress(tag.b), pair.data(), false);
    }
  }
}

uint16_t C78Format::WriteWinInfo(uint32_t table, uint32_t blocks) {
  (void)table;
  BlockAllocator78& a = *alloc;
  std::array<uint16_t, kWTableEntries> entries{};
  entries.fill(kNoBlock78);
  sa78::WTableTrailer trailer;
  uint32_t filled = 0;
  // C9933B and C992m fill the entries before they draw the trailer's blocks.
  if (!TablesByWhatIsLeft()) filled = a.FillWTable(blocks, entries);
  const BlockPair first = a.NextTablePair();
  const BlockPair second = a.NextTablePair();
  trailer.headerPairs = {first.a, first.b, second.a, second.b};
  trailer.headerBlock = SystemBlock(0);
  const bool id14Block = Is9934() ? (id14 & 1) != 0 : id14 != 0;
  trailer.id14Block = id14Block ? SystemBlock(1) : kNoBlock78;
  const uint16_t own = SystemBlock(a.state.winInfoSide);
  a.state.winInfoSide ^= 1;
  if (TablesByWhatIsLeft()) filled = a.FillWTable(blocks, entries);
  tableEntries += filled;
  TagDataBlocks(entries, filled);

  // Every W.Table write is checked, C992m's too: a table that is not on the flash maps nothing.
  const uint32_t page = UsesPageMap() ? pageMap[0] : 0;
  if (!WriteSystemPage(own, page, sa78::EncodeWTablePage(entries, trailer, ZeroFill()))) {
    if (Is9913()) {
      Log("\t### Error: Init WinInfo-block write failed.(Addr=%08X)\r\n",
          static_cast<int>(own == kNoBlock78 ? own : BlockAddress(own) + page * kSectorsPerPage));
      resultCode = rc::kPreformat;
    } else {
      FailWrite("\t### Error: Init WinInfo-block write failed.\r\n");
    }
  }
  return own;
}

// The page map, the options, the card's size and the cluster alignment; false: the sizing refused
// the card (result code set).
bool C78Format::SizeCardForBuild(CardSizing& card) {
  // The page map follows the flash type as the parameters left it, before the options clear the
  // plane option flag.
  pageMap = sa78::ChoosePageMap78({toshibaMaker != 0 && interleaveCode == 2, toshibaAblFlag != 0, planeOptionFlag != 0});
  // Chip codes 0x60-0x62 keep the plane option flag as their flash parameters set it.
  if (!Is6x()) SetPreFormatOptions();
  auto& o = settings.preFormat;
  if (Is9934()) id14 = EffectiveId14(engineClass, chipCode, id14);

  SizingInputs sizing;
  sizing.engineClass = engineClass;
  sizing.chipCode = chipCode;
  sizing.totalBlocks = totalBlocks;
  sizing.goodBlocks = static_cast<uint32_t>(std::max(goodBlockCount, 0));
  sizing.options = o;
  sizing.options.ID14 = id14;
  sizing.optionBit5 = optionBit5 != 0;
  sizing.toshiba = toshibaMaker != 0;
  sizing.interleaveCode = interleaveCode;
  sizing.pagesPerBlock = pagesPerBlock;
  card = SizeCard78(sizing);
  for (const std::string& line : card.log) LogText(line);
  if (card.resultCode != 0) {
    resultCode = card.resultCode;
    return false;
  }
  capacitySectors = card.capacitySectors;
  const bool computed = o.ID12 == kClusterComputed || o.ID12 == kClusterComputedToo || o.ID12 == kClusterModulo;
  // Chip codes 0x60-0x62 keep no cluster alignment in their record: nothing to compute or log.
  if (!Is6x() && computed) {
    // C9934Byte counts 0 and -2 in whole clusters, -1 as an offset; C9933B likewise but for
    // chip code 0x74, where 0 is an offset.
    bool modulo = o.ID12 == kClusterModulo;
    if (Is9934()) modulo = o.ID12 != kClusterComputedToo;
    if (Is9933()) modulo = o.ID12 == kClusterModulo || (o.ID12 == kClusterComputed && chipCode != kOffsetAlignedChip);
    std::string line;
    const fat::FatLayoutContext context{chipCode, mp.CHS_Mode != 0, mlcFlag != 0};
    o.clusterOffset = fat::ComputeClusterAlignment(capacitySectors, mp.BOUNDARY_CLIP, mp.FAT32 != 0,
                                                     modulo ? fat::kAlignmentModulo : fat::kAlignmentOffset,
                                                     context, &line);
    if (!line.empty()) LogText(line);
  } else if (!Is6x()) {
    o.clusterOffset = o.ID12;
  }
  return true;
}

// The allocator, the boot block, chip codes 0x83 and 0x87's extra reserve and the planes' pair
// pool; false: no boot block. `reservedTooHigh`: the result an extra reserve too high leaves.
bool C78Format::TakeBootBlock78(uint8_t& reservedTooHigh) {
  secondBlockMap.fill(0);
  alloc.emplace(goodBlockMap, secondBlockMap, goodBlockCount, Geometry(), AllocRulesOf(engineClass));
  BlockAllocator78& a = *alloc;

  // The boot block: the highest good block, on a twin the highest lane pair; the twins build
  // their lane pool first and draw every further system block from it, so the card information's
  // single blocks come before it.
  auto takeBootBlock = [&] {
    if (Twin()) a.BuildLanePool();
    bootBlock = Twin() ? a.TakeHighestLanePair() : a.TakeHighestGoodBlock();
    if (bootBlock == kNoBlock78) {
      return FailWrite(engineClass == EngineClass::C992m || engineClass == EngineClass::C9934ParallelByte || Is6x()
                           ? "### Error: Not enough good block for system boot.\r\n"
                           : "\t### Error: Info-block write failed.\r\n");
    }
    if (goodBlockCount == 0 && !Twin()) {
      Log(Is6x()                              ? "\tTotal good block = 0x%0#8x\r\n"
          : Is992()                           ? "Total good block = 0x%0#8x\r\n"
          : Is9934() || Is9933() || Is9913() ? "\t\tTotal good block = 0x%0#8x\r\n"
                                              : "\t### Total good block=0x%0#8x\r\n",
          goodBlockCount);
      Log("ptr = 0x%0#8x\r\n", bootBlock / 8);
    }
    return true;
  };
  if (!Twin() && !takeBootBlock()) return false;
  // Chip codes 0x83 and 0x87 keep four blocks for the card information, each below 256.
  reservedTooHigh = 0;
  if (Is9934() && HasExtraReserved78(chipCode)) {
    for (uint16_t& block : extraReserved) {
      block = a.AllocBlock(0);
      Log("\t\tThis model has extra-reserved block: 0x%04X\r\n", block);
      if (block >= kExtraReservedLimit) {
        Log("\t\t### Error: Reserved block number must < 0x00FF\r\n");
        reservedTooHigh = kReservedBlockTooHigh;
      }
    }
  }
  if (Twin() && !takeBootBlock()) return false;
  if (multiPlane && !Twin()) a.BuildPairPool();
  return true;
}

// The blocks of the system area besides the boot block and the W.Tables, in the order the
// controller expects them drawn.
C78Format::SystemBlocks78 C78Format::TakeSystemBlocks78() {
  const auto& o = settings.preFormat;
  BlockAllocator78& a = *alloc;
  SystemBlocks78 blocks;
  blocks.fat.fill(kNoBlock78);
  if (id13) {
    for (size_t i = 0; i < blocks.fat.size(); ++i) blocks.fat[i] = SystemBlock(static_cast<int>(i % 2));
  }
  // C9913A keeps a FAT-table block with or without the FAT blocks.
  if (id13 || Is9913()) blocks.fatTable = SystemBlock(0);
  infoBlock = SystemBlock(1);
  secondSystemBlock = SystemBlock(0);
  spareListBlock = SystemBlock(1);
  if ((Is9934() || Is9933()) && !Twin() && optionBit5) {
    for (uint16_t& block : blocks.extendedAreaBlocks) block = a.AllocBlock(0);
  }

  const uint32_t firstSpares = TablesByWhatIsLeft() && !Twin() ? std::min<uint32_t>(o.ID20, kSpareListLimit) : 0;
  for (uint32_t i = 0; i < firstSpares; ++i) {
    const uint16_t b = a.AllocBlock(0);
    if (b == kNoBlock78) break;
    blocks.spares.push_back(b);
  }

  // Chip code 0x88 with bit 1 of ID14: the global directory's blocks, listed on the info page.
  blocks.globalDirc = engineClass == EngineClass::C9934Byte && chipCode == kGlobalDircChip && (id14 & 2) != 0;
  if (blocks.globalDirc) {
    Log("\tEnable GLOBAL DIRC:");
    const uint32_t n = std::clamp<uint32_t>((totalBlocks + kBlocksPerTableUnit - 1) / kBlocksPerTableUnit,
                                            kDircBlocksMin, kDircBlocksMax);
    for (uint32_t i = 0; i < n; ++i) {
      blocks.dirc.push_back(a.AllocBlock(static_cast<int>(i % 2)));
      if (detailedLog) Log("%04X,", blocks.dirc.back());
    }
    Log("\r\n");
  }
  return blocks;
}

// The W.Tables of `dataBlocks`; false: one did not reach the flash.
bool C78Format::WriteWTables78(uint32_t dataBlocks) {
  const auto& o = settings.preFormat;
  BlockAllocator78& a = *alloc;
  tableBlocks.clear();
  tableEntries = 0;
  bool tableFailed = false;
  bool tableShort = false;
  for (uint32_t remaining = dataBlocks, t = 0; remaining > 0 && !a.state.outOfBlocks && !tableShort; ++t) {
    if (Is9933()) SetStatusText("Set Win-%d", static_cast<int>(t));
    else if (!Is992() && !Is9913()) SetStatusText("Set W.Table-%d", static_cast<int>(t));
    const uint32_t n = NextWTableBlocks(engineClass, remaining, o.ID17 != 0);
    const uint8_t before = resultCode;
    const uint32_t mappedBefore = tableEntries;
    tableBlocks.push_back(WriteWinInfo(t, n));
    if (resultCode != before) tableFailed = true;
    // A table the pairs ran out in is the last: the ones after it would map nothing.
    tableShort = tableEntries - mappedBefore < std::min(n, remaining);
    remaining -= std::min(remaining, n);
  }
  return !tableFailed;
}

// The information page, the capacity the W.Tables map, and the spare list filled up.
bool C78Format::WriteInfoAndSpareList78(SystemBlocks78& blocks, const CardSizing& card, bool fixedSize) {
  BlockAllocator78& a = *alloc;
  if (!WriteSystemPage(infoBlock, 0, sa78::EncodeInfoPage(tableBlocks, ZeroFill(), blocks.dirc))) {
    return FailWrite(TablesByWhatIsLeft() ? "### Error: Info-block write failed.\r\n"
                                          : "\t### Error: Info-block write failed.\r\n");
  }
  // The capacity is what the W.Tables map: recounted by C9915Byte and C9934Byte, and by every
  // class whose pairs ran out before the data blocks were mapped.
  if (!fixedSize && (TablesByWhatIsLeft() || tableEntries < card.dataBlocks))
    capacitySectors = BuiltCapacitySectors(static_cast<uint32_t>(tableBlocks.size()), a.state.lastTablePairs, pagesPerBlock);
  diskCapacitySectors = static_cast<int>(capacitySectors);

  // A twin's spares are lane pairs, listed A then B: 256 entries, twice as many blocks.
  const size_t spareBlocks = Twin() ? 2 * kSpareListLimit : kSpareListLimit;
  std::vector<uint16_t>& spares = blocks.spares;
  while (spares.size() < spareBlocks) {
    const int entry = static_cast<int>(Twin() ? spares.size() / 2 : spares.size());
    if (Is9933()) SetStatusText("Set Relink-%d", entry);
    else if (Twin() && TablesByWhatIsLeft()) SetStatusText("Set Spare-%d", entry);
    const uint16_t b = SystemBlock(0);
    if (b == kNoBlock78) break;
    spares.push_back(b);
    if (Twin()) spares.push_back(static_cast<uint16_t>(a.LanePartner(b)));
  }
  if (!WriteSystemPage(spareListBlock, 0, sa78::EncodeSpareListPage(blocks.fat, blocks.fatTable, spares))) {
    return FailWrite(TablesByWhatIsLeft() ? "### Error: Spare block write failed.\r\n"
                                          : "\t### Error: Relink-block write failed.\r\n");
  }
  return true;
}

bool C78Format::WriteFatPages78(const SystemBlocks78& blocks) {
  const bool fatOnMap = Is9934() || (Is9933() && chipCode == kFatOnPageMapChip);
  const uint32_t fatPage = fatOnMap ? pageMap[0] : 0;
  for (uint8_t k = 0; k < sa78::kFatBlocksWritten; ++k) {
    if (!WriteSystemPage(blocks.fat[2 * k], fatPage, sa78::EncodeFatBlockPage(k, ZeroFill()))) {
      return FailWrite(engineClass == EngineClass::C9934ParallelByte ? "### Error: FAT block write failed.\r\n"
                                                                     : "\t### Error: FAT-block write failed.\r\n");
    }
  }
  if (!WriteSystemPage(blocks.fatTable, UsesPageMap() ? pageMap[0] : 0, sa78::EncodeFatTablePage(ZeroFill()))) {
    return FailWrite(engineClass == EngineClass::C9934ParallelByte   ? "### Error: FAT Table write failed.\r\n"
                     : engineClass == EngineClass::C9915ParallelByte ? "\t### Error: FAT-block write failed.\r\n"
                                                                     : "\t### Error: FAT-Table write failed.\r\n");
  }
  return true;
}

sa78::SysbootRecord C78Format::EncodeSysboot78(const CardSizing& card, const SystemBlocks78& blocks) {
  auto& o = settings.preFormat;
  sa78::SysbootInputs in;
  in.column = sa78::SysbootColumnOf(engineClass);
  in.parallel = Twin();
  in.chipCode = chipCode;
  in.capacitySectors = capacitySectors;
  in.reservedBlock = secondSystemBlock;
  in.globalDirc = blocks.globalDirc;
  in.id26 = o.ID26;
  in.tables = static_cast<uint8_t>(tableBlocks.size());
  in.lastTablePairs = static_cast<uint16_t>(alloc->state.lastTablePairs);
  in.dataBlocks = card.dataBlocks;
  in.extendedAreaBlocks = blocks.extendedAreaBlocks;
  in.ramCeCountByte = ramCeCountByte;
  in.ramByte400 = ramByte400;
  in.ces = static_cast<uint32_t>(ramCeCountByte) + 1;
  in.dpll = sa78::ComputeDpll78(in.column, o, in.ces);
  in.infoBlock = infoBlock;
  in.id13 = id13 != 0;
  in.id14 = id14;
  in.pagesPerBlock = pagesPerBlock;
  in.clusterAlignment = o.clusterOffset;
  in.id0Mode = o.ID0Mode;
  in.toshibaAbl = toshibaAblFlag != 0;
  in.spareListBlock = spareListBlock;
  in.id23 = o.ID23;
  in.extendedBlocks = extendedBlocks != 0;
  in.optionBit4 = optionBit4 != 0;
  in.optionBit5 = optionBit5 != 0;
  in.cacheProgramOff = cacheProgramOff != 0;
  in.multiPlane = multiPlane != 0;
  in.programOption = programOption != 0;
  in.interleaveValue = interleaveValue;
  const sa78::SysbootRecord record = sa78::EncodeSysbootRecord(in);
  if (Is9913() || engineClass == EngineClass::C992mP) o.sysbootTiming = record[kRecordTimingByte];
  if (engineClass == EngineClass::C9934Byte && chipCode == kWorkaroundChip && o.ID26 != kNoWorkaround) {
    Log("\t### special Wrokaround loop = %d ###\r\n", o.ID26);
  }
  if (in.dpll.logEnable) {
    Log("\tDPLL enable(%04X,%02X,%02X,%02X)\r\n", in.dpll.word, in.dpll.byte, in.dpll.ceTiming, in.dpll.byte41);
  }
  if (Is9915()) {
    Log("\tWrite SYSBOOT-BLOCK to Addr=0x%04X\r\n", static_cast<int>(BlockAddress(bootBlock)));
  } else if (engineClass == EngineClass::C9934ParallelByte) {
    Log("\tBootBlock Addr is 0x%04X\r\n", static_cast<int>(bootBlock));
  }
  return record;
}

bool C78Format::WriteSysbootPages78(const sa78::SysbootRecord& record) {
  if (!WriteSystemPage(bootBlock, 0, sa78::EncodeSysbootPage(record, ZeroFill()))) {
    return FailWrite(Is992()    ? "### Error: Boot-block(page-2) write failed.\r\n"
                     : Is9913() ? "\t### Error: SysBoot-block write failed.\r\n"
                                : "### Error: Boot-block write failed.\r\n");
  }
  if (UsesPageMap() && !WriteSystemPage(bootBlock, kBootPage1, sa78::EncodeBootPage1(pageMap, ZeroFill()))) {
    return FailWrite("### Error: Boot-block(page-2) write failed.\r\n");
  }
  return true;
}

int C78Format::BuildSystemArea() {
  CardSizing card;
  if (!SizeCardForBuild(card)) return 0;
  uint8_t reservedTooHigh = 0;
  if (!TakeBootBlock78(reservedTooHigh)) return 0;
  SystemBlocks78 blocks = TakeSystemBlocks78();
  // A W.Table that did not reach the flash leaves no info block and nothing after it.
  if (!WriteWTables78(card.dataBlocks)) return 0;
  // A fixed size that the W.Tables could not map is refused rather than promised; chip codes
  // 0x60-0x62 know no fixed size.
  const bool fixedSize = settings.preFormat.ID19 != 0 && !Is6x();
  if (fixedSize && tableEntries < card.dataBlocks) {
    Log("\t### Error: ID19 setting too large.\r\n");
    resultCode = rc::kCapacityMismatch;
    return 0;
  }
  if (reservedTooHigh != 0) {
    resultCode = reservedTooHigh;
    return 0;
  }
  if (!WriteInfoAndSpareList78(blocks, card, fixedSize)) return 0;
  if (id13 && !WriteFatPages78(blocks)) return 0;
  return WriteSysbootPages78(EncodeSysboot78(card, blocks)) ? 1 : 0;
}

}  // namespace zql::engines
