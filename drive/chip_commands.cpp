// The controller command set: one wrapper per command, each building its command block field by
// field and sending it once. No wrapper retries, logs or sets a result code, except where the
// command's own rule says so (erase under the strict write check, the write-back read of
// WriteFlashSectors, the secure CIS signature).
#include "drive/chip_commands.h"

#include "drive/inquiry_identity.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "drive/drive_objects.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace zql::drive {

namespace {

// Goes in byte 0 of the controller's own commands, with the sub-command in byte 1. The codes in
// namespace op take byte 0 themselves instead of following an FF.
constexpr uint8_t kVendor = 0xFF;

// Sub-commands in byte 1 of a vendor command.
namespace sub {
constexpr uint8_t kStatusByte = 0x01;
constexpr uint8_t kChipInfo = 0x02;
constexpr uint8_t kFlash = 0x03;
constexpr uint8_t kWriteStatus = 0x04;
constexpr uint8_t kRomPage = 0x06;
constexpr uint8_t kPortLed = 0x08;
constexpr uint8_t kWriteSectors = 0x09;
constexpr uint8_t kReadSectors = 0x0A;
constexpr uint8_t kTotalSectors = 0x0C;
constexpr uint8_t kLunMode = 0x0E;
constexpr uint8_t kReadRam = 0x11;
constexpr uint8_t kWriteRam = 0x12;
constexpr uint8_t kDeviceStatus = 0x13;
constexpr uint8_t kPortStatus = 0x14;
constexpr uint8_t kPasswordTip = 0x1A;
constexpr uint8_t kPasswordTipAlt = 0x25;
constexpr uint8_t kReadCis = 0x1B;
constexpr uint8_t kWriteCis = 0x1C;
constexpr uint8_t kReset = 0x1D;
constexpr uint8_t kAccessMode = 0x1F;
constexpr uint8_t kReadSectors8 = 0x23;
constexpr uint8_t kPasswordBlock = 0x31;
constexpr uint8_t kLunEncryption = 0x33;
constexpr uint8_t kTesterInfo = 0x81;
constexpr uint8_t kSecurePacket = 0xA0;
constexpr uint8_t kUartTimer = 0xAF;
}  // namespace sub

// Flash operations in byte 2 of FF 03.
namespace flashop {
// The Raw and Alt codes differ from their partners in this byte alone: the wrappers choose between
// the two by a bool parameter and send the same addresses and transfer length either way.
constexpr uint8_t kReadHalf = 0x61;
constexpr uint8_t kReadHalfRaw = 0x74;
constexpr uint8_t kWritePage = 0x62;
constexpr uint8_t kWritePageAlt = 0x63;
constexpr uint8_t kErase = 0x66;
constexpr uint8_t kIdBlock = 0x68;
constexpr uint8_t kExtendedId = 0x7A;
constexpr uint8_t kFeature = 0x7B;
constexpr uint8_t kStatusList = 0x7C;
constexpr uint8_t kWriteHalf = 0x80;
constexpr uint8_t kWriteHalfAlt = 0x81;
constexpr uint8_t kReadPair = 0xD0;
constexpr uint8_t kReadPairRaw = 0xD1;
constexpr uint8_t kWritePair = 0xD2;
constexpr uint8_t kWritePairRaw = 0xD3;
constexpr uint8_t kErasePair = 0xD4;
constexpr uint8_t kSensorKit = 0xE1;
// Byte 3 of the page and block commands.
constexpr uint8_t kOne = 0x01;
}  // namespace flashop

// Standard and older operation codes.
namespace op {
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kModeSense6 = 0x1A;
constexpr uint8_t kBankCount = 0xC2;
constexpr uint8_t kCisPageAddress = 0xC3;
constexpr uint8_t kVendorC4 = 0xC4;
constexpr uint8_t kReadPage528 = 0xE8;
constexpr uint8_t kVendorFd = 0xFD;
constexpr uint8_t kWriteStatusOld = 0xFE;
}  // namespace op

constexpr uint32_t kStatusByteLength = 1;
constexpr uint8_t kOptionByteSelect = 0x01;   // FF 01 01
constexpr uint8_t kPasswordBlockMark = 0xFF;  // FF 31 FF
constexpr uint8_t kWriteProtectBit = 0x08;
constexpr uint8_t kDeviceModeBits = 0x03;
constexpr uint8_t kFirstFf04Chip = 0x30;
constexpr uint8_t kModeSenseAllPages = 0x3F;
constexpr uint32_t kModeSenseLength = 8;
constexpr size_t kModeSenseFlagsByte = 2;
constexpr uint8_t kModeSenseWriteProtect = 0x80;
// The count travels in one byte, so 256 is the largest it can express, and only because 0 stands
// for it on the wire.
constexpr uint32_t kMaxStatusListBlocks = 256;
constexpr uint8_t kSectorsOf8 = 8;
constexpr uint16_t kHighRamWindow = 0x1000;
constexpr uint8_t kFirstSingleCisWrite = 0x90;
constexpr uint8_t kDoubleSecureCisChip = 0x61;
constexpr uint32_t kResetWaitMs = 200;
constexpr uint8_t kFirstLunEncryptionChip = 0x90;
constexpr uint8_t kLastLunEncryptionChip = 0x9F;
constexpr uint8_t kKeyedChipA = 0x92;
constexpr uint8_t kKeyedChipB = 0x93;
constexpr uint8_t kAltTipChipA = 0x25;
constexpr uint8_t kAltTipChipB = 0x26;
constexpr size_t kPasswordTipFlagByte = 8;
constexpr double kUartClock = 468432.22;
constexpr uint8_t kFd3fByte1 = 0x3F;
constexpr uint8_t kFd3fByte2 = 0xFF;
constexpr uint8_t kFd3fByte11 = 0x16;
constexpr uint32_t kCisPageAddressLength = 4;
constexpr uint8_t kPage528Marker = 0x01;
constexpr uint32_t kInquiryTagOffset = 36;
// Fixed-format sense data up to and with the additional sense code qualifier (byte 13).
constexpr uint32_t kSenseCodesEnd = 14;
constexpr uint32_t kInquiryVendorOffset = 8;
constexpr size_t kInquiryVendorLength = 8;
constexpr uint8_t kChipCodeRenamed = 0x72;
constexpr uint8_t kChipCodeLater = 0x77;
constexpr std::string_view kCisSignature = "USBC";
constexpr int kPartitionCisUnreadable = 30;

// Starts from an all-zero block, so the builders and wrappers set just the bytes they need and
// every other byte goes out as 0. ReadRomPage relies on this for byte 2, which it leaves alone.
Cdb12 Vendor(uint8_t subCommand) {
  Cdb12 cdb{};
  cdb[0] = kVendor;
  cdb[1] = subCommand;
  return cdb;
}

// FF 03 <operation> 01 with a 24-bit flash address in bytes 4-6.
Cdb12 PageCommand(uint8_t operation, uint32_t address) {
  Cdb12 cdb = Vendor(sub::kFlash);
  cdb[2] = operation;
  cdb[3] = flashop::kOne;
  PutLe24(cdb.data() + 4, address);
  return cdb;
}

// FF 03 <operation> 01 with a 32-bit flash address in bytes 4-7 (and a second in 8-11).
Cdb12 BlockCommand(uint8_t operation, uint32_t address) {
  Cdb12 cdb = Vendor(sub::kFlash);
  cdb[2] = operation;
  cdb[3] = flashop::kOne;
  PutLe32(cdb.data() + 4, address);
  return cdb;
}

// The second address takes bytes 8-11, the last of the 12-byte block, so a pair command has no
// room for further parameters.
Cdb12 PairCommand(uint8_t operation, uint32_t addressA, uint32_t addressB) {
  Cdb12 cdb = BlockCommand(operation, addressA);
  PutLe32(cdb.data() + 8, addressB);
  return cdb;
}

// FF 09 / FF 0A / FF 23: flag in 2, sector count in 3, address in 4-7.
Cdb12 SectorCommand(uint8_t subCommand, uint8_t flag, uint8_t count, uint32_t address) {
  Cdb12 cdb = Vendor(subCommand);
  cdb[2] = flag;
  cdb[3] = count;
  PutLe32(cdb.data() + 4, address);
  return cdb;
}

// Byte 2 is 1 from address 0x1000 up, yet bytes 3-4 still carry the whole address and not an
// offset into the upper window. Address 0x1200 gives 01 00 12 in bytes 2-4, and 0x0200 gives 00 00
// 02.
Cdb12 RamCommand(uint8_t subCommand, uint16_t address) {
  Cdb12 cdb = Vendor(subCommand);
  cdb[2] = address >= kHighRamWindow ? 1 : 0;
  PutLe16(cdb.data() + 3, address);
  return cdb;
}

// The transfer length in bytes, one spare sector added per four data sectors. The division drops
// the remainder: 10 sectors travel as 10 + 2 = 12, or 6,144 bytes, and 3 sectors travel without
// spare. Buffers passed to WriteFlashSectors and ReadFlashSectors must have this size, not just
// the size of the data.
uint32_t SectorsWithSpare(uint32_t count) { return (count + count / 4) * kFlashSectorBytes; }

// A sector transfer carries, for every 4 sectors (one 2 KB page), their data and then a 512-byte
// spare area; sectors past the last whole page carry data only. Only the data bytes are compared.
constexpr uint32_t kSectorsPerTransferSlot = 4;
// Walks both buffers in steps of 2,560 bytes and compares the first 2,048 of each, skipping the
// spare, then compares the leftover sectors. For 10 sectors it checks bytes 0-2,047 and
// 2,560-4,607, then the last 1,024 bytes from 5,120, which ends exactly at the 6,144 bytes
// SectorsWithSpare gives.
bool SectorDataMatches(const uint8_t* readBack, const uint8_t* written, uint32_t count) {
  const uint32_t slotData = kSectorsPerTransferSlot * kFlashSectorBytes;
  const uint32_t slotBytes = slotData + kFlashSectorBytes;
  uint32_t slots = count / kSectorsPerTransferSlot;
  for (uint32_t s = 0; s < slots; ++s) {
    if (std::memcmp(readBack + s * slotBytes, written + s * slotBytes, slotData) != 0) return false;
  }
  // These sectors lie straight behind the last spare area, so they start at a whole number of
  // slots.
  uint32_t rest = (count % kSectorsPerTransferSlot) * kFlashSectorBytes;
  return std::memcmp(readBack + slots * slotBytes, written + slots * slotBytes, rest) == 0;
}

// The sender only reads the buffer of a data-out command.
int SendOut(DiskLink disk, const Cdb12& cdb, const void* data, uint32_t length) {
  return disk.Send(cdb, const_cast<void*>(data), length, kDirOut);
}

int ReadStatusByte(DiskLink disk, uint8_t* value) {
  return disk.Send(Vendor(sub::kStatusByte), value, kStatusByteLength, kDirIn);
}

// The FF 04 form of the status write. WriteStatusByteOld carries the value in the same byte 2
// under operation code FE; WriteOptionByte picks between the two by chip code.
int WriteStatusByte(DiskLink disk, uint8_t value) {
  Cdb12 cdb = Vendor(sub::kWriteStatus);
  cdb[2] = value;
  return disk.Send(cdb, nullptr, 0, kDirNone);
}

int WriteStatusByteOld(DiskLink disk, uint8_t value) {
  Cdb12 cdb{};
  cdb[0] = op::kWriteStatusOld;
  cdb[2] = value;
  return disk.Send(cdb, nullptr, 0, kDirNone);
}

// Shared by ResetDevice and CChipDrive::ResetController, so neither can return before the wait is
// over. The result is that of the send alone and does not tell whether the controller came back.
int ResetAndWait(DiskLink disk) {
  int ok = disk.Send(Vendor(sub::kReset), nullptr, 0, kDirNone);
  platform::GetClock().SleepMs(kResetWaitMs);
  return ok;
}

// Tells whether a controller reporting chip code 0x72 is to be treated as 0x77. One match is
// enough, tried in this order: the tag at offset 36, the built-in family vendor name, then the
// vendor name from the settings. The caller must pass a reply of at least 16 bytes; ReadInquiry
// guarantees 36 for the length used here.
bool IsLaterController(const uint8_t* inquiry, uint32_t received, std::string_view vendorSetting) {
  // A reply without the tag's bytes names the controller by its vendor field alone.
  if (received >= kInquiryTagOffset + kLaterControllerTag.size() &&
      std::memcmp(inquiry + kInquiryTagOffset, kLaterControllerTag.data(), kLaterControllerTag.size()) == 0) {
    return true;
  }
  const uint8_t* vendor = inquiry + kInquiryVendorOffset;
  // Compares a fixed eight bytes, so kFamilyVendor must be at least eight characters long, blanks
  // included.
  if (std::memcmp(vendor, kFamilyVendor.data(), kInquiryVendorLength) == 0) return true;
  // The setting's field is 8 bytes; an unset one is all zero.
  uint8_t configured[kInquiryVendorLength] = {};
  // Copies at most eight characters: a longer setting is compared by its first eight.
  std::memcpy(configured, vendorSetting.data(), std::min(vendorSetting.size(), kInquiryVendorLength));
  return std::memcmp(vendor, configured, kInquiryVendorLength) == 0;
}

}  // namespace

