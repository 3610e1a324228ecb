/*
 * Loads, checks and saves the sorting tool's settings. LoadMpSettingFile fills the shared settings
 * and clears what this tool does not use; LoadCurrentSetting then reads the operator's values and
 * ends with ApplyCurrentSetting, which copies them over the shared ones. As the first call resets
 * the whole SortingSettings, it has to come before the second. Key tables drive loading, the
 * number check and saving, so that these agree on names and fields. The mask of foreign drives is
 * compared and written back on the way, for the program's own file alone.
 */
#include "sorter/sorting_settings.h"

#include <cctype>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/inf_file.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text_format.h"
#include "sorter/language.h"

namespace zql::sorter {

namespace fs = std::filesystem;
using platform::Profile;

namespace {

constexpr char kIspSection[] = "ISP_CODE";
constexpr size_t kIspNameMax = 198;
constexpr uint8_t kDefaultId34 = 255;
constexpr uint8_t kTwoPlaneCacheId22 = 0xDB;
constexpr uint8_t kNoCopyBackId22 = 8;
constexpr uint8_t kNoCacheId22 = 4;
constexpr uint32_t kSnModulo = 10000;
// ID0 mode value of each access-time index.
constexpr uint8_t kTimingModes[] = {0, 5, 4, 1, 2, 3};
constexpr char kOverwriteQuestion[] = "File exist, do you want to OVER-WRITE it ?";

struct CodeKeyText {
  CodeKey key;
  std::string_view name;
};
constexpr CodeKeyText kCodeKeys[] = {
    {CodeKey::D2, "CodeD2"}, {CodeKey::D2CM, "CodeD2CM"}, {CodeKey::K4, "Code4K"},
    {CodeKey::K4CM, "Code4KCM"}, {CodeKey::T56D3CM, "Code56D3CM"}, {CodeKey::D3, "CodeD3"},
    {CodeKey::D3CM, "CodeD3CM"}, {CodeKey::T56D3, "Code56D3"},
};

// An integer key with its range; outside it reads as 0.
struct RangedKey {
  std::string_view key;
  int32_t CurrentSetting::*field;
  int32_t fallback;
  int32_t low;
  int32_t high;
};
constexpr int32_t kAny = 0;
constexpr int32_t kNoLimit = -1;  // low > high: no range
// Loading, the number check and saving all walk this table, so a new row takes effect in each of
// them. The fallback is for a key that gives no value; a value outside the range becomes 0
// instead.
const RangedKey kIntKeys[] = {
    {"FlashIndex", &CurrentSetting::FlashIndex, 0, kAny, kNoLimit},
    {"FlashCEIndex", &CurrentSetting::FlashCEIndex, 0, 0, 3},
    {"ForceFlashID", &CurrentSetting::ForceFlashID, 0, kAny, kNoLimit},
    {"FlashTypeIndex", &CurrentSetting::FlashTypeIndex, 2, 0, 3},
    {"SortingMethodIndex", &CurrentSetting::SortingMethodIndex, 1, 0, 12},
    {"SortingPatternNumber", &CurrentSetting::SortingPatternNumber, 1, 0, 7},
    {"SortingECCIndex", &CurrentSetting::SortingECCIndex, 10, 0, 24},
    {"SortingPageMode", &CurrentSetting::SortingPageMode, 0, 0, 2},
    {"FlashTimingIndex", &CurrentSetting::FlashTimingIndex, 0, 0, 5},
    {"CopyBack", &CurrentSetting::CopyBack, 0, kAny, kNoLimit},
    {"CacheProgram", &CurrentSetting::CacheProgram, 0, kAny, kNoLimit},
    {"2PlaneMode", &CurrentSetting::TwoPlaneMode, 0, kAny, kNoLimit},
    {"OptimizeIndex", &CurrentSetting::OptimizeIndex, 0, kAny, kNoLimit},
    {"UseOldTable", &CurrentSetting::UseOldTable, 1, kAny, kNoLimit},
    {"FlashRegisterCheck", &CurrentSetting::FlashRegisterCheck, 0, kAny, kNoLimit},
    {"LED", &CurrentSetting::LED, 0, kAny, kNoLimit},
    {"PID", &CurrentSetting::PID, 5, kAny, kNoLimit},
    {"IO_Current", &CurrentSetting::IO_Current, 1, 0, 4},
    {"IO_Delay", &CurrentSetting::IO_Delay, 0, 0, 4},
    {"EnableSN", &CurrentSetting::EnableSN, 1, kAny, kNoLimit},
    {"SNFormat", &CurrentSetting::SNFormat, 0, 0, 3},
    {"DiskSizeMode", &CurrentSetting::DiskSizeMode, 1, 0, 3},
    {"ShowBIN", &CurrentSetting::ShowBIN, 1, kAny, kNoLimit},
    {"ReadWriteTest", &CurrentSetting::ReadWriteTest, 0, 0, 100},
    {"ReadWriteTest_AutoRepair", &CurrentSetting::ReadWriteTest_AutoRepair, 0, kAny, kNoLimit},
    {"ReadWriteTest_AutoRepair_RetryCount", &CurrentSetting::ReadWriteTest_AutoRepair_RetryCount, 10, kAny, kNoLimit},
    {"EnableCDROM", &CurrentSetting::EnableCDROM, 0, kAny, kNoLimit},
    {"EnablePostCopy", &CurrentSetting::EnablePostCopy, 0, kAny, kNoLimit},
    {"SecureArea", &CurrentSetting::SecureArea, 0, kAny, kNoLimit},
    {"ExtraReserveBlocks", &CurrentSetting::ExtraReserveBlocks, 0, kAny, kNoLimit},
};

// width is the length limit handed to the profile reader when the text is loaded; saving does not
// apply it.
struct TextKey {
  std::string_view key;
  std::string CurrentSetting::*field;
  size_t width;
};
const TextKey kTextKeys[] = {
    {"VendorName", &CurrentSetting::VendorName, 8},
    {"ProductName", &CurrentSetting::ProductName, 16},
    {"SNPrefix", &CurrentSetting::SNPrefix, 9},
    {"FixedSN", &CurrentSetting::FixedSN, 13},
    {"DOSVolume", &CurrentSetting::DOSVolume, 11},
    {"Flash", &CurrentSetting::Flash, kFlashNameMax},
    {"FlashID", &CurrentSetting::FlashID, kFlashIdTextMax},
    {"CDROM_ISO", &CurrentSetting::CDROM_ISO, 199},
    {"PostCopyPath", &CurrentSetting::PostCopyPath, 119},
    {"SecurePassword", &CurrentSetting::SecurePassword, 20},
};

// The keys count from 1: index 0 is "AutoDiskSize-1".
std::string AutoDiskSizeKey(size_t i) { return "AutoDiskSize-" + std::to_string(i + 1); }

// Two random bytes, low one first, giving 0 to 65535. Serves as the starting number when the file
// has none.
int32_t RandomSerialNumber() {
  uint8_t b[2] = {0, 0};
  platform::GetRandom().FillSecure(b);
  return b[0] | (b[1] << 8);
}

// Finds the image within the given folder and returns 0 when the name is refused, is not a regular
// file or cannot be measured. The length is rounded up to units of 2048 bytes, each four sectors:
// 2049 bytes give 8.
uint32_t CdromSectors(const fs::path& folder, const std::string& image) {
  constexpr uint64_t kUnitBytes = 2048;
  constexpr uint64_t kSectorsPerUnit = kUnitBytes / 512;
  auto path = platform::PathInFolder(folder, image);
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) return 0;
  uint64_t length = fs::file_size(*path, ec);
  if (ec) return 0;
  return static_cast<uint32_t>((length + kUnitBytes - 1) / kUnitBytes * kSectorsPerUnit);
}

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // This comparison needs existing files. When it fails, the normalised names decide, so a setting
  // file not yet written is still recognised as the program's own.
  if (fs::equivalent(a, b, ec)) return true;
  return platform::FindFileNoCase(a).lexically_normal() == platform::FindFileNoCase(b).lexically_normal();
}

