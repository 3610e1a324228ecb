// The firmware of chip codes 0x90-0x95: what keeps it from coming up, and the host's data through
// its mapping into the flash, across rewrites, re-plugs, failing blocks and ECC limits.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "flashsim/disk.h"
#include "flashsim/nand_reader.h"
#include "command_fixture.h"
#include "system_area_fixture.h"

namespace zql::flashsim {
namespace {

using testing::Rw10;
using testing::BootPage;
using testing::kNoEntry;
using testing::Plan;
using testing::SystemAreaPlan;

// 64 blocks of 8 pages of 2 KB: 32 sectors a block
const std::string kFlash = "flash_id = 98 DA 90 15 76\nblocks = 64\npages = 8\npage_size = 2048\n";
// 8 pages of 2048 bytes make 16,384 bytes, or 32 sectors of 512. It has to change together with
// `pages` and `page_size` in kFlash.
constexpr uint32_t kSectorsPerBlock = 32;
// The last of the 64 blocks that kFlash gives the chip, so it follows `blocks`.
constexpr uint32_t kBoot = 63;
// 40 * 32 = 1,280 sectors or 655,360 bytes, which leaves 24 of the 64 blocks for the system area,
// the spares and the rest.
constexpr uint32_t kSectors = 40 * kSectorsPerBlock;

class FirmwareTest : public StationTest {
 protected:
  // Makes a station with one disk, writes a system area to its flash and hands back a second
  // station opened on the same files. The caller gets a disk whose firmware has already tried to
  // boot, whether or not it came up.
  std::shared_ptr<Station> Formatted(const std::string& disk, const std::function<void(SystemAreaPlan&)>& change = {},
                                     uint32_t spares = 8) {
    auto station = Make("[disk1]\n" + disk);
    plan = Plan(station->disk(0), kBoot, kSectors, spares);
    // The change comes before Copies() and Write(), so what a test alters in the plan is part of
    // what lands in the flash.
    if (change) change(plan);
    plan.boot.Copies();
    testing::Write(station->disk(0), plan);
    station.reset();  // the firmware boots at the next opening
    station = Reopen();
    // The attention a newly plugged disk reports would otherwise turn up as the sense of the
    // test's first command.
    ClearAttention(*station);
    return station;
  }

  // Entries without a note are left out, so an empty result means that no trace entry carried one.
  std::vector<std::string> Notes(Station& station) {
    std::vector<std::string> notes;
    for (const auto& e : station.TraceEntries()) {
      if (!e.note.empty()) notes.push_back(e.note);
    }
    return notes;
  }

