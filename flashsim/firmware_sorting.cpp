// The 0xB0-0xB8 controller booting from the sorting tool's window layout. Its pages are 8 KB with
// a 1 KB spare as the tool writes them; on flash of 4 KB pages such a page is the same page of two
// neighbouring blocks (the two planes), and each 512 bytes keep the first 16 bytes of their 64-byte
// spare segment. The controller finds its system block on CE 0 where the tool allocates it (the
// primary, else the backup), reads its code pages and chooses the layout by the controller code
// they carry, then decodes the ParameterPage's record and root tables, each window's L1 page and
// RST page, the defect pages and the InforPage with code of its own. A window's first Q RST entries
// carry its logical blocks in order, four blocks each (a run of four, or two pairs named in the L1
// page's type-B table); the later entries and the header's spare entries are its pool for
// rewrites. Anything it cannot decode or finds inconsistent keeps it from coming up.
#include "flashsim/firmware_sorting.h"
#include "flashsim/firmware_sorting_frame.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "flashsim/firmware_tables.h"
#include "flashsim/stand_in_code.h"
#include "flashsim/table_data_path.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::flashsim {
namespace sorting_area {
namespace {

constexpr uint32_t kHostPage = 8192;


// The flash-parameter record at the start of the ParameterPage (16 copies), and one in each L1
// page.
constexpr size_t kRecWindows = 5;
constexpr size_t kRecPrimary = 12;
constexpr size_t kRecBackup = 16;
constexpr size_t kRecCode1 = 20;
constexpr size_t kRecBlocksPerWindowHalf = 21;
constexpr size_t kRecPlanesHalf = 24;
constexpr size_t kRecPagesPerBlock = 25;
constexpr size_t kRecCode2 = 26;
constexpr size_t kRecCode3 = 27;
constexpr size_t kRecInfor = 28;
constexpr size_t kRecRstPages = 48;
constexpr uint32_t kNotAllocated = 0xFFFFFFFF;
constexpr uint32_t kMaxWindows = 16;
constexpr uint32_t kUnitBlocks = 4;

// ParameterPage
constexpr size_t kSlotTable = 2048;
constexpr size_t kRootA = 3072;
constexpr size_t kRootB = 4096;
constexpr size_t kRootTableBytes = 1024;
constexpr size_t kRootBlock = 64;
constexpr size_t kRootPerBlock = 8;
constexpr size_t kEntry6 = 6;
constexpr size_t kDefectSlot1 = 30;
constexpr size_t kDefectSlot2 = 31;
constexpr size_t kDefectSliceBytes = 2048;

// L1 page and its header
constexpr size_t kHdrSpares = 0;
constexpr size_t kHdrSpareCount9 = 9;
constexpr size_t kHdrSpareStride = 8;
constexpr size_t kHdrCe = 160;
constexpr size_t kHdrEntriesX2 = 168;
constexpr size_t kHdrSpareCount = 170;
constexpr size_t kHdrExtraSpare = 183;
constexpr size_t kHdrRootA = 189;
constexpr size_t kHdrRootB = 195;
constexpr size_t kL1TypeB = 3072;
constexpr size_t kTypeBTableBytes = 1024;
constexpr size_t kTypeBEntry = 6;
constexpr size_t kL1Record = 7168;
constexpr uint32_t kMaxEntries = 1024;
constexpr uint8_t kTypeBBase = 0xB4;
constexpr uint8_t kTopBit = 0x80;

// InforPage
constexpr size_t kInfProductId = 0;
constexpr size_t kInfVendorId = 2;
constexpr size_t kInfMaxLba = 6;
constexpr size_t kInfMaxLbaCopies = 4;
constexpr size_t kInfPublic = 26;
constexpr size_t kInfSecure = 34;
constexpr size_t kInfLun0 = 38;
constexpr size_t kInfLun1 = 42;
constexpr uint32_t kLoweredLowBits = 0xFFFF;
constexpr size_t kInfVendor = 97;
constexpr size_t kInfProduct = 105;
constexpr size_t kInfRevision = 121;
constexpr size_t kInfSerial = 448;
constexpr size_t kInfSerialBytes = 50;
constexpr uint8_t kStringType = 0x03;


// The firmware's own record in the spare of every page it programs: mark, logical block, its
// placement's generation, kind, a check over the first two.
constexpr uint8_t kRecordMark = 0xD6;
constexpr size_t kPrLogical = 1, kPrGeneration = 3, kPrKind = 7, kPrCheck = 8, kPrBytes = 9;

uint8_t PlacementCheck(std::span<const uint8_t> s) {
  uint8_t c = 0xA5;
  for (size_t i = kPrLogical; i < kPrKind; ++i) c ^= s[i];
  return c;
}

void PutPlacement(std::span<uint8_t> spare, bool, const PageRecord& r) {
  if (spare.size() < kPrBytes) return;
  spare[0] = kRecordMark;
  PutBe16(spare.data() + kPrLogical, static_cast<uint16_t>(r.logical));
  PutBe32(spare.data() + kPrGeneration, r.generation);
  spare[kPrKind] = r.kind;
  spare[kPrCheck] = PlacementCheck(spare);
}

std::optional<PageRecord> GetPlacement(std::span<const uint8_t> spare, bool) {
  if (spare.size() < kPrBytes || spare[0] != kRecordMark || spare[kPrCheck] != PlacementCheck(spare)) return std::nullopt;
  if (spare[kPrKind] != kKindPlacement && spare[kPrKind] != kKindData) return std::nullopt;
  return PageRecord{GetBe16(spare.data() + kPrLogical), GetBe32(spare.data() + kPrGeneration), spare[kPrKind]};
}

constexpr PageRecordCodec kSortingRecords{&PutPlacement, &GetPlacement};

// A 3-byte block address: CE in bits 0-6 of byte 0, the block's low bit in bit 7.
struct BlockAddress {
  uint32_t ce;
  uint32_t block;
};
BlockAddress DecodeAddress(const uint8_t* a) {
  return {static_cast<uint32_t>(a[0] & 0x7F), (uint32_t{a[1]} << 9) | (uint32_t{a[2]} << 1) | (a[0] >> 7)};
}

std::string Text(std::span<const uint8_t> bytes) {
  std::string s;
  for (uint8_t b : bytes) s.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : ' ');
  return s;
}

}  // namespace

