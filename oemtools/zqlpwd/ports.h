// What the password utility's logic asks of its windows. The Qt program implements these with
// its hidden frame, tray icon and dialog; tests implement them with recorders that answer boxes
// from a script.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zqllib/vendor_setting.h"

namespace zql::zqlpwd {

enum class BoxIcon { Stop, Information, Exclamation };

class BoxPort {
 public:
  virtual ~BoxPort() = default;
  // Captioned with the title.
  virtual void Show(const std::string& text, BoxIcon icon) = 0;
  // True for OK.
  virtual bool AskOkCancel(const std::string& text, BoxIcon icon) = 0;
};

// The frame's side: tray icon and the one password dialog.
class FramePort : public BoxPort {
 public:
  virtual void AddTrayIcon(const std::string& tip) = 0;
  virtual void RemoveTrayIcon() = 0;
  // Opens the dialog (change mode as asked) unless one is open; the window reports its end with
  // PasswordFrame::OnDialogClosed.
  virtual void OpenDialog(bool changeMode) = 0;
  virtual void CloseDialog() = 0;
  virtual bool DialogOpen() const = 0;
  virtual void DialogToFront() = 0;
  // The dialog's Apply (button 1005), as if clicked.
  virtual void ApplyDialog() = 0;
  virtual void FrameToFront() = 0;
};

// The dialog's side.
class DialogPort : public BoxPort {
 public:
  // Password, new and confirm.
  virtual void ClearPasswordEdits() = 0;
  // New and confirm.
  virtual void ClearNewEdits() = 0;
  virtual void FocusControl(int id) = 0;
  virtual void Close() = 0;
};

// What the frame knows of the disk between tasks (every task opens a fresh device).
struct DiskState {
  std::string drive;  // "X:"; empty: no disk known
  uint8_t flags = 0;  // the status flags byte
  bool locked = false;  // the library's IsLocked of the status word
  uint8_t firmware = 0;
  std::array<uint8_t, zqllib::kHintBytes> hint{};  // zero: none
  std::string vendor;   // trailing blanks removed
  std::string product;
  uint32_t capacity = 0;  // sectors
  bool PasswordSet() const;
};

// The process's facts the logic reads.
struct Environment {
  int osClass = 6;
  bool administrator = true;
  // The name the program was first started under (the working instance's "/M" name).
  std::string startName;
  // The running program's bytes, for the copy onto a disk whose password was cleared.
  std::function<std::optional<std::vector<uint8_t>>()> programImage;
};

}  // namespace zql::zqlpwd
