// WRITE(10) leaves the controller's record in the spare of the flash pages its sectors map to, in
// the layout the flash scans take for a used block rather than a bad one.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string_view>

#include "flashsim/disk.h"
#include "flashsim/nand_reader.h"
#include "command_fixture.h"

namespace zql::flashsim {
namespace {

std::vector<uint8_t> Write10(uint32_t lba, uint16_t count) {
  return Cdb({0x2A, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8),
              static_cast<uint8_t>(lba), 0, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
}

// A spare area of `size` bytes: `pattern` at the start of every `step` bytes, 0xFF elsewhere.
std::vector<uint8_t> Repeated(size_t size, size_t step, std::vector<uint8_t> pattern) {
  std::vector<uint8_t> spare(size, 0xFF);
  for (size_t at = 0; at < size; at += step) std::copy(pattern.begin(), pattern.end(), spare.begin() + static_cast<long>(at));
  return spare;
}

struct PageRef {
  uint32_t ce, block, page;
  auto operator<=>(const PageRef&) const = default;
};

std::string Where(const PageRef& at) {
  return "CE " + std::to_string(at.ce) + " block " + std::to_string(at.block) + " page " + std::to_string(at.page);
}

// Every page of every CE, as stored.
std::map<PageRef, std::vector<uint8_t>> Snapshot(Disk& disk) {
  std::map<PageRef, std::vector<uint8_t>> pages;
  const NandGeometry& g = disk.config().geometry;
  for (uint32_t ce = 0; ce < disk.config().ces; ++ce) {
    for (uint32_t p = 0; p < g.TotalPages(); ++p) {
      pages[{ce, p / g.pagesPerBlock, p % g.pagesPerBlock}] = ReadNandPage(disk.NandFile(ce), g, p).value();
    }
  }
  return pages;
}

// The rules by which the scans take a page's spare for the controller's record.
bool OlderRule(const std::vector<uint8_t>& s) { return s[4] == (s[0] ^ s[1] ^ s[2] ^ s[3]) && s[5] == 0xF0; }
bool NewerRule(const std::vector<uint8_t>& s) { return s[16] == (s[17] ^ s[18]) && s[2] == 0xF0; }

class LbaRecordTest : public StationTest {};

TEST_F(LbaRecordTest, WrittenSectorsLeaveTheRecordOfTheirLogicalBlock) {
  const std::string k2K = "flash_id = 98 DA 90 15 76\nblocks = 16\npages = 4\npage_size = 2048\n";  // 16 sectors a block
  const std::string k512 = "flash_id = 98 75\nblocks = 16\npages = 8\npage_size = 512\n";          // 8 sectors a block
  // The card information that keeps block 4 (the copy of the record), 0 (boot) and 5 for the controller.
  std::vector<uint8_t> cis(2048, 0xFF);
  std::fill_n(cis.begin(), 512, 0);
  std::copy_n("USBC", 4, cis.begin());
  cis[385] = 0x00, cis[386] = 0x01;  // 256 sectors
  cis[393] = 64;                      // block 4 × 16 sectors
  cis[418] = 0, cis[420] = 5;
  struct Written {
    PageRef at;
    std::vector<uint8_t> spare;
  };
  struct Case {
    const char* what;
    std::string disk;
    bool cis;             // the record above, taken with a reset
    bool tableOnBlock3;   // a page that holds a tool's table before the write
    uint32_t lba;
    uint16_t count;
    std::vector<Written> want;
    std::function<bool(const Written&, const std::map<PageRef, std::vector<uint8_t>>&)> rule;  // on the pages after
  };
  using Pages = std::map<PageRef, std::vector<uint8_t>>;
  auto older = [](const Written& w, const Pages&) { return OlderRule(w.spare); };
  auto newer = [](const Written& w, const Pages&) { return NewerRule(w.spare); };
  // The pair scans read both halves at once: even bytes from the first CE, odd from the second.
  auto pairRule = [](const Written& w, const Pages& all) {
    if (w.at.ce != 0) return true;
    const auto& a = all.at(w.at);
    const auto& b = all.at({1, w.at.block, w.at.page});
    std::vector<uint8_t> s;
    for (size_t i = 2048; i < a.size(); ++i) s.insert(s.end(), {a[i], b[i]});
    return OlderRule(s) && s[2] == 0xF0;
  };
  const Case cases[] = {
      {"older controller, 2 KB pages: blocks 1 and 2 are bad, logical block 1 lies in block 3",
       "chip = 0x75\n" + k2K, false, false, 12, 8,
       {{{0, 0, 3}, Repeated(64, 16, {0x00, 0x00, 0xFF, 0x00, 0xFF, 0xF0})},
        {{0, 3, 0}, Repeated(64, 16, {0x00, 0x01, 0xFF, 0x00, 0xFE, 0xF0})}},
       older},
      {"newer controller, 2 KB pages", "chip = 0x91\n" + k2K, false, false, 12, 8,
       {{{0, 0, 3}, Repeated(64, 16, {0xF0, 0x00, 0xF0})},
        {{0, 3, 0}, [] {
           auto s = Repeated(64, 16, {0xF0, 0x01, 0xF1});
           s[2] = 0xF0;
           return s;
         }()}},
       newer},
      {"512-byte pages take the older record whatever the controller", "chip = 0x91\n" + k512, false, false, 7, 2,
       {{{0, 0, 7}, Repeated(16, 16, {0x00, 0x00, 0xFF, 0x00, 0xFF, 0xF0})},
        {{0, 3, 0}, Repeated(16, 16, {0x00, 0x01, 0xFF, 0x00, 0xFE, 0xF0})}},
       older},
      {"byte-interleaved pairs: a pair with a bad half holds nothing, the record split over both halves",
       "chip = 0x91\nces = 2\nbus = interleaved\n" + k2K, false, false, 28, 8,
       {{{0, 0, 3}, Repeated(64, 8, {0x00, 0xF0, 0xF0})},
        {{1, 0, 3}, Repeated(64, 8, {0x00, 0x00, 0xF0})},
        {{0, 3, 0}, Repeated(64, 8, {0x00, 0xF0, 0xF1})},
        {{1, 3, 0}, Repeated(64, 8, {0x01, 0x00, 0xF0})}},
       pairRule},
      {"blocks the card information keeps, and a page that holds a table, stay as they were",
       "chip = 0x91\n" + k2K, true, true, 0, 20,
       {{{0, 3, 1}, Repeated(64, 16, {0xF0, 0x00, 0xF0})},
        {{0, 3, 2}, Repeated(64, 16, {0xF0, 0x00, 0xF0})},
        {{0, 3, 3}, Repeated(64, 16, {0xF0, 0x00, 0xF0})},
        {{0, 6, 0}, [] {
           auto s = Repeated(64, 16, {0xF0, 0x01, 0xF1});
           s[2] = 0xF0;
           return s;
         }()}},
       newer},
      {"sectors past the last data block leave nothing", "chip = 0x91\n" + k2K, false, false, 14 * 16, 16, {}, newer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_.path() / "disk1");  // a fresh disk for each case
    std::string faults = c.disk.find("interleaved") != std::string::npos ? "bad_blocks = 1:1\nerase_fail = 0:2\n"
                                                                          : "bad_blocks = 0:1\nerase_fail = 0:2\n";
    auto station = Make("[disk1]\ncapacity = 256\n" + faults + c.disk);
    Disk& disk = station->disk(0);
    ClearAttention(*station);
    if (c.cis) {
      ASSERT_EQ(Send(disk, Cdb({0xFF, 0x1C}), kOut, 2048, cis).result.status, kStatusGood);
      ASSERT_EQ(Send(disk, Cdb({0xFF, 0x1D}), kNone).result.status, kStatusGood);
      ClearAttention(*station);
    }
    // the controller knows block 2 for bad once its erase failed
    const uint32_t block2 = 2 * disk.config().geometry.SectorsPerBlock();
    ASSERT_EQ(Send(disk, testing::FlashCdb(0x03, 0x66, 0, block2), kNone).result.sense, sense::kEraseFailure);
    if (c.tableOnBlock3) {
      ASSERT_EQ(disk.ProgramPage(0, 3, 0, Pattern(2048, 4), Pattern(64, 5)), NandStatus::Ok);
    }
    auto before = Snapshot(disk);
    // the same sectors twice: the second write finds the records in place and changes nothing
    for (int pass = 0; pass < 2; ++pass) {
      auto data = Pattern(c.count * 512u, static_cast<uint8_t>(pass));
      ASSERT_EQ(Send(disk, Write10(c.lba, c.count), kOut, data.size(), data).result.status, kStatusGood);
    }
    auto after = Snapshot(disk);
    const NandGeometry& g = disk.config().geometry;
    for (const Written& w : c.want) {
      SCOPED_TRACE(Where(w.at));
      std::vector<uint8_t> page(g.pageSize, 0xFF);
      page.insert(page.end(), w.spare.begin(), w.spare.end());
      EXPECT_EQ(after.at(w.at), page);
      EXPECT_TRUE(c.rule(w, after)) << "a scan would take the block for bad";
      after.erase(w.at);
    }
    for (const auto& [at, bytes] : after) {
      EXPECT_EQ(bytes, before.at(at)) << Where(at) << " changed";
    }
  }
}

}  // namespace
}  // namespace zql::flashsim
