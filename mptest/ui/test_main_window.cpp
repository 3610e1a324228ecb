/*
 * Builds the tool's main window and carries calls between its widgets and the control object that
 * runs the ports. Clicks, hot keys and device events go to the control; it and its workers answer
 * through the view methods, which pass most widget changes to the window's thread. The end of a
 * run is always queued, so it is handled behind the texts sent before it. The control is created
 * before the widgets that show its flags and initialised after all of them exist. Results,
 * settings and the blink test open in dialogs that delete themselves on closing.
 */
#include "mptest/ui/test_main_window.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QSpinBox>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>

#include "mptest/app/blink_test_model.h"
#include "mptest/ui/config_dialog.h"
#include "widgets/about_box.h"
#include "widgets/message_box.h"

namespace zql::mptest {

namespace {

constexpr int kPictureWidth = 64;
constexpr int kPictureHeight = 24;
constexpr int kOverallWidth = 160;
constexpr int kOverallHeight = 40;
constexpr int kPortColumns = 4;
constexpr int kOk = 1;
constexpr int kCancel = 2;
// Keeps the picture's number on the label, since the number cannot be read back from the drawn
// pixmap; PictureOf returns it.
constexpr const char* kPictureProperty = "picture";
constexpr const char* kHotKeyTexts[] = {"[Start] : Ctrl-S", "[Report]: Ctrl-R", "[Stop]: Ctrl-T", "[Quit]: Ctrl-Q",
                                        "[USB]: Ctrl-U"};

QString Id(int id) { return QStringLiteral("id%1").arg(id); }

// The pictures: a word on a coloured ground.
QPixmap Picture(int picture, int width, int height) {
  QString word;
  QColor ground;
  switch (picture) {
    case kPicturePassed:
      word = QStringLiteral("PASS");
      ground = QColor(0x20, 0xA0, 0x40);
      break;
    case kPictureFailed:
      word = QStringLiteral("FAIL");
      ground = QColor(0xC0, 0x20, 0x20);
      break;
    case kPictureAllPassed:
      word = QStringLiteral("ALL PASS");
      ground = QColor(0x20, 0xA0, 0x40);
      break;
    case kPictureSomeFailed:
      word = QStringLiteral("FAILED");
      ground = QColor(0xC0, 0x20, 0x20);
      break;
    default:
      // A number without a picture gives a null pixmap, which leaves the label blank.
      return QPixmap();
  }
  QPixmap pixmap(width, height);
  pixmap.fill(ground);
  QPainter painter(&pixmap);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, word);
  return pixmap;
}

// A text of the tool's own, with its CRLF line ends, as a text control shows it.
QString Shown(const std::string& text) {
  QString shown = QString::fromStdString(text);
  // Just the pair CR LF is replaced; a single LF is already a line end for the control.
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return shown;
}

// The text is fixed when the dialog is built and does not follow later changes. With Cancel there
// are two buttons, ids 1 and 2; without it a single Exit takes id 2.
QDialog* TextDialog(QWidget* parent, int dialogId, const QString& title, int editId, const std::string& text,
                    bool withCancel) {
  auto* dialog = new QDialog(parent);
  // The dialog frees itself once closed, so a caller opens it and keeps no pointer.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName(QStringLiteral("dialog%1").arg(dialogId));
  dialog->setWindowTitle(title);
  auto* edit = new QPlainTextEdit(dialog);
  edit->setObjectName(Id(editId));
  edit->setReadOnly(true);
  edit->setPlainText(Shown(text));
  edit->setMinimumSize(420, 300);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* ok = new QPushButton(withCancel ? QStringLiteral("OK") : QStringLiteral("Exit"), dialog);
  ok->setObjectName(Id(withCancel ? kOk : kCancel));
  QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
  buttons->addWidget(ok);
  if (withCancel) {
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    cancel->setObjectName(Id(kCancel));
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    buttons->addWidget(cancel);
  }
  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(edit);
  layout->addLayout(buttons);
  return dialog;
}

// Dialog 139 over its model.
class BlinkTestDialog : public QDialog {
 public:
  // The widgets hold no state of their own that counts: each change goes to the model first, and
  // the enabled state and the port text are then taken from the model.
  BlinkTestDialog(DeviceLayer& layer, uint8_t transportMode, bool cob, QWidget* parent)
      : QDialog(parent), model_(layer, transportMode, cob) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("dialog139"));
    setWindowTitle(QStringLiteral("Test Usb"));
    auto* all = new QRadioButton(QStringLiteral("Test on all USB device"), this);
    all->setObjectName(Id(dialog139::kAll));
    all->setChecked(true);
    all->setEnabled(model_.AllEnabled());
    auto* selected = new QRadioButton(QStringLiteral("Test Selected USB Device"), this);
    selected->setObjectName(Id(dialog139::kSelected));
    auto* port = new QLineEdit(QString::number(model_.Port()), this);
    port->setObjectName(Id(dialog139::kPort));
    port->setReadOnly(true);
    auto* spin = new QSpinBox(this);
    spin->setObjectName(Id(dialog139::kSpin));
    // The range has to come before the value, because a spin box clamps a value to the range it
    // has at that moment.
    spin->setRange(kFirstBlinkPort, kLastBlinkPort);
    spin->setValue(model_.Port());
    spin->setWrapping(false);
    auto* test = new QPushButton(QStringLiteral("Test"), this);
    test->setObjectName(Id(dialog139::kTest));
    auto* stop = new QPushButton(QStringLiteral("Stop"), this);
    stop->setObjectName(Id(dialog139::kStop));
    auto* exit = new QPushButton(QStringLiteral("Exit"), this);
    exit->setObjectName(Id(dialog139::kExit));
    // Captures the two pointers by value, as the copies kept in the connection outlive this
    // constructor.
    auto enable = [this, port, spin] {
      port->setEnabled(model_.PortEditEnabled());
      spin->setEnabled(model_.PortEditEnabled());
    };
    enable();
    // Listening to one radio covers both: the two exclude each other, so choosing the other one
    // switches this one off and arrives here with false.
    connect(selected, &QRadioButton::toggled, this, [this, enable](bool on) {
      model_.ChooseSelected(on);
      enable();
    });
    connect(spin, &QSpinBox::valueChanged, this, [this, port](int value) {
      model_.SetPort(value);
      // The text is read back from the model, so it shows the port the model holds rather than the
      // number typed.
      port->setText(QString::number(model_.Port()));
    });
    connect(test, &QPushButton::clicked, this, [this] { model_.Test(); });
    connect(stop, &QPushButton::clicked, this, [this] { model_.Stop(); });
    connect(exit, &QPushButton::clicked, this, &QDialog::reject);
    auto* layout = new QGridLayout(this);
    layout->addWidget(all, 0, 0, 1, 3);
    layout->addWidget(selected, 1, 0);
    layout->addWidget(port, 1, 1);
    layout->addWidget(spin, 1, 2);
    layout->addWidget(test, 2, 0);
    layout->addWidget(stop, 2, 1);
    layout->addWidget(exit, 2, 2);
  }

 private:
  BlinkTestModel model_;
};

}  // namespace

