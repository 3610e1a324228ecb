// The firmware of chip codes 0x90-0x95. At power-up it finds the boot block, reads the boot
// record, the information page, every W.Table and the spare list, and checks them against the
// flash before it trusts any of it; then it runs the host's sectors through the W.Tables into the
// pages of the mapped blocks (or block pairs on a byte-interleaved bus).
//
// Its own record, in the spare bytes of every page it programs, names the logical block the page
// belongs to and the generation of that block's placement, so that after a re-plug the firmware
// finds a logical block that it moved to a spare block: the newest generation wins, the W.Table
// stands for a logical block no record claims.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "flashsim/file_io.h"
#include "flashsim/firmware.h"
#include "flashsim/mapped_firmware.h"
#include "flashsim/page_pair.h"
#include "flashsim/system_area_view.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::flashsim {

namespace {

constexpr uint16_t kNoBlock16 = 0xFFFF;
constexpr uint32_t kNoBlock = 0xFFFFFFFF;

// ---- what the format leaves (read with the firmware's own decoder) ----

// boot record, numbers high byte first
constexpr size_t kBootReservedBlock = 12;
constexpr size_t kBootTables = 21;
constexpr size_t kBootLastPairs = 22;
constexpr size_t kBootCeCount = 30;   // the RAM CE-count byte at the time of the format
constexpr size_t kBootFlashType = 31; // the RAM mode byte: the flash type the firmware found
constexpr size_t kBootInfoBlock = 34;
constexpr size_t kBootChip = 43;
constexpr size_t kBootSpareList = 46;
constexpr size_t kBootPasswordBlock = 62;
constexpr uint32_t kBootPageMapPage = 1;  // boot block page holding the page map

// spare tags of the system pages: v at 0-1 (low byte first), 0xF0 at 2
constexpr uint16_t kTagInfo = 0x40;
constexpr uint16_t kTagSpareList = 0x20;
constexpr uint8_t kTagMark = 0xF0;
constexpr size_t kTagMarkByte = 2;
// a W.Table's page: 0x10 0x00 0xF0, then 0x10, the low byte of its block and their XOR at 16
constexpr uint8_t kWinInfoMark = 0x10;
constexpr size_t kWinInfoBlockLow = 17;
// A W.Table page's tail names the blocks the firmware works with while it moves logical blocks:
// two header pairs, a header block and (on some formats) one more block.
constexpr size_t kWinTail = 1536;
constexpr size_t kTailHeaderPairs = 450;
constexpr size_t kTailHeaderPairBlocks = 4;
constexpr size_t kTailHeaderBlock = 467;
constexpr size_t kTailId14Block = 478;

constexpr uint32_t kTableEntries = 512;
constexpr uint32_t kMaxTablePairs = kTableEntries / 2;
constexpr size_t kSpareListCount = 2;
constexpr size_t kSpareListEntries = 512;
constexpr size_t kSystemPageData = 2048;

// ---- the controller RAM the tools read ----
constexpr uint32_t kParamsRam = 0xB000;
constexpr uint32_t kRamModeByte = 400;     // the flash type (the firmware's choice of the byte's use)
constexpr uint32_t kRamCeCountByte = 401;  // CEs - 1
constexpr uint32_t kRamFlashType = 402;
constexpr uint8_t kUnknownFlashType = 0;

// The flash types of these controllers, by geometry of a CE.
struct FlashType {
  uint8_t type;
  uint32_t blocks;
  uint32_t pagesPerBlock;
};
constexpr FlashType kFlashTypes[] = {
    {6, 1024, 64}, {7, 2048, 64}, {8, 4096, 64}, {12, 8192, 64},
    {10, 512, 128}, {11, 1024, 128}, {9, 2048, 128}, {13, 4096, 128}, {15, 8192, 128},
};

uint8_t FlashTypeOf(const NandGeometry& g) {
  if (g.pageSize != kSystemPageData) return kUnknownFlashType;
  for (const FlashType& t : kFlashTypes) {
    if (t.blocks == g.blocks && t.pagesPerBlock == g.pagesPerBlock) return t.type;
  }
  return kUnknownFlashType;
}

void PowerUpRam9x(std::span<uint8_t> ram, const FlashPort& flash) {
  if (ram.size() < kParamsRam + kRamFlashType + 1) return;
  const uint8_t type = FlashTypeOf(flash.geometry);
  ram[kParamsRam + kRamModeByte] = type;
  ram[kParamsRam + kRamCeCountByte] = static_cast<uint8_t>(flash.ces - 1);
  ram[kParamsRam + kRamFlashType] = type;
}

// ---- the firmware's own page record ----
//
// Single bus, in every 16 spare bytes of a sector: 0xF0, the logical block's low byte, 0xF0 (in
// the first group; the others carry 0xF0 XOR the low byte there), then the logical block (16
// bits), the generation (32 bits), the kind and a check byte.
// Interleaved, in every 16 bytes of the pair's joined spare: the logical block (16 bits), 0xF0,
// 0x00, the XOR of the first three, 0xF0, the generation, the kind and a check byte.
// The kind changes from "placement only" to "data" by clearing bits, so a single-level page that
// carries only the placement can take its data with a second partial program.
constexpr uint32_t kRecordGroup = 16;
constexpr uint8_t kKindPlacement = 0xE0;  // the page holds no host data, only the placement
constexpr uint8_t kKindData = 0xC0;
constexpr uint8_t kCheckSalt = 0x5A;

struct RecordLayout {
  size_t logical, generation, kind, check;
};
constexpr RecordLayout kSingleRecord{3, 5, 9, 10};
constexpr RecordLayout kPairRecord{0, 6, 10, 11};

struct PageRecord {
  uint32_t logical = 0;
  uint32_t generation = 0;
  uint8_t kind = 0;
};

uint8_t RecordCheck(const uint8_t* g, const RecordLayout& l) {
  uint8_t c = kCheckSalt;
  for (size_t i = 0; i < 2; ++i) c ^= g[l.logical + i];
  for (size_t i = 0; i < 4; ++i) c ^= g[l.generation + i];
  return c;
}

void PutRecord(std::span<uint8_t> spare, bool pairs, const PageRecord& r) {
  const RecordLayout& l = pairs ? kPairRecord : kSingleRecord;
  const uint8_t low = static_cast<uint8_t>(r.logical);
  for (size_t at = 0; at + kRecordGroup <= spare.size(); at += kRecordGroup) {
    uint8_t* g = spare.data() + at;
    PutBe16(g + l.logical, static_cast<uint16_t>(r.logical));
    if (pairs) {
      g[2] = kTagMark;
      g[3] = 0x00;
      g[4] = static_cast<uint8_t>(g[0] ^ g[1] ^ g[2] ^ g[3]);
      g[5] = kTagMark;
    } else {
      g[0] = kTagMark;
      g[1] = low;
      g[kTagMarkByte] = at == 0 ? kTagMark : static_cast<uint8_t>(kTagMark ^ low);
    }
    PutBe32(g + l.generation, r.generation);
    g[l.kind] = r.kind;
    g[l.check] = RecordCheck(g, l);
  }
}

std::optional<PageRecord> GetRecord(std::span<const uint8_t> spare, bool pairs) {
  const RecordLayout& l = pairs ? kPairRecord : kSingleRecord;
  if (spare.size() < kRecordGroup) return std::nullopt;
  const uint8_t* g = spare.data();
  if (pairs ? (g[2] != kTagMark || g[5] != kTagMark) : (g[0] != kTagMark || g[kTagMarkByte] != kTagMark)) return std::nullopt;
  if (g[l.check] != RecordCheck(g, l)) return std::nullopt;
  if (g[l.kind] != kKindPlacement && g[l.kind] != kKindData) return std::nullopt;
  PageRecord r;
  r.logical = GetBe16(g + l.logical);
  r.generation = GetBe32(g + l.generation);
  r.kind = g[l.kind];
  return r;
}

bool AllErased(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

uint16_t SpareTag(const uint8_t* spare) { return GetLe16(spare); }

using Unit = MappedUnit;

// ---- decoding ----

using SystemMap = MappedSystem;

class Decoder {
 public:
  explicit Decoder(const FlashPort& flash) : f_(flash), g_(flash.geometry) {}

  uint32_t Total() const { return f_.ces * g_.blocks; }

  bool ReadFirst(uint32_t block, uint32_t page, std::vector<uint8_t>& out) {
    out.assign(g_.PageStride(), 0xFF);
    if (block >= Total() || page >= g_.pagesPerBlock) return false;
    return f_.chipAt(block / g_.blocks).ReadPage((block % g_.blocks) * g_.pagesPerBlock + page, out, true) ==
           NandStatus::Ok;
  }

  // The whole decode; the refusal when something does not hold.
  std::optional<SystemMap> Decode(const SystemAreaView& view, std::string* why) {
    const BootRecordBytes& rec = view.record;
    auto fail = [&](std::string text) {
      *why = std::move(text);
      return std::nullopt;
    };
    if (rec[kBootChip] != f_.chip) {
      return fail(FormatText("the boot record was made for chip code 0x%02X, the controller is 0x%02X", {rec[kBootChip], f_.chip}));
    }
    if (rec[kBootCeCount] != f_.ces - 1) {
      return fail(FormatText("the boot record was made for %u CEs, the flash has %u", {rec[kBootCeCount] + 1u, f_.ces}));
    }
    if (rec[kBootFlashType] != FlashTypeOf(g_)) {
      return fail(FormatText("the boot record was made for flash type %u, the flash is type %u",
                             {rec[kBootFlashType], FlashTypeOf(g_)}));
    }
    system_.insert(view.bootBlock);
    const uint32_t tables = rec[kBootTables];
    const uint32_t lastPairs = GetBe16(rec.data() + kBootLastPairs);
    if (tables == 0) return fail("the boot record names no W.Table");
    if (lastPairs == 0 || lastPairs > kMaxTablePairs) {
      return fail(FormatText("the boot record gives %u pairs for the last W.Table", {lastPairs}));
    }
    for (size_t field : {kBootReservedBlock, kBootPasswordBlock}) {
      uint32_t b = GetBe16(rec.data() + field);
      if (b != kNoBlock16 && b < Total()) system_.insert(b);
    }
    uint32_t pageMapFirst = 0;
    std::vector<uint8_t> page;
    if (ReadFirst(view.bootBlock, kBootPageMapPage, page) && page[0] < g_.pagesPerBlock) pageMapFirst = page[0];

    // information page: the W.Tables' blocks
    const uint32_t info = GetBe16(rec.data() + kBootInfoBlock);
    if (!SystemBlock(info, "information block", why)) return std::nullopt;
    if (!ReadFirst(info, 0, page) || SpareTag(page.data() + g_.pageSize) != kTagInfo ||
        page[g_.pageSize + kTagMarkByte] != kTagMark) {
      return fail(FormatText("block %u holds no information page", {info}));
    }
    std::vector<uint32_t> winInfo;
    for (uint32_t t = 0; t < tables; ++t) {
      winInfo.push_back(GetBe16(page.data() + 2 * t));
      if (winInfo.back() == kNoBlock16) {
        return fail(FormatText("the information page lists %u W.Table(s), the boot record counts %u", {t, tables}));
      }
    }
    if (2 * tables + 2 <= kSystemPageData && GetBe16(page.data() + 2 * tables) != kNoBlock16) {
      return fail(FormatText("the information page lists more W.Tables than the boot record's %u", {tables}));
    }

    SystemMap map;
    std::vector<uint32_t> entries;
    std::vector<uint32_t> working;
    for (uint32_t t = 0; t < tables; ++t) {
      const uint32_t w = winInfo[t];
      if (!SystemBlock(w, FormatText("W.Table %u", {t}), why)) return std::nullopt;
      const uint8_t* s = nullptr;
      if (ReadFirst(w, pageMapFirst, page)) s = page.data() + g_.pageSize;
      if (!s || s[0] != kWinInfoMark || s[kTagMarkByte] != kTagMark || s[kRecordGroup] != kWinInfoMark ||
          s[kWinInfoBlockLow] != static_cast<uint8_t>(w)) {
        return fail(FormatText("W.Table %u: block %u holds no W.Table page", {t, w}));
      }
      const uint8_t* tail = page.data() + kWinTail;
      for (size_t i = 0; i <= kTailHeaderPairBlocks; ++i) {
        const size_t at = i < kTailHeaderPairBlocks ? kTailHeaderPairs + 2 * i : kTailHeaderBlock;
        working.push_back(GetBe16(tail + at));
      }
      working.push_back(GetBe16(tail + kTailId14Block));
      const uint32_t count = t + 1 < tables ? kTableEntries : 2 * lastPairs;
      for (uint32_t i = 0; i < kTableEntries; ++i) {
        const uint16_t e = GetBe16(page.data() + 2 * i);
        if (i < count && e == kNoBlock16) {
          return fail(FormatText("W.Table %u leaves entry %u unmapped within its %u entries", {t, i, count}));
        }
        if (i >= count && e != kNoBlock16) {
          return fail(FormatText("W.Table %u maps entry %u beyond the %u entries the boot record counts", {t, i, count}));
        }
        if (i < count) entries.push_back(e);
      }
    }
    if (f_.interleaved) {
      for (size_t i = 0; i + 1 < entries.size(); i += 2) {
        Unit u{entries[i], entries[i + 1]};
        if (!PairOk(u, "W.Table entry", why)) return std::nullopt;
        map.tables.push_back(u);
      }
    } else {
      for (uint32_t e : entries) map.tables.push_back(Unit{e});
    }
    for (size_t l = 0; l < map.tables.size(); ++l) {
      if (!DataUnit(map.tables[l], FormatText("logical block %u", {l}), why)) return std::nullopt;
    }

    // spare list
    const uint32_t spareList = GetBe16(rec.data() + kBootSpareList);
    if (!SystemBlock(spareList, "spare list", why)) return std::nullopt;
    if (!ReadFirst(spareList, 0, page) || SpareTag(page.data() + g_.pageSize) != kTagSpareList) {
      return fail(FormatText("block %u holds no spare list", {spareList}));
    }
    const uint32_t listed = GetBe16(page.data() + kSpareListCount);
    const size_t entrySize = f_.interleaved ? 4 : 2;
    const uint32_t units = f_.interleaved ? listed / 2 : listed;
    if (f_.interleaved && listed % 2 != 0) return fail(FormatText("the spare list counts %u blocks, not pairs", {listed}));
    if (kSpareListEntries + units * entrySize > kSystemPageData) {
      return fail(FormatText("the spare list counts %u entries, more than its page holds", {listed}));
    }
    for (uint32_t i = 0; i <= units; ++i) {
      const size_t at = kSpareListEntries + i * entrySize;
      if (at + entrySize > kSystemPageData) break;
      Unit u{GetBe16(page.data() + at), f_.interleaved ? GetBe16(page.data() + at + 2) : kNoBlock};
      if (i == units) {
        if (u.a != kNoBlock16) return fail(FormatText("the spare list holds more entries than its count %u", {listed}));
        break;
      }
      if (u.a == kNoBlock16) return fail(FormatText("the spare list counts %u entries but entry %u is empty", {listed, i}));
      if (f_.interleaved && !PairOk(u, "spare entry", why)) return std::nullopt;
      if (!DataUnit(u, FormatText("spare entry %u", {i}), why)) return std::nullopt;
      map.spares.push_back(u);
    }

    for (uint32_t w : working) {
      if (w == kNoBlock16) continue;
      Unit u{w, f_.interleaved ? w + g_.blocks : kNoBlock};
      if (f_.interleaved && !PairOk(u, "working block", why)) return std::nullopt;
      if (!DataUnit(u, FormatText("working block %u", {w}), why)) return std::nullopt;
      map.spares.push_back(u);
    }

    // the capacity the boot record gives must be mapped
    const uint64_t sectorsPerUnit = uint64_t{g_.SectorsPerBlock()} * (f_.interleaved ? 2 : 1);
    const uint64_t mapped = map.tables.size() * sectorsPerUnit;
    if (view.capacity > mapped) {
      return fail(FormatText("the boot record gives %u sectors, the W.Tables map %u", {view.capacity, mapped}));
    }
    map.capacity = view.capacity;
    return map;
  }

 private:
  bool InRange(uint32_t block, const std::string& what, std::string* why) {
    if (block < Total()) return true;
    *why = FormatText("%s: block %u lies beyond the flash (%u blocks on %u CEs)", {what, block, Total(), f_.ces});
    return false;
  }

  bool SystemBlock(uint32_t block, const std::string& what, std::string* why) {
    if (!InRange(block, what, why)) return false;
    if (used_.count(block)) {
      *why = FormatText("%s: block %u is in use for another purpose", {what, block});
      return false;
    }
    system_.insert(block);
    return true;
  }

  // A block of an even CE and one of the next CE: the format pairs blocks at the same place
  // until a bad block puts one side ahead, so the places may differ.
  bool PairOk(const Unit& u, const std::string& what, std::string* why) {
    if (u.a < Total() && u.b < Total() && (u.a / g_.blocks) % 2 == 0 && u.b / g_.blocks == u.a / g_.blocks + 1) {
      return true;
    }
    *why = FormatText("%s %u/%u is no pair of a block of an even CE and one of the next CE", {what, u.a, u.b});
    return false;
  }

  bool FactoryBad(uint32_t block) { return f_.chipAt(block / g_.blocks).IsFactoryBad(block % g_.blocks); }

  bool DataUnit(const Unit& u, const std::string& what, std::string* why) {
    for (uint32_t block : {u.a, u.b}) {
      if (block == kNoBlock && f_.interleaved == false) continue;
      if (!InRange(block, what, why)) return false;
      if (system_.count(block) || used_.count(block)) {
        *why = FormatText("%s: block %u is in use twice", {what, block});
        return false;
      }
      if (FactoryBad(block)) {
        *why = FormatText("%s: block %u is marked bad by the flash maker", {what, block});
        return false;
      }
      used_.insert(block);
    }
    return true;
  }

  const FlashPort& f_;
  const NandGeometry& g_;
  std::set<uint32_t> system_;
  std::set<uint32_t> used_;
};

// ---- the running firmware ----

class Firmware9x final : public Firmware {
 public:
  Firmware9x(const FlashPort& flash, SystemMap map) : f_(flash), g_(flash.geometry), capacity_(map.capacity) {
    lanes_ = f_.interleaved ? 2 : 1;
    pageData_ = g_.pageSize * lanes_;
    pageSpare_ = g_.SpareSize() * lanes_;
    sectorsPerPage_ = g_.SectorsPerPage() * lanes_;
    Place(map);
  }

  uint32_t Capacity() const override { return capacity_; }

  Sense Read(uint64_t lba, uint32_t count, std::span<uint8_t> out, uint64_t& costUs) override {
    bool failed = false;
    std::vector<uint8_t> page;
    for (uint64_t s = lba; s < lba + count;) {
      const uint64_t pageIndex = s / sectorsPerPage_;
      const uint32_t logical = static_cast<uint32_t>(pageIndex / g_.pagesPerBlock);
      const uint32_t p = static_cast<uint32_t>(pageIndex % g_.pagesPerBlock);
      const uint32_t first = static_cast<uint32_t>(s % sectorsPerPage_);
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sectorsPerPage_ - first, lba + count - s));
      SectorMask bad = 0;
      const bool data = ReadLogicalPage(logical, p, page, &bad, costUs);
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t* to = out.data() + (s - lba + i) * kSectorSize;
        if (data) std::copy_n(page.begin() + static_cast<std::ptrdiff_t>(first + i) * kSectorSize, kSectorSize, to);
        else std::fill_n(to, kSectorSize, 0);
        if (bad & (SectorMask{1} << (first + i))) failed = true;
      }
      s += n;
    }
    return failed ? sense::kUnrecoveredRead : sense::kNone;
  }

  Sense Write(uint64_t lba, uint32_t count, std::span<const uint8_t> in, uint64_t& costUs) override {
    // the pages of one logical block change together, so a block moves at most once per command
    std::map<uint32_t, PageChange> changes;
    uint32_t logical = kNoBlock;
    for (uint64_t s = lba; s < lba + count; ++s) {
      const uint64_t pageIndex = s / sectorsPerPage_;
      const auto l = static_cast<uint32_t>(pageIndex / g_.pagesPerBlock);
      if (l != logical && !changes.empty()) {
        if (Sense r = WriteLogical(logical, changes, costUs); r != sense::kNone) return r;
        changes.clear();
      }
      logical = l;
      PageChange& c = changes[static_cast<uint32_t>(pageIndex % g_.pagesPerBlock)];
      if (c.data.empty()) c.data.assign(pageData_, 0);
      const auto sector = static_cast<uint32_t>(s % sectorsPerPage_);
      c.mask |= SectorMask{1} << sector;
      std::copy_n(in.begin() + static_cast<std::ptrdiff_t>((s - lba) * kSectorSize), kSectorSize,
                  c.data.begin() + static_cast<std::ptrdiff_t>(sector) * kSectorSize);
    }
    if (!changes.empty()) return WriteLogical(logical, changes, costUs);
    return sense::kNone;
  }

  bool Unwritten(uint64_t lba, uint32_t count) override {
    const uint64_t perUnit = uint64_t{sectorsPerPage_} * g_.pagesPerBlock;
    for (uint64_t l = lba / perUnit; l <= (lba + count - 1) / perUnit && l < map_.size(); ++l) {
      const Unit& u = map_[l];
      if (!u.valid() || fresh_[l]) continue;
      if (!BlockErased(u.a) || (u.b != kNoBlock && !BlockErased(u.b))) return false;
    }
    return true;
  }

 private:
  struct PageChange {
    SectorMask mask = 0;
    std::vector<uint8_t> data;  // the whole logical page; the masked sectors are new
  };
  enum class PageState { Erased, Placement, Data, Foreign };

  NandChip& ChipOf(uint32_t block) { return f_.chipAt(block / g_.blocks); }
  uint32_t PageOf(uint32_t block, uint32_t p) const { return (block % g_.blocks) * g_.pagesPerBlock + p; }
  bool BlockErased(uint32_t block) { return ChipOf(block).BlockErased(block % g_.blocks); }

  // At power-up: each logical block's unit, from the W.Tables and the records of later moves.
  void Place(const SystemMap& map) {
    map_ = map.tables;
    fresh_.assign(map_.size(), false);
    struct Claim {
      uint32_t generation = 0;
      Unit unit;
    };
    std::vector<std::optional<Claim>> newest(map_.size());
    std::vector<std::pair<Unit, std::optional<PageRecord>>> pool;
    std::map<uint32_t, PageState> firstPage;  // by a unit's first block
    uint64_t cost = 0;
    for (const auto* units : {&map.tables, &map.spares}) {
      for (const Unit& u : *units) {
        std::vector<uint8_t> page;
        SectorMask bad = 0;
        PageState state = ReadUnitPage(u, 0, page, &bad, cost);
        firstPage[u.a] = state;
        std::optional<PageRecord> rec;
        if (state == PageState::Placement || state == PageState::Data) rec = GetRecord(SpareOf(page), f_.interleaved);
        pool.emplace_back(u, rec);
        if (rec && rec->logical < map_.size()) {
          auto& n = newest[rec->logical];
          if (!n || rec->generation > n->generation) n = Claim{rec->generation, u};
        }
        if (rec) generation_ = std::max(generation_, rec->generation);
      }
    }
    for (size_t l = 0; l < map_.size(); ++l) {
      if (newest[l]) map_[l] = newest[l]->unit;
    }
    // a table's unit that another logical block's placement has taken over
    std::set<uint32_t> claimed;
    for (size_t l = 0; l < map_.size(); ++l) {
      if (newest[l]) claimed.insert(newest[l]->unit.a);
    }
    for (size_t l = 0; l < map_.size(); ++l) {
      if (!newest[l] && claimed.count(map_[l].a)) map_[l] = Unit{};
    }
    std::set<uint32_t> inUse;
    for (const Unit& u : map_) {
      if (u.valid()) inUse.insert(u.a);
    }
    for (const auto& [u, rec] : pool) {
      if (!inUse.count(u.a)) free_.push_back(u);
    }
    // a unit that carries only what the format wrote on it holds no host data yet
    for (size_t l = 0; l < map_.size(); ++l) {
      if (!map_[l].valid() || newest[l]) continue;
      fresh_[l] = firstPage[map_[l].a] == PageState::Foreign;
    }
  }

  std::span<uint8_t> SpareOf(std::vector<uint8_t>& page) { return std::span<uint8_t>(page).subspan(pageData_, pageSpare_); }

  // One page of a unit, joined as the host sees it (data, then spare); `bad` the host sectors
  // beyond the ECC.
  PageState ReadUnitPage(const Unit& u, uint32_t p, std::vector<uint8_t>& page, SectorMask* bad, uint64_t& costUs,
                         bool corrected = true) {
    page.assign(pageData_ + pageSpare_, 0xFF);
    *bad = 0;
    costUs += f_.times.pageReadUs;
    if (lanes_ == 1) {
      ChipOf(u.a).ReadPage(PageOf(u.a, p), page, corrected, bad);
    } else {
      std::vector<uint8_t> a(g_.PageStride()), b(g_.PageStride());
      SectorMask badA = 0, badB = 0;
      ChipOf(u.a).ReadPage(PageOf(u.a, p), a, corrected, &badA);
      ChipOf(u.b).ReadPage(PageOf(u.b, p), b, corrected, &badB);
      std::vector<uint8_t> joined(2 * a.size());
      InterleavePair(a, b, joined);
      page = std::move(joined);
      // host sector s of the pair lies on lane sector s / 2 of both halves
      for (uint32_t s = 0; s < sectorsPerPage_; ++s) {
        if ((badA | badB) & (SectorMask{1} << (s / 2))) *bad |= SectorMask{1} << s;
      }
    }
    if (AllErased(page)) return PageState::Erased;
    auto rec = GetRecord(SpareOf(page), f_.interleaved);
    if (!rec) return PageState::Foreign;
    return rec->kind == kKindData ? PageState::Data : PageState::Placement;
  }

  bool ProgramUnitPage(const Unit& u, uint32_t p, std::span<const uint8_t> page) {
    if (lanes_ == 1) return ChipOf(u.a).ProgramPage(PageOf(u.a, p), page) == NandStatus::Ok;
    std::vector<uint8_t> a(g_.PageStride()), b(g_.PageStride());
    SplitPair(page, a, b);
    bool ok = ChipOf(u.a).ProgramPage(PageOf(u.a, p), a) == NandStatus::Ok;
    return ChipOf(u.b).ProgramPage(PageOf(u.b, p), b) == NandStatus::Ok && ok;
  }

  bool EraseUnit(const Unit& u) {
    bool ok = ChipOf(u.a).EraseBlock(u.a % g_.blocks) == NandStatus::Ok;
    if (u.b != kNoBlock) ok = ChipOf(u.b).EraseBlock(u.b % g_.blocks) == NandStatus::Ok && ok;
    return ok;
  }

  bool ReadLogicalPage(uint32_t logical, uint32_t p, std::vector<uint8_t>& page, SectorMask* bad, uint64_t& costUs) {
    *bad = 0;
    if (logical >= map_.size() || !map_[logical].valid() || fresh_[logical]) return false;
    const PageState state = ReadUnitPage(map_[logical], p, page, bad, costUs);
    if (state != PageState::Data) *bad = 0;
    return state == PageState::Data;
  }

  // The next free unit, erased; a unit whose erase fails is gone for good.
  std::optional<Unit> TakeFree(uint64_t& costUs) {
    while (!free_.empty()) {
      Unit u = free_.front();
      costUs += f_.times.blockEraseUs;
      free_.erase(free_.begin());
      if (EraseUnit(u)) return u;
      Learned(u, "its erase failed");
    }
    return std::nullopt;
  }

  void Learned(const Unit& u, std::string_view why) {
    if (f_.note) f_.note(FormatText("firmware: block %u retired: %s", {u.a, why}));
  }

  // Above the highest programmed page of a unit.
  uint32_t NextPage(uint32_t logical) {
    auto it = next_.find(logical);
    if (it != next_.end()) return it->second;
    uint32_t next = 0;
    const Unit& u = map_[logical];
    if (!BlockErased(u.a) || (u.b != kNoBlock && !BlockErased(u.b))) {
      std::vector<uint8_t> page;
      SectorMask bad = 0;
      uint64_t cost = 0;
      for (uint32_t p = g_.pagesPerBlock; p-- > 0;) {
        if (ReadUnitPage(u, p, page, &bad, cost, false) != PageState::Erased) {
          next = p + 1;
          break;
        }
      }
    }
    next_[logical] = next;
    return next;
  }

  std::vector<uint8_t> PageBytes(std::span<const uint8_t> data, uint32_t logical, uint32_t generation, uint8_t kind) {
    std::vector<uint8_t> page(pageData_ + pageSpare_, 0xFF);
    std::copy(data.begin(), data.end(), page.begin());
    PutRecord(SpareOf(page), f_.interleaved, PageRecord{logical, generation, kind});
    return page;
  }

  Sense WriteLogical(uint32_t logical, std::map<uint32_t, PageChange>& changes, uint64_t& costUs) {
    if (logical >= map_.size()) return sense::kOutOfRange;
    if (map_[logical].valid() && fresh_[logical]) {
      // what the format wrote here goes before the first data
      if (!EraseUnit(map_[logical])) {
        Learned(map_[logical], "its erase failed");
        map_[logical] = Unit{};
      }
      fresh_[logical] = false;
      next_[logical] = 0;
    }
    if (!map_[logical].valid()) return Move(logical, changes, costUs);
    const Unit u = map_[logical];
    // in place only where the NAND takes it: an erased page (on multi-level parts above every
    // programmed page), or a single-level page that carries only the placement
    std::map<uint32_t, uint32_t> generationOf;
    for (auto& [p, c] : changes) {
      std::vector<uint8_t> page;
      SectorMask bad = 0;
      const PageState state = ReadUnitPage(u, p, page, &bad, costUs);
      const bool fits = (state == PageState::Erased && (!f_.multiLevel || p >= NextPage(logical))) ||
                        (state == PageState::Placement && !f_.multiLevel);
      if (!fits) return Move(logical, changes, costUs);
      auto rec = state == PageState::Placement ? GetRecord(SpareOf(page), f_.interleaved) : std::nullopt;
      generationOf[p] = rec ? rec->generation : 0;
    }
    // a block in use always shows it on its first page, where the scans of a used disk look
    if (!changes.count(0)) {
      std::vector<uint8_t> first;
      SectorMask bad = 0;
      if (ReadUnitPage(u, 0, first, &bad, costUs, false) == PageState::Erased) {
        costUs += f_.times.pageProgramUs;
        const std::vector<uint8_t> empty(pageData_, 0xFF);
        if (!ProgramUnitPage(u, 0, PageBytes(empty, logical, 0, kKindPlacement))) {
          Learned(u, "a program failed");
          return Move(logical, changes, costUs, /*dropOld=*/true);
        }
        next_[logical] = std::max(NextPage(logical), 1u);
      }
    }
    for (auto& [p, c] : changes) {
      costUs += f_.times.pageProgramUs;
      if (!ProgramUnitPage(u, p, PageBytes(c.data, logical, generationOf[p], kKindData))) {
        Learned(u, "a program failed");
        // what is already there moves with the rest; the failed unit is not used again
        return Move(logical, changes, costUs, /*dropOld=*/true);
      }
      next_[logical] = std::max(NextPage(logical), p + 1);
    }
    return sense::kNone;
  }

  // Copies the logical block into a free unit with the changes merged, then frees the old unit.
  Sense Move(uint32_t logical, std::map<uint32_t, PageChange>& changes, uint64_t& costUs, bool dropOld = false) {
    const Unit old = map_[logical];
    // what the old unit holds, read before anything is erased
    std::vector<std::vector<uint8_t>> content(g_.pagesPerBlock);
    if (old.valid()) {
      for (uint32_t p = 0; p < g_.pagesPerBlock; ++p) {
        std::vector<uint8_t> page;
        SectorMask bad = 0;
        if (ReadUnitPage(old, p, page, &bad, costUs) == PageState::Data) {
          content[p].assign(page.begin(), page.begin() + pageData_);
        }
      }
    }
    for (auto& [p, c] : changes) {
      if (content[p].empty()) content[p].assign(pageData_, 0);
      for (uint32_t s = 0; s < sectorsPerPage_; ++s) {
        if (!(c.mask & (SectorMask{1} << s))) continue;
        std::copy_n(c.data.begin() + static_cast<std::ptrdiff_t>(s) * kSectorSize, kSectorSize,
                    content[p].begin() + static_cast<std::ptrdiff_t>(s) * kSectorSize);
      }
    }
    for (;;) {
      auto target = TakeFree(costUs);
      if (!target) {
        if (f_.note) f_.note(FormatText("firmware: no spare block left for logical block %u", {logical}));
        return sense::kWriteFault;
      }
      const uint32_t generation = ++generation_;
      bool ok = true;
      uint32_t next = 0;
      for (uint32_t p = 0; p < g_.pagesPerBlock && ok; ++p) {
        // the first page always carries the placement, so a re-plug finds the move
        if (content[p].empty() && p != 0) continue;
        const std::vector<uint8_t> empty(pageData_, 0xFF);
        const bool data = !content[p].empty();
        costUs += f_.times.pageProgramUs;
        ok = ProgramUnitPage(*target, p, PageBytes(data ? content[p] : empty, logical, generation,
                                                   data ? kKindData : kKindPlacement));
        next = p + 1;
      }
      if (!ok) {
        Learned(*target, "a program failed");
        continue;
      }
      map_[logical] = *target;
      fresh_[logical] = false;
      next_[logical] = next;
      if (old.valid() && !dropOld) {
        if (EraseUnit(old)) free_.push_back(old);
        else Learned(old, "its erase failed");
      }
      return sense::kNone;
    }
  }

  const FlashPort& f_;
  const NandGeometry& g_;
  uint32_t capacity_;
  uint32_t lanes_ = 1;
  uint32_t pageData_ = 0;
  uint32_t pageSpare_ = 0;
  uint32_t sectorsPerPage_ = 0;
  std::vector<Unit> map_;           // by logical block; invalid: none yet (reads zeros)
  std::vector<bool> fresh_;         // the unit holds only what the format wrote
  std::vector<Unit> free_;          // spare units, and units freed by moves
  std::map<uint32_t, uint32_t> next_;  // by logical block: above its highest programmed page
  uint32_t generation_ = 0;
};

