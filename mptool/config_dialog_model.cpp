/*
 * Backs the configuration dialog with plain data: the constructor turns the loaded setting into
 * the texts the controls edit, and Accept parses them back once Validate has passed. Editing hangs
 * on one lock, which opens at construction when no password is stored or later through
 * CheckSupervisorPassword; Enabled and Visible derive their answers from it. GetBoundary changes
 * only the edited fields, while SetBoundary writes its two numbers straight into the caller's
 * setting. User interaction goes through the prompts object passed to each call, so the model
 * keeps no reference to a window.
 */
#include "mptool/config_dialog_model.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "mptool/config_file.h"
#include "platform/ini_file.h"
#include "platform/text_format.h"

namespace zql::mptool {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWrongPassword = "Your PASSWORD is not correct";
constexpr const char* kNotConfirmed = "Your new PASSWORD is not confirmed";
constexpr const char* kPasswordNotSaved = "The new PASSWORD cannot be saved in %s";
constexpr const char* kSizeOutOfRange = "Pleaese Enter Integer Value Between 0 to 32767";
constexpr const char* kNoCapacity = "Please Enter Appropriate Capacity";
constexpr const char* kBoundarySet = "Setting Boundary Check OK";
constexpr const char* kNumberRefused = "Please enter an integer between %d and %d.";
constexpr const char* kTextTooLong = "Enter no more than %d characters.";
constexpr const char* kUsbIdRefused = "Please enter a hexadecimal number of 1 to %d digits.";

// A whole decimal integer, blanks around it allowed; nullopt for anything else.
std::optional<long> ParseInteger(std::string_view text) {
  std::string t = platform::Trim(text);
  std::string_view v = t;
  // std::from_chars accepts a minus but no plus, so a leading plus is taken off first.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  long value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  // The parse must consume the whole text: "12x" stops at the x and is refused, and so is a number
  // too large for long.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return value;
}

// At most four hexadecimal digits fit uint16_t exactly, so a longer text is refused before
// parsing. A "0x" prefix is refused too: from_chars reads the 0, stops at the x, and the end check
// fails.
std::optional<uint16_t> ParseUsbId(std::string_view text) {
  std::string t = platform::Trim(text);
  if (t.empty() || t.size() > kUsbIdDigitsMax) return std::nullopt;
  uint16_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, 16);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

// Both ends of the range are accepted, 0 and 32767; blank or non-numeric text gets the same
// message as a number out of range.
std::optional<FieldError> CheckNumber(int controlId, const std::string& text) {
  auto v = ParseInteger(text);
  if (v && *v >= 0 && *v <= kConfigNumberMax) return std::nullopt;
  return FieldError{controlId, FormatText(kNumberRefused, {0, kConfigNumberMax})};
}

// The length is counted in bytes, so a character encoded in several bytes uses up several of them.
std::optional<FieldError> CheckText(int controlId, const std::string& text, size_t max) {
  if (text.size() <= max) return std::nullopt;
  return FieldError{controlId, FormatText(kTextTooLong, {max})};
}

std::optional<FieldError> CheckUsbId(int controlId, const std::string& text) {
  if (ParseUsbId(text)) return std::nullopt;
  return FieldError{controlId, FormatText(kUsbIdRefused, {kUsbIdDigitsMax})};
}

// The fallback 0 would hide bad text, so callers run CheckNumber on the field first.
uint32_t NumberOf(const std::string& text) { return static_cast<uint32_t>(ParseInteger(text).value_or(0)); }

}  // namespace

// Only exact table sizes match: 256 finds its row, while 250 gives nullopt and is not rounded to a
// neighbour.
std::optional<CapacityBoundary> FindCapacityBoundary(int sizeMB) {
  for (const auto& b : kCapacityBoundaries) {
    if (b.sizeMB == sizeMB) return b;
  }
  return std::nullopt;
}

