/*
 * Builds two 528-byte pages from the settings and the usable-block map, writes them with the map
 * into a reserved block of bank 0, then duplicates that block. ProgramCis reads each bank's
 * geometry first, then counts usable blocks per zone while taking its own blocks out of the map,
 * because the capacities on page 0 and the map sectors must both reflect that removal. Once both
 * pages are complete it selects bank 0 again and writes. One ok flag runs through the writes, so
 * the first failed write or comparison stops the rest and puts an error line in the summary.
 */
#include "mptest/cis_block.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/bytes.h"

namespace zql::mptest {

namespace {

constexpr uint8_t kMark[4] = {'U', 'S', 'B', 'C'};
constexpr uint32_t kZoneBlocks = 256;
constexpr uint32_t kMaxZones = kMaxBlocksPerBank / kZoneBlocks;
// Blocks a zone keeps back from its count, and the most it may count.
constexpr uint32_t kZoneReserve = 3;
constexpr uint32_t kZoneMax = 250;
// Where the further blocks may lie, and the bank size below which there is no fourth or secure one.
constexpr uint32_t kCopyFrom = 256;
constexpr uint32_t kFourthFrom = 512;
constexpr uint32_t kSecureFrom = 768;
constexpr uint32_t kSmallBankBlocks = 512;
// Sectors of the block: page 0, page 1, then two map sectors per bank from sector 8.
constexpr uint32_t kPage1 = 1;
constexpr uint32_t kMapSector = 8;
constexpr uint32_t kSectorsPer100Kb = 200;
constexpr uint32_t kFloppySectors = 2880;
constexpr uint16_t kDefaultPid = 7;

namespace p0 {
constexpr size_t kMark = 0;
// Eight banks of 32 zone bytes run from 4 to 259 and eight 4-byte running totals from 260 to 291,
// so the two tables end right where the ids mark begins. A larger bank or zone limit would
// overwrite the fields behind them.
constexpr size_t kZones = 4;
constexpr size_t kZoneStride = 32;
constexpr size_t kRunning = 260;
constexpr size_t kIdsMark = 292;
constexpr size_t kVid = 296;
constexpr size_t kPid = 298;
constexpr size_t kFatCache = 309;
constexpr size_t kStringDescriptors = 316;
constexpr size_t kFixed = 317;
constexpr size_t kFddMark = 318;
constexpr size_t kFddCapacity = 322;
constexpr size_t kFddIdsMark = 328;
constexpr size_t kFddVid = 332;
constexpr size_t kFddPid = 334;
constexpr size_t kPseudoSector = 347;
constexpr size_t kConstants = 351;
constexpr size_t kFeature = 354;
constexpr size_t kClipped = 355;
constexpr size_t kSecure = 359;
constexpr size_t kFf1dMode = 384;
constexpr uint8_t kFatCacheOn = 30;
constexpr uint8_t kStringDescriptorsOn = 0x55;
constexpr uint8_t kFixedValue = 0x57;
constexpr uint8_t kFf1dModeValue = 4;
}  // namespace p0

namespace p1 {
constexpr size_t kTextsMark = 0;
constexpr size_t kInquiryHeader = 4;
constexpr size_t kVendor = 12;
constexpr size_t kProduct = 20;
constexpr size_t kRevision = 36;
constexpr size_t kInquiryBytes = 40;
constexpr size_t kInquiryCopyOld = 108;  // types 19 to 33
constexpr size_t kInquiryCopyNew = 128;  // types 34 on
constexpr size_t kBanksMark = 46;
constexpr size_t kBanks = 50;
constexpr size_t kClipMark = 64;
constexpr size_t kClip = 68;
constexpr size_t kFourthMark = 96;
constexpr size_t kFourth = 100;
constexpr size_t kConstants = 104;
constexpr size_t kFeature = 107;
constexpr size_t kDescriptorsMark = 256;
constexpr size_t kLanguage = 260;
constexpr size_t kVendorDescriptor = 264;
constexpr uint8_t kHeader[8] = {0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00};
constexpr uint8_t kLanguageDescriptor[4] = {0x04, 0x03, 0x09, 0x04};
constexpr char kRevisionText[] = "1.00";
constexpr uint8_t kStringDescriptorType = 3;
constexpr size_t kSerialChars = 13;
constexpr uint8_t kPortDigitBase = 0x30;
}  // namespace p1

constexpr uint8_t kFirstInquiryCopyType = 19;

// Spare bytes of the blocks' first pages and of the map sectors.
constexpr std::array<uint8_t, kSpareBytes> kMainSpare = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0,
                                                          0xFF, 0xFF, 0xFF, 0,    0,    0xFF, 0xFF, 0xFF};
constexpr std::array<uint8_t, kSpareBytes> kCopySpare = {'U', 'S', 'B', 'C'};
constexpr std::array<uint8_t, kSpareBytes> kFourthSpare = {'U', 'S', 'B', 'C', 1, 0, 0, 0};
constexpr std::array<uint8_t, kSpareBytes> kSecureSpare = {'U', 'S', 'B', 'C', 0, 1, 0, 0};
constexpr std::array<uint8_t, kSpareBytes> kMapSpare = {'U', 'S', 'B', 'C', 0x55, 0x55, 0, 0};

constexpr char kFailedLine[] = "Error: CIS information is failed to create.\r\n";

using Page = std::array<uint8_t, kPageBytes>;

void PutMark(uint8_t* at) { std::memcpy(at, kMark, sizeof kMark); }

void PutPadded(uint8_t* at, const std::string& text, size_t width) {
  std::fill_n(at, width, uint8_t{' '});
  std::memcpy(at, text.data(), std::min(text.size(), width));
}

// A string descriptor of `text`; gives the offset after it.
size_t PutDescriptor(Page& page, size_t at, const std::string& text, size_t maxChars) {
  const size_t n = std::min(text.size(), maxChars);
  // The length byte covers itself, the type byte and two bytes per character: "ABC" gives (3 + 1)
  // * 2 = 8.
  page[at] = static_cast<uint8_t>((n + 1) * 2);
  page[at + 1] = p1::kStringDescriptorType;
  for (size_t i = 0; i < n; ++i) PutLe16(page.data() + at + 2 + 2 * i, static_cast<uint8_t>(text[i]));
  return at + 2 + 2 * n;
}

// Six two-digit fields and one port character make up the 13 characters kSerialChars allows.
// Minute 7 becomes "07", and ports 0 to 9 show as their digit. Two ports stamped in the same
// second still get different serials through that last character.
size_t PutSerial(Page& page, size_t at, const platform::LocalTime& t, uint8_t port) {
  const int parts[] = {t.year % 100, t.month, t.day, t.hour, t.minute, t.second};
  std::string chars;
  for (int v : parts) {
    chars += static_cast<char>('0' + (v / 10) % 10);
    chars += static_cast<char>('0' + v % 10);
  }
  chars += static_cast<char>(p1::kPortDigitBase + port);
  return PutDescriptor(page, at, chars, p1::kSerialChars);
}

void AppendBankLine(std::string& summary, uint32_t bank, uint8_t id, uint32_t good, uint32_t bad) {
  char line[96];
  std::snprintf(line, sizeof line, "Flash Bank %u : ID %#x, Good Blocks %u, Bad Blocks %u\r\n", bank + 1,
                static_cast<unsigned>(id), good, bad);
  summary += line;
}

struct Bank {
  uint8_t id = 0;
  FlashGeometry geometry;
};

// Writes one page and reads it back: the page counts only when the flash holds what was sent.
bool WriteChecked(const drive::DiskLink& disk, uint32_t address, const Page& page) {
  Page back{};
  return CmdWritePage(disk, address, page.data()) && CmdReadPage(disk, address, back.data()) && back == page;
}

Page SparedPage(uint8_t data, const std::array<uint8_t, kSpareBytes>& spare) {
  Page page;
  std::fill_n(page.begin(), kSectorBytes, data);
  std::copy(spare.begin(), spare.end(), page.begin() + kSectorBytes);
  return page;
}

}  // namespace

