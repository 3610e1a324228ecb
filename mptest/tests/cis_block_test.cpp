// The CIS block on emulated older disks: the pages read back raw from the flash against bytes
// laid out by hand from the block's layout, for the firmware types whose fields differ, with
// factory-bad and scan-rejected blocks in the zones, as first written and after the finalisation;
// the disk boots from it after a re-plug; the layouts the block cannot hold and a write the flash
// loses fail the step.
#include "mptest/cis_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "flashsim/older_produced.h"
#include "mptest/commands.h"
#include "mptest/finalize.h"
#include "mptest/tests/older_station.h"
#include "platform/build_values.h"
#include "platform/bytes.h"

namespace zql::mptest {
namespace {

// Two banks of 1,024 blocks of 32 sectors (flash id 0x73): four zones a bank.
constexpr uint32_t kSpb = 32;
constexpr uint32_t kBlocks = 1024;
const std::string kFlash = "flash_id = 98 73 / 98 73\nces = 2\nblocks = 1024\npages = 32\npage_size = 512\n";

std::string Disk(const std::string& chip, const std::string& extra = "") {
  return "[disk1]\nchip = " + chip + "\n" + kFlash + "bad_blocks = 0:1, 0:300, 1:5\n" + extra;
}

void Put(std::vector<uint8_t>& page, size_t at, const std::string& text) { std::memcpy(page.data() + at, text.data(), text.size()); }

class CisBlockTest : public testing::OlderStationTest {
 protected:
  // The map the flash steps would leave: every block usable but the factory-bad ones; bank 1
  // zone 2 lost 56 blocks to the test (200 left) and zone 3 keeps only 3.
  void FillMap() {
    for (uint8_t b = 0; b < 2; ++b) {
      for (uint32_t k = 0; k < kBlocks; ++k) map.Set(b, k, true);
    }
    map.Set(0, 1, false), map.Set(0, 300, false), map.Set(1, 5, false);
    for (uint32_t k = 512; k < 568; ++k) map.Set(1, k, false);
    for (uint32_t k = 771; k < 1024; ++k) map.Set(1, k, false);
  }

  WorkerContext Context(uint8_t type) {
    settings.vendorName = "VENDOR";
    settings.productName = "Flash Disk";
    settings.stringDescriptors = true;
    std::copy(std::begin(kCisConstants), std::end(kCisConstants), settings.cisConstants);
    settings.feature = 2;
    WorkerContext c{Link()};
    c.port = 12;
    c.firmwareType = type;
    c.bankCount = 2;
    c.settings = &settings;
    c.map = &map;
    c.summary = &summary;
    c.makerVendorId = 0xF0E1;
    c.now = {2026, 1, 2, 8, 30, 5};
    return c;
  }

