// The sorting tool's settings: the setting-file sections it shares with the production tool, its
// own [CurrentSetting] and [ISP_CODE] sections of the same file, and the overrides by which the
// current setting wins over the shared keys. The program owns one SortingSettings value and hands
// it to whoever needs it.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "settings/build_time_settings.h"
#include "settings/setting_file.h"
#include "sorter/flash_list.h"

namespace zql::sorter {

class LanguageTexts;

inline constexpr char kSettingFileName[] = "MP9930.INI";
inline constexpr char kFlashListFileName[] = "FlashList9930.INI";
inline constexpr char kStatisticsFileName[] = "FlashStatic9930.BIN";
inline constexpr char kIspCodeFolder[] = "ISP_CODE";
inline constexpr char kSortingCodeFileName[] = "SORTINGISP.BIN";
inline constexpr char kTestTimeLogName[] = "TestTime.LOG";
inline constexpr char kCurrentSection[] = "CurrentSetting";

inline constexpr size_t kSortingAutoDiskSizes = 20;
inline constexpr size_t kSavedAutoDiskSizes = 10;
inline constexpr int32_t kLedOnValue = 100;

// Where the tool's files lie: the folder current at start.
struct SortingFiles {
  std::filesystem::path programFolder;
  std::filesystem::path SettingFile() const { return programFolder / kSettingFileName; }
  std::filesystem::path FlashListFile() const { return programFolder / kFlashListFileName; }
  std::filesystem::path StatisticsFile() const { return programFolder / kStatisticsFileName; }
  std::filesystem::path SortingCodeFile() const { return programFolder / kIspCodeFolder / kSortingCodeFileName; }
};

// [CurrentSetting], one field per key. Booleans are kept as read: set when not zero.
struct CurrentSetting {
  int32_t LogicalDrives = -1;
  int32_t FlashIndex = 0;
  int32_t FlashCEIndex = 0;
  int32_t ForceFlashID = 0;
  int32_t FlashTypeIndex = 2;
  int32_t SortingMethodIndex = 1;
  int32_t SortingPatternNumber = 1;
  int32_t SortingECCIndex = 10;
  int32_t SortingPageMode = 0;
  int32_t FlashTimingIndex = 0;
  int32_t CopyBack = 0;
  int32_t CacheProgram = 0;
  int32_t TwoPlaneMode = 0;  // key "2PlaneMode"
  int32_t OptimizeIndex = 0;
  int32_t UseOldTable = 1;
  int32_t FlashRegisterCheck = 0;
  int32_t LED = 0;  // kLedOnValue or 0 once loaded
  int32_t VID = 0;  // default: the maker's vendor id of the build
  int32_t PID = 5;
  std::string VendorName;   // 8 characters
  std::string ProductName;  // 16 characters
  int32_t IO_Current = 1;
  int32_t IO_Delay = 0;
  int32_t EnableSN = 1;
  int32_t SNFormat = 0;
  std::string SNPrefix;  // 9 characters
  int32_t CurrentSN = 0;  // default: a random number
  std::string FixedSN;   // 13 characters
  int32_t DiskSizeMode = 1;
  int32_t ShowBIN = 1;
  std::string DOSVolume;  // 11 characters
  int32_t ReadWriteTest = 0;
  int32_t ReadWriteTest_AutoRepair = 0;
  int32_t ReadWriteTest_AutoRepair_RetryCount = 10;
  std::string Flash;    // kFlashNameMax characters
  std::string FlashID;  // kFlashIdTextMax characters
  int32_t EnableCDROM = 0;
  std::string CDROM_ISO;  // 199 characters
  int32_t EnablePostCopy = 0;
  std::string PostCopyPath;  // 119 characters
  int32_t SecureArea = 0;
  std::string SecurePassword;  // 20 characters
  std::array<int32_t, kSortingAutoDiskSizes> AutoDiskSize{};
  int32_t ExtraReserveBlocks = 0;
};

// The engine classes' controller code files of [ISP_CODE]: the names as written (shown by the
// configuration dialog) and, for the names that stay inside the code folder, the file.
enum class CodeKey { D2, D2CM, K4, K4CM, T56D3CM, D3, D3CM, T56D3, Count };
struct IspCodeName {
  std::string name;
  std::optional<std::filesystem::path> file;
};
struct IspCodeNames {
  std::array<IspCodeName, static_cast<size_t>(CodeKey::Count)> codes;
  const IspCodeName& operator[](CodeKey key) const { return codes[static_cast<size_t>(key)]; }
  IspCodeName& operator[](CodeKey key) { return codes[static_cast<size_t>(key)]; }
};
std::string_view CodeKeyName(CodeKey key);

struct SortingSettings {
  settings::LoadedSettings file;  // the shared sections of the setting file
  uint8_t ID34 = 0;
  uint8_t idFlags = 0;  // bit 0 ID35, bit 1 ID36
  CurrentSetting current;
  IspCodeNames isp;
  // The drive letters of other devices, which the device layer leaves alone.
  uint32_t ignoredDrives = 0;
  // The LED pair the information-page writers read.
  uint8_t ledMode = 0;
  uint8_t ledEnable = 0;
};
inline constexpr uint8_t kId35Bit = 0x01;
inline constexpr uint8_t kId36Bit = 0x02;

// What the loaders and the saver ask of the window: message boxes, the one question and the
// log line of a refused name. A test implements it with a recorder.
class SortingNotices {
 public:
  virtual ~SortingNotices() = default;
  virtual void ErrorBox(const std::string& text) = 0;
  virtual void InfoBox(const std::string& text) = 0;
  virtual bool AskYesNo(const std::string& text) = 0;
  virtual void Log(const std::string& text) = 0;
};

// The system's drive mask without the letters of the tool's own devices; the device layer
// fills it.
class ForeignDrives {
 public:
  virtual ~ForeignDrives() = default;
  virtual uint32_t Mask() = 0;
};

// The drive-mask check of LoadCurrentSetting with the mask already asked: the letters are
// ignored from now on, and a mask other than the file's LogicalDrives is written to the file
// (`path`, the program's own setting file) and asks the operator to plug the disks again.
void ApplyForeignDriveMask(const std::filesystem::path& path, const LanguageTexts& language, uint32_t mask,
                           SortingSettings& s, SortingNotices& notices);

// Clears `into`, then reads the shared sections and ID34-ID36 of the setting file. False, after
// the error box, when the file cannot be opened (the values stay cleared).
bool LoadMpSettingFile(const SortingFiles& files, const settings::BuildTimeSettings& build, SortingSettings& into,
                       SortingNotices& notices);

// Reads [CurrentSetting] and [ISP_CODE] of `path` and applies the overrides. On the program's own
// setting file the drive-mask check runs first (`drives` may be null: no check). An integer out
// of its range reads as 0; the file is not changed for it.
void LoadCurrentSetting(const std::filesystem::path& path, const SortingFiles& files,
                        const settings::BuildTimeSettings& build, const LanguageTexts& language,
                        ForeignDrives* drives, SortingSettings& into, SortingNotices& notices);

// What keeps a file from being loaded into the configuration dialog: it cannot be read, or an
// integer key of [CurrentSetting] holds something other than a number (the profile reader would
// take a leading part of it, or 0, without a word). The text names the key; nullopt when the file
// reads.
std::optional<std::string> CurrentSettingFileProblem(const std::filesystem::path& path);

// The overrides of the shared values by the current setting (the loader's last step, and the
// configuration dialog's OK).
void ApplyCurrentSetting(SortingSettings& s);

// Writes [CurrentSetting] (with Flash and FlashID from the flash list). Another file that exists
// is overwritten only when the operator says yes. False when nothing was written.
bool SaveCurrentSetting(const std::filesystem::path& path, const SortingFiles& files, const LanguageTexts& language,
                        SortingSettings& s, SortingNotices& notices);

}  // namespace zql::sorter
