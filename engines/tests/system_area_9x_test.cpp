// Exact bytes of the system-area encoders of chip codes 0x90-0x95.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "drive/partition_builder.h"
#include "engines/system_area_9x.h"
#include "platform/bytes.h"

namespace zql::engines {
namespace {

// The tag 0x01F0 goes into the spare area low byte first. Its first copy is followed by 0xF0 and
// an erased 0xFF, while the later copies carry a check byte there.
TEST(SpareTag, ValueAndCheckedWords) {
  PageBuffer p = ErasedPage();
  PutSpareTag(p, 0x01F0, 0x01F0);
  const uint8_t* s = p.data() + kSpareOffset;
  EXPECT_EQ(s[0], 0xF0);
  EXPECT_EQ(s[1], 0x01);
  EXPECT_EQ(s[2], 0xF0);
  EXPECT_EQ(s[3], 0xFF);
  // The third byte of these groups is the xor of the two before it: 0xF0 ^ 0x01 = 0xF1. Changing a
  // tag byte therefore means changing its check byte too.
  for (size_t g : {16, 32, 48}) {
    EXPECT_EQ(s[g], 0xF0);
    EXPECT_EQ(s[g + 1], 0x01);
    EXPECT_EQ(s[g + 2], 0xF1);
  }
}

TEST(PageMap, TablesInOrderOfChoice) {
  // The earliest set flag decides the table, so with all three set the result is the one where
  // index 1 maps to page 1. Clearing the first flag moves index 1 to page 3, and with no flag set
  // index 63 maps to itself.
  const PageMap d = ChoosePageMap({true, true, true});
  EXPECT_EQ(d[1], 1);
  EXPECT_EQ(d[2], 2);
  EXPECT_EQ(d[3], 3);
  EXPECT_EQ(d[4], 6);
  EXPECT_EQ(d[63], 123);
  const PageMap c = ChoosePageMap({false, true, true});
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(c[1], 3);
  EXPECT_EQ(c[2], 6);
  EXPECT_EQ(c[63], 127);
  const PageMap b = ChoosePageMap({false, false, true});
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 3);
  EXPECT_EQ(b[63], 127);
  const PageMap a = ChoosePageMap({});
  EXPECT_EQ(a[63], 63);
}

TEST(BootRecord, ExactBytes) {
  BootInputs in;
  // Multi-byte numbers are stored high byte first: this one fills offsets 8-11 as 00 01 F7 FF, and
  // reservedBlock follows at 12-13 as 01 23.
  in.capacityWord = 0x0001F7FF;
  in.reservedBlock = 0x0123;
  in.id22 = 0x31;
  in.tables = 4;
  in.lastTablePairs = 0xF0;
  in.ramCeCountByte = 0;
  in.ramModeByte = 7;
  in.dpllWord = 0x0168;
  in.dpllByte = 0x24;
  in.infoBlock = 0x0456;
  in.formatStarted = true;
  in.byte40 = 5;
  in.byte41 = 9;
  in.chipCode = 0x91;
  in.ces = 1;
  in.spareListBlock = 0x0789;
  in.multiPlane = true;
  in.interleaveValue = 0xFF;
  in.writeActl = true;
  in.actl = -1;
  in.passwordBlock = 0x0ABC;
  const BootRecord r = EncodeBootRecord(in);
  // Sixteen bytes stand in a row, so the chip code 0x91 in the third row is offset 2 * 16 + 11 =
  // 43. Offset 33 calls TimingByte itself, which is why its literal value is checked separately
  // below.
  const BootRecord expected = {
      0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0, 0x00, 0x01, 0xF7, 0xFF, 0x01, 0x23, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0, 4, 0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 7,
      0x68, TimingByte(0x24), 0x04, 0x56, 0, 0, 1, 1, 5, 9, 0, 0x91, 0x94, 0x24, 0x07, 0x89,
      0x01, 0xFF, 0x9F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x0A, 0xBC};
  EXPECT_EQ(r, expected);
  // a = (2 + 4) / 2 + 1 = 4, e = 1: ((4 - 1 - 2) & 15) | 16
  EXPECT_EQ(TimingByte(0x24), 0x11);
}

TEST(Numbers, ReserveAndCapacity) {
  struct Case {
    uint8_t chip;
    bool id13, id14, parallel;
    uint32_t total, id20, reserved;
  };
  // The products count tables of 512 blocks, rounded up: 2048 blocks give 4 and 1000 give 2. The
  // third row is thus 5 + 2 * 6 + 3 = 20, with id20 added as a plain number of blocks.
  const Case cases[] = {
      {0x91, false, false, false, 2048, 0, 5 + 4 * 6},
      {0x90, true, true, false, 2048, 0, 5 + 18 + 4 + 4 * 7},
      {0x91, false, false, false, 1000, 3, 5 + 2 * 6 + 3},
      {0x94, true, false, true, 4096, 0, 10 + 36 + 4 + 8 * 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReservedBlocks9x(c.chip, c.id13, c.id14, c.total, c.id20, c.parallel), c.reserved);
  // 1000 data blocks: tables of 512 and 488 entries.
  EXPECT_EQ(MappedCapacityWord(2, 244, 64) - 1, (512u + 488u) * 64 * 4 - 1);
  // Integer division runs left to right: 100 * 256 * 2 / 512 * 2 + 64 is 264, which divided by
  // 2048 gives 0, so the result is 8 * 101 = 808 blocks.
  EXPECT_EQ(BlocksForMegabytes(100, 8, kFixedSizeSlack), 8u * ((100 * 256 * 2 / 512 * 2 + 64) / 2048 + 101));
}

TEST(Pages, InfoSpareListAndWinInfo) {
  const uint16_t wins[] = {0x0102, 0x0304};
  const PageBuffer info = EncodeInfoPage(wins);
  EXPECT_EQ(info[0], 0x01);
  EXPECT_EQ(info[3], 0x04);
  EXPECT_EQ(info[4], 0xFF);
  EXPECT_EQ(info[kSpareOffset], 0x40);

  std::array<uint16_t, kFatBlocks> fat;
  fat.fill(0xFFFF);
  const uint16_t spares[] = {0x0010, 0x0020};
  const PageBuffer sl = EncodeSpareListPage(2, fat, 0xFFFF, spares);
  EXPECT_EQ(GetBe16(sl.data() + 2), 2);
  EXPECT_EQ(GetBe16(sl.data() + 12), 0xFFFF);
  EXPECT_EQ(sl[48], 0);
  // The 64-byte header is repeated eight times and fills the first 512 bytes, which is why the
  // spare blocks start at 512.
  for (size_t c = 1; c < 8; ++c) EXPECT_TRUE(std::equal(sl.begin(), sl.begin() + 64, sl.begin() + c * 64));
  EXPECT_EQ(GetBe16(sl.data() + 512), 0x0010);
  EXPECT_EQ(GetBe16(sl.data() + 514), 0x0020);
  EXPECT_EQ(sl[kSpareOffset], 0x20);

  std::array<uint16_t, kTableEntries> entries;
  entries.fill(0xFFFF);
  entries[0] = 0x0A0B;
  WinInfoTail tail;
  tail.headerPairs = {1, 2, 3, 4};
  tail.headerBlock = 5;
  const PageBuffer w = EncodeWinInfoPage(entries, tail, 0x1234);
  EXPECT_EQ(w[0], 0x0A);
  EXPECT_EQ(w[1], 0x0B);
  EXPECT_EQ(w[1024], 0xFF);
  EXPECT_EQ(GetBe16(w.data() + 1536 + 450), 1);
  EXPECT_EQ(GetBe16(w.data() + 1536 + 456), 4);
  EXPECT_EQ(w[1536 + 462], 0);
  EXPECT_EQ(GetBe16(w.data() + 1536 + 467), 5);
  EXPECT_EQ(w[1536 + 473], 0xFF);
  EXPECT_EQ(GetBe16(w.data() + 1536 + 478), 0xFFFF);
  EXPECT_EQ(w[1536 + 496], 0);
  const uint8_t* s = w.data() + kSpareOffset;
  EXPECT_EQ(s[0], 0x10);
  EXPECT_EQ(s[2], 0xF0);
  // The last argument, 0x1234, is split over two checked groups: 0x34 in the one at 16 and 0x12 in
  // the one at 32, both behind the tag byte 0x10.
  EXPECT_EQ(s[17], 0x34);
  EXPECT_EQ(s[18], 0x34 ^ 0x10);
  EXPECT_EQ(s[33], 0x12);
  EXPECT_EQ(s[50], 0x10);
}

TEST(PasswordPage, SetPasswordsFillTheirSlotsScrambled) {
  struct Case {
    const char* name;
    std::string secure, user1, user2, user3;
    uint32_t publicKey, secureKey;
    uint8_t publicCode, secureCode;
  };
  const Case cases[] = {
      {"none set", "", "", "", "", 0, 0, 0, 0},
      {"secure only, 256-bit keys", "secret", "", "", "", 256, 256, 2, 2},
      {"a gap before user 2", "", "", "twenty-characters-xx", "", 192, 128, 1, 0},
      {"all four", "a", "b", "c", "d", 128, 192, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings::MpSettings mp;
    mp.SecurePassword = c.secure;
    // Index 0 of userPassword must not reach the page. Slot 0 there belongs to the secure
    // password, and users 1 to 3 keep their own index.
    mp.userPassword = {"slot 0 is not on the page", c.user1, c.user2, c.user3};
    mp.PublicAESKey = c.publicKey;
    mp.SecureAESKey = c.secureKey;
    std::array<bool, kPasswordSlots> installed{};
    const PasswordPage page = EncodePasswordPage(mp, 0x91, &installed);
    PasswordPage expected{};
    expected[0] = 'U';
    expected[1] = 'S';
    expected[2] = 'B';
    expected[3] = 'C';
    expected[11] = c.publicCode;
    expected[14] = c.secureCode;
    const std::string* slots[] = {&c.secure, &c.user1, &c.user2, &c.user3};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(installed[i], !slots[i]->empty()) << i;
      // An empty password leaves its slot all zero, without the 'P' mark, and later slots do not
      // move up: user 2 alone still has its mark at 16 + 32 * 2 = 80.
      if (slots[i]->empty()) continue;
      std::array<uint8_t, 20> field{};
      std::copy(slots[i]->begin(), slots[i]->end(), field.begin());
      // Scrambling covers the whole zero-padded field, so padding must come first, and the chip
      // code must equal the one given to EncodePasswordPage. A password in the table may have at
      // most 20 characters, because the copy above does not check the length.
      drive::ScramblePassword(field, 0x91);
      expected[16 + 32 * i] = 'P';
      std::copy(field.begin(), field.end(), expected.begin() + 17 + 32 * i);
    }
    EXPECT_EQ(page, expected);
  }
}

}  // namespace
}  // namespace zql::engines
