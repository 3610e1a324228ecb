// The three dialogs driven offscreen through their controls, found by their numeric ids.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>
#include <array>
#include <string>

#include "mptool/port/port_record.h"
#include "mptool/ui/dialogs/about_dialog.h"
#include "mptool/ui/dialogs/report_dialog.h"
#include "mptool/ui/dialogs/test_usb_dialog.h"
#include "mptool/models/tests/lamp_station_fixture.h"
#include "settings/build_time_settings.h"

namespace zql::mptool {
namespace {

// A missing control is recorded as a failure and comes back as null. EXPECT is used because the
// ASSERT macros cannot stand in a function that returns a value.
template <typename T>
T* Control(QWidget& dialog, const char* name) {
  T* control = dialog.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(control, nullptr) << name;
  return control;
}

TEST(ReportDialogTest, ShowsTheRunTextReadOnlyAndExitCloses) {
  std::array<std::string, 16> logs;
  // Index 2 is the third port; the other fifteen logs stay empty.
  logs[2] = "Device 3:0x91\r\n";
  ReportDialog dialog("Starting Time: 10:00:00\r\n", logs, "Ending Time: 10:01:00\r\n");
  EXPECT_EQ(dialog.windowTitle(), "Test Result");
  auto* text = Control<QPlainTextEdit>(dialog, "id1065");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->isReadOnly());
  // The empty logs add no lines, and each CRLF has become a single newline.
  EXPECT_EQ(text->toPlainText(), "Starting Time: 10:00:00\n\nDevice 3:0x91\n\nEnding Time: 10:01:00\n");

  // Shown first, so that the later isVisible check proves that the click closed it.
  dialog.show();
  Control<QPushButton>(dialog, "id2")->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_FALSE(dialog.isVisible());
}

TEST(AboutDialogTest, NamesToolAndVersionAndOkCloses) {
  AboutDialog dialog;
  EXPECT_EQ(dialog.windowTitle(), "About ZQL_Test");
  EXPECT_TRUE(Control<QLabel>(dialog, "versionLine")->text().contains(QLatin1String(settings::kToolVersionText)));
  EXPECT_FALSE(Control<QLabel>(dialog, "icon")->pixmap().isNull());
  dialog.show();
  Control<QPushButton>(dialog, "id1")->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

class TestUsbDialogTest : public testing::LampStationTest {};

TEST_F(TestUsbDialogTest, SelectedDeviceBlinksAndStopsThroughTheControls) {
  // Three disks, which the last part of the test expects in slots 0, 1 and 2.
  Start({0x91, 0x91, 0x91});
  TestUsbDialog dialog(lamps);
  EXPECT_EQ(dialog.windowTitle(), "Test Usb");
  auto* all = Control<QRadioButton>(dialog, "id1106");
  auto* selected = Control<QRadioButton>(dialog, "id1107");
  auto* number = Control<QSpinBox>(dialog, "id1110");
  auto* test = Control<QPushButton>(dialog, "id1113");
  auto* stop = Control<QPushButton>(dialog, "id1096");
  ASSERT_TRUE(all && selected && number && test && stop);
  EXPECT_TRUE(all->isChecked());
  EXPECT_TRUE(all->isEnabled());
  EXPECT_FALSE(number->isEnabled());
  EXPECT_EQ(number->value(), 1);
  EXPECT_EQ(number->minimum(), 1);
  EXPECT_EQ(number->maximum(), 16);

  selected->click();
  EXPECT_TRUE(number->isEnabled());
  number->stepUp();
  number->stepUp();  // 3: slot 2
  test->click();
  // Each pair is a slot and its lamp command: number 3 is slot 2, with 1 after Test and 0 after
  // Stop.
  EXPECT_EQ(TakeLamps(), (std::set<std::pair<size_t, int>>{{2, 1}}));
  EXPECT_FALSE(test->isEnabled());
  stop->click();
  EXPECT_EQ(TakeLamps(), (std::set<std::pair<size_t, int>>{{2, 0}}));
  EXPECT_TRUE(test->isEnabled());

  // Back in the scope of all devices the number no longer matters, and each of the three slots
  // gets the command.
  all->click();
  EXPECT_FALSE(number->isEnabled());
  test->click();
  EXPECT_EQ(TakeLamps(), (std::set<std::pair<size_t, int>>{{0, 1}, {1, 1}, {2, 1}}));
}

TEST_F(TestUsbDialogTest, WithoutDisksAllDevicesIsSelectedButDisabled) {
  Start({});
  TestUsbDialog dialog(lamps);
  auto* all = Control<QRadioButton>(dialog, "id1106");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->isChecked());
  EXPECT_FALSE(all->isEnabled());
  // With no disk attached, pressing Test must send no lamp command.
  Control<QPushButton>(dialog, "id1113")->click();
  EXPECT_TRUE(TakeLamps().empty());
}

TEST_F(TestUsbDialogTest, EntryOpensOnlyWhileNoPortRuns) {
  Start({0x91});
  PortStation ports(sender);
  // One bit set in the mask stands for a running port and is enough to keep the dialog shut.
  ports.runningMask = 0x0001;
  EXPECT_FALSE(RunTestUsbDialog(nullptr, lamps, ports));

  ports.runningMask = 0;
  bool shown = false;
  // RunTestUsbDialog blocks in its own event loop, so the check is queued beforehand and runs
  // inside that loop. It also presses Exit; without that the call would not return and the test
  // would hang.
  QTimer::singleShot(0, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    shown = modal && modal->objectName() == "dialog139";
    if (modal) Control<QPushButton>(*modal, "id2")->click();
  });
  EXPECT_TRUE(RunTestUsbDialog(nullptr, lamps, ports));
  // The flag proves that the modal window was really the expected dialog, which the return value
  // alone does not.
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace zql::mptool
