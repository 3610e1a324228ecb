// The 0xB0-0xB8 controller booting from the sorting tool's 4K CM layout, on flash of 4 KB pages:
// every page the tool wrote is one 4 KB flash page (an 8 KB image is two pages of one block), the
// system blocks are single blocks, and each table's RST entries name single blocks anywhere on the
// flash, the CE in the entry. The ParameterPage's first half is page 0 of the system block; its
// second half (root table B, the timing table) stands in two slots, either of which serves. A
// table's first entries carry its logical blocks in order, one block each; its later entries and
// its header's spare entries are its pool for rewrites. With the record's pages per block at half
// the flash's, the data lies in the half-page set of pages only.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "flashsim/firmware_sorting.h"
#include "flashsim/firmware_sorting_frame.h"
#include "flashsim/stand_in_code.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::flashsim {
namespace sorting_area {
namespace {

constexpr uint32_t kHalfBytes = 4096;

// The flash-parameter record
constexpr size_t kCmRecTables = 5;
constexpr size_t kCmRecPrimary = 12;
constexpr size_t kCmRecBackup = 16;
constexpr size_t kCmRecCode1 = 20;
constexpr size_t kCmRecBlocksTwice = 21;
constexpr size_t kCmRecPlanes = 24;
constexpr size_t kCmRecPagesPerBlock = 25;
constexpr size_t kCmRecCode2 = 26;
constexpr size_t kCmRecCode3 = 27;
constexpr size_t kCmRecInfor = 28;
constexpr size_t kCmRecRstPages = 48;
constexpr uint32_t kCmNotAllocated = 0xFFFFFFFF;
constexpr uint32_t kCmMaxTables = 21;
constexpr uint32_t kCmPlanes = 1;

// The ParameterPage: the slot table and root table A in its first half, root table B opening
// its second.
constexpr size_t kCmSlotTable = 2048;
constexpr size_t kCmRootA = 3072;
constexpr size_t kCmRootB = 0;  // of the second half
constexpr size_t kCmRootBlock = 64;
constexpr size_t kCmRootCopies = 16;
constexpr size_t kCmAddress = 3;
constexpr uint32_t kCmSlotL1Second = 1;
constexpr uint32_t kCmSlotSecondHalf1 = 32;
constexpr uint32_t kCmSlotSecondHalf2 = 33;
constexpr uint32_t kCmSlotDefect1 = 30;
constexpr uint32_t kCmSlotDefect2 = 31;
constexpr uint32_t kCmFirstHighRst = 16;
constexpr uint32_t kCmHighRstShift = 18;
constexpr size_t kCmDefectSliceBytes = 2048;

// The L1 image (8 KB: its first half on the L1 block's page 0, its second on slot 1's page)
constexpr size_t kCmHdrSpares = 0;
constexpr size_t kCmHdrSpareCount9 = 9;
constexpr size_t kCmHdrSpareStride = 8;
constexpr size_t kCmHdrCe = 160;
constexpr size_t kCmHdrEntriesX2 = 168;
constexpr size_t kCmHdrExtraSpare = 183;
constexpr size_t kCmHdrRootA = 189;
constexpr size_t kCmHdrRootB = 195;
constexpr size_t kCmL1Record = 7168;
constexpr uint32_t kCmExtraEntries = 12;
constexpr uint32_t kCmMaxEntries = kHalfBytes / 2;

// A CE entry: bits 5-6 of byte 0 the CE, bits 0-4 block >> 9, bit 7 the block's low bit.
constexpr uint8_t kCeEntryCeShift = 5;
constexpr uint8_t kCeEntryCeMask = 0x03;
constexpr uint8_t kCeEntryHighMask = 0x1F;

struct Half {
  std::vector<uint8_t> data;  // 4 KB
  uint8_t mark = 0xFF;
};

struct CmBlock {
  uint32_t ce;
  uint32_t block;
};
CmBlock DecodeCmAddress(const uint8_t* a) {
  return {static_cast<uint32_t>(a[0] & 0x7F), (uint32_t{a[1]} << 9) | (uint32_t{a[2]} << 1) | (a[0] >> 7)};
}
CmBlock DecodeCeEntry(const uint8_t* e) {
  return {static_cast<uint32_t>((e[0] >> kCeEntryCeShift) & kCeEntryCeMask),
          (static_cast<uint32_t>(e[0] & kCeEntryHighMask) << 9) | (uint32_t{e[1]} << 1) | (e[0] >> 7)};
}

// The pages a block's data lies in when the record halves the pages: 0, 1, then 4k + 2, 4k + 3.
std::vector<uint32_t> HalfPageSet(uint32_t pagesPerBlock) {
  std::vector<uint32_t> pages;
  for (uint32_t p = 0; p < pagesPerBlock; ++p) {
    if (p < 2 || p % 4 >= 2) pages.push_back(p);
  }
  return pages;
}

class FourKCmDecoder {
 public:
  explicit FourKCmDecoder(const FlashPort& flash) : f_(flash), g_(flash.geometry), ledger_(flash, NormalBlocks(flash)) {}

