// The controller's error-correcting code: the BCH code against answers worked out apart from it,
// the flash chip correcting and refusing changed bits whoever made them, the host's READ(10) on
// an edited flash file, and the blocks the controller retired staying bad across openings.
#include "flashsim/bch_code.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "flashsim/grown_bad.h"
#include "flashsim/nand.h"
#include "flashsim/nand_reader.h"
#include "platform/bytes.h"
#include "command_fixture.h"
#include "system_area_fixture.h"

namespace zql::flashsim {
namespace {

using testing::Rw10;

// GF(2^13) by shift and add, apart from the code's tables.
uint32_t FieldMul(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (; b != 0; b >>= 1) {
    if (b & 1) product ^= a;
    a <<= 1;
    if (a & 0x2000) a ^= 0x201B;
  }
  return product;
}

uint32_t FieldPow(uint32_t a, uint64_t n) {
  uint32_t r = 1;
  for (; n != 0; n >>= 1) {
    if (n & 1) r = FieldMul(r, a);
    a = FieldMul(a, a);
  }
  return r;
}

constexpr uint32_t kAlpha = 2;  // the root of x^13 + x^4 + x^3 + x + 1

// The codeword (message, then parity, top bit first) as a polynomial evaluated at a^i.
uint32_t CodewordAt(const std::vector<uint8_t>& message, const std::vector<uint8_t>& parity, uint32_t parityBits,
                    uint32_t i) {
  const uint64_t bits = message.size() * 8 + parityBits;
  uint32_t sum = 0;
  auto bitAt = [&](uint64_t q) {  // q-th bit from the top of the codeword
    return q < message.size() * 8 ? (message[q / 8] >> (7 - q % 8)) & 1
                                  : (parity[(q - message.size() * 8) / 8] >> (7 - (q - message.size() * 8) % 8)) & 1;
  };
  for (uint64_t q = 0; q < bits; ++q) {
    if (bitAt(q)) sum ^= FieldPow(FieldPow(kAlpha, i), bits - 1 - q);
  }
  return sum;
}

std::vector<uint8_t> Message(uint32_t salt) {
  std::vector<uint8_t> m(kEccMessageBytes);
  std::mt19937 gen(salt);
  for (auto& b : m) b = static_cast<uint8_t>(gen());
  return m;
}

TEST(BchCode, GeneratorIsTheProductOfTheMinimalPolynomialsOfTheFirst2TPowers) {
  // t = 1: the minimal polynomial of a itself, the field's polynomial
  const auto one = BchCode::Of(1, kEccMessageBytes);
  std::vector<uint8_t> field(14, 0);
  for (uint32_t d : {0u, 1u, 3u, 4u, 13u}) field[d] = 1;
  EXPECT_EQ(one->Generator(), field);
  for (uint32_t t : {1u, 2u, 4u, 8u, 24u}) {
    SCOPED_TRACE(t);
    const auto code = BchCode::Of(t, kEccMessageBytes);
    ASSERT_EQ(code->ParityBits(), 13 * t);
    ASSERT_EQ(code->Generator().size(), 13 * t + 1);
    for (uint32_t i = 1; i <= 2 * t; ++i) {
      uint32_t value = 0;
      for (size_t d = 0; d < code->Generator().size(); ++d) {
        if (code->Generator()[d]) value ^= FieldPow(FieldPow(kAlpha, i), d);
      }
      EXPECT_EQ(value, 0u) << "g(a^" << i << ")";
    }
  }
}

TEST(BchCode, ParityMakesACodewordWithTheFirst2TPowersAsRoots) {
  for (uint32_t t : {1u, 4u, 24u}) {
    SCOPED_TRACE(t);
    const auto code = BchCode::Of(t, kEccMessageBytes);
    std::vector<uint8_t> parity(code->ParityBytes());
    // all zeros: no parity
    code->Encode(std::vector<uint8_t>(kEccMessageBytes, 0), parity);
    EXPECT_TRUE(std::all_of(parity.begin(), parity.end(), [](uint8_t b) { return b == 0; }));
    // the last message bit alone: x^r mod g(x), the generator's coefficients below its top
    std::vector<uint8_t> last(kEccMessageBytes, 0);
    last.back() = 1;
    code->Encode(last, parity);
    for (uint32_t d = 0; d < code->ParityBits(); ++d) {
      const uint32_t q = code->ParityBits() - 1 - d;
      EXPECT_EQ((parity[q / 8] >> (7 - q % 8)) & 1, code->Generator()[d]) << "x^" << d;
    }
    // any message
    const auto message = Message(t);
    code->Encode(message, parity);
    for (uint32_t i = 1; i <= 2 * t; ++i) EXPECT_EQ(CodewordAt(message, parity, code->ParityBits(), i), 0u) << i;
  }
}

// Where the changed bits go, as bit numbers from the top of the codeword (message, then parity).
struct FlipCase {
  const char* where;
  std::function<std::vector<uint32_t>(uint32_t n, uint32_t codeBits, uint32_t parityBits)> bits;
};

const FlipCase kFlipCases[] = {
    {"data", [](uint32_t n, uint32_t, uint32_t) {
       std::vector<uint32_t> b;
       for (uint32_t k = 0; k < n; ++k) b.push_back(k * 331 % (kSectorSize * 8));
       return b;
     }},
    {"spare", [](uint32_t n, uint32_t, uint32_t) {
       std::vector<uint32_t> b;
       for (uint32_t k = 0; k < n; ++k) b.push_back(kSectorSize * 8 + k * 5 % (kSpareBytesPerSector * 8));
       return b;
     }},
    {"parity", [](uint32_t n, uint32_t codeBits, uint32_t parityBits) {
       std::vector<uint32_t> b;
       for (uint32_t k = 0; k < n; ++k) b.push_back(codeBits - parityBits + k * 7 % parityBits);
       return b;
     }},
    {"first and last bits, then between", [](uint32_t n, uint32_t codeBits, uint32_t) {
       std::vector<uint32_t> b{0, codeBits - 1};
       for (uint32_t k = 2; k < n; ++k) b.push_back(k * 613 % codeBits);
       b.resize(n);
       return b;
     }},
};

void FlipCodeword(std::vector<uint8_t>& message, std::vector<uint8_t>& parity, const std::vector<uint32_t>& bits) {
  for (uint32_t q : bits) {
    if (q < message.size() * 8) {
      message[q / 8] ^= static_cast<uint8_t>(0x80 >> (q % 8));
    } else {
      q -= static_cast<uint32_t>(message.size() * 8);
      parity[q / 8] ^= static_cast<uint8_t>(0x80 >> (q % 8));
    }
  }
}

TEST(BchCode, CorrectsUpToTChangedBitsInDataSpareAndParity) {
  for (uint32_t t : {1u, 2u, 4u, 8u, 24u}) {
    const auto code = BchCode::Of(t, kEccMessageBytes);
    const uint32_t codeBits = kEccMessageBytes * 8 + code->ParityBits();
    for (const FlipCase& c : kFlipCases) {
      for (uint32_t n = 1; n <= t; ++n) {
        SCOPED_TRACE(::testing::Message() << "t " << t << ", " << n << " bits in " << c.where);
        const auto message = Message(t * 100 + n);
        std::vector<uint8_t> parity(code->ParityBytes());
        code->Encode(message, parity);
        auto gotMessage = message;
        auto gotParity = parity;
        const auto bits = c.bits(n, codeBits, code->ParityBits());
        ASSERT_EQ(std::set<uint32_t>(bits.begin(), bits.end()).size(), n);
        FlipCodeword(gotMessage, gotParity, bits);
        EXPECT_EQ(code->Decode(gotMessage, gotParity), static_cast<int>(n));
        EXPECT_TRUE(gotMessage == message);
        EXPECT_TRUE(gotParity == parity);
      }
    }
  }
}

// One more changed bit than the code corrects is refused, the bytes untouched. (A weaker code
// can take such a pattern for fewer bits elsewhere; the chip's check of the sector catches that,
// below.)
TEST(BchCode, RefusesOneBitMoreThanItCorrects) {
  for (uint32_t t : {8u, 24u}) {
    const auto code = BchCode::Of(t, kEccMessageBytes);
    const uint32_t codeBits = kEccMessageBytes * 8 + code->ParityBits();
    for (const FlipCase& c : kFlipCases) {
      SCOPED_TRACE(::testing::Message() << "t " << t << ", " << c.where);
      const auto message = Message(t + 7);
      std::vector<uint8_t> parity(code->ParityBytes());
      code->Encode(message, parity);
      auto gotMessage = message;
      auto gotParity = parity;
      FlipCodeword(gotMessage, gotParity, c.bits(t + 1, codeBits, code->ParityBits()));
      const auto changedMessage = gotMessage;
      const auto changedParity = gotParity;
      EXPECT_EQ(code->Decode(gotMessage, gotParity), -1);
      EXPECT_TRUE(gotMessage == changedMessage);
      EXPECT_TRUE(gotParity == changedParity);
    }
  }
}

// The slot's check is the CRC-32 of the sector (reflected, 0xEDB88320) that slots already on
// stations' flashes carry, worked out here a bit at a time; the odd length runs the bytes past
// the last whole word.
TEST(SectorEcc, TheSlotsCheckIsTheSectorsCrc32) {
  auto bitwise = [](std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
  };
  for (size_t length : {size_t{kEccMessageBytes}, size_t{kEccMessageBytes - 3}}) {
    SCOPED_TRACE(length);
    const auto message = Message(static_cast<uint32_t>(length));
    const auto sector = std::span<const uint8_t>(message).first(length);
    std::vector<uint8_t> slot(kEccSlotBytes);
    MakeEccSlot(sector, 4, slot);
    EXPECT_EQ(GetBe32(slot.data() + kEccCheckOffset), bitwise(sector));
  }
}

// --- the flash chip: its corrected reads against edits of its file ---

const NandGeometry kEccFlash{8, 4, 2048};

std::unique_ptr<NandChip> OpenEccChip(const std::filesystem::path& file, uint32_t eccBits) {
  NandFaults faults;
  faults.eccBits = eccBits;
  std::string error;
  auto chip = NandChip::Open(file, kEccFlash, 0, 1, std::move(faults), &error);
  EXPECT_TRUE(chip) << error;
  return chip;
}

std::vector<uint8_t> PagePattern(uint32_t salt) {
  std::vector<uint8_t> bytes(kEccFlash.PageStride());
  std::mt19937 gen(salt);
  for (auto& b : bytes) b = static_cast<uint8_t>(gen());
  return bytes;
}

// Inverts bits of a page straight in the flash file, as an outside hand would: bit q of a
// sector counts through its 512 data bytes, then its 16 spare bytes.
void EditFile(const std::filesystem::path& file, uint32_t page, uint32_t sector, const std::vector<uint32_t>& bits) {
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  for (uint32_t q : bits) {
    const uint64_t within = q < kSectorSize * 8 ? uint64_t{sector} * kSectorSize + q / 8
                                                : kEccFlash.pageSize + uint64_t{sector} * kSpareBytesPerSector +
                                                      (q - kSectorSize * 8) / 8;
    const off_t at = static_cast<off_t>(uint64_t{page} * kEccFlash.PageStride() + within);
    uint8_t b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, at), 1);
    b ^= static_cast<uint8_t>(0x80 >> (q % 8));
    ASSERT_EQ(::pwrite(fd, &b, 1, at), 1);
  }
  ::close(fd);
}