const PageRecordCodec& SortingRecords() { return kSortingRecords; }

bool DecodeInforPage(const uint8_t* p, uint64_t held, uint32_t* capacity, FirmwareIdentity* identity, std::string* why) {
  const uint32_t maxLba = GetBe32(p + kInfMaxLba);
  for (size_t i = 1; i < kInfMaxLbaCopies; ++i) {
    if (GetBe32(p + kInfMaxLba + 4 * i) != maxLba) {
      *why = "the InforPage's copies of the maximum LBA differ";
      return false;
    }
  }
  if (maxLba == 0 || maxLba > held) {
    *why = FormatText("a capacity of %u sectors the windows cannot hold (%u sectors)", {maxLba, held});
    return false;
  }
  // The LUNs share the capacity out (the writer lowers a maximum LBA whose low 16 bits are 0 by
  // one), and the public and secure areas lie in LUN 0.
  const uint64_t lun0 = GetBe32(p + kInfLun0), lun1 = GetBe32(p + kInfLun1);
  const uint64_t luns = lun0 + lun1;
  if (luns != maxLba && !(luns == uint64_t{maxLba} + 1 && (luns & kLoweredLowBits) == 0)) {
    *why = FormatText("the InforPage's LUN sizes (%u + %u) are not its maximum LBA %u", {lun0, lun1, maxLba});
    return false;
  }
  const uint64_t publicSize = GetBe32(p + kInfPublic), secureSize = GetBe32(p + kInfSecure);
  if (publicSize + secureSize > lun0) {
    *why = FormatText("the InforPage's public and secure areas (%u + %u) exceed LUN 0 (%u)", {publicSize, secureSize, lun0});
    return false;
  }
  *capacity = maxLba;
  identity->usbProductId = GetBe16(p + kInfProductId);
  identity->usbVendorId = GetBe16(p + kInfVendorId);
  identity->vendor = Text({p + kInfVendor, 8});
  identity->product = Text({p + kInfProduct, 16});
  identity->revision = Text({p + kInfRevision, 4});
  const uint8_t length = p[kInfSerial];
  if (p[kInfSerial + 1] == kStringType && length >= 2 && length <= kInfSerialBytes && length % 2 == 0) {
    for (size_t i = 2; i < length; i += 2) identity->serial.push_back(static_cast<char>(p[kInfSerial + i]));
  }
  return true;
}

