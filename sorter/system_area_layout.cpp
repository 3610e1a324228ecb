/*
 * Builds the byte images of the sorting tool's system pages in memory; nothing here touches the
 * device. Most builders start from a page of 0xFF, check their inputs with Require and then copy
 * fields to fixed offsets, so a LayoutError leaves no partial page behind. The flash parameter
 * record is encoded once and reused: the parameter page repeats it, and the L1 header carries it
 * in its second half. BuildL1Page then takes a finished header and splits it around the type-B
 * table. The error record differs: it starts from zeros and cuts long texts instead of refusing
 * them.
 */
#include "sorter/system_area_layout.h"

#include <algorithm>
#include <cctype>

#include "drive/partition_builder.h"
#include "platform/bytes.h"
#include "platform/text_format.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {

namespace {

// Erased NAND flash reads as all ones, so bytes no field claims look unprogrammed.
constexpr uint8_t kErased = 0xFF;
constexpr size_t kCeTableBlock = 64;
constexpr size_t kTableCopies = 16;
constexpr size_t kTimingTemplateBytes = 256;
constexpr size_t kTimingHalf = 64;
constexpr size_t kTimingCopies = 8;
constexpr int kLastRstSlot = kSlotFirstRst + kMaxWindows - 1;
constexpr uint8_t kL1Constant = 8;
constexpr std::array<uint8_t, 8> kInquiryHead = {0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00};
constexpr std::string_view kInquiryRevisionText = "1.00";
constexpr std::array<uint8_t, 4> kLanguageDescriptor = {0x04, 0x03, 0x09, 0x04};
constexpr uint8_t kStringDescriptorType = 0x03;
constexpr uint8_t kThree = 3;

void Fill(PageBytes& page, size_t at, size_t count, uint8_t value) {
  std::fill_n(page.begin() + static_cast<std::ptrdiff_t>(at), count, value);
}

// No bounds check: the caller must have made sure that `bytes` fits between `at` and the end of
// the page. The same holds for the other copy helpers here.
void Put(PageBytes& page, size_t at, std::span<const uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), page.begin() + static_cast<std::ptrdiff_t>(at));
}

void PutRepeated(PageBytes& page, size_t at, std::span<const uint8_t> block, size_t copies) {
  for (size_t i = 0; i < copies; ++i) Put(page, at + i * block.size(), block);
}

void Require(bool ok, const char* what) {
  if (!ok) throw LayoutError(what);
}

// `text` blank-padded to `width`; refused when longer.
std::string Blanked(std::string_view text, size_t width, const char* what) {
  Require(text.size() <= width, what);
  std::string s(text);
  s.resize(width, ' ');
  return s;
}

void PutText(PageBytes& page, size_t at, std::string_view text) {
  std::copy(text.begin(), text.end(), page.begin() + static_cast<std::ptrdiff_t>(at));
}

// Characters as UTF-16LE.
void PutWide(PageBytes& page, size_t at, std::string_view text) {
  // The cast to uint8_t prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (size_t i = 0; i < text.size(); ++i) PutLe16(page.data() + at + 2 * i, static_cast<uint8_t>(text[i]));
}

}  // namespace

// The mark goes into the first byte of each of the kSpareMarkSegments segments; all other spare
// bytes are 0, not 0xFF.
PageBytes SpareMarks(uint8_t mark) {
  PageBytes spare(kSortingPageSpare, 0);
  for (size_t s = 0; s < kSpareMarkSegments; ++s) spare[s * kSpareSegmentBytes] = mark;
  return spare;
}

// Only `id0` 0 looks at the CE count: 4 to 7 give 1, 8 gives 2, anything else 0. The other listed
// ids fix the mode by themselves, and an unlisted id such as 4 falls to 0.
uint8_t CeInterleaveMode(int id0, int ceCount) {
  switch (id0) {
    case 0:
      return ceCount >= 4 && ceCount <= 7 ? 1 : ceCount == 8 ? 2 : 0;
    case 1:
    case 2:
    case 3:
      return static_cast<uint8_t>(id0);
    case 5:
      return 8;
    case 6:
      return 4;
    default:
      return 0;
  }
}

