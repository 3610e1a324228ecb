// The firmware of the plane-group controllers (chip codes 0x41-0x43, 0x51, 0x53, 0x54) against
// system areas written by hand onto a small flash with bad planes: the host's sectors through full
// groups and relinked units into the blocks the entries name, and what keeps it from coming up.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "engines/system_area_4x5x.h"
#include "flashsim/disk.h"
#include "flashsim/nand_reader.h"
#include "platform/bytes.h"

namespace zql::flashsim {
namespace {
namespace fw4x5x {

// 64 blocks of 16 pages of 512 bytes: 16 groups of four planes, 64 sectors a logical block
const std::string kFlash = "flash_id = 98 75\nblocks = 64\npages = 16\n";
constexpr uint32_t kPages = 16;
constexpr uint32_t kUnitSectors = 4 * kPages;
// group 4 lacks planes 2 and 3, group 6 planes 0 and 1, group 8 plane 1; group 10 keeps only plane 1
const std::string kBadPlanes = "0:18, 0:19, 0:24, 0:25, 0:33, 0:40, 0:42, 0:43";

using Entry = std::array<uint8_t, 4>;
// group 4 with planes 2 and 3 of group 6 (two above)
constexpr Entry kTwoPlusTwo{0x80, 0x04, 0xEE, 0x02};
constexpr std::array<uint32_t, 4> kTwoPlusTwoBlocks{16, 17, 26, 27};
// group 8 with plane 1 of group 10 (two above)
constexpr Entry kThreePlusOne{0x00, 0x08, 0x50, 0x02};
constexpr std::array<uint32_t, 4> kThreePlusOneBlocks{32, 41, 34, 35};

void Be16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x >> 8);
  v[at + 1] = static_cast<uint8_t>(x);
}

// The address entry of a block's first page: 24 bits and their XOR.
void Address(std::vector<uint8_t>& v, size_t at, uint32_t block) {
  const uint32_t a = block * kPages;
  v[at] = static_cast<uint8_t>(a >> 16);
  v[at + 1] = static_cast<uint8_t>(a >> 8);
  v[at + 2] = static_cast<uint8_t>(a);
  v[at + 3] = static_cast<uint8_t>(v[at] ^ v[at + 1] ^ v[at + 2]);
}

namespace rec {
constexpr size_t kCapacity = 8, kSpare = 12, kOwn = 16, kTables = 21, kLast = 22, kContinuation = 24, kHasFull = 28,
                 kRelinkPage = 29, kCeCount = 30, kMode = 31, kInfo = 34, kKept = 38, kLayout = 43, kBus = 44,
                 kHeader = 46, kFreePage = 50;
}

// What the hand-written area holds; Plan makes a sound one, a test spoils any of it before Write.
struct Area {
  uint8_t chip = 0x41;
  std::string flash = kFlash;
  // the system blocks, from the top of the flash down
  uint32_t boot = 63, k = 62, info = 61, header = 60, tableSpare = 58, u = 57, w = 56, o = 55, t = 54;
  std::vector<uint32_t> tables{59};       // W.Table k maps entries 512k on
  std::vector<uint32_t> fewFree{53, 52};  // 4X: the free blocks the relink header names itself
  std::vector<uint16_t> entries;
  std::vector<std::vector<Entry>> slots;  // each W.Table's local relink slots
  std::vector<Entry> merged;  // the merged relink list
  uint16_t referenced = 0;    // of it, the entries the tables reference
  std::vector<std::vector<uint16_t>> spareRefs;  // each W.Table's
  std::vector<uint16_t> freeGroups;
  std::vector<uint16_t> fatGroups;  // 5X: 17 candidates, then the FAT-table group
  std::vector<uint32_t> tagBlocks;  // where the format tags each entry's first good plane
  std::vector<uint8_t> record = std::vector<uint8_t>(64, 0xFF);
  // every system page before it is written: block, page, data, tag
  std::function<void(uint32_t, uint32_t, std::vector<uint8_t>&, std::array<uint8_t, 5>&)> spoil;
};

bool Five(uint8_t chip) { return chip >= 0x50; }

// The record's capacity, W.Tables and the last table's count, from the entries.
void Count(Area& a) {
  std::vector<uint8_t>& r = a.record;
  const auto entries = static_cast<uint32_t>(a.entries.size());
  const uint32_t capacity = entries * kUnitSectors;
  Be16(r, rec::kCapacity, static_cast<uint16_t>(capacity >> 16));
  Be16(r, rec::kCapacity + 2, static_cast<uint16_t>(capacity));
  r[rec::kTables] = static_cast<uint8_t>(a.tables.size());
  const uint32_t last = entries % 512;
  if (Five(a.chip)) {
    r[rec::kLast] = 0;
    r[rec::kLast + 1] = static_cast<uint8_t>(last / 2);
  } else {
    Be16(r, rec::kLast, static_cast<uint16_t>(last));
  }
}

// Full groups 0, 1, 2 and 9, the 2+2 unit in local slot 0, the 3+1 unit as merged entry 0;
// group 3 as the table's spare reference, groups 5 and 7 free; the system blocks at the top of a
// flash of `blocks` (64 unless a test needs more groups).
Area Plan(uint8_t chip, uint32_t blocks = 64) {
  Area a;
  a.chip = chip;
  const uint32_t top = blocks - 1;
  a.boot = top, a.k = top - 1, a.info = top - 2, a.header = top - 3, a.tables = {top - 4}, a.tableSpare = top - 5;
  a.u = top - 6, a.w = top - 7, a.o = top - 8, a.t = top - 9, a.fewFree = {top - 10, top - 11};
  a.entries = {0, 0x8000, 1, 0x8030, 2, 9};
  a.slots = {{kTwoPlusTwo}};
  a.merged = {kThreePlusOne};
  a.referenced = 1;
  a.spareRefs = {Five(chip) ? std::vector<uint16_t>{3, 0xFFFF, 0xFFFF, 0xFFFF} : std::vector<uint16_t>{3, 0xFFFF}};
  a.freeGroups = {5, 7};
  a.fatGroups.assign(18, 0xFFFF);
  a.fatGroups[0] = 11;
  a.fatGroups[17] = 12;
  a.tagBlocks = {0, 16, 4, 32, 8, 36};
  std::vector<uint8_t>& r = a.record;
  const uint8_t head[] = {0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0};
  std::copy(std::begin(head), std::end(head), r.begin());
  Address(r, rec::kSpare, a.k);
  Address(r, rec::kOwn, a.u);
  r[20] = 0;
  Count(a);
  r[rec::kHasFull] = 7;
  r[rec::kRelinkPage] = 9;  // one page of free full groups at page 7
  r[rec::kCeCount] = 0;
  r[rec::kMode] = 0;  // no flash type of the controller's: RAM byte 16 / 400 reads 0
  Address(r, rec::kInfo, a.info);
  Address(r, rec::kKept, a.w);
  r[42] = 0;
  r[rec::kLayout] = 6;
  r[rec::kBus] = Five(chip) ? 0x94 : 0x95;
  Address(r, rec::kHeader, a.header);
  r[rec::kFreePage] = 11;  // one relink page at page 9
  return a;
}

void WritePage(Disk& disk, const Area& a, uint32_t block, uint32_t page, std::vector<uint8_t> data,
               std::array<uint8_t, 5> tag) {
  if (a.spoil) a.spoil(block, page, data, tag);
  std::vector<uint8_t> spare(16, 0);
  std::copy(tag.begin(), tag.end(), spare.begin());
  spare[5] = 0xF0;
  // unchecked: a factory-bad block takes nothing, as on the flash
  const uint32_t perCe = disk.config().geometry.blocks;
  disk.ProgramPage(block / perCe, block % perCe, page, data, spare);
}

void Write(Disk& disk, const Area& a) {
  const bool five = Five(a.chip);
  std::vector<uint8_t> page(512, 0xFF);
  for (size_t c = 0; c < 8; ++c)
    std::copy(a.record.begin(), a.record.end(), page.begin() + static_cast<std::ptrdiff_t>(64 * c));
  for (uint32_t p : {1u, 3u}) WritePage(disk, a, a.boot, p, page, {0x80, 0, 0, 0, 0x80});

  // list pages: every second page of the boot block from 7, then of K from 1
  uint32_t slot = 0;
  auto listPage = [&](const std::vector<uint8_t>& data, uint8_t kind) {
    const uint32_t inBoot = (kPages - 7 + 1) / 2;
    const uint8_t t3 = slot < inBoot ? 0 : 1;
    const std::array<uint8_t, 5> tag{0x80, kind, 0, t3, static_cast<uint8_t>(0x80 ^ kind ^ t3)};
    if (slot < inBoot) {
      WritePage(disk, a, a.boot, 7 + 2 * slot, data, tag);
    } else {
      WritePage(disk, a, a.k, 1 + 2 * (slot - inBoot), data, tag);
    }
    ++slot;
  };
  for (size_t first = 0; first < a.freeGroups.size(); first += 256) {
    std::fill(page.begin(), page.end(), 0xFF);
    for (size_t i = first; i < std::min(first + 256, a.freeGroups.size()); ++i)
      Be16(page, 2 * (i - first), a.freeGroups[i]);
    listPage(page, 0x0F);
  }
  std::fill(page.begin(), page.end(), 0);
  for (size_t i = 0; i < a.merged.size(); ++i)
    std::copy(a.merged[i].begin(), a.merged[i].end(), page.begin() + static_cast<std::ptrdiff_t>(192 + 4 * i));
  listPage(page, 0xF0);

  // information page: the table's address entry, the first half twice
  std::fill(page.begin(), page.end(), 0);
  for (size_t k = 0; k < a.tables.size(); ++k) {
    Address(page, 4 * k, a.tables[k]);
    Address(page, 256 + 4 * k, a.tables[k]);
  }
  WritePage(disk, a, a.info, 1, page, {0x40, 0, 0, 0, 0x40});

  // relink header
  const size_t copy = five ? 64 : 32;
  std::vector<uint8_t> h(copy, 0);
  Be16(h, 2, static_cast<uint16_t>(a.freeGroups.size()));
  Be16(h, 4, static_cast<uint16_t>(48 + a.referenced));
  Be16(h, 6, static_cast<uint16_t>(48 + a.merged.size()));
  if (five) {
    for (size_t i = 0; i < 18; ++i) Be16(h, 12 + 2 * i, a.fatGroups[i]);
  } else {
    Address(h, 12, a.o);
    Address(h, 16, a.t);
    std::fill(h.begin() + 20, h.end(), 0xFF);
    for (size_t i = 0; i < a.fewFree.size(); ++i) Address(h, 20 + 4 * i, a.fewFree[i]);
  }
  for (size_t at = 0; at < 512; at += copy)
    std::copy(h.begin(), h.end(), page.begin() + static_cast<std::ptrdiff_t>(at));
  WritePage(disk, a, a.header, 1, page, {0x20, 0, 0, 0, 0x20});

  // the W.Tables: entries 0-255, 256-511, the trailer
  for (size_t k = 0; k < a.tables.size(); ++k) {
    std::vector<uint8_t> entries(1024, 0xFF);
    for (size_t i = 0; i < 512 && 512 * k + i < a.entries.size(); ++i) Be16(entries, 2 * i, a.entries[512 * k + i]);
    WritePage(disk, a, a.tables[k], 0, std::vector<uint8_t>(entries.begin(), entries.begin() + 512),
              {0x10, 0, 0, 0, 0x10});
    WritePage(disk, a, a.tables[k], 1, std::vector<uint8_t>(entries.begin() + 512, entries.end()),
              {0x10, 1, 0, 0, 0x11});
    std::vector<uint8_t> trailer(512, 0xFF);
    const size_t slots = five ? 256 : 64;
    for (size_t i = 0; i < a.slots[k].size(); ++i) {
      std::copy(a.slots[k][i].begin(), a.slots[k][i].end(), trailer.begin() + static_cast<std::ptrdiff_t>(slots + 4 * i));
    }
    if (five) {
      trailer[496] = 0;
    } else {
      for (size_t c = 0; c < 3; ++c) Address(trailer, 456 + 4 * c, a.tableSpare);
      std::fill(trailer.begin() + 477, trailer.end(), 0);
    }
    for (size_t i = 0; i < a.spareRefs[k].size(); ++i) Be16(trailer, (five ? 450 : 448) + 2 * i, a.spareRefs[k][i]);
    WritePage(disk, a, a.tables[k], 3, trailer, {0x10, 2, 0, 0, 0x12});
  }

  // the format's tag on each entry's first good plane
  for (size_t i = 0; i < a.tagBlocks.size(); ++i) {
    const size_t within = i % 512;
    const auto t0 = static_cast<uint8_t>(five ? (within >> 9) & 0x7F : within >> 8);
    const auto t1 = static_cast<uint8_t>(five ? within >> 1 : within);
    const auto t2 = static_cast<uint8_t>(i / 512);
    WritePage(disk, a, a.tagBlocks[i], 0, std::vector<uint8_t>(512, 0xFF),
              {t0, t1, t2, 0, static_cast<uint8_t>(t0 ^ t1 ^ t2)});
  }
}

// The same area laid out by the format's own page encoders.
void WriteEncoded(Disk& disk, const Area& a) {
  namespace e = engines;
  const bool five = Five(a.chip);
  auto put = [&](uint32_t block, uint32_t page, const e::SmallPage& p) {
    const std::span<const uint8_t> bytes(p);
    const uint32_t perCe = disk.config().geometry.blocks;
    disk.ProgramPage(block / perCe, block % perCe, page, bytes.first(512), bytes.subspan(512, 16));
  };
  const auto entries = static_cast<uint32_t>(a.entries.size());
  e::Sysboot4x5x sb;
  sb.capacity = entries * kUnitSectors;
  sb.e = a.k * kPages;
  sb.u = a.u * kPages;
  sb.info = a.info * kPages;
  sb.w = a.w * kPages;
  sb.v = a.header * kPages;
  sb.tables = static_cast<uint8_t>(a.tables.size());
  sb.dataBlocks = entries;
  sb.fullGroups = static_cast<uint16_t>(a.freeGroups.size());
  sb.mergedCount = static_cast<uint16_t>(a.merged.size());
  sb.modeByte = five ? e::SysbootModeByte5x(1, std::nullopt, a.chip, false) : e::SysbootModeByte4x(1);
  for (uint32_t p : e::kSysbootPages) put(a.boot, p, five ? e::EncodeSysboot5x(sb) : e::EncodeSysboot4x(sb));

  uint32_t index = 0;
  auto list = [&](auto encode) {
    const auto place = e::ListPageAt(index++, kPages);
    ASSERT_TRUE(place);
    put(place->inK ? a.k : a.boot, place->page, encode(place->inK));
  };
  for (size_t first = 0; first < a.freeGroups.size(); first += e::kGroupsPerListPage) {
    list([&](bool inK) { return e::EncodeFullGroupPage(std::span(a.freeGroups).subspan(first), inK); });
  }
  list([&](bool inK) { return e::EncodeRelinkPage(a.merged, true, inK); });

  std::vector<uint32_t> tables;
  for (uint32_t b : a.tables) tables.push_back(b * kPages);
  put(a.info, 1, e::EncodeInfoPage4x5x(tables));
  const auto referenced = a.referenced;
  const auto merged = static_cast<uint16_t>(a.merged.size());
  if (five) {
    e::RelinkHeader5x h{sb.fullGroups, referenced, merged, 0, {}, a.fatGroups[17]};
    std::copy_n(a.fatGroups.begin(), 17, h.fatCandidates.begin());
    put(a.header, 1, e::EncodeRelinkHeader5x(h));
  } else {
    std::vector<uint32_t> free;
    for (uint32_t b : a.fewFree) free.push_back(b * kPages);
    put(a.header, 1, e::EncodeRelinkHeader4x({sb.fullGroups, referenced, merged, a.o * kPages, a.t * kPages, free}));
  }
  for (size_t k = 0; k < a.tables.size(); ++k) {
    const auto mapped = std::span(a.entries).subspan(512 * k, std::min<size_t>(512, a.entries.size() - 512 * k));
    const std::vector<uint16_t>& refs = a.spareRefs[k];
    const e::WTablePages pages =
        five ? e::EncodeWTable5x(mapped, a.slots[k], {refs[0], refs[1], refs[2], refs[3]})
             : e::EncodeWTable4x(mapped, a.slots[k], {refs[0], refs[1]}, a.tableSpare * kPages);
    put(a.tables[k], 0, pages.entriesLow);
    put(a.tables[k], 1, pages.entriesHigh);
    put(a.tables[k], e::kWTableTrailerPage, pages.trailer);
  }
  for (uint32_t i = 0; i < a.tagBlocks.size(); ++i) {
    const uint32_t within = i % 512, table = i / 512;
    put(a.tagBlocks[i], 0, e::MakeSmallPage(0xFF, five ? e::DataTag5x(within, table) : e::DataTag4x(within, table)));
  }
}

class Firmware4x5xTest : public StationTest {
 protected:
  std::shared_ptr<Station> Formatted(const Area& area, const std::string& moreBad = "", const std::string& more = "",
                                     void (*write)(Disk&, const Area&) = &Write) {
    std::filesystem::remove_all(folder_.path() / "disk1");
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", area.chip);
    auto station = Make(std::string("[disk1]\nchip = ") + code + "\n" + area.flash + "bad_blocks = " + kBadPlanes +
                        moreBad + "\n" + more);
    write(station->disk(0), area);
    station.reset();  // the firmware boots at the next opening
    station = Reopen();
    ClearAttention(*station);
    return station;
  }
};

constexpr uint8_t kChips[] = {0x41, 0x43, 0x51, 0x54};

// The capacity the record gives is presented; a logical block's sectors lie on its four planes
// page by page, sector i of a page on plane i, in the blocks its entry names: a full group, the
// relinked unit of a local slot and the one of the merged list; they read back after a re-plug.
// The area is written by hand and by the format's own encoders.
TEST_F(Firmware4x5xTest, HostDataGoesToThePlanesTheEntriesName) {
  for (auto [write, how] : {std::pair{&Write, "by hand"}, {&WriteEncoded, "by the format's encoders"}}) {
    for (uint8_t chip : kChips) {
      SCOPED_TRACE(::testing::Message() << "chip 0x" << std::hex << int{chip} << " " << how);
      const Area area = Plan(chip);
      auto station = Formatted(area, "", "", write);
      Disk& disk = station->disk(0);
      ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
      auto cap = Send(disk, Cdb({0x25}), kIn, 8);
      ASSERT_EQ(cap.result.sense, sense::kNone);
      EXPECT_EQ(GetBe32(cap.data.data()) + 1, area.entries.size() * kUnitSectors);

      struct Where {
        const char* what;
        uint32_t logical;
        std::array<uint32_t, 4> blocks;
      };
      const Where wheres[] = {{"full group 0", 0, {0, 1, 2, 3}},
                              {"local relink slot", 1, kTwoPlusTwoBlocks},
                              {"merged relink list", 3, kThreePlusOneBlocks},
                              {"full group 9", 5, {36, 37, 38, 39}}};
      const NandGeometry& g = disk.config().geometry;
      for (const Where& w : wheres) {
        SCOPED_TRACE(w.what);
        // page 5 of the unit: sectors 20-23 of the logical block
        const uint32_t lba = w.logical * kUnitSectors + 4 * 5;
        const auto data = Pattern(4 * 512, static_cast<uint8_t>(w.logical + 1));
        ASSERT_EQ(Send(disk, flashsim::testing::Rw10(0x2A, lba, 4), kOut, data.size(), data).result.sense, sense::kNone);
        for (uint32_t plane = 0; plane < 4; ++plane) {
          auto page = ReadNandPage(disk.NandFile(0), g, uint64_t{w.blocks[plane]} * kPages + 5);
          ASSERT_TRUE(page);
          EXPECT_TRUE(std::equal(data.begin() + 512 * plane, data.begin() + 512 * (plane + 1), page->begin()))
              << "plane " << plane << " in block " << w.blocks[plane];
        }
      }
      station->Unplug(0);
      station->Plug(0);
      ClearAttention(*station);
      for (const Where& w : wheres) {
        auto back = Send(station->disk(0), flashsim::testing::Rw10(0x28, w.logical * kUnitSectors + 4 * 5, 4), kIn, 2048);
        EXPECT_EQ(back.result.sense, sense::kNone);
        EXPECT_TRUE(back.data == Pattern(4 * 512, static_cast<uint8_t>(w.logical + 1))) << w.what << " after a re-plug";
      }
      auto fresh = Send(station->disk(0), flashsim::testing::Rw10(0x28, 2 * kUnitSectors, 8), kIn, 4096);
      EXPECT_EQ(fresh.result.sense, sense::kNone);
      EXPECT_TRUE(std::all_of(fresh.data.begin(), fresh.data.end(), [](uint8_t b) { return b == 0; }))
          << "a unit that holds only the format's tag reads as zeros";
    }
  }
}

// Two W.Tables with a relink entry in slot 0 of each: the second table's 0x8000 is its own slot,
// not the first's; the information page lists both, the record counts the rest in the last.
TEST_F(Firmware4x5xTest, EachWTableReadsItsOwnRelinkSlots) {
  for (auto [write, how] : {std::pair{&Write, "by hand"}, {&WriteEncoded, "by the format's encoders"}}) {
    for (uint8_t chip : {uint8_t{0x41}, uint8_t{0x51}}) {
      SCOPED_TRACE(::testing::Message() << "chip 0x" << std::hex << int{chip} << " " << how);
      Area area = Plan(chip, 2112);  // 528 groups
      area.flash = "flash_id = 98 75\nblocks = 2112\npages = 16\n";
      area.tables.push_back(area.boot - 12);  // in group 524, below the other system blocks
      area.entries = {0x8000};
      for (uint16_t g = 13; g <= 523; ++g) area.entries.push_back(g);
      for (uint16_t e : {0x8000, 0, 1, 2, 9, 3}) area.entries.push_back(e);
      area.slots = {{kTwoPlusTwo}, {kThreePlusOne}};
      area.merged.clear();
      area.referenced = 0;
      const uint16_t no = 0xFFFF;
      area.spareRefs = Five(chip) ? std::vector<std::vector<uint16_t>>{{11, no, no, no}, {12, no, no, no}}
                                  : std::vector<std::vector<uint16_t>>{{11, no}, {12, no}};
      area.fatGroups.assign(18, no);
      area.tagBlocks.clear();
      Count(area);
      auto station = Formatted(area, "", "", write);
      Disk& disk = station->disk(0);
      ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
      auto cap = Send(disk, Cdb({0x25}), kIn, 8);
      EXPECT_EQ(GetBe32(cap.data.data()) + 1, 518 * kUnitSectors);
      for (auto [logical, blocks] : {std::pair{0u, kTwoPlusTwoBlocks}, {512u, kThreePlusOneBlocks}}) {
        const auto data = Pattern(4 * 512, static_cast<uint8_t>(logical >> 2));
        ASSERT_EQ(Send(disk, flashsim::testing::Rw10(0x2A, logical * kUnitSectors + 4, 4), kOut, data.size(), data).result.sense,
                  sense::kNone);
        for (uint32_t plane = 0; plane < 4; ++plane) {
          auto page = ReadNandPage(disk.NandFile(0), disk.config().geometry, uint64_t{blocks[plane]} * kPages + 1);
          ASSERT_TRUE(page);
          EXPECT_TRUE(std::equal(data.begin() + 512 * plane, data.begin() + 512 * (plane + 1), page->begin()))
              << "logical block " << logical << ", plane " << plane << " in block " << blocks[plane];
        }
      }
    }
  }
}

// Blocks are numbered through the CEs: on three CEs the system area sits on the last one and a
// relink entry takes its plane from a group of the next CE.
TEST_F(Firmware4x5xTest, UnitsReachAcrossTheCes) {
  for (uint8_t chip : {uint8_t{0x43}, uint8_t{0x53}}) {
    SCOPED_TRACE(::testing::Message() << "chip 0x" << std::hex << int{chip});
    Area area = Plan(chip, 3 * 64);
    area.flash = kFlash + "ces = 3\n";
    area.record[rec::kCeCount] = 2;
    area.record[rec::kBus] = Five(chip) ? 0x98 : 0x99;
    area.merged[0] = {0x00, 0x08, 0x50, 0x0A};  // plane 1 of group 18: CE 1, block 9
    auto station = Formatted(area, ", 1:8, 1:10, 1:11");
    Disk& disk = station->disk(0);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
    const auto data = Pattern(4 * 512, 0x33);
    ASSERT_EQ(Send(disk, flashsim::testing::Rw10(0x2A, 3 * kUnitSectors + 8, 4), kOut, data.size(), data).result.sense, sense::kNone);
    auto page = ReadNandPage(disk.NandFile(1), disk.config().geometry, 9 * kPages + 2);
    ASSERT_TRUE(page);
    EXPECT_TRUE(std::equal(data.begin() + 512, data.begin() + 1024, page->begin()));
  }
}

// Rewrites move logical blocks into the reserve units (the spare reference, the free full
// groups); a re-plug finds every block where its newest placement put it, and the export agrees.
TEST_F(Firmware4x5xTest, RewritesAcrossReplugsReadBack) {
  for (uint8_t chip : {uint8_t{0x42}, uint8_t{0x53}}) {
    SCOPED_TRACE(::testing::Message() << "chip 0x" << std::hex << int{chip});
    const Area area = Plan(chip);
    auto station = Formatted(area, "", "program_fail = 0:21\n");  // plane 1 of free group 5
    ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
    const uint32_t sectors = static_cast<uint32_t>(area.entries.size()) * kUnitSectors;
    std::vector<uint8_t> shadow(sectors * 512, 0);
    std::mt19937 gen(11);
    for (int i = 0; i < 150; ++i) {
      const uint32_t count = 1 + gen() % 12;
      const uint32_t lba = gen() % (sectors - count);
      std::vector<uint8_t> data(count * 512);
      for (auto& b : data) b = static_cast<uint8_t>(gen());
      ASSERT_EQ(
          Send(station->disk(0), flashsim::testing::Rw10(0x2A, lba, static_cast<uint16_t>(count)), kOut, data.size(), data).result.sense,
          sense::kNone);
      std::copy(data.begin(), data.end(), shadow.begin() + lba * 512);
    }
    station.reset();
    station = Reopen();
    ClearAttention(*station);
    auto all = Send(station->disk(0), flashsim::testing::Rw10(0x28, 0, static_cast<uint16_t>(sectors)), kIn, shadow.size());
    EXPECT_EQ(all.result.sense, sense::kNone);
    EXPECT_TRUE(all.data == shadow) << "after the station was opened again";
    std::string why;
    const auto image = folder_.path() / "export.img";
    ASSERT_TRUE(station->disk(0).ExportLunImage(image, &why)) << why;
    EXPECT_TRUE(testing::ReadFileBytes(image, 0, shadow.size()) == shadow);
    // the firmware's own blocks kept what the format wrote
    auto boot = ReadNandPage(station->disk(0).NandFile(0), station->disk(0).config().geometry,
                             uint64_t{area.boot} * kPages + 1);
    ASSERT_TRUE(boot);
    EXPECT_TRUE(std::equal(area.record.begin(), area.record.end(), boot->begin()));
  }
}

// Lists that outgrow the boot block go on in K from its page 1: the merged relink list read from
// there still maps its unit.
TEST_F(Firmware4x5xTest, ListsGoOnInTheContinuationBlock) {
  for (uint8_t chip : {uint8_t{0x41}, uint8_t{0x51}}) {
    SCOPED_TRACE(::testing::Message() << "chip 0x" << std::hex << int{chip});
    Area area = Plan(chip);
    area.freeGroups.clear();
    for (size_t i = 0; i < 5 * 256; ++i) area.freeGroups.push_back(i % 2 ? 7 : 5);  // five pages, the boot block's last
    Address(area.record, rec::kContinuation, area.k);
    area.record[rec::kRelinkPage] = 7 + 2 * 5;
    area.record[rec::kFreePage] = 7 + 2 * 6;
    auto station = Formatted(area);
    Disk& disk = station->disk(0);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
    const auto data = Pattern(512, 9);
    ASSERT_EQ(Send(disk, flashsim::testing::Rw10(0x2A, 3 * kUnitSectors + 1, 1), kOut, 512, data).result.sense, sense::kNone);
    auto page = ReadNandPage(disk.NandFile(0), disk.config().geometry, uint64_t{kThreePlusOneBlocks[1]} * kPages);
    ASSERT_TRUE(page);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), page->begin())) << "plane 1 of the merged entry's unit";
  }
}

