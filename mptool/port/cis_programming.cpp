/*
 * Gives a disk its identity. ProgramCis reads the disk's own CIS record, changes it in memory (USB
 * IDs, brand record, capacity, feature, inquiry block, string descriptors), then writes it and has
 * RewriteCisBlock renew the block at the record's backup address. The checks on the disk's record
 * and on the capacity clip come before a serial is taken, so a disk they refuse uses up no number.
 * SerialCounter is the shared state: its core advances and stores the number, a mutex guards the
 * run texts, and the port counters are read and set on their own.
 */
#include "mptool/port/cis_programming.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "settings/build_time_settings.h"
#include "settings/setting_file.h"
#include "mptool/port/flash_checks.h"
#include "platform/build_values.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::mptool {

namespace {

// Opens the string descriptor area, and also marks the spare groups of the rewritten record page
// on chips below 0x90.
constexpr std::string_view kUsbcTag = "USBC";
constexpr uint8_t kChipDescriptorA = 0x77;  // their identity lives in the descriptor block
constexpr uint8_t kChipDescriptorB = 0x78;
constexpr uint8_t kFirstPrefixChip = 0x70;  // Location prefix of the serial descriptor from here

// ---- the inquiry block ----
constexpr size_t kInquiryVendorAt = 8;
constexpr size_t kInquiryVendorChars = 8;
constexpr size_t kInquiryProductAt = 16;
constexpr size_t kInquiryProductChars = 16;
constexpr size_t kInquiryRevisionAt = 32;
constexpr std::string_view kInquiryRevision = "1.00";
// Byte 4 counts the bytes that follow it: 0x1F is 31, so the block is 36 bytes long, which is
// where the revision text ends (32 + 4).
constexpr uint8_t kInquiryHead[] = {0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00};

// ---- the string descriptors ----
constexpr uint8_t kStringType = 3;
constexpr uint8_t kLanguageDescriptor[] = {0x04, 0x03, 0x09, 0x04};
// The 8 bytes skipped are the four of the tag and the four of the language descriptor.
constexpr size_t kFirstStringAt = drive::cis::kStringDescriptors + 8;
constexpr size_t kStringsEnd = drive::cis::kStringDescriptors + drive::cis::kStringDescriptorsSize;
// 126 characters, giving a length byte of 254; one more would need 256 and no longer fit the byte.
constexpr size_t kMaxDescriptorChars = (255 - 2) / 2;  // the length byte counts bytes
constexpr size_t kLocationPrefixChars = 3;
// A Location needs two characters to be used at all, though up to three of it go into the prefix.
constexpr size_t kLocationNeededChars = 2;

// ---- the brand record, at offsets inside it ----
constexpr size_t kBrandVendorAt = 0;
constexpr size_t kBrandVendorChars = 8;
constexpr size_t kBrandProductAt = 8;
constexpr size_t kBrandProductChars = 16;
constexpr size_t kBrandTagAt = 24;
constexpr size_t kBrandTagChars = 4;
constexpr size_t kBrandSizeCodeAt = 28;
constexpr size_t kBrandSizeCodeChars = 4;
constexpr size_t kBrandDateAt = 32;
constexpr size_t kBrandComputerAt = 38;
constexpr size_t kBrandPlaceChars = 4;
constexpr size_t kBrandPortAt = 42;
constexpr size_t kBrandCounterAt = 43;
constexpr size_t kBrandPlaceAt = 47;
// The fields adjoin without gaps: date at 32 to 37, computer at 38 to 41, port at 42, counter at
// 43 to 46, place at 47 to 50. Widening one means moving all that follow it.
constexpr size_t kBrandEndAt = 51;
constexpr std::string_view kLoopTestDate = "000000";

// ---- FLASH_OP codes of brand mode ----
constexpr uint8_t kOpSeries1 = 4;
constexpr uint8_t kOpSeries2 = 5;

// ---- the block rewrite ----
constexpr uint8_t kRecordPageSectors = 4;  // the record page: four sectors with their spare
constexpr uint32_t kKeptWholePages = 4;
constexpr uint32_t kKeptHalfPages = 32;
constexpr uint8_t kFirstWholePageChip = 0x60;
constexpr uint8_t kWholePageChip = 0x32;
constexpr uint8_t kFirstSmallPageChip = 0x40;  // 512-byte pages from 0x40 to 0x5F
constexpr uint8_t kFirstBakTagChip = 0x90;
constexpr std::string_view kBakTag = "BAK";
constexpr size_t kSpareGroupBytes = 16;
constexpr size_t kSpareTagZeroAt = 4;
constexpr uint8_t kCorrected = 1;

// ---- serial numbers ----
constexpr uint32_t kCustomerFormat = settings::kSerialFormatCustomer;
constexpr uint32_t kDateFormat = settings::kSerialFormatDate;
constexpr uint32_t kPlainFormat = settings::kSerialFormatPlain;
// Thirteen characters, as long as a plain serial with its nine zeros and four counter digits.
constexpr std::string_view kLoopTestSerial = "0000000000000";
// Indexed by month - 1, so October shows as 'A' and December as 'C'.
constexpr std::string_view kMonthDigits = "123456789ABC";
constexpr std::string_view kPortDigits = "0123456789ABCDEF";

// ---- build values ----
constexpr std::string_view kBrandSection = "BrandProducts";
constexpr std::string_view kBrandTagKey = "RecordTag";

// Exactly `width` characters: longer text is cut, shorter text filled with blanks. Callers rely on
// this to keep a text inside its field, as PutText checks no bounds.
std::string Padded(std::string_view text, size_t width) {
  std::string s(text.substr(0, std::min(text.size(), width)));
  s.resize(width, ' ');
  return s;
}

// Copies the characters without a terminator or a length check; the caller makes sure the field is
// large enough.
void PutText(uint8_t* at, std::string_view text) {
  std::copy(text.begin(), text.end(), at);
}

// The one digit a port index shows as in serials and the brand record.
char PortDigit(uint8_t portIndex) { return kPortDigits[portIndex % kPortDigits.size()]; }

// One string descriptor at `at`: length, type 3, two bytes per character; cut to what fits
// before `end`. Returns the offset after it.
size_t PutStringDescriptor(drive::CisRecord& record, size_t at, std::string_view text, size_t end) {
  // Without room for even the two head bytes nothing is written, and the offset comes back
  // unchanged.
  if (at + 2 > end) return at;
  size_t chars = std::min({text.size(), (end - at - 2) / 2, kMaxDescriptorChars});
  uint8_t* p = record.bytes().data() + at;
  // Counts the two head bytes as well: 13 characters give (13 + 1) * 2 = 28.
  p[0] = static_cast<uint8_t>((chars + 1) * 2);
  p[1] = kStringType;
  for (size_t i = 0; i < chars; ++i) {
    // Each byte of the text becomes the low half of a 16-bit unit with a zero high half, so text
    // beyond ASCII is not converted.
    p[2 + 2 * i] = static_cast<uint8_t>(text[i]);
    p[3 + 2 * i] = 0;
  }
  return at + 2 + 2 * chars;
}

// ---- brand mode ----

struct BrandClass {
  // Compared with the 32-bit size field of the CIS record. It means something only within its own
  // table: 0x1000 is MB128, MB512 or MB64 in the three tables of series 1.
  uint32_t sizeValue;
  BrandSize size;
};
using BrandClasses = std::vector<BrandClass>;

// The series picks the group of build values, and the classes map the disk's size value to an
// entry in that group.
struct BrandChoice {
  int series = 0;  // 0: no brand mode
  BrandClasses classes;
};

// The order of the tests matters. Code 4 takes the first table whatever the flash ID says; under
// kFlashOpEveryRow the cell bit of byte 1 is asked before the device codes in bytes 2 and 3, and
// the widest table is what remains. Code 5 looks at byte 3 alone. `idBlock` must hold at least
// four bytes.
BrandChoice ChooseBrandClasses(uint8_t code, const uint8_t* idBlock) {
  const uint8_t byte1 = idBlock[1], byte2 = idBlock[2], byte3 = idBlock[3];
  auto newer = [](uint8_t b) { return b == 0xF1 || b == 0xDA || b == 0xDC || b == 0xD3; };
  using enum BrandSize;
  if (code == kOpSeries1 || (code == kFlashOpEveryRow && (byte1 & kFlashCellBit2)))
    return {1, {{0x800, MB64}, {0x1000, MB128}, {0x2000, MB256}, {0x4000, MB512}, {0x8000, GB1}}};
  if (code == kFlashOpEveryRow && (newer(byte2) || newer(byte3)))
    return {1, {{0x200, MB64}, {0x400, MB128}, {0x800, MB256}, {0x1000, MB512}, {0x2000, GB1}}};
  if (code == kFlashOpEveryRow)
    return {1,
            {{0x400, MB16}, {0x800, MB32}, {0x1000, MB64}, {0x2000, MB128}, {0x4000, MB256}, {0x8000, MB512},
             {0x10000, GB1}}};
  if (code == kOpSeries2 && (byte3 & kFlashCellBit2))
    return {2, {{0x200, MB128}, {0x400, MB256}, {0x800, MB512}, {0x1000, GB1}}};
  if (code == kOpSeries2) return {2, {{0x400, MB128}, {0x800, MB256}, {0x1000, MB512}, {0x2000, GB1}}};
  // Series 0 makes ProgramCis skip the brand part and BrandProductIdFor answer nullopt.
  return {};
}

// The last class of the choice with this size value (classes do not repeat a value).
const BrandClass* FindBrandClass(const BrandChoice& brand, uint32_t sizeValue) {
  const BrandClass* hit = nullptr;
  for (const BrandClass& c : brand.classes) {
    if (c.sizeValue == sizeValue) hit = &c;
  }
  return hit;
}

// The two smallest classes carry no product ID of their own.
uint16_t BrandClassProductId(const BrandClass& c, const std::optional<BrandProduct>& product) {
  // A class without an entry in the build values gets 0 too, so a 0 does not tell which of the
  // cases applied.
  if (c.size == BrandSize::MB16 || c.size == BrandSize::MB32 || !product) return 0;
  return product->productId;
}

// These texts are the last part of the build value keys that FindBrandProduct looks up; changing
// one loses its entry.
std::string_view BrandSizeKey(BrandSize size) {
  switch (size) {
    case BrandSize::MB16: return "16MB";
    case BrandSize::MB32: return "32MB";
    case BrandSize::MB64: return "64MB";
    case BrandSize::MB128: return "128MB";
    case BrandSize::MB256: return "256MB";
    case BrandSize::MB512: return "512MB";
    case BrandSize::GB1: return "1GB";
  }
  return {};
}

// Decided by the vendor ID alone, so a station with that ID uses the customer layout whatever its
// SN_Format says.
bool IsCustomerFormat(const settings::MpSettings& s) { return s.VID == settings::GetBuildTimeSettings().CustomerVendorId; }

// Returns false so that a caller can report and leave in one statement.
bool Fail(PortRecord& rec, uint8_t code) {
  ReportPortResult(rec, 1, code);
  return false;
}

}  // namespace

