// The older controller generation: its banks and 528-byte sector commands, the latched
// write-protect bit, the card information block it boots from (blocks made by hand from the
// block's byte layout) and the host's data through its zones.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "flashsim/disk.h"
#include "flashsim/firmware_older.h"
#include "flashsim/nand_reader.h"
#include "flashsim/station_storage.h"
#include "command_fixture.h"
#include "flashsim/tests/older_cis_fixture.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::flashsim {
namespace {

using testing::Rw10;

// 512 blocks of 32 sectors a bank: two zones of 256 blocks
constexpr uint32_t kBlocks = 512;
constexpr uint32_t kSpb = 32;
const std::string kOlderFlash = "blocks = 512\npages = 32\npage_size = 512\n";
constexpr uint32_t kCisBlock = 2;

std::vector<uint8_t> E8(uint32_t a) { return Cdb({0xE8, 0x01, uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), 0x01}); }
std::vector<uint8_t> E9(uint32_t a) {
  return Cdb({0xE9, 0x01, 0, 0, 0, 0x01, 0, uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16)});
}
std::vector<uint8_t> F3(uint32_t a, uint8_t n) { return Cdb({0xF3, 0x01, uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), n}); }
std::vector<uint8_t> Fa(uint32_t a, uint8_t n) { return Cdb({0xFA, 0x01, uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), n}); }
std::vector<uint8_t> F6(uint8_t op, uint32_t a, uint8_t n) {
  return Cdb({op, n, 0xFF, 0xFF, 0xFF, n, 0, uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), 0xFF, 0xFF});
}

using testing::HandCis;

