// The firmware of chip codes 0x70-0x8A against system areas written by hand, field by field,
// straight onto the emulated flash: what keeps it from coming up, and the host's data through its
// W.Tables into the NAND pages they name, on one flash and on the byte-interleaved twins.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "flashsim/disk.h"
#include "flashsim/nand_reader.h"
#include "flashsim/page_pair.h"
#include "platform/bytes.h"
#include "command_fixture.h"

namespace zql::flashsim {
namespace {
namespace fw7x8x {

using testing::Rw10;

constexpr uint16_t kNo = 0xFFFF;
// 64 blocks of 8 pages of 2 KB per CE: 32 sectors a block
const std::string kFlash = "flash_id = 98 DA 90 15 76\nblocks = 64\npages = 8\npage_size = 2048\n";
constexpr uint32_t kBlocks = 64;
constexpr uint32_t kPages = 8;
constexpr uint32_t kSectorsPerBlock = 32;
constexpr uint32_t kDataBlocks = 40;

void Be16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x >> 8);
  v[at + 1] = static_cast<uint8_t>(x);
}

// The boot record's fields, as the format lays them out (numbers high byte first).
namespace rec {
constexpr size_t kCapacity = 8, kReserved = 12, kExtended = 24, kTables = 21, kLastPairs = 22, kCeCount = 30,
                 kMode = 31, kInfo = 34, kChip = 43, kSpareList = 46;
}

// What the hand-written area holds; Plan makes a sound one, a test spoils any of it before Write.
struct Area {
  uint8_t chip = 0x81;
  bool twin = false;
  uint32_t boot = 0, info = 0, reserved = 0, list = 0;
  std::vector<uint16_t> winInfo;
  std::vector<uint16_t> entries;  // all W.Tables' entries in order (twins: lane A, lane B of each pair)
  std::vector<uint16_t> spares;   // twins: lane A, lane B of each pair
  std::vector<uint16_t> header;   // the trailer's two header pairs, the header block, the ID14 block
  uint16_t listCount = 0;         // as the list counts it (blocks)
  uint32_t tablePage = 0;         // where the W.Table pages are written
  int pageMap = -1;               // the page map's first entry; -1: tablePage
  std::vector<uint8_t> record = std::vector<uint8_t>(64, 0xFF);
  std::function<void(std::vector<uint8_t>&)> spoilList;  // the list page before it is written
  std::vector<uint16_t> directory;  // the blocks kept for the directory (record byte 14 = 0xFE)
};

bool Newer(uint8_t chip) { return chip >= 0x80; }
bool KeepsPageMap(uint8_t chip) { return chip == 0x74 || chip == 0x76 || (chip >= 0x82 && chip != 0x89); }

// One CE (single bus) or two lanes of one CE each (twins). System blocks at the bottom, data
// blocks from 10, spares from 50, the boot block at the top of the (lane-A) flash.
Area Plan(uint8_t chip, bool twin, uint32_t dataBlocks = kDataBlocks) {
  Area a;
  a.chip = chip;
  a.twin = twin;
  a.boot = kBlocks - 1;
  a.info = 1;
  a.reserved = 2;
  a.list = 3;
  a.winInfo = {4};
  const uint32_t lane = twin ? kBlocks : 0;
  if (twin) {
    for (uint32_t k = 0; k < dataBlocks / 2; ++k) {
      a.entries.push_back(static_cast<uint16_t>(10 + k));
      a.entries.push_back(static_cast<uint16_t>(lane + 10 + k));
    }
    for (uint16_t s : {50, 51, 52}) {
      a.spares.push_back(s);
      a.spares.push_back(static_cast<uint16_t>(lane + s));
    }
    a.header = {5, static_cast<uint16_t>(lane + 5), 6, static_cast<uint16_t>(lane + 6), 7, kNo};
  } else {
    for (uint32_t k = 0; k < dataBlocks; ++k) a.entries.push_back(static_cast<uint16_t>(10 + k));
    a.spares = {50, 51, 52};
    a.header = {5, 6, 7, 8, 9, kNo};
  }
  a.listCount = static_cast<uint16_t>(a.spares.size());
  a.tablePage = KeepsPageMap(chip) ? 1 : 0;
  std::vector<uint8_t>& r = a.record;
  const uint8_t head[] = {0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0};
  std::copy(std::begin(head), std::end(head), r.begin());
  const uint32_t capacity = dataBlocks * kSectorsPerBlock;
  Be16(r, rec::kCapacity, static_cast<uint16_t>(capacity >> 16));
  Be16(r, rec::kCapacity + 2, static_cast<uint16_t>(capacity));
  Be16(r, rec::kReserved, static_cast<uint16_t>(a.reserved));
  r[20] = 0;
  r[rec::kTables] = 1;
  if (Newer(chip)) {
    Be16(r, rec::kLastPairs, static_cast<uint16_t>(dataBlocks / 2));
  } else {
    r[rec::kLastPairs] = 0;
    r[rec::kLastPairs + 1] = static_cast<uint8_t>(dataBlocks / 2);
  }
  r[rec::kCeCount] = twin ? 1 : 0;
  r[rec::kMode] = 0;  // the RAM mode byte of a flash type the controller does not know
  Be16(r, rec::kInfo, static_cast<uint16_t>(a.info));
  r[38] = 1;
  r[39] = 1;
  r[42] = 0;
  r[rec::kChip] = (chip == 0x77 || chip == 0x78) ? 0x72 : (chip >= 0x60 && chip <= 0x62) ? 0x14 : chip;
  Be16(r, rec::kSpareList, static_cast<uint16_t>(a.list));
  return a;
}

// A system page: its data and the 6-byte tag at the start of each of its four spare groups.
NandStatus TagPage(Disk& disk, uint32_t block, uint32_t page, const std::vector<uint8_t>& data,
                   std::array<uint8_t, 5> tag, uint8_t otherSpare = 0xFF) {
  std::vector<uint8_t> spare(64, otherSpare);
  for (size_t g = 0; g < 4; ++g) {
    std::copy(tag.begin(), tag.end(), spare.begin() + static_cast<std::ptrdiff_t>(16 * g));
    spare[16 * g + 5] = 0xF0;
  }
  return disk.ProgramPage(block / kBlocks, block % kBlocks, page, data, spare);
}

void WriteSystemPage(Disk& disk, uint32_t block, uint32_t page, const std::vector<uint8_t>& data,
                     std::array<uint8_t, 5> tag, uint8_t otherSpare = 0xFF) {
  ASSERT_EQ(TagPage(disk, block, page, data, tag, otherSpare), NandStatus::Ok) << block;
}

void Write(Disk& disk, const Area& a) {
  // the boot page: eight copies of the record; page 1 the page map
  std::vector<uint8_t> page(2048, 0xFF);
  for (size_t c = 0; c < 8; ++c) std::copy(a.record.begin(), a.record.end(), page.begin() + static_cast<std::ptrdiff_t>(64 * c));
  WriteSystemPage(disk, a.boot, 0, page, {0x80, 0, 0, 0, 0x80});
  if (KeepsPageMap(a.chip)) {
    std::vector<uint8_t> map(2048, 0xFF);
    for (uint32_t n = 0; n < 64; ++n) map[n] = static_cast<uint8_t>(n == 0 ? (a.pageMap < 0 ? a.tablePage : a.pageMap) : n);
    WriteSystemPage(disk, a.boot, 1, map, {0x80, 0, 0, 0, 0x80});
  }
  // the information page
  std::fill(page.begin(), page.end(), 0xFF);
  for (size_t t = 0; t < a.winInfo.size(); ++t) Be16(page, 2 * t, a.winInfo[t]);
  for (size_t i = 0; i < a.directory.size(); ++i) Be16(page, 512 + 2 * i, a.directory[i]);
  WriteSystemPage(disk, a.info, 0, page, {0x40, 0, 0, 0, 0x40});
  // the W.Tables, 512 entries each, and the data blocks' tags
  for (size_t t = 0; t < a.winInfo.size(); ++t) {
    std::fill(page.begin(), page.end(), 0xFF);
    for (size_t i = 0; i < 512 && 512 * t + i < a.entries.size(); ++i) Be16(page, 2 * i, a.entries[512 * t + i]);
    const size_t tail = 1536;
    for (size_t i = 0; i < 4; ++i) Be16(page, tail + 450 + 2 * i, a.header[i]);
    page[tail + 462] = 0;
    page[tail + 465] = page[tail + 466] = 0;
    Be16(page, tail + 467, a.header[4]);
    page[tail + 476] = page[tail + 477] = 0;
    Be16(page, tail + 478, a.header[5]);
    page[tail + 496] = 0;
    WriteSystemPage(disk, a.winInfo[t], a.tablePage, page, {0x10, 0, 0, 0, 0x10});
  }
  std::vector<uint8_t> empty(2048, 0xFF);
  for (size_t i = 0; i + 1 < a.entries.size(); i += 2) {
    const uint32_t within = (i % 512) / 2;
    const uint8_t t0 = static_cast<uint8_t>(within >> 8), t1 = static_cast<uint8_t>(within);
    const std::array<uint8_t, 5> tag{t0, t1, 0xFF, 0, static_cast<uint8_t>(t0 ^ t1 ^ 0xFF)};
    // written unchecked, as a format does
    TagPage(disk, a.entries[i], 0, empty, tag);
    if (a.twin) TagPage(disk, a.entries[i + 1], 0, empty, tag);
  }
  // the spare list: its header eight times, then the entries
  std::vector<uint8_t> list(2048, 0);
  Be16(list, 2, a.listCount);
  for (size_t k = 0; k < 17; ++k) Be16(list, 12 + 2 * k, kNo);
  Be16(list, 46, kNo);
  for (size_t c = 1; c < 8; ++c) std::copy_n(list.begin(), 64, list.begin() + static_cast<std::ptrdiff_t>(64 * c));
  for (size_t i = 0; i < a.spares.size(); ++i) Be16(list, 512 + 2 * i, a.spares[i]);
  if (a.spoilList) a.spoilList(list);
  WriteSystemPage(disk, a.list, 0, list, {0x20, 0, 0, 0, 0x20}, 0);
}

std::string DiskKeys(uint8_t chip, bool twin, const std::string& more = "") {
  char code[8];
  std::snprintf(code, sizeof code, "0x%02X", chip);
  return std::string("[disk1]\nchip = ") + code + "\n" + (twin ? "ces = 2\nbus = interleaved\n" : "") + more + kFlash;
}

class Firmware7x8xTest : public StationTest {
 protected:
  std::shared_ptr<Station> Formatted(const Area& area, const std::string& more = "") {
    std::filesystem::remove_all(folder_.path() / "disk1");
    auto station = Make(DiskKeys(area.chip, area.twin, more));
    Write(station->disk(0), area);
    station.reset();  // the firmware boots at the next opening
    station = Reopen();
    ClearAttention(*station);
    return station;
  }
};

struct Kind {
  uint8_t chip;
  bool twin;
};
// one chip code of every format kind: both record styles, with and without the page map, twins
constexpr Kind kKinds[] = {{0x60, false}, {0x62, false}, {0x81, false}, {0x81, true}, {0x70, false}, {0x72, true}, {0x77, false}, {0x74, false},
                           {0x76, true}, {0x75, false}, {0x75, true}, {0x83, false}, {0x8A, true}};

// The capacity the record gives is presented; each logical block's sectors land in the pages of
// the block its W.Table entry names (on the twins byte-interleaved over the two lanes) and read back,
// also after a re-plug.
TEST_F(Firmware7x8xTest, HostDataGoesWhereTheWTablesSay) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(::testing::Message() << "chip 0x" << std::hex << int{k.chip} << (k.twin ? " twin" : ""));
    const Area area = Plan(k.chip, k.twin);
    auto station = Formatted(area);
    Disk& disk = station->disk(0);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
    auto cap = Send(disk, Cdb({0x25}), kIn, 8);
    ASSERT_EQ(cap.result.sense, sense::kNone);
    EXPECT_EQ(GetBe32(cap.data.data()) + 1, kDataBlocks * kSectorsPerBlock);