std::vector<uint32_t> SpreadBits(uint32_t n, uint32_t salt) {
  std::vector<uint32_t> bits;
  std::mt19937 gen(salt);
  while (bits.size() < n) {
    const uint32_t q = gen() % (kEccMessageBytes * 8);
    if (std::find(bits.begin(), bits.end(), q) == bits.end()) bits.push_back(q);
  }
  return bits;
}

TEST(SectorEcc, CorrectedReadsMendUpToTheStrengthAndFailBeyondRawReadsShowTheCells) {
  struct Case {
    const char* what;
    uint32_t eccBits;
    uint32_t flips;
    bool corrected;
  } cases[] = {
      {"one bit, strength 1", 1, 1, true},
      {"two bits, strength 1", 1, 2, false},
      {"four bits, strength 4", 4, 4, true},
      {"five bits, strength 4", 4, 5, false},
      {"eight bits, strength 4", 4, 8, false},
      {"40 bits, strength 4", 4, 40, false},
      {"one bit, strength 0: found, not mended", 0, 1, false},
      {"24 bits, strength 24", 24, 24, true},
      {"25 bits, strength 24", 24, 25, false},
  };
  for (const Case& c : cases) {
    // many patterns: beyond the strength, none may pass for a mended sector
    for (uint32_t salt = 0; salt < 40; ++salt) {
      SCOPED_TRACE(::testing::Message() << c.what << ", pattern " << salt);
      testing::TempFolder folder;
      const auto file = folder.path() / "ce0.nand";
      auto chip = OpenEccChip(file, c.eccBits);
      const auto written = PagePattern(salt);
      ASSERT_EQ(chip->ProgramPage(5, written), NandStatus::Ok);
      EditFile(file, 5, 2, SpreadBits(c.flips, salt));
      const auto cells = ReadNandPage(file, kEccFlash, 5).value();

      std::vector<uint8_t> raw(kEccFlash.PageStride());
      ASSERT_EQ(chip->ReadPage(5, raw, false), NandStatus::Ok);
      EXPECT_TRUE(raw == cells) << "a raw read shows the cells as they are";

      std::vector<uint8_t> read(kEccFlash.PageStride());
      SectorMask failed = 0;
      const NandStatus status = chip->ReadPage(5, read, true, &failed);
      if (c.corrected) {
        EXPECT_EQ(status, NandStatus::Ok);
        EXPECT_EQ(failed, 0u);
        EXPECT_TRUE(read == written);
      } else {
        EXPECT_EQ(status, NandStatus::Uncorrectable);
        EXPECT_EQ(failed, SectorMask{1} << 2);
        EXPECT_TRUE(read == cells) << "a failed sector reads as its cells hold, the others as written";
      }
      if (c.flips > 8) break;  // the wide patterns once each
    }
  }
}

