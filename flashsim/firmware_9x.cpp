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
#include <optional>
#include <vector>

#include "flashsim/file_io.h"
#include "flashsim/firmware.h"
#include "flashsim/firmware_sorting.h"
#include "flashsim/firmware_tables.h"
#include "flashsim/system_area_view.h"
#include "flashsim/table_data_path.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::flashsim {

namespace {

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

// spare tags of the system pages: v at 0-1 (low byte first), kSystemTagMark at kSystemTagMarkByte
constexpr uint16_t kTagInfo = 0x40;
constexpr uint16_t kTagSpareList = 0x20;
constexpr uint16_t kTagBoot = 0x80;
constexpr uint16_t kTagFatTable = 0x15;  // the k-th FAT page carries (k, k)
// a W.Table's page: 0x10 0x00 0xF0; at 16 0x10, the low byte of its block and their XOR; at 32
// 0x10, the high byte and their XOR; at 48 0x10 0x00 0x10
constexpr uint8_t kWinInfoMark = 0x10;
constexpr size_t kWinInfoBlockLow = 17;
constexpr size_t kWinInfoBlockHigh = 33;
// the page map: the first pages of a block in the order the firmware uses them
constexpr size_t kBootPageMapEntries = 64;
// A data block's first page as the format leaves it: the tag (n × 256 + 0xF0, the same) of
// its pair n in the W.Table, then 0 at spare byte 50; the second block of a pair stays erased.
constexpr uint8_t kDataTagLow = 0xF0;
constexpr size_t kDataTagMarkByte = 50;
constexpr uint8_t kDataTagMark = 0x00;
// A W.Table page's tail names the blocks the firmware works with while it moves logical blocks:
// two header pairs, a header block and (on some formats) one more block.
constexpr size_t kWinTail = 1536;
constexpr size_t kTailHeaderPairs = 450;
constexpr size_t kTailHeaderPairBlocks = 4;
constexpr size_t kTailHeaderBlock = 467;
constexpr size_t kTailId14Block = 478;

constexpr uint32_t kMaxTablePairs = kTableEntries / 2;
constexpr size_t kSpareListCount = 2;
constexpr size_t kSpareListEntries = 512;
// the spare list's 64-byte header stands eight times in bytes 0-511
constexpr size_t kSpareListHeader = 64;
constexpr size_t kSpareListHeaderCopies = 8;
constexpr size_t kSpareListFatBlocks = 12;  // 17 blocks; every second of the first 16 holds a FAT page
constexpr size_t kFatBlocks = 17;
constexpr size_t kFatPages = 8;
constexpr size_t kSpareListFatTable = 46;

// The W.Table page's spare: every byte the firmware knows, for the table's block `w`.
bool WinInfoSpareOk(const uint8_t* s, uint32_t w) {
  const auto low = static_cast<uint8_t>(w), high = static_cast<uint8_t>(w >> 8);
  const std::pair<size_t, uint8_t> want[] = {
      {0, kWinInfoMark}, {1, 0}, {kSystemTagMarkByte, kSystemTagMark},
      {16, kWinInfoMark}, {kWinInfoBlockLow, low}, {18, static_cast<uint8_t>(low ^ kWinInfoMark)},
      {32, kWinInfoMark}, {kWinInfoBlockHigh, high}, {34, static_cast<uint8_t>(high ^ kWinInfoMark)},
      {48, kWinInfoMark}, {49, 0}, {50, kWinInfoMark}};
  return std::all_of(std::begin(want), std::end(want), [&](const auto& b) { return s[b.first] == b.second; });
}

// One block's spare of a data block's first page: the tag of pair `pair` of its W.Table.
bool DataTagOk(std::span<const uint8_t> s, uint32_t pair, size_t stride) {
  const auto n = static_cast<uint8_t>(pair);
  auto at = [&](size_t i) { return s[i * stride]; };
  if (at(0) != kDataTagLow || at(1) != n || at(kSystemTagMarkByte) != kSystemTagMark) return false;
  for (size_t g : {size_t{16}, size_t{32}, size_t{48}}) {
    if (at(g) != kDataTagLow || at(g + 1) != n) return false;
    const uint8_t third = g == 48 ? kDataTagMark : static_cast<uint8_t>(kDataTagLow ^ n);
    if (at(g + 2) != third) return false;
  }
  return true;
}

// ---- the controller RAM the tools read ----
constexpr uint32_t kParamsRam = 0xB000;

void PowerUpRam9x(std::span<uint8_t> ram, const FlashPort& flash) { PutFlashParams(ram, kParamsRam, flash); }

// ---- the firmware's own page record ----
//
// Single bus, in every 16 spare bytes of a sector: 0xF0, the logical block's low byte, 0xF0 (in
// the first group; the others carry 0xF0 XOR the low byte there), then the logical block (16
// bits), the generation (32 bits), the kind and a check byte.
// Interleaved, in every 16 bytes of the pair's joined spare: the logical block (16 bits), 0xF0,
// 0x00, the XOR of the first three, 0xF0, the generation, the kind and a check byte.
constexpr uint32_t kRecordGroup = 16;
constexpr uint8_t kPageRecordMark = 0xF0;
constexpr size_t kPageRecordMarkByte = 2;
constexpr uint8_t kCheckSalt = 0x5A;

struct RecordLayout {
  size_t logical, generation, kind, check;
};
constexpr RecordLayout kSingleRecord{3, 5, 9, 10};
constexpr RecordLayout kPairRecord{0, 6, 10, 11};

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
      g[2] = kPageRecordMark;
      g[3] = 0x00;
      g[4] = static_cast<uint8_t>(g[0] ^ g[1] ^ g[2] ^ g[3]);
      g[5] = kPageRecordMark;
    } else {
      g[0] = kPageRecordMark;
      g[1] = low;
      g[kPageRecordMarkByte] = at == 0 ? kPageRecordMark : static_cast<uint8_t>(kPageRecordMark ^ low);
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
  if (pairs ? (g[2] != kPageRecordMark || g[5] != kPageRecordMark)
            : (g[0] != kPageRecordMark || g[kPageRecordMarkByte] != kPageRecordMark)) {
    return std::nullopt;
  }
  if (g[l.check] != RecordCheck(g, l)) return std::nullopt;
  if (g[l.kind] != kKindPlacement && g[l.kind] != kKindData) return std::nullopt;
  PageRecord r;
  r.logical = GetBe16(g + l.logical);
  r.generation = GetBe32(g + l.generation);
  r.kind = g[l.kind];
  return r;
}

