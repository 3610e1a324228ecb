// The page-pair commands of a disk whose two flashes share a byte-interleaved bus: the same page
// of two blocks moves at once, even bytes from (and to) the first, odd bytes the second.
#include <gtest/gtest.h>

#include "flashsim/disk.h"
#include "flashsim/nand_reader.h"
#include "command_fixture.h"

namespace zql::flashsim {
namespace {

// Checks the pair commands from two sides: the status, sense and data the host gets back, and the
// bytes that landed in each CE's flash file. Each test makes its own station from this text,
// builds commands with PairCdb and Address, and compares the results with the pattern it sent.
// Reading the flash files apart from the disk matters, because a split and a join that were wrong
// in the same way would cancel out in a plain write and read back.
const std::string kPairedDisk =
    "[disk1]\nchip = 0x91\nces = 2\nbus = interleaved\nflash_id = 98 DA 90 15 76\nblocks = 16\npages = 4\n"
    "page_size = 2048\nprogram_fail = 1:3\nerase_fail = 0:4\n";
// Nine sectors of 512 bytes, the whole sectors needed to hold the 4224 bytes of kPairBytes; the
// last 384 bytes belong to neither page.
constexpr size_t kPairTransfer = 4608;
constexpr size_t kPairBytes = 2 * 2112;  // both pages, data and spare

// FF 03 <op> 01, the first half's flash address in bytes 4-7, the second's in 8-11
std::vector<uint8_t> PairCdb(uint8_t op, uint32_t a, uint32_t b) {
  // Both addresses go low byte first: 292 (0x124) becomes 24 01 00 00.
  return Cdb({0xFF, 0x03, op, 0x01, static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a >> 16),
              static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8),
              static_cast<uint8_t>(b >> 16), static_cast<uint8_t>(b >> 24)});
}

// Sector address of a page: blocks counted through the CEs.
uint32_t Address(uint32_t ce, uint32_t block, uint32_t page) {
  // With 16 blocks of 4 pages of 4 sectors, CE 1, block 2, page 1 is (16 + 2) * 16 + 4 = 292; the
  // same page of CE 0 is 36.
  return (ce * kGeometry.blocks + block) * kGeometry.SectorsPerBlock() + page * kGeometry.SectorsPerPage();
}

// What one flash should hold of a transfer: first = 0 takes the even bytes, 1 the odd. Stopping at
// kPairBytes gives 2112 bytes, one page with its spare, and leaves out the transfer's tail.
std::vector<uint8_t> Half(const std::vector<uint8_t>& pair, size_t first) {
  std::vector<uint8_t> half;
  for (size_t i = first; i < kPairBytes; i += 2) half.push_back(pair[i]);
  return half;
}

class PagePairTest : public StationTest {};

TEST_F(PagePairTest, WriteSplitsTheBytesReadJoinsThemEraseClearsBoth) {
  auto station = Make(kPairedDisk);
  Disk& disk = station->disk(0);
  const uint32_t a = Address(0, 2, 1), b = Address(1, 2, 1);
  auto pair = Pattern(kPairTransfer, 7);
  ASSERT_EQ(Send(disk, PairCdb(0xD2, a, b), kOut, kPairTransfer, pair).result.status, kStatusGood);
  // The flash file counts pages through its own blocks: block 2 of 4 pages, page 1, is page 9 on
  // either CE.
  EXPECT_EQ(ReadNandPage(disk.NandFile(0), kGeometry, 2 * 4 + 1), Half(pair, 0));
  EXPECT_EQ(ReadNandPage(disk.NandFile(1), kGeometry, 2 * 4 + 1), Half(pair, 1));

  std::vector<uint8_t> want(pair.begin(), pair.begin() + kPairBytes);
  want.resize(kPairTransfer, 0xFF);  // the rest of the spare area
  for (uint8_t op : {0xD0, 0xD1}) {
    auto read = Send(disk, PairCdb(op, a, b), kIn, kPairTransfer);
    EXPECT_EQ(read.result.status, kStatusGood);
    EXPECT_EQ(read.data, want);
  }
  // D3 writes as D2 does; programming only clears bits
  auto zeros = std::vector<uint8_t>(kPairTransfer, 0x00);
  ASSERT_EQ(Send(disk, PairCdb(0xD3, Address(0, 2, 2), Address(1, 2, 2)), kOut, kPairTransfer, zeros).result.status,
            kStatusGood);
  EXPECT_EQ(ReadNandPage(disk.NandFile(1), kGeometry, 2 * 4 + 2), std::vector<uint8_t>(2112, 0x00));

  // The addresses name page 0, yet pages 1 and 2, written above, must both be blank afterwards:
  // the erase takes the whole block.
  ASSERT_EQ(Send(disk, PairCdb(0xD4, Address(0, 2, 0), Address(1, 2, 0)), kNone).result.status, kStatusGood);
  EXPECT_EQ(Send(disk, PairCdb(0xD0, a, b), kIn, kPairTransfer).data, std::vector<uint8_t>(kPairTransfer, 0xFF));
  EXPECT_EQ(ReadNandPage(disk.NandFile(1), kGeometry, 2 * 4 + 2), std::vector<uint8_t>(2112, 0xFF));
}

