/*
 * Decides which controls of the dialog serve in each state of the disk and carries out Apply on
 * the disk itself. OnApply pads the typed password and hands over to one of two paths: outside
 * change mode a locked disk is unlocked and an unlocked one is locked, while in change mode the
 * password and hint are written or cleared. Both paths open their own device and share the frame's
 * DiskState, whose flags are read again after the disk may have changed. A password the disk must
 * accept is tried before the volume is disturbed or anything is written.
 */
#include "oemtools/zqlpwd/password_dialog_model.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/clock.h"
#include "platform/os_probe.h"
#include "platform/text_format.h"
#include "platform/volume_files.h"
#include "zqllib/volume.h"

namespace zql::zqlpwd {

namespace {

constexpr uint32_t kUnlockSettleMs = 500;
constexpr uint8_t kAnyUnlockMode[] = {0, 1};
constexpr uint8_t kSameLunAsSelected = 255;
constexpr uint64_t kSectorBytes = 512;
constexpr uint64_t kMegabyte = 1024 * 1024;
// 1,048,576 / 512 = 2048 sectors make one megabyte. A tenth is counted as 200 sectors rather than
// 204.8, so a remainder of 2000 or more gives 10 and needs the cap at 9.
constexpr uint32_t kSectorsPerMegabyte = 2048;
constexpr uint32_t kSectorsPerTenth = 200;
constexpr int kMaxTenth = 9;

using Password = std::array<uint8_t, zqllib::kPasswordBlock>;
using Hint = std::array<uint8_t, zqllib::kHintBytes>;

// As typed, blank-padded: the disks keep the transform of the blank-padded password.
template <size_t N>
std::array<uint8_t, N> Padded(const std::string& text) {
  // Text longer than N bytes is cut without notice, and shorter text keeps the blanks: "ab" with N
  // = 4 gives "ab  ". No terminating zero is added.
  std::array<uint8_t, N> out{};
  out.fill(' ');
  std::copy_n(text.begin(), std::min(text.size(), N), out.begin());
  return out;
}

// True for an empty string too, so an untouched new-password edit counts as a request to clear the
// password.
bool Blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' '; });
}

// Unlock with mode 0, then mode 1: the mode that worked, or none.
std::optional<uint8_t> TryUnlock(const zqllib::DiskDevice& device, const Password& password) {
  // The caller keeps the mode that worked, because the second unlock call, made with true after
  // the removal broadcast, has to use the same one.
  for (uint8_t mode : kAnyUnlockMode) {
    if (device.UnlockDisk(password, false, mode) == 1) return mode;
  }
  return std::nullopt;
}

// After a refused password: tries left keep the dialog for another, none end it.
ApplyOutcome WrongPassword(const zqllib::DiskDevice& device, const Texts& texts, DialogPort& port, TextLog& log) {
  uint8_t left = 0, used = 0;
  const bool counted = device.GetRetryCounter(&left, &used) == 1;
  // A counter that cannot be read is treated like tries left: the dialog stays open instead of
  // closing on an unknown count.
  if (!counted || left > 0) {
    log.Add("password refused");
    port.Show(texts.Message(msg::kWrongPassword), BoxIcon::Stop);
    port.ClearPasswordEdits();
    return ApplyOutcome::KeptOpen;
  }
  log.Add("password refused, no tries left");
  port.Show(texts.Message(msg::kTriesExhausted), BoxIcon::Stop);
  port.Close();
  return ApplyOutcome::Closed;
}

// The program goes onto the disk whose password was cleared, under the name it was first started
// with, unless a file of that name is there.
void CopyProgramToDisk(const PasswordFrame& frame, TextLog& log) {
  const Environment& env = frame.Env();
  const std::string& drive = frame.Disk().drive;
  // The drive check also protects drive[0] below. Without a start name or a way to read the
  // program there is nothing to write, and the function leaves without a log line.
  if (drive.empty() || env.startName.empty() || !env.programImage) return;
  std::string error;
  auto volume = platform::VolumeFileSystem().Open(drive[0], &error);
  if (!volume) {
    log.Add(FormatText("no copy of the program: %s", {error}));
    return;
  }
  std::vector<platform::VolumeFileEntry> entries;
  if (!volume->List({}, &entries)) {
    log.Add("no copy of the program: the root does not list");
    return;
  }
  for (const auto& entry : entries) {
    // The sizes are compared first because std::equal gets no end for the second range and would
    // read past a shorter start name. Case is ignored, so "TOOL.EXE" on the disk stops a copy
    // named "tool.exe".
    if (platform::PlainNameRefusal(entry.name).empty() && entry.name.size() == env.startName.size() &&
        std::equal(entry.name.begin(), entry.name.end(), env.startName.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); })) {
      log.Add("the program is on the disk already");
      return;
    }
  }
  // The program is read after the directory check, so a disk that already has it costs no read.
  const auto image = env.programImage();
  if (!image) {
    log.Add("no copy of the program: it cannot be read");
    return;
  }
  const auto written = volume->Write({env.startName}, *image);
  // A failed write skips the flush and passes its own result on, so the message logged below
  // belongs to the step that failed.
  const auto flushed = written ? volume->Flush() : written;
  log.Add(flushed ? std::string("the program was copied onto the disk")
                  : FormatText("no copy of the program: %s", {flushed.message}));
}

