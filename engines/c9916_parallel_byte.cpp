/*
 * Formats a disk whose flash blocks are worked in pairs, one block on each of two neighbouring
 * CEs. Format checks the disk, loads or scans the good-block map, weighs the result, writes the
 * backup block and then has the system area built. The steps share goodBlockMap, goodBlockCount
 * and backupBlockAddress, and report through resultCode, so their order matters. The scan keeps a
 * good block even if its partner is bad; the pairs are weighed afterwards.
 */
#include "engines/c9916_parallel_byte.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <string>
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

int C9916ParallelByte::Format() {
  BeginFormat();
  // Declared right after BeginFormat so that every return below runs EndFormat.
  ScopeEnd end{*this};
  id0Mode = settings.preFormat.ID0Mode;
  if (!CheckDiskAndFlash()) return 0;
  ScanForBadPairs();
  TakeScanCounts();
  if (!CheckScanResult()) return 0;
  if (!WriteBackupBlock()) return FailTooManyBadBlocks();
  // A set resultCode fails the Format even if the build returned nonzero, and a build that
  // returned 0 without a code gets kPreformat. After a lost disk the code is left as it stands.
  if (!BuildSystemArea() || resultCode != 0) {
    if (EndedWithoutAnswer()) return 0;
    if (resultCode == 0) resultCode = rc::kPreformat;
    return 0;
  }
  return WriteCardInformation(false) ? 1 : 0;
}

int C9916ParallelByte::FailTooManyBadBlocks() {
  resultCode = rc::kTooManyBadBlocks;
  Log("\t### Err: too many bad blocks found.\r\n");
  return 0;
}

// The write-protect switch, the controller's self test and the flash identification.
bool C9916ParallelByte::CheckDiskAndFlash() {
  SetStatusText("Check Protect");
  if (CheckWriteProtect()) {
    resultCode = rc::kWriteProtect;
    Log("\t### Error: write-protected \r\n");
    return false;
  }
  if (!RunAsicTest()) return false;
  return CheckFlash(kAccessModeId25, true) != 0;
}

// The good-block map from the backup block or a scan of the pairs, then (with TEST) a test of
// every pair.
void C9916ParallelByte::ScanForBadPairs() {
  const auto& options = settings.preFormat;
  const bool testAll = options.TEST && options.TEST_ALLBLOCK;
  // The stored map is read before the erases below, as an erased backup could no longer supply it.
  // A full test skips the load and starts with every block good.
  if (testAll || !drive::LoadBackupBlockPaired(*this)) MarkAllGood(*this);
  if (mp.EraseAllFirst) drive::EraseAllBlockPairs(*this);
  if (testAll) {
    drive::EraseAllBlockPairs(*this);
  } else {
    ScanAllBlockPairs8Bch();
  }
  if (options.TEST) {
    PrepareBlockTest();
    drive::TestAllBlockPairs(*this);
  }
}

// False, with the result and its line, after a stop, on a disk that stopped answering, or with
// too few good blocks (with the half rule).
bool C9916ParallelByte::CheckScanResult() {
  if (StopRequested()) {
    resultCode = rc::kTerminated;
    Log("Error: process terminated.\r\n");
    return false;
  }
  if (EndedWithoutAnswer()) return false;
  Log("\tTotal good blocks after SCAN: %d / %d\r\n", goodBlockCount, static_cast<int>(totalBlocks));
  SetStatusText("Build FAT");
  const bool goodRule = (settings.preFormat.flagsA & kFlagsAGoodRule) != 0;
  // The rule weighs what the disk can hold: a good block whose partner on the other flash is bad
  // stores nothing.
  const uint32_t usable = drive::CountUsablePairBlocks(*this);
  // With 8192 blocks in all, 4096 usable ones pass and 4095 do not.
  if (goodRule && uint64_t{usable} * 2 < totalBlocks) {
    Log("\tUsable blocks in pairs: %d / %d\r\n", static_cast<int>(usable), static_cast<int>(totalBlocks));
    FailTooManyBadBlocks();
    return false;
  }
  return true;
}

