// The controller's vendor commands: the table of the commands every generation answers, the
// table of the generations with what sets them apart, and the handlers of the commands beyond
// the flash sector transfers and the identification (those are in disk.cpp).
#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <vector>

#include "flashsim/controller_rom.h"
#include "flashsim/disk.h"
#include "flashsim/disk_request.h"
#include "flashsim/firmware_older.h"
#include "flashsim/stand_in_code.h"

namespace zql::flashsim {

namespace {

constexpr uint8_t kVendorOpcode = 0xFF;

// Operation codes other than the vendor one.
namespace op {
constexpr uint8_t kFillBlock528 = 0xC1;
constexpr uint8_t kBankCount = 0xC2;
constexpr uint8_t kCisPageAddress = 0xC3;
constexpr uint8_t kOlderC4 = 0xC4;
constexpr uint8_t kReadPage528 = 0xE8;
// the older controllers' flash commands on the selected bank
constexpr uint8_t kWritePage528 = 0xE9;
constexpr uint8_t kMarkBlockBad = 0xF1;
constexpr uint8_t kEraseBlock528 = 0xF2;
constexpr uint8_t kReadSpares528 = 0xF3;
constexpr uint8_t kWriteData528 = 0xF6;
constexpr uint8_t kWriteData528Alt = 0xF8;  // the same write, as firmware type 35 sends it
constexpr uint8_t kFlashCode = 0xF7;
constexpr uint8_t kReadData528 = 0xFA;
constexpr uint8_t kSelectBank = 0xFB;
constexpr uint8_t kEnumeration = 0xFD;  // then kEnumerationBytes
constexpr uint8_t kWriteStatusByteOld = 0xFE;
}  // namespace op

// Byte 1 of a vendor command.
// FF 01 02 (the older controllers' status word) and FF 03 00 (type 5's secure-status record)
constexpr uint8_t kOlderStatusWord = 0x02;
constexpr uint8_t kOlderSecureRecord = 0x00;

namespace vendor {
constexpr uint8_t kReadStatusByte = 0x01;
constexpr uint8_t kChipInfo = 0x02;
constexpr uint8_t kFlash = 0x03;
constexpr uint8_t kWriteStatusByte = 0x04;
constexpr uint8_t kRomPage = 0x06;
constexpr uint8_t kActivity = 0x07;  // the older controllers' activity counter
constexpr uint8_t kLamp = 0x08;
constexpr uint8_t kWriteSectors = 0x09;
constexpr uint8_t kReadSectors = 0x0A;
constexpr uint8_t kTotalSectors = 0x0C;
constexpr uint8_t kLunMode = 0x0E;
constexpr uint8_t kReadRam = 0x11;
constexpr uint8_t kWriteRam = 0x12;
constexpr uint8_t kReadDeviceStatus = 0x13;
constexpr uint8_t kSpareData = 0x16;  // the older controllers' spare bytes for F6 / F8
constexpr uint8_t kWriteDeviceStatus = 0x14;
constexpr uint8_t kPasswordTip = 0x1A;
constexpr uint8_t kPasswordTipAlt = 0x25;  // instead of kPasswordTip on chip codes 0x25 and 0x26
constexpr uint8_t kReadCis = 0x1B;
constexpr uint8_t kWriteCis = 0x1C;
constexpr uint8_t kReinitialise = 0x1D;
constexpr uint8_t kAccessMode = 0x1F;
constexpr uint8_t kSecurePage = 0x17;  // the older controllers' secure page
constexpr uint8_t kWriteEightSectors = 0x22;
constexpr uint8_t kReadEightSectors = 0x23;
constexpr uint8_t kMpIsp = 0x50;
// the sorting tool's program on the 0xBx controllers
constexpr uint8_t kSortWritePage = 0x24;
constexpr uint8_t kSortReadPage = 0x25;
constexpr uint8_t kSortBlockOperation = 0x28;
constexpr uint8_t kSortWritePage4k = 0x29;
constexpr uint8_t kSortTableWriteOff = 0x2B;
constexpr uint8_t kSortTableWriteOn = 0x2C;
constexpr uint8_t kSortPreDownload = 0x2D;
constexpr uint8_t kSortFlashDriving = 0x71;
constexpr uint8_t kReboot = 0x52;
// the sorting tool's on-card test program
constexpr uint8_t kSortingBanner = 0xEF;
constexpr uint8_t kSortingFlashIds = 0xE0;
constexpr uint8_t kSortingControl = 0xEC;
constexpr uint8_t kSortingParameters = 0xE1;
constexpr uint8_t kSortingTest1 = 0xE3;
constexpr uint8_t kSortingPattern = 0xE2;  // then kSortingPatternMark
constexpr uint8_t kSortingTest2 = 0xE4;    // + the MP digit; E8 and EC are other commands, so 0-3
constexpr uint8_t kSortingTest2Last = 0xE7;
constexpr uint8_t kSortingTest3 = 0xE8;
constexpr uint8_t kPasswordBlock = 0x31;  // then kPasswordBlockMark
constexpr uint8_t kLunEncryption = 0x33;
constexpr uint8_t kTesterInfo = 0x81;
constexpr uint8_t kSecurePacket = 0xA0;
constexpr uint8_t kUartTimer = 0xAF;
// the older controllers' password commands
constexpr uint8_t kOlderSendPassword = 0x05;
constexpr uint8_t kOlderSecureArea = 0x0D;
constexpr uint8_t kOlderRetryCounter = 0x15;
constexpr uint8_t kOlderLunFlags = 0x18;
}  // namespace vendor

// Byte 2 of FF 03.
namespace flashop {
constexpr uint8_t kReadHalf = 0x61;
constexpr uint8_t kWritePage = 0x62;
constexpr uint8_t kWritePageAlt = 0x63;
constexpr uint8_t kErase = 0x66;
constexpr uint8_t kIdBlock = 0x68;
constexpr uint8_t kReadHalfRaw = 0x74;
constexpr uint8_t kExtendedId = 0x7A;
constexpr uint8_t kFeature = 0x7B;
constexpr uint8_t kStatusList = 0x7C;
constexpr uint8_t kWriteHalf = 0x80;
constexpr uint8_t kWriteHalfAlt = 0x81;
constexpr uint8_t kReadPair = 0xD0;
constexpr uint8_t kReadPairRaw = 0xD1;
constexpr uint8_t kWritePair = 0xD2;
constexpr uint8_t kWritePairAlt = 0xD3;
constexpr uint8_t kErasePair = 0xD4;
constexpr uint8_t kSensorKit = 0xE1;
}  // namespace flashop

constexpr uint8_t kOptionByte = 0x01;           // FF 01 01
constexpr uint8_t kSortingPatternMark = 0x08;   // FF E2 08
constexpr uint8_t kPasswordBlockMark = 0xFF;    // FF 31 FF
constexpr uint8_t kEnumerationByte1 = 0x3F;     // FD 3F FF
constexpr uint8_t kEnumerationByte2 = 0xFF;
constexpr size_t kEnumerationMarkField = 11;
constexpr uint8_t kEnumerationMark = 0x16;

// command block fields
constexpr size_t kValueField = 2;         // FF 08 (first value), FF 14, FF 1F, FF AF
constexpr size_t kSecondValueField = 3;   // FF 08
constexpr size_t kWordField = 2;          // FF 0C, FF 0E: 32 bits, low byte first
constexpr size_t kRomPageField = 3;
constexpr size_t kRamUpperField = 2;      // FF 11, FF 12
constexpr size_t kRamAddressField = 3;
constexpr size_t kFeatureField = 3;       // FF 03 7B
constexpr size_t kListStartField = 3;     // FF 03 7C
constexpr size_t kListCountField = 5;
constexpr size_t kListModeField = 6;
constexpr size_t kPageAddressField = 4;   // 24 bits, low byte first
constexpr size_t kPasswordValueField = 3;
constexpr size_t kLunFlagField = 2;       // FF 33
constexpr size_t kLunField = 3;
constexpr size_t kKeySizeField = 4;
constexpr size_t kPage528AddressField = 2;

// the 0xBx controllers' downloaded program
constexpr uint32_t kMpIspBytes = 4096;
constexpr uint8_t kFirstMpIspChip = 0xB0;
constexpr uint8_t kLastMpIspChip = 0xBF;

// controller RAM: 512-byte windows; byte 2 tells whether a window lies at 0x1000 or above
constexpr uint32_t kRamWindow = 512;
constexpr uint32_t kRamUpperStart = 0x1000;

// transfers of the page commands: their sectors, then a 512-byte spare area
constexpr uint32_t kHalfPageSectors = 1;
constexpr uint32_t kPageSectors = 4;
constexpr uint32_t kEightSectors = 8;
constexpr size_t kPageSpareArea = 512;
constexpr uint32_t kPage528Sectors = 1;  // E8: one sector and its 16 spare bytes
constexpr size_t kPage528SpareArea = kSpareBytesPerSector;

constexpr size_t kDataBlockSize = 512;    // FF 1A, FF 25, FF 31 FF, FF A0
constexpr size_t kExtendedIdSize = 512;
constexpr uint8_t kNoInterleaveCode = 0xFF;  // byte 6 of an extended id row
constexpr size_t kTesterInfoSize = 4;
constexpr size_t kTesterIdField = 2;
constexpr size_t kCisPageAddressSize = 4;
constexpr uint32_t kNoCisPage = 0xFFFFFFFF;

// block status list: one byte per block
constexpr size_t kStatusListSize = 512;
constexpr uint32_t kListCountOfZero = 256;
constexpr uint8_t kBlockErased = 0x00;     // usable, nothing on the checked pages
constexpr uint8_t kBlockInUse = 0x55;      // usable, holds data (or was not checked)
constexpr uint8_t kBlockFactoryBad = 0xF0;
constexpr uint8_t kBlockGrownBad = 0xF1;   // its erase or program fails, or it is worn out
// which pages of a block the scan reads, by mode
constexpr uint8_t kScanFirstTwoAndLast = 2;
constexpr uint8_t kScanFirstTwo = 1;
constexpr uint8_t kScanLast = 0;

std::vector<uint32_t> ScannedPages(uint8_t mode, uint32_t pagesPerBlock) {
  std::vector<uint32_t> pages;
  if (mode == kScanFirstTwoAndLast || mode == kScanFirstTwo) pages = {0, 1};
  if (mode == kScanFirstTwoAndLast || mode == kScanLast) pages.push_back(pagesPerBlock - 1);
  std::erase_if(pages, [&](uint32_t p) { return p >= pagesPerBlock; });
  return pages;
}

// Bytes 3-4 carry the whole address; byte 2 repeats whether it lies at 0x1000 or above. A
// command whose byte 2 contradicts its address, or whose window runs past the RAM, is refused.
Sense CheckRamWindow(uint32_t address, uint8_t upper) {
  if (upper != (address >= kRamUpperStart ? 1 : 0)) return sense::kInvalidField;
  if (address + kRamWindow > kRamSize) return sense::kOutOfRange;
  return sense::kNone;
}

}  // namespace

std::span<const Disk::CommandEntry> Disk::VendorCommands() {
  static const CommandEntry kTable[] = {
      {{kVendorOpcode, vendor::kReadStatusByte}, 2, &Disk::ReadStatusByte},
      // the option byte of the secure layout is the same register
      {{kVendorOpcode, vendor::kReadStatusByte, kOptionByte}, 3, &Disk::ReadStatusByte},
      {{kVendorOpcode, vendor::kChipInfo}, 2, &Disk::ReadChipInfo},
      {{kVendorOpcode, vendor::kFlash, flashop::kReadHalf}, 3, &Disk::ReadHalfPage},
      {{kVendorOpcode, vendor::kFlash, flashop::kReadHalfRaw}, 3, &Disk::ReadHalfPage},
      {{kVendorOpcode, vendor::kFlash, flashop::kWritePage}, 3, &Disk::WritePage},
      {{kVendorOpcode, vendor::kFlash, flashop::kWritePageAlt}, 3, &Disk::WritePage},
      {{kVendorOpcode, vendor::kFlash, flashop::kErase}, 3, &Disk::EraseBlock},
      {{kVendorOpcode, vendor::kFlash, flashop::kIdBlock}, 3, &Disk::ReadFlashIdBlock},
      {{kVendorOpcode, vendor::kFlash, flashop::kExtendedId}, 3, &Disk::ReadExtendedId},
      {{kVendorOpcode, vendor::kFlash, flashop::kFeature}, 3, &Disk::SetFlashFeature},
      {{kVendorOpcode, vendor::kFlash, flashop::kStatusList}, 3, &Disk::ReadBlockStatusList},
      {{kVendorOpcode, vendor::kFlash, flashop::kWriteHalf}, 3, &Disk::WriteHalfPage},
      {{kVendorOpcode, vendor::kFlash, flashop::kWriteHalfAlt}, 3, &Disk::WriteHalfPage},
      {{kVendorOpcode, vendor::kFlash, flashop::kReadPair}, 3, &Disk::ReadPagePair},
      {{kVendorOpcode, vendor::kFlash, flashop::kReadPairRaw}, 3, &Disk::ReadPagePair},
      {{kVendorOpcode, vendor::kFlash, flashop::kWritePair}, 3, &Disk::WritePagePair},
      {{kVendorOpcode, vendor::kFlash, flashop::kWritePairAlt}, 3, &Disk::WritePagePair},
      {{kVendorOpcode, vendor::kFlash, flashop::kErasePair}, 3, &Disk::EraseBlockPair},
      {{kVendorOpcode, vendor::kWriteStatusByte}, 2, &Disk::WriteStatusByte},
      {{kVendorOpcode, vendor::kRomPage}, 2, &Disk::ReadRomPage},
      {{kVendorOpcode, vendor::kLamp}, 2, &Disk::SetLamp},
      {{kVendorOpcode, vendor::kWriteSectors}, 2, &Disk::WriteFlashSectors},
      {{kVendorOpcode, vendor::kReadSectors}, 2, &Disk::ReadFlashSectors},
      {{kVendorOpcode, vendor::kTotalSectors}, 2, &Disk::SetTotalSectors},
      {{kVendorOpcode, vendor::kLunMode}, 2, &Disk::SetLunMode},
      {{kVendorOpcode, vendor::kReadRam}, 2, &Disk::ReadRam},
      {{kVendorOpcode, vendor::kWriteRam}, 2, &Disk::WriteRam},
      {{kVendorOpcode, vendor::kReadDeviceStatus}, 2, &Disk::ReadDeviceStatus},
      {{kVendorOpcode, vendor::kWriteDeviceStatus}, 2, &Disk::WriteDeviceStatus},
      {{kVendorOpcode, vendor::kReadCis}, 2, &Disk::ReadCis},
      {{kVendorOpcode, vendor::kWriteCis}, 2, &Disk::WriteCis},
      {{kVendorOpcode, vendor::kReinitialise}, 2, &Disk::Reinitialise},
      {{kVendorOpcode, vendor::kAccessMode}, 2, &Disk::SetAccessMode},
      {{kVendorOpcode, vendor::kReadEightSectors}, 2, &Disk::ReadEightSectors},
      {{kVendorOpcode, vendor::kPasswordBlock, kPasswordBlockMark}, 3, &Disk::WritePasswordBlock},
      {{kVendorOpcode, vendor::kSecurePacket}, 2, &Disk::WriteSecurePacket},
      {{kVendorOpcode, vendor::kUartTimer}, 2, &Disk::SetUartTimer},
      {{op::kEnumeration, kEnumerationByte1, kEnumerationByte2}, 3, &Disk::EnumerationCommand},
      {{op::kWriteStatusByteOld}, 1, &Disk::WriteStatusByte},
  };
  return kTable;
}

const Disk::Generation& Disk::GenerationOf(uint8_t chip, UnitKind kind) {
  // The older disks' commands; those of chip codes 0x25 and 0x26 take the password tip on another
  // opcode.
  const auto older = [](uint8_t passwordTip) {
    return std::to_array<CommandEntry>({
        {{op::kBankCount}, 1, &Disk::ReadBankCount},
        {{op::kCisPageAddress}, 1, &Disk::ReadCisPageAddress},
        {{op::kOlderC4}, 1, &Disk::AcceptC4},
        {{op::kReadPage528}, 1, &Disk::ReadPage528},
        {{op::kWritePage528}, 1, &Disk::WritePage528},
        {{op::kMarkBlockBad}, 1, &Disk::MarkBlockBad},
        {{op::kFillBlock528}, 1, &Disk::FillBlock528},
        {{op::kEraseBlock528}, 1, &Disk::EraseBlock528},
        {{op::kReadSpares528}, 1, &Disk::ReadSpares528},
        {{op::kWriteData528}, 1, &Disk::WriteData528},
        {{op::kWriteData528Alt}, 1, &Disk::WriteData528},
        {{op::kFlashCode}, 1, &Disk::ReadBankFlashCode},
        {{op::kReadData528}, 1, &Disk::ReadData528},
        {{op::kSelectBank}, 1, &Disk::SelectBank},
        {{kVendorOpcode, vendor::kSpareData}, 2, &Disk::SetSpareData},
        {{kVendorOpcode, vendor::kReinitialise}, 2, &Disk::OlderReinitialise},
        {{kVendorOpcode, vendor::kAccessMode}, 2, &Disk::OlderAccessMode},
        {{kVendorOpcode, vendor::kSecurePage}, 2, &Disk::OlderSecurePage},
        {{kVendorOpcode, vendor::kWriteStatusByte}, 2, &Disk::OlderStatusWriteOrBusy},
        {{kVendorOpcode, passwordTip}, 2, &Disk::WritePasswordTip},
        {{kVendorOpcode, vendor::kActivity}, 2, &Disk::ReadActivityCounter},
        {{op::kWriteStatusByteOld}, 1, &Disk::OlderWriteStatus},
        {{kVendorOpcode, vendor::kReadStatusByte, kOlderStatusWord}, 3, &Disk::OlderStatusWord},
        {{kVendorOpcode, vendor::kFlash, kOlderSecureRecord}, 3, &Disk::OlderSecureStatus},
        {{kVendorOpcode, vendor::kOlderSendPassword}, 2, &Disk::OlderSendPassword},
        {{kVendorOpcode, vendor::kOlderSecureArea}, 2, &Disk::OlderSecureArea},
        {{kVendorOpcode, vendor::kOlderRetryCounter}, 2, &Disk::OlderRetryCounter},
        {{kVendorOpcode, vendor::kOlderLunFlags}, 2, &Disk::OlderLunFlags},
    });
  };
  static const auto kOlder = older(vendor::kPasswordTip);
  static const auto kOlderOtherTip = older(vendor::kPasswordTipAlt);
  static const CommandEntry kTester[] = {
      {{kVendorOpcode, vendor::kTesterInfo}, 2, &Disk::ReadTesterInfo},
      {{kVendorOpcode, vendor::kPasswordTip}, 2, &Disk::WritePasswordTip},
  };
  static const CommandEntry kSensorKit[] = {
      {{kVendorOpcode, vendor::kFlash, flashop::kSensorKit}, 3, &Disk::ReadSensorKitId},
      {{kVendorOpcode, vendor::kPasswordTip}, 2, &Disk::WritePasswordTip},
  };
  static const CommandEntry kCurrent[] = {
      {{kVendorOpcode, vendor::kPasswordTip}, 2, &Disk::WritePasswordTip},
  };
  static const CommandEntry kMpIspGeneration[] = {
      {{kVendorOpcode, vendor::kPasswordTip}, 2, &Disk::WritePasswordTip},
      {{kVendorOpcode, vendor::kMpIsp}, 2, &Disk::DownloadMpIsp},
      {{kVendorOpcode, vendor::kWriteEightSectors}, 2, &Disk::WriteEightSectors},
      {{kVendorOpcode, vendor::kSortWritePage}, 2, &Disk::SortingWritePage8k},
      {{kVendorOpcode, vendor::kSortReadPage}, 2, &Disk::SortingReadPage},
      {{kVendorOpcode, vendor::kSortBlockOperation}, 2, &Disk::SortingBlockOperation},
      {{kVendorOpcode, vendor::kSortWritePage4k}, 2, &Disk::SortingWritePage4k},
      {{kVendorOpcode, vendor::kSortTableWriteOff}, 2, &Disk::SortingRecorded},
      {{kVendorOpcode, vendor::kSortTableWriteOn}, 2, &Disk::SortingRecorded},
      {{kVendorOpcode, vendor::kSortPreDownload}, 2, &Disk::SortingPreDownload},
      {{kVendorOpcode, vendor::kSortFlashDriving}, 2, &Disk::SortingRecorded},
      {{kVendorOpcode, vendor::kReboot}, 2, &Disk::Reboot},
      {{kVendorOpcode, vendor::kSortingBanner}, 2, &Disk::SortingBanner},
      {{kVendorOpcode, vendor::kSortingFlashIds}, 2, &Disk::SortingFlashIds},
      {{kVendorOpcode, vendor::kSortingControl}, 2, &Disk::SortingControl},
      {{kVendorOpcode, vendor::kSortingParameters}, 2, &Disk::SortingParameters},
      {{kVendorOpcode, vendor::kSortingTest1}, 2, &Disk::SortingTest1},
      {{kVendorOpcode, vendor::kSortingPattern, kSortingPatternMark}, 3, &Disk::SortingPattern},
      {{kVendorOpcode, vendor::kSortingTest2}, 2, &Disk::SortingTest2},
      {{kVendorOpcode, vendor::kSortingTest2 + 1}, 2, &Disk::SortingTest2},
      {{kVendorOpcode, vendor::kSortingTest2 + 2}, 2, &Disk::SortingTest2},
      {{kVendorOpcode, vendor::kSortingTest2Last}, 2, &Disk::SortingTest2},
      {{kVendorOpcode, vendor::kSortingTest3}, 2, &Disk::SortingTest3},
  };
  static const CommandEntry kLunEncryption[] = {
      {{kVendorOpcode, vendor::kPasswordTip}, 2, &Disk::WritePasswordTip},
      {{kVendorOpcode, vendor::kLunEncryption}, 2, &Disk::SetLunEncryption},
  };
  // chip codes first-last, identification row size, ROM pages, FF 33 key bytes, own commands
  static const Generation kTable[] = {
      {0x00, 0x0F, 6, 256, 0, kOlder},
      {0x10, 0x11, 6, 256, 0, kOlder},  // disks of firmware types 16 and 17; the units are below
      {0x12, 0x24, 6, 256, 0, kOlder},
      {0x25, 0x26, 6, 256, 0, kOlderOtherTip},
      {0x27, 0x2F, 6, 256, 0, kOlder},
      {0x30, 0x3F, 6, 256, 0, kCurrent},
      {0x40, 0x5F, 4, 256, 0, kCurrent},
      {0x60, 0x8F, 6, 256, 0, kCurrent},
      {0x90, 0x91, 6, 256, 0, kLunEncryption},
      {0x92, 0x93, 6, 256, 32, kLunEncryption},
      {0x94, 0x9F, 6, 256, 0, kLunEncryption},
      {0xA0, 0xAF, 6, 128, 0, kCurrent},
      {0xB0, 0xBF, 18, 128, 0, kMpIspGeneration},
      {0xC0, 0xFF, 6, 128, 0, kCurrent},
  };
  static const Generation kTesterUnit{0x10, 0x10, 6, 256, 0, kTester};
  static const Generation kSensorKitUnit{0x11, 0x11, 6, 256, 0, kSensorKit};
  if (kind == UnitKind::Tester) return kTesterUnit;
  if (kind == UnitKind::SensorKit) return kSensorKitUnit;
  for (const Generation& g : kTable) {
    if (chip >= g.firstChip && chip <= g.lastChip) return g;
  }
  return kTable[0];  // the rows cover every chip code
}

Sense Disk::ReadRomPage(Request& r) {
  uint32_t page = r.Byte(kRomPageField);
  if (page >= generation_->romPages) return sense::kOutOfRange;
  if (rom_.empty()) rom_ = MakeRomImage(config_.chip, generation_->romPages, config_.romSum, config_.romFault);
  r.Reply(std::span<const uint8_t>(rom_).subspan(static_cast<size_t>(page) * kRomPageSize, kRomPageSize));
  return sense::kNone;
}

Sense Disk::ReadRam(Request& r) {
  uint32_t address = r.Le16(kRamAddressField);
  if (Sense s = CheckRamWindow(address, r.Byte(kRamUpperField)); s != sense::kNone) return s;
  std::vector<uint8_t> window(ram_.begin() + address, ram_.begin() + address + kRamWindow);
  const auto& stuck = config_.ramStuckBit;
  if (stuck && stuck->address >= address && stuck->address < address + kRamWindow) {
    uint8_t& b = window[stuck->address - address];
    uint8_t mask = static_cast<uint8_t>(1u << stuck->bit);
    b = static_cast<uint8_t>(stuck->value ? (b | mask) : (b & ~mask));
  }
  r.Reply(window);
  return sense::kNone;
}

Sense Disk::WriteRam(Request& r) {
  uint32_t address = r.Le16(kRamAddressField);
  if (Sense s = CheckRamWindow(address, r.Byte(kRamUpperField)); s != sense::kNone) return s;
  auto out = r.Out();
  if (out.size() < kRamWindow) return sense::kInvalidField;
  std::copy_n(out.begin(), kRamWindow, ram_.begin() + address);
  return sense::kNone;
}

// 8 bytes per CE: unused, maker, device, 3rd-5th id byte, interleave code (0xFF: none), flags
// (bit 3: the maker's ABL part), unless the station gives the rows.
Sense Disk::ReadExtendedId(Request& r) {
  std::vector<uint8_t> d(kExtendedIdSize, 0xFF);
  for (uint32_t ce = 0; ce < config_.ces; ++ce) {
    uint32_t as = answersAs_[ce];
    ExtendedIdBytes row{};
    if (!config_.extendedIds.empty()) {
      row = config_.extendedIds[as];
    } else {
      const FlashIdBytes& id = config_.flashIds[as];
      std::copy(id.begin(), id.end(), row.begin() + 1);
      row[id.size() + 1] = kNoInterleaveCode;
    }
    std::copy(row.begin(), row.end(), d.begin() + static_cast<std::ptrdiff_t>(ce * row.size()));
  }
  r.Reply(d);
  return sense::kNone;
}

Sense Disk::SetFlashFeature(Request& r) {
  state_.extendedBlocks = r.Byte(kFeatureField) != 0;
  return sense::kNone;
}

// The controller's own scan: bad blocks from what it knows of the flash, and for the others
// whether the pages the mode names hold anything.
Sense Disk::ReadBlockStatusList(Request& r) {
  const NandGeometry& g = config_.geometry;
  uint64_t start = r.Le16(kListStartField);
  uint32_t count = r.Byte(kListCountField) == 0 ? kListCountOfZero : r.Byte(kListCountField);
  if ((start + count) * g.SectorsPerBlock() > FlashSectors()) return sense::kOutOfRange;
  std::vector<uint32_t> pages = ScannedPages(r.Byte(kListModeField), g.pagesPerBlock);
  std::vector<uint8_t> list(kStatusListSize, 0);
  std::vector<uint8_t> page(g.PageStride());
  for (uint32_t i = 0; i < count; ++i) {
    const FlashLocation at = Locate((start + i) * g.SectorsPerBlock());
    uint32_t ce = at.ce;
    uint32_t block = at.page / g.pagesPerBlock;
    NandChip& chip = Chip(ce);
    uint8_t& status = list[i];
    if (chip.IsFactoryBad(block)) {
      status = kBlockFactoryBad;
    } else if (chip.IsGrownBad(block)) {
      status = kBlockGrownBad;
    } else if (ScanTriesBlocks()) {
      // This generation's scan tries every block with an erase: one that fails it is bad.
      r.costUs += Times().blockEraseUs;
      status = chip.EraseBlock(block) == NandStatus::Ok ? kBlockErased : kBlockGrownBad;
    } else {
      status = pages.empty() ? kBlockInUse : kBlockErased;
      for (uint32_t p : pages) {
        r.costUs += Times().pageReadUs;
        chip.ReadPage(block * g.pagesPerBlock + p, page, false);
        if (std::any_of(page.begin(), page.end(), [](uint8_t b) { return b != 0xFF; })) {
          status = kBlockInUse;
          break;
        }
      }
    }
  }
  r.Reply(list);
  return sense::kNone;
}

Sense Disk::ReadHalfPage(Request& r) {
  bool corrected = r.Byte(kFlashOpField) == flashop::kReadHalf;
  return ReadSectors(r, r.Le24(kPageAddressField), kHalfPageSectors, kPageSpareArea, corrected);
}

Sense Disk::WriteHalfPage(Request& r) {
  return WriteSectors(r, r.Le24(kPageAddressField), kHalfPageSectors, kPageSpareArea);
}

Sense Disk::WritePage(Request& r) { return WriteSectors(r, r.Le24(kPageAddressField), kPageSectors, kPageSpareArea); }

Sense Disk::ReadEightSectors(Request& r) {
  if (r.Byte(kSectorCountField) != kEightSectors) return sense::kInvalidField;
  return ReadSectors(r, r.Le32(kSectorAddressField), kEightSectors, kPageSpareArea, r.Byte(kCorrectField) != 0);
}

Sense Disk::WriteEightSectors(Request& r) {
  if (r.Byte(kSectorCountField) != kEightSectors) return sense::kInvalidField;
  return WriteSectors(r, r.Le32(kSectorAddressField), kEightSectors, kPageSpareArea);
}

// The program is taken as it comes: what it holds is the controller maker's business. A stand-in
// names in its tag the program the controller plays; the production tool's download carries no
// tag and is its MP code.
Sense Disk::DownloadMpIsp(Request& r) {
  if (r.length != kMpIspBytes || r.direction != DataDirection::Out) return sense::kInvalidField;
  DropRamProgram();
  state_.mpIsp.assign(r.data, r.data + r.length);
  const std::optional<StandInTag> tag = ReadStandInTag(state_.mpIsp);
  state_.ramProgram = tag && tag->program == StandInProgram::Sorting ? RamProgram::Sorting : RamProgram::Mp;
  if (tag) state_.ramCodeName = tag->codeName;
  return sense::kNone;
}

void Disk::DropRamProgram() {
  state_.mpIsp.clear();
  state_.ramProgram = RamProgram::None;
  state_.ramCodeName.clear();
  state_.sortingControl = 0;
  state_.sortingTestPages.clear();
  state_.sortingPattern.clear();
}

// FF 52: the reboot leaves the RAM program behind as FF 1D does, and the controller boots from
// its flash with whatever boot its family has.
Sense Disk::Reboot(Request& r) { return Reinitialise(r); }

bool Disk::ScanTriesBlocks() const { return config_.chip >= kFirstMpIspChip && config_.chip <= kLastMpIspChip; }

bool Disk::FlashCommandWaitsForMpIsp(std::span<const uint8_t> cdb) const {
  if (!ScanTriesBlocks() || cdb.empty()) return false;
  const uint8_t opcode = cdb[0];
  // The standard commands serve what the last boot found; the enumeration and the old status
  // write are the ROM's.
  if (opcode != kVendorOpcode) return false;
  if (state_.ramProgram == RamProgram::Mp) return false;
  const uint8_t sub = cdb.size() < 2 ? 0 : cdb[1];
  switch (sub) {
    // the ROM's own: chip information, status, ROM pages, lamp, device status, the resets, the
    // download and the command sent before it
    case vendor::kReadStatusByte: case vendor::kChipInfo: case vendor::kWriteStatusByte: case vendor::kRomPage:
    case vendor::kLamp: case vendor::kReadDeviceStatus: case vendor::kWriteDeviceStatus: case vendor::kReinitialise:
    case vendor::kSortPreDownload: case vendor::kMpIsp: case vendor::kReboot:
      return false;
    default:
      break;
  }
  if (state_.ramProgram == RamProgram::Sorting) {
    // the sorting program adds its own commands to the ROM's, and nothing else
    return !(sub == vendor::kSortingBanner || sub == vendor::kSortingFlashIds || sub == vendor::kSortingControl ||
             sub == vendor::kSortingParameters || sub == vendor::kSortingTest1 || sub == vendor::kSortingPattern ||
             (sub >= vendor::kSortingTest2 && sub <= vendor::kSortingTest2Last) || sub == vendor::kSortingTest3);
  }
  // Without a RAM program the firmware booted from the flash answers the rest (the RAM
  // programs' own commands ask for their program themselves); without either, the ROM alone.
  return firmware_ == nullptr;
}

Sense Disk::SetLamp(Request& r) {
  state_.lamp = {r.Byte(kValueField), r.Byte(kSecondValueField)};
  return sense::kNone;
}

Sense Disk::ReadDeviceStatus(Request& r) {
  r.Reply(std::span<const uint8_t>(&state_.deviceStatus, 1));
  return sense::kNone;
}

Sense Disk::WriteDeviceStatus(Request& r) {
  state_.deviceStatus = r.Byte(kValueField);
  return sense::kNone;
}

Sense Disk::WritePasswordTip(Request& r) {
  auto out = r.Out();
  if (out.size() < kDataBlockSize) return sense::kInvalidField;
  state_.passwordTip.assign(out.begin(), out.begin() + kDataBlockSize);
  return sense::kNone;
}

Sense Disk::ReadCis(Request& r) {
  r.Reply(cis_);
  return sense::kNone;
}

Sense Disk::WriteCis(Request& r) {
  auto out = r.Out();
  if (out.size() < kCisSize) return sense::kInvalidField;
  cis_.assign(out.begin(), out.begin() + kCisSize);
  std::ofstream file(CisFile(), std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(cis_.data()), static_cast<std::streamsize>(cis_.size()));
  file.close();
  return file ? sense::kNone : sense::kWriteFault;
}

Sense Disk::SetAccessMode(Request& r) {
  state_.accessMode = r.Byte(kValueField);
  return sense::kNone;
}

Sense Disk::WritePasswordBlock(Request& r) {
  auto out = r.Out();
  if (out.size() < kDataBlockSize) return sense::kInvalidField;
  state_.passwordValue = r.Le16(kPasswordValueField);
  state_.passwordBlock.assign(out.begin(), out.begin() + kDataBlockSize);
  return sense::kNone;
}

Sense Disk::SetLunEncryption(Request& r) {
  ControllerState::LunEncryption setting{r.Byte(kLunFlagField), r.Byte(kKeySizeField), {}};
  if (uint32_t keySize = generation_->lunKeySize; keySize != 0) {
    auto out = r.Out();
    if (out.size() < keySize) return sense::kInvalidField;
    setting.key.assign(out.begin(), out.begin() + keySize);
  }
  state_.lunEncryption[r.Byte(kLunField)] = std::move(setting);
  return sense::kNone;
}

Sense Disk::WriteSecurePacket(Request& r) {
  auto out = r.Out();
  if (out.size() < kDataBlockSize) return sense::kInvalidField;
  state_.securePacket.assign(out.begin(), out.begin() + kDataBlockSize);
  return sense::kNone;
}

Sense Disk::SetUartTimer(Request& r) {
  state_.uartTimer = r.Byte(kValueField);
  return sense::kNone;
}

Sense Disk::SetTotalSectors(Request& r) {
  state_.totalSectors = r.Le32(kWordField);
  return sense::kNone;
}

Sense Disk::SetLunMode(Request& r) {
  state_.lunMode = r.Le32(kWordField);
  return sense::kNone;
}

// Sent once to every disk when the tools first enumerate them; only this form is known.
Sense Disk::EnumerationCommand(Request& r) {
  return r.Byte(kEnumerationMarkField) == kEnumerationMark ? sense::kNone : sense::kInvalidField;
}

Sense Disk::ReadTesterInfo(Request& r) {
  uint8_t d[kTesterInfoSize] = {};
  d[kTesterIdField] = config_.testerId;
  r.Reply(d);
  return sense::kNone;
}

Sense Disk::ReadSensorKitId(Request& r) {
  r.Reply(std::span<const uint8_t>(&config_.sensorId, 1));
  return sense::kNone;
}

Sense Disk::ReadBankCount(Request& r) {
  const uint32_t answer = config_.bankCountAnswer <= UINT8_MAX ? config_.bankCountAnswer : config_.ces;
  uint8_t banks = static_cast<uint8_t>(answer);
  r.Reply(std::span<const uint8_t>(&banks, 1));
  return sense::kNone;
}

// The older controllers find their card information block by a scan of bank 0 of their own
// (firmware_older.h). The answer is its first sector's address; 0xFFFFFFFF when no block carries it.
Sense Disk::ReadCisPageAddress(Request& r) {
  uint32_t reads = 0;
  const auto block = FindOlderCisBlock(Chip(0), config_.geometry, &reads);
  r.costUs += uint64_t{reads} * Times().pageReadUs;
  uint8_t d[kCisPageAddressSize];
  PutLe32(d, block ? *block * config_.geometry.SectorsPerBlock() : kNoCisPage);
  r.Reply(d);
  return sense::kNone;
}

// The controller starts again from its card information, as at power-up, but without a unit
// attention; the first bank is selected again.
Sense Disk::AcceptC4(Request&) {
  state_.bank = 0;
  Present(nullptr);  // an image that cannot be opened shows as no medium
  LoadOlderPassword(false);
  return sense::kNone;
}

Sense Disk::ReadPage528(Request& r) {
  const auto at = BankSectors(r.Le24(kPage528AddressField), kPage528Sectors);
  if (!at) return sense::kOutOfRange;
  return ReadSectors(r, *at, kPage528Sectors, kPage528SpareArea, true);
}

}  // namespace zql::flashsim
