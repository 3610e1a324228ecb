// The password dialog (dialog 130) without widgets: which controls serve in each state of the
// disk, the device line, and what Apply does on the disk.
#pragma once
#include <cstdint>
#include <string>

#include "oemtools/zqlpwd/password_frame.h"
#include "oemtools/zqlpwd/ports.h"
#include "oemtools/zqlpwd/texts.h"

namespace zql::zqlpwd {

// The dialog's control ids.
namespace dialog130 {
constexpr int kId = 130;
constexpr int kPassword = 1000;
constexpr int kNewPassword = 1002;
constexpr int kConfirm = 1003;
constexpr int kApply = 1005;
constexpr int kHint = 1006;
constexpr int kNewLabel = 1008;
constexpr int kConfirmLabel = 1009;
constexpr int kPasswordLabel = 1011;
constexpr int kChange = 1016;
constexpr int kStatusGroup = 1018;
constexpr int kHintLabel = 1019;
constexpr int kDeviceLine = 1021;
constexpr int kLogo = 1024;
constexpr int kExit = 1;
constexpr int kPasswordChars = 20;
constexpr int kHintChars = 64;
}  // namespace dialog130
namespace dialog100 {
constexpr int kId = 100;
constexpr int kText = 1013;
}  // namespace dialog100

struct DialogControls {
  int statusId = 0;
  bool passwordEnabled = false;
  bool newEnabled = false;
  bool confirmEnabled = false;
  bool hintReadOnly = true;
  int focus = 0;
  bool changeChecked = false;
  // The box is checked and cannot be cleared: there is no password to keep.
  bool changeForced = false;
  bool applyEnabled = true;
  // Outside change mode the edits are cleared and the hint edit shows the stored hint.
  bool showStoredHint = false;
  bool operator==(const DialogControls&) const = default;
};

// The state table: by password set, locked, change mode and the user's right.
DialogControls ControlsFor(bool passwordSet, bool locked, bool changeMode, bool administrator);

// "vendor product (X:) m.t MB": megabytes of 512-byte sectors, the tenth from the rest, never
// above 9.
std::string DeviceLine(const DiskState& disk);
// The group box: "Status: " and the state's text.
std::string StatusLine(const Texts& texts, const DialogControls& controls);
// The stored hint as the edit shows it: up to its first zero, trailing blanks removed.
std::string HintText(const DiskState& disk);

struct ApplyInput {
  std::string password;
  std::string newPassword;
  std::string confirm;
  std::string hint;
  bool changeMode = false;
};

// What Apply did, for the window and the tests.
enum class ApplyOutcome {
  Nothing,        // no password set outside change mode, or a question answered Cancel
  KeptOpen,       // a message asked for another try
  Closed,
};

// Apply (button 1005) on a fresh device; the frame's state is updated. Passwords and hints are
// never logged.
ApplyOutcome OnApply(PasswordFrame& frame, DialogPort& port, const ApplyInput& input);

}  // namespace zql::zqlpwd