// Settings 2, 3 and 4 map to multiples of 21; every other value, 1 and negatives included, means
// code 0.
uint8_t IoDelayCode(int ioDelay) {
  switch (ioDelay) {
    case 2:
      return 21;
    case 3:
      return 42;
    case 4:
      return 63;
    default:
      return 0;
  }
}

uint8_t FeatureFlags(bool cdrom, bool enableSn, bool highPower) {
  return static_cast<uint8_t>(kFeatureAlways | (cdrom ? kFeatureCdrom : 0) | (enableSn ? kFeatureSerial : 0) |
                              (highPower ? kFeatureHighPower : 0));
}

std::array<uint8_t, kFlashParamBytes> EncodeFlashParamRecord(const FlashParamRecord& r) {
  // The slot table is indexed up to the larger of these two slots below, so its length is checked
  // before the first read.
  Require(r.pageSlots.size() > static_cast<size_t>(std::max(kSlotCode4, kLastRstSlot)),
          "the class's slot table is too short for the record");
  // Starts zeroed, so record bytes without a field are 0 even though the pages around the record
  // are filled with 0xFF.
  std::array<uint8_t, kFlashParamBytes> out{};
  uint8_t* p = out.data();
  std::copy(kFlashParamSignature.begin(), kFlashParamSignature.end(), p + fpr::kSignature);
  p[fpr::kClusterAlignment] = r.clusterAlignment;
  p[fpr::kWindowCount] = r.windowCount;
  p[fpr::kConstant18] = fpr::kByte6Value;
  p[fpr::kCeInterleave] = r.ceInterleave;
  p[fpr::kFlags] = r.flags;
  PutBe32(p + fpr::kPrimaryBase, r.primaryBase);
  PutBe32(p + fpr::kBackupBase, r.backupBase);
  p[fpr::kCode1Page] = r.pageSlots[kSlotCode1];
  // Stored halved and big-endian: 2048 blocks per window become 1024, bytes 04 00. The plane count
  // below is halved too, but takes one byte.
  PutBe16(p + fpr::kBlocksPerWindowHalf, static_cast<uint16_t>(r.blocksPerWindow / 2));
  p[fpr::kSlotCount] = r.slotCount;
  p[fpr::kPlanesHalf] = static_cast<uint8_t>(r.planesPerWindow / 2);
  // Only the low byte is kept, so 128 pages are stored as 0x80 and 256 pages as 0.
  p[fpr::kPagesPerBlock] = static_cast<uint8_t>(r.pagesPerBlock & 0xFF);
  p[fpr::kCode2Page] = r.pageSlots[kSlotCode2];
  p[fpr::kCode3Page] = r.pageSlots[kSlotCode3];
  std::copy(r.inforEntry.begin(), r.inforEntry.end(), p + fpr::kInforEntry);
  p[fpr::kFeatureFlags] = r.featureFlags;
  p[fpr::kHidByte] = r.hidByte;
  p[fpr::kByte36] = 0;
  p[fpr::kByte37] = r.byte37;
  p[fpr::kIoCurrent] = r.ioCurrent;
  p[fpr::kIoDelay] = r.ioDelay;
  p[fpr::kPower] = r.power;
  p[fpr::kCode4Page] = r.pageSlots[kSlotCode4];
  // Copies kMaxWindows consecutive slots whatever the window count is; unused windows carry over
  // what the slot table holds for them.
  for (int w = 0; w < kMaxWindows; ++w) p[fpr::kRstPages + static_cast<size_t>(w)] = r.pageSlots[static_cast<size_t>(kSlotFirstRst + w)];
  return out;
}

