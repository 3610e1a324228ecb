// The card information record as the tools read it back from a disk.
#include <algorithm>

#include "drive/cis_record.h"
#include "fuzz/fuzz_support.h"

using zql::drive::CisRecord;

// Lays the input over a zeroed record of fixed size and calls its readers in turn, whether or not
// IsValid accepts it. The results are dropped, so an input fails only by a crash or a sanitizer
// report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CisRecord::Bytes bytes{};
  // The smaller size bounds the copy on both sides: a 10-byte input sets bytes 0 to 9 and leaves
  // the rest zero, a longer one is cut at the record's end.
  std::copy_n(data, std::min(size, bytes.size()), bytes.begin());
  const CisRecord r{std::span<const uint8_t, zql::drive::kCisRecordSize>(bytes)};
  (void)r.IsValid();
  (void)r.HasUsbIdentity();
  (void)r.UsbVendorId();
  (void)r.UsbProductId();
  (void)r.HasSecureArea();
  (void)r.PublicAreaSectors();
  (void)r.HasTwoLuns();
  (void)r.FirstLunSectors();
  (void)r.LayoutFlag();
  (void)r.RetryLimit();
  (void)r.Feature();
  (void)r.DataSectors();
  (void)r.CapacitySectors();
  (void)r.StringDescriptorFlag();
  (void)r.HidFlag();
  (void)r.Id21Flag();
  (void)r.HighPowerFlag();
  (void)r.LedPeriod();
  (void)r.LedDutyCycle();
  (void)r.BackupAddress();
  (void)r.ExtraReservedCount();
  (void)r.ExtraReserved();
  (void)r.HasSizeTag();
  (void)r.SizeTotalBlocks();
  (void)r.SizePagesPerBlock();
  (void)r.CdromFlag();
  (void)r.HasGeometryTag();
  (void)r.Geometry();
  (void)r.CustomerString();
  (void)r.PasswordHint();
  (void)r.HasLayoutMark();
  (void)r.PartitionMode();
  (void)r.SecondMode();
  (void)r.Lun0Sectors();
  (void)r.DescriptorVendorId();
  (void)r.DescriptorProductId();
  (void)r.DescriptorVendorName();
  (void)r.DescriptorProductName();
  (void)r.DescriptorManufacturer();
  (void)r.DescriptorProduct();
  (void)r.DescriptorSerial();
  (void)zql::drive::DescriptorSizeClass(r.CapacitySectors());
  // Zero lets libFuzzer keep the input in its corpus, even an empty one.
  return 0;
}
