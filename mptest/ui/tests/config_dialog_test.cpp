// Dialog 137 through its widgets (offscreen): the hexadecimal round trip, a refused range, On
// Every Block open only with Test, and Cancel.
#include "mptest/ui/config_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <vector>

namespace zql::mptest {
namespace {

namespace id = dialog137;

// Looks a control up by object name and type, so id 1001 is sought as "id1001". The result is null
// when no child has that name or when the child is not a T.
template <typename T>
T* Find(QDialog& dialog, int controlId) {
  return dialog.findChild<T*>(QStringLiteral("id%1").arg(controlId));
}

// Tests compare a record with a second call's result to show that nothing was written, so this
// must return equal values every time.
TestSettings Loaded() {
  TestSettings s;
  s.size = kTestSettingsSize;
  s.vid = 0x0C76;
  s.pid = 0x0005;
  s.feature = 1;
  s.vendorName = "USB";
  return s;
}

TEST(mptest_ConfigDialog, HexadecimalValuesMakeTheRoundTrip) {
  TestSettings settings = Loaded();
  TestConfigDialog dialog(settings);
  ASSERT_NE(Find<QLineEdit>(dialog, id::kVid), nullptr);
  EXPECT_EQ(Find<QLineEdit>(dialog, id::kVid)->text(), "0C76");
  EXPECT_EQ(Find<QLineEdit>(dialog, id::kPid)->text(), "0005");
  EXPECT_TRUE(Find<QRadioButton>(dialog, id::kFeature1)->isChecked());
  EXPECT_FALSE(Find<QRadioButton>(dialog, id::kFeature1)->isEnabled());
  // Typed in lower case on purpose: the VID is read as hexadecimal in either case, while the
  // boundary check below is read as decimal, so "2560" is stored as 2560.
  Find<QLineEdit>(dialog, id::kVid)->setText("ab12");
  Find<QLineEdit>(dialog, id::kBoundaryCheck)->setText("2560");
  Find<QPushButton>(dialog, id::kOk)->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(settings.vid, 0xAB12);
  EXPECT_EQ(settings.pid, 0x0005);
  EXPECT_EQ(settings.boundaryCheck, 2560);

  // A second dialog on the saved record proves the way back: 0xAB12 is shown in upper case
  // whatever case was typed.
  TestConfigDialog again(settings);
  EXPECT_EQ(Find<QLineEdit>(again, id::kVid)->text(), "AB12");
}

TEST(mptest_ConfigDialog, OutOfRangeAndLineEndsAreRefusedAndTheDialogStays) {
  struct Case {
    int control;
    const char* text;
  };
  // One case for each kind of refusal: a number too large, a line end inside a text, and letters
  // that are not hexadecimal digits.
  for (const Case& c : {Case{id::kBoundaryClip, "70000"}, Case{id::kVendorName, "A\nB"}, Case{id::kPid, "XYZ"}}) {
    SCOPED_TRACE(c.control);
    TestSettings settings = Loaded();
    std::vector<QString> boxes;
    TestConfigDialog dialog(settings, nullptr, [&](const QString& text) { boxes.push_back(text); });
    dialog.show();
    // A valid edit goes in beside the bad one, so the final comparison shows that a refused OK
    // stores nothing at all, not even the good field.
    Find<QLineEdit>(dialog, id::kVid)->setText("1111");
    Find<QLineEdit>(dialog, c.control)->setText(QString::fromLatin1(c.text));
    Find<QPushButton>(dialog, id::kOk)->click();
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(settings, Loaded());
  }
}

TEST(mptest_ConfigDialog, OnEveryBlockIsOpenOnlyWithTest) {
  TestSettings settings = Loaded();
  TestConfigDialog dialog(settings);
  dialog.show();
  auto* test = Find<QCheckBox>(dialog, id::kTest);
  auto* every = Find<QCheckBox>(dialog, id::kOnEveryBlock);
  EXPECT_FALSE(every->isEnabled());
  test->click();
  EXPECT_TRUE(every->isEnabled());
  // Ticked while open, then closed and opened again through Test: the stored record must still
  // have it set, so closing the box does not clear its tick.
  every->click();
  test->click();
  EXPECT_FALSE(every->isEnabled());
  test->click();
  Find<QPushButton>(dialog, id::kOk)->click();
  EXPECT_TRUE(settings.test);
  EXPECT_TRUE(settings.testAllBlocks);
}

TEST(mptest_ConfigDialog, CancelKeepsTheRecord) {
  TestSettings settings = Loaded();
  TestConfigDialog dialog(settings);
  dialog.show();
  Find<QLineEdit>(dialog, id::kVid)->setText("FFFF");
  Find<QCheckBox>(dialog, id::kTest)->click();
  Find<QPushButton>(dialog, id::kCancel)->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(settings, Loaded());
}

}  // namespace
}  // namespace zql::mptest
