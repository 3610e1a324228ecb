/*
 * Fills the two sets of values the tool runs on and resolves its folders. Build values are taken
 * with a fallback for each key, while the options of the settings file go through ReadRanged,
 * which changes a value only when the text is a number in range. Switches and flag bits are built
 * on top of it, so they share its handling of absent and refused keys. The caller's current option
 * values are the defaults, so the options must be initialized before reading.
 */
#include "oemtools/diskmend/mend_settings.h"

#include <algorithm>
#include <cctype>

#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text_format.h"

namespace zql::diskmend {

namespace {

constexpr const char* kBuildSection = "DiskMend";
constexpr const char* kPasswordSection = "OemTools";
constexpr int32_t kNoValue = -1;
constexpr int32_t kLargestId = 0xFFFF;
constexpr size_t kTextLimit = 64;
constexpr uint8_t kFullFormatFlag = 0x01;

// Takes an optional minus and then decimal digits, or 0x with hex digits, and nothing else. "-5"
// and "0x1F" pass; "", "-", "0x" and "12 " do not.
bool IsInteger(std::string_view text) {
  size_t at = 0;
  if (at < text.size() && text[at] == '-') ++at;
  if (text.substr(at).rfind("0x", 0) == 0 || text.substr(at).rfind("0X", 0) == 0) {
    at += 2;
    return at < text.size() && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(),
                                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  }
  return at < text.size() && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(),
                                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// An integer key within [low, high]: absent keeps the default silently; anything else the key
// cannot take keeps it with a line.
void ReadRanged(const platform::Profile& p, const char* key, int32_t low, int32_t high, int32_t& value,
                const SettingsLog& log) {
  const auto text = p.Find(kSettingsSection, key);
  // An empty value counts as absent, so it keeps the default without a log line.
  if (!text || text->empty()) return;
  // Text that is no integer is never parsed; it gets a value just below the range instead.
  const int32_t v = IsInteger(*text) ? platform::ParseProfileInteger(*text) : low - 1;
  if (!IsInteger(*text) || v < low || v > high) {
    if (log) log(FormatText("%s=%s is not a value of this key; %d is kept\n", {key, *text, value}));
    return;
  }
  value = v;
}

// Only 0 and 1 are taken. A value such as 2 leaves the switch as it was and is logged.
void ReadSwitch(const platform::Profile& p, const char* key, bool& value, const SettingsLog& log) {
  int32_t v = value ? 1 : 0;
  ReadRanged(p, key, 0, 1, v, log);
  value = v != 0;
}

// The bit's present state serves as the default, so an absent key leaves it alone, and the other
// bits are not touched.
void ReadFlag(const platform::Profile& p, const char* key, uint8_t bit, uint8_t& flags, const SettingsLog& log) {
  bool on = (flags & bit) != 0;
  ReadSwitch(p, key, on, log);
  flags = on ? static_cast<uint8_t>(flags | bit) : static_cast<uint8_t>(flags & ~bit);
}

}  // namespace

BuildConfiguration::~BuildConfiguration() {
  // Writing through a volatile pointer keeps the compiler from dropping the wipe as a store to an
  // object about to die.
  volatile uint8_t* p = defaultPassword.data();
  for (size_t i = 0; i < defaultPassword.size(); ++i) p[i] = 0;
}

void LoadBuildConfiguration(const platform::BuildValues& values, BuildConfiguration& out) {
  // The blanks go in first, so a short password is padded by what the copy leaves over; one longer
  // than 20 bytes is cut.
  out.defaultPassword.fill(' ');
  const std::string password = values.GetString(kPasswordSection, "DefaultPassword");
  std::copy_n(password.begin(), std::min(password.size(), out.defaultPassword.size()), out.defaultPassword.begin());
  // An absent key gives 1 and so true; any number other than 1 turns it off.
  out.brandAlways = values.GetNumber(kBuildSection, "BrandFlag", 1) == 1;
  out.vendorId = static_cast<uint16_t>(values.GetNumber(kBuildSection, "VID", 0));
  out.productId = static_cast<uint16_t>(values.GetNumber(kBuildSection, "PID", 0));
  out.vendor = values.GetString(kBuildSection, "Vendor", "Quorra").substr(0, kVendorTextBytes);
  out.product = values.GetString(kBuildSection, "Product", "Sabrecase").substr(0, kProductTextBytes);
  const uint32_t spt = values.GetNumber(kBuildSection, "SectorsPerTrack", 32);
  // 63 is the largest sector number a CHS address can hold. Outside 1 to 63 the value falls back
  // to 32, so 0 and 64 both give 32; this also keeps 0 from being used as a track size.
  out.sectorsPerTrack = spt >= 1 && spt <= 63 ? static_cast<uint8_t>(spt) : 32;
  out.customerLine = values.GetString(kBuildSection, "CustomerLine", "Service build");
}

// Blanks at the end of the password itself cannot be told from padding and are dropped with it; an
// array of blanks gives an empty text.
std::string PasswordText(const BuildConfiguration& build) {
  std::string text(build.defaultPassword.begin(), build.defaultPassword.end());
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

bool ReadFormatOptions(const std::filesystem::path& file, FormatOptions& o, const SettingsLog& log) {
  const auto profile = platform::Profile::Open(file);
  if (!profile) return false;
  ReadFormatOptions(*profile, o, log);
  return true;
}

// Keys are applied one by one, so a refused value does not hold back the others.
void ReadFormatOptions(const platform::Profile& p, FormatOptions& o, const SettingsLog& log) {  ReadSwitch(p, "GenerateLog", o.generateLog, log);
  ReadSwitch(p, "DoDosFormat", o.doDosFormat, log);
  // These bits must match the values in format_flag, since the byte is meant for the low-level
  // format: 0x04 here is kTestBadToo there.
  ReadFlag(p, "ForceTestBad", 0x04, o.flags, log);
  ReadFlag(p, "55PtnTest", 0x08, o.flags, log);
  ReadFlag(p, "AAPtnTest", 0x10, o.flags, log);
  ReadFlag(p, "AscendPtnTest", 0x20, o.flags, log);
  ReadFlag(p, "VerifyEraseFree", 0x40, o.flags, log);
  ReadFlag(p, "VerifyMarkBad", 0x80, o.flags, log);
  // The full-format bit has no key in the file and is cleared here, whatever the options held
  // before.
  o.flags = static_cast<uint8_t>(o.flags & ~kFullFormatFlag);
  ReadRanged(p, "VID", kNoValue, kLargestId, o.vendorId, log);
  ReadRanged(p, "PID", kNoValue, kLargestId, o.productId, log);
  // The check for the key keeps "not given" apart from "given but empty": an absent key leaves the
  // optional as it was.
  if (p.Find(kSettingsSection, "VendorString")) o.vendor = p.GetString(kSettingsSection, "VendorString", "", kTextLimit);
  if (p.Find(kSettingsSection, "ProductString")) {
    o.product = p.GetString(kSettingsSection, "ProductString", "", kTextLimit);
  }
  ReadSwitch(p, "SecureMethod", o.secure, log);
  ReadRanged(p, "Disk1Sectors", kNoValue, INT32_MAX, o.disk1Sectors, log);
  // A size of zero is treated like -1, so both ask for the estimate.
  if (o.disk1Sectors == 0) o.disk1Sectors = kNoValue;
  ReadSwitch(p, "RMB", o.removable, log);
  ReadSwitch(p, "1E", o.flag1E, log);
  ReadSwitch(p, "Floppy", o.floppy, log);
  ReadSwitch(p, "Bootable", o.bootable, log);
}

// Checks twice: first the name as written, then the real path once links are resolved. The refusal
// text is set only when the folder lies outside; a folder that simply does not exist returns none
// and leaves the text alone.
std::optional<std::filesystem::path> ProgramSubfolder(const std::filesystem::path& programFolder, std::string_view name,
                                                      std::string* refusal) {
  const auto inFolder = platform::PathInFolder(programFolder, name);
  if (!inFolder) {
    if (refusal) *refusal = FormatText("%s leaves the program folder", {name});
    return std::nullopt;
  }
  std::error_code ec;
  const auto real = std::filesystem::weakly_canonical(*inFolder, ec);
  const auto base = std::filesystem::weakly_canonical(programFolder, ec);
  if (ec) return std::nullopt;
  // Compares whole path components rather than characters, so a sibling such as "mend2" does not
  // pass as lying inside "mend".
  auto b = base.begin();
  auto r = real.begin();
  for (; b != base.end() && r != real.end(); ++b, ++r) {
    if (*b != *r) break;
  }
  // Components of the base are left over, so the real path parted from it or ended early.
  if (b != base.end()) {
    if (refusal) *refusal = FormatText("%s leads out of the program folder", {name});
    return std::nullopt;
  }
  if (!std::filesystem::is_directory(real, ec)) return std::nullopt;
  return real;
}

}  // namespace zql::diskmend