namespace {

struct HostPage {
  std::vector<uint8_t> data;  // 8 KB
  uint8_t mark = 0xFF;        // byte 0 of the first sector's spare
};

class SortingAreaDecoder {
 public:
  explicit SortingAreaDecoder(const FlashPort& flash)
      : f_(flash), g_(flash.geometry), planes_(kHostPage / g_.pageSize), ledger_(flash, NormalBlocks(flash)) {}

  // The page as the tool wrote it; nullopt where it lies beyond the CE or does not read.
  std::optional<HostPage> Read(uint32_t ce, uint32_t block, uint32_t page) {
    if (ce >= f_.ces || page >= g_.pagesPerBlock || block + planes_ > g_.blocks) return std::nullopt;
    HostPage out;
    out.data.reserve(kHostPage);
    std::vector<uint8_t> raw(g_.PageStride());
    for (uint32_t p = 0; p < planes_; ++p) {
      if (f_.chipAt(ce).ReadPage((block + p) * g_.pagesPerBlock + page, raw, true) != NandStatus::Ok) return std::nullopt;
      out.data.insert(out.data.end(), raw.begin(), raw.begin() + g_.pageSize);
      if (p == 0) out.mark = raw[g_.pageSize];
    }
    return out;
  }

  // The system block the controller boots from: the primary, else the backup.
  bool FindSystemBlock(bool* found, std::string* why) {
    std::optional<uint32_t> primary, backup;
    std::optional<uint32_t> marked;
    for (uint32_t start : kGroupStarts) {
      for (uint32_t off = 0; off < kGroupSpan; off += 2) {
        const uint32_t b = start + off;
        auto page = Read(0, b, 0);
        if (!page || page->mark != kMarkSystemPage) continue;
        if (!marked) marked = b;
        const uint8_t* rec = page->data.data();
        if (!std::equal(kRecordSignature.begin(), kRecordSignature.end(), rec) ||
            !std::equal(rec, rec + kRecordBytes, rec + kRecordBytes)) {
          continue;
        }
        const uint32_t base = b << 7;
        if (GetBe32(rec + kRecPrimary) != base) continue;
        if (GetBe32(rec + kRecBackup) != base) {
          if (!primary) primary = b, param_ = page->data;
        } else if (!backup) {
          backup = b;
          if (!primary) backupParam_ = page->data;
        }
      }
    }
    if (!primary && !backup) {
      *found = marked.has_value();
      if (marked) *why = FormatText("no system block: block %u carries a system page but no flash-parameter record", {*marked});
      return false;
    }
    *found = true;
    if (primary) {
      system_ = *primary;
    } else {
      system_ = *backup;
      param_ = backupParam_;
      if (f_.note) f_.note(FormatText("firmware: no primary system block; booting from the backup at block %u", {system_}));
    }
    return true;
  }

  bool Decode(std::string* why) {
    const uint8_t* rec = param_.data();
    windows_ = rec[kRecWindows];
    if (windows_ == 0 || windows_ > kMaxWindows) {
      *why = FormatText("the record names %u windows; the root tables hold 1 to 16", {windows_});
      return false;
    }
    if (rec[kRecPagesPerBlock] != (g_.pagesPerBlock & 0xFF)) {
      *why = FormatText("the record's %u pages a block are not the flash's %u", {rec[kRecPagesPerBlock], g_.pagesPerBlock});
      return false;
    }
    const uint32_t planes = rec[kRecPlanesHalf] * 2u;
    const uint32_t perWindow = GetBe16(rec + kRecBlocksPerWindowHalf) * 2u;
    if (planes != kUnitBlocks || perWindow / planes == 0) {
      *why = FormatText("the record's window of %u blocks in %u planes has no data block", {perWindow, planes});
      return false;
    }
    dataBlocks_ = perWindow / planes;
    if (!CodePages(why) || !SystemBlocks(why) || !RootTables(why) || !DefectPages(why)) return false;
    for (uint32_t k = 0; k < windows_; ++k) {
      if (!Window(k, why)) return false;
    }
    return Infor(why);
  }