    // logical block 3 (single bus) or lane pair 1 (twins, 64 sectors a unit): its second page
    const uint32_t lba = 3 * kSectorsPerBlock + 4;
    auto data = Pattern(4 * 512, 0x21);
    ASSERT_EQ(Send(disk, Rw10(0x2A, lba, 4), kOut, data.size(), data).result.sense, sense::kNone);
    const NandGeometry& g = disk.config().geometry;
    if (!k.twin) {
      auto page = ReadNandPage(disk.NandFile(0), g, uint64_t{area.entries[3]} * kPages + 1);
      ASSERT_TRUE(page);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), page->begin())) << "in block " << area.entries[3];
    } else {
      // unit 1 holds sectors 64-127, 8 to a page: lba 100 is page 4, sectors 4-7 of the pair's page
      const uint32_t a = area.entries[2], b = area.entries[3];
      auto pa = ReadNandPage(disk.NandFile(0), g, uint64_t{a % kBlocks} * kPages + 4);
      auto pb = ReadNandPage(disk.NandFile(1), g, uint64_t{b % kBlocks} * kPages + 4);
      ASSERT_TRUE(pa && pb);
      std::vector<uint8_t> joined(2 * 2048);
      InterleavePair(std::span<const uint8_t>(*pa).first(2048), std::span<const uint8_t>(*pb).first(2048), joined);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), joined.begin() + 4 * 512)) << "in the pair " << a << "/" << b;
    }
    station->Unplug(0);
    station->Plug(0);
    ClearAttention(*station);
    auto back = Send(station->disk(0), Rw10(0x28, lba, 4), kIn, data.size());
    EXPECT_EQ(back.result.sense, sense::kNone);
    EXPECT_TRUE(back.data == data) << "after a re-plug";
    auto fresh = Send(station->disk(0), Rw10(0x28, 0, 8), kIn, 4096);
    EXPECT_EQ(fresh.result.sense, sense::kNone);
    EXPECT_TRUE(std::all_of(fresh.data.begin(), fresh.data.end(), [](uint8_t b) { return b == 0; }))
        << "a block that holds only the format's tag reads as zeros";
  }
}

