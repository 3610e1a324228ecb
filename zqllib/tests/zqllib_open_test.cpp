// The counted open and close on the station: every open result through the station's faults
// (ASPI module, helper driver life cycle, rights), the second open that sends nothing and the
// last close that frees.
#include <gtest/gtest.h>

#include <filesystem>

#include "zqllib/enumerate.h"
#include "zqllib/profile.h"
#include "zqllib/tests/zqllib_fixture.h"

namespace zql::zqllib {
namespace {

using testing::kClass98;
using testing::OlderDisk;

// Adds a question put straight to the helper through the library's shared table, so the tests can
// check which driver was really reached and not just the open's result code.
class zqllib_Open : public testing::LibraryStation {
 protected:
  // Gives 0 both without a handle and when the request fails; the handle is tested first, so a
  // null one is never called.
  uint16_t RunningVersion() {
    uint8_t answer[2] = {};
    uint32_t information = 0;
    if (!Table().helper ||
        Table().helper->DeviceControl(hlpdr::code::kVersion, {}, answer, &information) != hlpdr::status::kSuccess) {
      return 0;
    }
    // The answer is little-endian: 03 01 becomes 0x103.
    return static_cast<uint16_t>(answer[0] | (answer[1] << 8));
  }
};

// Each case gets a new station and must close down to 0, or the next open would count as a second
// one and skip the driver work being tested.
TEST_F(zqllib_Open, HelperResults) {
  struct Case {
    const char* stationKeys;
    uint32_t result;
    uint16_t running;  // the helper's version reached after the open; 0: no handle
  } const cases[] = {
      {"", open_result::kOpened, 0x103},                                   // installed and started
      {"helper_running = 0x103", open_result::kOpened, 0x103},            // found running
      {"helper_running = 0x102", open_result::kOpened, 0x103},            // stopped, rewritten, restarted
      {"helper_running = 0x101", open_result::kOpened, 0x103},
      {"helper_running = 0x102\nservice_stop = refuses", open_result::kOldHelperStuck, 0},
      {"administrator = 0", open_result::kHelperDoesNotOpen, 0},
      {"helper_running = 0x103\nadministrator = 0", open_result::kHelperDoesNotOpen, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stationKeys);
    // The case's keys have to stand under the station section, ahead of the disk's own section.
    Start(std::string("[station]\n") + c.stationKeys + "\n" + OlderDisk(1));
    EXPECT_EQ(OpenDeviceLibrary(), c.result);
    EXPECT_EQ(RunningVersion(), c.running);
    EXPECT_EQ(Table().helper != nullptr, c.running != 0);
    // The buffer is there even after a failed open, which is why such an open still needs its
    // close.
    EXPECT_EQ(Table().passThrough.size(), kPassThroughBufferSize);
    EXPECT_EQ(CloseDeviceLibrary(), 0) << "a failed first open is closed as a good one";
    EXPECT_TRUE(Table().passThrough.empty());
  }
}

// Without station keys no helper is present beforehand, so the file and the running service can
// only come from this open.
TEST_F(zqllib_Open, TheCarriedHelperIsWrittenIntoTheWindowsFolder) {
  Start(OlderDisk(1));
  ASSERT_EQ(OpenDeviceLibrary(), open_result::kOpened);
  EXPECT_TRUE(std::filesystem::exists(drivers->WindowsFolder() / "System32" / "Drivers" / "ZqlHlpDr.sys"));
  EXPECT_TRUE(drivers->IsRunning("ZqlHlpDr"));
}

// On this class the library sends through the ASPI entry instead of the helper, and each fault
// stops the open at a different stage.
TEST_F(zqllib_Open, AspiResults) {
  struct Case {
    const char* stationKeys;
    uint32_t result;
  } const cases[] = {
      {"", open_result::kOpened},
      {"aspi = missing", open_result::kNoAspiLibrary},
      {"aspi = no_entry", open_result::kAspiEntryMissing},
      {"aspi = bad_info", open_result::kAspiUnusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stationKeys);
    Start(std::string("[station]\n") + c.stationKeys + "\n" + OlderDisk(1), kClass98);
    EXPECT_EQ(OpenDeviceLibrary(), c.result);
    // The entry is kept only after full success; a module that loads but gives bad information
    // leaves it null too.
    EXPECT_EQ(Table().request != nullptr, c.result == open_result::kOpened);
    EXPECT_EQ(Table().helper, nullptr) << "no helper on the 98 class";
    EXPECT_EQ(CloseDeviceLibrary(), 0);
    EXPECT_EQ(Table().request, nullptr);
    // Unloading is a step apart from the close, done here so the next case does not meet this
    // one's module.
    UnloadAspi();
  }
}

// Both transports: the second open touches nothing and its scan copies the first one's ids; only
// the last close frees.
TEST_F(zqllib_Open, SecondOpenSendsNothingAndOnlyTheLastCloseFrees) {
  for (int windowsClass : {testing::kClassNt6, kClass98}) {
    SCOPED_TRACE(windowsClass);
    Start("[station]\nhelper_running = 0x103\n" + OlderDisk(1) + OlderDisk(2, "inquiry_tag = VNDSK\n"), windowsClass);
    ASSERT_EQ(OpenDeviceLibrary(), open_result::kOpened);
    uint8_t count = 0;
    std::array<uint8_t, 16> first{};
    ASSERT_EQ(EnumerateDevices(&count, first), 2);
    // From here the count covers just the second open and the second scan.
    station->ClearTrace();

    EXPECT_EQ(OpenDeviceLibrary([](std::string_view) { FAIL() << "the second open logs nothing"; }),
              open_result::kOpened);
    std::array<uint8_t, 16> again{};
    EXPECT_EQ(EnumerateDevices(&count, again), 2);
    EXPECT_EQ(again, first);
    EXPECT_EQ(CommandsSent(), 0u);
    EXPECT_EQ(Table().openCount, 2);

    EXPECT_EQ(CloseDeviceLibrary(), 1);
    EXPECT_EQ(Table().deviceCount, 2) << "a close that is not the last frees nothing";
    // One check for both passes: the helper is held on the NT class, the ASPI entry on the other.
    EXPECT_TRUE(Table().helper != nullptr || Table().request != nullptr);
    EXPECT_EQ(CloseDeviceLibrary(), 0);
    EXPECT_EQ(Table().deviceCount, 0);
    EXPECT_EQ(Table().helper, nullptr);
    EXPECT_EQ(Table().request, nullptr);
    // The fixture's teardown loop relies on this, since it closes until it gets 0.
    EXPECT_EQ(CloseDeviceLibrary(), 0) << "a close too many stays at 0";
    UnloadAspi();
  }
}

// Tries one inquiry with no transport, with an unknown id and with too long a transfer, then sends
// it properly to show that the command itself was not the cause.
TEST_F(zqllib_Open, CommandsNeedAKnownIdAndATransport) {
  Start(OlderDisk(1));
  uint8_t answer[56] = {};
  // SCSI INQUIRY, whose byte 4 is the allocation length and matches the 56 bytes asked for.
  const std::array<uint8_t, kCdbSize> inquiry{0x12, 0, 0, 0, 56};
  EXPECT_EQ(ExecuteCdb(0x80, inquiry, answer, 56, kHelperDataIn, 5), 0) << "nothing open";
  ASSERT_EQ(OpenDeviceLibrary(), open_result::kOpened);
  uint8_t count = 0;
  std::array<uint8_t, 16> ids{};
  ASSERT_EQ(EnumerateDevices(&count, ids), 1);
  station->ClearTrace();
  EXPECT_EQ(ExecuteCdb(0x81, inquiry, answer, 56, kHelperDataIn, 5), 0) << "an id the scan did not give";
  // The answer array holds only 56 bytes, so this length has to be refused before any data moves.
  EXPECT_EQ(ExecuteCdb(0x80, inquiry, answer, kMaxTransfer + 1, kHelperDataIn, 5), 0) << "beyond the buffer";
  EXPECT_EQ(CommandsSent(), 0u);
  EXPECT_EQ(ExecuteCdb(0x80, inquiry, answer, 56, kHelperDataIn, 5), 1);
}

}  // namespace
}  // namespace zql::zqllib