// What has no code reads as its cells hold: an erased page, and a page programmed before the
// code was kept (its sidecar gone); an erase forgets the code, a new program makes one.
TEST(SectorEcc, PagesWithoutACodeReadAsTheirCellsHold) {
  testing::TempFolder folder;
  const auto file = folder.path() / "ce0.nand";
  const auto written = PagePattern(3);
  {
    auto chip = OpenEccChip(file, 4);
    std::vector<uint8_t> read(kEccFlash.PageStride());
    EXPECT_EQ(chip->ReadPage(9, read, true), NandStatus::Ok);
    EXPECT_TRUE(std::all_of(read.begin(), read.end(), [](uint8_t b) { return b == 0xFF; }));
    ASSERT_EQ(chip->ProgramPage(9, written), NandStatus::Ok);
  }
  ASSERT_TRUE(std::filesystem::remove(NandChip::EccFile(file)));
  EditFile(file, 9, 0, SpreadBits(40, 1));
  auto chip = OpenEccChip(file, 4);
  std::vector<uint8_t> read(kEccFlash.PageStride());
  EXPECT_EQ(chip->ReadPage(9, read, true), NandStatus::Ok);
  EXPECT_TRUE(read == ReadNandPage(file, kEccFlash, 9).value());

  ASSERT_EQ(chip->EraseBlock(2), NandStatus::Ok);
  ASSERT_EQ(chip->ProgramPage(9, written), NandStatus::Ok);
  EditFile(file, 9, 3, SpreadBits(3, 2));
  EXPECT_EQ(chip->ReadPage(9, read, true), NandStatus::Ok);
  EXPECT_TRUE(read == written);
  ASSERT_EQ(chip->EraseBlock(2), NandStatus::Ok);
  EXPECT_EQ(chip->ReadPage(9, read, true), NandStatus::Ok);
  EXPECT_TRUE(std::all_of(read.begin(), read.end(), [](uint8_t b) { return b == 0xFF; }));
}