// ---------------------------------------------------------------- disk level

int ReadOptionByte(DiskLink disk, uint8_t* value) {
  // The same sub-command as the status byte read; byte 2 set to 1 makes it address the option
  // byte.
  Cdb12 cdb = Vendor(sub::kStatusByte);
  cdb[2] = kOptionByteSelect;
  return disk.Send(cdb, value, kStatusByteLength, kDirIn);
}

// Chip code 0x30 already takes the newer form; 0x2F is the last to get FE. A chip code of 0, which
// the chip code readers return on failure, therefore also selects FE.
int WriteOptionByte(DiskLink disk, uint8_t chipCode, uint8_t value) {
  return chipCode >= kFirstFf04Chip ? WriteStatusByte(disk, value) : WriteStatusByteOld(disk, value);
}

// Keeps the other status bits by reading before writing: a status of 0x40 goes back as 0x43. It
// sends the FE form whatever the chip, unlike WriteOptionByte.
int RestoreDeviceMode(DiskLink disk) {
  uint8_t status = 0;
  // Without the current value the other bits would be lost, so nothing is written when the read
  // fails.
  if (!ReadStatusByte(disk, &status)) return 0;
  return WriteStatusByteOld(disk, static_cast<uint8_t>(status | kDeviceModeBits));
}

