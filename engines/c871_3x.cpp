/*
 * Takes a card of these controllers from the write-protect check to a finished CIS, with each step
 * of Format ending the run when it fails. LoadFlashParams sets the geometry and a full good count,
 * and the scan then lowers that count to what the flash really has. From there goodBlockMap and
 * goodBlockCount are the shared state: a SideAllocator3x draws system blocks from the top and data
 * blocks from the bottom until the build is done. Order matters in the build, because the info and
 * sysboot pages name blocks that the W.Tables drew before them, and the spare list takes what is
 * left at the end.
 */
#include "engines/c871_3x.h"

#include <algorithm>
#include <bit>

#include "drive/asic_test.h"
#include "drive/backup_tables.h"
#include "drive/block_scans.h"
#include "drive/cis_record.h"
#include "engines/block_patterns.h"
#include "engines/c7x8x_single_bus.h"
#include "engines/c9916_detail.h"
#include "settings/result_codes.h"

namespace zql::engines {
namespace {

namespace rc = settings::rc;
using c9916_detail::MarkAllGood;
using c9916_detail::ScopeEnd;

constexpr int kRamTestWindows = 20;
constexpr size_t kRamCeMap = 192;
constexpr uint8_t kSmallFlashType = 6;
constexpr uint16_t kSmallBlocksPerCe = 1024, kLargeBlocksPerCe = 2048;
constexpr uint16_t kPagesPerBlock = kUnitsPerBlock3x / kSectorsPerPage;
constexpr uint8_t kThirdSpareChip = 0x32;
// The good-block map keeps one block to a bit.
constexpr uint32_t kBlocksPerGoodMapByte = 8;
constexpr int kSideLow = 0, kSideHigh = 1;

// The exact block test: the running sum of its own step table from 0, compared without any
// tolerance.
constexpr std::array<uint8_t, 8> kTestSteps = {1, 13, 2, 5, 7, 11, 3, 17};
constexpr uint8_t kTestStart = 0;
// A block of 256 units in steps of 32 gives 8 rounds, the length of kTestSteps; change one and the
// other must follow.
constexpr uint32_t kTestStepUnits = 32;

constexpr const char* kNotEnoughBlocks = "### Error: Not enough good block for system boot.\r\n";

}  // namespace

// ---- the block source ----

SideAllocator3x::SideAllocator3x(std::span<uint8_t> goodMap, int& goodCount, uint32_t totalBlocks)
    : map_(goodMap.first(std::min<size_t>(goodMap.size(), (totalBlocks + kBlocksPerGoodMapByte - 1) / kBlocksPerGoodMapByte))),
      goodCount_(goodCount) {
  // The map was cut to the bytes totalBlocks needs, so 2,048 blocks take 256 bytes and top_ starts
  // at 255. For an empty map size() - 1 would wrap, so empty_ is set and Take stops before it
  // reads a byte.
  empty_ = map_.empty();
  top_ = empty_ ? 0 : static_cast<uint32_t>(map_.size() - 1);
}

// Clears the bit so that neither side can draw the block again, and lowers the engine's own
// goodBlockCount through the reference. Byte 3, bit 5 is block 3 * 8 + 5 = 29.
uint16_t SideAllocator3x::TakeBit(uint32_t byte, uint32_t bit) {
  map_[byte] = static_cast<uint8_t>(map_[byte] & ~(1u << bit));
  --goodCount_;
  return static_cast<uint16_t>(byte * kBlocksPerGoodMapByte + bit);
}

// A cursor stays on its byte until that byte is zero, so both sides may share the last byte. From
// 0b00101000 the low side takes bit 3 (three trailing zeros) and the high side bit 5 (7 minus two
// leading zeros).
uint16_t SideAllocator3x::Take(int side) {
  if (empty_) return kNoBlock3x;
  if (side == kSideLow) {
    for (; bottom_ <= top_; ++bottom_) {
      if (map_[bottom_] != 0) return TakeBit(bottom_, static_cast<uint32_t>(std::countr_zero(map_[bottom_])));
    }
  } else {
    while (top_ >= bottom_) {
      if (map_[top_] != 0) return TakeBit(top_, 7u - static_cast<uint32_t>(std::countl_zero(map_[top_])));
      // top_ is unsigned: lowered below 0 it would wrap, pass the loop test and index far outside
      // the map.
      if (top_ == 0) break;
      --top_;
    }
  }
  // Bytes outside the two cursors are already zero, so when one side finds nothing the other has
  // nothing either, and the flag ends both.
  empty_ = true;
  return kNoBlock3x;
}

// ---- the engine ----

C871_3X::C871_3X(drive::DiskLink disk, const EngineSettings& s) : CEngine(disk, s, "C871_3X") {}

// Must run before the scan, since it sets totalBlocks and puts goodBlockCount back to every block.
// A failed RAM read returns before a member is changed here.
int C871_3X::LoadFlashParams() {
  uint8_t ram[drive::kFlashIdBlockSize];
  if (!ReadControllerRam(kParamsRam3x, ram)) return 0;
  ramByte16 = ram[kRam3xByte16];
  ramCeCountByte = ram[kRam3xCeCountByte];
  geometry.flashType = ram[kRam3xFlashTypeByte] & kFlashTypeMask;
  std::copy_n(ram + kRamCeMap, geometry.ceMap.size(), geometry.ceMap.begin());
  geometry.unitsPerBlock = kUnitsPerBlock3x;
  const uint16_t perCe = geometry.flashType == kSmallFlashType ? kSmallBlocksPerCe : kLargeBlocksPerCe;
  geometry.blocksPerCe = perCe;
  TakeFlashTypeGeometry(perCe, kPagesPerBlock, false, ramCeCountByte);
  totalBlocks = uint32_t{ceCount} * perCe;
  goodBlockCount = static_cast<int>(totalBlocks);
  return 1;
}

int C871_3X::TestBlock(uint32_t address) {
  return ExactPatternTestBlock(*this, address, kUnitsPerBlock3x / kTestStepUnits, kTestSteps, kTestStart);
}

bool C871_3X::CheckProtect() {
  SetStatusText("Check Protect");
  if (!CheckWriteProtect()) return true;
  resultCode = rc::kWriteProtect;
  return false;
}

// The ROM sum against the controller's own and the RAM windows; no line of their own.
bool C871_3X::TestController() {
  SetStatusText("ASIC test");
  if (!CheckRomChecksum(drive::ExpectedRomSum(chipCode))) {
    // When EndedWithoutAnswer() holds, the step fails without naming the ROM, so this function
    // adds no ASIC code for a test that got no answer. The RAM test below does the same.
    if (EndedWithoutAnswer()) return false;
    resultCode = rc::kAsicRomTest;
    return false;
  }
  if (!RamTest(kRamTestWindows)) {
    if (EndedWithoutAnswer()) return false;
    resultCode = rc::kAsicRamTest;
    return false;
  }
  return true;
}

bool C871_3X::IdentifyFlash() {
  SetFlashAccessMode(kAccessMode871);
  SetStatusText("Get FLASH");
  if (GetFlashInfo()) return true;
  if (EndedWithoutAnswer()) return false;
  Log("Error: No supported Flash(0x%02X).\r\n", chipCode);
  resultCode = rc::kNoFlash;
  return false;
}

// The backup block's bitmap, or every block good; then the scan, or the erase and block test.
void C871_3X::FindBadBlocks() {
  const auto& o = settings.preFormat;
  LoadFlashParams();
  backupBlockAddress = drive::kNoAddress;
  // With TEST and TEST_ALLBLOCK both set the backup block is not even looked up, and the block
  // test starts from a map of all good blocks.
  if ((o.TEST && o.TEST_ALLBLOCK) || !drive::LoadBackupBlock(*this)) MarkAllGood(*this);
  ScanOrTestBlocks(*this, kAccessMode871);
  totalBlockCount = static_cast<int>(totalBlocks);
  badBlockCount = static_cast<int>(totalBlocks) - goodBlockCount;
}

bool C871_3X::CheckScanResult() {
  if (StopRequested()) {
    Log("Error: process terminated.\r\n");
    resultCode = rc::kTerminated;
    return false;
  }
  if (EndedWithoutAnswer()) return false;
  if (!drive::VerifyCeAddressing(*this, chipCode)) {
    if (EndedWithoutAnswer()) return false;
    if (!CeCheckFoundShortedCes()) {
      FailCeCheck();
      return false;
    }
    Log("Error: some CEs are shorted together.\r\n");
    resultCode = rc::kCeShorted;
    return false;
  }
  Log("\tTotal good blocks after scan test : %0#8x/%0#8x\r\n", goodBlockCount, static_cast<int>(totalBlocks));
  SetStatusText("Build FAT");
  // At least three quarters of the blocks must be good: of 4,096 blocks 3,072 pass and 3,071 fail
  // (12,284 < 12,288). The max keeps a negative count from becoming a huge unsigned one, and 64
  // bits keep the products from overflowing.
  if (static_cast<uint64_t>(std::max(goodBlockCount, 0)) * 4 < uint64_t{totalBlocks} * 3) {
    Log("Error: too many bad blocks found.\r\n");
    resultCode = rc::kTooManyBadBlocks;
    return false;
  }
  return true;
}

int C871_3X::Format() {
  BeginFormat();
  ScopeEnd end{*this};
  if (!CheckProtect() || !TestController() || !IdentifyFlash()) return 0;
  FindBadBlocks();
  if (!CheckScanResult()) return 0;
  // Runs while goodBlockMap and goodBlockCount still hold the scan's result; the draws of
  // BuildSystemArea clear bits and lower the count.
  drive::WriteBackupBlock(*this);
  // A system area that is not on the flash leaves a disk that cannot come up: no CIS then.
  if (!BuildSystemArea()) return 0;
  return WriteCisBetweenResets() ? 1 : 0;
}

// ---- the system area ----

bool C871_3X::Fail(const char* line) {
  Log(line);
  resultCode = rc::kPreformat;
  return false;
}

bool C871_3X::WriteSystemPage(uint16_t block, uint32_t unitOffset, const Page3x& page) {
  // The marker needs its own test, because with 65,536 blocks 0xFFFF would pass the range test.
  // The address is in units: block 5 at offset 8 is 5 * 256 + 8 = 1288.
  if (block == kNoBlock3x || block >= totalBlocks) return false;
  return WritePage(UnitAddress(block) + unitOffset, page.data(), false) != 0;
}

// Boot, info, F, G, H, L and M, all from the top.
bool C871_3X::DrawSystemBlocks(SideAllocator3x& a) {
  // The order of this list decides which block each role gets: the boot block is the highest good
  // one, the info block the next below it, and so on down to M.
  for (uint16_t* block : {&bootBlock, &infoBlock, &blockF, &blockG, &blockH, &blockL, &blockM}) {
    *block = a.Take(kSideHigh);
    if (*block == kNoBlock3x) return Fail(kNotEnoughBlocks);
  }
  secondSystemBlock = blockM;
  return true;
}

// One W.Table: its data blocks from the bottom (each tagged on its first page; a failed tag is no
// failure), its spare blocks, then its own block from the top, written.
bool C871_3X::BuildWTable(SideAllocator3x& a, uint32_t table, uint32_t blocks) {
  std::vector<uint16_t> entries;
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint16_t b = a.Take(kSideLow);
    // A table short of its blocks would promise sectors the controller cannot map.
    if (b == kNoBlock3x) return Fail(kNotEnoughBlocks);
    entries.push_back(b);
  }
  // Tagging waits until all data blocks are drawn, so a table that falls short fails before it has
  // written a tag.
  for (uint32_t i = 0; i < entries.size(); ++i) {
    WriteSystemPage(entries[i], 0, MakePage3x(kErasedByte, DataTag3x(table, i), false));
  }
  WTableTrailer3x trailer;
  trailer.spareA = a.Take(kSideLow);
  trailer.spareB = a.Take(kSideLow);
  if (chipCode == kThirdSpareChip) {
    const uint16_t third = a.Take(kSideLow);
    if (third == kNoBlock3x) return Fail(kNotEnoughBlocks);
    trailer.thirdAddress = true;
    trailer.address = BlockAddress3x(third, geometry);
  }
  // Testing spareA this late is enough: once a draw finds nothing, every later draw finds nothing
  // too, so no block is used in its place.
  if (trailer.spareA == kNoBlock3x || trailer.spareB == kNoBlock3x) return Fail(kNotEnoughBlocks);
  const uint16_t own = a.Take(kSideHigh);
  if (own == kNoBlock3x) return Fail(kNotEnoughBlocks);
  // The position in tableBlocks is the table's number, which is how the info page gets the blocks
  // in table order.
  tableBlocks.push_back(own);
  if (!WriteSystemPage(own, 0, EncodeWTablePage3x(static_cast<uint8_t>(table), entries, trailer))) {
    return Fail("\t### Error: Init WinInfo-block write failed.\r\n");
  }
  return true;
}

