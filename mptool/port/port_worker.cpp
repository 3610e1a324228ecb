#include "mptool/port/port_worker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

#include "drive/chip_commands.h"
#include "drive/cis_record.h"
#include "drive/drive_objects.h"
#include "drive/fat_disk.h"
#include "drive/lba_commands.h"
#include "drive/partition_builder.h"
#include "drive/usb_disk_table.h"
#include "fat/fat_image.h"
#include "mptool/port/cis_programming.h"
#include "mptool/port/copy_tests.h"
#include "mptool/port/final_check.h"
#include "mptool/port/flash_checks.h"
#include "settings/result_codes.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/text_format.h"
#include "settings/build_time_settings.h"

namespace zql::mptool {

namespace {

constexpr uint32_t kReservedSectors = 128;   // kept free at the end of a laid-out disk
constexpr uint32_t kZeroFillLast = 2048;     // every fourth sector up to here is blanked
constexpr uint32_t kZeroFillStep = 4;
constexpr uint32_t kZeroFillFar = 2049;      // then one sector in every 131072 from here
constexpr uint32_t kZeroFillFarStep = 131072;
constexpr uint32_t kBytesLimitSectors = 8191;  // the capacity line is in bytes up to here
constexpr size_t kLunSizeOffset = 738;       // LUN 0 size in the card information of 0x77/0x78
constexpr int kCustomerLbaTestMB = 10;
constexpr uint8_t kOldestChip = 0x30;
constexpr uint8_t kFirstLayoutChip = 0x90;   // from here the disk is laid out by the builder
constexpr uint8_t kLastPasswordTip2Chip = 0x9F;

constexpr char kTerminatedLine[] = "\t### Error: Process is terminated.\r\n";
constexpr char kWriteProtectedLine[] = "\t### Error: Write-Protected\r\n";


// The flow's steps report through these; every one of them ends the port.
class PortRun {
 public:
  explicit PortRun(PortRecord& rec)
      : rec_(rec),
        file_(SettingFileOf(rec)),
        set_(file_.mp),
        run_(RunValuesOf(rec)),
        drive_(drive::MakeDriveSettings(file_)) {}

  void Run();

 private:
  // Logs the line, reports the failure with `code` and ends the port.
  void Fail(uint8_t code, std::string_view line) {
    AppendPortLogText(rec_, line);
    ReportPortResult(rec_, 1, code);
  }
  // A stop seen between steps: the disk is not finished, so it must not pass.
  bool Stopped() {
    if (!rec_.stop.stop_requested()) return false;
    Fail(settings::rc::kTerminated, kTerminatedLine);
    return true;
  }
  // A host write that failed: on a disk whose switch is on that is the write protection, the
  // same fault as the engines report before they format; else a failed write of the disk.
  void FailHostWrite(std::string_view line) {
    if (drive::ReadWriteProtectBit(DiskOf(rec_))) {
      Fail(settings::rc::kWriteProtect, kWriteProtectedLine);
      return;
    }
    Fail(settings::rc::kCopyTest, line);
  }
  void Log(std::string_view text) { AppendPortLogText(rec_, text); }
  void Box(std::string_view text) { ShowPortStatusText(rec_, std::string(text)); }

  bool PreChecks();
  bool FormatStep();
  bool ReadCapacity(uint32_t& capacity);
  bool ZeroFill(uint32_t capacity);
  bool ReadWriteTests(uint32_t capacity);
  bool PlainDosLayout();
  bool SecureLayout(uint32_t& capacity, bool& autoSized);
  std::optional<std::string> SettingPath(const std::string& text);
  void Finish(uint32_t capacity, bool autoSized);

