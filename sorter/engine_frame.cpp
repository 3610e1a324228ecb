/*
 * Takes one flash drive through the low-level format the engine classes share, and creates the
 * engine for a class. Format sets the order: load the RAM code, test the controller, settle the
 * geometry, get a defect bitmap, build the system area with retries, remount the disk. The steps
 * share members: goodMap and goodBlocks describe the usable blocks, savedGoodMap and
 * savedGoodBlocks are what a retry goes back to, and resultCode carries the verdict.
 * StoreErrorRecord logs an outcome and also writes it to flash once primaryBase_ names a system
 * block.
 */
#include "sorter/engine_frame.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <span>

#include "drive/chip_commands.h"
#include "platform/clock.h"
#include "platform/text_format.h"
#include "sorter/c9930_4k.h"
#include "sorter/c9930_4kcm.h"
#include "sorter/c9930_byte.h"
#include "sorter/c9930b_cm.h"
#include "sorter/system_area_layout.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {

namespace {

constexpr int kPercentAll = 100;
constexpr uint8_t kCodeBlank = 0x00;
constexpr uint8_t kCodeErased = 0xFF;

}  // namespace

CodeFileCheck CheckCodeFile(const std::vector<uint8_t>& bytes) {
  // The size is tested first so that each piece examined below starts inside the file. Pieces
  // beyond the minimum size are not examined.
  if (bytes.size() < kCodeFileMinBytes || bytes.size() % kCodePieceBytes != 0) return CodeFileCheck::WrongSize;
  // The RAM code and the three pieces the system blocks carry: a copy that lost a piece shows it
  // erased or zeroed at its start.
  for (size_t piece = 0; piece < kCodeFileMinBytes / kCodePieceBytes; ++piece) {
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(piece * kCodePieceBytes);
    const auto last = first + static_cast<std::ptrdiff_t>(kCodeHeaderBytes);
    // A header is refused only when all its bytes are the same blank value; one differing byte
    // lets it pass.
    if (std::all_of(first, last, [](uint8_t b) { return b == kCodeErased; }) ||
        std::all_of(first, last, [](uint8_t b) { return b == kCodeBlank; })) {
      return CodeFileCheck::BadHeader;
    }
  }
  return CodeFileCheck::Ok;
}

// An empty file gives an empty vector, not nullopt, so callers have to check the size as well.
std::optional<std::vector<uint8_t>> ReadCodeFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Flattens the loaded settings into what the engine reads. The version, settingFileText, sorting
// and geometry.flashCount are not filled here, so a caller that wants them sets them on the
// result.
FormatSettings FormatSettingsFrom(const SortingSettings& s) {
  const CurrentSetting& c = s.current;
  const settings::MpSettings& mp = s.file.mp;
  const settings::PreFormatOptions& pf = s.file.preFormat;
  FormatSettings f;
  f.chip.checkRom = mp.Check_ROM != 0;
  f.geometry.forcedFlashId = c.ForceFlashID != 0;
  f.geometry.flashMaker = s.file.values.flash.makerCode;
  f.geometry.flashSizeMb = s.file.values.flash.sizePerChipMB;
  f.flashKind = c.FlashTypeIndex;
  f.useOldTable = c.UseOldTable != 0;
  f.diskSizeMode = c.DiskSizeMode;
  f.autoDiskSize = c.AutoDiskSize;
  f.ioCurrent = c.IO_Current;
  f.ioDelay = c.IO_Delay;
  f.id0 = pf.ID0Mode;
  f.id12 = pf.ID12;
  f.id17 = pf.ID17;
  f.id28 = pf.flagsB;
  f.id35 = (s.idFlags & kId35Bit) != 0;
  f.id36 = (s.idFlags & kId36Bit) != 0;
  f.highPower = pf.highPower == settings::kHighPowerMark;
  // Only an exact 1 turns this on, while FAT32 and CHS_Mode below count any nonzero value.
  f.hidEnable = mp.HID_Enable == 1;
  f.enableSn = c.EnableSN != 0;
  f.fat32Option = mp.FAT32 != 0;
  f.chsMode = mp.CHS_Mode != 0;
  f.securePercent = c.SecureArea;
  f.dosVolume = c.DOSVolume;
  f.identity.vendorId = static_cast<uint16_t>(c.VID);
  f.identity.productId = static_cast<uint16_t>(c.PID);
  f.identity.led = c.LED != 0;
  f.identity.vendor = c.VendorName;
  f.identity.product = c.ProductName;
  f.identity.maxRetryCount = static_cast<int>(mp.SetMaxRetryCount);
  f.identity.securePassword = c.SecurePassword;
  f.identity.passwordHint = mp.SecurePasswordHint;
  f.identity.user1PasswordHint = mp.userPasswordHint[0];
  return f;
}

