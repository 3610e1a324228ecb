/*
 * Keeps the state behind the sorting configuration dialog: a working copy of the settings next to
 * the values its controls show. Construction reads the flash list and fills the controls from the
 * copy; the choice methods then adjust dependent controls and recompute what is enabled.
 * TakeValues goes the other way, checking the typed texts before it changes the copy, and both Ok
 * and SaveSetting pass through it before they write a file. The caller's settings change only at
 * the end of a successful Ok, so leaving the dialog in another way discards the edits.
 */
#include "sorter/app/config_dialog_model.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "platform/paths.h"
#include "platform/text_format.h"

namespace zql::sorter {

namespace fs = std::filesystem;
namespace ids = sorting_config_ids;

namespace {

// The highest CE index ("4-CE"): a list line of more CEs expects four.
constexpr int kCeIndexMax = 3;
// Choosing the downgrade kind replaces level 0 by this one, but leaves a higher level as the
// operator set it.
constexpr int kFirstTestLevel = 1;
constexpr int kDowngradeAccessTime = 2;  // " 33ns"
constexpr size_t kPatternNumbers = 8;
// Levels 0 to 24, so the position in the list is also the number of bits.
constexpr size_t kEccLevels = 25;
constexpr const char* kSettingExtension = ".INI";

// The language keys count from 1 while list positions count from 0: ITEM1 is position 0.
std::vector<std::string> MenuItems(const LanguageTexts& language, std::string_view section, size_t count) {
  std::vector<std::string> items;
  for (size_t i = 1; i <= count; ++i) items.push_back(language.Get(section, "ITEM" + std::to_string(i)));
  return items;
}

// Counts bytes, and gives a shorter text back whole.
std::string Cut(std::string_view text, size_t chars) { return std::string(text.substr(0, chars)); }

// 1 to 4 hexadecimal digits.
std::optional<int32_t> ParseUsbId(std::string_view text) {
  // The length limit also keeps the value at FFFF or below, so the cast to a signed number can't
  // change it.
  if (text.empty() || text.size() > kUsbIdChars) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole text has to be used up: "12G4" stops at the G and is refused, as are a leading
  // blank, a sign and "0x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<int32_t>(value);
}

// A decimal edit; empty reads as 0.
std::optional<int32_t> ParseNumber(std::string_view text) {
  if (text.empty()) return 0;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // A number beyond 32 bits, such as 2147483648, fails here through ec. A minus sign is accepted,
  // a plus sign is not.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Needs a text already in upper case, since the search tells cases apart.
bool HasUpperExtension(const std::string& upper) { return upper.find(kSettingExtension) != std::string::npos; }

// Tells whether the operator declined the overwrite question, so that a "no" is not taken for a
// failed write.
class AnswerWatch : public SortingNotices {
 public:
  // Keeps a reference, so the wrapped notices must outlive the watch.
  explicit AnswerWatch(SortingNotices& inner) : inner_(inner) {}
  void ErrorBox(const std::string& text) override { inner_.ErrorBox(text); }
  void InfoBox(const std::string& text) override { inner_.InfoBox(text); }
  bool AskYesNo(const std::string& text) override {
    const bool yes = inner_.AskYesNo(text);
    // Once set, the mark stays, even if a later question is answered with yes.
    declined = declined || !yes;
    return yes;
  }
  void Log(const std::string& text) override { inner_.Log(text); }
  bool declined = false;

 private:
  SortingNotices& inner_;
};

}  // namespace

// The positions in this list are the flash types that ChooseFlashType compares with the kKind
// values, so the order of the items matters.
std::vector<std::string> FlashTypeItems(const LanguageTexts& language) {
  return MenuItems(language, "MENU_FLASHTYPE", 4);
}
std::vector<std::string> SortingLevelItems(const LanguageTexts& language) {
  return MenuItems(language, "MENU_SORTINGLEVEL", 13);
}
std::vector<std::string> PageModeItems(const LanguageTexts& language) { return MenuItems(language, "MENU_PAGEMODE", 3); }
// From the last entry on, position and count part: position 3 stands for four CEs.
std::vector<std::string> CeItems() { return {"Auto CE", "1-CE", "2-CE", "4-CE"}; }
std::vector<std::string> PatternNumberItems() {
  std::vector<std::string> items = {"1-Pattern", "2-Patterns (*)"};
  for (size_t n = 3; n <= kPatternNumbers; ++n) items.push_back(FormatText("%d-Patterns", {n}));
  return items;
}
std::vector<std::string> EccItems() {
  std::vector<std::string> items;
  for (size_t n = 0; n < kEccLevels; ++n) items.push_back(FormatText("%d-bit ECC", {n}));
  return items;
}
std::vector<std::string> AccessTimeItems() { return {"* Auto *", " 25ns", " 33ns", " 50ns", " 66ns", "100ns"}; }
std::vector<std::string> IoCurrentTexts() { return {"Auto", "2 mA", "4 mA", "6 mA", "8 mA"}; }
std::vector<std::string> IoDelayTexts() { return {"Auto", "Delay 2ns", "Delay 4ns", "Delay 6ns", "Delay 8ns"}; }

// Collects the texts for controls under their id and the remaining ones under section and key.
SortingConfigCaptions ConfigCaptions(const LanguageTexts& language) {
  SortingConfigCaptions c;
  auto id = [&](int control, std::string_view section, std::string_view key) {
    c.byId[control] = language.Get(section, key);
  };
  id(ids::kOk, "BUTTON", "OK");
  id(ids::kCancel, "BUTTON", "CANCEL");
  id(ids::kSaveSetting, "BUTTON", "SAVEINI");
  id(ids::kLoadSetting, "BUTTON", "LOADINI");
  id(ids::kForceFlashId, "SETTING", "ForceFlashID");
  id(ids::kKeepDefectTable, "SETTING", "KeepFlashDefect");
  id(ids::kCheckRegister, "SETTING", "CheckFlashRegister");
  id(ids::kEnableSn, "USB", "EnableDiskSN");
  for (size_t i = 0; i < ids::kSnFormat.size(); ++i) id(ids::kSnFormat[i], "USB", "USBSN" + std::to_string(i));
  id(ids::kLed[0], "LED", "NormalOFF");
  id(ids::kLed[1], "LED", "NormalON");
  id(ids::kDiskSizeMode[0], "DISK", "MaxDiskSize");
  id(ids::kDiskSizeMode[1], "DISK", "FixedDiskSize");
  // One language text serves both automatic modes; the unit behind it tells them apart.
  const std::string autoSize = language.Get("DISK", "AutoDiskSize");
  c.byId[ids::kDiskSizeMode[2]] = FormatText("%s(MB)", {autoSize});
  c.byId[ids::kDiskSizeMode[3]] = FormatText("%s(%%)", {autoSize});
  id(ids::kShowBin, "DISK", "ShowResultBIN");
  id(ids::kPostCopy, "POSTCOPY", "PostCopy");
  id(ids::kEnableCdrom, "CDROM", "CDROM");
  id(ids::kIsoBrowse, "CDROM", "ISOBrowse");
  id(ids::kAutoRepair, "RW_TEST", "AutoRepair");
  // Group boxes and labels without an id of their own.
  const std::pair<const char*, const char*> keys[] = {
      {"SETTING", "Flash"},          {"SETTING", "FlashType"},          {"SETTING", "FlashSortingParameter"},
      {"SETTING", "FlashScanMode"},  {"SETTING", "FlashScanLevel"},     {"SETTING", "PatternNumber"},
      {"SETTING", "FlashPageMode"},  {"SETTING", "FlashTiming"},        {"SETTING", "FlashIODriving"},
      {"USB", "USBDiskInformation"}, {"USB", "USBVendorName"},          {"USB", "USBProductName"},
      {"USB", "USBSNPrefix"},        {"USB", "USBSNStartNo"},           {"DISK", "DiskSetting"},
      {"DISK", "DOSVolume"},         {"CDROM", "ISOFileName"},          {"RW_TEST", "RW_Test"},
      {"SECURE", "SECURE"},          {"SECURE", "Password"},
  };
  // The section is part of the map key, so equal key names in two sections can't overwrite each
  // other.
  for (const auto& [section, key] : keys) c.byKey[std::string(section) + "/" + key] = language.Get(section, key);
  return c;
}

SortingConfigModel::SortingConfigModel(const SortingSettings& settings, SortingConfigContext context)
    : working_(settings), context_(std::move(context)) {
  // This item has no line in the flash list. It makes flashItems_ one longer than flashEntries_,
  // so item n belongs to entry n - 1.
  flashItems_.push_back(context_.language->Get("MENU_FLASH", "ITEM1"));
  // Without a readable list the first item remains the sole choice.
  if (auto list = ReadFlashList(platform::FindFileNoCase(context_.files.FlashListFile()))) {
    for (FlashListEntry& entry : *list) {
      // A line without CEs goes into neither list, which keeps the two in step.
      if (entry.ceCount == 0) continue;
      // The name is copied before the entry is moved away in the next step.
      flashItems_.push_back(entry.name);
      flashEntries_.push_back(std::move(entry));
    }
  }
  // Has to follow the list, because the stored flash index is checked against the number of items.
  FillFromSettings();
}

// An id that UpdateEnables never set counts as enabled, so plain controls need no entry.
bool SortingConfigModel::Enabled(int id) const {
  auto it = enabled_.find(id);
  return it == enabled_.end() || it->second;
}

std::string SortingConfigModel::BinUnit() const {
  return controls_.diskSizeMode == kDiskSizeAutoPercent ? "%" : "MB";
}

std::array<std::string, 6> SortingConfigModel::IspCodeTexts() const {
  const IspCodeNames& isp = working_.isp;
  return {FormatText("Code-D2:\t%s", {isp[CodeKey::D2].name}),
          FormatText("Code-D2CM:\t%s", {isp[CodeKey::D2CM].name}),
          FormatText("Code-D3:\t%s", {isp[CodeKey::D3].name}),
          FormatText("Code-D3CM:\t%s", {isp[CodeKey::D3CM].name}),
          FormatText("Code-4K:\t%s", {isp[CodeKey::K4].name}),
          FormatText("Code-4KCM:\t%s", {isp[CodeKey::K4CM].name})};
}

// Positions outside the list, such as the -1 of an empty selection, leave everything as it was.
void SortingConfigModel::ChooseFlash(int item) {
  if (item < 0 || static_cast<size_t>(item) >= flashItems_.size()) return;
  controls_.flash = item;
  // The first item names no particular flash, so there is no ID to force and the CE count goes
  // back to automatic.
  if (item == 0) {
    controls_.ce = 0;
    controls_.forceFlashId = false;
  } else {
    // Turns a count into a list position: 1 and 2 stay as they are, 4 becomes 3, which is the
    // "4-CE" item.
    controls_.ce = std::clamp(flashEntries_[static_cast<size_t>(item) - 1].ceCount, 0, kCeIndexMax);
  }
  UpdateEnables();
}

// Presets the controls that depend on the flash type. Earlier choices for them are overwritten
// each time, so going to downgrade and back doesn't bring the old values back.
void SortingConfigModel::ChooseFlashType(int item) {
  SortingConfigControls& c = controls_;
  c.flashType = item;
  // For the other types the driving strength and delay stay as they were chosen.
  if (item == kKindNormal || item == kKindNormalDie) {
    c.ioCurrent = 0;
    c.ioDelay = 0;
  }
  // CopyBack, CacheProgram and OptimizeIndex have no value among the controls, so they go straight
  // into the working copy instead of waiting for TakeValues.
  CurrentSetting& w = working_.current;
  if (item == kKindDowngrade) {
    if (c.level == 0) c.level = kFirstTestLevel;
    c.accessTime = kDowngradeAccessTime;
    c.checkRegister = false;
    w.CopyBack = 0;
    w.CacheProgram = 0;
    // With two-plane off, UpdateEnables opens the page mode for this type.
    c.twoPlane = false;
  } else {
    // Level and page mode are cleared because their controls are disabled outside downgrade, where
    // the operator could no longer reset them.
    c.level = 0;
    c.accessTime = 0;
    w.OptimizeIndex = 0;
    c.pageMode = 0;
    // The comparison relies on the order of the types: those numbered after downgrade go without
    // the register check too.
    c.checkRegister = item < kKindDowngrade;
    w.CopyBack = 1;
    w.CacheProgram = 1;
    c.twoPlane = true;
  }
  c.keepDefectTable = item != kKindNormalDie && item != kKindDowngrade;
  UpdateEnables();
}

// Affects whether the page mode can be chosen; the chosen page mode itself is kept.
void SortingConfigModel::SetTwoPlane(bool on) {
  controls_.twoPlane = on;
  UpdateEnables();
}

void SortingConfigModel::SetEnableSn(bool on) {
  controls_.enableSn = on;
  UpdateEnables();
}

void SortingConfigModel::ChooseSnFormat(int format) {
  controls_.snFormat = format;
  UpdateEnables();
}

void SortingConfigModel::ChooseDiskSizeMode(int mode) {
  controls_.diskSizeMode = mode;
  UpdateEnables();
}

void SortingConfigModel::SetPostCopy(bool on) {
  controls_.postCopy = on;
  UpdateEnables();
}

// Works out the enabled states anew from the current controls and changes no values. It can
// therefore run after any change and in any order, and a disabled control keeps its content for
// when it is enabled again.
void SortingConfigModel::UpdateEnables() {
  const SortingConfigControls& c = controls_;
  enabled_[ids::kForceFlashId] = c.flash != 0;
  const bool downgrade = c.flashType == kKindDowngrade;
  for (int id : {ids::kLevel, ids::kPatternNumber, ids::kEcc}) enabled_[id] = downgrade;
  enabled_[ids::kPageMode] = downgrade && !c.twoPlane;
  for (int id : ids::kSnFormat) enabled_[id] = c.enableSn;
  // A fixed serial and the prefix with its start number exclude each other: each needs serial
  // numbers switched on and its own format selected.
  enabled_[ids::kFixedSn] = c.enableSn && c.snFormat == kSnFormatFixed;
  enabled_[ids::kSnPrefix] = c.enableSn && c.snFormat == kSnFormatIncrease;
  enabled_[ids::kCurrentSn] = c.enableSn && c.snFormat == kSnFormatIncrease;
  for (size_t i = 0; i < kBinCount; ++i) {
    // Fixed size uses just the first bin, maximum size none, and the two automatic modes use them
    // all.
    enabled_[ids::kBinEdit[i]] = c.diskSizeMode == kDiskSizeFixed ? i == 0 : c.diskSizeMode != kDiskSizeMax;
  }
  enabled_[ids::kPostCopyPath] = c.postCopy;
  enabled_[ids::kPostCopyBrowse] = c.postCopy;
  // These stay disabled whatever else is chosen.
  for (int id : {ids::kCopyBack, ids::kCacheProgram, ids::kEnableCdrom, ids::kIsoFile, ids::kIsoBrowse,
                 ids::kReadWriteTest, ids::kReadWriteTestLabel, ids::kAutoRepair, ids::kSecureArea,
                 ids::kSecureAreaLabel, ids::kSecurePassword}) {
    enabled_[id] = false;
  }
  for (int id : ids::kIspCodeLabel) enabled_[id] = false;
}

// Overwrites all control values from the working copy, so edits not yet taken over are lost.
void SortingConfigModel::FillFromSettings() {
  const CurrentSetting& s = working_.current;
  SortingConfigControls& c = controls_;
  // A stored index may be beyond the end of a list that has since become shorter; it then falls
  // back to the first item.
  c.flash = s.FlashIndex >= 0 && static_cast<size_t>(s.FlashIndex) < flashItems_.size() ? s.FlashIndex : 0;
  c.ce = s.FlashCEIndex;
  c.forceFlashId = s.ForceFlashID != 0;
  c.flashType = s.FlashTypeIndex;
  c.level = s.SortingMethodIndex;
  c.patternNumber = s.SortingPatternNumber;
  c.pageMode = s.SortingPageMode;
  c.ecc = s.SortingECCIndex;
  c.accessTime = s.FlashTimingIndex;
  c.keepDefectTable = s.UseOldTable != 0;
  c.checkRegister = s.FlashRegisterCheck != 0;
  c.twoPlane = s.TwoPlaneMode != 0;
  c.ioCurrent = s.IO_Current;
  c.ioDelay = s.IO_Delay;
  // Masked to 16 bits and padded to four digits, so 0x90C shows as "090C" and ParseUsbId accepts
  // the text again.
  c.vid = FormatText("%04X", {s.VID & 0xFFFF});
  c.pid = FormatText("%04X", {s.PID & 0xFFFF});
  c.vendorName = s.VendorName;
  c.productName = s.ProductName;
  c.enableSn = s.EnableSN != 0;
  c.snFormat = s.SNFormat;
  c.fixedSn = s.FixedSN;
  c.snPrefix = s.SNPrefix;
  c.currentSn = FormatText("%d", {s.CurrentSN});
  // Any value other than 0 selects the second button; on the way back TakeValues stores
  // kLedOnValue, not the number that was read.
  c.led = s.LED != 0 ? 1 : 0;
  c.diskSizeMode = s.DiskSizeMode;
  for (size_t i = 0; i < kBinCount; ++i) c.bins[i] = FormatText("%d", {s.AutoDiskSize[i]});
  c.showBin = s.ShowBIN != 0;
  c.volume = s.DOSVolume;
  c.postCopy = s.EnablePostCopy != 0;
  c.postCopyPath = s.PostCopyPath;
  UpdateEnables();
}

// Parses all typed numbers before it assigns anything, so a refused entry leaves the working copy
// as it was.
bool SortingConfigModel::TakeValues(SortingNotices& notices) {
  const SortingConfigControls& c = controls_;
  const std::optional<int32_t> vid = ParseUsbId(c.vid);
  const std::optional<int32_t> pid = ParseUsbId(c.pid);
  const std::optional<int32_t> serial = ParseNumber(c.currentSn);
  std::array<int32_t, kBinCount> bins{};
  // Holds the first problem found, and the operator gets one box at a time.
  std::optional<std::string> error;
  if (!vid) error = FormatText("VID \"%s\" is not 1 to 4 hexadecimal digits", {c.vid});
  else if (!pid) error = FormatText("PID \"%s\" is not 1 to 4 hexadecimal digits", {c.pid});
  else if (!serial) error = FormatText("Start No \"%s\" is not a number", {c.currentSn});
  // Bins are checked even if the size mode doesn't use them, since all of them are stored. An
  // empty edit passes as 0, and the message counts bins from 1.
  for (size_t i = 0; i < kBinCount && !error; ++i) {
    const std::optional<int32_t> bin = ParseNumber(c.bins[i]);
    if (!bin) error = FormatText("BIN-%d \"%s\" is not a number", {i + 1, c.bins[i]});
    else bins[i] = *bin;
  }
  if (error) {
    notices.ErrorBox(*error);
    return false;
  }

  CurrentSetting& s = working_.current;
  s.FlashIndex = c.flash;
  s.FlashCEIndex = c.ce;
  s.ForceFlashID = c.forceFlashId ? 1 : 0;
  s.FlashTypeIndex = c.flashType;
  s.SortingMethodIndex = c.level;
  s.SortingPatternNumber = c.patternNumber;
  s.SortingPageMode = c.pageMode;
  s.SortingECCIndex = c.ecc;
  s.FlashTimingIndex = c.accessTime;
  s.UseOldTable = c.keepDefectTable ? 1 : 0;
  s.FlashRegisterCheck = c.checkRegister ? 1 : 0;
  s.TwoPlaneMode = c.twoPlane ? 1 : 0;
  s.IO_Current = c.ioCurrent;
  s.IO_Delay = c.ioDelay;
  // Reading the optionals is allowed here because a missing value has already led to the return
  // above.
  s.VID = *vid;
  s.PID = *pid;
  // Texts are shortened silently to the length of their setting; too long a name is no error.
  s.VendorName = Cut(c.vendorName, kVendorNameChars);
  s.ProductName = Cut(c.productName, kProductNameChars);
  s.EnableSN = c.enableSn ? 1 : 0;
  s.SNFormat = c.snFormat;
  s.FixedSN = Cut(c.fixedSn, kFixedSnChars);
  s.SNPrefix = Cut(c.snPrefix, kSnPrefixChars);
  s.CurrentSN = *serial;
  s.LED = c.led != 0 ? kLedOnValue : 0;
  s.DiskSizeMode = c.diskSizeMode;
  std::copy(bins.begin(), bins.end(), s.AutoDiskSize.begin());
  s.ShowBIN = c.showBin ? 1 : 0;
  s.DOSVolume = Cut(c.volume, kVolumeChars);
  s.EnablePostCopy = c.postCopy ? 1 : 0;
  s.PostCopyPath = Cut(c.postCopyPath, kPostCopyPathChars);
  return true;
}

// The order matters: values are checked, applied and written to the setting file, and only then
// handed to the caller. After a failure the caller's settings are unchanged, while the working
// copy keeps the edits for another try.
bool SortingConfigModel::Ok(SortingSettings& into, SortingNotices& notices) {
  if (!TakeValues(notices)) return false;
  ApplyCurrentSetting(working_);
  if (!SaveCurrentSetting(context_.files.SettingFile(), context_.files, *context_.language, working_, notices)) {
    notices.ErrorBox(FormatText("The setting file %s cannot be written; it is left as it was",
                                {context_.files.SettingFile().string()}));
    return false;
  }
  // Drops the line of an earlier Ok, which would otherwise remain after forcing has been switched
  // off.
  forcedLine_.reset();
  if (working_.current.ForceFlashID != 0) {
    forcedLine_ = ReadFlashListEntry(platform::FindFileNoCase(context_.files.FlashListFile()),
                                     working_.current.FlashIndex);
  }
  into = working_;
  return true;
}

// Turns the chosen name into the one the file gets: "station1" becomes "STATION1.INI" and
// "job.ini" becomes "JOB.INI", while the folder keeps its spelling. Gives nothing when there is no
// usable file name, as with a path that ends in a separator.
std::optional<fs::path> SortingConfigModel::SaveSettingPath(const fs::path& chosen) {
  const std::string name = chosen.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // A backslash separates folders in the names the operators type; a line end or a NUL would
  // make a name no one can open again.
  if (name.find_first_of(std::string("\\/\r\n\0", 5)) != std::string::npos) return std::nullopt;
  std::string upper = name;
  // Only a to z are changed, so the bytes of other letters pass through intact.
  for (char& ch : upper) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
  if (!HasUpperExtension(upper)) upper += kSettingExtension;
  return chosen.parent_path() / upper;
}

// Name and folder are checked first, so a bad path is reported before the working copy is touched.
// The caller's settings are not changed here, even when the file is written.
bool SortingConfigModel::SaveSetting(const fs::path& chosen, SortingNotices& notices) {
  const std::optional<fs::path> path = SaveSettingPath(chosen);
  if (!path) {
    notices.ErrorBox(FormatText("\"%s\" is not a file name the setting can be saved under",
                                {chosen.filename().string()}));
    return false;
  }
  std::error_code ec;
  // A bare file name has an empty parent path, which stands for the current folder.
  const fs::path folder = path->parent_path().empty() ? fs::path(".") : path->parent_path();
  // With an error code the test doesn't throw; a folder that can't be examined is treated like a
  // missing one.
  if (!fs::is_directory(folder, ec)) {
    notices.ErrorBox(FormatText("The folder %s does not exist; the setting was not saved", {folder.string()}));
    return false;
  }
  if (!TakeValues(notices)) return false;
  AnswerWatch watch(notices);
  if (SaveCurrentSetting(*path, context_.files, *context_.language, working_, watch)) return true;
  // Saving gives false for a declined overwrite too. The operator knows about that already, so a
  // box appears just for the other failures.
  if (!watch.declined) {
    notices.ErrorBox(FormatText("The file %s cannot be written; it is left as it was", {path->string()}));
  }
  return false;
}

bool SortingConfigModel::LoadSetting(const fs::path& path, SortingNotices& notices) {
  // Checked ahead of loading because the load writes directly into the working copy, and a refused
  // file must leave that alone.
  if (std::optional<std::string> problem = CurrentSettingFileProblem(path)) {
    notices.ErrorBox(FormatText("%s; nothing was loaded", {*problem}));
    return false;
  }
  LoadCurrentSetting(path, context_.files, settings::GetBuildTimeSettings(), *context_.language, nullptr, working_,
                     notices);
  // Brings the controls and their enabled states in line with the loaded values; the caller sees
  // them after a successful Ok.
  FillFromSettings();
  return true;
}

}  // namespace zql::sorter