// The answer comes from bit 7 of byte 2 in the mode parameter header. A reply of three bytes is
// enough; with two or fewer that byte has not arrived and the result is 0, so 0 can mean "unknown"
// as well as "writable".
int ReadWriteProtectBit(DiskLink disk) {
  Cdb12 cdb{};
  cdb[0] = op::kModeSense6;
  cdb[2] = kModeSenseAllPages;
  cdb[4] = kModeSenseLength;
  uint8_t reply[kModeSenseLength] = {};
  uint32_t received = 0;
  // Many sticks send the 4-byte header alone: the flags byte is in it.
  if (!disk.Receive(cdb, reply, kModeSenseLength, received) || received <= kModeSenseFlagsByte) return 0;
  return (reply[kModeSenseFlagsByte] & kModeSenseWriteProtect) ? 1 : 0;
}

int ReadDeviceStatusByte(DiskLink disk, uint8_t* value) {
  return disk.Send(Vendor(sub::kDeviceStatus), value, kStatusByteLength, kDirIn);
}

// Longer requests are refused before anything is sent. The length is not checked against the
// buffer, which must hold all of it.
int GetDeviceInfo(DiskLink disk, uint8_t* buffer, uint32_t length) {
  if (length > kChipInfoMax) return 0;
  return disk.Send(Vendor(sub::kChipInfo), buffer, length, kDirIn);
}