// Toggles the lock: a locked disk is opened with the typed password, an unlocked one is locked
// after a question, without looking at the password.
ApplyOutcome ApplyOutsideChangeMode(PasswordFrame& frame, DialogPort& port, const Password& password) {
  const Texts& texts = frame.TextTable();
  const Environment& env = frame.Env();
  DiskState& disk = frame.Disk();
  TextLog& log = frame.Log();
  if (!disk.PasswordSet()) return ApplyOutcome::Nothing;
  zqllib::DiskDevice device(0);
  if (disk.locked) {
    const auto mode = TryUnlock(device, password);
    if (!mode) return WrongPassword(device, texts, port, log);
    // A refused password has returned by now, so the volume is announced as removed only for one
    // the disk took. The pause gives programs time to react before the second unlock call.
    zqllib::BroadcastVolumeRemoval(disk.drive);
    platform::GetClock().SleepMs(kUnlockSettleMs);
    device.UnlockDisk(password, true, *mode);
    device.WaitUntilReady(disk.drive.c_str());
    zqllib::OpenExplorer(disk.drive);
    log.Add("unlocked");
  } else {
    if (!port.AskOkCancel(texts.Message(msg::kLockWarning), BoxIcon::Exclamation)) return ApplyOutcome::Nothing;
    // On the NT family the broadcast and wait come before the lock test, so that programs can let
    // go of the volume first. On other systems the test comes first, the device must also be idle,
    // and the broadcast follows once both succeed.
    if (NtFamily(env.osClass)) {
      zqllib::BroadcastVolumeRemoval(disk.drive);
      platform::GetClock().SleepMs(kBroadcastWaitMs);
    }
    int error = 0;
    bool free = zqllib::CanLockVolume(disk.drive, &error) == 1;
    if (free && !NtFamily(env.osClass)) free = device.IsDeviceIdle() == 1;
    if (free) {
      if (!NtFamily(env.osClass)) zqllib::BroadcastVolumeRemoval(disk.drive);
      device.LockDisk(false);
      device.WaitUntilReady(disk.drive.c_str());
      log.Add("locked");
    } else {
      log.Add("the volume is in use");
      port.Show(texts.Message(msg::kVolumeInUse), BoxIcon::Stop);
    }
  }
  // Also reached when the volume was in use. The frame's menu and OnDialogClosed decide by these
  // flags, so they are refreshed before the dialog goes.
  frame.ReadFlags(device);
  port.Close();
  return ApplyOutcome::Closed;
}

// Checks run from the cheapest to the ones that touch the disk: write protection, matching
// entries, the clear question, the old password, then whether the volume is free. SetPassword
// comes after all of them.
ApplyOutcome ApplyInChangeMode(PasswordFrame& frame, DialogPort& port, const ApplyInput& input,
                               const Password& password) {
  const Texts& texts = frame.TextTable();
  const Environment& env = frame.Env();
  DiskState& disk = frame.Disk();
  TextLog& log = frame.Log();
  zqllib::DiskDevice device(0);
  const uint8_t firmware = device.FirmwareVersion();
  if (firmware < 21 && device.IsWriteProtected() == 1) {
    port.Show(texts.Message(msg::kWriteProtected), BoxIcon::Stop);
    port.Close();
    return ApplyOutcome::Closed;
  }
  // The entries are compared as typed, before padding: "ab" and "ab " differ here although both
  // would give the same padded block.
  if (input.newPassword != input.confirm) {
    port.Show(texts.Message(msg::kPasswordsDiffer), BoxIcon::Stop);
    port.ClearNewEdits();
    port.FocusControl(dialog130::kNewPassword);
    return ApplyOutcome::KeptOpen;
  }
  const bool clearing = Blank(input.newPassword);
  if (clearing && !port.AskOkCancel(texts.Message(msg::kClearWarning), BoxIcon::Exclamation)) {
    port.ClearPasswordEdits();
    return ApplyOutcome::KeptOpen;
  }
  const Password newPassword = Padded<zqllib::kPasswordBlock>(input.newPassword);
  const Hint hint = Padded<zqllib::kHintBytes>(input.hint);
  const bool hasHint = !Blank(input.hint);
  const bool wasLocked = disk.locked;
  // Only clearing opens a locked disk for use. With a new password the disk is meant to stay
  // locked, and above firmware 20 it is locked again after the change.
  const bool unlockFirst = wasLocked && clearing;
  std::optional<uint8_t> mode;
  if (disk.PasswordSet()) {
    mode = TryUnlock(device, password);
    if (!mode) return WrongPassword(device, texts, port, log);
  }
  int error = 0;
  // One of three answers is enough, tried in this order: firmware above 17 needs no test, Windows
  // 2000 may prove it by locking the volume, and otherwise the device must be idle.
  const bool free = firmware > 17 ||
                    (env.osClass == platform::os_class::k2000 && zqllib::CanLockVolume(disk.drive, &error) == 1) ||
                    device.IsDeviceIdle() == 1;
  if (!free) {
    log.Add("the volume is in use");
    port.Show(texts.Message(msg::kVolumeInUse), BoxIcon::Stop);
    port.Close();
    return ApplyOutcome::Closed;
  }
  if (unlockFirst) {
    zqllib::BroadcastVolumeRemoval(disk.drive);
    platform::GetClock().SleepMs(kUnlockSettleMs);
    device.UnlockDisk(password, true, mode.value_or(0));
    device.WaitUntilReady(disk.drive.c_str());
  }
  // PasswordSet still reports the state before the change, so the old password is passed exactly
  // when the disk had one. Null for the new password means clearing, and null for the hint means
  // none was typed.
  const int set = device.SetPassword(disk.PasswordSet() ? password.data() : nullptr,
                                     clearing ? nullptr : newPassword.data(), hasHint ? hint.data() : nullptr,
                                     kSameLunAsSelected);
  if (set != 1) {
    // The disk kept what it had: nothing that follows a change may happen.
    log.Add("the password could not be written");
    port.Show(texts.Message(msg::kInitFailed), BoxIcon::Stop);
    frame.ReadFlags(device);
    port.Close();
    return ApplyOutcome::Closed;
  }
  log.Add(clearing ? "password cleared" : "password written");
  if (unlockFirst) zqllib::OpenExplorer(disk.drive);
  if (firmware > 20 && !clearing && wasLocked) device.LockDisk(true);
  frame.ReadFlags(device);
  // The cached hint is rebuilt from the input, not read back from the disk. The zero fill makes
  // HintText return an empty text when there is no hint.
  disk.hint.fill(0);
  if (hasHint && !clearing) std::copy(hint.begin(), hint.end(), disk.hint.begin());
  // Runs last, after the flags are refreshed. Its failure is logged and does not change the
  // outcome, since the password is already cleared.
  if (clearing) CopyProgramToDisk(frame, log);
  port.Close();
  return ApplyOutcome::Closed;
}

}  // namespace

