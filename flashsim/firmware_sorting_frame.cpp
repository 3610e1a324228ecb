// The readers every sorting layout's decoder shares (firmware_sorting_frame.h).
#include "flashsim/firmware_sorting_frame.h"

#include <algorithm>

#include "flashsim/firmware_sorting.h"
#include "flashsim/stand_in_code.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::flashsim::sorting_area {

// Checks the system area a sorting tool wrote to flash and collects it into the block map the
// running firmware starts from. FindSystemBlock comes first: it sets system_ and param_, from
// which the later readers take their page numbers, root entries and block addresses. DefectPages
// has to run before data blocks are claimed, because claiming consults the defect bits. Claims go
// through one ledger, while data and pool blocks gather in vectors that TakeMap finally hands
// over. A failed check stops decoding with false or nullopt, usually with the reason in why.
AreaBlock DecodeBlockAddress(const uint8_t* a) {
  // Bytes 81 01 02 give CE 1 and block 512 + 4 + 1 = 517.
  return {static_cast<uint32_t>(a[0] & 0x7F), (uint32_t{a[1]} << 9) | (uint32_t{a[2]} << 1) | (a[0] >> 7)};
}

const uint8_t* HeaderSpareEntry(const uint8_t* header, size_t s) {
  // Entries 0 to 8 lie at s * 8. Entry 9 is off that stride, at byte 183 instead of 72.
  return header + (s < kL1HdrSpareEntries ? s * kL1HdrSpareStride : kL1HdrExtraSpare);
}

// The flash port is kept by reference, so it must outlive the reader. A plane count of 0 becomes
// 1, since ClaimSystemBlock divides by it.
AreaReader::AreaReader(const FlashPort& flash, uint32_t planes)
    : f_(flash), g_(flash.geometry), planes_(std::max<uint32_t>(planes, 1)), ledger_(flash, NormalBlocks(flash)) {}

std::optional<AreaPage> AreaReader::Read(uint32_t ce, uint32_t block, uint32_t page) const {
  // The block is compared with the CE's size before the subtraction, which would otherwise wrap
  // around and let an outside block through.
  if (ce >= f_.ces || page >= g_.pagesPerBlock || block >= g_.blocks || planes_ > g_.blocks - block) return std::nullopt;
  AreaPage out;
  out.data.reserve(size_t{g_.pageSize} * planes_);
  std::vector<uint8_t> raw(g_.PageStride());
  for (uint32_t p = 0; p < planes_; ++p) {
    // One plane that does not read fails the whole page, so callers never get half of a two-plane
    // page.
    if (f_.chipAt(ce).ReadPage((block + p) * g_.pagesPerBlock + page, raw, true) != NandStatus::Ok) return std::nullopt;
    out.data.insert(out.data.end(), raw.begin(), raw.begin() + g_.pageSize);
    // The mark comes from the first plane alone; the partner's spare is not looked at.
    if (p == 0) out.mark = raw[g_.pageSize];
  }
  return out;
}

