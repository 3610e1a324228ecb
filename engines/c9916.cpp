/*
 * Takes a flash disk from write-protect check to finished CIS, in one flow that works on single
 * blocks and one that works on pairs of blocks from neighbouring CEs. CheckFlash has to come
 * first, because the sizes it loads drive the block loops and it resets backupBlockAddress. Scans
 * and tests then clear bits in goodBlockMap and lower goodBlockCount, which later decides whether
 * the disk is worth formatting. WriteBackupBlock stores that map on the flash and reserves its own
 * place, and after it come BuildSystemArea and the CIS. Flash addresses count sectors, four to a
 * page, while the map is indexed by block number.
 */
#include "engines/c9916.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "drive/backup_tables.h"
#include "drive/block_scans.h"
#include "drive/cis_record.h"
#include "settings/result_codes.h"

namespace zql::engines {
namespace {

namespace rc = settings::rc;

constexpr uint8_t kSectorsOfPage = 4;
constexpr uint32_t kSectorsPerPage = 4;
constexpr uint8_t kSystemWriteFlag = 1;
constexpr uint8_t kAccessModeDefault = 2;
constexpr uint8_t kAccessModeId25 = 3;
// Switches on the minimum share of good blocks: three quarters in the single-block format, half in
// the paired one.
constexpr uint8_t kFlagsAGoodRule = 0x01;
constexpr uint8_t kFlagsAAccessMode = 0x02;
constexpr uint8_t kTypeMask = 0x7F;
constexpr uint8_t kZoneIdMask = 0x70;
constexpr size_t kFifthIdByte = 5;
constexpr uint32_t kBankCount = 16;
constexpr uint32_t kProgressEvery = 16;
constexpr uint32_t kBackupBitmapPages = 4;
constexpr uint32_t kBackupBitmapBytes = 8192;
constexpr uint8_t kBackupTag[] = {'B', 'A', 'K'};
constexpr uint8_t kSystemTagByte = 0xF0;
constexpr size_t kPairTagOffset = 4098;

// Declared right after BeginFormat, so every return from Format also runs EndFormat.
struct ScopeEnd {
  CEngine& engine;
  ~ScopeEnd() { engine.EndFormat(); }
};

}  // namespace

FlashTypeGeometry FlashTypeOf(uint8_t type, uint8_t fifthIdByte, bool toshiba1GbitAbl) {
  // Bits 4 to 6 of the ID byte choose the size for the types that use byId: 0xD5 & 0x70 is 0x50
  // and gives 2048, 0x60 gives 4096, and the other values give 1024.
  const uint8_t z = fifthIdByte & kZoneIdMask;
  const uint16_t byId = z == 0x50 ? 2048 : z == 0x60 ? 4096 : 1024;
  switch (type) {
    case 6: return {1024, 1024, 64, false, 0, 0};
    case 7: return {2048, 2048, 64, false, 0, 0};
    case 8: return {4096, 4096, 64, false, 64, 64};
    case 9: return {2048, byId, 128, true, 0, 0};
    case 10:
      // Both variants hold the same number of pages per CE, 1024 x 64 = 512 x 128; only the block
      // size differs.
      return toshiba1GbitAbl ? FlashTypeGeometry{1024, 1024, 64, true, 0, 0} : FlashTypeGeometry{512, 512, 128, true, 0, 0};
    case 11: return {1024, byId, 128, true, 0, 0};
    case 12: return {8192, 4096, 64, false, 128, 64};
    case 13: return {4096, byId, 128, true, 64, 64};
    case 15: return {8192, byId, 128, true, 128, 64};
    // An unlisted type, 14 for instance, gives an empty geometry, which the caller recognises by
    // blocksPerCe being 0.
    default: return {};
  }
}

// ---- shared steps ----

int C9916Base::LoadFlashParamsCommon(bool failOnIdRead) {
  uint8_t id[drive::kFlashIdBlockSize];
  // If a failed ID read is tolerated and leaves the buffer alone, the fifth byte stays 0xFF;
  // masked to 0x70, it selects the 1024 size.
  std::fill(std::begin(id), std::end(id), 0xFF);
  if (!ReadFlashIdBlock(id) && failOnIdRead) return 0;
  uint8_t ram[drive::kFlashIdBlockSize];
  if (!ReadControllerRam(kControllerParamsRam, ram)) return 0;
  ramCeCountByte = ram[kRamCeCountByte];
  ramModeByte = ram[kRamModeByte];
  flashType = ram[kRamFlashTypeByte] & kTypeMask;
  planeOptionFlag = 0;
  const FlashTypeGeometry g = FlashTypeOf(flashType, id[kFifthIdByte], toshiba1GbitAblFlag != 0);
  // Leaving here keeps the sizes, CE count and block totals as they were, but the RAM bytes and
  // flashType are already replaced and planeOptionFlag is 0.
  if (g.blocksPerCe == 0) {
    Log("Unknown flash type \r\n");
    return 0;
  }
  zoneSize = g.zoneSize;
  pagesPerBlock = g.pagesPerBlock;
  planeOptionFlag = g.planeOption ? 1 : 0;
  // The RAM byte holds one less than the number of CEs. Widening before the addition keeps 255
  // from wrapping to 0, and the result is then capped at kMaxCes.
  const uint32_t ces = static_cast<uint32_t>(ramCeCountByte) + 1;
  ceCount = static_cast<uint8_t>(std::min<uint32_t>(ces, drive::kMaxCes));
  blocksPerCe.fill(0);
  for (uint32_t i = 0; i < ceCount; ++i) blocksPerCe[i] = g.blocksPerCe;
  extendedStep = g.extendedStep;
  if (extendedBlocks) {
    extendedPerCe = g.extendedPerCe;
    extendedTotal = static_cast<uint16_t>(ceCount * g.extendedPerCe);
  } else {
    extendedPerCe = 0;
    extendedTotal = 0;
  }
  extendedBlocksPerCe = extendedPerCe;
  // Extended blocks are numbered after the normal blocks of all CEs. Type 8 with two CEs and
  // extended blocks on gives 2 * 4096 + 2 * 64 = 8320.
  totalBlocks = ceCount * g.blocksPerCe + extendedTotal;
  goodBlockCount = static_cast<int>(totalBlocks);
  return 1;
}

// A failed ID read stops the load only for the engine whose object name is that of the parallel
// class; others go on with the 0xFF default.
int C9916Base::LoadFlashParams() { return LoadFlashParamsCommon(objectName == EngineClassName(EngineClass::C9916ParallelByte)); }

// Bits past totalBlocks stay 0, so block numbers the flash does not have read as bad.
static void MarkAllGood(drive::CChipDrive& d) {
  d.goodBlockMap.fill(0);
  for (uint32_t b = 0; b < d.totalBlocks && b < drive::kBlockMapBits; ++b) drive::SetBlockBit(d, b);
  d.goodBlockCount = static_cast<int>(d.totalBlocks);
}

// The parallel argument changes only how a failure is reported: result code and log line, or
// SetFormatError with a status text. The checks are the same.
int C9916Base::CheckFlash(uint8_t accessMode, bool parallel) {
  if (!parallel) SetStatusText("Check FLASH");
  SetFlashAccessMode(accessMode);
  if (!GetFlashInfo()) {
    // Asked first, so that a disk that fell silent is not reported as one with unsupported flash.
    if (EndedWithoutAnswer()) return 0;
    if (parallel) {
      resultCode = rc::kNoFlash;
      Log("Error: No supported Flash.\r\n");
    } else {
      SetFormatError(rc::kNoFlash, "Not supported Flash");
      Log("\r\n");
    }
    return 0;
  }
  // Address arithmetic here assumes four sectors per page, so other page sizes are refused. The
  // log converts sectors to K: 8 sectors read as 4 K.
  if (sectorsPerPage != static_cast<int>(kSectorsPerPage)) {
    if (parallel) {
      resultCode = rc::kNoFlash;
      Log("\t### Error: No supported Flash with %d K/Page.\r\n", sectorsPerPage / 2);
    } else {
      SetFormatError(rc::kNoFlash, "Supported 2K/Page Flash only");
      Log("\r\n");
    }
    return 0;
  }
  // An unknown flash type keeps the geometry of the identification.
  LoadFlashParams();
  SetFlashFeature(extendedBlocks ? 1 : 0);
  // Clears the address of an earlier run. WriteBackupBlock takes kNoAddress to mean that a place
  // must still be chosen, so this has to precede the loading of the backup block.
  backupBlockAddress = drive::kNoAddress;
  return 1;
}

// ---- C9916Byte ----

int C9916Byte::Format() {
  BeginFormat();
  ScopeEnd end{*this};
  const auto& o = settings.preFormat;

  SetStatusText("Check Protect");
  if (CheckWriteProtect()) {
    SetFormatError(rc::kWriteProtect, "Write-Protected");
    Log("\r\n");
    return 0;
  }
  if (!RunAsicTest()) return 0;
  if (!CheckFlash((o.flagsA & kFlagsAAccessMode) ? kAccessModeId25 : kAccessModeDefault, false)) return 0;

  const bool testAll = o.TEST && o.TEST_ALLBLOCK;
  // With a full test the stored map is not even read, and each block starts as good. Otherwise the
  // map is loaded before anything below can erase it.
  if (testAll || !drive::LoadBackupBlock(*this)) MarkAllGood(*this);
  if (mp.EraseAllFirst) drive::EraseAllBlocks(*this);
  // A sorting table that loads replaces both the scan and the pattern test.
  if (!drive::LoadSortingTable(*this, mp.DefectTableFormat)) {
    if (o.TEST) {
      if (o.TEST_ALLBLOCK) {
        drive::EraseAllBlocks(*this);
      } else {
        drive::ScanBlocks(*this);
      }
      ResetController();
      // Set after the reset so that the test runs with them. The access mode is the fixed one
      // here, whatever flagsA chose for CheckFlash.
      SetFlashFeature(extendedBlocks ? 1 : 0);
      SetFlashAccessMode(kAccessModeId25);
      // TestAllBlocks subtracts each block that the map already marks bad, so the count must
      // restart from the total or those blocks would be deducted twice.
      goodBlockCount = static_cast<int>(totalBlocks);
      TestAllBlocks();
    } else {
      drive::ScanBlocks(*this);
    }
  }

  if (StopRequested()) {
    SetFormatError(rc::kTerminated, "Process Terminated");
    Log("\r\n");
    return 0;
  }
  // The scans end early on a disk that stopped answering; what they left is no count of bad blocks.
  if (EndedWithoutAnswer()) return 0;
  if (!drive::VerifyCeAddressing(*this, chipCode)) {
    FailCeCheck();
    Log("\r\n");
    return 0;
  }
  Log("\tTotal good blocks after SCAN: %d / %d\r\n", goodBlockCount, static_cast<int>(totalBlocks));
  // Multiplied out in 64 bits to avoid fractions and overflow. Of 4096 blocks, 3072 good ones pass
  // and 3071 fail.
  if ((o.flagsA & kFlagsAGoodRule) && static_cast<uint64_t>(goodBlockCount) * 4 < uint64_t{totalBlocks} * 3) {
    SetFormatError(rc::kTooManyBadBlocks, "Too many bad blocks");
    Log("\r\n");
    return 0;
  }
  // Comes after the scans and tests because it writes the map as it stands now.
  if (!WriteBackupBlock()) {
    SetFormatError(rc::kTooManyBadBlocks, "Too many bad blocks");
    Log("\r\n");
    return 0;
  }
  if (!BuildSystemArea() || resultCode != 0 || StopRequested()) {
    if (EndedWithoutAnswer()) return 0;
    // The builder's own failures of a fixed size too large keep their code.
    const uint8_t code = resultCode == rc::kCapacityMismatch ? rc::kCapacityMismatch : rc::kPreformat;
    SetFormatError(code, "Low level format failed");
    drive::SafeErase(*this);
    return 0;
  }
  SetStatusText("Create CIS");
  ResetController();
  if (!drive::WriteCis(*this, drive::MakeCisSettings(mp, programFolder), area.extraReserved)) {
    if (EndedWithoutAnswer()) return 0;
    resultCode = rc::kPreformat;
    drive::SafeErase(*this);
    return 0;
  }
  ResetController();
  SetFormatError(rc::kOk, "Low Level Format DONE");
  return 1;
}

// The first kMaxCes banks are the normal blocks of each CE, the later ones their extended blocks.
// The block number runs on across banks: with two CEs of 4096 blocks, bank 1 starts at 4096 and
// the first extended block is 8192.
void C9916Byte::TestAllBlocks() {
  uint32_t block = 0;
  for (uint32_t bank = 0; bank < kBankCount; ++bank) {
    const uint32_t ce = bank % drive::kMaxCes;
    // A bank without a CE must not advance the block number, or the later banks would address the
    // wrong blocks.
    if (ce >= ceCount) {
      continue;
    }
    const uint32_t count = bank < drive::kMaxCes ? blocksPerCe[ce] : extendedPerCe;
    for (uint32_t i = 0; i < count; ++i, ++block) {
      // Blocks not reached stay counted as good; Format checks for both conditions before it uses
      // the count.
      if (StopRequested() || !Answers()) return;
      drive::PumpMessages();
      if (i % kProgressEvery == 0)
        SetStatusText("Test \nBank %d\n%4d//%4d", static_cast<int>(bank + 1), static_cast<int>(i),
                      static_cast<int>(blocksPerCe[ce] + extendedPerCe));
      const uint32_t address = BlockAddress(block);
      if (!drive::IsBlockGood(*this, block)) {
        --goodBlockCount;
        continue;
      }
      // The test would erase the stored backup, so this block is passed over.
      if (static_cast<int>(address) == backupBlockAddress) continue;
      // The pattern is tried only on a block that could be erased.
      if (EraseBlock(address) && TestBlockPattern(address)) continue;
      Log("Block-%08X : Test failed\r\n", static_cast<int>(address));
      WriteZeroPage(address);
      drive::ClearBlockBit(*this, block);
      --goodBlockCount;
    }
  }
}

int C9916Byte::TestBlockPattern(uint32_t address) {
  std::vector<uint8_t> pattern(kPatternBlockBytes);
  std::vector<uint8_t> read(kPatternBlockBytes);
  FillPattern(pattern, static_cast<uint8_t>(platform::GetClock().TickMs()));
  uint8_t errorBits = 0;
  int ok = 1;
  const uint32_t groupSectors = kPatternPagesPerGroup * kSectorsPerPage;
  // Only whole groups are transferred, which keeps the last one inside the block.
  for (uint32_t page = 0; ok && page + kPatternPagesPerGroup <= pagesPerBlock; page += kPatternPagesPerGroup) {
    const uint32_t at = address + page * kSectorsPerPage;
    if (!WriteFlashSectors(at, static_cast<uint8_t>(groupSectors), pattern.data(), 0) ||
        !ReadFlashSectors(at, static_cast<uint8_t>(groupSectors), read.data(), 0)) {
      ok = 0;
      break;
    }
    for (uint32_t slot = 0; ok && slot < kPatternPagesPerGroup; ++slot) {
      const uint8_t* w = pattern.data() + slot * kPatternPageSlot;
      const uint8_t* r = read.data() + slot * kPatternPageSlot;
      for (uint32_t i = 0; i < kPageDataBytes + kSpareBytes; ++i) {
        // In the spare area only the first three of every 16 bytes are compared: 2048 to 2050
        // count, 2051 to 2063 do not.
        if (i >= kPageDataBytes && (i & 0x0F) >= 3) continue;
        if (w[i] == r[i]) continue;
        // Counts differing bits, so 0xFF read as 0xFC adds 2. The sum runs over the whole block
        // and is not reset per page; a few flipped bits are tolerated up to kPatternBitLimit.
        errorBits = static_cast<uint8_t>(errorBits + std::popcount(static_cast<unsigned>(w[i] ^ r[i])));
        if (errorBits > kPatternBitLimit) {
          ok = 0;
          break;
        }
      }
    }
  }
  // Runs after a failure too, so no pattern is left behind when the caller writes its zero page.
  EraseBlock(address);
  return ok;
}

int C9916Byte::WriteBackupBlock() {
  PageBuffer first = ErasedPage();
  uint32_t block = 0;
  if (backupBlockAddress == drive::kNoAddress) {
    bool found = false;
    // Searches from the top of the map, eight blocks at a time. Stopping at byte 1 keeps the
    // unsigned index from wrapping and leaves blocks 0 to 7 out of the choice.
    for (uint32_t i = totalBlocks / 8 - 1; i >= 1 && !found; --i) {
      if (goodBlockMap[i] == 0) continue;
      // Takes the highest set bit, since bit 0 is the lowest block of a byte. Byte 511 holding
      // 0x5F has one leading zero, so the block is 511 * 8 + 6 = 4094.
      block = i * 8 + (7 - static_cast<uint32_t>(std::countl_zero(goodBlockMap[i])));
      found = true;
    }
    // No block is left for the backup block: nothing is written.
    if (!found) return 0;
    backupBlockAddress = static_cast<int>(BlockAddress(block));
    --goodBlockCount;
  } else {
    block = ReadKeptBackupPage(first);
  }
  WriteBackupPages(first);
  // Cleared after the write, so a newly chosen block still shows as good in the stored map and is
  // reserved only in memory.
  drive::ClearBlockBit(*this, block);
  return 1;
}

int C9916Base::WriteSystemPage(uint32_t block, uint32_t page, const PageBuffer& buffer) {
  return WriteFlashSectors(BlockAddress(block) + page * kSectorsPerPage, kSectorsOfPage, buffer.data(),
                           kSystemWriteFlag);
}

uint32_t C9916Base::ReadKeptBackupPage(PageBuffer& first) {
  // Must run before WriteBackupPages, which erases the block; the first page is carried over
  // through this buffer.
  ReadFlashSectors(static_cast<uint32_t>(backupBlockAddress), kSectorsOfPage, first.data(), 1);
  // Turns a sector address back into a block number: with 64 pages a block spans 256 sectors, so
  // address 0x1000 is block 16.
  return static_cast<uint32_t>(backupBlockAddress) / (pagesPerBlock * kSectorsPerPage);
}

void C9916Base::WriteBackupPages(PageBuffer& first) {
  const uint32_t address = static_cast<uint32_t>(backupBlockAddress);
  EraseBlock(address);
  std::copy(std::begin(kBackupTag), std::end(kBackupTag), first.begin() + kSpareOffset);
  WriteFlashSectors(address, kSectorsOfPage, first.data(), kSystemWriteFlag);
  for (uint32_t p = 0; p < kBackupBitmapPages; ++p) {
    PageBuffer page = ErasedPage();
    // Each page carries 2048 map bytes, or 16384 blocks. The second piece, blocks 16384 to 32767,
    // lands in page 2 because page 0 is the kept first page.
    std::copy_n(goodBlockMap.begin() + p * kPageDataBytes, kPageDataBytes, page.begin());
    std::copy(std::begin(kBackupTag), std::end(kBackupTag), page.begin() + kSpareOffset);
    WriteFlashSectors(address + (p + 1) * kSectorsPerPage, kSectorsOfPage, page.data(), kSystemWriteFlag);
  }
  static_assert(kBackupBitmapPages * kPageDataBytes == kBackupBitmapBytes);
}

// ---- C9916ParallelByte ----

int C9916ParallelByte::Format() {
  BeginFormat();
  ScopeEnd end{*this};
  const auto& o = settings.preFormat;
  id0Mode = o.ID0Mode;

  SetStatusText("Check Protect");
  if (CheckWriteProtect()) {
    resultCode = rc::kWriteProtect;
    Log("\t### Error: write-protected \r\n");
    return 0;
  }
  if (!RunAsicTest()) return 0;
  if (!CheckFlash(kAccessModeId25, true)) return 0;

  const bool testAll = o.TEST && o.TEST_ALLBLOCK;
  if (testAll || !drive::LoadBackupBlockPaired(*this)) MarkAllGood(*this);
  if (mp.EraseAllFirst) drive::EraseAllBlockPairs(*this);
  // A full test erases the pairs without looking for bad marks and leaves the verdict to the pair
  // test below; otherwise the scan comes first.
  if (o.TEST && o.TEST_ALLBLOCK) {
    drive::EraseAllBlockPairs(*this);
  } else {
    ScanAllBlockPairs8Bch();
  }
  if (o.TEST) {
    ResetController();
    SetFlashFeature(extendedBlocks ? 1 : 0);
    SetFlashAccessMode(kAccessModeId25);
    drive::TestAllBlockPairs(*this);
  }
  if (StopRequested()) {
    resultCode = rc::kTerminated;
    Log("Error: process terminated.\r\n");
    return 0;
  }
  if (EndedWithoutAnswer()) return 0;
  Log("\tTotal good blocks after SCAN: %d / %d\r\n", goodBlockCount, static_cast<int>(totalBlocks));
  SetStatusText("Build FAT");
  // Of 4096 blocks, 2048 good ones are enough here.
  if ((o.flagsA & kFlagsAGoodRule) && static_cast<uint64_t>(goodBlockCount) * 2 < totalBlocks) {
    resultCode = rc::kTooManyBadBlocks;
    Log("\t### Err: too many bad blocks found.\r\n");
    return 0;
  }
  if (!WriteBackupBlock()) {
    resultCode = rc::kTooManyBadBlocks;
    Log("\t### Err: too many bad blocks found.\r\n");
    return 0;
  }
  if (!BuildSystemArea() || resultCode != 0) {
    if (EndedWithoutAnswer()) return 0;
    // A code the builder has set is kept; only a failure without one gets the general code.
    if (resultCode == 0) resultCode = rc::kPreformat;
    return 0;
  }
  SetStatusText("Create CIS");
  ResetController();
  if (!drive::WriteCis(*this, drive::MakeCisSettings(mp, programFolder), area.extraReserved)) {
    if (EndedWithoutAnswer()) return 0;
    resultCode = rc::kPreformat;
    return 0;
  }
  ResetController();
  return 1;
}

// The flags are only ever raised here, never cleared, so the caller has to pass them in as 0.
void C9916ParallelByte::TestBlockPair(uint32_t addressA, uint32_t addressB, uint8_t* failedA, uint8_t* failedB) {
  std::vector<uint8_t> pattern(drive::kPagePairBytes);
  std::vector<uint8_t> read(drive::kPagePairBytes);
  FillPattern(pattern, static_cast<uint8_t>(platform::GetClock().TickMs()));
  for (uint32_t page = 0; page < pagesPerBlock; ++page) {
    const uint32_t a = addressA + page * kSectorsPerPage;
    const uint32_t b = addressB + page * kSectorsPerPage;
    // A failed transfer does not tell which half is at fault, so both blocks are failed.
    if (!WritePagePair(a, b, pattern.data(), false) || !ReadPagePair(a, b, read.data(), false)) {
      *failedA = 1;
      *failedB = 1;
      return;
    }
    ComparePatternPair(pattern.data(), read.data(), failedA, failedB);
    if (*failedA && *failedB) return;
  }
  EraseBlockPair(addressA, addressB);
}

void C9916ParallelByte::ScanAllBlockPairs8Bch() {
  bool tableMode = false;
  // One block already marked bad is enough to make the map the source of truth; a map of all good
  // blocks means the flash itself has to be examined.
  for (uint32_t i = 0; i < totalBlocks / 8; ++i) tableMode = tableMode || goodBlockMap[i] != 0xFF;
  Log("\t%02X:ParallelByte Mode Scan Block (8-BCH) ...\r\n", chipCode);
  std::vector<uint8_t> buffer(drive::kPagePairBytes);
  const uint32_t perCe = blocksPerCe[0];
  const uint32_t normal = static_cast<uint32_t>(ceCount) * perCe;
  for (int extended = 0; extended < 2; ++extended) {
    const uint32_t count = extended ? extendedPerCe : perCe;
    const char* inTable = extended ? "\t### Bad E.block: Found in table at %08X %08X(%X,%X)\r\n"
                                   : "\t### Bad block: Found in table at %08X %08X(%X,%X)\r\n";
    const char* found1 = extended ? "\t### Bad E.Block: Found-1 at %08X\r\n" : "\t### Bad Block: Found-1 at %08X\r\n";
    const char* found2 = extended ? "\t### Bad E.Block: Found-2 at %08X\r\n" : "\t### Bad Block: Found-2 at %08X\r\n";
    // Pairs CE 0 with 1, 2 with 3 and so on. An odd last CE has no partner and is not scanned.
    for (uint32_t j = 0; j + 1 < ceCount; j += 2) {
      for (uint32_t i = 0; i < count; ++i) {
        if (StopRequested() || !Answers()) return;
        drive::PumpMessages();
        if (i % kProgressEvery == 0)
          SetStatusText("Scan Block\nBank %d %d\n%d/%d", static_cast<int>(j + 1), static_cast<int>(j + 2),
                        static_cast<int>(2 * i), static_cast<int>(2 * (perCe + extendedPerCe)));
        // Both halves have the same position in their CE. With two CEs of 4096 blocks and 64
        // extended ones, i = 5 gives 5 and 4101, then 8197 and 8261.
        const uint32_t a = extended ? normal + j * count + i : j * perCe + i;
        const uint32_t b = extended ? normal + (j + 1) * count + i : (j + 1) * perCe + i;
        const uint32_t addrA = BlockAddress(a);
        const uint32_t addrB = BlockAddress(b);
        const bool goodA = drive::IsBlockGood(*this, a);
        const bool goodB = drive::IsBlockGood(*this, b);
        if (!goodA && !goodB) {
          goodBlockCount -= 2;
          Log(inTable, static_cast<int>(addrA), static_cast<int>(addrB), static_cast<int>(a / 8), static_cast<int>(b / 8));
          continue;
        }
        if (static_cast<int>(addrA) == backupBlockAddress) continue;
        uint8_t fA = 0;
        uint8_t fB = 0;
        auto readFailed = [&] {
          Log("\t### Err: Read fail at %08X %08X\r\n", static_cast<int>(addrA), static_cast<int>(addrB));
          drive::ClearBlockBit(*this, a);
          drive::ClearBlockBit(*this, b);
          // Subtracting two is right even if the map already had one half bad, because that half
          // has not been deducted at this point.
          goodBlockCount -= 2;
        };
        if (tableMode) {
          // The map already knows the bad blocks, so the pair is erased without first reading its
          // contents for a system tag.
          EraseBlockPair(addrA, addrB);
          fA = goodA ? 0 : 1;
          fB = goodB ? 0 : 1;
        } else {
          if (!ReadPagePair(addrA, addrB, buffer.data(), true)) {
            readFailed();
            continue;
          }
          // A page with the system tag shows a block that was in use, so the pair is erased and
          // stays good without a look at its bad marks.
          if (buffer[kPairTagOffset] == kSystemTagByte) {
            EraseBlockPair(addrA, addrB);
            continue;
          }
        }
        if (!drive::ReadPairBadMarks(*this, tableMode, buffer.data(), addrA, addrB, &fA, &fB)) {
          readFailed();
          continue;
        }
        if (fA) {
          Log(found1, static_cast<int>(addrA));
          drive::ClearBlockBit(*this, a);
          --goodBlockCount;
        }
        if (fB) {
          Log(found2, static_cast<int>(addrB));
          drive::ClearBlockBit(*this, b);
          --goodBlockCount;
        }
        // Table mode has erased the pair already. Otherwise one good half is enough reason to
        // erase.
        if (!tableMode && (!fA || !fB)) EraseBlockPair(addrA, addrB);
      }
    }
  }
}

int C9916ParallelByte::WriteBackupBlock() {
  const uint32_t perCe = blocksPerCe[0];
  PageBuffer first = ErasedPage();
  uint32_t n = 0;
  if (backupBlockAddress == drive::kNoAddress) {
    bool found = false;
    if (ceCount >= 2) {
      // Starts at the last block that still has a partner one CE higher: with two CEs of 4096,
      // block 4095 with 8191. The signed index lets the loop reach block 0 and end at -1.
      for (int64_t i = static_cast<int64_t>(ceCount - 1) * perCe - 1; i >= 0 && !found; --i) {
        const auto b = static_cast<uint32_t>(i);
        if (drive::IsBlockGood(*this, b) && drive::IsBlockGood(*this, b + perCe)) {
          n = b;
          found = true;
        }
      }
    }
    // A single CE has no pairs and ends here too, which Format reports as too many bad blocks.
    if (!found) return 0;
    goodBlockCount -= 2;
    backupBlockAddress = static_cast<int>(BlockAddress(n));
  } else {
    n = ReadKeptBackupPage(first);
  }
  // The pages go to the first block only. Its partner receives no data but is reserved with it by
  // the second cleared bit.
  WriteBackupPages(first);
  drive::ClearBlockBit(*this, n);
  drive::ClearBlockBit(*this, n + perCe);
  return 1;
}

}  // namespace zql::engines
