// The 0xB0-0xB8 controller booting from the sorting tool's CM window layout, on flash of 8 KB
// pages (128 pages a block for type 2, 94 for type 5): every page the tool wrote is one flash
// page, the system blocks are single blocks of CE 0, each carrying its ParameterPage at page 0
// and again at slot 3, and a page of the windows' logical-block counts (the LB page, its page in
// the record's byte 42). Windows come in pairs over one CE and range: the even window's RST
// entries name even blocks, the odd window's odd ones (type A: the entry gives the block without
// its low bit). A window's first LB entries are its logical blocks in order, one block each; its
// later entries and its header's spare entries are its pool. A window whose parity had too few
// blocks carries an L1 page without entries and no logical block.
#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "flashsim/firmware_sorting.h"
#include "flashsim/firmware_sorting_frame.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::flashsim {
namespace sorting_area {
namespace {

constexpr uint32_t kCmPageBytes = 8192;

// The flash-parameter record
constexpr size_t kCmWinRecWindows = 5;
constexpr size_t kCmWinRecPlanes = 24;
constexpr size_t kCmWinRecPagesPerBlock = 25;
constexpr size_t kCmWinRecLbPage = 42;
constexpr uint32_t kCmWinMaxWindows = 16;
constexpr uint32_t kCmWinPlanes = 1;

// ParameterPage
constexpr size_t kCmWinRootA = 3072;
constexpr size_t kCmWinRootB = 4096;
constexpr uint32_t kCmWinSlotParameterCopy = 3;
constexpr uint32_t kCmWinSlotDefect1 = 30;
constexpr uint32_t kCmWinSlotDefect2 = 31;
constexpr size_t kCmWinDefectSliceBytes = 1024;

// The LB page: a big-endian count a window from byte 0, its first 64 bytes repeated.
constexpr size_t kCmWinLbRepeat = 64;

// L1 page: the header's record copy carries the window's logical blocks where the record has its
// blocks a window.
constexpr size_t kCmWinHdrLb = kL1Record + 21;
constexpr uint32_t kCmWinMaxEntries = 2048;  // a 4,096-byte RST page
constexpr size_t kCmWinRstArea = 4096;
constexpr uint8_t kCmWinTopBit = 0x80;

class CmDecoder : public AreaReader {
 public:
  CmDecoder(const FlashPort& flash, std::string_view code) : AreaReader(flash, 1), code_(code) {}

  bool FindSystemBlock(bool* found, std::string* why) { return AreaReader::FindSystemBlock(SystemSearch{}, found, why); }

  bool Decode(std::string* why) {
    const uint8_t* rec = param_.data();
    windows_ = rec[kCmWinRecWindows];
    if (windows_ == 0 || windows_ > kCmWinMaxWindows) {
      *why = FormatText("the record names %u windows; the root tables hold 1 to %u", {windows_, kCmWinMaxWindows});
      return false;
    }
    if (rec[kCmWinRecPagesPerBlock] != (g_.pagesPerBlock & 0xFF)) {
      *why = FormatText("the record's %u pages a block are not the flash's %u", {rec[kCmWinRecPagesPerBlock], g_.pagesPerBlock});
      return false;
    }
    if (rec[kCmWinRecPlanes] != kCmWinPlanes) {
      *why = FormatText("the record's windows of %u planes are not the CM layout's", {rec[kCmWinRecPlanes]});
      return false;
    }
    if (!CodePages(code_, "CM", why) || !SystemBlocks(why) || !ParameterCopy(why) ||
        !RootCopies(param_.data() + kCmWinRootA, kRoot6TableBytes, kRoot6HalfBytes, "A", why) ||
        !RootCopies(param_.data() + kCmWinRootB, kRoot6TableBytes, kRoot6HalfBytes, "B", why) ||
        !DefectPages(SlotPage(kCmWinSlotDefect1), SlotPage(kCmWinSlotDefect2), why) || !LbPage(why)) {
      return false;
    }
    for (uint32_t k = 0; k < windows_; ++k) {
      if (!Window(k, why)) return false;
    }
    return Infor(why);
  }

 private:
  // The ParameterPage's second copy, at slot 3, is the first's.
  bool ParameterCopy(std::string* why) {
    AreaPage copy;
    if (!SystemPage(SlotPage(kCmWinSlotParameterCopy), "ParameterPage copy", &copy, why)) return false;
    if (copy.data != param_) {
      *why = FormatText("the ParameterPage's copy (page %u) differs from page 0", {SlotPage(kCmWinSlotParameterCopy)});
      return false;
    }
    return true;
  }

  bool LbPage(std::string* why) {
    AreaPage page;
    if (!SystemPage(param_[kCmWinRecLbPage], "LB page", &page, why)) return false;
    for (size_t at = kCmWinLbRepeat; at + kCmWinLbRepeat <= page.data.size(); at += kCmWinLbRepeat) {
      if (!std::equal(page.data.begin(), page.data.begin() + kCmWinLbRepeat, page.data.begin() + static_cast<std::ptrdiff_t>(at))) {
        *why = "the LB page's copies differ";
        return false;
      }
    }
    for (uint32_t k = 0; k < windows_; ++k) lbs_.push_back(GetBe16(page.data.data() + 2 * k));
    return true;
  }