void CheckDriveMask(const fs::path& path, const LanguageTexts& language, ForeignDrives& drives, SortingSettings& s,
                    SortingNotices& notices) {
  ApplyForeignDriveMask(path, language, drives.Mask(), s, notices);
}

}  // namespace

void ApplyForeignDriveMask(const fs::path& path, const LanguageTexts& language, uint32_t mask, SortingSettings& s,
                           SortingNotices& notices) {
  // Set before the comparison, so the drives to ignore are known even when nothing has changed and
  // the function returns on the next line.
  s.ignoredDrives = mask;
  if (static_cast<int32_t>(mask) == s.current.LogicalDrives) return;
  s.current.LogicalDrives = static_cast<int32_t>(mask);
  // The file holds the secure-area password: rewritten, it stays its owner's alone.
  platform::IniFile ini = platform::IniFile::Load(path).value_or(platform::IniFile());
  // Written as a signed number because it is read back through GetInt: mask 0x80000000 is stored
  // as -2147483648.
  if (ini.Set(kCurrentSection, "LogicalDrives", FormatText("%d", {static_cast<int32_t>(mask)}))) ini.Save(path, true);
  notices.InfoBox(language.Get("BUTTON", "RE-PORT"));
}

std::string_view CodeKeyName(CodeKey key) {
  for (const auto& k : kCodeKeys) {
    if (k.key == key) return k.name;
  }
  // An empty name for a key that is not in the table.
  return {};
}