// Gives byte 0 as the controller reports it. Code 0x72 stays 0x72 here; CVKDrive::ReadChipCode is
// the one that looks at the INQUIRY data and may turn it into 0x77.
uint8_t ReadHandleChipCode(DiskLink disk) {
  uint8_t info[kChipInfoMax] = {};
  if (!GetDeviceInfo(disk, info, kChipInfoMax)) return 0;
  return info[0];
}

int ReadTesterInfo(DiskLink disk, uint8_t* buffer4) {
  return disk.Send(Vendor(sub::kTesterInfo), buffer4, kTesterInfoLength, kDirIn);
}

uint8_t ReadSensorKitId(DiskLink disk) {
  Cdb12 cdb = Vendor(sub::kFlash);
  cdb[2] = flashop::kSensorKit;
  uint8_t b = 0;
  if (!disk.Send(cdb, &b, 1, kDirIn)) return kSensorKitNone;
  // Takes bits 2-3 of the reply and inverts them: 0x00 gives id 3, 0x04 gives 1 ^ 3 = 2, and 0x0C
  // gives 0. The result cannot exceed 3, so it never collides with kSensorKitNone.
  return static_cast<uint8_t>(((b >> 2) & 3) ^ 3);
}

int ReadInquiry(DiskLink disk, uint8_t* buffer, uint32_t length, uint32_t* received) {
  Cdb12 cdb{};
  cdb[0] = op::kInquiry;
  // The allocation length is one byte, so length must not exceed 255.
  cdb[4] = static_cast<uint8_t>(length);
  uint32_t came = 0;
  if (!disk.Receive(cdb, buffer, length, came)) return 0;
  // Set before the length check, so a caller learns how many bytes came even when the reply is too
  // short and 0 is returned. It stays untouched when the transfer itself fails.
  if (received != nullptr) *received = came;
  // Every device sends the standard data; the bytes past it are the device's own choice.
  return came >= std::min(length, kInquiryStandardLength) ? 1 : 0;
}