// Divides what the CD-ROM and the reserve leave into the open area, returned first, and the secure
// area. The secure share rounds down and the open area takes the rest, so the two add up to the
// space: 999 sectors at 50 percent give 500 open and 499 secure. The 64-bit arithmetic keeps both
// the sum and percent * space from overflowing, and a capacity too small for the reserve gives two
// zeros.
AreaSplit SplitAreas(uint32_t capacity, uint32_t cdromSectors, int securePercent) {
  const uint64_t taken = uint64_t{cdromSectors} + kAreaReserveSectors;
  const uint64_t space = capacity > taken ? capacity - taken : 0;
  const uint64_t percent = static_cast<uint64_t>(std::clamp(securePercent, 0, kPercentAll));
  const uint64_t secure = std::min(space, percent * space / kPercentAll);
  return {static_cast<uint32_t>(space - secure), static_cast<uint32_t>(secure)};
}

void ApplyListEntry(CSortingEngine& e, const FlashListEntry& entry, int pageKb, int blockKb) {
  e.listCeCount = entry.ceCount;
  e.diesPerCe = entry.a;
  e.range0Start = entry.b;
  e.range0End = entry.c;
  e.range1Start = entry.d;
  e.range1End = entry.e;
  e.mpDigits = entry.mpDigits;
  // An engine with a fixed page size keeps its own values. For the others a page is counted in
  // 512-byte sectors, so 8 KB becomes 16.
  if (!e.info.fixedSectorsPerPage) {
    e.sectorsPerPage = pageKb * 2;
    e.blockKb = blockKb;
  }
}

// The base class is built before formatSettings_, so s.chip is read before s is moved from.
CSortingFormatEngine::CSortingFormatEngine(EngineClass engineClass, drive::DiskLink diskLink, FormatSettings s)
    : CSortingEngine(engineClass, diskLink, s.chip), formatSettings_(std::move(s)) {}

// Builds a fresh allocator from the current goodMap. With everySlot it loads every CE slice that
// fits and logs nothing; otherwise it loads only the CEs the flash list names, so a listCeCount of
// 0 loads none.
BlockAllocator CSortingFormatEngine::LoadAllocator(AllocatorVersion version, bool everySlot) {
  AllocatorGeometry geometry;
  geometry.ceCount = std::max<int>(ceCount, 1);
  geometry.dieCount = std::max(dieCount, 1);
  geometry.blocksPerCe = std::max<int>(blocksPerCeFromId, blocksPerCe[0]);
  geometry.layoutMode = layoutMode;
  geometry.range0Start = ranges[0];
  geometry.range0End = ranges[1];
  geometry.range1Start = ranges[2];
  geometry.range1End = ranges[3];
  BlockAllocator allocator(version, geometry);
  const size_t slice = AllocatorSliceBytes(version);
  const int loaded = everySlot ? static_cast<int>(kSortingMaxCes) : std::clamp(listCeCount, 0, static_cast<int>(kSortingMaxCes));
  for (int i = 0; i < loaded; ++i) {
    const size_t at = static_cast<size_t>(i) * slice;
    // Stops at the first slice that would run past the bitmap: with 2048-byte slices, a map of
    // 8192 bytes loads CEs 0 to 3 at most.
    if (at + slice > goodMap.size()) break;
    if (!everySlot) LogText(FormatText("   Set DEFECT table to bm(%d)\r\n", {i}));
    allocator.LoadCe(i, std::span<const uint8_t>(goodMap).subspan(at, slice));
  }
  if (!everySlot) {
    LogText(FormatText("   Original defect count=%d, Max Plane=%d\r\n", {allocator.DefectCount(), maxPlane}));
  }
  return allocator;
}

// Turns an exception into kFormatBuildFailed, the one code for which the attempt loop in Format
// builds again.
int CSortingFormatEngine::AbortBuild(const std::exception& e) {
  LogText(AbortLine());
  LogText(FormatText("   ### %s ###\r\n", {e.what()}));
  resultCode = kFormatBuildFailed;
  return 0;
}