  SystemMap TakeMap() {
    SystemMap map;
    map.capacity = capacity_;
    map.tables = std::move(tables_);
    map.spares = std::move(spares_);
    return map;
  }
  const FirmwareIdentity& Identity() const { return identity_; }

 private:
  uint32_t Global(uint32_t ce, uint32_t block) const { return ce * g_.blocks + block; }

  bool SystemPage(uint32_t page, const std::string& what, HostPage* out, std::string* why) {
    auto p = Read(0, system_, page);
    if (!p || p->mark != kMarkSystemPage) {
      *why = FormatText("%s (page %u of system block %u) missing", {what, page, system_});
      return false;
    }
    if (out) *out = std::move(*p);
    return true;
  }

  // The code pages, and by the tag the first carries, the layout.
  bool CodePages(std::string* why) {
    const uint8_t* rec = param_.data();
    HostPage first;
    if (!SystemPage(rec[kRecCode1], "code page 1", &first, why) || !SystemPage(rec[kRecCode2], "code page 2", nullptr, why) ||
        !SystemPage(rec[kRecCode3], "code page 3", nullptr, why)) {
      return false;
    }
    const auto tag = ReadStandInTag(first.data);
    if (!tag || tag->program != StandInProgram::MpCode) {
      *why = "code page 1 holds no controller code this controller knows";
      return false;
    }
    if (tag->codeName != kFourKTwoPlaneCode) {
      *why = FormatText("controller code %s: its layout is not known to this firmware", {tag->codeName});
      return false;
    }
    if (f_.note) f_.note(FormatText("firmware: controller code %s from system block %u", {tag->codeName, system_}));
    return true;
  }

  bool ClaimPair(uint32_t ce, uint32_t block, const std::string& what, std::string* why) {
    if (ce >= f_.ces || block % 2 != 0 || block + 1 >= g_.blocks) {
      *why = FormatText("%s: CE %u block %u lies outside the flash's CEs and blocks", {what, ce, block});
      return false;
    }
    return ledger_.ClaimSystem(Global(ce, block), what, why, true) &&
           ledger_.ClaimSystem(Global(ce, block + 1), what, why, true);
  }

  bool SystemBlocks(std::string* why) {
    const uint8_t* rec = param_.data();
    for (size_t at : {kRecPrimary, kRecBackup}) {
      const uint32_t base = GetBe32(rec + at);
      if (base == kNotAllocated) continue;
      if ((base & 0x7F) != 0 || !ClaimPair(base >> 24, (base >> 7) & 0x1FFFF, "system block", why)) {
        if (why->empty()) *why = FormatText("system block base %08X is not a block's first page", {base});
        return false;
      }
    }
    return true;
  }

  bool RootTables(std::string* why) {
    for (size_t table : {kRootA, kRootB}) {
      for (size_t half = 0; half < 2; ++half) {
        const uint8_t* first = param_.data() + table + half * (kRootTableBytes / 2);
        for (size_t copy = 1; copy < kRootTableBytes / 2 / kRootBlock; ++copy) {
          if (!std::equal(first, first + kRootBlock, first + copy * kRootBlock)) {
            *why = FormatText("root table %s: its copies differ", {table == kRootA ? "A" : "B"});
            return false;
          }
        }
      }
    }
    return true;
  }

  const uint8_t* RootEntry(size_t table, uint32_t k) const {
    return param_.data() + table + (k / kRootPerBlock) * (kRootTableBytes / 2) + (k % kRootPerBlock) * kEntry6;
  }

