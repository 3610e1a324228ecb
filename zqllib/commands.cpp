/*
 * Builds the 12-byte command blocks, sends them to a device id and judges some of the answers. A
 * builder starts from Opcode or Vendor, sets the fields that differ and hands the block to NoData,
 * In or Send, which add the direction code and the profile's time-out and end in ExecuteCdb.
 * Nothing is kept between calls, but the library must be open and the id in its table, or the
 * command gives 0. Multi-byte fields are big-endian in the SCSI commands and little-endian in the
 * vendor ones, so the Put helper has to match the opcode.
 */
#include "zqllib/commands.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/bytes.h"
#include "zqllib/device_library.h"
#include "zqllib/profile.h"

namespace zql::zqllib {

namespace {

using Cdb = std::array<uint8_t, kCdbSize>;

constexpr uint8_t kVendor = 0xFF;
// The command blocks' fields.
constexpr size_t kVendorSubcode = 1;
constexpr size_t kByte1 = 1;
constexpr size_t kByte2 = 2;
constexpr size_t kByte3 = 3;
constexpr size_t kAllocationLength = 4;
constexpr size_t kLbaField = 2;          // READ(10), WRITE(10): u32 big-endian
constexpr size_t kCountField10 = 7;      // READ(10), WRITE(10): u16 big-endian
constexpr size_t kPageField = 2;         // E8, F3, FA: u24 little-endian; F2: u32 little-endian
constexpr size_t kPageCountField = 5;    // F3, FA
constexpr size_t kOneField = 5;          // E8, E9
constexpr size_t kWritePageField = 7;    // E9: u32 little-endian
constexpr uint8_t kLoadAndStart = 3;
constexpr uint8_t kSenseKeyMask = 0x0F;
constexpr size_t kSenseKey = 2;
constexpr size_t kAdditionalCode = 12;
constexpr size_t kCapacityLastLba = 0;
constexpr size_t kSpareMarkerBytes = 6;

// Answer sizes of the vendor commands.
constexpr uint32_t kOneByte = 1;
constexpr uint32_t kTwoBytes = 2;
constexpr uint32_t kFourBytes = 4;

// DirectionCode is asked at send time because its value depends on the transport the open chose; a
// code kept from an earlier open could mean something else.
int Send(uint8_t id, const Cdb& cdb, uint8_t* data, uint32_t length, Direction direction) {
  return ExecuteCdb(id, cdb, data, length, DirectionCode(direction), Profile().commandTimeoutSeconds);
}
int NoData(uint8_t id, const Cdb& cdb) { return Send(id, cdb, nullptr, 0, Direction::None); }
// A null buffer fails before anything is sent, so the device sees no command whose answer has
// nowhere to go.
int In(uint8_t id, const Cdb& cdb, uint8_t* out, uint32_t length) {
  if (out == nullptr) return 0;
  return Send(id, cdb, out, length, Direction::In);
}
Cdb Vendor(uint8_t subcode) {
  Cdb cdb{};
  cdb[0] = kVendor;
  cdb[kVendorSubcode] = subcode;
  return cdb;
}
Cdb Opcode(uint8_t opcode) {
  Cdb cdb{};
  cdb[0] = opcode;
  return cdb;
}

// Answers asked at a fixed size and handed on at most as long as the caller asked.
int InBounded(uint8_t id, const Cdb& cdb, uint32_t asked, uint8_t* out, uint32_t length) {
  if (out == nullptr) return 0;
  // The buffer has the size of the largest fixed answer, 56 bytes for INQUIRY; a larger `asked`
  // would overrun it.
  std::array<uint8_t, kInquiryAsked> answer{};
  if (!In(id, cdb, answer.data(), asked)) return 0;
  // SenseToStatus passes 14, so 14 of the 18 sense bytes are copied. A caller with more room than
  // `asked` keeps its own bytes past the answer, and a failed command leaves the whole buffer as
  // it was.
  std::memcpy(out, answer.data(), std::min(length, asked));
  return 1;
}

}  // namespace

int CmdTestUnitReady(uint8_t id) { return NoData(id, Opcode(0x00)); }

int CmdLoadMedia(uint8_t id) {
  Cdb cdb = Opcode(0x1B);
  // In START STOP UNIT byte 4 holds no length but the start bit (1) and the load bit (2), together
  // 3.
  cdb[kAllocationLength] = kLoadAndStart;
  return NoData(id, cdb);
}

int CmdRequestSense(uint8_t id, uint8_t* out, uint32_t length) {
  Cdb cdb = Opcode(0x03);
  cdb[kAllocationLength] = kSenseAsked;
  return InBounded(id, cdb, kSenseAsked, out, length);
}

int CmdInquiry(uint8_t id, uint8_t* out, uint32_t length) {
  Cdb cdb = Opcode(0x12);
  cdb[kAllocationLength] = kInquiryAsked;
  return InBounded(id, cdb, kInquiryAsked, out, length);
}

int CmdReadCapacity(uint8_t id, uint8_t* out) { return In(id, Opcode(0x25), out, kCapacityAnswer); }

int CmdRead10(uint8_t id, uint32_t lba, uint16_t count, uint8_t* out) {
  Cdb cdb = Opcode(0x28);
  PutBe32(&cdb[kLbaField], lba);
  PutBe16(&cdb[kCountField10], count);
  return In(id, cdb, out, uint32_t{count} * kSectorBytes);
}

int CmdWrite10(uint8_t id, uint32_t lba, uint16_t count, const uint8_t* in) {
  if (in == nullptr) return 0;
  Cdb cdb = Opcode(0x2A);
  PutBe32(&cdb[kLbaField], lba);
  PutBe16(&cdb[kCountField10], count);
  // The const_cast is there because ExecuteCdb has one pointer type for both directions; on the
  // helper path outgoing data is copied from it and not written to.
  return Send(id, cdb, const_cast<uint8_t*>(in), uint32_t{count} * kSectorBytes, Direction::Out);
}

int CmdReadStatusByte(uint8_t id, uint8_t* out) {
  Cdb cdb = Vendor(0x01);
  // Byte 2 names the answer's width: 1 here and 2 in CmdReadStatusWord, under the same subcode.
  cdb[kByte2] = 1;
  return In(id, cdb, out, kOneByte);
}

int CmdReadStatusWord(uint8_t id, uint8_t* out) {
  Cdb cdb = Vendor(0x01);
  cdb[kByte2] = 2;
  return In(id, cdb, out, kTwoBytes);
}

int CmdReadDeviceInfo(uint8_t id, uint8_t* out, uint32_t length) {
  // The controller answers FF 02 only once a pending sense has been taken.
  if (Profile().senseBeforeDeviceInfo) {
    uint8_t discarded[kSenseAsked] = {};
    // The result is not checked, so FF 02 is sent even if this read fails. The sense taken here is
    // gone for the caller.
    CmdRequestSense(id, discarded, kSenseAsked);
  }
  return In(id, Vendor(0x02), out, length);
}

int CmdReadSecureStatus(uint8_t id, uint8_t* out) { return In(id, Vendor(0x03), out, kFourBytes); }

// Sends 20 bytes whatever the password's length, so `password` must point to a full block.
int CmdSendPassword(uint8_t id, bool recheck, uint8_t mode, const uint8_t* password) {
  if (password == nullptr) return 0;
  Cdb cdb = Vendor(0x05);
  cdb[kByte2] = recheck ? 1 : 0;
  cdb[kByte3] = mode;
  return Send(id, cdb, const_cast<uint8_t*>(password), kPasswordBlock, Direction::Out);
}

int CmdReadBusyCounter(uint8_t id, uint8_t* out) { return In(id, Vendor(0x07), out, kOneByte); }
int CmdReadSecureAreaSize(uint8_t id, uint8_t* out) { return In(id, Vendor(0x0D), out, kFourBytes); }

int CmdWriteDeviceTag(uint8_t id, uint8_t tag) {
  Cdb cdb = Vendor(0x14);
  cdb[kByte2] = tag;
  return NoData(id, cdb);
}

int CmdReadRetryCounter(uint8_t id, uint8_t* out) { return In(id, Vendor(0x15), out, kOneByte); }
int CmdReadSecurePageAddress(uint8_t id, uint8_t* out) { return In(id, Vendor(0x17), out, kFourBytes); }
int CmdReadLunFlags(uint8_t id, uint8_t* out) { return In(id, Vendor(0x18), out, kTwoBytes); }
int CmdReadBankCount(uint8_t id, uint8_t* out) { return In(id, Opcode(0xC2), out, kOneByte); }
int CmdReadCisPageAddress(uint8_t id, uint8_t* out) { return In(id, Opcode(0xC3), out, kFourBytes); }
int CmdSendC4(uint8_t id) { return NoData(id, Opcode(0xC4)); }

int CmdReadPage(uint8_t id, uint8_t pagesPerBlock, uint32_t page, uint8_t* out) {
  Cdb cdb = Opcode(0xE8);
  cdb[kByte1] = pagesPerBlock;
  PutLe24(&cdb[kPageField], page);
  cdb[kOneField] = 1;
  return In(id, cdb, out, kPageBytes);
}

// The page number sits at bytes 7 to 10 here, not at bytes 2 to 4 as in CmdReadPage. `in` must
// hold 528 bytes, data and spare together.
int CmdWritePage(uint8_t id, uint8_t pagesPerBlock, uint32_t page, const uint8_t* in) {
  if (in == nullptr) return 0;
  Cdb cdb = Opcode(0xE9);
  cdb[kByte1] = pagesPerBlock;
  cdb[kOneField] = 1;
  PutLe32(&cdb[kWritePageField], page);
  return Send(id, cdb, const_cast<uint8_t*>(in), kPageBytes, Direction::Out);
}

// The page number goes out as given, with no rounding to a block start, so the caller has to pass
// the block's first page.
int CmdEraseBlock(uint8_t id, uint32_t firstPage) {
  Cdb cdb = Opcode(0xF2);
  PutLe32(&cdb[kPageField], firstPage);
  return NoData(id, cdb);
}

int CmdReadSpare(uint8_t id, uint32_t page, uint8_t count, uint32_t spareBytes, uint8_t* out) {
  Cdb cdb = Opcode(0xF3);
  PutLe24(&cdb[kPageField], page);
  cdb[kPageCountField] = count;
  return In(id, cdb, out, uint32_t{count} * spareBytes);
}

int CmdReadFlashCode(uint8_t id, uint8_t* out) { return In(id, Opcode(0xF7), out, kOneByte); }

int CmdReadPages(uint8_t id, uint8_t mode, uint32_t page, uint32_t count, uint32_t pageBytes, uint8_t* out) {
  if (count == 0) return 1;
  if (out == nullptr || pageBytes == 0) return 0;
  while (count > 0) {
    // 300 pages from page 1000 go as 128 from 1000, 128 from 1128 and 44 from 1256. With
    // 1,024-byte pages a full run is 131,072 bytes, which still fits kMaxTransfer. If a later run
    // fails, the pages of the earlier runs are already in `out`.
    const uint32_t run = std::min(count, kPagesPerCommand);
    Cdb cdb = Opcode(0xFA);
    cdb[kByte1] = mode;
    PutLe24(&cdb[kPageField], page);
    cdb[kPageCountField] = static_cast<uint8_t>(run);
    if (!In(id, cdb, out, run * pageBytes)) return 0;
    out += size_t{run} * pageBytes;
    page += run;
    count -= run;
  }
  return 1;
}

int CmdPrepareFlashAccess(uint8_t id, uint8_t argument) {
  Cdb cdb = Opcode(0xFB);
  cdb[kByte1] = argument;
  return NoData(id, cdb);
}

int CmdWriteStatusFlags(uint8_t id, uint8_t flags) {
  Cdb cdb = Opcode(0xFE);
  cdb[kByte2] = flags;
  return NoData(id, cdb);
}

uint32_t GetCapacitySectors(uint8_t id) {
  uint8_t answer[kCapacityAnswer] = {};
  if (!CmdTestUnitReady(id) || !CmdReadCapacity(id, answer)) return 0;
  // A last LBA of 127,999 gives 128,000 sectors.
  return GetBe32(answer + kCapacityLastLba) + 1;
}

uint32_t SwapBytes32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

bool IsAllZero(const uint8_t* bytes, uint32_t n) {
  return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0x00; });
}
bool IsAllOnes(const uint8_t* bytes, uint32_t n) {
  return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0xFF; });
}
bool IsSpareMarkerErased(const uint8_t* spare) { return IsAllOnes(spare, kSpareMarkerBytes); }