// ---------------------------------------------------------------- pieces of the identity

void PutUsbIdentity(drive::CisRecord& record, uint16_t vendorId, uint16_t productId) {
  record.SetUsbIdentity(vendorId, productId);
}

// Clears the whole data area before filling it, so nothing of an earlier, longer text stays
// behind.
void PutInquiryBlock(drive::CisRecord& record, std::string_view vendor, std::string_view product) {
  record.SetInquiryMark();
  auto data = record.InquiryData();
  std::fill(data.begin(), data.end(), uint8_t{0});
  std::copy(std::begin(kInquiryHead), std::end(kInquiryHead), data.begin());
  PutText(data.data() + kInquiryVendorAt, Padded(vendor, kInquiryVendorChars));
  PutText(data.data() + kInquiryProductAt, Padded(product, kInquiryProductChars));
  PutText(data.data() + kInquiryRevisionAt, kInquiryRevision);
  auto& bytes = record.bytes();
  // The record holds the block twice. The copy is made last because it has to carry every field
  // set above.
  std::copy_n(bytes.begin() + drive::cis::kInquiryMark, drive::cis::kInquiryCopySize,
              bytes.begin() + drive::cis::kInquiryCopy);
}

// The three strings are packed one behind the other, so the length of one moves the next: a vendor
// of 8 characters takes 2 + 16 = 18 bytes and the product starts right after them. Long vendor and
// product texts leave less room for the serial.
void PutStringDescriptors(drive::CisRecord& record, std::string_view vendor, std::string_view product,
                          std::string_view serialPrefix, std::string_view serialText) {
  uint8_t* base = record.bytes().data() + drive::cis::kStringDescriptors;
  PutText(base, kUsbcTag);
  std::copy(std::begin(kLanguageDescriptor), std::end(kLanguageDescriptor), base + kUsbcTag.size());
  size_t at = PutStringDescriptor(record, kFirstStringAt, vendor, kStringsEnd);
  at = PutStringDescriptor(record, at, product, kStringsEnd);
  // The length byte covers every character written, the Location prefix included, so that the
  // host reads the whole serial.
  std::string serial(serialPrefix);
  serial.append(serialText);
  PutStringDescriptor(record, at, serial, kStringsEnd);
}