std::string Log(const Disk& disk) {
  std::ifstream in(disk.folder() / "firmware.log", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class OlderTest : public StationTest {
 protected:
  std::shared_ptr<Station> Older(const std::string& chip = "0x22", const std::string& extra = "") {
    return Make("[disk1]\nchip = " + chip + "\nflash_id = 98 75 / EC 76\nces = 2\n" + kOlderFlash + extra);
  }
  // The disk with `cis` on its flash, plugged again so that its controller boots from it.
  std::shared_ptr<Station> Booted(const HandCis& cis, const std::string& chip = "0x22", const std::string& extra = "") {
    auto station = Older(chip, extra);
    cis.Write(station->disk(0));
    station->Unplug(0);
    station->Plug(0);
    ClearAttention(*station);
    return station;
  }
};

// Named so that the emulator's tests of this generation run as ctest -R '^flashsim_older'.
using flashsim_older = OlderTest;

TEST_F(flashsim_older, BankCommandsMoveSectorsOfTheSelectedBank) {
  auto station = Older();
  Disk& disk = station->disk(0);
  const auto page = Pattern(528, 7);
  // the bank count and each bank's flash id
  EXPECT_EQ(Send(disk, Cdb({0xC2}), kIn, 1).data, std::vector<uint8_t>{2});
  EXPECT_EQ(Send(disk, Cdb({0xF7, 0x01}), kIn, 1).data, std::vector<uint8_t>{0x75});
  ASSERT_EQ(Send(disk, Cdb({0xFB, 1})).result.sense, sense::kNone);
  EXPECT_EQ(Send(disk, Cdb({0xF7, 0x01}), kIn, 1).data, std::vector<uint8_t>{0x76});
  // a page written in bank 1 is not in bank 0
  ASSERT_EQ(Send(disk, E9(40), kOut, 528, page).result.sense, sense::kNone);
  EXPECT_EQ(Send(disk, E8(40), kIn, 528).data, page);
  ASSERT_EQ(Send(disk, Cdb({0xFB, 0})).result.sense, sense::kNone);
  EXPECT_EQ(Send(disk, E8(40), kIn, 528).data, std::vector<uint8_t>(528, 0xFF));
  // programming only clears bits
  std::vector<uint8_t> other(528, 0x0F);
  ASSERT_EQ(Send(disk, E9(41), kOut, 528, std::vector<uint8_t>(528, 0xF3)).result.sense, sense::kNone);
  ASSERT_EQ(Send(disk, E9(41), kOut, 528, other).result.sense, sense::kNone);
  EXPECT_EQ(Send(disk, E8(41), kIn, 528).data, std::vector<uint8_t>(528, 0x03));
  // F6 / F8: data of n sectors with the spare of the last FF 16, 0xFF before any
  const auto data = Pattern(3 * 512, 9);
  ASSERT_EQ(Send(disk, F6(0xF6, 64, 3), kOut, data.size(), data).result.sense, sense::kNone);
  EXPECT_EQ(Send(disk, F3(64, 3), kIn, 48).data, std::vector<uint8_t>(48, 0xFF));
  const auto spare = Pattern(16, 3);
  ASSERT_EQ(Send(disk, Cdb({0xFF, 0x16}), kOut, 16, spare).result.sense, sense::kNone);
  ASSERT_EQ(Send(disk, F6(0xF8, 96, 2), kOut, 1024, data).result.sense, sense::kNone);
  EXPECT_EQ(Send(disk, Fa(64, 3), kIn, data.size()).data, data);
  auto spares = Send(disk, F3(96, 2), kIn, 32).data;
  EXPECT_EQ(std::vector<uint8_t>(spares.begin(), spares.begin() + 16), spare);
  EXPECT_EQ(std::vector<uint8_t>(spares.begin() + 16, spares.end()), spare);
  // F1 marks the block of an address bad in its first sector's spare; F2 erases it
  ASSERT_EQ(Send(disk, Cdb({0xF1, 0x02, 70, 0, 0})).result.sense, sense::kNone);  // sector 6 of block 2
  auto marked = Send(disk, E8(64), kIn, 528).data;
  EXPECT_EQ(std::vector<uint8_t>(marked.begin() + 512, marked.begin() + 518), std::vector<uint8_t>(6, 0));
  ASSERT_EQ(Send(disk, Cdb({0xF2, 0x00, 65, 0, 0})).result.sense, sense::kNone);
  EXPECT_EQ(Send(disk, E8(64), kIn, 528).data, std::vector<uint8_t>(528, 0xFF));
  // the 24-bit address reaches the whole bank; the end of the bank is the end
  const uint32_t last = kBlocks * kSpb - 1;
  ASSERT_EQ(Send(disk, E9(last), kOut, 528, page).result.sense, sense::kNone);
  EXPECT_EQ(Send(disk, E8(last), kIn, 528).data, page);
  SenseCase cases[] = {
      {"no bank 2", &disk, Cdb({0xFB, 2}), kNone, 0, sense::kInvalidField},
      {"E8 past the bank", &disk, E8(last + 1), kIn, 528, sense::kOutOfRange},
      {"E9 past the bank", &disk, E9(last + 1), kOut, 528, sense::kOutOfRange},
      {"FA running past the bank", &disk, Fa(last, 2), kIn, 1024, sense::kOutOfRange},
      {"F2 past the bank", &disk, Cdb({0xF2, 0x00, 0x00, 0x40, 0x00}), kNone, 0, sense::kOutOfRange},
      {"F6 short of data", &disk, F6(0xF6, 0, 2), kOut, 512, sense::kInvalidField},
  };
  ExpectSenses(cases, 1);
}

// Bit 3 of the status byte holds once the switch was on; FE clears it only while the switch is off.
TEST_F(flashsim_older, WriteProtectBitIsALatch) {
  auto station = Older();
  Disk& disk = station->disk(0);
  ClearAttention(*station);
  auto status = [&] { return Send(disk, Cdb({0xFF, 0x01}), kIn, 1).data[0] & 0x08; };
  auto modeSense = [&] { return Send(disk, Cdb({0x1A, 0x00, 0x3F, 0x00, 0x08}), kIn, 8).data[2] & 0x80; };
  auto clear = [&] { ASSERT_EQ(Send(disk, Cdb({0xFE, 0x00, 0x00})).result.sense, sense::kNone); };
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(modeSense(), 0);
  disk.SetWriteProtectSwitch(true);
  EXPECT_EQ(status(), 0x08);
  clear();
  EXPECT_EQ(status(), 0x08) << "the switch is still on";
  EXPECT_EQ(modeSense(), 0x80);
  disk.SetWriteProtectSwitch(false);
  EXPECT_EQ(status(), 0x08) << "latched";
  EXPECT_EQ(modeSense(), 0);
  clear();
  EXPECT_EQ(status(), 0);
}

TEST_F(flashsim_older, Type24AnswersFf1dAndTakesFf1f) {
  auto station = Older("0x24");
  Disk& disk = station->disk(0);
  ClearAttention(*station);
  auto answer = Send(disk, Cdb({0xFF, 0x1D}), kIn, 9);
  EXPECT_EQ(answer.data, (std::vector<uint8_t>{0x08, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07}));
  ASSERT_EQ(Send(disk, Cdb({0xFF, 0x1F}), kOut, 1, {4}).result.sense, sense::kNone);
  EXPECT_EQ(disk.State().accessMode, 4);
  EXPECT_EQ(Send(disk, Cdb({0x00})).result.sense, sense::kNone) << "no re-initialisation, no unit attention";
}

// C3 prefers the controller's own mark (spare 0-5 0xFF, 6-7 zero) to a lower tool's copy.
// What the device library's scan and the helper driver's kernel commands need: the device tag
// lives while the power does, FF 04 asked for a byte answers the busy flag and without data still
// writes the status byte, F7 gives the flash id's device code.
TEST_F(flashsim_older, TagLivesWithThePowerAndFf04AnswersBusy) {
  auto station = Older();
  Disk& disk = station->disk(0);
  ClearAttention(*station);
  ASSERT_EQ(Send(disk, Cdb({0xFF, 0x14, 0x85})).result.sense, sense::kNone);
  EXPECT_EQ(Send(disk, Cdb({0xFF, 0x13}), kIn, 1).data, std::vector<uint8_t>{0x85});
  station->Unplug(0);
  station->Plug(0);
  ClearAttention(*station);
  EXPECT_EQ(Send(disk, Cdb({0xFF, 0x13}), kIn, 1).data, std::vector<uint8_t>{0x00}) << "lost at power-off";

  EXPECT_EQ(Send(disk, Cdb({0xFF, 0x04}), kIn, 1).data, std::vector<uint8_t>{0x00}) << "not busy";
  ASSERT_EQ(Send(disk, Cdb({0xFF, 0x04, 0x40})).result.sense, sense::kNone);
  EXPECT_EQ(Send(disk, Cdb({0xFF, 0x01}), kIn, 1).data[0] & 0x40, 0x40) << "the status write stays";
  EXPECT_EQ(Send(disk, Cdb({0xF7, 0x5A}), kIn, 1).data, std::vector<uint8_t>{0x75}) << "byte 1 is not read";
}

// The console tester marks a disk that failed with FF 08 FF 01: the command every generation
// answers keeps it as the lamp state on the older types too, those of the other password-tip
// command (0x25, 0x26) included.
TEST_F(flashsim_older, LampStateIsKept) {
  for (const char* chip : {"0x05", "0x22", "0x25"}) {
    SCOPED_TRACE(chip);
    auto station = Older(chip);
    Disk& disk = station->disk(0);
    ClearAttention(*station);
    EXPECT_EQ(disk.State().lamp, (std::array<uint8_t, 2>{0, 0}));
    ASSERT_EQ(Send(disk, Cdb({0xFF, 0x08, 0xFF, 0x01})).result.sense, sense::kNone);
    EXPECT_EQ(disk.State().lamp, (std::array<uint8_t, 2>{0xFF, 0x01}));
  }
}

TEST_F(flashsim_older, C3FindsTheCardInformationBlock) {
  const std::vector<uint8_t> own = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
  const std::vector<uint8_t> copy = {'U', 'S', 'B', 'C', 0, 0};
  const std::vector<uint8_t> wrong = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1};
  struct Place {
    uint32_t block;
    std::vector<uint8_t> spare;
    bool signature;
  };
  struct Case {
    const char* what;
    std::vector<Place> places;
    uint32_t want;
  } cases[] = {
      {"none", {}, 0xFFFFFFFF},
      {"own mark", {{40, own, true}}, 40 * kSpb},
      {"own mark over a lower copy", {{10, copy, true}, {40, own, true}}, 40 * kSpb},
      {"a copy when no own mark", {{300, copy, true}, {310, copy, true}}, 300 * kSpb},
      {"no signature", {{40, own, false}}, 0xFFFFFFFF},
      {"spare byte 7 not zero", {{40, wrong, true}}, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_.path() / "disk1");
    auto station = Older();
    for (const Place& p : c.places) {
      std::vector<uint8_t> data(512, 0);
      if (p.signature) std::copy_n("USBC", 4, data.begin());
      ASSERT_EQ(station->disk(0).ProgramPage(0, p.block, 0, data, p.spare), NandStatus::Ok);
    }
    auto reply = Send(station->disk(0), Cdb({0xC3}), kIn, 4);
    EXPECT_EQ(GetLe32(reply.data.data()), c.want);
  }
}

TEST_F(flashsim_older, BootsToTheCapacityTextsAndIdsOfItsBlock) {
  struct Case {
    const char* what;
    std::string chip;
    std::function<void(HandCis&)> change;
    uint32_t capacity;
    std::string vendor;
  } cases[] = {
      {"one bank: its running capacity", "0x22", [](HandCis&) {}, 350 * kSpb, ""},
      {"two banks: the last bank's", "0x22",
       [](HandCis& c) { c.zones = {{200, 150}, {100, 0}}, c.Fill(); }, 450 * kSpb, ""},
      {"page 1's clip", "0x22", [](HandCis& c) { std::copy_n("USBC", 4, c.page1.begin() + 64), PutLe32(c.page1.data() + 68, 9000); },
       9000, ""},
      {"offset 355 from type 34", "0x22", [](HandCis& c) { PutLe32(c.page0.data() + 355, 8000); }, 8000, ""},
      {"offset 355 not read below type 34", "0x21", [](HandCis& c) { PutLe32(c.page0.data() + 355, 8000); }, 350 * kSpb, ""},
      {"texts", "0x22", [](HandCis& c) { c.Texts("ACME", "STICK"); }, 350 * kSpb, "ACME"},
      // the finalisation rewrites every sector of the block with the block's own spare
      {"map sectors with the block's own spare", "0x22", [](HandCis& c) { c.mapSpare = c.spare0; }, 350 * kSpb, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_.path() / "disk1");
    HandCis cis;
    c.change(cis);
    auto station = Booted(cis, c.chip);
    Disk& disk = station->disk(0);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
    auto capacity = Send(disk, Cdb({0x25}), kIn, 8);
    EXPECT_EQ(GetBe32(capacity.data.data()) + 1, c.capacity);
    if (!c.vendor.empty()) {
      auto inquiry = Send(disk, Cdb({0x12, 0, 0, 0, 56}), kIn, 56).data;
      EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.begin() + 16), "ACME    ");
      EXPECT_EQ(std::string(inquiry.begin() + 16, inquiry.begin() + 32), "STICK           ");
      EXPECT_EQ(std::string(inquiry.begin() + 32, inquiry.begin() + 36), "1.00");
      EXPECT_EQ(std::string(inquiry.begin() + 36, inquiry.begin() + 41), "VKDSK");
    }
    EXPECT_EQ(GetLe32(Send(disk, Cdb({0xC3}), kIn, 4).data.data()), kCisBlock * kSpb);
  }
}

