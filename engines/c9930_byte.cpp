/*
 * Formats a drive whose controller has to receive a 4096-byte program before its flash is read.
 * Format sends that program, decodes the flash geometry, loads or resets the good-block map,
 * scans, tests or verifies the flash, stores the map, and then builds the system area and the CIS.
 * The order matters: the geometry gives the later steps their block numbers, and the map has to be
 * settled before blocks are drawn from it. The scan, verify, backup, erase and retry steps are
 * shared with C9935Byte and work on the same map and count.
 */
#include "engines/c9930_byte.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "drive/backup_tables.h"
#include "drive/block_scans.h"
#include "drive/cis_record.h"
#include "engines/c9916_detail.h"
#include "engines/engine_class_table.h"
#include "platform/clock.h"
#include "platform/text_format.h"
#include "settings/result_codes.h"

namespace zql::engines {

using namespace c9916_detail;

namespace {

constexpr size_t kMpIspBytes = 4096;
constexpr uint8_t kMpIspCommand = 0x50;


}  // namespace

// Goes through the base constructor that takes a name. That one leaves the fallback identification
// copy unfilled, so it is set in the body here.
C9930Byte::C9930Byte(drive::DiskLink disk, const EngineSettings& s) : C9935Byte(disk, s, EngineClassName(EngineClass::C9930Byte)) {
  downloadGeneration = true;
  // The object starts zero: no code blocks, and an identification copy of zeros.
  ispBlocks = {0, 0};
  portFlashIdBlock.fill(0);
}

// Returns 0 for success codes too, so the return value says nothing about the outcome.
int C9930Byte::SetFormatError(uint8_t code, std::string_view text) {
  ReportFormatError(code, text);
  return 0;
}

// The program comes from the file at values.ispCodePath; mp.ispCode only decides whether a missing
// path is logged. A file that cannot be opened or a refused command gives 0, which ends the
// Format.
int C9930Byte::DownloadMpIsp() {
  SetStatusText("Download MP ISP");
  Log("\t--- Download MP ISP ---\r\n");
  if (mp.ispCode.empty() && !values.ispCodePath) {
    Log("\t### Err: ISP code is not set ###\r\n");
    return 0;
  }
  if (!values.ispCodePath) return 0;
  std::ifstream in(*values.ispCodePath, std::ios::binary);
  if (!in) return 0;
  std::vector<uint8_t> program(kMpIspBytes, 0);
  // A longer file is accepted, and its first 4096 bytes are what is sent.
  in.read(reinterpret_cast<char*>(program.data()), static_cast<std::streamsize>(program.size()));
  // A short file is no program: nothing is sent.
  if (static_cast<size_t>(in.gcount()) != kMpIspBytes) return 0;
  drive::Cdb12 cdb{};
  cdb[0] = 0xFF;
  cdb[1] = kMpIspCommand;
  return SendCommand(cdb, program.data(), kMpIspBytes, drive::kDirOut) ? 1 : 0;
}

int C9930Byte::ReadFlashInfo() {
  const std::array<uint8_t, drive::kFlashIdBlockSize> block = ReadIdentificationBlock();

  // The maker flags and the count below build up row by row, so a second call must start from
  // zero.
  ceCount = 0;
  blocksPerCe.fill(0);
  stHynixFlag = 0;
  toshibaMaker = samsungMaker = intelMaker = micronMaker = 0;
  suppressIntelMicronWorkaround = suppressHynixWorkaround = 0;
  extendedBlocks = 0;
  extendedPerCe = extendedTotal = extendedStep = 0;
  extendedBlocksPerCe = 0;
  planeOptionFlag = 0;
  uint32_t counted = 0;
  uint32_t blocksOfCe = 0;
  const std::vector<FlashIdRow> rows = DecodeFlashIdRows(block, kLongIdRows);
  for (size_t r = 0; r < rows.size(); ++r) {
    const FlashIdRow& row = rows[r];
    const uint8_t maker = row.maker, third = row.third, fourth = row.fourth, fifth = row.fifth;
    const uint32_t mb = row.megabytes;
    toshibaMaker = toshibaMaker || maker == drive::kMakerToshiba || maker == drive::kMakerToshibaAlt;
    samsungMaker = samsungMaker || maker == drive::kMakerSamsung;
    intelMaker = intelMaker || maker == drive::kMakerIntel;
    micronMaker = micronMaker || maker == drive::kMakerMicron;
    const bool stHynix = maker == drive::kMakerSt || maker == drive::kMakerHynix;
    if (stHynix) stHynixFlag = 1;
    if (stHynix && (third & 0x03)) suppressHynixWorkaround = 1;
    if ((third & 0x43) == 0x41 && (maker == drive::kMakerIntel || maker == drive::kMakerMicron)) suppressIntelMicronWorkaround = 1;
    if (mb == 0) continue;
    if (!FlashRowExpected(maker, mb)) return 0;
    ++counted;
    planeOptionFlag = (third & 0x0C) != 0 ? 1 : 0;
    // With fourth = 0x15 the page has 4 << 1 = 8 sectors and the block 128 << 1 = 256 KB, which
    // makes 256 * 2 / 8 = 64 pages; a 2048 MB row then holds 8192 blocks.
    sectorsPerPage = 4 << (fourth & 3);
    blockKb = 128u << ((fourth >> 4) & 3);
    diesPerCe = 1u << ((fifth >> 2) & 3);
    pagesPerBlock = static_cast<uint16_t>(blockKb * 2 / static_cast<uint32_t>(sectorsPerPage));
    blocksOfCe = mb * 1024 / blockKb;
    blocksPerCe[r] = static_cast<uint16_t>(std::min<uint32_t>(blocksOfCe, 0xFFFF));
    blocksPerDie = blocksOfCe / diesPerCe;
    // The index of the last populated row plus one, so an empty row in between is included: rows 0
    // and 2 give ceCount 3 but counted 2.
    ceCount = static_cast<uint8_t>(r + 1);
  }
  if (settings.expectedChips != 0 && settings.expectedChips != counted) {
    Log("\t### Error: Wrong flash count (%d,%d)\r\n", static_cast<int>(settings.expectedChips), static_cast<int>(counted));
    return 0;
  }
  hynixMultiCe = stHynixFlag && counted > 1;
  const uint32_t total = counted * blocksOfCe;
  if (total > kMaxSupportedBlocks) {
    Log("\t### Error: Block number too large to support.\r\n");
    return 0;
  }
  totalBlocks = total;
  goodBlockCount = static_cast<int>(total);
  return pagesPerBlock != 0 && sectorsPerPage != 0 && counted != 0 ? 1 : 0;
}

int C9930Byte::Format() {
  auto& o = settings.preFormat;
  resultCode = 0;
  // This class never sets the format-started flag, nor takes ID13 and ID14.
  id13 = 0;
  id14 = 0;
  ScopeEnd end{*this};
  auto fail = [&](uint8_t code, std::string_view text) {
    ReportFormatError(code, text);
    Log("\r\n");
    return 0;
  };
  if (!DownloadMpIsp()) {
    if (EndedWithoutAnswer()) return 0;
    return fail(rc::kMpIspInstall, "Download MP ISP");
  }
  SetStatusText("Check FLASH");
  if (!ReadFlashInfo()) {
    if (EndedWithoutAnswer()) return 0;
    return fail(rc::kNoFlash, "Not supported Flash");
  }
  backupBlockAddress = drive::kNoAddress;
  // With both test options set, LoadBackupBlock is not called: the stored map is ignored, the
  // address stays unset, and WriteBackupBlock later picks a block itself.
  if ((o.TEST && o.TEST_ALLBLOCK) || !LoadBackupBlock()) MarkAllGood(*this);
  drive::ScanBlocks(*this);
  if (!StopRequested()) {
    if (EndedWithoutAnswer()) return 0;
    drive::ApplyUserBadRanges(*this, mp);
    if (mp.TestFlash != 0) {
      FlashTest(mp.TestFlash);
    } else if (!VerifyFlash()) {
      if (EndedWithoutAnswer()) return 0;
      if (CeCheckFoundShortedCes()) return fail(rc::kCeShorted, "Some CEs are shorted together");
      FailCeCheck();
      Log("\r\n");
      return 0;
    }
  }
  if (!StopRequested()) {
    if (EndedWithoutAnswer()) return 0;
    TakeScanCounts();
    Log("\tTotal good blocks after SCAN: %d / %d\r\n", goodBlockCount, static_cast<int>(totalBlocks));
    // Written before the filter runs, so the stored bitmap still shows as good the blocks that the
    // filter masks for this format.
    if (!WriteBackupBlock()) return fail(rc::kTooManyBadBlocks, "Too many bad blocks");
    if (mp.DefectTableFilterMode != 0) FilterDefectTable(mp.DefectTableFilterMode);
  }
  if (StopRequested()) return fail(rc::kTerminated, "Process Terminated");

  // No stop check between the tries.
  BuildWithRetries(false);
  // A stop by the user is reported as kPreformat here as well. Mode 2 erases the blocks still
  // marked good, but not the backup block or the sorting-table blocks.
  auto failAndErase = [&](std::string_view text) {
    if (EndedWithoutAnswer()) return 0;
    ReportFormatError(rc::kPreformat, text);
    EraseAll(2);
    return 0;
  };
  if (StopRequested() || resultCode != 0) return failAndErase("Low level format failed");
  SetStatusText("Create CIS");
  ResetController();
  if (!drive::WriteCis(*this, drive::MakeCisSettings(mp, programFolder), area.extraReserved)) {
    return failAndErase("CIS write failed");
  }
  ResetController();
  ReportFormatError(rc::kOk, "Low Level Format DONE");
  return 1;
}

}  // namespace zql::engines
