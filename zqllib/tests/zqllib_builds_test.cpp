// The three builds as one library: each profile's scan, ids, helper, buffers and flash table on
// the station; the repair build's status mapping and command blocks; the test program's raw
// command.
#include <gtest/gtest.h>

#include "platform/bytes.h"
#include "zqllib/block_helpers.h"
#include "zqllib/builds.h"
#include "zqllib/commands.h"
#include "zqllib/disk_device.h"
#include "zqllib/enumerate.h"
#include "zqllib/profile.h"
#include "zqllib/tests/zqllib_fixture.h"

namespace zql::zqllib {
namespace {

using testing::kClass98;
using testing::kClassNt6;
using testing::OlderDisk;

// Runs several builds in one process. The profile is shared by the whole library, so each case
// keeps one order: start a station, set the profile while the library is closed, open, check,
// close what was opened, tear down.
class zqllib_Builds : public testing::LibraryStation {
 protected:
  // Looping tests call this after each case and the framework calls it again after the body, so it
  // must stand repeated runs. The profile outlives a test; without the reset the next one would
  // start under the last build used.
  void TearDown() override {
    LibraryStation::TearDown();
    SetProfile(kPasswordToolProfile);
  }
  // Sets the profile between the station's start and the open, because an open library refuses a
  // change. The library is still open on return, so the caller can read the trace and has to close
  // it.
  std::vector<uint8_t> Scan(LibraryBuild build, const std::string& ini, int windowsClass) {
    Start(ini, windowsClass);
    EXPECT_TRUE(SetProfile(ProfileOf(build)));
    EXPECT_EQ(OpenDeviceLibrary(), open_result::kOpened);
    uint8_t count = 0;
    std::array<uint8_t, 16> ids{};
    const uint8_t n = EnumerateDevices(&count, ids);
    return {ids.begin(), ids.begin() + n};
  }
  // CloseDeviceLibrary returns the opens still outstanding: after two opens it gives 1, then 0,
  // which ends the loop.
  void CloseAll() {
    while (CloseDeviceLibrary() != 0) {
    }
  }
  // Asks the helper itself for its version. The answer is two bytes, low byte first, so 03 01
  // reads as 0x103. Zero means there is no helper or the call failed.
  uint16_t RunningHelper() {
    uint8_t answer[2] = {};
    uint32_t information = 0;
    if (!Table().helper ||
        Table().helper->DeviceControl(hlpdr::code::kVersion, {}, answer, &information) != hlpdr::status::kSuccess) {
      return 0;
    }
    return GetLe16(answer);
  }
};

const std::string kMixedDisks = OlderDisk(1, "inquiry_tag = VNDSK\nsecond_lun = on\n") +
                                OlderDisk(2) +                               // VKDSK
                                OlderDisk(3, "inquiry_tag = VKCFK\n") +      // a card reader's unit
                                OlderDisk(4, "inquiry_tag = VMDSK\n") +
                                OlderDisk(5, "second_lun = on\n");           // VKDSK, two units

TEST_F(zqllib_Builds, EachBuildScansAndNamesItsDisks) {
  struct Case {
    LibraryBuild build;
    int windowsClass;
    std::vector<uint8_t> ids;
  } const cases[] = {
      // the second unit of a tagged disk has the tag's id with the second-LUN bit; an untagged disk's
      // second unit is a slot of its own
      {LibraryBuild::PasswordTool, kClassNt6, {0x80, 0xC0, 0x82, 0x83, 0x84, 0x85}},
      {LibraryBuild::PwTest, kClassNt6, {0x08, 0x18, 0x0A, 0x0B, 0x0C, 0x0D}},
      {LibraryBuild::PwTest, kClass98, {0x08, 0x18, 0x0A, 0x0B, 0x0C, 0x0D}},
      // the repair build: "VK" and "DS" only, untagged; the card reader counted under id 1; the
      // second unit the first's slot + 0x18
      {LibraryBuild::DiskMend, kClassNt6, {0x08, 0x01, 0x0A, 0x1A}},
      {LibraryBuild::DiskMend, kClass98, {0x08, 0x01, 0x0A, 0x1A}},
  };
  // An id is a base plus a slot: 0x80 for the password tool, 0x08 for the other two. The tagged
  // disk's second unit adds a bit to the first's id (0x80 | 0x40 = 0xC0, 0x08 | 0x10 = 0x18) and
  // still uses up slot 1, so the next id is 0x82 or 0x0A. In the repair build the card reader uses
  // slot 1, which leaves slot 2 to the last disk: 0x08 + 2 = 0x0A, and 0x18 + 2 = 0x1A for its
  // second unit.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.build) << " class " << c.windowsClass);
    EXPECT_EQ(Scan(c.build, kMixedDisks, c.windowsClass), c.ids);
    // no tag commands from a build without tags
    bool tagged = false;
    for (const auto& e : station->TraceEntries()) tagged |= e.cdb.size() > 1 && e.cdb[0] == 0xFF && e.cdb[1] == 0x14;
    EXPECT_EQ(tagged, c.build != LibraryBuild::DiskMend);
    CloseAll();
    // A build may keep the ASPI module loaded past the last close, as the password tool's does, so
    // it is dropped by hand before the next case starts.
    UnloadAspi();
    TearDown();
  }
}

// The three readers are counted under ids 1, 2 and 4 and use up slots 0 to 2, so the disk gets
// slot 3 and id 0x08 + 3 = 0x0B. DiskDevice's index passes over the readers: index 0 is the disk,
// and index 1 finds nothing although the scan counts four.
TEST_F(zqllib_Builds, ACardReaderUnitIsCountedButNeverSelected) {
  Start(OlderDisk(1, "inquiry_tag = VKCFK\n") + OlderDisk(2, "inquiry_tag = VKSMK\n") +
        OlderDisk(3, "inquiry_tag = VKMMK\n") + OlderDisk(4));
  ASSERT_TRUE(SetProfile(kDiskMendProfile));
  {
    DiskDevice first(0);
    EXPECT_EQ(first.GetOpenStatus(), device_status::kSelected);
    EXPECT_EQ(first.SelectedId(), 0x0B);
    uint8_t count = 0;
    std::array<uint8_t, 16> ids{};
    EnumerateDevices(&count, ids);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(std::vector<uint8_t>(ids.begin(), ids.begin() + count), (std::vector<uint8_t>{1, 2, 4, 0x0B}));
    DiskDevice second(1);
    EXPECT_EQ(second.GetOpenStatus(), mend_status::kNoDevice);
  }
}

// The repair build knows one generation whatever the disk reports: no FF 02 at the open, the
// flags by FF 01 01, write protection straight from bit 0x08 (no FE probe), the password feature
// from the FF 03 record, and FF 02 without a REQUEST SENSE before it. The password tool's build
// on the same firmware-34 disk asks as its generation says.
TEST_F(zqllib_Builds, TheRepairBuildAsksAsItsOneGeneration) {
  // Each list holds the commands one step must send, in order, as prefixes: {0xFE} is compared by
  // one byte, {0xFF, 0x01, 0x01} by three. An empty list means the step sends nothing.
  struct Case {
    LibraryBuild build;
    uint8_t firmware;
    std::vector<std::vector<uint8_t>> open, flags, writeProtect, feature, deviceInfo;
  } const cases[] = {
      {LibraryBuild::PasswordTool, 0x22, {{0x03}, {0xFF, 0x02}}, {{0xFF, 0x01, 0x01}},
       {{0xFF, 0x01, 0x01}, {0xFE}, {0xFF, 0x01, 0x01}, {0xFE}}, {{0xFF, 0x0D}}, {{0x03}, {0xFF, 0x02}}},
      {LibraryBuild::DiskMend, 5, {}, {{0xFF, 0x01, 0x01}}, {{0xFF, 0x01, 0x01}}, {{0xFF, 0x03}}, {{0xFF, 0x02}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.build));
    Start(OlderDisk(1, "write_protect = 1\n"));
    ASSERT_TRUE(SetProfile(ProfileOf(c.build)));
    size_t mark = 0;
    // the commands since the last look, each cut to as many bytes as the case names
    auto sent = [&](const std::vector<std::vector<uint8_t>>& want) {
      std::vector<std::vector<uint8_t>> got;
      const auto entries = station->TraceEntries();
      for (size_t i = mark; i < entries.size(); ++i) {
        // the scan's INQUIRY at the open is the same for both
        if (!entries[i].note.empty() || entries[i].cdb.empty() || entries[i].cdb[0] == 0x12) continue;
        // A command beyond the expected ones is kept whole rather than dropped, so an extra one
        // still makes the lists differ. The min below stops at the end of a block shorter than its
        // expected prefix.
        const size_t n = got.size() < want.size() ? want[got.size()].size() : entries[i].cdb.size();
        got.emplace_back(entries[i].cdb.begin(), entries[i].cdb.begin() + static_cast<std::ptrdiff_t>(std::min(n, entries[i].cdb.size())));
      }
      mark = entries.size();
      return got;
    };
    ASSERT_EQ(OpenDeviceLibrary(), open_result::kOpened);
    // Discards what the library's own open sent, so the next look begins with the DiskDevice
    // constructor.
    sent({});
    {
      DiskDevice device(0);
      ASSERT_EQ(device.GetOpenStatus(), 0);
      EXPECT_EQ(sent(c.open), c.open);
      EXPECT_EQ(device.FirmwareVersion(), c.firmware);
      uint8_t flags = 0;
      ASSERT_EQ(device.GetStatusFlags(&flags), 1);
      EXPECT_EQ(sent(c.flags), c.flags);
      // The password tool's build reads the flags, writes them with FE, reads them again to see
      // whether the bit came back, and restores the first value: four commands. The repair build
      // trusts one read.
      EXPECT_EQ(device.IsWriteProtected(), 1);
      EXPECT_EQ(sent(c.writeProtect), c.writeProtect);
      device.HasPasswordFeature();
      EXPECT_EQ(sent(c.feature), c.feature);
      uint8_t info[16] = {};
      ASSERT_EQ(CmdReadDeviceInfo(device.SelectedId(), info, sizeof info), 1);
      EXPECT_EQ(sent(c.deviceInfo), c.deviceInfo);
    }
    CloseAll();
    TearDown();
  }
}

// A helper is replaced only when it is older than the build wants: the password tool turns 0x101
// and 0x102 into 0x103, while PwTest raises 0x101 to 0x102 but keeps a newer 0x103. The expected
// buffer sizes are 131072 + 52 and 65536 + 52 bytes.
TEST_F(zqllib_Builds, EachBuildKeepsOrReplacesTheRunningHelper) {
  struct Case {
    LibraryBuild build;
    const char* running;
    uint16_t after;
    uint32_t buffer;
  } const cases[] = {
      {LibraryBuild::PasswordTool, "0x102", 0x103, 131124}, {LibraryBuild::PasswordTool, "0x101", 0x103, 131124},
      {LibraryBuild::PwTest, "0x101", 0x102, 131124},       {LibraryBuild::PwTest, "0x102", 0x102, 131124},
      {LibraryBuild::PwTest, "0x103", 0x103, 131124},       {LibraryBuild::DiskMend, "0x101", 0x101, 65588},
      {LibraryBuild::DiskMend, "0", 0x101, 65588},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.build) << " over " << c.running);
    Start(std::string("[station]\nhelper_running = ") + c.running + "\n" + OlderDisk(1));
    ASSERT_TRUE(SetProfile(ProfileOf(c.build)));
    ASSERT_EQ(OpenDeviceLibrary(), open_result::kOpened);
    EXPECT_EQ(RunningHelper(), c.after);
    EXPECT_EQ(Table().passThrough.size(), c.buffer);
    // The helper and the buffer just checked were settled at the open, so a profile changed now
    // would no longer match them.
    EXPECT_FALSE(SetProfile(kPasswordToolProfile)) << "an open library keeps its build";
    CloseAll();
    TearDown();
  }
}