// Returns 0 whether or not the record reached the flash, so a caller can end with return
// Fail(...).
int CSortingFormatEngine::Fail(uint8_t code, std::string_view text) {
  StoreErrorRecord(code, text);
  LogText("\r\n");
  return 0;
}

int CSortingFormatEngine::FailDownload() {
  // DownloadMpIsp returns 0 for a stop as well as for a failure, so the stop is checked first and
  // reported as such.
  if (StopRequested()) return Fail(kFormatStopped, "Process Terminated");
  return Fail(kFormatRamCodeFailed, "Download MP ISP");
}

int CSortingFormatEngine::DownloadMpIsp(bool verbose) {
  const std::string name = codeFile ? codeFile->filename().string() : std::string();
  if (verbose) {
    SetStatusText(DownloadStatus());
    LogText("   --- Download MP ISP(" + name + ") ---\r\n");
  }
  if (!codeFile || name.empty()) {
    if (verbose) LogText("   ### Err: ISP code is not set ###\r\n");
    return 0;
  }
  const auto bytes = ReadCodeFileBytes(*codeFile);
  // The download needs only the RAM code part, so a shorter minimum applies here than in
  // CheckCodeFile.
  if (!bytes || bytes->size() < kRamCodeBytes) return 0;
  // The list of waits also sets the number of tries. Each failed try resets the device and then
  // sleeps for its own entry before the next one.
  for (uint32_t wait : kDownloadWaitsMs) {
    if (StopRequested()) return 0;
    SendPreDownload(disk);
    if (DownloadRamCode(disk, *bytes)) return 1;
    drive::ResetDevice(disk);
    platform::GetClock().SleepMs(wait);
  }
  LogText("      --- Download MP ISP(Fail)\r\n");
  return 0;
}

// Sets resultCode even when code is 0, and returns 1 only when the record was written to flash.
int CSortingFormatEngine::StoreErrorRecord(uint8_t code, std::string_view text) {
  resultCode = code;
  LogText(FormatText(code ? "   ### Error: %s ###\r\n" : "   %s\r\n", {text}));
  const int slot = ErrorRecordSlot();
  // Until a system block is known there is nowhere to write, so an early failure ends up in the
  // log and resultCode only.
  if (primaryBase_ == kNoBackupPage || slot < 0 || pageSlots.size() <= static_cast<size_t>(slot) || !pagesPerBlock) {
    return 0;
  }
  const uint32_t slotPage = pageSlots[static_cast<size_t>(slot)];
  // The block number sits above the low 7 bits of a page address: 0x8000 is block 0x0100.
  LogText(FormatText("   Store INI/ERROR MSG to Block-0x%04X:%d.\r\n", {(primaryBase_ >> 7), slotPage}));
  ErrorRecordInputs in;
  in.version = formatSettings_.version;
  in.timestamp = platform::TimestampText(platform::GetClock().Now());
  in.resultCode = code;
  in.resultText = std::string(text);
  in.portLog = logText ? *logText : std::string();
  in.settingFile = formatSettings_.settingFileText;
  in.tag = std::string(ErrorRecordTag());
  const PageBytes page = BuildErrorRecord(in);
  // A spare area of the right size is used as it stands; any other is rebuilt with the system
  // mark.
  if (spare_.size() != kPageSpareBytes) spare_ = SpareMarks(kMarkSystem);
  return WriteErrorRecord(page, spare_) ? 1 : 0;
}

// Relies on StoreErrorRecord having checked the slot and primaryBase_. A base of 0x8000 and a slot
// page of 5 address page 0x8005.
bool CSortingFormatEngine::WriteErrorRecord(const PageBytes& record, const std::vector<uint8_t>& spare) {
  return WriteFlashPage(disk, primaryBase_ + pageSlots[static_cast<size_t>(ErrorRecordSlot())], record.data(), spare.data()) != 0;
}

int CSortingFormatEngine::ReMountDisk() { return sorter::ReMountDisk(disk); }

