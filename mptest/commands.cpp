/*
 * Turns each device operation into a 12-byte command block, sends it over the given link and
 * reduces the outcome to success or failure, or to a plain value. Small builders fill in the
 * opcode, sub-command and address, and thin senders add the transfer direction, so a command
 * function only places its own bytes. The selected flash bank is state held by the device: page,
 * erase and flash-id commands act on it, so CmdSelectBank has to come first. The functions at the
 * end combine these commands with the flash id table to answer questions about the disk.
 */
#include "mptest/commands.h"

#include <algorithm>
#include <cstring>

#include "drive/chip_commands.h"
#include "drive/lba_commands.h"
#include "platform/bytes.h"

namespace zql::mptest {

namespace {

using drive::Cdb12;
using drive::DiskLink;
using drive::kDirIn;
using drive::kDirNone;
using drive::kDirOut;

namespace op {
constexpr uint8_t kReadCapacity = 0x25;
constexpr uint8_t kWritePage = 0xE9;
constexpr uint8_t kMarkBad = 0xF1;
constexpr uint8_t kErase = 0xF2;
constexpr uint8_t kReadSpare = 0xF3;
constexpr uint8_t kWriteSectors = 0xF6;
constexpr uint8_t kWriteSectorsType35 = 0xF8;
constexpr uint8_t kFlashCode = 0xF7;
constexpr uint8_t kReadPages = 0xFA;
constexpr uint8_t kSelectBank = 0xFB;
constexpr uint8_t kWriteStatus = 0xFE;
constexpr uint8_t kVendor = 0xFF;
}  // namespace op

namespace sub {
constexpr uint8_t kStatusByte = 0x01;
constexpr uint8_t kDeviceInfo = 0x02;
constexpr uint8_t kLed = 0x08;
constexpr uint8_t kReadTag = 0x13;
constexpr uint8_t kWriteTag = 0x14;
constexpr uint8_t kSpareData = 0x16;
constexpr uint8_t kFf1d = 0x1D;
constexpr uint8_t kFf1f = 0x1F;
}  // namespace sub

// Fixed bytes of the command blocks.
constexpr uint8_t kOneUnit = 0x01;
constexpr uint8_t kMarkBadByte = 0x02;
constexpr uint8_t kFiller = 0xFF;
constexpr uint8_t kLedAll = 0xFF;
constexpr size_t kAddressByte = 2;         // E8, F1, F2, F3, FA: a0 a1 a2 from byte 2
constexpr size_t kCountByte = 5;           // F3, FA: the page count after the address
constexpr size_t kWritePageAddress = 7;    // E9: the address in bytes 7..9
constexpr size_t kWritePageCount = 5;      // E9: one page
constexpr size_t kSectorsCount = 1;        // F6/F8: n in byte 1 and byte 5
constexpr size_t kSectorsCountAgain = 5;
constexpr size_t kSectorsAddress = 7;      // F6/F8: the address in bytes 7..9
constexpr size_t kSectorsFillerEnd = 11;
constexpr size_t kCapacityBytes = 8;
constexpr uint32_t kByte = 1;

// The largest part here spans 256 * 2048 = 524288 sector addresses, which fits in three bytes. The
// largest bank, 8192 blocks, exactly fills the 1024 map bytes a bank has, so a part with more
// blocks would need a larger map as well.
constexpr std::array<FlashGeometry, 10> kFlashIdTable{{
    {0x6B, 16, 512},
    {0xE3, 16, 512},
    {0xE5, 16, 512},
    {0xE6, 16, 1024},
    {0x73, 32, 1024},
    {0x75, 32, 2048},
    {0x76, 32, 4096},
    {0x79, 32, 8192},
    {0xF1, 256, 1024},
    {0xDA, 256, 2048},
}};

// Types of the older generation: its chip codes, all below 0x30.
constexpr uint8_t kOlderTypeEnd = 0x30;

Cdb12 Opcode(uint8_t code) {
  Cdb12 cdb{};
  cdb[0] = code;
  return cdb;
}

Cdb12 Vendor(uint8_t subCommand) {
  Cdb12 cdb = Opcode(op::kVendor);
  cdb[1] = subCommand;
  return cdb;
}

// 0xFFFFFF still passes; 0x1000000 would lose its top byte in the three-byte field and land on
// sector 0. The test also turns away kNoCisPage, so the value for a missing block cannot go out as
// an address.
bool FitsAddress(uint32_t address) { return address <= kMaxSectorAddress; }

// opcode, a first byte, then a0 a1 a2 from byte 2.
Cdb12 AddressCommand(uint8_t code, uint8_t first, uint32_t address) {
  Cdb12 cdb = Opcode(code);
  cdb[1] = first;
  // Address 0x012345 goes out as 45 23 01 in bytes 2 to 4, which leaves byte 5 free for a page
  // count.
  PutLe24(cdb.data() + kAddressByte, address);
  return cdb;
}

bool In(DiskLink disk, const Cdb12& cdb, uint8_t* data, uint32_t length) {
  return disk.Send(cdb, data, length, kDirIn) != 0;
}

bool Out(DiskLink disk, const Cdb12& cdb, const uint8_t* data, uint32_t length) {
  // The sender only reads the buffer of a data-out command.
  return disk.Send(cdb, const_cast<uint8_t*>(data), length, kDirOut) != 0;
}

bool NoData(DiskLink disk, const Cdb12& cdb) { return disk.Send(cdb, nullptr, 0, kDirNone) != 0; }

}  // namespace

const std::array<FlashGeometry, 10>& FlashIdTable() { return kFlashIdTable; }

std::optional<FlashGeometry> LookUpFlashId(uint8_t flashId) {
  for (const FlashGeometry& part : kFlashIdTable) {
    if (part.flashId == flashId) return part;
  }
  return std::nullopt;
}

// Type 36 (0x24) passes and 0x30 itself does not. Zero passes too, which ReadFirmwareType can
// accept because it returns 0 for a failure as well.
bool IsOlderFirmwareType(uint8_t type) {
  return type < kOlderTypeEnd;
}

bool CmdTestUnitReady(DiskLink disk) { return drive::TestUnitReady(disk) != 0; }

bool CmdRequestSense(DiskLink disk, uint8_t* sense18) { return drive::RequestSense(disk, sense18) != 0; }

bool CmdInquiry(DiskLink disk, uint8_t* buffer, uint32_t length) {
  // The full 56 bytes are requested into a local buffer, whatever length the caller gave. A longer
  // length still copies only 56 and leaves the rest of the caller's buffer untouched; a null
  // buffer just tests whether the command works.
  uint8_t reply[kInquiryBytes] = {};
  // A disk may send the standard data alone: that passes, and the bytes that did not come (the
  // signature past it) read zero.
  if (!drive::ReadInquiry(disk, reply, kInquiryBytes)) return false;
  if (buffer) std::memcpy(buffer, reply, std::min(length, kInquiryBytes));
  return true;
}

bool CmdReadCapacity(DiskLink disk, uint32_t* sectors) {
  uint8_t reply[kCapacityBytes] = {};
  if (!In(disk, Opcode(op::kReadCapacity), reply, kCapacityBytes)) return false;
  // The reply starts with the last address, high byte first: 00 01 FF FF gives 0x20000 sectors.
  if (sectors) *sectors = GetBe32(reply) + 1;
  return true;
}

bool CmdRead10(DiskLink disk, uint32_t lba, uint16_t count, uint8_t* data) {
  return drive::ReadLba(disk, lba, count, data) != 0;
}

bool CmdWrite10(DiskLink disk, uint32_t lba, uint16_t count, const uint8_t* data) {
  return drive::WriteLba(disk, lba, count, data) != 0;
}

uint8_t CmdReadBankCount(DiskLink disk) {
  const uint8_t banks = drive::ReadFlashBankCount(disk);
  // A count beyond the banks a controller can have would index past every per-bank table.
  return banks <= kMaxBanks ? banks : 0;
}

uint32_t CmdReadCisPageAddress(DiskLink disk) {
  uint32_t address = kNoCisPage;
  if (!drive::ReadCisPageAddress(disk, &address)) return kNoCisPage;
  return address;
}

bool CmdSendC4(DiskLink disk) { return drive::SendVendorC4(disk) != 0; }

bool CmdReadPage(DiskLink disk, uint32_t address, uint8_t* page528) {
  if (!FitsAddress(address)) return false;
  return drive::ReadPage528(disk, address, page528) != 0;
}

bool CmdWritePage(DiskLink disk, uint32_t address, const uint8_t* page528) {
  if (!FitsAddress(address)) return false;
  Cdb12 cdb = Opcode(op::kWritePage);
  cdb[1] = kOneUnit;
  cdb[kWritePageCount] = kOneUnit;
  // The address sits in bytes 7 to 9 here, not from byte 2 as in the erase and read commands, so
  // AddressCommand cannot build this block.
  PutLe24(cdb.data() + kWritePageAddress, address);
  return Out(disk, cdb, page528, kPageBytes);
}

bool CmdMarkBlockBad(DiskLink disk, uint32_t address) {
  if (!FitsAddress(address)) return false;
  return NoData(disk, AddressCommand(op::kMarkBad, kMarkBadByte, address));
}

bool CmdEraseBlock(DiskLink disk, uint32_t address) {
  if (!FitsAddress(address)) return false;
  return NoData(disk, AddressCommand(op::kErase, 0, address));
}

bool CmdReadSpare(DiskLink disk, uint32_t address, uint8_t pages, uint8_t* spare) {
  if (!FitsAddress(address)) return false;
  Cdb12 cdb = AddressCommand(op::kReadSpare, kOneUnit, address);
  cdb[kCountByte] = pages;
  // The caller's buffer must hold 16 bytes per page, up to 255 * 16 = 4080.
  return In(disk, cdb, spare, uint32_t{pages} * kSpareBytes);
}

bool CmdWriteSectors(DiskLink disk, uint8_t firmwareType, uint32_t address, uint8_t pages, const uint8_t* data) {
  if (!FitsAddress(address)) return false;
  Cdb12 cdb = Opcode(firmwareType == kFirmwareTypeF8Writes ? op::kWriteSectorsType35 : op::kWriteSectors);
  // The fill has to come first, since it covers bytes 1 to 11 and would wipe the counts and the
  // address. Once those are in place, FF remains in bytes 2 to 4, 10 and 11.
  std::fill(cdb.begin() + 1, cdb.begin() + kSectorsFillerEnd + 1, kFiller);
  cdb[kSectorsCount] = pages;
  cdb[kSectorsCountAgain] = pages;
  cdb[kSectorsCountAgain + 1] = 0;
  PutLe24(cdb.data() + kSectorsAddress, address);
  return Out(disk, cdb, data, uint32_t{pages} * kSectorBytes);
}

bool CmdReadFlashCode(DiskLink disk, uint8_t* flashId) {
  Cdb12 cdb = Opcode(op::kFlashCode);
  cdb[1] = kOneUnit;
  uint8_t id = 0;
  if (!In(disk, cdb, &id, kByte)) return false;
  // The id is handed out even when the table does not hold it, so a false result can still come
  // with a real reading. A failed command leaves the caller's variable untouched.
  if (flashId) *flashId = id;
  return LookUpFlashId(id).has_value();
}

bool CmdReadPages(DiskLink disk, uint32_t address, uint8_t pages, uint8_t* data) {
  if (!FitsAddress(address)) return false;
  Cdb12 cdb = AddressCommand(op::kReadPages, kOneUnit, address);
  cdb[kCountByte] = pages;
  return In(disk, cdb, data, uint32_t{pages} * kSectorBytes);
}

bool CmdSelectBank(DiskLink disk, uint8_t bank) {
  Cdb12 cdb = Opcode(op::kSelectBank);
  cdb[1] = bank;
  return NoData(disk, cdb);
}

bool CmdWriteStatusFlags(DiskLink disk, uint8_t value) {
  Cdb12 cdb = Opcode(op::kWriteStatus);
  cdb[2] = value;
  return NoData(disk, cdb);
}

bool CmdReadStatusByte(DiskLink disk, uint8_t* value) { return In(disk, Vendor(sub::kStatusByte), value, kByte); }

bool CmdReadDeviceInfo(DiskLink disk, uint8_t* buffer, uint32_t length) {
  return In(disk, Vendor(sub::kDeviceInfo), buffer, length);
}

bool CmdSetLed(DiskLink disk, bool on) {
  Cdb12 cdb = Vendor(sub::kLed);
  cdb[2] = kLedAll;
  cdb[3] = on ? 1 : 0;
  return NoData(disk, cdb);
}

bool CmdReadDeviceTag(DiskLink disk, uint8_t* tag) { return In(disk, Vendor(sub::kReadTag), tag, kByte); }

bool CmdWriteDeviceTag(DiskLink disk, uint8_t tag) {
  Cdb12 cdb = Vendor(sub::kWriteTag);
  cdb[2] = tag;
  return NoData(disk, cdb);
}

bool CmdSetSpareData(DiskLink disk, const uint8_t* spare16) {
  return Out(disk, Vendor(sub::kSpareData), spare16, kSpareBytes);
}

bool CmdReadFf1d(DiskLink disk, uint8_t* answer9) { return In(disk, Vendor(sub::kFf1d), answer9, kFf1dBytes); }

bool CmdWriteFf1f(DiskLink disk, uint8_t value) { return Out(disk, Vendor(sub::kFf1f), &value, kByte); }

bool IsWriteProtected(DiskLink disk) {
  uint8_t status = 0;
  // Take a status of 0x0B: the latch is set, so 0x03 is written back and the byte is read again.
  // If bit 3 is now gone the disk counts as writable, and the latch stays cleared on the device.
  // If it is still set, or either read failed, ReadWriteProtectBit decides. The write's own result
  // is not needed, because the second read shows its effect.
  if (CmdReadStatusByte(disk, &status)) {
    if (!(status & kWriteProtectLatch)) return false;
    // A latched bit clears on write-back; the switch holds it.
    CmdWriteStatusFlags(disk, static_cast<uint8_t>(status & ~kWriteProtectLatch));
    if (CmdReadStatusByte(disk, &status) && !(status & kWriteProtectLatch)) return false;
  }
  return drive::ReadWriteProtectBit(disk) != 0;
}

bool SetDeviceMode(DiskLink disk) { return drive::RestoreDeviceMode(disk) != 0; }

uint8_t ReadFirmwareType(DiskLink disk) {
  uint8_t info[kDeviceInfoBytes] = {};
  if (!CmdReadDeviceInfo(disk, info, kDeviceInfoBytes)) return 0;
  return IsOlderFirmwareType(info[0]) ? info[0] : 0;
}

uint16_t GetSectorsPerBlock(DiskLink disk) {
  uint8_t id = 0;
  if (!CmdReadFlashCode(disk, &id)) return 0;
  // The lookup can be dereferenced without a check because CmdReadFlashCode returns true only for
  // ids in the table. If that were loosened, this would read an empty optional.
  return LookUpFlashId(id)->sectorsPerBlock;
}

// The flash id is read anew on each call, so the answer describes the bank selected at that
// moment.
uint16_t GetBlocksPerBank(DiskLink disk) {
  uint8_t id = 0;
  if (!CmdReadFlashCode(disk, &id)) return 0;
  return LookUpFlashId(id)->blocksPerBank;
}

}  // namespace zql::mptest
