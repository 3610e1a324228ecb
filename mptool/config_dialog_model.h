// The Configuration Setting dialog without its widgets: the fields it fills from the loaded
// setting, which controls are enabled or shown, its buttons and what OK writes back. The
// window binds the fields to its controls (object names "id" + control id) and implements the
// prompts; the supervisor password guards every change.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "mptool/setting_record.h"
#include "mptool/supervisor_password.h"

namespace zql::mptool {

// ---- Control ids ----

namespace config_ids {
inline constexpr int kDialog = 137;
inline constexpr int kVid = 1085;
inline constexpr int kPid = 1086;
inline constexpr int kVendorName = 1087;
inline constexpr int kProductName = 1098;
inline constexpr int kDeviceSize = 1137;
inline constexpr int kBoundaryHigh = 1139;
inline constexpr int kBoundaryLow = 1140;
// The feature radio buttons, for FEATURE 0 to 3 in this order.
inline constexpr std::array<int, 4> kFeature = {1122, 1124, 1107, 1123};
inline constexpr int kScanTest = 1089;
inline constexpr int kEveryBlock = 1099;
inline constexpr int kTestFunctionGroup = 1146;
inline constexpr int kTestFunctionT1 = 1144;
inline constexpr int kTestFunctionT1T2 = 1145;
inline constexpr int kGetBoundary = 1138;
inline constexpr int kSetBoundary = 1141;
inline constexpr int kPasswordButton = 1134;
inline constexpr int kChangePassword = 1136;

inline constexpr int kPasswordDialog = 147;
inline constexpr int kChangePasswordDialog = 148;
inline constexpr int kPasswordEdit = 1120;      // the password dialog's edit; the new password when changing
inline constexpr int kOldPasswordEdit = 1121;
inline constexpr int kConfirmedPasswordEdit = 1143;
}  // namespace config_ids

inline constexpr const char* kConfigDialogTitle = "Configuration Setting ";
inline constexpr const char* kPasswordDialogText = "authentication";
inline constexpr const char* kChangePasswordDialogText = "PASSWORD changing routine";

inline constexpr int kConfigNumberMax = 32767;
inline constexpr size_t kVendorNameMax = 8;
inline constexpr size_t kProductNameMax = 16;
inline constexpr size_t kUsbIdDigitsMax = 4;
inline constexpr uint8_t kDialogDisksMax = 16;

// Device size in MB -> capacity boundaries in units of 100 KB.
struct CapacityBoundary {
  int sizeMB;
  uint32_t upper;
  uint32_t lower;
};
inline constexpr std::array<CapacityBoundary, 6> kCapacityBoundaries = {{
    {64, 630, 625},
    {128, 1260, 1250},
    {256, 2520, 2452},  // not 2500: the stations' lower bound for this size
    {512, 5040, 5000},
    {1024, 10080, 10000},
    {2048, 20160, 20000},
}};
std::optional<CapacityBoundary> FindCapacityBoundary(int sizeMB);

// ---- The prompts ----

// What the change-password dialog gives.
struct PasswordChange {
  std::string oldPassword;
  std::string newPassword;
  std::string confirmed;
};

class ConfigDialogPrompts {
 public:
  virtual ~ConfigDialogPrompts() = default;
  virtual void ShowMessage(const std::string& text, MessageIcon icon) = 0;
  // The password dialog; nullopt when cancelled.
  virtual std::optional<std::string> AskPassword() = 0;
  // The change-password dialog; nullopt when cancelled.
  virtual std::optional<PasswordChange> AskPasswordChange() = 0;
};

// ---- The dialog ----

// The editable values as the controls hold them.
struct ConfigFields {
  std::string VID;           // hexadecimal
  std::string PID;
  std::string VENDOR_NAME;
  std::string PRODUCT_NAME;
  std::string deviceSize;    // MB, decimal
  std::string boundaryHigh;  // units of 100 KB, decimal
  std::string boundaryLow;
  uint8_t FEATURE = 0;       // shown by the radio group, never changed here
  bool TEST = false;         // Scan & Test
  bool TEST_ALLBLOCK = false;  // On Every Block
};

struct FieldError {
  int controlId = 0;
  std::string message;
};

class ConfigDialogModel {
 public:
  // Fills the fields from the loaded setting and reads the supervisor password from
  // `configFile`; without a password the fields are unlocked at once.
  ConfigDialogModel(const settings::MpSettings& mp, const settings::PreFormatOptions& formatOptions, std::filesystem::path configFile,
                    const SupervisorKeys& keys);

  ConfigFields& Fields() { return fields_; }
  const ConfigFields& Fields() const { return fields_; }
  // The feature radio button that is checked, if FEATURE names one.
  std::optional<int> CheckedFeatureButton() const;
  // Carried through the dialog for its caller.
  uint8_t DisksUnderTest() const { return disksUnderTest_; }
  bool SoundEnabled() const { return soundEnabled_; }

  bool Locked() const { return locked_; }
  bool Enabled(int controlId) const;
  bool Visible(int controlId) const;

  // The PASSWORD button: unlocks after the right password (at once without one).
  void CheckSupervisorPassword(ConfigDialogPrompts& prompts);
  // The Change PASSWORD button: the old password, then the new one twice.
  void ChangeSupervisorPassword(ConfigDialogPrompts& prompts);
  // Get Boundary: the boundaries of the device size from the table.
  void GetBoundary(ConfigDialogPrompts& prompts);
  // Set Boundary: stores the two boundaries into `mp` at once, whatever the dialog ends with.
  void SetBoundary(ConfigDialogPrompts& prompts, settings::MpSettings& mp);

  // The first field OK refuses, in the order of the dialog.
  std::optional<FieldError> Validate() const;
  // OK: false (after the message) when a field is refused; otherwise stores the fields.
  bool Accept(ConfigDialogPrompts& prompts, settings::MpSettings& mp, settings::PreFormatOptions& formatOptions) const;

 private:
  void Unlock() { locked_ = false; }

  ConfigFields fields_;
  uint8_t disksUnderTest_ = 0;
  bool soundEnabled_ = true;
  std::filesystem::path configFile_;
  SupervisorKeys keys_;
  SupervisorPassword password_;
  bool locked_ = true;
};

}  // namespace zql::mptool
