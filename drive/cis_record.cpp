/*
 * Builds and decodes the 2,048-byte CIS record that the controller keeps in flash, and writes it
 * to a drive. CisRecord wraps the raw bytes: its accessors place each value at a fixed offset, and
 * optional parts count as present only when their text tag is found there. WriteCis starts from a
 * fresh record, fills it from the drive's geometry and the settings, and sends it with
 * CChipDrive::WriteCisRecord. For chip codes 0x77 and 0x78 it first calls WriteKvtx2Descriptors,
 * which adds a descriptor block built from a size-class template or replaces the whole record with
 * a file. That step has to stay last before the write, because the file overwrites everything set
 * earlier.
 */
#include "drive/cis_record.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "drive/drive_objects.h"
#include "drive/lba_commands.h"
#include "platform/build_values.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/text_format.h"
#include "settings/build_time_settings.h"
#include "settings/password_scramble.h"

namespace zql::drive {

namespace {

// Marks two separate areas, the size tag and the geometry; each is checked at its own offset.
constexpr std::string_view kGeometryTagText = "4602";
constexpr std::string_view kHintTag = "HINT";
// An offset, not a length: the position of the first scrambled byte, right behind the HINT tag.
constexpr size_t kHintLength = cis::kHintBlock + kHintTag.size();
constexpr size_t kZeroedBytes = 512;
constexpr uint8_t kFreshFill = 0xFF;
constexpr uint8_t kModePassword = 1;
// Added to kModePassword rather than replacing it, so both together give 17.
constexpr uint8_t kModeSecureOnly = 16;

// The scramble constants live in the build values.

// The format's tag: tool and version, then the local date and time.
constexpr std::string_view kToolTagFormat = "ZQL_MP(V%s) %s";

constexpr uint8_t kChipExtraReservedA = 0x83;
constexpr uint8_t kChipExtraReservedB = 0x87;
constexpr uint8_t kChipDescriptorA = 0x77;
constexpr uint8_t kChipDescriptorB = 0x78;

// Descriptor size classes, by capacity in sectors.
constexpr uint32_t kClass0Last = 264191;
// Inclusive, like kClass0Last, while kClass2End is the first sector count that no longer belongs
// to class 2.
constexpr uint32_t kClass1Last = 0x7FFFF;
constexpr uint32_t kClass2End = 0x100000;
constexpr int kSizeClasses = 4;
// The serial's capacity is rounded up to 128 MB below this many sectors, else to 1,024 MB.
constexpr uint32_t kSerialFineRoundingEnd = 0x180000;
constexpr uint32_t kSerialFineStepMB = 128;
constexpr uint32_t kSerialCoarseStepMB = 1024;
// Always 20 characters for a four-digit year and a capacity up to 99,999 MB: eight for the date,
// six zeros, one for the place and five for the MB.
constexpr std::string_view kSerialFormat = "%04d%02d%02d000000%c%05d";

// False for empty text and for text made of blanks alone, so such a setting leaves the template's
// string in place.
bool Usable(const std::string& text) { return text.find_first_not_of(' ') != std::string::npos; }

}  // namespace

// ---------------------------------------------------------------- CisRecord

CisRecord::CisRecord() {
  std::fill(bytes_.begin(), bytes_.begin() + kZeroedBytes, uint8_t{0});
  std::fill(bytes_.begin() + kZeroedBytes, bytes_.end(), kFreshFill);
}

// Takes the bytes as they are, with no check of the signature; callers ask IsValid when it
// matters.
CisRecord::CisRecord(std::span<const uint8_t, kCisRecordSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// The caller must make sure that the tag fits between at and the end of the record. Characters are
// compared as unsigned bytes, so values from 0x80 up match too.
bool CisRecord::HasTag(size_t at, std::string_view tag) const {
  return std::equal(tag.begin(), tag.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; });
}

void CisRecord::PutTag(size_t at, std::string_view tag) {
  for (size_t i = 0; i < tag.size(); ++i) bytes_[at + i] = static_cast<uint8_t>(tag[i]);
}

void CisRecord::PutFlag(size_t at, bool on) { bytes_[at] = on ? cis::kFlagOn : 0; }

// Always writes the full width: longer text is cut and shorter text filled with blanks, so nothing
// of an earlier, longer value remains.
void CisRecord::PutText(size_t at, size_t width, std::string_view text) {
  for (size_t i = 0; i < width; ++i) bytes_[at + i] = static_cast<uint8_t>(i < text.size() ? text[i] : ' ');
}

// Returns the full width, trailing blanks included; callers that compare or show the text have to
// trim it.
std::string CisRecord::GetText(size_t at, size_t width) const {
  return std::string(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes_.begin() + static_cast<std::ptrdiff_t>(at + width));
}

// Each character takes two bytes, low byte first with a zero high byte, so the field covers 2 *
// chars bytes. Blanks fill the rest.
void CisRecord::PutWideText(size_t at, size_t chars, std::string_view text) {
  for (size_t i = 0; i < chars; ++i) {
    PutLe16(&bytes_[at + 2 * i], static_cast<uint8_t>(i < text.size() ? text[i] : ' '));
  }
}

std::string CisRecord::GetWideText(size_t at, size_t chars) const {
  std::string text;
  // Drops the high byte, which is 0 for text written by PutWideText; characters beyond one byte
  // would not survive.
  for (size_t i = 0; i < chars; ++i) text += static_cast<char>(GetLe16(&bytes_[at + 2 * i]) & 0xFF);
  return text;
}

bool CisRecord::IsValid() const { return HasTag(cis::kSignature, kUsbcTag); }
void CisRecord::SetSignature() { PutTag(cis::kSignature, kUsbcTag); }

bool CisRecord::HasUsbIdentity() const { return HasTag(cis::kUsbIdentityMark, kUsbcTag); }
uint16_t CisRecord::UsbVendorId() const { return GetLe16(&bytes_[cis::kUsbVendorId]); }
uint16_t CisRecord::UsbProductId() const { return GetLe16(&bytes_[cis::kUsbProductId]); }
void CisRecord::SetUsbIdentity(uint16_t vendorId, uint16_t productId) {
  PutTag(cis::kUsbIdentityMark, kUsbcTag);
  PutLe16(&bytes_[cis::kUsbVendorId], vendorId);
  PutLe16(&bytes_[cis::kUsbProductId], productId);
}

bool CisRecord::HasSecureArea() const { return HasTag(cis::kSecureAreaMark, kUsbcTag); }
// Presence is the tag itself, not a flag byte. Switching it off writes four zero bytes over the
// tag, after which HasSecureArea fails. SetTwoLuns and SetLayoutMark work the same way.
void CisRecord::SetSecureArea(bool on) {
  if (on)
    PutTag(cis::kSecureAreaMark, kUsbcTag);
  else
    PutLe32(&bytes_[cis::kSecureAreaMark], 0);
}
uint32_t CisRecord::PublicAreaSectors() const { return GetLe32(&bytes_[cis::kPublicAreaSectors]); }
void CisRecord::SetPublicAreaSectors(uint32_t value) { PutLe32(&bytes_[cis::kPublicAreaSectors], value); }
bool CisRecord::HasTwoLuns() const { return HasTag(cis::kTwoLunMark, kUsbcTag); }
void CisRecord::SetTwoLuns(bool on) {
  if (on)
    PutTag(cis::kTwoLunMark, kUsbcTag);
  else
    PutLe32(&bytes_[cis::kTwoLunMark], 0);
}
uint32_t CisRecord::FirstLunSectors() const { return GetLe32(&bytes_[cis::kFirstLunSectors]); }
void CisRecord::SetFirstLunSectors(uint32_t sectors) { PutLe32(&bytes_[cis::kFirstLunSectors], sectors); }
uint8_t CisRecord::LayoutFlag() const { return bytes_[cis::kLayoutFlag]; }
void CisRecord::SetLayoutFlag(uint8_t value) { bytes_[cis::kLayoutFlag] = value; }
uint8_t CisRecord::RetryLimit() const { return bytes_[cis::kRetryLimit]; }
void CisRecord::SetRetryLimit(uint8_t value) { bytes_[cis::kRetryLimit] = value; }
uint8_t CisRecord::Feature() const { return bytes_[cis::kFeature]; }
void CisRecord::SetFeature(uint8_t value) { bytes_[cis::kFeature] = value; }
uint32_t CisRecord::DataSectors() const { return GetLe32(&bytes_[cis::kDataSectors]); }
void CisRecord::SetDataSectors(uint32_t sectors) { PutLe32(&bytes_[cis::kDataSectors], sectors); }
uint32_t CisRecord::CapacitySectors() const { return GetLe32(&bytes_[cis::kCapacitySectors]); }
void CisRecord::SetCapacitySectors(uint32_t sectors) { PutLe32(&bytes_[cis::kCapacitySectors], sectors); }

uint8_t CisRecord::StringDescriptorFlag() const { return bytes_[cis::kStringDescriptorFlag]; }
void CisRecord::SetStringDescriptorFlag(bool on) { PutFlag(cis::kStringDescriptorFlag, on); }
uint8_t CisRecord::HidFlag() const { return bytes_[cis::kHidFlag]; }
void CisRecord::SetHidFlag(bool on) { PutFlag(cis::kHidFlag, on); }
uint8_t CisRecord::Id21Flag() const { return bytes_[cis::kId21Flag]; }
void CisRecord::SetId21Flag(bool on) { PutFlag(cis::kId21Flag, on); }
uint8_t CisRecord::HighPowerFlag() const { return bytes_[cis::kHighPowerFlag]; }
void CisRecord::SetHighPowerFlag(bool on) { PutFlag(cis::kHighPowerFlag, on); }

uint8_t CisRecord::LedPeriod() const { return bytes_[cis::kLedPeriod]; }
uint8_t CisRecord::LedDutyCycle() const { return bytes_[cis::kLedDutyCycle]; }
void CisRecord::SetLed(uint8_t period, uint8_t dutyCycle) {
  bytes_[cis::kLedPeriod] = period;
  bytes_[cis::kLedDutyCycle] = dutyCycle;
}

uint32_t CisRecord::BackupAddress() const { return GetLe32(&bytes_[cis::kBackupAddress]); }
void CisRecord::SetBackupAddress(uint32_t address) { PutLe32(&bytes_[cis::kBackupAddress], address); }

uint8_t CisRecord::ExtraReservedCount() const { return bytes_[cis::kExtraReservedCount]; }
// These block numbers are big-endian, unlike the sector counts and the geometry fields. All
// entries are decoded whatever ExtraReservedCount says.
ExtraReservedBlocks CisRecord::ExtraReserved() const {
  ExtraReservedBlocks blocks{};
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = GetBe16(&bytes_[cis::kExtraReservedBlocks + 2 * i]);
  return blocks;
}
void CisRecord::SetExtraReserved(const ExtraReservedBlocks& blocks) {
  // The count is the size of the array, so unused entries are counted as well.
  bytes_[cis::kExtraReservedCount] = static_cast<uint8_t>(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) PutBe16(&bytes_[cis::kExtraReservedBlocks + 2 * i], blocks[i]);
}

bool CisRecord::HasSizeTag() const { return HasTag(cis::kSizeTag, kGeometryTagText); }
uint32_t CisRecord::SizeTotalBlocks() const { return GetLe32(&bytes_[cis::kSizeTotalBlocks]); }
uint16_t CisRecord::SizePagesPerBlock() const { return GetLe16(&bytes_[cis::kSizePagesPerBlock]); }
void CisRecord::SetSizeTag(uint32_t totalBlocks, uint16_t pagesPerBlock) {
  PutTag(cis::kSizeTag, kGeometryTagText);
  PutLe32(&bytes_[cis::kSizeTotalBlocks], totalBlocks);
  PutLe16(&bytes_[cis::kSizePagesPerBlock], pagesPerBlock);
}

uint8_t CisRecord::CdromFlag() const { return bytes_[cis::kCdromFlag]; }
void CisRecord::SetCdromFlag(uint8_t value) { bytes_[cis::kCdromFlag] = value; }

bool CisRecord::HasGeometryTag() const { return HasTag(cis::kGeometryTag, kGeometryTagText); }
// Reads the fields whether or not the tag is there; check HasGeometryTag first, or fill bytes may
// come back as numbers.
CisGeometry CisRecord::Geometry() const {
  CisGeometry g;
  g.totalBlocks = GetLe32(&bytes_[cis::kTotalBlocks]);
  g.bootBlock = GetLe16(&bytes_[cis::kBootBlock]);
  g.secondSystemBlock = GetLe16(&bytes_[cis::kSecondSystemBlock]);
  g.pagesPerBlock = GetLe16(&bytes_[cis::kPagesPerBlock]);
  g.sectorsPerPage = GetLe16(&bytes_[cis::kSectorsPerPage]);
  return g;
}
void CisRecord::SetGeometry(const CisGeometry& g) {
  PutTag(cis::kGeometryTag, kGeometryTagText);
  PutLe32(&bytes_[cis::kTotalBlocks], g.totalBlocks);
  PutLe16(&bytes_[cis::kBootBlock], g.bootBlock);
  PutLe16(&bytes_[cis::kSecondSystemBlock], g.secondSystemBlock);
  PutLe16(&bytes_[cis::kPagesPerBlock], g.pagesPerBlock);
  PutLe16(&bytes_[cis::kSectorsPerPage], g.sectorsPerPage);
}

// Undoes the masking of SetCustomerString and stops at the first decoded zero or at the end of the
// field. Text that fills the field has no terminator, so the size limit is what ends it.
std::string CisRecord::CustomerString() const {
  std::string text;
  for (size_t i = 0; i < cis::kCustomerStringSize; ++i) {
    char c = static_cast<char>(bytes_[cis::kCustomerString + i] ^ i);
    if (c == 0) break;
    text += c;
  }
  return text;
}

void CisRecord::SetCustomerString(std::string_view text) {
  // Empty text leaves the field as it is; it does not erase a string stored earlier.
  if (text.empty()) return;
  text = text.substr(0, cis::kCustomerStringSize);
  for (size_t i = 0; i < cis::kCustomerStringSize; ++i) {
    uint8_t c = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
    // Each byte is XORed with its own position: "Ab" is stored as 0x41, 0x63. The padding zeros
    // are masked too, so the byte at position 5 of a short string holds 5.
    bytes_[cis::kCustomerString + i] = static_cast<uint8_t>(c ^ i);
  }
}

// Starts at the same offset as the inquiry mark, so of SetToolTag and SetInquiryMark the later
// call wins, and HasInquiryMark is false after a tool tag. One byte is kept back for the closing
// zero.
void CisRecord::SetToolTag(std::string_view text) {
  text = text.substr(0, cis::kToolTagSize - 1);
  PutTag(cis::kInquiryMark, text);
  bytes_[cis::kInquiryMark + text.size()] = 0;
}
bool CisRecord::HasInquiryMark() const { return HasTag(cis::kInquiryMark, kUsbcTag); }
void CisRecord::SetInquiryMark() { PutTag(cis::kInquiryMark, kUsbcTag); }
// A view into the record, not a copy: writing through it changes the record, and it must not
// outlive it. The other span accessors behave alike.
std::span<uint8_t, cis::kInquiryDataSize> CisRecord::InquiryData() {
  return std::span<uint8_t, cis::kInquiryDataSize>(&bytes_[cis::kInquiryData], cis::kInquiryDataSize);
}
std::span<uint8_t, cis::kInquiryCopySize> CisRecord::InquiryCopy() {
  return std::span<uint8_t, cis::kInquiryCopySize>(&bytes_[cis::kInquiryCopy], cis::kInquiryCopySize);
}
std::span<uint8_t, cis::kStringDescriptorsSize> CisRecord::StringDescriptors() {
  return std::span<uint8_t, cis::kStringDescriptorsSize>(&bytes_[cis::kStringDescriptors], cis::kStringDescriptorsSize);
}
std::span<uint8_t, cis::kBrandRecordSize> CisRecord::BrandRecord() {
  return std::span<uint8_t, cis::kBrandRecordSize>(&bytes_[cis::kBrandRecord], cis::kBrandRecordSize);
}
std::span<uint8_t, cis::kPasswordSize> CisRecord::Password() {
  return std::span<uint8_t, cis::kPasswordSize>(&bytes_[cis::kPassword], cis::kPasswordSize);
}

// Returns nothing when the HINT tag is missing, and an empty string when a hint of length 0 is
// stored. The unscrambling runs on a copy, so the record stays unchanged.
std::optional<std::string> CisRecord::PasswordHint() const {
  if (!HasTag(cis::kHintBlock, kHintTag)) return std::nullopt;
  std::array<uint8_t, cis::kHintScrambledSize> plain{};
  std::copy_n(bytes_.begin() + kHintLength, plain.size(), plain.begin());
  UnscrambleHint(plain);
  // Byte 0 holds the length. It is limited to the text size, because a damaged record could
  // otherwise give up to 255 and read past the array.
  size_t length = std::min<size_t>(plain[0], cis::kHintTextSize);
  return std::string(plain.begin() + 1, plain.begin() + 1 + static_cast<std::ptrdiff_t>(length));
}

void CisRecord::SetPasswordHint(std::string_view text) {
  text = text.substr(0, cis::kHintTextSize);
  // Zeroed first, so the bytes behind a short text have a fixed value before scrambling. Text of 5
  // characters gives 5 in byte 0 and the characters in bytes 1-5.
  std::array<uint8_t, cis::kHintScrambledSize> plain{};
  plain[0] = static_cast<uint8_t>(text.size());
  for (size_t i = 0; i < text.size(); ++i) plain[1 + i] = static_cast<uint8_t>(text[i]);
  ScrambleHint(plain);
  PutTag(cis::kHintBlock, kHintTag);
  std::copy(plain.begin(), plain.end(), bytes_.begin() + kHintLength);
}

bool CisRecord::HasLayoutMark() const { return HasTag(cis::kLayoutMark, kUsbcTag); }
void CisRecord::SetLayoutMark(bool on) {
  if (on)
    PutTag(cis::kLayoutMark, kUsbcTag);
  else
    PutLe32(&bytes_[cis::kLayoutMark], 0);
}
uint8_t CisRecord::PartitionMode() const { return bytes_[cis::kPartitionMode]; }
uint8_t CisRecord::SecondMode() const { return bytes_[cis::kSecondMode]; }
// Works out one mode value and stores it in one of two bytes, zeroing the other. A password with a
// secure area and no public area gives 1 + 16 = 17, which goes to SecondMode when the first LUN is
// separate and to PartitionMode otherwise. Without a secure area both bytes are 0, even when a
// password is asked for.
void CisRecord::SetModeBytes(bool password, bool secureArea, bool publicArea, bool separateFirstLun) {
  uint8_t p = password ? kModePassword : 0;
  if (secureArea && !publicArea) p = static_cast<uint8_t>(p + kModeSecureOnly);
  bytes_[cis::kPartitionMode] = secureArea && !separateFirstLun ? p : 0;
  bytes_[cis::kSecondMode] = secureArea && separateFirstLun ? p : 0;
}

void CisRecord::SetDescriptorBlock(std::span<const uint8_t, cis::kDescriptorBlockSize> block) {
  std::copy(block.begin(), block.end(), bytes_.begin() + cis::kDescriptorBlock);
}
uint32_t CisRecord::Lun0Sectors() const { return GetBe32(&bytes_[cis::kLun0Sectors]); }
// Numbers inside the descriptor block are big-endian, while the record's other sector counts are
// little-endian; the same holds for the vendor and product ids below compared with SetUsbIdentity.
void CisRecord::SetLun0Sectors(uint32_t sectors) { PutBe32(&bytes_[cis::kLun0Sectors], sectors); }
uint16_t CisRecord::DescriptorVendorId() const { return GetBe16(&bytes_[cis::kDescriptorVendorId]); }
uint16_t CisRecord::DescriptorProductId() const { return GetBe16(&bytes_[cis::kDescriptorProductId]); }
void CisRecord::SetDescriptorVendorId(uint16_t id) { PutBe16(&bytes_[cis::kDescriptorVendorId], id); }
void CisRecord::SetDescriptorProductId(uint16_t id) { PutBe16(&bytes_[cis::kDescriptorProductId], id); }
std::string CisRecord::DescriptorVendorName() const {
  return GetText(cis::kDescriptorVendorName, cis::kDescriptorVendorNameSize);
}
std::string CisRecord::DescriptorProductName() const {
  return GetText(cis::kDescriptorProductName, cis::kDescriptorProductNameSize);
}
void CisRecord::SetDescriptorVendorName(std::string_view text) {
  PutText(cis::kDescriptorVendorName, cis::kDescriptorVendorNameSize, text);
}
void CisRecord::SetDescriptorProductName(std::string_view text) {
  PutText(cis::kDescriptorProductName, cis::kDescriptorProductNameSize, text);
}
std::string CisRecord::DescriptorManufacturer() const {
  return GetWideText(cis::kDescriptorManufacturer, cis::kDescriptorManufacturerChars);
}
std::string CisRecord::DescriptorProduct() const {
  return GetWideText(cis::kDescriptorProduct, cis::kDescriptorProductChars);
}
std::string CisRecord::DescriptorSerial() const {
  return GetWideText(cis::kDescriptorSerial, cis::kDescriptorSerialChars);
}
// Replaces only the characters. The index, length and type bytes in front of them come from the
// template, so SetDescriptorBlock has to run first.
void CisRecord::SetDescriptorManufacturer(std::string_view text) {
  PutWideText(cis::kDescriptorManufacturer, cis::kDescriptorManufacturerChars, text);
}
void CisRecord::SetDescriptorProduct(std::string_view text) {
  PutWideText(cis::kDescriptorProduct, cis::kDescriptorProductChars, text);
}
void CisRecord::SetDescriptorSerial(std::string_view text) {
  PutWideText(cis::kDescriptorSerial, cis::kDescriptorSerialChars, text);
}

// ---------------------------------------------------------------- hint scramble

static_assert(cis::kHintScrambledSize == settings::kHintScramble32Size);

// Works in place; UnscrambleHint is its counterpart and takes the same full-size block.
void ScrambleHint(std::span<uint8_t, cis::kHintScrambledSize> bytes) { settings::ScrambleHint32(bytes); }
void UnscrambleHint(std::span<uint8_t, cis::kHintScrambledSize> bytes) { settings::UnscrambleHint32(bytes); }

// ---------------------------------------------------------------- descriptor templates

namespace {

// The built-in descriptor sets, one per size class, as the controller of chip codes 0x77 and
// 0x78 reads them: a three-byte header, the string descriptors (language, manufacturer,
// product, serial, each led by its index byte), then the product's identity data. Offsets are
// within the block.
namespace tpl {
constexpr size_t kHeader = 0;
constexpr uint8_t kHeaderMark0 = 0x5A;
constexpr uint8_t kHeaderMark1 = 0xA5;  // then the size class
constexpr size_t kLanguage = 3;
constexpr std::array<uint8_t, 4> kLanguageDescriptor = {0x04, 0x03, 0x09, 0x04};
constexpr uint8_t kStringType = 0x03;
struct StringSlot {
  uint8_t index;
  size_t chars;
};
constexpr StringSlot kManufacturer{1, cis::kDescriptorManufacturerChars};
constexpr StringSlot kProduct{2, cis::kDescriptorProductChars};
constexpr StringSlot kSerial{3, cis::kDescriptorSerialChars};
// Follows from the layout: the language descriptor starts at 3 and takes four bytes.
constexpr size_t kFirstString = 7;
constexpr std::string_view kManufacturerText = "FLASHCO";
constexpr std::string_view kProductText = "USB FLASH DISK";
constexpr std::string_view kSerialText = "00000000000000000000";
// Identity of this source tree's placeholder product line.
constexpr uint16_t kVendorId = 0xF0E4;
constexpr std::string_view kVendorName = "FLASHCO";
struct ClassValues {
  uint32_t lun0Sectors;
  uint16_t productId;
  std::string_view productName;
};
// Indexed by the result of DescriptorSizeClass, so the order of the rows must follow the classes.
constexpr std::array<ClassValues, kSizeClasses> kClasses = {{
    {0x0003E000, 0x0128, "FLASH DISK 128M"},
    {0x0007C000, 0x0256, "FLASH DISK 256M"},
    {0x000F8000, 0x0512, "FLASH DISK 512M"},
    {0x001F0000, 0x1024, "FLASH DISK 1G"},
}};
}  // namespace tpl

// Writes one descriptor and returns the offset behind it, so calls can be chained. For 20
// characters the length byte is 2 + 40 = 42, counting itself and the type but not the index byte
// in front, and the next descriptor starts 43 bytes on. More than 126 characters would not fit the
// length byte.
size_t PutStringDescriptor(std::array<uint8_t, cis::kDescriptorBlockSize>& block, size_t at,
                           const tpl::StringSlot& slot, std::string_view text) {
  block[at] = slot.index;
  block[at + 1] = static_cast<uint8_t>(2 + 2 * slot.chars);
  block[at + 2] = tpl::kStringType;
  for (size_t i = 0; i < slot.chars; ++i) {
    PutLe16(&block[at + 3 + 2 * i], static_cast<uint8_t>(i < text.size() ? text[i] : ' '));
  }
  return at + 3 + 2 * slot.chars;
}

void PutBlankPadded(std::array<uint8_t, cis::kDescriptorBlockSize>& block, size_t at, size_t width,
                    std::string_view text) {
  for (size_t i = 0; i < width; ++i) block[at + i] = static_cast<uint8_t>(i < text.size() ? text[i] : ' ');
}

}  // namespace

// Sorts a capacity into one of four classes: 264,191 sectors is still class 0 and 264,192 is class
// 1; 524,287 is class 1 and 524,288 is class 2; from 1,048,576 on it is class 3.
int DescriptorSizeClass(uint32_t capacitySectors) {
  if (capacitySectors <= kClass0Last) return 0;
  if (capacitySectors <= kClass1Last) return 1;
  if (capacitySectors < kClass2End) return 2;
  return 3;
}

std::array<uint8_t, cis::kDescriptorBlockSize> DescriptorTemplate(int sizeClass) {
  // Values outside 0-3 take the nearest class, which keeps the table access in range.
  sizeClass = std::clamp(sizeClass, 0, kSizeClasses - 1);
  const tpl::ClassValues& values = tpl::kClasses[static_cast<size_t>(sizeClass)];
  constexpr size_t base = cis::kDescriptorBlock;
  // Zeroed, so gaps between the strings and the identity fields go out as 0.
  std::array<uint8_t, cis::kDescriptorBlockSize> block{};
  block[tpl::kHeader] = tpl::kHeaderMark0;
  block[tpl::kHeader + 1] = tpl::kHeaderMark1;
  block[tpl::kHeader + 2] = static_cast<uint8_t>(sizeClass);
  std::copy(tpl::kLanguageDescriptor.begin(), tpl::kLanguageDescriptor.end(), block.begin() + tpl::kLanguage);
  // The order manufacturer, product, serial has to match the fixed offsets that the record's
  // wide-text setters use, as each string starts where the one before it ended.
  size_t at = PutStringDescriptor(block, tpl::kFirstString, tpl::kManufacturer, tpl::kManufacturerText);
  at = PutStringDescriptor(block, at, tpl::kProduct, tpl::kProductText);
  PutStringDescriptor(block, at, tpl::kSerial, tpl::kSerialText);
  // The cis offsets count from the start of the record, so the block's own start is subtracted to
  // get a position within it.
  PutBe32(&block[cis::kLun0Sectors - base], values.lun0Sectors);
  PutBe16(&block[cis::kDescriptorVendorId - base], tpl::kVendorId);
  PutBe16(&block[cis::kDescriptorProductId - base], values.productId);
  PutBlankPadded(block, cis::kDescriptorVendorName - base, cis::kDescriptorVendorNameSize, tpl::kVendorName);
  PutBlankPadded(block, cis::kDescriptorProductName - base, cis::kDescriptorProductNameSize, values.productName);
  return block;
}

// ---------------------------------------------------------------- settings

CisSettings MakeCisSettings(const settings::MpSettings& mp, const std::filesystem::path& programFolder) {
  // Copies what the CIS writers need out of the full settings. Any nonzero enable value counts as
  // on; texts are taken over uncut, and length limits are applied when they are stored.
  CisSettings s;
  s.stringDescriptors = mp.STRING_DESC_ENABLE != 0;
  s.hid = mp.HID_Enable != 0;
  s.ledPeriod = mp.LED_Period;
  s.ledDutyCycle = mp.LED_DutyCycle;
  s.customerString = mp.CustomerString;
  s.vendorId = mp.VID;
  s.productId = mp.PID;
  s.vendorName = mp.VENDOR_NAME;
  s.productName = mp.PRODUCT_NAME;
  s.iManufacturer = mp.iManufacturer;
  s.iProduct = mp.iProduct;
  s.productionPlace = mp.kvtxProductionPlace;
  s.cisFile = mp.CIS_File;
  s.programFolder = programFolder;
  return s;
}

// ---------------------------------------------------------------- the writers

namespace {

std::string ToolTag() {
  platform::LocalTime t = platform::GetClock().Now();
  std::string when = platform::TimestampText(t);
  return FormatText(kToolTagFormat, {settings::kToolVersion, when});
}

// Rounds up to the step: 250 MB in the fine range gives (250 + 127) / 128 = 2 steps, so 256; 1,900
// MB in the coarse range gives 2,048. An exact multiple stays as it is.
uint32_t SerialCapacityMB(uint32_t capacitySectors) {
  uint32_t mb = capacitySectors / kSectorsPerMB;
  uint32_t step = capacitySectors < kSerialFineRoundingEnd ? kSerialFineStepMB : kSerialCoarseStepMB;
  return (mb + step - 1) / step * step;
}

// The file's first 2,048 bytes; nullopt when it cannot be opened, `tooShort` when it holds fewer.
std::optional<CisRecord::Bytes> ReadCisFile(const std::filesystem::path& path, bool* tooShort) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  CisRecord::Bytes bytes{};
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A short read is flagged apart from a failed open, so the caller can log it. Bytes beyond the
  // record size are ignored.
  if (static_cast<size_t>(in.gcount()) < bytes.size()) {
    *tooShort = true;
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

// Works in layers, each overriding the one before: the template for the capacity, the ids and
// names from the settings, a fresh serial, and finally the CIS file if one is named. Problems with
// the file are not errors; the record then keeps the descriptors built here.
void WriteKvtx2Descriptors(CChipDrive& drive, CisRecord& record, const CisSettings& s) {
  const uint32_t capacity = static_cast<uint32_t>(drive.diskCapacitySectors);
  drive.Log("\tKVTX2 Disk=%d MB\r\n", static_cast<int>(capacity / kSectorsPerMB));
  record.SetDescriptorBlock(DescriptorTemplate(DescriptorSizeClass(capacity)));

  // An id of 0 means "not set" and leaves the template's id.
  if (s.vendorId != 0) record.SetDescriptorVendorId(s.vendorId);
  if (s.productId != 0) record.SetDescriptorProductId(s.productId);
  // The vendor and product names override as soon as they are not empty, even when blank, while
  // the manufacturer and product strings below must hold at least one character that is not a
  // blank.
  if (!s.vendorName.empty()) record.SetDescriptorVendorName(s.vendorName);
  if (!s.productName.empty()) record.SetDescriptorProductName(s.productName);
  if (Usable(s.iManufacturer)) record.SetDescriptorManufacturer(s.iManufacturer);
  if (Usable(s.iProduct)) record.SetDescriptorProduct(s.iProduct);

  platform::LocalTime today = platform::GetClock().Now();
  // Exactly one character goes into the serial; without a place it is a blank, so the length stays
  // the same.
  std::string place = s.productionPlace.empty() ? std::string(" ") : s.productionPlace.substr(0, 1);
  // A 250 MB disk with place "A" gets the date, six zeros and then A00256. It has no running
  // number, so disks of the same rounded capacity written on the same day share a serial.
  std::string serial =
      FormatText(kSerialFormat, {today.year, today.month, today.day, place, SerialCapacityMB(capacity)});
  record.SetDescriptorSerial(serial);

  if (s.cisFile.empty()) return;
  std::optional<std::filesystem::path> path = platform::PathInFolder(s.programFolder, s.cisFile);
  if (!path) return;
  bool tooShort = false;
  std::optional<CisRecord::Bytes> file = ReadCisFile(*path, &tooShort);
  // Has to come before the test of file, since a short file also returns no bytes and would
  // otherwise pass without a log line. A file that cannot be opened is skipped silently.
  if (tooShort) {
    drive.LogText(FormatText("\t### Err: KVTX2 CIS File[%s] is shorter than %d bytes, not used.\r\n",
                             {s.cisFile, kCisRecordSize}));
    return;
  }
  if (!file) return;
  drive.LogText(FormatText("\tKVTX2 CIS File[%s] update all\r\n", {s.cisFile}));
  // Replaces the signature, geometry, tool tag and serial as well, not just the descriptors.
  // Nothing in the file is merged with the values set before.
  record = CisRecord(*file);
}

// Returns 1 when the record was accepted and 0 otherwise, with resultCode set only in the second
// case. The drive's geometry, capacity and backup address must be known before the call, as they
// are copied straight into the record.
int WriteCis(CChipDrive& drive, const CisSettings& s, const ExtraReservedBlocks& extraReserved) {
  drive.Log("\tWrite CIS data.\r\n");
  const settings::PreFormatOptions& pf = drive.settings.preFormat;
  CisRecord record;
  record.SetSignature();
  record.SetStringDescriptorFlag(s.stringDescriptors);
  record.SetHidFlag(s.hid);
  record.SetCapacitySectors(static_cast<uint32_t>(drive.diskCapacitySectors));
  // Only bit 0 of ID21 counts, and highPower only when it equals the mark value; other nonzero
  // values leave the flag off.
  record.SetId21Flag((pf.ID21 & 1) != 0);
  record.SetHighPowerFlag(pf.highPower == settings::kHighPowerMark);
  record.SetLed(s.ledPeriod, s.ledDutyCycle);
  // A missing backup block is stored as address 0, not as the internal kNoAddress marker.
  record.SetBackupAddress(drive.backupBlockAddress == kNoAddress ? 0 : static_cast<uint32_t>(drive.backupBlockAddress));
  // Chip codes 0x83 and 0x87 get the list of extra reserved blocks and no size tag. The others get
  // the size tag, and extraReserved goes unused for them.
  if (drive.chipCode == kChipExtraReservedA || drive.chipCode == kChipExtraReservedB) {
    record.SetExtraReserved(extraReserved);
  } else {
    record.SetSizeTag(drive.totalBlocks, drive.pagesPerBlock);
  }
  CisGeometry g;
  g.totalBlocks = drive.totalBlocks;
  g.bootBlock = drive.bootBlock;
  g.secondSystemBlock = drive.secondSystemBlock;
  g.pagesPerBlock = drive.pagesPerBlock;
  g.sectorsPerPage = static_cast<uint16_t>(drive.sectorsPerPage);
  record.SetGeometry(g);

  // Cut here as well as in SetCustomerString, so the log line shows exactly what is stored.
  std::string customer = s.customerString.substr(0, cis::kCustomerStringSize);
  if (!customer.empty()) {
    record.SetCustomerString(customer);
    drive.LogText(FormatText("\tCustomerString=%s installed.\r\n", {customer}));
  }
  record.SetToolTag(ToolTag());

  if (drive.chipCode == kChipDescriptorA || drive.chipCode == kChipDescriptorB) {
    WriteKvtx2Descriptors(drive, record, s);
  }

  // Judged by the result of the command; the record is not read back here. For the chip codes
  // below 0x90 this sends it twice.
  if (!drive.WriteCisRecord(record.bytes().data())) {
    drive.Log("\t### Err: CIS write failed.\r\n");
    drive.resultCode = kCisWriteFailedCode;
    return 0;
  }
  return 1;
}

}  // namespace zql::drive
