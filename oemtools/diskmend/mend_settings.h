// The repair tool's values: the build configuration (what a customer's build carries: the default
// password, the brand and its ids, the tracks of the volumes it writes), the format options of
// "DiskMend.ini" beside the program, and the program's own folders ("uti_dir", "xp_boot").
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/build_values.h"
#include "platform/profile.h"

namespace zql::diskmend {

constexpr size_t kPasswordBytes = 20;
constexpr size_t kVendorTextBytes = 8;
constexpr size_t kProductTextBytes = 16;

struct BuildConfiguration {
  std::array<uint8_t, kPasswordBytes> defaultPassword{};  // space-padded; never logged
  bool brandAlways = true;
  uint16_t vendorId = 0;   // 0: the build gives none
  uint16_t productId = 0;
  std::string vendor;      // at most 8, blank-padded on the disk
  std::string product;     // at most 16
  uint8_t sectorsPerTrack = 32;
  std::string customerLine;  // the about box's
  ~BuildConfiguration();
};

// [DiskMend] and [OemTools] DefaultPassword of the build values.
void LoadBuildConfiguration(const platform::BuildValues& values, BuildConfiguration& out);
// The password as typed: the padding dropped.
std::string PasswordText(const BuildConfiguration& build);

constexpr const char* kSettingsFileName = "DiskMend.ini";
constexpr const char* kSettingsSection = "Setting";
constexpr const char* kUtilityFolder = "uti_dir";
constexpr const char* kXpBootFolder = "xp_boot";
constexpr const char* kLogFileName = "mformat.log";

struct FormatOptions {
  bool generateLog = false;
  bool doDosFormat = true;
  uint8_t flags = 0x20 | 0x40 | 0x80;  // ascending pattern, verify erased, verify the bad mark
  int32_t vendorId = -1;
  int32_t productId = -1;
  std::optional<std::string> vendor, product;
  bool secure = false;       // method '3'
  int32_t disk1Sectors = -1; // -1: estimate
  bool removable = true;
  bool flag1E = false;
  bool floppy = false;
  bool bootable = false;
};

using SettingsLog = std::function<void(std::string_view)>;
// The options of `file` ([Setting]); a value the key cannot take keeps the default and says so.
// False when the file does not open: everything keeps its default.
bool ReadFormatOptions(const std::filesystem::path& file, FormatOptions& options, const SettingsLog& log);
void ReadFormatOptions(const platform::Profile& profile, FormatOptions& options, const SettingsLog& log);

// One of the program's folders, when it lies inside the program folder (a link that leads out
// of it is refused); none without it.
std::optional<std::filesystem::path> ProgramSubfolder(const std::filesystem::path& programFolder, std::string_view name,
                                                      std::string* refusal = nullptr);

}  // namespace zql::diskmend
