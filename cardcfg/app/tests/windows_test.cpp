// The editor's windows offscreen: every enable rule and flash-kind preset as the operator clicks
// them, the dialogs' filters and names, and what a save does to the file and the window.
#include "cardcfg/app/windows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QApplication>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <variant>

#include "cardcfg/firm.h"

namespace zql::cardcfg {
namespace {

namespace fs = std::filesystem;

// Drives the editor's windows through their named child widgets and compares the resulting control
// states, saved files and recorded dialog calls with what is expected. The two rule tests run
// tables of cases: each case gets a new window, acts on it through the helpers, and has its listed
// controls verified by Check. The save tests share a fixture that gives them a scratch folder and
// an Answers object, whose hooks stand in for the dialogs and the browser. A test sets the answer
// first, then triggers the action, then looks at the file, the window and the recorded calls.
void Click(QWidget* form, const char* name) {
  auto* b = form->findChild<QAbstractButton*>(name);
  ASSERT_NE(b, nullptr) << name;
  b->click();
}

// Qt emits activated only when a user picks an entry, not on setCurrentIndex, so it is emitted by
// hand; without it, a rule connected to that signal would not run.
void Pick(QWidget* form, const char* name, int index) {
  auto* c = form->findChild<QComboBox*>(name);
  ASSERT_NE(c, nullptr) << name;
  c->setCurrentIndex(index);
  emit c->activated(index);
}

// Sets the text in code, which works even on a disabled field. A failed ASSERT leaves only this
// helper: the calling test goes on, with the failure recorded.
void Type(QWidget* form, const char* name, const QString& text) {
  auto* e = form->findChild<QLineEdit*>(name);
  ASSERT_NE(e, nullptr) << name;
  e->setText(text);
}

// What one control must show: enabled or not, checked or not, or a list's index.
struct Enabled { bool on; };
struct Checked { bool on; };
struct Index { int value; };
struct Expect {
  const char* name;
  // One entry holds one property, so a control with two expectations is listed twice, such as
  // Option1 being both checked and disabled at the start.
  std::variant<Enabled, Checked, Index> state;
};

// A missing widget or one of the wrong class ends the check at once, because nothing further can
// be read from it. A wrong state is only recorded, so one run reports every mismatch in the list.
void Check(QWidget* form, const std::vector<Expect>& expected) {
  for (const Expect& e : expected) {
    auto* w = form->findChild<QWidget*>(e.name);
    ASSERT_NE(w, nullptr) << e.name;
    if (auto* en = std::get_if<Enabled>(&e.state)) {
      // isEnabled is the effective state: a control inside a disabled parent counts as disabled
      // too.
      EXPECT_EQ(w->isEnabled(), en->on) << e.name << " enabled";
    } else if (auto* ch = std::get_if<Checked>(&e.state)) {
      auto* b = qobject_cast<QAbstractButton*>(w);
      ASSERT_NE(b, nullptr) << e.name;
      EXPECT_EQ(b->isChecked(), ch->on) << e.name << " checked";
    } else {
      auto* c = qobject_cast<QComboBox*>(w);
      ASSERT_NE(c, nullptr) << e.name;
      // Only Index is left here, so std::get cannot throw. An alternative added to the variant
      // needs its own branch above.
      EXPECT_EQ(c->currentIndex(), std::get<Index>(e.state).value) << e.name << " index";
    }
  }
}

// The expected list need not be complete: a control that it leaves out is not checked for that
// case.
struct RuleCase {
  const char* name;
  std::function<void(QWidget*)> act;
  std::vector<Expect> expected;
};

TEST(CardCfgWindows, MainConfigurationRules) {
  const RuleCase cases[] = {
      {"as it starts", [](QWidget*) {},
       {{"Check_SN", Checked{false}}, {"Option1", Checked{true}}, {"Option1", Enabled{false}},
        {"Option2", Enabled{false}}, {"Option3", Enabled{false}}, {"Text7", Enabled{false}},
        {"Text8", Enabled{false}}, {"Text9", Enabled{false}}, {"Option4", Checked{true}},
        {"Check1", Checked{true}}, {"Check2", Checked{false}}, {"Option6", Checked{true}}}},
      {"serial numbers allowed", [](QWidget* f) { Click(f, "Check_SN"); },
       {{"Option1", Enabled{true}}, {"Option2", Enabled{true}}, {"Option3", Enabled{true}},
        {"Text7", Enabled{true}}, {"Text8", Enabled{true}}, {"Text9", Enabled{true}}}},
      {"fixed",
       [](QWidget* f) {
         // Check_SN has to come first, since the options start disabled and click() does nothing
         // on a disabled button.
         Click(f, "Check_SN");
         Click(f, "Option2");
       },
       {{"Text7", Enabled{true}}, {"Text8", Enabled{false}}, {"Text9", Enabled{false}}}},
      {"incrementing",
       [](QWidget* f) {
         Click(f, "Check_SN");
         // Going through Option2 first leaves Text8 and Text9 disabled, so the case shows that
         // Option3 turns them on again as well as turning Text7 off.
         Click(f, "Option2");
         Click(f, "Option3");
       },
       {{"Text7", Enabled{false}}, {"Text8", Enabled{true}}, {"Text9", Enabled{true}}}},
      {"allowed, then not",
       [](QWidget* f) {
         Click(f, "Check_SN");
         Click(f, "Option3");
         // The second click clears Check_SN. The choice of Option3 must survive it, while the
         // option and its text fields are disabled.
         Click(f, "Check_SN");
       },
       {{"Option3", Checked{true}}, {"Option3", Enabled{false}}, {"Text8", Enabled{false}},
        {"Text9", Enabled{false}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each case keeps clicks from carrying over, so the cases can stand in any
    // order. The hooks are empty because no case here opens a dialog.
    MainConfigWindow window({});
    window.show();
    c.act(&window);
    Check(&window, c.expected);
  }
}

TEST(CardCfgWindows, SettingRulesAndFlashKindPresets) {
  // The preset columns of one flash kind.
  auto preset = [](int test, bool testOn, int access, bool caches, bool unmarked) {
    // Combo5 and its two labels are enabled together. The last argument sets five check boxes and
    // also decides the Option4 and Option5 pair: preset(0, true, 2, false, true) expects Option5
    // checked and Option4 not.
    return std::vector<Expect>{{"Combo5", Index{test}},     {"Combo5", Enabled{testOn}},
                               {"LabelTest", Enabled{testOn}}, {"LabelPercent", Enabled{testOn}},
                               {"Combo6", Index{access}},   {"Check1", Checked{caches}},
                               {"Check2", Checked{caches}}, {"Check3", Checked{unmarked}},
                               {"Check4", Checked{unmarked}}, {"Check5", Checked{unmarked}},
                               {"Check6", Checked{unmarked}}, {"Check10", Checked{unmarked}},
                               {"Option4", Checked{!unmarked}}, {"Option5", Checked{unmarked}}};
  };
  // Expected states of the ten capacity rows, each a text field with two labels. The first row has
  // its own flag: (true, false) is the fixed capacity, with 3 controls enabled and 27 disabled.
  auto capacityStates = [](bool first, bool rest) {
    std::vector<Expect> out;
    static const char* texts[] = {"Text10", "Text11", "Text12", "Text13", "Text14",
                                  "Text15", "Text16", "Text17", "Text18", "Text19"};
    static const char* caps[] = {"LabelCap1", "LabelCap2", "LabelCap3", "LabelCap4", "LabelCap5",
                                 "LabelCap6", "LabelCap7", "LabelCap8", "LabelCap9", "LabelCap10"};
    static const char* mbs[] = {"LabelMB1", "LabelMB2", "LabelMB3", "LabelMB4", "LabelMB5",
                                "LabelMB6", "LabelMB7", "LabelMB8", "LabelMB9", "LabelMB10"};
    for (int i = 0; i < 10; ++i) {
      const bool on = i == 0 ? first : rest;
      out.push_back({texts[i], Enabled{on}});
      out.push_back({caps[i], Enabled{on}});
      out.push_back({mbs[i], Enabled{on}});
    }
    return out;
  };
  // Takes the first list by value, so it can be extended and returned without touching the
  // caller's; the second is appended in order.
  auto join = [](std::vector<Expect> a, const std::vector<Expect>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const RuleCase cases[] = {
      {"as it starts", [](QWidget*) {},
       join(join(preset(0, false, 0, true, false), capacityStates(false, false)),
            {{"Option7", Checked{true}}, {"Combo2", Index{0}}, {"Check9", Checked{false}}, {"Dir1", Enabled{false}},
             {"Combo1", Index{0}}, {"Check7", Checked{false}}, {"Command2", Enabled{false}},
             {"Text22", Enabled{false}}, {"Check11", Checked{false}}, {"Check11", Enabled{true}},
             {"Check8", Checked{false}}, {"Combo3", Enabled{false}}})},
      {"regular bare-die flash", [](QWidget* f) { Pick(f, "Combo2", 1); }, preset(0, true, 0, true, false)},
      {"unmarked packaged flash", [](QWidget* f) { Pick(f, "Combo2", 2); }, preset(0, true, 2, false, true)},
      {"unmarked bare-die flash", [](QWidget* f) { Pick(f, "Combo2", 3); }, preset(0, true, 2, false, true)},
      {"back to regular packaged flash after changes",
       [](QWidget* f) {
         // Kind 3 and a Combo5 index of 7 move the controls off the starting preset, so the return
         // to kind 0 must actively put index 0 back and disable Combo5.
         Pick(f, "Combo2", 3);
         Pick(f, "Combo5", 7);
         Pick(f, "Combo2", 0);
       },
       preset(0, false, 0, true, false)},
      {"capacity first, then speed first",
       [](QWidget* f) { Click(f, "Option5"); },
       {{"Check1", Checked{false}}, {"Check2", Checked{false}}}},
      {"speed first again",
       [](QWidget* f) {
         // Option5 clears Check1 and Check2 first; otherwise they would still be ticked from the
         // start and the case would prove nothing about Option4.
         Click(f, "Option5");
         Click(f, "Option4");
       },
       {{"Check1", Checked{true}}, {"Check2", Checked{true}}}},
      {"half page", [](QWidget* f) { Click(f, "Check8"); }, {{"Combo3", Enabled{true}}}},
      {"half page off again",
       [](QWidget* f) {
         Click(f, "Check8");
         Click(f, "Check8");
       },
       {{"Combo3", Enabled{false}}}},
      {"pre-copy", [](QWidget* f) { Click(f, "Check9"); }, {{"Dir1", Enabled{true}}}},
      {"CD-ROM forces the serial number",
       [](QWidget* f) { Click(f, "Check7"); },
       {{"Command2", Enabled{true}}, {"Text22", Enabled{true}}, {"Check11", Checked{true}},
        {"Check11", Enabled{false}}}},
      {"CD-ROM off releases it",
       [](QWidget* f) {
         // While Check7 is on, Check11 is both ticked and locked. Turning Check7 off must undo
         // both, not just unlock it.
         Click(f, "Check7");
         Click(f, "Check7");
       },
       {{"Command2", Enabled{false}}, {"Text22", Enabled{false}}, {"Check11", Checked{false}},
        {"Check11", Enabled{true}}}},
      {"fixed capacity", [](QWidget* f) { Click(f, "Option6"); }, capacityStates(true, false)},
      {"automatic capacities", [](QWidget* f) { Click(f, "Option8"); }, capacityStates(true, true)},
      {"maximum capacity again",
       [](QWidget* f) {
         // Option7 is already selected in a new window, so Option8 enables all ten rows first to
         // give it something to disable.
         Click(f, "Option8");
         Click(f, "Option7");
       },
       capacityStates(false, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingWindow window({});
    window.show();
    c.act(&window);
    Check(&window, c.expected);
  }
}

// Binary mode keeps the CRLF line ends that the tests compare. A file that cannot be opened reads
// as an empty string, so a missing file shows up as a failed comparison.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hooks that answer the dialogs as a test says and record what the windows asked and showed.
struct Answers {
  // An empty saveAs plays the part of a cancelled save dialog.
  QString saveAs;
  QString iso;
  QString folder;
  std::vector<QString> filters;
  std::vector<QString> proposed;
  std::vector<QString> messages;
  std::vector<QString> opened;

  // The hooks capture this and read the answers when called, so a test can change saveAs between
  // two saves of one window. The object must therefore stay in place and outlive the windows; as a
  // fixture member it outlives a test's local ones.
  EditorHooks Hooks() {
    EditorHooks h;
    h.saveName = [this](QWidget*, const QString& filter, const QString& name) {
      filters.push_back(filter);
      proposed.push_back(name);
      return saveAs;
    };
    h.openName = [this](QWidget*, const QString& filter) {
      // Filters from both file dialogs go into the same list in call order, so back() is the
      // filter of the latest dialog of either kind.
      filters.push_back(filter);
      return iso;
    };
    h.folder = [this](QWidget*) { return folder; };
    h.message = [this](QWidget*, const QString& text) { messages.push_back(text); };
    h.openWeb = [this](const QString& address) { opened.push_back(address); };
    return h;
  }
};

class CardCfgSave : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders. Whatever is already there under that name is removed before use.
    folder_ = fs::path(::testing::TempDir()) /
              ("zql_cardcfg_ui_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  QString Path(const fs::path& relative) const { return QString::fromStdString((folder_ / relative).string()); }

  fs::path folder_;
  Answers answers_;
};

TEST_F(CardCfgSave, MainConfigurationSavedClosesTheForm) {
  auto window = std::make_unique<MainConfigWindow>(answers_.Hooks());
  window->show();
  Click(window.get(), "Check_SN");
  Click(window.get(), "Option3");
  // An emptied Text8 is not refused: the save below succeeds without a message and writes SN= with
  // nothing after it.
  Type(window.get(), "Text8", "");

  answers_.saveAs.clear();  // cancelled: nothing written, the form stays
  window->Save();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(fs::is_empty(folder_));
  EXPECT_TRUE(answers_.messages.empty());

  answers_.saveAs = Path("Cfg1.ini");
  window->Save();
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(answers_.messages.empty());
  EXPECT_EQ(answers_.filters.back(), "Cfg1.ini (Cfg1.ini)");
  EXPECT_EQ(answers_.proposed.back(), "Cfg1.ini");
  // The file is compared byte for byte, so the CRLF line ends, the space after SOUND_ENABLE=1 and
  // the blank line at the end are all part of the expected format.
  EXPECT_EQ(ReadFile(folder_ / "Cfg1.ini"),
            "[INI]\r\nSetting_Mode=6\r\n[ARCHAISM]\r\nRegCleanCycle=1000\r\n[OPERATOR]\r\nT1/T2 Function=1\r\n"
            "SOUND_ENABLE=1 \r\nShowPhysicalDiskSize=0\r\nLanguage=0\r\nSN_Format=1\r\nSN=\r\nSN_INC=1\r\n\r\n");
}

TEST_F(CardCfgSave, SettingSavedWithItsChosenFilesInsideItsFolder) {
  fs::create_directories(folder_ / "files");
  SettingWindow window(answers_.Hooks());
  window.show();
  Type(&window, "Text1", "PN-1");
  // Check7 enables Command2; without it the click on Command2 below would do nothing and no file
  // name would be asked for.
  Click(&window, "Check7");
  // Only the name is used: the image is not created in the scratch folder, and the save must still
  // succeed.
  answers_.iso = Path("disk.iso");
  Click(&window, "Command2");
  EXPECT_EQ(window.findChild<QLineEdit*>("Text22")->text(), answers_.iso);
  EXPECT_EQ(answers_.filters.back(), "ISO镜像文件 (*.iso);;所有文件 (*)");
  Click(&window, "Check9");
  answers_.folder = Path("files");
  Click(&window, "Dir1Choose");
  EXPECT_EQ(window.findChild<QLineEdit*>("Dir1Path")->text(), answers_.folder);

  answers_.saveAs = Path("product");  // the default extension is added
  window.Save();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(answers_.filters.back(), "ini文件(*.ini)");
  const std::string text = ReadFile(folder_ / "product.ini");
  // The line breaks in the searched text pin whole lines, so a longer value or a key that merely
  // ends in PN would not match. The form shows full paths, but the file must hold them relative to
  // its own folder: disk.iso and files.
  EXPECT_NE(text.find("\r\nPN=PN-1\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\n[CDROM]\r\nCDROM_ISO=disk.iso\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\n[SECURE]\r\nSecureEnable=1\r\nPublicCopyFolder=files\r\n\r\n"), std::string::npos);
}

TEST_F(CardCfgSave, RefusedSavesKeepTheFormAndWriteNothing) {
  fs::create_directories(folder_ / "setting");
  // A plain file stands where the third case needs a folder, so opening product.ini below it fails
  // whatever rights the test runs with.
  std::ofstream(folder_ / "not-a-folder") << "x";
  struct Case {
    const char* name;
    std::function<void(QWidget*)> fill;
    fs::path saveAs;
    const char* named;  // in the message
  } cases[] = {
      {"an image outside the setting's folder",
       [](QWidget* f) {
         Click(f, "Check7");
         // Relative to the setting folder, this path leads one level up, to a place beside it.
         Type(f, "Text22", "../outside.iso");
       },
       "setting/product.ini", "CDROM ISO"},
      {"a copy folder not chosen", [](QWidget* f) { Click(f, "Check9"); }, "setting/product.ini", "预先拷贝"},
      {"an unwritable folder", [](QWidget*) {}, "not-a-folder/product.ini", "product.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answers are shared by all cases, so old messages are dropped to let the count below
    // cover this case alone.
    answers_.messages.clear();
    SettingWindow window(answers_.Hooks());
    window.show();
    c.fill(&window);
    answers_.saveAs = Path(c.saveAs);
    window.Save();
    EXPECT_TRUE(window.isVisible());
    ASSERT_EQ(answers_.messages.size(), 1u);
    EXPECT_TRUE(answers_.messages[0].contains(QString::fromUtf8(c.named))) << answers_.messages[0].toStdString();
    // Checked in all three cases: a refused save must not leave even an empty or partial
    // product.ini behind.
    EXPECT_TRUE(fs::is_empty(folder_ / "setting"));
  }
}

TEST_F(CardCfgSave, LauncherOpensTheFormsAndTheFirmsAddress) {
  LauncherWindow launcher(answers_.Hooks());
  launcher.show();
  EXPECT_EQ(launcher.windowTitle(), "Hollan开卡配置文件设置工具1.4");
  // The accessors asserted below are expected to return the forms only after these two clicks have
  // opened them.
  Click(&launcher, "Command1");
  Click(&launcher, "Command2");
  ASSERT_NE(launcher.MainConfigWindowShown(), nullptr);
  ASSERT_NE(launcher.SettingWindowShown(), nullptr);
  EXPECT_EQ(launcher.MainConfigWindowShown()->windowTitle(), "HollanU盘开卡主配置文件设置");
  EXPECT_EQ(launcher.SettingWindowShown()->windowTitle(), "HollanU盘开卡配置文件设置");

  const QString address = QString::fromStdString(FirmWebAddress());
  // If the address were empty, five recorded empty strings would still equal the expected list, so
  // that is ruled out first.
  ASSERT_FALSE(address.isEmpty());
  struct Where {
    QWidget* form;
    const char* control;
  } clicks[] = {{&launcher, "Picture1"},
                {&launcher, "Label1"},
                {launcher.MainConfigWindowShown(), "Label1"},
                {launcher.SettingWindowShown(), "Picture1"},
                {launcher.SettingWindowShown(), "Label6"}};
  for (const auto& w : clicks) {
    SCOPED_TRACE(w.control);
    auto* label = w.form->findChild<QLabel*>(w.control);
    ASSERT_NE(label, nullptr);
    const QPointF at(1, 1);
    // A QLabel has no click(), so the mouse events are built by hand. The release carries NoButton
    // as the buttons still held, because the left one is already up by then.
    QMouseEvent press(QEvent::MouseButtonPress, at, label->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, label->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    // sendEvent delivers directly and returns after the label has handled the event, so no event
    // loop has to run before the result is read.
    QApplication::sendEvent(label, &press);
    QApplication::sendEvent(label, &release);
  }
  // Five clicks must give exactly five openings: a control that ignores the click or opens the
  // address twice changes the length of the list.
  EXPECT_EQ(answers_.opened, std::vector<QString>(5, address));
  EXPECT_EQ(QString::fromStdString(FirmContactLine()), launcher.findChild<QLabel*>("Label1")->text());
  launcher.MainConfigWindowShown()->close();
  launcher.SettingWindowShown()->close();
}

}  // namespace
}  // namespace zql::cardcfg