TEST_F(flashsim_older, RefusesABlockThatDoesNotHold) {
  struct Case {
    const char* what;
    std::function<void(HandCis&)> change;
    std::string reason;
  } cases[] = {
      {"zone byte above 250", [](HandCis& c) { c.zones = {{251, 0}, {0, 0}}, c.Fill(); }, "zone byte 0 of bank 0 is 251"},
      {"running capacity", [](HandCis& c) { PutLe32(c.page0.data() + 260, 351 * kSpb); }, "running capacity"},
      {"bank count", [](HandCis& c) { c.page1[50] = 1; }, "made for 1 banks"},
      {"map mark", [](HandCis&) {}, ""},
      {"fewer usable blocks than the zone byte",
       [](HandCis& c) { c.map = {std::vector<uint8_t>(1024, 0xFF)}; std::fill_n(c.map[0].begin(), 8, 0); },
       "zone 0 of bank 0 holds 200 logical blocks, its map names 192"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_.path() / "disk1");
    HandCis cis;
    c.change(cis);
    if (std::string(c.what) == "map mark") {
      // a map sector whose spare is not the map mark
      auto station = Older();
      cis.maps = false;
      cis.Write(station->disk(0));
      ASSERT_EQ(station->disk(0).ProgramPage(0, kCisBlock, 8, std::vector<uint8_t>(512, 0xFF),
                                             std::vector<uint8_t>{'U', 'S', 'B', 'C', 0x55, 0x54}),
                NandStatus::Ok);
      station->Unplug(0);
      station->Plug(0);
      ClearAttention(*station);
      ExpectNoMedium(station->disk(0), "lacks the map mark");
      EXPECT_NE(Log(station->disk(0)).find("lacks the map mark"), std::string::npos);
      continue;
    }
    auto station = Booted(cis);
    ExpectNoMedium(station->disk(0), c.reason);
    EXPECT_NE(Log(station->disk(0)).find(c.reason), std::string::npos);
  }
}

