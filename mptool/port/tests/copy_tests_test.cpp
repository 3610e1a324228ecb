// The LBA and copy tests on an emulated disk: what they write lands in the disk's image, the
// trace shows the chunks, and seeded faults give each failure line.
#include "mptool/port/copy_tests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "mptool/port/tests/port_check_station.h"
#include "platform/text_format.h"

namespace zql::mptool {
namespace {

using testing::PortCheckStation;

// Operation codes are the first byte of a command block, with the sector address in bytes 2 to 5.
// A fault key such as "2A 00 00 00 00 80" therefore names the write that starts at LBA 0x80.
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kRead10 = 0x28;

// `capacity` counts 512-byte sectors, so 16384 is 8 MB. `extra` follows the disk's own keys and so
// falls in the [disk1] section; it must bring its own line end.
std::string DiskIni(uint32_t capacity, std::string_view extra = {}) {
  return "[station]\nseed = 3\n[disk1]\nchip = 0x61\nflash_id = 98 DA 90 15 76\ncapacity = " +
         std::to_string(capacity) + "\n" + std::string(extra);
}

class CopyTests : public PortCheckStation {
 protected:
  // The allocators set by the tests capture locals of the test body by reference. They are taken
  // back here, before the next test could call one whose locals are gone.
  void TearDown() override {
    SetCopyBufferAllocator({});
    PortCheckStation::TearDown();
  }

  // The sector range of one read or write command. The defaulted comparison lets whole lists be
  // checked with EXPECT_EQ.
  struct Chunk {
    uint32_t lba;
    uint32_t count;
    bool operator==(const Chunk&) const = default;
  };
  // Gives the commands of one opcode in the order of the trace. A command that failed is in the
  // list too, which the counts of the failure tests rely on.
  std::vector<Chunk> Chunks(uint8_t opcode) const {
    std::vector<Chunk> out;
    for (const auto& e : Commands(opcode)) out.push_back({CdbLba(e), CdbCount(e)});
    return out;
  }
};

// Sets the stop flag when a box text starting with `trigger` is shown: a stop in the middle of a test.
class StopAtText : public testing::PortRecorder {
 public:
  explicit StopAtText(std::string trigger) : trigger_(std::move(trigger)) {}
  // The text is recorded before the stop is requested, so LastText() still sees it. `station` must
  // be set before the run: while it is null the texts are recorded and no stop comes.
  void SetText(int controlId, const std::string& text) override {
    PortRecorder::SetText(controlId, text);
    // rfind with position 0 looks for the trigger at the start of the text and nowhere else.
    if (text.rfind(trigger_, 0) == 0 && station) station->stop.request_stop();
  }