  std::optional<Half> Read(uint32_t ce, uint32_t block, uint32_t page) const {
    if (ce >= f_.ces || block >= g_.blocks || page >= g_.pagesPerBlock) return std::nullopt;
    std::vector<uint8_t> raw(g_.PageStride());
    if (f_.chipAt(ce).ReadPage(block * g_.pagesPerBlock + page, raw, true) != NandStatus::Ok) return std::nullopt;
    Half h;
    h.data.assign(raw.begin(), raw.begin() + g_.pageSize);
    h.mark = raw[g_.pageSize];
    return h;
  }

  bool FindSystemBlock(bool* found, std::string* why) {
    std::optional<uint32_t> primary, backup;
    std::vector<uint8_t> backupParam;
    for (uint32_t start : kGroupStarts) {
      for (uint32_t b = start; b <= start + kGroupSpan && b < g_.blocks; ++b) {
        auto page = Read(0, b, 0);
        if (!page || page->mark != kMarkSystemPage) continue;
        const uint8_t* rec = page->data.data();
        if (!std::equal(kRecordSignature.begin(), kRecordSignature.end(), rec) ||
            !std::equal(rec, rec + kRecordBytes, rec + kRecordBytes) || GetBe32(rec + kCmRecPrimary) != (b << 7)) {
          continue;
        }
        if (GetBe32(rec + kCmRecBackup) != (b << 7)) {
          if (!primary) primary = b, param_ = page->data;
        } else if (!backup) {
          backup = b, backupParam = page->data;
        }
      }
    }
    *found = primary || backup;
    if (!*found) {
      *why = "no system block";
      return false;
    }
    if (primary) {
      system_ = *primary;
    } else {
      system_ = *backup;
      param_ = std::move(backupParam);
      if (f_.note) f_.note(FormatText("firmware: no primary system block; booting from the backup at block %u", {system_}));
    }
    return true;
  }

  bool Decode(std::string* why) {
    const uint8_t* rec = param_.data();
    tables_ = rec[kCmRecTables];
    if (tables_ == 0 || tables_ > kCmMaxTables) {
      *why = FormatText("the record names %u tables; the root tables hold 1 to %u", {tables_, kCmMaxTables});
      return false;
    }
    const uint32_t pages = rec[kCmRecPagesPerBlock];
    if (pages == (g_.pagesPerBlock & 0xFF)) {
      half_ = false;
    } else if (pages == g_.pagesPerBlock / 2) {
      half_ = true;
    } else {
      *why = FormatText("the record's %u pages a block are neither the flash's %u nor half of them", {pages, g_.pagesPerBlock});
      return false;
    }
    perTable_ = GetBe16(rec + kCmRecBlocksTwice) / 2u;
    if (rec[kCmRecPlanes] != kCmPlanes || perTable_ == 0) {
      *why = FormatText("the record's tables of %u blocks in %u planes are not the 4K CM layout's", {perTable_, rec[kCmRecPlanes]});
      return false;
    }
    if (!CodePages(why) || !SystemBlocks(why) || !SecondHalf(why) || !RootTables(why) || !DefectPages(why)) return false;
    for (uint32_t t = 0; t < tables_; ++t) {
      if (!Table(t, why)) return false;
    }
    return Infor(why);
  }