// The 256-byte template holds two variants of 128 bytes, and `im50nm` picks the second. Each
// 64-byte half of the chosen variant is repeated 8 times, so the table is 512 bytes of the first
// half followed by 512 of the second.
PageBytes BuildTimingTable(bool im50nm) {
  std::array<uint8_t, kTimingTemplateBytes> t{};
  t[6] = 0x34;
  t[7] = 0x45;
  // Each group of four gets only its last two bytes; the first two stay 0. The last round, i =
  // 124, ends exactly at byte 127, the end of the first variant.
  for (size_t i = 8; i < 128; i += 4) t[i + 2] = 0x56, t[i + 3] = 0x67;
  t[132] = t[133] = 0x04;
  // The last round is i = 250 and writes bytes 252 and 253, which leaves the closing pair 254 and
  // 255 for the line after.
  for (size_t i = 134; i < 254; i += 4) t[i + 2] = t[i + 3] = 0x06;
  t[254] = t[255] = 0x04;
  const size_t from = im50nm ? 2 * kTimingHalf : 0;
  PageBytes table(ppage::kTableBytes);
  PutRepeated(table, 0, std::span<const uint8_t>(t).subspan(from, kTimingHalf), kTimingCopies);
  PutRepeated(table, kTimingHalf * kTimingCopies, std::span<const uint8_t>(t).subspan(from + kTimingHalf, kTimingHalf),
              kTimingCopies);
  return table;
}

// Splits the windows over two halves of the table: the first half holds windows from 0, the second
// those from kRootEntriesPerBlock. Each half repeats its own block until it is full, and windows
// without an entry stay 0xFF.
PageBytes BuildRootTable(const std::vector<std::array<uint8_t, 6>>& entries) {
  Require(entries.size() <= static_cast<size_t>(kMaxWindows), "more windows than the root tables hold");
  PageBytes table(ppage::kTableBytes, kErased);
  for (size_t half = 0; half < 2; ++half) {
    PageBytes block(ppage::kRootBlockBytes, kErased);
    for (size_t k = 0; k < ppage::kRootEntriesPerBlock; ++k) {
      const size_t w = half * ppage::kRootEntriesPerBlock + k;
      if (w < entries.size()) Put(block, k * 6, entries[w]);
    }
    PutRepeated(table, half * (ppage::kTableBytes / 2), block, ppage::kTableBytes / 2 / ppage::kRootBlockBytes);
  }
  return table;
}

// Encodes the record and both root tables before the page is laid out. The record, CE and slot
// blocks are each written several times in a row; the short ones are first padded with 0xFF to
// their full block, so every copy starts at a fixed stride.
PageBytes BuildParameterPage(const ParameterPageInputs& in) {
  Require(in.rootA.size() == in.rootB.size(), "root tables A and B differ in length");
  Require(in.rootA.size() <= static_cast<size_t>(kMaxWindows), "more windows than the root tables hold");
  Require(!in.ceDeviceIds.empty() && in.ceDeviceIds.size() <= kCeTableBlock, "CE table outside its block");
  Require(in.record.pageSlots.size() <= kSlotTableBytes, "slot table longer than its block");
  const auto record = EncodeFlashParamRecord(in.record);
  const PageBytes rootA = BuildRootTable(in.rootA);
  const PageBytes rootB = BuildRootTable(in.rootB);
  PageBytes page(kSortingPageData, kErased);
  PutRepeated(page, ppage::kRecords, record, kFlashParamCopies);
  PageBytes ce(kCeTableBlock, kErased);
  Put(ce, 0, in.ceDeviceIds);
  PutRepeated(page, ppage::kCeTable, ce, kTableCopies);
  PageBytes slots(kSlotTableBytes, kErased);
  Put(slots, 0, in.record.pageSlots);
  PutRepeated(page, ppage::kSlotTable, slots, kTableCopies);
  Put(page, ppage::kRootA, rootA);
  Put(page, ppage::kRootB, rootB);
  // An empty timing table selects the built-in one for `im50nm`; a supplied one must fill its
  // place exactly, as it is neither padded nor cut.
  Require(in.timing.empty() || in.timing.size() == ppage::kTableBytes, "timing table of the wrong size");
  Put(page, ppage::kTiming, in.timing.empty() ? BuildTimingTable(in.im50nm) : in.timing);
  return page;
}

