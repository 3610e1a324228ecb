// Exact bytes of the C871_3X system-area encoders, written out by hand.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "engines/c871_3x.h"
#include "engines/system_area_3x.h"
#include "expected_page.h"

namespace zql::engines {
namespace {

// An expected page: data bytes `fill`, the tag in the four spare areas, the other spare bytes
// `spareFill`.
struct Expected3x : testing::ExpectedPage<Expected3x, kPage3xBytes, kPage3xData> {
  // The spare fill goes in before the tag, because the four tag copies lie inside the spare range
  // and a later fill would wipe them. In the tags of these tests the fifth byte is the XOR of the
  // first four and the sixth is 0xF0.
  Expected3x(uint8_t fill, std::initializer_list<uint8_t> tag, uint8_t spareFill = 0xFF) {
    std::fill_n(page.begin(), kPage3xData, fill);
    std::fill(page.begin() + kPage3xData, page.end(), spareFill);
    for (size_t area : {0x800, 0x810, 0x820, 0x830}) std::copy(tag.begin(), tag.end(), page.begin() + area);
  }
};

using testing::ExpectPage;

TEST(Budget3x, AllowanceAndTables) {
  // 300 bad of 4096, allowance 32: 4000 - 268 = 3732 blocks, eight tables, the last of 148.
  const Budget3x a = ComputeBudget3x(4096, 300, 256);
  // Capacity is 3732 x 256. 3732 / 512 rounds up to eight tables: seven full ones take 3584 blocks
  // and leave 148 for the last.
  EXPECT_EQ(a.dataBlocks, 3732u);
  EXPECT_EQ(a.tables, 8u);
  EXPECT_EQ(a.capacity, 955392u);
  EXPECT_EQ(a.dataBlocks % kTableBlocks3x, 148u);
  const Budget3x b = ComputeBudget3x(2048, 10, 256);
  EXPECT_EQ(b.dataBlocks, 2000u);
  EXPECT_EQ(b.tables, 4u);
  EXPECT_EQ(b.capacity, 512000u);
}

TEST(BlockAddress3x, ByCeMapAndFlashType) {
  Geometry3x g;
  g.blocksPerCe = 2048;
  g.unitsPerBlock = 256;
  g.ceMap[0] = 0x00;
  g.ceMap[1] = 0x21;  // d = 33
  g.ceMap[2] = 0x41;  // d = 1 after the mask
  struct Case {
    uint8_t type;
    uint32_t block, address;
  };
  // A block adds its number within the CE times 64: block 5 gives 0x140, block 1500 gives 0x17700.
  // For d = 33 the top byte is 1, and type 6 also sets bit 16, type 7 bit 17, type 8 neither.
  // Block 1500 already has bit 16 set, so the parts are joined with OR; adding them would give
  // 0x01027700 for type 6.
  const Case cases[] = {
      {6, 5, 0x00000140},
      {6, 2048 + 3, 0x010100C0},     {7, 2048 + 3, 0x010200C0},    {8, 2048 + 3, 0x010000C0},
      {6, 2048 + 1500, 0x01017700},  {7, 2048 + 1500, 0x01037700}, {8, 2048 + 1500, 0x01017700},
      {7, 4096 + 2, 0x01000080},
  };
  for (const Case& c : cases) {
    g.flashType = c.type;
    EXPECT_EQ(BlockAddress3x(c.block, g), c.address) << int{c.type} << "/" << c.block;
  }
}

TEST(Pages3x, InfoPage) {
  const std::vector<uint16_t> tables = {0x0100, 0x0203};
  InfoInputs3x in{tables, 0x0F00, 0x0FFE, 0x0FFD, 0x0FFC};
  Expected3x want(0x00, {0x40, 0x00, 0x00, 0x01, 0x41, 0xF0});
  want.At(0, {0x01, 0x00, 0x02, 0x03}).Fill(200, 232, 0xFF);
  want.At(512, {0x00, 0x00, 0x0F, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x0F, 0xFE, 0, 0, 0x0F, 0xFD, 0, 0, 0x0F, 0xFC});
  // The 32-byte record is repeated 15 times, which fills 512-1023 with 16 equal copies; 1024-2047
  // keeps the zero fill.
  for (size_t at = 544; at < 1024; at += 32) want.Copy(512, 32, at);
  ExpectPage(EncodeInfoPage3x(in), want);
}

TEST(Pages3x, WTablePageAndDataTags) {
  const std::vector<uint16_t> blocks = {0x0010, 0x0011};
  Expected3x want(0xFF, {0x10, 0x00, 0x00, 0x02, 0x12, 0xF0});
  want.At(0, {0x00, 0x10, 0x00, 0x11})
      .At(1024 + 194, {0x00, 0x20})
      .At(1024 + 200, {0x00, 0x21})
      .At(1024 + 218, {0x01, 0x02, 0x00, 0xC0})
      .Fill(1024 + 237, 1280, 0x00)
      .Copy(1024, 256, 1280)
      .Fill(1536, 2048, 0x00);
  ExpectPage(EncodeWTablePage3x(2, blocks, {0x0020, 0x0021, true, 0x010200C0}), want);
  // Without the third block (chip codes other than 0x32) bytes 218-221 stay 0xFF.
  const Page3x other = EncodeWTablePage3x(2, blocks, {0x0020, 0x0021, false, 0x010200C0});
  EXPECT_EQ(std::vector<uint8_t>(other.begin() + 1024 + 218, other.begin() + 1024 + 222),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));