// Passes from 14 bytes up, the point where byte 13 has arrived. A reply of 14 to 17 bytes is
// accepted, so the last bytes of the 18 may not come from the device.
int RequestSense(DiskLink disk, uint8_t* buffer18) {
  Cdb12 cdb{};
  cdb[0] = op::kRequestSense;
  cdb[4] = kSenseLength;
  uint32_t received = 0;
  if (!disk.Receive(cdb, buffer18, kSenseLength, received)) return 0;
  // Shorter than the additional sense code and its qualifier, the reply says nothing usable.
  return received >= std::min(kSenseLength, kSenseCodesEnd) ? 1 : 0;
}

int SendVendorFd3f(DiskLink disk) {
  Cdb12 cdb{};
  cdb[0] = op::kVendorFd;
  cdb[1] = kFd3fByte1;
  cdb[2] = kFd3fByte2;
  cdb[11] = kFd3fByte11;
  return disk.Send(cdb, nullptr, 0, kDirNone);
}

int ReadFlashIdBlockRaw(DiskLink disk, uint8_t* buffer512) {
  // Bytes the command does not fill then read 0xFF instead of whatever the caller's buffer held
  // before.
  std::memset(buffer512, 0xFF, kVendorBlockSize);
  Cdb12 cdb = Vendor(sub::kFlash);
  cdb[2] = flashop::kIdBlock;
  return disk.Send(cdb, buffer512, kVendorBlockSize, kDirIn);
}

int SetPortLed(DiskLink disk, uint8_t first, uint8_t second) {
  Cdb12 cdb = Vendor(sub::kPortLed);
  cdb[2] = first;
  cdb[3] = second;
  return disk.Send(cdb, nullptr, 0, kDirNone);
}

int SendPortStatus(DiskLink disk, uint8_t status) {
  Cdb12 cdb = Vendor(sub::kPortStatus);
  cdb[2] = status;
  return disk.Send(cdb, nullptr, 0, kDirNone);
}

// The count goes out little-endian in bytes 2-5: 0x001F0000 is sent as 00 00 1F 00. SetLunMode
// places its value the same way.
int SetTotalSectors(DiskLink disk, uint32_t sectors) {
  Cdb12 cdb = Vendor(sub::kTotalSectors);
  PutLe32(cdb.data() + 2, sectors);
  return disk.Send(cdb, nullptr, 0, kDirNone);
}

int SetLunMode(DiskLink disk, uint32_t mode) {
  Cdb12 cdb = Vendor(sub::kLunMode);
  PutLe32(cdb.data() + 2, mode);
  return disk.Send(cdb, nullptr, 0, kDirNone);
}

// Both sub-commands carry the same block and the same flag of 1 in byte 8; the chip code changes
// byte 1 alone.
int SendPasswordTipBlock(DiskLink disk, uint8_t chipCode, const uint8_t* block512) {
  bool alternate = chipCode == kAltTipChipA || chipCode == kAltTipChipB;
  Cdb12 cdb = Vendor(alternate ? sub::kPasswordTipAlt : sub::kPasswordTip);
  cdb[kPasswordTipFlagByte] = 1;
  return SendOut(disk, cdb, block512, kVendorBlockSize);
}

int WritePasswordBlockCmd(DiskLink disk, uint16_t value, const uint8_t* block512) {
  Cdb12 cdb = Vendor(sub::kPasswordBlock);
  cdb[2] = kPasswordBlockMark;
  PutLe16(cdb.data() + 3, value);
  return SendOut(disk, cdb, block512, kVendorBlockSize);
}

// A return of 1 can also mean that the chip code was outside the range and no command went out.
// key32 is read for chip codes 0x92 and 0x93 only; for the others in the range the command has no
// data phase.
int SetLunEncryption(DiskLink disk, uint8_t chipCode, uint8_t flag, uint8_t lun, uint8_t keySizeCode,
                     const uint8_t* key32) {
  if (chipCode < kFirstLunEncryptionChip || chipCode > kLastLunEncryptionChip) return 1;
  Cdb12 cdb = Vendor(sub::kLunEncryption);
  cdb[2] = flag;
  cdb[3] = lun;
  cdb[4] = keySizeCode;
  if (chipCode == kKeyedChipA || chipCode == kKeyedChipB) return SendOut(disk, cdb, key32, kLunKeySize);
  return disk.Send(cdb, nullptr, 0, kDirNone);
}

