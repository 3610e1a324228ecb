// The three setting choosers driven offscreen: their lists, OK, and what OK writes.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableWidget>

#include "mptool/handler_link.h"
#include "mptool/supervisor_password.h"
#include "widgets/colour_value.h"
#include "mptool/ui/selection/ini_select_dialog.h"
#include "mptool/ui/selection/krx_select_dialog.h"
#include "mptool/ui/selection/password_dialogs.h"
#include "mptool/ui/selection/tests/dialog_test_support.h"
#include "mptool/ui/selection/zql_select_dialog.h"
#include "platform/clock.h"
#include "platform/profile.h"

namespace zql::mptool {
namespace {

using namespace testing;
using testfiles::ReadBytes;
using testfiles::ReadFile;

// QTableWidget::item returns null for a cell that was never set. Such a cell reads as an empty
// string here, so a comparison with "" does not tell a missing item from a blank one.
std::string Cell(QTableWidget* list, int row, int column) {
  QTableWidgetItem* item = list->item(row, column);
  return item ? item->text().toStdString() : std::string();
}

// Program folder with a logs folder and a minimal configuration. Tests that need other settings
// rewrite config_ before they build the dialog, since the dialog already has its list when the
// constructor returns.
class Station : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    fs::create_directories(root_ / "logs");
    config_ = root_ / kConfigFileName;
    WriteText(config_, "[INI]\r\nLog_Path=logs\r\n");
    start_.programFolder = root_;
    start_.configFile = config_;
    start_.recordKey = TestRecordKey();
    start_.packageKeys = TestPackageKeys();
    platform::SetClock(std::make_shared<platform::FakeClock>(platform::LocalTime{2026, 3, 9, 7, 5, 4, 0, 1}));
  }
  void TearDown() override { platform::SetClock(nullptr); }

  testfiles::TempFolder temp_;
  fs::path root_;
  fs::path config_;
  SelectionStart start_;
  RecordedMessages messages_;
};

// ---- Setting records ----

TEST_F(Station, RecordListShowsBothVersionsAndABrokenCheckByte) {
  // The second copy has an upper-case extension and must be listed as well.
  fs::copy_file(Fixture("record_v1.zql"), root_ / "a_v1.zql");
  fs::copy_file(Fixture("record_v2.zql"), root_ / "b_v2.ZQL");
  auto broken = ReadBytes(Fixture("record_v2.zql"));
  // Flipping one bit keeps the length and the file name valid, so only the check over the content
  // can notice the change.
  broken[100] ^= 0x01;
  testfiles::WriteBytes(root_ / "c_broken.zql", broken);
  start_.settingMode = 2;

  ZqlSelectDialog dialog(start_, nullptr, &messages_);
  auto* list = Control<QTableWidget>(&dialog, zql_select_ids::kList);
  ASSERT_EQ(list->rowCount(), 3);
  EXPECT_EQ(list->columnCount(), 47);
  EXPECT_EQ(list->horizontalHeaderItem(46)->text(), "Version");
  EXPECT_EQ(Cell(list, 0, 1), "PN-V1-256");
  EXPECT_EQ(Cell(list, 0, 7), "2520-2452");
  EXPECT_EQ(Cell(list, 0, 46), "1.0");
  EXPECT_EQ(Cell(list, 1, 1), "PN-V2-0001");
  EXPECT_EQ(Cell(list, 1, 46), "2.0");
  EXPECT_EQ(Cell(list, 2, 0), "3");
  // A record that fails its check keeps its row and number, but its PN stays blank and the reason
  // is appended to the file name in column 45.
  EXPECT_EQ(Cell(list, 2, 1), "");
  EXPECT_EQ(Cell(list, 2, 45), "c_broken.zql(CheckSum Failed 368,01 )");
  // Mode 2 colours whole rows by row number.
  EXPECT_EQ(list->item(1, 3)->background().color(), widgets::ToQColor(kSelectionBackgrounds[1]));
  EXPECT_EQ(list->item(2, 40)->background().color(), widgets::ToQColor(kSelectionBackgrounds[2]));
  auto* grid = Control<QCheckBox>(&dialog, zql_select_ids::kGrid);
  EXPECT_FALSE(list->showGrid());
  grid->click();
  EXPECT_TRUE(list->showGrid());

  // The broken record cannot be chosen.
  list->selectRow(2);
  Control<QPushButton>(&dialog, kIdOk)->click();
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  ASSERT_EQ(messages_.boxes.size(), 1u);
  EXPECT_NE(messages_.boxes[0].text.find("The SETTING file was crashed"), std::string::npos);
  // The refusal must come before anything is written, so no active setting file may exist at this
  // point.
  EXPECT_FALSE(fs::exists(root_ / kActiveSettingFileName));

  // A stale active setting file of an earlier run is replaced by the chosen record.
  WriteText(root_ / "vkusbmp.ini", "[OEM]\r\nVID=0x9999\r\n");
  list->selectRow(1);
  Control<QPushButton>(&dialog, kIdOk)->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  ASSERT_TRUE(dialog.Choice().has_value());
  EXPECT_EQ(dialog.Choice()->PN, "PN-V2-0001");
  EXPECT_EQ(dialog.Choice()->settingFile, root_ / kActiveSettingFileName);
  // The text unpacked from the record must equal the INI fixture exactly, not just hold the same
  // keys.
  EXPECT_EQ(ReadFile(root_ / kActiveSettingFileName), ReadFile(Fixture("record_v2.ini")));
  // The stale name differs from kActiveSettingFileName, so writing the new file does not replace
  // it; it has to be removed on its own.
  EXPECT_FALSE(fs::exists(root_ / "vkusbmp.ini"));
  EXPECT_NE(ReadFile(root_ / "logs" / kSelectZqlLogName).find("PN:PN-V2-0001"), std::string::npos);
}