  SystemMap TakeMap() {
    SystemMap map;
    map.capacity = capacity_;
    map.tables = std::move(units_);
    map.spares = std::move(spares_);
    return map;
  }
  const FirmwareIdentity& Identity() const { return identity_; }
  bool HalfPages() const { return half_; }

 private:
  uint32_t Global(uint32_t ce, uint32_t block) const { return ce * g_.blocks + block; }
  uint32_t SlotPage(uint32_t slot) const { return param_[kCmSlotTable + slot]; }

  bool SystemPage(uint32_t page, const std::string& what, Half* out, std::string* why) {
    auto p = Read(0, system_, page);
    if (!p || p->mark != kMarkSystemPage) {
      *why = FormatText("%s (page %u of system block %u) missing", {what, page, system_});
      return false;
    }
    if (out) *out = std::move(*p);
    return true;
  }

  bool CodePages(std::string* why) {
    const uint8_t* rec = param_.data();
    Half first;
    if (!SystemPage(rec[kCmRecCode1], "code page 1", &first, why) || !SystemPage(rec[kCmRecCode2], "code page 2", nullptr, why) ||
        !SystemPage(rec[kCmRecCode3], "code page 3", nullptr, why)) {
      return false;
    }
    const auto tag = ReadStandInTag(first.data);
    if (!tag || tag->program != StandInProgram::MpCode || tag->codeName != kFourKCmCode) {
      *why = "code page 1 holds no 4K CM controller code";
      return false;
    }
    if (f_.note) f_.note(FormatText("firmware: controller code %s from system block %u", {tag->codeName, system_}));
    return true;
  }

  bool ClaimSystemBlock(const CmBlock& at, const std::string& what, std::string* why) {
    if (at.ce >= f_.ces || at.block >= g_.blocks) {
      *why = FormatText("%s: CE %u block %u lies outside the flash's CEs and blocks", {what, at.ce, at.block});
      return false;
    }
    return ledger_.ClaimSystem(Global(at.ce, at.block), what, why, true);
  }

  bool SystemBlocks(std::string* why) {
    for (size_t at : {kCmRecPrimary, kCmRecBackup}) {
      const uint32_t base = GetBe32(param_.data() + at);
      if (base == kCmNotAllocated) continue;
      if ((base & 0x7F) != 0) {
        *why = FormatText("system block base %08X is not a block's first page", {base});
        return false;
      }
      if (!ClaimSystemBlock({base >> 24, (base >> 7) & 0x1FFFF}, "system block", why)) return false;
    }
    return true;
  }

  // Either copy of the ParameterPage's second half.
  bool SecondHalf(std::string* why) {
    for (uint32_t slot : {kCmSlotSecondHalf1, kCmSlotSecondHalf2}) {
      auto p = Read(0, system_, SlotPage(slot));
      if (p && p->mark == kMarkSystemPage) {
        second_ = std::move(p->data);
        return true;
      }
    }
    *why = FormatText("the ParameterPage's second half (slots %u and %u of system block %u) missing",
                      {kCmSlotSecondHalf1, kCmSlotSecondHalf2, system_});
    return false;
  }

  bool RootTables(std::string* why) {
    for (const uint8_t* first : {param_.data() + kCmRootA, second_.data() + kCmRootB}) {
      for (size_t copy = 1; copy < kCmRootCopies; ++copy) {
        if (!std::equal(first, first + kCmRootBlock, first + copy * kCmRootBlock)) {
          *why = FormatText("root table %s: its copies differ", {first == param_.data() + kCmRootA ? "A" : "B"});
          return false;
        }
      }
    }
    return true;
  }