// Resets the target first, so a failed load leaves cleared settings, not those of an earlier file.
// The shared loader reads the file, the unused fields are cleared, and some keys are then read a
// second time by this tool's own rules.
bool LoadMpSettingFile(const SortingFiles& files, const settings::BuildTimeSettings& build, SortingSettings& into,
                       SortingNotices& notices) {
  into = SortingSettings{};
  // Passes the shared loader's messages on to this tool's notices; it keeps a reference and is
  // used for the one call below.
  struct Boxes : settings::SettingNotices {
    SortingNotices& n;
    explicit Boxes(SortingNotices& to) : n(to) {}
    void ErrorBox(const std::string& text) override { n.ErrorBox(text); }
    // a value the shared reader did not take as written goes to the program's log
    void LogLine(const std::string& text) override { n.Log(text); }
  } boxes(notices);
  const fs::path file = files.SettingFile();
  // The same file fills both setting-file places the shared loader expects.
  settings::SettingFiles shared{files.programFolder, file, file};
  settings::LoadedSettings loaded;
  if (!settings::LoadMpSettingFile(shared, build, loaded, &boxes)) return false;
  settings::MpSettings& mp = loaded.mp;
  settings::SettingValues& v = loaded.values;
  // The production tool's loader reads more than this tool does: what this tool never reads
  // goes back to its cleared value, so that no key of another tool's file steers it.
  const settings::MpSettings cleared;
  mp.FEATURE = 0;
  mp.TestFlash = 0;
  mp.DefectTableFilterMode = 0;
  mp.DefectTableFormat = 0;
  mp.FastInit = 0;
  mp.TESTER_LOOP_TEST = 0;
  mp.CustomerString.clear();
  mp.ispCode.clear();
  mp.DiskSize = {};
  mp.CopyTestPercent = 0;
  mp.CopyTestPatternFile.clear();
  mp.CopyTestMBytes = 0;
  mp.markBadFirst = cleared.markBadFirst;
  mp.markBadLast = cleared.markBadLast;
  mp.LED_Period = mp.LED_DutyCycle = 0;
  mp.forceFlashIdSet = 0;
  mp.ForceChip = 0;
  mp.ForceFlashID = {};
  mp.iManufacturer.clear();
  mp.iProduct.clear();
  mp.kvtxProductionPlace.clear();
  mp.CIS_File.clear();
  mp.LogMode = mp.LogRegClean = mp.EnableUSBPortAlignment = mp.SummaryReport = 0;
  mp.Language = 0;
  // Saved across the reset of the values, as the flash texts are the one part of them this tool
  // keeps.
  const settings::FlashText flash = v.flash;
  v = settings::SettingValues{};
  v.flash = flash;

  const fs::path found = platform::FindFileNoCase(file);
  // A file that cannot be opened counts as an empty one, so the reads below return their
  // fallbacks.
  const Profile set = Profile::Open(found).value_or(Profile());
  const platform::InfFile inf = platform::InfFile::Open(found).value_or(platform::InfFile());
  mp.disksUnderTest = static_cast<uint8_t>(inf.GetIntField("OEM", "TEST_DEVICE_NUMBER").value_or(0));
  // [OEM] PreCopyFolder is not this tool's: the public copy folder is [SECURE]'s alone.
  mp.PublicCopyFolder =
      mp.SecureEnable != 0 ? settings::ReadIniString(set, "SECURE", "PublicCopyFolder", 120, false) : std::string();
  // The CD-ROM area is the image's length alone ([CDROM] CDROM_Size is not this tool's).
  mp.cdromSectors = CdromSectors(files.programFolder, mp.CDROM_ISO);
  auto op = [&](std::string_view key, int32_t fallback) { return set.GetInt("OPERATOR", key, fallback); };
  mp.SN_Format = static_cast<uint32_t>(op("SN_Format", 0));
  // Keeps four digits: 12345 becomes 2345. The cast comes first, so a negative number wraps and
  // still ends up in 0 to 9999; -1 gives 7295.
  mp.SN = static_cast<uint32_t>(op("SN", RandomSerialNumber())) % kSnModulo;
  mp.SN_INC = static_cast<uint32_t>(op("SN_INC", 1));
  // mp and v refer into loaded, so neither may be used after this move.
  into.file = std::move(loaded);
  into.ID34 = static_cast<uint8_t>(set.GetInt("FEATURE_SETTING", "ID34", kDefaultId34));
  // Packs two switches into one byte. With no keys in the file, ID35 is on and ID36 is off.
  into.idFlags = static_cast<uint8_t>((set.GetInt("FEATURE_SETTING", "ID35", 1) != 0 ? kId35Bit : 0) |
                                      (set.GetInt("FEATURE_SETTING", "ID36", 0) != 0 ? kId36Bit : 0));
  return true;
}