  // A type-A entry of the window's parity.
  bool TypeA(const uint8_t* e, uint32_t parity, const std::string& what, uint32_t* block, std::string* why) const {
    if (e[0] & kCmWinTopBit) {
      *why = FormatText("%s: %02X %02X is not a type-A entry", {what, e[0], e[1]});
      return false;
    }
    *block = (uint32_t{e[0]} << 9) | (uint32_t{e[1]} << 1) | parity;
    return true;
  }

  bool Window(uint32_t k, std::string* why) {
    const std::string name = FormatText("window %u", {k});
    const uint8_t* a = RootEntry6(kCmWinRootA, k);
    const uint8_t* b = RootEntry6(kCmWinRootB, k);
    const uint32_t parity = k % 2;
    const uint32_t lb = lbs_[k];
    AreaPage rst;
    if (!SystemPage(param_[kRecRstPagesAt + k], name + " RST page", &rst, why)) return false;

    // A window without entries: its L1 page holds the root entries alone.
    const AreaBlock l1 = DecodeBlockAddress(a);
    if (auto bare = Read(l1.ce, l1.block, 0); bare && bare->mark == kMarkL1Page && GetBe16(bare->data.data() + kL1HdrEntriesX2) == 0xFFFF) {
      if (!ClaimSystemBlock(l1, name + " L1 block", why) || !ClaimSystemBlock(DecodeBlockAddress(b), name + " second L1 block", why)) {
        return false;
      }
      if (!std::equal(a, a + kRoot6Entry, bare->data.data() + kL1HdrRootA) ||
          !std::equal(b, b + kRoot6Entry, bare->data.data() + kL1HdrRootB)) {
        *why = name + ": the L1 header's root entries differ from the ParameterPage's";
        return false;
      }
      if (lb != 0) {
        *why = FormatText("%s: the LB page gives %u logical blocks to a window without entries", {name, lb});
        return false;
      }
      return RstEntries(rst, kCmWinRstArea, 0, name, why);
    }

    auto page = WindowL1(name, a, b, kRoot6Entry, why);
    if (!page) return false;
    const uint8_t* h = page->data.data();
    const uint32_t ce = h[kL1HdrCe];
    const uint32_t countX2 = GetBe16(h + kL1HdrEntriesX2);
    const uint32_t entries = countX2 / 2;
    if (countX2 % 2 != 0 || entries == 0 || entries > kCmWinMaxEntries) {
      *why = FormatText("%s: the header counts %u RST entries; an RST page holds 1 to %u", {name, entries, kCmWinMaxEntries});
      return false;
    }
    if (GetBe16(h + kCmWinHdrLb) != lb) {
      *why = FormatText("%s: the L1 header gives %u logical blocks, the LB page %u", {name, GetBe16(h + kCmWinHdrLb), lb});
      return false;
    }
    if (lb > entries) {
      *why = FormatText("%s: %u logical blocks above its %u RST entries", {name, lb, entries});
      return false;
    }
    if (!RstEntries(rst, kCmWinRstArea, entries, name, why)) return false;
    for (uint32_t i = 0; i < entries; ++i) {
      const std::string what = FormatText("%s RST entry %u", {name, i});
      uint32_t block = 0;
      if (!TypeA(rst.data.data() + 2 * i, parity, what, &block, why) ||
          !ClaimDataBlock(ce, block, kCmWinDefectSliceBytes, what, i < lb ? units_ : spares_, why)) {
        return false;
      }
    }
    return HeaderSpares(h, name, entries - lb, [&](const uint8_t* e, const std::string& what) {
      uint32_t block = 0;
      return TypeA(e, parity, what, &block, why) && ClaimDataBlock(ce, block, kCmWinDefectSliceBytes, what, spares_, why);
    }, why);
  }

  bool Infor(std::string* why) {
    auto page = InforPage(why);
    if (!page) return false;
    const uint64_t logical = std::accumulate(lbs_.begin(), lbs_.end(), uint64_t{0});
    if (units_.size() != logical) {
      *why = FormatText("the windows map %u logical blocks, not %u", {units_.size(), logical});
      return false;
    }
    return DecodeInforPage(page->data.data(), logical * g_.SectorsPerBlock(), &capacity_, &identity_, why);
  }

  std::string_view code_;
  uint32_t windows_ = 0;
  std::vector<uint32_t> lbs_;
};

}  // namespace
}  // namespace sorting_area

BootOutcome BootCmArea(const FlashPort& flash) {
  const NandGeometry& g = flash.geometry;
  if (flash.interleaved || !g.Valid() || g.pageSize != sorting_area::kCmPageBytes || g.pagesPerBlock > 128) return {};
  // The type-5 family's code names its own flash; both run this layout.
  const auto name = sorting_area::PeekCodeName(flash);
  const std::string_view code = name == sorting_area::kType5CmCode ? sorting_area::kType5CmCode : sorting_area::kType2CmCode;
  sorting_area::CmDecoder decoder(flash, code);
  BootOutcome out;
  std::string why;
  if (!decoder.FindSystemBlock(&out.found, &why) || !decoder.Decode(&why)) {
    out.refusal = "sorting-tool CM system area refused: " + why;
    return out;
  }
  return sorting_area::StartTables(flash, decoder.TakeMap(), decoder.Identity(), DataPathLayout{},
                                   "sorting-tool CM system area refused: ");
}

}  // namespace zql::flashsim