  bool DefectPages(std::string* why) {
    Half one, two;
    if (!SystemPage(SlotPage(kCmSlotDefect1), "defect page 1", &one, why) ||
        !SystemPage(SlotPage(kCmSlotDefect2), "defect page 2", &two, why)) {
      return false;
    }
    defects_ = std::move(one.data);
    defects_.insert(defects_.end(), two.data.begin(), two.data.end());
    return true;
  }

  bool MarkedBad(uint32_t ce, uint32_t block) const {
    const size_t bit = ce * kCmDefectSliceBytes * 8 + block;
    if (bit / 8 >= defects_.size()) return false;
    return ((defects_[bit / 8] >> (bit % 8)) & 1) == 0;
  }

  // One block for data or for the pool: on the flash, good in the defect table, given out once.
  bool ClaimBlock(const CmBlock& at, const std::string& what, std::vector<Unit>& into, std::string* why) {
    if (at.ce >= f_.ces || at.block >= g_.blocks) {
      *why = FormatText("%s: CE %u block %u lies outside the flash", {what, at.ce, at.block});
      return false;
    }
    if (MarkedBad(at.ce, at.block)) {
      *why = FormatText("%s: block %u of CE %u is bad in the defect table", {what, at.block, at.ce});
      return false;
    }
    Unit u;
    u.a = Global(at.ce, at.block);
    if (!ledger_.ClaimData(u, false, what, why)) return false;
    into.push_back(u);
    return true;
  }

  bool Table(uint32_t t, std::string* why) {
    const std::string name = FormatText("table %u", {t});
    const uint8_t* a = param_.data() + kCmRootA + kCmAddress * t;
    const uint8_t* b = second_.data() + kCmRootB + kCmAddress * t;
    const CmBlock l1 = DecodeCmAddress(a);
    if (!ClaimSystemBlock(l1, name + " L1 block", why) || !ClaimSystemBlock(DecodeCmAddress(b), name + " second L1 block", why)) {
      return false;
    }
    auto front = Read(l1.ce, l1.block, 0);
    auto back = Read(l1.ce, l1.block, SlotPage(kCmSlotL1Second));
    if (!front || !back || front->mark != kMarkL1Page || back->mark != kMarkL1Page) {
      *why = FormatText("%s: no L1 image at CE %u block %u", {name, l1.ce, l1.block});
      return false;
    }
    std::vector<uint8_t> image = std::move(front->data);
    image.insert(image.end(), back->data.begin(), back->data.end());
    const uint8_t* h = image.data();
    if (h[kCmHdrCe] != 0) {
      *why = FormatText("%s: the L1 header names CE %u; the 4K CM tables are CE 0's", {name, h[kCmHdrCe]});
      return false;
    }
    if (!std::equal(a, a + kCmAddress, h + kCmHdrRootA) || !std::equal(b, b + kCmAddress, h + kCmHdrRootB)) {
      *why = name + ": the L1 header's root entries differ from the ParameterPage's";
      return false;
    }
    if (!std::equal(kRecordSignature.begin(), kRecordSignature.end(), h + kCmL1Record)) {
      *why = name + ": the L1 image carries no flash-parameter record";
      return false;
    }
    const uint32_t countX2 = GetBe16(h + kCmHdrEntriesX2);
    const uint32_t entries = countX2 / 2;
    if (countX2 % 2 != 0 || entries <= kCmExtraEntries || entries - kCmExtraEntries > perTable_ || entries > kCmMaxEntries) {
      *why = FormatText("%s: the header counts %u RST entries for tables of %u data blocks", {name, entries, perTable_});
      return false;
    }
    const uint32_t dataBlocks = entries - kCmExtraEntries;
    const uint32_t rstSlot = t < kCmFirstHighRst ? 0 : t + kCmHighRstShift;
    const uint32_t rstPage = t < kCmFirstHighRst ? param_[kCmRecRstPages + t] : SlotPage(rstSlot);
    Half rst;
    if (!SystemPage(rstPage, name + " RST page", &rst, why)) return false;
    uint32_t held = 0;
    while (held < kCmMaxEntries && GetBe16(rst.data.data() + 2 * held) != 0xFFFF) ++held;
    const bool tail = std::all_of(rst.data.begin() + 2 * held, rst.data.end(), [](uint8_t x) { return x == 0xFF; });
    if (held != entries || !tail) {
      *why = FormatText("%s: the header counts %u RST entries, the RST page holds %u", {name, entries, held});
      return false;
    }
    for (uint32_t i = 0; i < entries; ++i) {
      const std::string what = FormatText("%s RST entry %u", {name, i});
      if (!ClaimBlock(DecodeCeEntry(rst.data.data() + 2 * i), what, i < dataBlocks ? units_ : spares_, why)) return false;
    }
    for (size_t s = 0; s <= kCmHdrSpareCount9; ++s) {
      const uint8_t* e = h + (s < kCmHdrSpareCount9 ? kCmHdrSpares + s * kCmHdrSpareStride : kCmHdrExtraSpare);
      if (GetBe16(e) == 0xFFFF) continue;
      if (!ClaimBlock(DecodeCeEntry(e), FormatText("%s spare entry %u", {name, s}), spares_, why)) return false;
    }
    return true;
  }