// A system area that does not hold keeps the controller down: no medium, the reason in the trace,
// never a disk that reads and writes.
TEST_F(Firmware7x8xTest, ASystemAreaThatDoesNotHoldKeepsTheControllerDown) {
  struct Case {
    const char* what;
    Kind kind;
    std::function<void(Area&)> change;
    const char* reason;  // in the refusal; empty: no boot page is found at all
    std::string more = "";
  } cases[] = {
      {"a W.Table entry aliased to another", {0x81, false}, [](Area& a) { a.entries[7] = a.entries[3]; }, "in use twice"},
      {"a W.Table entry on the information block", {0x74, false}, [](Area& a) { a.entries[7] = 1; }, "in use twice"},
      {"a spare that is also mapped", {0x83, false}, [](Area& a) { a.spares[1] = a.entries[0]; }, "in use twice"},
      {"a twin's lane-B block aliased", {0x81, true}, [](Area& a) { a.entries[5] = a.entries[3]; }, "in use twice"},
      {"a data block on the lane-B partner of a system block", {0x76, true},
       [](Area& a) { a.entries[9] = kBlocks + 1; }, "in use"},
      {"a factory-bad block mapped", {0x81, false}, [](Area& a) { a.entries[7] = 60; }, "marked bad", "bad_blocks = 0:60\n"},
      {"a factory-bad block as a spare", {0x72, false}, [](Area& a) { a.spares[0] = 60; }, "marked bad", "bad_blocks = 0:60\n"},
      {"a factory-bad information block", {0x81, false}, [](Area&) {}, "marked bad", "bad_blocks = 0:1\n"},
      {"a twin pair that is no lane pair", {0x81, true}, [](Area& a) { a.entries[1] = 20; }, "no pair"},
      {"a block beyond the flash", {0x81, false}, [](Area& a) { a.entries[2] = 64; }, "beyond the flash"},
      {"every signature spoilt", {0x81, false}, [](Area& a) { a.record[0] = 0x00; }, ""},
      {"a spare-list header copy spoilt", {0x81, false},
       [](Area& a) { a.spoilList = [](std::vector<uint8_t>& p) { p[64 * 5 + 3] ^= 1; }; }, "header copy"},
      {"made for another controller", {0x81, false}, [](Area& a) { a.record[rec::kChip] = 0x82; }, "chip code"},
      {"made for another CE count", {0x74, false}, [](Area& a) { a.record[rec::kCeCount] = 1; }, "CEs"},
      {"made for another flash type", {0x8A, false}, [](Area& a) { a.record[rec::kMode] = 7; }, "flash type"},
      {"more pairs counted than mapped", {0x81, false},
       [](Area& a) { Be16(a.record, rec::kLastPairs, kDataBlocks / 2 + 1); }, "unmapped"},
      {"fewer pairs counted than mapped (older record)", {0x72, false},
       [](Area& a) { a.record[rec::kLastPairs + 1] = kDataBlocks / 2 - 1; }, "beyond the"},
      {"a capacity larger than the tables map", {0x75, false},
       [](Area& a) { Be16(a.record, rec::kCapacity + 2, kDataBlocks * kSectorsPerBlock + 32); }, "the W.Tables map"},
      {"more W.Tables counted than listed", {0x81, false}, [](Area& a) { a.record[rec::kTables] = 2; }, "lists 1 W.Table"},
      {"a W.Table off the page map's page", {0x83, false}, [](Area& a) { a.pageMap = 2; }, "holds no W.Table"},
      {"a W.Table entry on a directory block", {0x88, false},
       [](Area& a) {
         a.record[14] = 0xFE;
         a.directory = {a.entries[11]};
       },
       "in use"},
      {"a spare list counting more than it holds", {0x81, false}, [](Area& a) { a.listCount = 300; }, "spare entry"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Area area = Plan(c.kind.chip, c.kind.twin);
    c.change(area);
    auto station = Formatted(area, c.more);
    ExpectNoMedium(station->disk(0), c.reason);
  }
}

// A reset boots from the flash again: a byte of the boot record changed since the last boot, by
// whichever hand, decides the next boot even when the boot before it found nothing changed.
TEST_F(Firmware7x8xTest, AResetSeesTheSystemAreaAsTheFlashNowHoldsIt) {
  constexpr uint32_t kStride = 2048 + 64;
  // the record's chip code in every copy on the boot page: 0x81 -> 0x80 clears one bit
  auto chipCodeCleared = [] {
    std::vector<uint8_t> page(2048, 0xFF);
    for (size_t c = 0; c < 8; ++c) page[64 * c + rec::kChip] = 0x80;
    return page;
  };
  // as a hand with a hex editor would: the file keeps every byte complemented
  auto poke = [](Disk& disk, uint64_t offset, uint8_t value) {
    std::fstream file(disk.NandFile(0), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(static_cast<char>(static_cast<uint8_t>(~value)));
    ASSERT_TRUE(file.good());
  };
  struct Case {
    const char* what;
    std::function<void(Disk&, const Area&)> change;
    const char* reason;  // nullptr: the controller stays down for whatever reason it gives
  } cases[] = {
      {"a program of the boot page",
       [&](Disk& disk, const Area& a) { WriteSystemPage(disk, a.boot, 0, chipCodeCleared(), {0x80, 0, 0, 0, 0x80}); },
       "chip code"},
      {"an erase of the boot block",
       [](Disk& disk, const Area& a) {
         EXPECT_EQ(testing::Send(disk, testing::FlashCdb(0x03, 0x66, 0, a.boot * kSectorsPerBlock), kNone).result.sense,
                   sense::kNone);
       },
       nullptr},
      {"the flash file written directly, with the code a program would leave",
       [&](Disk& disk, const Area& a) {
         for (uint32_t c = 0; c < 8; ++c) poke(disk, uint64_t{a.boot} * kPages * kStride + 64 * c + rec::kChip, 0x80);
         testing::RecodePage(disk, 0, uint64_t{a.boot} * kPages);
       },
       "chip code"},
      {"the flash file written directly, its code left as it was",
       [&](Disk& disk, const Area& a) {
         for (uint32_t c = 0; c < 8; ++c) poke(disk, uint64_t{a.boot} * kPages * kStride + 64 * c + rec::kChip, 0x80);
       },
       nullptr},
      {"more flips than the code corrects", [](Disk& disk, const Area&) { disk.SetBitFlips(40); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Area area = Plan(0x81, false);
    auto station = Formatted(area);
    auto reset = [&] {
      station->Unplug(0);
      station->Plug(0);
      ClearAttention(*station);
    };
    // twice: the second boot finds nothing changed since the first
    reset();
    reset();
    ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
    c.change(station->disk(0), area);
    reset();
    if (c.reason) {
      ExpectNoMedium(station->disk(0), c.reason);
    } else {
      EXPECT_FALSE(station->disk(0).FirmwareRunning());
    }
  }
}

// Rewrites move logical blocks into the spares; a re-plug finds every block where its newest
// placement put it, and a block whose program fails is retired without losing the data.
TEST_F(Firmware7x8xTest, RewritesAcrossReplugsReadBack) {
  for (const Kind& k : {Kind{0x81, false}, Kind{0x72, true}}) {
    SCOPED_TRACE(k.twin ? "twin" : "single bus");
    const Area area = Plan(k.chip, k.twin);
    auto station = Formatted(area, "program_fail = 0:12\n");
    ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
    const uint32_t sectors = kDataBlocks * kSectorsPerBlock;
    std::vector<uint8_t> shadow(sectors * 512, 0);
    std::mt19937 gen(7);
    auto write = [&](Disk& disk) {
      const uint32_t count = 1 + gen() % 20;
      const uint32_t lba = gen() % (sectors - count);
      std::vector<uint8_t> data(count * 512);
      for (auto& b : data) b = static_cast<uint8_t>(gen());
      ASSERT_EQ(Send(disk, Rw10(0x2A, lba, static_cast<uint16_t>(count)), kOut, data.size(), data).result.sense,
                sense::kNone);
      std::copy(data.begin(), data.end(), shadow.begin() + lba * 512);
    };
    auto readAll = [&](Disk& disk) {
      std::vector<uint8_t> all;
      for (uint32_t lba = 0; lba < sectors; lba += 128) {
        auto r = Send(disk, Rw10(0x28, lba, 128), kIn, 128 * 512);
        EXPECT_EQ(r.result.sense, sense::kNone);
        all.insert(all.end(), r.data.begin(), r.data.end());
      }
      return all;
    };
    for (int i = 0; i < 400; ++i) write(station->disk(0));
    EXPECT_TRUE(readAll(station->disk(0)) == shadow);
    station.reset();
    station = Reopen();
    ClearAttention(*station);
    EXPECT_TRUE(readAll(station->disk(0)) == shadow) << "after the station was opened again";
    std::string why;
    const auto image = folder_.path() / "export.img";
    ASSERT_TRUE(station->disk(0).ExportLunImage(image, &why)) << why;
    EXPECT_TRUE(testing::ReadFileBytes(image, 0, shadow.size()) == shadow);
  }
}

// The firmware's record keeps byte 4 the XOR of bytes 0-3 and byte 5 0xF0, so that a tool's scan
// of a used disk takes the block for used, not for bad.
TEST_F(Firmware7x8xTest, PagesTheFirmwareWritesPassTheScansOfAUsedDisk) {
  const Area area = Plan(0x83, false);
  auto station = Formatted(area);
  Disk& disk = station->disk(0);
  ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
  auto data = Pattern(512, 3);
  ASSERT_EQ(Send(disk, Rw10(0x2A, 5 * kSectorsPerBlock + 9, 1), kOut, 512, data).result.sense, sense::kNone);
  auto page = ReadNandPage(disk.NandFile(0), disk.config().geometry, uint64_t{area.entries[5]} * kPages + 2);
  ASSERT_TRUE(page);
  for (size_t g = 2048; g < page->size(); g += 16) {
    const uint8_t* s = page->data() + g;
    EXPECT_EQ(s[4], s[0] ^ s[1] ^ s[2] ^ s[3]) << g;
    EXPECT_EQ(s[5], 0xF0) << g;
  }
  // first page, written before the data as the block's placement
  auto first = ReadNandPage(disk.NandFile(0), disk.config().geometry, uint64_t{area.entries[5]} * kPages);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[2048 + 5], 0xF0);
}

// The part's extended blocks: the vendor commands reach them, numbered after every CE's normal
// blocks, only while FF 03 7B has them on; the firmware maps logical blocks into them where the
// W.Tables say (on the twins as lane pairs of their own), and a disk without them refuses such a
// table.
TEST_F(Firmware7x8xTest, ExtendedBlocksServeWhereTheTablesPutThem) {
  {
    auto station = Make(DiskKeys(0x83, false, "extended_blocks = 4\n"));
    Disk& disk = station->disk(0);
    const uint32_t address = kBlocks * kSectorsPerBlock + 2 * kSectorsPerBlock;  // extended block 2
    std::vector<uint8_t> slot = Pattern(2560, 5);
    auto write = [&] { return Send(disk, testing::FlashCdb(0x09, 0, 4, address), kOut, slot.size(), slot).result.sense; };
    EXPECT_EQ(write(), sense::kOutOfRange) << "before the feature is on";
    ASSERT_EQ(Send(disk, Cdb({0xFF, 0x03, 0x7B, 1})).result.sense, sense::kNone);
    EXPECT_EQ(write(), sense::kNone);
    auto page = ReadNandPage(disk.NandFile(0), NandGeometry{kBlocks + 4, kPages, 2048}, uint64_t{kBlocks + 2} * kPages);
    ASSERT_TRUE(page);
    EXPECT_TRUE(std::equal(slot.begin(), slot.begin() + 2048, page->begin()));
    auto list = Send(disk, Cdb({0xFF, 0x03, 0x7C, kBlocks, 0, 4, 2}), kIn, 512);
    EXPECT_EQ(list.result.sense, sense::kNone);
    EXPECT_EQ(list.data[2], 0x55) << "the extended block written is in use";
    ASSERT_EQ(Send(disk, Cdb({0xFF, 0x03, 0x7B, 0})).result.sense, sense::kNone);
    EXPECT_EQ(write(), sense::kOutOfRange) << "after the feature is off";
  }
  for (bool twin : {false, true}) {
    SCOPED_TRACE(twin ? "twin" : "single bus");
    Area area = Plan(0x83, twin);
    const uint16_t normal = twin ? 2 * kBlocks : kBlocks;
    if (twin) {
      area.entries[2] = normal + 1;      // CE 0's extended block 1
      area.entries[3] = normal + 4 + 1;  // CE 1's extended block 1
    } else {
      area.entries[1] = normal + 3;
    }
    area.record[rec::kExtended] = 0;
    area.record[rec::kExtended + 1] = static_cast<uint8_t>(normal);  // an extended-area block kept by the format
    auto station = Formatted(area, "extended_blocks = 4\n");
    Disk& disk = station->disk(0);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
    auto data = Pattern(8 * 512, 0x44);
    // logical block 1 from its page 2, or the twins' lane pair 1 (64 sectors) from its page 5
    const uint32_t lba = twin ? 2 * kSectorsPerBlock + 40 : kSectorsPerBlock + 8;
    ASSERT_EQ(Send(disk, Rw10(0x2A, lba, 8), kOut, data.size(), data).result.sense, sense::kNone);
    const NandGeometry physical{kBlocks + 4, kPages, 2048};
    if (twin) {
      // sectors 40-47 of lane pair 1: its page 5, 8 sectors to a joined page
      auto pa = ReadNandPage(disk.NandFile(0), physical, uint64_t{kBlocks + 1} * kPages + 5);
      auto pb = ReadNandPage(disk.NandFile(1), physical, uint64_t{kBlocks + 1} * kPages + 5);
      ASSERT_TRUE(pa && pb);
      std::vector<uint8_t> joined(4096);
      InterleavePair(std::span<const uint8_t>(*pa).first(2048), std::span<const uint8_t>(*pb).first(2048), joined);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), joined.begin()));
    } else {
      for (uint32_t p = 0; p < 2; ++p) {
        auto page = ReadNandPage(disk.NandFile(0), physical, uint64_t{kBlocks + 3} * kPages + 2 + p);
        ASSERT_TRUE(page);
        EXPECT_TRUE(std::equal(data.begin() + 2048 * p, data.begin() + 2048 * (p + 1), page->begin())) << p;
      }
    }
    EXPECT_TRUE(Send(disk, Rw10(0x28, lba, 8), kIn, data.size()).data == data);

    // the same tables on a flash without extended blocks
    station.reset();
    station = Formatted(area);
    EXPECT_FALSE(station->disk(0).FirmwareRunning());
    EXPECT_NE(station->disk(0).Refusal().find("beyond the flash"), std::string::npos) << station->disk(0).Refusal();
  }
}

