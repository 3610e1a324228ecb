/*
 * Checks how a sorting engine class is chosen and how CChipDrive and CSortingEngine test the ROM,
 * log flash ids and report progress, against a fake device whose replies each test makes up. The
 * choice, the class info and the page slots are plain lookups run from case tables. Tests that
 * need the chip code set `device.respond` before they build a chip object, because construction
 * already asks for it. They then attach `logText` and compare return value, `resultCode` and log.
 * Expected ROM sums come from build values that the fixture loads from its own file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive/tests/fake_device.h"
#include "platform/build_values.h"
#include "platform/text_format.h"
#include "platform/tests/test_files.h"
#include "sorter/chip_drive.h"

namespace zql::sorter {
namespace {

using drive::testing::Bytes;
using drive::testing::DeviceTest;
using drive::testing::Sent;

// The defaults are the geometry with which type 4 is accepted without two planes; the refused type
// 4 cases each change one of them.
FlashListEntry Entry(int type, int ce = 1, int a = 1, int c = 8192) {
  FlashListEntry e;
  e.type = type;
  e.ceCount = ce;
  e.a = a;
  e.c = c;
  return e;
}

// The chip code is judged before the type: 0xB0 gets no type line in its log although its entry is
// a good type 2. Two planes also lift the limits on type 4, so `Entry(4, 2)` gets an engine with
// them and code 99 without.
TEST(SortingEngineChoice, ClassByChipTypeAndGeometry) {
  struct Case {
    const char* name;
    uint8_t chip;
    FlashListEntry entry;
    bool twoPlane;
    EngineClass expected;
    uint8_t resultCode;
    const char* log;
  };
  const Case cases[] = {
      {"other chip", 0xB0, Entry(2), true, EngineClass::None, 255, "   Error: This chip(0xB0) is not supported.\r\n"},
      {"type 2, two planes", 0xB1, Entry(2), true, EngineClass::C9930Byte, 0, "   $$$ Type-2 $$$\r\n"},
      {"type 2", 0xB1, Entry(2), false, EngineClass::C9930B_CM, 0, "   $$$ Type-2 $$$\r\n"},
      {"type 4, two planes", 0xB1, Entry(4, 2), true, EngineClass::C9930_4K, 0, "   $$$ Type-4 $$$\r\n"},
      {"type 4, the CM flash", 0xB1, Entry(4), false, EngineClass::C9930_4KCM, 0, "   $$$ Type-4 $$$\r\n"},
      {"type 4, two CEs", 0xB1, Entry(4, 2), false, EngineClass::None, 99,
       "   $$$ Type-4 $$$\r\n   Error: Downgrade ISP supports IM34 32Gb only.\r\n"},
      {"type 4, two dies", 0xB1, Entry(4, 1, 2), false, EngineClass::None, 99,
       "   $$$ Type-4 $$$\r\n   Error: Downgrade ISP supports IM34 32Gb only.\r\n"},
      {"type 4, other range", 0xB1, Entry(4, 1, 1, 4096), false, EngineClass::None, 99,
       "   $$$ Type-4 $$$\r\n   Error: Downgrade ISP supports IM34 32Gb only.\r\n"},
      {"type 5", 0xB1, Entry(5), false, EngineClass::C9930B_56D3CM, 0, "   $$$ Type-5 $$$\r\n"},
      {"type 3", 0xB1, Entry(3), true, EngineClass::None, 3,
       "   $$$ Type-3 $$$\r\n   Error: Not supportted Flash TYPE.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineChoice choice = ChooseEngine(c.chip, c.entry, c.twoPlane);
    EXPECT_EQ(choice.engineClass, c.expected);
    EXPECT_EQ(choice.resultCode, c.resultCode);
    EXPECT_EQ(choice.log, c.log);
  }
}

TEST(SortingEngineClasses, TagsWindowsAndPageSlots) {
  struct Case {
    EngineClass engineClass;
    bool im50nm;
    const char* tag;
    int window;
    size_t slots;
    std::vector<uint8_t> head;  // the first slots
    uint8_t last;
  };
  // The count and the last slot show how the head's step carries on. Page 0 and the 63 odd pages
  // from 1 make 64 slots ending at 125; for the 32-slot class, page 0 and 31 pages in steps of
  // three from 1 end at 91. In the 4K class `im50nm` moves the later pairs by two pages, so the
  // end moves from 121 to 123.
  const Case cases[] = {
      {EngineClass::C9930Byte, false, "   [7360]\r\n", 1908, 64, {0, 1, 3, 5, 7}, 125},
      {EngineClass::C9930B_CM, false, "   [7360 CM]\r\n", 1908, 64, {0, 1, 3, 5, 7}, 125},
      {EngineClass::C9930_4K, false, "   [7360 4K]\r\n", 3820, 64, {0, 1, 2, 3, 4, 5, 8, 9, 12, 13}, 121},
      {EngineClass::C9930_4K, true, "   [7360 4K]\r\n", 3820, 64, {0, 1, 2, 3, 6, 7, 10, 11}, 123},
      {EngineClass::C9930_4KCM, false, "   [7360 4K CM]\r\n", 1024, 64, {0, 1, 6, 7, 10, 11}, 127},
      {EngineClass::C9930B_56D3CM, false, "   [7360 TSB56D3 CM]\r\n", 1908, 32, {0, 1, 4, 7, 10}, 91},
  };
  for (const Case& c : cases) {
    const EngineClassInfo* info = ClassInfo(c.engineClass);
    ASSERT_TRUE(info);
    SCOPED_TRACE(info->name);
    EXPECT_EQ(info->logTag, c.tag);
    EXPECT_EQ(info->initialBlocksPerWindow, c.window);
    EXPECT_EQ(static_cast<size_t>(info->slotCount), c.slots);
    std::vector<uint8_t> slots = PageSlots(c.engineClass, c.im50nm);
    ASSERT_EQ(slots.size(), c.slots);
    EXPECT_EQ(std::vector<uint8_t>(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head);
    EXPECT_EQ(slots.back(), c.last);
    // Strictly rising order also rules out a page listed twice, which the head and the last slot
    // alone would not show.
    for (size_t i = 1; i < slots.size(); ++i) EXPECT_LT(slots[i - 1], slots[i]);
  }
  EXPECT_FALSE(ClassInfo(EngineClass::None));
}

// Keeps every call as one line of text in a single list, so a test can compare order, arguments
// and number of calls at once.
struct RecordedRows : PortRowSink {
  std::vector<std::string> calls;
  void SetBarColour(int list, int row, uint32_t colour) override {
    calls.push_back(FormatText("colour %d/%d %06X", {list, row, colour}));
  }
  void SetProgressShown(int list, int row, bool shown) override {
    calls.push_back(FormatText("shown %d/%d %d", {list, row, shown}));
  }
  void SetRowProgress(int list, int row, int percent, const std::string& text) override {
    calls.push_back(FormatText("progress %d/%d %d %s", {list, row, percent, text}));
  }
};

class SortingChip : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    testfiles::WriteFile(values.path() / "build-values.ini", "[RomSums]\r\n0xB1=0x00012345\r\n0x90-0x93=7\r\n");
    platform::ReloadBuildValues(values.path() / "build-values.ini");
  }
  void TearDown() override {
    // Reloading without the test's path comes before the base teardown, so that the fixture's sums
    // do not stay in force for later tests.
    platform::ReloadBuildValues();
    DeviceTest::TearDown();
  }
  // A controller of `chip` whose even ROM pages below 64 sum to `sum` (all in page 0's first
  // bytes), odd pages and pages from 64 full of noise.
  void Controller(uint8_t chip, uint32_t sum) {
    // `chip` and `sum` are captured by value because the device calls this after Controller has
    // returned.
    device.respond = [chip, sum](const Sent& s, Bytes& reply) {
      if (s.cdb[1] == 0x02) reply[0] = chip;
      if (s.cdb[1] == 0x06) {
        uint8_t page = s.cdb[3];
        // Reading a page outside the even ones below 64 would add this noise and spoil the sum.
        if (page % 2 == 1 || page >= 64) std::fill(reply.begin(), reply.end(), 0x77);
        if (page == 0) {
          // A byte holds at most 255, so the sum is spread: 0x12345 is 74,565, which becomes 292
          // bytes of 255 and one of 105. Whatever does not fit the reply is dropped, so `sum` must
          // stay within 255 times its size.
          uint32_t left = sum;
          for (size_t i = 0; i < reply.size() && left; ++i) {
            reply[i] = static_cast<uint8_t>(std::min<uint32_t>(left, 255));
            left -= reply[i];
          }
        }
      }
      return true;
    };
  }
  testfiles::TempFolder values;
  std::string log;
};

TEST_F(SortingChip, AsicTestOnTheRomSumAlone) {
  struct Case {
    const char* name;
    uint32_t romSum;
    bool checkRom;
    int passed;
    uint8_t resultCode;
    bool errorLine;
  };
  // The faulty sum is off by just one. With checking off the error line is still logged, but the
  // test passes and the result code stays 0.
  const Case cases[] = {
      {"good ROM", 0x12345, true, 1, 0, false},
      {"ROM fault", 0x12344, true, 0, 16, true},
      {"ROM fault, not checked", 0x12344, false, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller(0xB1, c.romSum);
    // Cleared before the engine is built, so that the chip code query made by the constructor
    // counts as the one command besides the 32 ROM reads.
    device.sent.clear();
    ChipSettings settings;
    settings.checkRom = c.checkRom;
    CSortingEngine engine(EngineClass::C9930Byte, disk, settings);
    log.clear();
    engine.logText = &log;
    EXPECT_EQ(engine.chipCode, 0xB1);
    EXPECT_EQ(engine.RunAsicTest(), c.passed);
    EXPECT_EQ(engine.resultCode, c.resultCode);
    EXPECT_EQ(log.find("   ### Err: ROM test failed.(It should be B1,00012345).\r\n") != std::string::npos, c.errorLine)
        << log;
    // Even pages 0-62 and nothing else; no RAM test.
    size_t romReads = 0;
    for (const Sent& s : device.sent) {
      if (s.cdb[1] != 0x06) continue;
      EXPECT_EQ(s.cdb[3] % 2, 0);
      EXPECT_LT(s.cdb[3], 64);
      ++romReads;
    }
    EXPECT_EQ(romReads, 32u);
    EXPECT_EQ(device.sent.size(), 1u + 32u);
  }
}

TEST_F(SortingChip, AsicTestFailsWithoutAKnownSumOrOnFailedReads) {
  Controller(0xB0, 0);  // 0xB0 has no [RomSums] key here: nothing can reach the sum
  CChipDrive chip(disk, ChipSettings{});
  chip.logText = &log;
  EXPECT_EQ(chip.RunAsicTest(), 0);
  EXPECT_EQ(chip.resultCode, 16);

  // A controller that fails its ROM reads does not pass on what an earlier page left behind.
  Controller(0xB1, 0x12345);
  // A copy is needed: a wrapper that called `device.respond` itself would call itself without end.
  auto good = device.respond;
  device.respond = [good](const Sent& s, Bytes& reply) { return good(s, reply) && !(s.cdb[1] == 0x06 && s.cdb[3] > 0); };
  CChipDrive failing(disk, ChipSettings{});
  failing.logText = &log;
  // The wrapped reply is filled even when the read fails. Were page 0's bytes summed again for
  // each of the 32 even pages, the total would be exactly 0x12345 * 32, so this expected value
  // would wrongly pass.
  EXPECT_EQ(failing.CheckRomChecksum(0x12345 * 32), 0);
}

TEST_F(SortingChip, FlashIdRowsAreLogged) {
  Bytes block(512, 0xFF);
  const uint8_t rows[][9] = {
      {0x00, 0x2C, 0x68, 0x04, 0x46, 0x89, 0x00, 0x04, 0x00},
      {0x00, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0},  // absent CE: skipped
      {0x00, 0x2C, 0x88, 0x05, 0xC6, 0x89, 0x00, 0x00, 0x00},
  };
  // Rows lie 18 bytes apart and the eight id bytes start at offset 1; the rest of each row stays
  // 0xFF.
  for (size_t r = 0; r < 3; ++r) std::copy(std::begin(rows[r]), std::end(rows[r]), block.begin() + r * 18);
  block[3 * 18] = 0xAA;
  block[3 * 18 + 1] = 0x55;
  block[4 * 18 + 1] = 0x98;  // behind the end row: never read
  device.respond = [&](const Sent& s, Bytes& reply) {
    if (s.cdb[1] == 0x03 && s.cdb[2] == 0x68) reply = block;
    return true;
  };
  CChipDrive chip(disk, ChipSettings{});
  chip.logText = &log;
  ASSERT_EQ(chip.LogFlashIds(), 1);
  EXPECT_EQ(log,
            "   CE-0, Flash ID=2C-68-04-46-89-00-04-00\r\n"
            "   CE-2, Flash ID=2C-88-05-C6-89-00-00-00\r\n");
  // The last present CE decides: 0x88 is from CE 2, while CE 0 had 0x68.
  EXPECT_EQ(chip.deviceId, 0x88);

  // A forced line stands in for the present CEs only: the absent one stays absent.
  ChipSettings forcedLine;
  // Seven id bytes are forced; the eighth in the log, 00, is still the chip's own.
  forcedLine.forcedFlash = ParseFlashListLine("F,2,7,98D79432765611,D4");
  CChipDrive forcedChip(disk, forcedLine);
  log.clear();
  forcedChip.logText = &log;
  ASSERT_EQ(forcedChip.LogFlashIds(), 1);
  EXPECT_EQ(log,
            "   CE-0, Flash ID=98-D7-94-32-76-56-11-00\r\n"
            "   CE-2, Flash ID=98-D7-94-32-76-56-11-00\r\n");

  // A forced flash gives the device id; a block that ends at once logs nothing.
  ChipSettings forced;
  forced.forcedFlash = FlashListEntry{};
  forced.forcedFlash->idCount = 2;
  forced.forcedFlash->id[1] = 0xD7;
  CChipDrive other(disk, forced);
  log.clear();
  other.logText = &log;
  other.deviceId = 0x11;
  Bytes ended(512, 0xFF);
  ended[0] = 0xAA;
  ended[1] = 0x55;
  // Called on a buffer directly, without a device read. The forced device id must be taken even
  // though no row is present, and with the forced flash removed an empty block must leave
  // `deviceId` as it was.
  other.LogFlashIdRows(ended.data());
  EXPECT_EQ(log, "");
  EXPECT_EQ(other.deviceId, 0xD7);
  other.settings.forcedFlash.reset();
  other.deviceId = 0x11;
  other.LogFlashIdRows(ended.data());
  EXPECT_EQ(other.deviceId, 0x11);
}

TEST_F(SortingChip, ConstructionProgressAndThePortRow) {
  CSortingEngine engine(EngineClass::C9930B_56D3CM, disk, ChipSettings{});
  EXPECT_EQ(engine.objectName, "C9930B_56D3CM");
  EXPECT_EQ(engine.sectorsPerPage, 16);
  EXPECT_EQ(engine.blockKb, 752);
  EXPECT_EQ(engine.blocksPerWindow, 1908);
  EXPECT_EQ(engine.slotCount, 32);
  EXPECT_EQ(engine.backupPage, kNoBackupPage);
  EXPECT_EQ(engine.ceMap[127], 127);
  EXPECT_EQ(engine.sortingTableA[199], 0xFF);
  EXPECT_EQ(CSortingEngine(EngineClass::C9930_4K, disk, ChipSettings{}).sectorsPerPage, 8);
  EXPECT_THROW(CSortingEngine(EngineClass::None, disk, ChipSettings{}), std::invalid_argument);

  struct Case {
    int twoPhase;
    uint32_t done, total;
    int perMille;
  };
  // A zero total gives 0 instead of a division by zero. With `twoPhase` set, the first pass over
  // the blocks fills only 50 of the 1,000 and the second the other 950: 1,500 of 1,000 blocks is
  // 50 + 500 * 950 / 1000 = 525.
  const Case cases[] = {{0, 5, 0, 0}, {0, 250, 1000, 250}, {1, 500, 1000, 25}, {1, 1000, 1000, 50}, {1, 1500, 1000, 525}};
  for (const Case& c : cases) {
    engine.twoPhase = c.twoPhase;
    engine.doneBlocks = c.done;
    engine.totalBlocks = c.total;
    EXPECT_EQ(engine.GetProgress(), c.perMille) << c.twoPhase << " " << c.done;
  }

  RecordedRows rows;
  // Must be harmless while `portRows` is not set, as an engine can run without a row to show.
  engine.ShowProgress(3, "no row yet");
  engine.portRows = &rows;
  engine.portList = 2;
  engine.portRow = 3;
  engine.MarkProgressShown();
  engine.ShowProgress(40, "Scan");
  EXPECT_EQ(rows.calls, (std::vector<std::string>{"colour 2/3 C83296", "shown 2/3 1", "progress 2/3 40 40 % - Scan"}));
}

}  // namespace
}  // namespace zql::sorter
