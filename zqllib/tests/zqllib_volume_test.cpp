// Volume lock, dismount and eject on the station, on both transports' classes, the device
// broadcasts and the shell.
#include <gtest/gtest.h>

#include "flashsim/station_volumes.h"
#include "flashsim/station_vwin32.h"
#include "platform/bytes.h"
#include "platform/os_probe.h"
#include "platform/shell.h"
#include "platform/vwin32.h"
#include "zqllib/profile.h"
#include "zqllib/tests/zqllib_fixture.h"
#include "zqllib/volume.h"

namespace zql::zqllib {
namespace {

using testing::kClass98;
using testing::kClassNt6;
using testing::OlderDisk;
namespace dos = flashsim::dos_ioctl;

// Each test starts its own station with the Windows class it needs, and the simulated services are
// installed through process-wide setters, so whatever a test installs has to be taken out again in
// TearDown().
class zqllib_Volume : public testing::LibraryStation {
 protected:
  void Start(int windowsClass) {
    LibraryStation::Start(OlderDisk(1), windowsClass);
    vwin32 = std::make_shared<flashsim::StationVwin32>(station);
    platform::SetVwin32(vwin32);
  }
  // Table tests call this after each row and the framework calls it once more at the end, so it
  // must bear being run twice in a row. The profile is put back because the broadcast test
  // replaces it.
  void TearDown() override {
    platform::SetVwin32(nullptr);
    platform::SetDeviceBroadcasts(nullptr);
    platform::SetShell(nullptr);
    SetProfile(kPasswordToolProfile);
    LibraryStation::TearDown();
  }
  std::shared_ptr<flashsim::StationVwin32> vwin32;
};

// Each row gets a fresh station and runs the lock test, CanLockVolume and the eject in that order,
// so the eject also proves that the two checks before it left the volume usable.
TEST_F(zqllib_Volume, LockAndEjectTruthTableOnTheNtClass) {
  struct Case {
    const char* what;
    const char* drive;
    bool holdFile;
    bool otherHandleLocks;
    // With a letter that has no volume behind it, LockOrEjectVolume hands back its flag: "K:"
    // gives 1 for the lock test and 0 for the eject. An empty or invalid letter gives 0 for both.
    int lockTest;       // LockOrEjectVolume flag 1
    // The error is 0 when the lock succeeds, 3 when the volume opens but something else holds it,
    // and 16 when no volume can be opened.
    int canLock, error; // CanLockVolume
    int eject;          // LockOrEjectVolume flag 0
    bool unplugged;
  } const cases[] = {
      {"a free volume", "D:", false, false, 1, 1, 0, 1, true},
      {"lower case", "d:", false, false, 1, 1, 0, 1, true},
      {"a file held open", "D:", true, false, 0, 0, 3, 0, false},
      {"another handle's lock", "D:", false, true, 0, 0, 3, 0, false},
      {"no volume: the flag itself", "K:", false, false, 1, 0, 16, 0, false},
      {"no letter", "", false, false, 0, 0, 16, 0, false},
      {"letter ?", "?:", false, false, 0, 0, 16, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(kClassNt6);
    auto volumes = flashsim::StationVolumes::Of(station);
    // The returned object stands for the open file, so it has to stay in scope until the row's
    // checks are done.
    auto held = c.holdFile ? volumes->HoldOpenFile('D') : nullptr;
    platform::Handle other = platform::kInvalidHandle;
    if (c.otherHandleLocks) {
      other = OpenVolume('D');
      ASSERT_TRUE(LockVolume(other));
    }
    EXPECT_EQ(LockOrEjectVolume(c.drive, lock_flag::kLockAndRelease), c.lockTest);
    // Starting from -1 shows that CanLockVolume writes the error on success too, where 0 is
    // expected.
    int error = -1;
    EXPECT_EQ(CanLockVolume(c.drive, &error), c.canLock);
    EXPECT_EQ(error, c.error);
    // the tests let go of the volume: it locks again when nothing else holds it
    if (!c.holdFile && !c.otherHandleLocks) {
      auto probe = OpenVolume('D');
      EXPECT_TRUE(LockVolume(probe));
      CloseVolume(probe);
    }
    EXPECT_EQ(LockOrEjectVolume(c.drive, lock_flag::kEject), c.eject);
    EXPECT_EQ(!station->IsPlugged(0), c.unplugged);
    EXPECT_TRUE(vwin32->Calls().empty());
    if (other != platform::kInvalidHandle) CloseVolume(other);
    TearDown();
  }
}

struct DosCallSeen {
  uint16_t cx;
  uint8_t operation;  // of a media-lock call; 0xFF otherwise
  bool operator==(const DosCallSeen&) const = default;
};

// Reduces the recorded calls to what the tables compare, and checks on the way that each is a
// generic block call for drive 4, counting A as 1.
std::vector<DosCallSeen> Seen(const std::vector<flashsim::StationVwin32::Record>& calls) {
  std::vector<DosCallSeen> seen;
  for (const auto& c : calls) {
    EXPECT_EQ(c.ax, dos::kGenericBlock);
    EXPECT_EQ(c.bl, 4);  // D
    // Calls that carry no parameter block get 0xFF, so they cannot be mistaken for a media-lock
    // call with a real operation byte.
    seen.push_back({c.cx, c.parameters.empty() ? uint8_t{0xFF} : c.parameters[0]});
  }
  return seen;
}

// The exact call list is compared, so an extra, missing or reordered call fails the row. An eject
// locks the volume, asks for the media status, releases each media lock, ejects and then unlocks
// the volume.
TEST_F(zqllib_Volume, The9xClassGoesThroughTheDosCallsInOrder) {
  const DosCallSeen lock{dos::kLockLogicalVolume, 0xFF}, unlockVolume{dos::kUnlockLogicalVolume, 0xFF},
      status{dos::kLockRemovableMedia, dos::kMediaStatus}, unlockMedia{dos::kLockRemovableMedia, dos::kMediaUnlock},
      eject{dos::kEjectMedia, 0xFF};
  struct Case {
    const char* what;
    int flag;
    // One unlock call is expected per lock the status reports: a count of 2 gives two media
    // unlocks before the eject.
    uint32_t mediaLocks;
    // "Not locked" and "no such call" count as no media locks and the eject goes on. Another
    // error, here access denied, ends the attempt: no eject is sent, but the volume lock is still
    // released.
    uint16_t statusError;
    // An open file makes the volume lock itself fail, so the list ends after that one call and no
    // unlock follows.
    bool holdFile;
    int result;
    std::vector<DosCallSeen> calls;
    bool unplugged;
  } const cases[] = {
      {"lock and release", 1, 2, 0, false, 1, {lock, unlockVolume}, false},
      {"eject, two media locks", 0, 2, 0, false, 1, {lock, status, unlockMedia, unlockMedia, eject, unlockVolume}, true},
      {"eject, no locks", 0, 0, 0, false, 1, {lock, status, eject, unlockVolume}, true},
      {"status: not locked", 0, 0, dos::kErrorNotLocked, false, 1, {lock, status, eject, unlockVolume}, true},
      {"status: no such call", 0, 0, dos::kErrorInvalidFunction, false, 1, {lock, status, eject, unlockVolume}, true},
      {"status fails", 0, 1, dos::kErrorAccessDenied, false, 0, {lock, status, unlockVolume}, false},
      {"a file held open", 0, 0, 0, true, 0, {lock}, false},
      {"a file held open, lock test", 1, 0, 0, true, 0, {lock}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(kClass98);
    vwin32->SetMediaLocks(4, c.mediaLocks);
    vwin32->SetStatusError(4, c.statusError);
    auto held = c.holdFile ? flashsim::StationVolumes::Of(station)->HoldOpenFile('D') : nullptr;
    EXPECT_EQ(LockOrEjectVolume("D:", c.flag), c.result);
    EXPECT_EQ(Seen(vwin32->Calls()), c.calls);
    EXPECT_EQ(!station->IsPlugged(0), c.unplugged);
    // The driver handle must be closed on the failing paths as well as on the successful ones.
    EXPECT_EQ(vwin32->OpenHandles(), 0u);
    // This runs after the call list has been compared, so that calls made by CanLockVolume do not
    // end up in it.
    if (c.flag == lock_flag::kLockAndRelease) {
      int error = -1;
      EXPECT_EQ(CanLockVolume("D:", &error), c.result);
      EXPECT_EQ(error, c.result ? 0 : 3);
    }
    TearDown();
  }
  // an eject the drive refuses: media locks left
  Start(kClass98);
  vwin32->SetMediaLocks(4, 1);
  vwin32->SetStatusError(4, dos::kErrorNotLocked);  // counts none, so none are released
  EXPECT_EQ(LockOrEjectVolume("D:", lock_flag::kEject), 0);
  // The volume lock is given back even when the eject is refused, and the result is 0 with the
  // disk still plugged in.
  EXPECT_EQ(Seen(vwin32->Calls()), (std::vector<DosCallSeen>{lock, status, eject, unlockVolume}));
  EXPECT_TRUE(station->IsPlugged(0));
}

TEST_F(zqllib_Volume, BroadcastTellsTheQueryThenTheRemovalOfTheVolume) {
  Start(kClassNt6);
  auto broadcasts = std::make_shared<flashsim::StationBroadcasts>();
  platform::SetDeviceBroadcasts(broadcasts);
  // A drive text without a valid letter is refused before anything is broadcast.
  EXPECT_EQ(BroadcastVolumeRemoval("?:"), 0);
  EXPECT_EQ(BroadcastVolumeRemoval(""), 0);
  EXPECT_TRUE(broadcasts->Sent().empty());

  ASSERT_EQ(BroadcastVolumeRemoval("f:"), 1);
  // The record is five little-endian 32-bit words: its size 20, device type 2 for a volume, a
  // reserved 0, the drive mask and the flags. F is the sixth letter, so its mask is 1 << 5 = 0x20;
  // the lower-case input gives the same bit.
  const std::vector<uint8_t> record = {20, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 1, 0, 0, 0};
  auto sent = broadcasts->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event, 0x8001u);
  EXPECT_EQ(sent[0].flags, 0x0Fu);
  EXPECT_EQ(sent[0].record, record);
  EXPECT_EQ(sent[1].event, 0x8004u);
  EXPECT_EQ(sent[1].flags, 0x1Au);
  EXPECT_EQ(sent[1].record, record);

  LibraryProfile mend = kPasswordToolProfile;
  // The profile changes the flags of the query message, which is the third one recorded because
  // the list keeps growing across calls.
  mend.queryRemoveFlags = 0x0B;
  SetProfile(mend);
  // A failed removal message turns the result to 0, yet it is still recorded, hence four entries.
  broadcasts->FailEvent(0x8004);
  EXPECT_EQ(BroadcastVolumeRemoval("F:"), 0);
  sent = broadcasts->Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].flags, 0x0Bu);