bool CisLayoutFits(uint8_t banks, uint32_t sectorsPerBlock) {
  // With 16-sector blocks, 4 banks need 8 + 2 * 4 = 16 sectors and just fit, while a fifth would
  // need 18. A 32-sector block holds the full eight banks, which end at 24.
  return banks != 0 && banks <= kMaxBanks && kMapSector + 2u * banks <= sectorsPerBlock;
}

// The context's summary, settings and map are dereferenced unchecked, so they must be set before
// the call. The map is changed even when a later step fails: a second call with the same map
// counts the blocks chosen earlier as bad and picks others.
bool ProgramCis(WorkerContext& context, CisBlocks* chosenOut) {
  std::string& summary = *context.summary;
  const TestSettings& settings = *context.settings;
  BadBlockMap& map = *context.map;
  const drive::DiskLink& disk = context.disk;
  const uint8_t banks = context.bankCount;
  const uint8_t type = context.firmwareType;

  // Every bank's geometry first: a layout the block cannot hold fails before anything is written.
  if (banks == 0 || banks > kMaxBanks) {
    summary += "Error: bank count out of range.\r\n";
    return false;
  }
  std::array<Bank, kMaxBanks> geometry{};
  // This loop leaves the last bank selected, which is why the write sequence further down starts
  // by selecting bank 0 again.
  for (uint8_t b = 0; b < banks; ++b) {
    if (!CmdSelectBank(disk, b) || !CmdReadFlashCode(disk, &geometry[b].id)) {
      summary += kFailedLine;
      return false;
    }
    const auto part = LookUpFlashId(geometry[b].id);
    if (!part || part->blocksPerBank > kMaxBlocksPerBank || part->sectorsPerBlock == 0) {
      summary += kFailedLine;
      return false;
    }
    geometry[b].geometry = *part;
  }
  const uint32_t spb0 = geometry[0].geometry.sectorsPerBlock;
  // The map sectors must stay inside the main block, never spill into the next one.
  if (!CisLayoutFits(banks, spb0)) {
    summary += "Error: the block map does not fit in the CIS block.\r\n";
    return false;
  }

  // Zone count; bank 0 also gives up its chosen blocks.
  Page page0{};
  CisBlocks chosen;
  // Not reset between banks, so each stored total includes the banks before it. Four full zones of
  // 16-sector blocks add 4 * 250 * 16 = 16000 sectors; two such banks store 16000 and 32000.
  uint32_t running = 0;
  for (uint8_t b = 0; b < banks; ++b) {
    const uint32_t blocks = geometry[b].geometry.blocksPerBank;
    const uint32_t spb = geometry[b].geometry.sectorsPerBlock;
    uint32_t good = 0, bad = 0, zoneCount = 0;
    for (uint32_t k = 0; k < blocks; ++k) {
      if (map.Usable(b, k)) {
        ++good;
        // The bit is cleared up front and set again only in the final branch. A block picked for
        // one of the roles therefore stays out of the map and the zone count, though it still
        // counts as good in the summary line.
        map.Set(b, k, false);
        const uint32_t address = k * spb;
        const bool bigBank = blocks > kSmallBankBlocks;
        // The branches are tried in order and a block fills only one role. With every block
        // usable, a 1024-block bank gives up blocks 0, 256, 512 and 768. If blocks 0 to 255 are
        // all bad, block 256 becomes the main one and 257 the copy. A secure block is looked for
        // only once a fourth one exists.
        if (b == 0 && chosen.main == kNoCisPage) {
          chosen.main = address;
        } else if (b == 0 && chosen.copy == kNoCisPage && k >= kCopyFrom) {
          chosen.copy = address;
        } else if (b == 0 && bigBank && chosen.fourth == kNoCisPage && k >= kFourthFrom) {
          chosen.fourth = address;
        } else if (b == 0 && bigBank && chosen.secure == kNoCisPage && k >= kSecureFrom) {
          chosen.secure = address;
        } else {
          map.Set(b, k, true);
          ++zoneCount;
        }
      } else {
        ++bad;
      }
      if ((k + 1) % kZoneBlocks == 0 || k + 1 == blocks) {
        const uint32_t zone = k / kZoneBlocks;
        // 255 usable blocks give 252, capped to 250; 100 give 97; 3 or fewer give 0. That last
        // case is tested first because the unsigned subtraction would wrap. The cap also keeps the
        // value within the single byte it is stored in.
        const uint32_t value = zoneCount > kZoneReserve ? std::min(zoneCount - kZoneReserve, kZoneMax) : 0;
        if (zone < kMaxZones) page0[p0::kZones + p0::kZoneStride * b + zone] = static_cast<uint8_t>(value);
        running += value * spb;
        zoneCount = 0;
      }
    }
    PutLe32(page0.data() + p0::kRunning + 4 * b, running);
    AppendBankLine(summary, b, geometry[b].id, good, bad);
  }
  if (chosenOut) *chosenOut = chosen;
  if (chosen.main == kNoCisPage) {
    summary += kFailedLine;
    return false;
  }

  // Page 0.
  uint32_t total = running;
  const bool newType = type >= kFirmwareType34;
  const uint32_t clip = uint32_t{settings.boundaryClip} * kSectorsPer100Kb;
  // A clip at or above the capacity leaves the total alone: a setting of 50 asks for 10000
  // sectors, which shortens a disk of 16000 but not one of 8000.
  const bool clipped = settings.boundaryClip != 0 && clip < total;
  if (clipped) {
    total = clip;
    // Types below 34 get the shortened total in place of the last bank's running total. Later
    // types keep the counted figure there and get the clip in a field of its own.
    if (!newType) PutLe32(page0.data() + p0::kRunning + 4 * (banks - 1), total);
  }
  PutMark(page0.data() + p0::kMark);
  // From type 34 on the mark is set even when the ids are the defaults. Earlier types get it only
  // when a vendor id is configured, although the id fields are filled either way.
  if (settings.vid != 0 || newType) PutMark(page0.data() + p0::kIdsMark);
  PutLe16(page0.data() + p0::kVid, settings.vid != 0 ? settings.vid : context.makerVendorId);
  PutLe16(page0.data() + p0::kPid, settings.pid != 0 ? settings.pid : kDefaultPid);
  page0[p0::kFatCache] = settings.fatCache ? p0::kFatCacheOn : 0;
  page0[p0::kStringDescriptors] = settings.stringDescriptors ? p0::kStringDescriptorsOn : 0;
  page0[p0::kFixed] = p0::kFixedValue;
  if (settings.fddCreate) {
    PutMark(page0.data() + p0::kFddMark);
    PutLe32(page0.data() + p0::kFddCapacity, total - kFloppySectors);
  }
  if (settings.fddVid != 0) {
    PutMark(page0.data() + p0::kFddIdsMark);
    PutLe16(page0.data() + p0::kFddVid, settings.fddVid);
    PutLe16(page0.data() + p0::kFddPid, settings.fddPid);
  }
  if (newType) {
    if (settings.pseudoSector != 0) PutLe32(page0.data() + p0::kPseudoSector, settings.pseudoSector);
    if (settings.cisConstants[0] != 0) std::copy_n(settings.cisConstants, 3, page0.begin() + p0::kConstants);
    page0[p0::kFeature] = settings.feature;
    if (clipped) PutLe32(page0.data() + p0::kClipped, total);
    PutLe32(page0.data() + p0::kSecure, chosen.secure != kNoCisPage ? chosen.secure : 0);
  }
  if (type == kFirmwareType36) {
    static constexpr uint8_t kFf1dAnswer[kFf1dBytes] = {8, 7, 7, 7, 7, 7, 7, 7, 7};
    uint8_t answer[kFf1dBytes] = {};
    // The answer must match in all nine bytes. A failed command or a different answer leaves the
    // mode byte at 0 and does not fail the step.
    if (CmdReadFf1d(disk, answer) && std::equal(answer, answer + kFf1dBytes, kFf1dAnswer)) {
      page0[p0::kFf1dMode] = p0::kFf1dModeValue;
    }
  }
  std::copy(kMainSpare.begin(), kMainSpare.end(), page0.begin() + kSectorBytes);

  // Page 1.
  Page page1;
  page1.fill(0xFF);
  // One name is enough, and the other field then holds only spaces. With both empty the area keeps
  // its FF fill, and the inquiry copy made afterwards duplicates that fill. The copy has to stay
  // after this block, or it would miss the texts.
  if (!settings.vendorName.empty() || !settings.productName.empty()) {
    PutMark(page1.data() + p1::kTextsMark);
    std::copy(std::begin(p1::kHeader), std::end(p1::kHeader), page1.begin() + p1::kInquiryHeader);
    PutPadded(page1.data() + p1::kVendor, settings.vendorName, kVendorNameChars);
    PutPadded(page1.data() + p1::kProduct, settings.productName, kProductNameChars);
    std::memcpy(page1.data() + p1::kRevision, p1::kRevisionText, 4);
  }
  if (type >= kFirstInquiryCopyType) {
    const size_t at = newType ? p1::kInquiryCopyNew : p1::kInquiryCopyOld;
    std::copy_n(page1.begin(), p1::kInquiryBytes, page1.begin() + at);
  }
  PutMark(page1.data() + p1::kBanksMark);
  page1[p1::kBanks] = banks;
  if (settings.boundaryClip != 0) {
    PutMark(page1.data() + p1::kClipMark);
    PutLe32(page1.data() + p1::kClip, total);
  }
  if (chosen.fourth != kNoCisPage) {
    PutMark(page1.data() + p1::kFourthMark);
    PutLe32(page1.data() + p1::kFourth, chosen.fourth);
  }
  if (settings.cisConstants[0] != 0) std::copy_n(settings.cisConstants, 3, page1.begin() + p1::kConstants);
  if (newType) page1[p1::kFeature] = settings.feature;
  PutMark(page1.data() + p1::kDescriptorsMark);
  std::copy(std::begin(p1::kLanguageDescriptor), std::end(p1::kLanguageDescriptor), page1.begin() + p1::kLanguage);
  // The descriptors are packed back to back, each starting where the one before it ended, so the
  // serial's position depends on the length of both names. An empty name still takes a two-byte
  // descriptor.
  size_t at = PutDescriptor(page1, p1::kVendorDescriptor, settings.vendorName, kVendorNameChars);
  at = PutDescriptor(page1, at, settings.productName, kProductNameChars);
  PutSerial(page1, at, context.now, context.port);

  // Every page is read back: a map sector the flash lost would leave the zones mapping blocks
  // that are not there.
  bool ok = CmdSelectBank(disk, 0) && WriteChecked(disk, chosen.main, page0) &&
            WriteChecked(disk, chosen.main + kPage1, page1);
  for (uint8_t b = 0; ok && b < banks; ++b) {
    for (uint32_t half = 0; ok && half < 2; ++half) {
      Page sector = SparedPage(0, kMapSpare);
      // A bank's 1024 map bytes fill exactly two sectors; the second half of bank 3 goes to sector
      // 8 + 6 + 1 = 15. The chosen blocks are already cleared in these bytes.
      std::copy_n(map.Bank(b) + half * kSectorBytes, kSectorBytes, sector.begin());
      ok = WriteChecked(disk, chosen.main + kMapSector + 2 * b + half, sector);
    }
  }
  if (ok && chosen.copy != kNoCisPage) {
    for (uint32_t s = 0; ok && s < spb0; ++s) {
      Page sector{};
      // The copy is made from what the flash holds, not from the page buffers, and covers the
      // whole block, including sectors not written above. Only sector 0 gets different spare
      // bytes.
      ok = CmdReadPage(disk, chosen.main + s, sector.data());
      if (s == 0) std::copy(kCopySpare.begin(), kCopySpare.end(), sector.begin() + kSectorBytes);
      ok = ok && WriteChecked(disk, chosen.copy + s, sector);
    }
  }
  if (ok && newType && chosen.secure != kNoCisPage) ok = WriteChecked(disk, chosen.secure, SparedPage(0xFF, kSecureSpare));
  if (ok && chosen.fourth != kNoCisPage) ok = WriteChecked(disk, chosen.fourth, SparedPage(0xFF, kFourthSpare));
  if (!ok || !CmdSendC4(disk)) {
    summary += kFailedLine;
    return false;
  }
  // The result is ignored: the block is already written and checked, so a disk that is not ready
  // yet does not turn this into a failure.
  CmdTestUnitReady(disk);
  return true;
}

}  // namespace zql::mptest