// Removes both blocks of an even and odd pair, so 0x0105 takes 0x0104 with it. It edits the saved
// bitmap, not goodMap, so the loss takes effect when Format restores the map for its next attempt.
void CSortingFormatEngine::DropFailedPair(uint8_t ce, uint32_t block) {
  const uint32_t slice = static_cast<uint32_t>(info.mapSlice2048 ? kAllocatorSlice2K : kAllocatorSlice1K);
  for (uint32_t b : {block & ~1u, block | 1u}) {
    // The count drops only for a bit still set, which keeps it right when the same pair is
    // reported twice.
    if (MapBit(savedGoodMap, slice, ce, b)) {
      ClearMapBit(savedGoodMap, slice, ce, b);
      if (savedGoodBlocks) --savedGoodBlocks;
    }
  }
  LogText(FormatText("   ### Block %d:0x%04X failed to program; it leaves the defect table ###\r\n", {ce, block & ~1u}));
}

// Leaves goodMap ready for the build or returns 0 with the failure already stored. The backup
// search runs first for every flash kind, and its result later decides between scan and erase.
int CSortingFormatEngine::DefectSource() {
  const FormatSettings& s = formatSettings_;
  const int found = FindBackupTable(*this);
  if (s.flashKind == kKindDowngradeSorted || s.useOldTable) {
    ShowProgress(0, "Check DEFECT table");
    // The old-table option also looks for a board table, but only the sorted kind fails without
    // one.
    if (!FindSortingBoardTable(*this) && s.flashKind == kKindDowngradeSorted) {
      return Fail(kFormatNotSupportedFlash, "Not Sorted Flash");
    }
  }
  if (s.flashKind == kKindNormalDie) EraseAllFlash(*this);
  if (!s.useOldTable) {
    LogText("   *** Clean Defect Table ***\r\n");
    // A set bit is a good block, so every block starts as good here. A bitmap restored by the
    // searches above survives only with useOldTable.
    std::fill(goodMap.begin(), goodMap.end(), uint8_t{0xFF});
  }
  if (s.flashKind == kKindDowngrade) {
    SetTableWriteMode(disk, false);
    // Its verdict is in the bitmap it leaves; the format goes on whatever it returns.
    OnCardSorting(*this, s.sorting).StartOnCardSorting(OnCardParameter(), OnCardBytesPerCe());
    if (!DownloadMpIsp(true)) return FailDownload();
    return 1;
  }
  return DefectWalk(found);
}

// Scans only when no earlier system block was found and the flash is not of the sorted kind;
// otherwise a safe erase is enough.
int CSortingFormatEngine::DefectWalk(int found) {
  const FormatSettings& s = formatSettings_;
  ShowProgress(0, "Check DEFECT table");
  backupPage = kNoBackupPage;
  return ScanOrErase(!found && s.flashKind != kKindDowngradeSorted);
}

int CSortingFormatEngine::ScanOrErase(bool scan) {
  if (scan ? ScanAll(*this) : SafeErase(*this)) return 1;
  if (StopRequested()) return Fail(kFormatStopped, "Process Terminated");
  return Fail(kFormatScanFailed, scan ? "ScanAll() Fail" : "SafeErase() Fail");
}