bool AreaReader::FindSystemBlock(const SystemSearch& search, bool* found, std::string* why) {
  std::optional<uint32_t> primary, backup, marked;
  std::vector<uint8_t> backupParam;
  for (uint32_t start : kGroupStarts) {
    // With the inclusive span the group at 128 covers blocks 128 to 192, without it 128 to 191.
    const uint32_t end = start + kGroupSpan + (search.spanInclusive ? 1 : 0);
    for (uint32_t b = start; b < end && b < g_.blocks; b += search.step) {
      auto page = Read(0, b, 0);
      if (!page || page->mark != kMarkSystemPage) continue;
      // Noted before the record is checked, so that a system page without a valid record can still
      // be reported below.
      if (!marked) marked = b;
      const uint8_t* rec = page->data.data();
      // A record counts only if it starts with the signature and its 64 bytes are repeated
      // directly behind it.
      if (!std::equal(kRecordSignature.begin(), kRecordSignature.end(), rec) ||
          !std::equal(rec, rec + kRecordBytes, rec + kRecordBytes)) {
        continue;
      }
      // The record names blocks by their first page at 128 pages a block: block 3 on CE 0 is
      // 0x180.
      const uint32_t base = b << 7;
      const bool namesItself = GetBe32(rec + kRecPrimaryAt) == base;
      const bool isBackup = GetBe32(rec + kRecBackupAt) == base;
      if (search.backupNamesPrimary) {
        // Both copies name the primary: the block that is the primary it names is the primary;
        // one whose named primary does not hold it is the backup.
        if (namesItself) {
          // The first match in search order wins; later ones are ignored.
          if (!primary) primary = b, param_ = page->data;
        } else if (isBackup && !backup) {
          // Kept apart from param_, so a backup met after the primary cannot replace the primary's
          // page.
          backup = b, backupParam = page->data;
        }
      } else if (namesItself) {
        // Here both copies name their own block as primary, and the backup is told by naming
        // itself in the backup field too.
        if (!isBackup) {
          if (!primary) primary = b, param_ = page->data;
        } else if (!backup) {
          backup = b, backupParam = page->data;
        }
      }
    }
  }
  if (!primary && !backup) {
    // With reportMarked, found can be true although the search fails: an area is there but cannot
    // be booted.
    if (search.reportMarked) {
      *found = marked.has_value();
      if (marked) *why = FormatText("no system block: block %u carries a system page but no flash-parameter record", {*marked});
    } else {
      *found = false;
      *why = "no system block";
    }
    return false;
  }
  *found = true;
  if (primary) {
    system_ = *primary;
  } else {
    system_ = *backup;
    // The later readers take everything from param_, so it has to match the block system_ now
    // names.
    param_ = std::move(backupParam);
    if (f_.note) f_.note(FormatText("firmware: no primary system block; booting from the backup at block %u", {system_}));
  }
  return true;
}

bool AreaReader::SystemPage(uint32_t page, const std::string& what, AreaPage* out, std::string* why) {
  auto p = Read(0, system_, page);
  if (!p || p->mark != kMarkSystemPage) {
    *why = FormatText("%s (page %u of system block %u) missing", {what, page, system_});
    return false;
  }
  // A null out only tests that the page is there and marked.
  if (out) *out = std::move(*p);
  return true;
}

bool AreaReader::CodePages(std::string_view code, std::string_view layout, std::string* why) {
  const uint8_t* rec = param_.data();
  AreaPage first;
  // Pages 2 and 3 are only checked for presence; the controller code is read from page 1.
  if (!SystemPage(rec[kRecCode1At], "code page 1", &first, why) || !SystemPage(rec[kRecCode2At], "code page 2", nullptr, why) ||
      !SystemPage(rec[kRecCode3At], "code page 3", nullptr, why)) {
    return false;
  }
  const auto tag = ReadStandInTag(first.data);
  const bool mpCode = tag && tag->program == StandInProgram::MpCode;
  // A caller that names its layout gets one refusal for a missing or different code. The two
  // checks below tell these cases apart for an empty layout name.
  if (!layout.empty() && (!mpCode || tag->codeName != code)) {
    *why = FormatText("code page 1 holds no %s controller code", {layout});
    return false;
  }
  if (!mpCode) {
    *why = "code page 1 holds no controller code this controller knows";
    return false;
  }
  if (tag->codeName != code) {
    *why = FormatText("controller code %s: its layout is not known to this firmware", {tag->codeName});
    return false;
  }
  if (f_.note) f_.note(FormatText("firmware: controller code %s from system block %u", {tag->codeName, system_}));
  return true;
}

bool AreaReader::ClaimSystemBlock(const AreaBlock& at, const std::string& what, std::string* why) {
  // The block must start a plane group: with two planes, block 7 is refused and block 6 accepted.
  if (at.ce >= f_.ces || at.block >= g_.blocks || at.block % planes_ != 0 || planes_ > g_.blocks - at.block) {
    *why = FormatText("%s: CE %u block %u lies outside the flash's CEs and blocks", {what, at.ce, at.block});
    return false;
  }
  for (uint32_t p = 0; p < planes_; ++p) {
    if (!ledger_.ClaimSystem(Global(at.ce, at.block + p), what, why, true)) return false;
  }
  return true;
}

bool AreaReader::SystemBlocks(std::string* why) {
  for (size_t at : {kRecPrimaryAt, kRecBackupAt}) {
    const uint32_t base = GetBe32(param_.data() + at);
    // This test precedes the alignment check, which the all-ones value would fail.
    if (base == kBaseNotAllocated) continue;
    if ((base & 0x7F) != 0) {
      *why = FormatText("system block base %08X is not a block's first page", {base});
      return false;
    }
    // The base holds the CE in its top byte, then 17 bits of block and 7 of page: 02000180 is
    // block 3 of CE 2.
    if (!ClaimSystemBlock({base >> 24, (base >> 7) & 0x1FFFF}, "system block", why)) return false;
  }
  return true;
}

