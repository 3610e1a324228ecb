// The configuration dialog and the password dialogs driven offscreen.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>

#include "mptool/config_file.h"
#include "mptool/supervisor_password.h"
#include "mptool/ui/selection/config_dialog.h"
#include "mptool/ui/selection/password_dialogs.h"
#include "mptool/ui/selection/tests/dialog_test_support.h"
#include "platform/ini_file.h"

namespace zql::mptool {
namespace {

using namespace testing;
using namespace config_ids;

// Each test gets a fresh fixture with its own folder and settings. The dialogs write into mp_ and
// format_ directly, so the tests read the outcome from these members.
class ConfigDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is set here; no file is written, and a test that needs a stored password
    // creates it first.
    config_ = temp_.path() / kConfigFileName;
    mp_.VID = 0x1234;
    mp_.PID = 0x5678;
    mp_.VENDOR_NAME = "VENDOR  ";
    mp_.PRODUCT_NAME = "USB DISK";
    mp_.nicknameCapacityMB = 2048;
    // Both boundaries differ from the values the tests expect later, so an unwanted or a missing
    // write shows up.
    mp_.BOUNDARY_CHECK = 20160;
    mp_.BOUNDARY_CHECK_LOW = 20000;
    // Selects the radio button kFeature[2], which the first test checks.
    mp_.FEATURE = 2;
    mp_.disksUnderTest = 8;
    format_.TEST = 0;
  }
  QLineEdit* Edit(QWidget* d, int id) { return Control<QLineEdit>(d, id); }

  testfiles::TempFolder temp_;
  fs::path config_;
  settings::MpSettings mp_;
  settings::PreFormatOptions format_;
  RecordedPrompts prompts_;
};