// ---------------------------------------------------------------- serial numbers

std::string SerialText(uint32_t format, bool customerFormat, std::string_view addressText, uint8_t customerCode,
                       uint32_t sn, uint8_t portIndex, const platform::LocalTime& now) {
  const int year = now.year % 100;
  // Tested before the other formats, so `customerFormat` overrides whatever `format` asks for.
  if (format == kCustomerFormat || customerFormat) {
    const char yearDigit = static_cast<char>('0' + now.year % 10);
    // A month outside 1 to 12 shows as '0' instead of reading beyond the digit table.
    const char month = now.month >= 1 && now.month <= 12 ? kMonthDigits[static_cast<size_t>(now.month - 1)] : '0';
    // 24 characters when the address text has 12; a shorter one is filled with blanks on the left.
    // Day, hour and counter are hexadecimal: the 17th at 14 hours with counter 26 ends in
    // "110E001A".
    return FormatText("%12s%02X%c%c%02X%02X%04X",
                      {addressText, customerCode, yearDigit, month, now.day, now.hour, sn});
  }
  // Thirteen characters while the counter stays below 10000: port index 10 with counter 7 ends in
  // "A0007".
  if (format == kDateFormat)
    return FormatText("%02d%02d%02d%02d%c%04d", {year, now.month, now.day, now.hour, PortDigit(portIndex), sn});
  if (format == kPlainFormat) return FormatText("000000000%04d", {sn});
  // Any other format leaves the counter out; the second and the port digit are what tell two
  // serials apart.
  return FormatText("%02d%02d%02d%02d%02d%02d%c",
                    {year, now.month, now.day, now.hour, now.minute, now.second, PortDigit(portIndex)});
}

