/*
 * Compares a finished disk with the settings, in a full form (RunT2Check) and as the whole job of
 * a port thread (CheckOnlyWorker). The full form opens a drive object, may first write the
 * identity anew, restarts the controller and then checks the identity it reports, the capacity,
 * the chip code and the file system. The check-only form takes the IDs from the card information
 * instead and adds the capacity clip and write protection. In both, the first failure ends the
 * check: Fail logs it, reports it and hands back the code for the caller to return. Zero means
 * passed.
 */
#include "mptool/port/final_check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "drive/chip_commands.h"
#include "drive/cis_record.h"
#include "drive/device_identity.h"
#include "drive/drive_objects.h"
#include "drive/fat_disk.h"
#include "drive/flash_id.h"
#include "drive/lba_commands.h"
#include "settings/build_time_settings.h"
#include "mptool/port/cis_programming.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/text_format.h"

namespace zql::mptool {
namespace {

// The oldest controller this program formats (chip code 0x32) is checked as the later ones are; a
// final check that refused it would fail every disk of it that its format produced.
constexpr uint8_t kOldestCheckedChip = 0x32;
// Chip codes below this use a different size table for the flash device codes in
// ExpectedBrandProductId.
constexpr uint8_t kFirstSixByteBrandChip = 0x60;
constexpr uint8_t kFirstNewerCommandChip = 0x30;
constexpr int kDeviceInfoReads = 3;
constexpr uint32_t kT2InquiryLength = drive::kCheckInquiryLength;
constexpr size_t kInquiryVendor = drive::kInquiryVendorField, kInquiryVendorSize = drive::kInquiryVendorWidth;
constexpr size_t kInquiryProduct = drive::kInquiryProductField, kInquiryProductSize = drive::kInquiryProductWidth;
using drive::FieldBeginsWith;
using drive::FieldIsText;
using drive::FieldText;
constexpr size_t kBootSignature = 510;
// The partition table begins at byte 446 and an entry keeps its start LBA 8 bytes in, hence 454.
constexpr size_t kPartitionStart = 454;  // first partition entry's start LBA in sector 0
constexpr uint8_t kCisNotFound = 9;
// A page address of all ones counts as no card information, even when the command that read it
// succeeded.
constexpr uint32_t kNoCisPage = 0xFFFFFFFFu;

// Final-check result codes.
enum : int {
  // These start at 100 and so stay apart from the check-only codes below. A value identifies the
  // failed check without saying which form ran.
  kT2NoDevice = 100,
  kT2OldChip = 101,
  kT2NoCis = 102,
  kT2BrandVendorId = 103,
  kT2BrandProductId = 104,
  kT2BrandVendor = 105,
  kT2BrandProduct = 106,
  kT2VendorId = 107,
  kT2ProductId = 108,
  kT2Vendor = 109,
  kT2Product = 110,
  kT2CapacityLow = 111,
  kT2CapacityHigh = 112,
  kT2ChipVersion = 113,
  kT2FileSystem = 114,
};

// Check-only result codes.
enum : int {
  // The value 9 is absent here because kCisNotFound above holds it, and the check-only path
  // reports it too. A new code must avoid it.
  kWriteProtected = 2,
  kNoFlash = 3,
  kBoundary = 8,
  kWrongIds = 10,
  kWrongVendor = 11,
  kWrongProduct = 12,
  kClip = 13,
  kWrongFat = 14,
};

// A re-initialised or newly plugged controller reports a unit attention that fails every media
// command (READ CAPACITY, READ(10)) until it is read.
void ClearUnitAttention(drive::DiskLink disk) {
  if (!drive::TestUnitReady(disk)) {
    uint8_t sense[drive::kSenseLength];
    drive::RequestSense(disk, sense);
  }
}

// Returns the code it was given so that a check can log, report and leave in one statement. `line`
// may be empty when the caller has already logged a message with numbers.
int Fail(PortRecord& rec, int code, std::string_view line) {
  AppendPortLogText(rec, line);
  ReportPortResult(rec, 1, code);
  return code;
}

// The flash size the identification rows add up to, by each row's device code, up to the end row.
template <typename SizeOf>
uint32_t SumFlashRows(const uint8_t* block, uint8_t chipCode, SizeOf sizeOf) {
  // Where a row's bytes lie depends on the controller, so the chip code must be the disk's own. A
  // device code that `sizeOf` does not know should map to 0 and then adds nothing to the total.
  const drive::RowLayout layout = drive::ControllerRowLayout(chipCode);
  uint32_t total = 0;
  for (size_t row = 0; row < drive::kFlashIdRows; ++row) {
    drive::FlashIdRow r = drive::ReadIdRow(block, layout, row);
    if (r.end) break;
    total += sizeOf(r.device);
  }
  return total;
}

struct SizeClass {
  uint32_t value;
  BrandSize size;
};

// Looks for an exact match, without rounding to the nearest class. The two empty-looking answers
// differ: nullopt means that no class has this value, while 0 is a product ID the disk is expected
// to carry.
std::optional<uint16_t> BrandProductId(int series, std::initializer_list<SizeClass> classes, uint32_t value) {
  for (const SizeClass& c : classes) {
    if (c.value != value) continue;
    // A class the build leaves without an entry was programmed with product ID 0.
    if (auto product = FindBrandProduct(series, c.size)) return product->productId;
    return uint16_t{0};
  }
  return std::nullopt;
}

// The product ID a brand disk must carry; nullopt when the disk falls in no size class (it then
// carries the setting's identity and nothing of the brand is checked). Codes 4 and 5 go by the
// flash size of the identification rows. Code 6 disks were given their brand identity by the
// record's size value and the first row's id bytes, so they are checked by the same choice.
std::optional<uint16_t> ExpectedBrandProductId(uint8_t flashOp, uint8_t chipCode, const uint8_t* idBlock,
                                               const drive::CisRecord& record) {
  using enum BrandSize;
  if (flashOp == 4 || flashOp == 5) {
    // The two tables count in different units: 0xDA adds 0x2000 below chip code 0x60 and 0x400
    // from there on. Totals are therefore only comparable within one table. Two 0xDA rows on a
    // later chip add up to 0x800.
    const uint32_t total = SumFlashRows(idBlock, chipCode, [chipCode](uint8_t device) -> uint32_t {
      if (chipCode < kFirstSixByteBrandChip) {
        switch (device) {
          case 0x76: return 0x800;
          case 0x79: return 0x1000;
          case 0xDA: return 0x2000;
          default: return 0;
        }
      }
      switch (device) {
        case 0xF1: case 0xC1: return 0x200;
        case 0xDA: case 0xCA: return 0x400;
        case 0xDC: return 0x800;
        case 0xD3: case 0xC3: return 0x1000;
        default: return 0;
      }
    });
    // The same total means another class in each series: 0x800 is MB512 in series 2 but MB64 in
    // series 1.
    if (flashOp == 5) return BrandProductId(2, {{0x200, MB128}, {0x400, MB256}, {0x800, MB512}, {0x1000, GB1}}, total);
    return BrandProductId(1, {{0x800, MB64}, {0x1000, MB128}, {0x2000, MB256}, {0x4000, MB512}, {0x8000, GB1}}, total);
  }
  if (flashOp != 6) return std::nullopt;
  return BrandProductIdFor(flashOp, idBlock, record.SizeTotalBlocks());
}

bool IsBrandOption(uint8_t flashOp) { return flashOp == 4 || flashOp == 5 || flashOp == 6; }

// CONFIGURE_ONLY: the disk's identity written again from the setting, with a serial of the time.
// False when the flash block of the record could not be rewritten (reported with 25).
bool ReprogramIdentity(PortRecord& rec, drive::CChipDrive& drive, drive::CisRecord& record, const settings::MpSettings& s) {
  ShowPortStatus(rec, "Update VID PID");
  if (s.VID != 0) {
    PutUsbIdentity(record, s.VID, s.PID);
  } else {
    // With no vendor ID set, the four-character mark and both two-byte IDs are wiped, 8 bytes in
    // all, so that no earlier identity stays in the record.
    std::fill_n(record.bytes().begin() + drive::cis::kUsbIdentityMark, 8, uint8_t{0});
  }
  // One name is enough to rewrite both fields, and the one left empty becomes blanks. With neither
  // set, the record keeps the inquiry block it had.
  if (!s.VENDOR_NAME.empty() || !s.PRODUCT_NAME.empty()) PutInquiryBlock(record, s.VENDOR_NAME, s.PRODUCT_NAME);
  const platform::LocalTime now = platform::GetClock().Now();
  // Six two-digit fields and a closing 0 make thirteen characters. A time of 14:07:09 gives the
  // ending 1407090. The run's serial counter is not touched.
  const std::string serial = FormatText("%02d%02d%02d%02d%02d%02d0", {now.year % 100, now.month, now.day, now.hour,
                                                                      now.minute, now.second});
  PutStringDescriptors(record, s.VENDOR_NAME, s.PRODUCT_NAME, "", serial);
  drive.WriteCisRecord(record.bytes().data());
  // RewriteCisBlock re-initialises the controller itself, so the reset below is needed only for a
  // record without a backup block.
  if (record.BackupAddress() != 0) {
    if (!RewriteCisBlock(drive, record)) {
      ReportPortResult(rec, 1, kCisBlockWriteCode);
      return false;
    }
  } else {
    drive.ResetController();
  }
  drive.ReadCisRecord(record.bytes().data());
  return true;
}

int T2Identity(PortRecord& rec, drive::CChipDrive& drive, const drive::CisRecord& record, const settings::MpSettings& s,
               uint16_t vendorId, uint16_t productId) {
  const drive::DiskLink disk = DiskOf(rec);
  uint8_t inquiry[kT2InquiryLength] = {};
  if (IsBrandOption(s.flashOpCode)) {
    uint8_t idBlock[drive::kFlashIdBlockSize];
    // Bytes that the read does not fill stay 0xFF, a device code to which the size tables give no
    // size.
    std::memset(idBlock, 0xFF, sizeof idBlock);
    drive.ReadFlashIdBlock(idBlock);
    std::optional<uint16_t> expected = ExpectedBrandProductId(s.flashOpCode, rec.chipCode, idBlock, record);
    ShowPortStatus(rec, "Checking PID/VID");
    if (!expected) return 0;
    const settings::BuildTimeSettings build = settings::GetBuildTimeSettings();
    if (vendorId != build.BrandVendorId) return Fail(rec, kT2BrandVendorId, "Vendor ID is Wrong\r\n");
    if (productId != *expected) return Fail(rec, kT2BrandProductId, "Product ID is Wrong \r");
    ShowPortStatus(rec, "Check VENDOR String");
    if (drive::ReadInquiry(disk, inquiry, kT2InquiryLength)) {
      if (!FieldBeginsWith(inquiry + kInquiryVendor, kInquiryVendorSize, build.BrandVendorString))
        return Fail(rec, kT2BrandVendor, "Vendor string is wrong. \r\n");
      if (!FieldBeginsWith(inquiry + kInquiryProduct, kInquiryProductSize, build.BrandProductWord))
        return Fail(rec, kT2BrandProduct, "Product string is wrong. \r\n");
    }
    return 0;
  }
  // A vendor ID of 0 means that the setting asks for no identity of its own, so the product ID is
  // not compared either.
  if (s.VID != 0) {
    if (vendorId != s.VID) return Fail(rec, kT2VendorId, "\t### Err: Vendor ID is wrong not match with INI setting\r\n");
    if (productId != s.PID)
      return Fail(rec, kT2ProductId, "\t### Err: Product ID is wrong not match with INI setting\r\n");
  }
  if (drive::ReadInquiry(disk, inquiry, kT2InquiryLength)) {
    ShowPortStatus(rec, "Checking Vendor Product string ");
    AppendPortLogArgs(rec, "\tVendor=%s\r\n", {FieldText(inquiry + kInquiryVendor, kInquiryVendorSize)});
    if (!FieldBeginsWith(inquiry + kInquiryVendor, kInquiryVendorSize, s.VENDOR_NAME))
      return Fail(rec, kT2Vendor, "\t### Err: Vendor string is not match to the SETTING\r\n");
    AppendPortLogArgs(rec, "\tProduct=%s\r\n", {FieldText(inquiry + kInquiryProduct, kInquiryProductSize)});
    if (!FieldBeginsWith(inquiry + kInquiryProduct, kInquiryProductSize, s.PRODUCT_NAME))
      return Fail(rec, kT2Product, "\t### Err: Product string is not match to the SETTING\r\n");
  }
  return 0;
}

int T2Capacity(PortRecord& rec, const settings::MpSettings& s) {
  const uint32_t capacity = drive::ReadCapacitySectors(DiskOf(rec));
  // Logged ahead of the test for 0, so the capacity appears in the log even when the boundary
  // check is off.
  AppendPortLogArgs(rec, "\tDevice capacity : %d > %d > %d\r\n",
                    {s.BOUNDARY_CHECK, capacity / settings::kBoundaryUnitSectors, s.BOUNDARY_CHECK_LOW});
  if (s.BOUNDARY_CHECK == 0) return 0;
  ShowPortStatus(rec, "Checking device capacity....");
  // The products are formed in 64 bits, as a large boundary times the unit may not fit in 32.
  const uint64_t high = uint64_t{s.BOUNDARY_CHECK} * settings::kBoundaryUnitSectors;
  const uint64_t low = uint64_t{s.BOUNDARY_CHECK_LOW} * settings::kBoundaryUnitSectors;
  if (s.BOUNDARY_CHECK_LOW != 0) {
    if (capacity > high) return Fail(rec, kT2CapacityHigh, "\t### Err: Device capacity High is over\r\n");
    if (capacity < low) return Fail(rec, kT2CapacityLow, "\t### Err: Device capacity Low not enough \r\n");
  } else if (capacity > high || capacity < high - settings::kBoundaryUnitSectors) {
    return Fail(rec, kT2CapacityHigh, "\t### Err: Device capacity High is over\r\n");
  }
  return 0;
}

int T2FileSystem(PortRecord& rec, const settings::MpSettings& s) {
  uint8_t sector[drive::kLbaBlockSize] = {};
  // The signature is tested before the file system is examined, which gives a sector without 55 AA
  // its own log line under the same result code.
  if (!drive::ReadLba(DiskOf(rec), 0, 1, sector) || sector[kBootSignature] != 0x55 || sector[kBootSignature + 1] != 0xAA)
    return Fail(rec, kT2FileSystem, "\t### Err: DOS format error (0xAA55)\r\n");
  fat::VolumeLabelText label{};
  const fat::DosCheckExpectation expected{.label = s.DOS_Volume, .preCopyFolder = !s.PublicCopyFolder.empty()};
  if (!drive::CheckDosFormat(DiskOf(rec), expected, &label))
    return Fail(rec, kT2FileSystem, "\t### Err: DOS format error (FAT)\r\n");
  AppendPortLogText(rec, "\tDOS Volume=");
  AppendPortLogText(rec, label.data());
  AppendPortLogText(rec, "\r\n\tDevice is formatted.\r\n");
  return 0;
}

}  // namespace

// Returns 0 on a pass without reporting a result, unlike CheckOnly, so the caller has to report
// the pass. Failures have already been reported when it returns.
int RunT2Check(PortRecord& rec) {
  const settings::MpSettings& s = SettingsOf(rec);
  ShowPortStatus(rec, "T2 Start");
  AppendPortLogText(rec, "\r\n\t--- T2 start ---\r\n");
  drive::CChipDrive drive(DiskOf(rec), DriveSettingsOf(rec));
  drive.stopToken = rec.stop;
  drive.statusWindow = WindowOf(rec);
  drive.statusControlId = rec.boxId;
  drive.logText = rec.log;
  rec.chipCode = drive.chipCode;
  // Zero must be tested first, since it is also below the oldest checked chip and would otherwise
  // be reported as an unsupported controller.
  if (rec.chipCode == 0) return Fail(rec, kT2NoDevice, "\t### Err: No USB Device is found.");
  if (rec.chipCode < kOldestCheckedChip) return Fail(rec, kT2OldChip, "\t### Err: Not supported ASIC");
  drive::CisRecord record;
  if (!drive.ReadCisRecord(record.bytes().data()))
    return Fail(rec, kT2NoCis, "\t### Err: Can't Get CIS Information from device.\r\n");

  // Only a valid record is changed. An invalid one is left alone and the checks below run on the
  // disk as it is.
  if (s.CONFIGURE_ONLY != 0 && record.IsValid()) {
    if (!ReprogramIdentity(rec, drive, record, s)) return rec.result;
  }

  // The restart makes the controller report the identity it comes up with, after any
  // reprogramming. It also raises a unit attention, which has to be cleared before the capacity
  // and sector reads further down.
  drive.ResetController();
  ClearUnitAttention(DiskOf(rec));
  const drive::DeviceIdentity identity = drive::ReadDeviceIdentity(
      DiskOf(rec), kDeviceInfoReads, [&rec] { AppendPortLogText(rec, "\tudisk_GetDeviceInfo() fail\r\n"); });
  const uint16_t vendorId = identity.vendorId;
  const uint16_t productId = identity.productId;
  ShowPortStatus(rec, "Get Fw version");
  AppendPortLog(rec, "\tFW version is: 0x%02X\r\n", identity.firmwareVersion);
  ShowPortStatus(rec, "Get Vendor ID");
  AppendPortLog(rec, "\tVendor ID is:0x%04X\r\n", vendorId);
  ShowPortStatus(rec, "Get Product ID");
  AppendPortLog(rec, "\tProduct ID is:0x%04X\r\n", productId);

  if (int code = T2Identity(rec, drive, record, s, vendorId, productId)) return code;
  if (int code = T2Capacity(rec, s)) return code;
  if (s.FW_VERSION != 0) {
    ShowPortStatus(rec, "Check FW version");
    // The setting is compared with the chip code, not with the firmware version logged above.
    if (rec.chipCode != s.FW_VERSION)
      return Fail(rec, kT2ChipVersion, "\t### Err: ASIC FW version is not match setting file.\r\n");
  }
  // With a CD-ROM image set, the file system check is left out.
  if (s.CDROM_ISO.empty()) {
    if (int code = T2FileSystem(rec, s)) return code;
  }
  ShowPortStatus(rec, "T2 Closing");
  AppendPortLogText(rec, "\t--- T2 is done ---\r\n\r\n");
  return 0;
}

namespace {

// The check-only worker's steps; a non-zero code is the failure to report.
int CheckOnly(PortRecord& rec, uint64_t startTick) {
  const settings::MpSettings& s = SettingsOf(rec);
  const drive::DiskLink disk = DiskOf(rec);

  // The card information: the older controllers' 528-byte page, else the 2,048-byte record.
  drive::CisRecord record;
  // The older controllers' page fills only the first 528 of the record's 2,048 bytes. Zeroing
  // keeps the rest from holding chance values when its fields are read.
  std::fill(record.bytes().begin(), record.bytes().end(), uint8_t{0});
  if (rec.chipCode < kFirstNewerCommandChip) {
    if (drive::ReadFlashBankCount(disk) == 0) return Fail(rec, kNoFlash, "Error: no flash found.\r\n");
    uint32_t page = kNoCisPage;
    bool found = drive::ReadCisPageAddress(disk, &page) && page != kNoCisPage;
    if (found) {
      drive::SendVendorC4(disk);
      drive::TestUnitReady(disk);
      found = drive::ReadPage528(disk, page, record.bytes().data());
    }
    if (!found) return Fail(rec, kCisNotFound, "Error: cis Information Block is not found.\r\n");
  } else {
    // This drive object lives only for the record read. The checks after it talk to the disk
    // directly.
    drive::CChipDrive drive(disk, DriveSettingsOf(rec));
    drive.stopToken = rec.stop;
    if (!drive.ReadCisRecord(record.bytes().data()))
      return Fail(rec, kCisNotFound, "Error: cis Information Block is not found.\r\n");
  }

  uint16_t expectedProductId = s.PID;
  // Brand option 4 replaces the expected product ID, though not the vendor ID. Two 0x79 rows add
  // up to 0x2000, which is MB256. A total outside the three classes leaves the setting's product
  // ID in force.
  if (rec.chipCode > kFirstNewerCommandChip && s.flashOpCode == 4) {
    uint8_t idBlock[drive::kFlashIdBlockSize];
    std::memset(idBlock, 0xFF, sizeof idBlock);
    drive::ReadPortFlashIdBlock(disk, idBlock, DriveSettingsOf(rec));
    const uint32_t total = SumFlashRows(idBlock, rec.chipCode, [](uint8_t device) -> uint32_t {
      switch (device) {
        case 0x75: return 0x400;
        case 0x76: return 0x800;
        case 0x79: return 0x1000;
        case 0xDA: return 0x2000;
        default: return 0;
      }
    });
    using enum BrandSize;
    if (auto id = BrandProductId(1, {{0x1000, MB128}, {0x2000, MB256}, {0x4000, MB512}}, total))
      expectedProductId = *id;
  }

  if (s.VID != 0) {
    // The mark is tested first because without it the bytes at the ID positions are no identity.
    // The IDs come from the stored record here, while RunT2Check compares those the device
    // reports.
    if (!record.HasUsbIdentity() || record.UsbVendorId() != s.VID || record.UsbProductId() != expectedProductId)
      return Fail(rec, kWrongIds, "Error: Wrong VID and PID.\r\n");
  }

  // The vendor name switches both comparisons: a product name alone is not checked.
  if (!s.VENDOR_NAME.empty()) {
    uint8_t inquiry[kT2InquiryLength] = {};
    drive::ReadInquiry(disk, inquiry, kT2InquiryLength);
    if (!FieldIsText(inquiry + kInquiryVendor, kInquiryVendorSize, s.VENDOR_NAME))
      return Fail(rec, kWrongVendor, "Error: Wrong Vendor String.\r\n");
    if (!FieldIsText(inquiry + kInquiryProduct, kInquiryProductSize, s.PRODUCT_NAME))
      return Fail(rec, kWrongProduct, "Error: Wrong Product String.\r\n");
  }

  const uint32_t capacity = drive::ReadCapacitySectors(disk);
  // Stored before the limits are tested, so the port record keeps the capacity even when one of
  // them fails.
  rec.capacity = capacity;
  if (s.BOUNDARY_CHECK != 0) {
    const uint64_t high = uint64_t{s.BOUNDARY_CHECK} * settings::kBoundaryUnitSectors;
    const uint64_t low = uint64_t{s.BOUNDARY_CHECK_LOW} * settings::kBoundaryUnitSectors;
    // The same window as in T2Capacity: both limits if a lower one is set, else one unit below the
    // upper limit.
    const bool outside = s.BOUNDARY_CHECK_LOW != 0
                             ? capacity > high || capacity < low
                             : capacity > high || capacity < high - settings::kBoundaryUnitSectors;
    if (outside) {
      AppendPortLogArgs(rec, "Error: Boundary Check is failed.(%d:%d)\r\n", {high, capacity});
      return Fail(rec, kBoundary, "");
    }
  }
  if (s.BOUNDARY_CLIP != 0) {
    const uint64_t clip = uint64_t{s.BOUNDARY_CLIP} * settings::kBoundaryUnitSectors;
    // The clip is an upper limit only, and a capacity exactly equal to it passes.
    if (capacity > clip) {
      AppendPortLogArgs(rec, "Error: Boundary Clip is failed.(%d:%d)\r\n", {clip, capacity});
      return Fail(rec, kClip, "");
    }
  }

  // A master boot record, and a boot sector where its first partition starts.
  uint8_t sector[drive::kLbaBlockSize] = {};
  // Leaves the sector it read in the shared buffer, which the next step depends on.
  auto signed_ = [&](uint32_t lba) {
    return drive::ReadLba(disk, lba, 1, sector) && sector[kBootSignature] == 0x55 && sector[kBootSignature + 1] == 0xAA;
  };
  bool fat = signed_(0);
  // The start LBA is taken from sector 0 before the call overwrites the buffer. Bytes 3F 00 00 00
  // lead to sector 63. This may run only after the first signature was found, or the address would
  // be meaningless.
  if (fat) fat = signed_(GetLe32(sector + kPartitionStart));
  if (!fat) return Fail(rec, kWrongFat, "Error: Wrong FAT\r\n");

  const uint64_t seconds = (platform::GetClock().TickMs() - startTick) / 1000;
  // Split into hours, minutes and seconds: 3725 seconds are shown as 01:02:05.
  AppendPortLogArgs(rec, "\tElasped Time = %02d:%02d:%02d\r\n", {seconds / 3600, seconds / 60 % 60, seconds % 60});
  // Takes a sector as 0.0005 MB, so 2,000,000 sectors are shown as 1000.0 MB.
  ShowPortStatusText(rec, FormatText("%.1f MB", {capacity * 0.0005}, kPortStatusLimit - 1));

  // Tested last, so a protected disk has passed everything else. Its status text replaces the
  // capacity just shown.
  if (drive::ReadWriteProtectBit(disk)) {
    AppendPortLogText(rec, "Error: write-protected \r\n");
    ReportPortResult(rec, 1, kWriteProtected);
    ShowPortStatus(rec, "W.P\r\n");
    return kWriteProtected;
  }
  AppendPortLogText(rec, "non W.P\r\n");
  ReportPortResult(rec, 0, 0);
  return 0;
}

}  // namespace

// Both ways out call FinishPortThread, and a new early return must do the same.
void CheckOnlyWorker(PortRecord& rec) {
  if (rec.handle == kNoPortHandle) {
    FinishPortThread(rec);
    return;
  }
  ClearUnitAttention(DiskOf(rec));
  // CheckOnly chooses how to read the card information by this code, so it has to be set first.
  rec.chipCode = drive::ReadHandleChipCode(DiskOf(rec));
  drive::SendPortStatus(DiskOf(rec), 0);
  AppendPortLog(rec, "Device %d\r\n", rec.portIndex + 1);
  // The start tick is taken here, so the elapsed time covers the checks alone and not the
  // preparation above.
  if (!RefusedWithoutSettingFile(rec)) CheckOnly(rec, platform::GetClock().TickMs());
  FinishPortThread(rec);
}

}  // namespace zql::mptool
