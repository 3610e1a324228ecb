// Dialog 137 of the sorting tool through its widgets (offscreen): the controls by their ids, the
// rules as the operator meets them, Cancel, OK, Save Setting and Load Setting.
#include "sorter/ui/config_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/ini_file.h"
#include "platform/tests/test_files.h"
#include "sorter/tests/sorter_fixtures.h"

namespace zql::sorter {
namespace {

namespace fs = std::filesystem;
namespace ids = sorting_config_ids;
using testfiles::ReadFile;
using testfiles::TempFolder;
using testfiles::WriteFile;
using testing::RecordedNotices;

// Looks up a control by the object name built from its id, so 1065 becomes "id1065". The search
// covers nested children and matches on type as well as name: asking for the wrong widget class
// gives null just like an unknown id. Most callers dereference the result at once, so T must fit
// the control; QWidget fits them all.
template <typename T>
T* Find(QWidget& dialog, int controlId) {
  return dialog.findChild<T*>(QStringLiteral("id%1").arg(controlId));
}

// Gives each test its own folder, setting file, flash list and loaded settings. The dialogs take
// references and pointers into it and the hooks capture its address, so declare it before the
// dialog and do not copy or move it. The folder comes first because the file paths are built from
// it.
struct Station {
  TempFolder dir;
  SortingFiles files{dir.path()};
  LanguageTexts language;
  RecordedNotices notices;
  SortingSettings settings;
  std::optional<fs::path> chosenFile;
  // The file hook reads chosenFile at the moment of the click, so a test can change the answer
  // between clicks; an empty optional plays a cancelled file dialog. Its bool is ignored, so
  // saving and loading get the same path. The second hook answers the folder choice with a fixed
  // path.
  SortingConfigDialogHooks hooks{[this](QWidget*, bool) { return chosenFile; },
                                 [](QWidget*) { return std::optional<fs::path>("/data/copy"); }};

