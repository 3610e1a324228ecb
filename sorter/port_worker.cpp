/*
 * Takes one port through a fixed chain of steps in which the first failure ends the run. PortRun
 * reads the handle and chip code into the record, passes an EngineJob to the format callback,
 * waits until the disk reports a capacity, plans the areas, lays out the volumes and runs the T2
 * check before Passed logs and shows the figures. MakeEngineFormat builds that callback from the
 * settings. The thread entries wrap a run and clear the port's busy bit after it; workers share
 * the settings, the rows and the test-time log, whose writes take a lock.
 */
#include "sorter/port_worker.h"

#include <algorithm>
#include <fstream>
#include <memory>

#include "drive/chip_commands.h"
#include "drive/drive_objects.h"
#include "drive/lba_commands.h"
#include "drive/partition_builder.h"
#include "platform/clock.h"
#include "platform/text_format.h"
#include "sorter/device_layer.h"
#include "sorter/final_check.h"
#include "sorter/test_time_log.h"

namespace zql::sorter {

namespace {

// The bound is inclusive: Run refuses chip code 0xAF and goes on with 0xB0.
constexpr uint8_t kLastUnsupportedChip = 0xAF;
constexpr uint32_t kRowResetBackground = 0xFFFFFF;
constexpr uint32_t kPassedBackground = 0x32FA32;
constexpr uint32_t kFirstRebootWaitMs = 2000;
constexpr uint32_t kSecondRebootWaitMs = 5000;
constexpr uint32_t kAutoStartDelayMs = 3000;
constexpr int kDosFormatTries = 3;
constexpr int kDosFormatPercent = 98;
constexpr int kT2Percent = 99;
constexpr uint64_t kCdromBytesPerBlock = 2048;
constexpr uint64_t kCdromSectorsPerBlock = 4;
constexpr uint32_t kWholeMegabyteSectors = 2048;
// 8191 sectors (4,193,792 bytes) is the last capacity logged in bytes; from 8192 sectors, 4 MB,
// the log counts in megabytes.
constexpr uint32_t kCapacityInBytesUpTo = 8191;
constexpr uint32_t kCapacitySectorBytes = 512;
constexpr int kPortsPerList = 4;
constexpr int kBinSizeMode = 3;
constexpr int kBinPercentLimit = 100;
constexpr double kBinMargin = 0.9;

std::string TimeText(const platform::LocalTime& t) {
  return FormatText("%04d-%02d-%02d %02d:%02d:%02d", {t.year, t.month, t.day, t.hour, t.minute, t.second});
}

// Drops the part second and lets the hours run past 24: 3,725,999 ms gives 3725 s and so
// "01:02:05".
std::string ElapsedText(uint64_t ms) {
  const uint64_t seconds = ms / 1000;
  return FormatText("%02d:%02d:%02d", {seconds / 3600, seconds / 60 % 60, seconds % 60});
}

// The disk's sector count, the controller reset and waited for when it has none yet.
uint32_t CapacityAfterFormat(drive::DiskLink disk) {
  uint32_t sectors = drive::ReadCapacitySectors(disk);
  // Two resets at most, with 2 s and then 5 s to come back. A disk that still reports 0 after both
  // makes Run fail the port with kResultNoReboot.
  for (uint32_t wait : {kFirstRebootWaitMs, kSecondRebootWaitMs}) {
    if (sectors != 0) break;
    drive::ResetDevice(disk);
    platform::GetClock().SleepMs(wait);
    sectors = drive::ReadCapacitySectors(disk);
  }
  return sectors;
}

// Leaves out the page and block sizes, which travel beside the entry: the job carries them as
// sectorsPerPage and blockKb.
FlashListEntry EntryOf(const PortFlash& flash) {
  FlashListEntry entry;
  entry.type = flash.type;
  entry.ceCount = flash.ceCount;
  entry.a = flash.a;
  entry.b = flash.b;
  entry.c = flash.c;
  entry.d = flash.d;
  entry.e = flash.e;
  for (size_t i = 0; i < entry.mpDigits.size(); ++i) entry.mpDigits[i] = flash.mpDigits[i];
  return entry;
}

// The port's row as the engines report their progress into it: one row of the window's lists.
class PortRowOfRun : public PortRowSink {
 public:
  // Bound to one port from the start, so the list and row numbers the engine passes are ignored.
  PortRowOfRun(SortingPortRows& rows, int port) : rows_(rows), port_(port) {}
  // The row shows its progress as soon as it has any: nothing to do for the bar itself.
  void SetBarColour(int, int, uint32_t) override {}
  void SetProgressShown(int, int, bool) override {}
  void SetRowProgress(int, int, int percent, const std::string& text) override {
    rows_.SetProgress(port_, percent, text);
  }