TEST_F(flashsim_older, NoBlockNoMedium) {
  auto station = Older();
  ClearAttention(*station);
  ExpectNoMedium(station->disk(0), "");
  EXPECT_NE(Log(station->disk(0)).find("no card information block in bank 0"), std::string::npos);
}

std::vector<uint8_t> ReadLba(Disk& disk, uint32_t lba, uint16_t count) {
  auto r = Send(disk, Rw10(0x28, lba, count), kIn, size_t{count} * 512);
  EXPECT_EQ(r.result.sense, sense::kNone);
  return r.data;
}

void WriteLba(Disk& disk, uint32_t lba, const std::vector<uint8_t>& data) {
  ASSERT_EQ(Send(disk, Rw10(0x2A, lba, static_cast<uint16_t>(data.size() / 512)), kOut, data.size(), data).result.sense,
            sense::kNone);
}

// The data live in the NAND pages of the zones' blocks and survive a re-plug and a rewrite;
// a map or zone byte changed underneath loses them.
TEST_F(flashsim_older, DataRunThroughTheZones) {
  HandCis cis;
  auto station = Booted(cis);
  Disk& disk = station->disk(0);
  const auto first = Pattern(3 * 512, 1), second = Pattern(40 * 512, 2), again = Pattern(512, 3);
  WriteLba(disk, 0, first);
  WriteLba(disk, 200 * kSpb - 8, second);  // the last logical block of zone 0 and on into zone 1
  WriteLba(disk, 1, again);                 // a rewrite of a programmed sector
  auto expectFirst = first;
  std::copy(again.begin(), again.end(), expectFirst.begin() + 512);
  station->Unplug(0);
  station->Plug(0);
  ClearAttention(*station);
  EXPECT_EQ(ReadLba(disk, 0, 3), expectFirst);
  EXPECT_EQ(ReadLba(disk, 200 * kSpb - 8, 40), second);
  EXPECT_EQ(ReadLba(disk, 3, 1), std::vector<uint8_t>(512, 0)) << "never written";
  // logical block 0 lies on the first usable block of zone 0, the CIS block left out; the record
  // is in spare bytes 6-15, 0-5 stay 0xFF
  const auto page = ReadNandPage(disk.NandFile(0), disk.config().geometry, 0 * kSpb);
  ASSERT_TRUE(page);
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 512, page->begin()));
  EXPECT_EQ(std::vector<uint8_t>(page->begin() + 512, page->begin() + 518), std::vector<uint8_t>(6, 0xFF));
  EXPECT_NE((*page)[518], 0xFF);
  // logical block 200 is the first of zone 1: block 256
  const auto zone1 = ReadNandPage(disk.NandFile(0), disk.config().geometry, 256 * kSpb);
  ASSERT_TRUE(zone1);
  EXPECT_TRUE(std::equal(second.begin() + 8 * 512, second.begin() + 9 * 512, zone1->begin()));
  // the export reads through the same path
  const auto image = folder_.path() / "export.img";
  std::string why;
  ASSERT_TRUE(disk.ExportLunImage(image, &why)) << why;
  EXPECT_EQ(testing::ReadFileBytes(image, 0, 3 * 512), expectFirst);
  EXPECT_EQ(std::filesystem::file_size(image), 350ull * kSpb * 512);

  // the map moves the usable blocks of zone 0 by one: logical block 0 lands on another block
  ASSERT_EQ(Send(disk, Cdb({0xF2, 0x00, uint8_t(kCisBlock * kSpb), 0, 0})).result.sense, sense::kNone);
  HandCis moved;
  moved.map = {std::vector<uint8_t>(1024, 0xFF)};
  moved.map[0][0] = 0xFA;  // blocks 0 and 2 not usable
  moved.Write(disk);
  ASSERT_EQ(Send(disk, Cdb({0xC4})).result.sense, sense::kNone);
  ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
  EXPECT_EQ(ReadLba(disk, 0, 3), std::vector<uint8_t>(3 * 512, 0)) << "lost, never another block's data";
  // a zone byte changed: zone 1's logical blocks start elsewhere
  ASSERT_EQ(Send(disk, Cdb({0xF2, 0x00, uint8_t(kCisBlock * kSpb), 0, 0})).result.sense, sense::kNone);
  HandCis fewer;
  fewer.zones = {{199, 150}, {0, 0}};
  fewer.Fill();
  fewer.Write(disk);
  ASSERT_EQ(Send(disk, Cdb({0xC4})).result.sense, sense::kNone);
  EXPECT_EQ(Send(disk, Cdb({0x00})).result.sense, sense::kNone) << "C4 raises no unit attention";
  EXPECT_EQ(ReadLba(disk, 199 * kSpb, 1), std::vector<uint8_t>(512, 0));
}

