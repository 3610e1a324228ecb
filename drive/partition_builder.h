// The partition builder: after the format and the CIS programming, the port worker lays the disk
// out with it. The password layout splits the disk into an optional CD-ROM LUN and a LUN holding a
// public and a password-protected secure area; the two-disk layout makes two plain LUNs. Every
// area is a FAT image (fat/fat_image.h) of which what the volume needs goes out through WRITE(10)
// and is read back for comparison; then the layout goes into the card information and, on chip codes 0x90-0x9F, the
// password block goes to the controller.
//
// It works on a plain CVKDrive and leaves its own failure code in drive.partitionResult; the
// CIS and password-block writes fail with that code untouched.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "drive/drive_objects.h"
#include "settings/mp_settings.h"

namespace zql::drive {

// The builder's failure codes (CVKDrive::partitionResult); 35-37 come from the image builder.
namespace partition {
constexpr int kOk = 0;
constexpr int kCisUnreadable = 30;
constexpr int kControllerTooOld = 31;
constexpr int kImageNotOpened = 32;
constexpr int kSizeDoesNotFit = 33;
constexpr int kNoMemory = 34;
constexpr int kInquiryFailed = 39;
constexpr int kReadBackDiffers = 40;
constexpr int kWriteFailed = 41;

// One cylinder of 32 heads × 63 sectors: no area is made smaller than this.
constexpr uint32_t kMinAreaSectors = 2016;
constexpr size_t kPasswordSize = 20;
constexpr size_t kHintSize = 32;
constexpr size_t kBlockSize = 512;
constexpr size_t kUserSlots = 3;  // users 1-3 besides the disk password

// The serial-line rates whose controller timer value, round(256 − clock / rate), fits a byte.
constexpr uint32_t kUartMinBaud = 1827;
constexpr uint32_t kUartMaxBaud = 936864;
}  // namespace partition

// What the port worker asks for, from the settings and the disk.
struct PartitionRequest {
  uint32_t totalSectors = 0;
  uint32_t cdromSectors = 0;     // 0: no CD-ROM LUN
  std::string password{};          // SecurePassword, at most 20 characters
  std::string hint{};              // SecurePasswordHint, at most 32
  uint32_t secureSectors = 0;
  uint32_t reservedSectors = 0;  // kept free at the end of the disk
  std::string publicFolder{};      // PublicCopyFolder; empty: none
  std::string secureFolder{};      // SecureCopyFolder
  std::string cdromImage{};        // CDROM_ISO
};

struct TwoDiskRequest {
  uint32_t totalSectors = 0;
  uint32_t disk2Sectors = 0;
  uint32_t cdromSectors = 0;
};

// The setting values the builder obeys.
struct PartitionSettings {
  bool publicAes = false;  // PublicAESEnable
  uint32_t publicAesKeyBits = 0;
  bool publicWriteProtect = false;  // PublicSoftwareWP
  bool secureAes = false;
  uint32_t secureAesKeyBits = 0;
  bool secureWriteProtect = false;
  std::array<std::string, partition::kUserSlots> userPassword;  // User1Password .. User3Password
  std::string user1Hint;                                        // User1PasswordHint
  std::string publicLabel;                                      // [OEM] DOS_Volume
  std::string secureLabel;                                      // [SECURE] DOS_Volume
  uint32_t maxRetryCount = 0;                                   // SetMaxRetryCount
  uint32_t uartBaudRate = 0;                                    // Uart_BaudRate
  bool stringDescriptors = true;                                // STRING_DESC_ENABLE

  // What tells the tools' builders apart. Every log line begins with `logIndent`; the layout line
  // names the layout `layoutLogName`.
  std::string logIndent = "\t";
  std::string layoutLogName = "SECURE";
  // For chip codes 0xB0-0xBF, whose controller keeps its layout itself: the option byte and the
  // card information are neither read nor written, the total-sector and LUN-mode commands are
  // not sent (all count as done), and the builder is done once the LUN images are written and
  // verified.
  bool imagesOnlyOnSortingChips = false;
};
// The values of the sorting tool: three blanks, "Partition", images only on its chips.
PartitionSettings SortingToolPartitionSettings();
// The values of a setting record.
PartitionSettings MakePartitionSettings(const settings::MpSettings& mp);

// The password layout. 1 = done; 0 = failed, drive.partitionResult telling why where it can.
int CreatePartition(CVKDrive& drive, const PartitionRequest& request, const PartitionSettings& settings);
// The two-disk layout. 1 = done.
int SecureConfig(CVKDrive& drive, const TwoDiskRequest& request, const PartitionSettings& settings);

// The password tip block: the hint alone, or the hints of the disk password and users 1-3.
int SetPasswordTip(CVKDrive& drive, std::string_view hint);
int SetPasswordTip2(CVKDrive& drive, const std::array<std::string, 4>& hints);

// In-place scrambles of a 20-byte, zero-padded password; their constants are build values.
// From chip code 0x90 only the password's own characters are taken (blank-padded).
void ScramblePassword(std::span<uint8_t, partition::kPasswordSize> password, uint8_t chipCode);
void ScramblePassword2(std::span<uint8_t, partition::kPasswordSize> password);

}  // namespace zql::drive