 private:
  SortingPortRows& rows_;
  int port_;
};

// Lives for one run and holds references, so the record and the shared run data must outlive it.
// forced_ has to be set before LowLevelFormat, which copies it into the job.
class PortRun {
 public:
  PortRun(SortingPortRecord& rec, SortingPortRun& run)
      : rec_(rec), run_(run), context_{run.disks.Sender(), run.rows, run.language} {}

  void Run();

 private:
  // Dereferences the settings pointer, so it may be called only after Run has checked that pointer
  // for null.
  const CurrentSetting& Current() const { return run_.settings->current; }
  drive::DiskLink Disk() const { return DiskOf(rec_, context_); }
  void Fail(uint8_t code, std::string_view line) {
    AppendPortLogText(rec_, line);
    ReportPortResult(rec_, context_, 1, code);
  }
  // A stop leaves a line in the log and no result code; the caller just returns.
  bool Stopped() {
    if (!run_.stop.stop_requested()) return false;
    AppendPortLogText(rec_, "   ### User BREAK ###.\r\n");
    return true;
  }
  bool LowLevelFormat();
  bool DosFormat(uint32_t capacity, uint32_t cdrom, const DiskAreas& areas);
  void Passed(uint32_t capacity, uint32_t cdrom, uint64_t startMs);