uint8_t SenseToStatus(uint8_t id) {
  uint8_t sense[kSenseKept] = {};
  // 14 bytes are enough, as the additional code at byte 12 is the last one used. Call this right
  // after the failed command: reading the sense clears it, and another command may replace it.
  if (!CmdRequestSense(id, sense, kSenseKept)) return sense_status::kSenseFailed;
  // The upper half of byte 2 holds other bits, so 0x25 and 0x05 both give key 5.
  const uint8_t key = sense[kSenseKey] & kSenseKeyMask;
  const uint8_t code = sense[kAdditionalCode];
  switch (key) {
    case 0x2: return sense_status::kNotReady;
    case 0x3: return sense_status::kMediumError;
    case 0x5:
      // Key 5 with code 0x20 gives 7 and with 0x24 gives 8; another code gives 0, the same answer
      // as for a key not listed.
      if (code == 0x20) return sense_status::kInvalidCommand;
      if (code == 0x24) return sense_status::kInvalidField;
      return sense_status::kNoneKnown;
    case 0x6: return sense_status::kUnitAttention;
    case 0x7: return sense_status::kDataProtect;
    case 0x9:
      if (code == 0x09) return sense_status::kVendor09;
      if (code == 0x0A) return sense_status::kVendor0A;
      return sense_status::kNoneKnown;
    default: return sense_status::kNoneKnown;
  }
}

}  // namespace zql::zqllib
