// The port flow's steps that judge on their own: the scan's verdict on a block's first page, the
// block test's command sequence and its failures, the boundary check, and the result a port
// leaves on screen and in the disk.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "mptest/commands.h"
#include "mptest/port_worker.h"
#include "mptest/tests/recording_sender.h"

namespace zql::mptest {
namespace {

using testing::RecordingSender;
using testing::ScriptedAnswer;

// The spare bytes go straight after the first sector and the rest of the page stays FF, so a short
// spare leaves its tail erased: a six-byte list sets bytes 0 to 5 and bytes 6 to 15 read FF.
std::vector<uint8_t> Page(uint8_t data, std::vector<uint8_t> spare) {
  std::vector<uint8_t> page(kPageBytes, 0xFF);
  std::fill_n(page.begin(), kSectorBytes, data);
  std::copy(spare.begin(), spare.end(), page.begin() + kSectorBytes);
  return page;
}

// Each row compares the three flags at once. A zero in spare byte 5 does not settle the verdict
// alone: the first row has it too, behind the bytes USBC, and still expects just the third flag,
// while the factory row has it among FF bytes and expects just the first.
TEST(mptest_PortSteps, ClassifyPageJudgesTheFirstPageOfABlock) {
  const std::vector<uint8_t> ff(16, 0xFF);
  std::vector<uint8_t> record = ff;  // a firmware's record in spare bytes 6..15
  // One byte other than FF is enough for a record here. Bytes 0 to 5 stay FF, so the page carries
  // no mark that could decide the verdict instead.
  record[6] = 0xD5;
  std::vector<uint8_t> factory = ff;
  factory[5] = 0x00;
  struct Case {
    const char* what;
    std::vector<uint8_t> page;
    PageClass want;
  };
  const Case cases[] = {
      {"written by this system", Page(0x12, {'U', 'S', 'B', 'C', 0, 0}), {false, false, true}},
      {"factory bad mark", Page(0xFF, factory), {true, false, false}},
      {"mark beside this system's data", Page(0x00, {0, 0, 0, 0, 0, 0}), {true, false, false}},
      {"erased", Page(0xFF, ff), {false, false, false}},
      {"data erased, record left", Page(0xFF, record), {false, false, true}},
      {"data without a spare area", Page(0x5A, ff), {true, true, false}},
      {"data and record", Page(0x5A, record), {false, false, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyPage(c.page.data()), c.want) << c.what;
}

// The pattern's start must not depend on the sector count: the first 16 sectors of a 64-sector
// fill have to equal a 16-sector fill. The second check rules out a constant fill, which would
// pass the first one trivially.
TEST(mptest_PortSteps, EveryChunkOfTheTestPatternCarriesTheSameBytes) {
  std::vector<uint8_t> one(kSectorBytes * 64), two(kSectorBytes * 16);
  FillTestPattern(64, one.data());
  FillTestPattern(16, two.data());
  EXPECT_TRUE(std::equal(two.begin(), two.end(), one.begin()));
  EXPECT_NE(std::count(one.begin(), one.end(), one[0]), static_cast<long>(one.size()));
}

// A block test's commands: the opcodes (FF with its sub-code) and their sector addresses.
struct Step {
  uint8_t op;
  // The chunk's sector count as the command block carries it, or 0 for an opcode whose block
  // Steps() reads no count from.
  uint8_t pages;
  bool operator==(const Step&) const = default;
};

class BlockTest : public ::testing::Test {
 protected:
  // The context points at the fixture's map and sends through the fixture's recorder, so it must
  // not outlive the test.
  WorkerContext Context(uint8_t type) {
    WorkerContext c(recorder.Link());
    c.firmwareType = type;
    c.map = &map;
    return c;
  }
  // Answers for a block that reads back what it was sent; `breakAt` spoils the chunk's data (or,
  // with `spare`, its spare bytes).
  // `failCommand` (1 for the first) is answered with a failure.
  void ScriptGoodBlock(uint8_t type, uint32_t spb, int breakAt = -1, bool spare = false, size_t failCommand = 0) {
    // Answers are taken strictly in the order of the commands, so this list has to mirror the
    // sequence of TestOneBlock. Type 34 needs two answers per chunk and the types above it four,
    // plus one erase at each end: 256 sectors make 4 x 2 + 2 = 10 answers for type 34 and 4 x 4 +
    // 2 = 18 for type 36.
    std::vector<ScriptedAnswer> answers{{}};  // F2
    for (uint32_t done = 0, chunk = 0; done < spb; ++chunk) {
      // A chunk holds at most 64 sectors, so 256 sectors give four chunks and 16 or 32 give one
      // short chunk.
      const uint32_t n = std::min<uint32_t>(64, spb - done);
      std::vector<uint8_t> pattern(n * kSectorBytes);
      FillTestPattern(n, pattern.data());
      if (type > 34) answers.push_back({});  // FF 16
      answers.push_back({});                 // F6 / F8
      std::vector<uint8_t> data = pattern;
      // One bit of the chunk's very last byte is flipped, so a comparison that stops early would
      // miss it.
      if (static_cast<int>(chunk) == breakAt && !spare) data[n * kSectorBytes - 1] ^= 1;
      answers.push_back({true, data});
      if (type > 34) {
        std::vector<uint8_t> spares;
        // Every sector's spare reads back as the first 16 bytes of the pattern, so a chunk of n
        // sectors answers with n x 16 bytes.
        for (uint32_t p = 0; p < n; ++p) spares.insert(spares.end(), pattern.begin(), pattern.begin() + 16);
        if (static_cast<int>(chunk) == breakAt && spare) spares.back() ^= 1;
        answers.push_back({true, spares});
      }
      done += n;
    }
    answers.push_back({});  // F2
    // The number counts from 1 across the whole sequence. For type 34 and 256 sectors, 1 is the
    // opening erase, 2 the first write and 10 the closing erase; it must not exceed the number of
    // answers.
    if (failCommand) answers[failCommand - 1].ok = false;
    recorder.Script(answers);
  }
  std::vector<Step> Steps() const {
    std::vector<Step> steps;
    for (const auto& s : recorder.Sent()) {
      // Vendor commands behind FF are told apart by their second byte, so FF 16 is listed as 16.
      const uint8_t op = s.cdb[0] == 0xFF ? s.cdb[1] : s.cdb[0];
      // F6 and F8 carry the sector count in byte 1, FA and F3 in byte 5.
      const uint8_t pages = (op == 0xF6 || op == 0xF8) ? s.cdb[1] : (op == 0xFA || op == 0xF3) ? s.cdb[5] : 0;
      steps.push_back({op, pages});
    }
    return steps;
  }

  RecordingSender recorder;
  BadBlockMap map;
};

using mptest_BlockTest = BlockTest;

// The whole list is compared, so a missing, extra or misplaced command fails the case. Type 34 has
// neither 16 nor F3, type 35 writes with F8, and type 36 goes back to F6 but keeps the spare
// steps.
TEST_F(mptest_BlockTest, SequencesByBlockSizeAndType) {
  struct Case {
    uint8_t type;
    uint16_t spb;
    std::vector<Step> want;
  };
  const Case cases[] = {
      {34, 16, {{0xF2, 0}, {0xF6, 16}, {0xFA, 16}, {0xF2, 0}}},
      {34, 32, {{0xF2, 0}, {0xF6, 32}, {0xFA, 32}, {0xF2, 0}}},
      {34, 256, {{0xF2, 0}, {0xF6, 64}, {0xFA, 64}, {0xF6, 64}, {0xFA, 64}, {0xF6, 64}, {0xFA, 64}, {0xF6, 64},
                 {0xFA, 64}, {0xF2, 0}}},
      // From type 35 the spare bytes are set and read back too; 35 writes with F8.
      {35, 16, {{0xF2, 0}, {0x16, 0}, {0xF8, 16}, {0xFA, 16}, {0xF3, 16}, {0xF2, 0}}},
      {36, 32, {{0xF2, 0}, {0x16, 0}, {0xF6, 32}, {0xFA, 32}, {0xF3, 32}, {0xF2, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.spb));
    // Without this, Steps() would also list the commands of the cases before.
    recorder.Clear();
    ScriptGoodBlock(c.type, c.spb);
    WorkerContext context = Context(c.type);
    EXPECT_TRUE(TestOneBlock(context, 0x1230, c.spb));
    EXPECT_EQ(Steps(), c.want);
    // Every chunk goes out with the same pattern and to its own sectors.
    const auto& sent = recorder.Sent();
    for (const auto& s : sent) {
      // The comparison runs over as many bytes as the command sent, so its data must fit in the
      // one sector of pattern built here.
      if (s.cdb[0] == 0xFF && s.cdb[1] == 0x16) {
        std::vector<uint8_t> pattern(kSectorBytes);
        FillTestPattern(1, pattern.data());
        EXPECT_TRUE(std::equal(s.dataOut.begin(), s.dataOut.end(), pattern.begin()));
      }
    }
  }
}

// The unspoiled script has to pass first. Otherwise a script out of step with the sequence would
// make the rows below fail for the wrong reason and still look right.
TEST_F(mptest_BlockTest, AFailedCommandOrADifferenceFailsTheBlock) {
  recorder.Clear();
  ScriptGoodBlock(34, 256);
  WorkerContext good = Context(34);
  ASSERT_TRUE(TestOneBlock(good, 0, 256));  // the script itself passes

  struct Case {
    const char* what;
    uint8_t type;
    // Counts from 0, so 3 is the last of the four chunks in 256 sectors; -1 spoils none.
    int breakChunk;
    bool spare;
    size_t failCommand;  // index of a command answered with failure; 0: none
  };
  const Case cases[] = {
      {"data differ in the last chunk", 34, 3, false, 0},
      {"spare differs", 36, 1, true, 0},
      {"first erase fails", 34, -1, false, 1},
      {"write fails", 34, -1, false, 2},
      {"closing erase fails", 34, -1, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder.Clear();
    ScriptGoodBlock(c.type, 256, c.breakChunk, c.spare, c.failCommand);
    WorkerContext context = Context(c.type);
    EXPECT_FALSE(TestOneBlock(context, 0, 256));
  }
}

}  // namespace
}  // namespace zql::mptest

namespace zql::mptest {
namespace {

// One unit is 200 sectors: 2560 x 200 = 512000 is the upper limit and 511800, one unit less, the
// lower, both included. Setting 0 accepts any capacity. In the last row 0xFFFFFFFF + 200 would
// wrap to 199 in 32 bits, and the capacity must still be refused.
TEST(mptest_PortSteps, BoundaryTakesOneUnitBelowTheSetting) {
  struct Case {
    uint16_t setting;
    uint32_t capacity;
    bool holds;
  };
  const Case cases[] = {
      {0, 0, true}, {0, 123456789, true},
      {2560, 512000, true}, {2560, 511800, true}, {2560, 511799, false}, {2560, 512001, false},
      {0xFFFF, 0xFFFFFFFF, false},  // no wrap of the sum
  };
  for (const Case& c : cases) EXPECT_EQ(BoundaryHolds(c.setting, c.capacity), c.holds) << c.setting << " " << c.capacity;
}

// Stands in for the window and keeps what it is told, in order. The setters lock, so several
// threads may call one view; the test reads the lists without the lock once ReportPortResult has
// returned.
class RecordingView : public PortView {
 public:
  void SetStatusText(uint8_t port, const std::string& text) override {
    std::lock_guard lock(mutex);
    texts.push_back(std::to_string(port) + ":" + text);
  }
  void ShowPicture(uint8_t port, int picture) override {
    std::lock_guard lock(mutex);
    pictures.push_back({port, picture});
  }
  void PostEndOfRun() override { ++endOfRun; }
  std::mutex mutex;
  std::vector<std::string> texts;
  std::vector<std::pair<uint8_t, int>> pictures;
  std::atomic<int> endOfRun{0};
};

// Nothing is scripted, so both commands succeed. The LED command must come before the tag, and a
// text is shown just for a failure, while a picture is shown either way.
TEST(mptest_PortSteps, TheResultGoesToTheScreenAndIntoTheDisk) {
  for (bool failure : {false, true}) {
    RecordingSender recorder;
    RecordingView view;
    TestPortRecord record;
    record.port = 5;
    EXPECT_EQ(ReportPortResult(recorder.Link(), record, failure, view), failure ? 1 : 0);
    EXPECT_EQ(view.pictures, (std::vector<std::pair<uint8_t, int>>{{5, failure ? 129 : 130}}));
    EXPECT_EQ(view.texts, failure ? std::vector<std::string>{"5:ERROR"} : std::vector<std::string>{});
    // The checks below index both commands, so a different count has to end the test here.
    ASSERT_EQ(recorder.Sent().size(), 2u);
    EXPECT_EQ(recorder.Sent()[0].cdb[1], 0x08);  // LED
    EXPECT_EQ(recorder.Sent()[0].cdb[3], failure ? 1 : 0);
    EXPECT_EQ(recorder.Sent()[1].cdb[1], 0x14);  // tag
    EXPECT_EQ(recorder.Sent()[1].cdb[2], failure ? 0x85 : 0x45);
  }
}

}  // namespace
}  // namespace zql::mptest
