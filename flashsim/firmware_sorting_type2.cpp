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
constexpr size_t kT2RecBlocksPerWindow = 21;  // whole, not halved
constexpr size_t kT2RecPlanes = 24;
constexpr size_t kT2RecPagesPerBlock = 25;
constexpr uint32_t kT2MaxWindows = 16;
constexpr uint32_t kT2Planes = 2;

// ParameterPage
constexpr size_t kT2RootA = 3072;
constexpr size_t kT2RootB = 4096;
constexpr size_t kT2DefectSlot1 = 30;
constexpr size_t kT2DefectSlot2 = 31;
constexpr size_t kT2DefectSliceBytes = 1024;

// L1 page: its type-B table of one pair an entry
constexpr size_t kT2L1TypeBArea = 3072;  // type-B offsets count from here
constexpr uint32_t kT2TypeBFirst = 640;  // the table itself: offsets 640 to 1023
constexpr uint32_t kT2TypeBEnd = 1024;
constexpr uint32_t kT2TypeBPair = 3;
constexpr uint32_t kT2MaxEntries = 1024;
constexpr uint8_t kT2TypeBBase = 0xB4;
constexpr uint8_t kT2TopBit = 0x80;

class Type2Decoder : public AreaReader {
 public:
  explicit Type2Decoder(const FlashPort& flash) : AreaReader(flash, 1) {}

  bool FindSystemBlock(bool* found, std::string* why) {
    SystemSearch search;
    search.backupNamesPrimary = true;
    return AreaReader::FindSystemBlock(search, found, why);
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
    if (!CodePages(kType2Code, "type-2", why) || !SystemBlocks(why) ||
        !RootCopies(param_.data() + kT2RootA, kRoot6TableBytes, kRoot6HalfBytes, "A", why) ||
        !RootCopies(param_.data() + kT2RootB, kRoot6TableBytes, kRoot6HalfBytes, "B", why) ||
        !DefectPages(SlotPage(kT2DefectSlot1), SlotPage(kT2DefectSlot2), why)) {
      return false;
    }
    for (uint32_t k = 0; k < windows_; ++k) {
      if (!Window(k, why)) return false;
    }
    return Infor(why);
  }


 private:
  // The two blocks of a run or a type-B pair on `ce`, each a unit of its own.
  bool ClaimRun(uint32_t ce, std::array<uint32_t, 2> blocks, const std::string& what, std::vector<Unit>& into,
                std::string* why) {
    for (uint32_t b : blocks) {
      if (!ClaimDataBlock(ce, b, kT2DefectSliceBytes, what, into, why)) return false;
    }
    return true;
  }

  bool Window(uint32_t k, std::string* why) {
    const std::string name = FormatText("window %u", {k});
    const uint8_t* a = RootEntry6(kT2RootA, k);
    const uint8_t* b = RootEntry6(kT2RootB, k);
    auto page = WindowL1(name, a, b, kRoot6Entry, why);
    if (!page) return false;
    const uint8_t* h = page->data.data();
    const uint32_t ce = h[kL1HdrCe];
    const uint32_t entries = GetBe16(h + kL1HdrEntriesX2) / 2u;
    if (GetBe16(h + kL1HdrEntriesX2) % 2 != 0 || entries < runs_ || entries > kT2MaxEntries) {
      *why = FormatText("%s: the header counts %u RST entries for %u data runs", {name, entries, runs_});
      return false;
    }
    AreaPage rst;
    if (!SystemPage(param_[kRecRstPagesAt + k], name + " RST page", &rst, why) ||
        !RstEntries(rst, kT2PageBytes / 2, entries, name, why)) {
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
    return HeaderSpares(h, name, entries - runs_, [&](const uint8_t* e, const std::string& what) {
      if (e[0] & kT2TopBit) {
        *why = what + ": not a run of two blocks";
        return false;
      }
      const uint32_t d = (uint32_t{e[0]} << 9) | (uint32_t{e[1]} << 1);
      return ClaimRun(ce, {d, d + 1}, what, spares_, why);
    }, why);
  }

  bool Infor(std::string* why) {
    auto page = InforPage(why);
    if (!page) return false;
    const uint64_t expected = uint64_t{windows_} * runs_ * kT2Planes;
    if (units_.size() != expected) {
      *why = FormatText("the windows map %u logical blocks, not %u", {units_.size(), expected});
      return false;
    }
    const uint64_t held = expected * g_.SectorsPerBlock();
    return DecodeInforPage(page->data.data(), held, &capacity_, &identity_, why);
  }

  uint32_t windows_ = 0;
  uint32_t runs_ = 0;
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
  return sorting_area::StartTables(flash, decoder.TakeMap(), decoder.Identity(), DataPathLayout{},
                                   "sorting-tool type-2 system area refused: ");
}

}  // namespace zql::flashsim