  Station() {
    WriteFile(files.FlashListFile(),
              "One,1,5,98DA901576,D2,MP123,1,2,3,4,5\r\nEight,8,5,98DC901576,D4,MP456,1,2,3,4,5\r\n");
    WriteFile(files.SettingFile(),
              "[CurrentSetting]\r\nFlashTypeIndex=2\r\nEnableCDROM=1\r\nCDROM_ISO=disc.iso\r\nSecureArea=30\r\n"
              "ReadWriteTest=40\r\nVID=4660\r\n[ISP_CODE]\r\nCodeD2=d2.bin\r\n");
    // Both files must be on disk before this call, which fills the settings the dialogs start
    // from.
    LoadCurrentSetting(files.SettingFile(), files, settings::GetBuildTimeSettings(), language, nullptr, settings,
                       notices);
  }
  SortingConfigContext Context() { return {files, &language}; }
};

TEST(SortingConfigDialog, EveryControlCarriesItsIdAndTheHiddenOnesKeepTheirValues) {
  Station st;
  SortingConfigDialog dialog(st.settings, st.Context(), st.notices, st.hooks);
  std::vector<int> all = {ids::kOk, ids::kCancel, ids::kSaveSetting, ids::kLoadSetting, ids::kFlash, ids::kCe,
                          ids::kForceFlashId, ids::kFlashType, ids::kLevel, ids::kPatternNumber, ids::kPageMode,
                          ids::kEcc, ids::kAccessTime, ids::kKeepDefectTable, ids::kCheckRegister, ids::kTwoPlane,
                          ids::kVid, ids::kPid, ids::kVendorName, ids::kProductName, ids::kEnableSn, ids::kFixedSn,
                          ids::kSnPrefix, ids::kCurrentSn, ids::kShowBin, ids::kVolume, ids::kPostCopy,
                          ids::kPostCopyPath, ids::kPostCopyBrowse};
  // A braced list takes one element type, so id arrays of different types cannot share a loop.
  for (auto list : {ids::kIoCurrent, ids::kIoDelay}) all.insert(all.end(), list.begin(), list.end());
  for (auto list : {ids::kSnFormat, ids::kDiskSizeMode}) all.insert(all.end(), list.begin(), list.end());
  all.insert(all.end(), ids::kLed.begin(), ids::kLed.end());
  all.insert(all.end(), ids::kBinEdit.begin(), ids::kBinEdit.end());
  all.insert(all.end(), ids::kBinUnit.begin(), ids::kBinUnit.end());
  // Looking for plain QWidget accepts every control class. EXPECT rather than ASSERT lets one run
  // report all the missing ids.
  for (int id : all) EXPECT_NE(Find<QWidget>(dialog, id), nullptr) << id;

  const std::vector<int> hidden = {ids::kCopyBack,      ids::kCacheProgram,      ids::kEnableCdrom, ids::kIsoFile,
                                   ids::kIsoBrowse,     ids::kReadWriteTest,     ids::kAutoRepair,  ids::kSecureArea,
                                   ids::kSecurePassword, ids::kReadWriteTestLabel, ids::kIspCodeLabel[0]};
  for (int id : hidden) {
    QWidget* w = Find<QWidget>(dialog, id);
    ASSERT_NE(w, nullptr) << id;
    // The dialog is not shown in this test, so isVisible would be false for every child; isHidden
    // is true only for controls hidden in their own right.
    EXPECT_TRUE(w->isHidden()) << id;
    EXPECT_FALSE(w->isEnabled()) << id;
  }
  // Hidden controls still have to carry the loaded values, because the dialog keeps settings the
  // operator cannot see.
  EXPECT_TRUE(Find<QCheckBox>(dialog, ids::kEnableCdrom)->isChecked());
  EXPECT_EQ(Find<QLineEdit>(dialog, ids::kIsoFile)->text(), "disc.iso");
  EXPECT_EQ(Find<QSlider>(dialog, ids::kSecureArea)->value(), 30);
  EXPECT_EQ(Find<QLabel>(dialog, ids::kIspCodeLabel[0])->text(), "Code-D2:\td2.bin");
  // The file holds VID in decimal and the edit shows it in hex: 4660 is 0x1234.
  EXPECT_EQ(Find<QLineEdit>(dialog, ids::kVid)->text(), "1234");
  // Two flash list lines plus one entry ahead of them make three, so index 1 is the "One" line and
  // index 2 the "Eight" line.
  EXPECT_EQ(Find<QComboBox>(dialog, ids::kFlash)->count(), 3);
}

TEST(SortingConfigDialog, RulesFollowTheOperatorsChoices) {
  Station st;
  SortingConfigDialog dialog(st.settings, st.Context(), st.notices, st.hooks);
  EXPECT_FALSE(Find<QCheckBox>(dialog, ids::kForceFlashId)->isEnabled());
  Find<QComboBox>(dialog, ids::kFlash)->setCurrentIndex(2);
  EXPECT_EQ(Find<QComboBox>(dialog, ids::kCe)->currentText(), "4-CE");
  EXPECT_TRUE(Find<QCheckBox>(dialog, ids::kForceFlashId)->isEnabled());

  Find<QComboBox>(dialog, ids::kFlashType)->setCurrentIndex(kKindNormal);
  EXPECT_TRUE(Find<QCheckBox>(dialog, ids::kKeepDefectTable)->isChecked());
  EXPECT_TRUE(Find<QCheckBox>(dialog, ids::kCheckRegister)->isChecked());
  EXPECT_TRUE(Find<QCheckBox>(dialog, ids::kTwoPlane)->isChecked());
  EXPECT_FALSE(Find<QComboBox>(dialog, ids::kLevel)->isEnabled());
  // This label is found by its text key, not by an id, and is greyed together with its combo box.
  EXPECT_FALSE(dialog.findChild<QLabel*>("SETTING/FlashScanLevel")->isEnabled());

  // The normal type has just ticked these boxes, so finding them clear shows that the change of
  // type resets them.
  Find<QComboBox>(dialog, ids::kFlashType)->setCurrentIndex(kKindDowngrade);
  EXPECT_FALSE(Find<QCheckBox>(dialog, ids::kCheckRegister)->isChecked());
  EXPECT_FALSE(Find<QCheckBox>(dialog, ids::kTwoPlane)->isChecked());
  EXPECT_EQ(Find<QComboBox>(dialog, ids::kAccessTime)->currentText(), " 33ns");
  EXPECT_TRUE(Find<QComboBox>(dialog, ids::kPageMode)->isEnabled());
  // Page mode was enabled a moment ago; ticking two-plane by hand is what locks it.
  Find<QCheckBox>(dialog, ids::kTwoPlane)->setChecked(true);
  EXPECT_FALSE(Find<QComboBox>(dialog, ids::kPageMode)->isEnabled());

  Find<QRadioButton>(dialog, ids::kDiskSizeMode[3])->setChecked(true);
  EXPECT_EQ(Find<QLabel>(dialog, ids::kBinUnit[4])->text(), "%");
  EXPECT_TRUE(Find<QLineEdit>(dialog, ids::kBinEdit[9])->isEnabled());
  Find<QRadioButton>(dialog, ids::kDiskSizeMode[1])->setChecked(true);
  EXPECT_EQ(Find<QLabel>(dialog, ids::kBinUnit[4])->text(), "MB");
  EXPECT_FALSE(Find<QLineEdit>(dialog, ids::kBinEdit[1])->isEnabled());

  Find<QCheckBox>(dialog, ids::kEnableSn)->setChecked(true);
  Find<QRadioButton>(dialog, ids::kSnFormat[3])->setChecked(true);
  EXPECT_TRUE(Find<QLineEdit>(dialog, ids::kSnPrefix)->isEnabled());
  // The fourth format stays picked, yet switching the serial number off disables both its prefix
  // and the format buttons.
  Find<QCheckBox>(dialog, ids::kEnableSn)->setChecked(false);
  EXPECT_FALSE(Find<QLineEdit>(dialog, ids::kSnPrefix)->isEnabled());
  EXPECT_FALSE(Find<QRadioButton>(dialog, ids::kSnFormat[0])->isEnabled());

  // Ticked before the browse click, since click() does nothing on a disabled button.
  Find<QCheckBox>(dialog, ids::kPostCopy)->setChecked(true);
  Find<QPushButton>(dialog, ids::kPostCopyBrowse)->click();
  EXPECT_EQ(Find<QLineEdit>(dialog, ids::kPostCopyPath)->text(), "/data/copy");
}

TEST(SortingConfigDialog, CancelLeavesTheFileAndTheSettings) {
  Station st;
  const std::string before = ReadFile(st.files.SettingFile());
  // A copy taken before the dialog exists, to compare with once the edits have been cancelled.
  const SortingSettings was = st.settings;
  SortingConfigDialog dialog(st.settings, st.Context(), st.notices, st.hooks);
  Find<QLineEdit>(dialog, ids::kProductName)->setText("CHANGED");
  Find<QComboBox>(dialog, ids::kFlashType)->setCurrentIndex(kKindNormal);
  Find<QPushButton>(dialog, ids::kCancel)->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(ReadFile(st.files.SettingFile()), before);
  EXPECT_EQ(st.settings.current.ProductName, was.current.ProductName);
  EXPECT_EQ(st.settings.current.CopyBack, was.current.CopyBack);
}

TEST(SortingConfigDialog, OkWritesTheSettingFile) {
  Station st;
  std::optional<std::string> forced;
  // The entry point the main window calls, answered by a click once it shows.
  QTimer::singleShot(0, [] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible()) {
        Find<QComboBox>(*dialog, ids::kFlash)->setCurrentIndex(1);
        Find<QCheckBox>(*dialog, ids::kForceFlashId)->setChecked(true);
        Find<QLineEdit>(*dialog, ids::kProductName)->setText("PRODUCT");
        Find<QPushButton>(*dialog, ids::kOk)->click();
      }
    }
  });
  // The call returns only after the dialog closes, so the timer has to be queued beforehand; it
  // fires inside the dialog's own event loop.
  ASSERT_TRUE(RunConfigDialog(st.settings, st.Context(), st.notices, nullptr, &forced, st.hooks));
  EXPECT_EQ(st.settings.current.ProductName, "PRODUCT");
  // The forced line is the chosen list line word for word, without its line ending.
  EXPECT_EQ(forced, "One,1,5,98DA901576,D2,MP123,1,2,3,4,5");
  const platform::IniFile saved = platform::IniFile::Parse(ReadFile(st.files.SettingFile()));
  EXPECT_EQ(saved.Get("CurrentSetting", "ProductName"), "PRODUCT");
  // The disc image control is hidden, yet its value must survive the rewrite of the file.
  EXPECT_EQ(saved.Get("CurrentSetting", "CDROM_ISO"), "disc.iso");
}

