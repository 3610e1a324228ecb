// The card information structure (CIS): the controller's 2,048-byte configuration record, kept
// on the flash and read by the controller at power-up. It tells the controller its flash
// geometry, where the backup block and system blocks lie, the USB and SCSI identity to present,
// its lamp timing and, on the password layouts, how the disk is split into LUNs.
//
// The record is written whole (FF 1C) and edited in place by three writers: the format writes a
// fresh one (WriteCis), the port worker then sets the product identity in it and the partition
// builder the layout fields. CisRecord keeps the 2,048 bytes as they stand and reads or writes
// each field at its own offset, so that bytes no accessor names survive every edit.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "drive/chip_commands.h"
#include "settings/mp_settings.h"

namespace zql::drive {

class CChipDrive;

// The tag that marks the record and its areas ("USBC" at the offsets below).
inline constexpr std::string_view kUsbcTag = "USBC";

// Field offsets of the record. Multi-byte values are little-endian unless said.
namespace cis {
constexpr size_t kSignature = 0;          // "USBC"
constexpr size_t kUsbIdentityMark = 292;  // "USBC", then vendor and product ID
constexpr size_t kUsbVendorId = 296;
constexpr size_t kUsbProductId = 298;
constexpr size_t kSecureAreaMark = 300;     // "USBC" or 0
constexpr size_t kPublicAreaSectors = 304;  // bit 31: a separate first LUN
constexpr size_t kStringDescriptorFlag = 316;
constexpr size_t kTwoLunMark = 318;  // "USBC" or 0
constexpr size_t kFirstLunSectors = 322;
constexpr size_t kLayoutFlag = 327;
constexpr size_t kRetryLimit = 336;
constexpr size_t kHidFlag = 347;
constexpr size_t kFeature = 354;
constexpr size_t kDataSectors = 355;
constexpr size_t kCapacitySectors = 385;
constexpr size_t kId21Flag = 389;
constexpr size_t kHighPowerFlag = 390;
constexpr size_t kLedPeriod = 391;
constexpr size_t kLedDutyCycle = 392;
constexpr size_t kBackupAddress = 393;
// Two layouts share bytes 397-407: the extra-reserved blocks of chip codes 0x83 and 0x87 ...
constexpr size_t kExtraReservedCount = 397;
constexpr size_t kExtraReservedBlocks = 398;  // four 16-bit numbers, big-endian
// ... and the size tag of every other chip code.
constexpr size_t kSizeTag = 398;  // "4602"
constexpr size_t kSizeTotalBlocks = 402;
constexpr size_t kSizePagesPerBlock = 406;
constexpr size_t kCdromFlag = 408;
constexpr size_t kGeometryTag = 410;  // "4602"
constexpr size_t kTotalBlocks = 414;
constexpr size_t kBootBlock = 418;
constexpr size_t kSecondSystemBlock = 420;
constexpr size_t kPagesPerBlock = 422;
constexpr size_t kSectorsPerPage = 424;
constexpr size_t kCustomerString = 496;
constexpr size_t kCustomerStringSize = 16;
constexpr size_t kInquiryMark = 512;  // "USBC"; the format leaves its tool tag here
constexpr size_t kToolTagSize = 128;  // room the tool tag may take, its zero included
constexpr size_t kInquiryData = 516;
constexpr size_t kInquiryDataSize = 36;
constexpr size_t kInquiryCopy = 640;  // a copy of bytes 512-551
constexpr size_t kInquiryCopySize = 40;
constexpr size_t kHintBlock = 680;  // "HINT", length, text; scrambled from the length on
constexpr size_t kHintTextSize = 31;
constexpr size_t kHintScrambledSize = 32;
constexpr size_t kStringDescriptors = 768;
constexpr size_t kStringDescriptorsSize = 128;
constexpr size_t kBrandRecord = 896;
constexpr size_t kBrandRecordSize = 52;
constexpr size_t kLayoutMark = 1024;  // "USBC"
constexpr size_t kPartitionMode = 1028;
constexpr size_t kSecondMode = 1029;
constexpr size_t kPassword = 1044;
constexpr size_t kPasswordSize = 20;

// The descriptor block of chip codes 0x77 and 0x78 replaces bytes 512-1023.
constexpr size_t kDescriptorBlock = 512;
constexpr size_t kDescriptorBlockSize = 512;
constexpr size_t kDescriptorManufacturer = 522;  // two-byte characters
constexpr size_t kDescriptorManufacturerChars = 7;
constexpr size_t kDescriptorProduct = 539;
constexpr size_t kDescriptorProductChars = 14;
constexpr size_t kDescriptorSerial = 570;
constexpr size_t kDescriptorSerialChars = 20;
constexpr size_t kLun0Sectors = 738;          // big-endian
constexpr size_t kDescriptorVendorId = 755;   // big-endian
constexpr size_t kDescriptorProductId = 757;  // big-endian
constexpr size_t kDescriptorVendorName = 800;
constexpr size_t kDescriptorVendorNameSize = 8;
constexpr size_t kDescriptorProductName = 808;
constexpr size_t kDescriptorProductNameSize = 16;

constexpr uint8_t kFlagOn = 0x55;
constexpr size_t kExtraReservedBlockCount = 4;
}  // namespace cis

using ExtraReservedBlocks = std::array<uint16_t, cis::kExtraReservedBlockCount>;

struct CisGeometry {
  uint32_t totalBlocks = 0;
  uint16_t bootBlock = 0;
  uint16_t secondSystemBlock = 0;
  uint16_t pagesPerBlock = 0;
  uint16_t sectorsPerPage = 0;  // the flash-address step between pages of the record's blocks
  bool operator==(const CisGeometry&) const = default;
};

class CisRecord {
 public:
  using Bytes = std::array<uint8_t, kCisRecordSize>;

