// The sorting tool's Configuration Setting dialog without its widgets: the values its controls
// hold, the rules by which one control enables, disables or sets others, and its four buttons.
// The dialog edits a copy of the program's settings; only OK hands the copy back, so that
// Cancel leaves the settings as the main window shows them. The window binds the values to its
// controls (object names "id" + control id) and asks for the files.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sorter/engine_frame.h"  // FlashKind, the FlashTypeIndex values the rules name
#include "sorter/language.h"
#include "sorter/sorting_settings.h"

namespace zql::sorter {

namespace sorting_config_ids {
inline constexpr int kDialog = 137;
inline constexpr int kOk = 1;
inline constexpr int kCancel = 2;
inline constexpr int kSaveSetting = 3;
inline constexpr int kLoadSetting = 4;
inline constexpr int kFlash = 1219;
inline constexpr int kCe = 1290;
inline constexpr int kForceFlashId = 1134;
inline constexpr int kFlashType = 1224;
inline constexpr int kLevel = 1220;
inline constexpr int kPatternNumber = 1222;
inline constexpr int kPageMode = 1245;
inline constexpr int kEcc = 1221;
inline constexpr int kAccessTime = 1225;
inline constexpr int kKeepDefectTable = 1125;
inline constexpr int kCheckRegister = 1126;
inline constexpr int kTwoPlane = 1135;
inline constexpr std::array<int, 5> kIoCurrent = {1136, 1137, 1138, 1139, 1140};
inline constexpr std::array<int, 5> kIoDelay = {1141, 1142, 1143, 1144, 1145};
inline constexpr int kVid = 1085;
inline constexpr int kPid = 1086;
inline constexpr int kVendorName = 1087;
inline constexpr int kProductName = 1098;
inline constexpr int kEnableSn = 1129;
// The serial-number format radios, for SNFormat 0 to 3.
inline constexpr std::array<int, 4> kSnFormat = {1123, 1127, 1128, 1130};
inline constexpr int kFixedSn = 1099;
inline constexpr int kSnPrefix = 1100;
inline constexpr int kCurrentSn = 1101;
inline constexpr std::array<int, 2> kLed = {1158, 1159};
// The disk-size radios, for DiskSizeMode 0 to 3.
inline constexpr std::array<int, 4> kDiskSizeMode = {1122, 1124, 1131, 1148};
inline constexpr std::array<int, 10> kBinEdit = {1235, 1236, 1237, 1238, 1239, 1240, 1241, 1242, 1243, 1244};
inline constexpr std::array<int, 10> kBinUnit = {1280, 1281, 1282, 1283, 1284, 1285, 1286, 1287, 1288, 1289};
inline constexpr int kShowBin = 1149;
inline constexpr int kVolume = 1102;
inline constexpr int kPostCopy = 1147;
inline constexpr int kPostCopyPath = 1255;
inline constexpr int kPostCopyBrowse = 1259;
// Present in the dialog but hidden and disabled: their values are kept as loaded.
inline constexpr int kCopyBack = 1132;
inline constexpr int kCacheProgram = 1133;
inline constexpr int kEnableCdrom = 1157;
inline constexpr int kIsoFile = 1253;
inline constexpr int kIsoBrowse = 1254;
inline constexpr int kReadWriteTest = 1260;
inline constexpr int kReadWriteTestLabel = 1262;
inline constexpr int kAutoRepair = 1263;
inline constexpr int kSecureArea = 1266;
inline constexpr int kSecureAreaLabel = 1267;
inline constexpr int kSecurePassword = 1120;
inline constexpr std::array<int, 6> kIspCodeLabel = {1272, 1273, 1274, 1275, 1276, 1277};
}  // namespace sorting_config_ids

inline constexpr const char* kSortingConfigTitle = "Configuration Setting ";
inline constexpr const char* kSettingFileDialogName = "Sorting.ini";
inline constexpr const char* kSettingFileFilter = "*.ini";
inline constexpr const char* kSaveSettingTitle = "Save all setting to file ... ";
inline constexpr const char* kLoadSettingTitle = "Load all setting from file ... ";

inline constexpr size_t kBinCount = 10;
// Edit widths.
inline constexpr size_t kVendorNameChars = 8;
inline constexpr size_t kProductNameChars = 16;
inline constexpr size_t kFixedSnChars = 13;
inline constexpr size_t kSnPrefixChars = 10;
inline constexpr size_t kCurrentSnChars = 6;
inline constexpr size_t kVolumeChars = 11;
inline constexpr size_t kPostCopyPathChars = 119;
inline constexpr size_t kUsbIdChars = 4;

inline constexpr int kDiskSizeMax = 0;
inline constexpr int kDiskSizeFixed = 1;
inline constexpr int kDiskSizeAutoPercent = 3;
inline constexpr int kSnFormatFixed = 2;
inline constexpr int kSnFormatIncrease = 3;

// The values the visible controls hold: combo items, check states, radio indexes, edit texts.
struct SortingConfigControls {
  int flash = 0;
  int ce = 0;
  bool forceFlashId = false;
  int flashType = 0;
  int level = 0;
  int patternNumber = 0;
  int pageMode = 0;
  int ecc = 0;
  int accessTime = 0;
  bool keepDefectTable = false;
  bool checkRegister = false;
  bool twoPlane = false;
  int ioCurrent = 0;
  int ioDelay = 0;
  std::string vid, pid, vendorName, productName;
  bool enableSn = false;
  int snFormat = 0;
  std::string fixedSn, snPrefix, currentSn;
  int led = 0;  // 0 normally off, 1 normally on
  int diskSizeMode = 0;
  std::array<std::string, kBinCount> bins;
  bool showBin = false;
  std::string volume;
  bool postCopy = false;
  std::string postCopyPath;
};

// The item texts of the combos, in order (the item index is the setting value).
std::vector<std::string> FlashTypeItems(const LanguageTexts& language);
std::vector<std::string> SortingLevelItems(const LanguageTexts& language);
std::vector<std::string> PageModeItems(const LanguageTexts& language);
std::vector<std::string> CeItems();
std::vector<std::string> PatternNumberItems();
std::vector<std::string> EccItems();
std::vector<std::string> AccessTimeItems();
std::vector<std::string> IoCurrentTexts();
std::vector<std::string> IoDelayTexts();

// Captions of the controls the language file names, by control id; the labels without an id by
// their language key ("SETTING/FlashScanMode").
struct SortingConfigCaptions {
  std::map<int, std::string> byId;
  std::map<std::string, std::string> byKey;
};
SortingConfigCaptions ConfigCaptions(const LanguageTexts& language);

struct SortingConfigContext {
  SortingFiles files;
  const LanguageTexts* language = nullptr;  // the program's; never null
};

class SortingConfigModel {
 public:
  // Fills the flash combo from the flash list and the controls from `settings`.
  SortingConfigModel(const SortingSettings& settings, SortingConfigContext context);

