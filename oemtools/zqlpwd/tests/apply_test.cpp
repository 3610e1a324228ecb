// The password dialog's Apply on the station: the state table, wrong passwords, the questions,
// a busy volume, a refused write, and the whole round on disks of firmware 21 and 5: unlock,
// clear, set, re-plug, unlock again, clear with the program copied onto the disk, unplug.
#include <gtest/gtest.h>

#include "oemtools/zqlpwd/tests/pwd_station.h"
#include "platform/build_values.h"
#include "platform/tests/test_files.h"

namespace zql::zqlpwd {
namespace {

using testing::kProduced;
using testing::OlderDisk;
using testing::SecurePassword;

const std::vector<uint8_t> kProgram = {'P', 'R', 'O', 'G', 'R', 'A', 'M'};


class zqlpwd_Apply : public testing::PwdStation {
 protected:
  Environment Env() {
    Environment env;
    env.startName = "pwd.exe";
    env.programImage = [] { return std::optional<std::vector<uint8_t>>(kProgram); };
    return env;
  }
  // The frame up on a produced disk, its dialog open.
  void Up(int chip, const std::string& extra = "") {
    StartPwd(OlderDisk(chip, kProduced + extra));
    MakeFrame(Env());
    ASSERT_TRUE(frame->OnCreate()) << (port.boxes.empty() ? "" : port.boxes[0].text);
  }
  ApplyOutcome Apply(const ApplyInput& input, testing::RecordingDialog& dialog) {
    const ApplyOutcome outcome = OnApply(*frame, dialog, input);
    if (dialog.closed) {
      port.CloseDialog();
      frame->OnDialogClosed();
    }
    return outcome;
  }
  ApplyOutcome Unlock(const std::string& password, testing::RecordingDialog& dialog) {
    return Apply({password, "", "", "", false}, dialog);
  }
  std::optional<std::vector<uint8_t>> FileOnDisk(const std::string& name) {
    std::string error;
    auto volume = platform::VolumeFileSystem().Open('D', &error);
    if (!volume) return std::nullopt;
    std::vector<uint8_t> data;
    if (!volume->Read({name}, &data)) return std::nullopt;
    return data;
  }
};

TEST_F(zqlpwd_Apply, TheFiveStatesOfTheDialog) {
  struct Case {
    bool set, locked, change;
    DialogControls controls;
  } const cases[] = {
      {false, false, false, {msg::kNoPasswordSet, false, true, true, false, dialog130::kNewPassword, true, true, true, false}},
      {true, true, false, {msg::kLocked, true, false, false, true, dialog130::kPassword, false, false, true, true}},
      {true, true, true, {msg::kLocked, true, true, true, false, dialog130::kPassword, true, false, true, false}},
      {true, false, false, {msg::kUnlocked, false, false, false, true, dialog130::kApply, false, false, true, true}},
      {true, false, true, {msg::kUnlocked, true, true, true, false, dialog130::kPassword, true, false, true, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ControlsFor(c.set, c.locked, c.change, true), c.controls) << c.set << c.locked << c.change;
  }
  EXPECT_FALSE(ControlsFor(true, false, false, false).applyEnabled) << "a standard user may not lock";
  EXPECT_TRUE(ControlsFor(true, true, false, false).applyEnabled);
  const Texts texts(Language::English, Brand{});
  EXPECT_EQ(StatusLine(texts, cases[1].controls), "Status: Locked");
}

TEST_F(zqlpwd_Apply, AWrongPasswordWithTriesLeftAndWithNone) {
  Up(0x15);  // three tries: each Apply tries both unlock modes
  testing::RecordingDialog first;
  EXPECT_EQ(Unlock("not it", first), ApplyOutcome::KeptOpen);
  EXPECT_EQ(BoxTexts(first), std::vector<std::string>{M(msg::kWrongPassword)});
  EXPECT_EQ(first.passwordCleared, 1);
  EXPECT_FALSE(first.closed);
  testing::RecordingDialog second;
  EXPECT_EQ(Unlock("not it either", second), ApplyOutcome::Closed);
  EXPECT_EQ(BoxTexts(second), std::vector<std::string>{M(msg::kTriesExhausted)});
  EXPECT_TRUE(second.closed);
  EXPECT_TRUE(frame->Disk().locked);
  // the same in change mode, where the old password is checked first
  testing::RecordingDialog third;
  EXPECT_EQ(Apply({"wrong", "new", "new", "", true}, third), ApplyOutcome::Closed);
  EXPECT_EQ(BoxTexts(third), std::vector<std::string>{M(msg::kTriesExhausted)});
}

TEST_F(zqlpwd_Apply, QuestionsAndMismatches) {
  Up(0x15);
  testing::RecordingDialog differ;
  EXPECT_EQ(Apply({SecurePassword(), "one", "two", "", true}, differ), ApplyOutcome::KeptOpen);
  EXPECT_EQ(BoxTexts(differ), std::vector<std::string>{M(msg::kPasswordsDiffer)});
  EXPECT_EQ(differ.newCleared, 1);
  EXPECT_EQ(differ.focus, dialog130::kNewPassword);
  testing::RecordingDialog cancel;
  cancel.answers = {false};
  EXPECT_EQ(Apply({SecurePassword(), "", "", "", true}, cancel), ApplyOutcome::KeptOpen);
  EXPECT_EQ(BoxTexts(cancel), std::vector<std::string>{M(msg::kClearWarning)});
  EXPECT_EQ(cancel.passwordCleared, 1);
  EXPECT_TRUE(frame->Disk().locked) << "nothing was sent";
  EXPECT_TRUE(frame->Disk().PasswordSet());
}

TEST_F(zqlpwd_Apply, ABusyVolumeIsNotLocked) {
  Up(0x15);
  testing::RecordingDialog unlock;
  ASSERT_EQ(Unlock(SecurePassword(), unlock), ApplyOutcome::Closed);
  ASSERT_FALSE(frame->Disk().locked);
  FormatVolume();
  auto held = flashsim::StationVolumes::Of(station)->HoldOpenFile('D');
  testing::RecordingDialog lock;
  EXPECT_EQ(Unlock("", lock), ApplyOutcome::Closed);
  EXPECT_EQ(BoxTexts(lock), (std::vector<std::string>{M(msg::kLockWarning), M(msg::kVolumeInUse)}));
  EXPECT_FALSE(frame->Disk().locked);
  held.reset();
  testing::RecordingDialog again;
  EXPECT_EQ(Unlock("", again), ApplyOutcome::Closed);
  EXPECT_EQ(BoxTexts(again), std::vector<std::string>{M(msg::kLockWarning)});
  EXPECT_TRUE(frame->Disk().locked);
}

TEST_F(zqlpwd_Apply, ARefusedWriteShowsTheFailureAndDoesNothingElse) {
  Up(0x22);
  testing::RecordingDialog unlock;
  ASSERT_EQ(Unlock(SecurePassword(), unlock), ApplyOutcome::Closed);
  FormatVolume();
  const auto hintBefore = frame->Disk().hint;
  const size_t shellBefore = shell->opened.size();
  station->disk(0).SetFailCommand({0xF2});  // the secure page's block does not erase
  testing::RecordingDialog clear;
  EXPECT_EQ(Apply({SecurePassword(), "", "", "", true}, clear), ApplyOutcome::Closed);
  station->disk(0).SetFailCommand({});
  EXPECT_EQ(BoxTexts(clear), (std::vector<std::string>{M(msg::kClearWarning), M(msg::kInitFailed)}));
  EXPECT_EQ(frame->Disk().hint, hintBefore) << "the hint stays";
  EXPECT_EQ(shell->opened.size(), shellBefore) << "nothing opens";
  EXPECT_FALSE(FileOnDisk("pwd.exe")) << "no copy";
  EXPECT_TRUE(frame->Disk().PasswordSet());
}

// The round of the issue on each firmware family.
TEST_F(zqlpwd_Apply, TheWholeRoundOnFirmware21And5) {
  const std::string fsck = zql::testfiles::FindTool("fsck.fat");
  for (int chip : {0x15, 5}) {
    SCOPED_TRACE(chip);
    Up(chip);
    ASSERT_TRUE(frame->Disk().locked);
    ASSERT_EQ(port.opened, std::vector<bool>{false});
    // unlock: the protected unit reads, and the volume written on it passes the outside check
    testing::RecordingDialog unlock;
    ASSERT_EQ(Unlock(SecurePassword(), unlock), ApplyOutcome::Closed);
    EXPECT_TRUE(unlock.boxes.empty());
    EXPECT_FALSE(frame->Disk().locked);
    ASSERT_FALSE(shell->opened.empty());
    EXPECT_EQ(shell->opened.back().second, "D:\\") << "the root opens";
    FormatVolume();
    if (!fsck.empty()) {
      station->ExportImages();
      const auto run = zql::testfiles::RunTool(fsck + " -n " + (folder_.path() / "disk1" / "lun0.img").string());
      EXPECT_EQ(run.status, 0) << run.output;
    }
    // set a password of our own in the dialog (change mode, the old one given)
    testing::RecordingDialog set;
    ASSERT_EQ(Apply({SecurePassword(), "secret one", "secret one", "my hint", true}, set), ApplyOutcome::Closed);
    EXPECT_TRUE(set.boxes.empty()) << (set.boxes.empty() ? "" : set.boxes[0].text);
    EXPECT_EQ(HintText(frame->Disk()), "my hint");
    // re-plug: locked, and the dialog opens by itself
    port.opened.clear();
    Replug();
    EXPECT_TRUE(frame->Disk().locked);
    EXPECT_EQ(port.opened, std::vector<bool>{false});
    if (chip == 5) {
      // (the emulated later generations give the hint page only once the disk is open)
      EXPECT_EQ(HintText(frame->Disk()), "my hint") << "read back from the disk";
    }
    testing::RecordingDialog old;
    // (the line's password stays in the disk's second field, which mode 1 still opens)
    EXPECT_EQ(Unlock("not it", old), ApplyOutcome::KeptOpen);
    EXPECT_EQ(BoxTexts(old), std::vector<std::string>{M(msg::kWrongPassword)});
    port.CloseDialog();
    // clear the password of the locked disk: it unlocks, clears, opens the root, copies the program
    ASSERT_TRUE(frame->Disk().locked);
    const size_t opened = shell->opened.size();
    testing::RecordingDialog clear;
    ASSERT_EQ(Apply({"secret one", "", "", "", true}, clear), ApplyOutcome::Closed);
    EXPECT_EQ(BoxTexts(clear), std::vector<std::string>{M(msg::kClearWarning)});
    EXPECT_FALSE(frame->Disk().locked);
    EXPECT_EQ(shell->opened.size(), opened + 1);
    Replug();
    EXPECT_FALSE(frame->Disk().locked) << "cleared: it powers up open";
    EXPECT_EQ(FileOnDisk("pwd.exe"), kProgram);
    EXPECT_EQ(HintText(frame->Disk()), "");
    // set and clear once more over a file of that name: it is not overwritten (firmware 5 keeps
    // its password-set bit after a clear, so the dialog there asks for an old password again)
    if (chip == 0x15) {
    EXPECT_FALSE(frame->Disk().PasswordSet());
    {
      std::string error;
      auto volume = platform::VolumeFileSystem().Open('D', &error);
      ASSERT_TRUE(volume) << error;
      const std::vector<uint8_t> own = {'m', 'i', 'n', 'e'};
      ASSERT_TRUE(volume->Write({"PWD.EXE"}, own));
      ASSERT_TRUE(volume->Flush());
    }
    testing::RecordingDialog again;
    ASSERT_EQ(Apply({"", "second", "second", "", true}, again), ApplyOutcome::Closed);
    Replug();  // the disk takes a new password at its next power-up
    port.CloseDialog();
    testing::RecordingDialog clearAgain;
    ASSERT_EQ(Apply({"second", "", "", "", true}, clearAgain), ApplyOutcome::Closed);
    EXPECT_EQ(FileOnDisk("pwd.exe"), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
    }
    // nothing of what was typed reaches the log
    for (const char* secret : {"secret one", "my hint", "second"}) {
      EXPECT_EQ(frame->Log().Text().find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(frame->Log().Text().find(SecurePassword()), std::string::npos);
    // unplugged with the dialog open: it closes and the icon goes
    port.OpenDialog(false);
    station->Unplug(0);
    frame->OnDeviceChange({platform::DeviceEventKind::RemoveComplete, 1u << ('D' - 'A')});
    EXPECT_FALSE(port.dialogOpen);
    EXPECT_FALSE(port.trayShown);
    TearDown();
    port = {};
  }
}

}  // namespace
}  // namespace zql::zqlpwd