uint32_t NextSerialNumber(uint32_t format, bool customerFormat, uint32_t sn, uint32_t increment) {
  const uint32_t modulo = settings::SerialCounterModulo(format, customerFormat);
  // With no increment, or a format whose modulo is 0, the number stays as it is; the test also
  // keeps the division below from dividing by zero.
  if (increment == 0 || modulo == 0) return sn;
  // Added in 64 bits so that a large increment cannot wrap before the modulo is applied. With a
  // modulo of 10000, 9998 + 5 gives 3.
  return static_cast<uint32_t>((static_cast<uint64_t>(sn) + increment) % modulo);
}

void SerialCounter::SetConfigFile(std::filesystem::path configFile) {
  // The file, section and key under which the core keeps the running number.
  core_.SetStore({std::move(configFile), "OPERATOR", "CurrentSN"});
}

SerialTake SerialCounter::Take(const settings::MpSettings& s, std::string_view addressText, uint8_t portIndex,
                               const platform::LocalTime& now) {
  SerialTake take;
  // A loop test gets the zero serial and returns before the core is asked, so neither the counter
  // nor the run texts change.
  if (s.TESTER_LOOP_TEST != 0) {
    take.text = std::string(kLoopTestSerial);
    return take;
  }
  const bool customer = IsCustomerFormat(s);
  // The advance is kept at once, before the serial is used, so that a station that stops mid-run
  // never hands out a serial again; a serial whose advance cannot be kept is not used at all.
  const settings::SerialCounterCore::Taken taken = core_.Take(s.SN, [&](uint32_t current) {
    settings::SerialCounterCore::Step step;
    step.text = SerialText(s.SN_Format, customer, addressText, s.SN_CustomerCode, current, portIndex, now);
    step.next = NextSerialNumber(s.SN_Format, customer, current, s.SN_INC);
    std::lock_guard lock(textsMu_);
    // The first text stays until ClearRunTexts empties it, while the last one is replaced by each
    // take. Both record serials taken, not serials written: ProgramCis can still fail afterwards.
    if (firstText_.empty()) firstText_ = step.text;
    lastText_ = step.text;
    return step;
  });
  take.text = taken.text;
  take.counted = true;
  take.kept = taken.kept;
  return take;
}