  const std::vector<std::string>& FlashItems() const { return flashItems_; }
  const SortingConfigControls& Controls() const { return controls_; }
  // For the edits, the radios and the checks without a rule: the window writes them as they change.
  SortingConfigControls& EditableControls() { return controls_; }
  bool Enabled(int id) const;
  // The unit label of the bins: "%" for the percent mode, "MB" otherwise.
  std::string BinUnit() const;
  // "Code-D2:\t<name>" and the rest, for kIspCodeLabel.
  std::array<std::string, 6> IspCodeTexts() const;

  // The rules.
  void ChooseFlash(int item);
  void ChooseFlashType(int item);
  void SetTwoPlane(bool on);
  void SetEnableSn(bool on);
  void ChooseSnFormat(int format);
  void ChooseDiskSizeMode(int mode);
  void SetPostCopy(bool on);

  // The dialog's copy of the settings, with the control values taken when a button needs them.
  const SortingSettings& Working() const { return working_; }

  // The controls from the working settings (VID and PID as "%04X", the numbers as "%d"); the
  // enables follow the values, which stay as loaded.
  void FillFromSettings();

  // OK: the control values into the copy, the overrides, the copy written to "MP9930.INI". False
  // (after an error box) when a value does not read or the file cannot be written: the dialog
  // stays open and the file is as it was. On true, `into` receives the copy, and the flash-list
  // line to force when ForceFlashID is set (ForcedFlashLine).
  bool Ok(SortingSettings& into, SortingNotices& notices);
  const std::optional<std::string>& ForcedFlashLine() const { return forcedLine_; }

  // Save Setting with the chosen file: only the file's name is upper-cased and given ".INI"
  // when it has none, the folder stays as chosen. A name with a separator or a line end, a folder
  // that does not exist and a file that cannot be written get an error box; the file is then as
  // it was. False when nothing was written ("no" to the overwrite question included).
  bool SaveSetting(const std::filesystem::path& chosen, SortingNotices& notices);
  // Where Save Setting writes for a chosen file; nullopt for a name it refuses.
  static std::optional<std::filesystem::path> SaveSettingPath(const std::filesystem::path& chosen);

  // Load Setting: the file's current setting into the copy and the controls. A file that does not
  // read gets an error box naming the key, and nothing changes.
  bool LoadSetting(const std::filesystem::path& path, SortingNotices& notices);

 private:
  // The control values into the working copy; an error box for the first that does not read.
  bool TakeValues(SortingNotices& notices);
  void UpdateEnables();

  SortingSettings working_;
  SortingConfigContext context_;
  std::vector<FlashListEntry> flashEntries_;  // the lines offered, item n = entry n - 1
  std::vector<std::string> flashItems_;
  SortingConfigControls controls_;
  std::map<int, bool> enabled_;
  std::optional<std::string> forcedLine_;
};

}  // namespace zql::sorter
