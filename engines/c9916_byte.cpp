#include "engines/c9916_byte.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <string>
#include <string_view>
#include <vector>

#include "drive/backup_tables.h"
#include "drive/block_scans.h"
#include "drive/cis_record.h"
#include "drive/partition_builder.h"
#include "engines/block_patterns.h"
#include "engines/c9916_detail.h"
#include "engines/engine_class_table.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "settings/result_codes.h"

namespace zql::engines {

using namespace c9916_detail;


int C9916Byte::FailFormat(uint8_t code, std::string_view text) {
  SetFormatError(code, text);
  Log("\r\n");
  return 0;
}

int C9916Byte::Format() {
  BeginFormat();
  ScopeEnd end{*this};
  if (!CheckDiskAndFlash()) return 0;
  ScanForBadBlocks();
  TakeScanCounts();
  if (!CheckScanResult()) return 0;
  if (!WriteBackupBlock()) return FailFormat(rc::kTooManyBadBlocks, "Too many bad blocks");
  if (!BuildSystemAreaOrErase()) return 0;
  if (!WriteCardInformation(true)) return 0;
  SetFormatError(rc::kOk, "Low Level Format DONE");
  return 1;
}

// The write-protect switch, the controller's self test and the flash identification.
bool C9916Byte::CheckDiskAndFlash() {
  SetStatusText("Check Protect");
  if (CheckWriteProtect()) return FailFormat(rc::kWriteProtect, "Write-Protected");
  if (!RunAsicTest()) return false;
  const bool id25 = (settings.preFormat.flagsA & kFlagsAAccessMode) != 0;
  return CheckFlash(id25 ? kAccessModeId25 : kAccessModeDefault, false) != 0;
}

// The good-block map: from the backup block or a sorting table where there is one, else from a
// scan or (with TEST) a test of every block.
void C9916Byte::ScanForBadBlocks() {
  const auto& options = settings.preFormat;
  const bool testAll = options.TEST && options.TEST_ALLBLOCK;
  if (testAll || !drive::LoadBackupBlock(*this)) MarkAllGood(*this);
  if (mp.EraseAllFirst) drive::EraseAllBlocks(*this);
  if (drive::LoadSortingTable(*this, mp.DefectTableFormat)) return;
  if (!options.TEST) {
    drive::ScanBlocks(*this);
    return;
  }
  if (options.TEST_ALLBLOCK) {
    drive::EraseAllBlocks(*this);
  } else {
    drive::ScanBlocks(*this);
  }
  PrepareBlockTest();
  goodBlockCount = static_cast<int>(totalBlocks);
  TestAllBlocks();
}

// False, with the result and its line, when the scan leaves nothing to build on: a stop, a disk
// that stopped answering, CEs that answer for each other, too few good blocks (with the 3/4 rule).
bool C9916Byte::CheckScanResult() {
  if (StopRequested()) return FailFormat(rc::kTerminated, "Process Terminated");
  // The scans end early on a disk that stopped answering; what they left is no count of bad blocks.
  if (EndedWithoutAnswer()) return false;
  if (!drive::VerifyCeAddressing(*this, chipCode)) {
    FailCeCheck();
    Log("\r\n");
    return false;
  }
  Log("\tTotal good blocks after SCAN: %d / %d\r\n", goodBlockCount, static_cast<int>(totalBlocks));
  const bool goodRule = (settings.preFormat.flagsA & kFlagsAGoodRule) != 0;
  if (goodRule && static_cast<uint64_t>(goodBlockCount) * 4 < uint64_t{totalBlocks} * 3)
    return FailFormat(rc::kTooManyBadBlocks, "Too many bad blocks");
  return true;
}

// A build that failed or was stopped leaves the flash erased.
bool C9916Byte::BuildSystemAreaOrErase() {
  if (BuildSystemArea() && resultCode == 0 && !StopRequested()) return true;
  if (EndedWithoutAnswer()) return false;
  // The builder's own failures of a fixed size too large keep their code.
  const uint8_t code = resultCode == rc::kCapacityMismatch ? rc::kCapacityMismatch : rc::kPreformat;
  SetFormatError(code, "Low level format failed");
  drive::SafeErase(*this);
  return false;
}

void C9916Byte::TestAllBlocks() {
  uint32_t block = 0;
  for (uint32_t bank = 0; bank < kBankCount; ++bank) {
    const uint32_t ce = bank % drive::kMaxCes;
    if (ce >= ceCount) {
      continue;
    }
    const uint32_t count = bank < drive::kMaxCes ? blocksPerCe[ce] : extendedPerCe;
    for (uint32_t i = 0; i < count; ++i, ++block) {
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
      if (static_cast<int>(address) == backupBlockAddress) continue;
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
        if (i >= kPageDataBytes && (i & 0x0F) >= 3) continue;
        if (w[i] == r[i]) continue;
        errorBits = static_cast<uint8_t>(errorBits + std::popcount(static_cast<unsigned>(w[i] ^ r[i])));
        if (errorBits > kPatternBitLimit) {
          ok = 0;
          break;
        }
      }
    }
  }
  EraseBlock(address);
  return ok;
}

int C9916Byte::WriteBackupBlock() {
  PageBuffer first = ErasedPage();
  uint32_t block = 0;
  if (backupBlockAddress == drive::kNoAddress) {
    bool found = false;
    for (uint32_t i = totalBlocks / 8 - 1; i >= 1 && !found; --i) {
      if (goodBlockMap[i] == 0) continue;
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
  drive::ClearBlockBit(*this, block);
  return 1;
}


}  // namespace zql::engines