int SendSecurePacket(DiskLink disk, const uint8_t* packet512) {
  return SendOut(disk, Vendor(sub::kSecurePacket), packet512, kVendorBlockSize);
}

// Computes 256 - clock / rate, rounded to the nearest integer. At 115,200 baud the quotient is
// 4.07, so 251.93 rounds to 252 (0xFC); at 9,600 it is 48.80, which gives 207 (0xCF).
uint8_t UartTimerValue(uint32_t baudRate) {
  if (baudRate == 0) return 0;
  long value = std::lround(256.0 - kUartClock / static_cast<double>(baudRate));
  return static_cast<uint8_t>(static_cast<unsigned long>(value) & 0xFF);
}

int SetUartTimer(DiskLink disk, uint32_t baudRate) {
  // UartTimerValue also returns 0 for rate 0, but a 0 in byte 2 would be a real setting for the
  // controller, so the command is held back here.
  if (baudRate == 0) return 0;
  Cdb12 cdb = Vendor(sub::kUartTimer);
  cdb[2] = UartTimerValue(baudRate);
  return disk.Send(cdb, nullptr, 0, kDirNone);
}

int ResetDevice(DiskLink disk) { return ResetAndWait(disk); }

// A device that answers 0 and a failed command look the same to the caller.
uint8_t ReadFlashBankCount(DiskLink disk) {
  Cdb12 cdb{};
  cdb[0] = op::kBankCount;
  uint8_t count = 0;
  if (!disk.Send(cdb, &count, 1, kDirIn)) return 0;
  return count;
}

int ReadCisPageAddress(DiskLink disk, uint32_t* address) {
  Cdb12 cdb{};
  cdb[0] = op::kCisPageAddress;
  uint8_t reply[kCisPageAddressLength] = {};
  if (!disk.Send(cdb, reply, kCisPageAddressLength, kDirIn)) return 0;
  // address may be null when just the success of the command matters. On failure the caller's
  // value is left as it was.
  if (address) *address = GetLe32(reply);
  return 1;
}

int SendVendorC4(DiskLink disk) {
  Cdb12 cdb{};
  cdb[0] = op::kVendorC4;
  return disk.Send(cdb, nullptr, 0, kDirNone);
}

// The page address is 24 bits, little-endian in bytes 2-4, between the two marker bytes 1 and 5.
// The upper 8 bits of pageAddress are not sent.
int ReadPage528(DiskLink disk, uint32_t pageAddress, uint8_t* buffer528) {
  Cdb12 cdb{};
  cdb[0] = op::kReadPage528;
  cdb[1] = kPage528Marker;
  PutLe24(cdb.data() + 2, pageAddress);
  cdb[5] = kPage528Marker;
  return disk.Send(cdb, buffer528, kPage528Length, kDirIn);
}

// ---------------------------------------------------------------- CVKDrive

int CVKDrive::ReadChipInfo(uint8_t* buffer, uint32_t length) {
  if (length > kChipInfoMax) return 0;
  return SendCommand(Vendor(sub::kChipInfo), buffer, length, kDirIn);
}

// Code 0x72 is not conclusive, so it costs a second command: INQUIRY decides whether the
// controller counts as 0x77. If that read fails, 0x72 stands. Other codes return at once, and 0
// means the chip information could not be read.
uint8_t CVKDrive::ReadChipCode() {
  uint8_t info[kChipInfoMax] = {};
  if (!ReadChipInfo(info, kChipInfoMax)) return 0;
  uint8_t code = info[0];
  if (code != kChipCodeRenamed) return code;
  uint8_t inquiry[kInquiryLength] = {};
  uint32_t received = 0;
  if (ReadInquiry(disk, inquiry, kInquiryLength, &received) && IsLaterController(inquiry, received, settings.vendorName)) {
    return kChipCodeLater;
  }
  return code;
}