// The test tool's own sequence: the block written with E9, C4, the volume written, then the whole
// block read back and written again with the block's spare on every sector, C4 again. The data
// stay where they were.
TEST_F(flashsim_older, SurvivesTheToolsRewriteOfTheBlock) {
  auto station = Older();
  Disk& disk = station->disk(0);
  ClearAttention(*station);
  HandCis cis;
  const uint32_t base = kCisBlock * kSpb;
  auto sector = [](const std::vector<uint8_t>& data, const std::vector<uint8_t>& spare) {
    std::vector<uint8_t> s = data;
    s.insert(s.end(), spare.begin(), spare.end());
    return s;
  };
  ASSERT_EQ(Send(disk, E9(base), kOut, 528, sector(cis.page0, cis.spare0)).result.sense, sense::kNone);
  ASSERT_EQ(Send(disk, E9(base + 1), kOut, 528, sector(cis.page1, std::vector<uint8_t>(16, 0xFF))).result.sense,
            sense::kNone);
  std::vector<uint8_t> bits(1024, 0xFF);
  bits[kCisBlock / 8] &= static_cast<uint8_t>(~(1u << (kCisBlock % 8)));
  for (uint32_t b = 0; b < 2; ++b) {
    for (uint32_t half = 0; half < 2; ++half) {
      std::vector<uint8_t> data(bits.begin() + half * 512, bits.begin() + (half + 1) * 512);
      if (b == 1) data = std::vector<uint8_t>(512, 0xFF);
      ASSERT_EQ(Send(disk, E9(base + 8 + 2 * b + half), kOut, 528, sector(data, cis.mapSpare)).result.sense, sense::kNone);
    }
  }
  ASSERT_EQ(Send(disk, Cdb({0xC4})).result.sense, sense::kNone);
  ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
  const auto volume = Pattern(64 * 512, 8);
  WriteLba(disk, 0, volume);
  WriteLba(disk, 9000, volume);
  // the finalisation's rewrite
  auto pages = Send(disk, Fa(base, kSpb), kIn, kSpb * 512);
  ASSERT_EQ(pages.result.sense, sense::kNone);
  ASSERT_EQ(Send(disk, Cdb({0xF2, 0x00, uint8_t(base), 0, 0})).result.sense, sense::kNone);
  for (uint32_t p = 0; p < kSpb; ++p) {
    std::vector<uint8_t> data(pages.data.begin() + p * 512, pages.data.begin() + (p + 1) * 512);
    ASSERT_EQ(Send(disk, E9(base + p), kOut, 528, sector(data, cis.spare0)).result.sense, sense::kNone);
  }
  ASSERT_EQ(Send(disk, Cdb({0xC4})).result.sense, sense::kNone);
  ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
  EXPECT_EQ(GetBe32(Send(disk, Cdb({0x25}), kIn, 8).data.data()) + 1, 350 * kSpb);
  EXPECT_EQ(ReadLba(disk, 0, 64), volume);
  EXPECT_EQ(ReadLba(disk, 9000, 64), volume);
}

// Without map sectors the blocks' own marks name the usable ones: a factory-bad block is passed over.
TEST_F(flashsim_older, WithoutAMapTheMarksDecide) {
  HandCis cis;
  cis.maps = false;
  auto station = Booted(cis, "0x22", "bad_blocks = 0:1\n");
  Disk& disk = station->disk(0);
  ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
  WriteLba(disk, kSpb, Pattern(512, 4));  // logical block 1: blocks 0 and 3 hold 0 and 1
  const auto page = ReadNandPage(disk.NandFile(0), disk.config().geometry, 3 * kSpb);
  ASSERT_TRUE(page);
  EXPECT_EQ(std::vector<uint8_t>(page->begin(), page->begin() + 512), Pattern(512, 4));
}

