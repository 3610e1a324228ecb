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
constexpr size_t kCmRecBlocksTwice = 21;
constexpr size_t kCmRecPlanes = 24;
constexpr size_t kCmRecPagesPerBlock = 25;
constexpr uint32_t kCmMaxTables = 21;
constexpr uint32_t kCmPlanes = 1;

// The ParameterPage: the slot table and root table A in its first half, root table B opening
// its second.
constexpr size_t kCmRootA = 3072;
constexpr size_t kCmRootB = 0;  // of the second half
constexpr size_t kCmRootTableBytes = 1024;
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
constexpr uint32_t kCmExtraEntries = 12;
constexpr uint32_t kCmMaxEntries = kHalfBytes / 2;

// A CE entry: bits 5-6 of byte 0 the CE, bits 0-4 block >> 9, bit 7 the block's low bit.
constexpr uint8_t kCeEntryCeShift = 5;
constexpr uint8_t kCeEntryCeMask = 0x03;
constexpr uint8_t kCeEntryHighMask = 0x1F;

AreaBlock DecodeCeEntry(const uint8_t* e) {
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

class FourKCmDecoder : public AreaReader {
 public:
  explicit FourKCmDecoder(const FlashPort& flash) : AreaReader(flash, 1) {}

  bool FindSystemBlock(bool* found, std::string* why) { return AreaReader::FindSystemBlock(SystemSearch{}, found, why); }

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
    if (!CodePages(kFourKCmCode, "4K CM", why) || !SystemBlocks(why) || !SecondHalf(why) ||
        !RootCopies(param_.data() + kCmRootA, kCmRootTableBytes, kCmRootTableBytes, "A", why) ||
        !RootCopies(second_.data() + kCmRootB, kCmRootTableBytes, kCmRootTableBytes, "B", why) ||
        !DefectPages(SlotPage(kCmSlotDefect1), SlotPage(kCmSlotDefect2), why)) {
      return false;
    }
    for (uint32_t t = 0; t < tables_; ++t) {
      if (!Table(t, why)) return false;
    }
    return Infor(why);
  }

  bool HalfPages() const { return half_; }

 private:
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

  // One block for data or for the pool: on the flash, good in the defect table, given out once.
  bool ClaimBlock(const AreaBlock& at, const std::string& what, std::vector<Unit>& into, std::string* why) {
    if (at.ce >= f_.ces || at.block >= g_.blocks) {
      *why = FormatText("%s: CE %u block %u lies outside the flash", {what, at.ce, at.block});
      return false;
    }
    if (MarkedBad(at.ce, at.block, kCmDefectSliceBytes)) {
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
    const AreaBlock l1 = DecodeBlockAddress(a);
    if (!ClaimSystemBlock(l1, name + " L1 block", why) || !ClaimSystemBlock(DecodeBlockAddress(b), name + " second L1 block", why)) {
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
    if (h[kL1HdrCe] != 0) {
      *why = FormatText("%s: the L1 header names CE %u; the 4K CM tables are CE 0's", {name, h[kL1HdrCe]});
      return false;
    }
    if (!std::equal(a, a + kCmAddress, h + kL1HdrRootA) || !std::equal(b, b + kCmAddress, h + kL1HdrRootB)) {
      *why = name + ": the L1 header's root entries differ from the ParameterPage's";
      return false;
    }
    if (!std::equal(kRecordSignature.begin(), kRecordSignature.end(), h + kL1Record)) {
      *why = name + ": the L1 image carries no flash-parameter record";
      return false;
    }
    const uint32_t countX2 = GetBe16(h + kL1HdrEntriesX2);
    const uint32_t entries = countX2 / 2;
    if (countX2 % 2 != 0 || entries <= kCmExtraEntries || entries - kCmExtraEntries > perTable_ || entries > kCmMaxEntries) {
      *why = FormatText("%s: the header counts %u RST entries for tables of %u data blocks", {name, entries, perTable_});
      return false;
    }
    const uint32_t dataBlocks = entries - kCmExtraEntries;
    const uint32_t rstSlot = t < kCmFirstHighRst ? 0 : t + kCmHighRstShift;
    const uint32_t rstPage = t < kCmFirstHighRst ? param_[kRecRstPagesAt + t] : SlotPage(rstSlot);
    AreaPage rst;
    if (!SystemPage(rstPage, name + " RST page", &rst, why) || !RstEntries(rst, kHalfBytes, entries, name, why)) return false;
    for (uint32_t i = 0; i < entries; ++i) {
      const std::string what = FormatText("%s RST entry %u", {name, i});
      if (!ClaimBlock(DecodeCeEntry(rst.data.data() + 2 * i), what, i < dataBlocks ? units_ : spares_, why)) return false;
    }
    for (size_t s = 0; s <= kL1HdrSpareEntries; ++s) {
      const uint8_t* e = HeaderSpareEntry(h, s);
      if (GetBe16(e) == 0xFFFF) continue;
      if (!ClaimBlock(DecodeCeEntry(e), FormatText("%s spare entry %u", {name, s}), spares_, why)) return false;
    }
    return true;
  }

  bool Infor(std::string* why) {
    auto page = InforPage(why);
    if (!page) return false;
    const uint64_t pages = half_ ? g_.pagesPerBlock / 2 : g_.pagesPerBlock;
    const uint64_t held = uint64_t{units_.size()} * pages * g_.SectorsPerPage();
    return DecodeInforPage(page->data.data(), held, &capacity_, &identity_, why);
  }

  std::vector<uint8_t> second_;  // the ParameterPage's second half
  uint32_t tables_ = 0;
  uint32_t perTable_ = 0;
  bool half_ = false;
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
  DataPathLayout layout;
  if (decoder.HalfPages()) layout.dataPages = sorting_area::HalfPageSet(g.pagesPerBlock);
  return sorting_area::StartTables(flash, decoder.TakeMap(), decoder.Identity(), std::move(layout),
                                   "sorting-tool 4K CM system area refused: ");
}

}  // namespace zql::flashsim