TEST_F(Station, RecordChooserStaysOpenWhenTheSettingFileCannotBeWritten) {
  fs::copy_file(Fixture("record_v2.zql"), root_ / "b.zql");
  // A folder that is not empty takes the place of the active setting file. It can be neither
  // opened for writing nor deleted with a plain remove, so the write has to fail.
  fs::create_directories(root_ / kActiveSettingFileName / "in-the-way");
  ZqlSelectDialog dialog(start_, nullptr, &messages_);
  Control<QTableWidget>(&dialog, zql_select_ids::kList)->selectRow(0);
  dialog.accept();
  // The row was valid and only the write failed, yet the dialog must not report success, or the
  // caller would go on without a setting file.
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  ASSERT_EQ(messages_.boxes.size(), 1u);
  EXPECT_EQ(messages_.boxes[0].title, "Error");
  EXPECT_NE(messages_.boxes[0].text.find("cannot be written"), std::string::npos);
}

TEST_F(Station, RecordChooserWithoutRecordsSaysSoInAMessageBox) {
  ZqlSelectDialog dialog(start_);  // the Qt message boxes
  std::string shown;
  // The handler is set up before accept() because a modal box runs its own event loop and accept()
  // does not return until the box is closed. The text is copied out while the box still exists.
  WhenModal<QMessageBox>([&](QMessageBox* box) {
    shown = box->text().toStdString();
    box->accept();
  });
  dialog.accept();
  EXPECT_EQ(shown, "No available ZQL Setting file found\n\nSTOP running this tool");
  EXPECT_NE(dialog.result(), QDialog::Accepted);
}

// ---- Packed settings ----

