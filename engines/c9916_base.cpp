/*
 * Turns a flash type byte from controller RAM into the block geometry, then lays out and writes
 * the system area of a format from that geometry. CheckFlash identifies the flash and loads the
 * geometry that the later steps divide up. A build then starts with StartSystemArea, since the
 * size, block and table steps leave their results in the shared area state, in settings.preFormat
 * and in secondSystemBlock. The boot record comes after them because it gathers those results.
 * Steps that can fail return 0 or false, in most cases with resultCode set.
 */
#include "engines/c9916_base.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <string>
#include <vector>

#include "drive/backup_tables.h"
#include "drive/block_scans.h"
#include "drive/cis_record.h"
#include "fat/fat_format.h"
#include "drive/partition_builder.h"
#include "engines/block_patterns.h"
#include "engines/c9916_detail.h"
#include "engines/engine_class_table.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "settings/result_codes.h"

namespace zql::engines {

using namespace c9916_detail;

// The masked fifth ID byte matters only for types 9, 11, 13 and 15, where it gives the zone size:
// 0x50 means 2048, 0x60 means 4096, anything else 1024. Type 13 with 0x60 thus yields 4096 blocks
// per CE in zones of 4096, with 128 pages per block and 64 extended blocks per CE.
FlashTypeGeometry FlashTypeOf(uint8_t type, uint8_t fifthIdByte, bool toshiba1GbitAbl) {
  const uint8_t zoneId = fifthIdByte & kZoneIdMask;
  const uint16_t byId = zoneId == 0x50 ? 2048 : zoneId == 0x60 ? 4096 : 1024;
  switch (type) {
    case 6: return {1024, 1024, 64, false, 0, 0};
    case 7: return {2048, 2048, 64, false, 0, 0};
    case 8: return {4096, 4096, 64, false, 64, 64};
    case 9: return {2048, byId, 128, true, 0, 0};
    case 10:
      // Both shapes hold 65,536 pages per CE (1024 x 64 or 512 x 128); the flag decides how they
      // are split into blocks.
      return toshiba1GbitAbl ? FlashTypeGeometry{1024, 1024, 64, true, 0, 0} : FlashTypeGeometry{512, 512, 128, true, 0, 0};
    case 11: return {1024, byId, 128, true, 0, 0};
    case 12: return {8192, 4096, 64, false, 128, 64};
    case 13: return {4096, byId, 128, true, 64, 64};
    case 15: return {8192, byId, 128, true, 128, 64};
    default: return {};
  }
}

// ---- shared steps ----

int C9916Base::LoadFlashParamsCommon(bool parallel) {
  uint8_t id[drive::kFlashIdBlockSize];
  // The non-parallel engine carries on after a failed identification read, so the buffer needs
  // defined content before FlashTypeOf looks at its fifth ID byte.
  std::fill(std::begin(id), std::end(id), 0xFF);
  if (!ReadFlashIdBlock(id) && parallel) return 0;
  uint8_t ram[drive::kFlashIdBlockSize];
  if (!ReadControllerRam(kControllerParamsRam, ram)) return 0;
  ramCeCountByte = ram[kRamCeCountByte];
  ramModeByte = ram[kRamModeByte];
  flashType = ram[kRamFlashTypeByte] & kTypeMask;
  planeOptionFlag = 0;
  const FlashTypeGeometry g = FlashTypeOf(flashType, id[kFifthIdByte], toshiba1GbitAblFlag != 0);
  // On a refusal the two RAM bytes and flashType are already overwritten, while the zone and
  // extended-block fields below still hold their earlier values.
  if (!TakeFlashTypeGeometry(g.blocksPerCe, g.pagesPerBlock, g.planeOption, ramCeCountByte)) return 0;
  zoneSize = g.zoneSize;
  extendedStep = g.extendedStep;
  // With extended blocks on, type 12 and two CEs give extendedTotal 2 x 128 = 256 and totalBlocks
  // 2 x 8192 + 256 = 16,640. With them off, both fields must be zeroed, or the total would include
  // the previous flash's extended blocks.
  if (extendedBlocks) {
    extendedPerCe = g.extendedPerCe;
    extendedTotal = static_cast<uint16_t>(ceCount * g.extendedPerCe);
  } else {
    extendedPerCe = 0;
    extendedTotal = 0;
  }
  extendedBlocksPerCe = extendedPerCe;
  totalBlocks = ceCount * g.blocksPerCe + extendedTotal;
  // Starts as if no block were bad. ComputeDataBlocks takes the bad count as the total minus this
  // field, so it has to be brought up to date before the sizes are computed.
  goodBlockCount = static_cast<int>(totalBlocks);
  // The twin's pair erase and pair test walk the CEs in twos of one flash size; without these
  // they would walk nothing and count no block good.
  if (parallel) {
    cePairCount = ceCount;
    // The per-CE figure leaves the extended blocks out, although totalBlocks includes them.
    pairBlocksPerFlash = g.blocksPerCe;
  }
  return 1;
}

// The twin is recognised by its object name, so the name given to the constructor decides which
// loading path runs.
int C9916Base::LoadFlashParams() { return LoadFlashParamsCommon(objectName == EngineClassName(EngineClass::C9916ParallelByte)); }

int C9916Base::CheckFlash(uint8_t accessMode, bool parallel) {
  if (!parallel) SetStatusText("Check FLASH");
  SetFlashAccessMode(accessMode);
  if (!GetFlashInfo()) {
    // A device that stopped answering ends the step without a result code being set here; the "no
    // flash" code is kept for a device that did answer.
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
  // Sectors are 512 bytes, so half their number per page is the page size in K: 8 sectors are
  // logged as 4 K/Page. Later code mixes sectorsPerPage and kSectorsPerPage freely, which relies
  // on the two being equal after this check.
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
  // Drops any backup address left from an earlier flash. It must be set again before the backup
  // pages are read or written.
  backupBlockAddress = drive::kNoAddress;
  return 1;
}

// ---- C9916Byte ----
int C9916Base::WriteSystemPage(uint32_t block, uint32_t page, const PageBuffer& buffer) {
  return WriteFlashSectors(BlockAddress(block) + page * static_cast<uint32_t>(sectorsPerPage), kSectorsOfPage, buffer.data(),
                           kSystemWriteFlag);
}

// Needs backupBlockAddress to hold a real address. The division reverses BlockAddress: with 64
// pages of 4 sectors, sector address 2560 is block 10.
uint32_t C9916Base::ReadKeptBackupPage(PageBuffer& first) {
  ReadFlashSectors(static_cast<uint32_t>(backupBlockAddress), kSectorsOfPage, first.data(), 1);
  return static_cast<uint32_t>(backupBlockAddress) / (pagesPerBlock * kSectorsPerPage);
}

// The erase destroys the old content, so whatever is to survive from the first page must already
// be in the caller's buffer. That buffer is changed too: the backup tag is stamped into its spare
// area.
void C9916Base::WriteBackupPages(PageBuffer& first) {
  const uint32_t address = static_cast<uint32_t>(backupBlockAddress);
  EraseBlock(address);
  std::copy(std::begin(kBackupTag), std::end(kBackupTag), first.begin() + kSpareOffset);
  WriteFlashSectors(address, kSectorsOfPage, first.data(), kSystemWriteFlag);
  // Map slice p lands in page p + 1, because page 0 holds the first page written above.
  for (uint32_t p = 0; p < kBackupBitmapPages; ++p) {
    PageBuffer page = ErasedPage();
    std::copy_n(goodBlockMap.begin() + p * kPageDataBytes, kPageDataBytes, page.begin());
    std::copy(std::begin(kBackupTag), std::end(kBackupTag), page.begin() + kSpareOffset);
    WriteFlashSectors(address + (p + 1) * kSectorsPerPage, kSectorsOfPage, page.data(), kSystemWriteFlag);
  }
  // The map has to fill whole pages exactly; otherwise the loop would drop its tail or copy beyond
  // it.
  static_assert(kBackupBitmapPages * kPageDataBytes == kBackupBitmapBytes);
}

// ---- C9916ParallelByte ----


// The boot record's fields that both builders fill alike from the engine's state.
BootInputs C9916Base::CommonBootInputs(const DpllValues& dpll, uint32_t tables, uint16_t infoBlock,
                                       uint16_t spareListBlock, uint16_t passwordBlock) const {
  // Reads results of earlier steps: the capacity word and cluster offset from ComputeDataBlocks,
  // the second system block from TakeSystemBlocks. The ID0 mode and the ACTL fields stay at their
  // defaults here and are filled in by WriteBootRecord.
  const auto& options = settings.preFormat;
  BootInputs in;
  in.capacityWord = area.capacityWord;
  in.reservedBlock = secondSystemBlock;
  in.id22 = options.ID22;
  in.warning05E0 = warning05E0 != 0;
  in.tables = static_cast<uint8_t>(tables);
  in.lastTablePairs = static_cast<uint16_t>(area.lastPairs);
  in.ramCeCountByte = ramCeCountByte;
  in.ramModeByte = ramModeByte;
  in.dpllWord = dpll.word;
  in.dpllByte = dpll.d;
  in.dpllEnabled = dpll.enabled;
  in.infoBlock = infoBlock;
  in.id13 = id13 != 0;
  in.id14 = id14 != 0;
  in.pagesPerBlock = pagesPerBlock;
  in.clusterOffset = options.clusterOffset;
  in.formatStarted = options.formatStarted != 0;
  in.byte40 = dpll.byte40;
  in.byte41 = dpll.byte41;
  in.chipCode = chipCode;
  in.ces = ceCount;
  in.toshibaAbl = toshibaAblFlag != 0;
  in.spareListBlock = spareListBlock;
  in.id23 = options.ID23;
  in.extendedSwitch = extendedBlocks != 0;
  in.optionBit4 = optionBit4 != 0;
  in.cacheProgramOff = cacheProgramOff != 0;
  in.multiPlane = multiPlane != 0;
  in.id30 = (options.flagsA & kFlagsAId30) != 0;
  in.fastInit = mp.FastInit != 0;
  in.interleaveValue = interleaveValue;
  in.passwordBlock = passwordBlock;
  return in;
}

// The data blocks left after the bad blocks and the reserve, with the fixed and the automatic card
// sizes applied, then the capacity word and the cluster alignment of the area. 0 when the format
// ends here (result code set). The two builders differ only in whether a fixed size (ID19) opens
// the maximum card size too, and in how a too-large ID19 block count is reported.
uint32_t C9916Base::CapacityWordOf(uint32_t sectors, const DataBlockRules& rules) const {
  // The decrement comes before the halving: 1,024,000 sectors become 1,023,999 as last sector,
  // then 511,999 when halved. The zero test keeps an empty card from wrapping to the largest
  // 32-bit value.
  uint32_t word = sectors;
  if (rules.capacityIsLastSector && word != 0) --word;
  if (rules.halvedCapacity) word >>= 1;
  return word;
}

// Works on block counts until the end: total minus allowance minus reserve, then the fixed size,
// then the automatic sizes. With 4096 blocks, 4056 of them good, a reserve of 96 and ID17 set, 40
// are allowed as bad and 3960 remain.
int C9916Base::ComputeDataBlocks(uint32_t total, uint32_t reserved, const DataBlockRules& rules, uint32_t& data) {
  auto& options = settings.preFormat;
  const auto bad = static_cast<uint16_t>(total - static_cast<uint32_t>(goodBlockCount));
  uint32_t allowance = bad;
  if (options.ID17 || (rules.fixedSizeOpensMaximum && options.ID19)) {
    Log("\t=>Max Card Size Enable, Bad Block Allowed=%d(%d)\r\n", bad, bad);
  } else {
    // A non-zero ID18 wins, then the engine's default allowance, then the number of bad blocks
    // found.
    allowance = options.ID18 ? options.ID18 : rules.defaultAllowance.value_or(bad);
    Log("\tMax. Bad Block Allowed = %d(%d)\r\n", static_cast<int>(allowance), bad);
    if (allowance < bad) {
      // With 40 bad blocks and an allowance of 30, the format ends here unless automatic sizes are
      // configured. In that case the real count is used, and the size list below may settle on a
      // smaller card.
      if (mp.DiskSize[0] == 0) {
        Log("### Error: Too many bad block.\r\n");
        resultCode = rc::kCapacityMismatch;
        return 0;
      }
      allowance = bad;
    }
  }
  const uint32_t sectorsPerBlock = pagesPerBlock * static_cast<uint32_t>(sectorsPerPage);
  // For 64 pages of 4 sectors a block has 256 sectors, so 2048 sectors per MB give 8 blocks. The
  // test avoids a division by zero when no geometry is known.
  const uint32_t blocksPerMb = sectorsPerBlock ? rules.sectorsPerMb / sectorsPerBlock : 0;
  // Wide arithmetic: bad blocks and the reserve may reach the total.
  const int64_t wide = static_cast<int64_t>(total) - allowance - reserved;
  if (wide <= 0) {
    Log("### Error: Too many bad block.\r\n");
    resultCode = rc::kCapacityMismatch;
    return 0;
  }
  data = static_cast<uint32_t>(wide);

  // The sign selects the unit: a positive ID19 counts blocks, a negative one megabytes (-500 asks
  // for 500 MB), and zero leaves the size alone. Either form can only shrink the card, as a
  // request above the available blocks ends the format.
  if (options.ID19 > 0) {
    const auto fixed = static_cast<uint32_t>(options.ID19);
    Log("\t=>Fixed Card Size Enable, override to  %d sectors(%d MB)\r\n", static_cast<int>(fixed * sectorsPerBlock),
        static_cast<int>(fixed * sectorsPerBlock / 2048));
    if (fixed > data) {
      if (rules.id19ErrorInSlot) {
        SetFormatError(rc::kCapacityMismatch, "ID19 setting too large.");
      } else {
        Log("\t### Error: ID19 setting too large.\r\n");
        resultCode = rc::kCapacityMismatch;
      }
      return 0;
    }
    data = fixed;
  } else if (options.ID19 < 0) {
    // Widening before the negation keeps even the lowest 32-bit value in range.
    const auto mb = static_cast<uint32_t>(-static_cast<int64_t>(options.ID19));
    const uint32_t need = BlocksForMegabytes(mb, blocksPerMb, rules.negativeId19Slack);
    if (need > data) {
      Log("\t### Error: ID19 setting too large.\r\n");
      resultCode = rc::kCapacityMismatch;
      return 0;
    }
    Log("\t=>Fixed Card Size Enable, override to %d MB(%d blocks)\r\n", static_cast<int>(mb), static_cast<int>(need));
    data = need;
  }
  // Entries are tried in stored order up to the first zero, and the first that fits wins, so a
  // small size placed ahead of a larger one hides it. If none fits, the count stays as it is. A
  // fixed size from ID19 passes through here as well and may be reduced again.
  for (size_t i = 0; i < settings::kAutoDiskSizes && mp.DiskSize[i] != 0; ++i) {
    const uint32_t need = BlocksForMegabytes(mp.DiskSize[i], blocksPerMb, kAutoSizeSlack);
    if (data >= need) {
      data = need;
      Log("\t=> AutoDiskSize-%d = %d MB(%d)\r\n", static_cast<int>(i), static_cast<int>(mp.DiskSize[i]),
          static_cast<int>(need));
      break;
    }
  }
  // Rounds down to an even number of blocks, 3961 to 3960. The capacity is computed afterwards so
  // that it matches the rounded count.
  data &= ~1u;
  Log("\tData block = %d / %d / %d\r\n", static_cast<int>(data), static_cast<int>(reserved), static_cast<int>(total));
  area.capacityWord = CapacityWordOf(pagesPerBlock * data * static_cast<uint32_t>(sectorsPerPage), rules);

  // The three special ID12 values request a computed alignment, which needs the capacity word from
  // just above; any other value is itself the offset. The result goes into the settings, where the
  // boot record picks it up.
  if (options.ID12 == kClusterComputed || options.ID12 == kClusterComputedToo || options.ID12 == kClusterModulo) {
    std::string line;
    const fat::FatLayoutContext context{chipCode, mp.CHS_Mode != 0, mlcFlag != 0};
    options.clusterOffset = fat::ComputeClusterAlignment(
        area.capacityWord, mp.BOUNDARY_CLIP, mp.FAT32 != 0,
        options.ID12 == kClusterModulo ? fat::kAlignmentModulo : fat::kAlignmentOffset, context, &line);
    if (!line.empty()) LogText(line);
  } else {
    options.clusterOffset = options.ID12;
  }
  return 1;
}

bool C9916Base::WriteFatPages(const std::array<uint16_t, kFatBlocks>& fat, uint16_t fatTable, const char* fatFailure,
                              const char* tableFailure) {
  // Without ID13 TakeSystemBlocks drew no FAT blocks and left the entries at kNone, so there is
  // nothing to write and that counts as success.
  if (!id13) return true;
  for (uint32_t k = 0; k < kFatPages; ++k) {
    PageBuffer page = ErasedPage();
    PutSpareTag(page, static_cast<uint16_t>(k), static_cast<uint16_t>(k));
    // Uses entries 0, 2, 4 and so on, the ones TakeSystemBlocks drew from side 0.
    const uint16_t block = fat[2 * k];
    if (!WriteSystemPage(block, area.pageMap[0], page)) {
      Log(fatFailure, static_cast<int>(BlockAddress(block)));
      resultCode = rc::kPreformat;
      return false;
    }
  }
  PageBuffer page = ErasedPage();
  PutSpareTag(page, kTagFatTable, kTagFatTable);
  if (!WriteSystemPage(fatTable, area.pageMap[0], page)) {
    Log(tableFailure);
    resultCode = rc::kPreformat;
    return false;
  }
  return true;
}

bool C9916Base::WriteBootBlock(const BootRecord& record, bool withRandom) {
  PageBuffer boot0 = ErasedPage();
  for (size_t c = 0; c < kBootRecordCopies; ++c) std::copy(record.begin(), record.end(), boot0.begin() + c * kBootRecordBytes);
  if (withRandom) {
    // Drawn once and then repeated, so all copies behind the boot records are identical.
    std::array<uint8_t, kRandomBytes> random{};
    for (uint8_t& r : random) r = static_cast<uint8_t>(platform::GetRandom().Next());
    for (size_t c = 0; c < kRandomCopies; ++c)
      std::copy(random.begin(), random.end(), boot0.begin() + kBootRecordCopies * kBootRecordBytes + c * kRandomBytes);
  }
  PutSpareTag(boot0, kTagBoot, kTagBoot);
  PageBuffer boot1 = ErasedPage();
  std::copy(area.pageMap.begin(), area.pageMap.end(), boot1.begin());
  PutSpareTag(boot1, kTagBoot, kTagBoot);
  PageBuffer boot2 = ErasedPage();
  const PageData settingsPage = BuildSettingsPage(settings.preFormat, mp);
  std::copy(settingsPage.begin(), settingsPage.end(), boot2.begin());
  PutSpareTag(boot2, kTagBoot, kTagBoot);
  const char* failures[] = {"### Error: Boot-block write failed.\r\n", "### Error: Boot-block(page-2) write failed.\r\n",
                            "### Error: Boot-block(page-3) write failed.\r\n"};
  const PageBuffer* pages[] = {&boot0, &boot1, &boot2};
  // The pages go to physical pages 0 to 2 directly, not through area.pageMap as the FAT pages do.
  // A failure stops the loop, leaving the pages before it written.
  for (uint32_t p = 0; p < 3; ++p) {
    if (!WriteSystemPage(bootBlock, p, *pages[p])) {
      Log(failures[p]);
      resultCode = rc::kPreformat;
      return false;
    }
  }
  return true;
}

bool C9916Base::WritePasswordPage(uint16_t passwordBlock, const PasswordPage& page) {
  if (WritePasswordBlock(passwordBlock, page.data())) return true;
  Log("### Error: Password block write failed.\r\n");
  resultCode = rc::kPreformat;
  return false;
}

// ---- the steps of both system-area builders ----

void C9916Base::StartSystemArea() {
  // Clears what an earlier build left, including the out-of-blocks mark and the extra reserved
  // blocks, so it has to precede the assignment of the page map. The plane option used there comes
  // from loading the flash parameters.
  area = SystemAreaState{};
  area.pageMap = ChoosePageMap({toshibaMaker && interleaveCode == 2, toshibaAblFlag != 0, planeOptionFlag != 0});
  SetPreFormatOptions();
}

bool C9916Base::CountDataBlocks(bool paired, const DataBlockRules& rules, uint32_t& dataBlocks) {
  const auto& options = settings.preFormat;
  const uint32_t reserved = ReservedBlocks9x(chipCode, id13 != 0, id14 != 0, totalBlocks, options.ID20, paired);
  if (options.ID20) Log("\t=>Extra reserved block = %d\r\n", static_cast<int>(options.ID20));
  return ComputeDataBlocks(totalBlocks, reserved, rules, dataBlocks) != 0;
}

void C9916Base::TakeExtraReservedBlocks(const BlockSource& take) {
  for (uint16_t& reservedBlock : area.extraReserved) {
    reservedBlock = take(0);
    Log("\t\tThis model has extra-reserved block: 0x%04X\r\n", reservedBlock);
    // Block 0xFF still passes and 0x100 does not; the 0xFFFF of an exhausted source is caught as
    // well. The loop goes on to the remaining entries, so callers learn of the problem from
    // resultCode alone.
    if (reservedBlock > 0xFF) {
      Log("\t\t### Error: Reserved block number must < 0x00FF\r\n");
      resultCode = kReservedBlockTooHigh;
    }
  }
}

// Every draw advances the source, so reordering or adding one shifts the blocks that follow. FAT
// blocks alternate between side 0 and side 1. The second system block is kept in the engine, not
// in the returned struct, and a 0xFFFF from the source is stored unchanged.
C9916Base::SystemBlocks C9916Base::TakeSystemBlocks(const BlockSource& take) {
  SystemBlocks blocks;
  blocks.fat.fill(kNone);
  if (id13) {
    for (size_t index = 0; index < kFatBlocks; ++index) blocks.fat[index] = take(static_cast<int>(index % 2));
  }
  blocks.fatTable = id13 ? take(0) : kNone;
  blocks.infoBlock = take(1);
  secondSystemBlock = take(0);
  blocks.spareListBlock = take(1);
  blocks.passwordBlock = take(0);
  return blocks;
}

// For 1200 data blocks the counts are 512, 512 and 176, making three tables; with ID17 the last
// one is 512 too. The std::min below then keeps the unsigned remainder from wrapping under zero.
bool C9916Base::WriteWTables(uint32_t dataBlocks, std::vector<uint16_t>& winInfos, const WTableWriter& writeTable) {
  const auto& options = settings.preFormat;
  uint32_t remaining = dataBlocks;
  uint32_t table = 0;
  while (remaining > 0) {
    SetStatusText("Set W.Table-%d", static_cast<int>(table));
    const uint32_t count = (remaining >= kTableEntries || options.ID17) ? kTableEntries : remaining;
    const std::optional<uint16_t> winInfo = writeTable(table, count);
    if (!winInfo) return false;
    winInfos.push_back(*winInfo);
    remaining -= std::min(remaining, count);
    ++table;
    // Tested after the table is counted, so the one just written stays in winInfos and in
    // area.tables. Running out of blocks here still returns true, with fewer tables than the data
    // blocks called for.
    if (area.outOfBlocks) break;
  }
  area.tables = table;
  return true;
}

bool C9916Base::WriteInfoPage(uint16_t infoBlock, const std::vector<uint16_t>& winInfos) {
  if (WriteSystemPage(infoBlock, 0, EncodeInfoPage(winInfos))) return true;
  Log("### Error: Info-block write failed.\r\n");
  resultCode = rc::kPreformat;
  return false;
}

// The failure text is used as a format string and must take exactly one integer, the block number.
bool C9916Base::WriteSpareList(const SystemBlocks& blocks, const std::vector<uint16_t>& spares, const char* failure) {
  const PageBuffer page = EncodeSpareListPage(static_cast<uint16_t>(spares.size()), blocks.fat, blocks.fatTable, spares);
  if (WriteSystemPage(blocks.spareListBlock, 0, page)) return true;
  Log(failure, blocks.spareListBlock);
  resultCode = rc::kPreformat;
  return false;
}

bool C9916Base::WriteBootRecord(const SystemBlocks& blocks, uint32_t tables, uint8_t bootId0Mode, bool withActl,
                                bool withRandom) {
  const DpllValues dpll = ComputeDpll(settings.preFormat, ceCount);
  if (dpll.enabled)
    Log("\tDPLL enable(%04X,%02X,%02X,%02X)\r\n", dpll.word, dpll.d, dpll.byte40, dpll.byte41);
  // An ACTL of -1 means the settings name none. That only suppresses the log line; with withActl
  // the value is still passed to the encoder.
  if (withActl && mp.ACTL != -1) Log("\t  Alternate ACTL=0x%08X\r\n", mp.ACTL);
  BootInputs inputs = CommonBootInputs(dpll, tables, blocks.infoBlock, blocks.spareListBlock, blocks.passwordBlock);
  inputs.id0Mode = bootId0Mode;
  inputs.writeActl = withActl;
  if (withActl) inputs.actl = mp.ACTL;
  return WriteBootBlock(EncodeBootRecord(inputs), withRandom);
}

bool C9916Base::WritePasswordAfterReset(uint16_t passwordBlock, bool logInstalled) {
  ResetController();
  std::array<bool, kPasswordSlots> installed{};
  const PasswordPage page = EncodePasswordPage(mp, chipCode, &installed);
  if (logInstalled) {
    for (size_t slot = 0; slot < kPasswordSlots; ++slot) {
      if (installed[slot]) Log("\tPassword-%d installed\r\n", static_cast<int>(slot + 1));
    }
  }
  return WritePasswordPage(passwordBlock, page);
}

// ---- the steps of both Formats ----

void C9916Base::PrepareBlockTest() {
  // The reset comes before the feature and access mode are set, so both are applied to a freshly
  // reset controller.
  ResetController();
  SetFlashFeature(extendedBlocks ? 1 : 0);
  SetFlashAccessMode(kAccessModeId25);
}

// Reads area.extraReserved, so it belongs after the system-area build and before another
// StartSystemArea clears it.
bool C9916Base::WriteCardInformation(bool eraseOnFailure) {
  SetStatusText("Create CIS");
  ResetController();
  if (!drive::WriteCis(*this, drive::MakeCisSettings(mp, programFolder), area.extraReserved)) {
    // When the device no longer answers, neither the result code is set nor the erase attempted.
    if (EndedWithoutAnswer()) return false;
    resultCode = rc::kPreformat;
    if (eraseOnFailure) drive::SafeErase(*this);
    return false;
  }
  ResetController();
  return true;
}

}  // namespace zql::engines