void ApplyCurrentSetting(SortingSettings& s) {
  const CurrentSetting& c = s.current;
  settings::MpSettings& mp = s.file.mp;
  settings::PreFormatOptions& pf = s.file.preFormat;
  // An index outside the table leaves ID0Mode as the setting file gave it; index 3, for example,
  // selects mode 1.
  if (c.FlashTimingIndex >= 0 && static_cast<size_t>(c.FlashTimingIndex) < std::size(kTimingModes)) {
    pf.ID0Mode = kTimingModes[c.FlashTimingIndex];
  }
  // Both values are inverted: with OptimizeIndex set they are 0 and 0, without it 1 and 255.
  pf.ID13 = c.OptimizeIndex != 0 ? 0 : 1;
  pf.ID14 = c.OptimizeIndex != 0 ? 0 : 255;
  // Cache program together with two-plane mode and without copy-back has a value of its own.
  // Otherwise each feature that is off adds its number: both off give 12, cache alone off gives 4,
  // both on give 0.
  if (c.CopyBack == 0 && c.CacheProgram != 0 && c.TwoPlaneMode != 0) {
    pf.ID22 = kTwoPlaneCacheId22;
  } else {
    pf.ID22 = static_cast<uint8_t>((c.CopyBack == 0 ? kNoCopyBackId22 : 0) + (c.CacheProgram == 0 ? kNoCacheId22 : 0));
  }
  // Changes just the ID29 bit; the other flags keep what the setting file gave them. The ID28 bit
  // below is treated the same way.
  pf.flagsA = static_cast<uint8_t>(c.TwoPlaneMode != 0 ? pf.flagsA | settings::kFlagsAId29
                                                       : pf.flagsA & ~settings::kFlagsAId29);
  pf.flagsB = static_cast<uint8_t>(c.FlashRegisterCheck != 0 ? pf.flagsB | settings::kFlagsBId28
                                                             : pf.flagsB & ~settings::kFlagsBId28);
  pf.ID17 = c.DiskSizeMode == 0 ? 1 : 0;
  mp.VID = static_cast<uint16_t>(c.VID);
  mp.PID = static_cast<uint16_t>(c.PID);
  mp.VENDOR_NAME = c.VendorName;
  mp.PRODUCT_NAME = c.ProductName;
  mp.SN_Format = static_cast<uint32_t>(c.SNFormat);
  mp.SN = static_cast<uint32_t>(c.CurrentSN);
  mp.DOS_Volume = c.DOSVolume;
  mp.CDROM_ISO = c.CDROM_ISO;
  mp.PublicCopyFolder = c.PostCopyPath;
  // Takes the SecureArea number itself, not a 0 or 1; other code uses that same number as a
  // percentage, so a non-zero value both enables the area and sizes it.
  mp.SecureEnable = static_cast<uint32_t>(c.SecureArea);
  mp.SecurePassword = c.SecurePassword;
  s.ledMode = c.LED != 0 ? kLedOnValue : 0;
  s.ledEnable = c.LED != 0 ? 1 : 0;
}