  // The first two bytes are table x 512 + index: 3 x 512 + 300 = 1836 = 0x072C, and 0x07 ^ 0x2C =
  // 0x2B.
  EXPECT_EQ(DataTag3x(3, 300), (Tag3x{0x07, 0x2C, 0x00, 0x00, 0x2B, 0xF0}));
  EXPECT_EQ(DataTag3x(0, 5), (Tag3x{0x00, 0x05, 0x00, 0x00, 0x05, 0xF0}));
}

TEST(Pages3x, SysbootPage) {
  SysbootInputs3x in;
  in.capacity = 955392;
  in.m = 0x0FF9;
  in.tables = 8;
  in.dataBlocks = 3732;
  in.ramByte16 = 0x12;
  in.ramByte17 = 0x00;
  in.info = 0x0FFE;
  in.f = 0x0FFB;
  in.ces = 1;
  Expected3x want(0xFF, {0x80, 0x00, 0x00, 0x00, 0x80, 0xF0});
  // Numbers are big-endian: 955392 is 0x000E9400 at bytes 8-11, and bytes 22-23 hold 3732 mod 512
  // = 148 = 0x94. The two RAM bytes stand in reverse, ramByte17 at 30 and ramByte16 at 31.
  want.At(0, {0x5A, 0xA5, 0xA5, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x94, 0x00, 0x0F, 0xF9, 0xFF, 0xFF,
              0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x08, 0x00, 0x94, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x12,
              0xFF, 0xFF, 0x0F, 0xFE, 0x0F, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x0A, 0x35, 0xFD, 0xFF, 0xFF,
              0xFF, 0xFF, 0xFF, 0xFF, 0x38});
  for (size_t at = 64; at < 2048; at += 64) want.Copy(0, 64, at);
  ExpectPage(EncodeSysbootPage3x(in), want);
  in.ces = 5;
  const Page3x many = EncodeSysbootPage3x(in);
  // Byte 44 follows the CE count: 0x35 = 53 for one CE, 57 for five. The last of the 32 copies
  // must change as well.
  EXPECT_EQ(many[44], 57);
  EXPECT_EQ(many[2048 - 64 + 44], 57);
}

TEST(Pages3x, SpareListPage) {
  const std::vector<uint16_t> blocks = {0x0005, 0x0006};
  ExpectPage(EncodeSpareListPage3x(blocks),
             Expected3x(0xFF, {0x80, 0x00, 0x00, 0x00, 0x80, 0xF0}, 0x00).At(0, {0x00, 0x05, 0x00, 0x06}));
}

// Side 0 from the bottom, side 1 from the top, until the cursors meet; the bitmap and the good
// count follow every draw, and a side that finds nothing gives none from then on.
TEST(SideAllocator3x, DrawsFromBothEndsUntilTheyMeet) {
  struct Case {
    const char* name;
    std::vector<uint16_t> good;
    std::vector<int> sides;
    std::vector<uint16_t> drawn;
  };
  const Case cases[] = {
      {"alternating", {1, 9, 10, 22}, {1, 0, 1, 0, 1, 0}, {22, 1, 10, 9, kNoBlock3x, kNoBlock3x}},
      {"one side empties all", {2, 3, 17}, {0, 0, 0, 1, 0}, {2, 3, 17, kNoBlock3x, kNoBlock3x}},
      {"top first, then the bottom side", {0, 23}, {1, 1, 0}, {23, 0, kNoBlock3x}},
      {"nothing good", {}, {1, 0}, {kNoBlock3x, kNoBlock3x}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 3> map{};
    // Block b is bit b % 8 of byte b / 8, lowest bit first, so block 22 is bit 6 of byte 2.
    for (uint16_t b : c.good) map[b / 8] = static_cast<uint8_t>(map[b / 8] | (1u << (b % 8)));
    int good = static_cast<int>(c.good.size());
    SideAllocator3x a(map, good, 24);
    std::vector<uint16_t> drawn;
    for (int side : c.sides) drawn.push_back(a.Take(side));
    EXPECT_EQ(drawn, c.drawn);
    // The allocator works on the caller's map and count. A draw that finds nothing must not lower
    // the count, or the case with no good blocks would end below 0.
    EXPECT_EQ(good, 0);
    EXPECT_EQ(map, (std::array<uint8_t, 3>{}));
  }
}

}  // namespace
}  // namespace zql::engines
