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
constexpr size_t kRecBlocksPerWindowHalf = 21;
constexpr size_t kRecPlanesHalf = 24;
constexpr size_t kRecPagesPerBlock = 25;
constexpr uint32_t kMaxWindows = 16;
constexpr uint32_t kUnitBlocks = 4;

// ParameterPage
constexpr size_t kRootA = 3072;
constexpr size_t kRootB = 4096;
constexpr size_t kDefectSlot1 = 30;
constexpr size_t kDefectSlot2 = 31;
constexpr size_t kDefectSliceBytes = 2048;

// L1 page: its type-B table of two pairs an entry
constexpr size_t kL1TypeB = 3072;
constexpr size_t kTypeBTableBytes = 1024;
constexpr size_t kTypeBEntry = 6;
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

class SortingAreaDecoder : public AreaReader {
 public:
  explicit SortingAreaDecoder(const FlashPort& flash) : AreaReader(flash, kHostPage / flash.geometry.pageSize) {}

  bool FindSystemBlock(bool* found, std::string* why) {
    SystemSearch search;
    search.step = 2;
    search.spanInclusive = false;
    search.reportMarked = true;
    return AreaReader::FindSystemBlock(search, found, why);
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
    if (!CodePages(kFourKTwoPlaneCode, "", why) || !SystemBlocks(why) ||
        !RootCopies(param_.data() + kRootA, kRoot6TableBytes, kRoot6HalfBytes, "A", why) ||
        !RootCopies(param_.data() + kRootB, kRoot6TableBytes, kRoot6HalfBytes, "B", why) ||
        !DefectPages(SlotPage(kDefectSlot1), SlotPage(kDefectSlot2), why)) {
      return false;
    }
    for (uint32_t k = 0; k < windows_; ++k) {
      if (!Window(k, why)) return false;
    }
    return Infor(why);
  }


 private:
  // A unit of four blocks on `ce`, claimed for data.
  bool ClaimUnit(uint32_t ce, const std::array<uint32_t, 4>& blocks, const std::string& what, std::vector<Unit>& into,
                 std::string* why) {
    for (uint32_t b : blocks) {
      if (b >= g_.blocks) {
        *why = FormatText("%s: block %u lies outside CE %u (%u blocks)", {what, b, ce, g_.blocks});
        return false;
      }
      if (MarkedBad(ce, b, kDefectSliceBytes)) {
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
    const uint8_t* a = RootEntry6(kRootA, k);
    const uint8_t* b = RootEntry6(kRootB, k);
    auto page = WindowL1(name, a, b, kRoot6Entry, why);
    if (!page) return false;
    const uint8_t* h = page->data.data();
    const uint32_t ce = h[kL1HdrCe];
    const uint32_t entries = GetBe16(h + kL1HdrEntriesX2) / 2u;
    if (GetBe16(h + kL1HdrEntriesX2) % 2 != 0 || entries < dataBlocks_ || entries > kMaxEntries) {
      *why = FormatText("%s: the header counts %u RST entries for %u data blocks", {name, entries, dataBlocks_});
      return false;
    }
    AreaPage rst;
    if (!SystemPage(param_[kRecRstPagesAt + k], name + " RST page", &rst, why) ||
        !RstEntries(rst, kHostPage / 2, entries, name, why)) {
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
      if (!ClaimUnit(ce, blocks, what, i < dataBlocks_ ? units_ : spares_, why)) return false;
    }
    // The spare-block entries: runs of four.
    return HeaderSpares(h, name, entries - dataBlocks_, [&](const uint8_t* e, const std::string& what) {
      if (e[0] & kTopBit) {
        *why = what + ": not a run of four blocks";
        return false;
      }
      const uint32_t d = (uint32_t{e[0]} << 9) | (uint32_t{e[1]} << 1);
      return ClaimUnit(ce, {d, d + 1, d + 2, d + 3}, what, spares_, why);
    }, why);
  }

  bool Infor(std::string* why) {
    auto page = InforPage(why);
    if (!page) return false;
    if (units_.size() != size_t{windows_} * dataBlocks_) {
      *why = FormatText("the windows map %u logical blocks, not %u", {units_.size(), size_t{windows_} * dataBlocks_});
      return false;
    }
    const uint64_t held = uint64_t{windows_} * dataBlocks_ * kUnitBlocks * g_.SectorsPerBlock();
    return DecodeInforPage(page->data.data(), held, &capacity_, &identity_, why);
  }

  uint32_t windows_ = 0;
  uint32_t dataBlocks_ = 0;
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
      const uint32_t codePage = raw[kRecCode1At];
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
  if (codeName == sorting_area::kType2CmCode || codeName == sorting_area::kType5CmCode) return BootCmArea(flash);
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
  DataPathLayout layout;
  layout.planes = true;
  return sorting_area::StartTables(flash, decoder.TakeMap(), decoder.Identity(), std::move(layout),
                                   "sorting-tool system area refused: ");
}

BootOutcome BootB(const FlashPort& flash) {
  BootOutcome mp = BootA(flash);
  if (mp.found) return mp;
  return BootSortingArea(flash);
}

}  // namespace zql::flashsim
