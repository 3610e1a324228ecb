/*
 * Checks a finished disk step by step and stops at the first mismatch: the controller, its USB
 * ids, its INQUIRY strings, then the boot sector and the FAT volume. RunT2Check drives the steps,
 * and each failure it returns goes through Fail, which logs the line, reports the port's result
 * and hands the code back. The port record carries the log and the controller code, while
 * T2Settings carries the expected values. The reset must come before the identity and media reads,
 * with its wait and the clearing of the unit attention in between.
 */
#include "sorter/final_check.h"

#include <array>

#include "drive/chip_commands.h"
#include "drive/device_identity.h"
#include "drive/drive_objects.h"
#include "drive/fat_disk.h"
#include "drive/lba_commands.h"
#include "platform/clock.h"
#include "platform/text_format.h"

namespace zql::sorter {

namespace {

constexpr uint8_t kFirstCheckedChip = 0xB0;
constexpr int kDeviceInfoReads = 3;
constexpr uint32_t kAfterResetMs = 200;
constexpr uint32_t kBoundaryUnitSectors = 200;
constexpr size_t kBootSignature = 510;

int Fail(SortingPortRecord& rec, const SortingPortContext& context, int code, std::string_view line) {
  AppendPortLogText(rec, line);
  ReportPortResult(rec, context, 1, code);
  return code;
}

// A controller just reset reports a unit attention that fails the first media command.
void ClearUnitAttention(drive::DiskLink disk) {
  // Reading the sense data is what clears the condition; the bytes themselves are not needed and
  // are dropped. A controller that is ready at once gets no second command.
  if (!drive::TestUnitReady(disk)) {
    uint8_t sense[drive::kSenseLength] = {};
    drive::RequestSense(disk, sense);
  }
}

}  // namespace

T2Settings MakeT2Settings(const SortingSettings& s) {
  T2Settings t;
  t.vid = s.current.VID;
  t.pid = s.current.PID;
  t.vendorName = s.current.VendorName;
  t.productName = s.current.ProductName;
  // Any non-zero value counts as a CD-ROM area, which turns off the boot sector and FAT steps of
  // RunT2Check.
  t.cdrom = s.current.EnableCDROM != 0;
  t.postCopyPath = s.current.PostCopyPath;
  t.dosVolume = s.current.DOSVolume;
  t.boundaryCheck = s.file.mp.BOUNDARY_CHECK;
  t.boundaryCheckLow = s.file.mp.BOUNDARY_CHECK_LOW;
  return t;
}

int FatCheckErrorNumber(fat::DosCheckFailure failure) {
  using F = fat::DosCheckFailure;
  // Without a default label a compiler can warn about a failure kind that has no case; such a
  // value falls to the last return and counts as kFatNoType.
  switch (failure) {
    case F::None:
      return 0;
    case F::Fat32NotEmpty:
      return kFat32NotEmpty;
    case F::FatNotEmpty:
      return kFatNotEmpty;
    case F::LabelDiffers:
    case F::LabelMissing:
      return kFatLabelDiffers;
    case F::EntryInUse:
      return kFatEntryInUse;
    case F::UnknownType:
    case F::Unreadable:
      break;
  }
  // A volume whose sectors cannot be read is no volume of a known type.
  return kFatNoType;
}

bool CheckFatVolume(drive::DiskLink disk, const T2Settings& settings, fat::VolumeLabelText& label, int& error) {
  const fat::DosCheckExpectation expected{.label = settings.dosVolume, .preCopyFolder = !settings.postCopyPath.empty()};
  fat::DosCheckFailure why = fat::DosCheckFailure::None;
  // Only a return of 1 is a pass. `error` is written on both outcomes, so a number from an earlier
  // call cannot remain in it.
  const bool passed = drive::CheckDosFormat(disk, expected, &label, &why) == 1;
  error = passed ? 0 : FatCheckErrorNumber(why);
  return passed;
}

int RunT2Check(SortingPortRecord& rec, const SortingPortContext& context, const T2Settings& settings) {
  AppendPortLogText(rec, "\r\n   --- T2 start ---\r\n");
  const drive::DiskLink disk = DiskOf(rec, context);
  drive::CVKDrive drive(disk, drive::DriveSettings{});
  drive.logText = rec.log;
  // Copied before the tests below, so the record also holds the code of a controller that is then
  // refused. 0xA8 lies below 0xB0 and gives 101; 0xB0 itself goes on.
  rec.chipCode = drive.chipCode;
  if (rec.chipCode == 0) return Fail(rec, context, kT2NoDevice, "   ### Err: No USB Device is found.");
  if (rec.chipCode < kFirstCheckedChip) return Fail(rec, context, kT2OldController, "   ### Err: Not supported ASIC");

  drive::ResetDevice(disk);
  platform::GetClock().SleepMs(kAfterResetMs);
  ClearUnitAttention(disk);
  // With three reads allowed, failures 1 and 2 are below the limit and are logged; a third has no
  // read after it and adds no line.
  int failedReads = 0;
  const drive::DeviceIdentity identity = drive::ReadDeviceIdentity(disk, kDeviceInfoReads, [&] {
    // Each failure that is read again is logged.
    if (++failedReads < kDeviceInfoReads) AppendPortLogText(rec, "   udisk_GetDeviceInfo() fail\r\n");
  });
  AppendPortLog(rec, "   FW version is: 0x%02X\r\n", identity.firmwareVersion);
  AppendPortLog(rec, "   Vendor ID is:0x%04X\r\n", identity.vendorId);
  AppendPortLog(rec, "   Product ID is:0x%04X\r\n", identity.productId);
  // A vid of 0 skips the product id as well, whatever `pid` holds.
  if (settings.vid != 0) {
    if (identity.vendorId != settings.vid) {
      return Fail(rec, context, kT2VendorId, "   ### Err: Vendor ID is wrong not match with INI setting\r\n");
    }
    if (identity.productId != settings.pid) {
      return Fail(rec, context, kT2ProductId, "   ### Err: Product ID is wrong not match with INI setting\r\n");
    }
  }

  std::array<uint8_t, drive::kCheckInquiryLength> inquiry{};
  if (drive::ReadInquiry(disk, inquiry.data(), drive::kCheckInquiryLength)) {
    const uint8_t* vendor = inquiry.data() + drive::kInquiryVendorField;
    const uint8_t* product = inquiry.data() + drive::kInquiryProductField;
    AppendPortLogText(rec, FormatText("   Vendor=%s\r\n", {drive::FieldText(vendor, drive::kInquiryVendorWidth)}));
    if (!drive::FieldBeginsWith(vendor, drive::kInquiryVendorWidth, settings.vendorName)) {
      return Fail(rec, context, kT2VendorString,
                  "   ### Err: Vendor string is not match to [" +
                      settings.vendorName.substr(0, drive::kInquiryVendorWidth) + "]\r\n");
    }
    AppendPortLogText(rec, FormatText("   Product=%s\r\n", {drive::FieldText(product, drive::kInquiryProductWidth)}));
    if (!drive::FieldBeginsWith(product, drive::kInquiryProductWidth, settings.productName)) {
      return Fail(rec, context, kT2ProductString,
                  "   ### Err: Product string is not match to [" +
                      settings.productName.substr(0, drive::kInquiryProductWidth) + "]\r\n");
    }
  }

  // In units of 200 sectors, a disk of 8,000,000 sectors shows as 40000 between the two limits. No
  // result code depends on this line.
  const uint32_t capacity = drive::ReadCapacitySectors(disk);
  AppendPortLogText(rec, FormatText("   Device capacity : %d > %d > %d\r\n",
                                    {settings.boundaryCheck, capacity / kBoundaryUnitSectors, settings.boundaryCheckLow}));

  if (!settings.cdrom) {
    std::array<uint8_t, drive::kLbaBlockSize> sector{};
    // The read is tested first, so the signature bytes count only when the sector arrived. A
    // failed read and a missing 55 AA end in the same code.
    if (!drive::ReadLba(disk, 0, 1, sector.data()) || sector[kBootSignature] != 0x55 ||
        sector[kBootSignature + 1] != 0xAA) {
      return Fail(rec, context, kT2DosFormat, "   ### Err: DOS format error (0xAA55)\r\n");
    }
    fat::VolumeLabelText label{};
    int error = 0;
    // The returned code is 114 here as for the signature; the number in the log line tells the
    // causes apart, such as 4 for a wrong label.
    if (!CheckFatVolume(disk, settings, label, error)) {
      return Fail(rec, context, kT2DosFormat, FormatText("   ### Err: DOS format error (FAT):%d\r\n", {error}));
    }
    AppendPortLogText(rec, "   DOS Volume=");
    AppendPortLogText(rec, label.data());
    AppendPortLogText(rec, "\r\n   Device is formatted.\r\n");
  }
  AppendPortLogText(rec, "   --- T2 is done ---\r\n\r\n");
  return 0;
}

}  // namespace zql::sorter