void SerialCounter::Reset(uint32_t sn) { core_.Reset(sn); }

bool SerialCounter::Started() const { return core_.Started(); }

uint32_t SerialCounter::Current() const { return core_.Current(); }

// Returns a copy made under the lock, so the caller's text does not change when another port takes
// a serial.
std::string SerialCounter::FirstRunText() const {
  std::lock_guard lock(textsMu_);
  return firstText_;
}

std::string SerialCounter::LastRunText() const {
  std::lock_guard lock(textsMu_);
  return lastText_;
}

void SerialCounter::ClearRunTexts() {
  std::lock_guard lock(textsMu_);
  firstText_.clear();
  lastText_.clear();
}

void SerialCounter::SetPortCounter(uint8_t portIndex, uint16_t value) {
  // An index beyond the port boxes is ignored here and read as 0 by PortCounter.
  if (portIndex < kPortBoxCount) portCounters_[portIndex].store(value);
}

uint16_t SerialCounter::PortCounter(uint8_t portIndex) const {
  return portIndex < kPortBoxCount ? portCounters_[portIndex].load() : 0;
}

// ---------------------------------------------------------------- brand mode

std::optional<uint16_t> BrandProductIdFor(uint8_t flashOpCode, const uint8_t* idBlock, uint32_t sizeValue) {
  // Goes through the same helpers as ProgramCis, so the same op code, flash ID and size value give
  // the product ID that brand mode programs. nullopt means no brand mode or a size outside its
  // table; 0 is a real answer.
  const BrandChoice brand = ChooseBrandClasses(flashOpCode, idBlock);
  if (brand.series == 0) return std::nullopt;
  const BrandClass* c = FindBrandClass(brand, sizeValue);
  if (!c) return std::nullopt;
  return BrandClassProductId(*c, FindBrandProduct(brand.series, c->size));
}

std::optional<BrandProduct> FindBrandProduct(int series, BrandSize size) {
  // Series 2 with MB512 asks for "Series2-512MB".
  const std::string key = FormatText("Series%d-%s", {series, BrandSizeKey(size)});
  std::optional<std::string> value = platform::GetBuildValues().Find(kBrandSection, key);
  if (!value) return std::nullopt;
  // "product text,size code,product ID"
  const size_t first = value->find(',');
  const size_t second = first == std::string::npos ? first : value->find(',', first + 1);
  // An entry with fewer than two commas counts as missing.
  if (second == std::string::npos) return std::nullopt;
  BrandProduct p;
  p.productText = Padded(value->substr(0, first), kBrandProductChars);
  p.sizeCode = Padded(value->substr(first + 1, second - first - 1), kBrandSizeCodeChars);
  const std::string id = value->substr(second + 1);
  p.productId = static_cast<uint16_t>(platform::ParseProfileInteger(id));
  return p;
}

std::string BrandRecordTag() {
  // Cut to four characters because ProgramCis writes the tag after the size code, which starts
  // right behind it; a longer tag would overwrite that code.
  return Padded(platform::GetBuildValues().GetString(kBrandSection, kBrandTagKey), kBrandTagChars);
}

// ---------------------------------------------------------------- the block rewrite

