/*
 * Exercises an emulated NAND chip that keeps its pages in a file: programming, erasing, faults set
 * per block, seeded bit flips and corrected reads. Tests open a chip in a fresh temporary folder,
 * drive it by page or block number, and compare the result with buffers built in memory. Some also
 * read the file directly while the chip is still open, so a change must have reached the file by
 * the time the call returns. Apart from the sparse-file test, the geometry is the small one, where
 * block b holds pages 4b to 4b+3.
 */
#include "flashsim/nand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <set>

#include "flashsim/nand_reader.h"
#include "station_fixture.h"

namespace zql::flashsim {
namespace {

using testing::ReadFileBytes;
using testing::TempFolder;

const NandGeometry kSmall{8, 4, 2048};  // 8 blocks of 4 pages, 2112 bytes a page with spare

// A failed open is recorded with its error text and still returns the null pointer, since gtest's
// ASSERT macros cannot be used in a function that returns a value. The faults are taken by value,
// so changing the caller's set later affects only chips opened after that.
std::unique_ptr<NandChip> OpenChip(const std::filesystem::path& file, NandFaults faults = {}, uint32_t seed = 1,
                                   const NandGeometry& g = kSmall) {
  std::string error;
  auto chip = NandChip::Open(file, g, 0, seed, std::move(faults), &error);
  EXPECT_TRUE(chip) << error;
  return chip;
}

std::vector<uint8_t> Filled(uint8_t value, const NandGeometry& g = kSmall) {
  return std::vector<uint8_t>(g.PageStride(), value);
}

// i * 7 modulo 256 repeats every 256 bytes, so the XOR with i >> 8 is what makes one stretch
// differ from the next. With salt 6, byte 0 is 78 and byte 256 is 78 ^ 1 = 79.
std::vector<uint8_t> Pattern(uint32_t salt, const NandGeometry& g = kSmall) {
  std::vector<uint8_t> bytes(g.PageStride());
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7 + salt * 13) ^ (i >> 8));
  return bytes;
}

// The buffer comes back even when the read fails, and the status is lost unless the caller passes
// a pointer for it. By default the read is raw, with its bit flips left in.
std::vector<uint8_t> Read(NandChip& chip, uint32_t page, bool corrected = false, NandStatus* status = nullptr) {
  std::vector<uint8_t> bytes(chip.geometry().PageStride());
  NandStatus s = chip.ReadPage(page, bytes, corrected);
  if (status) *status = s;
  return bytes;
}

// Differing bits in each 512-byte sector of the page data.
std::vector<int> FlippedBitsPerSector(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // The sector bounds come from kSmall, so both buffers must be pages of that geometry. The cast
  // is needed because the XOR yields an int and std::popcount takes only unsigned types.
  std::vector<int> counts;
  for (size_t s = 0; s < kSmall.SectorsPerPage(); ++s) {
    int n = 0;
    for (size_t i = s * kSectorSize; i < (s + 1) * kSectorSize; ++i) n += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
    counts.push_back(n);
  }
  return counts;
}

TEST(Nand, ProgrammingOnlyClearsBitsEraseGivesFFAndTheFileHoldsComplements) {
  TempFolder folder;
  auto file = folder.path() / "ce0.nand";
  auto chip = OpenChip(file);
  EXPECT_EQ(std::filesystem::file_size(file), kSmall.FileSize());

  ASSERT_EQ(chip->ProgramPage(5, Filled(0xF0)), NandStatus::Ok);
  ASSERT_EQ(chip->ProgramPage(5, Filled(0x3C)), NandStatus::Ok);
  // The second program ANDs with the first: 0xF0 & 0x3C = 0x30. The file holds the complement,
  // 0xCF, which is why erased cells are zero bytes there.
  EXPECT_EQ(Read(*chip, 5), Filled(0x30));
  EXPECT_EQ(ReadNandPage(file, kSmall, 5), Filled(0x30));
  EXPECT_EQ(ReadFileBytes(file, 5 * kSmall.PageStride(), 4), std::vector<uint8_t>(4, 0xCF));
  EXPECT_EQ(Read(*chip, 4), Filled(0xFF)) << "a neighbour never programmed";

  ASSERT_EQ(chip->EraseBlock(1), NandStatus::Ok);  // pages 4-7
  EXPECT_EQ(Read(*chip, 5), Filled(0xFF));
  EXPECT_EQ(ReadNandPage(file, kSmall, 5), Filled(0xFF));
  EXPECT_EQ(ReadFileBytes(file, 5 * kSmall.PageStride(), 4), std::vector<uint8_t>(4, 0x00));
  EXPECT_EQ(std::filesystem::file_size(file), kSmall.FileSize());

  // Page 32 and block 8 are the first numbers past the end, so these catch an off-by-one in the
  // bounds checks.
  EXPECT_EQ(chip->ProgramPage(kSmall.TotalPages(), Filled(0)), NandStatus::OutOfRange);
  EXPECT_EQ(chip->EraseBlock(kSmall.blocks), NandStatus::OutOfRange);
  EXPECT_FALSE(ReadNandPage(file, kSmall, kSmall.TotalPages()));
}