// Treats a record without the signature like a failed read: both give 0 and leave 30 in
// partitionResult. Success does not reset an earlier partitionResult. CChipDrive::ReadCisRecord
// sends the same command without this check.
int CVKDrive::ReadSecureCis(uint8_t* record) {
  bool ok = SendCommand(Vendor(sub::kReadCis), record, kCisRecordSize, kDirIn) &&
            std::memcmp(record, kCisSignature.data(), kCisSignature.size()) == 0;
  if (!ok) partitionResult = kPartitionCisUnreadable;
  return ok ? 1 : 0;
}

int CVKDrive::WriteSecureCis(const uint8_t* record) {
  int ok = SendOut(disk, Vendor(sub::kWriteCis), record, kCisRecordSize);
  // Chip code 0x61 gets the identical record a second time, and the result of that second send is
  // the one returned.
  if (chipCode == kDoubleSecureCisChip) ok = SendOut(disk, Vendor(sub::kWriteCis), record, kCisRecordSize);
  return ok;
}

// ---------------------------------------------------------------- CChipDrive

int CChipDrive::CheckWriteProtect() {
  uint8_t status = 0;
  if (!ReadStatusByte(disk, &status)) return ReadWriteProtectBit(disk);
  if (!(status & kWriteProtectBit)) return 0;
  // A latched bit clears on write-back; the switch holds it.
  WriteStatusByte(disk, static_cast<uint8_t>(status & ~kWriteProtectBit));
  ReadStatusByte(disk, &status);
  return (status & kWriteProtectBit) ? 1 : 0;
}

// corrected selects operation 61 and its absence 74. As with every page command built by
// PageCommand, just the low 24 bits of the address are sent.
int CChipDrive::ReadPageHalf(uint32_t address, uint8_t* buffer1024, bool corrected) {
  return SendCommand(PageCommand(corrected ? flashop::kReadHalf : flashop::kReadHalfRaw, address), buffer1024,
                     kHalfPageBytes, kDirIn);
}

int CChipDrive::WritePage(uint32_t address, const uint8_t* pageWithSpare, bool alternate) {
  return SendOut(disk, PageCommand(alternate ? flashop::kWritePageAlt : flashop::kWritePage, address),
                 pageWithSpare, kPageWithSpareBytes);
}

int CChipDrive::EraseBlock(uint32_t address) {
  int ok = SendCommand(BlockCommand(flashop::kErase, address), nullptr, 0, kDirNone);
  // Without the strict check a failed erase is reported as success, so callers cannot learn from
  // the result that the block was not erased.
  return strictWriteCheck ? ok : 1;
}

int CChipDrive::ReadExtendedFlashId(uint8_t* buffer512) {
  Cdb12 cdb = Vendor(sub::kFlash);
  cdb[2] = flashop::kExtendedId;
  return SendCommand(cdb, buffer512, kVendorBlockSize, kDirIn);
}

int CChipDrive::SetFlashFeature(uint8_t on) {
  Cdb12 cdb = Vendor(sub::kFlash);
  cdb[2] = flashop::kFeature;
  cdb[3] = on;
  return SendCommand(cdb, nullptr, 0, kDirNone);
}

int CChipDrive::ReadBlockStatusList(uint16_t firstBlock, uint32_t count, uint8_t mode, uint8_t* buffer512) {
  // A count of 0 must be stopped here, since in byte 5 it would ask for 256 blocks.
  if (count == 0 || count > kMaxStatusListBlocks) return 0;
  Cdb12 cdb = Vendor(sub::kFlash);
  cdb[2] = flashop::kStatusList;
  PutLe16(cdb.data() + 3, firstBlock);
  cdb[5] = static_cast<uint8_t>(count);  // 256 goes out as 0
  cdb[6] = mode;
  return SendCommand(cdb, buffer512, kVendorBlockSize, kDirIn);
}

int CChipDrive::WriteHalfPage(uint32_t address, const uint8_t* buffer1024, bool alternate) {
  return SendOut(disk, PageCommand(alternate ? flashop::kWriteHalfAlt : flashop::kWriteHalf, address),
                 buffer1024, kHalfPageBytes);
}

int CChipDrive::ReadPagePair(uint32_t addressA, uint32_t addressB, uint8_t* buffer4608, bool corrected) {
  return SendCommand(PairCommand(corrected ? flashop::kReadPair : flashop::kReadPairRaw, addressA, addressB),
                     buffer4608, kPagePairBytes, kDirIn);
}

int CChipDrive::WritePagePair(uint32_t addressA, uint32_t addressB, const uint8_t* buffer4608, bool corrected) {
  return SendOut(disk,
                 PairCommand(corrected ? flashop::kWritePair : flashop::kWritePairRaw, addressA, addressB),
                 buffer4608, kPagePairBytes);
}