namespace {

// How many half pages after the record page belong to its block: 32, fewer when the flash's
// blocks are shorter (32-page blocks of 512-byte pages), so that no page of the next block is
// read, and written again after this block's erase.
uint32_t HalfPagesKept(drive::CChipDrive& d, uint32_t step) {
  // Only chips from 0x40 to 0x5F can have blocks short enough to matter; the others keep the full
  // 32.
  if (d.chipCode < kFirstSmallPageChip || d.chipCode >= kFirstWholePageChip) return kKeptHalfPages;
  std::array<uint8_t, drive::kFlashIdBlockSize> id;
  id.fill(0xFF);
  if (!d.ReadFlashIdBlock(id.data())) return kKeptHalfPages;
  const int blockSectors = FlashPagesPerBlock(d.chipCode, id.data());
  if (blockSectors <= 0) return kKeptHalfPages;
  // A block of 32 sectors with a step of 4 leaves 28, the pages at offsets 4 to 31. The comparison
  // keeps the unsigned subtraction from wrapping when the step is as long as the block or longer.
  const uint32_t room = static_cast<uint32_t>(blockSectors) > step ? static_cast<uint32_t>(blockSectors) - step : 0;
  return std::min(kKeptHalfPages, room);
}

// One page held in memory across the erase; its buffer is sized for a whole page with spare or for
// a half page, depending on the chip.
struct KeptPage {
  uint32_t address;
  std::vector<uint8_t> bytes;
};

}  // namespace

// Replaces the record page in its block: reads the pages behind it, erases the block, writes the
// new record and then puts the pages back. From the erase until they are written again, those
// pages exist only in `kept`. Each failure is logged here, so the caller has only the result to
// report.
bool RewriteCisBlock(drive::CChipDrive& d, const drive::CisRecord& record) {
  const uint32_t address = record.BackupAddress();
  // Address 0 stands for no such block, which counts as success.
  if (address == 0) return true;
  // A step shorter than the record page would make the kept pages overlap it.
  const uint32_t step = std::max<uint32_t>(record.Geometry().sectorsPerPage, kRecordPageSectors);
  const bool wholePages = d.chipCode >= kFirstWholePageChip || d.chipCode == kWholePageChip;

  // Every page to be kept is read before anything is erased.
  std::vector<KeptPage> kept;
  if (wholePages) {
    for (uint32_t i = 0; i < kKeptWholePages; ++i) {
      // The record page itself is left out, hence i + 1: with a step of 4 the kept pages start at
      // address + 4, 8, 12 and 16.
      KeptPage page{address + step * (i + 1), std::vector<uint8_t>(drive::kPageWithSpareBytes)};
      if (!d.ReadFlashSectors(page.address, kRecordPageSectors, page.bytes.data(), kCorrected)) {
        d.Log("\t### Err: CIS block read fail at %08X\r\n", static_cast<int>(page.address));
        return false;
      }
      kept.push_back(std::move(page));
    }
  } else {
    const uint32_t count = HalfPagesKept(d, step);
    for (uint32_t i = 0; i < count; ++i) {
      // Half pages have consecutive addresses, starting one step behind the record page.
      KeptPage page{address + step + i, std::vector<uint8_t>(drive::kHalfPageBytes)};
      if (!d.ReadPageHalf(page.address, page.bytes.data(), true)) {
        d.Log("\t### Err: CIS block read fail at %08X\r\n", static_cast<int>(page.address));
        return false;
      }
      kept.push_back(std::move(page));
    }
  }

  // The erase's own answer counts here, whatever the strict write check says elsewhere.
  const int strict = d.strictWriteCheck;
  d.strictWriteCheck = 1;
  const bool erased = d.EraseBlock(address) != 0;
  // Put back before the result is looked at, so the failure return below does not leave the drive
  // with the changed setting.
  d.strictWriteCheck = strict;
  if (!erased) {
    d.Log("\t### Err: CIS block erase fail at %08X\r\n", static_cast<int>(address));
    return false;
  }

  // Starts as 0xFF, the erased state of flash, so bytes that neither the record nor a tag covers
  // stay unprogrammed.
  std::vector<uint8_t> first(drive::kPageWithSpareBytes, 0xFF);
  std::copy(record.bytes().begin(), record.bytes().end(), first.begin());
  for (uint32_t g = 0; g < kRecordPageSectors; ++g) {
    // The spare groups lie behind the record, 16 bytes for each of the four sectors.
    uint8_t* spare = first.data() + drive::kCisRecordSize + g * kSpareGroupBytes;
    if (d.chipCode >= kFirstBakTagChip) {
      PutText(spare, kBakTag);
    } else {
      PutText(spare, kUsbcTag);
      PutLe16(spare + kSpareTagZeroAt, 0);
    }
  }
  if (!d.WritePage(address, first.data(), false)) {
    d.Log("\t### Err: CIS block write fail at %08X\r\n", static_cast<int>(address));
    return false;
  }
  for (const KeptPage& page : kept) {
    // Pages go back in the unit they were read in; the buffer sizes in `kept` fit only that one.
    const bool written = wholePages ? d.WritePage(page.address, page.bytes.data(), false) != 0
                                    : d.WriteHalfPage(page.address, page.bytes.data(), false) != 0;
    if (!written) {
      d.Log("\t### Err: CIS block write fail at %08X\r\n", static_cast<int>(page.address));
      return false;
    }
  }
  d.ResetController();
  return true;
}

