// The firmware of chip codes 0xA0-0xAB and 0xB0-0xB8 (whose system area is that of 0xA0-0xAB
// without controller code blocks). Its mask ROM holds only a loader: at power-up it finds the
// boot record, and on every chip code but 0xA0 it runs the controller code from the blocks the
// record lists. A listed block counts only with the header page and the sixteen code pages the
// install leaves; without one there is nothing to run and the disk shows no medium. Then, as the
// earlier generation, it decodes the W.Tables and runs the host's data through them. On 0xA6 and
// 0xA7 the record can name a half-page mode: only the pages of its page map hold data.
#include <algorithm>
#include <string>
#include <vector>

#include "flashsim/firmware_tables.h"
#include "flashsim/table_data_path.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::flashsim {
namespace {

constexpr uint8_t kChipWithoutCode = 0xA0;
constexpr uint8_t kLastCodeChip = 0xAB;  // the 0xBx controllers take their program by download
constexpr uint8_t kFirstHalfPageChip = 0xA6;
constexpr uint8_t kLastHalfPageChip = 0xA7;

// boot record
constexpr size_t kRecWriteOptions = 15;
constexpr uint8_t kFullPageBit = 0x02;  // cleared: half-page mode
constexpr size_t kRecCodeLowBits = 24;
constexpr size_t kRecCodeBlocks = 52;  // two numbers, high byte first, shifted right
// boot page 0 of 0xA6/0xA7: the page map behind the records, and its mark
constexpr size_t kBootPageMap = 512;
constexpr size_t kPageMapEntries = 64;
constexpr size_t kBootPageMapMark = 576;
constexpr uint8_t kPageMapMark = 0x40;

// the controller code: a header page and sixteen code pages, each tagged
constexpr uint16_t kCodeTag = 0x75;
constexpr uint32_t kCodePages = 16;

// A header: a text of printable characters, its terminating zero, zeros to the end of the page.
bool IsHeader(std::span<const uint8_t> data) {
  size_t n = 0;
  while (n < data.size() && data[n] != 0) {
    if (data[n] < 0x20 || data[n] > 0x7E) return false;
    ++n;
  }
  if (n == 0 || n == data.size()) return false;
  return std::all_of(data.begin() + static_cast<std::ptrdiff_t>(n), data.end(), [](uint8_t b) { return b == 0; });
}

class Loader {
 public:
  explicit Loader(const FlashPort& flash) : f_(flash), g_(flash.geometry) {}

  bool ReadPage(uint32_t block, uint32_t page, std::vector<uint8_t>& out) {
    return ReadBlockPage(f_, f_.ces * g_.blocks, block, page, out);
  }

  // From the top of the flash down, the first block whose first page (or, where a half-page mode
  // may put it there, its second) holds a trusted boot record.
  std::optional<SystemAreaView> FindBootRecord() {
    const SystemAreaFlash sa{f_.chip, f_.ces, g_, false};
    const bool secondPage = f_.chip >= kFirstHalfPageChip && f_.chip <= kLastHalfPageChip;
    std::vector<uint8_t> page;
    for (uint32_t b = f_.ces * g_.blocks; b-- > 0;) {
      for (uint32_t p = 0; p <= (secondPage ? 1u : 0u); ++p) {
        if (!ReadPage(b, p, page)) continue;
        auto record = ReadBootRecord(page, sa);
        if (!record) continue;
        const uint64_t sectors = uint64_t{GetBe32(record->data() + 8)} + 1;
        if (sectors > uint64_t{f_.ces} * g_.blocks * g_.SectorsPerBlock()) continue;
        bootPage_ = page;
        firstPage_ = p;
        return SystemAreaView{b, static_cast<uint32_t>(sectors), *record};
      }
    }
    return std::nullopt;
  }

  // The layout the record names; false with `why` when it cannot hold.
  bool Layout(const SystemAreaView& view, TableLayout& layout, std::string* why) {
    layout.checkFlashType = false;
    const bool halfChip = f_.chip >= kFirstHalfPageChip && f_.chip <= kLastHalfPageChip;
    half_ = halfChip && (view.record[kRecWriteOptions] & kFullPageBit) == 0;
    if (half_) {
      if (bootPage_[kBootPageMapMark] != kPageMapMark) {
        *why = "the boot record names a half-page mode but its page carries no page map";
        return false;
      }
      for (size_t i = 0; i < kPageMapEntries; ++i) {
        const uint32_t p = bootPage_[kBootPageMap + i];
        if (p >= g_.pagesPerBlock || (!layout.dataPages.empty() && p <= layout.dataPages.back())) {
          *why = FormatText("the half-page map's entry %u (page %u) is out of order", {i, p});
          return false;
        }
        layout.dataPages.push_back(p);
      }
      if (layout.dataPages.front() != firstPage_) {
        *why = "the boot page does not lie on the page map's first page";
        return false;
      }
      layout.systemPage = layout.dataPages.front();
      layout.winInfoPage = layout.dataPages.front();
      // a map of every second page puts the code pages on its stride; the map of page pairs does not
      everySecond_ = layout.dataPages[1] == layout.dataPages[0] + 2;
    } else if (firstPage_ != 0) {
      *why = "a boot page on page 1 without a half-page mode";
      return false;
    }
    return true;
  }