  // A fresh record: bytes 0-511 zero, 512-2047 0xFF.
  CisRecord();
  explicit CisRecord(std::span<const uint8_t, kCisRecordSize> bytes);

  const Bytes& bytes() const { return bytes_; }
  Bytes& bytes() { return bytes_; }

  // "USBC" at byte 0: without it the record is not valid.
  bool IsValid() const;
  void SetSignature();

  bool HasUsbIdentity() const;
  uint16_t UsbVendorId() const;
  uint16_t UsbProductId() const;
  void SetUsbIdentity(uint16_t vendorId, uint16_t productId);

  bool HasSecureArea() const;
  void SetSecureArea(bool on);
  uint32_t PublicAreaSectors() const;
  void SetPublicAreaSectors(uint32_t value);
  bool HasTwoLuns() const;
  void SetTwoLuns(bool on);
  uint32_t FirstLunSectors() const;
  void SetFirstLunSectors(uint32_t sectors);
  uint8_t LayoutFlag() const;
  void SetLayoutFlag(uint8_t value);
  uint8_t RetryLimit() const;
  void SetRetryLimit(uint8_t value);
  uint8_t Feature() const;
  void SetFeature(uint8_t value);
  uint32_t DataSectors() const;
  void SetDataSectors(uint32_t sectors);
  uint32_t CapacitySectors() const;
  void SetCapacitySectors(uint32_t sectors);

  // The switches the controller reads as 0x55 (on) or 0.
  uint8_t StringDescriptorFlag() const;
  void SetStringDescriptorFlag(bool on);
  uint8_t HidFlag() const;
  void SetHidFlag(bool on);
  uint8_t Id21Flag() const;
  void SetId21Flag(bool on);
  uint8_t HighPowerFlag() const;
  void SetHighPowerFlag(bool on);

  uint8_t LedPeriod() const;
  uint8_t LedDutyCycle() const;
  void SetLed(uint8_t period, uint8_t dutyCycle);

  // The backup block's flash address; 0 = none.
  uint32_t BackupAddress() const;
  void SetBackupAddress(uint32_t address);

  // Bytes 397-407, chip codes 0x83 and 0x87.
  uint8_t ExtraReservedCount() const;
  ExtraReservedBlocks ExtraReserved() const;
  void SetExtraReserved(const ExtraReservedBlocks& blocks);
  // Bytes 398-407, every other chip code.
  bool HasSizeTag() const;
  uint32_t SizeTotalBlocks() const;
  uint16_t SizePagesPerBlock() const;
  void SetSizeTag(uint32_t totalBlocks, uint16_t pagesPerBlock);

  uint8_t CdromFlag() const;
  void SetCdromFlag(uint8_t value);

  bool HasGeometryTag() const;
  CisGeometry Geometry() const;
  void SetGeometry(const CisGeometry& geometry);

  // At most 16 characters, byte i = character i XOR i, i for the bytes after the text. An empty
  // text leaves the field as it is.
  std::string CustomerString() const;
  void SetCustomerString(std::string_view text);

  // The format's tag text with its terminating zero, where the port worker later puts the
  // inquiry block.
  void SetToolTag(std::string_view text);
  bool HasInquiryMark() const;
  void SetInquiryMark();
  std::span<uint8_t, cis::kInquiryDataSize> InquiryData();
  std::span<uint8_t, cis::kInquiryCopySize> InquiryCopy();
  std::span<uint8_t, cis::kStringDescriptorsSize> StringDescriptors();
  std::span<uint8_t, cis::kBrandRecordSize> BrandRecord();
  std::span<uint8_t, cis::kPasswordSize> Password();