TEST_F(PagePairTest, RawReadsShowTheFlipsThatCorrectedReadsHide) {
  // The added line falls under [disk1], the last section of the text.
  auto station = Make(kPairedDisk + "ecc_bits = 2\n");
  Disk& disk = station->disk(0);
  const uint32_t a = Address(0, 5, 0), b = Address(1, 5, 0);
  auto pair = Pattern(kPairTransfer, 3);
  ASSERT_EQ(Send(disk, PairCdb(0xD2, a, b), kOut, kPairTransfer, pair).result.status, kStatusGood);
  // Cut first, then grow: resizing straight to kPairTransfer would keep the pattern's last 384
  // bytes, which read back as FF.
  pair.resize(kPairBytes);
  pair.resize(kPairTransfer, 0xFF);
  disk.SetBitFlips(1);
  EXPECT_EQ(Send(disk, PairCdb(0xD0, a, b), kIn, kPairTransfer).data, pair);
  EXPECT_NE(Send(disk, PairCdb(0xD1, a, b), kIn, kPairTransfer).data, pair);
  // Three flips exceed the two bits the code corrects, so the corrected read must report an error.
  disk.SetBitFlips(3);
  EXPECT_EQ(Send(disk, PairCdb(0xD0, a, b), kIn, kPairTransfer).result.sense, sense::kUnrecoveredRead);
}

TEST_F(PagePairTest, FailuresOfEitherHalfAndRefusedCommands) {
  auto station = Make(kPairedDisk + "[disk2]\nchip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 16\npages = 4\n"
                                    "page_size = 2048\n");
  Disk& disk = station->disk(0);
  // block 3 of CE 1 fails to program, block 4 of CE 0 to erase; the other half still does its work
  auto pair = Pattern(kPairTransfer, 1);
  auto write = Send(disk, PairCdb(0xD2, Address(0, 3, 0), Address(1, 3, 0)), kOut, kPairTransfer, pair);
  EXPECT_EQ(write.result.sense, sense::kWriteFault);
  EXPECT_EQ(ReadNandPage(disk.NandFile(0), kGeometry, 3 * 4), Half(pair, 0));
  // An erase fault does not stop programming. Both halves need data here, so that the failed erase
  // shows as CE 0 keeping its bytes while CE 1 turns to FF.
  ASSERT_EQ(Send(disk, PairCdb(0xD2, Address(0, 4, 0), Address(1, 4, 0)), kOut, kPairTransfer, pair).result.status,
            kStatusGood);
  EXPECT_EQ(Send(disk, PairCdb(0xD4, Address(0, 4, 0), Address(1, 4, 0)), kNone).result.sense, sense::kEraseFailure);
  EXPECT_EQ(ReadNandPage(disk.NandFile(0), kGeometry, 4 * 4), Half(pair, 0));
  EXPECT_EQ(ReadNandPage(disk.NandFile(1), kGeometry, 4 * 4), std::vector<uint8_t>(2112, 0xFF));

  // The first address beyond both flashes: 2 * 16 * 16 = 512.
  const uint32_t past = 2 * kGeometry.blocks * kGeometry.SectorsPerBlock();
  // Each command has one thing wrong. For the second disk, addresses 0 and 16 are its blocks 0 and
  // 1, well in range, so only the opcode can be refused.
  const SenseCase cases[] = {
      {"read past the end (second half)", &disk, PairCdb(0xD0, 0, past), kIn, kPairTransfer, sense::kOutOfRange},
      {"write past the end (first half)", &disk, PairCdb(0xD2, past, 0), kOut, kPairTransfer, sense::kOutOfRange},
      {"erase past the end", &disk, PairCdb(0xD4, 0, past), kNone, 0, sense::kOutOfRange},
      {"a write short of both pages", &disk, PairCdb(0xD2, Address(0, 6, 0), Address(1, 6, 0)), kOut, kPairBytes - 1,
       sense::kInvalidField},
      {"a single-bus disk knows no pairs", &station->disk(1), PairCdb(0xD0, 0, 16), kIn, kPairTransfer,
       sense::kInvalidOpcode},
      {"nor their writes", &station->disk(1), PairCdb(0xD3, 0, 16), kOut, kPairTransfer, sense::kInvalidOpcode},
      {"nor their erase", &station->disk(1), PairCdb(0xD4, 0, 16), kNone, 0, sense::kInvalidOpcode},
  };
  ExpectSenses(cases, 2);
  // The short write must be refused before anything is programmed: block 6 is still blank.
  EXPECT_EQ(ReadNandPage(disk.NandFile(0), kGeometry, 6 * 4), std::vector<uint8_t>(2112, 0xFF));
}

}  // namespace
}  // namespace zql::flashsim