// ---------------------------------------------------------------- ProgramCis

bool ProgramCis(PortRecord& rec, std::string_view addressText) {
  const settings::MpSettings& s = SettingsOf(rec);
  drive::CChipDrive drive(DiskOf(rec), DriveSettingsOf(rec));
  drive.stopToken = rec.stop;
  drive.logText = rec.log;
  drive.statusWindow = WindowOf(rec);
  drive.statusControlId = rec.boxId;
  // A chip code already known for the port takes precedence over the drive's own.
  if (rec.chipCode != 0) drive.chipCode = rec.chipCode;
  const uint8_t chip = drive.chipCode;
  // Reported as done without touching the disk or taking a serial.
  if (chip == kChipDescriptorA || chip == kChipDescriptorB) return true;

  drive::CisRecord record;
  record.bytes().fill(0xFF);
  std::array<uint8_t, drive::kFlashIdBlockSize> id;
  id.fill(0xFF);
  const bool read = drive.ReadCisRecord(record.bytes().data()) != 0;
  drive.ReadFlashIdBlock(id.data());
  // The new identity is laid over the record just read, and fields not set below keep the disk's
  // values, so an unreadable or invalid record cannot serve as a base.
  if (!read || !record.IsValid()) {
    AppendPortLog(rec, "\t### Error:CIS block is not found.!\r\n");
    return Fail(rec, kCisNotFoundCode);
  }

  // A vendor ID of 0 in the settings leaves the disk's own IDs in place at this point.
  if (s.VID != 0) PutUsbIdentity(record, s.VID, s.PID);
  const std::string& vendor = s.VENDOR_NAME;
  const std::string& product = s.PRODUCT_NAME;
  // Read once, so the date in the brand record and the one in the serial agree even when midnight
  // passes in between.
  const platform::LocalTime now = platform::GetClock().Now();

  // Brand mode: the brand's identity for the disk's size class.
  const BrandChoice brand = ChooseBrandClasses(s.flashOpCode, id.data());
  if (brand.series != 0) {
    const settings::BuildTimeSettings build = settings::GetBuildTimeSettings();
    // Taken from the record as read, before the capacity clip, so clipping does not change the
    // size class.
    const uint32_t sizeValue = GetLe32(record.bytes().data() + drive::cis::kSizeTotalBlocks);
    uint16_t vendorId = s.VID, productId = s.PID;
    std::optional<BrandProduct> found;
    // A size outside the table keeps the IDs from the settings and leaves product text and size
    // code as zero bytes.
    if (const BrandClass* c = FindBrandClass(brand, sizeValue)) {
      found = FindBrandProduct(brand.series, c->size);
      // A known class without a build value still counts as found: it gets the brand's vendor ID
      // and padded text fields.
      if (!found) found = BrandProduct{};
      vendorId = build.BrandVendorId;
      productId = BrandClassProductId(*c, found);
    }
    auto br = record.BrandRecord();
    std::fill(br.begin(), br.end(), uint8_t{0});
    PutText(br.data() + kBrandVendorAt, Padded(build.BrandVendorString, kBrandVendorChars));
    if (found) {
      PutText(br.data() + kBrandProductAt, Padded(found->productText, kBrandProductChars));
      PutText(br.data() + kBrandSizeCodeAt, Padded(found->sizeCode, kBrandSizeCodeChars));
    }
    PutText(br.data() + kBrandTagAt, BrandRecordTag());
    const std::string date = s.TESTER_LOOP_TEST != 0
                                 ? std::string(kLoopTestDate)
                                 : FormatText("%02d%02d%02d", {now.year % 100, now.month, now.day});
    PutText(br.data() + kBrandDateAt, date);
    PutText(br.data() + kBrandComputerAt, Padded(s.COMPUTER_NAME, kBrandPlaceChars));
    br[kBrandPortAt] = static_cast<uint8_t>(PortDigit(rec.portIndex));
    // The port counter has 16 bits, so four hex digits always hold it: 26 becomes "001a".
    PutText(br.data() + kBrandCounterAt, FormatText("%04x", {rec.serials ? rec.serials->PortCounter(rec.portIndex) : 0}, 4));
    PutText(br.data() + kBrandPlaceAt, Padded(s.PRODUCTION_PLACE, kBrandPlaceChars));
    br[kBrandEndAt] = 0;
    // Replaces the IDs set from the settings further up.
    PutUsbIdentity(record, vendorId, productId);
  }

  // Capacity clip.
  if (s.BOUNDARY_CLIP != 0) {
    // The setting counts units of 200 sectors; 5000 stands for 1,000,000. The 64-bit product
    // cannot overflow.
    const uint64_t clip = static_cast<uint64_t>(s.BOUNDARY_CLIP) * 200;
    const uint32_t capacity = record.CapacitySectors();
    if (clip >= capacity) {
      AppendPortLog(rec, "Error:Device capacity not adequate to CLIP!\r\n");
      return Fail(rec, kClipNotAdequateCode);
    }
    // At most a fifth may be cut off. For 1,050,000 sectors the clip must be at least 840,000 and
    // below the capacity itself, so 1,000,000 is accepted.
    if (clip < capacity - capacity / 5) {
      AppendPortLog(rec, "Error:The CLIP value is over range!\r\n");
      return Fail(rec, kClipOutOfRangeCode);
    }
    record.SetCapacitySectors(static_cast<uint32_t>(clip));
  }

  record.SetFeature(s.FEATURE);
  // With both texts empty the disk keeps its inquiry block; with one empty, that field is written
  // as blanks.
  if (!vendor.empty() || !product.empty()) PutInquiryBlock(record, vendor, product);

  std::string prefix;
  if (chip >= kFirstPrefixChip && s.Location.size() >= kLocationNeededChars && s.Location[0] != '\0' &&
      s.Location[1] != '\0')
    prefix = s.Location.substr(0, kLocationPrefixChars);
  // A record the run gave no counter cannot number its disk: taking a serial from anywhere else
  // could hand out one another run hands out too.
  if (rec.serials == nullptr) {
    AppendPortLog(rec, "\t### Err: no serial counter.\r\n");
    return Fail(rec, kCisBlockWriteCode);
  }
  // From here on the number is used up, even when a write below fails.
  const SerialTake serial = rec.serials->Take(s, addressText, rec.portIndex, now);
  if (!serial.kept) {
    AppendPortLog(rec, "\t### Err: the serial counter cannot be written.\r\n");
    return Fail(rec, kCisBlockWriteCode);
  }
  // Unlike the inquiry block, the strings are written anew for every disk; an empty vendor or
  // product becomes a descriptor of just its two head bytes.
  PutStringDescriptors(record, vendor, product, prefix, serial.text);
  if (serial.counted) {
    AppendPortLogText(rec, "\tSN=");
    AppendPortLogText(rec, serial.text);
    AppendPortLogText(rec, "\r\n");
  }

  // The record is written first and the block at its backup address follows from the same bytes.
  // Both failures report the same code, and the port's log tells them apart.
  if (!drive.WriteCisRecord(record.bytes().data())) {
    AppendPortLog(rec, "\t### Err: CIS write failed.\r\n");
    return Fail(rec, kCisBlockWriteCode);
  }
  if (!RewriteCisBlock(drive, record)) return Fail(rec, kCisBlockWriteCode);
  return true;
}

}  // namespace zql::mptool
