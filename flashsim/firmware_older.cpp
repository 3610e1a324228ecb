// The firmware of the older controller generation. At power-up, at a plug and at C4 it finds its
// card information block in bank 0, reads the zone bytes, the running capacities, the clip and
// the texts of pages 0 and 1, and each bank's usable-block map (or, without one, the blocks' own
// marks); then logical block i of zone z of bank b lies on the i-th usable block of that zone
// (counted by position in the map), and the zone's usable blocks beyond its zone byte stand in for
// blocks that fail.
//
// Its own record, in spare bytes 6-15 of every sector it programs (0-5 stay 0xFF, the place of
// the maker's bad mark), names the logical block and the generation of its placement: after a
// re-plug the stand-in with the newest generation holds a logical block that moved. A sector
// whose record names another logical block (the map or a zone byte changed underneath) is not
// this block's data: it reads as never written.
#include <algorithm>
#include <string_view>

#include "flashsim/firmware_older.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::flashsim {

namespace {

constexpr std::string_view kUsbcMark = "USBC";

// page 0 of the card information block, numbers low byte first
constexpr size_t kZoneBytes = 4;           // + 32 × bank + zone
constexpr size_t kZoneBytesPerBank = 32;
constexpr size_t kRunningCapacity = 260;   // + 4 × bank, 32 bits
constexpr size_t kIdMark = 292;            // "USBC", then the USB vendor and product id
constexpr size_t kOlderVendorId = 296;
constexpr size_t kOlderProductId = 298;
constexpr size_t kClippedTotal = 355;      // 32 bits, from chip code kClipFieldChip on
constexpr uint8_t kClipFieldChip = 0x22;
constexpr uint8_t kMaxZoneByte = 250;
// page 1
constexpr size_t kInquiryMark = 0;         // "USBC", then the inquiry header and texts
constexpr size_t kInquiryVendorAt = 12, kInquiryVendorBytes = 8;
constexpr size_t kInquiryProductAt = 20, kInquiryProductBytes = 16;
constexpr size_t kInquiryRevisionAt = 36, kInquiryRevisionBytes = 4;
constexpr size_t kBankCountMark = 46;      // "USBC", then the bank count
constexpr size_t kBankCount = 50;
constexpr size_t kClipMark = 64;           // "USBC", then the clipped total, 32 bits
constexpr size_t kClip = 68;

// spare bytes of a sector (counted from the sector's spare)
constexpr size_t kBadMarkBytes = 6;        // 0-5: 0xFF unless the maker marked the block bad
constexpr size_t kOwnMark = 6;             // 6-7: zero on the controller's card information block
constexpr uint8_t kMapMark[] = {'U', 'S', 'B', 'C', 0x55, 0x55, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
// The spare the tool gives every sector of the block when it rewrites the block at the end of a
// production: map sectors then carry it instead of the map mark.
constexpr uint8_t kOwnSpare[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                                 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
constexpr size_t kCopyMarkZeros = 4;       // "USBC" 00 00: the tool's copy of the block

// the firmware's record in spare bytes 6-15
constexpr size_t kRecordTag = 6;
constexpr uint8_t kRecordTagValue = 0xD5;
constexpr size_t kRecordBlock = 7;          // 16 bits, high byte first
constexpr size_t kRecordBank = 9;
constexpr size_t kRecordZone = 10;
constexpr size_t kRecordGeneration = 11;
constexpr size_t kRecordCheck = 12;         // kRecordCheckSeed ^ bytes 6-11
constexpr uint8_t kRecordCheckSeed = 0x5A;
constexpr size_t kRecordInverse = 13;       // the logical block inverted, high byte first
constexpr size_t kRecordEnd = 15;
constexpr uint8_t kRecordEndValue = 0xF0;

bool HasOlderMark(std::span<const uint8_t> bytes, size_t at) {
  return bytes.size() >= at + kUsbcMark.size() && std::equal(kUsbcMark.begin(), kUsbcMark.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

bool AllFf(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

// A text shows only when every byte of it is printable, without the blanks that fill it out.
std::optional<std::string> OlderText(std::span<const uint8_t> bytes, size_t at, size_t size) {
  auto field = bytes.subspan(at, size);
  if (!std::all_of(field.begin(), field.end(), [](uint8_t b) { return b >= 0x20 && b < 0x7F; })) return std::nullopt;
  std::string text(field.begin(), field.end());
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

struct Record {
  uint16_t block = 0;
  uint8_t bank = 0;
  uint8_t zone = 0;
  uint8_t generation = 0;
};

uint8_t RecordCheck(std::span<const uint8_t> spare) {
  uint8_t x = kRecordCheckSeed;
  for (size_t i = kRecordTag; i < kRecordCheck; ++i) x ^= spare[i];
  return x;
}

void PutRecord(std::span<uint8_t> spare, const Record& r) {
  std::fill(spare.begin(), spare.end(), 0xFF);
  spare[kRecordTag] = kRecordTagValue;
  PutBe16(&spare[kRecordBlock], r.block);
  spare[kRecordBank] = r.bank;
  spare[kRecordZone] = r.zone;
  spare[kRecordGeneration] = r.generation;
  spare[kRecordCheck] = RecordCheck(spare);
  PutBe16(&spare[kRecordInverse], static_cast<uint16_t>(~r.block));
  spare[kRecordEnd] = kRecordEndValue;
}

std::optional<Record> GetRecord(std::span<const uint8_t> spare) {
  if (!AllFf(spare.first(kBadMarkBytes)) || spare[kRecordTag] != kRecordTagValue || spare[kRecordEnd] != kRecordEndValue ||
      spare[kRecordCheck] != RecordCheck(spare) ||
      GetBe16(&spare[kRecordInverse]) != static_cast<uint16_t>(~GetBe16(&spare[kRecordBlock]))) {
    return std::nullopt;
  }
  return Record{GetBe16(&spare[kRecordBlock]), spare[kRecordBank], spare[kRecordZone], spare[kRecordGeneration]};
}

// Serial order of the one-byte generations: b is newer than a.
bool Newer(uint8_t b, uint8_t a) { return static_cast<int8_t>(static_cast<uint8_t>(b - a)) > 0; }

uint32_t ZonesOf(uint32_t blocksPerBank) { return std::max(1u, blocksPerBank / kOlderZoneBlocks); }

// ---- the data path ----

class OlderFirmware final : public Firmware {
 public:
  struct Place {
    uint32_t bank = 0;
    uint32_t zone = 0;   // index into zones_
    uint32_t block = 0;  // in the bank
    uint8_t generation = 0;
  };
  struct Zone {
    uint32_t bank = 0;
    uint32_t number = 0;               // in the bank
    std::vector<uint32_t> standIns;    // usable blocks beyond the zone byte not holding a logical block
  };

  OlderFirmware(const FlashPort& flash, uint32_t capacity) : f_(flash), capacity_(capacity) {}

  std::vector<Place> places;  // by logical block
  std::vector<Zone> zones;

  uint32_t Capacity() const override { return capacity_; }

  Sense Read(uint64_t lba, uint32_t count, std::span<uint8_t> out, uint64_t& costUs) override {
    const uint32_t spb = f_.geometry.SectorsPerBlock();
    std::vector<uint8_t> sector(kOlderSectorBytes);
    Sense result = sense::kNone;
    for (uint32_t i = 0; i < count; ++i) {
      auto dst = out.subspan(size_t{i} * kSectorSize, kSectorSize);
      std::fill(dst.begin(), dst.end(), 0);
      const uint64_t l = lba + i;
      const uint64_t n = l / spb;
      if (n >= places.size()) continue;
      const Place& p = places[n];
      costUs += f_.times.pageReadUs;
      const bool ok = ReadOlderSector(f_.chipAt(p.bank), f_.geometry, uint64_t{p.block} * spb + l % spb, sector);
      // a sector beyond the code fails the read whatever its record now seems to say
      if (!ok) result = sense::kUnrecoveredRead;
      if (!Holds(sector, n)) continue;
      std::copy_n(sector.begin(), kSectorSize, dst.begin());
    }
    return result;
  }

  Sense Write(uint64_t lba, uint32_t count, std::span<const uint8_t> in, uint64_t& costUs) override {
    const uint32_t spb = f_.geometry.SectorsPerBlock();
    uint32_t i = 0;
    while (i < count) {
      const uint64_t n = (lba + i) / spb;
      const uint32_t first = static_cast<uint32_t>((lba + i) % spb);
      const uint32_t take = std::min(count - i, spb - first);
      if (n >= places.size()) return sense::kOutOfRange;
      if (!WriteBlock(static_cast<uint32_t>(n), first, in.subspan(size_t{i} * kSectorSize, size_t{take} * kSectorSize), costUs)) {
        return sense::kWriteFault;
      }
      i += take;
    }
    return sense::kNone;
  }

  bool Unwritten(uint64_t lba, uint32_t count) override {
    const uint32_t spb = f_.geometry.SectorsPerBlock();
    for (uint64_t n = lba / spb; n <= (lba + count - 1) / spb && n < places.size(); ++n) {
      if (!f_.chipAt(places[n].bank).BlockErased(places[n].block)) return false;
    }
    return true;
  }

 private:
  bool Holds(std::span<const uint8_t> sector, uint64_t n) const {
    auto rec = GetRecord(sector.subspan(kSectorSize));
    return rec && rec->block == n && rec->bank == places[n].bank && rec->zone == zones[places[n].zone].number;
  }

  // Programs the sectors of `content` (by sector of the block; empty: left erased) into `block`
  // and reads each back: false when a program fails or a sector does not read back as sent.
  bool Program(uint32_t n, uint32_t block, const std::vector<std::vector<uint8_t>>& content, uint8_t generation,
               uint64_t& costUs) {
    const Place& p = places[n];
    NandChip& chip = f_.chipAt(p.bank);
    const NandGeometry& g = f_.geometry;
    const uint32_t spp = g.SectorsPerPage();
    std::vector<uint8_t> page(g.PageStride());
    std::vector<uint8_t> back(kOlderSectorBytes);
    for (uint32_t s = 0; s < content.size(); ++s) {
      if (content[s].empty()) continue;
      std::fill(page.begin(), page.end(), 0xFF);
      std::copy_n(content[s].begin(), kSectorSize, page.begin() + size_t{s % spp} * kSectorSize);
      auto spare = std::span<uint8_t>(page).subspan(g.pageSize + size_t{s % spp} * kSpareBytesPerSector, kSpareBytesPerSector);
      PutRecord(spare, Record{static_cast<uint16_t>(n), static_cast<uint8_t>(p.bank),
                              static_cast<uint8_t>(zones[p.zone].number), generation});
      const uint32_t at = block * g.pagesPerBlock + s / spp;
      costUs += f_.times.pageProgramUs + f_.times.pageReadUs;
      if (chip.ProgramPage(at, page) != NandStatus::Ok) return false;
      // the controller checks what it programmed: a cell that did not take the data fails the block
      ReadOlderSector(chip, g, uint64_t{block} * g.SectorsPerBlock() + s, back);
      if (!std::equal(back.begin(), back.begin() + kSectorSize, content[s].begin()) ||
          !std::equal(spare.begin(), spare.end(), back.begin() + kSectorSize)) {
        chip.Retire(block);
        f_.note(FormatText("bank %u block %u did not read back what was programmed", {p.bank, block}));
        return false;
      }
    }
    return true;
  }

  bool WriteBlock(uint32_t n, uint32_t first, std::span<const uint8_t> data, uint64_t& costUs) {
    Place& p = places[n];
    NandChip& chip = f_.chipAt(p.bank);
    const NandGeometry& g = f_.geometry;
    const uint32_t spb = g.SectorsPerBlock();
    const uint32_t count = static_cast<uint32_t>(data.size() / kSectorSize);
    // what the block holds of this logical block, with the new sectors over it
    std::vector<std::vector<uint8_t>> content(spb);
    std::vector<uint8_t> sector(kOlderSectorBytes);
    bool rewrite = false;
    for (uint32_t s = 0; s < spb; ++s) {
      const bool target = s >= first && s < first + count;
      costUs += f_.times.pageReadUs;
      ReadOlderSector(chip, g, uint64_t{p.block} * spb + s, sector);
      const bool erased = AllFf(sector);
      if (target && !erased) rewrite = true;
      if (!erased && Holds(sector, n)) content[s].assign(sector.begin(), sector.begin() + kSectorSize);
    }
    for (uint32_t s = first; s < first + count; ++s) {
      content[s].assign(data.begin() + static_cast<std::ptrdiff_t>(s - first) * kSectorSize,
                        data.begin() + static_cast<std::ptrdiff_t>(s - first + 1) * kSectorSize);
    }
    if (!rewrite) {
      // only the new sectors go in; the others are there already
      std::vector<std::vector<uint8_t>> fresh(spb);
      for (uint32_t s = first; s < first + count; ++s) fresh[s] = content[s];
      if (Program(n, p.block, fresh, p.generation, costUs)) return true;
    } else {
      costUs += f_.times.blockEraseUs;
      if (chip.EraseBlock(p.block) == NandStatus::Ok && Program(n, p.block, content, p.generation, costUs)) return true;
    }
    return MoveToStandIn(n, content, costUs);
  }

  bool MoveToStandIn(uint32_t n, const std::vector<std::vector<uint8_t>>& content, uint64_t& costUs) {
    Place& p = places[n];
    Zone& zone = zones[p.zone];
    NandChip& chip = f_.chipAt(p.bank);
    while (!zone.standIns.empty()) {
      const uint32_t block = zone.standIns.front();
      zone.standIns.erase(zone.standIns.begin());
      if (chip.IsGrownBad(block)) continue;
      costUs += f_.times.blockEraseUs;
      if (chip.EraseBlock(block) != NandStatus::Ok) continue;
      const uint8_t generation = static_cast<uint8_t>(p.generation + 1);
      if (!Program(n, block, content, generation, costUs)) continue;
      f_.note(FormatText("bank %u block %u failed: logical block %u moved to block %u", {p.bank, p.block, n, block}));
      p.block = block;
      p.generation = generation;
      return true;
    }
    f_.note(FormatText("bank %u zone %u has no block left to stand in for logical block %u", {p.bank, zone.number, n}));
    return false;
  }

  FlashPort f_;
  uint32_t capacity_;
};

void PowerUpRamOlder(std::span<uint8_t>, const FlashPort&) {}

// The usable blocks of a bank when its map is absent: the blocks without the maker's mark and
// without a tool's "USBC" block mark.
std::vector<bool> UsableByMarks(NandChip& chip, const NandGeometry& g) {
  std::vector<bool> usable(g.blocks, false);
  std::vector<uint8_t> sector(kOlderSectorBytes);
  for (uint32_t k = 0; k < g.blocks; ++k) {
    ReadOlderSector(chip, g, uint64_t{k} * g.SectorsPerBlock(), sector);
    auto spare = std::span<const uint8_t>(sector).subspan(kSectorSize);
    usable[k] = AllFf(spare.first(kBadMarkBytes)) && !HasOlderMark(spare, 0);
  }
  return usable;
}

BootOutcome BootOlder(const FlashPort& f) {
  BootOutcome out;
  const NandGeometry& g = f.geometry;
  const uint32_t spb = g.SectorsPerBlock();
  NandChip& bank0 = f.chipAt(0);
  uint32_t reads = 0;
  const auto cisBlock = FindOlderCisBlock(bank0, g, &reads);
  if (!cisBlock) {
    f.note("no medium: no card information block in bank 0");
    return out;
  }
  auto refuse = [&](std::string why) {
    out.found = true;
    out.refusal = FormatText("card information block %u: %s", {*cisBlock, why});
    return std::move(out);
  };
  const uint64_t base = uint64_t{*cisBlock} * spb;
  std::vector<uint8_t> page0(kOlderSectorBytes), page1(kOlderSectorBytes);
  if (!ReadOlderSector(bank0, g, base, page0) || !ReadOlderSector(bank0, g, base + 1, page1)) {
    return refuse("pages 0 and 1 cannot be read");
  }
  std::string why;
  auto cis = DecodeOlderCis(page0, page1, f.chip, f.ces, g.blocks, spb, &why);
  if (!cis) return refuse(why);
  CisView shown;
  shown.vendor = cis->vendor;
  shown.product = cis->product;
  shown.revision = cis->revision;
  shown.usbVendorId = cis->usbVendorId;
  shown.usbProductId = cis->usbProductId;
  out.shown = shown;
  if (cis->capacity == 0) {
    f.note(FormatText("card information block %u maps no capacity", {*cisBlock}));
    return out;
  }
  auto firmware = std::make_unique<OlderFirmware>(f, cis->capacity);
  std::vector<uint8_t> first(kOlderSectorBytes), second(kOlderSectorBytes), sector(kOlderSectorBytes);
  for (uint32_t b = 0; b < f.ces; ++b) {
    NandChip& chip = f.chipAt(b);
    const uint64_t mapAt = base + kOlderMapSector + 2ull * b;
    // read by position: on small blocks the later banks' maps lie in the blocks after it
    if (mapAt + 1 >= uint64_t{g.blocks} * spb) return refuse(FormatText("the map of bank %u lies past bank 0", {b}));
    if (!ReadOlderSector(bank0, g, mapAt, first) || !ReadOlderSector(bank0, g, mapAt + 1, second)) {
      return refuse(FormatText("the map of bank %u cannot be read", {b}));
    }
    auto usable = DecodeOlderMap(first, second, g.blocks, &why);
    if (!usable && !why.empty()) return refuse(FormatText("bank %u: %s", {b, why}));
    if (!usable) usable = UsableByMarks(chip, g);
    if (b == 0) (*usable)[*cisBlock] = false;  // the controller's own block holds no data
    for (uint32_t z = 0; z < cis->zoneBytes[b].size(); ++z) {
      std::vector<uint32_t> blocks;
      for (uint32_t k = z * kOlderZoneBlocks; k < std::min(g.blocks, (z + 1) * kOlderZoneBlocks); ++k) {
        if ((*usable)[k]) blocks.push_back(k);
      }
      const uint32_t count = cis->zoneBytes[b][z];
      if (count > blocks.size()) {
        return refuse(FormatText("zone %u of bank %u holds %u logical blocks, its map names %u usable blocks",
                                 {z, b, count, static_cast<uint32_t>(blocks.size())}));
      }
      OlderFirmware::Zone zone{b, z, {}};
      const uint32_t zoneIndex = static_cast<uint32_t>(firmware->zones.size());
      const uint32_t firstLogical = static_cast<uint32_t>(firmware->places.size());
      for (uint32_t i = 0; i < count; ++i) firmware->places.push_back({b, zoneIndex, blocks[i], 0});
      // a block beyond the zone byte whose record names a logical block of the zone stands in for it
      for (uint32_t i = count; i < blocks.size(); ++i) {
        std::optional<Record> rec;
        if (!chip.BlockErased(blocks[i])) {
          for (uint32_t s = 0; s < spb && !rec; ++s) {
            ReadOlderSector(chip, g, uint64_t{blocks[i]} * spb + s, sector);
            rec = GetRecord(std::span<const uint8_t>(sector).subspan(kSectorSize));
          }
        }
        const bool ours = rec && rec->bank == b && rec->zone == z && rec->block >= firstLogical &&
                          rec->block < firstLogical + count;
        if (ours && Newer(rec->generation, firmware->places[rec->block].generation)) {
          OlderFirmware::Place& p = firmware->places[rec->block];
          if (p.generation != 0) zone.standIns.push_back(p.block);  // an older stand-in, free again
          p.block = blocks[i];
          p.generation = rec->generation;
        } else {
          zone.standIns.push_back(blocks[i]);
        }
      }
      firmware->zones.push_back(std::move(zone));
    }
  }
  const uint64_t mapped = uint64_t{firmware->places.size()} * spb;
  if (cis->capacity > mapped) {
    return refuse(FormatText("a capacity of %u sectors, the zones map %u", {cis->capacity, static_cast<uint32_t>(mapped)}));
  }
  out.found = true;
  out.firmware = std::move(firmware);
  return out;
}

constexpr FirmwareFamily kOlderFamilies[] = {
    {0x00, 0x2F, &PowerUpRamOlder, &BootOlder},
};

}  // namespace

bool ReadOlderSector(NandChip& chip, const NandGeometry& geometry, uint64_t sector, std::span<uint8_t> out) {
  const uint32_t spp = geometry.SectorsPerPage();
  std::vector<uint8_t> page(geometry.PageStride());
  SectorMask failed = 0;
  const NandStatus status = chip.ReadPage(static_cast<uint32_t>(sector / spp), page, true, &failed);
  const uint32_t s = static_cast<uint32_t>(sector % spp);
  std::copy_n(page.begin() + size_t{s} * kSectorSize, kSectorSize, out.begin());
  std::copy_n(page.begin() + geometry.pageSize + size_t{s} * kSpareBytesPerSector, kSpareBytesPerSector,
              out.begin() + kSectorSize);
  if (status == NandStatus::Uncorrectable) return (failed & (SectorMask{1} << s)) == 0;
  return status == NandStatus::Ok;
}

std::optional<uint32_t> FindOlderCisBlock(NandChip& bank0, const NandGeometry& g, uint32_t* reads) {
  std::optional<uint32_t> copy;
  std::vector<uint8_t> sector(kOlderSectorBytes);
  for (uint32_t block = 0; block < g.blocks; ++block) {
    if (reads) ++*reads;
    if (!ReadOlderSector(bank0, g, uint64_t{block} * g.SectorsPerBlock(), sector) || !HasOlderMark(sector, 0)) continue;
    auto spare = std::span<const uint8_t>(sector).subspan(kSectorSize);
    if (AllFf(spare.first(kBadMarkBytes)) && spare[kOwnMark] == 0 && spare[kOwnMark + 1] == 0) return block;
    if (!copy && HasOlderMark(spare, 0) && spare[kCopyMarkZeros] == 0 && spare[kCopyMarkZeros + 1] == 0) copy = block;
  }
  return copy;
}

std::optional<OlderCis> DecodeOlderCis(std::span<const uint8_t> page0, std::span<const uint8_t> page1, uint8_t chip,
                                       uint32_t banks, uint32_t blocksPerBank, uint32_t sectorsPerBlock,
                                       std::string* refusal) {
  auto refuse = [&](std::string why) -> std::optional<OlderCis> {
    if (refusal) *refusal = std::move(why);
    return std::nullopt;
  };
  if (page0.size() < kOlderSectorBytes || page1.size() < kOlderSectorBytes) return refuse("a page is short");
  if (!HasOlderMark(page0, 0)) return refuse("page 0 lacks its signature");
  const uint32_t zones = ZonesOf(blocksPerBank);
  if (banks == 0 || banks > kMaxCes || zones > kOlderMaxZones) {
    return refuse(FormatText("%u banks of %u blocks are more than the block describes", {banks, blocksPerBank}));
  }
  OlderCis cis;
  uint64_t mapped = 0;
  for (uint32_t b = 0; b < banks; ++b) {
    std::vector<uint8_t> bytes;
    for (uint32_t z = 0; z < zones; ++z) {
      const uint8_t v = page0[kZoneBytes + kZoneBytesPerBank * b + z];
      if (v > kMaxZoneByte) return refuse(FormatText("zone byte %u of bank %u is %u", {z, b, v}));
      bytes.push_back(v);
      mapped += uint64_t{v} * sectorsPerBlock;
    }
    cis.zoneBytes.push_back(std::move(bytes));
    const uint32_t running = GetLe32(&page0[kRunningCapacity + 4 * b]);
    // the last bank's running capacity may be clipped below what the zones map
    if (b + 1 < banks ? running != mapped : running > mapped) {
      return refuse(FormatText("bank %u's running capacity is %u sectors, its zones make %u",
                               {b, running, static_cast<uint32_t>(mapped)}));
    }
    if (b + 1 == banks) cis.capacity = running;
  }
  if (HasOlderMark(page1, kBankCountMark) && page1[kBankCount] != banks) {
    return refuse(FormatText("made for %u banks, the controller has %u", {page1[kBankCount], banks}));
  }
  if (HasOlderMark(page1, kClipMark)) {
    const uint32_t clip = GetLe32(&page1[kClip]);
    if (clip != 0 && clip < cis.capacity) cis.capacity = clip;
  }
  if (chip >= kClipFieldChip) {
    const uint32_t clip = GetLe32(&page0[kClippedTotal]);
    if (clip != 0 && clip != 0xFFFFFFFF && clip < cis.capacity) cis.capacity = clip;
  }
  if (HasOlderMark(page0, kIdMark)) {
    cis.usbVendorId = GetLe16(&page0[kOlderVendorId]);
    cis.usbProductId = GetLe16(&page0[kOlderProductId]);
  }
  if (HasOlderMark(page1, kInquiryMark)) {
    cis.vendor = OlderText(page1, kInquiryVendorAt, kInquiryVendorBytes);
    cis.product = OlderText(page1, kInquiryProductAt, kInquiryProductBytes);
    cis.revision = OlderText(page1, kInquiryRevisionAt, kInquiryRevisionBytes);
  }
  return cis;
}

std::optional<std::vector<bool>> DecodeOlderMap(std::span<const uint8_t> first, std::span<const uint8_t> second,
                                                uint32_t blocksPerBank, std::string* refusal) {
  if (refusal) refusal->clear();
  if (first.size() < kOlderSectorBytes || second.size() < kOlderSectorBytes) {
    if (refusal) *refusal = "a map sector is short";
    return std::nullopt;
  }
  if (AllFf(first.first(kOlderSectorBytes)) && AllFf(second.first(kOlderSectorBytes))) return std::nullopt;
  for (auto part : {first, second}) {
    auto spare = part.subspan(kSectorSize, kSpareBytesPerSector);
    if (!std::equal(spare.begin(), spare.end(), std::begin(kMapMark)) &&
        !std::equal(spare.begin(), spare.end(), std::begin(kOwnSpare))) {
      if (refusal) *refusal = "a map sector lacks the map mark";
      return std::nullopt;
    }
  }
  if (blocksPerBank > kOlderMapBytes * 8) {
    if (refusal) *refusal = FormatText("a map holds %u blocks, the bank has %u", {kOlderMapBytes * 8, blocksPerBank});
    return std::nullopt;
  }
  std::vector<bool> usable(blocksPerBank);
  for (uint32_t k = 0; k < blocksPerBank; ++k) {
    const uint32_t byte = k / 8;
    const uint8_t v = byte < kSectorSize ? first[byte] : second[byte - kSectorSize];
    usable[k] = (v >> (k % 8)) & 1;
  }
  return usable;
}

std::span<const FirmwareFamily> FirmwareFamiliesOlder() { return kOlderFamilies; }

}  // namespace zql::flashsim