bool AreaReader::RootCopies(const uint8_t* table, size_t bytes, size_t part, const char* name, std::string* why) const {
  // Each part is compared only within itself, since the parts hold different windows. A 512-byte
  // part has eight copies, seven of them checked against the first.
  for (size_t from = 0; from + part <= bytes; from += part) {
    const uint8_t* first = table + from;
    for (size_t copy = 1; copy < part / kRootCopyBytes; ++copy) {
      if (!std::equal(first, first + kRootCopyBytes, first + copy * kRootCopyBytes)) {
        *why = FormatText("root table %s: its copies differ", {name});
        return false;
      }
    }
  }
  return true;
}

const uint8_t* AreaReader::RootEntry6(size_t table, uint32_t k) const {
  // Window 10 is found at 512 + 2 * 6 = 524 bytes into the table, always in the first copy of its
  // half.
  return param_.data() + table + (k / kRoot6PerBlock) * kRoot6HalfBytes + (k % kRoot6PerBlock) * kRoot6Entry;
}

bool AreaReader::DefectPages(uint32_t first, uint32_t second, std::string* why) {
  AreaPage one, two;
  // Both pages are read before defects_ changes, so a failure leaves the earlier bits in place.
  if (!SystemPage(first, "defect page 1", &one, why) || !SystemPage(second, "defect page 2", &two, why)) return false;
  defects_ = std::move(one.data);
  defects_.insert(defects_.end(), two.data.begin(), two.data.end());
  return true;
}

bool AreaReader::MarkedBad(uint32_t ce, uint32_t block, size_t sliceBytes) const {
  // The two pages form one bit array, lowest bit first. With 1024-byte slices, block 10 of CE 1 is
  // bit 8202, which is bit 2 of byte 1025.
  const size_t bit = ce * sliceBytes * 8 + block;
  // A block past the end of the table counts as good, and so does any block while no defect pages
  // are loaded.
  if (bit / 8 >= defects_.size()) return false;
  return ((defects_[bit / 8] >> (bit % 8)) & 1) == 0;
}

bool AreaReader::ClaimDataBlock(uint32_t ce, uint32_t block, size_t sliceBytes, const std::string& what,
                                std::vector<Unit>& into, std::string* why) {
  // Checked before the defect lookup, where too large a block number could land in another CE's
  // slice.
  if (block >= g_.blocks) {
    *why = FormatText("%s: block %u lies outside CE %u (%u blocks)", {what, block, ce, g_.blocks});
    return false;
  }
  if (MarkedBad(ce, block, sliceBytes)) {
    *why = FormatText("%s: block %u of CE %u is bad in the defect table", {what, block, ce});
    return false;
  }
  Unit u;
  u.a = Global(ce, block);
  if (!ledger_.ClaimData(u, false, what, why)) return false;
  // The position in the vector is the logical block number when the caller passes units_, so the
  // order of claims matters.
  into.push_back(u);
  return true;
}

bool AreaReader::RstEntries(const AreaPage& rst, size_t areaBytes, uint32_t entries, const std::string& name,
                            std::string* why) const {
  // Clipped to the page and rounded down to an even size, so the two-byte reads below stay inside
  // the data.
  const size_t area = std::min(areaBytes, rst.data.size()) & ~size_t{1};
  uint32_t held = 0;
  while (2 * size_t{held} < area && GetBe16(rst.data.data() + 2 * held) != 0xFFFF) ++held;
  const auto from = rst.data.begin() + static_cast<std::ptrdiff_t>(2 * size_t{held});
  // Counting stops at the first FF FF, so this catches entries written after a gap. A completely
  // full area leaves nothing to check and passes.
  const bool tail = std::all_of(from, rst.data.begin() + static_cast<std::ptrdiff_t>(area), [](uint8_t x) { return x == 0xFF; });
  if (held != entries || !tail) {
    *why = FormatText("%s: the header counts %u RST entries, the RST page holds %u", {name, entries, held});
    return false;
  }
  return true;
}

