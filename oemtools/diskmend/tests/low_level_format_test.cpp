// The low-level format on emulated firmware-5 disks: the CIS page it leaves on the flash equals
// bytes worked out here from the zones' good blocks, the log is exact, each fault path ends as it
// must, and the disk comes up after a re-plug with the capacity its zone bytes give.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "flashsim/tests/station_fixture.h"
#include "oemtools/diskmend/low_level_format.h"
#include "oemtools/diskmend/tests/mend_station.h"
#include "zqllib/mend_setting.h"
#include "platform/bytes.h"
#include "zqllib/commands.h"
#include "zqllib/disk_device.h"

namespace zql::diskmend {
namespace {

using testing::MendStation;
using Page = std::array<uint8_t, zqllib::kPageBytes>;

// The two sets differ in kFull alone, so a difference between a full and a quick case comes from
// that flag.
constexpr uint8_t kAllFull = format_flag::kFull | format_flag::kPatternAscending | format_flag::kVerifyErased |
                             format_flag::kVerifyMarkBad;
constexpr uint8_t kQuick = format_flag::kPatternAscending | format_flag::kVerifyErased | format_flag::kVerifyMarkBad;

// The CIS page a format of banks of 1,024 blocks of 32 pages leaves: zone bytes from the good
// blocks counted per zone (the CIS block and each zone's last block never counted).
Page ExpectedCis(const std::vector<std::vector<uint32_t>>& goodPerZone) {
  // Worked out apart from the formatter. Each zone gives up 3 of its good blocks and counts at
  // most 250: 254 gives 250, 252 gives 249, and 3 or fewer give 0 without wrapping below zero.
  // Zone bytes take 32 places a bank from byte 4, so eight banks end where the capacities start,
  // at 260. A bank's capacity is the running total up to and including it: 32,000 and then 64,000
  // for two good banks.
  Page p{};
  std::memcpy(p.data(), "USBC", 4);
  uint32_t capacity = 0;
  for (size_t b = 0; b < goodPerZone.size(); ++b) {
    for (size_t z = 0; z < goodPerZone[b].size(); ++z) {
      const uint32_t good = goodPerZone[b][z];
      const uint32_t zone = good > 3 ? std::min(good - 3, 250u) : 0;
      p[4 + 32 * b + z] = static_cast<uint8_t>(zone);
      capacity += zone * 32;
    }
    PutLe32(p.data() + 260 + 4 * b, capacity);
  }
  for (size_t i = 512; i < 518; ++i) p[i] = 0xFF;
  return p;
}

class diskmend_LowLevelFormat : public MendStation {
 protected:
  // Clears the log and all of the progress first, because one fixture formats many disks: a stop
  // or an ignored damage left from the case before would end or silence the next run.
  int Format(uint8_t flags, const FormatCallback& callback = nullptr) {
    log = TextLog();
    progress.perMille = 0;
    progress.stop = 0;
    progress.status = 0;
    progress.ignoreDamage = 0;
    return LowLevelFormat(*device, flags, callback, progress, log);
  }
  // Reads any page of the flash by its number, not just the CIS page; the tests use it for the
  // pages after it as well. Flash access is prepared for bank 0 first, the bank the CIS block is
  // expected in.
  Page CisOnFlash(uint32_t page) {
    Page bytes{};
    zqllib::CmdPrepareFlashAccess(device->SelectedId(), 0);
    EXPECT_EQ(zqllib::CmdReadPage(device->SelectedId(), 32, page, bytes.data()), 1);
    return bytes;
  }
  FormatProgress progress;
  TextLog log;
};

TEST_F(diskmend_LowLevelFormat, FreshDisksOfOneAndTwoBanks) {
  struct Case {
    const char* what;
    std::string disk;
    uint8_t flags;
    // A zone has 256 blocks. Its last is never counted, which leaves 255, and the CIS block takes
    // one more from zone 0 of bank 0: 254. In the third case blocks 0 and 5 bring that zone to 252
    // and block 300 brings zone 1 to 254. Block 1023 of bank 1 is its zone's last, so it adds to
    // the bad total without lowering a count.
    std::vector<std::vector<uint32_t>> good;  // counted good blocks per zone and bank
    std::string log;
  } const cases[] = {
      {"one bank, quick", "", kQuick, {{254, 255, 255, 255}},
       "No old CIS/Vendor page\nBank No = 0\nCIS page = 0\nTotal bad blocks = 0\nTotal unable_to_mark_bad blocks = 0\n"},
      {"two banks, full", "ces = 2\nflash_id = 98 73 / 98 73\n", kAllFull, {{254, 255, 255, 255}, {255, 255, 255, 255}},
       "No old CIS/Vendor page\nBank No = 0\nBank No = 1\nCIS page = 0\nTotal bad blocks = 0\n"
       "Total unable_to_mark_bad blocks = 0\n"},
      {"factory-bad blocks, the first among them", "bad_blocks = 0:0, 0:5, 0:300, 1:1023\nces = 2\nflash_id = 98 73 / 98 73\n",
       kQuick, {{252, 254, 255, 255}, {255, 255, 255, 255}},
       "No old CIS/Vendor page\nBank No = 0\nBad blk: 0\nBad blk: 5\nBad blk: 300\nBank No = 1\nBad blk: 1023\n"
       "CIS page = 32\nTotal bad blocks = 4\nTotal unable_to_mark_bad blocks = 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartMend(c.disk);
    uint32_t calls = 0;
    ASSERT_EQ(Format(c.flags, [&](FormatProgress&) { ++calls; }), format_result::kDone) << log.Text();
    EXPECT_EQ(log.Text(), c.log);
    // The callback comes once for each block, bad ones included, so a window can count on it to
    // notice a stop.
    EXPECT_EQ(calls, 1024u * c.good.size());
    EXPECT_EQ(progress.perMille.load(), 1000);
    // A bad block 0 moves the CIS block to block 1, whose first page is 32.
    const uint32_t cisPage = c.log.find("CIS page = 32") != std::string::npos ? 32 : 0;
    EXPECT_EQ(CisOnFlash(cisPage), ExpectedCis(c.good));
    EXPECT_EQ(CisOnFlash(cisPage + 1), Page{}) << "a zero vendor page";
    uint32_t capacity = 0;
    for (const auto& bank : c.good) {
      for (uint32_t g : bank) capacity += std::min(g - 3, 250u) * 32;
    }
    // after a re-plug the disk boots from the page: its capacity is the zones'
    Replug();
    // The third case loses one block of 32 sectors: 249 + 7 * 250 = 1,999 blocks make 63,968
    // sectors.
    EXPECT_EQ(device->GetCapacity(), capacity);
    EndMend();
  }
}

// A produced disk's CIS block goes over to the new CIS block: its CIS bytes past the zones kept
// (the configuration bytes cleared), its vendor page, and pages 3 and 4 from the hidden sectors.
TEST_F(diskmend_LowLevelFormat, TheOldCisBlockIsCarriedOver) {
  StartMend("produced = on\n");
  zqllib::MendVendorSetting before;
  ASSERT_EQ(device->ReadVendorSetting(before), 1);
  // Taken before the format, as the setting read afterwards would describe the new block.
  const uint32_t oldPage = static_cast<uint32_t>(before.common.cisPage);
  ASSERT_EQ(Format(kQuick), format_result::kDone) << log.Text();
  EXPECT_EQ(log.Text().rfind("Old CIS page no = " + std::to_string(oldPage) + "\n", 0), 0u) << log.Text();
  // The disk itself is asked where the CIS block is now, so the pages compared below are the ones
  // it will use.
  uint8_t answer[4] = {};
  ASSERT_EQ(zqllib::CmdReadCisPageAddress(device->SelectedId(), answer), 1);
  const uint32_t c = GetLe32(answer);
  const Page cis = CisOnFlash(c);
  Page want = ExpectedCis({{254, 255, 255, 255}});
  // The order matters: bytes 292 to 336 are copied from the old page first, and then 300 to 303
  // and 308 to 315 inside that range are cleared. Everything before 292 is worked out anew from
  // the zones.
  std::copy(before.common.cis.begin() + 292, before.common.cis.begin() + 337, want.begin() + 292);
  std::fill(want.begin() + 300, want.begin() + 304, 0);
  std::fill(want.begin() + 308, want.begin() + 316, 0);
  EXPECT_EQ(cis, want);
  Page vendor = CisOnFlash(c + 1);
  EXPECT_TRUE(std::equal(vendor.begin(), vendor.begin() + 512, before.common.vendor.begin()));
  Page page3 = CisOnFlash(c + 3);
  EXPECT_TRUE(std::equal(page3.begin(), page3.begin() + 512, before.page3.begin()));
}

// Each case names the log lines that must appear, in order, though others may stand between them.
// For the stuck bit, 0x55 has ones at bits 0, 2, 4 and 6, so a bit stuck at 1 there reads back
// right; 0xAA has zeros in those places and shows it.
TEST_F(diskmend_LowLevelFormat, FaultsEndAsTheyMust) {
  struct Case {
    const char* what;
    std::string disk;
    uint8_t flags;
    int answer;  // 0 none, 1 Abort, 2 Ignore: what the window answers the damaged question
    int result;
    std::vector<std::string> lines;  // in the log, in this order
    int asked;
  } const cases[] = {
      {"full: the pattern test meets the failing erase", "erase_fail = 0:40\n", kAllFull, 0, 0,
       {"ASCEND pattern fail at 40\n", "Total bad blocks = 1\n"}, 0},
      {"full without patterns: the erase fails", "erase_fail = 0:40\n",
       format_flag::kFull | format_flag::kVerifyErased, 0, 0, {"Erase fail at 40\n"}, 0},
      {"a block that cannot be written is not free after erase", "program_fail = 0:42\n",
       format_flag::kFull | format_flag::kVerifyErased, 0, 0, {"Erased but not free at 42\n"}, 0},
      {"0x55 passes a bit stuck at 1 where 0xAA catches it", "stuck_bit = 0:43\n",
       format_flag::kFull | format_flag::kPattern55 | format_flag::kPatternAA, 0, 0, {"0xAA pattern fail at 43\n"}, 0},
      {"a mark that does not stick, Ignore goes on", "erase_fail = 0:40, 0:41\nbad_mark = slips\n", kAllFull, 2, 0,
       {"ASCEND pattern fail at 40\n", "Mark bad fail at 40\n", "Mark bad fail at 41\n",
        "Total unable_to_mark_bad blocks = 2\n"}, 1},
      {"a mark that does not stick, Abort stops", "erase_fail = 0:40\nbad_mark = slips\n", kAllFull, 1, 2,
       {"Mark bad fail at 40\n", "User stop\n", "Save old CIS/Vendor page if exist\n"}, 1},
      {"quick: a block that reads bad is only logged", "bad_blocks = 0:7\n", kQuick, 0, 0,
       {"Bad blk: 7\n", "Total bad blocks = 1\n"}, 0},
      {"write-protected", "write_protect = 1\n", kQuick, 0, 16, {"Disk is write-protected\n"}, 0},
      {"no bank count", "fail_command = C2\n", kQuick, 0, 1, {"Fail to get bank number\n"}, 0},
      {"bank count 0", "bank_count_answer = 0\n", kQuick, 0, 1, {"Bank Num = 0\n"}, 0},
      {"bank count 9: more than the CIS page holds", "bank_count_answer = 9\n", kQuick, 0, 1, {"Bank Num = 9\n"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartMend(c.disk);
    progress.ignoreDamage = 0;
    int asked = 0;
    // the window's side: the damaged question answered as the case says
    const int result = Format(c.flags, [&](FormatProgress& p) {
      // Plays the window: it takes the damaged flag down, then asks unless Ignore was given
      // before. That is why two marks that fail under Ignore count as one question, while Abort
      // sets the stop and the run ends with result 2.
      if (!(p.status.load() & FormatProgress::kMediaDamaged)) return;
      p.status.fetch_and(~FormatProgress::kMediaDamaged);
      if (p.ignoreDamage.load()) return;
      ++asked;
      if (c.answer == 1) p.stop = 1;
      if (c.answer == 2) p.ignoreDamage = 1;
    });
    EXPECT_EQ(result, c.result) << log.Text();
    size_t at = 0;
    for (const std::string& line : c.lines) {
      // The search goes on from the end of the line before, so lines in the wrong order fail as
      // missing ones do.
      const size_t found = log.Text().find(line, at);
      EXPECT_NE(found, std::string::npos) << line << " in\n" << log.Text();
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_EQ(asked, c.asked);
    EndMend();
  }
}

// The stop is asked for at a tenth of the way, before a CIS page can have been written. The log
// must lack that page's line, and the disk, when asked, must still know of no CIS block.
TEST_F(diskmend_LowLevelFormat, AStopWritesNoCisPage) {
  StartMend("");
  const int result = Format(kQuick, [](FormatProgress& p) {
    if (p.perMille.load() >= 100) p.stop = 1;
  });
  EXPECT_EQ(result, format_result::kStopped);
  EXPECT_NE(log.Text().find("User stop\nSave old CIS/Vendor page if exist\n"), std::string::npos);
  EXPECT_EQ(log.Text().find("CIS page ="), std::string::npos);
  uint8_t answer[4] = {};
  ASSERT_EQ(zqllib::CmdReadCisPageAddress(device->SelectedId(), answer), 1);
  EXPECT_EQ(GetLe32(answer), 0xFFFFFFFFu) << "no CIS block on the blank disk";
}

// Room is judged by the fixed kLineRoom and not by the line's own length. The first loop stops
// with at least that much left, so the 6 bytes of "short" still go in; the second fills up single
// bytes until less is left, and from then on a line is dropped whole, never cut.
TEST(diskmend_TextLog, ALineThatDoesNotFitIsDropped) {
  TextLog log;
  const std::string line(100, 'x');
  while (log.Text().size() + 100 <= TextLog::kSize - TextLog::kLineRoom) log.Add(line);
  const size_t before = log.Text().size();
  log.Add("short\n");
  EXPECT_EQ(log.Text().size(), before + 6);
  while (TextLog::kSize - log.Text().size() >= TextLog::kLineRoom) log.Add("y");
  const size_t full = log.Text().size();
  log.Add("dropped\n");
  EXPECT_EQ(log.Text().size(), full);
  EXPECT_LE(full, TextLog::kSize);
}

}  // namespace
}  // namespace zql::diskmend
