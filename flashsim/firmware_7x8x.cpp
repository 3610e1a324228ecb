// The firmware of chip codes 0x70-0x72, 0x74-0x76, 0x81-0x88 and 0x8A on one flash (the
// single-bus formats of the family). Chip codes 0x77 and 0x78 take their identity from a
// descriptor set of the card information and are not booted from a system area here. At power-up it searches the flash from the top
// for the boot block, reads its SYSBOOT record, the info page, every W.Table and the spare list,
// checks them against the flash, and then runs the host's sectors through the W.Tables (the
// shared data path of mapped_firmware.h).
//
// Written from the layout of the system area alone; it never calls the tools' encoders.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "flashsim/mapped_firmware.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::flashsim {
namespace {

constexpr uint16_t kNone16 = 0xFFFF;

// controller RAM the tools read
constexpr uint32_t kParamsRamHigh = 0xB000;
constexpr uint32_t kParamsRamLow = 0x3000;
constexpr uint8_t kLowWindowLastChip = 0x78;
constexpr uint32_t kRamByte400 = 400;
constexpr uint32_t kRamCeCount = 401;
constexpr uint32_t kRamFlashType = 402;
constexpr uint8_t kUnknownType = 0;

struct FlashType {
  uint8_t type;
  uint32_t blocks;
  uint32_t pagesPerBlock;
};
constexpr FlashType kFlashTypes[] = {
    {6, 1024, 64}, {7, 2048, 64}, {8, 4096, 64}, {12, 8192, 64},
    {10, 512, 128}, {11, 1024, 128}, {9, 2048, 128}, {13, 4096, 128}, {15, 8192, 128},
};

uint8_t TypeOf(const NandGeometry& g) {
  if (g.pageSize != 2048) return kUnknownType;
  for (const FlashType& t : kFlashTypes) {
    if (t.blocks == g.blocks && t.pagesPerBlock == g.pagesPerBlock) return t.type;
  }
  return kUnknownType;
}

// ---- the system area ----
constexpr size_t kRecordBytes = 64;
constexpr size_t kRecordCopies = 8;
constexpr uint8_t kSignature[] = {0x5A, 0xA5, 0xA5, 0x5A};
constexpr size_t kRecCapacity = 8;
constexpr size_t kRecDirc = 14;
constexpr uint8_t kDircMark = 0xFE;
constexpr size_t kRecExtendedBlocks = 24;
constexpr size_t kRecReserved = 12;
constexpr size_t kRecTables = 21;
constexpr size_t kRecLastPairs = 22;
constexpr size_t kRecCeCount = 30;
constexpr size_t kRecRamByte = 31;
constexpr size_t kRecInfo = 34;
constexpr size_t kRecChip = 43;
constexpr size_t kRecSpareList = 46;

constexpr size_t kTagBytes = 6;
constexpr uint8_t kBootTag[kTagBytes] = {0x80, 0, 0, 0, 0x80, 0xF0};
constexpr uint8_t kInfoTag[kTagBytes] = {0x40, 0, 0, 0, 0x40, 0xF0};
constexpr uint8_t kSpareListTag[kTagBytes] = {0x20, 0, 0, 0, 0x20, 0xF0};
constexpr uint8_t kTableTag[kTagBytes] = {0x10, 0, 0, 0, 0x10, 0xF0};

constexpr uint32_t kTableEntries = 512;
constexpr size_t kTrailer = 1536;
constexpr size_t kTrailerHeaderPairs = 450;
constexpr size_t kTrailerHeaderBlock = 467;
constexpr size_t kTrailerId14Block = 478;
constexpr size_t kListCount = 2;
constexpr size_t kListFatBlocks = 12;  // 17 FAT candidates, then the FAT-table block
constexpr size_t kFatCandidates = 17;
constexpr size_t kListEntries = 512;
constexpr size_t kPageData = 2048;
constexpr size_t kInfoDirc = 512;
constexpr uint32_t kBootPageMapPage = 1;
// The chips whose W.Table pages lie at the first entry of the page map on boot page 1.
bool TablesFollowPageMap(uint8_t chip) { return (chip >= 0x82 && chip <= 0x8A) || chip == 0x74 || chip == 0x76; }
// The older chips count the last W.Table's pairs by its entries, not in the boot record.
bool LastPairsInRecord(uint8_t chip) { return chip >= 0x81; }
// The chip code as the boot record carries it: 0x77 and 0x78 are written as 0x72.
uint8_t RecordedChip(uint8_t chip) { return chip == 0x77 || chip == 0x78 ? 0x72 : chip; }

bool Tagged(const std::vector<uint8_t>& page, const uint8_t (&tag)[kTagBytes]) {
  return page.size() >= kPageData + kTagBytes && std::equal(tag, tag + kTagBytes, page.begin() + kPageData);
}

class Decoder {
 public:
  explicit Decoder(const FlashPort& flash) : f_(flash), g_(flash.geometry) {}