// A block whose program fails, or that reads back a stuck bit, is replaced by a usable block of
// the zone beyond its zone byte; the data are found there after a re-plug.
TEST_F(flashsim_older, FailingBlocksAreReplacedInTheirZone) {
  struct Case {
    const char* what;
    std::string fault;
    BlockFault truth;
  } cases[] = {
      {"program fails", "program_fail = 0:0\n", BlockFault::ProgramFails},
      {"stuck bit", "stuck_bit = 0:0\n", BlockFault::StuckBit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_.path() / "disk1");
    HandCis cis;
    auto station = Booted(cis, "0x22", c.fault);
    Disk& disk = station->disk(0);
    auto data = Pattern(2 * 512, 5);
    data[0] = 0xFE;  // a bit the stuck cell cannot take
    WriteLba(disk, 0, data);
    station->Unplug(0);
    station->Plug(0);
    ClearAttention(*station);
    EXPECT_EQ(ReadLba(disk, 0, 2), data);
    EXPECT_NE(Log(disk).find("logical block 0 moved to block 201"), std::string::npos) << Log(disk);
    EXPECT_NE(testing::ReadFileBytes(disk.folder() / "grown_bad.txt", 0, 3), std::vector<uint8_t>(3, 0));
    EXPECT_EQ(disk.Fault(0, 0), c.truth);
  }
}

// A sector whose cells changed beyond the controller's code fails READ(10), never read as zeros
// or as another block's data.
TEST_F(flashsim_older, AnUnreadableSectorFailsTheRead) {
  HandCis cis;
  auto station = Booted(cis, "0x22", "ecc_bits = 0\n");
  Disk& disk = station->disk(0);
  WriteLba(disk, 0, Pattern(512, 6));
  {
    // a changed cell of sector 0 of block 0 (stored complemented)
    std::fstream nand(disk.NandFile(0), std::ios::in | std::ios::out | std::ios::binary);
    nand.seekg(5);
    const char cell = static_cast<char>(nand.get());
    nand.seekp(5);
    nand.put(static_cast<char>(cell ^ 0x10));
  }
  EXPECT_EQ(Send(disk, Rw10(0x28, 0, 1), kIn, 512).result.sense, sense::kUnrecoveredRead);
}

// Chip codes 0x10 and 0x11 are older disks in [diskN]; the units keep their own commands.
TEST_F(flashsim_older, TypesSixteenAndSeventeenAreDisks) {
  auto station = Make("[disk1]\nchip = 0x10\nflash_id = 98 75\n" + kOlderFlash + "[disk2]\nchip = 0x11\nflash_id = 98 75\n" +
                      kOlderFlash + "[tester1]\ntester_id = 0xF0\n[sensor1]\nsensor_id = 0x0C\n");
  SenseCase cases[] = {
      {"type 16: bank count", &station->disk(0), Cdb({0xC2}), kIn, 1, sense::kNone},
      {"type 16: no tester information", &station->disk(0), Cdb({0xFF, 0x81}), kIn, 4, sense::kInvalidOpcode},
      {"type 17: bank select", &station->disk(1), Cdb({0xFB, 0}), kNone, 0, sense::kNone},
      {"type 17: no sensor id", &station->disk(1), Cdb({0xFF, 0x03, 0xE1}), kIn, 1, sense::kInvalidOpcode},
      {"tester", &station->disk(2), Cdb({0xFF, 0x81}), kIn, 4, sense::kNone},
      {"tester: no bank count", &station->disk(2), Cdb({0xC2}), kIn, 1, sense::kInvalidOpcode},
      {"sensor kit", &station->disk(3), Cdb({0xFF, 0x03, 0xE1}), kIn, 1, sense::kNone},
  };
  ExpectSenses(cases, 0);
}

// The small parts of the older banks: sectors per block and blocks per bank as the test tool's
// flash table has them.
TEST_F(flashsim_older, SmallPartsHaveTheToolsGeometry) {
  struct Case {
    uint8_t device;
    uint32_t sectorsPerBlock;
    uint32_t blocks;
  } cases[] = {{0x6B, 16, 512}, {0xE3, 16, 512}, {0xE5, 16, 512}, {0xE6, 16, 1024}, {0x73, 32, 1024},
               {0x75, 32, 2048}, {0x76, 32, 4096}, {0x79, 32, 8192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const auto g = GeometryFromFlashId({0xEC, c.device, 0, 0, 0});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->pageSize, 512u);
    EXPECT_EQ(g->SectorsPerBlock(), c.sectorsPerBlock);
    EXPECT_EQ(g->blocks, c.blocks);
  }
}

// The decoders alone, on pages a broken tool might leave.
TEST_F(flashsim_older, DecodersRefuseWhatDoesNotHold) {
  HandCis cis;
  std::vector<uint8_t> p0(528, 0xFF), p1(528, 0xFF);
  std::copy(cis.page0.begin(), cis.page0.end(), p0.begin());
  std::copy(cis.page1.begin(), cis.page1.end(), p1.begin());
  std::string why;
  auto good = DecodeOlderCis(p0, p1, 0x22, 2, kBlocks, kSpb, &why);
  ASSERT_TRUE(good) << why;
  EXPECT_EQ(good->capacity, 350 * kSpb);
  p0[0] = 'X';
  EXPECT_FALSE(DecodeOlderCis(p0, p1, 0x22, 2, kBlocks, kSpb, &why));
  EXPECT_FALSE(DecodeOlderCis(std::span(p0).first(100), p1, 0x22, 2, kBlocks, kSpb, &why));
  std::vector<uint8_t> erased(528, 0xFF);
  EXPECT_FALSE(DecodeOlderMap(erased, erased, kBlocks, &why));
  EXPECT_EQ(why, "") << "no map at all";
}


