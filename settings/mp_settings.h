// The production tool's setting record: the values of the setting and configuration files in
// the layout that travels to the flash (the settings page of every system area carries the
// first kMpSettingsFlashBytes bytes of it). Encode() is the one way to its bytes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zql::settings {

inline constexpr size_t kMpSettingsSize = 1700;
inline constexpr size_t kMpSettingsFlashBytes = 1536;
inline constexpr size_t kMpUserSlots = 4;  // slot 0 repeats the secure-area password and hint
inline constexpr size_t kAutoDiskSizes = 20;
inline constexpr size_t kMarkBadRanges = 10;
inline constexpr size_t kForceFlashIdBytes = 10;
// A MarkBad range bound that names no block: a range starting with it ends the list.
inline constexpr uint32_t kNoMarkBadBlock = 0xFFFFFFFFu;
// BOUNDARY_CHECK, BOUNDARY_CHECK_LOW and BOUNDARY_CLIP count disk sectors in steps of this many.
inline constexpr uint32_t kBoundaryUnitSectors = 200;
// Block 0 is a real block: a record no setting file filled must mark nothing.
inline constexpr std::array<uint32_t, kMarkBadRanges> kNoMarkBadRanges = [] {
  std::array<uint32_t, kMarkBadRanges> bounds{};
  bounds.fill(kNoMarkBadBlock);
  return bounds;
}();

// Field names follow the keys they are read from. Texts hold what the field keeps; a text
// longer than its field is cut when encoded.
struct MpSettings {
  uint16_t recordSize = kMpSettingsSize;
  uint16_t VID = 0;
  uint16_t PID = 0;
  uint16_t nicknameCapacityMB = 0;  // expected total flash chosen by [OEM] Nickname, 0 = no check
  uint32_t BOUNDARY_CHECK = 0;      // units of kBoundaryUnitSectors
  uint32_t BOUNDARY_CHECK_LOW = 0;
  uint32_t BOUNDARY_CLIP = 0;
  uint32_t CONFIGURE_ONLY = 0;
  std::string COMPUTER_NAME;     // 4 characters
  std::string PRODUCTION_PLACE;  // 4 characters
  uint32_t TESTER_LOOP_TEST = 0;
  uint32_t FAT32 = 0;
  uint8_t FW_VERSION = 0;        // required chip code, 0 = any
  std::string VENDOR_NAME;       // blank-padded to 8 when present
  std::string PRODUCT_NAME;      // blank-padded to 16 when present
  uint32_t STRING_DESC_ENABLE = 0;
  uint8_t FEATURE = 0;
  uint8_t disksUnderTest = 0;
  uint8_t flashOpCode = 0;       // [FEATURE_SETTING] FLASH_OP as a code
  uint32_t soundOn = 0;
  uint32_t DisplayTestingTime = 0;
  uint32_t alwaysOne = 0;
  std::string Location;          // 11 characters
  uint32_t LogMode = 0;
  uint32_t LogRegClean = 0;
  uint32_t Support_All_VK_Model = 0;
  uint32_t Support_KVTX2 = 0;
  uint32_t Check_ROM = 0;
  std::string iManufacturer;     // 7 characters
  std::string iProduct;          // 14 characters
  std::string kvtxProductionPlace;  // [KVTX] Production_Place, 1 character
  std::string CIS_File;          // 80 characters
  std::string Version;           // 10 characters, the window title's suffix
  uint32_t DelayBeforeFlashFormat = 0;  // milliseconds per port index
  std::string CDROM_ISO;         // 120 characters
  uint32_t cdromSectors = 0;     // CD-ROM area in 512-byte sectors
  uint32_t SecureEnable = 0;
  std::string SecurePassword;    // 20 characters
  std::string SecurePasswordHint;  // 32 characters
  uint32_t SecurePartitionSizeMB = 0;
  std::string SecureCopyFolder;  // 120 characters
  std::string PublicCopyFolder;  // 120 characters
  uint32_t PublicAESEnable = 0;
  uint32_t PublicAESKey = 0;     // key size in bits
  uint32_t PublicSoftwareWP = 0;
  uint32_t SecureAESEnable = 0;
  uint32_t SecureAESKey = 0;
  uint32_t SecureSoftwareWP = 0;
  std::array<std::string, kMpUserSlots> userPassword;      // 20 characters each
  std::array<std::string, kMpUserSlots> userPasswordHint;  // 32 characters each
  uint32_t HID_Enable = 0;
  uint32_t SN_Format = 0;
  uint32_t SN = 0;
  uint32_t SN_INC = 0;
  uint32_t CHS_Mode = 0;
  int32_t ACTL = 0;
  std::string ispCode;           // [ISP] CODE, 199 characters
  std::string DOS_Volume;        // [OEM], 11 characters, upper case
  std::string secureDOS_Volume;  // [SECURE] DOS_Volume, 19 characters
  uint32_t PublicPartitionSizeMB = 0;
  uint32_t SetMaxRetryCount = 0;
  uint32_t Uart_BaudRate = 0;
  uint32_t Enable2Disks = 0;
  uint32_t EraseAllFirst = 0;
  uint32_t TestFlash = 0;
  uint32_t EnableUSBPortAlignment = 0;
  std::array<uint32_t, kAutoDiskSizes> DiskSize{};  // MB; the list ends at the first 0
  uint32_t DefectTableFilterMode = 0;
  uint32_t DefectTableFormat = 0;
  uint32_t SummaryReport = 0;
  uint32_t CopyTestPercent = 0;
  std::string CopyTestPatternFile;  // 199 characters
  int32_t CopyTestMBytes = 0;
  std::array<uint32_t, kMarkBadRanges> markBadFirst = kNoMarkBadRanges;
  std::array<uint32_t, kMarkBadRanges> markBadLast = kNoMarkBadRanges;
  uint8_t LED_Period = 0;
  uint8_t LED_DutyCycle = 0;
  uint32_t FastInit = 0;
  uint32_t forceFlashIdSet = 0;
  uint32_t ForceChip = 0;
  std::array<uint8_t, kForceFlashIdBytes> ForceFlashID{};
  std::array<uint8_t, 6> testerAddress{};  // the station's network adapter
  uint8_t SN_CustomerCode = 0;
  uint8_t Language = 0;
  std::string CustomerString;    // 16 characters

  std::array<uint8_t, kMpSettingsSize> Encode() const;
  static MpSettings Decode(std::span<const uint8_t, kMpSettingsSize> image);
};

}  // namespace zql::settings