bool C871_3X::WriteInfoPage() {
  InfoInputs3x in;
  in.tableBlocks = tableBlocks;
  // The tables have made their draws by now and the sysboot page makes none, so this is the number
  // of blocks WriteSpareList starts with.
  in.goodBlocks = static_cast<uint16_t>(std::max(goodBlockCount, 0));
  in.g = blockG;
  in.h = blockH;
  in.l = blockL;
  if (WriteSystemPage(infoBlock, 0, EncodeInfoPage3x(in))) return true;
  return Fail("\t### Error: Info-block write failed.\r\n");
}

bool C871_3X::WriteSysbootPage() {
  SysbootInputs3x in;
  in.capacity = budget.capacity;
  in.m = blockM;
  in.tables = static_cast<uint8_t>(tableBlocks.size());
  in.dataBlocks = budget.dataBlocks;
  in.ramByte16 = ramByte16;
  in.ramByte17 = ramCeCountByte;
  in.info = infoBlock;
  in.f = blockF;
  // The RAM byte holds the CE count less one: 3 stands for 4 CEs. Widening first lets 255 become
  // 256 rather than 0.
  in.ces = uint32_t{ramCeCountByte} + 1;
  if (WriteSystemPage(bootBlock, 0, EncodeSysbootPage3x(in))) return true;
  return Fail("### Error: Boot-block write failed.\r\n");
}