// Starts from the struct's defaults and switches on what each state needs. Without a password the
// first branch wins, whatever changeMode says, because setting one is all that can be done.
DialogControls ControlsFor(bool passwordSet, bool locked, bool changeMode, bool administrator) {
  DialogControls c;
  if (!passwordSet) {
    c.statusId = msg::kNoPasswordSet;
    c.newEnabled = c.confirmEnabled = true;
    c.hintReadOnly = false;
    c.focus = dialog130::kNewPassword;
    c.changeChecked = c.changeForced = true;
    return c;
  }
  c.statusId = locked ? msg::kLocked : msg::kUnlocked;
  c.changeChecked = changeMode;
  if (changeMode) {
    c.passwordEnabled = c.newEnabled = c.confirmEnabled = true;
    c.hintReadOnly = false;
    c.focus = dialog130::kPassword;
    return c;
  }
  c.showStoredHint = true;
  if (locked) {
    c.passwordEnabled = true;
    c.focus = dialog130::kPassword;
  } else {
    c.focus = dialog130::kApply;
    // Apply on an unlocked disk means locking it, which is left to administrators. On a locked
    // disk the default true stands, so a standard user can unlock.
    c.applyEnabled = administrator;
  }
  return c;
}

std::string DeviceLine(const DiskState& disk) {
  const uint64_t megabytes = static_cast<uint64_t>(disk.capacity) * kSectorBytes / kMegabyte;
  // With 1,000,000 sectors the megabytes are 488, the remainder is 576 and 576 / 200 = 2, shown as
  // "488.2". A remainder of 2047 gives 10 and is cut to 9.
  const int tenth = std::min(static_cast<int>((disk.capacity % kSectorsPerMegabyte) / kSectorsPerTenth), kMaxTenth);
  return FormatText("%s %s (%s) %d.%1d MB", {disk.vendor, disk.product, disk.drive, megabytes, tenth});
}

std::string StatusLine(const Texts& texts, const DialogControls& controls) {
  return texts.Message(msg::kStatus) + ": " + texts.Message(controls.statusId);
}

std::string HintText(const DiskState& disk) {
  // When the hint fills the array and holds no zero, find returns the end and the whole array is
  // taken.
  std::string text(disk.hint.begin(), std::find(disk.hint.begin(), disk.hint.end(), uint8_t{0}));
  const size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// The old password is padded for both paths, while the new password and the hint matter to change
// mode alone and are padded there.
ApplyOutcome OnApply(PasswordFrame& frame, DialogPort& port, const ApplyInput& input) {
  const Password password = Padded<zqllib::kPasswordBlock>(input.password);
  if (!input.changeMode) return ApplyOutsideChangeMode(frame, port, password);
  return ApplyInChangeMode(frame, port, input, password);
}

}  // namespace zql::zqlpwd