  bool Infor(std::string* why) {
    const CmBlock at = DecodeCmAddress(param_.data() + kCmRecInfor);
    if (!ClaimSystemBlock(at, "InforPage block", why)) return false;
    auto page = Read(at.ce, at.block, 0);
    if (!page || page->mark != kMarkInforPage) {
      *why = FormatText("no InforPage at CE %u block %u", {at.ce, at.block});
      return false;
    }
    const uint64_t pages = half_ ? g_.pagesPerBlock / 2 : g_.pagesPerBlock;
    const uint64_t held = uint64_t{units_.size()} * pages * g_.SectorsPerPage();
    return DecodeInforPage(page->data.data(), held, &capacity_, &identity_, why);
  }

  const FlashPort& f_;
  const NandGeometry& g_;
  BlockLedger ledger_;
  uint32_t system_ = 0;
  std::vector<uint8_t> param_;   // the ParameterPage's first half
  std::vector<uint8_t> second_;  // and its second
  std::vector<uint8_t> defects_;
  uint32_t tables_ = 0;
  uint32_t perTable_ = 0;
  bool half_ = false;
  uint32_t capacity_ = 0;
  std::vector<Unit> units_;
  std::vector<Unit> spares_;
  FirmwareIdentity identity_;
};

}  // namespace
}  // namespace sorting_area

BootOutcome BootFourKCmArea(const FlashPort& flash) {
  const NandGeometry& g = flash.geometry;
  if (flash.interleaved || !g.Valid() || g.pageSize != sorting_area::kHalfBytes || g.pagesPerBlock > 128) return {};
  sorting_area::FourKCmDecoder decoder(flash);
  BootOutcome out;
  std::string why;
  if (!decoder.FindSystemBlock(&out.found, &why)) {
    out.refusal = "sorting-tool 4K CM system area refused: " + why;
    return out;
  }
  if (!decoder.Decode(&why)) {
    out.refusal = "sorting-tool 4K CM system area refused: " + why;
    return out;
  }
  FirmwareIdentity identity = decoder.Identity();
  DataPathLayout layout;
  if (decoder.HalfPages()) layout.dataPages = sorting_area::HalfPageSet(g.pagesPerBlock);
  auto tables = MakeTableFirmware(flash, decoder.TakeMap(), sorting_area::SortingRecords(), std::move(layout), &why);
  if (!tables) {
    out.refusal = "sorting-tool 4K CM system area refused: " + why;
    return out;
  }
  out.firmware = sorting_area::WithIdentity(std::move(tables), std::move(identity));
  return out;
}

}  // namespace zql::flashsim