  bool DefectPages(std::string* why) {
    const uint8_t* slots = param_.data() + kSlotTable;
    HostPage one, two;
    if (!SystemPage(slots[kDefectSlot1], "defect page 1", &one, why) ||
        !SystemPage(slots[kDefectSlot2], "defect page 2", &two, why)) {
      return false;
    }
    defects_ = std::move(one.data);
    defects_.insert(defects_.end(), two.data.begin(), two.data.end());
    return true;
  }

  bool MarkedBad(uint32_t ce, uint32_t block) const {
    const size_t bit = ce * kDefectSliceBytes * 8 + block;
    if (bit / 8 >= defects_.size()) return false;
    return ((defects_[bit / 8] >> (bit % 8)) & 1) == 0;
  }

  // A unit of four blocks on `ce`, claimed for data.
  bool ClaimUnit(uint32_t ce, const std::array<uint32_t, 4>& blocks, const std::string& what, std::vector<Unit>& into,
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
    }
    const Unit u{Global(ce, blocks[0]), Global(ce, blocks[1]), Global(ce, blocks[2]), Global(ce, blocks[3])};
    if (!ledger_.ClaimData(u, false, what, why)) return false;
    into.push_back(u);
    return true;
  }

  bool Window(uint32_t k, std::string* why) {
    const std::string name = FormatText("window %u", {k});
    const uint8_t* a = RootEntry(kRootA, k);
    const uint8_t* b = RootEntry(kRootB, k);
    const BlockAddress l1 = DecodeAddress(a);
    const BlockAddress second = DecodeAddress(b);
    if (!ClaimPair(l1.ce, l1.block, name + " L1 block", why) || !ClaimPair(second.ce, second.block, name + " second L1 block", why))
      return false;
    auto page = Read(l1.ce, l1.block, 0);
    if (!page || page->mark != kMarkL1Page) {
      *why = FormatText("%s: no L1 page at CE %u block %u", {name, l1.ce, l1.block});
      return false;
    }
    const uint8_t* h = page->data.data();
    const uint32_t ce = h[kHdrCe];
    if (ce != l1.ce) {
      *why = FormatText("%s: the L1 header names CE %u, its block lies on CE %u", {name, ce, l1.ce});
      return false;
    }
    if (!std::equal(a, a + kEntry6, h + kHdrRootA) || !std::equal(b, b + kEntry6, h + kHdrRootB)) {
      *why = name + ": the L1 header's root entries differ from the ParameterPage's";
      return false;
    }
    if (!std::equal(kRecordSignature.begin(), kRecordSignature.end(), h + kL1Record)) {
      *why = name + ": the L1 page carries no flash-parameter record";
      return false;
    }
    const uint32_t entries = GetBe16(h + kHdrEntriesX2) / 2u;
    if (GetBe16(h + kHdrEntriesX2) % 2 != 0 || entries < dataBlocks_ || entries > kMaxEntries) {
      *why = FormatText("%s: the header counts %u RST entries for %u data blocks", {name, entries, dataBlocks_});
      return false;
    }
    HostPage rst;
    if (!SystemPage(param_[kRecRstPages + k], name + " RST page", &rst, why)) return false;
    uint32_t held = 0;
    while (held < kHostPage / 2 && GetBe16(rst.data.data() + 2 * held) != 0xFFFF) ++held;
    const bool tail = std::all_of(rst.data.begin() + 2 * held, rst.data.begin() + kHostPage / 2, [](uint8_t x) { return x == 0xFF; });
    if (held != entries || !tail) {
      *why = FormatText("%s: the header counts %u RST entries, the RST page holds %u", {name, entries, held});
      return false;
    }
    for (uint32_t i = 0; i < entries; ++i) {
      const uint8_t* e = rst.data.data() + 2 * i;
      const std::string what = FormatText("%s RST entry %u", {name, i});
      std::array<uint32_t, 4> blocks{};
      if ((e[0] & kTopBit) == 0) {
        const uint32_t d = (uint32_t{e[0]} << 9) | (uint32_t{e[1]} << 1);
        blocks = {d, d + 1, d + 2, d + 3};
      } else {
        const uint32_t offset = (static_cast<uint32_t>(e[0] - kTypeBBase) << 8) | e[1];
        if (e[0] < kTypeBBase || offset + kTypeBEntry > kTypeBTableBytes) {
          *why = FormatText("%s: type-B reference %02X %02X lies outside the L1 page's table", {what, e[0], e[1]});
          return false;
        }
        const uint8_t* q = page->data.data() + kL1TypeB + offset;
        if (std::all_of(q, q + kTypeBEntry, [](uint8_t x) { return x == 0xFF; })) {
          *why = FormatText("%s: type-B reference %02X %02X names an empty place of the table", {what, e[0], e[1]});
          return false;
        }
        for (size_t p = 0; p < 2; ++p) {
          const uint8_t* pair = q + 3 * p;
          blocks[2 * p] = (static_cast<uint32_t>(pair[1] >> 4) << 9) | (uint32_t{pair[0]} << 1);
          blocks[2 * p + 1] = (static_cast<uint32_t>(pair[1] & 0x0F) << 9) | (uint32_t{pair[2]} << 1) | 1;
        }
      }
      if (!ClaimUnit(ce, blocks, what, i < dataBlocks_ ? tables_ : spares_, why)) return false;
    }
    // The spare-block entries: runs of four, or FF FF for none.
    uint32_t present = 0;
    for (size_t s = 0; s <= kHdrSpareCount9; ++s) {
      const uint8_t* e = h + (s < kHdrSpareCount9 ? kHdrSpares + s * kHdrSpareStride : kHdrExtraSpare);
      if (GetBe16(e) == 0xFFFF) continue;
      const std::string what = FormatText("%s spare entry %u", {name, s});
      if (e[0] & kTopBit) {
        *why = what + ": not a run of four blocks";
        return false;
      }
      const uint32_t d = (uint32_t{e[0]} << 9) | (uint32_t{e[1]} << 1);
      if (!ClaimUnit(ce, {d, d + 1, d + 2, d + 3}, what, spares_, why)) return false;
      ++present;
    }
    // The spare blocks a window counts are those its header names and the RST entries past its
    // data blocks: a count beyond that pool would send rewrites to blocks the window does not own.
    const uint32_t pool = present + (entries - dataBlocks_);
    if (GetBe16(h + kHdrSpareCount) > pool) {
      *why = FormatText("%s: the header counts %u spare blocks, its pool holds %u", {name, GetBe16(h + kHdrSpareCount), pool});
      return false;
    }
    return true;
  }

