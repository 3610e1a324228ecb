// The controller's commands beyond the standard ones and the flash sector transfers: ROM, RAM,
// identification, page commands, the block status list, the card information, the commands
// that only set something, the test-station units and what sets the generations apart.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <cstdlib>

#include "flashsim/disk.h"
#include "flashsim/nand_reader.h"
#include "command_fixture.h"

namespace zql::flashsim {
namespace {

using testing::FlashCdb;
using testing::WriteFile;

std::vector<uint8_t> Filled(size_t size, uint8_t value) { return std::vector<uint8_t>(size, value); }

// FF 03 <op> 01 with a 24-bit flash address in bytes 4-6
std::vector<uint8_t> PageCdb(uint8_t op, uint32_t address) {
  // The address goes low byte first and bits above 24 are dropped. Address 256, the first sector
  // past a 16-block flash of 16 sectors a block, becomes the bytes 00 01 00.
  return Cdb({0xFF, 0x03, op, 0x01, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
              static_cast<uint8_t>(address >> 16)});
}

// FF 11 / FF 12: byte 2 marks the upper part, the address in bytes 3-4
std::vector<uint8_t> RamCdb(uint8_t op, uint16_t address, uint8_t upper) {
  // The upper mark is the caller's and is not derived from the address, so a test can send a mark
  // that contradicts it. Address 0x1234 travels as 34 12.
  return Cdb({0xFF, op, upper, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8)});
}

// Builds expected replies out of pieces. A part written as a pair of iterators in braces becomes a
// vector of that range, so a slice of a pattern can be followed directly by its 0xFF filling.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Adds to the station fixture a build values file, named to the simulator through an environment
// variable. A test that needs one calls UseBuildValues before it opens a station, because the
// values are read at the opening.
class ControllerTest : public StationTest {
 protected:
  // The environment belongs to the whole process, so a variable left set would reach the tests
  // that run after this one.
  void TearDown() override { unsetenv("ZQL_BUILD_VALUES"); }

