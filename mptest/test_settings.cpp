/*
 * Turns the tool's INF file into a typed settings record and window flags, and picks the transport
 * mode. LoadMpSettingFile opens the file and hands it to ReadTestSettings, which reads each value
 * through small helpers that replace a missing one with 0 or an empty string. The transport is
 * read separately, with its own opening of the file, so it does not depend on the settings having
 * been loaded.
 */
#include "mptest/test_settings.h"

#include <optional>

#include "platform/aspi.h"

namespace zql::mptest {

namespace {

constexpr std::string_view kOem = "OEM";
constexpr std::string_view kFdd = "FDD";
constexpr std::string_view kInquiry = "INQUIRY_DATA";
constexpr std::string_view kReadWriteTest = "READ_WRITE_TEST";
constexpr std::string_view kStringDesc = "USB_STRING_DESC";
constexpr std::string_view kFeatureSection = "FEATURE_SETTING";
constexpr std::string_view kTransportSection = "KESTAL";
constexpr std::string_view kTransportKey = "ASPI";
constexpr size_t kCheckOnlyField = 1;
constexpr size_t kCheckLockField = 2;
constexpr int kClass98 = 1;
constexpr int kClassMe = 3;

int32_t Int(const platform::InfFile& file, std::string_view section, std::string_view key, size_t field = 1) {
  // A missing value and a written 0 look the same to the callers.
  return file.GetIntField(section, key, field).value_or(0);
}

uint16_t Word(const platform::InfFile& file, std::string_view section, std::string_view key) {
  // Only the low 16 bits are kept: 0x10001 reads as 1.
  return static_cast<uint16_t>(Int(file, section, key));
}

bool Flag(const platform::InfFile& file, std::string_view section, std::string_view key, size_t field = 1) {
  // Any value but 0 switches a flag on, negative ones included.
  return Int(file, section, key, field) != 0;
}

std::string Text(const platform::InfFile& file, std::string_view section, std::string_view key, size_t chars) {
  return file.GetStringField(section, key, 1, chars).value_or(std::string());
}

bool EndsInSeparator(std::string_view folder) {
  return !folder.empty() && (folder.back() == '/' || folder.back() == '\\');
}

}  // namespace

std::filesystem::path SettingFilePath(std::string_view folder) {
  std::string path(folder);
  // An empty folder gets no separator, which would turn the bare file name into a path from the
  // root.
  if (!path.empty() && !EndsInSeparator(path)) path += '/';
  path += kSettingFileName;
  return path;
}

void ReadTestSettings(const platform::InfFile& file, TestSettings& settings, WindowFlags& flags) {
  // The reset clears values of an earlier read. Fields that no key below fills, such as loopCount
  // and flashByte, keep their defaults.
  settings = TestSettings{};
  settings.size = kTestSettingsSize;
  flags = WindowFlags{};
  settings.vid = Word(file, kOem, "VID");
  settings.pid = Word(file, kOem, "PID");
  settings.volumeLabel = Text(file, kOem, "VOLUME_LABEL", kVolumeLabelChars);
  settings.boundaryCheck = Word(file, kOem, "BOUNDARY_CHECK");
  settings.boundaryClip = Word(file, kOem, "BOUNDARY_CLIP");
  settings.fatCache = Flag(file, kOem, "FAT_CACHE");
  settings.fddVid = Word(file, kFdd, "FDD_VID");
  settings.fddPid = Word(file, kFdd, "FDD_PID");
  settings.fddVolumeLabel = Text(file, kFdd, "FDD_VOLUME_LABEL", kVolumeLabelChars);
  settings.fddReadOnly = Flag(file, kFdd, "FDD_READ_ONLY");
  settings.fddCreate = Flag(file, kFdd, "FDD_CREATE");
  settings.vendorName = Text(file, kInquiry, "VENDOR_NAME", kVendorNameChars);
  settings.productName = Text(file, kInquiry, "PRODUCT_NAME", kProductNameChars);
  settings.test = Flag(file, kReadWriteTest, "TEST");
  settings.testAllBlocks = Flag(file, kReadWriteTest, "TEST_ALLBLOCK");
  settings.stringDescriptors = Flag(file, kStringDesc, "STRING_DESC_ENABLE");
  settings.passwordEnable = Flag(file, kStringDesc, "PASSWD_ENABLE");
  settings.pseudoSector = static_cast<uint32_t>(Int(file, kInquiry, "PSEUDO_SECTOR"));
  // A feature outside the four the CIS knows would select none of them.
  const auto feature = static_cast<uint32_t>(Int(file, kFeatureSection, "FEATURE"));
  // The unsigned conversion above turns a negative value into a huge one, so a single comparison
  // covers both ends: 4 stays 4, while 5 and -1 become 0.
  settings.feature = feature < kFeatureLimit ? static_cast<uint8_t>(feature) : 0;
  settings.reservedCapacity = Word(file, kOem, "RESERVED_CAP");
  for (size_t i = 0; i < std::size(kCisConstants); ++i) settings.cisConstants[i] = kCisConstants[i];
  settings.reservedByte = kReservedByteValue;

  flags.cob = Flag(file, kOem, "COB");
  // One key carries two flags: fields "1, 0" choose the check-only flow and leave the check box
  // enabled.
  flags.checkSettingOnly = Flag(file, kOem, "CHECK_SETTING_ONLY", kCheckOnlyField);
  flags.checkSettingLocked = Flag(file, kOem, "CHECK_SETTING_ONLY", kCheckLockField);
  flags.autoShowReport = Flag(file, kOem, "AUTO_SHOW_REPORT");
}

bool LoadMpSettingFile(std::string_view folder, TestSettings& settings, WindowFlags& flags,
                       const std::function<void(const std::string&)>& messageBox) {
  // The file is opened before the outputs are touched, which keeps them unchanged on failure.
  std::optional<platform::InfFile> file = platform::InfFile::Open(SettingFilePath(folder));
  if (!file) {
    if (messageBox) messageBox(kSettingFileMissing);
    return false;
  }
  ReadTestSettings(*file, settings, flags);
  return true;
}

uint8_t ReadTransportModeSetting(std::string_view folder) {
  std::optional<platform::InfFile> file = platform::InfFile::Open(SettingFilePath(folder));
  // 0 equals kDriverTransport, so a missing file selects the maker's driver.
  if (!file) return 0;
  // The value is cut to its low byte and not checked against the known modes.
  return static_cast<uint8_t>(file->GetIntField(kTransportSection, kTransportKey).value_or(0));
}

uint8_t TransportModeForSystem(std::string_view folder) {
  const int windowsClass = platform::GetWindowsClass();
  // Only these two classes open the file; on others its transport key has no effect.
  if (windowsClass == kClass98 || windowsClass == kClassMe) return ReadTransportModeSetting(folder);
  return kDriveLetterTransport;
}

}  // namespace zql::mptest
