// The 0xB0-0xB8 controller booting from the sorting tool's type-2 window layout, on flash of 8 KB
// pages: every page the tool wrote is one flash page, the system blocks are single blocks of CE 0,
// and each window's RST entries name runs of two blocks (a block and its plane partner) or, when
// no run was left, a pair of blocks in the window's type-B table (L1 page bytes 3712 to 4095, a
// pair of three bytes each). A window's first Q entries (Q: half its blocks) carry its logical
// blocks in order; each block of a run serves the data path as a logical block of its own. The
// later entries and the header's spare entries are the window's pool for rewrites. With LGA mode
// a die carries two windows; nothing in the tables says so beyond the windows' count and CEs.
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

constexpr uint32_t kT2PageBytes = 8192;

// The flash-parameter record
constexpr size_t kT2RecWindows = 5;
constexpr size_t kT2RecPrimary = 12;
constexpr size_t kT2RecBackup = 16;
constexpr size_t kT2RecCode1 = 20;
constexpr size_t kT2RecBlocksPerWindow = 21;  // whole, not halved
constexpr size_t kT2RecPlanes = 24;
constexpr size_t kT2RecPagesPerBlock = 25;
constexpr size_t kT2RecCode2 = 26;
constexpr size_t kT2RecCode3 = 27;
constexpr size_t kT2RecInfor = 28;
constexpr size_t kT2RecRstPages = 48;
constexpr uint32_t kT2NotAllocated = 0xFFFFFFFF;
constexpr uint32_t kT2MaxWindows = 16;
constexpr uint32_t kT2Planes = 2;

// ParameterPage
constexpr size_t kT2SlotTable = 2048;
constexpr size_t kT2RootA = 3072;
constexpr size_t kT2RootB = 4096;
constexpr size_t kT2RootTableBytes = 1024;
constexpr size_t kT2RootBlock = 64;
constexpr size_t kT2RootPerBlock = 8;
constexpr size_t kT2Entry6 = 6;
constexpr size_t kT2DefectSlot1 = 30;
constexpr size_t kT2DefectSlot2 = 31;
constexpr size_t kT2DefectSliceBytes = 1024;

// L1 page and its header
constexpr size_t kT2HdrSpares = 0;
constexpr size_t kT2HdrSpareCount9 = 9;
constexpr size_t kT2HdrSpareStride = 8;
constexpr size_t kT2HdrCe = 160;
constexpr size_t kT2HdrEntriesX2 = 168;
constexpr size_t kT2HdrSpareCount = 170;
constexpr size_t kT2HdrExtraSpare = 183;
constexpr size_t kT2HdrRootA = 189;
constexpr size_t kT2HdrRootB = 195;
constexpr size_t kT2L1TypeBArea = 3072;  // type-B offsets count from here
constexpr uint32_t kT2TypeBFirst = 640;  // the table itself: offsets 640 to 1023
constexpr uint32_t kT2TypeBEnd = 1024;
constexpr uint32_t kT2TypeBPair = 3;
constexpr size_t kT2L1Record = 7168;
constexpr uint32_t kT2MaxEntries = 1024;
constexpr uint8_t kT2TypeBBase = 0xB4;
constexpr uint8_t kT2TopBit = 0x80;

struct T2Page {
  std::vector<uint8_t> data;  // 8 KB
  uint8_t mark = 0xFF;
};

struct T2Block {
  uint32_t ce;
  uint32_t block;
};
T2Block DecodeT2Address(const uint8_t* a) {
  return {static_cast<uint32_t>(a[0] & 0x7F), (uint32_t{a[1]} << 9) | (uint32_t{a[2]} << 1) | (a[0] >> 7)};
}

class Type2Decoder {
 public:
  explicit Type2Decoder(const FlashPort& flash) : f_(flash), g_(flash.geometry), ledger_(flash, NormalBlocks(flash)) {}