  // The build values the next opening reads.
  void UseBuildValues(std::string_view text) {
    // The file has one fixed name and setenv is told to overwrite, so a second call within a test
    // replaces the values of the first. setenv copies the string, so the path may go out of scope
    // here.
    auto path = folder_.path() / "build-values.ini";
    WriteFile(path, text);
    setenv("ZQL_BUILD_VALUES", path.c_str(), 1);
  }
};

// The sum the ROM test takes: every byte of the even pages below `pages`.
uint32_t RomSum(Disk& disk, uint32_t pages) {
  // 32 bits are enough: 128 even pages of 512 bytes at 0xFF add up to 0xFF0000.
  uint32_t sum = 0;
  // The page number travels in one byte, so `pages` may be at most 256; the last page then read is
  // 254.
  for (uint32_t p = 0; p < pages; p += 2) {
    auto r = Send(disk, Cdb({0xFF, 0x06, 0, static_cast<uint8_t>(p)}), kIn, 512);
    // A failed read is reported with its page but does not stop the loop, so the caller still gets
    // a sum, made of whatever bytes arrived.
    EXPECT_EQ(r.result.status, kStatusGood) << "page " << p;
    for (uint8_t b : r.data) sum += b;
  }
  return sum;
}

// The ROM image is made so that its even pages add up to the value listed for the chip code. The
// cases cover a single code, a range of codes, the smallest and largest sums that bytes can form,
// a value above that, and a ROM with a fault.
TEST_F(ControllerTest, RomPagesSumToTheBuildValues) {
  // The text mixes CRLF line ends, a trailing comment and ranges, so the parser is tested along
  // with the sums. 0xFF0000 is 128 pages x 512 bytes x 255, the most the even pages can reach;
  // 0xFFFFFFFF therefore ends at that same sum.
  UseBuildValues(
      "[RomSums]\r\n"
      "0x41=0x0052A1C3\r\n"
      "0x90-0x93=0x00A0284A ; one value for the four\r\n"
      "0xA0-0xA7=0x00584A6C\r\n"
      "0x60=0\r\n"
      "0x61=0xFF0000\r\n"
      "0x62=0xFFFFFFFF\r\n");
  auto station = Make("[station]\nseed = 1\n"
                      "[disk1]\nchip = 0x41\n" + kSmallFlash + "[disk2]\nchip = 0x92\n" + kSmallFlash +
                      "[disk3]\nchip = 0xA3\n" + kSmallFlash + "[disk4]\nchip = 0x60\n" + kSmallFlash +
                      "[disk5]\nchip = 0x61\n" + kSmallFlash + "[disk6]\nchip = 0x62\n" + kSmallFlash +
                      "[disk7]\nchip = 0x41\nrom_fault = 1\n" + kSmallFlash);
  struct Case {
    const char* what;
    size_t disk;
    uint32_t pages;
    int64_t want;
    // Zero means an exact match. The disk with rom_fault = 1 must be off by exactly 1, in
    // whichever direction the corrupted byte moved.
    int64_t miss;  // by how much the sum misses, either way
  } cases[] = {
      {"a chip code of its own", 0, 256, 0x0052A1C3, 0},
      {"a chip code of a range", 1, 256, 0x00A0284A, 0},
      {"from 0xA0 the pages below 128", 2, 128, 0x00584A6C, 0},
      {"nothing but zeros", 3, 256, 0, 0},
      {"nothing but 0xFF", 4, 256, 0xFF0000, 0},
      {"more than the bytes reach", 5, 256, 0xFF0000, 0},
      {"a corrupted byte", 6, 256, 0x0052A1C3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The sum is widened to a signed 64-bit value so that the difference below can go negative
    // before its absolute value is taken.
    int64_t sum = RomSum(station->disk(c.disk), c.pages);
    EXPECT_EQ(std::abs(sum - c.want), c.miss) << std::hex << sum;
  }

  // the image follows the chip code, not the station's seed
  auto page3 = Send(station->disk(0), Cdb({0xFF, 0x06, 0, 3}), kIn, 512).data;
  // The old station is destroyed before the new one is made. A plain assignment would run Make
  // first, and two stations would be open on the same folder for a while.
  station.reset();
  station = Make("[station]\nseed = 2\n[disk1]\nchip = 0x41\n" + kSmallFlash);
  // Page 3 is odd and so outside the sum; comparing it shows that the bytes no checksum covers
  // also stay the same under another seed.
  EXPECT_EQ(Send(station->disk(0), Cdb({0xFF, 0x06, 0, 3}), kIn, 512).data, page3);
  EXPECT_EQ(RomSum(station->disk(0), 256), 0x0052A1C3u);
}

// Each text has one fault: a code named by a range and again alone, a digit that is not
// hexadecimal, a range running backwards, and 0x100000000, which is one more than 32 bits hold.
// The opening must fail as a whole and not just skip the entry.
TEST_F(ControllerTest, RomSumsThatCannotBeReadStopTheOpening) {
  struct Case {
    const char* values;
    const char* want;
  } cases[] = {
      {"[RomSums]\n0x90-0x93=1\n0x91=2\n", "both name chip code 0x91"},
      {"[RomSums]\n0x9G=1\n", "[RomSums] 0x9G"},
      {"[RomSums]\n0x93-0x90=1\n", "[RomSums] 0x93-0x90"},
      {"[RomSums]\n0x91=0x100000000\n", "32-bit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    // Written again for each case, before the opening that is to read it.
    UseBuildValues(c.values);
    WriteFile(folder_.path() / "station.ini", "[disk1]\nchip = 0x91\n" + kSmallFlash);
    std::string error;
    // Station::Open is called directly because the test needs the failure and its error text; the
    // text must point to the entry at fault or to the limit it breaks.
    EXPECT_FALSE(Station::Open(folder_.path(), &error));
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
  }
}

// ram_stuck_bit is address:bit, with an optional third field for the level it is stuck at. Without
// that field the bit reads 0, as the first disk shows; with a 1 there it reads 1, as the second
// shows.
TEST_F(ControllerTest, RamWindowsAndTheStuckBit) {
  auto station = Make("[disk1]\nchip = 0x91\nram_stuck_bit = 0x1234:3\n" + kSmallFlash +
                      "[disk2]\nchip = 0x91\nram_stuck_bit = 0xE00:7:1\n" + kSmallFlash);
  Disk& disk = station->disk(0);
  // The addresses sit at the edges of the upper mark and of the RAM. The window at 0x0FFF needs no
  // mark although it runs on to 0x11FE, since the mark goes by the start address; 0xFE00 is the
  // last start whose 512 bytes still end at 0xFFFF. None of these windows contains the stuck bit
  // at 0x1234.
  struct RoundTrip {
    uint16_t address;
    uint8_t upper;
  } trips[] = {{0x0000, 0}, {0x0E00, 0}, {0x0FFF, 0}, {0x1000, 1}, {0x9000, 1}, {0xFE00, 1}};
  for (const RoundTrip& t : trips) {
    SCOPED_TRACE(t.address);
    auto bytes = Pattern(512, static_cast<uint8_t>(t.address >> 4));
    // Each window is read back before the next is written, because the ones at 0x0FFF and 0x1000
    // overlap and the later write would change the earlier bytes.
    ASSERT_EQ(Send(disk, RamCdb(0x12, t.address, t.upper), kOut, 512, bytes).result.status, kStatusGood);
    EXPECT_EQ(Send(disk, RamCdb(0x11, t.address, t.upper), kIn, 512).data, bytes);
  }

  // stuck at 0: written as 1, read as 0, seen from any window holding it
  ASSERT_EQ(Send(disk, RamCdb(0x12, 0x1200, 1), kOut, 512, Filled(512, 0xFF)).result.status, kStatusGood);
  auto want = Filled(512, 0xFF);
  // The stuck byte lies at 0x1234 - 0x1200 = 0x34 in this window, and 0xFF without bit 3 is 0xF7.
  want[0x34] = 0xF7;
  EXPECT_EQ(Send(disk, RamCdb(0x11, 0x1200, 1), kIn, 512).data, want);
  // A window starting right at the stuck address shows the same byte at offset 0, so the fault
  // belongs to the RAM address and not to a place in the transfer.
  EXPECT_EQ(Send(disk, RamCdb(0x11, 0x1234, 1), kIn, 512).data[0], 0xF7);
  // stuck at 1
  Disk& other = station->disk(1);
  ASSERT_EQ(Send(other, RamCdb(0x12, 0x0E00, 0), kOut, 512, Filled(512, 0)).result.status, kStatusGood);
  want = Filled(512, 0);
  // Bit 7 reads 1 in a byte written as 0, which gives 0x80 at the first byte of the window.
  want[0] = 0x80;
  EXPECT_EQ(Send(other, RamCdb(0x11, 0x0E00, 0), kIn, 512).data, want);

  // The mark must agree with the address in both directions: set from 0x1000 on, clear below. A
  // window from 0xFE01 would need one byte past 0xFFFF, and a write must bring the full 512 bytes.
  struct Refusal {
    const char* what;
    std::vector<uint8_t> cdb;
    DataDirection direction;
    size_t length;
    Sense want;
  } refusals[] = {
      {"upper mark on a low address", RamCdb(0x11, 0x0FFF, 1), kIn, 512, sense::kInvalidField},
      {"no upper mark on 0x1000", RamCdb(0x12, 0x1000, 0), kOut, 512, sense::kInvalidField},
      {"window past the end", RamCdb(0x11, 0xFE01, 1), kIn, 512, sense::kOutOfRange},
      {"write of half a window", RamCdb(0x12, 0x2000, 1), kOut, 256, sense::kInvalidField},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Send(disk, c.cdb, c.direction, c.length, Filled(c.length, 0x5A)).result.sense, c.want);
  }
  // The refused write was aimed at 0x2000, which no earlier write in this test touched, so the
  // window must still read as zeros and hold no 0x5A.
  EXPECT_EQ(Send(disk, RamCdb(0x11, 0x2000, 1), kIn, 512).data, Filled(512, 0)) << "a refused write stores nothing";
}

TEST_F(ControllerTest, ExtendedIdentification) {
  // The slash separates the ids of CE 0 and CE 1. The two parts differ from their first byte on,
  // so a row that shows the wrong CE stands out.
  const std::string twoCes = "ces = 2\nflash_id = 98 DA 90 15 76 / EC DA 10 95 44\nblocks = 16\npages = 4\n"
                             "page_size = 2048\n";
  auto station = Make("[disk1]\nchip = 0x91\n" + twoCes +
                      "[disk2]\nchip = 0x91\next_id = 00 98 DC 90 15 76 02 08 / 00 98 DC 90 15 76 FF 00\n" + twoCes +
                      "[disk3]\nchip = 0x91\next_id = 00 98 DC 90 15 76 03 08\n" + twoCes +
                      "[disk4]\nchip = 0x91\nce_alias = 1:0\n" + twoCes);
  // A row takes 8 bytes: a zero, the five id bytes, then two more. Where station.ini gives no
  // ext_id, the row is made from the flash id and ends in FF 00.
  const std::vector<uint8_t> toshiba = {0x00, 0x98, 0xDA, 0x90, 0x15, 0x76, 0xFF, 0x00};
  const std::vector<uint8_t> samsung = {0x00, 0xEC, 0xDA, 0x10, 0x95, 0x44, 0xFF, 0x00};
  const std::vector<uint8_t> abl = {0x00, 0x98, 0xDC, 0x90, 0x15, 0x76, 0x02, 0x08};
  const std::vector<uint8_t> plain = {0x00, 0x98, 0xDC, 0x90, 0x15, 0x76, 0xFF, 0x00};
  const std::vector<uint8_t> code3 = {0x00, 0x98, 0xDC, 0x90, 0x15, 0x76, 0x03, 0x08};
  // The two rows fill the first 16 bytes of the reply. A single ext_id row serves both CEs, and
  // with ce_alias = 1:0 the second row repeats CE 0's id although the configuration lists another
  // for CE 1.
  struct Case {
    const char* what;
    size_t disk;
    std::vector<uint8_t> rows;  // the rest 0xFF
  } cases[] = {
      {"made from the flash ids", 0, Join({toshiba, samsung})},
      {"one row per CE from station.ini", 1, Join({abl, plain})},
      {"one row for every CE", 2, Join({code3, code3})},
      {"a CE that answers as another shows its row", 3, Join({toshiba, toshiba})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto want = c.rows;
    // Places for CEs the disk does not have read as 0xFF up to the full 512 bytes.
    want.resize(512, 0xFF);
    EXPECT_EQ(Send(station->disk(c.disk), Cdb({0xFF, 0x03, 0x7A}), kIn, 512).data, want);
  }
}

// Both disks have the same configuration except for the alias. Whatever is written or erased
// through one CE must show through the other on the aliased disk and must not on the plain one, so
// each check compares its outcome with `shared`.
TEST_F(ControllerTest, AliasedCesReachTheSameFlash) {
  const std::string twoCes = "ces = 2\nflash_id = 98 DA 90 15 76 / EC DA 10 95 44\nblocks = 16\npages = 4\n"
                             "page_size = 2048\n";
  auto station = Make("[disk1]\nchip = 0x91\n" + twoCes + "[disk2]\nchip = 0x91\nce_alias = 1:0\n" + twoCes);
  // Flash addresses run through CE 0's blocks first: 16 blocks of 16 sectors put CE 1 at sector
  // 256.
  const uint32_t ce1 = kGeometry.blocks * kGeometry.SectorsPerBlock();  // block 0 of CE 1
  auto data = Pattern(2560, 9);
  // Four sectors carry 64 spare bytes, 16 each. The transfer has a 512-byte spare area, so its
  // last 448 bytes are not stored and come back as 0xFF.
  auto readBack = Join({{data.begin(), data.begin() + 2048 + 64}, Filled(512 - 64, 0xFF)});
  struct Case {
    const char* what;
    size_t disk;
    bool shared;
  } cases[] = {{"distinct CEs", 0, false}, {"CE 1 answers as CE 0", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Disk& disk = station->disk(c.disk);
    ASSERT_EQ(Send(disk, FlashCdb(0x09, 0, 4, ce1), kOut, 2560, data).result.status, kStatusGood);
    // CE 0 was never written directly, so it can return the pattern only if the write to CE 1
    // landed in the same flash.
    auto onCe0 = Send(disk, FlashCdb(0x0A, 1, 4, 0), kIn, 2560).data;
    EXPECT_EQ(onCe0 == readBack, c.shared);
    // An aliased CE gets no backing file of its own.
    EXPECT_EQ(std::filesystem::exists(disk.folder() / "ce1.nand"), !c.shared);
    // the identification block shows the same part on both enables
    auto ids = Send(disk, Cdb({0xFF, 0x03, 0x68}), kIn, 512).data;
    EXPECT_EQ(ids[7] == 0x98, c.shared);
    // an erase through CE 0 clears what CE 1 wrote only when they are one flash
    ASSERT_EQ(Send(disk, FlashCdb(0x03, 0x66, 1, 0), kNone).result.status, kStatusGood);
    auto onCe1 = Send(disk, FlashCdb(0x0A, 1, 4, ce1), kIn, 2560).data;
    // On distinct CEs the data must survive this erase, so this read also shows that the write
    // reached CE 1 in the first place.
    EXPECT_EQ(onCe1 == Filled(2560, 0xFF), c.shared);
  }
}

// Writes with one command and reads with another, or straight from the NAND file, so that a
// mistake shared by a write and its matching read cannot hide. The first disk flips up to 2 bits
// per read, which a corrected read must conceal; the last flips more than its ECC of 0 bits can
// correct.
TEST_F(ControllerTest, PageCommandsMoveDataAndSpare) {
  auto station = Make("[disk1]\nchip = 0x91\nbit_flips = 2\n" + kSmallFlash +
                      "[disk2]\nchip = 0xA3\nflash_id = 98 D7 94 32\nblocks = 8\npages = 4\npage_size = 4096\n"
                      "[disk3]\nchip = 0x20\nflash_id = 98 75\nblocks = 8\n"
                      "[disk4]\nchip = 0x91\nbit_flips = 6\necc_bits = 0\n" + kSmallFlash);
  Disk& disk = station->disk(0);

  // half a page: one sector, then a 512-byte spare area of which the first 16 bytes are its spare
  auto half = Pattern(1024, 1);
  ASSERT_EQ(Send(disk, PageCdb(0x80, 5), kOut, 1024, half).result.status, kStatusGood);  // page 1, sector 1
  auto page1 = ReadNandPage(disk.NandFile(0), kGeometry, 1);
  ASSERT_TRUE(page1);
  // Expected raw page: data, then spare, with everything but sector 1 left erased. That sector's
  // data starts at 512 and its spare at 2048 + 16, the second of four 16-byte portions.
  auto wantPage = Filled(kGeometry.PageStride(), 0xFF);
  std::copy_n(half.begin(), 512, wantPage.begin() + 512);
  std::copy_n(half.begin() + 512, 16, wantPage.begin() + 2048 + 16);
  EXPECT_EQ(*page1, wantPage);
  // The reply is as long as the write, 1024 bytes, but only 512 + 16 of them were stored; the
  // other 496 read as 0xFF.
  auto wantHalf = Join({{half.begin(), half.begin() + 528}, Filled(496, 0xFF)});
  auto corrected = Send(disk, PageCdb(0x61, 5), kIn, 1024);
  EXPECT_EQ(corrected.result.status, kStatusGood);
  EXPECT_EQ(corrected.data, wantHalf);
  auto raw = Send(disk, PageCdb(0x74, 5), kIn, 1024);
  EXPECT_EQ(raw.result.status, kStatusGood);
  int flipped = 0;
  for (size_t i = 0; i < raw.data.size(); ++i) {
    // The differing bits are counted over the whole reply, filling included. The check is an upper
    // limit, so a read that happens to flip fewer bits also passes.
    flipped += std::popcount(static_cast<uint8_t>(raw.data[i] ^ wantHalf[i]));
  }
  EXPECT_LE(flipped, 2) << "a raw read shows at most bit_flips flips in the sector and its spare";
  // the other half-page write code writes alike
  ASSERT_EQ(Send(disk, PageCdb(0x81, 6), kOut, 1024, half).result.status, kStatusGood);
  EXPECT_EQ(Send(disk, PageCdb(0x61, 6), kIn, 1024).data, wantHalf);

  // a whole page: four sectors and a spare area whose first 64 bytes are their spare
  for (uint8_t op : {0x62, 0x63}) {
    SCOPED_TRACE(op);
    uint32_t address = op == 0x62 ? 16 : 32;  // page 0 of blocks 1 and 2
    auto page = Pattern(2560, op);
    // Each code programs a block that is still erased, so neither write depends on what the other
    // left behind.
    ASSERT_EQ(Send(disk, PageCdb(op, address), kOut, 2560, page).result.status, kStatusGood);
    auto want = Join({{page.begin(), page.begin() + 2048 + 64}, Filled(512 - 64, 0xFF)});
    EXPECT_EQ(Send(disk, FlashCdb(0x0A, 1, 4, address), kIn, 2560).data, want);
  }

  // eight sectors of a 4 KB page: 4,096 data bytes, then a 512-byte area with their 128 spare bytes
  Disk& big = station->disk(1);
  // FF 09 with 8 sectors moves two slots of 4 sectors, each its data and a 512-byte spare area
  auto eight = Pattern(5120, 7);
  // Sector 8 is page 1 here, as a 4096-byte page holds 8 sectors. The 5120 bytes are two runs of
  // 2048 data bytes and a 512-byte spare area.
  ASSERT_EQ(Send(big, FlashCdb(0x09, 0, 8, 8), kOut, 5120, eight).result.status, kStatusGood);
  auto read8 = Send(big, FlashCdb(0x23, 1, 8, 8), kIn, 4608);
  EXPECT_EQ(read8.result.status, kStatusGood);
  // The write interleaves data and spare, while this read returns both data parts first and then
  // both spare parts. The second slot's data thus comes from offset 2560 and its spare from 4608;
  // 4096 + 128 + 384 filling bytes make the 4608 of the reply.
  EXPECT_EQ(read8.data, Join({{eight.begin(), eight.begin() + 2048},
                              {eight.begin() + 2560, eight.begin() + 4608},
                              {eight.begin() + 2048, eight.begin() + 2048 + 64},
                              {eight.begin() + 4608, eight.begin() + 4608 + 64},
                              Filled(512 - 128, 0xFF)}));

  // the older 528-byte page read: one sector and its spare
  Disk& older = station->disk(2);
  ASSERT_EQ(Send(older, PageCdb(0x80, 3), kOut, 1024, half).result.status, kStatusGood);
  auto page528 = Send(older, Cdb({0xE8, 0x01, 0x03, 0x00, 0x00, 0x01}), kIn, 528);
  EXPECT_EQ(page528.result.status, kStatusGood);
  // The reply is exactly one sector with its 16 spare bytes, without the filling that the
  // 1024-byte reads add.
  EXPECT_EQ(page528.data, std::vector<uint8_t>(half.begin(), half.begin() + 528));

  // With ecc_bits = 0 any flip is beyond correction, so the corrected read fails while the raw
  // read of the same page still succeeds.
  Disk& worn = station->disk(3);
  ASSERT_EQ(Send(worn, PageCdb(0x80, 0), kOut, 1024, half).result.status, kStatusGood);
  // The flash has 256 sectors, so address 256 is the first one outside, and a four-sector write at
  // 254 runs over the end by two. The 512-byte write to sector 7 is the third program of page 1,
  // still within the four the part allows.
  const SenseCase cases[] = {
      {"beyond the ECC", &worn, PageCdb(0x61, 0), kIn, 1024, sense::kUnrecoveredRead},
      {"raw beyond the ECC", &worn, PageCdb(0x74, 0), kIn, 1024, sense::kNone},
      {"half page past the end", &disk, PageCdb(0x61, 16 * 16), kIn, 1024, sense::kOutOfRange},
      {"page write past the end", &disk, PageCdb(0x62, 16 * 16 - 2), kOut, 2560, sense::kOutOfRange},
      {"half page write of 512 bytes leaves the spare", &disk, PageCdb(0x80, 7), kOut, 512, sense::kNone},
      {"half page write of less than a sector", &disk, PageCdb(0x80, 8), kOut, 500, sense::kInvalidField},
      {"eight sectors named otherwise", &big, FlashCdb(0x23, 1, 4, 0), kIn, 4608, sense::kInvalidField},
      {"528-byte page past the end", &older, Cdb({0xE8, 0x01, 0x00, 0x00, 0x01, 0x01}), kIn, 528,
       sense::kOutOfRange},
  };
  ExpectSenses(cases, 3);
}

// The list holds one byte per block: 0x55 in use, 0xF0 factory-bad, 0xF1 gone bad, 0 for the rest.
// Blocks count through CE 0 and then CE 1, so block 0 of CE 1 is 16. The mode byte chooses which
// pages decide whether a block is in use.
TEST_F(ControllerTest, BlockStatusListFromTheControllersScan) {
  auto station = Make("[disk1]\nchip = 0x91\nces = 2\nbad_blocks = 0:3, 1:0\nerase_fail = 0:5\n"
                      "program_fail = 1:7\n" + kSmallFlash +
                      "[disk2]\nchip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 300\npages = 4\npage_size = 2048\n"
                      "bad_blocks = 0:265\n");
  Disk& disk = station->disk(0);
  // Four sectors make a page, so sector(4, 3) is 4 x 16 + 3 x 4 = 76.
  auto sector = [](uint32_t block, uint32_t page) { return block * kGeometry.SectorsPerBlock() + page * 4; };
  // Each block has one written page, in a place that tells the modes apart: the first page, the
  // last, and the second. Mode 1 must miss block 4, and mode 0 must find block 4 alone.
  for (uint32_t at : {sector(2, 0), sector(4, 3), sector(6, 1)}) {
    ASSERT_EQ(Send(disk, FlashCdb(0x09, 0, 4, at), kOut, 2560, Pattern(2560, 1)).result.status, kStatusGood);
  }
  // bad blocks whatever the mode: 0:3 and 1:0 (global 16) factory-bad, 0:5 and 1:7 (global 23) gone bad
  // one byte per block asked for, zeros after them
  auto list = [](std::initializer_list<std::pair<size_t, uint8_t>> marks) {
    std::vector<uint8_t> l(512, 0);
    for (auto [block, value] : marks) l[block] = value;
    return l;
  };
  const std::pair<size_t, uint8_t> kBad[] = {{3, 0xF0}, {5, 0xF1}, {16, 0xF0}, {23, 0xF1}};
  auto withBad = [&](std::initializer_list<std::pair<size_t, uint8_t>> used) {
    auto l = list(used);
    // The bad marks are laid over the used ones, as a bad block is reported as bad whatever its
    // pages hold.
    for (auto [block, value] : kBad) l[block] = value;
    return l;
  };
  auto allUsed = list({});
  // Without a page check each of the 32 blocks counts as used unless it is bad; the bytes after
  // them stay zero.
  for (size_t b = 0; b < 32; ++b) allUsed[b] = 0x55;
  for (auto [block, value] : kBad) allUsed[block] = value;

  // the controller learns that a block went bad only by failing on it
  auto unlearned = Send(disk, Cdb({0xFF, 0x03, 0x7C, 0, 0, 32, 2}), kIn, 512).data;
  // Blocks 5 and 23 still look empty here although the configuration makes them fail, so this
  // request has to come before the two commands below.
  EXPECT_EQ(unlearned, list({{2, 0x55}, {3, 0xF0}, {4, 0x55}, {6, 0x55}, {16, 0xF0}}));
  // The erase failure teaches the controller about block 5 and the program failure about block 23.
  // The lists requested afterwards expect 0xF1 for both.
  ASSERT_EQ(Send(disk, FlashCdb(0x03, 0x66, 0, sector(5, 0)), kNone).result.sense, sense::kEraseFailure);
  ASSERT_EQ(Send(disk, FlashCdb(0x09, 0, 4, sector(23, 0)), kOut, 2560, Pattern(2560, 1)).result.sense,
            sense::kWriteFault);

  struct Case {
    const char* what;
    uint8_t mode;
    std::vector<uint8_t> want;
  } cases[] = {
      {"first two pages and the last", 2, withBad({{2, 0x55}, {4, 0x55}, {6, 0x55}})},
      {"first two pages", 1, withBad({{2, 0x55}, {6, 0x55}})},
      {"last page", 0, withBad({{4, 0x55}})},
      {"no page check", 0xFF, allUsed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Send(disk, Cdb({0xFF, 0x03, 0x7C, 0, 0, 32, c.mode}), kIn, 512);
    EXPECT_EQ(r.result.status, kStatusGood);
    EXPECT_EQ(r.data, c.want);
  }
  // a list that starts inside: block 2 on
  auto from2 = Send(disk, Cdb({0xFF, 0x03, 0x7C, 2, 0, 4, 2}), kIn, 512).data;
  // Entries are counted from the start block: blocks 2, 3, 4 and 5 land in bytes 0 to 3.
  EXPECT_EQ(from2, list({{0, 0x55}, {1, 0xF0}, {2, 0x55}, {3, 0xF1}}));

  // a count of 0 asks for 256 blocks; the start is 16 bits, low byte first
  Disk& large = station->disk(1);
  auto full = Send(large, Cdb({0xFF, 0x03, 0x7C, 10, 0, 0, 2}), kIn, 512);
  EXPECT_EQ(full.result.status, kStatusGood);
  auto want = Filled(512, 0);
  // Starting at 10, 256 blocks end with block 265, so its mark falls in byte 255. This disk has
  // not been written, so the other entries are 0.
  want[255] = 0xF0;  // block 265
  EXPECT_EQ(full.data, want);
  EXPECT_EQ(Send(large, Cdb({0xFF, 0x03, 0x7C, 0x09, 0x01, 2, 2}), kIn, 512).data[0], 0xF0) << "block 0x109";
  // 45 + 256 = 301 goes one block past the 300 of this flash, and the whole request is refused
  // instead of shortened.
  EXPECT_EQ(Send(large, Cdb({0xFF, 0x03, 0x7C, 45, 0, 0, 2}), kIn, 512).result.sense, sense::kOutOfRange);
}

// The card information is 2048 bytes, read and written as a whole. It must be found again by a new
// opening, so it cannot live in the running disk object alone.
TEST_F(ControllerTest, CardInformationIsKeptAcrossOpenings) {
  auto station = Make("[disk1]\nchip = 0x91\n" + kSmallFlash);
  auto fresh = Send(station->disk(0), Cdb({0xFF, 0x1B}), kIn, 2048);
  EXPECT_EQ(fresh.result.status, kStatusGood);
  EXPECT_EQ(fresh.data, Filled(2048, 0xFF)) << "a fresh disk has no card information";

  auto cis = Pattern(2048, 5);
  std::copy_n("USBC", 4, cis.begin());
  ASSERT_EQ(Send(station->disk(0), Cdb({0xFF, 0x1C}), kOut, 2048, cis).result.status, kStatusGood);
  EXPECT_EQ(Send(station->disk(0), Cdb({0xFF, 0x1B}), kIn, 2048).data, cis);
  // This refused write of zeros comes before the reopening, so the last comparison also shows that
  // it changed nothing in the kept copy.
  EXPECT_EQ(Send(station->disk(0), Cdb({0xFF, 0x1C}), kOut, 1024, Filled(1024, 0)).result.sense,
            sense::kInvalidField);

  // The first station is gone before the second opens, so the data can reach it only through what
  // was kept in the folder.
  station.reset();
  station = Reopen();
  EXPECT_EQ(Send(station->disk(0), Cdb({0xFF, 0x1B}), kIn, 2048).data, cis);
}

// These commands have no visible effect on the flash, so the test sends them all and then compares
// the controller's recorded state in one go. Chip 0x92 is used with a key because it refuses the
// encryption command without one.
TEST_F(ControllerTest, CommandsThatOnlySetSomethingAreRecorded) {
  auto station = Make("[disk1]\nchip = 0x92\n" + kSmallFlash);
  Disk& disk = station->disk(0);
  // The status byte is read before anything sets it, so the 0x45 found after the steps must come
  // from FF 14.
  EXPECT_EQ(Send(disk, Cdb({0xFF, 0x13}), kIn, 1).data[0], 0x00);
  // Each payload has its own salt, so one stored in another's field would not compare equal.
  auto tip = Pattern(512, 1), block = Pattern(512, 2), key = Pattern(32, 3), packet = Pattern(512, 4);
  // An empty `out` means a command without a data phase, since its size is also the transfer
  // length.
  struct Step {
    std::vector<uint8_t> cdb;
    DataDirection direction;
    std::vector<uint8_t> out;
  } steps[] = {
      {Cdb({0xFF, 0x08, 0x03, 0x01}), kNone, {}},
      {Cdb({0xFF, 0x0C, 0x56, 0x34, 0x12, 0x00}), kNone, {}},
      {Cdb({0xFF, 0x0E, 0x02, 0x00, 0x00, 0x01}), kNone, {}},
      {Cdb({0xFF, 0x14, 0x45}), kNone, {}},
      {Cdb({0xFF, 0x1F, 0x03}), kNone, {}},
      {Cdb({0xFF, 0x03, 0x7B, 0x01}), kNone, {}},
      {Cdb({0xFF, 0xAF, 0xF3}), kNone, {}},
      {Cdb({0xFF, 0x1A, 0, 0, 0, 0, 0, 0, 0x01}), kOut, tip},
      {Cdb({0xFF, 0x31, 0xFF, 0x34, 0x12}), kOut, block},
      {Cdb({0xFF, 0x33, 0x01, 0x01, 0x02}), kOut, key},
      {Cdb({0xFF, 0xA0}), kOut, packet},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << std::hex << int(s.cdb[1]));
    EXPECT_EQ(Send(disk, s.cdb, s.direction, s.out.size(), s.out).result.status, kStatusGood);
  }
  EXPECT_EQ(Send(disk, Cdb({0xFF, 0x13}), kIn, 1).data[0], 0x45);

  // Starts from a default state and fills in what the steps should leave. Numbers travel low byte
  // first: 56 34 12 00 gives 0x123456, 02 00 00 01 gives 0x01000002, and 34 12 gives 0x1234.
  ControllerState want;
  want.lamp = {0x03, 0x01};
  want.totalSectors = 0x123456;
  want.lunMode = 0x01000002;
  want.deviceStatus = 0x45;
  want.accessMode = 0x03;
  want.extendedBlocks = true;
  want.uartTimer = 0xF3;
  want.passwordTip = tip;
  want.passwordValue = 0x1234;
  want.passwordBlock = block;
  want.lunEncryption[1] = {0x01, 0x02, key};
  want.securePacket = packet;
  EXPECT_TRUE(disk.State() == want);
}

// The sections are deliberately out of order in the text. The slots must come out as the disk, the
// testers by number, then the sensor kit, with drive letters following from D.
TEST_F(ControllerTest, TesterAndSensorKitUnits) {
  auto station = Make("[sensor1]\nsensor_id = 0x04\n"
                      "[disk1]\nchip = 0x91\n" + kSmallFlash +
                      "[tester2]\ntester_id = 0xD0\n"
                      "[tester1]\ntester_id = 0xC0\n");
  // Must hold before the loop, which indexes slots up to 3.
  ASSERT_EQ(station->DiskCount(), 4u);
  struct Case {
    size_t slot;
    std::string folder;
    char letter;
    uint8_t chip;
    std::string tag;
    std::vector<uint8_t> testerInfo;  // empty: FF 81 is not known
    std::vector<uint8_t> sensorKit;   // empty: FF 03 E1 is not known
  } cases[] = {
      {0, "disk1", 'D', 0x91, "VKDSK", {}, {}},
      {1, "tester1", 'E', 0x10, "TESTK", {0, 0, 0xC0, 0}, {}},
      {2, "tester2", 'F', 0x10, "TESTK", {0, 0, 0xD0, 0}, {}},
      {3, "sensor1", 'G', 0x11, "TESTK", {}, {0x04}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Disk& unit = station->disk(c.slot);
    EXPECT_EQ(unit.folder().filename().string(), c.folder);
    EXPECT_EQ(station->DriveLetter(c.slot), c.letter);
    EXPECT_EQ(Send(unit, Cdb({0xFF, 0x02}), kIn, 16).data[0], c.chip);
    auto inquiry = Send(unit, Cdb({0x12, 0, 0, 0, 56}), kIn, 56).data;
    // The tag is the five characters right after the 36 bytes of standard inquiry data, which is
    // why 56 bytes are requested.
    EXPECT_EQ(std::string(inquiry.begin() + 36, inquiry.begin() + 41), c.tag);
    auto tester = Send(unit, Cdb({0xFF, 0x81}), kIn, 4);
    // An empty expectation is itself a check: a unit of another kind must reject the command as
    // unknown, not answer with zeros.
    if (c.testerInfo.empty()) {
      EXPECT_EQ(tester.result.sense, sense::kInvalidOpcode);
    } else {
      EXPECT_EQ(tester.data, c.testerInfo);
    }
    auto kit = Send(unit, Cdb({0xFF, 0x03, 0xE1}), kIn, 1);
    if (c.sensorKit.empty()) {
      EXPECT_EQ(kit.result.sense, sense::kInvalidOpcode);
    } else {
      EXPECT_EQ(kit.data, c.sensorKit);
    }
  }
}

// One table of commands whose acceptance depends on the chip code. A command foreign to a
// generation ends with the invalid-opcode sense, while a known one with wrong fields or length
// ends with invalid-field, so the rows tell the two apart.
TEST_F(ControllerTest, GenerationsDifferInTheirCommands) {
  auto station = Make("[disk1]\nchip = 0x20\nces = 2\n" + kSmallFlash + "[disk2]\nchip = 0x25\n" + kSmallFlash +
                      "[disk3]\nchip = 0x91\n" + kSmallFlash + "[disk4]\nchip = 0x92\n" + kSmallFlash +
                      "[disk5]\nchip = 0xA3\n" + kSmallFlash + "[disk6]\nchip = 0x41\n" + kSmallFlash);
  // The same command block under either tip code, so that only the opcode can decide between
  // acceptance and refusal.
  auto tipCdb = [](uint8_t op) { return Cdb({0xFF, op, 0, 0, 0, 0, 0, 0, 0x01}); };
  auto enumeration = [](uint8_t mark) {
    auto cdb = Cdb({0xFD, 0x3F, 0xFF});
    // The mark sits in byte 11 although only three bytes are given to Cdb, so this relies on Cdb
    // padding the block to at least 12 bytes.
    cdb[11] = mark;
    return cdb;
  };
  // The first row's reply of 2 follows from ces = 2 on that disk. The ROM rows probe both sides of
  // the limit: chip 0xA3 has pages 0 to 127, whereas 0x41 still answers for page 255.
  struct Case {
    const char* what;
    size_t disk;
    std::vector<uint8_t> cdb;
    DataDirection direction;
    size_t length;
    Sense want;
    std::vector<uint8_t> reply;  // checked when not empty
  } cases[] = {
      {"older: bank count", 0, Cdb({0xC2}), kIn, 1, sense::kNone, {0x02}},
      {"older: no CIS page found", 0, Cdb({0xC3}), kIn, 4, sense::kNone, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"older: C4", 0, Cdb({0xC4}), kNone, 0, sense::kNone, {}},
      {"older: password tip", 0, tipCdb(0x1A), kOut, 512, sense::kNone, {}},
      {"older: no other tip", 0, tipCdb(0x25), kOut, 512, sense::kInvalidOpcode, {}},
      {"0x25: its own tip", 1, tipCdb(0x25), kOut, 512, sense::kNone, {}},
      {"0x25: not the usual one", 1, tipCdb(0x1A), kOut, 512, sense::kInvalidOpcode, {}},
      {"current: no bank count", 2, Cdb({0xC2}), kIn, 1, sense::kInvalidOpcode, {}},
      {"current: no 528-byte pages", 2, Cdb({0xE8, 0x01, 0, 0, 0, 0x01}), kIn, 528, sense::kInvalidOpcode, {}},
      {"0x91: encryption without a key", 2, Cdb({0xFF, 0x33, 0x01, 0x00, 0x02}), kNone, 0, sense::kNone, {}},
      {"0x92: encryption needs the key", 3, Cdb({0xFF, 0x33, 0x01, 0x00, 0x02}), kNone, 0, sense::kInvalidField, {}},
      {"0x92: with the key", 3, Cdb({0xFF, 0x33, 0x01, 0x00, 0x02}), kOut, 32, sense::kNone, {}},
      {"0xA3: no encryption", 4, Cdb({0xFF, 0x33, 0x01, 0x00, 0x02}), kNone, 0, sense::kInvalidOpcode, {}},
      {"0xA3: last ROM page", 4, Cdb({0xFF, 0x06, 0, 127}), kIn, 512, sense::kNone, {}},
      {"0xA3: past the ROM", 4, Cdb({0xFF, 0x06, 0, 128}), kIn, 512, sense::kOutOfRange, {}},
      {"0x41: last ROM page", 5, Cdb({0xFF, 0x06, 0, 255}), kIn, 512, sense::kNone, {}},
      {"enumeration command", 2, enumeration(0x16), kNone, 0, sense::kNone, {}},
      {"enumeration command otherwise", 2, enumeration(0x00), kNone, 0, sense::kInvalidField, {}},
      {"page pairs are not there yet", 4, PageCdb(0xD0, 0), kIn, 4608, sense::kInvalidOpcode, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Send(station->disk(c.disk), c.cdb, c.direction, c.length, Pattern(c.length, 8));
    EXPECT_EQ(r.result.sense, c.want);
    // Rows without a reply check the sense alone, so a command's returned bytes are not verified
    // there.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.data, c.reply);
    }
  }
}

// The rules of the parts: a single-level page takes four partial programs between erases, a
// multi-level one a single program, in ascending page order. A program that breaks one fails
// (strict) or goes through (trace); either way the trace tells.
TEST_F(ControllerTest, ProgramsKeepTheNandRulesOfThePart) {
  const std::string kSlc = "flash_id = 98 DA 90 15 76\nblocks = 16\npages = 4\npage_size = 2048\n";
  const std::string kMlc = "flash_id = 98 DA 94 25\nblocks = 16\npages = 4\npage_size = 2048\n";
  // half-page writes: one sector of the page at sector address a each
  struct Case {
    const char* what;
    std::string disk;
    // Four sectors make a page: 0 to 3 are page 0, 4 is page 1, 8 is page 2 and 12 is page 3. So
    // {0, 4, 12} ascends with a gap, which is allowed, and {8, 4} goes back from page 2 to page 1.
    std::vector<uint32_t> sectors;  // written in this order
    // Only the final write is judged; the senses of the earlier ones are overwritten. Each
    // sequence is therefore built so that the rule is broken, if at all, by its last write.
    Sense last;                     // what the last write answers
    bool noted;
  } cases[] = {
      {"four partial programs of a single-level page", kSlc, {0, 1, 2, 3}, sense::kNone, false},
      {"a fifth", kSlc, {0, 1, 2, 3, 1}, sense::kWriteFault, true},
      {"a fifth, traced only", "nand_rules = trace\n" + kSlc, {0, 1, 2, 3, 1}, sense::kNone, true},
      {"multi-level pages in ascending order", kMlc, {0, 4, 12}, sense::kNone, false},
      {"a multi-level page programmed twice", kMlc, {0, 1}, sense::kWriteFault, true},
      {"a multi-level page below a programmed one", kMlc, {8, 4}, sense::kWriteFault, true},
      {"below, traced only", "nand_rules = trace\n" + kMlc, {8, 4}, sense::kNone, true},
      {"after an erase the block starts afresh", kMlc, {8, 64, 4}, sense::kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the flash of the previous case; its programmed pages would otherwise count against
    // the rules in this one.
    std::filesystem::remove_all(folder_.path() / "disk1");
    auto station = Make("[disk1]\nchip = 0x91\n" + c.disk);
    Disk& disk = station->disk(0);
    // Drops what the opening may have traced, so that a note found below comes from the commands
    // of this case.
    station->ClearTrace();
    Sense last;
    for (uint32_t sector : c.sectors) {
      // 64 stands for an erase of block 0
      if (sector == 64) {
        ASSERT_EQ(Send(disk, FlashCdb(0x03, 0x66, 0, 0), kNone).result.sense, sense::kNone);
        continue;
      }
      last = Send(disk, PageCdb(0x80, sector), kOut, 1024, Pattern(1024, static_cast<uint8_t>(sector))).result.sense;
    }
    EXPECT_EQ(last, c.last);
    bool noted = false;
    // A note on any command counts, so in the cases that expect none, the earlier writes are
    // covered too.
    for (const auto& e : station->TraceEntries()) noted = noted || e.note.find("NAND rule") != std::string::npos;
    EXPECT_EQ(noted, c.noted);
  }
}

// A factory-bad block refuses its erase, or the erase wipes it and its mark.
TEST_F(ControllerTest, FactoryBadEraseRefusesOrWipes) {
  for (const char* mode : {"refuses", "wipes"}) {
    SCOPED_TRACE(mode);
    // Both modes need a flash on which block 2 still has its factory mark, and the wiping mode
    // destroys it.
    std::filesystem::remove_all(folder_.path() / "disk1");
    auto station = Make(std::string("[disk1]\nchip = 0x91\nbad_blocks = 0:2\nfactory_bad_erase = ") + mode + "\n" +
                        kSmallFlash);
    Disk& disk = station->disk(0);
    const bool wipes = std::string(mode) == "wipes";
    // Asks for blocks 0 to 3 and picks byte 2, the entry of the bad block. It sends the command
    // anew at each call, so it shows the state before and after the erase.
    auto status = [&] { return Send(disk, Cdb({0xFF, 0x03, 0x7C, 0, 0, 4, 2}), kIn, 512).data[2]; };
    EXPECT_EQ(status(), 0xF0);
    EXPECT_EQ(Send(disk, FlashCdb(0x03, 0x66, 0, 2 * kGeometry.SectorsPerBlock()), kNone).result.sense,
              wipes ? sense::kNone : sense::kEraseFailure);
    // After a wipe the block reads as neither bad nor in use, which is 0. After a refusal it must
    // still be 0xF0, not the 0xF1 of a block that went bad in use.
    EXPECT_EQ(status(), wipes ? 0x00 : 0xF0);
  }
}

}  // namespace
}  // namespace zql::flashsim