  uint32_t Total() const { return f_.ces * g_.blocks; }

  bool ReadFirst(uint32_t block, uint32_t page, std::vector<uint8_t>& out) const {
    out.assign(g_.PageStride(), 0xFF);
    if (block >= Total() || page >= g_.pagesPerBlock) return false;
    return f_.chipAt(block / g_.blocks).ReadPage((block % g_.blocks) * g_.pagesPerBlock + page, out, true) ==
           NandStatus::Ok;
  }

  // The boot block: the highest block whose first page holds eight equal SYSBOOT records.
  std::optional<uint32_t> FindBoot(std::vector<uint8_t>& page) const {
    for (uint32_t b = Total(); b-- > 0;) {
      if (!ReadFirst(b, 0, page) || !Tagged(page, kBootTag)) continue;
      if (!std::equal(std::begin(kSignature), std::end(kSignature), page.begin())) continue;
      bool same = true;
      for (size_t c = 1; c < kRecordCopies && same; ++c)
        same = std::equal(page.begin(), page.begin() + kRecordBytes, page.begin() + c * kRecordBytes);
      if (same) return b;
    }
    return std::nullopt;
  }

  std::optional<MappedSystem> Decode(uint32_t boot, const std::vector<uint8_t>& rec, std::string* why) {
    auto fail = [&](std::string text) {
      *why = std::move(text);
      return std::nullopt;
    };
    if (rec[kRecChip] != RecordedChip(f_.chip)) {
      return fail(FormatText("the boot record was made for chip code 0x%02X, the controller is 0x%02X", {rec[kRecChip], f_.chip}));
    }
    if (rec[kRecCeCount] != f_.ces - 1) {
      return fail(FormatText("the boot record was made for %u CEs, the flash has %u", {rec[kRecCeCount] + 1u, f_.ces}));
    }
    if (rec[kRecRamByte] != TypeOf(g_)) {
      return fail(FormatText("the boot record was made for flash type %u, the flash is type %u", {rec[kRecRamByte], TypeOf(g_)}));
    }
    system_.insert(boot);
    const uint32_t tables = rec[kRecTables];
    const uint32_t lastPairs = GetBe16(rec.data() + kRecLastPairs);
    if (tables == 0) return fail("the boot record names no W.Table");
    if (LastPairsInRecord(f_.chip) && (lastPairs == 0 || lastPairs > kTableEntries / 2)) {
      return fail(FormatText("the boot record gives %u pairs for the last W.Table", {lastPairs}));
    }
    const uint32_t reserved = GetBe16(rec.data() + kRecReserved);
    if (reserved != kNone16 && !SystemBlock(reserved, "reserved block", why)) return std::nullopt;
    if (TablesFollowPageMap(f_.chip)) {
      for (size_t i = 0; i < 2; ++i) {
        const uint32_t b = GetBe16(rec.data() + kRecExtendedBlocks + 2 * i);
        if (b != kNone16 && !SystemBlock(b, "extended-area block", why)) return std::nullopt;
      }
    }
    uint32_t tablePage = 0;
    std::vector<uint8_t> map;
    if (TablesFollowPageMap(f_.chip)) {
      if (!ReadFirst(boot, kBootPageMapPage, map) || !Tagged(map, kBootTag) || map[0] >= g_.pagesPerBlock) {
        return fail(FormatText("boot block %u holds no page map", {boot}));
      }
      tablePage = map[0];
    }

    std::vector<uint8_t> page;
    const uint32_t info = GetBe16(rec.data() + kRecInfo);
    if (!SystemBlock(info, "info block", why)) return std::nullopt;
    if (!ReadFirst(info, 0, page) || !Tagged(page, kInfoTag)) return fail(FormatText("block %u holds no info page", {info}));
    std::vector<uint32_t> tableBlocks;
    for (uint32_t t = 0; t < tables; ++t) {
      tableBlocks.push_back(GetBe16(page.data() + 2 * t));
      if (tableBlocks.back() == kNone16) {
        return fail(FormatText("the info page lists %u W.Table(s), the boot record counts %u", {t, tables}));
      }
    }
    if (rec[kRecDirc] == kDircMark) {
      for (size_t at = kInfoDirc; at + 2 <= kPageData; at += 2) {
        const uint32_t b = GetBe16(page.data() + at);
        if (b == kNone16) break;
        if (!SystemBlock(b, "global directory block", why)) return std::nullopt;
      }
    }

    // The spare list's header names the FAT blocks and the FAT-table block: system blocks too.
    const uint32_t spareList = GetBe16(rec.data() + kRecSpareList);
    if (!SystemBlock(spareList, "spare list", why)) return std::nullopt;
    std::vector<uint8_t> spareListPage;
    if (!ReadFirst(spareList, 0, spareListPage) || !Tagged(spareListPage, kSpareListTag)) {
      return fail(FormatText("block %u holds no spare list", {spareList}));
    }
    for (size_t i = 0; i <= kFatCandidates; ++i) {
      const uint32_t b = GetBe16(spareListPage.data() + kListFatBlocks + 2 * i);
      if (b != kNone16 && !SystemBlock(b, "FAT block", why)) return std::nullopt;
    }
    const uint32_t listed = GetBe16(spareListPage.data() + kListCount);
    if (kListEntries + 2 * listed > kPageData) return fail(FormatText("the spare list counts %u blocks", {listed}));

    MappedSystem mapped;
    std::vector<uint32_t> working;
    for (uint32_t t = 0; t < tables; ++t) {
      const uint32_t w = tableBlocks[t];
      if (!SystemBlock(w, FormatText("W.Table %u", {t}), why)) return std::nullopt;
      if (!ReadFirst(w, tablePage, page) || !Tagged(page, kTableTag)) {
        return fail(FormatText("W.Table %u: block %u holds no W.Table page", {t, w}));
      }
      const uint8_t* trailer = page.data() + kTrailer;
      for (size_t i = 0; i < 4; ++i) working.push_back(GetBe16(trailer + kTrailerHeaderPairs + 2 * i));
      working.push_back(GetBe16(trailer + kTrailerHeaderBlock));
      working.push_back(GetBe16(trailer + kTrailerId14Block));
      uint32_t count = kTableEntries;
      if (t + 1 == tables) {
        if (LastPairsInRecord(f_.chip)) {
          count = 2 * lastPairs;
        } else {
          count = 0;
          while (count < kTableEntries && GetBe16(page.data() + 2 * count) != kNone16) ++count;
          if (count == 0 || count % 2 != 0) return fail(FormatText("W.Table %u maps %u entries, no whole pairs", {t, count}));
        }
      }
      for (uint32_t i = 0; i < kTableEntries; ++i) {
        const uint16_t e = GetBe16(page.data() + 2 * i);
        if (i < count && e == kNone16) {
          return fail(FormatText("W.Table %u leaves entry %u unmapped within its %u entries", {t, i, count}));
        }
        if (i >= count && e != kNone16) {
          return fail(FormatText("W.Table %u maps entry %u beyond the %u entries the boot record counts", {t, i, count}));
        }
        if (i >= count) continue;
        const MappedUnit u{e};
        if (!DataUnit(u, FormatText("logical block %u", {mapped.tables.size()}), why)) return std::nullopt;
        mapped.tables.push_back(u);
      }
    }

    for (uint32_t i = 0; i < listed; ++i) {
      const MappedUnit u{GetBe16(spareListPage.data() + kListEntries + 2 * i)};
      if (!DataUnit(u, FormatText("spare entry %u", {i}), why)) return std::nullopt;
      mapped.spares.push_back(u);
    }
    for (uint32_t w : working) {
      if (w == kNone16) continue;
      const MappedUnit u{w};
      if (!DataUnit(u, FormatText("working block %u", {w}), why)) return std::nullopt;
      mapped.spares.push_back(u);
    }

    const uint32_t capacity = GetBe32(rec.data() + kRecCapacity);
    const uint64_t sectors = uint64_t{mapped.tables.size()} * g_.SectorsPerBlock();
    if (capacity == 0 || capacity > sectors) {
      return fail(FormatText("the boot record gives %u sectors, the W.Tables map %u", {capacity, sectors}));
    }
    mapped.capacity = capacity;
    return mapped;
  }