// The secure area's views. A hand-made block with a password on page 2 (the first field), the
// area's sectors at CIS 304 and LUN `protectedLun` marked as the protected one.
struct AreaDisk {
  HandCis cis;
  std::vector<uint8_t> password = std::vector<uint8_t>(512, 0);
  AreaDisk(uint32_t area, uint8_t protectedLun) {
    std::copy_n("USBC", 4, cis.page0.begin() + 300);
    PutLe32(cis.page0.data() + 304, area);
    cis.page0[310 + protectedLun] = 0x01;
    std::copy_n("USBC", 4, cis.page0.begin() + 312);
    std::fill_n(password.begin(), 20, 'k');
  }
  void Write(Disk& disk) const {
    cis.Write(disk);
    ASSERT_EQ(disk.ProgramPage(0, kCisBlock, 2, password, std::vector<uint8_t>(16, 0xFF)), NandStatus::Ok);
  }
};

testing::Reply SendLun(Disk& disk, uint8_t lun, const std::vector<uint8_t>& cdb, DataDirection direction,
                       size_t length, std::vector<uint8_t> out = {}) {
  testing::Reply r;
  r.data = direction == kOut ? std::move(out) : std::vector<uint8_t>(length, 0xEE);
  r.result = disk.Execute(cdb, direction, r.data.data(), static_cast<uint32_t>(r.data.size()), lun);
  return r;
}

uint32_t CapacityOf(Disk& disk, uint8_t lun = 0) {
  auto r = SendLun(disk, lun, Cdb({0x25}), kIn, 8);
  EXPECT_EQ(r.result.sense, sense::kNone);
  return GetBe32(r.data.data()) + 1;
}

Sense Unlock(Disk& disk) {
  std::vector<uint8_t> typed(20, 'k');
  return Send(disk, Cdb({0xFF, 0x05, 0x00, 0x00}), kOut, typed.size(), typed).result.sense;
}

// Firmware 5: one LUN whose LBA 0 is physical 0 while locked (the area's S sectors) and physical S
// once unlocked, the area's last two sectors just below LBA 0; a lock that changes the view raises
// a unit attention, and the LUN image at a plug is the view of that plug.
TEST_F(flashsim_older, FirmwareFiveMovesItsOneLunWithTheLock) {
  constexpr uint32_t kArea = 64;
  constexpr uint32_t kWhole = 350 * kSpb;
  AreaDisk area(kArea, 0);
  auto station = Older("0x05");
  area.Write(station->disk(0));
  station->Unplug(0);
  station->Plug(0);
  ClearAttention(*station);
  Disk& disk = station->disk(0);
  ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
  ASSERT_NE(disk.State().status & 0x10, 0) << "a password-set disk powers up locked";

  // locked: the area, from physical 0
  EXPECT_EQ(CapacityOf(disk), kArea);
  const auto front = Pattern(512, 1), last = Pattern(512, 2), beforeLast = Pattern(512, 3);
  WriteLba(disk, 0, front);
  WriteLba(disk, kArea - 2, beforeLast);
  WriteLba(disk, kArea - 1, last);
  EXPECT_EQ(Send(disk, Rw10(0x28, kArea, 1), kIn, 512).result.sense, sense::kOutOfRange);
  EXPECT_EQ(Send(disk, Rw10(0x28, 0xFFFFFFFF, 1), kIn, 512).result.sense, sense::kOutOfRange) << "none below 0";

  // unlocked: the rest, from physical S, and the area's end below LBA 0
  ASSERT_EQ(Unlock(disk), sense::kNone);
  EXPECT_EQ(Send(disk, Cdb({0x00})).result.sense, sense::kNone) << "no re-check asked";
  EXPECT_EQ(CapacityOf(disk), kWhole - kArea);
  EXPECT_EQ(ReadLba(disk, 0xFFFFFFFF, 1), last);
  auto tail = beforeLast;
  tail.insert(tail.end(), last.begin(), last.end());
  EXPECT_EQ(ReadLba(disk, 0xFFFFFFFE, 2), tail);
  EXPECT_EQ(ReadLba(disk, 0, 1), std::vector<uint8_t>(512, 0)) << "physical S, never written";
  const auto open = Pattern(512, 4);
  WriteLba(disk, 0, open);
  const struct {
    uint32_t lba;
    uint16_t count;
  } outside[] = {{kWhole - kArea, 1}, {0xFFFFFFFF - kArea, 1}, {0xFFFFFFFF, 2}};
  for (const auto& o : outside) {
    SCOPED_TRACE(o.lba);
    EXPECT_EQ(Send(disk, Rw10(0x28, o.lba, o.count), kIn, size_t{o.count} * 512).result.sense, sense::kOutOfRange);
  }
  const auto whole = folder_.path() / "whole.img";
  std::string why;
  ASSERT_TRUE(disk.ExportLunImage(whole, &why)) << why;
  EXPECT_EQ(testing::ReadFileBytes(whole, 0, 512), front);
  EXPECT_EQ(testing::ReadFileBytes(whole, uint64_t{kArea} * 512, 512), open);

  // locked again: the area comes back, with a unit attention
  ASSERT_EQ(Send(disk, Cdb({0xFE, 0x00, 0x12})).result.sense, sense::kNone);
  EXPECT_EQ(Send(disk, Cdb({0x00})).result.sense, sense::kPowerOnReset);
  ClearAttention(*station);
  EXPECT_EQ(CapacityOf(disk), kArea);
  EXPECT_EQ(ReadLba(disk, 0, 1), front);

  // the image beside the flash is what this plug shows: locked, the area
  station->Unplug(0);
  station->Plug(0);
  const auto image = disk.folder() / "lun0.img";
  EXPECT_EQ(std::filesystem::file_size(image), uint64_t{kArea} * 512);
  EXPECT_EQ(testing::ReadFileBytes(image, 0, 512), front);
}