  // The password hint block of the older layouts: "HINT", the length, the text (at most 31
  // characters), the 32 bytes from the length on scrambled. nullopt without "HINT".
  std::optional<std::string> PasswordHint() const;
  void SetPasswordHint(std::string_view text);

  bool HasLayoutMark() const;
  void SetLayoutMark(bool on);
  uint8_t PartitionMode() const;
  uint8_t SecondMode() const;
  // P = 1 with a password, + 16 for a secure area without a public one; byte 1028 takes P for a
  // secure area without a separate first LUN, byte 1029 for one with it; the other byte is 0.
  void SetModeBytes(bool password, bool secureArea, bool publicArea, bool separateFirstLun);

  // ---- the descriptor block of chip codes 0x77 and 0x78 ----
  void SetDescriptorBlock(std::span<const uint8_t, cis::kDescriptorBlockSize> block);
  uint32_t Lun0Sectors() const;
  void SetLun0Sectors(uint32_t sectors);
  uint16_t DescriptorVendorId() const;
  uint16_t DescriptorProductId() const;
  void SetDescriptorVendorId(uint16_t id);
  void SetDescriptorProductId(uint16_t id);
  std::string DescriptorVendorName() const;
  std::string DescriptorProductName() const;
  // Blank-padded to the field.
  void SetDescriptorVendorName(std::string_view text);
  void SetDescriptorProductName(std::string_view text);
  // String descriptors: two-byte characters, blank-padded to the field's characters.
  std::string DescriptorManufacturer() const;
  std::string DescriptorProduct() const;
  std::string DescriptorSerial() const;
  void SetDescriptorManufacturer(std::string_view text);
  void SetDescriptorProduct(std::string_view text);
  void SetDescriptorSerial(std::string_view text);

 private:
  bool HasTag(size_t at, std::string_view tag) const;
  void PutTag(size_t at, std::string_view tag);
  void PutFlag(size_t at, bool on);
  void PutText(size_t at, size_t width, std::string_view text);
  std::string GetText(size_t at, size_t width) const;
  void PutWideText(size_t at, size_t chars, std::string_view text);
  std::string GetWideText(size_t at, size_t chars) const;

  Bytes bytes_;
};

// The hint scramble: each of the 32 bytes from the length byte on is raised (modulo 256) by a
// fixed value of its position; the values are [HintScramble] Offsets of the build values.
void ScrambleHint(std::span<uint8_t, cis::kHintScrambledSize> bytes);
void UnscrambleHint(std::span<uint8_t, cis::kHintScrambledSize> bytes);

// The descriptor template for a disk of `capacitySectors`: four size classes (up to 264,191
// sectors, up to 0x7FFFF, below 0x100000, larger).
int DescriptorSizeClass(uint32_t capacitySectors);
std::array<uint8_t, cis::kDescriptorBlockSize> DescriptorTemplate(int sizeClass);

// The setting values the CIS writer obeys beyond those of DriveSettings.
struct CisSettings {
  bool stringDescriptors = true;  // [OEM] STRING_DESC_ENABLE
  bool hid = false;               // HID_Enable
  uint8_t ledPeriod = 0;          // [LED]
  uint8_t ledDutyCycle = 0;
  std::string customerString;  // [OEM] CustomerString
  uint16_t vendorId = 0;       // [OEM] VID, PID
  uint16_t productId = 0;
  std::string vendorName;  // VENDOR_NAME, PRODUCT_NAME: blank-padded when set, else empty
  std::string productName;
  std::string iManufacturer;  // [KVTX]: blank-padded as read; only blanks = not set
  std::string iProduct;
  std::string productionPlace;
  std::string cisFile;  // [KVTX] CIS_File, a name in the program folder
  std::filesystem::path programFolder;
};
// The values of a setting record; the setting's file names belong in `programFolder`.
CisSettings MakeCisSettings(const settings::MpSettings& mp, const std::filesystem::path& programFolder);

constexpr uint8_t kCisWriteFailedCode = 25;

// Builds a fresh record from the drive object and the settings and writes it (FF 1C); 1 when
// written. A failed write logs its line and leaves result code 25. `extraReserved`: the four
// blocks the system-area builder of chip codes 0x83 and 0x87 kept for the record.
int WriteCis(CChipDrive& drive, const CisSettings& settings, const ExtraReservedBlocks& extraReserved = {});

// The descriptor block of chip codes 0x77 and 0x78 over `record`: the template of the disk's
// size class, the settings, the serial; then, when [KVTX] CIS_File names a file of at least
// 2,048 bytes, that file's first 2,048 bytes in place of the whole record.
void WriteKvtx2Descriptors(CChipDrive& drive, CisRecord& record, const CisSettings& settings);

}  // namespace zql::drive
