// Controllers of chip codes 0x90-0x95 find their system area on the flash as they power up and
// present the capacity its boot record gives; without one they show no medium.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "flashsim/disk.h"
#include "command_fixture.h"
#include "system_area_fixture.h"

namespace zql::flashsim {
namespace {

using testing::Rw10;
using testing::BootPage;
using testing::Plan;
using testing::SystemAreaPlan;

// 16 blocks of 4 pages of 2 KB per CE: 16 sectors a block, 256 a CE

// READ CAPACITY as sectors; 0 when the disk reports no medium.
uint32_t ReadCapacity(Disk& disk) {
  // A failure other than a missing medium fails the test, since callers read the 0 returned below
  // as no medium.
  auto r = Send(disk, Cdb({0x25}), kIn, 8);
  if (r.result.status != kStatusGood) {
    EXPECT_EQ(r.result.sense, sense::kMediumNotPresent);
    return 0;
  }
  EXPECT_EQ((r.data[4] << 24 | r.data[5] << 16 | r.data[6] << 8 | r.data[7]), 512);
  // The reply holds the address of the last sector, high byte first, so one is added: 00 00 00 9F
  // gives 160.
  return (uint32_t{r.data[0]} << 24 | r.data[1] << 16 | r.data[2] << 8 | r.data[3]) + 1;
}

// Writes a system area onto a disk and restarts its controller. Program alone does not change what
// the disk presents, so the controller must start again, by Reset or otherwise, before the
// capacity is read.
class SystemAreaTest : public StationTest {
 protected:
  // A whole system area for `sectors` with its boot block at CE:block; `spoil` changes the boot
  // page before it is written.
  void Program(Disk& disk, uint32_t ce, uint32_t block, uint32_t sectors,
               const std::function<void(BootPage&)>& spoil = {}) {
    // Plan wants the block counted through the CEs: with 16 blocks a CE, block 3 of CE 1 is 19.
    SystemAreaPlan plan = Plan(disk, ce * disk.config().geometry.blocks + block, sectors);
    // Plan has already spread the record into its eight copies, so a spoil either edits data and
    // spare directly or changes the record and calls Copies again.
    if (spoil) spoil(plan.boot);
    testing::Write(disk, plan);
  }
  static void Reset(Disk& disk) {
    ASSERT_EQ(Send(disk, Cdb({0xFF, 0x1D}), kNone).result.status, kStatusGood);
    // REQUEST SENSE takes up what the restart left pending; its own result is not checked.
    Send(disk, Cdb({0x03, 0, 0, 0, 18}), kIn, 18);
  }
};

// Each case starts the controller in three ways, by FF 1D, by plugging in again and by reopening
// the station, and expects the same capacity from all three.
TEST_F(SystemAreaTest, TheBootRecordWhereTheFormatPutsItGivesTheCapacity) {
  struct Case {
    const char* what;
    std::string disk;
    uint32_t ce, block;
    uint32_t sectors;
    std::function<void(BootPage&)> spoil;
  } cases[] = {
      {"single bus: the word is the last sector", "chip = 0x91\n" + kSmallFlash, 0, 15, 160, {}},
      {"below blocks that hold no record", "chip = 0x91\nbad_blocks = 0:15\n" + kSmallFlash, 0, 12, 100, {}},
      {"several CEs: on the last", "chip = 0x94\nces = 2\n" + kSmallFlash, 1, 3, 300, {}},
      {"any block of a later controller", "chip = 0x95\n" + kSmallFlash, 0, 0, 128, {}},
      {"interleaved: the word is the number of sectors, the block on the first CE of a pair",
       "chip = 0x93\nces = 2\nbus = interleaved\n" + kSmallFlash, 0, 15, 320, {}},
      {"a damaged copy is outvoted", "chip = 0x92\n" + kSmallFlash, 0, 9, 64,
       [](BootPage& p) {
         // Edits data directly, as Copies would overwrite the damage. The first copy loses its
         // signature; the second stays signed, but its capacity word turns from 00 00 00 3F to 00
         // 12 00 3F. The six untouched copies outvote both.
         p.data[0] = 0;
         p.data[64 + 9] = 0x12;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one folder, so the flash of the case before must go first.
    std::filesystem::remove_all(folder_.path() / "disk1");
    auto station = Make("[disk1]\n" + c.disk);
    ClearAttention(*station);
    EXPECT_EQ(ReadCapacity(station->disk(0)), 0u) << "a blank flash has no medium";
    Program(station->disk(0), c.ce, c.block, c.sectors, c.spoil);
    EXPECT_EQ(ReadCapacity(station->disk(0)), 0u) << "found only when the controller starts";

    Reset(station->disk(0));
    EXPECT_EQ(ReadCapacity(station->disk(0)), c.sectors) << "FF 1D";
    station->Unplug(0);
    station->Plug(0);
    ClearAttention(*station);
    EXPECT_EQ(ReadCapacity(station->disk(0)), c.sectors) << "plug";
    // The old station is destroyed before a new one opens on the same folder, so the capacity must
    // come from what was stored there.
    station.reset();
    station = Reopen();
    ClearAttention(*station);
    Disk& disk = station->disk(0);
    EXPECT_EQ(ReadCapacity(disk), c.sectors) << "station opening";
    EXPECT_EQ(disk.Presented().capacity, c.sectors);
    EXPECT_TRUE(disk.FirmwareRunning());
    std::vector<uint8_t> sector(512, 0x3C);
    // The last sector works, but a transfer that runs past it or starts beyond it is refused: of
    // 160 sectors, 159 passes, 159 and 160 together fail, and so does 160 alone.
    EXPECT_EQ(Send(disk, Rw10(0x2A, c.sectors - 1, 1), kOut, 512, sector).result.status, kStatusGood);
    EXPECT_EQ(Send(disk, Rw10(0x28, c.sectors - 1, 1), kIn, 512).data, sector);
    EXPECT_EQ(Send(disk, Rw10(0x28, c.sectors - 1, 2), kIn, 1024).result.sense, sense::kOutOfRange);
    EXPECT_EQ(Send(disk, Rw10(0x2A, c.sectors, 1), kOut, 512, sector).result.sense, sense::kOutOfRange);
    // closing the station leaves what a host reads in lun0.img
    const auto image = disk.LunImage();
    // disk refers into the station and must not be used from here on, which is why the image path
    // was fetched first.
    station.reset();
    // For 160 sectors the file has 81920 bytes and the last sector begins at 81408.
    EXPECT_EQ(std::filesystem::file_size(image), uint64_t{c.sectors} * 512);
    EXPECT_EQ(testing::ReadFileBytes(image, uint64_t{c.sectors - 1} * 512, 512), sector);
  }
}

// Each case starts from a whole system area for 160 sectors and differs in one point, in the page,
// its place, the chip code or the flash's bit errors, so a refusal comes from that point.
TEST_F(SystemAreaTest, APageThatIsNoTrustworthyBootPageIsPassedOver) {
  // Puts another capacity word into all eight copies, so that they still agree and only the value
  // is judged. On the single bus the word is the last sector: 256 asks for 257 sectors where the
  // flash holds 256, and all ones plus one wraps to 0.
  auto word = [](uint32_t w) {
    return [w](BootPage& p) {
      p.Be32(BootPage::kWord, w);
      p.Copies();
    };
  };
  struct Case {
    const char* what;
    std::string disk;
    uint32_t ce, block;
    std::function<void(BootPage&)> spoil;
  } cases[] = {
      {"no copy signed", "chip = 0x91\n" + kSmallFlash, 0, 15,
       [](BootPage& p) { for (size_t c = 0; c < 8; ++c) p.data[c * 64 + 1] = 0; }},
      {"a single signed copy", "chip = 0x91\n" + kSmallFlash, 0, 15,
       [](BootPage& p) { std::fill(p.data.begin() + 64, p.data.begin() + 512, 0); }},
      {"no two copies agree", "chip = 0x91\n" + kSmallFlash, 0, 15,
       [](BootPage& p) { for (size_t c = 0; c < 8; ++c) p.data[c * 64 + 20] = static_cast<uint8_t>(c); }},
      {"the tag of another system page", "chip = 0x91\n" + kSmallFlash, 0, 15, [](BootPage& p) { p.Tag(0x40); }},
      {"a tag group that does not add up", "chip = 0x91\n" + kSmallFlash, 0, 15, [](BootPage& p) { p.spare[34] = 0; }},
      {"no tag", "chip = 0x91\n" + kSmallFlash, 0, 15,
       [](BootPage& p) { std::fill(p.spare.begin(), p.spare.end(), 0xFF); }},
      {"more sectors than the flash holds", "chip = 0x91\n" + kSmallFlash, 0, 15, word(256)},
      {"a word of all ones", "chip = 0x91\n" + kSmallFlash, 0, 15, word(0xFFFFFFFF)},
      {"interleaved: no sectors", "chip = 0x93\nces = 2\nbus = interleaved\n" + kSmallFlash, 0, 15, word(0)},
      {"interleaved: on the second CE of a pair", "chip = 0x93\nces = 2\nbus = interleaved\n" + kSmallFlash, 1, 15, {}},
      {"0x91: below the topmost 240 blocks",
       "chip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 300\npages = 4\npage_size = 2048\n", 0, 59, {}},
      {"a chip code that does not boot from a system area", "chip = 0x96\n" + kSmallFlash, 0, 15, {}},
      {"a page the ECC cannot correct", "chip = 0x91\nbit_flips = 6\necc_bits = 0\n" + kSmallFlash, 0, 15, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_.path() / "disk1");
    auto station = Make("[disk1]\n" + c.disk);
    Program(station->disk(0), c.ce, c.block, 160, c.spoil);
    Reset(station->disk(0));
    EXPECT_EQ(ReadCapacity(station->disk(0)), 0u);
    EXPECT_EQ(Send(station->disk(0), Rw10(0x28, 0, 1), kIn, 512).result.sense, sense::kMediumNotPresent);
  }
  // the same page a block higher on the 0x91 flash is within reach
  auto station = Make("[disk1]\nchip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 300\npages = 4\npage_size = 2048\n");
  // The topmost 240 of 300 blocks begin at 300 - 240 = 60, so block 59 above just misses and 60
  // just fits.
  Program(station->disk(0), 0, 60, 160);
  Reset(station->disk(0));
  EXPECT_EQ(ReadCapacity(station->disk(0)), 160u);
}

// Capacity of a 0x9x disk: its system area; else the station's `capacity`; else no medium. The
// card information's capacity only clips a system area's.
TEST_F(SystemAreaTest, SystemAreaStationKeyAndCardInformationCapacity) {
  struct Case {
    const char* what;
    bool bootPage;         // a boot record of 160 sectors
    const char* key;       // station `capacity`
    uint32_t cisCapacity;  // 0: the card information has none
    uint32_t sectors;
  } cases[] = {
      {"the system area over the station key", true, "64", 0, 160},
      {"the station key without a system area", false, "64", 0, 64},
      {"the card information's capacity alone is no medium", false, nullptr, 100, 0},
      {"nor does it replace the station key", false, "64", 100, 64},
      {"a smaller one clips the system area's", true, nullptr, 100, 100},
      {"a larger one does not", true, nullptr, 200, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_.path() / "disk1");
    auto station = Make(std::string("[disk1]\nchip = 0x91\n") + (c.key ? std::string("capacity = ") + c.key + "\n" : "") +
                        kSmallFlash);
    Disk& disk = station->disk(0);
    if (c.bootPage) Program(disk, 0, 15, 160);
    if (c.cisCapacity) {
      std::vector<uint8_t> cis(2048, 0xFF);
      const uint8_t head[] = {'U', 'S', 'B', 'C'};
      std::copy(std::begin(head), std::end(head), cis.begin());
      // The capacity goes in low byte first, unlike the boot record's word: 100 is 64 00 00 00.
      cis[385] = static_cast<uint8_t>(c.cisCapacity);
      cis[386] = static_cast<uint8_t>(c.cisCapacity >> 8);
      cis[387] = cis[388] = 0;
      ASSERT_EQ(Send(disk, Cdb({0xFF, 0x1C}), kOut, 2048, cis).result.status, kStatusGood);
    }
    // The boot record and the card information are both in place before the restart, since the
    // capacity is settled when the controller starts.
    Reset(disk);
    EXPECT_EQ(ReadCapacity(disk), c.sectors);
  }
}

}  // namespace
}  // namespace zql::flashsim