TestMainWindow::TestMainWindow(DeviceLayer& layer, TestMainSetup setup, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("dialog102"));
  setWindowTitle(QString::fromLatin1(kWindowCaption));
  // Comes before the widgets because the check box below takes its state from the control's flags.
  // The control gets the window as its view, so it must not outlive it.
  control_ = std::make_unique<TestMainDialog>(*this, layer, std::move(setup));

  auto button = [this](int id, const QString& text) {
    auto* b = new QPushButton(text, this);
    Keep(b, id);
    return b;
  };
  start_ = button(dialog102::kStart, QStringLiteral("Start"));
  auto* report = button(dialog102::kReport, QStringLiteral("Report"));
  auto* setting = button(dialog102::kSetting, QStringLiteral("Setting"));
  auto* stop = button(dialog102::kStop, QStringLiteral("Stop"));
  auto* testUsb = button(dialog102::kTestUsb, QStringLiteral("Test USB"));
  auto* testAll = button(dialog102::kTestAll, QStringLiteral("Test All USB Devices"));
  auto* quit = button(dialog102::kQuit, QStringLiteral("Quit"));
  // Stop is left out on purpose: SetButtonsEnabled switches this list, and a run must remain
  // stoppable while the others are off.
  runButtons_ = {start_, report, setting, testUsb, testAll, quit};

  count_ = new QLabel(this);
  Keep(count_, dialog102::kDeviceCount);
  progress_ = new QProgressBar(this);
  progress_->setRange(0, kProgressFull);
  progress_->setValue(0);
  Keep(progress_, dialog102::kProgress);
  overall_ = new QLabel(this);
  overall_->setFixedSize(kOverallWidth, kOverallHeight);
  overall_->setAlignment(Qt::AlignCenter);
  Keep(overall_, dialog102::kOverallPicture);
  checkSetting_ = new QCheckBox(QStringLiteral("Check Device Setting"), this);
  Keep(checkSetting_, dialog102::kCheckSetting);
  checkSetting_->setChecked(control_->Flags().checkSettingOnly);
  // Hidden and disabled, so a user cannot change it, but it still carries the flag that Start
  // hands to the control.
  checkSetting_->setVisible(false);
  checkSetting_->setEnabled(false);

  auto* ports = new QGridLayout;
  // Ports count from 0 in the code and from 1 on screen, and their ids run on from the first one.
  // Index 5 is titled "Port 6" and lies in row 5 / 4 = 1, column 5 % 4 = 1.
  for (size_t p = 0; p < kPortCount; ++p) {
    auto* box = new QGroupBox(QStringLiteral("Port %1").arg(p + 1), this);
    status_[p] = new QLabel(box);
    status_[p]->setMinimumWidth(150);
    Keep(status_[p], dialog102::kFirstStatus + static_cast<int>(p));
    pictures_[p] = new QLabel(box);
    pictures_[p]->setFixedSize(kPictureWidth, kPictureHeight);
    Keep(pictures_[p], dialog102::kFirstPicture + static_cast<int>(p));
    auto* inner = new QHBoxLayout(box);
    inner->addWidget(pictures_[p]);
    inner->addWidget(status_[p], 1);
    ports->addWidget(box, static_cast<int>(p) / kPortColumns, static_cast<int>(p) % kPortColumns);
  }

  auto* buttons = new QVBoxLayout;
  for (QPushButton* b : {start_, report, setting, stop, testUsb, testAll, quit}) buttons->addWidget(b);
  buttons->addWidget(checkSetting_);
  for (const char* text : kHotKeyTexts) buttons->addWidget(new QLabel(QString::fromLatin1(text), this));
  buttons->addStretch();
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(count_);
  bottom->addWidget(progress_, 1);
  bottom->addWidget(overall_);
  auto* left = new QVBoxLayout;
  left->addLayout(ports);
  left->addLayout(bottom);
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(left, 1);
  layout->addLayout(buttons);

  connect(start_, &QPushButton::clicked, this, [this] {
    // The check-only choice must reach the control before the run starts.
    control_->SetCheckOnly(checkSetting_->isChecked());
    control_->OnStart();
  });
  connect(stop, &QPushButton::clicked, this, [this] { control_->OnStop(); });
  connect(report, &QPushButton::clicked, this, [this] { OnReport(); });
  connect(setting, &QPushButton::clicked, this, [this] { OnSetting(); });
  connect(testUsb, &QPushButton::clicked, this, [this] { OnTestUsb(); });
  connect(testAll, &QPushButton::clicked, this, [this, testAll] {
    // Off for the length of the call, so the button shows that the test is under way and on again
    // when the call returns.
    testAll->setEnabled(false);
    control_->OnTestAll();
    testAll->setEnabled(true);
  });
  // Goes through the window's own reject(), so that the control can refuse to quit.
  connect(quit, &QPushButton::clicked, this, [this] { reject(); });

  // The about box, where the system menu is not ours to extend: the window's context menu.
  auto* about = new QAction(QString::fromLatin1(kAboutEntry), this);
  about->setObjectName(QStringLiteral("aboutAction"));
  connect(about, &QAction::triggered, this, [this] { OnAbout(); });
  addAction(about);
  // With this policy Qt builds the context menu from the window's actions, so the action added
  // above is all it needs.
  setContextMenuPolicy(Qt::ActionsContextMenu);

  // Hot keys for the whole program, from a keyboard beside the fixture; all but Stop wait for
  // the end of a run.
  auto hotKey = [this](const char* keys, const char* name, std::function<void()> action, bool idleOnly) {
    auto* shortcut = new QShortcut(QKeySequence(QString::fromLatin1(keys)), this);
    shortcut->setObjectName(QString::fromLatin1(name));
    // Works whichever window of the program has the focus, not just this one.
    shortcut->setContext(Qt::ApplicationShortcut);
    connect(shortcut, &QShortcut::activated, this, [this, action = std::move(action), idleOnly] {
      // Whether a run is on is asked at each key press, not when the key is bound.
      if (!idleOnly || !control_->Running()) action();
    });
  };
  // Clicks the button instead of calling the control, so the key does nothing while Start is
  // disabled and takes the check-only step along.
  hotKey("Ctrl+S", "LOWFORMAT_START", [this] { start_->click(); }, true);
  hotKey("Ctrl+R", "LOWFORMAT_RESULT", [this] { OnReport(); }, true);
  hotKey("Ctrl+T", "LOWFORMAT_STOP", [this] { control_->OnStop(); }, false);
  hotKey("Ctrl+U", "LOWFORMAT_BLINK", [this] { OnTestUsb(); }, true);
  hotKey("Ctrl+Q", "LOWFORMAT_QUIT", [this] { reject(); }, true);

  deviceListener_ = platform::DeviceEvents().Subscribe([this](const platform::DeviceEvent& event) {
    // The event is a reference owned by the caller, so its code is copied before the work is
    // queued.
    const uint32_t code = static_cast<uint32_t>(event.kind);
    // Queued, so the control handles the change on the window's thread and never inside the
    // notifier's call.
    Post([this, code] { control_->OnDeviceChange(code); });
  });

  // Last, because the control may call the view methods, which need the labels, buttons and
  // progress bar in place.
  control_->Initialise();
}