  bool Infor(std::string* why) {
    const BlockAddress at = DecodeAddress(param_.data() + kRecInfor);
    if (!ClaimPair(at.ce, at.block, "InforPage block", why)) return false;
    auto page = Read(at.ce, at.block, 0);
    if (!page || page->mark != kMarkInforPage) {
      *why = FormatText("no InforPage at CE %u block %u", {at.ce, at.block});
      return false;
    }
    if (tables_.size() != size_t{windows_} * dataBlocks_) {
      *why = FormatText("the windows map %u logical blocks, not %u", {tables_.size(), size_t{windows_} * dataBlocks_});
      return false;
    }
    const uint64_t held = uint64_t{windows_} * dataBlocks_ * kUnitBlocks * g_.SectorsPerBlock();
    return DecodeInforPage(page->data.data(), held, &capacity_, &identity_, why);
  }

  const FlashPort& f_;
  const NandGeometry& g_;
  uint32_t planes_;
  BlockLedger ledger_;
  uint32_t system_ = 0;
  std::vector<uint8_t> param_;
  std::vector<uint8_t> backupParam_;
  std::vector<uint8_t> defects_;
  uint32_t windows_ = 0;
  uint32_t dataBlocks_ = 0;
  uint32_t capacity_ = 0;
  std::vector<Unit> tables_;
  std::vector<Unit> spares_;
  FirmwareIdentity identity_;
};