TEST_F(Station, PackListHidesAChangedPackAndSupervisorModeNeedsThePassword) {
  fs::copy_file(Fixture("product7.krx"), root_ / "product7.krx");
  auto changed = ReadBytes(Fixture("product7.krx"));
  // Unlike a broken setting record, which stays in its list with an error text, a changed pack
  // gets no row at all. Two packs are in the folder and one row is expected.
  changed[300] ^= 0x20;
  testfiles::WriteBytes(root_ / "changed.krx", changed);
  // The copy replaces the whole configuration, including the Log_Path that SetUp wrote. Log_Path
  // and the supervisor password go into the same file, so both must be stored after the copy.
  fs::copy_file(Fixture("product7_registration.ini"), config_, fs::copy_options::overwrite_existing);
  platform::WriteProfileString("INI", "Log_Path", "logs", config_);
  ASSERT_TRUE(StoreSupervisorPassword(config_, "sup-7", 1000));

  KrxSelectDialog dialog(start_);  // the Qt password dialog and message boxes
  auto* list = Control<QTableWidget>(&dialog, krx_select_ids::kList);
  ASSERT_EQ(list->rowCount(), 1);
  EXPECT_EQ(Cell(list, 0, 1), "PN-KRX-7");
  EXPECT_EQ(Cell(list, 0, kKrxFileNameColumn), "product7.krx");
  EXPECT_EQ(Control<QLabel>(&dialog, krx_select_ids::kCount)->text(), "1");
  EXPECT_TRUE(list->showGrid());
  EXPECT_TRUE(list->isColumnHidden(5));
  auto* supervisor = Control<QPushButton>(&dialog, krx_select_ids::kSupervisor);
  auto* refresh = Control<QPushButton>(&dialog, krx_select_ids::kRefresh);
  // isVisibleTo tells whether the button would show along with the dialog. isVisible would be
  // false for every child as long as the dialog itself is not on screen.
  EXPECT_FALSE(refresh->isVisibleTo(&dialog));

  for (auto [typed, enters] : {std::pair{"sup-8", false}, std::pair{"sup-7", true}}) {
    // Starts as false in each round, so the check after the click also proves that the password
    // dialog really came up.
    bool passwordMode = false;
    // The init-capture is needed because typed is a structured binding, which a C++17 lambda
    // cannot capture directly. The click below blocks in the password dialog until this handler
    // accepts it.
    WhenModal<PasswordDialog>([&, typed = typed](PasswordDialog* d) {
      auto* edit = Control<QLineEdit>(d, config_ids::kPasswordEdit);
      passwordMode = edit->echoMode() == QLineEdit::Password;
      edit->setText(QString::fromLatin1(typed));
      d->accept();
    });
    supervisor->click();
    EXPECT_TRUE(passwordMode);
    EXPECT_EQ(dialog.Selection().SupervisorMode(), enters) << typed;
  }
  EXPECT_EQ(supervisor->text(), "&Normal Mode");
  EXPECT_TRUE(refresh->isVisibleTo(&dialog));
  EXPECT_TRUE(Control<QPushButton>(&dialog, krx_select_ids::kIniToKrx)->isVisibleTo(&dialog));
  EXPECT_FALSE(list->isColumnHidden(5));  // BOUNDARY_CHECK is filled
  supervisor->click();                    // back to normal mode without a question
  EXPECT_FALSE(dialog.Selection().SupervisorMode());
  EXPECT_TRUE(list->isColumnHidden(5));

  list->selectRow(0);
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  ASSERT_TRUE(dialog.Choice().has_value());
  EXPECT_EQ(dialog.Choice()->PN, "PN-KRX-7");
  EXPECT_EQ(dialog.Choice()->packedFile, root_ / "product7.krx");
  // Bytes are compared, so line ends and any non-text bytes must survive the unpacking too.
  EXPECT_EQ(ReadBytes(root_ / kActiveSettingFileName), ReadBytes(Fixture("product7.ini")));
}

TEST_F(Station, PackChooserStaysOpenWhenThePackCannotBeUnpacked) {
  fs::copy_file(Fixture("product7.krx"), root_ / "product7.krx");
  // This configuration registers no pack. With the check switched off the pack is listed all the
  // same, which gives the test a row to choose.
  WriteText(config_, "[INI]\r\nLog_Path=logs\r\n[KRX Database]\r\nEnableKRXDataBaseCheck=0\r\n");
  KrxSelectDialog dialog(start_, nullptr, &messages_);
  ASSERT_EQ(dialog.Selection().Rows().size(), 1u);
  WriteText(root_ / kActiveSettingFileName, "[OEM]\r\nPN=stale\r\n");
  // The pack may go only after the dialog has listed it: the row stays in the list, and the
  // failure then happens in accept(), when the pack is to be unpacked.
  fs::remove(root_ / "product7.krx");
  Control<QTableWidget>(&dialog, krx_select_ids::kList)->selectRow(0);
  dialog.accept();
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  ASSERT_EQ(messages_.boxes.size(), 1u);
  EXPECT_NE(messages_.boxes[0].text.find("cannot be written"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / kActiveSettingFileName));  // the stale file is gone
  // A choice that failed leaves no entry, so the log names only settings that were really taken.
  EXPECT_FALSE(fs::exists(root_ / "logs" / kSelectKrxLogName));
}