// Reports no failure: a missing file simply gives the fallbacks. A null drives skips the
// drive-mask check.
void LoadCurrentSetting(const fs::path& path, const SortingFiles& files, const settings::BuildTimeSettings& build,
                        const LanguageTexts& language, ForeignDrives* drives, SortingSettings& into,
                        SortingNotices& notices) {
  const fs::path found = platform::FindFileNoCase(path);
  const Profile p = Profile::Open(found).value_or(Profile());
  CurrentSetting& c = into.current;
  // Read ahead of the check below, which compares the current mask with it. The -1 fallback equals
  // a mask with all 32 bits set.
  c.LogicalDrives = p.GetInt(kCurrentSection, "LogicalDrives", -1);
  // The drive-mask check and its write-back belong to the program's own file, not to a file the
  // operator loads values from.
  if (drives && SameFile(path, files.SettingFile())) CheckDriveMask(found, language, *drives, into, notices);

  for (const RangedKey& k : kIntKeys) {
    int32_t value = p.GetInt(kCurrentSection, k.key, k.fallback);
    // Out of range gives 0, not the fallback: FlashTypeIndex 7 becomes 0 although a missing key
    // gives 2. Rows whose low is above high skip the test.
    if (k.low <= k.high && (value < k.low || value > k.high)) value = 0;
    c.*k.field = value;
  }
  // Turns any non-zero setting into the one value for on, as saving does too.
  c.LED = c.LED != 0 ? kLedOnValue : 0;
  // Kept to 16 bits, like the PID below, because ApplyCurrentSetting stores both in 16-bit fields.
  c.VID = p.GetInt(kCurrentSection, "VID", build.MakerVendorId) & 0xFFFF;
  c.PID &= 0xFFFF;
  c.CurrentSN = p.GetInt(kCurrentSection, "CurrentSN", RandomSerialNumber());
  for (const TextKey& k : kTextKeys) c.*k.field = p.GetString(kCurrentSection, k.key, "", k.width);
  for (size_t i = 0; i < kSortingAutoDiskSizes; ++i) c.AutoDiskSize[i] = p.GetInt(kCurrentSection, AutoDiskSizeKey(i), 0);

  const fs::path codeFolder = files.programFolder / kIspCodeFolder;
  for (const auto& k : kCodeKeys) {
    IspCodeName& code = into.isp[k.key];
    code.name = p.GetString(kIspSection, k.name, "", kIspNameMax);
    // Drops the file of an earlier load, so that a key now empty does not go on using the old code
    // file.
    code.file.reset();
    if (code.name.empty()) continue;
    code.file = platform::PathInFolder(codeFolder, code.name);
    // A refused name is logged and loading goes on; the entry keeps its name but has no file,
    // which is how later code can tell.
    if (!code.file) {
      notices.Log(FormatText("   ### Error: [%s] %s = \"%s\" lies outside the folder %s, refused\r\n",
                             {kIspSection, k.name, code.name, kIspCodeFolder}));
    }
  }
  // Has to come last, since it copies the values read above into the shared settings.
  ApplyCurrentSetting(into);
}

namespace {

// What the profile reader takes whole: an optional "-", then decimal digits or "0x" and
// hexadecimal digits.
bool IsProfileInteger(std::string_view text) {
  // Accepts "12", "-5" and "-0x1F"; refuses "", "-", "0x", "+5" and "12 ", since nothing but
  // digits may follow the sign and prefix.
  size_t i = text.starts_with('-') ? 1 : 0;
  const bool hex = text.size() > i + 1 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X');
  if (hex) i += 2;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    // The cast is required: the character tests are undefined for a negative char, which a byte
    // above 127 can be.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (hex ? !std::isxdigit(c) : !std::isdigit(c)) return false;
  }
  return true;
}

}  // namespace