// Either SYSBOOT page is enough when its eight copies agree; two that disagree with each other
// keep the controller down.
TEST_F(Firmware4x5xTest, OneSoundBootPageIsEnough) {
  for (uint32_t spoilt : {1u, 3u}) {
    SCOPED_TRACE(spoilt);
    Area area = Plan(0x41);
    area.spoil = [&](uint32_t block, uint32_t page, std::vector<uint8_t>& data, std::array<uint8_t, 5>&) {
      if (block == area.boot && page == spoilt) data[64 * 6 + 9] ^= 1;
    };
    auto station = Formatted(area);
    EXPECT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
  }
}

// The flash parameters the tools read from the controller RAM at power-up: the CE count and the
// flash type (32-page blocks count double) in each kind's window.
TEST_F(Firmware4x5xTest, RamWindowsCarryTheFlashParameters) {
  struct Case {
    uint8_t chip;
    const char* flash;
    uint8_t window;  // high byte of the address
    size_t ces, type;
    uint8_t wantCes, wantType;
  } cases[] = {
      {0x41, "flash_id = 98 76\nces = 2\n", 0x40, 17, 18, 1, 5},  // 4,096 blocks of 32 pages
      {0x41, "flash_id = 98 79\n", 0x40, 17, 18, 0, 6},
      {0x51, "flash_id = 98 75\n", 0x20, 401, 402, 0, 4},
      {0x54, "flash_id = 98 79\nces = 2\n", 0x20, 401, 402, 1, 6},
      {0x51, kFlash.c_str(), 0x20, 401, 402, 0, 0},  // a geometry without a type
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "chip 0x" << std::hex << int{c.chip} << " " << c.flash);
    std::filesystem::remove_all(folder_.path() / "disk1");
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", c.chip);
    auto station = Make(std::string("[disk1]\nchip = ") + code + "\n" + c.flash);
    auto ram = Send(station->disk(0), Cdb({0xFF, 0x11, 1, 0x00, c.window}), kIn, 512);
    ASSERT_EQ(ram.result.sense, sense::kNone);
    EXPECT_EQ(ram.data[c.ces], c.wantCes);
    EXPECT_EQ(ram.data[c.type], c.wantType);
  }
}