// A later partial program codes the sectors it changes from what they hold then; a sector it
// leaves alone keeps its code and so still shows an earlier edit.
TEST(SectorEcc, APartialProgramCodesOnlyTheSectorsItChanges) {
  testing::TempFolder folder;
  const auto file = folder.path() / "ce0.nand";
  auto chip = OpenEccChip(file, 4);
  auto first = std::vector<uint8_t>(kEccFlash.PageStride(), 0xFF);
  std::fill_n(first.begin(), kSectorSize, 0x3C);  // sector 0 only
  ASSERT_EQ(chip->ProgramPage(1, first), NandStatus::Ok);
  EditFile(file, 1, 0, SpreadBits(12, 4));
  auto second = std::vector<uint8_t>(kEccFlash.PageStride(), 0xFF);
  std::fill_n(second.begin() + kSectorSize, kSectorSize, 0x5A);  // sector 1 only
  ASSERT_EQ(chip->ProgramPage(1, second), NandStatus::Ok);
  std::vector<uint8_t> read(kEccFlash.PageStride());
  SectorMask failed = 0;
  EXPECT_EQ(chip->ReadPage(1, read, true, &failed), NandStatus::Uncorrectable);
  EXPECT_EQ(failed, SectorMask{1});
  EXPECT_TRUE(std::all_of(read.begin() + kSectorSize, read.begin() + 2 * kSectorSize, [](uint8_t b) { return b == 0x5A; }));
}

