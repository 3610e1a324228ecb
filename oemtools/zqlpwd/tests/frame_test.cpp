// The frame's logic on the station: the device it picks, the checks in their order, the tray
// menu, device changes, power events and the menu's lock and fixed-disk commands.
#include <gtest/gtest.h>

#include <fstream>

#include "oemtools/zqlpwd/tests/pwd_station.h"
#include "platform/build_values.h"
#include "platform/os_probe.h"
#include "zqllib/volume.h"

namespace zql::zqlpwd {
namespace {

using testing::kProduced;
using testing::OlderDisk;
using testing::SecurePassword;


// Gives a password in the form `UnlockDisk` is handed here: a 20-byte field filled with blanks
// first, then overwritten from the front. "abc" becomes those three letters and 17 blanks; text
// longer than 20 bytes is cut to its first 20.
std::array<uint8_t, 20> Padded(const std::string& text) {
  std::array<uint8_t, 20> p{};
  p.fill(' ');
  std::copy_n(text.begin(), std::min<size_t>(text.size(), 20), p.begin());
  return p;
}


class zqlpwd_Frame : public testing::PwdStation {
 protected:
  // Puts the standard build values back before the station goes, because one test loads an altered
  // set that would otherwise carry over into later tests. Tests here also call this by hand
  // between rounds and the framework calls it again at the end, so it has to stand being run
  // twice.
  void TearDown() override {
    platform::ReloadBuildValues();
    PwdStation::TearDown();
  }
  // The check's first box on a station of `ini`, with messages.
  std::string CheckBox(const std::string& ini, Environment env = {}) {
    // Folds the check's result into one string, so a table row needs a single comparison: "passed
    // D:" on success, otherwise the text of the first box. "no box" marks a failure that showed
    // nothing, which matches no expected message.
    StartPwd(ini);
    MakeFrame(std::move(env));
    auto device = OpenPasswordDevice();
    std::string drive;
    const int passed = frame->CheckPasswordDevice(*device, &drive, true);
    device.reset();
    if (passed) return "passed " + drive;
    return port.boxes.empty() ? std::string("no box") : port.boxes.front().text;
  }
};

TEST_F(zqlpwd_Frame, TheChecksReachEachMessageInOrder) {
  // a build whose customer code differs from the produced disks'
  const auto values = folder_.path() / "values.ini";
  {
    // Copies the build values with only the customer code changed. The search for the key starts
    // at `[OemBrand]`, so a key of the same name in an earlier section is left alone.
    // "CustomerCode=" is 13 characters long, so the new code lands right behind the equals sign
    // and the old value ends up after the semicolon.
    std::ifstream in(platform::BuildValuesPath());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t at = text.find("[OemBrand]");
    ASSERT_NE(at, std::string::npos);
    text.insert(text.find("CustomerCode=", at) + 13, "0x00123456 ; ");
    std::ofstream(values) << text;
  }
  struct Case {
    const char* what;
    std::string ini;
    int message;  // 0: passes
    // Runs the case with the altered customer code loaded.
    bool otherCode = false;
    // Unlocks the disk before the check. The customer code and the missing volume only come up on
    // an unlocked disk: the same ini left locked passes, as the later rows show.
    bool unlockFirst = false;
  } const cases[] = {
      {"no disk", "[station]\nseed = 1\n", msg::kNoDevice},
      {"no helper for a standard user", "[station]\nadministrator = 0\n" + OlderDisk(0x15, kProduced),
       msg::kNoPrivilege},
      {"not ready", OlderDisk(0x15, "fail_command = 00\n"), msg::kNotReady},
      {"no password feature", OlderDisk(0x15), msg::kNoPasswordFeature},
      {"firmware above 36", OlderDisk(0x25, kProduced), msg::kWrongVersion},
      {"another customer", OlderDisk(0x15, kProduced), msg::kNotForThisDisk, true, true},
      {"a locked disk's code is not read", OlderDisk(0x15, kProduced), 0, true},
      {"firmware 17 reads no code", OlderDisk(0x11, kProduced), 0, true},
      {"unlocked without a volume", OlderDisk(0x15, kProduced), msg::kNoDriveLetter, false, true},
      {"locked: its unit's letter", OlderDisk(0x15, kProduced), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reloaded in every round and before the station starts, so that one case's customer code does
    // not reach the next.
    platform::ReloadBuildValues(c.otherCode ? values : std::filesystem::path());
    if (c.unlockFirst) {
      StartPwd(c.ini);
      {
        // The inner scope closes this device before the frame's check opens its own.
        zqllib::DiskDevice device(0);
        ASSERT_EQ(device.UnlockDisk(Padded(SecurePassword()), false, 0), 1);
      }
      MakeFrame();
      auto device = OpenPasswordDevice();
      // Starts with a letter in it, so that the check's clearing of the text can be seen.
      std::string drive = "X:";
      EXPECT_EQ(frame->CheckPasswordDevice(*device, &drive, true), 0);
      if (c.message == msg::kNoDriveLetter) {
        EXPECT_EQ(drive, "") << "the drive text is cleared";
      }
      // Exactly one box: the check stops at its first failure and does not go on to the later
      // ones.
      ASSERT_EQ(port.boxes.size(), 1u);
      EXPECT_EQ(port.boxes[0].text, M(c.message));
      EXPECT_EQ(port.boxes[0].icon, BoxIcon::Stop);
    } else {
      EXPECT_EQ(CheckBox(c.ini), c.message ? M(c.message) : std::string("passed D:"));
    }
    // The next round needs a new station and an empty recorder, or the box count above would
    // include this round's box.
    TearDown();
    port = {};
  }
}

// The refusal depends on three facts together: a standard user, firmware 5 and an unlocked disk.
// The second half changes only the lock state, and the same user is let in without a box.
TEST_F(zqlpwd_Frame, AStandardUserWithAnUnlockedFirmware5DiskIsTurnedAway) {
  Environment standard;
  standard.administrator = false;
  // firmware 5, unlocked, with a volume: only the unlock would serve, and there is nothing to unlock
  StartPwd(OlderDisk(5, kProduced));
  {
    zqllib::DiskDevice device(0);
    ASSERT_EQ(device.UnlockDisk(Padded(SecurePassword()), false, 0), 1);
  }
  // Without a volume the check would already end at the missing drive letter, and the
  // administrator text would not be reached.
  FormatVolume();
  MakeFrame(standard);
  EXPECT_FALSE(frame->OnCreate());
  ASSERT_EQ(port.boxes.size(), 1u);
  EXPECT_EQ(port.boxes[0].text, NoAdministratorText(Language::English));
  EXPECT_EQ(port.boxes[0].icon, BoxIcon::Information);
  EXPECT_FALSE(port.trayShown);
  TearDown();
  // locked, the same user may unlock it; so may he a firmware-21 disk, locked or not
  port = {};
  StartPwd(OlderDisk(5, kProduced));
  MakeFrame(standard);
  EXPECT_TRUE(frame->OnCreate());
  EXPECT_TRUE(port.boxes.empty());
}

TEST_F(zqlpwd_Frame, TheTrayMenuForEveryState) {
  const Texts texts(Language::English, Brand{"", "Tool", "Disk", "", ""});
  const MenuItem lock{command::kLockDisk, "Lock Disk"}, unlock{command::kUnlockDisk, "Unlock Disk"},
      change{command::kChangePassword, "Change password"}, exit{command::kExit, "Exit"};
  // Counts through all 16 combinations, one bit for each input: 1 password set, 2 locked, 4
  // administrator, 8 firmware 21 instead of 5. For example, 1 (set, unlocked, standard user,
  // firmware 5) leaves only "Exit", 5 gives Lock, Change and Exit, and 7 gives Unlock, Change and
  // Exit.
  for (int bits = 0; bits < 16; ++bits) {
    const bool set = bits & 1, locked = bits & 2, admin = bits & 4;
    const uint8_t firmware = (bits & 8) ? 21 : 5;
    std::vector<MenuItem> expected;
    if (set && !locked && admin) expected.push_back(lock);
    if (set && locked) expected.push_back(unlock);
    if (admin || locked || firmware > 5) expected.push_back(change);
    expected.push_back(exit);
    EXPECT_EQ(TrayMenu(set, locked, admin, firmware, texts), expected) << bits;
  }
}

TEST_F(zqlpwd_Frame, PluggingALockedDiskOpensTheDialogAndUnpluggingClosesIt) {
  StartPwd(OlderDisk(0x15, kProduced));
  station->Unplug(0);
  MakeFrame();
  EXPECT_FALSE(frame->OnCreate()) << "no disk at start";
  // Drops the box from the failed start, so that the empty list further down speaks for the
  // arrival alone.
  port = {};
  station->Plug(0);
  // A node change on its own starts no work; the frame looks for the disk on the arrival. That
  // event carries no letter here (mask 0), so "D:" comes from the frame's own search.
  frame->OnDeviceChange({platform::DeviceEventKind::NodeChange, 0});
  EXPECT_TRUE(port.opened.empty());
  frame->OnDeviceChange({platform::DeviceEventKind::Arrival, 0});
  EXPECT_EQ(frame->Disk().drive, "D:");
  EXPECT_TRUE(frame->Disk().locked);
  EXPECT_TRUE(port.trayShown);
  EXPECT_EQ(port.opened, std::vector<bool>{false}) << "a locked disk opens the dialog by itself";
  EXPECT_TRUE(port.boxes.empty()) << "arrival checks without messages";
  // a second arrival while a disk is known changes nothing
  frame->OnDeviceChange({platform::DeviceEventKind::Arrival, 0});
  EXPECT_EQ(port.opened.size(), 1u);
  // another letter's removal leaves it; its own closes the dialog and removes the icon
  frame->OnDeviceChange({platform::DeviceEventKind::RemoveComplete, 1u << ('F' - 'A')});
  EXPECT_TRUE(port.dialogOpen);
  station->Unplug(0);
  frame->OnDeviceChange({platform::DeviceEventKind::RemoveComplete, 1u << ('D' - 'A')});
  EXPECT_FALSE(port.dialogOpen);
  EXPECT_FALSE(port.trayShown);
  EXPECT_TRUE(frame->Disk().drive.empty());
}

TEST_F(zqlpwd_Frame, TrayEventsAndCommands) {
  StartPwd(OlderDisk(0x15, kProduced));
  MakeFrame();
  ASSERT_TRUE(frame->OnCreate());
  EXPECT_EQ(port.trayTip, "Tool");
  ASSERT_EQ(port.opened, std::vector<bool>{false});
  frame->OnTrayNotify(tray_event::kLeftDown);
  EXPECT_EQ(port.toFront, 1) << "an open dialog comes to the front";
  frame->OnLockDiskCommand();
  EXPECT_EQ(port.applied, 1) << "Lock with the dialog open is its Apply";
  // The two calls belong together: the port only records that the window closed, and the frame
  // learns of it through `OnDialogClosed`. The icon stays, since the user is an administrator.
  port.CloseDialog();
  frame->OnDialogClosed();
  EXPECT_TRUE(port.trayShown);
  frame->OnCommand(command::kChangePassword);
  EXPECT_EQ(port.opened, (std::vector<bool>{false, true}));
  // The dialog must be closed first; with one open, a tray click brings it to the front instead of
  // opening another.
  port.CloseDialog();
  frame->OnTrayNotify(tray_event::kLeftDouble);
  EXPECT_EQ(port.opened, (std::vector<bool>{false, true, false}));
  frame->OnClose();
  EXPECT_FALSE(port.dialogOpen);
  EXPECT_FALSE(port.trayShown);
}

TEST_F(zqlpwd_Frame, LockFromTheMenuNeedsAFreeVolume) {
  StartPwd(OlderDisk(0x15, kProduced));
  {
    zqllib::DiskDevice device(0);
    ASSERT_EQ(device.UnlockDisk(Padded(SecurePassword()), false, 0), 1);
  }
  FormatVolume();
  MakeFrame();
  ASSERT_TRUE(frame->OnCreate());
  ASSERT_FALSE(frame->Disk().locked);
  // With the dialog open, the menu's Lock would be passed on as its Apply and the path under test
  // would not run.
  port.CloseDialog();
  // Cancel: nothing
  port.answers = {false};
  frame->OnLockDiskCommand();
  EXPECT_FALSE(frame->Disk().locked);
  // a file held open on the volume: in use
  {
    // The file is held only within this block; leaving it frees the volume for the last attempt.
    auto held = flashsim::StationVolumes::Of(station)->HoldOpenFile('D');
    frame->OnLockDiskCommand();
    EXPECT_EQ(port.boxes.back().text, M(msg::kVolumeInUse));
    EXPECT_FALSE(frame->Disk().locked);
  }
  frame->OnLockDiskCommand();
  EXPECT_TRUE(frame->Disk().locked);
  // The question being the last box shows that no "in use" message followed it.
  EXPECT_EQ(port.boxes.back().text, M(msg::kLockWarning));
  const auto sent = broadcasts->Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().event, zqllib::device_broadcast::kRemoveComplete);
}

TEST_F(zqlpwd_Frame, FixedDiskShowsDoneOnlyWhenTheWriteHeld) {
  StartPwd(OlderDisk(0x15, kProduced));
  {
    zqllib::DiskDevice device(0);
    ASSERT_EQ(device.UnlockDisk(Padded(SecurePassword()), false, 0), 1);
  }
  FormatVolume();
  MakeFrame();
  ASSERT_TRUE(frame->OnCreate());
  // Cancel for the first question only; the two later commands go through to the write.
  port.answers = {false};
  frame->OnSetAsFixedDiskCommand();
  EXPECT_EQ(port.boxes.size(), 1u) << "Cancel: nothing";
  frame->OnSetAsFixedDiskCommand();
  EXPECT_EQ(port.boxes.back().text, M(msg::kConfigured));
  // the disk refuses the vendor-setting write (its block does not erase): no "complete"
  station->disk(0).SetFailCommand({0xF2});
  frame->OnSetAsFixedDiskCommand();
  // The failure is lifted as soon as the command has run. The last box then tells the outcome: the
  // failure message and not "complete", which would show here if the write's result were ignored.
  station->disk(0).SetFailCommand({});
  EXPECT_EQ(port.boxes.back().text, M(msg::kInitFailed));
}

TEST_F(zqlpwd_Frame, PowerEventsReadTheFlagsAgain) {
  StartPwd(OlderDisk(0x15, kProduced));
  Environment env;
  // Class 4 is not above 4, so `NtFamily` is false and the suspend takes the path of the older
  // systems.
  env.osClass = platform::os_class::k95Or98;
  MakeFrame(env);
  ASSERT_TRUE(frame->OnCreate()) << (port.boxes.empty() ? "" : port.boxes[0].text);
  EXPECT_TRUE(frame->OnPowerBroadcast(PowerEvent::SuspendQuery));
  EXPECT_NE(frame->Log().Text().find("Ready to VolumeEject"), std::string::npos);
  EXPECT_TRUE(frame->OnPowerBroadcast(PowerEvent::Resume));
  EXPECT_TRUE(frame->Disk().locked);
}

// 2048 sectors make one MB, and the tenths are the remaining sectors divided by 200, held at 9.
// For 4,000,000 sectors that is 1953 MB with 256 left over, and 256 / 200 gives 1, hence "1953.1".
TEST_F(zqlpwd_Frame, DeviceLineTenthsStayADigit) {
  DiskState disk;
  disk.vendor = "ZQL";
  disk.product = "USB DISK";
  disk.drive = "E:";
  struct Case {
    uint32_t sectors;
    const char* line;
  } const cases[] = {
      {2048, "ZQL USB DISK (E:) 1.0 MB"},
      {2048 + 200, "ZQL USB DISK (E:) 1.1 MB"},
      {2048 + 2047, "ZQL USB DISK (E:) 1.9 MB"},  // 2047 / 200 would be 10
      {4'000'000, "ZQL USB DISK (E:) 1953.1 MB"},
  };
  for (const Case& c : cases) {
    disk.capacity = c.sectors;
    EXPECT_EQ(DeviceLine(disk), c.line);
  }
}

}  // namespace
}  // namespace zql::zqlpwd