// A system area that a controller could not boot from keeps it down: no medium, the reason in
// the trace, never a disk that serves data through a wrong table.
TEST_F(Firmware4x5xTest, ASystemAreaThatDoesNotHoldKeepsTheControllerDown) {
  using Spoil = std::function<void(uint32_t, uint32_t, std::vector<uint8_t>&, std::array<uint8_t, 5>&)>;
  auto onPage = [](uint32_t block, uint32_t page,
                   std::function<void(std::vector<uint8_t>&, std::array<uint8_t, 5>&)> f) {
    return Spoil([=](uint32_t b, uint32_t p, std::vector<uint8_t>& data, std::array<uint8_t, 5>& tag) {
      if (b == block && p == page) f(data, tag);
    });
  };
  struct Case {
    const char* what;
    uint8_t chip;
    std::function<void(Area&)> change;
    const char* reason;  // in the refusal; empty: no boot page is found at all
    std::string moreBad = "";
  } cases[] = {
      {"a table entry aliased to another", 0x41, [](Area& a) { a.entries[5] = 0; }, "in use twice"},
      {"a full group over two planes of a relinked unit", 0x51, [](Area& a) { a.entries[5] = 4; }, "in use twice"},
      {"a full group with a factory-bad plane", 0x41, [](Area& a) { a.entries[5] = 11; }, "marked bad", ", 0:46"},
      {"a relinked unit on bad planes", 0x41,
       [](Area& a) {
         a.slots[0][0] = {0x80, 0x06, 0xEE, 0x82};
       },
       "marked bad"},
      {"a full group beyond the flash", 0x43, [](Area& a) { a.entries[4] = 16; }, "beyond the flash"},
      {"a relinked unit reaching beyond the flash", 0x41,
       [](Area& a) {
         a.merged[0] = {0x00, 0x08, 0x50, 0x08};
       },
       "beyond the flash"},
      {"an unwritten local slot", 0x41, [](Area& a) { a.entries[1] = 0x8001; }, "names no whole unit"},
      {"a reference past the referenced relink entries", 0x54, [](Area& a) { a.entries[3] = 0x8031; },
       "names no whole unit"},
      {"the last table counted longer than it maps", 0x41,
       [](Area& a) { Be16(a.record, rec::kLast, static_cast<uint16_t>(a.entries.size() + 1)); }, "names no whole unit"},
      {"a spare reference on a mapped unit", 0x41, [](Area& a) { a.spareRefs[0][0] = 2; }, "in use twice"},
      {"a spare reference on a bad plane", 0x51, [](Area& a) { a.spareRefs[0][0] = 6; }, "marked bad"},
      {"a free full group that is mapped", 0x41, [](Area& a) { a.freeGroups[1] = 9; }, "in use twice"},
      {"an unreferenced relink entry that names no unit", 0x41,
       [](Area& a) {
         a.merged.push_back({0xFF, 0xFF, 0xFF, 0xFF});
       },
       "merged list names no whole unit"},
      {"a free block inside a mapped unit", 0x41, [](Area& a) { a.fewFree[0] = 1; }, "in use"},
      {"a FAT group on a mapped unit", 0x51, [](Area& a) { a.fatGroups[3] = 1; }, "in use"},
      {"the relink header on a factory-bad block", 0x51, [](Area&) {}, "marked bad", ", 0:60"},
      {"the information block beyond the flash", 0x41, [](Area& a) { Address(a.record, rec::kInfo, 64); },
       "beyond the flash"},
      {"an address entry that fails its check byte", 0x51, [](Area& a) { a.record[rec::kKept + 3] ^= 1; },
       "check byte"},
      {"an address off a block's first page", 0x41,
       [](Area& a) {
         a.record[rec::kHeader + 2] ^= 1;
         a.record[rec::kHeader + 3] ^= 1;
       },
       "first page"},
      {"no SYSBOOT tag", 0x41,
       [&](Area& a) {
         a.spoil = [](uint32_t, uint32_t, std::vector<uint8_t>&, std::array<uint8_t, 5>& t) {
           if (t[0] == 0x80 && t[1] == 0) t[4] = 0;
         };
       },
       ""},
      {"no SYSBOOT page whose copies agree", 0x41,
       [&](Area& a) {
         a.spoil = [](uint32_t, uint32_t, std::vector<uint8_t>& d, std::array<uint8_t, 5>& t) {
           if (t[0] == 0x80 && t[1] == 0) d[100] ^= 1;
         };
       },
       "no SYSBOOT page"},
      {"the two SYSBOOT pages disagree", 0x41,
       [&](Area& a) {
         a.spoil = onPage(63, 3, [](std::vector<uint8_t>& d, std::array<uint8_t, 5>&) {
           for (size_t c = 0; c < 8; ++c) d[64 * c + 11] ^= 1;
         });
       },
       "differ"},
      {"made for another CE count", 0x41, [](Area& a) { a.record[rec::kCeCount] = 1; }, "CEs"},
      {"made for another flash type", 0x51, [](Area& a) { a.record[rec::kMode] = 4; }, "flash type"},
      {"made for the other kind", 0x41, [](Area& a) { a.record[rec::kBus] = 0x94; }, "controller bytes"},
      {"a capacity beyond the tables", 0x41, [](Area& a) { a.record[rec::kCapacity + 3] += 1; }, "the W.Tables map"},
      {"the 5X count of the last table spoilt", 0x51, [](Area& a) { a.record[rec::kLast] = 1; }, "count of the last"},
      {"the lists placed elsewhere than the counts say", 0x41, [](Area& a) { a.record[rec::kRelinkPage] = 11; },
       "places the lists"},
      {"the lists running on without a continuation block", 0x41,
       [](Area& a) {
         a.freeGroups.assign(256 * 5, 0);  // five pages of free groups fill the boot block
         a.record[rec::kRelinkPage] = 17;
         a.record[rec::kFreePage] = 19;
       },
       "beyond the blocks"},
      {"a W.Table page with the tag of another", 0x41,
       [&](Area& a) {
         a.spoil = onPage(59, 1, [](std::vector<uint8_t>&, std::array<uint8_t, 5>& t) { t = {0x10, 0, 0, 0, 0x10}; });
       },
       "holds no page 1"},
      {"the W.Table spare block's copies differ", 0x41,
       [&](Area& a) { a.spoil = onPage(59, 3, [](std::vector<uint8_t>& d, std::array<uint8_t, 5>&) { d[465] ^= 1; }); },
       "copies"},
      {"the information page's halves differ", 0x41,
       [&](Area& a) { a.spoil = onPage(61, 1, [](std::vector<uint8_t>& d, std::array<uint8_t, 5>&) { d[300] ^= 1; }); },
       "halves"},
      {"a relink header copy spoilt", 0x54,
       [&](Area& a) {
         a.spoil = onPage(60, 1, [](std::vector<uint8_t>& d, std::array<uint8_t, 5>&) { d[64 * 7 + 2] ^= 1; });
       },
       "copy 7"},
      {"a list page missing", 0x41,
       [&](Area& a) { a.spoil = onPage(63, 9, [](std::vector<uint8_t>&, std::array<uint8_t, 5>& t) { t[1] = 0x0F; }); },
       "no list page"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Area area = Plan(c.chip);
    c.change(area);
    auto station = Formatted(area, c.moreBad);
    ExpectNoMedium(station->disk(0), c.reason);
  }
}

}  // namespace fw4x5x
}  // namespace
}  // namespace zql::flashsim