// --- the host path ---

// 64 blocks of 8 pages of 2 KB: 32 sectors a block
const std::string kEccDiskFlash = "flash_id = 98 DA 90 15 76\nblocks = 64\npages = 8\npage_size = 2048\n";

class SectorEccHost : public testing::StationTest {
 protected:
  std::shared_ptr<Station> Formatted(const std::string& disk) {
    auto station = Make("[disk1]\n" + disk);
    auto plan = testing::Plan(station->disk(0), 63, 40 * 32, 8);
    plan.boot.Copies();
    testing::Write(station->disk(0), plan);
    station.reset();
    station = Reopen();
    ClearAttention(*station);
    return station;
  }
};

// Every page of CE 0 holding a sector whose data are `sector`: (page, sector within it).
std::vector<std::pair<uint32_t, uint32_t>> PagesHolding(const std::filesystem::path& file, const NandGeometry& g,
                                                        const std::vector<uint8_t>& sector) {
  std::vector<std::pair<uint32_t, uint32_t>> found;
  for (uint32_t p = 0; p < g.TotalPages(); ++p) {
    const auto page = ReadNandPage(file, g, p);
    if (!page) continue;
    for (uint32_t s = 0; s < g.SectorsPerPage(); ++s) {
      if (std::equal(sector.begin(), sector.end(), page->begin() + s * kSectorSize)) found.push_back({p, s});
    }
  }
  return found;
}

void EditDiskFile(const std::filesystem::path& file, const NandGeometry& g, uint32_t page, uint32_t sector,
                  const std::vector<uint32_t>& bits) {
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  for (uint32_t q : bits) {
    const off_t at = static_cast<off_t>(uint64_t{page} * g.PageStride() + uint64_t{sector} * kSectorSize + q / 8);
    uint8_t b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, at), 1);
    b ^= static_cast<uint8_t>(0x80 >> (q % 8));
    ASSERT_EQ(::pwrite(fd, &b, 1, at), 1);
  }
  ::close(fd);
}

