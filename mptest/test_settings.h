// The test tool's production settings: "mptest.ini" in the current folder, read once when the
// program starts and never written. The values land in one typed record the program owns, plus
// three flags of its main window; the file is read as a setup (INF) file, so numbers may be
// decimal or 0x-prefixed hexadecimal and sections and keys match without regard to case.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/inf_file.h"

namespace zql::mptest {

constexpr const char* kSettingFileName = "mptest.ini";
constexpr const char* kSettingFileMissing = "OEM.INI is missing.";
constexpr uint16_t kTestSettingsSize = 116;

// Text fields hold this many characters (their fields had room for one more, the terminator).
constexpr size_t kVolumeLabelChars = 11;
constexpr size_t kVendorNameChars = 8;
constexpr size_t kProductNameChars = 16;

// Values of the CIS that this tool always writes the same.
constexpr uint8_t kCisConstants[3] = {204, 208, 207};
constexpr uint8_t kReservedByteValue = 2;
// Transport modes: the maker's driver, drive letters (or ASPI where letters take no
// pass-through); any other value finds no device.
constexpr uint8_t kDriverTransport = 0;
constexpr uint8_t kDriveLetterTransport = 2;

// FEATURE values from this one on are not features: they read as 0.
constexpr uint8_t kFeatureLimit = 5;

struct TestSettings {
  uint16_t size = 0;
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::string volumeLabel;
  uint16_t boundaryCheck = 0;  // units of 100 KB (200 sectors); 0: no check
  uint16_t boundaryClip = 0;   // units of 100 KB; 0: none
  bool fatCache = false;
  uint16_t fddVid = 0;
  uint16_t fddPid = 0;
  std::string fddVolumeLabel;
  bool fddReadOnly = false;
  bool fddCreate = false;
  std::string vendorName;
  std::string productName;
  bool test = false;
  bool testAllBlocks = false;
  uint8_t loopCount = 0;
  bool rebuildMarkBlock = false;
  bool stringDescriptors = false;
  bool passwordEnable = false;
  uint32_t pseudoSector = 0;
  uint8_t flashByte = 0;
  uint8_t feature = 0;
  uint8_t cisConstants[3] = {};
  uint8_t reservedByte = 0;
  uint16_t reservedCapacity = 0;

  bool operator==(const TestSettings&) const = default;
};

// The main window's flags read from the same file (section OEM).
struct WindowFlags {
  bool cob = false;                 // COB: empty hub ports count, 16 workers, no renumbering
  bool checkSettingOnly = false;    // CHECK_SETTING_ONLY, first field: the check-only flow
  bool checkSettingLocked = false;  // CHECK_SETTING_ONLY, second field: the check box is disabled
  bool autoShowReport = false;      // AUTO_SHOW_REPORT: the report opens at the end of a run

  bool operator==(const WindowFlags&) const = default;
};

// The file's path in `folder`: joined without a doubled separator when the folder already ends
// in one (a drive root).
std::filesystem::path SettingFilePath(std::string_view folder);

// Fills the record and the flags from a file already read: everything zeroed first, then every
// key looked up (a missing key leaves its field 0 or empty).
void ReadTestSettings(const platform::InfFile& file, TestSettings& settings, WindowFlags& flags);

// Reads "mptest.ini" of `folder`. A file that cannot be opened shows kSettingFileMissing through
// `messageBox` and gives false, the record and the flags left as they were.
bool LoadMpSettingFile(std::string_view folder, TestSettings& settings, WindowFlags& flags,
                       const std::function<void(const std::string&)>& messageBox);

// The transport of 98 and Me: [KESTAL] ASPI of the same file, 0 when the file or the key is missing.
uint8_t ReadTransportModeSetting(std::string_view folder);

// The transport this system's class takes: drive letters (2) everywhere but on 98 and Me, which
// read it from the file.
uint8_t TransportModeForSystem(std::string_view folder);

}  // namespace zql::mptest