bool AreaReader::HeaderSpares(const uint8_t* header, const std::string& name, uint32_t rstSpares,
                              const std::function<bool(const uint8_t* entry, const std::string& what)>& claim,
                              std::string* why) const {
  uint32_t present = 0;
  // The bound is inclusive to reach entry 9, the one outside the stride.
  for (size_t s = 0; s <= kL1HdrSpareEntries; ++s) {
    const uint8_t* e = HeaderSpareEntry(header, s);
    if (GetBe16(e) == 0xFFFF) continue;
    // The callback supplies the reason in why, as nothing is written here when it refuses.
    if (!claim(e, FormatText("%s spare entry %u", {name, s}))) return false;
    ++present;
  }
  const uint32_t pool = present + rstSpares;
  // Three header entries and four RST spares make a pool of 7: a count of 8 is refused, a smaller
  // one accepted.
  if (GetBe16(header + kL1HdrSpareCount) > pool) {
    *why = FormatText("%s: the header counts %u spare blocks, its pool holds %u", {name, GetBe16(header + kL1HdrSpareCount), pool});
    return false;
  }
  return true;
}

std::optional<AreaPage> AreaReader::WindowL1(const std::string& name, const uint8_t* a, const uint8_t* b, size_t entryBytes,
                                             std::string* why) {
  const AreaBlock l1 = DecodeBlockAddress(a);
  // Both blocks are claimed, though only the first one's page is read, so neither can also be
  // given out as a data block.
  if (!ClaimSystemBlock(l1, name + " L1 block", why) || !ClaimSystemBlock(DecodeBlockAddress(b), name + " second L1 block", why)) {
    return std::nullopt;
  }
  auto page = Read(l1.ce, l1.block, 0);
  if (!page || page->mark != kMarkL1Page) {
    *why = FormatText("%s: no L1 page at CE %u block %u", {name, l1.ce, l1.block});
    return std::nullopt;
  }
  const uint8_t* h = page->data.data();
  // The type-2 decoder takes the CE of the window's data blocks from this byte, so a mismatch
  // would map the window onto the wrong CE.
  if (h[kL1HdrCe] != l1.ce) {
    *why = FormatText("%s: the L1 header names CE %u, its block lies on CE %u", {name, h[kL1HdrCe], l1.ce});
    return std::nullopt;
  }
  // Ties the page to this window: an L1 page belonging to other root entries is refused.
  if (!std::equal(a, a + entryBytes, h + kL1HdrRootA) || !std::equal(b, b + entryBytes, h + kL1HdrRootB)) {
    *why = name + ": the L1 header's root entries differ from the ParameterPage's";
    return std::nullopt;
  }
  if (!std::equal(kRecordSignature.begin(), kRecordSignature.end(), h + kL1Record)) {
    *why = name + ": the L1 page carries no flash-parameter record";
    return std::nullopt;
  }
  return page;
}

// The vectors are moved out, so this is called once, after the windows and the capacity have been
// decoded.
SystemMap AreaReader::TakeMap() {
  SystemMap map;
  map.capacity = capacity_;
  map.tables = std::move(units_);
  map.spares = std::move(spares_);
  return map;
}

std::optional<AreaPage> AreaReader::InforPage(std::string* why) {
  const AreaBlock at = DecodeBlockAddress(param_.data() + kRecInforAt);
  // Claimed before the page is read, which keeps the block from being handed out again.
  if (!ClaimSystemBlock(at, "InforPage block", why)) return std::nullopt;
  auto page = Read(at.ce, at.block, 0);
  if (!page || page->mark != kMarkInforPage) {
    *why = FormatText("no InforPage at CE %u block %u", {at.ce, at.block});
    return std::nullopt;
  }
  return page;
}

BootOutcome StartTables(const FlashPort& flash, SystemMap map, FirmwareIdentity identity, DataPathLayout layout,
                        const std::string& refusalPrefix) {
  BootOutcome out;
  // Set before the tables are built, so a refusal still reports that a system area was found.
  out.found = true;
  std::string why;
  auto tables = MakeTableFirmware(flash, std::move(map), SortingRecords(), std::move(layout), &why);
  if (!tables) {
    out.refusal = refusalPrefix + why;
    return out;
  }
  // The identity is wrapped around the finished table firmware, which itself is built without it.
  out.firmware = WithIdentity(std::move(tables), std::move(identity));
  return out;
}

}  // namespace zql::flashsim::sorting_area
