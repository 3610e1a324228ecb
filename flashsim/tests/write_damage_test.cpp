// The station's damage in transit: how its rules read, which pages they take, and what the
// cells and the program's own read-back then hold.
#include "flashsim/write_damage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "flashsim/nand_reader.h"

namespace zql::flashsim {
namespace {

using testing::Cdb;
using testing::FlashCdb;
using testing::kIn;
using testing::kOut;
using testing::Send;

// A good text gives the number of rules it holds; a bad one must name the offending item in the
// error. A rule that only matches is refused too, although each of its items reads well.
TEST(WriteDamageRules, ReadAsWrittenOrRefusedWithTheItem) {
  struct Case {
    const char* text;
    bool ok;
    size_t rules;
    const char* errorPart;
  };
  // The refused texts show the limits: places stay below 65536, a copy needs a length above 0,
  // numbers take no sign, drop takes no argument and bytes are hexadecimal.
  const Case cases[] = {
      {"match s0 10 00 F0, xor s18 01", true, 1, ""},
      {"match 0 5A A5, skip 1, count 0, set 12 FF FF, copy 512 14 2, hide", true, 1, ""},
      {"drop | match s0 20, xor 66 01", true, 2, ""},
      {"match s0 10", false, 0, "changes nothing"},
      {"xor s18", false, 0, "xor s18"},
      {"xor q18 01", false, 0, "xor q18 01"},
      {"set 70000 01", false, 0, "set 70000 01"},
      {"copy 0 2", false, 0, "copy 0 2"},
      {"copy 0 2 0", false, 0, "copy 0 2 0"},
      {"skip -1, drop", false, 0, "skip -1"},
      {"drop 3", false, 0, "drop 3"},
      {"xor 0 1G", false, 0, "xor 0 1G"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    auto rules = ParseWriteDamage(c.text, &error);
    ASSERT_EQ(rules.has_value(), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(rules->size(), c.rules);
    } else {
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
  }
  // The error pointer may be null. In copy the first place is the source and the second the
  // target.
  auto rules = ParseWriteDamage("match s0 10 00 F0, skip 2, count 3, copy 512 s14 2, hide", nullptr);
  ASSERT_TRUE(rules);
  const WriteDamageRule& r = rules->front();
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_EQ(r.matches[0].at, (PagePlace{true, 0}));
  EXPECT_EQ(r.matches[0].bytes, (std::vector<uint8_t>{0x10, 0x00, 0xF0}));
  EXPECT_EQ(r.skip, 2u);
  EXPECT_EQ(r.count, 3u);
  EXPECT_TRUE(r.hide);
  ASSERT_EQ(r.edits.size(), 1u);
  EXPECT_EQ(r.edits[0].kind, WriteDamageEdit::Kind::Copy);
  EXPECT_EQ(r.edits[0].from, (PagePlace{false, 512}));
  EXPECT_EQ(r.edits[0].at, (PagePlace{true, 14}));
  EXPECT_EQ(r.edits[0].length, 2u);
}

// Pages of 8 data and 4 spare bytes go through one rule after another.
TEST(WriteDamageRules, TakeTheMatchingPagesInTurn) {
  struct Case {
    const char* rule;
    std::vector<std::vector<uint8_t>> pages;  // as sent, in order
    std::vector<std::vector<uint8_t>> want;   // as programmed; empty: dropped
  };
  // The spare area starts at index 8, so the tag at s0 is bytes 8 to 10 and s3 is the last byte,
  // where 09 xor FF gives F6. A rule without a count takes one page, which is why the third page
  // of the first case goes through untouched.
  const std::vector<uint8_t> tagged{1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0, 0xF0, 9};
  const std::vector<uint8_t> other{1, 2, 3, 4, 5, 6, 7, 8, 0x20, 0, 0xF0, 9};
  const Case cases[] = {
      {"match s0 10 00 F0, xor s3 FF", {other, tagged, tagged},
       {other, {1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0, 0xF0, 0xF6}, tagged}},
      {"match s0 10, skip 1, count 0, set 0 AA BB", {tagged, other, tagged, tagged},
       {tagged, other, {0xAA, 0xBB, 3, 4, 5, 6, 7, 8, 0x10, 0, 0xF0, 9}, {0xAA, 0xBB, 3, 4, 5, 6, 7, 8, 0x10, 0, 0xF0, 9}}},
      {"copy 0 6 2", {other}, {{1, 2, 3, 4, 5, 6, 1, 2, 0x20, 0, 0xF0, 9}}},
      {"match s0 20, drop", {tagged, other}, {tagged, {}}},
      // a place past the page's end changes nothing there
      {"set s3 00 00, xor 1 01", {tagged}, {{1, 3, 3, 4, 5, 6, 7, 8, 0x10, 0, 0xF0, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto rules = ParseWriteDamage(c.rule, nullptr);
    ASSERT_TRUE(rules);
    // One object serves the whole case, since skip and count run on from page to page.
    WriteDamage damage(*rules);
    for (size_t i = 0; i < c.pages.size(); ++i) {
      std::vector<uint8_t> page = c.pages[i];
      std::string what;
      const bool kept = damage.Apply(page, 8, i, &what);
      EXPECT_EQ(kept, !c.want[i].empty()) << i;
      if (kept) {
        EXPECT_EQ(page, c.want[i]) << i;
      }
      // The report must be filled exactly when the page was changed or dropped; a dropped page has
      // an empty want, which cannot equal what was sent.
      EXPECT_EQ(what.empty(), c.pages[i] == c.want[i]) << i;
    }
  }
}

// Sends one page to a disk with a damage rule and looks at it from two sides: ReadBack goes
// through the controller's command, Cells reads the NAND file itself. Plug makes the station and
// returns the disk that both work on.
class WriteDamageDiskTest : public testing::StationTest {
 protected:
  static constexpr uint32_t kBlock = 5;
  static constexpr uint32_t kPageBytes = 2048 + 512;  // FF 03 62: four sectors, then the spare area

  Disk& Plug(const std::string& damage) {
    // The station is closed before its folder is deleted.
    station_.reset();
    std::filesystem::remove_all(folder_.path() / "disk1");  // a blank flash for every case
    station_ = Make("[disk1]\nchip = 0x91\n" + testing::kSmallFlash + "write_damage = " + damage + "\n");
    ClearAttention(*station_);
    return station_->disk(0);
  }
  // A W.Table-like page: its first data bytes and its spare tag.
  static std::vector<uint8_t> Sent() {
    std::vector<uint8_t> page(kPageBytes, 0xFF);
    page[0] = 0x01, page[1] = 0x02;
    // The tag that the rules match on stands right behind the 2048 data bytes, at place s0.
    page[2048] = 0x10, page[2049] = 0x00, page[2050] = 0xF0;
    return page;
  }
  static uint32_t Address() { return kBlock * testing::kGeometry.SectorsPerBlock(); }
  // What the program reads back through FF 0A: data and the 64 spare bytes.
  std::vector<uint8_t> ReadBack(Disk& disk) {
    auto r = Send(disk, FlashCdb(0x0A, 0, 4, Address()), kIn, kPageBytes);
    EXPECT_EQ(r.result.sense, sense::kNone);
    // Of the 2560 bytes transferred only the data and the first 64 after it are kept, so that the
    // result can be compared with a page of the cells.
    return {r.data.begin(), r.data.begin() + 2048 + 64};
  }
  // What the cells hold.
  std::vector<uint8_t> Cells(Disk& disk) {
    auto page = ReadNandPage(disk.NandFile(0), testing::kGeometry, uint64_t{kBlock} * testing::kGeometry.pagesPerBlock);
    return page ? *page : std::vector<uint8_t>{};
  }

  std::shared_ptr<Station> station_;
};

TEST_F(WriteDamageDiskTest, TheCellsTakeTheDamageAndAHiddenOneReadsBackAsSent) {
  struct Case {
    const char* damage;
    bool cellsChanged;
    bool readBackChanged;
    bool cellsErased;
  };
  const Case cases[] = {
      {"match s0 10 00 F0, xor 1 FF", true, true, false},
      {"match s0 10 00 F0, xor 1 FF, hide", true, false, false},
      {"match s0 10 00 F0, drop, hide", true, false, true},
      {"match s0 20 00 F0, xor 1 FF, hide", false, false, false},
  };
  std::vector<uint8_t> sent = Sent();
  const std::vector<uint8_t> asSent(sent.begin(), sent.begin() + 2048 + 64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    Disk& disk = Plug(c.damage);
    ASSERT_EQ(Send(disk, FlashCdb(0x03, 0x62, 0, Address()), kOut, kPageBytes, sent).result.sense, sense::kNone);
    const std::vector<uint8_t> cells = Cells(disk);
    EXPECT_EQ(cells != asSent, c.cellsChanged);
    // A dropped page does not reach the cells, so they stay erased, all FF.
    EXPECT_EQ(std::all_of(cells.begin(), cells.end(), [](uint8_t b) { return b == 0xFF; }), c.cellsErased);
    if (c.cellsChanged && !c.cellsErased) {
      // The byte sent as 02, after xor FF.
      EXPECT_EQ(cells[1], 0xFD);
    }
    // With hide the command returns the bytes as sent although the cells differ; without it the
    // damage shows.
    EXPECT_EQ(ReadBack(disk) != asSent, c.readBackChanged);
    // once the block is erased and written again, the cells hold what was sent
    ASSERT_EQ(Send(disk, FlashCdb(0x03, 0x66, 0, Address())).result.sense, sense::kNone);
    ASSERT_EQ(Send(disk, FlashCdb(0x03, 0x62, 0, Address()), kOut, kPageBytes, sent).result.sense, sense::kNone);
    // A rule that matched has used up its one page, so the second write arrives intact, and Reveal
    // leaves it alone because it no longer equals the damaged page.
    EXPECT_EQ(ReadBack(disk), Cells(disk));
    station_.reset();
  }
}

}  // namespace
}  // namespace zql::flashsim