// The flags are only raised here, so the caller must clear them first. A read or write error fails
// both blocks at once, since it cannot be pinned on one. With a single failed block the loop goes
// on, so that the partner is still tested on the remaining pages.
void C9916ParallelByte::TestBlockPair(uint32_t addressA, uint32_t addressB, uint8_t* failedA, uint8_t* failedB) {
  std::vector<uint8_t> pattern(drive::kPagePairBytes);
  std::vector<uint8_t> read(drive::kPagePairBytes);
  FillPattern(pattern, static_cast<uint8_t>(platform::GetClock().TickMs()));
  for (uint32_t page = 0; page < pagesPerBlock; ++page) {
    const uint32_t a = addressA + page * kSectorsPerPage;
    const uint32_t b = addressB + page * kSectorsPerPage;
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
  // A clear bit in the map means it already records bad blocks; the scan then erases pairs before
  // reading their marks. A map without bad blocks is handled like no table.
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
    // CEs go in twos, 0 with 1 and 2 with 3; an odd last CE is not scanned.
    for (uint32_t j = 0; j + 1 < ceCount; j += 2) {
      for (uint32_t i = 0; i < count; ++i) {
        if (StopRequested() || !Answers()) return;
        drive::PumpMessages();
        if (i % kProgressEvery == 0)
          SetStatusText("Scan Block\nBank %d %d\n%d/%d", static_cast<int>(j + 1), static_cast<int>(j + 2),
                        static_cast<int>(2 * i), static_cast<int>(2 * (perCe + extendedPerCe)));
        // Extended blocks are numbered after all normal ones. With two CEs of 4096 normal and 128
        // extended blocks, extended index 5 gives a = 8197 and b = 8325.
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
        // The pair holding the backup block is neither read nor erased, so its content survives
        // the scan.
        if (static_cast<int>(addrA) == backupBlockAddress) continue;
        uint8_t fA = 0;
        uint8_t fB = 0;
        auto readFailed = [&] {
          Log("\t### Err: Read fail at %08X %08X\r\n", static_cast<int>(addrA), static_cast<int>(addrB));
          drive::ClearBlockBit(*this, a);
          drive::ClearBlockBit(*this, b);
          goodBlockCount -= 2;
        };
        if (tableMode) {
          EraseBlockPair(addrA, addrB);
          // A block the table calls bad starts with its flag raised, which brings it to the
          // subtraction below; its bit is clear but it has not been counted off in this loop.
          fA = goodA ? 0 : 1;
          fB = goodB ? 0 : 1;
        } else {
          if (!ReadPagePair(addrA, addrB, buffer.data(), true)) {
            readFailed();
            continue;
          }
          // A pair whose first page has the system tag byte is erased and stays good without a
          // look at its bad marks.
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
        // Outside table mode the erase waits until the marks have been read, because it would wipe
        // them. A pair with both blocks bad is left alone.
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
      // The search runs down from the highest block that has a partner one CE further on. With two
      // CEs of 4096 blocks it starts at 4095, whose partner is 8191. With a single CE there is no
      // partner and the method returns 0.
      for (int64_t i = static_cast<int64_t>(ceCount - 1) * perCe - 1; i >= 0 && !found; --i) {
        const auto b = static_cast<uint32_t>(i);
        if (drive::IsBlockGood(*this, b) && drive::IsBlockGood(*this, b + perCe)) {
          n = b;
          found = true;
        }
      }
    }
    if (!found) return 0;
    goodBlockCount -= 2;
    backupBlockAddress = static_cast<int>(BlockAddress(n));
  } else {
    n = ReadKeptBackupPage(first);
  }
  WriteBackupPages(first);
  // Both blocks leave the map whether the backup is new or kept, so that later draws from it
  // cannot hand them out.
  drive::ClearBlockBit(*this, n);
  drive::ClearBlockBit(*this, n + perCe);
  return 1;
}

}  // namespace zql::engines