// The production tool clips the capacity in the card information; the controller takes the
// smaller one (chip codes 0x77 and 0x78 keep it high byte first at 738), never a larger one.
TEST_F(Firmware7x8xTest, TheCardInformationClipsTheCapacity) {
  struct Case {
    uint8_t chip;
    size_t at;
    bool bigEndian;
    uint32_t inRecord;
    uint32_t presented;
  } cases[] = {
      {0x77, 738, true, 1000, 1000},
      {0x81, 385, false, 1000, 1000},
      {0x81, 385, false, 5000, kDataBlocks * kSectorsPerBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inRecord);
    auto station = Formatted(Plan(c.chip, false));
    Disk& disk = station->disk(0);
    std::vector<uint8_t> cis(2048, 0xFF);
    const uint8_t sig[] = {'U', 'S', 'B', 'C'};
    std::copy(std::begin(sig), std::end(sig), cis.begin());
    for (size_t i = 0; i < 4; ++i) {
      cis[c.at + i] = static_cast<uint8_t>(c.inRecord >> (8 * (c.bigEndian ? 3 - i : i)));
    }
    ASSERT_EQ(Send(disk, Cdb({0xFF, 0x1C}), kOut, cis.size(), cis).result.status, kStatusGood);
    ASSERT_EQ(Send(disk, Cdb({0xFF, 0x1D})).result.status, kStatusGood);
    ClearAttention(*station);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
    auto cap = Send(disk, Cdb({0x25}), kIn, 8);
    ASSERT_EQ(cap.result.sense, sense::kNone);
    EXPECT_EQ(GetBe32(cap.data.data()) + 1, c.presented);
  }
}

