// The host's data path of the W.Table firmwares, and the bookkeeping their decoders share.
#include "flashsim/table_data_path.h"

#include <algorithm>
#include <map>
#include <set>

#include "flashsim/page_pair.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::flashsim {

uint32_t NormalBlocks(const FlashPort& f) { return f.ces * f.geometry.blocks; }
uint32_t AllBlocks(const FlashPort& f) { return f.ces * (f.geometry.blocks + f.extendedPerCe); }

ChipBlock At(const FlashPort& f, uint32_t block) {
  if (block < NormalBlocks(f) || f.extendedPerCe == 0) return {block / f.geometry.blocks, block % f.geometry.blocks};
  const uint32_t e = block - NormalBlocks(f);
  return {e / f.extendedPerCe, f.geometry.blocks + e % f.extendedPerCe};
}

bool AllErased(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

bool ReadBlockPage(const FlashPort& f, uint32_t total, uint32_t block, uint32_t page, std::vector<uint8_t>& out) {
  const NandGeometry& g = f.geometry;
  out.assign(g.PageStride(), 0xFF);
  if (block >= total || page >= g.pagesPerBlock) return false;
  const ChipBlock at = At(f, block);
  return f.chipAt(at.ce).ReadPage(at.block * g.pagesPerBlock + page, out, true) == NandStatus::Ok;
}

bool BlockLedger::InRange(uint32_t block, const std::string& what, std::string* why) const {
  if (block < total_) return true;
  *why = FormatText("%s: block %u lies beyond the flash (%u blocks on %u CEs)", {what, block, total_, f_.ces});
  return false;
}

bool BlockLedger::FactoryBad(uint32_t block) const {
  const ChipBlock at = At(f_, block);
  return f_.chipAt(at.ce).IsFactoryBad(at.block);
}

bool BlockLedger::ClaimSystem(uint32_t block, const std::string& what, std::string* why, bool refuseBad) {
  if (!InRange(block, what, why)) return false;
  if (used_.count(block)) {
    *why = FormatText("%s: block %u is in use for another purpose", {what, block});
    return false;
  }
  if (refuseBad && FactoryBad(block)) {
    *why = FormatText("%s: block %u is marked bad by the flash maker", {what, block});
    return false;
  }
  system_.insert(block);
  return true;
}

bool BlockLedger::ClaimData(const Unit& u, bool pairs, const std::string& what, std::string* why) {
  const std::array<uint32_t, 4> blocks = u.Blocks();
  for (size_t i = 0; i < blocks.size(); ++i) {
    const uint32_t block = blocks[i];
    // a pair names both of its lanes
    if (block == kNoBlock && !(pairs && i < 2)) continue;
    if (!InRange(block, what, why)) return false;
    if (system_.count(block) || used_.count(block)) {
      *why = FormatText("%s: block %u is in use twice", {what, block});
      return false;
    }
    if (FactoryBad(block)) {
      *why = FormatText("%s: block %u is marked bad by the flash maker", {what, block});
      return false;
    }
    used_.insert(block);
  }
  return true;
}

namespace {

// The flash types of these controllers, by geometry of a CE; every one has 2 KB pages.
struct FlashType {
  uint8_t type;
  uint32_t blocks;
  uint32_t pagesPerBlock;
};
constexpr FlashType kFlashTypes[] = {
    {6, 1024, 64}, {7, 2048, 64}, {8, 4096, 64}, {12, 8192, 64},
    {10, 512, 128}, {11, 1024, 128}, {9, 2048, 128}, {13, 4096, 128}, {15, 8192, 128},
};
constexpr uint32_t kFlashTypePageSize = 2048;
constexpr uint8_t kUnknownFlashType = 0;

// where in the RAM window
constexpr uint32_t kRamModeByte = 400;     // the flash type (the firmware's choice of the byte's use)
constexpr uint32_t kRamCeCountByte = 401;  // CEs - 1 (CE slots on the twins)
constexpr uint32_t kRamFlashType = 402;

}  // namespace

uint8_t FlashTypeOf(const NandGeometry& g) {
  if (g.pageSize != kFlashTypePageSize) return kUnknownFlashType;
  for (const FlashType& t : kFlashTypes) {
    if (t.blocks == g.blocks && t.pagesPerBlock == g.pagesPerBlock) return t.type;
  }
  return kUnknownFlashType;
}

void PutFlashParams(std::span<uint8_t> ram, uint32_t window, const FlashPort& flash) {
  if (ram.size() < window + kRamFlashType + 1) return;
  const uint8_t type = FlashTypeOf(flash.geometry);
  ram[window + kRamModeByte] = type;
  ram[window + kRamCeCountByte] = static_cast<uint8_t>(flash.ces - 1);
  ram[window + kRamFlashType] = type;
}

bool TakeTableBlocks(const uint8_t* infoPage, uint32_t tables, std::vector<uint32_t>& blocks, std::string* why) {
  for (uint32_t t = 0; t < tables; ++t) {
    blocks.push_back(GetBe16(infoPage + 2 * t));
    if (blocks.back() == kNoBlock16) {
      *why = FormatText("the information page lists %u W.Table(s), the boot record counts %u", {t, tables});
      return false;
    }
  }
  return true;
}

bool TakeTableEntries(const uint8_t* page, uint32_t table, uint32_t count, std::vector<uint32_t>& entries,
                      std::string* why) {
  for (uint32_t i = 0; i < kTableEntries; ++i) {
    const uint16_t e = GetBe16(page + 2 * i);
    if (i < count && e == kNoBlock16) {
      *why = FormatText("W.Table %u leaves entry %u unmapped within its %u entries", {table, i, count});
      return false;
    }
    if (i >= count && e != kNoBlock16) {
      *why = FormatText("W.Table %u maps entry %u beyond the %u entries the boot record counts", {table, i, count});
      return false;
    }
    if (i < count) entries.push_back(e);
  }
  return true;
}

namespace {

constexpr uint32_t kPlaneLanes = 4;

// A unit's pages hold the host's sectors of one logical block in order; the record on each page
// names the placement, so that after a re-plug the firmware finds a logical block it moved to a
// spare unit: the newest generation wins, the W.Table stands for a logical block no record claims.
class TableFirmware final : public Firmware {
 public:
  TableFirmware(const FlashPort& flash, SystemMap map, const PageRecordCodec& records, DataPathLayout layout)
      : f_(flash),
        g_(flash.geometry),
        records_(records),
        formatBesideFirstPage_(layout.formatBesideFirstPage),
        capacity_(map.capacity),
        phys_(std::move(layout.dataPages)) {
    if (phys_.empty()) {
      for (uint32_t p = 0; p < g_.pagesPerBlock; ++p) phys_.push_back(p);
    }
    pages_ = static_cast<uint32_t>(phys_.size());
    lanes_ = f_.interleaved ? 2 : layout.planes ? kPlaneLanes : 1;
    pageData_ = g_.pageSize * lanes_;
    pageSpare_ = g_.SpareSize() * lanes_;
    sectorsPerPage_ = g_.SectorsPerPage() * lanes_;
    laneA_.resize(g_.PageStride());
    laneB_.resize(g_.PageStride());
    content_.resize(size_t{pages_} * pageData_);
    held_.resize(pages_);
    Place(map);
  }

  uint32_t Capacity() const override { return capacity_; }
  // Why the units cannot be trusted; empty when they can.
  const std::string& Refusal() const { return refusal_; }

  Sense Read(uint64_t lba, uint32_t count, std::span<uint8_t> out, uint64_t& costUs) override {
    bool failed = false;
    std::vector<uint8_t>& page = unitPage_;
    FlashWork work = Work();
    for (uint64_t s = lba; s < lba + count;) {
      const uint64_t pageIndex = s / sectorsPerPage_;
      const uint32_t logical = static_cast<uint32_t>(pageIndex / pages_);
      const uint32_t p = static_cast<uint32_t>(pageIndex % pages_);
      const uint32_t first = static_cast<uint32_t>(s % sectorsPerPage_);
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sectorsPerPage_ - first, lba + count - s));
      SectorMask bad = 0;
      uint64_t pageUs = 0;
      const bool data = ReadLogicalPage(logical, p, page, &bad, pageUs);
      work.Add(LaneOf(logical), pageUs);
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t* to = out.data() + (s - lba + i) * kSectorSize;
        if (data) std::copy_n(page.begin() + static_cast<std::ptrdiff_t>(first + i) * kSectorSize, kSectorSize, to);
        else std::fill_n(to, kSectorSize, 0);
        if (bad & (SectorMask{1} << (first + i))) failed = true;
      }
      s += n;
    }
    costUs += work.Us();
    return failed ? sense::kUnrecoveredRead : sense::kNone;
  }

  Sense Write(uint64_t lba, uint32_t count, std::span<const uint8_t> in, uint64_t& costUs) override {
    // the pages of one logical block change together, so a block moves at most once per command
    std::map<uint32_t, PageChange> changes;
    uint32_t logical = kNoBlock;
    FlashWork work = Work();
    // each logical block's work on the lane of the unit it ends in
    auto writeBlock = [&] {
      uint64_t blockUs = 0;
      const Sense r = WriteLogical(logical, changes, blockUs);
      work.Add(LaneOf(logical), blockUs);
      changes.clear();
      return r;
    };
    for (uint64_t s = lba; s < lba + count; ++s) {
      const uint64_t pageIndex = s / sectorsPerPage_;
      const auto l = static_cast<uint32_t>(pageIndex / pages_);
      if (l != logical && !changes.empty()) {
        if (Sense r = writeBlock(); r != sense::kNone) {
          costUs += work.Us();
          return r;
        }
      }
      logical = l;
      PageChange& c = changes[static_cast<uint32_t>(pageIndex % pages_)];
      if (c.data.empty()) c.data.assign(pageData_, 0);
      const auto sector = static_cast<uint32_t>(s % sectorsPerPage_);
      c.mask |= SectorMask{1} << sector;
      std::copy_n(in.begin() + static_cast<std::ptrdiff_t>((s - lba) * kSectorSize), kSectorSize,
                  c.data.begin() + static_cast<std::ptrdiff_t>(sector) * kSectorSize);
    }
    const Sense r = changes.empty() ? sense::kNone : writeBlock();
    costUs += work.Us();
    return r;
  }

  bool Unwritten(uint64_t lba, uint32_t count) override {
    const uint64_t perUnit = uint64_t{sectorsPerPage_} * pages_;
    for (uint64_t l = lba / perUnit; l <= (lba + count - 1) / perUnit && l < map_.size(); ++l) {
      const Unit& u = map_[l];
      if (!u.valid() || fresh_[l]) continue;
      if (!UnitErased(u)) return false;
    }
    return true;
  }

 private:
  struct PageChange {
    SectorMask mask = 0;
    std::vector<uint8_t> data;  // the whole logical page; the masked sectors are new
  };
  enum class PageState { Erased, Placement, Data, Foreign };

  NandChip& ChipOf(uint32_t block) { return f_.chipAt(At(f_, block).ce); }
  FlashWork Work() const { return FlashWork(f_.times.planes, f_.ces); }
  // The plane and die of the unit that holds a logical block (its first block).
  uint32_t LaneOf(uint32_t logical) const {
    if (logical >= map_.size() || !map_[logical].valid()) return 0;
    const ChipBlock at = At(f_, map_[logical].a);
    return Work().Lane(at.ce, at.block);
  }
  // Logical page p of a unit lies on the block's page phys_[p].
  uint32_t PageOf(uint32_t block, uint32_t p) const { return At(f_, block).block * g_.pagesPerBlock + phys_[p]; }
  bool BlockErased(uint32_t block) { return ChipOf(block).BlockErased(At(f_, block).block); }
  bool UnitErased(const Unit& u) {
    for (uint32_t block : u.Blocks()) {
      if (block != kNoBlock && !BlockErased(block)) return false;
    }
    return true;
  }

  // At power-up: each logical block's unit, from the W.Tables and the records of later moves.
  void Place(const SystemMap& map) {
    map_ = map.tables;
    fresh_.assign(map_.size(), false);
    struct Claim {
      uint32_t generation = 0;
      Unit unit;
    };
    std::vector<std::optional<Claim>> newest(map_.size());
    std::vector<std::pair<Unit, std::optional<PageRecord>>> pool;
    std::map<uint32_t, PageState> firstPage;  // by a unit's first block
    std::map<uint32_t, std::vector<uint8_t>> foreignSpare;  // by a unit's first block
    uint64_t cost = 0;
    std::vector<uint8_t>& page = unitPage_;
    for (const auto* units : {&map.tables, &map.spares}) {
      for (const Unit& u : *units) {
        SectorMask bad = 0;
        PageState state = ReadUnitPage(u, 0, page, &bad, cost);
        firstPage[u.a] = state;
        if (state == PageState::Foreign) {
          const auto spare = SpareOf(page);
          foreignSpare[u.a].assign(spare.begin(), spare.end());
        }
        std::optional<PageRecord> rec;
        if (state == PageState::Placement || state == PageState::Data) rec = records_.get(SpareOf(page), f_.interleaved);
        pool.emplace_back(u, rec);
        if (rec && rec->logical < map_.size()) {
          auto& n = newest[rec->logical];
          if (!n || rec->generation > n->generation) n = Claim{rec->generation, u};
        }
        if (rec) generation_ = std::max(generation_, rec->generation);
      }
    }
    for (size_t l = 0; l < map_.size(); ++l) {
      if (newest[l]) map_[l] = newest[l]->unit;
    }
    // a table's unit that another logical block's placement has taken over
    std::set<uint32_t> claimed;
    for (size_t l = 0; l < map_.size(); ++l) {
      if (newest[l]) claimed.insert(newest[l]->unit.a);
    }
    for (size_t l = 0; l < map_.size(); ++l) {
      if (!newest[l] && claimed.count(map_[l].a)) map_[l] = Unit{};
    }
    std::set<uint32_t> inUse;
    for (const Unit& u : map_) {
      if (u.valid()) inUse.insert(u.a);
    }
    for (const auto& [u, rec] : pool) {
      if (!inUse.count(u.a)) free_.push_back(u);
    }
    // a unit that carries only what the format wrote on it holds no host data yet
    for (size_t l = 0; l < map_.size(); ++l) {
      if (!map_[l].valid() || newest[l]) continue;
      const PageState first = firstPage[map_[l].a];
      if (first == PageState::Foreign && map.formatTag && refusal_.empty() &&
          !map.formatTag(foreignSpare[map_[l].a], static_cast<uint32_t>(l))) {
        refusal_ = FormatText("logical block %u: block %u carries neither the firmware's record nor the data-block tag of "
                              "its place in the W.Tables",
                              {l, map_[l].a});
      }
      fresh_[l] = first == PageState::Foreign ||
                  (formatBesideFirstPage_ && first == PageState::Erased && !UnitErased(map_[l]));
    }
  }

  std::span<uint8_t> SpareOf(std::vector<uint8_t>& page) { return std::span<uint8_t>(page).subspan(pageData_, pageSpare_); }

  // One page of a unit, joined as the host sees it (data, then spare); `bad` the host sectors
  // beyond the ECC.
  PageState ReadUnitPage(const Unit& u, uint32_t p, std::vector<uint8_t>& page, SectorMask* bad, uint64_t& costUs,
                         bool corrected = true) {
    page.assign(pageData_ + pageSpare_, 0xFF);
    *bad = 0;
    costUs += f_.times.pageReadUs;
    if (f_.interleaved) {
      std::vector<uint8_t>& a = laneA_;
      std::vector<uint8_t>& b = laneB_;
      // a half whose read fails reads as zeros
      std::fill(a.begin(), a.end(), 0);
      std::fill(b.begin(), b.end(), 0);
      SectorMask badA = 0, badB = 0;
      ChipOf(u.a).ReadPage(PageOf(u.a, p), a, corrected, &badA);
      ChipOf(u.b).ReadPage(PageOf(u.b, p), b, corrected, &badB);
      InterleavePair(a, b, page);
      // host sector s of the pair lies on lane sector s / 2 of both halves
      for (uint32_t s = 0; s < sectorsPerPage_; ++s) {
        if ((badA | badB) & (SectorMask{1} << (s / 2))) *bad |= SectorMask{1} << s;
      }
    } else {
      // one lane, or the planes side by side: lane i's sectors follow lane i - 1's
      const std::array<uint32_t, 4> blocks = u.Blocks();
      std::vector<uint8_t>& lane = laneA_;
      for (uint32_t i = 0; i < lanes_; ++i) {
        std::fill(lane.begin(), lane.end(), 0xFF);  // what a failed read leaves
        SectorMask laneBad = 0;
        ChipOf(blocks[i]).ReadPage(PageOf(blocks[i], p), lane, corrected, &laneBad);
        std::copy_n(lane.begin(), g_.pageSize, page.begin() + static_cast<std::ptrdiff_t>(i * g_.pageSize));
        std::copy(lane.begin() + g_.pageSize, lane.end(),
                  page.begin() + static_cast<std::ptrdiff_t>(pageData_ + i * g_.SpareSize()));
        *bad |= laneBad << (i * g_.SectorsPerPage());
      }
    }
    if (AllErased(page)) return PageState::Erased;
    auto rec = records_.get(SpareOf(page), f_.interleaved);
    if (!rec) return PageState::Foreign;
    return rec->kind == kKindData ? PageState::Data : PageState::Placement;
  }

  bool ProgramUnitPage(const Unit& u, uint32_t p, std::span<const uint8_t> page) {
    if (f_.interleaved) {
      std::vector<uint8_t>& a = laneA_;
      std::vector<uint8_t>& b = laneB_;
      SplitPair(page, a, b);
      bool ok = ChipOf(u.a).ProgramPage(PageOf(u.a, p), a) == NandStatus::Ok;
      return ChipOf(u.b).ProgramPage(PageOf(u.b, p), b) == NandStatus::Ok && ok;
    }
    const std::array<uint32_t, 4> blocks = u.Blocks();
    std::vector<uint8_t>& lane = laneA_;
    bool ok = true;
    for (uint32_t i = 0; i < lanes_; ++i) {
      std::copy_n(page.begin() + static_cast<std::ptrdiff_t>(i * g_.pageSize), g_.pageSize, lane.begin());
      std::copy_n(page.begin() + static_cast<std::ptrdiff_t>(pageData_ + i * g_.SpareSize()), g_.SpareSize(),
                  lane.begin() + g_.pageSize);
      ok = ChipOf(blocks[i]).ProgramPage(PageOf(blocks[i], p), lane) == NandStatus::Ok && ok;
    }
    return ok;
  }

  bool EraseUnit(const Unit& u) {
    bool ok = true;
    for (uint32_t block : u.Blocks()) {
      if (block != kNoBlock) ok = ChipOf(block).EraseBlock(At(f_, block).block) == NandStatus::Ok && ok;
    }
    return ok;
  }

  bool ReadLogicalPage(uint32_t logical, uint32_t p, std::vector<uint8_t>& page, SectorMask* bad, uint64_t& costUs) {
    *bad = 0;
    if (logical >= map_.size() || !map_[logical].valid() || fresh_[logical]) return false;
    const PageState state = ReadUnitPage(map_[logical], p, page, bad, costUs);
    if (state != PageState::Data) *bad = 0;
    return state == PageState::Data;
  }

  // The next free unit, erased; a unit whose erase fails is gone for good.
  std::optional<Unit> TakeFree(uint64_t& costUs) {
    while (!free_.empty()) {
      Unit u = free_.front();
      costUs += f_.times.blockEraseUs;
      free_.erase(free_.begin());
      if (EraseUnit(u)) return u;
      Learned(u, "its erase failed");
    }
    return std::nullopt;
  }

  void Learned(const Unit& u, std::string_view why) {
    if (f_.note) f_.note(FormatText("firmware: block %u retired: %s", {u.a, why}));
  }

  // Above the highest programmed page of a unit.
  uint32_t NextPage(uint32_t logical) {
    auto it = next_.find(logical);
    if (it != next_.end()) return it->second;
    uint32_t next = 0;
    const Unit& u = map_[logical];
    if (!UnitErased(u)) {
      // its own buffer: a caller may still hold a page it read
      std::vector<uint8_t>& page = probePage_;
      SectorMask bad = 0;
      uint64_t cost = 0;
      for (uint32_t p = pages_; p-- > 0;) {
        if (ReadUnitPage(u, p, page, &bad, cost, false) != PageState::Erased) {
          next = p + 1;
          break;
        }
      }
    }
    next_[logical] = next;
    return next;
  }

  // The page to program, data (none: erased) and the record; valid until the next call.
  std::span<const uint8_t> PageBytes(std::span<const uint8_t> data, uint32_t logical, uint32_t generation, uint8_t kind) {
    std::vector<uint8_t>& page = programmed_;
    page.assign(pageData_ + pageSpare_, 0xFF);
    std::copy(data.begin(), data.end(), page.begin());
    records_.put(SpareOf(page), f_.interleaved, PageRecord{logical, generation, kind});
    return page;
  }

  Sense WriteLogical(uint32_t logical, std::map<uint32_t, PageChange>& changes, uint64_t& costUs) {
    if (logical >= map_.size()) return sense::kOutOfRange;
    if (map_[logical].valid() && fresh_[logical]) {
      // what the format wrote here goes before the first data
      if (!EraseUnit(map_[logical])) {
        Learned(map_[logical], "its erase failed");
        map_[logical] = Unit{};
      }
      fresh_[logical] = false;
      next_[logical] = 0;
    }
    if (!map_[logical].valid()) return Move(logical, changes, costUs);
    const Unit u = map_[logical];
    // in place only where the NAND takes it: an erased page (on multi-level parts above every
    // programmed page), or a single-level page that carries only the placement
    std::map<uint32_t, uint32_t> generationOf;
    std::vector<uint8_t>& page = unitPage_;
    for (auto& [p, c] : changes) {
      SectorMask bad = 0;
      const PageState state = ReadUnitPage(u, p, page, &bad, costUs);
      const bool fits = (state == PageState::Erased && (!f_.multiLevel || p >= NextPage(logical))) ||
                        (state == PageState::Placement && !f_.multiLevel);
      if (!fits) return Move(logical, changes, costUs);
      auto rec = state == PageState::Placement ? records_.get(SpareOf(page), f_.interleaved) : std::nullopt;
      generationOf[p] = rec ? rec->generation : 0;
    }
    // a block in use always shows it on its first page, where the scans of a used disk look
    if (!changes.count(0)) {
      SectorMask bad = 0;
      if (ReadUnitPage(u, 0, page, &bad, costUs, false) == PageState::Erased) {
        costUs += f_.times.pageProgramUs;
        if (!ProgramUnitPage(u, 0, PageBytes({}, logical, 0, kKindPlacement))) {
          Learned(u, "a program failed");
          return Move(logical, changes, costUs, /*dropOld=*/true);
        }
        next_[logical] = std::max(NextPage(logical), 1u);
      }
    }
    for (auto& [p, c] : changes) {
      costUs += f_.times.pageProgramUs;
      if (!ProgramUnitPage(u, p, PageBytes(c.data, logical, generationOf[p], kKindData))) {
        Learned(u, "a program failed");
        // what is already there moves with the rest; the failed unit is not used again
        return Move(logical, changes, costUs, /*dropOld=*/true);
      }
      next_[logical] = std::max(NextPage(logical), p + 1);
    }
    return sense::kNone;
  }

  // Copies the logical block into a free unit with the changes merged, then frees the old unit.
  Sense Move(uint32_t logical, std::map<uint32_t, PageChange>& changes, uint64_t& costUs, bool dropOld = false) {
    const Unit old = map_[logical];
    // what the old unit holds, read before anything is erased: page p's data at content(p) where
    // held_[p]
    auto content = [&](uint32_t p) { return std::span<uint8_t>(content_).subspan(size_t{p} * pageData_, pageData_); };
    std::fill(held_.begin(), held_.end(), false);
    if (old.valid()) {
      std::vector<uint8_t>& page = unitPage_;
      for (uint32_t p = 0; p < pages_; ++p) {
        SectorMask bad = 0;
        if (ReadUnitPage(old, p, page, &bad, costUs) == PageState::Data) {
          std::copy_n(page.begin(), pageData_, content(p).begin());
          held_[p] = true;
        }
      }
    }
    for (auto& [p, c] : changes) {
      if (!held_[p]) std::fill(content(p).begin(), content(p).end(), 0);
      held_[p] = true;
      for (uint32_t s = 0; s < sectorsPerPage_; ++s) {
        if (!(c.mask & (SectorMask{1} << s))) continue;
        std::copy_n(c.data.begin() + static_cast<std::ptrdiff_t>(s) * kSectorSize, kSectorSize,
                    content(p).begin() + static_cast<std::ptrdiff_t>(s) * kSectorSize);
      }
    }
    for (;;) {
      auto target = TakeFree(costUs);
      if (!target) {
        if (f_.note) f_.note(FormatText("firmware: no spare block left for logical block %u", {logical}));
        return sense::kWriteFault;
      }
      const uint32_t generation = ++generation_;
      bool ok = true;
      uint32_t next = 0;
      for (uint32_t p = 0; p < pages_ && ok; ++p) {
        // the first page always carries the placement, so a re-plug finds the move
        if (!held_[p] && p != 0) continue;
        const bool data = held_[p];
        costUs += f_.times.pageProgramUs;
        ok = ProgramUnitPage(*target, p, PageBytes(data ? content(p) : std::span<uint8_t>(), logical, generation,
                                                   data ? kKindData : kKindPlacement));
        next = p + 1;
      }
      if (!ok) {
        Learned(*target, "a program failed");
        continue;
      }
      map_[logical] = *target;
      fresh_[logical] = false;
      next_[logical] = next;
      if (old.valid() && !dropOld) {
        if (EraseUnit(old)) free_.push_back(old);
        else Learned(old, "its erase failed");
      }
      return sense::kNone;
    }
  }

  const FlashPort& f_;
  const NandGeometry& g_;
  const PageRecordCodec records_;
  const bool formatBesideFirstPage_;
  uint32_t capacity_;
  std::vector<uint32_t> phys_;  // by logical page: the page of the block
  uint32_t pages_ = 0;
  uint32_t lanes_ = 1;
  uint32_t pageData_ = 0;
  uint32_t pageSpare_ = 0;
  uint32_t sectorsPerPage_ = 0;
  std::vector<Unit> map_;           // by logical block; invalid: none yet (reads zeros)
  std::vector<bool> fresh_;         // the unit holds only what the format wrote
  std::string refusal_;
  std::vector<Unit> free_;          // spare units, and units freed by moves
  std::map<uint32_t, uint32_t> next_;  // by logical block: above its highest programmed page
  uint32_t generation_ = 0;
  // Every page the firmware reads or programs passes through these, kept for the disk's life
  // rather than made per page (the disk runs one command at a time).
  std::vector<uint8_t> laneA_, laneB_;  // one chip's page (a pair's two halves)
  std::vector<uint8_t> unitPage_;       // a unit's joined page as read
  std::vector<uint8_t> probePage_;      // the pages the search for a unit's next page reads
  std::vector<uint8_t> programmed_;     // the joined page about to be programmed
  std::vector<uint8_t> content_;        // a moving block's pages, pages_ * pageData_
  std::vector<bool> held_;              // by page: content_ holds data for it
};

}  // namespace

std::unique_ptr<Firmware> MakeTableFirmware(const FlashPort& flash, SystemMap map, const PageRecordCodec& records,
                                             DataPathLayout layout, std::string* refusal) {
  auto firmware = std::make_unique<TableFirmware>(flash, std::move(map), records, std::move(layout));
  if (!firmware->Refusal().empty()) {
    if (refusal) *refusal = firmware->Refusal();
    return nullptr;
  }
  return firmware;
}

}  // namespace zql::flashsim
