/*
 * Checks the sorter's block entries and the allocator that hands out flash blocks from good-block
 * bitmaps. Bitmaps are built with a set bit for a good block, loaded one CE at a time, and then
 * used up by requests whose entry bytes, error texts and taken counts are compared with fixed
 * expectations. An allocator keeps what it has given, so within a test each expected value depends
 * on the requests before it. The last test replaces fixed bytes with random bitmaps: it decodes
 * the entries itself and checks them against its own record of blocks given.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sorter/block_allocator.h"

namespace zql::sorter {
namespace {

using Bytes = std::vector<uint8_t>;

template <size_t N>
Bytes B(const std::array<uint8_t, N>& a) {
  // The encoders return arrays of two or three bytes; as vectors they can be compared with a
  // braced list, and a wrong length fails the comparison too.
  return Bytes(a.begin(), a.end());
}

// A bitmap slice with every block good but `bad`.
Bytes Slice(AllocatorVersion v, std::initializer_list<int> bad = {}) {
  Bytes s(AllocatorSliceBytes(v), 0xFF);
  // Block b is bit b % 8 of byte b / 8, lowest bit first: bad block 13 clears bit 5 of byte 1,
  // turning 0xFF into 0xDF.
  for (int b : bad) s[static_cast<size_t>(b / 8)] = static_cast<uint8_t>(s[static_cast<size_t>(b / 8)] & ~(1 << (b % 8)));
  return s;
}
// Only `good` blocks good.
Bytes OnlyGood(AllocatorVersion v, const std::vector<int>& good) {
  Bytes s(AllocatorSliceBytes(v), 0);
  for (int b : good) s[static_cast<size_t>(b / 8)] = static_cast<uint8_t>(s[static_cast<size_t>(b / 8)] | (1 << (b % 8)));
  return s;
}

// Returns the text of an AllocatorError, or a marker that matches none of the expected texts, so a
// call that should throw but returns fails the comparison. Other exception types pass through.
std::string Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const AllocatorError& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(SortingEntryForms, ExactBytes) {
  // The block number is halved into the last two bytes, high byte first, and its low bit moves to
  // bit 7 of the CE byte: 0x0123 gives 0x0091 and an odd mark, hence 80 00 91.
  EXPECT_EQ(B(EncodeBlockAddress(0, 0x0123)), (Bytes{0x80, 0x00, 0x91}));
  EXPECT_EQ(B(EncodeBlockAddress(3, 0x2A46)), (Bytes{0x03, 0x15, 0x23}));
  EXPECT_EQ(B(EncodeBlockAddress(1, 0x3FFF)), (Bytes{0x81, 0x1F, 0xFF}));
  // A run entry holds only the halved number, with no place for the low bit, so the run has to
  // start on an even block.
  EXPECT_EQ(B(EncodeRunEntry(0x2A46)), (Bytes{0x15, 0x23}));
  EXPECT_EQ(B(EncodeRunEntry(0x0004)), (Bytes{0x00, 0x02}));
  // Here CE, odd mark and halved block share two bytes: CE 2 is 0x40 in bits 5 and 6, and block
  // 0x0202 halves to 0x101, giving 41 01.
  EXPECT_EQ(B(EncodeCeEntry(0, 0x1FFF)), (Bytes{0x8F, 0xFF}));
  EXPECT_EQ(B(EncodeCeEntry(2, 0x0202)), (Bytes{0x41, 0x01}));
  // The halves 0x501 and 0x602 keep their low bytes outside and share the middle byte for their
  // high nibbles, 5 for the even block and 6 for the odd.
  EXPECT_EQ(B(EncodeTypeBPair(0x0A02, 0x0C05)), (Bytes{0x01, 0x56, 0x02}));
  EXPECT_EQ(B(EncodeTypeBRef(0)), (Bytes{0xB4, 0x00}));
  EXPECT_EQ(B(EncodeTypeBRef(0x3FA)), (Bytes{0xB7, 0xFA}));
  // The offset is added to 0xB400, not ORed in: bit 10 is already set in that base, so an OR would
  // give B4 00 again for 0x400.
  EXPECT_EQ(B(EncodeTypeBRef(0x400)), (Bytes{0xB8, 0x00}));
  // An odd block's address carries bit 7 and converts back to the odd block's page.
  const auto odd = EncodeBlockAddress(2, 0x0777);
  EXPECT_EQ(EntryToPageAddress(odd.data()), 0x02000000u | (0x0777u << 7));
  const auto even = EncodeBlockAddress(0, 0x3FFE);
  EXPECT_EQ(EntryToPageAddress(even.data()), 0x3FFEu << 7);
}

TEST(SortingEntryForms, BitHelpersThrowTheirTexts) {
  EXPECT_EQ(SetBit8(0x03, 7, 1), 0x83);
  EXPECT_EQ(SetBit8(0x83, 0, 0), 0x82);
  EXPECT_EQ(SetBit16(0x0000, 15, 1), 0x8000);
  EXPECT_TRUE(IntToBool(1));
  EXPECT_FALSE(IntToBool(0));
  // Bit 8 is the first position outside a byte, as 16 is for the 16-bit helper below; the value 2
  // is the first that is neither 0 nor 1.
  EXPECT_EQ(Thrown([] { SetBit8(0, 8, 1); }), kTextBit8Range);
  EXPECT_EQ(Thrown([] { SetBit16(0, 16, 1); }), kTextBit16Range);
  EXPECT_EQ(Thrown([] { SetBit8(0, 1, 2); }), kTextBitValue);
  EXPECT_EQ(Thrown([] { IntToBool(2); }), kTextIntToBool);
}

// Range ends are exclusive and blocksPerCe is the sum of both lengths: 0-8 and 8-16 give 16.
// Without the last two arguments range 1 is empty.
AllocatorGeometry Geo(int ces, int dies, int r0s, int r0e, int r1s = 0, int r1e = 0) {
  AllocatorGeometry g;
  g.ceCount = ces;
  g.dieCount = dies;
  g.blocksPerCe = r0e - r0s + r1e - r1s;
  g.range0Start = r0s;
  g.range0End = r0e;
  g.range1Start = r1s;
  g.range1End = r1e;
  return g;
}

TEST(SortingAllocator, FourKTwoPlaneRunsThenTypeBThenExhaustion) {
  // Range 0 = [0, 16): 0-3 a run; 5 bad breaks 4-7; 6-9 the next run; 13 bad breaks 10-13 and 12-15.
  BlockAllocator a(AllocatorVersion::FourKTwoPlane, Geo(1, 1, 0, 16));
  a.LoadCe(0, Slice(AllocatorVersion::FourKTwoPlane, {5, 13, 14}));
  EXPECT_EQ(a.DefectCount(), 3);
  uint8_t e[2];
  ASSERT_TRUE(a.Get2Byte(0, e, kRangeFlag0));
  EXPECT_EQ(Bytes(e, e + 2), (Bytes{0x00, 0x00}));
  ASSERT_TRUE(a.Get2Byte(0, e, kRangeFlag0));
  EXPECT_EQ(Bytes(e, e + 2), (Bytes{0x00, 0x03}));  // block 6
  // Left: 4, 10, 11, 12, 15. Fallback pairs (4, 11) and (10, 15).
  EXPECT_EQ(a.CountRemaining(0, kRangeFlag0), 1);
  // False is not a failure here: no run was left, so the blocks are taken as type-B pairs and
  // described in TypeBScratch instead of e.
  ASSERT_FALSE(a.Get2Byte(0, e, kRangeFlag0));
  // Each pair takes three bytes: (4, 11) halves to 2 and 5, so 02 00 05, and (10, 15) to 5 and 7,
  // so 05 00 07.
  EXPECT_EQ(B(a.TypeBScratch()), (Bytes{0x02, 0x00, 0x05, 0x05, 0x00, 0x07}));
  // 12 is left alone: a type-B entry needs two pairs.
  EXPECT_EQ(Thrown([&] { a.Get2Byte(0, e, kRangeFlag0); }), kTextBlockNotEnough);
  EXPECT_TRUE(a.IsFree(0, 12));
  // Two runs of four and two pairs make 12; the request that threw took nothing.
  EXPECT_EQ(a.TakenCount(), 12);
}

TEST(SortingAllocator, TypeCTakesAPairOnFourKAndOneBlockElsewhere) {
  uint8_t out[6] = {0, 0, 0, 0xFF, 0xFF, 0xFF};
  BlockAllocator four(AllocatorVersion::FourKTwoPlane, Geo(2, 2, 0, 8, 8, 16));
  four.LoadCe(1, Slice(AllocatorVersion::FourKTwoPlane, {1, 9}));
  four.get6Byte_TypeC(1, out, kRangeFlag0);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x01, 0x00, 0x01, 0xFF, 0xFF, 0xFF}));  // block 2: 0, 1 passed over
  // The entry names only block 2, but its partner 3 must be marked taken as well, or a later
  // request could give it out again.
  EXPECT_FALSE(four.IsFree(1, 3));
  four.get6Byte_TypeC(1, out, kRangeFlag1);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x01, 0x00, 0x05}));  // block 10: 8 passed over, its partner bad
  BlockAllocator two(AllocatorVersion::Page2K, Geo(1, 1, 0, 4));
  two.LoadCe(0, Slice(AllocatorVersion::Page2K, {0}));
  two.get6Byte_TypeC(0, out, kRangeFlag0);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x80, 0x00, 0x00}));  // block 1
  two.get6Byte_TypeC(0, out, kRangeFlag0);
  two.get6Byte_TypeC(0, out, kRangeFlag0);
  // Blocks 1, 2 and 3 were the only good ones, so the fourth request fails. The text follows the
  // range flag, not the block's parity: range 0 has just served odd blocks.
  EXPECT_EQ(Thrown([&] { two.get6Byte_TypeC(0, out, kRangeFlag0); }), kTextEvenNotEnough);
  EXPECT_EQ(Thrown([&] { two.get6Byte_TypeC(0, out, kRangeFlag1); }), kTextOddNotEnough);
}

TEST(SortingAllocator, OtherVersionsEntriesAndTexts) {
  uint8_t e[2];
  // 2K-page: runs of two, then one type-B pair.
  BlockAllocator two(AllocatorVersion::Page2K, Geo(1, 1, 0, 8));
  two.LoadCe(0, Slice(AllocatorVersion::Page2K, {3, 4}));
  ASSERT_TRUE(two.Get2Byte(0, e, kRangeFlag0));
  EXPECT_EQ(Bytes(e, e + 2), (Bytes{0x00, 0x00}));
  ASSERT_TRUE(two.Get2Byte(0, e, kRangeFlag0));
  EXPECT_EQ(Bytes(e, e + 2), (Bytes{0x00, 0x03}));  // block 6
  ASSERT_FALSE(two.Get2Byte(0, e, kRangeFlag0));
  EXPECT_EQ(Bytes(two.TypeBScratch().begin(), two.TypeBScratch().begin() + 3), (Bytes{0x01, 0x00, 0x02}));  // (2, 5)
  EXPECT_EQ(Thrown([&] { two.Get2Byte(0, e, kRangeFlag0); }), kTextBlockNotEnough);

  // 4K CM: one block anywhere, CE by CE.
  BlockAllocator cm4(AllocatorVersion::FourKCm, Geo(2, 1, 0, 4));
  cm4.LoadCe(0, OnlyGood(AllocatorVersion::FourKCm, {3}));
  cm4.LoadCe(1, OnlyGood(AllocatorVersion::FourKCm, {2}));
  // The CE argument does not choose the CE in this version: asking for CE 1 yields CE 0's block 3,
  // and asking for CE 0 then yields CE 1's block 2.
  ASSERT_TRUE(cm4.Get2Byte(1, e, kRangeFlag0));
  EXPECT_EQ(Bytes(e, e + 2), (Bytes{0x80, 0x01}));
  ASSERT_TRUE(cm4.Get2Byte(0, e, kRangeFlag0));
  EXPECT_EQ(Bytes(e, e + 2), (Bytes{0x20, 0x01}));
  EXPECT_EQ(Thrown([&] { cm4.Get2Byte(0, e, kRangeFlag0); }), kTextNoAnyBlock);

  // CM: type A, even blocks for range 0, odd for range 1; a block past the range end throws.
  BlockAllocator cm(AllocatorVersion::Cm, Geo(1, 2, 0, 4, 4, 8));
  cm.LoadCe(0, OnlyGood(AllocatorVersion::Cm, {1, 2, 9, 100}));
  ASSERT_TRUE(cm.Get2Byte(0, e, kRangeFlag0));
  EXPECT_EQ(Bytes(e, e + 2), (Bytes{0x00, 0x01}));
  // An even block exists but lies beyond the range, which is a different error from finding no
  // even block at all, as the allocator with only block 1 shows below.
  EXPECT_EQ(Thrown([&] { cm.Get2Byte(0, e, kRangeFlag0); }), kTextBlockNotEnough);  // 100 is past 4
  EXPECT_EQ(Thrown([&] { cm.Get2Byte(0, e, kRangeFlag1); }), kTextBlockNotEnough);  // 9 is past 8
  BlockAllocator empty(AllocatorVersion::Cm, Geo(1, 1, 0, 4));
  empty.LoadCe(0, OnlyGood(AllocatorVersion::Cm, {1}));
  EXPECT_EQ(Thrown([&] { empty.Get2Byte(0, e, kRangeFlag0); }), kTextTypeAError);

  // Spare entries: the run entry then FF FF 00 00 00 00; the CM version six zero bytes.
  uint8_t s[8];
  BlockAllocator spare(AllocatorVersion::FourKTwoPlane, Geo(1, 1, 0, 16));
  spare.LoadCe(0, Slice(AllocatorVersion::FourKTwoPlane));
  ASSERT_TRUE(spare.GetSpareEntry(0, s, kRangeFlag0));
  EXPECT_EQ(Bytes(s, s + 8), (Bytes{0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 0}));
  BlockAllocator spareCm(AllocatorVersion::Cm, Geo(1, 1, 0, 16));
  spareCm.LoadCe(0, Slice(AllocatorVersion::Cm));
  ASSERT_TRUE(spareCm.GetSpareEntry(0, s, kRangeFlag0));
  EXPECT_EQ(Bytes(s, s + 8), (Bytes{0x00, 0x00, 0, 0, 0, 0, 0, 0}));
  // No run left: a spare entry cannot hold type-B pairs; its slot stays empty and no block is lost.
  BlockAllocator scattered(AllocatorVersion::FourKTwoPlane, Geo(1, 1, 0, 16));
  // Blocks 0, 6 and 3, 9 would make two type-B pairs, so the refusal comes from the spare entry's
  // form and not from a lack of blocks.
  scattered.LoadCe(0, OnlyGood(AllocatorVersion::FourKTwoPlane, {0, 3, 6, 9}));
  EXPECT_FALSE(scattered.GetSpareEntry(0, s, kRangeFlag0));
  EXPECT_EQ(Bytes(s, s + 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  EXPECT_EQ(scattered.TakenCount(), 0);
}

TEST(SortingAllocator, UnloadedCeThrowsAtOnce) {
  uint8_t e[8];
  for (AllocatorVersion v : {AllocatorVersion::Page2K, AllocatorVersion::FourKTwoPlane, AllocatorVersion::FourKCm,
                             AllocatorVersion::Cm}) {
    SCOPED_TRACE(static_cast<int>(v));
    BlockAllocator a(v, Geo(2, 1, 0, 64));
    a.LoadCe(0, Slice(v));
    // The 4K CM version is left out because its 2-byte requests draw on any CE, so loaded CE 0
    // would satisfy a request for CE 1.
    if (v != AllocatorVersion::FourKCm) {
      EXPECT_NE(Thrown([&] { a.Get2Byte(1, e, kRangeFlag0); }), "(nothing thrown)");
      EXPECT_EQ(a.CountRemaining(1, kRangeFlag0), 0);
    }
    EXPECT_NE(Thrown([&] { a.get6Byte_TypeC(1, e, kRangeFlag0); }), "(nothing thrown)");
    EXPECT_EQ(a.TakenCount(), 0);
  }
}

TEST(SortingAllocator, TakePairOnlyOnTwoFreeBlocks) {
  BlockAllocator a(AllocatorVersion::FourKTwoPlane, Geo(2, 1, 0, 64));
  a.LoadCe(1, Slice(AllocatorVersion::FourKTwoPlane, {3}));
  uint32_t page = 0;
  EXPECT_FALSE(a.TakePair(1, 2, &page));
  // Blocks 5 and 6 are both good; the pair is refused because it would start on an odd block.
  EXPECT_FALSE(a.TakePair(1, 5, &page));
  ASSERT_TRUE(a.TakePair(1, 4, &page));
  EXPECT_EQ(page, 0x01000000u | (4u << 7));
  EXPECT_FALSE(a.TakePair(1, 4, &page));
}

// On random bitmaps: no block is handed out twice, each is good, on its CE and in its range,
// decodes back from its entry, and CountRemaining equals the requests that then succeed.
TEST(SortingAllocator, RandomBitmapsNeverGiveABlockTwice) {
  struct Version {
    AllocatorVersion v;
    int runLength;  // blocks a 2-byte run entry names
  };
  const Version versions[] = {{AllocatorVersion::FourKTwoPlane, 4}, {AllocatorVersion::Page2K, 2},
                              {AllocatorVersion::FourKCm, 1}, {AllocatorVersion::Cm, 1}};
  // The seed is fixed and the engine's raw output is used rather than a library distribution, so
  // the same bitmaps come up on each run and platform.
  std::mt19937 rng(38);
  for (const Version& ver : versions) {
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(testing::Message() << "version " << static_cast<int>(ver.v) << " round " << round);
      const int ces = 1 + round % 3;
      const bool twoRanges = ver.v != AllocatorVersion::FourKCm && round % 2 == 1;
      // With two ranges, blocks 200-255 lie between them and may well be good, so an allocator
      // that strays past a range end is caught by the bounds check in give.
      const AllocatorGeometry g = twoRanges ? Geo(ces, 2, 0, 200, 256, 456) : Geo(ces, 1, 0, 400);
      const int badPercent = 5 + 15 * (round % 4);
      BlockAllocator a(ver.v, g);
      std::vector<Bytes> maps;
      for (int ce = 0; ce < ces; ++ce) {
        Bytes s(AllocatorSliceBytes(ver.v), 0xFF);
        for (int b = 0; b < 8 * static_cast<int>(s.size()); ++b)
          if (static_cast<int>(rng() % 100) < badPercent)
            s[static_cast<size_t>(b / 8)] = static_cast<uint8_t>(s[static_cast<size_t>(b / 8)] & ~(1 << (b % 8)));
        a.LoadCe(ce, s);
        maps.push_back(s);
      }
      const auto good = [&](int ce, int b) { return (maps[static_cast<size_t>(ce)][static_cast<size_t>(b / 8)] >> (b % 8)) & 1; };
      std::set<std::pair<int, int>> given;
      const auto give = [&](int ce, int b, int lo, int hi) {
        EXPECT_TRUE(given.insert({ce, b}).second) << "block " << ce << ":" << b << " twice";
        EXPECT_TRUE(good(ce, b)) << "bad block " << ce << ":" << b;
        EXPECT_GE(b, lo);
        EXPECT_LT(b, hi);
      };
      for (int ce = 0; ce < ces; ++ce) {
        for (int flag : {kRangeFlag0, kRangeFlag1}) {
          if (flag == kRangeFlag1 && !twoRanges) continue;
          const int lo = flag == kRangeFlag0 ? g.range0Start : g.range1Start;
          const int hi = flag == kRangeFlag0 ? g.range0End : g.range1End;
          uint8_t c[6];
          const int typeCs = 2;
          // Type-C requests go first, so the run search that follows has to work around blocks
          // already taken.
          for (int i = 0; i < typeCs; ++i) {
            try {
              a.get6Byte_TypeC(ce, c, flag);
            } catch (const AllocatorError&) {
              break;
            }
            const uint32_t page = EntryToPageAddress(c);
            // The page address has the CE from bit 24 and the block from bit 7; the mask drops the
            // CE bits that remain after the shift.
            const int block = static_cast<int>((page >> 7) & 0xFFFF);
            EXPECT_EQ(static_cast<int>(page >> 24), ce);
            give(ce, block, lo, hi);
            if (ver.v == AllocatorVersion::FourKTwoPlane || ver.v == AllocatorVersion::FourKCm) give(ce, block + 1, lo, hi);
          }
          const int expected = a.CountRemaining(ce, flag);
          const int takenBefore = a.TakenCount();
          // Counting must be a dry run: a second call gives the same number and takes no blocks.
          EXPECT_EQ(a.CountRemaining(ce, flag), expected);
          EXPECT_EQ(a.TakenCount(), takenBefore);
          int got = 0;
          uint8_t e[2];
          for (;;) {
            bool run = false;
            try {
              run = a.Get2Byte(ce, e, flag);
            } catch (const AllocatorError&) {
              break;
            }
            ++got;
            if (ver.v == AllocatorVersion::FourKCm) {
              // Undoes the CE entry form: 20 01 is CE 1, block 2, and 80 01 is CE 0, block 3. The
              // CE is read from the entry since it may differ from the one asked for.
              const int entryCe = (e[0] & 0x7F) >> 5;
              const int block = ((e[0] & 0x1F) << 9) | (e[1] << 1) | (e[0] >> 7);
              give(entryCe, block, 0, g.range0End);
              continue;
            }
            if (run) {
              const int first = (e[0] << 9) | (e[1] << 1);
              // A CM entry holds only the halved number, so the parity comes from the range: 00 01
              // means block 2 in range 0 and block 3 in range 1.
              const int block = ver.v == AllocatorVersion::Cm ? first + (flag == kRangeFlag1 ? 1 : 0) : first;
              for (int i = 0; i < ver.runLength; ++i) give(ce, block + i, lo, hi);
              continue;
            }
            const auto& s = a.TypeBScratch();
            const int pairs = ver.v == AllocatorVersion::FourKTwoPlane ? 2 : 1;
            for (int p = 0; p < pairs; ++p) {
              const uint8_t* q = s.data() + 3 * p;
              // The middle byte's high nibble belongs to the even block and its low nibble to the
              // odd one: 02 00 05 decodes to 4 and 11.
              const int even = ((q[1] >> 4) << 9) | (q[0] << 1);
              const int odd = ((q[1] & 0x0F) << 9) | (q[2] << 1) | 1;
              give(ce, even, lo, hi);
              give(ce, odd, lo, hi);
            }
          }
          EXPECT_EQ(got, expected);
          if (ver.v == AllocatorVersion::FourKCm) break;  // it gave every CE's blocks
        }
        if (ver.v == AllocatorVersion::FourKCm) break;
      }
      // Catches blocks marked as taken without appearing in an entry, for example by a request
      // that gathered some blocks and then threw.
      EXPECT_EQ(a.TakenCount(), static_cast<int>(given.size()));
    }
  }
}

}  // namespace
}  // namespace zql::sorter