// Returns 1 only when the system area was built and the disk remounted; every other exit returns
// 0.
int CSortingFormatEngine::Format() {
  const FormatSettings& s = formatSettings_;
  LogText(info.logTag);
  MarkProgressShown();
  if (portRows && BarColour() != kProgressBarColour) portRows->SetBarColour(portList, portRow, BarColour());
  ShowProgress(0, "LLF(Start)");
  resultCode = 0;
  // Clears a base left by an earlier run, so that a failure before the build is not written to an
  // old block.
  primaryBase_ = kNoBackupPage;
  ShowProgress(0, "Download MP ISP code");

  // The code file serves the RAM code now and the code pages at the end: a file that cannot serve
  // both is refused before anything is written to the flash.
  if (codeFile) {
    // An unreadable file is not refused here; DownloadMpIsp then fails to read it and reports the
    // failure.
    if (auto bytes = ReadCodeFileBytes(*codeFile)) {
      const CodeFileCheck check = CheckCodeFile(*bytes);
      if (check != CodeFileCheck::Ok) {
        LogText(FormatText(check == CodeFileCheck::WrongSize ? "   ### Err: ISP code file of %d bytes ###\r\n"
                                                             : "   ### Err: ISP code file without its headers ###\r\n",
                           {bytes->size()}));
        return Fail(kFormatCodeInstallFailed, "ISP code file refused");
      }
      code_ = std::move(*bytes);
    }
  }
  if (!DownloadMpIsp(true)) return FailDownload();

  ShowProgress(0, "ASIC Test");
  // A failed test gets one more chance, after a pause and a fresh load of the RAM code.
  if (!RunAsicTest()) {
    platform::GetClock().SleepMs(kAsicRetryWaitMs);
    if (!DownloadMpIsp(true)) return FailDownload();
    if (!RunAsicTest()) return 0;
  }

  ShowProgress(0, "Get Flash Parameter");
  LogFlashIds();
  // An entry without a CE count leaves the system-area build no CE to take blocks from.
  if ((listCeCount < 1 && !GeometryFromIds() && !ListGeometryOnly()) || !ReadFlashGeometry(*this, s.geometry) ||
      !GeometryAccepted()) {
    return Fail(kFormatNotSupportedFlash, "Not supported Flash");
  }
  AfterGeometry();
  if (DrivesFlash()) SetFlashDriving(disk, CeInterleaveMode(s.id0, ceCount), s.id36, s.ioCurrent);

  // DefectSource has already stored its own error, so nothing is added here.
  if (!DefectSource()) return 0;

  if (StopRequested()) return Fail(kFormatStopped, "Process Terminated");
  LogText(FormatText("   Total good blocks after SCAN: %d / %d, Bad block=%d\r\n",
                     {goodBlocks, totalBlocks, totalBlocks - goodBlocks}));
  if (goodBlocks < kMinGoodBlocks) return Fail(kFormatTooManyBad, "Too many bad blocks");

  totalBlockCount = static_cast<int>(totalBlocks);
  badBlockCount = static_cast<int>(totalBlocks - goodBlocks);
  // Kept after the scan as the starting point of each attempt. DropFailedPair shrinks it: 4000
  // good blocks become 3998 after one failed pair.
  savedGoodMap = goodMap;
  savedGoodBlocks = goodBlocks;

  for (int attempt = 1; attempt <= kSystemAreaTries; ++attempt) {
    goodBlocks = savedGoodBlocks;
    resultCode = 0;
    ShowProgress(90, "Low Level Format");
    BuildSystemArea();
    SetTableWriteMode(disk, false);
    // Only a failed build is worth another attempt; success, another error code or a stop leaves
    // the loop.
    if (resultCode != kFormatBuildFailed || StopRequested()) break;
    LogText(FormatText(RetryLine(), {attempt, savedGoodBlocks}));
    // The map is restored before the erase, and the count at the top of the next pass, so the two
    // agree again when the build starts.
    goodMap = savedGoodMap;
    SafeErase(*this);
  }

  if (StopRequested() || resultCode != 0) {
    const uint8_t code = StopRequested() ? kFormatStopped : resultCode;
    StoreErrorRecord(code, "Low level format failed");
    SafeErase(*this);
    // Set again so that the caller sees the original failure, whatever the erase left in
    // resultCode.
    resultCode = code;
    LogText("\r\n");
    return 0;
  }

  StoreErrorRecord(0, "Low Level Format DONE");
  SetStatusText("ReMount Disk");
  if (!ReMountDisk()) {
    StoreErrorRecord(kFormatBuildFailed, "Reset Fail");
    SafeErase(*this);
    resultCode = kFormatBuildFailed;
    LogText("\r\n");
    return 0;
  }
  ShowProgress(DoneProgress(), "LLF(Done) ...");
  return 1;
}

// Hands ownership to the caller. A class without a format engine gives nullptr, which the caller
// has to test for.
std::unique_ptr<CSortingFormatEngine> MakeFormatEngine(EngineClass engineClass, drive::DiskLink disk,
                                                       FormatSettings settings) {
  switch (engineClass) {
    case EngineClass::C9930_4K:
      return std::make_unique<C9930_4K>(disk, std::move(settings));
    case EngineClass::C9930_4KCM:
      return std::make_unique<C9930_4KCM>(disk, std::move(settings));
    case EngineClass::C9930Byte:
      return std::make_unique<C9930Byte>(disk, std::move(settings));
    case EngineClass::C9930B_CM:
      return std::make_unique<C9930B_CM>(disk, std::move(settings));
    case EngineClass::C9930B_56D3CM:
      return std::make_unique<C9930B_56D3CM>(disk, std::move(settings));
    default:
      return nullptr;
  }
}

}  // namespace zql::sorter