 private:
  bool InRange(uint32_t block, const std::string& what, std::string* why) const {
    if (block < Total()) return true;
    *why = FormatText("%s: block %u lies beyond the flash (%u blocks)", {what, block, Total()});
    return false;
  }

  bool SystemBlock(uint32_t block, const std::string& what, std::string* why) {
    if (!InRange(block, what, why)) return false;
    if (system_.count(block) || used_.count(block)) {
      *why = FormatText("%s: block %u is in use for another purpose", {what, block});
      return false;
    }
    system_.insert(block);
    return true;
  }

  bool DataUnit(const MappedUnit& u, const std::string& what, std::string* why) {
    if (!InRange(u.a, what, why)) return false;
    if (system_.count(u.a) || used_.count(u.a)) {
      *why = FormatText("%s: block %u is in use twice", {what, u.a});
      return false;
    }
    if (f_.chipAt(u.a / g_.blocks).IsFactoryBad(u.a % g_.blocks)) {
      *why = FormatText("%s: block %u is marked bad by the flash maker", {what, u.a});
      return false;
    }
    used_.insert(u.a);
    return true;
  }

  const FlashPort& f_;
  const NandGeometry& g_;
  std::set<uint32_t> system_;
  std::set<uint32_t> used_;
};

}  // namespace