TEST(Nand, UntouchedPagesTakeNoRoomInTheFile) {
  TempFolder folder;
  const NandGeometry big{4096, 64, 2048};  // a 512 MB part
  auto file = folder.path() / "ce0.nand";
  auto chip = OpenChip(file, {}, 1, big);
  ASSERT_EQ(chip->ProgramPage(1000, Filled(0x00, big)), NandStatus::Ok);
  ASSERT_EQ(chip->ProgramPage(1001, Filled(0xFF, big)), NandStatus::Ok);  // changes no cell
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // st_blocks counts 512-byte units really allocated, unlike the file's nominal size of over 500
  // MB. The bound holds only if creating the chip and programming all 0xFF leave holes, which read
  // back as zeros and so as erased cells.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 64u * 1024);
  EXPECT_EQ(ReadNandPage(file, big, 1000), Filled(0x00, big));
}

TEST(Nand, FactoryBadBlocksCarryTheirMarkFromCreationAndNeverErase) {
  TempFolder folder;
  auto file = folder.path() / "ce0.nand";
  NandFaults faults;
  faults.factoryBad = {3};
  auto chip = OpenChip(file, faults);

  auto marked = Filled(0xFF);
  marked[kSmall.pageSize] = 0x00;  // spare byte 0
  // Block 3 starts at page 12. Its first two pages carry the mark and page 14 does not.
  for (uint32_t page : {12u, 13u}) EXPECT_EQ(ReadNandPage(file, kSmall, page), marked) << page;
  EXPECT_EQ(ReadNandPage(file, kSmall, 14), Filled(0xFF));

  EXPECT_EQ(chip->EraseBlock(3), NandStatus::Failed);
  EXPECT_EQ(Read(*chip, 12), marked);

  // the marks are made with the file: a block listed later is not marked on reopening
  chip.reset();
  faults.factoryBad.insert(5);
  chip = OpenChip(file, faults);
  EXPECT_EQ(ReadNandPage(file, kSmall, 20), Filled(0xFF));
  EXPECT_EQ(chip->EraseBlock(5), NandStatus::Failed);
}

TEST(Nand, EraseAndProgramFailOnChosenAndWornBlocks) {
  enum Op { kErase, kProgram };
  struct Step {
    Op op;
    NandStatus want;
  };
  struct Case {
    const char* name;
    NandFaults faults;
    std::vector<Step> steps;  // on block 2 and its first page; a program clears every bit
    uint8_t firstByteAfter;
  };
  // Each set breaks block 2 in one way. With a wear limit of 2, two erases succeed, then both the
  // program and the third erase fail. A factory-bad block still accepts a program but cannot be
  // erased, so its byte stays 0x00.
  NandFaults eraseFail, programFail, worn, bad;
  eraseFail.eraseFail = {2};
  programFail.programFail = {2};
  worn.wearLimit = 2;
  bad.factoryBad = {2};
  const Case cases[] = {
      {"healthy", {}, {{kProgram, NandStatus::Ok}, {kErase, NandStatus::Ok}}, 0xFF},
      {"erase_fail keeps the data", eraseFail, {{kProgram, NandStatus::Ok}, {kErase, NandStatus::Failed}}, 0x00},
      {"program_fail leaves the page erased", programFail, {{kProgram, NandStatus::Failed}, {kErase, NandStatus::Ok}}, 0xFF},
      {"worn after the limit",
       worn,
       {{kErase, NandStatus::Ok}, {kErase, NandStatus::Ok}, {kProgram, NandStatus::Failed}, {kErase, NandStatus::Failed}},
       0xFF},
      {"factory bad", bad, {{kProgram, NandStatus::Ok}, {kErase, NandStatus::Failed}}, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    auto chip = OpenChip(folder.path() / "ce0.nand", c.faults);
    for (const Step& step : c.steps) {
      NandStatus got = step.op == kErase ? chip->EraseBlock(2) : chip->ProgramPage(8, Filled(0x00));
      EXPECT_EQ(got, step.want);
    }
    EXPECT_EQ(Read(*chip, 8)[0], c.firstByteAfter);
    // In the worn case this also shows that wear is counted per block: block 2 is used up while
    // block 1 still erases.
    EXPECT_EQ(chip->EraseBlock(1), NandStatus::Ok) << "other blocks are not affected";
  }
}

// Differing bits of each sector: its 512 data bytes and its 16 spare bytes.
std::vector<int> FlipsWithSpare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<int> counts = FlippedBitsPerSector(a, b);
  for (size_t s = 0; s < counts.size(); ++s) {
    for (size_t i = 0; i < kSpareBytesPerSector; ++i) {
      // The spare follows all the page data, 16 bytes a sector, so sector 3 owns bytes 2096 to
      // 2111.
      const size_t at = kSmall.pageSize + s * kSpareBytesPerSector + i;
      counts[s] += std::popcount(static_cast<unsigned>(a[at] ^ b[at]));
    }
  }
  return counts;
}

