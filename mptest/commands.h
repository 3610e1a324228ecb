// The test tool's command set for the older controller generation: every device operation is one
// 12-byte command block on a disk's link, through whatever route the device layer chose. Each
// returns the command's success unless said otherwise; the callers decide what a failure means.
//
// Flash addressing: up to kMaxBanks banks, one selected at a time (FB); inside it a 528-byte page
// (512 data and 16 spare bytes) is addressed by its sector address, block x sectors per block +
// page, sent as a 24-bit little-endian number.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "drive/scsi_sender.h"

namespace zql::mptest {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kSpareBytes = 16;
constexpr uint32_t kPageBytes = kSectorBytes + kSpareBytes;
constexpr uint32_t kSenseBytes = 18;
constexpr uint32_t kInquiryBytes = 56;
constexpr uint32_t kDeviceInfoBytes = 16;
constexpr uint32_t kFf1dBytes = 9;
constexpr uint8_t kMaxBanks = 8;
// Sector addresses travel in three bytes.
constexpr uint32_t kMaxSectorAddress = 0xFFFFFF;
constexpr uint32_t kNoCisPage = 0xFFFFFFFFu;
// Bit 3 of the status byte: the write-protect latch.
constexpr uint8_t kWriteProtectLatch = 0x08;

// Firmware types the flows look at.
constexpr uint8_t kFirmwareType19 = 19;
constexpr uint8_t kFirmwareType34 = 34;
constexpr uint8_t kFirmwareTypeF8Writes = 35;
constexpr uint8_t kFirmwareType36 = 36;

struct FlashGeometry {
  uint8_t flashId = 0;
  uint16_t sectorsPerBlock = 0;
  uint16_t blocksPerBank = 0;
};

// The flash parts the older controllers carry, by the id the controller reports for a bank.
const std::array<FlashGeometry, 10>& FlashIdTable();
std::optional<FlashGeometry> LookUpFlashId(uint8_t flashId);

// Whether a firmware type is one of the older generation's (the types are their chip codes).
bool IsOlderFirmwareType(uint8_t type);

// ---- standard commands ----
bool CmdTestUnitReady(drive::DiskLink disk);
// REQUEST SENSE, 18 bytes in (the driver route answers one byte: the first of `sense`).
bool CmdRequestSense(drive::DiskLink disk, uint8_t* sense18);
// INQUIRY of 56 bytes; the caller gets at most `length` of them.
bool CmdInquiry(drive::DiskLink disk, uint8_t* buffer, uint32_t length);
// READ CAPACITY: the sector count (the last address + 1).
bool CmdReadCapacity(drive::DiskLink disk, uint32_t* sectors);
bool CmdRead10(drive::DiskLink disk, uint32_t lba, uint16_t count, uint8_t* data);
bool CmdWrite10(drive::DiskLink disk, uint32_t lba, uint16_t count, const uint8_t* data);

// ---- vendor commands ----
// C2: the number of flash banks; 0 when the command fails or names more banks than there can be.
uint8_t CmdReadBankCount(drive::DiskLink disk);
// C3: the sector address of the CIS block in bank 0; kNoCisPage for none or a failed command.
uint32_t CmdReadCisPageAddress(drive::DiskLink disk);
bool CmdSendC4(drive::DiskLink disk);
// E8 / E9: one page with its spare bytes.
bool CmdReadPage(drive::DiskLink disk, uint32_t address, uint8_t* page528);
bool CmdWritePage(drive::DiskLink disk, uint32_t address, const uint8_t* page528);
// F1 02 / F2 00: mark the block at `address` bad / erase it.
bool CmdMarkBlockBad(drive::DiskLink disk, uint32_t address);
bool CmdEraseBlock(drive::DiskLink disk, uint32_t address);
// F3: the spare bytes of `pages` consecutive pages, 16 each.
bool CmdReadSpare(drive::DiskLink disk, uint32_t address, uint8_t pages, uint8_t* spare);
// F6 (F8 for firmware type 35): `pages` pages of data; their spare bytes are the last FF 16's.
bool CmdWriteSectors(drive::DiskLink disk, uint8_t firmwareType, uint32_t address, uint8_t pages,
                     const uint8_t* data);
// F7 01: the selected bank's flash id; true only when the table holds it.
bool CmdReadFlashCode(drive::DiskLink disk, uint8_t* flashId);
// FA: the data of `pages` consecutive pages.
bool CmdReadPages(drive::DiskLink disk, uint32_t address, uint8_t pages, uint8_t* data);
bool CmdSelectBank(drive::DiskLink disk, uint8_t bank);
// FE 00 v / FF 01: the status byte.
bool CmdWriteStatusFlags(drive::DiskLink disk, uint8_t value);
bool CmdReadStatusByte(drive::DiskLink disk, uint8_t* value);
// FF 02: `length` bytes (16 used) of device information.
bool CmdReadDeviceInfo(drive::DiskLink disk, uint8_t* buffer, uint32_t length);
// FF 08 FF s: the LED blinking (on) or off.
bool CmdSetLed(drive::DiskLink disk, bool on);
// FF 13 / FF 14 t: the disk's one-byte tag.
bool CmdReadDeviceTag(drive::DiskLink disk, uint8_t* tag);
bool CmdWriteDeviceTag(drive::DiskLink disk, uint8_t tag);
// FF 16: the 16 spare bytes the following F6/F8 writes put into every page.
bool CmdSetSpareData(drive::DiskLink disk, const uint8_t* spare16);
// FF 1D: nine bytes in (type 36 firmware); FF 1F: one byte out (type 0x24 firmware).
bool CmdReadFf1d(drive::DiskLink disk, uint8_t* answer9);
bool CmdWriteFf1f(drive::DiskLink disk, uint8_t value);

// ---- composite operations ----
// The status byte's latch decides when it clears on write-back; a latch that stays set, or a
// status byte that cannot be read, leaves it to MODE SENSE.
bool IsWriteProtected(drive::DiskLink disk);
// The status byte written back with bits 0 and 1 set.
bool SetDeviceMode(drive::DiskLink disk);
// Byte 0 of FF 02; 0 when the command fails or names no type of the older generation.
uint8_t ReadFirmwareType(drive::DiskLink disk);
// The selected bank's geometry from its flash id; 0 for an unknown id or a failed read.
uint16_t GetSectorsPerBlock(drive::DiskLink disk);
uint16_t GetBlocksPerBank(drive::DiskLink disk);

}  // namespace zql::mptest