// Fills the header from 0xFF, first half with spare entries, counts and root entries, second half
// with the parameter record and the slot table. The counts are checked against their field widths
// first, because the casts below would otherwise drop high bits.
PageBytes BuildL1Header(const L1HeaderInputs& in) {
  Require(in.ce >= 0 && in.ce < 128, "CE outside the header's byte");
  // The smaller of the caller's limit and kMaxRstEntries applies, so the count can't exceed what
  // BuildRstPage accepts.
  Require(in.entryCount >= 0 && static_cast<size_t>(in.entryCount) <= std::min(in.maxEntries, kMaxRstEntries),
          "more RST entries than the page holds");
  Require(in.spareCount >= 0 && in.spareCount <= 0xFFFF, "spare count outside its field");
  Require(in.reserveCount >= 0 && in.reserveCount <= 0xFF, "reserve count outside its byte");
  Require(in.pageSlots.size() <= kSlotTableBytes, "slot table longer than its block");
  PageBytes h(kL1HeaderBytes, kErased);
  for (size_t i = 0; i < kL1SpareEntries; ++i) Put(h, l1::kSpareEntries + 8 * i, in.spareEntries[i]);
  for (uint8_t i = 0; i < 8; ++i) h[l1::kSequence + i] = i;
  h[l1::kCe] = static_cast<uint8_t>(in.ce);
  h[l1::kRange] = in.secondRange ? l1::kSecondRange : 0;
  h[l1::kConstant8a] = kL1Constant;
  h[l1::kReserve] = static_cast<uint8_t>(in.reserveCount);
  Fill(h, l1::kZero4, 4, 0);
  // Doubled because an RST entry takes two bytes: 300 entries are stored as 600, bytes 02 58.
  PutBe16(h.data() + l1::kEntryCountX2, static_cast<uint16_t>(in.entryCount * 2));
  PutBe16(h.data() + l1::kSpareCount, static_cast<uint16_t>(in.spareCount));
  h[l1::kConstant8b] = kL1Constant;
  Put(h, l1::kExtraSpare, in.extraSpare);
  Put(h, l1::kRootA, in.rootA);
  Put(h, l1::kRootB, in.rootB);
  Fill(h, l1::kZero2, 2, 0);
  const size_t second = kL1HeaderBytes / 2;
  Put(h, second, in.record);
  Put(h, second + kFlashParamBytes, in.pageSlots);
  return h;
}

// The header's halves don't stay adjacent: the first goes to the page start, the second to
// kPageSecondHalf, with the type-B table at its own offset. A shorter table leaves 0xFF behind it.
PageBytes BuildL1Page(const PageBytes& header, std::span<const uint8_t> typeBTable) {
  Require(header.size() == kL1HeaderBytes, "L1 header of the wrong size");
  Require(typeBTable.size() <= l1::kTypeBTableBytes, "type-B table longer than its place");
  PageBytes page(kSortingPageData, kErased);
  Put(page, 0, std::span<const uint8_t>(header).first(kL1HeaderBytes / 2));
  Put(page, l1::kPageTypeB, typeBTable);
  Put(page, l1::kPageSecondHalf, std::span<const uint8_t>(header).subspan(kL1HeaderBytes / 2));
  return page;
}

PageBytes BuildRstPage(std::span<const std::array<uint8_t, 2>> entries) {
  Require(entries.size() <= kMaxRstEntries, "more RST entries than the page holds");
  PageBytes page(kSortingPageData, kErased);
  for (size_t i = 0; i < entries.size(); ++i) Put(page, 2 * i, entries[i]);
  return page;
}

std::vector<PageBytes> BuildCodePages(std::span<const uint8_t> codeFile, bool fourPieces) {
  const size_t pieces = fourPieces ? 4 : 3;
  Require(codeFile.size() >= (pieces + 1) * kSortingPageHalf, "the controller-code file is too short");
  std::vector<PageBytes> pages;
  // Counting starts at 1, so the file's first kSortingPageHalf bytes are skipped. That is why the
  // length check asks for one piece more than is used: five for four pages.
  for (size_t i = 1; i <= pieces; ++i) {
    PageBytes page(kSortingPageData, kErased);
    Put(page, 0, codeFile.subspan(i * kSortingPageHalf, kSortingPageHalf));
    pages.push_back(std::move(page));
  }
  return pages;
}

