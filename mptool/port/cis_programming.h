// The product identity a port gives each disk after its format: USB vendor and product IDs, the
// SCSI inquiry identity, the USB string descriptors with a serial number that is new for every
// disk, the optional capacity clip and, in brand mode, the identity of the OEM brand chosen by
// the disk's size. The record is written through the controller and into the flash block that
// holds the controller's copy of it.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "drive/cis_record.h"
#include "drive/drive_objects.h"
#include "settings/mp_settings.h"
#include "settings/serial_counter.h"
#include "mptool/port/port_record.h"
#include "platform/clock.h"

namespace zql::mptool {

inline constexpr uint8_t kCisNotFoundCode = 9;
inline constexpr uint8_t kClipNotAdequateCode = 21;
inline constexpr uint8_t kClipOutOfRangeCode = 22;
inline constexpr uint8_t kCisBlockWriteCode = 25;

// Programs the identity of the port's disk. `addressText`: the tester's network address as 12
// hexadecimal characters. True when programmed (or nothing is to be done: chip codes 0x77 and
// 0x78); false after the failure was logged and reported through ReportPortResult.
bool ProgramCis(PortRecord& rec, std::string_view addressText);

// Rewrites the flash block that holds the controller's copy of the card information with
// `record`: the block's page address (CIS offset 393) and the page step (offset 424) come from
// the record. Every page to be kept is read first (chip codes 0x60 and above and 0x32: four
// pages of 4 sectors with spare at address + step x (i + 1), FF 0A; older ones: half pages
// from address + step, FF 03 61, as many of the 32 as the block holds); only when all were read
// is the block erased (FF 03 66, its result always checked), the record written as its first
// page (FF 03 62, spare tag "BAK" from chip code 0x90, else "USBC" 00 00) and the kept pages
// written back where they came from (FF 03 62 / FF 03 80); then the controller is re-initialised.
// The drive object's chip code picks the layout and the tag, so it must be the disk's.
// A page address of 0 means no such block: nothing is done, true. False after a failed read,
// erase or write, with the reason logged through the drive's log; the caller reports code 25.
bool RewriteCisBlock(drive::CChipDrive& drive, const drive::CisRecord& record);

// ---- pieces of the identity, shared with the final check's reprogramming ----

// "USBC", vendor ID and product ID at 292.
void PutUsbIdentity(drive::CisRecord& record, uint16_t vendorId, uint16_t productId);
// The inquiry block at 512 ("USBC", 36 bytes of INQUIRY data with the vendor text in 8 and the
// product text in 16 blank-filled characters, revision "1.00") and its copy at 640.
void PutInquiryBlock(drive::CisRecord& record, std::string_view vendor, std::string_view product);
// The string descriptors at 768: "USBC", language 0x0409, manufacturer and product from the
// texts, then the serial descriptor: `serialPrefix` and `serialText` as two-byte characters,
// its length byte covering every character written.
void PutStringDescriptors(drive::CisRecord& record, std::string_view vendor, std::string_view product,
                          std::string_view serialPrefix, std::string_view serialText);

// ---- serial numbers ----

// The serial text of `format` at `now` for a port (SN advance excluded). `sn` is the current
// serial number, `customerCode` SN_CustomerCode, `customerFormat` true when VID is the
// customer's vendor ID (it selects format 2).
std::string SerialText(uint32_t format, bool customerFormat, std::string_view addressText, uint8_t customerCode,
                       uint32_t sn, uint8_t portIndex, const platform::LocalTime& now);
// SN after one disk took it: formats 2 (and the customer's) modulo 65536, 1 and 4 modulo 10000,
// others unchanged; an increment of 0 leaves it.
uint32_t NextSerialNumber(uint32_t format, bool customerFormat, uint32_t sn, uint32_t increment);

// A serial once taken stays taken.
struct SerialTake {
  std::string text;      // the serial text (thirteen "0" during a loop test)
  bool counted = false;  // false during a loop test: nothing taken, nothing logged
  bool kept = true;      // false when the advanced counter could not be written: the text must not be used
};

// A run's serial numbers: the counter its disks take serials from, the first and the last serial
// of the run, and the day file's per-port counters that go into the brand record. The program owns
// one per run and hands it to the run's port records; two runs in one process never share one.
// Taking a serial and advancing SN is one locked step of the shared counter core, so that workers
// running at once never share a serial.
class SerialCounter {
 public:
  // Where every advance is kept at once ([OPERATOR] CurrentSN); empty: nowhere.
  void SetConfigFile(std::filesystem::path configFile);
  SerialTake Take(const settings::MpSettings& settings, std::string_view addressText, uint8_t portIndex,
                  const platform::LocalTime& now);
  // Before a run: the counter starts again from `sn` (the loaded SN).
  void Reset(uint32_t sn);
  // False until the first Reset or Take.
  bool Started() const;
  uint32_t Current() const;
  // The first and the last serial text of the run; cleared by ClearRunTexts.
  std::string FirstRunText() const;
  std::string LastRunText() const;
  void ClearRunTexts();
  void SetPortCounter(uint8_t portIndex, uint16_t value);
  uint16_t PortCounter(uint8_t portIndex) const;

 private:
  settings::SerialCounterCore core_;
  mutable std::mutex textsMu_;  // taken inside the core's step, never the other way round
  std::string firstText_;
  std::string lastText_;
  std::array<std::atomic<uint16_t>, kPortBoxCount> portCounters_{};
};

// ---- brand mode ----

struct BrandProduct {
  std::string productText;  // 16 characters
  std::string sizeCode;     // 4 characters
  uint16_t productId = 0;
};
// Size classes of the brand's two product series.
enum class BrandSize { MB16, MB32, MB64, MB128, MB256, MB512, GB1 };
// The build's entry for a size class of series 1 or 2; nullopt when the series has no such class.
std::optional<BrandProduct> FindBrandProduct(int series, BrandSize size);
// The product ID that brand programming gives a disk of `flashOpCode` (4, 5 or 6) whose record
// carries `sizeValue` and whose first identification row is `idBlock`; nullopt when the disk
// falls in no size class (it keeps the setting's identity). The final check asks the same
// question, so both come from here.
std::optional<uint16_t> BrandProductIdFor(uint8_t flashOpCode, const uint8_t* idBlock, uint32_t sizeValue);
// The record tag of the brand record (4 characters), from the build values.
std::string BrandRecordTag();

}  // namespace zql::mptool
