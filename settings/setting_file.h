// The setting file of a product and the configuration file of the station, read into the two
// setting records and the values kept beside them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "settings/build_time_settings.h"
#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "platform/profile.h"

namespace zql::settings {

// The text reader of most text keys. Reads at most 200 characters (default one blank), cuts at
// the first ";", drops trailing blanks and control characters; with a double quote in the text
// the value is what follows it up to the next one (or to the end). The value is cut to |width|
// characters (at most 200); with a positive width and `pad` it is blank-padded to exactly width.
// An absent key gives an empty value, or width blanks when padding is asked.
std::string ReadIniString(const platform::Profile& file, std::string_view section, std::string_view key, int width,
                          bool pad);
std::string ReadIniString(std::string_view section, std::string_view key, int width,
                          const std::filesystem::path& file, bool pad);

// [FEATURE_SETTING] FLASH_OP as a code: absent or "ALL123" 2, "MLC41" 1, "MLC42TSB" 3,
// "MLC43TSBID" 4, "TSB90nm" 5 (brand identity), "ALLTSBFLASH" 6, anything else 0.
inline constexpr uint8_t kFlashOpBrand = 5;
uint8_t FlashOpCode(const std::optional<std::string>& text);
// [OEM] Nickname as the expected total flash in MB (0 = no check).
uint16_t NicknameCapacityMB(std::string_view text);
// [FEATURE_SETTING] ID0 (read as a decimal number) as the mode byte.
uint8_t Id0Mode(std::string_view text);

// [FEATURE_SETTING] FLASH: maker code, size of one chip in MB and chip count.
struct FlashText {
  uint8_t makerCode = 0;
  uint32_t sizePerChipMB = 0;
  uint32_t chipCount = 0;
};
FlashText ParseFlashText(std::string_view text);

// Values kept beside the two records, read by the engines and the main window.
struct SettingValues {
  FlashText flash;
  uint32_t DoNotUseBlock0 = 0;  // [VEXARO]
  int32_t ispBlock = -1;        // [ISP] Block, -1 = none
  // [ISP] CODE as a file of this system; nullopt when there is none or it lies outside the
  // program folder.
  std::optional<std::filesystem::path> ispCodePath;
  uint32_t loopCounter = 0;     // runs left of a loop test, a copy of TESTER_LOOP_TEST
  bool showPhysicalDiskSize = false;
  // [OEM] CHECK_SETTING_ONLY: the main window's "Check Device Setting" box, and whether the
  // operator may change it.
  bool checkDeviceSetting = false;
  bool checkDeviceSettingLocked = false;
  int shownPortBoxes = 16;
};

struct LoadedSettings {
  MpSettings mp;
  PreFormatOptions preFormat;
  SettingValues values;
};

struct SettingFiles {
  std::filesystem::path programFolder;
  std::filesystem::path configFile;
  std::filesystem::path settingFile;
};

// Whether a setting file can serve a production run. Every product key lives in [OEM]: a file
// without that section, or with nothing in it, loads as VID/PID 0000 without vendor texts, and
// the final check then has nothing to hold a disk against - every disk would pass. The choosers
// refuse such a file with the verdict's text.
enum class SettingFileVerdict { Usable, CannotOpen, NoOemSection, EmptyOemSection };
SettingFileVerdict JudgeSettingFile(const std::filesystem::path& file);
// The verdict for the operator and the selection logs, naming the file as `shown`; empty for
// a usable file.
std::string SettingFileVerdictText(SettingFileVerdict verdict, std::string_view shown);

// The message boxes a load can show, and the lines it leaves in the program's log; the main
// window implements it.
class SettingNotices {
 public:
  virtual ~SettingNotices() = default;
  virtual void ErrorBox(const std::string& text) = 0;
  // A value the load did not take as written (out of its range), and what it took instead.
  virtual void LogLine(const std::string& text) { (void)text; }
};

// Serial-number formats (SN_Format) that count: any other value makes time-based serials.
inline constexpr uint32_t kSerialFormatDate = 1;      // date, hour, port digit, four decimal digits
inline constexpr uint32_t kSerialFormatCustomer = 2;  // the customer's, four hexadecimal digits
inline constexpr uint32_t kSerialFormatPlain = 4;     // nine zeros and four decimal digits
inline constexpr uint32_t kDecimalSerialModulo = 10000;
inline constexpr uint32_t kCustomerSerialModulo = 0x10000;
// The serial counter of a serial-number format: serials are numbered modulo this; 0 for a
// format without a counter. `customerFormat`: the customer's format, chosen by the vendor id.
uint32_t SerialCounterModulo(uint32_t snFormat, bool customerFormat);

// Loads the setting file and the configuration keys into `into`. The records are rewritten
// except the engine fields of the format options. False (after the error box) only when the
// setting file cannot be opened. `notices` may be null.
bool LoadMpSettingFile(const SettingFiles& files, const BuildTimeSettings& build, LoadedSettings& into,
                       SettingNotices* notices);

}  // namespace zql::settings