// The table firmware with the InforPage's identity.
class SortingFirmware final : public Firmware {
 public:
  SortingFirmware(std::unique_ptr<Firmware> inner, FirmwareIdentity identity)
      : inner_(std::move(inner)), identity_(std::move(identity)) {}
  uint32_t Capacity() const override { return inner_->Capacity(); }
  Sense Read(uint64_t lba, uint32_t count, std::span<uint8_t> out, uint64_t& costUs) override {
    return inner_->Read(lba, count, out, costUs);
  }
  Sense Write(uint64_t lba, uint32_t count, std::span<const uint8_t> in, uint64_t& costUs) override {
    return inner_->Write(lba, count, in, costUs);
  }
  bool Unwritten(uint64_t lba, uint32_t count) override { return inner_->Unwritten(lba, count); }
  std::optional<FirmwareIdentity> Identity() const override { return identity_; }

 private:
  std::unique_ptr<Firmware> inner_;
  FirmwareIdentity identity_;
};

}  // namespace

std::unique_ptr<Firmware> WithIdentity(std::unique_ptr<Firmware> inner, FirmwareIdentity identity) {
  return std::make_unique<SortingFirmware>(std::move(inner), std::move(identity));
}

std::optional<std::string> PeekCodeName(const FlashPort& flash) {
  const NandGeometry& g = flash.geometry;
  if (flash.ces == 0 || !g.Valid()) return std::nullopt;
  std::vector<uint8_t> raw(g.PageStride());
  for (uint32_t start : kGroupStarts) {
    for (uint32_t b = start; b <= start + kGroupSpan && b < g.blocks; ++b) {
      if (flash.chipAt(0).ReadPage(b * g.pagesPerBlock, raw, true) != NandStatus::Ok || raw[g.pageSize] != kMarkSystemPage) {
        continue;
      }
      if (!std::equal(kRecordSignature.begin(), kRecordSignature.end(), raw.begin()) ||
          !std::equal(raw.begin(), raw.begin() + kRecordBytes, raw.begin() + kRecordBytes)) {
        continue;
      }
      const uint32_t codePage = raw[kRecCode1];
      if (codePage >= g.pagesPerBlock ||
          flash.chipAt(0).ReadPage(b * g.pagesPerBlock + codePage, raw, true) != NandStatus::Ok) {
        continue;
      }
      const auto tag = ReadStandInTag(std::span<const uint8_t>(raw.data(), g.pageSize));
      if (tag && tag->program == StandInProgram::MpCode) return tag->codeName;
    }
  }
  return std::nullopt;
}

}  // namespace sorting_area

BootOutcome BootSortingArea(const FlashPort& flash) {
  const NandGeometry& g = flash.geometry;
  if (flash.interleaved || !g.Valid() || (g.pageSize != sorting_area::kHostPage && g.pageSize != sorting_area::kHostPage / 2) ||
      g.pagesPerBlock > 128) {
    return {};
  }
  // The layout is the controller code's: each has its own decoder.
  const auto codeName = sorting_area::PeekCodeName(flash);
  if (codeName == sorting_area::kFourKCmCode) return BootFourKCmArea(flash);
  if (codeName == sorting_area::kType2Code) return BootType2Area(flash);
  sorting_area::SortingAreaDecoder decoder(flash);
  BootOutcome out;
  std::string why;
  if (!decoder.FindSystemBlock(&out.found, &why)) {
    out.refusal = why;
    return out;
  }
  if (!decoder.Decode(&why)) {
    out.refusal = "sorting-tool system area refused: " + why;
    return out;
  }
  FirmwareIdentity identity = decoder.Identity();
  DataPathLayout layout;
  layout.planes = true;
  auto tables = MakeTableFirmware(flash, decoder.TakeMap(), sorting_area::kSortingRecords, std::move(layout), &why);
  if (!tables) {
    out.refusal = "sorting-tool system area refused: " + why;
    return out;
  }
  out.firmware = sorting_area::WithIdentity(std::move(tables), std::move(identity));
  return out;
}

BootOutcome BootB(const FlashPort& flash) {
  BootOutcome mp = BootA(flash);
  if (mp.found) return mp;
  return BootSortingArea(flash);
}

}  // namespace zql::flashsim