ConfigDialogModel::ConfigDialogModel(const settings::MpSettings& mp, const settings::PreFormatOptions& formatOptions,
                                     fs::path configFile, const SupervisorKeys& keys)
    : configFile_(std::move(configFile)), keys_(keys) {
  // Four padded digits are what ParseUsbId accepts back: 0x1F becomes "001F" and is read as 0x1F
  // again.
  fields_.VID = FormatText("%04X", {mp.VID});
  fields_.PID = FormatText("%04X", {mp.PID});
  fields_.VENDOR_NAME = mp.VENDOR_NAME;
  fields_.PRODUCT_NAME = mp.PRODUCT_NAME;
  fields_.deviceSize = std::to_string(mp.nicknameCapacityMB);
  fields_.boundaryHigh = std::to_string(mp.BOUNDARY_CHECK);
  fields_.boundaryLow = std::to_string(mp.BOUNDARY_CHECK_LOW);
  fields_.FEATURE = mp.FEATURE;
  fields_.TEST = formatOptions.TEST != 0;
  fields_.TEST_ALLBLOCK = formatOptions.TEST_ALLBLOCK != 0;
  // A larger count in the setting is cut to 16 here, and Accept writes the cut value back.
  disksUnderTest_ = std::min(mp.disksUnderTest, kDialogDisksMax);
  soundEnabled_ = ReadStationConfig(configFile_, configFile_.parent_path()).SOUND_ENABLE;

  password_ = SupervisorPassword::Load(configFile_, keys_);
  // locked_ starts out true, so this is the one way the dialog opens unlocked.
  if (password_.IsEmpty()) Unlock();
}

std::optional<int> ConfigDialogModel::CheckedFeatureButton() const {
  // A FEATURE of 4 or more has no radio button; without this test the index would run past the
  // array.
  if (fields_.FEATURE >= config_ids::kFeature.size()) return std::nullopt;
  return config_ids::kFeature[fields_.FEATURE];
}

bool ConfigDialogModel::Enabled(int controlId) const {
  using namespace config_ids;
  switch (controlId) {
    case kVid:
    case kPid:
    case kVendorName:
    case kProductName:
    case kDeviceSize:
    case kBoundaryHigh:
    case kBoundaryLow:
    case kScanTest:
    case kGetBoundary:
    case kSetBoundary:
    case kChangePassword:
    case kTestFunctionT1:
    case kTestFunctionT1T2:
      return !locked_;
    case kEveryBlock:
      // The every-block option refines the scan test, so it needs both the lock open and TEST set.
      // It follows the field as it is now, so the window has to ask again after TEST changes.
      return !locked_ && fields_.TEST;
    // Other ids go on to the radio button test below. The PASSWORD button passes it and so stays
    // enabled while the dialog is locked, which is how the lock can be opened at all.
    default:
      break;
  }
  // The feature is shown, never chosen here.
  return std::find(kFeature.begin(), kFeature.end(), controlId) == kFeature.end();
}

bool ConfigDialogModel::Visible(int controlId) const {
  using namespace config_ids;
  switch (controlId) {
    case kChangePassword:
      return !locked_;
    case kTestFunctionGroup:
    case kTestFunctionT1:
    case kTestFunctionT1T2:
      return false;
    default:
      return true;
  }
}

void ConfigDialogModel::CheckSupervisorPassword(ConfigDialogPrompts& prompts) {
  // The question is handed over as a callable, so the password dialog appears only if Admit calls
  // it. Cancelling leaves the lock as it was, without a message.
  switch (password_.Admit([&] { return prompts.AskPassword(); })) {
    case Admission::Granted:
      Unlock();
      break;
    case Admission::Wrong:
      prompts.ShowMessage(kWrongPassword, MessageIcon::Error);
      break;
    case Admission::Cancelled:
      break;
  }
}

void ConfigDialogModel::ChangeSupervisorPassword(ConfigDialogPrompts& prompts) {
  auto change = prompts.AskPasswordChange();
  if (!change) return;
  if (!password_.Matches(change->oldPassword)) {
    prompts.ShowMessage(kWrongPassword, MessageIcon::Error);
    return;
  }
  // The two new entries are compared only after the old password matched, so a wrong old password
  // is the one error reported when both are wrong.
  if (!platform::ConstantTimeEqual(change->newPassword, change->confirmed)) {
    prompts.ShowMessage(kNotConfirmed, MessageIcon::Error);
    return;
  }
  if (!StoreSupervisorPassword(configFile_, change->newPassword)) {
    // The old password stays: one that was never saved would be lost at the next start.
    prompts.ShowMessage(FormatText(kPasswordNotSaved, {configFile_.string()}), MessageIcon::Error);
    return;
  }
  // The stored form is read back, so later checks in this dialog use what the file now holds. The
  // lock state does not change.
  password_ = SupervisorPassword::Load(configFile_, keys_);
}

