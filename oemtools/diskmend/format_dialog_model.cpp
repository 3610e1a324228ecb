/*
 * Holds the state and decisions of the repair dialog, while the view it is given shows texts,
 * questions and progress. Init picks a disk and reads the settings file. A run then goes BeginOk,
 * RunFormat, FinishOk, and FinishOk configures the disk and writes its volumes through
 * ConfigureDisk. The format can run on a worker thread, so it shares the atomic fields of
 * progress_ with OnTimer, OnCancel and OnRemoval. While running_ is set, those calls only ask for
 * a stop and leave device_ alone, because the format works on it. A drive_ that begins with '?'
 * means that no letter is known.
 */
#include "oemtools/diskmend/format_dialog_model.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "oemtools/diskmend/mend_strings.h"
#include "oemtools/diskmend/volume_formatter.h"
#include "platform/clock.h"
#include "platform/os_probe.h"
#include "platform/text_format.h"
#include "platform/volume_files.h"
#include "zqllib/builds.h"
#include "zqllib/commands.h"
#include "zqllib/volume.h"

namespace zql::diskmend {

namespace {

constexpr uint8_t kMendFirmware = 5;
constexpr uint8_t kMaxDeviceIndex = 8;
// A bound to be exceeded: a boot folder of exactly 100 sectors is still refused, one of 101 is
// accepted.
constexpr uint32_t kBootFolderMinSectors = 100;
constexpr uint32_t kEmptyEbdSectors = 700;
constexpr uint32_t kEstimateBase = 63;
// One row of the estimate: the extra sectors for capacities up to and including upToCapacity.
struct EstimateStep {
  uint32_t upToCapacity, extra;
};
// Sorted by rising capacity because the first row that fits is taken. The last row takes the rest,
// so a lookup finds a row for whatever capacity it is given.
constexpr EstimateStep kEstimateSteps[] = {{32000, 58}, {64000, 160}, {128000, 284}, {UINT32_MAX, 534}};
// The vendor field is eight characters wide and is compared untrimmed, so the blank at the end
// must stay.
constexpr const char* kGenericVendor = "GENERIC ";
// The character '3', not the number 3.
constexpr char kMethodThree = '3';
constexpr uint8_t kLockedBit = zqllib::status_flag::kLockedUpTo20;
constexpr uint32_t kPerMilleDone = 1000;
constexpr const char* kEbdFolder = "command/ebd";
constexpr const char* kMsdosSys = "MSDOS.SYS";
constexpr const char* kEbdSys = "EBD.SYS";
constexpr const char* kWinbootSys = "WINBOOT.SYS";
constexpr const char* kSystemFiles[] = {"IO.SYS", "COMMAND.COM"};

// Inquiry texts are padded to a fixed width. Only the padding at the end goes, leading blanks
// stay.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// Expects lines that end in a bare '\n'. A text that already has "\r\n" would come out with a
// doubled '\r'.
std::string ToCrlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Rounds up: 0 bytes take 0 sectors, 512 take 1 and 513 take 2. The sum is made in 64 bits, and
// only the result is narrowed.
uint32_t SectorsOf(uint64_t bytes) { return static_cast<uint32_t>((bytes + 511) / 512); }

// Sectors of the files below `folder`, each rounded up; links are not followed.
uint32_t FolderSectors(const std::optional<std::filesystem::path>& folder) {
  // A folder that does not exist counts as empty, so callers can pass on what ProgramSubfolder
  // returned without a check.
  if (!folder) return 0;
  uint64_t sectors = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(*folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) {
      // Keeps the walk out of a linked folder, whose files would otherwise be counted and could
      // lie outside the tree.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    // A size that cannot be read comes back as the largest 64-bit value. SectorsOf wraps that to
    // 0, so such a file adds nothing.
    if (it->is_regular_file(ec)) sectors += SectorsOf(it->file_size(ec));
  }
  // Stops at the largest 32-bit value, as a plain cast could turn a huge folder into a small
  // number.
  return static_cast<uint32_t>(std::min<uint64_t>(sectors, UINT32_MAX));
}

}  // namespace

// Both parts are cut off, not rounded. With 2048 sectors to a megabyte, 33792 sectors give 16 and
// a remainder of 1024, and 1024 * 10 / 2048 is 5, so the text is "16.5 MB".
std::string SizeText(uint32_t sectors) {
  const uint32_t megabytes = sectors / kSectorsPerMegabyte;
  // a tenth of a megabyte from the remainder: 0 to 9, never 10
  const uint32_t tenth = (sectors % kSectorsPerMegabyte) * 10 / kSectorsPerMegabyte;
  return FormatText("%d.%1d MB", {megabytes, tenth});
}

FormatDialogModel::FormatDialogModel(FormatDialogView& view, DialogEnvironment environment,
                                     const BuildConfiguration& build)
    : view_(view), env_(std::move(environment)), build_(build) {}

FormatDialogModel::~FormatDialogModel() = default;

std::string FormatDialogModel::Text(int id) const { return MendText(env_.language, id); }

MessageAnswer FormatDialogModel::Ask(int id, MessageButtons buttons, MessageIcon icon) {
  return view_.Message(id, Text(id), buttons, icon);
}

// Takes the first index from 0 to 7 whose disk has the right firmware and is ready. A disk that
// fails either test is reported and passed over, but an index that cannot be opened at all ends
// the search. device_ is set only once a disk has passed, so a failed search leaves it as it was.
bool FormatDialogModel::OpenFormatDevice() {
  for (uint8_t index = 0; index < kMaxDeviceIndex; ++index) {
    auto device = std::make_unique<zqllib::DiskDevice>(index);
    const int status = device->GetOpenStatus();
    if (status != zqllib::mend_status::kSelected) {
      const bool helper = status == zqllib::mend_status::kHelperUnavailable ||
                          status == zqllib::mend_status::kOldHelperStuck;
      Ask(helper ? text_id::kNoHelper : text_id::kNoDisk, MessageButtons::Ok, MessageIcon::Error);
      return false;
    }
    if (device->ReadFirmwareVersion() != kMendFirmware) {
      Ask(text_id::kBadVersion, MessageButtons::Ok, MessageIcon::Error);
      continue;
    }
    if (!device->IsUnitReady()) {
      // In SCSI the first command after a change of medium can fail just to report that change.
      // Reading the sense data clears the report, so only the second test counts against the disk.
      device->ReadSenseStatus();
      if (!device->IsUnitReady()) {
        Ask(text_id::kNotReady, MessageButtons::Ok, MessageIcon::Error);
        continue;
      }
    }
    device_ = std::move(device);
    deviceIndex_ = index;
    // Comes after device_ is set, since it asks that device. A disk without a letter is accepted
    // too, so the result is not looked at.
    FindLetter();
    return true;
  }
  Ask(text_id::kNoDisk, MessageButtons::Ok, MessageIcon::Error);
  return false;
}

bool FormatDialogModel::FindLetter() {
  // Set first, so that a failed search leaves the "no letter" mark and not the letter of an
  // earlier search.
  drive_ = "?:";
  if (!device_) return false;
  std::string drive;
  if (!device_->FindDriveLetter(&drive)) return false;
  drive_ = drive;
  return true;
}

void FormatDialogModel::ShowDeviceLine() {
  if (!device_) return;
  std::array<uint8_t, 24> texts{};
  device_->GetVendorProduct(texts);
  // The 24 bytes are the vendor in the first 8 and the product in the remaining 16, without a
  // terminating zero.
  const std::string vendor = Trimmed(std::string(texts.begin(), texts.begin() + 8));
  const std::string product = Trimmed(std::string(texts.begin() + 8, texts.end()));
  view_.SetDeviceLine(vendor + " " + product + " (" + drive_ + ")  " + SizeText(device_->GetCapacity()));
}

bool FormatDialogModel::Init() {
  if (!OpenFormatDevice()) return false;
  running_ = false;
  options_ = FormatOptions{};
  // The settings file is optional: when it cannot be read, Init still succeeds and both boxes
  // start unchecked.
  const bool read = ReadFormatOptions(env_.programFolder / kSettingsFileName, options_,
                                      [this](std::string_view line) { log_.Add(line); });
  if (options_.generateLog) {
    // created now, so that a folder that takes no file shows before the run
    std::ofstream(env_.currentFolder / kLogFileName, std::ios::binary | std::ios::trunc);
  }
  view_.SetChecks(true, read && options_.secure, read && options_.bootable);
  ShowDeviceLine();
  return true;
}

// Clears just the full-format bit and keeps the others. The cast is needed because ~ and & work on
// int.
void FormatDialogModel::OnQuickFormat() { options_.flags = static_cast<uint8_t>(options_.flags & ~format_flag::kFull); }
void FormatDialogModel::OnFullFormat() { options_.flags = static_cast<uint8_t>(options_.flags | format_flag::kFull); }

// The model holds the state of the boxes. Each change is sent back to the view, so that what is
// shown and what the run will use stay the same.
void FormatDialogModel::OnSecureCheck() {
  options_.secure = !options_.secure;
  view_.SetChecks((options_.flags & format_flag::kFull) == 0, options_.secure, options_.bootable);
}

// Below the 2000 class the box switches freely, and on that class it is refused. Above it, the
// program's own boot folder must hold enough files, and it is measured again at each click. After
// a refusal the option is off, and the SetChecks at the end takes the user's tick away again.
void FormatDialogModel::OnBootableCheck() {
  if (env_.osClass < platform::os_class::k2000) {
    options_.bootable = !options_.bootable;
  } else if (env_.osClass == platform::os_class::k2000) {
    Ask(text_id::kWin98Only, MessageButtons::Ok, MessageIcon::Warning);
    options_.bootable = false;
  } else if (FolderSectors(ProgramSubfolder(env_.programFolder, kXpBootFolder)) > kBootFolderMinSectors) {
    options_.bootable = !options_.bootable;
  } else {
    Ask(text_id::kWin98OnlyBoot, MessageButtons::Ok, MessageIcon::Warning);
    options_.bootable = false;
  }
  view_.SetChecks((options_.flags & format_flag::kFull) == 0, options_.secure, options_.bootable);
}

// True means that a run has begun, and the caller must follow with RunFormat and then FinishOk,
// which clears running_. The questions and checks come before any state of the run changes, so a
// refusal leaves the dialog as it was.
bool FormatDialogModel::BeginOk() {
  if (!device_) {
    Ask(text_id::kNoDisk, MessageButtons::Ok, MessageIcon::Error);
    return false;
  }
  if (Ask(text_id::kEraseWarning, MessageButtons::OkCancel, MessageIcon::Question) != MessageAnswer::Ok) return false;
  uint8_t flags = 0;
  device_->GetStatusFlags(&flags);
  if (flags & zqllib::status_flag::kWriteProtect) {
    Ask(text_id::kWriteProtected, MessageButtons::Ok, MessageIcon::Warning);
    return false;
  }
  setting_.Reset();
  // The disk's own setting is kept from before the format and is later the base for the new one.
  // If the read fails here, FinishOk tries once more after the format.
  settingRead_ = device_->ReadVendorSetting(setting_) != 0;
  if ((flags & kLockedBit) &&
      Ask(text_id::kLocked, MessageButtons::OkCancel, MessageIcon::Question) != MessageAnswer::Ok) {
    return false;
  }
  running_ = true;
  removed_ = false;
  // Cleared before the format starts, as a stop or an ignore left from the last run would
  // otherwise act on this one.
  progress_.perMille = 0;
  progress_.stop = 0;
  progress_.status = 0;
  progress_.ignoreDamage = 0;
  view_.SetRunning(true, Text(text_id::kStop));
  return true;
}

// Returns only when the format has ended. device_ is used without a check: BeginOk made sure of
// it, and OnCancel and OnRemoval do not release it while running_ is set.
int FormatDialogModel::RunFormat() {
  return LowLevelFormat(*device_, options_.flags, [this](FormatProgress& p) { OnFormatProgress(p); }, progress_, log_);
}

// Called from within the format, on the thread that runs RunFormat, and the format waits until the
// question is answered. Abort asks for a stop, and Ignore keeps later reports silent. Retry sets
// neither, so the next report asks again.
void FormatDialogModel::OnFormatProgress(FormatProgress& progress) {
  if (!(progress.status.load() & FormatProgress::kMediaDamaged)) return;
  // Taken back before the question, so that one report leads to one question.
  progress.status.fetch_and(~FormatProgress::kMediaDamaged);
  if (progress.ignoreDamage.load()) return;
  const MessageAnswer answer = Ask(text_id::kDamaged, MessageButtons::AbortRetryIgnore, MessageIcon::Warning);
  if (answer == MessageAnswer::Abort) progress.stop = 1;
  if (answer == MessageAnswer::Ignore) progress.ignoreDamage = 1;
}

// Takes over after RunFormat, and must not run while the format still does, as it may release
// device_ and sends commands to it.
void FormatDialogModel::FinishOk(int formatResult) {
  lastResult_ = formatResult;
  // Leaves before anything is sent to the disk or shown. lastResult_ keeps what the format
  // returned.
  if (removed_) {
    // the disk went while the format ran: it is let go now that the format returned
    device_.reset();
    running_ = false;
    return;
  }
  // Counts as failed until ConfigureDisk has run, so a format that ended early cannot pass for a
  // finished repair.
  int configured = configure_result::kFailed;
  if (formatResult == format_result::kDone) {
    view_.SetStepText(Text(text_id::kConfigure));
    if (!settingRead_) settingRead_ = device_->ReadVendorSetting(setting_) != 0;
    configured = ConfigureDisk(settingRead_);
  } else if (formatResult == format_result::kStopped && device_) {
    zqllib::CmdSendC4(device_->SelectedId());
  }
  if (device_) {
    // the fresh volume gives the disk its letter
    if (drive_[0] == '?') FindLetter();
    ShowDeviceLine();
    zqllib::SetBusyFlag(*device_);
  }
  // Without a letter there is no volume to open and nothing to announce.
  if (drive_[0] != '?') {
    // the system's view of the volume refreshed once, as a walk of its folders does
    std::string error;
    if (auto files = platform::VolumeFileSystem().Open(drive_[0], &error)) {
      std::vector<platform::VolumeFileEntry> entries;
      files->List({}, &entries);
    }
    zqllib::BroadcastVolumeRemoval(drive_);
  }
  // Cleared only after the configuration, so that until then a cancel or a removal cannot release
  // device_ under ConfigureDisk.
  running_ = false;
  view_.SetRunning(false, Text(text_id::kExit));
  if (formatResult == format_result::kDone && configured == configure_result::kDone) {
    lastResult_ = 0;
    view_.SetProgress(100);
    view_.SetStepText("100.0%");
    std::string text = Text(text_id::kComplete);
    if (options_.secure) text += FormatText(Text(text_id::kPasswordIs), {PasswordText(build_)});
    view_.Message(text_id::kComplete, text, MessageButtons::Ok, MessageIcon::Information);
  } else if (formatResult == format_result::kWriteProtected) {
    Ask(text_id::kWriteProtected, MessageButtons::Ok, MessageIcon::Warning);
  } else if (formatResult != format_result::kStopped) {
    // When the format succeeded but the configuration did not, the configuration's code is kept,
    // since the format's own result would report success. A stop by the user is neither a success
    // nor an error and gets no message.
    lastResult_ = formatResult == format_result::kDone ? configured : formatResult;
    Ask(text_id::kFormatFailed, MessageButtons::Ok, MessageIcon::Error);
  }
  view_.SetProgress(0);
  view_.SetStepText("");
}

// Only reads an atomic value, so it can run while the format is writing it. 437 gives 43 on the
// bar and "43.7%" as text, and values above 1000 show as 100.0%.
void FormatDialogModel::OnTimer() {
  const uint32_t perMille = std::min<uint32_t>(progress_.perMille.load(), kPerMilleDone);
  view_.SetProgress(static_cast<int>(perMille / 10));
  view_.SetStepText(FormatText("%d.%d%%", {perMille / 10, perMille % 10}));
}

// True once the disk is released and the dialog can close. During a run it only asks for the stop
// and returns false, and the device is kept for FinishOk.
bool FormatDialogModel::OnCancel() {
  if (running_) {
    progress_.stop = 1;
    return false;
  }
  WriteLogFile();
  device_.reset();
  return true;
}

// True when no disk is held any more. During a run the removal is only noted, and FinishOk
// releases the device once the format has returned.
bool FormatDialogModel::OnRemoval(uint32_t unitMask) {
  if (running_) {
    removed_ = true;
    progress_.stop = 1;
    return false;
  }
  if (!device_) return true;
  bool gone = false;
  if (drive_[0] == '?' || unitMask == 0) {  // no letter to match: ask the disk itself
    // The first test may fail only because of a pending report, so the disk counts as gone when
    // two in a row fail.
    gone = !zqllib::CmdTestUnitReady(device_->SelectedId()) && !zqllib::CmdTestUnitReady(device_->SelectedId());
  } else {
    // Bit 0 stands for A, so a disk at E is looked up in bit 4.
    gone = (unitMask >> (drive_[0] - 'A')) & 1u;
  }
  if (!gone) return false;
  device_.reset();
  return true;
}

void FormatDialogModel::WriteLogFile() {
  if (!options_.generateLog) return;
  // Binary mode, because ToCrlf has already made the line ends and text mode on Windows would add
  // a second '\r'. The file is written anew from the whole log.
  std::ofstream out(env_.currentFolder / kLogFileName, std::ios::binary | std::ios::trunc);
  const std::string text = ToCrlf(log_.Text());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Sizes the public area from what will be copied there, plus a tenth, the base and the step for
// the capacity. With capacity 32768, no boot files and 200 sectors of utilities: 200 + 20 + 63 +
// 160 = 443.
uint32_t FormatDialogModel::EstimateSecureSectors(uint32_t capacity) const {
  uint32_t a = 0;
  if (options_.bootable) {
    if (env_.osClass == platform::os_class::kXpOrLater) {
      a = FolderSectors(ProgramSubfolder(env_.programFolder, kXpBootFolder));
    } else {
      const auto ebd = env_.windowsFolder / kEbdFolder;
      a = std::filesystem::is_directory(ebd) ? FolderSectors(ebd) : 0;
      // Covers both a missing and an empty folder, as CopyBootFiles then copies the system's own
      // start files instead.
      if (a == 0) a = kEmptyEbdSectors;
    }
  }
  const uint32_t b = FolderSectors(ProgramSubfolder(env_.programFolder, kUtilityFolder));
  uint32_t extra = 0;
  for (const EstimateStep& step : kEstimateSteps) {
    if (capacity <= step.upToCapacity) {
      extra = step.extra;
      break;
    }
  }
  return a + b + (a + b) / 10 + kEstimateBase + extra;
}

// Needs an open device_. The callbacks pass the sector number on unchanged, so applying `start` is
// left to FormatVolume.
int FormatDialogModel::FormatArea(uint32_t sectors, uint32_t start, bool bootable) {
  const uint8_t id = device_->SelectedId();
  VolumeTarget target;
  target.settle = [this, id] {
    zqllib::CmdTestUnitReady(id);
    device_->ReadSenseStatus();
  };
  target.access.write = [id](uint32_t lba, uint32_t count, const uint8_t* data) {
    // The WRITE(10) command has a 16-bit count, so a single call must stay at or below 65535
    // sectors.
    return zqllib::CmdWrite10(id, lba, static_cast<uint16_t>(count), data) != 0;
  };
  target.access.read = [id](uint32_t lba, uint32_t count, uint8_t* out) {
    return zqllib::CmdRead10(id, lba, static_cast<uint16_t>(count), out) != 0;
  };
  if (!FormatVolume(target, sectors, start, true, bootable, build_.sectorsPerTrack)) {
    log_.Add(FormatText("No volume written on %d sectors from sector %d\n", {sectors, start}));
    return configure_result::kFailed;
  }
  return configure_result::kDone;
}

// Builds the new setting on the copy read from the disk, then takes one of two paths. With a
// secure area, the setting is written last, after both volumes and the copies, so a failure on the
// way returns before it. Without one, it is written first and the volume follows.
int FormatDialogModel::ConfigureDisk(bool settingRead) {
  uint32_t capacity = device_->GetCapacity();
  const int64_t limit = zqllib::GetCapacityLimit(setting_);
  // A negative limit means none, and a limit above the real capacity changes nothing.
  if (limit >= 0 && limit < capacity) capacity = static_cast<uint32_t>(limit);

  const auto [lunVendor, lunProduct] = zqllib::GetInquiryStrings(setting_, 0);
  // A disk that already carries a brand keeps it, unless the build insists or the setting could
  // not be read. The build's values go before those of the settings file, and texts and ids are
  // decided separately, so one can come from each.
  if (build_.brandAlways || lunVendor == kGenericVendor || !settingRead) {
    if (!build_.vendor.empty()) {
      zqllib::SetInquiryStrings(setting_, build_.vendor, build_.product, 0);
    } else if (options_.vendor) {
      zqllib::SetInquiryStrings(setting_, *options_.vendor, options_.product.value_or(""), 0);
    }
    if (build_.vendorId != 0) {
      zqllib::SetUsbIds(setting_, build_.vendorId, build_.productId);
    } else if (options_.vendorId != -1) {
      // A negative product id becomes 0, as the cast would turn -1 into 65535.
      zqllib::SetUsbIds(setting_, static_cast<uint16_t>(options_.vendorId),
                        static_cast<uint16_t>(std::max(options_.productId, 0)));
    }
  }
  zqllib::SetRemovableMedia(setting_.common, options_.removable);
  zqllib::Set1EFlag(setting_, options_.flag1E);
  zqllib::SetFloppyFlag(setting_, options_.floppy);

  // The secure area is always set or cleared: an old disk's area left in the copy would split
  // the views under a volume written across the whole disk.
  uint32_t publicSectors = 0;
  if (options_.secure) {
    publicSectors = options_.disk1Sectors > 0 ? static_cast<uint32_t>(options_.disk1Sectors)
                                              : EstimateSecureSectors(capacity);
    // Equality is refused too: the secure area needs at least one sector, and a larger value would
    // make capacity - s below wrap around.
    if (publicSectors >= capacity) {
      log_.Add(FormatText("Public area of %d sectors does not fit the disk's %d\n", {publicSectors, capacity}));
      return configure_result::kFailed;
    }
    zqllib::SetSecureConfig(setting_, "", kMethodThree, publicSectors, 0, false, 0);
  } else {
    zqllib::SetSecureConfig(setting_, "", 0, 0, 0, false, 0);
  }
  device_->SetPasswordFields(setting_, nullptr);
  const zqllib::SecureConfig secure = zqllib::GetSecureConfig(setting_);

  if (secure.method == kMethodThree) {
    device_->SetPasswordFields(setting_, build_.defaultPassword.data());
    // the public volume holds the locked view's S sectors; the secure one the rest, from S
    const uint32_t s = secure.sectors & ~zqllib::mend_cis::kSecureLunBit;
    if (FormatArea(s, 0, options_.bootable) != configure_result::kDone) return configure_result::kFailed;
    if (!zqllib::WriteHiddenSectors(*device_, setting_)) {
      log_.Add("Hidden sectors not written\n");
      return configure_result::kFailed;
    }
    // The copies go through the system's volume and need a letter. The search runs only when none
    // is known, and the volume just written may have brought one.
    if (drive_[0] == '?' && !FindLetter()) {
      Ask(text_id::kNoLetter, MessageButtons::Ok, MessageIcon::Error);
      return configure_result::kNoLetter;
    }
    zqllib::SetBusyFlag(*device_);
    if (options_.bootable) {
      view_.SetStepText(Text(text_id::kCopySystem));
      if (!CopyBootFiles()) return configure_result::kFailed;
    }
    // Must succeed before the next area is written: it closes and reopens the device, and a
    // failure can mean that another disk is now at that index.
    if (!CopyUtilities()) return configure_result::kFailed;
    // With capacity 32768 and s = 8000, the public volume takes sectors 0 to 7999 and the secure
    // one the 24768 from 8000 on.
    if (FormatArea(capacity - s, s, false) != configure_result::kDone) return configure_result::kFailed;
    return device_->WriteVendorSetting(setting_, true) ? configure_result::kDone : configure_result::kFailed;
  }
  if (!device_->WriteVendorSetting(setting_, true)) return configure_result::kFailed;
  // Otherwise the disk is left without a new volume, which still counts as done.
  if (options_.bootable || options_.doDosFormat) {
    if (FormatArea(capacity, 0, options_.bootable) != configure_result::kDone) return configure_result::kFailed;
  }
  if (options_.bootable && drive_[0] == '?' && !FindLetter()) {
    Ask(text_id::kNoLetter, MessageButtons::Ok, MessageIcon::Error);
    return configure_result::kNoLetter;
  }
  zqllib::SetBusyFlag(*device_);
  if (options_.bootable) {
    view_.SetStepText(Text(text_id::kCopySystem));
    if (!CopyBootFiles()) return configure_result::kFailed;
  }
  return configure_result::kDone;
}

// The disk found again at its index after the device was let go for a copy: the same inquiry
// texts, capacity and letter, or it is another disk and nothing more is written.
bool FormatDialogModel::ReopenSameDevice() {
  device_ = std::make_unique<zqllib::DiskDevice>(deviceIndex_);
  if (device_->GetOpenStatus() != zqllib::mend_status::kSelected) return false;
  std::array<uint8_t, 24> texts{};
  device_->GetVendorProduct(texts);
  // Must be put together exactly as in CopyUtilities and CopyBootFiles, or the same disk would be
  // refused.
  const std::string identity = std::string(texts.begin(), texts.end()) + FormatText("/%d", {device_->GetCapacity()});
  // Kept aside because FindLetter overwrites drive_.
  const std::string drive = drive_;
  FindLetter();
  if (identity != identity_ || drive != drive_) {
    log_.Add("The disk found after the copy is not the one repaired\n");
    return false;
  }
  return true;
}

// Returns the number of files copied, or 0 once something failed, even if some files are already
// on the disk. An empty source gives 0 as well, so a caller that allows one must check for it
// first. With sizeOnly nothing is copied and the result is in sectors.
uint32_t FormatDialogModel::CopyFolderTo(const std::filesystem::path& source, bool sizeOnly) {
  if (sizeOnly) return FolderSectors(source);
  std::string error;
  auto files = platform::VolumeFileSystem().Open(drive_[0], &error);
  if (!files) {
    log_.Add(FormatText("No volume on %s: %s\n", {drive_, error}));
    return 0;
  }
  uint32_t copied = 0;
  bool failed = false;
  // names below the source, as chains the volume-files service checks
  std::function<void(const std::filesystem::path&, const platform::VolumeFileName&)> walk =
      [&](const std::filesystem::path& folder, const platform::VolumeFileName& at) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
          // After a failure the remaining entries are passed over at each level of the recursion.
          // Links are left out here as in FolderSectors, so the measured and the copied files
          // agree.
          if (failed || entry.is_symlink(ec)) continue;
          // A fresh copy for each entry, so that neighbours do not end up in each other's chain:
          // file b in folder a becomes {a, b}.
          platform::VolumeFileName name = at;
          name.push_back(entry.path().filename().string());
          if (entry.is_directory(ec)) {
            std::vector<platform::VolumeFileEntry> existing;
            // A folder that can be listed is already there and is reused. Only otherwise is it
            // made.
            if (!files->List(name, &existing)) {
              if (const auto made = files->MakeFolder(name); !made) {
                log_.Add(FormatText("Folder %s not made: %s\n", {name.back(), made.message}));
                failed = true;
                continue;
              }
            }
            walk(entry.path(), name);
          } else if (entry.is_regular_file(ec)) {
            view_.SetStepText(Text(text_id::kCopy) + " " + name.back());
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto written = files->Write(name, data);
            // Flushed after each file, so a write that fails late is charged to the file it
            // belongs to.
            if (!written || !files->SetHidden(name, false) || !files->Flush()) {
              log_.Add(FormatText("File %s not copied: %s\n", {name.back(), written.message}));
              failed = true;
              continue;
            }
            ++copied;
          }
        }
      };
  walk(source, {});
  return failed ? 0 : copied;
}