  PortRecord& rec_;
  const settings::LoadedSettings file_;  // the run's copy of the port's setting file
  const settings::MpSettings& set_;
  const PortRunValues run_;  // the run's values, copied when the port starts
  const drive::DriveSettings drive_;
  uint64_t startTick_ = 0;
};

bool PortRun::PreChecks() {
  const uint8_t chip = rec_.chipCode;
  if (chip < kOldestChip) {
    Fail(settings::rc::kNotSupported, FormatText("\t### Error: This chip(0x%02X) is not supported.\r\n", {chip}));
    return false;
  }
  if (set_.FW_VERSION != 0 && set_.FW_VERSION != chip) {
    Fail(settings::rc::kAsicVersion, "\t### Err: Chip version is invalid.\r\n");
    return false;
  }
  if (!CheckFlashOp(rec_)) {
    Fail(settings::rc::kFlashNotSupported, "Error: the flash chips are not supported.\r\n");
    return false;
  }
  if (set_.nicknameCapacityMB != 0 && !CheckNicknameCapacity(rec_)) {
    Fail(settings::rc::kNicknameCapacity, "Error: the device capacity mismatch setting.\r\n");
    return false;
  }
  if (Stopped()) return false;
  // The identification block (not read for the 0xBx controllers) is read by the engine dispatch
  // of the format step, which decides by its bus mark.
  rec_.badBlocks = 0;
  if ((set_.Support_All_VK_Model == 0 && chip < 0x70) || (set_.Support_KVTX2 == 0 && (chip == 0x77 || chip == 0x78))) {
    Fail(settings::rc::kNotSupported, "\t### Err: Not supportted.\r\n");
    return false;
  }
  if (run_.settingMode >= 5 && set_.DelayBeforeFlashFormat != 0) {
    const uint32_t delay = rec_.portIndex * set_.DelayBeforeFlashFormat;
    Log(FormatText("\tRandom delay %d msec\r\n", {delay}));
    platform::GetClock().SleepMs(delay);
  }
  return true;
}

bool PortRun::FormatStep() {
  engines::PortHookup hookup;
  hookup.status = WindowOf(rec_);
  hookup.statusControlId = rec_.boxId;
  hookup.log = rec_.log;
  hookup.stop = rec_.stop;
  hookup.detailedLog = run_.detailedLog;
  engines::EngineSettings engineSettings{drive_, set_, run_.programFolder, {}, file_.values, run_.settingFile};
  // The engine's option bytes go where the program wants them; without that the run's copy keeps them.
  engineSettings.storeEngineFields = run_.storeEngineFields;
  const PortFormatRunner runner = run_.formatRunner;
  const engines::PortFormatOutcome outcome =
      runner ? runner(DiskOf(rec_), hookup, engineSettings) : engines::RunPortFormat(DiskOf(rec_), hookup, engineSettings);
  rec_.badBlocks = static_cast<uint32_t>(outcome.badBlocks);
  rec_.totalBlocks = static_cast<uint32_t>(outcome.totalBlocks);
  const uint8_t result = FormatStepResult(outcome);
  if (result == settings::rc::kOk) return true;
  // A refusal at dispatch and a failing engine have logged their line; an engine that failed
  // without a code has not.
  if (outcome.formatted == 0 && outcome.resultCode == 0) Log("\t### Err: Low level format failed.\r\n");
  ReportPortResult(rec_, 1, result);
  return false;
}

bool PortRun::ReadCapacity(uint32_t& capacity) {
  Box("Boundary Check");
  // The format and the CIS programming re-initialised the controller: the unit attention it
  // reports since would fail the media commands of the next steps until it is read.
  if (!drive::TestUnitReady(DiskOf(rec_))) {
    uint8_t sense[drive::kSenseLength];
    drive::RequestSense(DiskOf(rec_), sense);
  }
  const uint8_t chip = rec_.chipCode;
  if (chip == 0x77 || chip == 0x78) {
    drive::CChipDrive reader(DiskOf(rec_), drive_);
    reader.stopToken = rec_.stop;
    drive::CisRecord::Bytes bytes{};
    if (!reader.ReadCisRecord(bytes.data()) || !drive::CisRecord(bytes).IsValid()) {
      Fail(settings::rc::kCisNotFound, "### Err: CIS Information Block is not found.\r\n");
      return false;
    }
    capacity = GetBe32(bytes.data() + kLunSizeOffset);
    Log(FormatText("\tLUN(0)=%08X(%ld)\r\n", {capacity, capacity}));
  } else {
    capacity = drive::ReadCapacitySectors(DiskOf(rec_));
  }
  const std::string boundary = BoundaryCheckError(capacity, set_.BOUNDARY_CHECK, set_.BOUNDARY_CHECK_LOW);
  if (!boundary.empty()) {
    Fail(settings::rc::kCapacityMismatch, boundary);
    return false;
  }
  return true;
}

// Blanks what the controller's earlier life may have left where the file system's tables go.
bool PortRun::ZeroFill(uint32_t capacity) {
  if (rec_.chipCode < kFirstLayoutChip) return true;
  Log(FormatText("\t=%02X=> ", {rec_.chipCode}));
  const std::array<uint8_t, drive::kLbaBlockSize> zeros{};
  for (uint32_t lba = 0; lba <= kZeroFillLast; lba += kZeroFillStep) {
    if (!drive::WriteLba(DiskOf(rec_), lba, 1, zeros.data())) {
      FailHostWrite(FormatText("### LBA-%d write error ###\r\n", {lba}));
      return false;
    }
  }
  if (capacity > kZeroFillFar) {
    for (uint64_t lba = kZeroFillFar; lba < capacity; lba += kZeroFillFarStep) {
      Log(".");
      if (!drive::WriteLba(DiskOf(rec_), static_cast<uint32_t>(lba), 1, zeros.data())) {
        FailHostWrite(FormatText("### LBA-%d write error 2 ###\r\n", {lba}));
        return false;
      }
    }
  }
  Log("\r\n");
  return true;
}

bool PortRun::ReadWriteTests(uint32_t capacity) {
  int megabytes = 0;
  if (set_.CopyTestMBytes > 0) {
    megabytes = set_.CopyTestMBytes;
  } else if (set_.CopyTestMBytes < 0 && set_.VID == run_.customerVendorId) {
    megabytes = kCustomerLbaTestMB;
  }
  if (megabytes > 0) {
    if (!RunLbaTest(rec_, capacity, megabytes)) {
      FailHostWrite("### CopyTest 10M fail ###\r\n");
      return false;
    }
    // The test ends early as a pass when stopped; the disk is not finished then.
    if (Stopped()) return false;
  }
  if (set_.CopyTestPercent != 0) {
    if (!RunCopyTest(rec_, capacity, static_cast<int>(set_.CopyTestPercent))) {
      FailHostWrite("### CopyTest fail ###\r\n");
      return false;
    }
    if (Stopped()) return false;
  }
  return true;
}

bool PortRun::PlainDosLayout() {
  drive::ResetDevice(DiskOf(rec_));
  fat::DosLayoutOptions options;
  options.fat32 = set_.FAT32 != 0;
  options.chsMode = set_.CHS_Mode != 0;
  options.label = set_.DOS_Volume;
  if (!drive::FormatDosDisk(DiskOf(rec_), 0, 0, options, fat::kDosFormatWrite)) {
    Fail(settings::rc::kDosFormat, "\t### Err: DOS format write failed.\r\n");
    return false;
  }
  if (!drive::FormatDosDisk(DiskOf(rec_), 0, 0, options, fat::kDosFormatCheck)) {
    Fail(settings::rc::kDosFormat, "\t### Err: DOS format check error.\r\n");
    return false;
  }
  return true;
}

// A file or folder named by the setting, inside the program folder; nullopt for a name that
// points elsewhere. An empty name stays empty.
std::optional<std::string> PortRun::SettingPath(const std::string& text) {
  if (text.empty()) return std::string();
  auto path = platform::PathInFolder(run_.programFolder, text);
  if (!path) return std::nullopt;
  return path->string();
}

bool PortRun::SecureLayout(uint32_t& capacity, bool& autoSized) {
  const uint32_t cdrom = set_.cdromSectors;
  const bool image = !set_.CDROM_ISO.empty();
  if (cdrom > capacity) {
    Fail(settings::rc::kCdromImageTooLarge, FormatText("\t### Err: CDROM file too large(%08x<%08x).\r\n", {capacity, cdrom}));
    return false;
  }
  if (image) Log(FormatText("\tCDROM image:%s\r\n", {set_.CDROM_ISO}));
  // The disk takes its auto size first, so that the areas are cut from the size it will have.
  if (const uint32_t sized = AutoDiskSizeSectors(capacity, set_); sized != 0) {
    capacity = sized;
    autoSized = true;
  }
  const SecureLayoutSizes sizes = ComputeSecureLayout(capacity, cdrom, set_);
  if (!sizes.fits) {
    Fail(settings::rc::kLayoutFailed, FormatText("\t### Err: SECURE failed(%d).\r\n", {drive::partition::kSizeDoesNotFit}));
    return false;
  }
  Log(FormatText("\tTotal=%ld,PublicArea=%ld, SecureArea=%ld\r\n",
                 {capacity, sizes.available - sizes.secure, sizes.secure}));

  drive::CVKDrive vk(DiskOf(rec_), drive_);
  vk.stopToken = rec_.stop;
  vk.statusWindow = WindowOf(rec_);
  vk.statusControlId = rec_.boxId;
  vk.logText = rec_.log;

  if (set_.Enable2Disks != 0 && !image) {
    drive::TwoDiskRequest two{capacity, sizes.secure, 0};
    if (!drive::SecureConfig(vk, two, drive::MakePartitionSettings(set_))) {
      Fail(settings::rc::kLayoutFailed, FormatText("\t### Err: Two-LUN disk failed(%d).\r\n", {vk.partitionResult}));
      return false;
    }
    return true;
  }

  const auto cdromImage = SettingPath(set_.CDROM_ISO);
  const auto publicFolder = SettingPath(set_.PublicCopyFolder);
  const auto secureFolder = SettingPath(set_.SecureCopyFolder);
  if (!cdromImage || !publicFolder || !secureFolder) {
    // A name pointing out of the program folder is not opened: the image as an image the builder
    // cannot open, a folder as a source folder not found.
    const int why = cdromImage ? fat::kImageSourceNotFound : drive::partition::kImageNotOpened;
    Fail(settings::rc::kLayoutFailed, FormatText("\t### Err: SECURE failed(%d).\r\n", {why}));
    return false;
  }
  drive::PartitionRequest request;
  request.totalSectors = capacity;
  request.cdromSectors = cdrom;
  request.password = set_.SecurePassword;
  request.hint = set_.SecurePasswordHint;
  request.secureSectors = sizes.secure;
  request.reservedSectors = kReservedSectors;
  request.publicFolder = *publicFolder;
  request.secureFolder = *secureFolder;
  request.cdromImage = *cdromImage;
  if (!drive::CreatePartition(vk, request, drive::MakePartitionSettings(set_))) {
    Fail(settings::rc::kLayoutFailed, FormatText("\t### Err: SECURE failed(%d).\r\n", {vk.partitionResult}));
    return false;
  }
  drive::ResetDevice(DiskOf(rec_));
  if (rec_.chipCode >= kFirstLayoutChip && rec_.chipCode <= kLastPasswordTip2Chip) {
    std::array<std::string, 4> hints;
    std::copy(set_.userPasswordHint.begin(), set_.userPasswordHint.end(), hints.begin());
    if (!drive::SetPasswordTip2(vk, hints)) {
      Fail(settings::rc::kLayoutFailed, "\t### Err: SECURE failed(SetPasswordTip2).\r\n");
      return false;
    }
  } else if (!drive::SetPasswordTip(vk, set_.SecurePasswordHint)) {
    Fail(settings::rc::kLayoutFailed, "\t### Err: SECURE failed(SetPasswordTip).\r\n");
    return false;
  }
  return true;
}

void PortRun::Finish(uint32_t capacity, bool autoSized) {
  rec_.capacity = capacity;
  Log(TotalCapacityLine(capacity));
  if (run_.showPhysicalDiskSize && !autoSized) {
    Box(FormatText("%.1f MB", {capacity * 0.0005}));
  } else {
    Box(FormatText("%d MB", {capacity / drive::kSectorsPerMB}));
  }
  const uint64_t seconds = (platform::GetClock().TickMs() - startTick_) / 1000;
  Log(FormatText("\tElasped Time = %02d:%02d:%02d\r\n", {seconds / 3600, seconds / 60 % 60, seconds % 60}));
  if (set_.LogMode >= 2) {
    const platform::LocalTime t = platform::GetClock().Now();
    const std::string when = platform::TimestampText(t);
    const uint32_t good = rec_.totalBlocks - std::min(rec_.badBlocks, rec_.totalBlocks);
    rec_.summaryLine = FormatText("%s\tPort-%d: %6.1fMB\t%5d/%-6d\t%5d\t%9ld sectors = %ld bytes",
                                  {when, rec_.portIndex + 1, capacity * 0.0005, good, rec_.totalBlocks,
                                   rec_.badBlocks, capacity, uint64_t{capacity} * drive::kLbaBlockSize});
  }
  ReportPortResult(rec_, 0, settings::rc::kOk);
  drive::RestoreDeviceMode(DiskOf(rec_));
}

void PortRun::Run() {
  const uint8_t chip = rec_.chipCode;
  AppendPortLog(rec_, "Device %d:0x%02X\r\n", rec_.portIndex + 1, chip);
  Log(FormatText("\tMP Version:%s\r\n", {settings::kToolVersionText}));
  startTick_ = platform::GetClock().TickMs();
  drive::SendPortStatus(DiskOf(rec_), 0);

  if (!PreChecks()) return;
  if (!FormatStep()) return;
  if (!ProgramCis(rec_, run_.testerAddress)) return;
  if (Stopped()) return;
  if (set_.CHS_Mode != 0) Log("\t=> Alternate-CHS mode selected !!!\r\n");

  uint32_t capacity = 0;
  if (!ReadCapacity(capacity)) return;
  Box("DOS Format");
  if (Stopped()) return;
  if (!ZeroFill(capacity)) return;
  if (!ReadWriteTests(capacity)) return;

  bool autoSized = false;
  if (chip < kFirstLayoutChip && set_.SecureEnable == 0 && set_.CDROM_ISO.empty()) {
    if (!PlainDosLayout()) return;
  } else if (!SecureLayout(capacity, autoSized)) {
    return;
  }
  if (RunT2Check(rec_) != 0) return;
  Finish(capacity, autoSized);
}

}  // namespace


uint8_t FormatStepResult(const engines::PortFormatOutcome& outcome) {
  if (outcome.formatted) return settings::rc::kOk;
  return outcome.resultCode != 0 ? outcome.resultCode : settings::rc::kPreformat;
}

std::string BoundaryCheckError(uint32_t capacity, uint32_t high, uint32_t low) {
  const uint64_t hi = uint64_t{high} * settings::kBoundaryUnitSectors;
  const uint64_t lo = uint64_t{low} * settings::kBoundaryUnitSectors;
  if (high != 0 && low != 0) {
    if (capacity > hi || capacity < lo)
      return FormatText("### Error: Device capacity is out of Boundary (%d > %d > %d)\r\n", {hi, capacity, lo});
  } else if (high != 0) {
    if (capacity > hi || capacity + uint64_t{settings::kBoundaryUnitSectors} < hi)
      return FormatText("Error: Boundary Check deevice capacity High is over (%d:%d)\r\n", {hi, capacity});
  } else if (low != 0) {
    if (capacity < lo)
      return FormatText("Error: Boundary Check device capacity Low is not adequate.(%d:%d)\r\n", {lo, capacity});
  }
  return {};
}

uint32_t AutoDiskSizeSectors(uint32_t capacity, const settings::MpSettings& settings) {
  for (uint32_t mb : settings.DiskSize) {
    if (mb == 0) break;
    const uint64_t sized = uint64_t{mb} * drive::kSectorsPerMB + kReservedSectors;
    if (capacity >= sized) return static_cast<uint32_t>(sized);
  }
  return 0;
}

SecureLayoutSizes ComputeSecureLayout(uint32_t capacity, uint32_t cdromSectors, const settings::MpSettings& settings) {
  SecureLayoutSizes sizes;
  const uint64_t taken = uint64_t{cdromSectors} + kReservedSectors;
  if (capacity < taken) return sizes;
  sizes.available = static_cast<uint32_t>(capacity - taken);
  const uint64_t secure = uint64_t{settings.SecurePartitionSizeMB} * drive::kSectorsPerMB;
  sizes.secure = static_cast<uint32_t>(std::min<uint64_t>(secure, sizes.available));
  if (sizes.secure == 0 && settings.PublicPartitionSizeMB != 0) {
    const uint64_t publicSectors = uint64_t{settings.PublicPartitionSizeMB} * drive::kSectorsPerMB;
    // A public area larger than the disk would leave a "secure" size wrapped round to nearly 4G.
    if (publicSectors > sizes.available) return sizes;
    sizes.secure = static_cast<uint32_t>(sizes.available - publicSectors);
  }
  sizes.fits = true;
  return sizes;
}

std::string TotalCapacityLine(uint32_t sectors) {
  if (sectors > kBytesLimitSectors)
    return FormatText("\tTotal Capacity: %ld sectors, %lu MBytes\r\n", {sectors, sectors / drive::kSectorsPerMB});
  return FormatText("\tTotal Capacity: %ld sectors, %lu Bytes\r\n", {sectors, uint64_t{sectors} * drive::kLbaBlockSize});
}

int PortWorker(PortRecord& rec) {
  drive::UsbDisks* disks = RunValuesOf(rec).disks;
  // A disk that had not answered when the run began is in the run all the same: its port fails
  // unless it answers, so that a socket holding a disk never goes untested or passes on nothing.
  if (disks && disks->AwaitLateDisk(rec.portIndex) == drive::LateDisk::NoAnswer) {
    rec.handle = kNoPortHandle;
    rec.summaryLine.clear();
    AppendPortLogText(rec, drive::ErrorLine(drive::kNoAnswerText));
    ReportPortResult(rec, 1, settings::rc::kNoAnswer);
    FinishPortThread(rec);
    return 0;
  }
  rec.handle = disks ? disks->PortHandle(rec.portIndex) : drive::kFreeSlotHandle;
  rec.chipCode = disks ? static_cast<uint8_t>(disks->SlotChipCode(rec.portIndex) & 0xFF) : 0;
  rec.summaryLine.clear();
  rec.capacity = 0;
  rec.badBlocks = 0;
  rec.totalBlocks = 0;
  if (rec.handle == drive::kFreeSlotHandle) {
    rec.handle = kNoPortHandle;
    FinishPortThread(rec);
    return 0;
  }
  if (!RefusedWithoutSettingFile(rec)) PortRun(rec).Run();
  FinishPortThread(rec);
  return 0;
}

}  // namespace zql::mptool