  TestSettings settings;
  BadBlockMap map;
  std::string summary;
};

using mptest_CisBlock = CisBlockTest;

TEST_F(mptest_CisBlock, PagesOnTheFlashAreTheLayoutAndTheDiskBootsFromThem) {
  struct Case {
    const char* chip;
    uint8_t type;
  };
  const Case cases[] = {{"0x12", 18}, {"0x13", 19}, {"0x22", 34}, {"0x24", 36}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    Start(Disk(c.chip));
    map = BadBlockMap{};
    summary.clear();
    FillMap();
    WorkerContext context = Context(c.type);
    CisBlocks blocks;
    ASSERT_TRUE(ProgramCis(context, &blocks)) << summary;
    const bool newType = c.type >= 34;
    // Main at block 0, copy at 256, fourth at 512, secure at 768: all four taken from bank 0.
    EXPECT_EQ(blocks.main, 0u);
    EXPECT_EQ(blocks.copy, 256 * kSpb);
    EXPECT_EQ(blocks.fourth, 512 * kSpb);
    EXPECT_EQ(blocks.secure, 768 * kSpb);
    EXPECT_EQ(summary,
              "Flash Bank 1 : ID 0x73, Good Blocks 1022, Bad Blocks 2\r\n"
              "Flash Bank 2 : ID 0x73, Good Blocks 714, Bad Blocks 310\r\n");

    // Page 0. Bank 0: every zone 250 (253 or more counted); bank 1: 250, 250, 197, 0.
    std::vector<uint8_t> p0(528, 0);
    Put(p0, 0, "USBC");
    for (size_t z = 0; z < 4; ++z) p0[4 + z] = 250;
    p0[36] = 250, p0[37] = 250, p0[38] = 197, p0[39] = 0;
    PutLe32(p0.data() + 260, 1000 * kSpb);
    PutLe32(p0.data() + 264, (1000 + 697) * kSpb);
    if (newType) Put(p0, 292, "USBC");
    PutLe16(p0.data() + 296, 0xF0E1);
    PutLe16(p0.data() + 298, 7);
    p0[316] = 0x55;
    p0[317] = 0x57;
    if (newType) {
      p0[351] = 204, p0[352] = 208, p0[353] = 207, p0[354] = 2;
      PutLe32(p0.data() + 359, 768 * kSpb);
    }
    if (c.type == 36) p0[384] = 4;
    const uint8_t spare0[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF};
    std::memcpy(p0.data() + 512, spare0, 16);
    EXPECT_EQ(RawSector(0, 0), p0);

    // Page 1.
    std::vector<uint8_t> p1(528, 0xFF);
    Put(p1, 0, "USBC");
    const uint8_t header[8] = {0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00};
    std::memcpy(p1.data() + 4, header, 8);
    Put(p1, 12, "VENDOR  Flash Disk      1.00");
    if (c.type >= 19) std::copy_n(p1.begin(), 40, p1.begin() + (newType ? 128 : 108));
    Put(p1, 46, "USBC");
    p1[50] = 2;
    Put(p1, 96, "USBC");
    PutLe32(p1.data() + 100, 512 * kSpb);
    p1[104] = 204, p1[105] = 208, p1[106] = 207;
    if (newType) p1[107] = 2;
    Put(p1, 256, "USBC");
    const std::vector<uint8_t> descriptors = {
        0x04, 0x03, 0x09, 0x04,                                           // language
        14,   3,    'V',  0, 'E', 0, 'N', 0, 'D', 0, 'O', 0, 'R', 0,        // vendor
        22,   3,    'F',  0, 'l', 0, 'a', 0, 's', 0, 'h', 0, ' ', 0, 'D', 0, 'i', 0, 's', 0, 'k', 0,
        28,   3,    '2',  0, '6', 0, '0', 0, '1', 0, '0', 0, '2', 0, '0', 0, '8', 0, '3', 0, '0', 0,
        '0',  0,    '5',  0, 0x3C, 0};  // serial: 26-01-02 08:30:05, port 12
    std::copy(descriptors.begin(), descriptors.end(), p1.begin() + 260);
    EXPECT_EQ(RawSector(0, 1), p1);

    // The map sectors: bank 0 without its four chosen blocks and its bad ones.
    const uint8_t mapSpare[16] = {'U', 'S', 'B', 'C', 0x55, 0x55};
    std::vector<uint8_t> bank0(1024, 0);  // past the bank's 1,024 blocks: none
    std::fill_n(bank0.begin(), kBlocks / 8, uint8_t{0xFF});
    bank0[0] = 0xFC;                 // blocks 0 (main) and 1 (bad)
    bank0[32] = 0xFE;                // 256: copy
    bank0[300 / 8] &= ~(1 << (300 % 8));
    bank0[64] = 0xFE, bank0[96] = 0xFE;  // 512: fourth, 768: secure
    std::vector<uint8_t> bank1(1024, 0);
    for (uint32_t k = 0; k < kBlocks; ++k) {
      const bool usable = k != 5 && !(k >= 512 && k < 568) && k < 771;
      if (usable) bank1[k / 8] |= static_cast<uint8_t>(1 << (k % 8));
    }
    for (uint32_t s = 0; s < 4; ++s) {
      const auto& bits = s < 2 ? bank0 : bank1;
      std::vector<uint8_t> want(bits.begin() + (s % 2) * 512, bits.begin() + (s % 2) * 512 + 512);
      want.insert(want.end(), mapSpare, mapSpare + 16);
      EXPECT_EQ(RawSector(0, 8 + s), want) << "map sector " << s;
    }

    // The copy block: the main block's sectors, its first with the copy's spare.
    auto copy0 = p0;
    const uint8_t copySpare[16] = {'U', 'S', 'B', 'C'};
    std::memcpy(copy0.data() + 512, copySpare, 16);
    EXPECT_EQ(RawSector(0, 256 * kSpb), copy0);
    for (uint32_t s = 1; s < kSpb; ++s) EXPECT_EQ(RawSector(0, 256 * kSpb + s), RawSector(0, s)) << s;

    // The other blocks' first sectors: erased data under their marks; the secure one from type 34.
    std::vector<uint8_t> fourth(528, 0xFF);
    const uint8_t fourthSpare[16] = {'U', 'S', 'B', 'C', 1, 0, 0, 0};
    std::memcpy(fourth.data() + 512, fourthSpare, 16);
    EXPECT_EQ(RawSector(0, 512 * kSpb), fourth);
    std::vector<uint8_t> secure(528, 0xFF);
    if (newType) {
      const uint8_t secureSpare[16] = {'U', 'S', 'B', 'C', 0, 1, 0, 0};
      std::memcpy(secure.data() + 512, secureSpare, 16);
    }
    EXPECT_EQ(RawSector(0, 768 * kSpb), secure);

    // The finalisation records the reserve on page 0 and rewrites every sector of the main block
    // under the block's own spare (the map too: the controller reads it by position); the copy
    // and the fourth block keep what was first written; the secure block gets its two pages from
    // type 34.
    std::vector<std::vector<uint8_t>> copyBlock;
    for (uint32_t s = 0; s < kSpb; ++s) copyBlock.push_back(RawSector(0, 256 * kSpb + s));
    std::string log;
    context.log = &log;
    ASSERT_TRUE(FinalizeDevice(context, 1697 * kSpb, platform::GetRandom())) << log;
    auto finalPage = [&](std::vector<uint8_t> page) {
      std::memcpy(page.data() + 512, spare0, 16);
      return page;
    };
    Put(p0, 300, "USBC");
    PutLe32(p0.data() + 304, 1160);  // 54304 sectors: the step up to 64000
    p0[336] = 0x66;
    EXPECT_EQ(RawSector(0, 0), finalPage(p0));
    EXPECT_EQ(RawSector(0, 1), finalPage(p1));
    for (uint32_t s = 0; s < 4; ++s) {
      const auto& bits = s < 2 ? bank0 : bank1;
      std::vector<uint8_t> want(bits.begin() + (s % 2) * 512, bits.begin() + (s % 2) * 512 + 512);
      want.resize(528);
      EXPECT_EQ(RawSector(0, 8 + s), finalPage(want)) << "map sector " << s;
    }
    for (uint32_t s : {2u, 7u, 12u, kSpb - 1}) EXPECT_EQ(RawSector(0, s), finalPage(std::vector<uint8_t>(528, 0xFF))) << s;
    for (uint32_t s = 0; s < kSpb; ++s) EXPECT_EQ(RawSector(0, 256 * kSpb + s), copyBlock[s]) << s;
    EXPECT_EQ(RawSector(0, 512 * kSpb), fourth);
    const std::vector<uint8_t> securePage = RawSector(0, 768 * kSpb), hintPage = RawSector(0, 768 * kSpb + 1);
    if (newType) {
      EXPECT_EQ(std::string(securePage.begin(), securePage.begin() + 4), "USBC");
      EXPECT_EQ(std::string(hintPage.begin(), hintPage.begin() + 4), "HINT");
      EXPECT_TRUE(std::equal(secure.begin() + 512, secure.end(), securePage.begin() + 512));
      EXPECT_TRUE(std::equal(secure.begin() + 512, secure.end(), hintPage.begin() + 512));
    } else {
      EXPECT_EQ(securePage, secure);
      EXPECT_EQ(hintPage, std::vector<uint8_t>(528, 0xFF));
    }

    // The emulated controller's own decoder boots from it after a re-plug.
    station->Unplug(0);
    station->Plug(0);
    ClearAttention(*station);
    flashsim::Disk& disk = station->disk(0);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
    if (newType) {
      // The secure page protects LUN 0 with the build values' password: locked until it is given,
      // as the controller transforms it.
      EXPECT_EQ(disk.State().status & 0x40, 0x40) << "locked at power-up";
      std::array<uint8_t, 20> typed{};
      typed.fill(' ');
      const std::string password = platform::GetBuildValues().GetString("OlderLibrary", "SecurePassword");
      std::copy_n(password.begin(), std::min<size_t>(password.size(), typed.size()), typed.begin());
      auto sent = flashsim::OlderTransformPassword(typed);
      EXPECT_EQ(disk.Execute(flashsim::testing::Cdb({0xFF, 0x05, 0x00, 0x00}), flashsim::DataDirection::Out,
                             sent.data(), static_cast<uint32_t>(sent.size()))
                    .sense,
                flashsim::sense::kNone);
    }
    auto capacity = flashsim::testing::Send(disk, flashsim::testing::Cdb({0x25}), flashsim::testing::kIn, 8);
    EXPECT_EQ(GetBe32(capacity.data.data()) + 1, 1697 * kSpb);
    auto inquiry = flashsim::testing::Send(disk, flashsim::testing::Cdb({0x12, 0, 0, 0, 36}), flashsim::testing::kIn, 36);
    EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.begin() + 36), "VENDOR  Flash Disk      1.00");
    TearDown();
  }
}