TEST_F(zqllib_Builds, TheRepairBuildLetsTheAspiModuleGoAtTheLastClose) {
  for (LibraryBuild build : {LibraryBuild::PasswordTool, LibraryBuild::DiskMend}) {
    SCOPED_TRACE(static_cast<int>(build));
    Start(OlderDisk(1), kClass98);
    ASSERT_TRUE(SetProfile(ProfileOf(build)));
    ASSERT_EQ(OpenDeviceLibrary(), open_result::kOpened);
    // The second open only raises the count. The first close therefore returns 1 and must leave
    // the module loaded in either build; only the close that reaches 0 may drop it.
    ASSERT_EQ(OpenDeviceLibrary(), open_result::kOpened);
    EXPECT_EQ(CloseDeviceLibrary(), 1);
    EXPECT_TRUE(AspiLoaded());
    EXPECT_EQ(CloseDeviceLibrary(), 0);
    EXPECT_EQ(AspiLoaded(), build != LibraryBuild::DiskMend);
    UnloadAspi();
    TearDown();
  }
}

// Needs no station, since the table follows from the profile alone. Rows are 9 bytes in one build
// and 8 in the other, so a walk over the table has to take its step from FlashCodeTableRowSize.
TEST_F(zqllib_Builds, FlashCodeTableOfEachBuild) {
  ASSERT_TRUE(SetProfile(kPwTestProfile));
  EXPECT_EQ(FlashCodeTableRowSize(), 9u);
  EXPECT_EQ(FlashCodeTable().size(), 16u * 9u);
  EXPECT_TRUE(LookupFlashCode(0xF1).has_value());

  ASSERT_TRUE(SetProfile(kDiskMendProfile));
  const auto table = FlashCodeTable();
  ASSERT_EQ(FlashCodeTableRowSize(), 8u);
  ASSERT_EQ(table.size(), 14u * 8u);  // 13 codes and the end row
  EXPECT_EQ(std::vector<uint8_t>(table.begin(), table.begin() + 8), (std::vector<uint8_t>{0x6E, 0, 1, 8, 16, 8, 0, 1}));
  EXPECT_EQ(std::vector<uint8_t>(table.begin() + 12 * 8, table.begin() + 13 * 8),
            (std::vector<uint8_t>{0x79, 0, 2, 16, 32, 32, 0x00, 0x20}));
  EXPECT_EQ(table[13 * 8], 0xFF);
  // Only the first byte of a row is a device code, hence the step of 8; a search through all bytes
  // could hit another column.
  for (size_t at = 0; at < table.size(); at += 8) {
    EXPECT_NE(table[at], 0xF1);
    EXPECT_NE(table[at], 0xDA);
  }
  EXPECT_FALSE(LookupFlashCode(0xF1).has_value());
  EXPECT_FALSE(LookupFlashCode(0xDA).has_value());
  EXPECT_EQ(LookupFlashCode(0x75)->pagesPerBlock, 32);
}