BootOutcome Boot9x(const FlashPort& flash) {
  BootOutcome out;
  const NandGeometry& g = flash.geometry;
  auto area = FindSystemArea({flash.chip, flash.ces, g, flash.interleaved}, [&](uint32_t block, std::span<uint8_t> to) {
    return flash.chipAt(block / g.blocks).ReadPage((block % g.blocks) * g.pagesPerBlock, to, true) == NandStatus::Ok;
  });
  if (!area) return out;
  out.found = true;
  Decoder decoder(flash);
  std::string why;
  auto map = decoder.Decode(*area, &why);
  if (!map) {
    out.refusal = FormatText("system area at block %u refused: %s", {area->bootBlock, why});
    return out;
  }
  out.firmware = std::make_unique<Firmware9x>(flash, std::move(*map));
  return out;
}

constexpr FirmwareFamily kFamilies[] = {
    {0x90, 0x95, &PowerUpRam9x, &Boot9x},
    {0x70, 0x72, &PowerUpRam7x8x, &Boot7x8x},
    {0x74, 0x76, &PowerUpRam7x8x, &Boot7x8x},
    {0x81, 0x88, &PowerUpRam7x8x, &Boot7x8x},
    {0x8A, 0x8A, &PowerUpRam7x8x, &Boot7x8x},
};

}  // namespace