 private:
  std::string trigger_;
};

// 10 MB is 20,480 sectors, more than the disk's 16,384, so the disk is the limit: 128 chunks of
// 128 sectors.
TEST_F(CopyTests, LbaTestOfTenMegabytesOnAnEightMegabyteDiskCoversTheDiskThenBlanksIt) {
  Open(DiskIni(16384));
  EXPECT_TRUE(RunLbaTest(Rec(), 16384, 10));
  EXPECT_EQ(PortLog(), "\tLBATest 10M activate\r\n");
  std::vector<Chunk> writes = Chunks(kWrite10);
  std::vector<Chunk> reads = Chunks(kRead10);
  ASSERT_EQ(writes.size(), 2u * 128);  // pattern, then blank
  ASSERT_EQ(reads.size(), 128u);
  for (uint32_t i = 0; i < 128; ++i) {
    EXPECT_EQ(writes[i], (Chunk{i * 128, 128}));
    EXPECT_EQ(writes[128 + i], (Chunk{i * 128, 128}));
    EXPECT_EQ(reads[i], (Chunk{i * 128, 128}));
  }
  EXPECT_EQ(Lun(0, 16384), std::vector<uint8_t>(16384 * 512, 0));
  EXPECT_EQ(Window().Texts().front().text, "LBATest 10M");
  // The text carries the start of the last chunk: 127 * 128 = 16,256 sectors, or 7.94 MB.
  EXPECT_EQ(Window().LastText(Rec().boxId), "BLANK  7.94 M");
}

// 1 MB would be 2,048 sectors, but the disk ends at 1,000. Seven full chunks reach sector 896 and
// the eighth takes the remaining 104.
TEST_F(CopyTests, LbaTestLastChunkStopsAtTheLimit) {
  Open(DiskIni(1000));
  EXPECT_TRUE(RunLbaTest(Rec(), 1000, 1));
  std::vector<Chunk> writes = Chunks(kWrite10);
  ASSERT_EQ(writes.size(), 2u * 8);
  EXPECT_EQ(writes[7], (Chunk{896, 104}));
  EXPECT_EQ(Chunks(kRead10).back(), (Chunk{896, 104}));
}

// 1 MB is 16 chunks. A fault in one chunk ends the pattern pass, and the blanking pass then starts
// again from sector 0 and makes its own log line if it fails as well.
TEST_F(CopyTests, LbaTestFailuresLogTheirLineAndStillBlank) {
  struct Case {
    const char* name;
    const char* fault;
    std::string log;
    size_t blankWrites;  // writes of the blanking pass
  } cases[] = {
      // the blanking pass meets the same failed write and ends there
      {"write", "fail_command = 2A 00 00 00 00 80\n",
       "\tLBATest 1M activate\r\n\t### Error: CopyTest Fail(Write LBA=0x00000080)\r\n"
       "\t### Error: CopyTest Fail(BLANK LBA=0x00000080)\r\n",
       2},
      {"read", "fail_command = 28 00 00 00 01 00\n",
       "\tLBATest 1M activate\r\n\t### Error: CopyTest Fail(Read LBA=0x00000100)\r\n", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(DiskIni(4096, c.fault));
    EXPECT_FALSE(RunLbaTest(Rec(), 4096, 1));
    EXPECT_EQ(PortLog(), c.log);
    // Each chunk is written and read back before the next one. The write fault at 0x80 hits the
    // second chunk, giving 2 writes; the read fault at 0x100 hits the third, whose write has
    // already been made, giving 3.
    const size_t patternWrites = std::string(c.name) == "write" ? 2 : 3;
    EXPECT_EQ(Chunks(kWrite10).size(), patternWrites + c.blankWrites);
    NextCase();
  }
}

// The fault inverts byte 17 of sector 0x85. The log names the chunk's start, 0x80, and the offset
// inside the chunk: 5 * 512 + 17 = 2,577, which is 0x0A11.
TEST_F(CopyTests, LbaTestCompareFailureNamesTheFirstDifferingByte) {
  Open(DiskIni(4096, "read_flip = 0x85:17\n"));
  EXPECT_FALSE(RunLbaTest(Rec(), 4096, 1));
  const std::string prefix = "\tLBATest 1M activate\r\n\t### Error: CopyTest Fail(Compare LBA=0x00000080, 0A11=";
  ASSERT_EQ(PortLog().rfind(prefix, 0), 0u) << PortLog();
  // The pattern is not known here, so both bytes are taken from the log line, the written one
  // first, and checked against each other: the flipped byte is the complement.
  unsigned written = 0, read = 0;
  ASSERT_EQ(std::sscanf(PortLog().c_str() + prefix.size(), "%02X,%02X)\r\n", &written, &read), 2);
  EXPECT_EQ(read, (~written) & 0xFFu);
  // The two hex bytes and the comma take 5 characters; nothing may follow the closing bracket and
  // line end.
  EXPECT_EQ(PortLog().substr(prefix.size() + 5), ")\r\n");
  // blanked after the failure
  EXPECT_EQ(Lun(0, 2048), std::vector<uint8_t>(2048 * 512, 0));
}

// A stop is no failure: the test returns true. The third chunk would start at sector 256, which is
// 0.125 MB and is shown as 0.12.
TEST_F(CopyTests, StopDuringTheLbaTestPassesAndLeavesThePattern) {
  Open(DiskIni(4096));
  StopAtText stopper("LBATest  0.12 M");  // before the third chunk
  Ports().window = &stopper;
  stopper.station = &Ports();
  EXPECT_TRUE(RunLbaTest(Rec(), 4096, 1));
  EXPECT_EQ(Chunks(kWrite10).size(), 2u);  // no blanking write: the flag is still set
  EXPECT_EQ(Chunks(kRead10).size(), 2u);
  EXPECT_NE(Lun(0, 1), std::vector<uint8_t>(512, 0));
  // The blanking pass still shows its first text before it sees the flag and ends.
  EXPECT_EQ(stopper.LastText(Rec().boxId), "BLANK  0.00 M");
}

// The second parameter is the distance between positions, chunk * 100 / percent: for 10 percent,
// 128 * 100 / 10 = 1,280 sectors. A percent above 100 counts as 100, so chunks never overlap.
TEST_F(CopyTests, CopyTestSpreadsThePatternByPercent) {
  struct Case {
    int percent;
    uint32_t capacity;
    std::string parameterLine;
    std::vector<Chunk> writes;  // expected, in order
  } cases[] = {
      {100, 512, "\t\tParameter = 128, 128\r\n", {{0, 128}, {128, 128}, {256, 128}, {384, 128}}},
      {150, 512, "\t\tParameter = 128, 128\r\n", {{0, 128}, {128, 128}, {256, 128}, {384, 128}}},
      {10, 4000, "\t\tParameter = 128, 1280\r\n", {{0, 128}, {1280, 128}, {2560, 128}, {3840, 128}}},
      // the last chunk is cut at the end of the disk
      {100, 400, "\t\tParameter = 128, 128\r\n", {{0, 128}, {128, 128}, {256, 128}, {384, 16}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    SCOPED_TRACE(c.capacity);
    Open(DiskIni(c.capacity));
    EXPECT_TRUE(RunCopyTest(Rec(), c.capacity, c.percent));
    EXPECT_EQ(PortLog(), FormatText("\tCopyTest activate(%d)\r\n", {std::min(c.percent, 100)}) + c.parameterLine);
    EXPECT_EQ(Chunks(kWrite10), c.writes);
    // Each written chunk is read back with the same address and count, the cut one included.
    EXPECT_EQ(Chunks(kRead10), c.writes);
    // every position carries the same pattern
    const std::vector<uint8_t> first = Lun(0, 128);
    for (const Chunk& w : c.writes) {
      std::vector<uint8_t> at = Lun(w.lba, w.count);
      // The comparison runs over the length of the chunk at hand, so the cut chunk of 16 sectors
      // is held against the first 16 sectors of the pattern.
      EXPECT_TRUE(std::equal(at.begin(), at.end(), first.begin())) << w.lba;
    }
    NextCase();
  }
}

// Zero and negative percents pass without a log line and without a command to the disk.
TEST_F(CopyTests, CopyTestOfZeroPercentDoesNothing) {
  Open(DiskIni(256));
  EXPECT_TRUE(RunCopyTest(Rec(), 256, 0));
  EXPECT_TRUE(RunCopyTest(Rec(), 256, -5));
  EXPECT_EQ(PortLog(), "");
  EXPECT_TRUE(station->TraceEntries().empty());
}

// 5,000 bytes round up to 10 sectors, and 10 * 100 / 50 puts the positions 20 sectors apart.
TEST_F(CopyTests, PatternFileOfTenSectorsIsWrittenAsOneChunkPerPosition) {
  std::string contents(5000, '\0');
  // 512 is not a multiple of 26, so each of the ten sectors starts with another letter and a
  // swapped or shifted sector shows.
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>('A' + i % 26);
  flashsim::testing::WriteFile(folder_.path() / "Pattern.BIN", contents);
  settings.CopyTestPatternFile = "pattern.bin";  // found without regard to case
  Open(DiskIni(100));
  EXPECT_TRUE(RunCopyTest(Rec(), 100, 50));
  EXPECT_EQ(PortLog(),
            "\tCopyTest activate(50)\r\n\tCopyTest pattern=pattern.bin\r\n\t\tParameter = 10, 20\r\n");
  EXPECT_EQ(Chunks(kWrite10), (std::vector<Chunk>{{0, 10}, {20, 10}, {40, 10}, {60, 10}, {80, 10}}));
  std::vector<uint8_t> expected(contents.begin(), contents.end());
  expected.resize(10 * 512, 0);  // padded to whole sectors
  EXPECT_EQ(Lun(40, 10), expected);
}

// A name that is missing, empty, outside the folder or absolute is no error. The log then lacks
// the "CopyTest pattern=" line and the chunk is back at 128 sectors.
TEST_F(CopyTests, PatternFileThatCannotBeUsedGivesTheRandomPattern) {
  flashsim::testing::WriteFile(folder_.path() / "empty.bin", "");
  for (const char* name : {"missing.bin", "empty.bin", "..\\outside.bin", "C:\\pattern.bin"}) {
    SCOPED_TRACE(name);
    settings.CopyTestPatternFile = name;
    Open(DiskIni(128));
    EXPECT_TRUE(RunCopyTest(Rec(), 128, 100));
    EXPECT_EQ(PortLog(), "\tCopyTest activate(100)\r\n\t\tParameter = 128, 128\r\n");
    NextCase();
  }
}

// The faults hit the third write, the second read and a byte of sector 0x141. That sector lies in
// the chunk 0x100 to 0x17F, and a compare difference gets the same line as a failed read, with the
// chunk's start.
TEST_F(CopyTests, CopyTestFailuresLogTheChunk) {
  struct Case {
    const char* fault;
    std::string line;
  } cases[] = {
      {"fail_command = 2A 00 00 00 01 00\n", "\t### Error: CopyTest Fail(Write LBA=0x00000100)\r\n"},
      {"fail_command = 28 00 00 00 00 80\n", "\t### Error: CopyTest Fail(Read LBA=0x00000080)\r\n"},
      {"read_flip = 0x141:3\n", "\t### Error: CopyTest Fail(Read LBA=0x00000100)\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Open(DiskIni(512, c.fault));
    EXPECT_FALSE(RunCopyTest(Rec(), 512, 100));
    EXPECT_EQ(PortLog(), "\tCopyTest activate(100)\r\n\t\tParameter = 128, 128\r\n" + c.line);
    NextCase();
  }
}

// The third position starts at sector 256. Its text comes before its write, so two writes are in
// the trace and the test still passes.
TEST_F(CopyTests, StopDuringTheCopyTestPasses) {
  Open(DiskIni(512));
  StopAtText stopper("CopyTest 100 100 200");  // the third position
  Ports().window = &stopper;
  stopper.station = &Ports();
  EXPECT_TRUE(RunCopyTest(Rec(), 512, 100));
  EXPECT_EQ(Chunks(kWrite10).size(), 2u);
}

// A buffer that cannot be had fails the test (the port flow makes that code 29): a disk that was
// never tested must not pass as tested.
TEST_F(CopyTests, AllocationFailuresFailTheTest) {
  struct Case {
    const char* name;
    bool lba;
    int failingCall;  // 0-based allocation that fails
    std::string line;
  } cases[] = {
      {"lba pattern", true, 0, "\t### Error: Memory Allocate(CopyTest:PatternBuf)\r\n"},
      {"lba buffer", true, 1, "\t### Error: Memory Allocate(CopyTest:buf)\r\n"},
      {"copy pattern", false, 0, "\t### Error: Memory Allocate(CopyTest:PatternBuf)\r\n"},
      {"copy buffer", false, 1, "\t### Error: Memory Allocate(CopyTest:buf)\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(DiskIni(256));
    int calls = 0;
    SetCopyBufferAllocator([&](size_t bytes) -> std::unique_ptr<uint8_t[]> {
      // Counts the requests and refuses just the one of this case; the pattern is asked for first,
      // the buffer second.
      if (calls++ == c.failingCall) return nullptr;
      return std::make_unique<uint8_t[]>(bytes);
    });
    const bool passed = c.lba ? RunLbaTest(Rec(), 256, 1) : RunCopyTest(Rec(), 256, 100);
    EXPECT_FALSE(passed);
    EXPECT_NE(PortLog().find(c.line), std::string::npos) << PortLog();
    // Both buffers are obtained before the first write, so a failure leaves the disk untouched.
    EXPECT_TRUE(Commands(kWrite10).empty());
    NextCase();
  }
}

TEST_F(CopyTests, LargePatternFileFallsBackToItsFirst64KBytes) {
  std::string contents(80000, 'x');
  // One odd byte in a run of equal ones, so that a pattern taken from a wrong offset would not
  // match.
  contents[100] = 'y';
  flashsim::testing::WriteFile(folder_.path() / "big.bin", contents);
  settings.CopyTestPatternFile = "big.bin";
  Open(DiskIni(1024));
  std::vector<size_t> asked;
  SetCopyBufferAllocator([&](size_t bytes) -> std::unique_ptr<uint8_t[]> {
    asked.push_back(bytes);
    if (bytes > 65536) return nullptr;  // no room for the whole file
    return std::make_unique<uint8_t[]>(bytes);
  });
  EXPECT_TRUE(RunCopyTest(Rec(), 1024, 100));
  // 80,000 bytes round up to 157 sectors, which is refused. The pattern is then asked for again
  // with 64 KB, and the last request is the buffer, now of that smaller size.
  EXPECT_EQ(asked, (std::vector<size_t>{157 * 512, 65536, 65536}));
  EXPECT_NE(PortLog().find("\t\tParameter = 128, 128\r\n"), std::string::npos) << PortLog();
  std::vector<uint8_t> expected(contents.begin(), contents.begin() + 65536);
  // Looks at the second position, so the shortened pattern is known to repeat and not just to
  // stand at sector 0.
  EXPECT_EQ(Lun(128, 128), expected);
}

}  // namespace
}  // namespace zql::mptool