TestMainWindow::~TestMainWindow() {
  // The listener captures this window, so it is removed before anything it uses is taken down.
  platform::DeviceEvents().Unsubscribe(deviceListener_);
  // Destroyed here and not with the other members, while the window and its child widgets still
  // exist for a last call from the control.
  control_.reset();
}

void TestMainWindow::Keep(QWidget* widget, int id) {
  // The same id serves as object name and as map key, so an id used twice would leave the earlier
  // widget out of reach of ControlById.
  widget->setObjectName(Id(id));
  controls_[id] = widget;
}

QWidget* TestMainWindow::ControlById(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

int TestMainWindow::PictureOf(int id) const {
  QWidget* w = ControlById(id);
  // A label that was never given a picture has no such property and reads as 0; an unknown id
  // gives kNoPicture.
  return w ? w->property(kPictureProperty).toInt() : kNoPicture;
}

// The work may run after the caller has returned, so callers capture texts and numbers by value.
// Post() below is for work that must wait its turn in the queue.
void TestMainWindow::OnWindowThread(std::function<void()> work) { posted_.OnThreadOf(this, std::move(work)); }

void TestMainWindow::Post(std::function<void()> work) { posted_.Post(this, std::move(work)); }

bool TestMainWindow::event(QEvent* event) {
  // Queued work is run from here when its wake-up event arrives; other events go on to the dialog.
  if (posted_.RunIfWakeUp(event)) return true;
  return QDialog::event(event);
}

void TestMainWindow::SetPicture(QLabel* label, int picture) {
  // The number is stored even if it has no picture, so PictureOf reports what was last asked for.
  label->setProperty(kPictureProperty, picture);
  label->setPixmap(Picture(picture, label->width(), label->height()));
}

void TestMainWindow::SetStatusText(uint8_t port, const std::string& text) {
  OnWindowThread([this, port, text] {
    // The port counts from 0. One beyond the window's ports is ignored, since it would index past
    // the array.
    if (port < kPortCount) status_[port]->setText(Shown(text));
  });
}

void TestMainWindow::ShowPicture(uint8_t port, int picture) {
  OnWindowThread([this, port, picture] {
    if (port < kPortCount) SetPicture(pictures_[port], picture);
  });
}

void TestMainWindow::PostEndOfRun() {
  // always queued: the run's end is handled after every text the workers sent before it
  Post([this] {
    // The control finishes first, so the hook sees the state after the run.
    control_->OnRunFinished();
    if (runFinishedHook_) runFinishedHook_();
  });
}

void TestMainWindow::SetDeviceCountText(const std::string& text) {
  OnWindowThread([this, text] { count_->setText(QString::fromStdString(text)); });
}

void TestMainWindow::SetStartEnabled(bool enabled) {
  OnWindowThread([this, enabled] { start_->setEnabled(enabled); });
}

void TestMainWindow::SetButtonsEnabled(bool enabled) {
  OnWindowThread([this, enabled] {
    // Start is in this list too, so the later of this call and SetStartEnabled decides its state.
    for (QPushButton* b : runButtons_) b->setEnabled(enabled);
  });
}

void TestMainWindow::ShowOverallPicture(int picture) {
  OnWindowThread([this, picture] { SetPicture(overall_, picture); });
}

void TestMainWindow::SetProgress(int position) {
  OnWindowThread([this, position] { progress_->setValue(position); });
}

void TestMainWindow::ShowTestReport() {
  // open() returns at once, so the caller is not held until the report is closed. The dialog is
  // created directly, so the call must come on the window's thread.
  TextDialog(this, 142, QStringLiteral("Test Report"), kReportEdit, control_->TestReportText(), true)->open();
}

void TestMainWindow::ShowWarning(const std::string& text) {
  // Touches widgets directly and so belongs to the window's thread; PostWarning below is the form
  // for other threads.
  widgets::OpenMessageBox({this, kWindowCaption, text, widgets::BoxIcon::Warning});
}

void TestMainWindow::PostWarning(const std::string& text) {
  Post([this, text] { ShowWarning(text); });
}

void TestMainWindow::FocusStart() { start_->setFocus(); }

void TestMainWindow::OnReport() {
  // Unlike the test report, this one gets a single Exit button, and its text is taken from the
  // control at the moment of opening.
  TextDialog(this, 104, QStringLiteral("Test Result"), kResultEdit, control_->TestResultText(), false)->open();
}

void TestMainWindow::OnSetting() {
  // the settings change only while no worker reads them: Setting is off during a run
  if (control_->Running() || control_->Settings() == nullptr) return;
  // The dialog writes straight into the control's record when OK is accepted, so nothing has to be
  // fetched from it afterwards.
  auto* dialog = new TestConfigDialog(*control_->Settings(), this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

void TestMainWindow::OnTestUsb() {
  // The transport mode and the COB flag are handed over as they stand now; a dialog opened later
  // gets the current ones.
  auto* dialog = new BlinkTestDialog(control_->Layer(), control_->TransportMode(), control_->Flags().cob, this);
  dialog->open();
}

void TestMainWindow::OnAbout() {
  auto* box = new widgets::AboutBox({QString::fromLatin1(kAboutCaption), QString::fromLatin1(kAboutText), QString()},
                                    this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TestMainWindow::reject() {
  // The Quit button, its hot key, Escape and the window's close button all end up here, so a false
  // from the control keeps the window open in each case.
  if (!control_->OnQuit()) return;
  QDialog::reject();
}

}  // namespace zql::mptest