// At power-up the firmware fills the RAM window its kind of controller is read at.
TEST_F(Firmware7x8xTest, ControllerRamWindowHoldsTheFlashTypeAndCeCount) {
  struct Case {
    std::string disk;
    uint8_t window;  // high byte of the address
    uint8_t type;
    uint8_t ceByte;
  } cases[] = {
      {"chip = 0x81\nflash_id = 98 DA 90 15 76\n", 0xB0, 7, 0},
      {"chip = 0x88\nces = 2\nbus = interleaved\nflash_id = 98 F1 00 15\n", 0xB0, 6, 1},
      {"chip = 0x74\nflash_id = EC D3 14 25 64\n", 0x30, 13, 0},
      {"chip = 0x75\nces = 2\nflash_id = 98 DA 90 15 76\n", 0x30, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    std::filesystem::remove_all(folder_.path() / "disk1");
    auto station = Make("[disk1]\n" + c.disk);
    auto ram = Send(station->disk(0), Cdb({0xFF, 0x11, 1, 0x00, c.window}), kIn, 512).data;
    EXPECT_EQ(ram[400], c.type);
    EXPECT_EQ(ram[401], c.ceByte);
    EXPECT_EQ(ram[402], c.type);
  }
}

// ---- the oldest layout (chip codes 0x32 and 0x33) ----

struct OldestArea {
  uint8_t chip = 0x32;
  uint32_t boot = kBlocks - 1, info = kBlocks - 2;
  std::vector<uint16_t> kept = {61, 60, 59, 58, 57};  // F, G, H, L, M
  std::vector<uint16_t> winInfo = {56};
  std::vector<uint16_t> entries;
  std::vector<uint16_t> trailerSpares = {1, 2};
  uint16_t addressed = 3;  // the trailer's block address (chip code 0x32)
  std::vector<uint16_t> spares = {4, 5, 6};
  std::vector<uint8_t> record = std::vector<uint8_t>(64, 0xFF);
  std::function<void(std::vector<uint8_t>&)> spoilInfo, spoilTable;
};

OldestArea PlanOldest(uint8_t chip) {
  OldestArea a;
  a.chip = chip;
  for (uint32_t k = 0; k < kDataBlocks; ++k) a.entries.push_back(static_cast<uint16_t>(10 + k));
  std::vector<uint8_t>& r = a.record;
  const uint8_t head[] = {0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0};
  std::copy(std::begin(head), std::end(head), r.begin());
  const uint32_t capacity = kDataBlocks * kSectorsPerBlock;
  Be16(r, 8, static_cast<uint16_t>(capacity >> 16));
  Be16(r, 10, static_cast<uint16_t>(capacity));
  Be16(r, 12, a.kept[4]);
  r[20] = 0;
  r[21] = 1;
  Be16(r, 22, kDataBlocks % 512);
  r[30] = 0;  // CEs - 1
  r[31] = 7;  // the RAM mode byte: a flash type of 2,048 blocks (anything but 1,024)
  Be16(r, 34, static_cast<uint16_t>(a.info));
  Be16(r, 36, a.kept[0]);
  r[42] = 0;
  r[43] = 0x0A;
  r[44] = 53;
  r[45] = 0xFD;
  r[52] = 0x38;
  return a;
}

void WriteOldest(Disk& disk, const OldestArea& a) {
  std::vector<uint8_t> page(2048, 0xFF);
  for (size_t c = 0; c < 32; ++c) std::copy(a.record.begin(), a.record.end(), page.begin() + static_cast<std::ptrdiff_t>(64 * c));
  WriteSystemPage(disk, a.boot, 0, page, {0x80, 0, 0, 0, 0x80});
  // the spare list at sectors 8, 16, 24 ...: page 2 here
  std::fill(page.begin(), page.end(), 0xFF);
  for (size_t i = 0; i < a.spares.size(); ++i) Be16(page, 2 * i, a.spares[i]);
  WriteSystemPage(disk, a.boot, 2, page, {0x80, 0, 0, 0, 0x80});
  // the information page
  std::fill(page.begin(), page.end(), 0xFF);
  for (size_t t = 0; t < a.winInfo.size(); ++t) Be16(page, 2 * t, a.winInfo[t]);
  std::vector<uint8_t> header(32, 0);
  Be16(header, 2, 50);
  Be16(header, 12, a.kept[1]);
  Be16(header, 16, a.kept[2]);
  Be16(header, 20, a.kept[3]);
  for (size_t c = 0; c < 16; ++c) std::copy(header.begin(), header.end(), page.begin() + static_cast<std::ptrdiff_t>(512 + 32 * c));
  if (a.spoilInfo) a.spoilInfo(page);
  WriteSystemPage(disk, a.info, 0, page, {0x40, 0, 0, 1, 0x41});
  // the W.Table: entries, the trailer twice; its data blocks tagged with the table and index
  std::fill(page.begin(), page.end(), 0xFF);
  for (size_t i = 0; i < a.entries.size(); ++i) Be16(page, 2 * i, a.entries[i]);
  std::vector<uint8_t> trailer(256, 0xFF);
  Be16(trailer, 194, a.trailerSpares[0]);
  Be16(trailer, 200, a.trailerSpares[1]);
  if (a.chip == 0x32) {
    Be16(trailer, 218, 0);  // CE 0
    Be16(trailer, 220, static_cast<uint16_t>(a.addressed * kPages));  // its first page
  }
  std::fill(trailer.begin() + 237, trailer.end(), 0);
  std::copy(trailer.begin(), trailer.end(), page.begin() + 1024);
  std::copy(trailer.begin(), trailer.end(), page.begin() + 1280);
  std::fill(page.begin() + 1536, page.end(), 0);
  if (a.spoilTable) a.spoilTable(page);
  WriteSystemPage(disk, a.winInfo[0], 0, page, {0x10, 0, 0, 0, 0x10});
  std::vector<uint8_t> empty(2048, 0xFF);
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const uint8_t t0 = i > 255 ? 1 : 0, t1 = static_cast<uint8_t>(i);
    TagPage(disk, a.entries[i], 0, empty, {t0, t1, 0, 0, static_cast<uint8_t>(t0 ^ t1)});
  }
}