// Cuts the bitmap into two consecutive pages; bytes past the second page are ignored.
std::array<PageBytes, 2> BuildDefectPages(std::span<const uint8_t> goodMap) {
  Require(goodMap.size() >= 2 * kSortingPageData, "defect bitmap shorter than 16 KB");
  return {PageBytes(goodMap.begin(), goodMap.begin() + kSortingPageData),
          PageBytes(goodMap.begin() + kSortingPageData, goodMap.begin() + 2 * kSortingPageData)};
}

// A value whose low 16 bits are zero is lowered by one: 0x00100000 becomes 0x000FFFFF, while
// 0x00100001 stays. Zero wraps to 0xFFFFFFFF.
uint32_t InforMaxLba(uint32_t maxLba) { return (maxLba & 0xFFFF) == 0 ? maxLba - 1 : maxLba; }

PageBytes BuildInforPage(const InforPageInputs& in) {
  using namespace infor;
  // Padding to the full width lets the inquiry data and the string descriptors below use fixed
  // lengths, whatever the name's own length.
  const std::string vendor = Blanked(in.vendor, kVendorChars, "vendor name longer than its field");
  const std::string product = Blanked(in.product, kProductChars, "product name longer than its field");
  Require(in.securePassword.size() <= kPasswordBytes, "password longer than its field");
  Require(in.passwordHint.size() <= kHintBytes && in.user1PasswordHint.size() <= kHintBytes,
          "password hint longer than its field");
  Require(in.serial.size() <= kSerialChars, "serial number longer than its descriptor");
  PageBytes page(kSortingPageData, kErased);
  // A product id of 0 counts as not set and takes the default; the vendor id is written as given.
  PutBe16(page.data() + kProductId, in.productId ? in.productId : kDefaultProductId);
  PutBe16(page.data() + kVendorId, in.vendorId);
  page[kLed] = in.led ? kLedOn0 : 0;
  page[kLed + 1] = in.led ? kLedOn1 : 0;
  for (size_t i = 0; i < kMaxLbaCopies; ++i) PutBe32(page.data() + kMaxLba + 4 * i, InforMaxLba(in.maxLba));
  Fill(page, kZero22, 4, 0);
  PutBe32(page.data() + kPublicSize, in.publicSectors);
  PutBe32(page.data() + kPublicIfSecure, in.secureConfigured ? in.publicSectors : 0);
  PutBe32(page.data() + kSecureSize, in.secureSectors);
  PutBe32(page.data() + kLun0Size, in.lun0Sectors);
  PutBe32(page.data() + kLun1Size, in.lun1Sectors);
  Fill(page, kZero46, kZero46Bytes, 0);
  page[kThrees] = page[kThrees + 1] = kThree;
  page[kFf79] = kErased;
  Fill(page, kZero80, 2, 0);
  page[kZero85] = 0;
  Put(page, kInquiry, kInquiryHead);
  PutText(page, kInquiry + kInquiryVendor, vendor);
  PutText(page, kInquiry + kInquiryProduct, product);
  PutText(page, kInquiry + kInquiryRevision, kInquiryRevisionText);
  // The descriptors lie back to back, language, vendor, then product, so `at` must advance by each
  // one's full length. The length byte counts its two header bytes plus two per character: 8
  // characters give 18.
  size_t at = kStrings;
  Put(page, at, kLanguageDescriptor);
  at += kLanguageDescriptor.size();
  page[at] = static_cast<uint8_t>(2 + 2 * kVendorChars);
  page[at + 1] = kStringDescriptorType;
  PutWide(page, at + 2, vendor);
  at += 2 + 2 * kVendorChars;
  page[at] = static_cast<uint8_t>(2 + 2 * kProductChars);
  page[at + 1] = kStringDescriptorType;
  PutWide(page, at + 2, product);
  page[kRetry] = 0;
  page[kRetry + 1] = static_cast<uint8_t>(in.maxRetryCount & 0xFF);
  page[kRetry + 2] = page[kRetry + 3] = 0;
  // The controller checks the password the host gives against these: they stay transformed, not
  // masked.
  std::array<uint8_t, kPasswordBytes> password{};
  // A shorter password leaves zeros behind it, and the whole field, padding included, goes through
  // the transformation.
  std::copy(in.securePassword.begin(), in.securePassword.end(), password.begin());
  drive::ScramblePassword(password, in.chipCode);
  Put(page, kPassword, password);
  // Works on the bytes the first call already changed, so the second field holds the result of two
  // passes, not a copy of the first field.
  drive::ScramblePassword(password, in.chipCode);
  Put(page, kPasswordAgain, password);
  Fill(page, kHint, kHintBytes, 0);
  PutText(page, kHint, in.passwordHint);
  Fill(page, kUserHint, kHintBytes, 0);
  PutText(page, kUserHint, in.user1PasswordHint);
  Fill(page, kSerial, kSerialBytes, 0);
  // Covers the two header bytes and two per character: 13 characters give 28, an empty serial
  // number 2. The rest of the field stays zero from the fill above.
  page[kSerial] = static_cast<uint8_t>((in.serial.size() + 1) * 2);
  page[kSerial + 1] = kStringDescriptorType;
  PutWide(page, kSerial + 2, in.serial);
  return page;
}