void ConfigDialogModel::GetBoundary(ConfigDialogPrompts& prompts) {
  auto size = ParseInteger(fields_.deviceSize);
  // This runs before the table lookup; the boundary fields keep their text after the two messages.
  if (size && *size >= kConfigNumberMax) {
    prompts.ShowMessage(kSizeOutOfRange, MessageIcon::Error);
    prompts.ShowMessage(kNoCapacity, MessageIcon::Error);
    return;
  }
  // Text that is no number and a size missing from the table end in the same message. A size of
  // "256" fills in 2520 and 2452.
  auto boundary = size ? FindCapacityBoundary(static_cast<int>(*size)) : std::nullopt;
  if (!boundary) {
    prompts.ShowMessage(kNoCapacity, MessageIcon::Error);
    return;
  }
  fields_.boundaryHigh = std::to_string(boundary->upper);
  fields_.boundaryLow = std::to_string(boundary->lower);
}

void ConfigDialogModel::SetBoundary(ConfigDialogPrompts& prompts, settings::MpSettings& mp) {
  // Both numbers are checked before either is stored, so a bad low boundary cannot leave a new
  // high one paired with the old low one.
  for (auto error : {CheckNumber(config_ids::kBoundaryHigh, fields_.boundaryHigh),
                     CheckNumber(config_ids::kBoundaryLow, fields_.boundaryLow)}) {
    if (error) {
      prompts.ShowMessage(error->message, MessageIcon::Error);
      return;
    }
  }
  mp.BOUNDARY_CHECK = NumberOf(fields_.boundaryHigh);
  mp.BOUNDARY_CHECK_LOW = NumberOf(fields_.boundaryLow);
  prompts.ShowMessage(kBoundarySet, MessageIcon::Information);
}

std::optional<FieldError> ConfigDialogModel::Validate() const {
  using namespace config_ids;
  // The braced list runs every check in the written order, and the first error in it is returned;
  // reordering the entries changes which field the user hears about.
  for (auto error : {CheckUsbId(kVid, fields_.VID), CheckUsbId(kPid, fields_.PID),
                     CheckText(kVendorName, fields_.VENDOR_NAME, kVendorNameMax),
                     CheckText(kProductName, fields_.PRODUCT_NAME, kProductNameMax),
                     CheckNumber(kDeviceSize, fields_.deviceSize), CheckNumber(kBoundaryHigh, fields_.boundaryHigh),
                     CheckNumber(kBoundaryLow, fields_.boundaryLow)}) {
    if (error) return error;
  }
  return std::nullopt;
}

bool ConfigDialogModel::Accept(ConfigDialogPrompts& prompts, settings::MpSettings& mp, settings::PreFormatOptions& formatOptions) const {
  // Validation comes before the first assignment, so a refused field leaves both settings
  // untouched.
  if (auto error = Validate()) {
    prompts.ShowMessage(error->message, MessageIcon::Error);
    return false;
  }
  // After Validate the parse cannot fail, so the fallback 0 is not reached. The device size has no
  // assignment here: it serves GetBoundary.
  mp.VID = ParseUsbId(fields_.VID).value_or(0);
  mp.PID = ParseUsbId(fields_.PID).value_or(0);
  mp.BOUNDARY_CHECK = NumberOf(fields_.boundaryHigh);
  mp.BOUNDARY_CHECK_LOW = NumberOf(fields_.boundaryLow);
  mp.disksUnderTest = disksUnderTest_;
  mp.VENDOR_NAME = fields_.VENDOR_NAME;
  mp.PRODUCT_NAME = fields_.PRODUCT_NAME;
  mp.FEATURE = fields_.FEATURE;
  formatOptions.TEST = fields_.TEST ? 1 : 0;
  formatOptions.TEST_ALLBLOCK = fields_.TEST_ALLBLOCK ? 1 : 0;
  return true;
}

}  // namespace zql::mptool