TEST_F(zqllib_Builds, TheRepairBuildsDeviceStatuses) {
  struct Case {
    const char* ini;
    uint8_t index;
    int status;
  } const cases[] = {
      {"", 0, mend_status::kSelected},
      {"", 1, mend_status::kNoDevice},
      {"[station]\nadministrator = 0\n", 0, mend_status::kHelperUnavailable},
      {"[station]\nhelper_running = 0x101\n", 0, mend_status::kSelected},  // the repair build keeps 1.01
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    Start(std::string(c.ini) + OlderDisk(1));
    ASSERT_TRUE(SetProfile(kDiskMendProfile));
    {
      DiskDevice device(c.index);
      EXPECT_EQ(device.GetOpenStatus(), c.status);
    }
    TearDown();
  }
}

TEST(zqllib_BuildStatus, RepairBuildOpenResults) {
  const std::pair<uint32_t, int> cases[] = {
      {open_result::kOpened, 0},           {open_result::kOutOfMemory, 2},   {open_result::kHelperDoesNotOpen, 4},
      {open_result::kOldHelperStuck, 5},   {open_result::kNoAspiLibrary, -1}, {open_result::kAspiUnusable, -1},
  };
  for (auto [result, status] : cases) EXPECT_EQ(MendOpenResultToStatus(result), status) << std::hex << result;
}