// Returns the first problem found, or nothing when the file will do. It checks the form of the
// numbers and not their range, as loading turns a value out of range into 0.
std::optional<std::string> CurrentSettingFileProblem(const fs::path& path) {
  const std::optional<platform::IniFile> ini = platform::IniFile::Load(platform::FindFileNoCase(path));
  if (!ini) return FormatText("The file %s cannot be read", {path.string()});
  // These three are integers read outside the key table, so they have to be listed by hand.
  std::vector<std::string> intKeys = {"LogicalDrives", "VID", "CurrentSN"};
  for (const RangedKey& k : kIntKeys) intKeys.emplace_back(k.key);
  for (size_t i = 0; i < kSortingAutoDiskSizes; ++i) intKeys.push_back(AutoDiskSizeKey(i));
  for (const std::string& key : intKeys) {
    const std::optional<std::string> value = ini->Get(kCurrentSection, key);
    // An empty or missing key takes its default.
    if (!value || value->empty() || IsProfileInteger(*value)) continue;
    return FormatText("[%s] %s = \"%s\" is not a number", {kCurrentSection, key, *value});
  }
  return std::nullopt;
}

// Refreshes the flash texts, merges the values into the existing file and writes it. Returns false
// when the operator declines the overwrite, a key cannot be set or the file cannot be saved.
bool SaveCurrentSetting(const fs::path& path, const SortingFiles& files, const LanguageTexts& language,
                        SortingSettings& s, SortingNotices& notices) {
  const fs::path found = platform::FindFileNoCase(path);
  std::error_code ec;
  const bool own = SameFile(path, files.SettingFile());
  // The program's own file is overwritten without a question; any other existing file needs a yes.
  if (!own && fs::exists(found, ec) && !notices.AskYesNo(kOverwriteQuestion)) return false;
  CurrentSetting& c = s.current;
  // The name and ID texts follow FlashIndex, so they are looked up again before being written.
  // Without a match the old texts stay.
  if (auto choice = FlashChoice(platform::FindFileNoCase(files.FlashListFile()), c.FlashIndex,
                                language.Get("MENU_FLASH", "ITEM1"))) {
    c.Flash = choice->flash;
    c.FlashID = choice->flashId;
  }
  // Starts from the file as it is, so that sections and keys not set below, such as the code file
  // names and LogicalDrives, are kept.
  platform::IniFile ini = platform::IniFile::Load(found).value_or(platform::IniFile());
  bool ok = true;
  auto put = [&](std::string_view key, std::string_view value) {
    // Set comes before "&& ok", so each key is still tried after an earlier one has failed.
    ok = ini.Set(kCurrentSection, key, platform::OneLine(value)) && ok;
  };
  for (const RangedKey& k : kIntKeys) {
    // This key is read but not written, so a value in the file stays as it stands there.
    if (k.key == "ReadWriteTest_AutoRepair_RetryCount") continue;
    int32_t value = c.*k.field;
    if (k.key == "LED") value = value != 0 ? kLedOnValue : 0;
    put(k.key, FormatText("%d", {value}));
  }
  put("VID", FormatText("%d", {c.VID}));
  put("CurrentSN", FormatText("%d", {c.CurrentSN}));
  for (const TextKey& k : kTextKeys) put(k.key, c.*k.field);
  // Writes as many sizes as kSavedAutoDiskSizes says, a limit separate from the one used for
  // loading.
  for (size_t i = 0; i < kSavedAutoDiskSizes; ++i) put(AutoDiskSizeKey(i), FormatText("%d", {c.AutoDiskSize[i]}));
  // Leaves before Save, so a value that cannot be set keeps the file on disk unchanged instead of
  // half updated.
  if (!ok) return false;
  // The file holds the secure-area password in clear: its owner alone may read it.
  return ini.Save(found, true);
}

}  // namespace zql::sorter