  // this system's programs have no windows to tell
  platform::SetDeviceBroadcasts(nullptr);
  // With no broadcaster installed there is nobody to notify, and that counts as success.
  EXPECT_EQ(BroadcastVolumeRemoval("F:"), 1);
}

TEST_F(zqllib_Volume, AStandardUserOpensNoVolume) {
  for (const char* administrator : {"1", "0"}) {
    SCOPED_TRACE(administrator);
    // The account type comes from the station's description text, so the same disk is tried once
    // as administrator and once as standard user.
    LibraryStation::Start(std::string("[station]\nadministrator = ") + administrator + "\n" + OlderDisk(1), kClassNt6);
    const bool admin = administrator[0] == '1';
    EXPECT_EQ(platform::HasAdminRights(platform::OemOsClass(), platform::Storage()), admin);
    EXPECT_TRUE(platform::HasAdminRights(platform::os_class::kMe, platform::Storage())) << "the 9x class asks nothing";
    int error = -1;
    EXPECT_EQ(CanLockVolume("D:", &error), admin ? 1 : 0);
    // A standard user gets 16, the same error as for a drive that does not exist, because the
    // volume cannot be opened at all.
    EXPECT_EQ(error, admin ? 0 : 16);
    TearDown();
  }
}

TEST_F(zqllib_Volume, OpenExplorerOpensTheRootThroughTheShell) {
  auto shell = std::make_shared<platform::RecordingShell>();
  platform::SetShell(shell);
  EXPECT_EQ(OpenExplorer("e:"), 1);
  EXPECT_EQ(OpenExplorer("?:"), 0);
  EXPECT_EQ(OpenExplorer(""), 0);
  // The two refused texts must not reach the shell, so just the first call is recorded, with the
  // letter in upper case and a root backslash added.
  ASSERT_EQ(shell->opened.size(), 1u);
  EXPECT_EQ(shell->opened[0], std::make_pair(platform::ShellTarget::Folder, std::string("E:\\")));
}

}  // namespace
}  // namespace zql::zqllib
