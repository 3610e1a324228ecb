// The check-only flow: an already produced disk judged without a write to its flash.
#include <cstring>
#include <string>

#include "mptest/commands.h"
#include "mptest/port_texts.h"
#include "mptest/port_worker.h"
#include "platform/clock.h"

namespace zql::mptest {

namespace {

constexpr size_t kIdsMarkAt = 292;  // CIS page 0: "USBC", then the vendor and product ids
constexpr size_t kVidAt = 296;
constexpr size_t kPidAt = 298;
constexpr uint8_t kIdsMark[4] = {'U', 'S', 'B', 'C'};
constexpr uint32_t kInquiryKept = 48;
constexpr size_t kInquiryVendorAt = 8;
constexpr size_t kInquiryVendorWidth = 8;
constexpr size_t kInquiryProductAt = 16;
constexpr size_t kInquiryProductWidth = 16;
constexpr uint32_t kBootSectorAt = 63;
constexpr size_t kBootSignatureAt = 510;
constexpr uint8_t kBootSignature[2] = {0x55, 0xAA};
constexpr size_t kPartitionStartAt = 446 + 8;  // u32 of the first partition entry
constexpr size_t kBytesPerSectorAt = 11;       // u16 of the boot sector

// The field begins with `name` and holds blanks after it.
bool FieldNames(const uint8_t* field, size_t width, const std::string& name) {
  if (name.size() > width || std::memcmp(field, name.data(), name.size()) != 0) return false;
  for (size_t i = name.size(); i < width; ++i) {
    if (field[i] != ' ') return false;
  }
  return true;
}

uint32_t Le32At(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A volume the production flow laid out: both the boot record at 0 and the boot sector at 63
// carry the signature. A boot record that points its first partition elsewhere, or a boot
// sector of another sector size, is no volume of ours either.
bool HoldsVolume(drive::DiskLink disk) {
  uint8_t mbr[kSectorBytes];
  uint8_t boot[kSectorBytes];
  if (!CmdRead10(disk, 0, 1, mbr) || !CmdRead10(disk, kBootSectorAt, 1, boot)) return false;
  for (const uint8_t* s : {mbr, boot}) {
    if (std::memcmp(s + kBootSignatureAt, kBootSignature, sizeof kBootSignature) != 0) return false;
  }
  return Le32At(mbr + kPartitionStartAt) == kBootSectorAt &&
         (boot[kBytesPerSectorAt] | (boot[kBytesPerSectorAt + 1] << 8)) == static_cast<int>(kSectorBytes);
}

// Steps of the check; false with its line in the log. `size` gets the size text once the
// capacity is known; `protectedDisk` whether the switch is on.
bool RunCheckOnly(TestPortRecord& record, const PortRun& run, std::optional<drive::DiskLink>& link, std::string& size,
                  bool& protectedDisk) {
  std::string& log = *record.log;
  const uint8_t port = record.port;
  const TestSettings& settings = *run.settings;
  const DeviceHandle handle = run.layer->GetPortHandle(port);
  if (handle) link = run.layer->Link(*handle);
  log += PortText("Device %d\r\n", port + 1);
  if (!link) {
    log += "Error: no flash\r\n";
    return false;
  }
  const drive::DiskLink disk = *link;
  platform::Clock& clock = platform::GetClock();
  const uint64_t start = clock.TickMs();
  ReadFirmwareType(disk);
  CmdWriteDeviceTag(disk, 0);
  if (CmdReadBankCount(disk) == 0) {
    log += "Error: no flash\r\n";
    return false;
  }
  const uint32_t cis = CmdReadCisPageAddress(disk);
  if (cis == kNoCisPage) {
    log += "Error: cis Information Block is not found.\r\n";
    return false;
  }
  CmdSendC4(disk);
  CmdTestUnitReady(disk);
  if (settings.vid != 0) {
    uint8_t page[kPageBytes];
    if (!CmdSelectBank(disk, 0) || !CmdReadPage(disk, cis, page) ||
        std::memcmp(page + kIdsMarkAt, kIdsMark, sizeof kIdsMark) != 0 ||
        (page[kVidAt] | (page[kVidAt + 1] << 8)) != settings.vid ||
        (page[kPidAt] | (page[kPidAt + 1] << 8)) != settings.pid) {
      log += "Error: Wrong VID and PID.\r\n";
      return false;
    }
  }
  if (!settings.vendorName.empty()) {
    uint8_t inquiry[kInquiryKept] = {};
    const bool read = CmdInquiry(disk, inquiry, kInquiryKept);
    if (!read || !FieldNames(inquiry + kInquiryVendorAt, kInquiryVendorWidth, settings.vendorName)) {
      log += "Error: Wrong Vendor String.\r\n";
      return false;
    }
    if (!FieldNames(inquiry + kInquiryProductAt, kInquiryProductWidth, settings.productName)) {
      log += "Error: Wrong Product String.\r\n";
      return false;
    }
  }
  CmdSendC4(disk);
  CmdTestUnitReady(disk);
  uint32_t capacity = 0;
  if (!CmdReadCapacity(disk, &capacity)) {
    log += "Error: can not read the capacity.\r\n";
    return false;
  }
  if (!BoundaryHolds(settings.boundaryCheck, capacity)) {
    log += PortText("Error: Boundary Check is failed.(%u:%u)\r\n",
                     uint32_t{settings.boundaryCheck} * kBoundaryUnitSectors, capacity);
    return false;
  }
  const uint32_t clip = uint32_t{settings.boundaryClip} * kBoundaryUnitSectors;
  if (clip != 0 && clip < capacity) {
    log += PortText("Error: Boundary Clip is failed.(%u:%u)\r\n", clip, capacity);
    return false;
  }
  if (!HoldsVolume(disk)) {
    log += "Error: Wrong FAT\r\n";
    return false;
  }
  const uint64_t seconds = (clock.TickMs() - start) / 1000;
  log += ElapsedTimeLine(seconds);
  size = CapacityMegabytes(capacity) + "\r\n";
  protectedDisk = IsWriteProtected(disk);
  if (protectedDisk) {
    log += "Error: write-protected \r\n";
    return false;
  }
  return true;
}

}  // namespace

int CheckOnlyWorker(TestPortRecord& record, const PortRun& run) {
  std::optional<drive::DiskLink> link;
  std::string size;
  bool protectedDisk = false;
  const bool passed = RunCheckOnly(record, run, link, size, protectedDisk);
  if (passed) run.view->SetStatusText(record.port, size + "non W.P\r\n");
  record.result = ReportPortResult(link, record, !passed, *run.view);
  if (!passed && protectedDisk) run.view->SetStatusText(record.port, size + "W.P\r\n");
  const auto bit = static_cast<uint16_t>(1u << record.port);
  const uint16_t before = run.running->fetch_and(static_cast<uint16_t>(~bit));
  if ((before & static_cast<uint16_t>(~bit)) == 0) run.view->PostEndOfRun();
  return passed ? 1 : 0;
}

}  // namespace zql::mptest