TEST_F(Firmware7x8xTest, TheOldestLayoutMapsTheHostsData) {
  for (uint8_t chip : {0x32, 0x33}) {
    SCOPED_TRACE(int{chip});
    const OldestArea area = PlanOldest(chip);
    std::filesystem::remove_all(folder_.path() / "disk1");
    auto station = Make(DiskKeys(chip, false));
    WriteOldest(station->disk(0), area);
    station.reset();
    station = Reopen();
    ClearAttention(*station);
    Disk& disk = station->disk(0);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
    auto cap = Send(disk, Cdb({0x25}), kIn, 8);
    EXPECT_EQ(GetBe32(cap.data.data()) + 1, kDataBlocks * kSectorsPerBlock);
    auto data = Pattern(4 * 512, 0x32);
    ASSERT_EQ(Send(disk, Rw10(0x2A, 7 * kSectorsPerBlock + 12, 4), kOut, data.size(), data).result.sense, sense::kNone);
    auto page = ReadNandPage(disk.NandFile(0), disk.config().geometry, uint64_t{area.entries[7]} * kPages + 3);
    ASSERT_TRUE(page);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), page->begin()));
    for (int i = 0; i < 3; ++i) {  // rewrites move the block through the spares and back
      ASSERT_EQ(Send(disk, Rw10(0x2A, 7 * kSectorsPerBlock + 12, 4), kOut, data.size(), data).result.sense, sense::kNone);
    }
    station->Unplug(0);
    station->Plug(0);
    ClearAttention(*station);
    EXPECT_TRUE(Send(station->disk(0), Rw10(0x28, 7 * kSectorsPerBlock + 12, 4), kIn, data.size()).data == data);
    auto ram = Send(station->disk(0), Cdb({0xFF, 0x11, 1, 0x00, 0x40}), kIn, 512).data;
    EXPECT_EQ(ram[16], 7);
    EXPECT_EQ(ram[17], 0);
    EXPECT_EQ(ram[18], 7);
  }
}