// From firmware 6 a disk with two LUNs splits them at the area, LUN 0 first, the area going to
// the LUN bit 31 names; the protected LUN is not ready while locked. A disk with one LUN keeps
// every sector on it whatever the field holds: the test tool keeps its reserve there.
TEST_F(flashsim_older, TwoLunsSplitAtTheSecureArea) {
  constexpr uint32_t kArea = 100;
  constexpr uint32_t kWhole = 350 * kSpb;
  const struct Case {
    const char* what;
    uint32_t field;
    uint8_t protectedLun;
    bool twoLuns;
    uint32_t lun0, lun1;
  } cases[] = {
      {"area for LUN 0", kArea, 0, true, kArea, kWhole - kArea},
      {"area for LUN 1", kArea | 0x80000000u, 1, true, kWhole - kArea, kArea},
      {"one LUN keeps every sector", kArea, 0, false, kWhole, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_.path() / "disk1");
    AreaDisk area(c.field, c.protectedLun);
    auto station = Older("0x12", c.twoLuns ? "second_lun = on\n" : "");
    area.Write(station->disk(0));
    station->Unplug(0);
    station->Plug(0);
    ClearAttention(*station);
    Disk& disk = station->disk(0);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
    const uint8_t open = c.protectedLun == 0 ? 1 : 0;
    if (c.twoLuns) {
      EXPECT_EQ(SendLun(disk, c.protectedLun, Cdb({0x00}), kNone, 0).result.sense, sense::kNotReadyLocked);
      EXPECT_EQ(CapacityOf(disk, open), open == 0 ? c.lun0 : c.lun1);
    }
    std::vector<uint8_t> typed(20, 'k');
    ASSERT_EQ(Send(disk, Cdb({0xFF, 0x05, 0x01, 0x00}), kOut, typed.size(), typed).result.sense, sense::kNone);
    EXPECT_EQ(Send(disk, Cdb({0x00})).result.sense, sense::kPowerOnReset) << "the re-check sees the change";
    ClearAttention(*station);
    EXPECT_EQ(CapacityOf(disk, 0), c.lun0);
    if (!c.twoLuns) continue;
    EXPECT_EQ(CapacityOf(disk, 1), c.lun1);
    // LUN 1 starts where LUN 0 ends
    const auto end0 = Pattern(512, 5), start1 = Pattern(512, 6);
    ASSERT_EQ(SendLun(disk, 0, Rw10(0x2A, c.lun0 - 1, 1), kOut, 512, end0).result.sense, sense::kNone);
    ASSERT_EQ(SendLun(disk, 1, Rw10(0x2A, 0, 1), kOut, 512, start1).result.sense, sense::kNone);
    EXPECT_EQ(SendLun(disk, 1, Rw10(0x28, c.lun1, 1), kIn, 512).result.sense, sense::kOutOfRange);
    const auto whole = folder_.path() / "whole.img";
    std::string why;
    ASSERT_TRUE(disk.ExportLunImage(whole, &why)) << why;
    EXPECT_EQ(testing::ReadFileBytes(whole, uint64_t{c.lun0 - 1} * 512, 512), end0);
    EXPECT_EQ(testing::ReadFileBytes(whole, uint64_t{c.lun0} * 512, 512), start1);
    // each LUN's image at the next plug; the protected one, not ready, keeps what it had
    std::filesystem::remove(disk.folder() / "lun1.img");
    std::filesystem::remove(disk.folder() / "lun0.img");
    station->Unplug(0);
    station->Plug(0);
    const auto openImage = disk.folder() / FormatText("lun%u.img", {open});
    EXPECT_EQ(std::filesystem::file_size(openImage), uint64_t{open == 0 ? c.lun0 : c.lun1} * 512);
    EXPECT_EQ(testing::ReadFileBytes(openImage, open == 0 ? uint64_t{c.lun0 - 1} * 512 : 0, 512),
              open == 0 ? end0 : start1);
    EXPECT_FALSE(std::filesystem::exists(disk.folder() / FormatText("lun%u.img", {c.protectedLun})));
  }
}

// The vendor page's removable-medium byte: clear, INQUIRY and the drive type show a fixed disk.
TEST_F(flashsim_older, RemovableByteOfTheVendorPageDecidesTheDriveType) {
  for (const bool fixed : {false, true}) {
    SCOPED_TRACE(fixed);
    std::filesystem::remove_all(folder_.path() / "disk1");
    HandCis cis;
    cis.Texts("ACME", "STICK");
    if (fixed) cis.page1[5] = 0x00;
    auto station = Booted(cis);
    Disk& disk = station->disk(0);
    const auto inquiry = Send(disk, Cdb({0x12, 0, 0, 0, 36}), kIn, 36).data;
    EXPECT_EQ(inquiry[1], fixed ? 0x00 : 0x80);
    StationStorage storage(station);
    EXPECT_EQ(storage.GetDriveType('D'), fixed ? platform::DriveType::Fixed : platform::DriveType::Removable);
  }
}

}  // namespace
}  // namespace zql::flashsim