TEST_F(Station, SupervisorPacksAnIniFileThroughTheFileChooser) {
  WriteText(config_, "[INI]\r\nLog_Path=logs\r\n");
  fs::copy_file(Fixture("product7.ini"), root_ / "line.ini");
  std::vector<FileQuestion> asked;
  // The callback stands in for the file chooser: it records the question and answers at once, so
  // no modal window opens.
  KrxSelectDialog dialog(start_, nullptr, &messages_, [&](const FileQuestion& q) -> std::optional<fs::path> {
    asked.push_back(q);
    return root_ / "line.ini";
  });
  // A plain INI file beside the program is not a pack and does not appear in this list.
  EXPECT_EQ(dialog.Selection().Rows().size(), 0u);
  dialog.IniToKrx();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Please Select the original INI file ... ");
  // The pack takes its name from the source file in upper case with the new extension: line.ini
  // becomes LINE.KRX.
  EXPECT_TRUE(fs::exists(root_ / "LINE.KRX"));
  dialog.Refresh();  // registered on this station: listed
  ASSERT_EQ(dialog.Selection().Rows().size(), 1u);
  EXPECT_EQ(dialog.Selection().Rows()[0].cells[1], "PN-KRX-7");
}

// ---- The setting-file list ----

class IniStation : public Station {
 protected:
  void SetUp() override {
    // The base runs first because it sets root_ and config_, which the lines below use and
    // overwrite.
    Station::SetUp();
    fs::create_directories(root_ / "SETTINGS");
    WriteText(config_, "[INI]\r\nLog_Path=logs\r\nPath=SETTINGS\r\n");
    // File names and PNs run in different orders, so a list sorted by file name would be noticed.
    // By PN the rows are y.ini (PN-100), z.ini (PN-1000) and x.ini (PN-200).
    for (auto [name, pn] : {std::pair{"x.ini", "PN-200"}, std::pair{"y.ini", "PN-100"}, std::pair{"z.ini", "PN-1000"}}) {
      WriteText(root_ / "SETTINGS" / name, std::string("[OEM]\r\nPN=") + pn + "\r\nNote=of " + pn + "\r\n");
    }
  }
};

TEST_F(IniStation, TypedPnIsTakenAfterATickWithTheSameSelection) {
  bool shift = false;
  // The callback replaces the real Shift key. It reads the local variable by reference, so a test
  // can press and release Shift by assigning to it.
  IniSelectDialog dialog(start_, nullptr, &messages_, [&] { return shift; });
  auto* list = Control<QTableWidget>(&dialog, ini_select_ids::kList);
  ASSERT_EQ(list->rowCount(), 3);
  EXPECT_EQ(Control<QLabel>(&dialog, ini_select_ids::kCount)->text(), "Total 3 items");
  EXPECT_EQ(Control<QLabel>(&dialog, ini_select_ids::kPathLabel)->text(), "SETTINGS\\*.INI");
  EXPECT_TRUE(dialog.TimerRunning());
  EXPECT_TRUE(list->isColumnHidden(kIniFirstSupervisorColumn));

  auto* pn = Control<QLineEdit>(&dialog, ini_select_ids::kPnEdit);
  pn->setText("PN-1");  // a prefix of two rows selects nothing
  // Two ticks are the shortest wait after which a selection would be taken, so both are needed to
  // show that a mere prefix never is.
  dialog.Tick();
  dialog.Tick();
  // The accept may arrive through the event loop, so pending events are handled before the result
  // is read. Otherwise the negative check could pass too early.
  QApplication::processEvents();
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.Selection().Selected(), std::nullopt);

  pn->setText("PN-1000");
  EXPECT_EQ(dialog.Selection().Selected(), 1u);
  EXPECT_EQ(list->item(1, 1)->background().color(), widgets::ToQColor(kIniSelectedBackground));
  dialog.Tick();  // the selection changed since the last tick: the wait starts
  QApplication::processEvents();
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(dialog.TimerRunning());
  dialog.Tick();  // unchanged for a tick: taken
  // The timer has already stopped before the event loop runs again, so no further tick can take
  // the same selection twice.
  EXPECT_FALSE(dialog.TimerRunning());
  QApplication::processEvents();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  ASSERT_TRUE(dialog.Choice().has_value());
  EXPECT_EQ(dialog.Choice()->PN, "PN-1000");
  EXPECT_EQ(dialog.Choice()->settingFile, root_ / "SETTINGS" / "z.ini");
  EXPECT_NE(ReadFile(root_ / "logs" / kSelectIniLogName).find("INI_File=SETTINGS\\z.ini"), std::string::npos);
}