  std::optional<T2Page> Read(uint32_t ce, uint32_t block, uint32_t page) const {
    if (ce >= f_.ces || block >= g_.blocks || page >= g_.pagesPerBlock) return std::nullopt;
    std::vector<uint8_t> raw(g_.PageStride());
    if (f_.chipAt(ce).ReadPage(block * g_.pagesPerBlock + page, raw, true) != NandStatus::Ok) return std::nullopt;
    T2Page p;
    p.data.assign(raw.begin(), raw.begin() + g_.pageSize);
    p.mark = raw[g_.pageSize];
    return p;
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
            !std::equal(rec, rec + kRecordBytes, rec + kRecordBytes)) {
          continue;
        }
        // Both copies name the primary: the first block carrying such a page that is the
        // primary it names is the primary; one whose named primary does not hold it is the backup.
        const uint32_t named = GetBe32(rec + kT2RecPrimary);
        if (named == (b << 7)) {
          if (!primary) primary = b, param_ = page->data;
        } else if (GetBe32(rec + kT2RecBackup) == (b << 7) && !backup) {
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
    windows_ = rec[kT2RecWindows];
    if (windows_ == 0 || windows_ > kT2MaxWindows) {
      *why = FormatText("the record names %u windows; the root tables hold 1 to %u", {windows_, kT2MaxWindows});
      return false;
    }
    if (rec[kT2RecPagesPerBlock] != (g_.pagesPerBlock & 0xFF)) {
      *why = FormatText("the record's %u pages a block are not the flash's %u", {rec[kT2RecPagesPerBlock], g_.pagesPerBlock});
      return false;
    }
    const uint32_t perWindow = GetBe16(rec + kT2RecBlocksPerWindow);
    if (rec[kT2RecPlanes] != kT2Planes || perWindow / kT2Planes == 0) {
      *why = FormatText("the record's window of %u blocks in %u planes has no data run", {perWindow, rec[kT2RecPlanes]});
      return false;
    }
    runs_ = perWindow / kT2Planes;
    if (!CodePages(why) || !SystemBlocks(why) || !RootTables(why) || !DefectPages(why)) return false;
    for (uint32_t k = 0; k < windows_; ++k) {
      if (!Window(k, why)) return false;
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

 private:
  uint32_t Global(uint32_t ce, uint32_t block) const { return ce * g_.blocks + block; }
  uint32_t SlotPage(uint32_t slot) const { return param_[kT2SlotTable + slot]; }

  bool SystemPage(uint32_t page, const std::string& what, T2Page* out, std::string* why) {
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
    T2Page first;
    if (!SystemPage(rec[kT2RecCode1], "code page 1", &first, why) ||
        !SystemPage(rec[kT2RecCode2], "code page 2", nullptr, why) ||
        !SystemPage(rec[kT2RecCode3], "code page 3", nullptr, why)) {
      return false;
    }
    const auto tag = ReadStandInTag(first.data);
    if (!tag || tag->program != StandInProgram::MpCode || tag->codeName != kType2Code) {
      *why = "code page 1 holds no type-2 controller code";
      return false;
    }
    if (f_.note) f_.note(FormatText("firmware: controller code %s from system block %u", {tag->codeName, system_}));
    return true;
  }

  bool ClaimSystemBlock(const T2Block& at, const std::string& what, std::string* why) {
    if (at.ce >= f_.ces || at.block >= g_.blocks) {
      *why = FormatText("%s: CE %u block %u lies outside the flash's CEs and blocks", {what, at.ce, at.block});
      return false;
    }
    return ledger_.ClaimSystem(Global(at.ce, at.block), what, why, true);
  }

  bool SystemBlocks(std::string* why) {
    for (size_t at : {kT2RecPrimary, kT2RecBackup}) {
      const uint32_t base = GetBe32(param_.data() + at);
      if (base == kT2NotAllocated) continue;
      if ((base & 0x7F) != 0) {
        *why = FormatText("system block base %08X is not a block's first page", {base});
        return false;
      }
      if (!ClaimSystemBlock({base >> 24, (base >> 7) & 0x1FFFF}, "system block", why)) return false;
    }
    return true;
  }

  bool RootTables(std::string* why) {
    for (size_t table : {kT2RootA, kT2RootB}) {
      for (size_t half = 0; half < 2; ++half) {
        const uint8_t* first = param_.data() + table + half * (kT2RootTableBytes / 2);
        for (size_t copy = 1; copy < kT2RootTableBytes / 2 / kT2RootBlock; ++copy) {
          if (!std::equal(first, first + kT2RootBlock, first + copy * kT2RootBlock)) {
            *why = FormatText("root table %s: its copies differ", {table == kT2RootA ? "A" : "B"});
            return false;
          }
        }
      }
    }
    return true;
  }

  const uint8_t* RootEntry(size_t table, uint32_t k) const {
    return param_.data() + table + (k / kT2RootPerBlock) * (kT2RootTableBytes / 2) + (k % kT2RootPerBlock) * kT2Entry6;
  }

  bool DefectPages(std::string* why) {
    T2Page one, two;
    if (!SystemPage(SlotPage(kT2DefectSlot1), "defect page 1", &one, why) ||
        !SystemPage(SlotPage(kT2DefectSlot2), "defect page 2", &two, why)) {
      return false;
    }
    defects_ = std::move(one.data);
    defects_.insert(defects_.end(), two.data.begin(), two.data.end());
    return true;
  }

  bool MarkedBad(uint32_t ce, uint32_t block) const {
    const size_t bit = ce * kT2DefectSliceBytes * 8 + block;
    if (bit / 8 >= defects_.size()) return false;
    return ((defects_[bit / 8] >> (bit % 8)) & 1) == 0;
  }

  // The two blocks of a run or a type-B pair on `ce`, each a unit of its own.
  bool ClaimRun(uint32_t ce, std::array<uint32_t, 2> blocks, const std::string& what, std::vector<Unit>& into,
                std::string* why) {
    for (uint32_t b : blocks) {
      if (b >= g_.blocks) {
        *why = FormatText("%s: block %u lies outside CE %u (%u blocks)", {what, b, ce, g_.blocks});
        return false;
      }
      if (MarkedBad(ce, b)) {
        *why = FormatText("%s: block %u of CE %u is bad in the defect table", {what, b, ce});
        return false;
      }
      Unit u;
      u.a = Global(ce, b);
      if (!ledger_.ClaimData(u, false, what, why)) return false;
      into.push_back(u);
    }
    return true;
  }

  bool Window(uint32_t k, std::string* why) {
    const std::string name = FormatText("window %u", {k});
    const uint8_t* a = RootEntry(kT2RootA, k);
    const uint8_t* b = RootEntry(kT2RootB, k);
    const T2Block l1 = DecodeT2Address(a);
    if (!ClaimSystemBlock(l1, name + " L1 block", why) || !ClaimSystemBlock(DecodeT2Address(b), name + " second L1 block", why)) {
      return false;
    }
    auto page = Read(l1.ce, l1.block, 0);
    if (!page || page->mark != kMarkL1Page) {
      *why = FormatText("%s: no L1 page at CE %u block %u", {name, l1.ce, l1.block});
      return false;
    }
    const uint8_t* h = page->data.data();
    const uint32_t ce = h[kT2HdrCe];
    if (ce != l1.ce) {
      *why = FormatText("%s: the L1 header names CE %u, its block lies on CE %u", {name, ce, l1.ce});
      return false;
    }
    if (!std::equal(a, a + kT2Entry6, h + kT2HdrRootA) || !std::equal(b, b + kT2Entry6, h + kT2HdrRootB)) {
      *why = name + ": the L1 header's root entries differ from the ParameterPage's";
      return false;
    }
    if (!std::equal(kRecordSignature.begin(), kRecordSignature.end(), h + kT2L1Record)) {
      *why = name + ": the L1 page carries no flash-parameter record";
      return false;
    }
    const uint32_t entries = GetBe16(h + kT2HdrEntriesX2) / 2u;
    if (GetBe16(h + kT2HdrEntriesX2) % 2 != 0 || entries < runs_ || entries > kT2MaxEntries) {
      *why = FormatText("%s: the header counts %u RST entries for %u data runs", {name, entries, runs_});
      return false;
    }
    T2Page rst;
    if (!SystemPage(param_[kT2RecRstPages + k], name + " RST page", &rst, why)) return false;
    uint32_t held = 0;
    while (held < kT2PageBytes / 2 && GetBe16(rst.data.data() + 2 * held) != 0xFFFF) ++held;
    const bool tail =
        std::all_of(rst.data.begin() + 2 * held, rst.data.begin() + kT2PageBytes / 2, [](uint8_t x) { return x == 0xFF; });
    if (held != entries || !tail) {
      *why = FormatText("%s: the header counts %u RST entries, the RST page holds %u", {name, entries, held});
      return false;
    }
    for (uint32_t i = 0; i < entries; ++i) {
      const uint8_t* e = rst.data.data() + 2 * i;
      const std::string what = FormatText("%s RST entry %u", {name, i});
      std::array<uint32_t, 2> blocks{};
      if ((e[0] & kT2TopBit) == 0) {
        const uint32_t d = (uint32_t{e[0]} << 9) | (uint32_t{e[1]} << 1);
        blocks = {d, d + 1};
      } else {
        const uint32_t offset = (static_cast<uint32_t>(e[0] - kT2TypeBBase) << 8) | e[1];
        if (e[0] < kT2TypeBBase || offset < kT2TypeBFirst || offset + kT2TypeBPair > kT2TypeBEnd) {
          *why = FormatText("%s: type-B reference %02X %02X lies outside the L1 page's table", {what, e[0], e[1]});
          return false;
        }
        const uint8_t* q = page->data.data() + kT2L1TypeBArea + offset;
        if (std::all_of(q, q + kT2TypeBPair, [](uint8_t x) { return x == 0xFF; })) {
          *why = FormatText("%s: type-B reference %02X %02X names an empty place of the table", {what, e[0], e[1]});
          return false;
        }
        blocks = {(static_cast<uint32_t>(q[1] >> 4) << 9) | (uint32_t{q[0]} << 1),
                  (static_cast<uint32_t>(q[1] & 0x0F) << 9) | (uint32_t{q[2]} << 1) | 1};
      }
      if (!ClaimRun(ce, blocks, what, i < runs_ ? units_ : spares_, why)) return false;
    }
    uint32_t present = 0;
    for (size_t s = 0; s <= kT2HdrSpareCount9; ++s) {
      const uint8_t* e = h + (s < kT2HdrSpareCount9 ? kT2HdrSpares + s * kT2HdrSpareStride : kT2HdrExtraSpare);
      if (GetBe16(e) == 0xFFFF) continue;
      const std::string what = FormatText("%s spare entry %u", {name, s});
      if (e[0] & kT2TopBit) {
        *why = what + ": not a run of two blocks";
        return false;
      }
      const uint32_t d = (uint32_t{e[0]} << 9) | (uint32_t{e[1]} << 1);
      if (!ClaimRun(ce, {d, d + 1}, what, spares_, why)) return false;
      ++present;
    }
    const uint32_t pool = present + (entries - runs_);
    if (GetBe16(h + kT2HdrSpareCount) > pool) {
      *why = FormatText("%s: the header counts %u spare blocks, its pool holds %u", {name, GetBe16(h + kT2HdrSpareCount), pool});
      return false;
    }
    return true;
  }

  bool Infor(std::string* why) {
    const T2Block at = DecodeT2Address(param_.data() + kT2RecInfor);
    if (!ClaimSystemBlock(at, "InforPage block", why)) return false;
    auto page = Read(at.ce, at.block, 0);
    if (!page || page->mark != kMarkInforPage) {
      *why = FormatText("no InforPage at CE %u block %u", {at.ce, at.block});
      return false;
    }
    const uint64_t expected = uint64_t{windows_} * runs_ * kT2Planes;
    if (units_.size() != expected) {
      *why = FormatText("the windows map %u logical blocks, not %u", {units_.size(), expected});
      return false;
    }
    const uint64_t held = expected * g_.SectorsPerBlock();
    return DecodeInforPage(page->data.data(), held, &capacity_, &identity_, why);
  }

  const FlashPort& f_;
  const NandGeometry& g_;
  BlockLedger ledger_;
  uint32_t system_ = 0;
  std::vector<uint8_t> param_;
  std::vector<uint8_t> defects_;
  uint32_t windows_ = 0;
  uint32_t runs_ = 0;
  uint32_t capacity_ = 0;
  std::vector<Unit> units_;
  std::vector<Unit> spares_;
  FirmwareIdentity identity_;
};

}  // namespace
}  // namespace sorting_area

BootOutcome BootType2Area(const FlashPort& flash) {
  const NandGeometry& g = flash.geometry;
  if (flash.interleaved || !g.Valid() || g.pageSize != sorting_area::kT2PageBytes || g.pagesPerBlock > 128) return {};
  sorting_area::Type2Decoder decoder(flash);
  BootOutcome out;
  std::string why;
  if (!decoder.FindSystemBlock(&out.found, &why) || !decoder.Decode(&why)) {
    out.refusal = "sorting-tool type-2 system area refused: " + why;
    return out;
  }
  FirmwareIdentity identity = decoder.Identity();
  auto tables = MakeTableFirmware(flash, decoder.TakeMap(), sorting_area::SortingRecords(), DataPathLayout{}, &why);
  if (!tables) {
    out.refusal = "sorting-tool type-2 system area refused: " + why;
    return out;
  }
  out.firmware = sorting_area::WithIdentity(std::move(tables), std::move(identity));
  return out;
}

}  // namespace zql::flashsim
