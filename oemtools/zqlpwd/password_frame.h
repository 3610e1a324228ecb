// The working instance's hidden frame, without widgets: it finds and checks the password disk,
// keeps what it knows of it, owns the tray icon and its menu, opens the password dialog, and
// reacts to the disk's arrival and removal, suspend and resume, and the menu's commands. Every
// task on the disk opens a fresh DiskDevice and closes it again.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "oemtools/zqlpwd/ports.h"
#include "oemtools/zqlpwd/texts.h"
#include "platform/device_events.h"
#include "zqllib/disk_device.h"

namespace zql::zqlpwd {

// The frame's commands and tray events.
namespace command {
constexpr int kUnlockDisk = 32771;
constexpr int kLockDisk = 32773;
constexpr int kSetAsFixedDisk = 32774;
constexpr int kChangePassword = 32776;
constexpr int kExit = 57665;
}  // namespace command
namespace tray_event {
constexpr int kLeftDown = 513;
constexpr int kLeftDouble = 515;
constexpr int kRightDown = 516;
}  // namespace tray_event

// The NT family's classes (above the 95/98/Me class 4) tell windows of a volume's removal and
// wait this long before locking it.
inline bool NtFamily(int osClass) { return osClass > 4; }
constexpr uint32_t kBroadcastWaitMs = 1000;

// Power events as the frame receives them.
enum class PowerEvent : uint32_t { SuspendQuery = 0, Resume = 7 };

struct MenuItem {
  int command = 0;
  std::string text;
  bool operator==(const MenuItem&) const = default;
};

// The tray menu, top to bottom: "Lock …" when a password is set, the disk unlocked and the user
// an administrator; "Unlock …" when a password is set and the disk locked; "Change password" for
// an administrator, a locked disk or firmware above 5; "Exit" always.
std::vector<MenuItem> TrayMenu(bool passwordSet, bool locked, bool administrator, uint8_t firmware,
                               const Texts& texts);

// The frame's log, kept in memory only and bounded; it never holds a password or a hint.
class TextLog {
 public:
  static constexpr size_t kCapacity = 1024;
  void Add(std::string_view line);
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The first device of index 0, 1, 2 … whose firmware is above 4 and that has the password
// feature; when a construction fails (no more devices) the device of index 0.
std::unique_ptr<zqllib::DiskDevice> OpenPasswordDevice();

// Whether the drive's root is a removable drive of letter C..Z.
bool IsRemovableDrive(const std::string& drive);

class PasswordFrame {
 public:
  PasswordFrame(const Texts& texts, Environment env, FramePort& port);

  // Finds, checks and reads the disk, adds the tray icon and opens the dialog. False when the
  // check failed (the program ends).
  bool OnCreate();
  // The checks before any work, each failure its message (when asked) and 0. `drive` gets the
  // letter ("X:") or is cleared.
  int CheckPasswordDevice(const zqllib::DiskDevice& device, std::string* drive, bool showMessages);
  // The dialog has ended: a standard user on firmware 5 or lower with an unlocked disk keeps no
  // tray icon.
  void OnDialogClosed();

  std::vector<MenuItem> Menu() const;
  void OnTrayNotify(int event);
  void OnCommand(int id);
  void OnDeviceChange(const platform::DeviceEvent& event);
  // Always true (the system may go on).
  bool OnPowerBroadcast(PowerEvent event);
  void OnLockDiskCommand();
  void OnSetAsFixedDiskCommand();
  // The frame closes: the dialog ends and the icon goes.
  void OnClose();

  DiskState& Disk() { return disk_; }
  const DiskState& Disk() const { return disk_; }
  const Environment& Env() const { return env_; }
  const Texts& TextTable() const { return texts_; }
  TextLog& Log() { return log_; }
  bool TrayIconShown() const { return trayShown_; }

  // Reads flags, firmware, hint, vendor, product and capacity from `device`.
  void ReadDisk(const zqllib::DiskDevice& device);
  // Reads the status flags again.
  void ReadFlags(const zqllib::DiskDevice& device);

 private:
  void AddTray();
  void RemoveTray();
  void OpenDialog(bool changeMode);
  void Show(int id, BoxIcon icon);
  bool Ask(int id, BoxIcon icon);

  const Texts& texts_;
  Environment env_;
  FramePort& port_;
  DiskState disk_;
  TextLog log_;
  bool trayShown_ = false;
};

}  // namespace zql::zqlpwd