std::unique_ptr<Firmware> MakeMappedFirmware(const FlashPort& flash, MappedSystem map) {
  return std::make_unique<Firmware9x>(flash, std::move(map));
}

const FirmwareFamily* FirmwareFamilyOf(uint8_t chip) {
  for (const FirmwareFamily& f : kFamilies) {
    if (chip >= f.firstChip && chip <= f.lastChip) return &f;
  }
  return nullptr;
}

bool ExportImage(Firmware& firmware, uint32_t capacity, const std::filesystem::path& image, std::string* error) {
  const std::filesystem::path temporary = image.string() + ".export";
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto fail = [&](std::string_view what) {
    if (error) *error = FormatText("%s: %s (%s)", {image.string(), what, std::strerror(errno)});
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  };
  if (fd < 0) return fail("cannot make the image");
  const uint64_t sectors = std::min(capacity, firmware.Capacity());
  if (ftruncate(fd, static_cast<off_t>(sectors * kSectorSize)) != 0) return fail("cannot size the image");
  constexpr uint32_t kChunk = 256;
  std::vector<uint8_t> buffer(kChunk * kSectorSize);
  uint64_t cost = 0;
  for (uint64_t lba = 0; lba < sectors; lba += kChunk) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, sectors - lba));
    if (firmware.Unwritten(lba, n)) continue;
    // an unreadable sector exports what the cells hold, as a host's copy tool would be left with
    firmware.Read(lba, n, std::span<uint8_t>(buffer).first(size_t{n} * kSectorSize), cost);
    if (std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n) * kSectorSize, [](uint8_t b) { return b == 0; })) continue;
    if (!PwriteAll(fd, buffer.data(), size_t{n} * kSectorSize, lba * kSectorSize)) return fail("cannot write the image");
  }
  if (::close(fd) != 0) {
    fd = -1;
    return fail("cannot write the image");
  }
  fd = -1;
  std::error_code ec;
  std::filesystem::rename(temporary, image, ec);
  if (ec) {
    errno = ec.value();
    return fail("cannot replace the image");
  }
  return true;
}

}  // namespace zql::flashsim
