// The program's windows offscreen: the dialog's five states, the tray menu as it opens, Apply's
// messages through the dialog, the about entry, and plug and unplug on the station.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include "flashsim/station_usb.h"
#include "oemtools/zqlpwd/app/password_window.h"
#include "oemtools/zqlpwd/app/tray.h"
#include "oemtools/zqlpwd/tests/pwd_station.h"

namespace zql::zqlpwd {
namespace {

using testing::kProduced;
using testing::OlderDisk;
using testing::SecurePassword;

// Runs the dialog and the frame window against a simulated station, with a recording tray and with
// boxes whose texts go to `shown` and whose replies come from `answers`. A test either builds a
// dialog directly on a frame or calls Up and then Start. Device and power events are queued by the
// window, so processEvents has to stand between causing one and checking its effect. Widgets are
// fetched by id and type, which gives null when either does not match.
template <typename T>
T* Control(const QWidget& dialog, int id) {
  return dialog.findChild<T*>(QStringLiteral("id%1").arg(id));
}

class zqlpwd_Window : public testing::PwdStation {
 protected:
  void TearDown() override {
    // The window goes first because its destructor unsubscribes from the sources Up installed;
    // clearing those before it would leave it unsubscribing elsewhere.
    window.reset();
    QApplication::processEvents();
    platform::SetDeviceEvents(nullptr);
    platform::SetPowerEvents(nullptr);
    PwdStation::TearDown();
  }
  // The program's frame on a station of one disk, with the boxes recorded and answered.
  void Up(const std::string& ini, bool administrator = true) {
    StartPwd(ini);
    // Both sources must be in place before the window is built, since its constructor subscribes
    // to whichever are current.
    platform::SetDeviceEvents(std::make_shared<flashsim::StationDeviceEvents>(station));
    power = std::make_shared<platform::PowerEventDispatcher>();
    platform::SetPowerEvents(power);
    Environment env;
    env.administrator = administrator;
    window = std::make_unique<PasswordFrameWindow>(*texts, env, tray, Boxes());
  }
  BoxFunction Boxes() {
    // With no answers queued a question is taken as OK. After `answers = {false}` the first
    // question gets Cancel and later ones OK; plain messages use up no answer.
    return [this](QWidget*, const QString&, const std::string& text, BoxIcon, bool question) {
      shown.push_back(text);
      if (!question || answers.empty()) return true;
      const bool answer = answers.front();
      answers.pop_front();
      return answer;
    };
  }
  PasswordDialog* Dialog() const { return window ? window->Dialog() : nullptr; }
  void Type(int id, const QString& text) { Control<QLineEdit>(*Dialog(), id)->setText(text); }

