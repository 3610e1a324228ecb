// Disk-level wrappers of the controller commands: each sends one command on a disk's link (its
// sender and disk-table handle) and returns the sender's success (nonzero) unless said otherwise.
// The drive objects carry the wrappers that work on their own disk (drive/drive_objects.h); the standard block
// commands are in drive/lba_commands.h.
#pragma once
#include <cstdint>

#include "drive/scsi_sender.h"

namespace zql::drive {

constexpr uint32_t kInquiryLength = 56;
// The standard INQUIRY data every device sends; the bytes past it (the controller tag at 36) are
// there only when the device sends them.
constexpr uint32_t kInquiryStandardLength = 36;
constexpr uint32_t kSenseLength = 18;
constexpr uint32_t kChipInfoMax = 16;
constexpr uint32_t kTesterInfoLength = 4;
constexpr uint32_t kPage528Length = 528;
constexpr uint32_t kCisRecordSize = 2048;
constexpr uint32_t kVendorBlockSize = 512;
constexpr uint32_t kLunKeySize = 32;
constexpr uint8_t kSensorKitNone = 255;

// ---- status and option byte ----
// FF 01 01: the option byte of the secure layout.
int ReadOptionByte(DiskLink disk, uint8_t* value);
// FF 04 on controllers from chip code 0x30, FE on older ones.
int WriteOptionByte(DiskLink disk, uint8_t chipCode, uint8_t value);
// Reads the status byte and writes it back (FE) with bits 0 and 1 set.
int RestoreDeviceMode(DiskLink disk);
// MODE SENSE(6), all pages: 1 when the device reports write protection, 0 otherwise or when
// the command fails.
int ReadWriteProtectBit(DiskLink disk);
// FF 13.
int ReadDeviceStatusByte(DiskLink disk, uint8_t* value);

// ---- identity ----
// FF 02: up to 16 bytes of chip information; byte 0 is the chip code.
int GetDeviceInfo(DiskLink disk, uint8_t* buffer, uint32_t length);
// The chip code; 0 when it cannot be read.
uint8_t ReadHandleChipCode(DiskLink disk);
// FF 81: 4 bytes; byte 2 >> 4 places the tester.
int ReadTesterInfo(DiskLink disk, uint8_t* buffer4);
// FF 03 E1: the sensor kit's id 0-3, kSensorKitNone when the command fails.
uint8_t ReadSensorKitId(DiskLink disk);
// INQUIRY with up to `length` bytes of data (56 in practice). A device may send fewer: the reply
// passes when it holds the standard data (or `length`, when less), the bytes that did not come read
// zero and `received`, when given, says how many came.
int ReadInquiry(DiskLink disk, uint8_t* buffer, uint32_t length, uint32_t* received = nullptr);
int RequestSense(DiskLink disk, uint8_t* buffer18);
// FD 3F FF: sent once to each accepted disk when the disks are first enumerated.
int SendVendorFd3f(DiskLink disk);
// FF 03 68 into a buffer filled with 0xFF first, as the controller sent it (the forced settings
// are applied by ReadPortFlashIdBlock and CChipDrive::ReadFlashIdBlock).
int ReadFlashIdBlockRaw(DiskLink disk, uint8_t* buffer512);

// ---- port lamps ----
// FF 08: the lamp pattern of a port.
int SetPortLed(DiskLink disk, uint8_t first, uint8_t second);
// FF 14: port | 0x80 = fail, port | 0x40 = pass, 0 at start.
int SendPortStatus(DiskLink disk, uint8_t status);

// ---- layout ----
// FF 0C: the disk's total sectors, before the layout's images are written.
int SetTotalSectors(DiskLink disk, uint32_t sectors);
// FF 0E: the LUN mode.
int SetLunMode(DiskLink disk, uint32_t mode);
// FF 1A (FF 25 on chip codes 0x25 and 0x26) with the 512-byte password tip block.
int SendPasswordTipBlock(DiskLink disk, uint8_t chipCode, const uint8_t* block512);
// FF 31 FF with the 512-byte password block.
int WritePasswordBlockCmd(DiskLink disk, uint16_t value, const uint8_t* block512);
// FF 33: encryption of a LUN on or off. Only chip codes 0x90-0x9F take it (others: nothing is
// sent, success); 0x92 and 0x93 get the 32-byte key with it.
int SetLunEncryption(DiskLink disk, uint8_t chipCode, uint8_t flag, uint8_t lun, uint8_t keySizeCode,
                     const uint8_t* key32);
// FF A0 with a 512-byte secure packet.
int SendSecurePacket(DiskLink disk, const uint8_t* packet512);
// FF AF: the controller's serial-line timer for a baud rate; 0 without sending for rate 0.
int SetUartTimer(DiskLink disk, uint32_t baudRate);
// The value FF AF carries for a baud rate.
uint8_t UartTimerValue(uint32_t baudRate);

// FF 1D, then 200 ms whatever the answer.
int ResetDevice(DiskLink disk);

// ---- older controllers ----
// C2: number of flash banks, 0 when the command fails.
uint8_t ReadFlashBankCount(DiskLink disk);
// C3: the flash address of the CIS page.
int ReadCisPageAddress(DiskLink disk, uint32_t* address);
int SendVendorC4(DiskLink disk);
// E8 01: one page of 512 data and 16 spare bytes.
int ReadPage528(DiskLink disk, uint32_t pageAddress, uint8_t* buffer528);

}  // namespace zql::drive