// Gives up the device for the copy, which goes through the system's volume, and takes it again
// afterwards. The identity must be noted before the release, as ReopenSameDevice compares against
// it.
bool FormatDialogModel::CopyUtilities() {
  std::array<uint8_t, 24> texts{};
  device_->GetVendorProduct(texts);
  identity_ = std::string(texts.begin(), texts.end()) + FormatText("/%d", {device_->GetCapacity()});
  device_.reset();
  std::string refusal;
  const auto folder = ProgramSubfolder(env_.programFolder, kUtilityFolder, &refusal);
  if (!refusal.empty()) log_.Add(refusal + "\n");
  // The utilities are optional: a missing folder, or one that holds no data, counts as copied.
  const bool copied = !folder || FolderSectors(folder) == 0 || CopyFolderTo(*folder, false) > 0;
  platform::GetClock().SleepMs(env_.copyWaitMs);
  // The reopening stands first so that it also happens after a failed copy, since the caller goes
  // on to use device_.
  return ReopenSameDevice() && copied;
}

// Releases and reopens the device as CopyUtilities does, but here the files are required: without
// them the disk would not start.
bool FormatDialogModel::CopyBootFiles() {
  std::array<uint8_t, 24> texts{};
  device_->GetVendorProduct(texts);
  identity_ = std::string(texts.begin(), texts.end()) + FormatText("/%d", {device_->GetCapacity()});
  device_.reset();
  bool ok = true;
  if (env_.osClass == platform::os_class::kXpOrLater) {
    std::string refusal;
    const auto folder = ProgramSubfolder(env_.programFolder, kXpBootFolder, &refusal);
    if (!refusal.empty()) log_.Add(refusal + "\n");
    // Unlike the utilities, a missing or empty folder is a failure.
    ok = folder && CopyFolderTo(*folder, false) > 0;
  } else {
    const auto ebd = env_.windowsFolder / kEbdFolder;
    std::string error;
    auto files = platform::VolumeFileSystem().Open(drive_[0], &error);
    ok = files != nullptr;
    const uint32_t copied = std::filesystem::is_directory(ebd) ? CopyFolderTo(ebd, false) : 0;
    // Also reached when the copy of the folder broke off, because CopyFolderTo then returns 0.
    if (ok && copied == 0) {
      // the system's own start files from the root of its disk
      for (const char* name : kSystemFiles) {
        std::ifstream in(env_.windowsFolder.parent_path() / name, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ok = ok && files->Write({name}, data);
      }
      ok = ok && files->Write({kMsdosSys}, {}) && files->SetHidden({kMsdosSys}, true);
    }
    if (ok) {
      // Done for both sources, so an MSDOS.SYS that came with the folder is replaced by an empty
      // one.
      ok = files->Write({kMsdosSys}, {}) && files->SetHidden({kMsdosSys}, true) && files->Write({kEbdSys}, {}) &&
           files->SetHidden({kEbdSys}, true);
      // The result is not looked at, as the file need not be there.
      files->Remove({kWinbootSys});
      ok = ok && files->Flush();
    }
  }
  platform::GetClock().SleepMs(env_.copyWaitMs);
  return ReopenSameDevice() && ok;
}

}  // namespace zql::diskmend