// The blocks are compared by position after all calls are made, so the order of the calls fixes
// indices 0 to 5. The four flash commands' results are not looked at, only what they sent.
TEST_F(zqllib_Builds, RepairCommandBlocksAndTheRawCommand) {
  Start(OlderDisk(1));
  ASSERT_TRUE(SetProfile(kDiskMendProfile));
  DiskDevice device(0);
  ASSERT_EQ(device.GetOpenStatus(), device_status::kSelected);
  const uint8_t id = device.SelectedId();
  // this build's open takes no sense: the plug's unit attention is still there
  ClearAttention(*station);
  station->ClearTrace();
  std::vector<uint8_t> data(2 * 512, 0x5A);
  std::vector<uint8_t> pages(3 * 528);
  // Page numbers travel low byte first: 0x000240 leaves as 40 02 00. It is page 576, the first of
  // block 18 at 32 pages a block.
  CmdMarkBlockBad(id, 32, 0x000240);
  CmdWriteBlock(id, 0x0140, 2, data.data(), 0xABCD);
  CmdFillBlock(id, 0x3C, 32, 0x0140);
  CmdReadPagesOnce(id, 1, 0x0140, 3, 528, pages.data());
  const std::array<uint8_t, kCdbSize> inquiry{0x12, 0, 0, 0, 36};
  uint8_t answer[36] = {};
  EXPECT_EQ(DevApiExecute(id, inquiry, dev_api_flag::kIn, answer, sizeof answer), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer) + 8, 4).size(), 4u);
  const std::array<uint8_t, kCdbSize> ready{};
  EXPECT_EQ(DevApiExecute(id, ready, dev_api_flag::kIn, nullptr, 0), 1);  // no buffer: no data phase
  std::vector<std::vector<uint8_t>> cdbs;
  std::vector<std::pair<flashsim::DataDirection, uint32_t>> transfers;
  for (const auto& e : station->TraceEntries()) {
    if (!e.note.empty() || e.cdb.empty() || e.cdb[0] == 0x03) continue;  // a failed command's sense
    cdbs.push_back(std::vector<uint8_t>(e.cdb.begin(), e.cdb.begin() + std::min<size_t>(12, e.cdb.size())));
    transfers.emplace_back(e.direction, e.length);
  }
  ASSERT_GE(cdbs.size(), 6u);
  EXPECT_EQ(cdbs[0], (std::vector<uint8_t>{0xF1, 32, 0x40, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Two byte orders meet in this block: page 0x0140 goes low byte first as 40 01, the last
  // argument 0xABCD high byte first as AB CD.
  EXPECT_EQ(cdbs[1], (std::vector<uint8_t>{0xF6, 2, 0xFF, 0xFF, 0xFF, 2, 0, 0x40, 0x01, 0, 0xAB, 0xCD}));
  EXPECT_EQ(transfers[1], std::make_pair(flashsim::DataDirection::Out, 1024u));
  EXPECT_EQ(cdbs[2], (std::vector<uint8_t>{0xC1, 0x3C, 0, 0, 0, 32, 0, 0x40, 0x01, 0, 0, 0}));
  EXPECT_EQ(transfers[2].first, flashsim::DataDirection::None);
  EXPECT_EQ(cdbs[3], (std::vector<uint8_t>{0xFA, 1, 0x40, 0x01, 0, 3, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(transfers[3], std::make_pair(flashsim::DataDirection::In, 3u * 528u));
  EXPECT_EQ(transfers[4], std::make_pair(flashsim::DataDirection::In, 36u));
  EXPECT_EQ(transfers[5].first, flashsim::DataDirection::None);
}

}  // namespace
}  // namespace zql::zqllib

namespace zql::zqllib {
namespace {

// Holds the DiskDevice as a member, because the block helpers take only an id and need the library
// to stay open between calls.
class zqllib_BlockHelpers : public testing::LibraryStation {
 protected:
  void TearDown() override {
    LibraryStation::TearDown();
    SetProfile(kPasswordToolProfile);
  }
  // Returns the id the helpers work on. SetProfile fails while the library is open, so a second
  // call in one test needs CloseDevice before it.
  uint8_t Open(const std::string& extra) {
    Start(OlderDisk(1, extra));
    EXPECT_TRUE(SetProfile(kDiskMendProfile));
    device = std::make_unique<DiskDevice>(0);
    EXPECT_EQ(device->GetOpenStatus(), device_status::kSelected);
    return device->SelectedId();
  }
  void CloseDevice() { device.reset(); }
  std::unique_ptr<DiskDevice> device;
  static constexpr uint8_t kPages = 32;  // the 0x75 part's sectors per block
};

TEST_F(zqllib_BlockHelpers, ThePatternTestCatchesAStuckBitAndAFailingErase) {
  const uint8_t id = Open("stuck_bit = 0:40\nerase_fail = 0:41\n");
  struct Case {
    const char* what;
    uint32_t block;
    std::optional<uint8_t> pattern;
    bool erase;
    int result;
  } const cases[] = {
      {"ascending, a sound block", 50, std::nullopt, true, 1},
      {"0x5A, a sound block", 51, 0x5A, true, 1},
      {"0x00, a sound block", 52, 0x00, true, 1},
      {"ascending, a stuck bit", 40, std::nullopt, true, 0},
      {"0x00, a stuck bit", 40, 0x00, true, 0},
      {"0xFF hides a bit stuck at 1", 40, 0xFF, true, 1},
      {"ascending, the erase fails", 41, std::nullopt, true, 0},
      {"0x00 on a block not erased first", 53, 0x00, false, 1},
  };
  // Programming flash only turns 1 bits into 0; an erase turns them back. That is why 0x00 passes
  // on block 53 without an erase, and why 0xFF cannot show a bit stuck at 1, while 0x00 and the
  // ascending words can. Block 40 serves three cases because each erases it first. The last case
  // must leave block 53 full of zeros for the check after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TestBlockPattern(id, kPages, c.block, c.pattern, c.erase), c.result);
  }
  // the byte test checks the spare too: a block filled with 0x00 fails a 0x5A fill without erase
  EXPECT_EQ(TestBlockPattern(id, kPages, 53, 0x5A, false), 0);
  // the ascending write goes as one F6 of the whole block with AB CD, read back by one FA
  station->ClearTrace();
  ASSERT_EQ(TestBlockPattern(id, kPages, 54, std::nullopt, true), 1);
  std::vector<std::vector<uint8_t>> sent;
  for (const auto& e : station->TraceEntries()) {
    if (e.note.empty()) sent.push_back(e.cdb);
  }
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0][0], 0xF2);
  EXPECT_EQ(sent[1][0], 0xF6);
  EXPECT_EQ(sent[1][1], kPages);
  EXPECT_EQ(sent[1][10], 0xAB);
  EXPECT_EQ(sent[1][11], 0xCD);
  EXPECT_EQ(sent[2][0], 0xFA);
  EXPECT_EQ(sent[2][5], kPages);
  const auto ascending = AscendingPattern();
  // The pattern's word i holds i, low byte first. Word 8191 is at bytes 16382 and 16383, the last
  // of 32 sectors of 512 bytes, so the numbers never repeat within a block.
  EXPECT_EQ(GetLe16(&ascending[2 * 8191]), 8191);
}

TEST_F(zqllib_BlockHelpers, GoodAndMarkedBadBlocks) {
  const uint8_t id = Open("");
  std::vector<uint8_t> page(kPageBytes, 0xFF);
  page[0] = 0x12;  // data in page 0 under an erased spare: a block the format left half-written
  ASSERT_EQ(CmdWritePage(id, kPages, 63 * kPages, page.data()), 1);
  ASSERT_EQ(CmdFillBlock(id, 0x00, kPages, 61 * kPages), 1);
  ASSERT_EQ(CmdMarkBlockBad(id, kPages, 62 * kPages), 1);
  struct Case {
    uint32_t block;
    int good, markedBad;
  } const cases[] = {{60, 1, 0}, {61, 0, 1}, {62, 0, 1}, {63, 0, 0}};
  // Good and marked bad are not opposites. Block 60 is untouched, so good. Blocks 61 (filled with
  // 0x00) and 62 (marked) have a spare that is no longer erased, which counts as marked. Block 63
  // has an erased spare but data in page 0, so it is neither; looking at the spare alone would
  // miss it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(IsBlockGood(id, kPages, c.block), c.good);
    EXPECT_EQ(IsBlockMarkedBad(id, kPages, c.block), c.markedBad);
    EXPECT_EQ(IsSpareErased(id, kPages, c.block), 1 - c.markedBad);
  }
  CloseDevice();
  TearDown();

  // a part whose mark does not stick: the command is taken, the block still reads unmarked
  const uint8_t slipping = Open("bad_mark = slips\n");
  // The 1 says only that the command was accepted. Whether the mark took is known only by reading
  // the block back.
  ASSERT_EQ(CmdMarkBlockBad(slipping, kPages, 70 * kPages), 1);
  EXPECT_EQ(IsBlockMarkedBad(slipping, kPages, 70), 0);
  EXPECT_EQ(IsBlockGood(slipping, kPages, 70), 1);
}

}  // namespace
}  // namespace zql::zqllib