TEST(Nand, TheSeedReplaysTheSameBitFlipsWhateverTheReadOrder) {
  TempFolder folder;
  NandFaults faults;
  faults.bitFlips = 3;
  auto a = OpenChip(folder.path() / "a.nand", faults, 1234);
  auto b = OpenChip(folder.path() / "b.nand", faults, 1234);
  auto other = OpenChip(folder.path() / "c.nand", faults, 1235);
  for (NandChip* chip : {a.get(), b.get(), other.get()}) {
    ASSERT_EQ(chip->ProgramPage(6, Pattern(6)), NandStatus::Ok);
    ASSERT_EQ(chip->ProgramPage(9, Pattern(9)), NandStatus::Ok);
  }
  // The two chips read the pages in opposite order and from files of different names, so flips may
  // depend on neither.
  auto a6 = Read(*a, 6), a9 = Read(*a, 9);
  auto b9 = Read(*b, 9), b6 = Read(*b, 6);
  EXPECT_EQ(a6, b6);
  EXPECT_EQ(a9, b9);
  EXPECT_EQ(Read(*a, 6), a6) << "a second read shows the same flips";
  EXPECT_NE(Read(*other, 6), a6);
  EXPECT_EQ(Read(*a, 0), Filled(0xFF)) << "an erased page shows no flips";

  // programmed again after an erase: new flips, and the same ones for the same history
  for (NandChip* chip : {a.get(), b.get()}) {
    ASSERT_EQ(chip->EraseBlock(1), NandStatus::Ok);  // pages 4-7
    EXPECT_EQ(Read(*chip, 6), Filled(0xFF));
    ASSERT_EQ(chip->ProgramPage(6, Pattern(6)), NandStatus::Ok);
  }
  auto again = Read(*a, 6);
  EXPECT_NE(again, a6);
  // By now chip a has been read more often than b, so a match also shows that reads do not advance
  // the draw; only programs and erases count as history.
  EXPECT_EQ(again, Read(*b, 6));
}

// bit_flips is the most a sector shows: how many, the seed draws page by page and sector by
// sector, and they fall on the spare bytes too.
TEST(Nand, FlipsPerSectorAreDrawnUpToTheMostAndReachTheSpare) {
  TempFolder folder;
  NandFaults faults;
  faults.bitFlips = 3;
  auto chip = OpenChip(folder.path() / "a.nand", faults, 77);
  std::set<int> seen;
  bool spareFlipped = false;
  for (uint32_t page = 0; page < kSmall.TotalPages(); ++page) {
    ASSERT_EQ(chip->ProgramPage(page, Pattern(page)), NandStatus::Ok);
    auto raw = Read(*chip, page);
    for (int n : FlipsWithSpare(raw, Pattern(page))) seen.insert(n);
    spareFlipped = spareFlipped || !std::equal(raw.begin() + kSmall.pageSize, raw.end(), Pattern(page).begin() + kSmall.pageSize);
  }
  // 32 pages of 4 sectors give 128 draws. The exact set demands that every count from 0 to 3 turns
  // up and that none exceeds 3.
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3}));
  EXPECT_TRUE(spareFlipped);
}

// The ECC corrects each sector on its own: a sector beyond its strength fails the page's
// corrected read and shows its flips, the others of the page come back corrected.
TEST(Nand, CorrectedReadsHideUpToTheEccStrengthAndFailBeyond) {
  TempFolder folder;
  NandFaults faults;
  faults.bitFlips = 6;
  faults.eccBits = 4;
  auto chip = OpenChip(folder.path() / "ce0.nand", faults);
  int failedPages = 0, cleanPages = 0;
  for (uint32_t page = 0; page < kSmall.TotalPages(); ++page) {
    SCOPED_TRACE(page);
    ASSERT_EQ(chip->ProgramPage(page, Pattern(page)), NandStatus::Ok);
    // The raw read predicts the corrected one, which works only because repeated reads show the
    // same flips. Spare bits count towards the strength as well.
    const std::vector<int> flips = FlipsWithSpare(Read(*chip, page), Pattern(page));
    std::vector<uint8_t> corrected(kSmall.PageStride());
    SectorMask failed = 0;
    const NandStatus status = chip->ReadPage(page, corrected, true, &failed);
    SectorMask beyond = 0;
    for (size_t s = 0; s < flips.size(); ++s) {
      // Bit s of the mask stands for sector s. Raw flips of {2, 5, 0, 4} give the mask 0b0010, an
      // Uncorrectable status and {0, 5, 0, 0} left after correction.
      if (flips[s] > 4) beyond |= SectorMask{1} << s;
    }
    EXPECT_EQ(failed, beyond);
    EXPECT_EQ(status, beyond ? NandStatus::Uncorrectable : NandStatus::Ok);
    const std::vector<int> left = FlipsWithSpare(corrected, Pattern(page));
    for (size_t s = 0; s < flips.size(); ++s) EXPECT_EQ(left[s], flips[s] > 4 ? flips[s] : 0) << "sector " << s;
    (beyond ? failedPages : cleanPages)++;
  }
  // Without pages of both kinds the loop could pass having tested only one outcome.
  EXPECT_GT(failedPages, 0);
  EXPECT_GT(cleanPages, 0);
}

}  // namespace
}  // namespace zql::flashsim