// Follows one dialog from locked to accepted. The steps build on each other: the edits keep what
// the step before left in them.
TEST_F(ConfigDialogTest, LockedUntilTheRightPasswordThenEditsAndWritesBack) {
  ConfigDialog dialog(mp_, format_, config_, nullptr, &prompts_);  // no User key: the built-in default
  // The field is hexadecimal, so 0x1234 reads "1234" and not its decimal value 4660.
  EXPECT_EQ(Edit(&dialog, kVid)->text(), "1234");
  EXPECT_EQ(Edit(&dialog, kDeviceSize)->text(), "2048");
  EXPECT_TRUE(Control<QRadioButton>(&dialog, kFeature[2])->isChecked());
  EXPECT_FALSE(Control<QRadioButton>(&dialog, kFeature[2])->isEnabled());
  // The dialog is never shown, so isVisible() would be false for all its controls; isVisibleTo()
  // tells whether a control would appear along with the dialog.
  EXPECT_FALSE(Control(&dialog, kTestFunctionGroup)->isVisibleTo(&dialog));
  EXPECT_FALSE(Edit(&dialog, kVid)->isEnabled());
  EXPECT_FALSE(Control(&dialog, kChangePassword)->isVisibleTo(&dialog));

  // Differs from the accepted password in the last digit only.
  prompts_.typedPassword = "5830618";
  Control<QPushButton>(&dialog, kPasswordButton)->click();
  ASSERT_EQ(prompts_.boxes.size(), 1u);
  EXPECT_EQ(prompts_.boxes[0].text, "Your PASSWORD is not correct");
  EXPECT_FALSE(Edit(&dialog, kVid)->isEnabled());
  prompts_.typedPassword = "5830617";
  Control<QPushButton>(&dialog, kPasswordButton)->click();
  EXPECT_TRUE(Edit(&dialog, kVid)->isEnabled());
  EXPECT_TRUE(Control(&dialog, kChangePassword)->isVisibleTo(&dialog));
  // Unlocking alone does not enable this control; it also needs the Scan & Test box, which starts
  // off because format_.TEST is 0.
  EXPECT_FALSE(Control(&dialog, kEveryBlock)->isEnabled());  // Scan & Test is off
  Control<QCheckBox>(&dialog, kScanTest)->click();
  EXPECT_TRUE(Control(&dialog, kEveryBlock)->isEnabled());

  // The order matters. 256 fills in 2520 and 2452, and the two refused sizes expect that same pair
  // because a refusal leaves the boundary edits alone. 40000 lies above 32767 and so brings the
  // range message before the capacity one, while 300 is in range and brings just the latter.
  struct Case {
    const char* size;
    const char* high;
    const char* low;
    std::vector<std::string> messages;
  } cases[] = {
      {"256", "2520", "2452", {}},
      {"300", "2520", "2452", {"Please Enter Appropriate Capacity"}},
      {"40000", "2520", "2452",
       {"Pleaese Enter Integer Value Between 0 to 32767", "Please Enter Appropriate Capacity"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Cleared so that each case counts its own messages only.
    prompts_.boxes.clear();
    Edit(&dialog, kDeviceSize)->setText(c.size);
    Control<QPushButton>(&dialog, kGetBoundary)->click();
    EXPECT_EQ(Edit(&dialog, kBoundaryHigh)->text().toStdString(), c.high);
    EXPECT_EQ(Edit(&dialog, kBoundaryLow)->text().toStdString(), c.low);
    // An assertion rather than an expectation, since the loop below indexes boxes by the expected
    // count.
    ASSERT_EQ(prompts_.boxes.size(), c.messages.size());
    for (size_t i = 0; i < c.messages.size(); ++i) EXPECT_EQ(prompts_.boxes[i].text, c.messages[i]);
  }

  // A refused field keeps the dialog open and the settings as they were.
  prompts_.boxes.clear();
  // Replaces the 40000 left by the last case, so that the device size is acceptable and the VID is
  // the single field refused.
  Edit(&dialog, kDeviceSize)->setText("256");
  Edit(&dialog, kVid)->setText("XYZ");
  dialog.accept();
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  ASSERT_EQ(prompts_.boxes.size(), 1u);
  EXPECT_EQ(mp_.VID, 0x1234);
  // The edit already holds 2520, so the old 20160 shows that one bad field holds back the good
  // ones too.
  EXPECT_EQ(mp_.BOUNDARY_CHECK, 20160u);

  Edit(&dialog, kVid)->setText("abcd");
  Edit(&dialog, kVendorName)->setText("NEWVEN");
  dialog.accept();
  // accept() works without exec(), as QDialog::done() records the result on a dialog that was
  // never shown.
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(mp_.VID, 0xABCD);
  EXPECT_EQ(mp_.VENDOR_NAME, "NEWVEN");
  EXPECT_EQ(mp_.BOUNDARY_CHECK, 2520u);
  EXPECT_EQ(mp_.BOUNDARY_CHECK_LOW, 2452u);
  // Comes from the click on Scan & Test far above, which reaches the settings only with this
  // accept().
  EXPECT_EQ(format_.TEST, 1u);
  EXPECT_EQ(mp_.nicknameCapacityMB, 2048);  // the device size is not stored
}

// The boundary button writes to mp_ straight away, unlike the other fields, which wait for
// accept(); reject() therefore does not undo it.
TEST_F(ConfigDialogTest, SetBoundaryStoresAtOnceEvenWhenCancelled) {
  ASSERT_TRUE(StoreSupervisorPassword(config_, "", 1000));  // no password: unlocked at once
  ConfigDialog dialog(mp_, format_, config_, nullptr, &prompts_);
  EXPECT_TRUE(Edit(&dialog, kBoundaryHigh)->isEnabled());
  Edit(&dialog, kBoundaryHigh)->setText("630");
  Edit(&dialog, kBoundaryLow)->setText("625");
  Control<QPushButton>(&dialog, kSetBoundary)->click();
  ASSERT_EQ(prompts_.boxes.size(), 1u);
  EXPECT_EQ(prompts_.boxes[0].text, "Setting Boundary Check OK");
  dialog.reject();
  EXPECT_EQ(mp_.BOUNDARY_CHECK, 630u);
  EXPECT_EQ(mp_.BOUNDARY_CHECK_LOW, 625u);
}

TEST_F(ConfigDialogTest, PasswordDialogAdmitsTheRightPasswordAndRefusesAWrongOne) {
  ASSERT_TRUE(StoreSupervisorPassword(config_, "right-one", 1000));
  // Each pass builds a new dialog, so the second one starts locked again.
  for (auto [typed, unlocks] : {std::pair{"wrong-one", false}, std::pair{"right-one", true}}) {
    SCOPED_TRACE(typed);
    ConfigDialog dialog(mp_, format_, config_);  // the Qt password dialog and message box
    std::string refused;
    // Armed before the click, because the click blocks in the password dialog's own event loop and
    // the timer fires inside it. The explicit copies are there because structured bindings could
    // not be captured implicitly before C++20.
    WhenModal<PasswordDialog>([&, typed = typed, unlocks = unlocks](PasswordDialog* d) {
      auto* edit = Control<QLineEdit>(d, kPasswordEdit);
      EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
      edit->setText(QString::fromLatin1(typed));
      if (!unlocks) {
        // The message box opens only after the password dialog has ended, so its handler must be
        // waiting before d->accept(). Until then the poll finds no QMessageBox and keeps trying.
        WhenModal<QMessageBox>([&](QMessageBox* box) {
          refused = box->text().toStdString();
          box->accept();
        });
      }
      d->accept();
    });
    Control<QPushButton>(&dialog, kPasswordButton)->click();
    EXPECT_EQ(Edit(&dialog, kVid)->isEnabled(), unlocks);
    EXPECT_EQ(refused, unlocks ? "" : "Your PASSWORD is not correct");
  }

  // Cancel hands nothing on, and the text leaves the edit whatever the end.
  PasswordDialog dialog;
  Control<QLineEdit>(&dialog, kPasswordEdit)->setText("typed");
  // reject() reaches done() even on a dialog that was never shown, and that is where the edit is
  // emptied.
  dialog.reject();
  EXPECT_TRUE(Control<QLineEdit>(&dialog, kPasswordEdit)->text().isEmpty());
  EXPECT_EQ(dialog.TakeText(), "");
}

TEST_F(ConfigDialogTest, ChangePasswordStoresANewSaltedHash) {
  // An empty stored password leaves the dialog unlocked, so the change button can be clicked at
  // once.
  ASSERT_TRUE(StoreSupervisorPassword(config_, "", 1000));
  ConfigDialog dialog(mp_, format_, config_);
  // Starts false so that the test fails if the change-password dialog never opens.
  bool allHidden = false;
  WhenModal<ChangePasswordDialog>([&](ChangePasswordDialog* d) {
    allHidden = true;
    for (int id : {kOldPasswordEdit, kPasswordEdit, kConfirmedPasswordEdit}) {
      allHidden = allHidden && Control<QLineEdit>(d, id)->echoMode() == QLineEdit::Password;
    }
    // Must match the stored password, which is empty.
    Control<QLineEdit>(d, kOldPasswordEdit)->setText("");
    Control<QLineEdit>(d, kPasswordEdit)->setText("n3w-Secret");
    Control<QLineEdit>(d, kConfirmedPasswordEdit)->setText("n3w-Secret");
    d->accept();
  });
  Control<QPushButton>(&dialog, kChangePassword)->click();
  EXPECT_TRUE(allHidden);

  std::string file = testfiles::ReadFile(config_);
  // The new password must not stand in the file as plain text.
  EXPECT_EQ(file.find("n3w-Secret"), std::string::npos);
  auto ini = platform::IniFile::Load(config_);
  ASSERT_TRUE(ini.has_value());
  auto stored = ini->Get(kSupervisorSection, kPasswordHashKey);
  ASSERT_TRUE(stored.has_value());
  auto hash = ParsePasswordHash(*stored);
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(hash->salt.size(), kPasswordSaltSize);
  EXPECT_FALSE(ini->Get(kSupervisorSection, kScrambledPasswordKey).has_value());
  // Loaded anew from the file, so the match is made against what was stored and not against state
  // held by the dialog.
  SupervisorPassword now = LoadSupervisorPassword(config_);
  EXPECT_TRUE(now.Matches("n3w-Secret"));
  // The former empty password no longer opens anything.
  EXPECT_FALSE(now.Matches(""));

  // Two stations storing the same password get different salts.
  fs::path other = temp_.path() / "other.ini";
  ASSERT_TRUE(StoreSupervisorPassword(other, "n3w-Secret", 1000));
  // A constant salt, or one derived from the password, would come out equal in both files.
  EXPECT_NE(ParsePasswordHash(*platform::IniFile::Load(other)->Get(kSupervisorSection, kPasswordHashKey))->salt,
            hash->salt);
}

}  // namespace
}  // namespace zql::mptool