// Every good block left, 1,024 a page, on the boot block's pages from unit 8 on in steps of 8.
bool C871_3X::WriteSpareList(SideAllocator3x& a) {
  spareBlocks.clear();
  // Unit 0 holds the sysboot page, so the list starts one step on: units 8 to 248 give 31 pages,
  // or 31,744 blocks at most. The draws lower goodBlockCount, which ends the loop when the blocks
  // run out earlier.
  for (uint32_t unit = kSpareListUnitStep3x; unit < kUnitsPerBlock3x && goodBlockCount > 0; unit += kSpareListUnitStep3x) {
    std::vector<uint16_t> page;
    while (page.size() < kSpareListBlocksPerPage3x) {
      const uint16_t b = a.Take(kSideLow);
      if (b == kNoBlock3x) break;
      page.push_back(b);
    }
    // Covers a count that is still above zero when the map has no bit left; no empty page is
    // written.
    if (page.empty()) break;
    spareBlocks.insert(spareBlocks.end(), page.begin(), page.end());
    if (!WriteSystemPage(bootBlock, unit, EncodeSpareListPage3x(page))) {
      return Fail("### Error: Spare block write failed.\r\n");
    }
  }
  return true;
}

int C871_3X::BuildSystemArea() {
  // Clamping to 0..totalBlocks keeps the subtraction from wrapping: 4,000 good of 4,096 gives 96
  // bad, and a negative count makes all of them bad.
  const uint32_t bad = totalBlocks - static_cast<uint32_t>(std::clamp<int64_t>(goodBlockCount, 0, totalBlocks));
  budget = ComputeBudget3x(totalBlocks, bad, kUnitsPerBlock3x);
  if (budget.dataBlocks == 0 || budget.tables > kMaxTables3x) return Fail(kNotEnoughBlocks);
  diskCapacitySectors = static_cast<int>(budget.capacity);

  SideAllocator3x a(goodBlockMap, goodBlockCount, totalBlocks);
  if (!DrawSystemBlocks(a)) return 0;
  tableBlocks.clear();
  for (uint32_t k = 0, left = budget.dataBlocks; k < budget.tables; ++k) {
    // Full tables come first and the last one takes the remainder of the data blocks.
    const uint32_t n = std::min(left, kTableBlocks3x);
    if (!BuildWTable(a, k, n)) return 0;
    left -= n;
  }
  if (!WriteInfoPage() || !WriteSysbootPage() || !WriteSpareList(a)) return 0;
  return 1;
}

}  // namespace zql::engines
