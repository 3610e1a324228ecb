/*
 * Finds the protected disk, keeps what is known of it in disk_, and turns menu, tray, device and
 * power events into dialog and lock actions. OnCreate and an arrival in OnDeviceChange both go
 * through OpenPasswordDevice, CheckPasswordDevice and ReadDisk before the tray icon appears. An
 * empty disk_.drive means that no disk is held: tray and power events then do nothing and the next
 * arrival is examined. Commands open a device of their own for the moment they need it, and
 * locking ends with ReadFlags so that the menu follows the disk.
 */
#include "oemtools/zqlpwd/password_frame.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/os_probe.h"
#include "platform/storage.h"
#include "platform/text_format.h"
#include "ZqlHlpDr/helper_core.h"
#include "zqllib/enumerate.h"
#include "zqllib/profile.h"
#include "zqllib/vendor_setting.h"
#include "zqllib/volume.h"

namespace zql::zqlpwd {

namespace {

// Serves as the lower limit for a usable disk and also marks the firmware on which a standard user
// is offered nothing but the unlock.
constexpr uint8_t kOldestPasswordFirmware = 5;
constexpr uint8_t kNewestFirmware = 36;
constexpr uint8_t kCustomerCodeFromFirmware = 18;
// Both codes are cut to their low 24 bits before they are compared, so 0x12000003 and 0x00000003
// count as equal.
constexpr uint32_t kCustomerCodeMask = 0x00FF'FFFF;
constexpr size_t kVendorBytes = 8;
constexpr size_t kProductBytes = 16;

std::string Trimmed(const uint8_t* bytes, size_t size) {
  std::string text(reinterpret_cast<const char*>(bytes), size);
  // The explicit length 2 keeps the zero byte in the set; without it the view would end at the
  // zero and only blanks would be trimmed.
  const size_t end = text.find_last_not_of(std::string_view(" \0", 2));
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

bool LockedNow(const zqllib::DiskDevice& device) {
  uint16_t word = 0;
  // A status word that cannot be read counts as not locked, so callers then take their ordinary
  // path.
  return device.GetStatusWord(&word) == 1 && zqllib::IsLocked(device.FirmwareVersion(), word);
}

// A locked disk hides its protected unit and with it the volume FindDriveLetter reads: its letter
// is then the one the system gave the unit the helper reaches it through (a disk keeps its letter
// while it stays on its port).
std::string LetterOfLockedUnit(const zqllib::DiskDevice& device) {
  const uint8_t index = zqllib::GetHelperIndexOfId(device.SelectedId());
  const std::string target = hlpdr::RelayTargetName(zqllib::Profile().helper, index);
  // The relay names its disks "...PhysicalDriveN".
  static constexpr std::string_view kDrive = "PhysicalDrive";
  // The last match is used, and what follows it is kept: a target ending in "PhysicalDrive2"
  // becomes "\\.\PhysicalDrive2", from which the number is taken. Any step that fails gives an
  // empty letter, which CheckPasswordDevice reports as a missing drive letter.
  const size_t at = target.rfind(kDrive);
  if (at == std::string::npos) return {};
  const auto number = platform::PhysicalDriveFromPath("\\\\.\\" + target.substr(at));
  if (!number) return {};
  const char letter = platform::Storage().PhysicalDriveLetter(*number);
  return letter == 0 ? std::string() : std::string(1, letter) + ":";
}

}  // namespace

bool DiskState::PasswordSet() const { return (flags & zqllib::status_flag::kPasswordSet) != 0; }

// Builds the menu from plain values, without touching a device. Lock and unlock exclude each other
// by the locked flag, and Exit is always there.
std::vector<MenuItem> TrayMenu(bool passwordSet, bool locked, bool administrator, uint8_t firmware,
                               const Texts& texts) {
  std::vector<MenuItem> menu;
  if (passwordSet && !locked && administrator) menu.push_back({command::kLockDisk, texts.Message(msg::kLockDevice)});
  if (passwordSet && locked) menu.push_back({command::kUnlockDisk, texts.Message(msg::kUnlockDevice)});
  // The entry is missing in just one case: a standard user with an unlocked disk of firmware 5 or
  // older, the same user CheckPasswordDevice turns away.
  if (administrator || locked || firmware > kOldestPasswordFirmware) {
    menu.push_back({command::kChangePassword, texts.Message(msg::kChangePassword)});
  }
  menu.push_back({command::kExit, texts.Message(msg::kExit)});
  return menu;
}

void TextLog::Add(std::string_view line) {
  text_.append(line);
  text_.push_back('\n');
  // The oldest lines go first.
  if (text_.size() > kCapacity) text_.erase(0, text_.size() - kCapacity);
}

// Returns the first disk that has the password feature and new enough firmware. If none has, the
// device at index 0 is returned all the same, so the result is never null and CheckPasswordDevice
// can tell the user why it does not serve.
std::unique_ptr<zqllib::DiskDevice> OpenPasswordDevice() {
  const uint8_t slots = zqllib::Profile().slots;
  for (uint8_t index = 0; index < slots; ++index) {
    auto device = std::make_unique<zqllib::DiskDevice>(index);
    // The first index that does not open as selected ends the search; later indexes are not tried.
    if (device->GetOpenStatus() != zqllib::device_status::kSelected) break;
    if (device->FirmwareVersion() >= kOldestPasswordFirmware && device->HasPasswordFeature() == 1) return device;
  }
  return std::make_unique<zqllib::DiskDevice>(0);
}

bool IsRemovableDrive(const std::string& drive) {
  if (drive.size() < 2 || drive[1] != ':') return false;
  const char letter = drive[0];
  // Expects an upper-case letter and leaves out A and B, so "e:" and "A:" both give false.
  if (letter < 'C' || letter > 'Z') return false;
  return platform::Storage().GetDriveType(letter) == platform::DriveType::Removable;
}

PasswordFrame::PasswordFrame(const Texts& texts, Environment env, FramePort& port)
    : texts_(texts), env_(std::move(env)), port_(port) {}

void PasswordFrame::Show(int id, BoxIcon icon) { port_.Show(texts_.Message(id), icon); }
bool PasswordFrame::Ask(int id, BoxIcon icon) { return port_.AskOkCancel(texts_.Message(id), icon); }

void PasswordFrame::AddTray() {
  port_.AddTrayIcon(texts_.brand().title);
  trayShown_ = true;
}

void PasswordFrame::RemoveTray() {
  port_.RemoveTrayIcon();
  // OnDialogClosed may take the icon away before the program ends, and OnClose reads this flag so
  // as not to remove it twice.
  trayShown_ = false;
}

void PasswordFrame::OpenDialog(bool changeMode) {
  // One dialog at a time: an open one comes to the front and keeps its mode, whatever changeMode
  // asks for.
  if (port_.DialogOpen()) {
    port_.DialogToFront();
    return;
  }
  port_.OpenDialog(changeMode);
}

// Returns 1 when the disk can be served and 0 after the first test that fails. The tests build on
// each other: the open status comes before any question to the disk, and the firmware range before
// the code that depends on it. With showMessages false failures go to the log alone, which keeps
// arrivals of unrelated disks quiet.
int PasswordFrame::CheckPasswordDevice(const zqllib::DiskDevice& device, std::string* drive, bool showMessages) {
  const auto fail = [&](int id) {
    if (showMessages) Show(id, BoxIcon::Stop);
    log_.Add(FormatText("check failed: %d", {id}));
    return 0;
  };
  const int status = device.GetOpenStatus();
  if (status == zqllib::device_status::kNoDevice) return fail(msg::kNoDevice);
  if (status == zqllib::device_status::kHelperUnavailable || status == zqllib::device_status::kOldHelperStuck) {
    return fail(msg::kNoPrivilege);
  }
  if (status != zqllib::device_status::kSelected) return fail(msg::kInitFailed);
  if (device.IsUnitReady() != 1) {
    // Readiness is asked again after the sense data is fetched, so a condition that was merely
    // waiting to be reported does not fail the disk.
    device.ReadSenseStatus();
    // The protected unit of a locked disk shows no medium until it is opened.
    if (device.IsUnitReady() != 1 && !LockedNow(device)) return fail(msg::kNotReady);
  }
  if (device.HasPasswordFeature() != 1) return fail(msg::kNoPasswordFeature);
  const uint8_t firmware = device.FirmwareVersion();
  if (firmware < kOldestPasswordFirmware || firmware > kNewestFirmware) return fail(msg::kWrongVersion);
  if (firmware >= kCustomerCodeFromFirmware) {
    uint32_t code = 0;
    // Without a build value the own code is 0. A disk is refused when its code is read and
    // differs; a code that cannot be read does not refuse it.
    const uint32_t ours =
        platform::GetBuildValues().GetNumber("OemBrand", "CustomerCode", 0) & kCustomerCodeMask;
    if (device.ReadCustomerCode(&code) == 1 && (code & kCustomerCodeMask) != ours) return fail(msg::kNotForThisDisk);
  }
  std::string letter;
  // The fallback is for locked disks alone. For an unlocked one the failed search leaves no letter
  // and the check ends below.
  if (device.FindDriveLetter(&letter) != 1 && LockedNow(device)) letter = LetterOfLockedUnit(device);
  if (letter.empty() || letter == "?:") {
    // Emptied so that the caller cannot go on with a letter from before the call.
    if (drive) drive->clear();
    return fail(msg::kNoDriveLetter);
  }
  if (drive) *drive = letter;
  uint16_t word = 0;
  device.GetStatusWord(&word);
  // The drive is already filled in here, so a 0 from this point still leaves a letter in it;
  // callers must go by the return value. Example: firmware 5, unlocked, standard user gives 0,
  // while the same disk locked gives 1.
  if (env_.administrator || firmware > kOldestPasswordFirmware || zqllib::IsLocked(firmware, word)) return 1;
  if (showMessages) port_.Show(NoAdministratorText(texts_.language()), BoxIcon::Information);
  log_.Add("standard user: only the unlock is served");
  return 0;
}

void PasswordFrame::ReadFlags(const zqllib::DiskDevice& device) {
  uint16_t word = 0;
  // On a failed read the earlier flags stay, so one bad answer does not turn a locked disk into an
  // unlocked one in the menu.
  if (device.GetStatusWord(&word) != 1) return;
  disk_.flags = static_cast<uint8_t>(word & 0xFF);
  disk_.locked = zqllib::IsLocked(device.FirmwareVersion(), word);
}

void PasswordFrame::ReadDisk(const zqllib::DiskDevice& device) {
  ReadFlags(device);
  disk_.firmware = device.FirmwareVersion();
  // Cleared first, so a disk without a password or with an unreadable hint does not show the hint
  // read before.
  disk_.hint.fill(0);
  if (disk_.PasswordSet()) {
    std::array<uint8_t, zqllib::kHintBytes> hint{};
    if (device.ReadHint(hint) == 1) disk_.hint = hint;
  }
  std::array<uint8_t, kVendorBytes + kProductBytes> inquiry{};
  if (device.GetVendorProduct(inquiry) == 1) {
    // One inquiry answer holds both names, the vendor in bytes 0 to 7 and the product in bytes 8
    // to 23, each padded and therefore trimmed.
    disk_.vendor = Trimmed(inquiry.data(), kVendorBytes);
    disk_.product = Trimmed(inquiry.data() + kVendorBytes, kProductBytes);
  }
  disk_.capacity = device.GetCapacity();
}

bool PasswordFrame::OnCreate() {
  auto device = OpenPasswordDevice();
  std::string drive;
  if (!CheckPasswordDevice(*device, &drive, true)) return false;
  disk_.drive = drive;
  ReadDisk(*device);
  // The device is released before the dialog opens, because Apply opens one of its own.
  device.reset();
  log_.Add(FormatText("disk %s, firmware %u", {disk_.drive, disk_.firmware}));
  port_.FrameToFront();
  AddTray();
  OpenDialog(false);
  return true;
}

void PasswordFrame::OnDialogClosed() {
  // Such a user could only unlock, and that is done: the menu would hold nothing but Exit, so the
  // icon goes.
  if (!env_.administrator && disk_.firmware <= kOldestPasswordFirmware && !disk_.locked && trayShown_) RemoveTray();
}

std::vector<MenuItem> PasswordFrame::Menu() const {
  return TrayMenu(disk_.PasswordSet(), disk_.locked, env_.administrator, disk_.firmware, texts_);
}

// Takes mouse events and command ids through the same parameter, since OnCommand forwards its
// choices here. While the dialog is open a left click brings it forward and all else is dropped.
void PasswordFrame::OnTrayNotify(int event) {
  if (port_.DialogOpen()) {
    if (event == tray_event::kLeftDown || event == tray_event::kLeftDouble) port_.DialogToFront();
    return;
  }
  if (disk_.drive.empty()) return;
  if (event == tray_event::kLeftDouble || event == command::kUnlockDisk) {
    OpenDialog(false);
  } else if (event == command::kChangePassword) {
    OpenDialog(true);
  }
}

void PasswordFrame::OnCommand(int id) {
  switch (id) {
    case command::kUnlockDisk: OnTrayNotify(tray_event::kLeftDouble); break;
    case command::kLockDisk: OnLockDiskCommand(); break;
    case command::kSetAsFixedDisk: OnSetAsFixedDiskCommand(); break;
    case command::kChangePassword:
      if (!port_.DialogOpen()) OnTrayNotify(command::kChangePassword);
      break;
    default: break;
  }
}

// Holds one disk at a time: an arrival counts while none is held, a removal while one is. An
// arriving disk must also lie on a removable drive, a test OnCreate does not make. The dialog
// opens by itself only for a locked disk.
void PasswordFrame::OnDeviceChange(const platform::DeviceEvent& event) {
  if (event.kind == platform::DeviceEventKind::Arrival && disk_.drive.empty()) {
    auto device = OpenPasswordDevice();
    std::string drive;
    if (!CheckPasswordDevice(*device, &drive, false) || drive.empty() || !IsRemovableDrive(drive)) return;
    disk_.drive = drive;
    ReadDisk(*device);
    device.reset();
    log_.Add(FormatText("arrival of %s", {drive}));
    AddTray();
    if (disk_.locked) {
      port_.FrameToFront();
      OnTrayNotify(tray_event::kLeftDouble);
    }
    return;
  }
  if (event.kind == platform::DeviceEventKind::RemoveComplete && !disk_.drive.empty()) {
    // Bit 0 stands for A, so drive E: is 1 << 4 = 16. The shift needs a non-empty upper-case
    // letter, and the condition above rules out the empty one.
    const uint32_t bit = 1u << (disk_.drive[0] - 'A');
    // A backend that does not know the letters says 0: the letter's presence decides.
    const bool gone = event.driveMask != 0 ? (event.driveMask & bit) != 0
                                           : (platform::Storage().LogicalDrives() & bit) == 0;
    if (!gone) return;
    log_.Add(FormatText("removal of %s", {disk_.drive}));
    // Forgetting the disk before the dialog closes means nothing run by the closing can act on the
    // removed drive, and the next arrival is examined again.
    disk_ = DiskState{};
    if (port_.DialogOpen()) port_.CloseDialog();
    RemoveTray();
  }
}

bool PasswordFrame::OnPowerBroadcast(PowerEvent event) {
  if (disk_.drive.empty()) return true;
  // The volume is flushed out of use before suspend on the older systems alone. After a resume the
  // flags are read again, since the disk may have changed its lock state meanwhile.
  if (event == PowerEvent::SuspendQuery && env_.osClass <= platform::os_class::kMe) {
    zqllib::DiskDevice device(0);
    log_.Add("Ready to VolumeEject");
    zqllib::BroadcastVolumeRemoval(disk_.drive);
    if (zqllib::LockOrEjectVolume(disk_.drive, zqllib::lock_flag::kLockAndRelease)) {
      log_.Add("Ready to LoadMedia");
      device.LoadMedia();
    } else {
      log_.Add("VolumeEject failed!");
    }
    ReadFlags(device);
  } else if (event == PowerEvent::Resume) {
    zqllib::DiskDevice device(0);
    ReadFlags(device);
  }
  return true;
}

void PasswordFrame::OnLockDiskCommand() {
  // An open dialog takes the command over: its Apply asks the question and does the locking, so
  // both do not work on the disk at once.
  if (port_.DialogOpen()) {
    port_.ApplyDialog();
    return;
  }
  if (!Ask(msg::kLockWarning, BoxIcon::Exclamation)) return;
  zqllib::DiskDevice device(0);
  if (NtFamily(env_.osClass)) {
    zqllib::BroadcastVolumeRemoval(disk_.drive);
    platform::GetClock().SleepMs(kBroadcastWaitMs);
  }
  int error = 0;
  bool free = zqllib::CanLockVolume(disk_.drive, &error) == 1;
  // Outside the NT family a lockable volume is not proof enough, so the device must be idle as
  // well. A volume in use leaves the disk unlocked.
  if (free && !NtFamily(env_.osClass)) free = device.IsDeviceIdle() == 1;
  if (!free) {
    Show(msg::kVolumeInUse, BoxIcon::Stop);
    return;
  }
  if (!NtFamily(env_.osClass)) zqllib::BroadcastVolumeRemoval(disk_.drive);
  device.LockDisk(false);
  device.WaitUntilReady(disk_.drive.c_str());
  ReadFlags(device);
  log_.Add("locked from the menu");
}

void PasswordFrame::OnSetAsFixedDiskCommand() {
  if (!Ask(msg::kSetAsHddAsk, BoxIcon::Exclamation)) return;
  zqllib::DiskDevice device(0);
  const uint8_t firmware = device.FirmwareVersion();
  // Up to firmware 20 any answer other than 0 refuses the change; newer firmware is not asked.
  if (!(firmware > 20 || device.IsWriteProtected() == 0)) {
    Show(msg::kWriteProtected, BoxIcon::Stop);
    return;
  }
  int error = 0;
  // A locked disk counts as free without a test, and the later conditions are tried only when the
  // earlier ones fail.
  const bool free = disk_.locked || firmware > 17 ||
                    (env_.osClass == platform::os_class::k2000 && zqllib::CanLockVolume(disk_.drive, &error) == 1) ||
                    device.IsDeviceIdle() == 1;
  if (!free) {
    Show(msg::kVolumeInUse, BoxIcon::Stop);
    return;
  }
  zqllib::VendorSetting setting;
  // The setting is read, changed in one property and written back, so the rest of it stays as the
  // disk had it. A failed read skips the write, which would otherwise store an unfilled setting.
  bool written = device.ReadVendorSetting(setting) == 1;
  if (written) {
    zqllib::SetRemovableMedia(setting, false);
    written = device.WriteVendorSetting(setting, false, false) == 1;
  }
  // Only a write that held is reported as done.
  Show(written ? msg::kConfigured : msg::kInitFailed, written ? BoxIcon::Information : BoxIcon::Stop);
}

void PasswordFrame::OnClose() {
  // The dialog closes first, as its closing may already take the icon away; the flag is tested
  // after that.
  if (port_.DialogOpen()) port_.CloseDialog();
  if (trayShown_) RemoveTray();
}

}  // namespace zql::zqlpwd
