// The controller command set: the exact command block, direction and length of every wrapper,
// and the few wrappers with a rule of their own.
#include "drive/chip_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "drive/drive_objects.h"
#include "drive/flash_id.h"
#include "drive/lba_commands.h"
#include "drive/tests/fake_device.h"

namespace zql::drive {
namespace {

using testing::Bytes;
using testing::DefaultSettings;
using testing::DeviceTest;
using testing::Hex;
using testing::MakeCdb;
using testing::Sent;
using testing::StartsWith;

// One command as it should reach the fake device. The table test compares all three fields, so a
// wrapper that sends the right bytes but asks for the wrong transfer size or direction still
// fails.
struct Expected {
  Cdb12 cdb;
  int direction;
  uint32_t length;
};

// One table row: a single wrapper call and the commands it must produce, in sending order. An
// empty list means the wrapper must refuse without touching the device. Where a wrapper branches
// on the chip code, there is a row for each side of the branch, such as WriteCisRecord on 0x90 and
// on 0x8A.
struct CommandRow {
  const char* name;
  // The code the fake device reports while the drive object is built. It has to be in place by
  // then because the drive takes its chipCode from that reply.
  uint8_t chip;
  // Receives the drive and the bare disk link, so one table can hold both member functions and
  // free functions. Results are dropped, so a row that cares about a return value checks it inside
  // its own lambda, as the refused SetLunEncryption row does.
  std::function<void(CChipDrive&, DiskLink disk, uint8_t* buffer)> call;
  std::vector<Expected> commands;
};

// Short names that keep a table row to one or two lines.
constexpr int kIn = kDirIn, kOut = kDirOut, kNone = kDirNone;

class CommandTableTest : public DeviceTest {};

// Each row gets a newly built drive, makes its call once, and has the recorded commands compared
// one by one with the list. Replies succeed throughout, so the table covers the path without
// errors; failures and refusals are mostly left to the rule tests below.
TEST_F(CommandTableTest, EveryWrapperSendsItsExactCommandBlockDirectionAndLength) {
  // Byte order differs by command family. Vendor commands carry numbers low byte first: page
  // 0x123456 goes out as 56 34 12. The standard block commands carry them high byte first: LBA
  // 0x01020304 goes out as 01 02 03 04. Lengths follow the sector format: four flash sectors take
  // 2560 bytes, 640 each with the spare, ReadFlashSectors8 takes 4608, 576 each, and two LBA
  // sectors take 1024. A block count of 256 does not fit its byte and is sent as 0x00.
  const CommandRow rows[] = {
      // status and option byte
      {"CheckWriteProtect, switch off", 0x91, [](CChipDrive& d, DiskLink, uint8_t*) { d.CheckWriteProtect(); },
       {{MakeCdb({0xFF, 0x01}), kIn, 1}}},
      {"ReadOptionByte", 0x91, [](CChipDrive&, DiskLink h, uint8_t* b) { ReadOptionByte(h, b); },
       {{MakeCdb({0xFF, 0x01, 0x01}), kIn, 1}}},
      {"WriteOptionByte from 0x30", 0x91, [](CChipDrive&, DiskLink h, uint8_t*) { WriteOptionByte(h, 0x30, 0x5A); },
       {{MakeCdb({0xFF, 0x04, 0x5A}), kNone, 0}}},
      {"WriteOptionByte below 0x30", 0x91, [](CChipDrive&, DiskLink h, uint8_t*) { WriteOptionByte(h, 0x2F, 0x5A); },
       {{MakeCdb({0xFE, 0x00, 0x5A}), kNone, 0}}},
      {"RestoreDeviceMode", 0x91, [](CChipDrive&, DiskLink h, uint8_t*) { RestoreDeviceMode(h); },
       {{MakeCdb({0xFF, 0x01}), kIn, 1}, {MakeCdb({0xFE, 0x00, 0x03}), kNone, 0}}},
      {"ReadWriteProtectBit", 0x91, [](CChipDrive&, DiskLink h, uint8_t*) { ReadWriteProtectBit(h); },
       {{MakeCdb({0x1A, 0x00, 0x3F, 0x00, 0x08}), kIn, 8}}},
      {"ReadDeviceStatusByte", 0x91, [](CChipDrive&, DiskLink h, uint8_t* b) { ReadDeviceStatusByte(h, b); },
       {{MakeCdb({0xFF, 0x13}), kIn, 1}}},
      // identity
      {"ReadChipInfo", 0x91, [](CChipDrive& d, DiskLink, uint8_t* b) { d.ReadChipInfo(b, 16); },
       {{MakeCdb({0xFF, 0x02}), kIn, 16}}},
      {"ReadChipCode", 0x91, [](CChipDrive& d, DiskLink, uint8_t*) { d.ReadChipCode(); },
       {{MakeCdb({0xFF, 0x02}), kIn, 16}}},
      {"GetDeviceInfo", 0x91, [](CChipDrive&, DiskLink h, uint8_t* b) { GetDeviceInfo(h, b, 8); },
       {{MakeCdb({0xFF, 0x02}), kIn, 8}}},
      {"ReadHandleChipCode", 0x91, [](CChipDrive&, DiskLink h, uint8_t*) { ReadHandleChipCode(h); },
       {{MakeCdb({0xFF, 0x02}), kIn, 16}}},
      {"ReadTesterInfo", 0x91, [](CChipDrive&, DiskLink h, uint8_t* b) { ReadTesterInfo(h, b); },
       {{MakeCdb({0xFF, 0x81}), kIn, 4}}},
      {"ReadSensorKitId", 0x91, [](CChipDrive&, DiskLink h, uint8_t*) { ReadSensorKitId(h); },
       {{MakeCdb({0xFF, 0x03, 0xE1}), kIn, 1}}},
      {"ReadInquiry", 0x91, [](CChipDrive&, DiskLink h, uint8_t* b) { ReadInquiry(h, b, 56); },
       {{MakeCdb({0x12, 0x00, 0x00, 0x00, 56}), kIn, 56}}},
      {"RequestSense", 0x91, [](CChipDrive&, DiskLink h, uint8_t* b) { RequestSense(h, b); },
       {{MakeCdb({0x03, 0x00, 0x00, 0x00, 18}), kIn, 18}}},
      {"SendVendorFd3f", 0x91, [](CChipDrive&, DiskLink h, uint8_t*) { SendVendorFd3f(h); },
       {{MakeCdb({0xFD, 0x3F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}), kNone, 0}}},
      // flash pages and blocks
      {"ReadPageHalf corrected", 0x81, [](CChipDrive& d, DiskLink, uint8_t* b) { d.ReadPageHalf(0x123456, b, true); },
       {{MakeCdb({0xFF, 0x03, 0x61, 0x01, 0x56, 0x34, 0x12}), kIn, 1024}}},
      {"ReadPageHalf raw", 0x81, [](CChipDrive& d, DiskLink, uint8_t* b) { d.ReadPageHalf(0x123456, b, false); },
       {{MakeCdb({0xFF, 0x03, 0x74, 0x01, 0x56, 0x34, 0x12}), kIn, 1024}}},
      {"WritePage", 0x81, [](CChipDrive& d, DiskLink, uint8_t* b) { d.WritePage(0x010203, b, false); },
       {{MakeCdb({0xFF, 0x03, 0x62, 0x01, 0x03, 0x02, 0x01}), kOut, 2560}}},
      {"WritePage alternate", 0x81, [](CChipDrive& d, DiskLink, uint8_t* b) { d.WritePage(0x010203, b, true); },
       {{MakeCdb({0xFF, 0x03, 0x63, 0x01, 0x03, 0x02, 0x01}), kOut, 2560}}},
      {"WriteZeroPage", 0x81, [](CChipDrive& d, DiskLink, uint8_t*) { d.WriteZeroPage(0x0400); },
       {{MakeCdb({0xFF, 0x03, 0x62, 0x01, 0x00, 0x04, 0x00}), kOut, 2560}}},
      {"EraseBlock", 0x81, [](CChipDrive& d, DiskLink, uint8_t*) { d.EraseBlock(0x11223344); },
       {{MakeCdb({0xFF, 0x03, 0x66, 0x01, 0x44, 0x33, 0x22, 0x11}), kNone, 0}}},
      {"ReadFlashIdBlock", 0x81, [](CChipDrive& d, DiskLink, uint8_t* b) { d.ReadFlashIdBlock(b); },
       {{MakeCdb({0xFF, 0x03, 0x68}), kIn, 512}}},
      {"ReadPortFlashIdBlock", 0x81,
       [](CChipDrive&, DiskLink h, uint8_t* b) { ReadPortFlashIdBlock(h, b, DefaultSettings()); },
       {{MakeCdb({0xFF, 0x03, 0x68}), kIn, 512}}},
      {"ReadExtendedFlashId", 0x81, [](CChipDrive& d, DiskLink, uint8_t* b) { d.ReadExtendedFlashId(b); },
       {{MakeCdb({0xFF, 0x03, 0x7A}), kIn, 512}}},
      {"SetFlashFeature", 0x81, [](CChipDrive& d, DiskLink, uint8_t*) { d.SetFlashFeature(1); },
       {{MakeCdb({0xFF, 0x03, 0x7B, 0x01}), kNone, 0}}},
      {"ReadBlockStatusList of 256", 0x81,
       [](CChipDrive& d, DiskLink, uint8_t* b) { d.ReadBlockStatusList(0x0234, 256, 2, b); },
       {{MakeCdb({0xFF, 0x03, 0x7C, 0x34, 0x02, 0x00, 0x02}), kIn, 512}}},
      {"ReadBlockStatusList of 17", 0x81,
       [](CChipDrive& d, DiskLink, uint8_t* b) { d.ReadBlockStatusList(0x0100, 17, 0, b); },
       {{MakeCdb({0xFF, 0x03, 0x7C, 0x00, 0x01, 0x11, 0x00}), kIn, 512}}},
      {"WriteHalfPage", 0x41, [](CChipDrive& d, DiskLink, uint8_t* b) { d.WriteHalfPage(0x0A0B0C, b, false); },
       {{MakeCdb({0xFF, 0x03, 0x80, 0x01, 0x0C, 0x0B, 0x0A}), kOut, 1024}}},
      {"WriteHalfPage alternate", 0x41, [](CChipDrive& d, DiskLink, uint8_t* b) { d.WriteHalfPage(0x0A0B0C, b, true); },
       {{MakeCdb({0xFF, 0x03, 0x81, 0x01, 0x0C, 0x0B, 0x0A}), kOut, 1024}}},
      {"ReadPagePair corrected", 0x91,
       [](CChipDrive& d, DiskLink, uint8_t* b) { d.ReadPagePair(0x100, 0x20000, b, true); },
       {{MakeCdb({0xFF, 0x03, 0xD0, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}), kIn, 4608}}},
      {"ReadPagePair raw", 0x91, [](CChipDrive& d, DiskLink, uint8_t* b) { d.ReadPagePair(0x100, 0x20000, b, false); },
       {{MakeCdb({0xFF, 0x03, 0xD1, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}), kIn, 4608}}},
      {"WritePagePair corrected", 0x91,
       [](CChipDrive& d, DiskLink, uint8_t* b) { d.WritePagePair(0x100, 0x20000, b, true); },
       {{MakeCdb({0xFF, 0x03, 0xD2, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}), kOut, 4608}}},
      {"WritePagePair raw", 0x91,
       [](CChipDrive& d, DiskLink, uint8_t* b) { d.WritePagePair(0x100, 0x20000, b, false); },
       {{MakeCdb({0xFF, 0x03, 0xD3, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}), kOut, 4608}}},
      {"EraseBlockPair", 0x91, [](CChipDrive& d, DiskLink, uint8_t*) { d.EraseBlockPair(0x100, 0x20000); },
       {{MakeCdb({0xFF, 0x03, 0xD4, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}), kNone, 0}}},
      // sectors
      {"WriteFlashSectors with its read-back", 0x81,
       [](CChipDrive& d, DiskLink, uint8_t* b) { d.WriteFlashSectors(0x00012345, 4, b, 1); },
       {{MakeCdb({0xFF, 0x09, 0x01, 0x04, 0x45, 0x23, 0x01, 0x00}), kOut, 2560},
        {MakeCdb({0xFF, 0x0A, 0x01, 0x04, 0x45, 0x23, 0x01, 0x00}), kIn, 2560}}},
      {"ReadFlashSectors", 0x81,
       [](CChipDrive& d, DiskLink, uint8_t* b) { d.ReadFlashSectors(0xA0B0C0D0, 8, b, 0); },
       {{MakeCdb({0xFF, 0x0A, 0x00, 0x08, 0xD0, 0xC0, 0xB0, 0xA0}), kIn, 5120}}},
      {"ReadFlashSectors8", 0xB1, [](CChipDrive& d, DiskLink, uint8_t* b) { d.ReadFlashSectors8(0x2000, b, 1); },
       {{MakeCdb({0xFF, 0x23, 0x01, 0x08, 0x00, 0x20, 0x00, 0x00}), kIn, 4608}}},
      // controller
      {"ReadRomPage", 0x91, [](CChipDrive& d, DiskLink, uint8_t* b) { d.ReadRomPage(0x7E, b); },
       {{MakeCdb({0xFF, 0x06, 0x00, 0x7E}), kIn, 512}}},
      {"ReadControllerRam below 0x1000", 0x41, [](CChipDrive& d, DiskLink, uint8_t* b) { d.ReadControllerRam(0x0FFF, b); },
       {{MakeCdb({0xFF, 0x11, 0x00, 0xFF, 0x0F}), kIn, 512}}},
      {"ReadControllerRam from 0x1000", 0x41, [](CChipDrive& d, DiskLink, uint8_t* b) { d.ReadControllerRam(0x1000, b); },
       {{MakeCdb({0xFF, 0x11, 0x01, 0x00, 0x10}), kIn, 512}}},
      {"WriteControllerRam", 0x91, [](CChipDrive& d, DiskLink, uint8_t* b) { d.WriteControllerRam(0x9200, b); },
       {{MakeCdb({0xFF, 0x12, 0x01, 0x00, 0x92}), kOut, 512}}},
      {"ResetController", 0x91, [](CChipDrive& d, DiskLink, uint8_t*) { d.ResetController(); },
       {{MakeCdb({0xFF, 0x1D}), kNone, 0}}},
      {"ResetDevice", 0x91, [](CChipDrive&, DiskLink h, uint8_t*) { ResetDevice(h); },
       {{MakeCdb({0xFF, 0x1D}), kNone, 0}}},
      {"SetFlashAccessMode", 0x91, [](CChipDrive& d, DiskLink, uint8_t*) { d.SetFlashAccessMode(3); },
       {{MakeCdb({0xFF, 0x1F, 0x03}), kNone, 0}}},
      {"SetPortLed", 0x91, [](CChipDrive&, DiskLink h, uint8_t*) { SetPortLed(h, 1, 255); },
       {{MakeCdb({0xFF, 0x08, 0x01, 0xFF}), kNone, 0}}},
      {"SendPortStatus", 0x91, [](CChipDrive&, DiskLink h, uint8_t*) { SendPortStatus(h, 0x83); },
       {{MakeCdb({0xFF, 0x14, 0x83}), kNone, 0}}},
      {"SetUartTimer", 0x93, [](CChipDrive&, DiskLink h, uint8_t*) { SetUartTimer(h, 9600); },
       {{MakeCdb({0xFF, 0xAF, 0xCF}), kNone, 0}}},
      // card information and layout
      {"ReadCisRecord", 0x91, [](CChipDrive& d, DiskLink, uint8_t* b) { d.ReadCisRecord(b); },
       {{MakeCdb({0xFF, 0x1B}), kIn, 2048}}},
      {"WriteCisRecord from 0x90", 0x90, [](CChipDrive& d, DiskLink, uint8_t* b) { d.WriteCisRecord(b); },
       {{MakeCdb({0xFF, 0x1C}), kOut, 2048}}},
      {"WriteCisRecord below 0x90 goes twice", 0x8A, [](CChipDrive& d, DiskLink, uint8_t* b) { d.WriteCisRecord(b); },
       {{MakeCdb({0xFF, 0x1C}), kOut, 2048}, {MakeCdb({0xFF, 0x1C}), kOut, 2048}}},
      {"ReadSecureCis", 0x91, [](CChipDrive& d, DiskLink, uint8_t* b) { d.ReadSecureCis(b); },
       {{MakeCdb({0xFF, 0x1B}), kIn, 2048}}},
      {"WriteSecureCis", 0x60, [](CChipDrive& d, DiskLink, uint8_t* b) { d.WriteSecureCis(b); },
       {{MakeCdb({0xFF, 0x1C}), kOut, 2048}}},
      {"WriteSecureCis on 0x61 goes twice", 0x61, [](CChipDrive& d, DiskLink, uint8_t* b) { d.WriteSecureCis(b); },
       {{MakeCdb({0xFF, 0x1C}), kOut, 2048}, {MakeCdb({0xFF, 0x1C}), kOut, 2048}}},
      {"SetTotalSectors", 0x91, [](CChipDrive&, DiskLink h, uint8_t*) { SetTotalSectors(h, 0x00ABCDEF); },
       {{MakeCdb({0xFF, 0x0C, 0xEF, 0xCD, 0xAB, 0x00}), kNone, 0}}},
      {"SetLunMode", 0x91, [](CChipDrive&, DiskLink h, uint8_t*) { SetLunMode(h, 0); },
       {{MakeCdb({0xFF, 0x0E}), kNone, 0}}},
      {"SendPasswordTipBlock", 0x81, [](CChipDrive&, DiskLink h, uint8_t* b) { SendPasswordTipBlock(h, 0x81, b); },
       {{MakeCdb({0xFF, 0x1A, 0, 0, 0, 0, 0, 0, 0x01}), kOut, 512}}},
      {"SendPasswordTipBlock on 0x25", 0x25, [](CChipDrive&, DiskLink h, uint8_t* b) { SendPasswordTipBlock(h, 0x25, b); },
       {{MakeCdb({0xFF, 0x25, 0, 0, 0, 0, 0, 0, 0x01}), kOut, 512}}},
      {"SendPasswordTipBlock on 0x26", 0x26, [](CChipDrive&, DiskLink h, uint8_t* b) { SendPasswordTipBlock(h, 0x26, b); },
       {{MakeCdb({0xFF, 0x25, 0, 0, 0, 0, 0, 0, 0x01}), kOut, 512}}},
      {"WritePasswordBlock", 0x92, [](CChipDrive& d, DiskLink, uint8_t* b) { d.WritePasswordBlock(0x1234, b); },
       {{MakeCdb({0xFF, 0x31, 0xFF, 0x34, 0x12}), kOut, 512}}},
      {"WritePasswordBlockCmd", 0x91, [](CChipDrive&, DiskLink h, uint8_t* b) { WritePasswordBlockCmd(h, 0, b); },
       {{MakeCdb({0xFF, 0x31, 0xFF}), kOut, 512}}},
      {"SetLunEncryption without key", 0x91,
       [](CChipDrive&, DiskLink h, uint8_t* b) { SetLunEncryption(h, 0x91, 1, 1, 2, b); },
       {{MakeCdb({0xFF, 0x33, 0x01, 0x01, 0x02}), kNone, 0}}},
      {"SetLunEncryption with the key", 0x92,
       [](CChipDrive&, DiskLink h, uint8_t* b) { SetLunEncryption(h, 0x92, 1, 0, 1, b); },
       {{MakeCdb({0xFF, 0x33, 0x01, 0x00, 0x01}), kOut, 32}}},
      {"SetLunEncryption outside 0x90-0x9F sends nothing", 0x81,
       [](CChipDrive&, DiskLink h, uint8_t* b) { EXPECT_EQ(SetLunEncryption(h, 0x81, 1, 0, 0, b), 1); },
       {}},
      {"SendSecurePacket", 0x93, [](CChipDrive&, DiskLink h, uint8_t* b) { SendSecurePacket(h, b); },
       {{MakeCdb({0xFF, 0xA0}), kOut, 512}}},
      // standard block commands
      {"TestUnitReady", 0x91, [](CChipDrive&, DiskLink h, uint8_t*) { TestUnitReady(h); },
       {{MakeCdb({0x00}), kNone, 0}}},
      {"ReadCapacitySectors", 0x91, [](CChipDrive&, DiskLink h, uint8_t*) { ReadCapacitySectors(h); },
       {{MakeCdb({0x00}), kNone, 0}, {MakeCdb({0x25}), kIn, 8}}},
      {"ReadLba", 0x91, [](CChipDrive&, DiskLink h, uint8_t* b) { ReadLba(h, 0x01020304, 2, b); },
       {{MakeCdb({0x28, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x02}), kIn, 1024}}},
      {"WriteLba", 0x91, [](CChipDrive&, DiskLink h, uint8_t* b) { WriteLba(h, 0x01020304, 2, b); },
       {{MakeCdb({0x2A, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x02}), kOut, 1024}}},
      // older controllers
      {"ReadFlashBankCount", 0x21, [](CChipDrive&, DiskLink h, uint8_t*) { ReadFlashBankCount(h); },
       {{MakeCdb({0xC2}), kIn, 1}}},
      {"ReadCisPageAddress", 0x21, [](CChipDrive&, DiskLink h, uint8_t*) {
         // The address goes to a typed out-parameter instead of the shared buffer. Its value is
         // ignored here; DecodedRepliesAndRefusedArguments checks the decoding.
         uint32_t a = 0;
         ReadCisPageAddress(h, &a);
       },
       {{MakeCdb({0xC3}), kIn, 4}}},
      {"SendVendorC4", 0x21, [](CChipDrive&, DiskLink h, uint8_t*) { SendVendorC4(h); }, {{MakeCdb({0xC4}), kNone, 0}}},
      {"ReadPage528", 0x21, [](CChipDrive&, DiskLink h, uint8_t* b) { ReadPage528(h, 0x123456, b); },
       {{MakeCdb({0xE8, 0x01, 0x56, 0x34, 0x12, 0x01}), kIn, 528}}},
  };

  // Shared by all rows and larger than the longest transfer in the table, 5120 bytes. Its contents
  // may change from row to row, which does no harm because only the command, direction and length
  // are compared.
  Bytes buffer(8192, 0);
  for (const auto& row : rows) {
    // Must be installed before the drive is constructed, since construction asks for the chip code
    // with FF 02. It refers to the current row, so it is replaced on each pass. Reply bytes not
    // set here have to read as zero: the RestoreDeviceMode row expects 0x03, which is a status of
    // 0 with the two mode bits added.
    device.respond = [&](const Sent& s, Bytes& reply) {
      if (StartsWith(s.cdb, {0xFF, 0x02})) reply[0] = row.chip;
      // The write-back read returns what was written.
      if (StartsWith(s.cdb, {0xFF, 0x0A})) std::copy(buffer.begin(), buffer.begin() + reply.size(), reply.begin());
      // Success for each command keeps wrappers off their fallback paths. CheckWriteProtect, for
      // example, would send a mode sense as well if its status read failed.
      return true;
    };
    CChipDrive drive(disk, DefaultSettings());
    // A wrong chip code would send the wrappers down the wrong branch and make the comparisons
    // below meaningless, so the test stops here.
    ASSERT_EQ(drive.chipCode, row.chip) << row.name;
    // Drops what the constructor sent, so that index 0 below is the first command of the wrapper
    // itself.
    device.sent.clear();
    row.call(drive, disk, buffer.data());
    // Catches missing and surplus commands, and has to stop the test on a mismatch because the
    // loop below indexes device.sent by the expected count.
    ASSERT_EQ(device.sent.size(), row.commands.size()) << row.name;
    for (size_t i = 0; i < row.commands.size(); ++i) {
      const Sent& s = device.sent[i];
      const Expected& e = row.commands[i];
      EXPECT_EQ(Hex(s.cdb), Hex(e.cdb)) << row.name << " command " << i;
      EXPECT_EQ(s.direction, e.direction) << row.name << " command " << i;
      EXPECT_EQ(s.length, e.length) << row.name << " command " << i;
    }
  }
}

// Fixture for wrappers whose result or command sequence depends on the device's answers, the
// settings or the arguments. A test usually builds a drive with MakeDrive, then installs its own
// responder.
class CommandRuleTest : public DeviceTest {
 protected:
  // Builds a drive that has seen the given chip code and starts with an empty command record. The
  // chip is captured by value because the responder stays installed after this function returns. A
  // test that does not replace it gets success for each command.
  std::unique_ptr<CChipDrive> MakeDrive(uint8_t chip, DriveSettings settings = DefaultSettings()) {
    device.respond = [chip](const Sent& s, Bytes& reply) {
      if (StartsWith(s.cdb, {0xFF, 0x02})) reply[0] = chip;
      return true;
    };
    auto d = std::make_unique<CChipDrive>(disk, std::move(settings));
    device.sent.clear();
    return d;
  }
};

// CheckWriteProtect reads the status byte and looks at bit 3. If it is clear, the disk is
// writable. If it is set, the byte is written back with the bit cleared and read again, and the
// second reading decides. Only when the status byte cannot be read does it turn to mode sense,
// where bit 7 of byte 2 means protected. If that fails too, the answer is 0, writable.
TEST_F(CommandRuleTest, WriteProtectFromTheStatusByteOrModeSense) {
  struct Case {
    const char* name;
    bool statusFails;
    uint8_t status;
    // What the second status read returns: bit 3 gone if it was merely latched, still set if the
    // switch holds it.
    uint8_t afterWriteBack;
    bool modeSenseFails;
    uint8_t modeSenseByte2;
    int expected;
    std::vector<uint8_t> opcodes;  // byte 1 of vendor commands, byte 0 of others
  };
  // Two traces: 0x4A has bit 3 set, so 0x42 is written, the reread gives 0x42 and the result is 0.
  // 0x0B is written back as 0x03 but rereads as 0x0B, so the result is 1. The last row puts 0x80
  // into a mode sense reply that fails, which shows that the contents of a failed reply are not
  // used.
  const Case cases[] = {
      {"switch off", false, 0x42, 0x42, false, 0, 0, {0x01}},
      {"latched bit clears on write-back", false, 0x4A, 0x42, false, 0, 0, {0x01, 0x04, 0x01}},
      {"switch on holds the bit", false, 0x0B, 0x0B, false, 0, 1, {0x01, 0x04, 0x01}},
      {"no status byte: mode sense protected", true, 0, 0, false, 0x80, 1, {0x01, 0x1A}},
      {"no status byte: mode sense writable", true, 0, 0, false, 0x00, 0, {0x01, 0x1A}},
      {"neither answers", true, 0, 0, true, 0x80, 0, {0x01, 0x1A}},
  };
  for (const auto& c : cases) {
    auto drive = MakeDrive(0x91);
    int reads = 0;
    uint8_t written = 0;
    device.respond = [&](const Sent& s, Bytes& reply) {
      if (StartsWith(s.cdb, {0xFF, 0x01})) {
        // The post-increment makes only the first read return the initial status; a later one gets
        // the value after the write-back. The counter is local to the case, so each case starts
        // again from the first read.
        reply[0] = reads++ == 0 ? c.status : c.afterWriteBack;
        return !c.statusFails;
      }
      if (StartsWith(s.cdb, {0xFF, 0x04})) {
        written = s.cdb[2];
        return true;
      }
      if (StartsWith(s.cdb, {0x1A})) {
        reply[2] = c.modeSenseByte2;
        return !c.modeSenseFails;
      }
      // Any other command fails, and it would also show up as an extra entry in the opcode list.
      return false;
    };
    EXPECT_EQ(drive->CheckWriteProtect(), c.expected) << c.name;
    std::vector<uint8_t> opcodes;
    // Vendor commands share 0xFF in byte 0, so byte 1 is what tells them apart.
    for (const auto& s : device.sent) opcodes.push_back(s.cdb[0] == 0xFF ? s.cdb[1] : s.cdb[0]);
    EXPECT_EQ(opcodes, c.opcodes) << c.name;
    // Three commands occur only on the write-back path; in the other cases nothing was written and
    // there is no value to check.
    if (c.opcodes.size() == 3) {
      EXPECT_EQ(written, c.status & ~0x08) << c.name << ": the status goes back with only bit 3 cleared";
    }
  }
}

// RestoreDeviceMode reads the status byte with FF 01, sets bits 0 and 1 and writes the result with
// FE 00. Here 0x48 becomes 0x4B, so the bits already set survive.
TEST_F(CommandRuleTest, RestoreDeviceModeSetsTheModeBitsOnWhatItRead) {
  auto drive = MakeDrive(0x91);
  // Captured by reference, so the second half of the test can make the read fail without
  // installing another responder.
  bool readFails = false;
  device.respond = [&](const Sent& s, Bytes& reply) {
    if (StartsWith(s.cdb, {0xFF, 0x01})) {
      reply[0] = 0x48;
      // The byte is filled in even when the read fails, so a wrapper that ignored the failure
      // would go on to send a second command and be caught by the count below.
      return !readFails;
    }
    return true;
  };
  EXPECT_EQ(RestoreDeviceMode(disk), 1);
  ASSERT_EQ(device.sent.size(), 2u);
  EXPECT_EQ(device.sent[1].cdb, MakeCdb({0xFE, 0x00, 0x4B}));
  device.sent.clear();
  readFails = true;
  EXPECT_EQ(RestoreDeviceMode(disk), 0);
  EXPECT_EQ(device.sent.size(), 1u) << "nothing is written without the byte it is built on";
}

// EraseBlock reports failure only when the strict flag is set and the command failed. Without the
// flag a failed erase still returns 1, so callers cannot read that 1 as proof that the block was
// erased.
TEST_F(CommandRuleTest, EraseCountsOnlyUnderTheStrictWriteCheck) {
  struct Case {
    bool strict;
    bool eraseOk;
    int expected;
  };
  const Case cases[] = {{false, false, 1}, {false, true, 1}, {true, false, 0}, {true, true, 1}};
  for (const auto& c : cases) {
    DriveSettings s = DefaultSettings();
    // Replaces the whole flag word, so no other default flag can influence the result. It is set
    // before MakeDrive because the settings are handed over at construction.
    s.preFormat.flagsB = c.strict ? settings::kFlagsBId28 : 0;
    auto drive = MakeDrive(0x81, s);
    device.respond = [&](const Sent&, Bytes&) { return c.eraseOk; };
    EXPECT_EQ(drive->EraseBlock(0x4000), c.expected) << "strict " << c.strict << " erase ok " << c.eraseOk;
  }
}

// The write is followed by a read of the same sectors, and the data bytes are compared. Under the
// strict flag a failed write ends the call at once with 0. Without the flag the write's own result
// is ignored and the comparison alone decides.
TEST_F(CommandRuleTest, WriteFlashSectorsSucceedsOnlyWhenTheDataReadBackMatches) {
  struct Case {
    const char* name;
    bool strict;
    bool writeOk;
    bool readOk;
    int flipAt;  // byte of the read-back changed, -1 none
    int expected;
    // One when the failed write stops the call before the read-back, otherwise two.
    size_t commands;
  };
  // Four sectors hold 2048 data bytes and the spare follows them, so offset 2051 is the fourth
  // spare byte. A difference there must not count as a failed write.
  constexpr int kSpareByte = 4 * 512 + 3;
  const Case cases[] = {
      {"read back as written", true, true, true, -1, 1, 2},
      {"a data byte differs", true, true, true, 1000, 0, 2},
      {"only the spare differs", true, true, true, kSpareByte, 1, 2},
      {"read-back fails", true, true, false, -1, 0, 2},
      {"failed write under the strict check", true, false, true, -1, 0, 1},
      {"failed write without it is judged by the read-back", false, false, true, -1, 1, 2},
  };
  Bytes data(2560);
  // A varying pattern, cut to one byte: index 1 holds 7 and index 37 holds 259 - 256 = 3.
  // Neighbouring bytes differ, unlike in a constant fill.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  for (const auto& c : cases) {
    DriveSettings s = DefaultSettings();
    s.preFormat.flagsB = c.strict ? settings::kFlagsBId28 : 0;
    auto drive = MakeDrive(0x81, s);
    device.respond = [&](const Sent& sent, Bytes& reply) {
      // The write is told apart by its FF 09 opcode; whatever else arrives is answered as the
      // read-back.
      if (StartsWith(sent.cdb, {0xFF, 0x09})) return c.writeOk;
      std::copy(data.begin(), data.end(), reply.begin());
      // Flipping one bit guarantees a difference: byte 1000 is 7000 mod 256 = 0x58 and comes back
      // as 0x48. The check on flipAt keeps -1 from being used as an index.
      if (c.flipAt >= 0) reply[c.flipAt] ^= 0x10;
      return c.readOk;
    };
    EXPECT_EQ(drive->WriteFlashSectors(0x800, 4, data.data(), 1), c.expected) << c.name;
    EXPECT_EQ(device.sent.size(), c.commands) << c.name;
  }
}

// Both reset wrappers return 0 when the command fails, yet still let the full 200 ms pass before
// returning.
TEST_F(CommandRuleTest, ResetWaitsTwoHundredMillisecondsWhateverTheAnswer) {
  auto drive = MakeDrive(0x91);
  device.respond = [](const Sent&, Bytes&) { return false; };
  // Taken after the drive is built, so time spent in construction does not count. It is not taken
  // again, which is why the second reset is expected at 400.
  uint64_t before = clock->TickMs();
  EXPECT_EQ(drive->ResetController(), 0);
  EXPECT_EQ(clock->TickMs() - before, 200u);
  EXPECT_EQ(ResetDevice(disk), 0);
  EXPECT_EQ(clock->TickMs() - before, 400u);
}

// The table checks only the length of this transfer; here the 2560 bytes themselves are checked,
// data and spare alike.
TEST_F(CommandRuleTest, ZeroPageIsZerosThroughout) {
  auto drive = MakeDrive(0x81);
  drive->WriteZeroPage(0x40);
  ASSERT_EQ(device.sent.size(), 1u);
  EXPECT_EQ(device.sent[0].dataOut, Bytes(2560, 0));
}

// Three parts: replies turned into values, the values returned when the device fails, and
// arguments refused before anything is sent.
TEST_F(CommandRuleTest, DecodedRepliesAndRefusedArguments) {
  auto drive = MakeDrive(0x91);
  uint8_t statusByte = 0;
  bool fail = false;
  device.respond = [&](const Sent& s, Bytes& reply) {
    if (StartsWith(s.cdb, {0xFF, 0x03, 0xE1})) reply[0] = statusByte;
    // Low byte first, so 78 56 34 12 decodes to 0x12345678.
    if (StartsWith(s.cdb, {0xC3})) reply = {0x78, 0x56, 0x34, 0x12};
    if (StartsWith(s.cdb, {0xC2})) reply[0] = 4;
    return !fail;
  };
  // The sensor kit's id sits inverted in bits 2-3.
  const std::pair<uint8_t, uint8_t> ids[] = {{0x00, 3}, {0x04, 2}, {0x08, 1}, {0x0C, 0}, {0xF3, 3}};
  // The id is 3 minus the value of bits 2-3: 0x04 holds 1 there and gives 2. 0xF3 has all the
  // other bits set and still gives 3, the same as 0x00, so those bits are ignored.
  for (auto [raw, id] : ids) {
    statusByte = raw;
    EXPECT_EQ(ReadSensorKitId(disk), id) << int(raw);
  }
  uint32_t address = 0;
  EXPECT_EQ(ReadCisPageAddress(disk, &address), 1);
  EXPECT_EQ(address, 0x12345678u);
  EXPECT_EQ(ReadFlashBankCount(disk), 4);
  // From here on each command fails. The sensor kit reader then returns its own constant, the bank
  // count and chip code readers 0.
  fail = true;
  EXPECT_EQ(ReadSensorKitId(disk), kSensorKitNone);
  EXPECT_EQ(ReadFlashBankCount(disk), 0);
  EXPECT_EQ(ReadHandleChipCode(disk), 0);

  // The device is still set to fail, so a result of 0 alone would not prove a refusal. The empty
  // command record checked after these calls does.
  device.sent.clear();
  uint8_t buffer[512];
  // 256 blocks is the largest list, as sent in the table above. A count of 0 has to be refused as
  // well, because 256 already travels as a 0 byte and the two would look alike in the command.
  EXPECT_EQ(drive->ReadBlockStatusList(0, 257, 0, buffer), 0);
  EXPECT_EQ(drive->ReadBlockStatusList(0, 0, 0, buffer), 0);
  // One more than the 16 bytes the table reads with the same command.
  EXPECT_EQ(drive->ReadChipInfo(buffer, 17), 0);
  EXPECT_EQ(SetUartTimer(disk, 0), 0);
  EXPECT_TRUE(device.sent.empty());

  const std::pair<uint32_t, uint8_t> rates[] = {{9600, 207}, {19200, 232}, {57600, 248}, {115200, 252}};
  // The timer value climbs towards 256 as the rate rises: its distance from 256 is 49, 24, 8 and 4
  // for these four rates. 9600 gives 207, the 0xCF byte of the SetUartTimer row.
  for (auto [baud, value] : rates) EXPECT_EQ(UartTimerValue(baud), value) << baud;
}

// ReadSecureCis succeeds only if the transfer works and the record begins with USBC. Either
// failure returns 0 and leaves 30 in partitionResult, so the two causes cannot be told apart from
// it.
TEST_F(CommandRuleTest, SecureCisNeedsItsSignature) {
  auto drive = MakeDrive(0x91);
  // The responder captures the pointer by reference, so assigning another string changes the next
  // reply.
  const char* signature = "USBC";
  bool fail = false;
  device.respond = [&](const Sent&, Bytes& reply) {
    // Copies the four characters without the terminating zero to the very start of the record.
    std::memcpy(reply.data(), signature, 4);
    return !fail;
  };
  Bytes record(2048);
  EXPECT_EQ(drive->ReadSecureCis(record.data()), 1);
  EXPECT_EQ(drive->partitionResult, 0);
  signature = "USBX";
  EXPECT_EQ(drive->ReadSecureCis(record.data()), 0);
  EXPECT_EQ(drive->partitionResult, 30);
  // Cleared by hand so that the 30 expected below must come from the failed transfer and not be
  // left over from the bad signature.
  drive->partitionResult = 0;
  // The signature is valid again, which leaves the failed transfer as the only reason for refusal.
  signature = "USBC";
  fail = true;
  EXPECT_EQ(drive->ReadSecureCis(record.data()), 0);
  EXPECT_EQ(drive->partitionResult, 30);
}

}  // namespace
}  // namespace zql::drive