TEST_F(SectorEccHost, ChangedBitsInTheFlashFileReadBackMendedOrAsAnUnrecoveredError) {
  struct Case {
    const char* what;
    uint32_t bits;
    Sense want;
  } cases[] = {
      {"four bits: mended", 4, sense::kNone},
      {"40 bits: unrecovered read error", 40, sense::kUnrecoveredRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_.path() / "disk1");
    auto station = Formatted("chip = 0x91\necc_bits = 4\n" + kEccDiskFlash);
    Disk& disk = station->disk(0);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
    const auto data = testing::Pattern(8 * 512, 21);
    ASSERT_EQ(Send(disk, Rw10(0x2A, 100, 8), testing::kOut, data.size(), data).result.sense, sense::kNone);
    const std::vector<uint8_t> target(data.begin() + 3 * 512, data.begin() + 4 * 512);  // LBA 103
    const auto at = PagesHolding(disk.NandFile(0), disk.config().geometry, target);
    ASSERT_EQ(at.size(), 1u);
    std::vector<uint32_t> bits;
    for (uint32_t k = 0; k < c.bits; ++k) bits.push_back(k * 97 % (kSectorSize * 8));
    EditDiskFile(disk.NandFile(0), disk.config().geometry, at[0].first, at[0].second, bits);

    auto one = Send(disk, Rw10(0x28, 103, 1), testing::kIn, 512);
    EXPECT_EQ(one.result.sense, c.want);
    if (c.want == sense::kNone) {
      EXPECT_TRUE(one.data == target);
    }
    EXPECT_EQ(Send(disk, Rw10(0x28, 100, 8), testing::kIn, 8 * 512).result.sense, c.want);
    auto next = Send(disk, Rw10(0x28, 104, 1), testing::kIn, 512);
    EXPECT_EQ(next.result.sense, sense::kNone) << "the sector beside it";
    EXPECT_TRUE(std::equal(next.data.begin(), next.data.end(), data.begin() + 4 * 512));
  }
}

// --- grown-bad blocks ---

TEST(GrownBadFile, ReadsTheBlocksItNamesAndPassesOverTheRest) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<BlockRef> want;
  } cases[] = {
      {"CRLF lines", "0:5\r\n1:7\r\n", {{0, 5}, {1, 7}}},
      {"LF, blanks, no last line end", " 0 : 5\n1:0x10", {{0, 5}, {1, 16}}},
      {"a block twice", "0:5\r\n0:5\r\n", {{0, 5}}},
      {"out of range", "2:1\r\n0:64\r\n0:63\r\n", {{0, 63}}},
      {"not a pair", "5\r\n:\r\nx:y\r\n0:5:6\r\n-1:2\r\n\r\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseGrownBad(c.text, 2, 64), c.want);
  }
}

// A block whose erase or program failed stays bad (FF 03 7C: 0xF1) when the station is opened
// again, before anything tries it; a block that fails but was never tried is not known.
TEST_F(SectorEccHost, ARetiredBlockStaysBadAcrossOpenings) {
  auto station = Make("[disk1]\nchip = 0x91\nerase_fail = 0:5, 0:6\nprogram_fail = 0:9\n" + testing::kSmallFlash);
  Disk& disk = station->disk(0);
  const uint32_t sectorsPerBlock = testing::kGeometry.SectorsPerBlock();
  auto list = [&](Disk& d) { return Send(d, testing::Cdb({0xFF, 0x03, 0x7C, 0, 0, 16, 1}), testing::kIn, 512).data; };
  EXPECT_EQ(Send(disk, testing::FlashCdb(0x03, 0x66, 0, 5 * sectorsPerBlock)).result.sense, sense::kEraseFailure);
  const auto page = testing::Pattern(2048 + 64, 4);
  EXPECT_NE(disk.ProgramPage(0, 9, 0, std::span(page).first(2048), std::span(page).subspan(2048)), NandStatus::Ok);
  auto before = list(disk);
  EXPECT_EQ(before[5], 0xF1);
  EXPECT_EQ(before[9], 0xF1);
  EXPECT_EQ(before[6], 0x00);
  station.reset();

  station = Reopen();
  auto after = list(station->disk(0));
  EXPECT_EQ(after[5], 0xF1);
  EXPECT_EQ(after[9], 0xF1);
  EXPECT_EQ(after[6], 0x00) << "not tried: not known";
  EXPECT_EQ(after[4], 0x00);
}

}  // namespace
}  // namespace zql::flashsim
