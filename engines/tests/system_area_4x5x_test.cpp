// Exact bytes of the system-area encoders of C871_4X and C871_5X, written out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/system_area_4x5x.h"
#include "expected_page.h"

namespace zql::engines {
namespace {

// An expected page: data bytes `fill`, spans written at their offsets, the tag, 0 after it.
struct Expected : testing::ExpectedPage<Expected, kSmallPageBytes, kSmallPageData> {
  Expected(uint8_t fill, std::initializer_list<uint8_t> tag) {
    std::fill_n(page.begin(), kSmallPageData, fill);
    std::copy(tag.begin(), tag.end(), page.begin() + kSmallTagOffset);
  }
};

using testing::ExpectPage;

TEST(AddressEntry, PageAddressAndXor) {
  EXPECT_EQ(EncodeAddressEntry(0x012345), (AddressEntry{0x01, 0x23, 0x45, 0x67}));
  EXPECT_EQ(EncodeAddressEntry(0x000840), (AddressEntry{0x00, 0x08, 0x40, 0x48}));
}

TEST(Budget4x5x, DataBlocksAndCapacity) {
  struct Case {
    bool fiveX;
    uint32_t total, bad;
    bool half;
    uint32_t units;
    uint32_t dataBlocks, capacity;
  };
  // 4X takes the bad blocks above the allowance off the base and divides by four, rounding down:
  // (3936 - 4) / 4 = 983, (8000 - 570) / 4 = 1857. Its capacity is the block count x 4 x units. 5X
  // capacity counts whole pairs, so an odd block count loses one: 955 gives 477 x 2 x 256 =
  // 244224.
  const Case cases[] = {
      {false, 4096, 100, false, 64, 983, 251648},        // allowance 96, base 3936
      {false, 4096, 50, false, 64, 984, 251904},         // within the allowance
      {false, 8192, 600, true, 32, 1857, 237696},        // allowance 30, base 8000
      {false, 131072, 0, false, 64, 31488, 8060928},     // base 125952 needs more than 16 bits
      {true, 4096, 100, false, 64, 955, 244224},         // 4 x 245 - 25
      {true, 2048, 40, false, 32, 450, 57600},           // 2 x 230 - 10
      {true, 512, 8, false, 32, 0, 0},                   // nothing left, not a wrapped count
  };
  for (const Case& c : cases) {
    const Budget4x5x b = c.fiveX ? Budget5x(c.total, c.bad, c.units) : Budget4x(c.total, c.bad, c.half, c.units);
    EXPECT_EQ(b.dataBlocks, c.dataBlocks) << c.total << "/" << c.bad;
    EXPECT_EQ(b.capacity, c.capacity) << c.total << "/" << c.bad;
  }
  // One table covers 512 blocks and a partly used table counts as whole, so 513 blocks need two.
  EXPECT_EQ(WTableCount(1000), 2u);
  EXPECT_EQ(WTableCount(512), 1u);
  EXPECT_EQ(WTableCount(513), 2u);
  EXPECT_EQ(WTableCount(0), 0u);
  // 1000 blocks, two tables: 1005 wanted.
  EXPECT_EQ(RelinkQuota(1000, 990), 7u);
  EXPECT_EQ(RelinkQuota(1000, 1005), 0u);
  // The quota is capped: a shortfall of 1005 would halve to 502, but 32 is given. For 990 above,
  // the 15 missing halve to 7, rounded down.
  EXPECT_EQ(RelinkQuota(1000, 0), 32u);
  EXPECT_EQ(RelinkQuota(0, 0), 0u);
}

TEST(WTable4x, ThreePagesExactBytes) {
  const std::vector<uint16_t> entries = {0x0001, 0x8000, 0x8030};
  const std::vector<RelinkEntry> slots = {{0x80, 0x0A, 0xEE, 0x7F}};
  const WTablePages p = EncodeWTable4x(entries, slots, {0x0123, 0x8001}, 0x000840);
  ExpectPage(p.entriesLow, Expected(0xFF, {0x10, 0x00, 0x00, 0x00, 0x10, 0xF0}).At(0, {0x00, 0x01, 0x80, 0x00, 0x80, 0x30}));
  ExpectPage(p.entriesHigh, Expected(0xFF, {0x10, 0x01, 0x00, 0x00, 0x11, 0xF0}));
  // The trailer holds the relink slots from byte 64, four bytes each, the pair of two-byte values
  // at 448, and the address entry of 0x000840 three times from 456.
  ExpectPage(p.trailer, Expected(0xFF, {0x10, 0x02, 0x00, 0x00, 0x12, 0xF0})
                            .At(64, {0x80, 0x0A, 0xEE, 0x7F})
                            .At(448, {0x01, 0x23, 0x80, 0x01})
                            .At(456, {0x00, 0x08, 0x40, 0x48, 0x00, 0x08, 0x40, 0x48, 0x00, 0x08, 0x40, 0x48})
                            .Fill(477, 512, 0x00));

  // A whole table: entry 300 is bytes 88-89 of page 1; slot 47 bytes 252-255 of the trailer.
  std::vector<uint16_t> full(512);
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint16_t>(i);
  const std::vector<RelinkEntry> many(48, RelinkEntry{0x00, 0x05, 0x40, 0x03});
  const WTablePages q = EncodeWTable4x(full, many, {0xFFFF, 0xFFFF}, 0);
  // A page holds 256 entries, so entry 300 is number 44 of the second page, counting from 0, and
  // 300 = 0x012C. The 48 slots fill bytes 64-255 exactly, so byte 256 must still be 0xFF.
  EXPECT_EQ(q.entriesHigh[88], 0x01);
  EXPECT_EQ(q.entriesHigh[89], 0x2C);
  EXPECT_EQ(q.entriesLow[510], 0x00);
  EXPECT_EQ(q.entriesLow[511], 0xFF);
  EXPECT_EQ(q.trailer[252], 0x00);
  EXPECT_EQ(q.trailer[255], 0x03);
  EXPECT_EQ(q.trailer[256], 0xFF);
}

TEST(WTable5x, TrailerWithFourEntries) {
  const std::vector<uint16_t> entries = {0x0002};
  const std::vector<RelinkEntry> slots = {{0x00, 0x00, 0xA3, 0xE8}};
  const WTablePages p = EncodeWTable5x(entries, slots, {0x0001, 0x0003, 0x8000, 0x8001});
  ExpectPage(p.entriesLow, Expected(0xFF, {0x10, 0x00, 0x00, 0x00, 0x10, 0xF0}).At(0, {0x00, 0x02}));
  ExpectPage(p.entriesHigh, Expected(0xFF, {0x10, 0x01, 0x00, 0x00, 0x11, 0xF0}));
  // 5X puts the slots at 256 instead of 64 and four two-byte values at 450-457. It has no address
  // entries, and a single 0 at 496 in place of the 4X zero tail.
  ExpectPage(p.trailer, Expected(0xFF, {0x10, 0x02, 0x00, 0x00, 0x12, 0xF0})
                            .At(256, {0x00, 0x00, 0xA3, 0xE8})
                            .At(450, {0x00, 0x01, 0x00, 0x03, 0x80, 0x00, 0x80, 0x01})
                            .At(496, {0x00}));
}

TEST(WTable4x5x, DataTags) {
  EXPECT_EQ(DataTag4x(0x123, 1), (SmallTag{0x01, 0x23, 0x01, 0x00, 0x23, 0xF0}));
  // The 5X tag stores half the index, rounded down: 0x3FF gives 0x01FF. The fifth byte is the XOR
  // of the first four, 0x01 ^ 0xFF ^ 0x02 = 0xFC.
  EXPECT_EQ(DataTag5x(0x3FF, 2), (SmallTag{0x01, 0xFF, 0x02, 0x00, 0xFC, 0xF0}));
  EXPECT_EQ(FatTag5x(3), (SmallTag{0x03, 0x00, 0x00, 0x00, 0x03, 0xF0}));
  EXPECT_EQ(FatTableTag5x(), (SmallTag{0xFF, 0x01, 0xFF, 0x01, 0x00, 0xF0}));
}

TEST(InfoPage4x5x, TableAddressesTwice) {
  const std::vector<uint32_t> tables = {0x000840, 0x012345};
  // Each copy is the whole list, every address followed by the XOR of its three bytes. The second
  // copy starts halfway through the data, and unused bytes stay 0xFF.
  ExpectPage(EncodeInfoPage4x5x(tables), Expected(0xFF, {0x40, 0x00, 0x00, 0x00, 0x40, 0xF0})
                                             .At(0, {0x00, 0x08, 0x40, 0x48, 0x01, 0x23, 0x45, 0x67})
                                             .At(256, {0x00, 0x08, 0x40, 0x48, 0x01, 0x23, 0x45, 0x67}));
}

TEST(RelinkHeader4x, FreeUnitsInTheHeaderOrCounted) {
  const std::vector<uint32_t> three = {0x001000, 0x001040, 0x001080};
  RelinkHeader4x in;
  in.fullGroups = 0x0123;
  in.referenced = 1;
  in.mergedCount = 5;
  in.o = 0x000840;
  in.t = 0x000880;
  // Bytes 4-7 hold 48 plus each count: 1 referenced gives 0x31, 5 merged gives 0x35. The three
  // addresses go to bytes 20-31, and the count in bytes 8-11 then stays 0.
  in.freeUnitAddresses = three;
  // Three free units stand in the header, and no free-unit page is needed.
  ExpectPage(EncodeRelinkHeader4x(in), Expected(0xFF, {0x20, 0x00, 0x00, 0x00, 0x20, 0xF0})
                                           .At(0, {0x00, 0x00, 0x01, 0x23, 0x00, 0x31, 0x00, 0x35, 0x00, 0x00, 0x00, 0x00,
                                                   0x00, 0x08, 0x40, 0x48, 0x00, 0x08, 0x80, 0x88, 0x00, 0x10, 0x00, 0x10,
                                                   0x00, 0x10, 0x40, 0x50, 0x00, 0x10, 0x80, 0x90})
                                           .Repeat(32));
  EXPECT_EQ(NeededListPages(0x0123, 5, 3), 2u + 3u + 1u);

  // A fourth address does not fit the 32-byte header, so it gives only the count 4 in bytes 8-11
  // and leaves bytes 20-31 at 0xFF.
  const std::vector<uint32_t> four = {0x001000, 0x001040, 0x001080, 0x0010C0};
  in.freeUnitAddresses = four;
  in.fullGroups = 0;
  in.referenced = 0;
  in.mergedCount = 0;
  // Every group full: 48 and 48.
  ExpectPage(EncodeRelinkHeader4x(in), Expected(0xFF, {0x20, 0x00, 0x00, 0x00, 0x20, 0xF0})
                                           .At(0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x30, 0x00, 0x00, 0x00, 0x04,
                                                   0x00, 0x08, 0x40, 0x48, 0x00, 0x08, 0x80, 0x88})
                                           .Repeat(32));
}

TEST(RelinkHeader5x, CandidatesAndFatTable) {
  RelinkHeader5x in;
  in.fullGroups = 2;
  in.freeUnits = 10;
  for (uint16_t i = 0; i < 17; ++i) in.fatCandidates[i] = static_cast<uint16_t>(i + 1);
  in.fatTableGroup = 0x0100;
  Expected want(0x00, {0x20, 0x00, 0x00, 0x00, 0x20, 0xF0});
  want.At(0, {0x00, 0x00, 0x00, 0x02, 0x00, 0x30, 0x00, 0x30, 0x00, 0x00, 0x00, 0x0A});
  // The 17 candidates take bytes 12-45, directly before the FAT table group at 46. Repeat comes
  // after both, so that the copies carry the complete header.
  for (size_t i = 0; i < 17; ++i) want.At(12 + 2 * i, {0x00, static_cast<uint8_t>(i + 1)});
  want.At(46, {0x01, 0x00}).Repeat(64);
  ExpectPage(EncodeRelinkHeader5x(in), want);
  // Three free units or fewer: no count.
  in.freeUnits = 3;
  EXPECT_EQ(EncodeRelinkHeader5x(in)[11], 0x00);
}

TEST(ListPages, PlacesInTheBootBlockThenK) {
  struct Case {
    uint32_t units, index;
    std::optional<ListPagePlace> place;
  };
  // List pages take odd pages: 7 + 2 x index in the boot block, then 1 + 2 x the remaining index
  // in K. With 32 pages per block that is 13 places and then 16, so index 28 is the last and 29
  // has none. With 64 it is 29 and then 32, so 60 is the last.
  const Case cases[] = {
      {32, 0, ListPagePlace{false, 7}}, {32, 12, ListPagePlace{false, 31}}, {32, 13, ListPagePlace{true, 1}},
      {32, 28, ListPagePlace{true, 31}}, {32, 29, std::nullopt},           {64, 28, ListPagePlace{false, 63}},
      {64, 29, ListPagePlace{true, 1}},  {64, 60, ListPagePlace{true, 63}}, {64, 61, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ListPageAt(c.index, c.units), c.place) << c.units << "/" << c.index;
  EXPECT_EQ(NeededListPages(0, 0, 2), 4u);
  EXPECT_EQ(NeededListPages(300, 81, 200), 5u + 2u + 2u);
}

TEST(ListPages, ExactBytes) {
  const std::vector<uint16_t> groups = {0x0005, 0x0300};
  ExpectPage(EncodeFullGroupPage(groups, false),
             Expected(0xFF, {0x80, 0x0F, 0x00, 0x00, 0x8F, 0xF0}).At(0, {0x00, 0x05, 0x03, 0x00}));
  // The flag changes only the fourth tag byte and with it the XOR, 0x8F to 0x8E; the list itself
  // is the same.
  ExpectPage(EncodeFullGroupPage(groups, true),
             Expected(0xFF, {0x80, 0x0F, 0x00, 0x01, 0x8E, 0xF0}).At(0, {0x00, 0x05, 0x03, 0x00}));
  // The 49th relink entry of the disk: slot 48, bytes 192-195 of the first page.
  const std::vector<RelinkEntry> one = {{0x80, 0x69, 0xEE, 0x85}};
  ExpectPage(EncodeRelinkPage(one, true, false),
             Expected(0x00, {0x80, 0xF0, 0x00, 0x00, 0x70, 0xF0}).At(192, {0x80, 0x69, 0xEE, 0x85}));
  const std::vector<RelinkEntry> two = {{0x80, 0x69, 0xEE, 0x85}, {0x00, 0x00, 0xA3, 0xE8}};
  ExpectPage(EncodeRelinkPage(two, false, true), Expected(0x00, {0x80, 0xF0, 0x00, 0x01, 0x71, 0xF0})
                                                     .At(0, {0x80, 0x69, 0xEE, 0x85, 0x00, 0x00, 0xA3, 0xE8}));
  const std::vector<uint32_t> units = {0x001000, 0x012345};
  ExpectPage(EncodeFreeUnitPage(units, false), Expected(0xFF, {0x80, 0xFF, 0x00, 0x00, 0x7F, 0xF0})
                                                   .At(0, {0x00, 0x10, 0x00, 0x10, 0x01, 0x23, 0x45, 0x67}));
  ExpectPage(EncodeFreeUnitPage(units, true), Expected(0xFF, {0x80, 0xFF, 0x00, 0x01, 0x7E, 0xF0})
                                                  .At(0, {0x00, 0x10, 0x00, 0x10, 0x01, 0x23, 0x45, 0x67}));
  // Beyond a page's room nothing is written.
  const std::vector<RelinkEntry> many(100, RelinkEntry{0x01, 0x02, 0x03, 0x04});
  // Starting at byte 192, the first page has room for (512 - 192) / 4 = 80 entries. Of the 100
  // given, the 80th ends at byte 511, and the tag at 512 must survive.
  const SmallPage first = EncodeRelinkPage(many, true, false);
  EXPECT_EQ(first[508], 0x01);
  EXPECT_EQ(first[512], 0x80);
}

Sysboot4x5x SysbootInputs() {
  Sysboot4x5x in;
  in.capacity = 0x0003D5C0;
  in.e = 0x000840;
  in.u = 0x000880;
  in.info = 0x0008C0;
  in.w = 0x000900;
  in.v = 0x000940;
  in.k = 0x000FC0;
  in.tables = 2;
  in.dataBlocks = 1000;
  // Both list sizes spill into a second page: a page holds 256 full groups, and the first relink
  // page holds 80 merged entries, one fewer than the 81 set below.
  in.fullGroups = 300;
  in.mergedCount = 81;
  in.ramByte16 = 0x12;
  in.ramByte17 = 0x01;
  in.modeByte = 0x95;
  return in;
}

// (81 + 175) / 128 is (81 + 48) / 128 rounded up: relink entries start at slot 48 of the first
// page, so 81 of them reach slot 128 and need two pages of 128 slots.
TEST(Sysboot4x5x, RecordExactBytes) {
  // f = 7 + 2 x 2 = 11; byte 50 = 11 + 2 x ((81 + 175) / 128) = 15; 1000 blocks: 488 in table 2.
  const Expected want4x = Expected(0xFF, {0x80, 0x00, 0x00, 0x00, 0x80, 0xF0})
                              .At(0, {0x5A, 0xA5, 0xA5, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xD5, 0xC0,
                                      0x00, 0x08, 0x40, 0x48, 0x00, 0x08, 0x80, 0x88, 0x00, 0x02, 0x01, 0xE8,
                                      0x00, 0x0F, 0xC0, 0xCF, 0x07, 0x0B, 0x01, 0x12, 0xFF, 0xFF, 0x00, 0x08,
                                      0xC0, 0xC8, 0x00, 0x09, 0x00, 0x09, 0x00, 0x06, 0x95, 0xFF, 0x00, 0x09,
                                      0x40, 0x49, 0x0F})
                              .Repeat(64);
  ExpectPage(EncodeSysboot4x(SysbootInputs()), want4x);

  // C871_5X: bytes 22-23 are 0 and the low byte of D / 2 (500 = 0x1F4).
  Expected want5x = want4x;
  // At changes the first record only; Repeat then carries it over the 4X bytes in the other seven.
  want5x.At(22, {0x00, 0xF4}).Repeat(64);
  ExpectPage(EncodeSysboot5x(SysbootInputs()), want5x);

  // No continuation block and no full groups: 24-27 stay 0xFF, 28 = 0, 29 = 7, 50 = 7 + 2.
  Sysboot4x5x bare = SysbootInputs();
  bare.k.reset();
  bare.fullGroups = 0;
  bare.mergedCount = 0;
  const SmallPage page = EncodeSysboot4x(bare);
  // Without merged entries (0 + 175) / 128 is still 1, so byte 50 stays 2 above byte 29 in each
  // copy.
  for (size_t copy = 0; copy < 8; ++copy) {
    const uint8_t* r = page.data() + 64 * copy;
    EXPECT_EQ(std::vector<uint8_t>(r + 24, r + 30), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x07}));
    EXPECT_EQ(r[50], 0x09);
  }
}

TEST(Sysboot4x5x, ModeByte) {
  EXPECT_EQ(SysbootModeByte4x(2), 0x95);
  EXPECT_EQ(SysbootModeByte4x(3), 0x99);
  // When the second argument is present it decides bits 2-3 in place of the first: 1 gives 01 and
  // 2 gives 10, though the first arguments there are 4 and 1. Of these 5X rows, only those with
  // 0x53 set bit 0.
  EXPECT_EQ(SysbootModeByte5x(2, std::nullopt, 0x51, true), 0x94);
  EXPECT_EQ(SysbootModeByte5x(3, std::nullopt, 0x53, true), 0x99);
  EXPECT_EQ(SysbootModeByte5x(1, 2, 0x54, false), 0x98);
  EXPECT_EQ(SysbootModeByte5x(4, 1, 0x53, true), 0x95);
}

}  // namespace
}  // namespace zql::engines