  // Formatted() fills it anew on each call. It stays here afterwards so that a test can look up
  // which blocks it handed out, such as the spares.
  SystemAreaPlan plan;
};

bool Mentions(const std::vector<std::string>& notes, const std::string& what) {
  for (const auto& n : notes) {
    if (n.find(what) != std::string::npos) return true;
  }
  return false;
}

TEST_F(FirmwareTest, ASystemAreaThatDoesNotHoldKeepsTheControllerDown) {
  // Each case spoils one thing in an otherwise good system area. Its `reason` is matched as a part
  // of the refusal text, so a disk that stays down for some other cause fails the case.
  struct Case {
    const char* what;
    std::string disk;
    std::function<void(SystemAreaPlan&)> change;
    const char* reason;  // in the trace
  } cases[] = {
      {"every logical block on the first pair of its table", kFlash,
       [](SystemAreaPlan& p) {
         // Entries 0 and 1 are the first pair and stay. Entry 2 then repeats entry 0, entry 3
         // repeats entry 1, and so on to the end of the table.
         for (size_t i = 2; i < p.entries.size(); ++i) p.entries[i] = p.entries[i % 2];
       },
       "in use twice"},
      {"every pair after the first unmapped", kFlash,
       [](SystemAreaPlan& p) { std::fill(p.entries.begin() + 2, p.entries.end(), kNoEntry); }, "unmapped"},
      {"a block beyond the flash", kFlash, [](SystemAreaPlan& p) { p.entries[5] = 64; }, "beyond the flash"},
      {"a block on a missing CE", "ces = 2\n" + kFlash, [](SystemAreaPlan& p) { p.entries[5] = 130; }, "beyond the flash"},
      {"a factory-bad block in use", "bad_blocks = 0:50\n" + kFlash, [](SystemAreaPlan& p) { p.entries[7] = 50; },
       "marked bad by the flash maker"},
      {"a spare that is also mapped", kFlash, [](SystemAreaPlan& p) { p.spares[0] = p.entries[3]; }, "in use twice"},
      {"more W.Tables counted than listed", kFlash, [](SystemAreaPlan& p) { p.boot.record[BootPage::kTables] = 2; },
       "lists 1 W.Table"},
      {"more pairs counted than mapped", kFlash,
       [](SystemAreaPlan& p) { p.boot.Be16(BootPage::kLastPairs, static_cast<uint16_t>(p.entries.size() / 2 + 1)); },
       "unmapped"},
      {"fewer pairs counted than mapped", kFlash,
       [](SystemAreaPlan& p) { p.boot.Be16(BootPage::kLastPairs, static_cast<uint16_t>(p.entries.size() / 2 - 1)); },
       "beyond the"},
      {"a capacity larger than the tables map", kFlash,
       [](SystemAreaPlan& p) { p.boot.Be32(BootPage::kWord, kSectors + 64); }, "the W.Tables map"},
      {"a spare list that counts more than it lists", kFlash, [](SystemAreaPlan& p) { p.spareCount += 2; },
       "entry"},
      {"no information page", kFlash, [](SystemAreaPlan& p) { p.boot.Be16(BootPage::kInfo, 40); }, "information page"},
      {"made for another CE count", kFlash, [](SystemAreaPlan& p) { p.boot.record[BootPage::kCeCount] = 1; }, "CEs"},
      {"made for another flash type", kFlash, [](SystemAreaPlan& p) { p.boot.record[BootPage::kFlashType] = 7; },
       "flash type"},
      {"made for another controller", kFlash, [](SystemAreaPlan& p) { p.boot.record[BootPage::kChip] = 0x93; },
       "chip code"},
      {"an erased page map", kFlash, [](SystemAreaPlan& p) { p.pageMap = false; }, "no page map"},
      {"a W.Table page tagged with another block's high byte", kFlash,
       [](SystemAreaPlan& p) {
         // Write() applies this to the pages it puts down, and the first spare byte picks the
         // kind: 0x10 for W.Table pages here, 0x40 and 0x20 in the cases below.
         p.spoilPage = [](std::vector<uint8_t>&, std::vector<uint8_t>& s) {
           // The same bit flips in both bytes, so an XOR taken over the two comes out as before.
           if (s[0] == 0x10) s[33] ^= 1, s[34] ^= 1;
         };
       },
       "holds no W.Table page"},
      {"a W.Table page with a wrong group at 48", kFlash,
       [](SystemAreaPlan& p) {
         p.spoilPage = [](std::vector<uint8_t>&, std::vector<uint8_t>& s) {
           // Byte 50 is the third byte of the group that starts at 48. The other groups keep their
           // values.
           if (s[0] == 0x10) s[50] ^= 1;
         };
       },
       "holds no W.Table page"},
      {"an information page with a wrong check byte", kFlash,
       [](SystemAreaPlan& p) {
         p.spoilPage = [](std::vector<uint8_t>&, std::vector<uint8_t>& s) {
           if (s[0] == 0x40) s[34] ^= 1;
         };
       },
       "holds no information page"},
      {"a spare list header copy that differs", kFlash,
       [](SystemAreaPlan& p) {
         p.spoilPage = [](std::vector<uint8_t>& d, std::vector<uint8_t>& s) {
           // The header copies are 64 bytes apart and count from 0, so copy 7 starts at byte 448
           // and this alters byte 450. The other seven stay as written.
           if (s[0] == 0x20) d[7 * 64 + 2] ^= 1;
         };
       },
       "header copy 7"},
      {"a FAT block on a mapped block", kFlash,
       [](SystemAreaPlan& p) {
         // Taken by value here, so the lambda carries the block number itself when it runs later,
         // during Write().
         const uint16_t mapped = p.entries[3];
         p.spoilPage = [mapped](std::vector<uint8_t>& d, std::vector<uint8_t>& s) {
           if (s[0] != 0x20) return;
           // All eight header copies get the same block number. Changing just one would make the
           // copies differ, which is the case before this one.
           for (size_t c = 0; c < 8; ++c) testing::PutBe16(d, 64 * c + 14, mapped);
         };
       },
       "in use for another purpose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the next station would find the flash files of the case before. That station is
    // already gone, as it lives only inside the loop body.
    std::filesystem::remove_all(folder_.path() / "disk1");
    auto station = Formatted("chip = 0x91\ncapacity = 64\n" + c.disk, c.change);
    Disk& disk = station->disk(0);
    EXPECT_FALSE(disk.FirmwareRunning());
    // READ CAPACITY and the READ below both have to report a missing medium, since neither can be
    // answered without a running firmware.
    EXPECT_EQ(Send(disk, Cdb({0x25}), kIn, 8).result.sense, sense::kMediumNotPresent) << "not even the station key";
    EXPECT_EQ(Send(disk, Rw10(0x28, 0, 1), kIn, 512).result.sense, sense::kMediumNotPresent);
    EXPECT_TRUE(Mentions(Notes(*station), "no medium")) << disk.Refusal();
    EXPECT_NE(disk.Refusal().find(c.reason), std::string::npos) << disk.Refusal();
    // The export has to refuse as well, and give the same reason as Refusal().
    std::string why;
    EXPECT_FALSE(disk.ExportLunImage(folder_.path() / "export.img", &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

// Writes of every size over the whole disk, most of them rewrites, with a re-plug and a new
// opening of the station on the way; blocks that fail programs and erases among them. What a
// host reads back, and the export, equal what the test kept.
TEST_F(FirmwareTest, RandomWritesAndRewritesReadBackAcrossReplugs) {
  auto station = Formatted("chip = 0x91\nprogram_fail = 0:3\nerase_fail = 0:5\n" + kFlash);
  ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
  // Starts as zeros, so a sector that no write has touched is expected to read back as zeros.
  std::vector<uint8_t> shadow(kSectors * 512, 0);
  // The fixed seed repeats the same writes on each run. Sizes, addresses and data all come from
  // this one generator, so one more draw anywhere shifts everything after it.
  std::mt19937 gen(99);
  auto write = [&](Disk& disk) {
    const uint32_t count = 1 + gen() % 24;
    // Keeps lba + count below kSectors: with 24 sectors the highest start is 1,255, so no write
    // runs past the end of the disk.
    const uint32_t lba = gen() % (kSectors - count);
    std::vector<uint8_t> data(count * 512);
    for (auto& b : data) b = static_cast<uint8_t>(gen());
    // A failed ASSERT leaves only this lambda, before the shadow is updated; the test itself goes
    // on.
    ASSERT_EQ(Send(disk, Rw10(0x2A, lba, static_cast<uint16_t>(count)), kOut, data.size(), data).result.sense, sense::kNone);
    std::copy(data.begin(), data.end(), shadow.begin() + lba * 512);
  };
  auto readAll = [&](Disk& disk) {
    std::vector<uint8_t> all;
    // 1,280 sectors are ten reads of 128 with nothing left over. A kSectors that 128 does not
    // divide would make the last read run past the end.
    for (uint32_t lba = 0; lba < kSectors; lba += 128) {
      auto r = Send(disk, Rw10(0x28, lba, 128), kIn, 128 * 512);
      EXPECT_EQ(r.result.sense, sense::kNone);
      all.insert(all.end(), r.data.begin(), r.data.end());
    }
    return all;
  };
  // At 12.5 sectors on average this is about 18,750 sectors, some fourteen times the disk, so
  // blocks have to be rewritten and freed again and again.
  for (int i = 0; i < 1500; ++i) write(station->disk(0));
  EXPECT_TRUE(readAll(station->disk(0)) == shadow);
  station->Unplug(0);
  station->Plug(0);
  ClearAttention(*station);
  EXPECT_TRUE(readAll(station->disk(0)) == shadow) << "after a re-plug";
  for (int i = 0; i < 1500; ++i) write(station->disk(0));
  // The old station goes before the new one opens, so the data can only come from what was stored
  // in the files.
  station.reset();
  station = Reopen();
  ClearAttention(*station);
  // Bound only now, because a reference taken from the earlier station would dangle after the
  // reset.
  Disk& disk = station->disk(0);
  EXPECT_TRUE(readAll(disk) == shadow) << "after the station was opened again";

  // the spare blocks were taken, and the block whose program failed is known for gone bad
  const NandGeometry& g = disk.config().geometry;
  bool spareUsed = false;
  for (uint16_t s : plan.spares) {
    // The first page of spare block s, for example page 400 for block 50 with 8 pages a block.
    auto page = ReadNandPage(disk.NandFile(0), g, uint64_t{s} * g.pagesPerBlock);
    // A single byte other than 0xFF shows the page was programmed. A page that could not be read
    // counts as unused.
    spareUsed = spareUsed || (page && std::any_of(page->begin(), page->end(), [](uint8_t b) { return b != 0xFF; }));
  }
  EXPECT_TRUE(spareUsed);
  // These go into the shadow too, so the export below is checked against them as well.
  for (int i = 0; i < 200; ++i) write(disk);
  auto list = Send(disk, Cdb({0xFF, 0x03, 0x7C, 0, 0, 64, 0xFF}), kIn, 512).data;
  EXPECT_EQ(list[3], 0xF1);

  std::string why;
  const auto image = folder_.path() / "export.img";
  ASSERT_TRUE(disk.ExportLunImage(image, &why)) << why;
  EXPECT_TRUE(testing::ReadFileBytes(image, 0, shadow.size()) == shadow);
  // The comparison above reads only as many bytes as the shadow holds; the size shows that nothing
  // follows them.
  EXPECT_EQ(std::filesystem::file_size(image), shadow.size());
}

// A sector beyond the ECC fails its READ; the sectors around it still read.
TEST_F(FirmwareTest, ASectorBeyondTheEccFailsItsReadAlone) {
  auto station = Formatted("chip = 0x91\necc_bits = 4\n" + kFlash);
  Disk& disk = station->disk(0);
  ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
  disk.SetBitFlips(6);  // the flash weakens after the format
  // Four blocks, 128 sectors, which still fit into the single WRITE below.
  const uint32_t sectors = 4 * kSectorsPerBlock;
  auto data = Pattern(sectors * 512, 9);
  ASSERT_EQ(Send(disk, Rw10(0x2A, 0, static_cast<uint16_t>(sectors)), kOut, data.size(), data).result.sense, sense::kNone);
  int failed = 0, good = 0;
  for (uint32_t lba = 0; lba < sectors; ++lba) {
    // One sector per READ, so that a failure counts for that sector alone.
    auto r = Send(disk, Rw10(0x28, lba, 1), kIn, 512);
    if (r.result.sense == sense::kUnrecoveredRead) {
      ++failed;
      continue;
    }
    ASSERT_EQ(r.result.sense, sense::kNone);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), data.begin() + lba * 512)) << lba;
    ++good;
  }
  // Both counts must be above zero: with no failures the ECC limit was never passed, and with no
  // good reads nothing shows that neighbours survive.
  EXPECT_GT(failed, 0);
  EXPECT_GT(good, 0);
  EXPECT_EQ(Send(disk, Rw10(0x28, 0, static_cast<uint16_t>(sectors)), kIn, sectors * 512).result.sense,
            sense::kUnrecoveredRead)
      << "a read that takes in a failing sector fails";
}

// At power-up the firmware puts what it knows of the flash where the format engines read it.
TEST_F(FirmwareTest, ControllerRamHoldsTheFlashTypeAndCeCount) {
  // `type` is expected at bytes 400 and 402 of the RAM page and `ceByte` at 401. The case with two
  // CEs expects 1 there, the others 0.
  struct Case {
    std::string disk;
    uint8_t type;
    uint8_t ceByte;
  } cases[] = {
      {"chip = 0x91\nflash_id = 98 DA 90 15 76\n", 7, 0},
      {"chip = 0x93\nces = 2\nflash_id = 98 F1 00 15\n", 6, 1},
      {"chip = 0x94\nflash_id = EC D3 14 25 64\n", 13, 0},  // multi-level: 4,096 blocks of 128 pages
      {"chip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 100\n", 0, 0},  // no type the controller knows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    std::filesystem::remove_all(folder_.path() / "disk1");
    // Only Make() here: no system area is written, and the bytes are expected all the same.
    auto station = Make("[disk1]\n" + c.disk);
    Disk& disk = station->disk(0);
    auto ram = [&] { return Send(disk, Cdb({0xFF, 0x11, 1, 0x00, 0xB0}), kIn, 512).data; };
    auto before = ram();
    EXPECT_EQ(before[400], c.type);
    EXPECT_EQ(before[401], c.ceByte);
    EXPECT_EQ(before[402], c.type);
    // a RAM test overwrites them; the reset that ends it brings them back
    ASSERT_EQ(Send(disk, Cdb({0xFF, 0x12, 1, 0x00, 0xB0}), kOut, 512, std::vector<uint8_t>(512, 0xA5)).result.status,
              kStatusGood);
    ASSERT_EQ(Send(disk, Cdb({0xFF, 0x1D}), kNone).result.status, kStatusGood);
    auto after = ram();
    // The end is exclusive, so this compares bytes 400 to 402 and leaves the rest of the page out.
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 400, after.begin() + 403),
              std::vector<uint8_t>(before.begin() + 400, before.begin() + 403));
  }
}

// A hanging command the host gives up on: with `resets` the disk starts again as when plugged.
TEST_F(FirmwareTest, AHangingCommandEndsAsTheStationTells) {
  for (const char* mode : {"stays", "resets"}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove_all(folder_.path() / "disk1");
    // The command is given in hexadecimal: 28 is the READ with opcode 0x28 sent below.
    auto station = Make(std::string("[disk1]\nchip = 0x91\ncapacity = 64\nhang_command = 28\nhang_command_mode = ") +
                        mode + "\n" + kFlash);
    Disk& disk = station->disk(0);
    ClearAttention(*station);
    // Sets a byte that FF 13 reads back at the end. 0x37 differs from the 0x00 of a fresh start,
    // so the two modes can be told apart.
    ASSERT_EQ(Send(disk, Cdb({0xFF, 0x14, 0x37}), kNone).result.status, kStatusGood);
    EXPECT_FALSE(Send(disk, Rw10(0x28, 0, 1), kIn, 512).result.completed);
    const bool resets = std::string(mode) == "resets";
    // TEST UNIT READY comes first, since it takes up the power-on attention that a restarted disk
    // reports once.
    EXPECT_EQ(Send(disk, Cdb({0x00})).result.sense, resets ? sense::kPowerOnReset : sense::kNone);
    EXPECT_EQ(Send(disk, Cdb({0xFF, 0x13}), kIn, 1).data[0], resets ? 0x00 : 0x37) << "what the command set";
  }
}

}  // namespace
}  // namespace zql::flashsim