void PowerUpRam7x8x(std::span<uint8_t> ram, const FlashPort& flash) {
  const uint32_t window = flash.chip <= kLowWindowLastChip ? kParamsRamLow : kParamsRamHigh;
  if (ram.size() < window + kRamFlashType + 1) return;
  const uint8_t type = TypeOf(flash.geometry);
  ram[window + kRamByte400] = type;
  ram[window + kRamCeCount] = static_cast<uint8_t>(flash.ces - 1);
  ram[window + kRamFlashType] = type;
}

BootOutcome Boot7x8x(const FlashPort& flash) {
  BootOutcome out;
  // The byte-interleaved twins keep their system area on lane pairs: not read by this firmware.
  if (flash.interleaved) return out;
  Decoder decoder(flash);
  std::vector<uint8_t> page;
  const auto boot = decoder.FindBoot(page);
  if (!boot) return out;
  out.found = true;
  const std::vector<uint8_t> record(page.begin(), page.begin() + kRecordBytes);
  std::string why;
  auto map = decoder.Decode(*boot, record, &why);
  if (!map) {
    out.refusal = FormatText("system area at block %u refused: %s", {*boot, why});
    return out;
  }
  out.firmware = MakeMappedFirmware(flash, std::move(*map));
  return out;
}

}  // namespace zql::flashsim