  SortingPortRecord& rec_;
  SortingPortRun& run_;
  SortingPortContext context_;
  std::optional<ForcedFlash> forced_;
};

// Gathers its failures in rec_.result, which Run has set to 0 beforehand, so that one test at the
// end logs and reports them alike, whether no engine was chosen, none was callable or the engine
// failed.
bool PortRun::LowLevelFormat() {
  const EngineChoice choice = ChooseEngine(rec_.chipCode, EntryOf(rec_.flash), Current().TwoPlaneMode != 0);
  AppendPortLogText(rec_, choice.log);
  if (choice.resultCode != 0) {
    rec_.result = choice.resultCode;
  } else if (!run_.format) {
    rec_.result = kChoiceNotSupportedFlash;  // no engine to run: nothing formatted is not a pass
  } else {
    EngineJob job(Disk());
    job.engineClass = choice.engineClass;
    job.log = rec_.log;
    // Port 6, for example, becomes list 1, row 2.
    job.list = rec_.port / kPortsPerList;
    job.row = rec_.port % kPortsPerList;
    if (const EngineClassInfo* info = ClassInfo(choice.engineClass)) job.codeFile = run_.settings->isp[info->code].file;
    // Two 512-byte sectors per KB: an 8 KB page gives 16. MakeEngineFormat divides by 2 again to
    // get the KB back.
    job.sectorsPerPage = rec_.flash.pageKb * 2;
    job.blockKb = rec_.flash.blockKb;
    job.ceCount = rec_.flash.ceCount;
    job.a = rec_.flash.a;
    job.b = rec_.flash.b;
    job.c = rec_.flash.c;
    job.d = rec_.flash.d;
    job.e = rec_.flash.e;
    job.mpDigits = rec_.flash.mpDigits;
    job.stop = run_.stop;
    // The job keeps a bare pointer to this local, so the engine must be done with the row when
    // run_.format returns.
    PortRowOfRun engineRow(run_.rows, rec_.port);
    job.rows = &engineRow;
    if (forced_) job.forcedId = forced_->id;
    const EngineOutcome outcome = run_.format(job);
    if (!outcome.formatted) {
      // An engine that failed without saying why has still not formatted the disk.
      rec_.result = outcome.resultCode != 0 ? outcome.resultCode : kChoiceNotSupportedFlash;
    }
  }
  if (rec_.result != 0) {
    Fail(rec_.result, "   ### Error: Low level format failed.\r\n");
    return false;
  }
  return true;
}

// Builds one partition request and tries it up to three times. The general settings come from the
// setting file, with three items replaced by the sorting tool's own style and the label taken from
// the current setting.
bool PortRun::DosFormat(uint32_t capacity, uint32_t cdrom, const DiskAreas& areas) {
  const SortingSettings& s = *run_.settings;
  drive::CVKDrive drive(Disk(), drive::DriveSettings{});
  drive.logText = rec_.log;
  drive::PartitionSettings partition = drive::MakePartitionSettings(s.file.mp);
  const drive::PartitionSettings style = drive::SortingToolPartitionSettings();
  partition.logIndent = style.logIndent;
  partition.layoutLogName = style.layoutLogName;
  partition.imagesOnlyOnSortingChips = style.imagesOnlyOnSortingChips;
  partition.publicLabel = Current().DOSVolume;
  drive::PartitionRequest request;
  request.totalSectors = capacity;
  request.cdromSectors = cdrom;
  request.password = Current().SecurePassword;
  request.hint = s.file.mp.SecurePasswordHint;
  request.secureSectors = areas.secureSectors;
  request.reservedSectors = kAreaReserveSectors;
  // With post-copy off both folder names stay empty in the request, even if the settings name
  // some.
  if (Current().EnablePostCopy != 0) {
    request.publicFolder = Current().PostCopyPath;
    request.secureFolder = s.file.mp.SecureCopyFolder;
  }
  // Depends on the measured area, not on EnableCDROM: an image that could not be opened gives 0
  // sectors and is not named in the request.
  if (cdrom > 0) request.cdromImage = Current().CDROM_ISO;
  for (int attempt = 1; attempt <= kDosFormatTries; ++attempt) {
    SetRowProgress(run_.rows, rec_.port, kDosFormatPercent, FormatText("DOS Format(%d)", {attempt}));
    if (drive::CreatePartition(drive, request, partition)) return true;
  }
  // Reached after the third failed try; the number logged is what the drive object holds at that
  // point.
  Fail(kResultDosFormat, FormatText("   ### Err: DOS Format failed(%d).\r\n", {drive.partitionResult}));
  return false;
}

// Ends a good run. The completion text is built first because the test-time record, the port log
// and the status row all show the same one.
void PortRun::Passed(uint32_t capacity, uint32_t cdrom, uint64_t startMs) {
  const CurrentSetting& s = Current();
  rec_.capacity = capacity;
  if (capacity <= kCapacityInBytesUpTo) {
    AppendPortLogText(rec_, FormatText("   Total Capacity: %ld sectors, %lu Bytes\r\n",
                                       {capacity, uint64_t{capacity} * kCapacitySectorBytes}));
  } else {
    AppendPortLogText(rec_, FormatText("   Total Capacity: %ld sectors, %lu MBytes\r\n",
                                       {capacity, capacity / kWholeMegabyteSectors}));
  }
  const std::string elapsed = ElapsedText(platform::GetClock().TickMs() - startMs);
  AppendPortLogText(rec_, "   Elasped Time = " + elapsed + "\r\n");

  double diskMb = GetFatVolumeMegabytes(Disk());
  // The integer division drops a part megabyte before the conversion: 2,049,000 sectors count as
  // 1000 MB, not 1000.5.
  const double wholeMb = static_cast<double>(capacity / kWholeMegabyteSectors);
  // When the volume size comes back below 1 MB, the disk's whole megabytes less one stand in for
  // it: 1000 MB gives 999.
  if (diskMb < 1) diskMb = wholeMb - 1;
  std::string completion;
  if (s.EnableCDROM != 0) {
    // The CD figure is the whole megabytes plus one: an area of 1,400,000 sectors is 683 and is
    // shown as 684.
    completion = FormatText(" %s Complete, Disk=%.1f MB, CD=%d MB", {elapsed, diskMb, cdrom / kWholeMegabyteSectors + 1});
  } else if (run_.settings->file.mp.Enable2Disks != 0 || s.SecureArea != 0) {
    // The second figure is what the first volume leaves, less one: 1000 MB in all with a first
    // volume of 600 MB shows "600 + 399".
    completion = FormatText(" %s Complete,Disks=%.0f + %.0f MBytes", {elapsed, diskMb, wholeMb - diskMb - 1});
    AppendPortLogText(rec_, "  ");
  } else {
    completion = FormatText(" %s Complete, Disk=%.1f MBytes", {elapsed, diskMb});
  }

  {
    // Held while the record is filled and appended, so that ports finishing together write one
    // after the other; the block ends it before the BIN search.
    std::lock_guard lock(run_.testTimeLock);
    TestTimeRecord record;
    record.end = platform::GetClock().Now();
    record.flashText = rec_.flashText;
    record.sortingMethodIndex = s.SortingMethodIndex;
    record.sortingPatternNumber = s.SortingPatternNumber;
    record.sortingEccIndex = s.SortingECCIndex;
    for (size_t i = 0; i < record.mpDigits.size(); ++i) record.mpDigits[i] = rec_.flash.mpDigits[i];
    record.flashTimingIndex = s.FlashTimingIndex;
    record.completion = completion;
    AppendTestTime(run_.testTimeLog, record);  // a log that cannot be opened is skipped
  }

  // Comes after the test-time record because a found BIN overwrites rec_.flashText, and the record
  // is to hold the text from before that.
  if (s.ShowBIN != 0) {
    std::string binLog;
    const int bin = ChooseBin(diskMb, s, rec_.flash, &binLog);
    AppendPortLogText(rec_, binLog);
    if (bin != 0) {
      rec_.flashText = FormatText("BIN - %d", {bin});
      run_.rows.SetFlashText(rec_.port, rec_.flashText);
    }
  }
  AppendPortLogText(rec_, "\r\n  " + completion + "\r\n");
  run_.rows.SetStatus(rec_.port, {0, kPassedBackground, false}, completion);
  ReportPortResult(rec_, context_, 0, 0);
  drive::RestoreDeviceMode(Disk());
}

// Every early return below leaves through PortWorker, which clears the busy bit, so a step needs
// no cleanup of its own for that.
void PortRun::Run() {
  const int port = rec_.port;
  run_.rows.SetStatus(port, {0, kRowResetBackground, false}, "");
  rec_.handle = run_.disks.PortHandle(port);
  rec_.chipCode = static_cast<uint8_t>(run_.disks.SlotChipCode(port));
  // An empty slot has no disk to tell, so this shows the error in the row and skips
  // ReportPortResult.
  if (rec_.handle == drive::kFreeSlotHandle) {
    rec_.handle = kNoPortDisk;
    ShowRowError(run_.rows, port, "Device lost connection");
    return;
  }
  // Must stay ahead of the first Current() call, which would dereference the null pointer.
  if (!run_.settings) {
    Fail(kResultNotSupported, "   ### Err: no setting file.\r\n");
    return;
  }
  platform::Clock& clock = platform::GetClock();
  // Taken before the format, so the elapsed time logged by Passed includes the reboot waits and
  // the checks.
  const uint64_t startMs = clock.TickMs();
  AppendPortLogText(rec_, "Date : " + TimeText(clock.Now()) + "\r\n");
  AppendPortLogText(rec_, "Tools: USB OnCardSorting " + run_.versionText + "\r\n");
  AppendPortLog(rec_, "Device %d:0x%02X\r\n", port + 1, rec_.chipCode);
  if (rec_.chipCode <= kLastUnsupportedChip) {
    rec_.result = kResultNotSupported;
    ReportPortResult(rec_, context_, 1, kResultNotSupported);
    // Follows ReportPortResult so that this text, not the one for the code, is what stays in the
    // status row.
    ShowRowError(run_.rows, port, "Device is not supported");
    return;
  }
  // Clears what an earlier run left; otherwise LowLevelFormat would take an old code for a failure
  // of this run.
  rec_.result = 0;
  if (Current().ForceFlashID != 0) {
    AppendPortLogText(rec_, FormatText("   *** Forcing Flash ID:%d,%s ***\r\n", {rec_.flash.ceCount, Current().FlashID}));
    // Without ID bytes to force, the engine would format by what the flash answers, which the
    // settings say not to trust.
    forced_ = ParseForcedFlashLine(run_.forcedFlashLine);
    if (!forced_) {
      rec_.result = kResultForcedLineUnusable;
      AppendPortLogText(rec_, "   Error: Forced flash line without ID bytes(" + run_.forcedFlashLine + ").\r\n");
      Fail(rec_.result, "   ### Error: Low level format failed.\r\n");
      return;
    }
  }
  // The failure is tested first, so a failed format is reported as such even when a stop was
  // requested meanwhile.
  if (!LowLevelFormat() || Stopped()) return;

  const uint32_t capacity = CapacityAfterFormat(Disk());
  if (capacity == 0) {
    Fail(kResultNoReboot, "   ### Error: re-BOOT fail.\r\n");
    return;
  }
  AppendPortLogText(rec_, "   >>> DOS Format <<<.\r\n");
  // Asked again because the wait for the capacity can take 7 s or more. From here on the flow does
  // not ask for a stop any more.
  if (Stopped()) return;

  const uint32_t cdrom = CdromSectors(Current());
  const auto areas = PlanAreas(capacity, cdrom, Current().SecureArea);
  if (!areas) {
    Fail(kResultCdromTooLarge, FormatText("   ### Err: CDROM file too large(%08x<%08x).\r\n", {capacity, cdrom}));
    return;
  }
  if (cdrom > 0) AppendPortLogText(rec_, "   CDROM image:" + Current().CDROM_ISO + "\r\n");
  AppendPortLogText(rec_, FormatText("   Total=%ld,PublicArea=%ld, SecureArea=%ld, CD=%d\r\n",
                                     {capacity, areas->publicSectors, areas->secureSectors, cdrom}));
  if (!DosFormat(capacity, cdrom, *areas)) return;

  SetRowProgress(run_.rows, port, kT2Percent, "T2 Checking");
  // A non-zero result ends the run without Fail and without the figures of Passed.
  if (RunT2Check(rec_, context_, MakeT2Settings(*run_.settings)) != 0) return;
  Passed(capacity, cdrom, startMs);
}

}  // namespace

// The returned function owns its copy of base and keeps no reference to the settings. The image is
// measured once here, whereas Run measures it again for each port, so the file must not change
// while a run is under way.
EngineFormat MakeEngineFormat(const SortingSettings& settings, FormatSettings base) {
  base.cdromSectors = CdromSectors(settings.current);
  return [base = std::move(base)](const EngineJob& job) {
    // A copy for each job: a forced flash is written into it and it is then moved into the engine,
    // while other workers may be copying base.
    FormatSettings own = base;
    if (job.forcedId) {
      FlashListEntry forced;
      forced.idCount = static_cast<int>(job.forcedId->size());
      std::copy(job.forcedId->begin(), job.forcedId->end(), forced.id.begin());
      own.chip.forcedFlash = forced;
    }
    std::unique_ptr<CSortingFormatEngine> engine = MakeFormatEngine(job.engineClass, job.disk, std::move(own));
    // A class without an engine here formats nothing: the flow fails the port with its code.
    if (!engine) return EngineOutcome{false, kFormatNotSupportedFlash};
    engine->stopToken = job.stop;
    engine->logText = job.log;
    engine->portRows = job.rows;
    engine->portList = job.list;
    engine->portRow = job.row;
    engine->codeFile = job.codeFile;
    FlashListEntry entry;
    entry.ceCount = job.ceCount;
    entry.a = job.a;
    entry.b = job.b;
    entry.c = job.c;
    entry.d = job.d;
    entry.e = job.e;
    for (size_t i = 0; i < entry.mpDigits.size(); ++i) entry.mpDigits[i] = job.mpDigits[i];
    ApplyListEntry(*engine, entry, job.sectorsPerPage / 2, job.blockKb);
    EngineOutcome outcome;
    // Only a return of 1 counts as formatted. A failure whose code is 0 gets one in
    // LowLevelFormat.
    outcome.formatted = engine->Format() == 1;
    if (!outcome.formatted) outcome.resultCode = static_cast<uint8_t>(engine->GetResultCode());
    return outcome;
  };
}

uint32_t CdromSectors(const CurrentSetting& s) {
  if (s.EnableCDROM == 0 || s.CDROM_ISO.empty()) return 0;
  // Opened at its end so that tellg gives the length.
  std::ifstream in(s.CDROM_ISO, std::ios::binary | std::ios::ate);
  if (!in) return 0;
  const uint64_t bytes = static_cast<uint64_t>(in.tellg());
  // Rounds up to whole 2048-byte blocks of four sectors: 2049 bytes need 2 blocks and so 8
  // sectors.
  const uint64_t sectors = (bytes + kCdromBytesPerBlock - 1) / kCdromBytesPerBlock * kCdromSectorsPerBlock;
  return static_cast<uint32_t>(std::min<uint64_t>(sectors, UINT32_MAX));
}

std::optional<DiskAreas> PlanAreas(uint32_t capacity, uint32_t cdromSectors, int32_t securePercent) {
  // A disk smaller than its CD-ROM area and the reserve has no space; the sums stay in 64 bits.
  if (uint64_t{capacity} < uint64_t{cdromSectors} + kAreaReserveSectors) return std::nullopt;
  const AreaSplit split = SplitAreas(capacity, cdromSectors, securePercent);
  DiskAreas areas;
  // Cannot wrap, thanks to the test above. A disk exactly as large as the CD-ROM area and the
  // reserve passes with a space of 0.
  areas.space = capacity - cdromSectors - kAreaReserveSectors;
  areas.publicSectors = split.publicSectors;
  areas.secureSectors = split.secureSectors;
  return areas;
}

// Returns the first entry the disk reaches, so the sizes have to be listed from large to small: a
// small one in front would catch the larger disks too. A 0 ends the list. With an entry of 1000, a
// disk of 999.2 MB passes, as the limit is 999.1.
int ChooseBin(double diskMb, const CurrentSetting& s, const PortFlash& flash, std::string* log) {
  if (log) *log += "   Show BIN enable:\r\n";
  for (size_t k = 0; k < s.AutoDiskSize.size(); ++k) {
    const int32_t value = s.AutoDiskSize[k];
    if (value == 0) break;
    double threshold = value;
    if (s.DiskSizeMode == kBinSizeMode) {
      // A percentage of 100 or more is skipped, not taken as the end of the list; the entries
      // after it keep their BIN numbers, which come from the position.
      if (value >= kBinPercentLimit) continue;
      // In 64 bits: block KB × dies × CEs × blocks of a large part overflow 32.
      int64_t t = int64_t{flash.blockKb} * flash.a;
      t *= flash.ceCount;
      t *= int64_t{flash.e} + flash.c - flash.d - flash.b;
      // Multiplies before dividing to keep precision, then turns KB into MB: 4,194,304 KB at 90
      // percent gives 3,774,873 KB and a threshold of 3686 MB.
      t = t * value / 100 / 1024;
      threshold = static_cast<double>(t);
    }
    const int bin = static_cast<int>(k + 1);
    if (log) *log += FormatText("      ===> BIN-%d(%.2fMB) >= %.2fMB\r\n", {bin, diskMb, threshold - kBinMargin});
    if (diskMb >= threshold - kBinMargin) return bin;
  }
  return 0;
}

// One atomic operation, so workers ending together cannot undo each other's change; port 3 clears
// the bit of value 8.
void ClearPortBusy(SortingPortRun& run, int port) { run.busy.fetch_and(~(1u << port)); }

// The temporary PortRun is gone before the bit is cleared, so a cleared bit means the run has
// finished with the record and the rows.
int PortWorker(SortingPortRecord& rec, SortingPortRun& run) {
  PortRun(rec, run).Run();
  ClearPortBusy(run, rec.port);
  return 0;
}

// Sleeps on the worker's own thread, so the bit of the busy mask is cleared only after both the
// delay and the run.
int DelayedPortWorker(SortingPortRecord& rec, SortingPortRun& run) {
  platform::GetClock().SleepMs(kAutoStartDelayMs);
  return PortWorker(rec, run);
}

}  // namespace zql::sorter