// Overwrites the values of password keys with asterisks in a copy of the text, line by line.
// Length and line ends don't change, so "PASSWORD = abc" becomes "PASSWORD = ***". A last line
// without a newline is handled like the others.
std::string MaskPasswords(std::string_view file) {
  std::string out(file);
  size_t lineStart = 0;
  while (lineStart < out.size()) {
    size_t lineEnd = out.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = out.size();
    size_t end = lineEnd;
    // Keeps the carriage return of a CR LF line out of the value, so it isn't overwritten.
    if (end > lineStart && out[end - 1] == '\r') --end;
    std::string_view line(out.data() + lineStart, end - lineStart);
    const size_t first = line.find_first_not_of(" \t");
    // A section header is left alone even when it contains an equals sign.
    const bool sectionLine = first != std::string_view::npos && line[first] == '[';
    // Every password key ends in "Password" ([OEM] PASSWORD, SecurePassword, User1Password).
    if (const size_t eq = line.find('='); !sectionLine && eq != std::string_view::npos) {
      std::string key(line.substr(0, eq));
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
      // An empty key gives npos here; the min turns that into its size, so nothing is erased.
      key.erase(0, std::min(key.size(), key.find_first_not_of(" \t")));
      std::string lower = key;
      // Lower case makes the match independent of how the key is written; the unsigned char
      // parameter keeps bytes above 127 valid for tolower.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      constexpr std::string_view kPasswordWord = "password";
      if (lower.size() >= kPasswordWord.size() && lower.ends_with(kPasswordWord)) {
        // Blanks before the value stay; from its first character to the line end everything is
        // masked, inner and trailing blanks included.
        size_t v = lineStart + eq + 1;
        while (v < end && (out[v] == ' ' || out[v] == '\t')) ++v;
        for (; v < end; ++v) out[v] = '*';
      }
    }
    lineStart = lineEnd + 1;
  }
  return out;
}

PageBytes BuildErrorRecord(const ErrorRecordInputs& in) {
  using namespace errrec;
  PageBytes page(kSortingPageData, 0);
  std::string headline = FormatText("ZQL_MP(V%s) %s, ### %s:%d %s ###",
                                    {in.version, in.timestamp, in.tag, in.resultCode, in.resultText});
  // One byte less than the field, so at least one zero from the page fill follows the headline.
  // The log and settings texts may fill their fields completely.
  if (headline.size() > kHeadlineBytes - 1) headline.resize(kHeadlineBytes - 1);
  PutText(page, kHeadline, headline);
  PutText(page, kLog, std::string_view(in.portLog).substr(0, kLogBytes));
  // The record stays on the flash for anyone who reads the disk: no password goes with it.
  const std::string masked = MaskPasswords(in.settingFile);
  // Masking runs on the whole file before the cut, and since it keeps the length, the cut falls
  // where it would in the unmasked text.
  PutText(page, kSettings, std::string_view(masked).substr(0, kSettingsBytes));
  return page;
}

}  // namespace zql::sorter