TEST_F(IniStation, MouseSelectionNeedsShiftAndEnterTakesTheHighlightedRow) {
  bool shift = false;
  IniSelectDialog dialog(start_, nullptr, &messages_, [&] { return shift; });
  auto* list = Control<QTableWidget>(&dialog, ini_select_ids::kList);
  auto* mouseLabel = Control<QLabel>(&dialog, ini_select_ids::kMouseEnable);
  // Moving the current cell from code raises the same row change as a mouse click, so it stands
  // for the click here.
  list->setCurrentCell(2, 0);
  EXPECT_EQ(dialog.Selection().Selected(), std::nullopt);
  dialog.Tick();
  dialog.Tick();
  QApplication::processEvents();
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_FALSE(mouseLabel->isVisibleTo(&dialog));

  shift = true;
  // Setting the variable sends no key event to the dialog; the tick gives it the chance to ask the
  // callback and show the label.
  dialog.Tick();
  EXPECT_TRUE(mouseLabel->isVisibleTo(&dialog));
  // No tick follows from here on, so the selection is not taken and its row can be compared after
  // the next move.
  list->setCurrentCell(0, 0);
  EXPECT_EQ(dialog.Selection().Selected(), 0u);
  shift = false;
  list->setCurrentCell(1, 0);  // without Shift the selection stays, the highlight moves
  EXPECT_EQ(dialog.Selection().Selected(), 0u);

  // Enter takes the selection when there is one; without, the list's highlighted row.
  IniSelectDialog other(start_, nullptr, &messages_, [] { return false; });
  auto* otherList = Control<QTableWidget>(&other, ini_select_ids::kList);
  otherList->setCurrentCell(2, 0);
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  // sendEvent delivers the key before it returns and does not take ownership, so the event may
  // live on the stack and the result can be read right away.
  QApplication::sendEvent(Control<QLineEdit>(&other, ini_select_ids::kPnEdit), &enter);
  EXPECT_EQ(other.result(), QDialog::Accepted);
  ASSERT_TRUE(other.Choice().has_value());
  EXPECT_EQ(other.Choice()->PN, "PN-200");
}

TEST_F(IniStation, EmptyFolderRefusesOkAndTheTimerWaitsOn) {
  // The files in SETTINGS are still there; only Path now points to a folder without any, so the
  // list must follow the configuration.
  WriteText(config_, "[INI]\r\nLog_Path=logs\r\nPath=EMPTY\r\n");
  fs::create_directories(root_ / "EMPTY");
  IniSelectDialog dialog(start_, nullptr, &messages_);
  dialog.accept();
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  // A refused OK must leave the timer running, in contrast to a taken selection, which stops it.
  EXPECT_TRUE(dialog.TimerRunning());
  ASSERT_EQ(messages_.boxes.size(), 1u);
  EXPECT_EQ(messages_.boxes[0].title, "Error");
}

TEST_F(IniStation, ThePictureSwitchesSupervisorMode) {
  messages_.typedPassword = "5830617";  // no password stored: the built-in default
  IniSelectDialog dialog(start_, nullptr, &messages_);
  auto* list = Control<QTableWidget>(&dialog, ini_select_ids::kList);
  QWidget* picture = Control(&dialog, ini_select_ids::kPicture);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  // The picture is a plain widget without a click method, so the press is sent to it directly. The
  // recorder answers the password question at once, and the mode can be checked as soon as the
  // call returns.
  QApplication::sendEvent(picture, &press);
  EXPECT_EQ(messages_.passwordAsked, 1);
  EXPECT_TRUE(dialog.Selection().SupervisorMode());
  EXPECT_FALSE(list->isColumnHidden(kIniFileNameColumn));
  EXPECT_TRUE(list->isColumnHidden(20));  // FLASH_OP: no file has one
}

}  // namespace
}  // namespace zql::mptool