int CChipDrive::EraseBlockPair(uint32_t addressA, uint32_t addressB) {
  return SendCommand(PairCommand(flashop::kErasePair, addressA, addressB), nullptr, 0, kDirNone);
}

int CChipDrive::ReadRomPage(uint8_t page, uint8_t* buffer512) {
  Cdb12 cdb = Vendor(sub::kRomPage);
  cdb[3] = page;
  return SendCommand(cdb, buffer512, kVendorBlockSize, kDirIn);
}

// Writes, reads the same sectors back and compares the data, so 1 means verified. Without the
// strict check a refused write is not final: the sectors may still hold the wanted data, and the
// comparison decides. data must include the spare areas, SectorsWithSpare(count) bytes in all.
int CChipDrive::WriteFlashSectors(uint32_t address, uint8_t count, const uint8_t* data, uint8_t flag, bool* refused) {
  const uint32_t length = SectorsWithSpare(count);
  int written = SendOut(disk, SectorCommand(sub::kWriteSectors, flag, count, address), data, length);
  // Set before any return, so the caller can tell a refused command from a failed read-back or a
  // mismatch, which also give 0.
  if (refused) *refused = !written;
  if (strictWriteCheck && !written) return 0;
  std::vector<uint8_t> readBack;
  try {
    readBack.resize(length);
  } catch (const std::bad_alloc&) {
    return 0;  // nothing was verified
  }
  // Reads with flag 1, whatever flag the write used.
  if (!ReadFlashSectors(address, count, readBack.data(), 1)) {
    // Raised only when the write was accepted, so it marks a failing read and not the after-effect
    // of a refused write. It is not cleared here.
    if (written) readBackFailed = true;
    return 0;
  }
  return SectorDataMatches(readBack.data(), data, count) ? 1 : 0;
}

int CChipDrive::ReadFlashSectors(uint32_t address, uint8_t count, uint8_t* buffer, uint8_t flag) {
  return SendCommand(SectorCommand(sub::kReadSectors, flag, count, address), buffer, SectorsWithSpare(count),
                     kDirIn);
}

int CChipDrive::ReadFlashSectors8(uint32_t address, uint8_t* buffer4608, uint8_t flag) {
  // The length is kPagePairBytes and not SectorsWithSpare(8), which would be 10 * 512 = 5,120
  // bytes.
  return SendCommand(SectorCommand(sub::kReadSectors8, flag, kSectorsOf8, address), buffer4608, kPagePairBytes,
                     kDirIn);
}

int CChipDrive::ReadControllerRam(uint16_t address, uint8_t* buffer512) {
  return SendCommand(RamCommand(sub::kReadRam, address), buffer512, kVendorBlockSize, kDirIn);
}

int CChipDrive::WriteControllerRam(uint16_t address, const uint8_t* buffer512) {
  return SendOut(disk, RamCommand(sub::kWriteRam, address), buffer512, kVendorBlockSize);
}

int CChipDrive::ReadCisRecord(uint8_t* record) {
  return SendCommand(Vendor(sub::kReadCis), record, kCisRecordSize, kDirIn);
}

int CChipDrive::WriteCisRecord(const uint8_t* record) {
  int ok = SendOut(disk, Vendor(sub::kWriteCis), record, kCisRecordSize);
  // Chip codes below 0x90 get the same record twice and the second send gives the result; from
  // 0x90 on, one send is enough.
  if (chipCode < kFirstSingleCisWrite) ok = SendOut(disk, Vendor(sub::kWriteCis), record, kCisRecordSize);
  return ok;
}

int CChipDrive::ResetController() { return ResetAndWait(disk); }

int CChipDrive::SetFlashAccessMode(uint8_t mode) {
  Cdb12 cdb = Vendor(sub::kAccessMode);
  cdb[2] = mode;
  return SendCommand(cdb, nullptr, 0, kDirNone);
}

int CChipDrive::WritePasswordBlock(uint16_t value, const uint8_t* block512) {
  return WritePasswordBlockCmd(disk, value, block512);
}

// Writes data and spare area as zero in one page write, with the plain operation 62. The buffer is
// built anew on each call.
int CChipDrive::WriteZeroPage(uint32_t address) {
  const std::vector<uint8_t> zeros(kPageWithSpareBytes, 0);
  return WritePage(address, zeros.data(), false);
}

}  // namespace zql::drive