TEST(SortingConfigDialog, SaveAndLoadSetting) {
  Station st;
  const fs::path folder = st.dir.path() / "lower";
  fs::create_directory(folder);
  const std::string own = ReadFile(st.files.SettingFile());
  SortingConfigDialog dialog(st.settings, st.Context(), st.notices, st.hooks);

  Find<QLineEdit>(dialog, ids::kVendorName)->setText("SAVED");
  st.chosenFile = folder / "my";
  Find<QPushButton>(dialog, ids::kSaveSetting)->click();
  // The typed name "my" becomes "MY.INI": upper-cased and given the extension, while the folder
  // "lower" keeps its case.
  ASSERT_TRUE(fs::exists(folder / "MY.INI"));
  EXPECT_EQ(platform::IniFile::Parse(ReadFile(folder / "MY.INI")).Get("CurrentSetting", "VendorName"), "SAVED");
  // Saving to a chosen path leaves the station's own setting file as it was.
  EXPECT_EQ(ReadFile(st.files.SettingFile()), own);

  WriteFile(folder / "load.ini", "[CurrentSetting]\r\nVendorName=LOADED\r\nFixedSN=ABC\r\nEnableSN=1\r\nSNFormat=2\r\n");
  st.chosenFile = folder / "load.ini";
  Find<QPushButton>(dialog, ids::kLoadSetting)->click();
  EXPECT_EQ(Find<QLineEdit>(dialog, ids::kVendorName)->text(), "LOADED");
  EXPECT_EQ(Find<QLineEdit>(dialog, ids::kFixedSn)->text(), "ABC");
  // The rules run on loaded values too: EnableSN=1 with SNFormat=2 opens the fixed serial number
  // edit.
  EXPECT_TRUE(Find<QLineEdit>(dialog, ids::kFixedSn)->isEnabled());

  // The good VendorName stands before the bad DiskSizeMode, so a load that applied keys as it read
  // them would show BAD. The edit must still say LOADED, and the error must name the key.
  WriteFile(folder / "bad.ini", "[CurrentSetting]\r\nVendorName=BAD\r\nDiskSizeMode=two\r\n");
  st.chosenFile = folder / "bad.ini";
  Find<QPushButton>(dialog, ids::kLoadSetting)->click();
  ASSERT_EQ(st.notices.errors.size(), 1u);
  EXPECT_NE(st.notices.errors[0].find("DiskSizeMode"), std::string::npos);
  EXPECT_EQ(Find<QLineEdit>(dialog, ids::kVendorName)->text(), "LOADED");

  // A cancelled file dialog does nothing.
  st.chosenFile.reset();
  Find<QPushButton>(dialog, ids::kSaveSetting)->click();
  // Still the single error from the bad file, so cancelling reports nothing.
  EXPECT_EQ(st.notices.errors.size(), 1u);
}

}  // namespace
}  // namespace zql::sorter