TEST_F(Firmware7x8xTest, AnOldestLayoutThatDoesNotHoldKeepsTheControllerDown) {
  struct Case {
    const char* what;
    std::function<void(OldestArea&)> change;
    const char* reason;
    std::string more = "";
  } cases[] = {
      {"a W.Table entry aliased", [](OldestArea& a) { a.entries[9] = a.entries[2]; }, "in use twice"},
      {"an entry on a block the information page keeps", [](OldestArea& a) { a.entries[9] = a.kept[2]; }, "in use"},
      {"a spare on the trailer's addressed block twice", [](OldestArea& a) { a.entries[0] = a.addressed; }, "in use twice"},
      {"a factory-bad block mapped", [](OldestArea& a) { a.entries[4] = 62 - 9; }, "marked bad", "bad_blocks = 0:53\n"},
      {"a factory-bad spare", [](OldestArea&) {}, "marked bad", "bad_blocks = 0:5\n"},
      {"the trailer's copies differ",
       [](OldestArea& a) { a.spoilTable = [](std::vector<uint8_t>& p) { p[1280 + 194] ^= 1; }; }, "two copies differ"},
      {"an information header copy spoilt",
       [](OldestArea& a) { a.spoilInfo = [](std::vector<uint8_t>& p) { p[512 + 32 * 9 + 2] ^= 1; }; }, "header copy"},
      {"another controller's record", [](OldestArea& a) { a.record[43] = 0x14; }, "controller code"},
      {"more blocks counted than mapped", [](OldestArea& a) { Be16(a.record, 22, kDataBlocks + 1); }, "unmapped"},
      {"a capacity beyond the tables", [](OldestArea& a) { Be16(a.record, 10, kDataBlocks * kSectorsPerBlock + 1); },
       "the W.Tables map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OldestArea area = PlanOldest(0x32);
    c.change(area);
    std::filesystem::remove_all(folder_.path() / "disk1");
    auto station = Make(DiskKeys(0x32, false, c.more));
    WriteOldest(station->disk(0), area);
    station.reset();
    station = Reopen();
    ClearAttention(*station);
    Disk& disk = station->disk(0);
    EXPECT_FALSE(disk.FirmwareRunning());
    EXPECT_EQ(Send(disk, Rw10(0x28, 0, 1), kIn, 512).result.sense, sense::kMediumNotPresent);
    EXPECT_NE(disk.Refusal().find(c.reason), std::string::npos) << disk.Refusal();
  }
}

}  // namespace fw7x8x
}  // namespace
}  // namespace zql::flashsim