  std::shared_ptr<platform::PowerEventDispatcher> power;
  RecordingTray tray;
  std::unique_ptr<PasswordFrameWindow> window;
  std::vector<std::string> shown;
  std::deque<bool> answers;
};

TEST_F(zqlpwd_Window, TheDialogsFiveStates) {
  // The three flags after the name set up the disk and the dialog; the rest is what the dialog
  // must show. `fresh` stands for the new password and its confirmation, which are enabled
  // together.
  struct Case {
    const char* what;
    bool set, locked, change;
    QString status;
    bool password, fresh, hintReadOnly;
    int focus;
  } const cases[] = {
      {"no password", false, false, false, "Status: No password set", false, true, false, dialog130::kNewPassword},
      {"locked", true, true, false, "Status: Locked", true, false, true, dialog130::kPassword},
      {"locked, change", true, true, true, "Status: Locked", true, true, false, dialog130::kPassword},
      {"unlocked", true, false, false, "Status: Unlocked", false, false, true, dialog130::kApply},
      {"unlocked, change", true, false, true, "Status: Unlocked", true, true, false, dialog130::kPassword},
  };
  StartPwd(OlderDisk(0x15, kProduced));
  MakeFrame();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiskState& disk = frame->Disk();
    disk.flags = c.set ? zqllib::status_flag::kPasswordSet : 0;
    disk.locked = c.locked;
    // The rest of the field is zeroed first, so that the 11 characters of "stored hint" are
    // followed by zeros and nothing remains from the previous case.
    disk.hint.fill(0);
    std::copy_n("stored hint", 11, disk.hint.begin());
    PasswordDialog dialog(*frame, c.change, Boxes());
    dialog.show();
    QApplication::processEvents();
    EXPECT_EQ(Control<QGroupBox>(dialog, dialog130::kStatusGroup)->title(), c.status);
    EXPECT_EQ(Control<QLineEdit>(dialog, dialog130::kPassword)->isEnabled(), c.password);
    EXPECT_EQ(Control<QLineEdit>(dialog, dialog130::kNewPassword)->isEnabled(), c.fresh);
    EXPECT_EQ(Control<QLineEdit>(dialog, dialog130::kConfirm)->isEnabled(), c.fresh);
    EXPECT_EQ(Control<QLineEdit>(dialog, dialog130::kHint)->isReadOnly(), c.hintReadOnly);
    EXPECT_EQ(dialog.focusWidget(), dialog.ControlById(c.focus));
    // With no password set the box is checked although the case passes false for change.
    EXPECT_EQ(Control<QCheckBox>(dialog, dialog130::kChange)->isChecked(), c.change || !c.set);
    if (c.hintReadOnly) {
      EXPECT_EQ(Control<QLineEdit>(dialog, dialog130::kHint)->text(), "stored hint");
    }
    EXPECT_EQ(Control<QComboBox>(dialog, dialog130::kDeviceLine)->count(), 1);
  }
}

TEST_F(zqlpwd_Window, TheTrayMenuIsBuiltFromTheStateEachTimeItOpens) {
  Up(OlderDisk(0x15, kProduced));
  ASSERT_TRUE(window->Start());
  EXPECT_TRUE(tray.shown);
  EXPECT_EQ(tray.tip, "Tool");
  std::vector<int> commands;
  for (const MenuItem& item : tray.OpenMenu()) commands.push_back(item.command);
  EXPECT_EQ(commands, (std::vector<int>{command::kUnlockDisk, command::kChangePassword, command::kExit}));
  // Changed directly, with no notice to the tray. The first entry turns from unlock to lock
  // because OpenMenu asks the frame again.
  window->Frame().Disk().locked = false;
  commands.clear();
  for (const MenuItem& item : tray.OpenMenu()) commands.push_back(item.command);
  EXPECT_EQ(commands, (std::vector<int>{command::kLockDisk, command::kChangePassword, command::kExit}));
  EXPECT_EQ(tray.OpenMenu().front().text, "Lock Disk");
}

TEST_F(zqlpwd_Window, WrongPasswordsThroughTheDialog) {
  Up(OlderDisk(0x15, kProduced));
  ASSERT_TRUE(window->Start());
  // Start has already opened the dialog, because the disk is locked.
  ASSERT_TRUE(Dialog());
  Type(dialog130::kPassword, "not it");
  Dialog()->ApplyClicked();
  EXPECT_EQ(shown, std::vector<std::string>{M(msg::kWrongPassword)});
  ASSERT_TRUE(Dialog() && Dialog()->isVisible()) << "the dialog stays for another try";
  EXPECT_TRUE(Control<QLineEdit>(*Dialog(), dialog130::kPassword)->text().isEmpty());
  // The second wrong password ends the tries: the message differs and the dialog closes.
  Type(dialog130::kPassword, "not it either");
  Dialog()->ApplyClicked();
  EXPECT_EQ(shown.back(), M(msg::kTriesExhausted));
  EXPECT_FALSE(window->DialogOpen());
  QApplication::processEvents();
  EXPECT_TRUE(tray.shown) << "the program stays up in its tray";
}

TEST_F(zqlpwd_Window, MismatchClearAndBusyVolumeThroughTheDialog) {
  Up(OlderDisk(0x15, kProduced));
  ASSERT_TRUE(window->Start());
  // setChecked emits toggled, so the dialog refreshes and enables the new password edits as it
  // would after a click.
  Control<QCheckBox>(*Dialog(), dialog130::kChange)->setChecked(true);
  Type(dialog130::kPassword, QString::fromStdString(SecurePassword()));
  Type(dialog130::kNewPassword, "one");
  Type(dialog130::kConfirm, "two");
  Dialog()->ApplyClicked();
  EXPECT_EQ(shown, std::vector<std::string>{M(msg::kPasswordsDiffer)});
  EXPECT_TRUE(Control<QLineEdit>(*Dialog(), dialog130::kNewPassword)->text().isEmpty());
  EXPECT_TRUE(Control<QLineEdit>(*Dialog(), dialog130::kConfirm)->text().isEmpty());
  EXPECT_EQ(Dialog()->focusWidget(), Dialog()->ControlById(dialog130::kNewPassword));
  shown.clear();
  // The mismatch left both new edits empty, so this Apply means removing the password and asks
  // first. The queued false declines, and the dialog stays open.
  answers = {false};
  Dialog()->ApplyClicked();
  EXPECT_EQ(shown, std::vector<std::string>{M(msg::kClearWarning)});
  ASSERT_TRUE(window->DialogOpen());
  // unlock, then lock while a file is open on the volume: in use
  Control<QCheckBox>(*Dialog(), dialog130::kChange)->setChecked(false);
  // Typed again because leaving change mode on a locked disk shows the stored hint, and that
  // clears the password edits.
  Type(dialog130::kPassword, QString::fromStdString(SecurePassword()));
  Dialog()->ApplyClicked();
  EXPECT_FALSE(window->Frame().Disk().locked);
  QApplication::processEvents();
  FormatVolume();
  // Kept in a variable to the end of the test, so that the file is still open when Apply tries to
  // lock.
  auto held = flashsim::StationVolumes::Of(station)->HoldOpenFile('D');
  window->Frame().OnCommand(command::kUnlockDisk);  // no dialog: a double click's opening
  window->OpenDialog(false);
  ASSERT_TRUE(window->DialogOpen());
  shown.clear();
  // The single queued answer was used above, so the lock warning is accepted and the attempt goes
  // on to the volume in use.
  Dialog()->ApplyClicked();
  EXPECT_EQ(shown, (std::vector<std::string>{M(msg::kLockWarning), M(msg::kVolumeInUse)}));
}

TEST_F(zqlpwd_Window, PlugAndUnplugOnTheStation) {
  Up(OlderDisk(0x15, kProduced));
  station->Unplug(0);
  EXPECT_FALSE(window->Start());
  // Drops whatever Start reported, so the final check covers only plugging and unplugging.
  shown.clear();
  // Reaches the window although Start returned false, because the constructor had already
  // subscribed.
  station->Plug(0);
  QApplication::processEvents();
  ASSERT_TRUE(window->DialogOpen()) << "a locked disk opens the dialog by itself";
  EXPECT_TRUE(tray.shown);
  station->Unplug(0);
  QApplication::processEvents();
  EXPECT_FALSE(window->DialogOpen());
  EXPECT_FALSE(tray.shown);
  EXPECT_TRUE(shown.empty());
}

TEST_F(zqlpwd_Window, AResumeReadsTheDisksStateAgain) {
  Up(OlderDisk(0x15, kProduced));
  ASSERT_TRUE(window->Start());
  ASSERT_TRUE(window->Frame().Disk().locked);
  {
    // opened while the machine slept, by another program
    zqllib::DiskDevice device(0);
    // The password goes to the device as 20 bytes, padded with spaces after the text.
    std::array<uint8_t, 20> password{};
    password.fill(' ');
    const std::string text = SecurePassword();
    std::copy(text.begin(), text.end(), password.begin());
    ASSERT_EQ(device.UnlockDisk(password, false, 0), 1);
  }
  // Emit only queues the two events; the frame still believes the disk locked until processEvents
  // delivers them in order.
  power->Emit(platform::PowerEventKind::SuspendQuery);
  power->Emit(platform::PowerEventKind::Resume);
  QApplication::processEvents();
  EXPECT_FALSE(window->Frame().Disk().locked);
}

TEST_F(zqlpwd_Window, AboutIsInTheDialogsContextMenu) {
  Up(OlderDisk(0x15, kProduced));
  ASSERT_TRUE(window->Start());
  const auto actions = Dialog()->actions();
  // Exactly one action, since the context menu policy turns each action of the dialog into a menu
  // entry.
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions[0]->text(), "About Tool...");
  EXPECT_EQ(Dialog()->contextMenuPolicy(), Qt::ActionsContextMenu);
}

}  // namespace
}  // namespace zql::zqlpwd