  // The controller code blocks the record lists; the ones that hold an installed code.
  std::vector<uint32_t> CodeBlocks(const SystemAreaView& view, std::vector<uint32_t>& listed, std::string* detail) {
    const uint8_t* r = view.record.data();
    const unsigned shift = g_.pagesPerBlock == 128 ? 1 : 2;
    uint32_t low = 0;
    if (f_.chip >= kFirstHalfPageChip) low = g_.pagesPerBlock > 64 ? (r[kRecCodeLowBits] >> 5) & 1 : (r[kRecCodeLowBits] >> 4) & 3;
    std::vector<uint32_t> valid;
    for (size_t i = 0; i < 2; ++i) {
      const uint32_t v = GetBe16(r + kRecCodeBlocks + 2 * i);
      const uint32_t block = (v << shift) | low;
      if (block >= g_.blocks) continue;  // CE 0 only; 0xFFFF: none
      listed.push_back(block);
      std::string why;
      if (HoldsCode(block, &why)) {
        valid.push_back(block);
      } else if (detail) {
        *detail += FormatText("%sblock %u: %s", {detail->empty() ? "" : "; ", block, why});
      }
    }
    return valid;
  }

 private:
  bool HoldsCode(uint32_t block, std::string* why) {
    const uint32_t d0 = half_ ? firstPage_ : 0;
    std::vector<uint8_t> page;
    if (!ReadPage(block, d0, page) || !HasSystemPageTag(page.data() + g_.pageSize, kCodeTag) ||
        !IsHeader(std::span<const uint8_t>(page).first(kSystemPageData))) {
      *why = "no code header";
      return false;
    }
    const bool many = g_.pagesPerBlock > 64;
    const uint32_t d = everySecond_ ? firstPage_ : (many ? 3 : 1);
    const uint32_t s = many ? 4 : 2;
    for (uint32_t k = 0; k < kCodePages; ++k) {
      const uint32_t p = d + s * (kCodePages + k);
      if (!ReadPage(block, p, page) || !HasSystemPageTag(page.data() + g_.pageSize, kCodeTag)) {
        *why = FormatText("code page %u (page %u) missing", {k, p});
        return false;
      }
    }
    return true;
  }

  const FlashPort& f_;
  const NandGeometry& g_;
  std::vector<uint8_t> bootPage_;
  uint32_t firstPage_ = 0;
  bool half_ = false;
  bool everySecond_ = false;
};

}  // namespace

void PowerUpRamA(std::span<uint8_t>, const FlashPort&) {}

BootOutcome BootA(const FlashPort& flash) {
  const NandGeometry& g = flash.geometry;
  if (flash.interleaved || !g.Valid() || g.pageSize < kSystemPageData) return {};
  Loader loader(flash);
  auto view = loader.FindBootRecord();
  if (!view) return {};
  TableLayout layout;
  std::string why;
  auto refuse = [&](const std::string& text) {
    BootOutcome out;
    out.found = true;
    out.refusal = FormatText("system area at block %u refused: %s", {view->bootBlock, text});
    return out;
  };
  if (!loader.Layout(*view, layout, &why)) return refuse(why);
  if (flash.chip > kChipWithoutCode && flash.chip <= kLastCodeChip) {
    std::vector<uint32_t> listed;
    std::string detail;
    const std::vector<uint32_t> code = loader.CodeBlocks(*view, listed, &detail);
    if (code.empty()) {
      return refuse(listed.empty() ? std::string("the boot record lists no controller code block")
                                   : "no controller code to run (" + detail + ")");
    }
    layout.systemBlocks = listed;
    if (flash.note) flash.note(FormatText("firmware: controller code from block %u", {code.front()}));
  }
  return BootFromTables(flash, *view, layout);
}

}  // namespace zql::flashsim