TEST_F(mptest_CisBlock, LayoutsTheBlockCannotHoldAndLostWritesFail) {
  struct Case {
    const char* what;
    std::string ini;
    uint8_t banks;
    const char* line;
    bool written;  // whether anything reached the flash before the failure
  };
  const std::string small = "flash_id = 98 E3 / 98 E3 / 98 E3 / 98 E3 / 98 E3\nces = 5\nblocks = 512\npages = 16\npage_size = 512\n";
  const Case cases[] = {
      {"nine banks", Disk("0x22"), 9, "Error: bank count out of range.\r\n", false},
      {"no banks", Disk("0x22"), 0, "Error: bank count out of range.\r\n", false},
      // 16 sectors a block hold the maps of 4 banks; a fifth would land in the next block.
      {"map past the block", "[disk1]\nchip = 0x22\n" + small, 5,
       "Error: the block map does not fit in the CIS block.\r\n", false},
      {"map sector lost", Disk("0x22", "stuck_bit = 0:0\n"), 2, "Error: CIS information is failed to create.\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.ini);
    map = BadBlockMap{};
    summary.clear();
    for (uint8_t b = 0; b < 5; ++b) {
      for (uint32_t k = 0; k < kBlocks; ++k) map.Set(b, k, true);
    }
    WorkerContext context = Context(34);
    context.bankCount = c.banks;
    EXPECT_FALSE(ProgramCis(context));
    EXPECT_NE(summary.find(c.line), std::string::npos) << summary;
    EXPECT_EQ(RawSector(0, 0) != std::vector<uint8_t>(528, 0xFF), c.written);
    TearDown();
  }
}

}  // namespace
}  // namespace zql::mptest