constexpr PageRecordCodec kRecords9x{&PutRecord, &GetRecord};

// ---- decoding ----

class Decoder {
 public:
  Decoder(const FlashPort& flash, const TableLayout& layout)
      : f_(flash), g_(flash.geometry), layout_(layout), ledger_(flash, flash.ces * flash.geometry.blocks) {}

  uint32_t Total() const { return ledger_.Total(); }

  bool ReadFirst(uint32_t block, uint32_t page, std::vector<uint8_t>& out) {
    return ReadBlockPage(f_, Total(), block, page, out);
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
    if (layout_.checkFlashType && rec[kBootFlashType] != FlashTypeOf(g_)) {
      return fail(FormatText("the boot record was made for flash type %u, the flash is type %u",
                             {rec[kBootFlashType], FlashTypeOf(g_)}));
    }
    ledger_.MarkSystem(view.bootBlock);
    for (uint32_t b : layout_.systemBlocks) ledger_.MarkSystem(b);
    const uint32_t tables = rec[kBootTables];
    const uint32_t lastPairs = GetBe16(rec.data() + kBootLastPairs);
    if (tables == 0) return fail("the boot record names no W.Table");
    if (lastPairs == 0 || lastPairs > kMaxTablePairs) {
      return fail(FormatText("the boot record gives %u pairs for the last W.Table", {lastPairs}));
    }
    for (size_t field : {kBootReservedBlock, kBootPasswordBlock}) {
      uint32_t b = GetBe16(rec.data() + field);
      if (b != kNoBlock16 && b < Total()) ledger_.MarkSystem(b);
    }
    uint32_t pageMapFirst = 0;
    std::vector<uint8_t> page;
    if (layout_.winInfoPage) {
      pageMapFirst = *layout_.winInfoPage;
    } else {
      if (!ReadFirst(view.bootBlock, kBootPageMapPage, page) || !HasSystemPageTag(page.data() + g_.pageSize, kTagBoot)) {
        return fail(FormatText("block %u holds no page map on page %u", {view.bootBlock, kBootPageMapPage}));
      }
      for (size_t i = 0; i < kBootPageMapEntries; ++i) {
        // (a map made for larger blocks names pages past a small block's end; only order tells)
        if ((i == 0 && page[i] >= g_.pagesPerBlock) || (i > 0 && page[i] <= page[i - 1])) {
          return fail(FormatText("the page map's entry %u (page %u) is out of order", {i, page[i]}));
        }
      }
      pageMapFirst = page[0];
    }

    // information page: the W.Tables' blocks
    const uint32_t info = GetBe16(rec.data() + kBootInfoBlock);
    if (!SystemBlock(info, "information block", why)) return std::nullopt;
    if (!ReadFirst(info, layout_.systemPage, page) || !HasSystemPageTag(page.data() + g_.pageSize, kTagInfo)) {
      return fail(FormatText("block %u holds no information page", {info}));
    }
    std::vector<uint32_t> winInfo;
    if (!TakeTableBlocks(page.data(), tables, winInfo, why)) return std::nullopt;
    if (2 * tables + 2 <= kSystemPageData && GetBe16(page.data() + 2 * tables) != kNoBlock16) {
      return fail(FormatText("the information page lists more W.Tables than the boot record's %u", {tables}));
    }

    SystemMap map;
    std::vector<uint32_t> entries;
    std::vector<uint32_t> working;
    for (uint32_t t = 0; t < tables; ++t) {
      const uint32_t w = winInfo[t];
      if (!SystemBlock(w, FormatText("W.Table %u", {t}), why)) return std::nullopt;
      if (!ReadFirst(w, pageMapFirst, page) || !WinInfoSpareOk(page.data() + g_.pageSize, w)) {
        return fail(FormatText("W.Table %u: block %u holds no W.Table page", {t, w}));
      }
      const uint8_t* tail = page.data() + kWinTail;
      for (size_t i = 0; i <= kTailHeaderPairBlocks; ++i) {
        const size_t at = i < kTailHeaderPairBlocks ? kTailHeaderPairs + 2 * i : kTailHeaderBlock;
        working.push_back(GetBe16(tail + at));
      }
      working.push_back(GetBe16(tail + kTailId14Block));
      const uint32_t count = t + 1 < tables ? kTableEntries : 2 * lastPairs;
      if (!TakeTableEntries(page.data(), t, count, entries, why)) return std::nullopt;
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
    if (!ReadFirst(spareList, layout_.systemPage, page) || !HasSystemPageTag(page.data() + g_.pageSize, kTagSpareList)) {
      return fail(FormatText("block %u holds no spare list", {spareList}));
    }
    for (size_t c = 1; c < kSpareListHeaderCopies; ++c) {
      if (!std::equal(page.begin(), page.begin() + kSpareListHeader,
                      page.begin() + static_cast<std::ptrdiff_t>(c * kSpareListHeader))) {
        return fail(FormatText("the spare list's header copy %u differs from the first", {c}));
      }
    }
    std::vector<uint8_t> fatPage;
    // the FAT-table page is written with the FAT pages only
    bool anyFat = false;
    for (size_t i = 0; i < kFatBlocks; ++i) anyFat = anyFat || GetBe16(page.data() + kSpareListFatBlocks + 2 * i) != kNoBlock16;
    for (size_t i = 0; i <= kFatBlocks; ++i) {
      const bool table = i == kFatBlocks;
      const uint32_t b = GetBe16(page.data() + (table ? kSpareListFatTable : kSpareListFatBlocks + 2 * i));
      if (b == kNoBlock16) continue;
      if (!SystemBlock(b, table ? "the FAT-table block" : FormatText("FAT block %u", {i}), why)) return std::nullopt;
      // the FAT pages stand in every second FAT block, and in the FAT-table block, at the page map's page
      if ((!table && (i % 2 != 0 || i / 2 >= kFatPages)) || (table && !anyFat)) continue;
      const auto tag = static_cast<uint16_t>(table ? kTagFatTable : i / 2);
      if (!ReadFirst(b, pageMapFirst, fatPage) || !HasSystemPageTag(fatPage.data() + g_.pageSize, tag)) {
        return fail(FormatText("%s (block %u) holds no page tagged %u", {table ? std::string("the FAT-table block")
                                                                              : FormatText("FAT block %u", {i}),
                                                                        b, tag}));
      }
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
    const uint64_t pages = layout_.dataPages.empty() ? g_.pagesPerBlock : layout_.dataPages.size();
    const uint64_t sectorsPerUnit = pages * g_.SectorsPerPage() * (f_.interleaved ? 2 : 1);
    const uint64_t mapped = map.tables.size() * sectorsPerUnit;
    if (view.capacity > mapped) {
      return fail(FormatText("the boot record gives %u sectors, the W.Tables map %u", {view.capacity, mapped}));
    }
    map.capacity = view.capacity;
    map.formatTag = [interleaved = f_.interleaved](std::span<const uint8_t> spare, uint32_t logical) {
      // a pair's two blocks both carry the tag, their spares joined byte by byte
      if (interleaved) {
        // the format does not look at its tag writes: a lane the write missed stays erased
        const uint32_t pair = logical % kMaxTablePairs;
        if (spare.size() < 2 * kSystemPageData / 32) return false;
        auto laneOk = [&](size_t lane) {
          bool erased = true;
          for (size_t i = lane; i < spare.size(); i += 2) erased = erased && spare[i] == 0xFF;
          return erased || DataTagOk(spare.subspan(lane), pair, 2);
        };
        return laneOk(0) && laneOk(1);
      }
      const uint32_t entry = logical % kTableEntries;
      return entry % 2 == 0 && spare.size() > kDataTagMarkByte && DataTagOk(spare, entry / 2, 1);
    };
    return map;
  }

 private:
  bool SystemBlock(uint32_t block, const std::string& what, std::string* why) {
    return ledger_.ClaimSystem(block, what, why, /*refuseBad=*/false);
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

  bool DataUnit(const Unit& u, const std::string& what, std::string* why) {
    return ledger_.ClaimData(u, f_.interleaved, what, why);
  }

  const FlashPort& f_;
  const NandGeometry& g_;
  const TableLayout& layout_;
  BlockLedger ledger_;
};

}  // namespace

BootOutcome BootFromTables(const FlashPort& flash, const SystemAreaView& view, const TableLayout& layout) {
  BootOutcome out;
  out.found = true;
  Decoder decoder(flash, layout);
  std::string why;
  auto map = decoder.Decode(view, &why);
  if (!map) {
    out.refusal = FormatText("system area at block %u refused: %s", {view.bootBlock, why});
    return out;
  }
  out.firmware = MakeTableFirmware(flash, std::move(*map), kRecords9x,
                                   DataPathLayout{layout.dataPages, /*formatBesideFirstPage=*/true}, &why);
  if (!out.firmware) out.refusal = FormatText("system area at block %u refused: %s", {view.bootBlock, why});
  return out;
}

namespace {

BootOutcome Boot9x(const FlashPort& flash) {
  const NandGeometry& g = flash.geometry;
  auto area = FindSystemArea({flash.chip, flash.ces, g, flash.interleaved}, [&](uint32_t block, std::span<uint8_t> to) {
    return flash.chipAt(block / g.blocks).ReadPage((block % g.blocks) * g.pagesPerBlock, to, true) == NandStatus::Ok;
  });
  if (!area) return {};
  return BootFromTables(flash, *area, TableLayout{});
}

constexpr FirmwareFamily kFamilies[] = {
    {0x90, 0x95, &PowerUpRam9x, &Boot9x},
    {0xA0, 0xAB, &PowerUpRamA, &BootA},
    {0xB0, 0xB8, &PowerUpRamA, &BootB},
};

}  // namespace

const FirmwareFamily* FirmwareFamilyOf(uint8_t chip) {
  for (const FirmwareFamily& f : kFamilies) {
    if (chip >= f.firstChip && chip <= f.lastChip) return &f;
  }
  for (auto families : {FirmwareFamilies7x8x(), FirmwareFamilies4x5x(), FirmwareFamiliesOlder()}) {
    for (const FirmwareFamily& f : families) {
      if (chip >= f.firstChip && chip <= f.lastChip) return &f;
    }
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
