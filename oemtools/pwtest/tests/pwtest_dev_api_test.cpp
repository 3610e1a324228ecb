// The flat interface over produced disks: the counted open and its filter, the letter cells, the
// unlock modes, and the log buffer's bounds.
#include <gtest/gtest.h>

#include "oemtools/pwtest/dev_api.h"
#include "oemtools/pwtest/tests/pwtest_fixture.h"
#include "platform/shell.h"
#include "zqllib/volume.h"

namespace zql::pwtest {
namespace {

using testing::DiskSpec;

// The log buffer and the secret belong to the interface, not to a fixture, so what one case leaves
// there would reach the next.
class pwtest_DevApi : public testing::PwTestStation {
 protected:
  void TearDown() override {
    DevApiClearLog();
    DevApiSetSecret("");
    PwTestStation::TearDown();
  }
};

TEST_F(pwtest_DevApi, OpenCountsFiltersAndCloses) {
  Prepare({DiskSpec{}, DiskSpec{}});
  auto station = Install();
  ASSERT_TRUE(station);
  ASSERT_EQ(DevApiOpen(), 2);
  EXPECT_EQ(DevApiOpen(), 2) << "a later open only counts";
  EXPECT_EQ(DevApiIsAdministrator(), true);
  EXPECT_NE(DevApiOsClass(), 0);
  Device* first = DevApiGetDevice(0);
  ASSERT_NE(first, nullptr);
  // Index 2 is one past the last of two devices, and -1 covers the other end of the range.
  EXPECT_EQ(DevApiGetDevice(2), nullptr);
  EXPECT_EQ(DevApiGetDevice(-1), nullptr);
  std::array<char, kLetterCellBytes> cell{};
  ASSERT_EQ(DevApiGetDriveLetter(first, cell), 1);
  EXPECT_EQ(cell, (std::array<char, kLetterCellBytes>{station->DriveLetter(0), ':', '\0'}));
  std::array<uint8_t, kFilterBytes> inquiry{};
  // Read while the device is alive; the bytes serve as the filter after the devices are gone.
  ASSERT_TRUE(first->GetVendorProduct(inquiry));
  // Two opens were made, so this close brings the count to 1 and the device pointers stay valid.
  DevApiClose();
  EXPECT_EQ(DevApiOpenCount(), 1);
  EXPECT_EQ(DevApiGetDevice(0), first) << "devices live until the last close";
  DevApiClose();
  EXPECT_EQ(DevApiGetDevice(0), nullptr);
  // The pointer is stale by now, so the interface has to recognise that without following it.
  EXPECT_EQ(DevApiGetDriveLetter(first, cell), 0) << "a destroyed device is no device";

  EXPECT_EQ(DevApiOpen(inquiry), 2) << "the disks' own vendor and product";
  DevApiClose();
  // One changed bit in the vendor field is enough for neither disk to match.
  inquiry[0] ^= 0x01;
  EXPECT_EQ(DevApiOpen(inquiry), 0);
  DevApiClose();
}

TEST_F(pwtest_DevApi, UnlockModes) {
  Prepare({DiskSpec{}, DiskSpec{}});
  auto station = Install();
  ASSERT_TRUE(station);
  ASSERT_EQ(DevApiOpen(), 2);
  Device* a = DevApiGetDevice(0);
  Device* b = DevApiGetDevice(1);
  EXPECT_EQ(DevApiIsSecurityEnabled(a), 1);
  EXPECT_EQ(DevApiIsLocked(a), 1);
  // These 27 characters begin with the right password and exceed the limit of 20; the unlock must
  // fail, not accept the leading part.
  EXPECT_EQ(DevApiUnlock(a, "4727 but longer than twenty", unlock_mode::kQuiet), 0);
  EXPECT_EQ(DevApiUnlock(a, "4728", unlock_mode::kQuiet), 0);
  EXPECT_EQ(DevApiIsLocked(a), 1);
  // Drops the failed attempts above from the trace, so that only the next unlock is counted.
  station->ClearTrace();
  ASSERT_EQ(DevApiUnlock(a, testing::kDefaultPassword, unlock_mode::kCheckOnly), 1);
  EXPECT_EQ(DevApiIsLocked(a), 0);
  size_t sends = 0;
  // Each comparison adds 1 for a command starting FF 05, the unlock, and 0 for any other.
  for (const auto& e : station->TraceEntries()) sends += e.cdb.size() > 1 && e.cdb[0] == 0xFF && e.cdb[1] == 0x05;
  EXPECT_EQ(sends, 1u) << "check only: one unlock, no re-check";

  station->ClearTrace();
  // Uses the second disk, since the first is already unlocked.
  ASSERT_EQ(DevApiUnlock(b, testing::kDefaultPassword, unlock_mode::kQuiet), 1);
  std::vector<uint8_t> rechecks;
  for (const auto& e : station->TraceEntries()) {
    if (e.cdb.size() > 3 && e.cdb[0] == 0xFF && e.cdb[1] == 0x05) {
      // Byte 2 tells the two sends apart: 0 for the plain unlock, 1 for the one with re-check.
      rechecks.push_back(e.cdb[2]);
      EXPECT_EQ(e.cdb[3], 0) << "the first stored field";
    }
  }
  EXPECT_EQ(rechecks, (std::vector<uint8_t>{0, 1})) << "unlock, then unlock with re-check";
  EXPECT_EQ(DevApiIsLocked(b), 0);
  EXPECT_TRUE(broadcasts_->Sent().empty()) << "no broadcast in modes 0 and 2";
  // The remount tells the windows and drops the mount: the volume's files are read afresh.
  EXPECT_EQ(DevApiRemount(b), 1);
  ASSERT_EQ(broadcasts_->Sent().size(), 2u);
  EXPECT_EQ(broadcasts_->Sent()[0].event, zqllib::device_broadcast::kQueryRemove);
  EXPECT_EQ(broadcasts_->Sent()[1].event, zqllib::device_broadcast::kRemoveComplete);
  DevApiClose();

  // Mode 1 tells the windows before the re-check and opens the drive in the shell after it.
  station->Unplug(0);
  // Plugging the disk in again brings it back locked, as mode 1 needs. The close above destroyed
  // the devices, so the pointer has to be fetched anew after the next open.
  station->Plug(0);
  auto shell = std::make_shared<platform::RecordingShell>();
  platform::SetShell(shell);
  ASSERT_EQ(DevApiOpen(), 2);
  a = DevApiGetDevice(0);
  ASSERT_EQ(DevApiIsLocked(a), 1);
  // The remount has already left two broadcasts in the list, so mode 1 is measured by the
  // increase.
  const size_t before = broadcasts_->Sent().size();
  ASSERT_EQ(DevApiUnlock(a, testing::kDefaultPassword, unlock_mode::kWithShell), 1);
  EXPECT_EQ(broadcasts_->Sent().size(), before + 2);
  ASSERT_EQ(shell->opened.size(), 1u);
  EXPECT_EQ(shell->opened[0].second, std::string(1, station->DriveLetter(0)) + ":\\");
  platform::SetShell(nullptr);
  DevApiClose();
}

TEST_F(pwtest_DevApi, LogStaysInItsBufferAndKeepsNoPassword) {
  DevApiSetSecret("4727");
  DevApiLogSink("unlock 4727 sent");
  // The line is dropped whole; its other words are not kept either.
  EXPECT_EQ(DevApiLogText(), "");
  const std::string line(99, 'x');  // 100 bytes with its line feed
  // Twenty lines take 2000 bytes and the ending zero makes 2001; a 21st would need 2101 of the
  // 2048, so the last ten are dropped.
  for (int i = 0; i < 30; ++i) DevApiLogSink(line);
  const std::string text = DevApiLogText();
  EXPECT_EQ(text.size(), 2000u) << "20 lines fit with the ending zero, the 21st would not";
  // 46 characters and a line feed bring 2000 to 2047, and the ending zero fills the last byte.
  DevApiLogSink(std::string(46, 'y'));
  EXPECT_EQ(DevApiLogText().size(), 2047u) << "a line that just fits";
  DevApiLogSink("");
  EXPECT_EQ(DevApiLogText().size(), 2047u) << "not even a line feed more";
}

}  // namespace
}  // namespace zql::pwtest
