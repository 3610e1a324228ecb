/*
 * Builds the dialog and ties its clicks, timer and volume events to the model, which in turn
 * drives the widgets through the view overrides here. Start lets the model prepare, then runs the
 * format on a second thread; the result is posted back so that joining, stopping the timer and
 * finishing happen on the window's thread. Only Message can be called from either thread: it
 * blocks the format until the window has answered or is being destroyed. A joinable worker_ is
 * what marks a run as in progress.
 */
#include "oemtools/diskmend/app/format_window.h"

#include <QAction>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTextEdit>
#include <QThread>
#include <QVBoxLayout>
#include <cstdio>

#include "oemtools/diskmend/mend_strings.h"
#include "widgets/about_box.h"
#include "widgets/message_box.h"

namespace zql::diskmend {

namespace {

constexpr int kTimerMs = 500;
constexpr const char* kVersion = "1.01";

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Gives object names such as "id1000" for 1000.
QString Id(int id) { return QStringLiteral("id%1").arg(id); }

}  // namespace

// model_ receives *this before the widgets below exist, so view calls can work only once this body
// has run. build_ is kept as a reference and must outlive the window.
FormatWindow::FormatWindow(DialogEnvironment environment, const BuildConfiguration& build, QWidget* parent)
    : QDialog(parent), env_(environment), build_(build), model_(*this, environment, build) {
  setObjectName(QStringLiteral("dialog102"));
  setWindowTitle(Q(MendText(env_.language, text_id::kTitle)));
  auto* layout = new QVBoxLayout(this);
  deviceLine_ = new QTextEdit(this);
  deviceLine_->setObjectName(Id(1000));
  deviceLine_->setReadOnly(true);
  deviceLine_->setFixedHeight(fontMetrics().height() * 2);
  layout->addWidget(deviceLine_);

  auto* group = new QGroupBox(QStringLiteral("Type of Format"), this);
  auto* groupLayout = new QHBoxLayout(group);
  quick_ = new QRadioButton(QStringLiteral("Quick"), group);
  quick_->setObjectName(Id(1002));
  full_ = new QRadioButton(QStringLiteral("Full"), group);
  full_->setObjectName(Id(1003));
  groupLayout->addWidget(quick_);
  groupLayout->addWidget(full_);
  layout->addWidget(group);

  secure_ = new QCheckBox(QStringLiteral("Quorra Secure II Sabrecase"), this);
  secure_->setObjectName(Id(1017));
  bootable_ = new QCheckBox(QStringLiteral("Make ZIP Bootable Sabrecase"), this);
  bootable_->setObjectName(Id(1018));
  layout->addWidget(secure_);
  layout->addWidget(bootable_);

  progress_ = new QProgressBar(this);
  progress_->setObjectName(Id(1005));
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setTextVisible(false);
  layout->addWidget(progress_);
  step_ = new QLabel(this);
  step_->setObjectName(Id(1007));
  layout->addWidget(step_);

  auto* buttons = new QHBoxLayout();
  start_ = new QPushButton(QStringLiteral("Start"), this);
  start_->setObjectName(Id(1));
  start_->setDefault(true);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setObjectName(Id(2));
  buttons->addStretch();
  buttons->addWidget(start_);
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);

  // The system menu's about item, as the window's context menu.
  auto* about = new QAction(Q(MendText(env_.language, text_id::kAboutMenu)).remove(QLatin1Char('&')), this);
  about->setObjectName(Id(16));
  addAction(about);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(about, &QAction::triggered, this, [this] { ShowAbout(); });

  // clicked fires for the user's clicks but not for setChecked, so SetChecks can update these
  // controls without calling back into the model.
  connect(quick_, &QRadioButton::clicked, this, [this] { model_.OnQuickFormat(); });
  connect(full_, &QRadioButton::clicked, this, [this] { model_.OnFullFormat(); });
  connect(secure_, &QCheckBox::clicked, this, [this] { model_.OnSecureCheck(); });
  connect(bootable_, &QCheckBox::clicked, this, [this] { model_.OnBootableCheck(); });
  connect(start_, &QPushButton::clicked, this, [this] { OnStart(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  timer_.setInterval(kTimerMs);
  connect(&timer_, &QTimer::timeout, this, [this] { model_.OnTimer(); });
}

// The order matters: a format thread waiting in Message must be released first, because this
// thread no longer runs its queued box and join would wait for ever. Setting closing_ under the
// lock keeps the waiter from missing the change between its test and its sleep. A std::thread
// destroyed while joinable ends the program, hence the join.
FormatWindow::~FormatWindow() {
  {
    std::lock_guard lock(askMutex_);
    closing_ = true;
  }
  askAnswered_.notify_all();
  if (worker_.joinable()) {
    model_.Progress().stop = 1;
    worker_.join();
  }
}

bool FormatWindow::Init() {
  quick_->setChecked(true);
  return model_.Init();
}

void FormatWindow::ShowAbout() {
  widgets::AboutText text;
  text.caption = Q(MendText(env_.language, text_id::kAboutMenu)).remove(QLatin1Char('&'));
  text.nameLine = Q(MendText(env_.language, text_id::kTitle)) + QStringLiteral(" Fix Utility");
  // Both places are filled in a single arg call, so a percent sign followed by a digit in the
  // customer line is not taken for another place to fill.
  text.versionLine = QStringLiteral("Version %1  %2").arg(QLatin1String(kVersion), Q(build_.customerLine));
  widgets::ShowAboutBox(text, this);
}

// worker_ stays joinable until FormatEnded joins it, even after RunFormat has returned, so a
// second Start in that gap is ignored and BeginOk is not called again.
void FormatWindow::OnStart() {
  if (worker_.joinable() || !model_.BeginOk()) return;
  timer_.start();
  worker_ = std::thread([this] {
    const int result = model_.RunFormat();
    posted_.Post(this, [this, result] { FormatEnded(result); });
  });
}

// Runs on the window's thread as the worker's last posted call, so the join waits only for the
// thread to wind down and makes the next Start possible. The device is checked after FinishOk but
// before the hook; without one the window closes through QDialog::reject, which does not ask
// OnCancel.
void FormatWindow::FormatEnded(int result) {
  if (worker_.joinable()) worker_.join();
  timer_.stop();
  model_.FinishOk(result);
  const bool gone = model_.Device() == nullptr;
  if (runEnded_) runEnded_();
  if (gone) QDialog::reject();
}

void FormatWindow::OnVolumeRemoval(uint32_t unitMask) {
  if (model_.OnRemoval(unitMask)) QDialog::reject();
}

// Escape and the title bar's close button also arrive here through QDialog, so the model can keep
// the window open by returning false.
void FormatWindow::reject() {
  if (model_.OnCancel()) QDialog::reject();
}

// The worker's calls reach the window through a queue under our own lock: a call queued through
// Qt's event loop alone hands its closure over a lock the thread checker cannot see.
bool FormatWindow::event(QEvent* event) {
  if (posted_.RunIfWakeUp(event)) return true;
  return QDialog::event(event);
}

MessageAnswer FormatWindow::Message(int id, const std::string& text, MessageButtons buttons, MessageIcon icon) {
  // On the window's own thread a posted call could not run while this one waited for it, so the
  // box is shown directly.
  if (QThread::currentThread() == thread()) return MessageHere(id, text, buttons, icon);
  // A blocking queued call: the box opens on the window's thread, which goes on painting, and
  // the format's thread waits for its answer (on a lock of ours, which the thread checker sees).
  struct Pending {
    bool done = false;
    MessageAnswer answer = MessageAnswer::Abort;
  };
  // Shared ownership, because on closing this function may return while the queued call still
  // holds the pending answer.
  auto pending = std::make_shared<Pending>();
  posted_.Post(this, [this, pending, id, text, buttons, icon] {
    // The box runs without the lock, so the destructor or the waiting thread is not held up while
    // the user decides.
    const MessageAnswer answer = MessageHere(id, text, buttons, icon);
    {
      std::lock_guard lock(askMutex_);
      pending->answer = answer;
      pending->done = true;
    }
    askAnswered_.notify_all();
  });
  std::unique_lock lock(askMutex_);
  // The predicate covers an answer that arrives before the wait starts as well as a wake-up
  // without cause.
  askAnswered_.wait(lock, [&] { return pending->done || closing_; });
  // a window that closes meanwhile stops the format
  return pending->done ? pending->answer : MessageAnswer::Abort;
}

// Ok boxes take the shared message box whether or not the run is attended, and their answer is
// fixed. For the other kinds an unattended run shows no box: OkCancel yields Ok, and the abort,
// retry, ignore question yields Ignore.
MessageAnswer FormatWindow::MessageHere(int, const std::string& text, MessageButtons buttons, MessageIcon icon) {
  const std::string title = MendText(env_.language, text_id::kTitle);
  if (buttons == MessageButtons::Ok || widgets::UnattendedRun()) {
    widgets::BoxIcon boxIcon = icon == MessageIcon::Error     ? widgets::BoxIcon::Error
                               : icon == MessageIcon::Warning ? widgets::BoxIcon::Warning
                               : icon == MessageIcon::Question ? widgets::BoxIcon::Question
                                                               : widgets::BoxIcon::Information;
    if (buttons == MessageButtons::Ok) {
      widgets::ShowMessageBox({this, title, text, boxIcon});
      return MessageAnswer::Ok;
    }
    // nobody answers: go on, and keep going past damaged blocks
    std::fprintf(stderr, "DiskMend: %s (answered: go on)\n", text.c_str());
    return buttons == MessageButtons::OkCancel ? MessageAnswer::Ok : MessageAnswer::Ignore;
  }
  QMessageBox box(icon == MessageIcon::Warning ? QMessageBox::Warning : QMessageBox::Question, Q(title), Q(text),
                  QMessageBox::NoButton, this);
  if (buttons == MessageButtons::OkCancel) {
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
  } else {
    box.setStandardButtons(QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore);
  }
  switch (box.exec()) {
    case QMessageBox::Ok: return MessageAnswer::Ok;
    case QMessageBox::Abort: return MessageAnswer::Abort;
    case QMessageBox::Retry: return MessageAnswer::Retry;
    case QMessageBox::Ignore: return MessageAnswer::Ignore;
    // The Cancel button ends here, as does any result not listed above.
    default: return MessageAnswer::Cancel;
  }
}

// This and the setters below touch widgets directly, without the queue Message uses, so they must
// be called on the window's thread.
void FormatWindow::SetDeviceLine(const std::string& line) { deviceLine_->setPlainText(Q(line)); }
void FormatWindow::SetStepText(const std::string& text) { step_->setText(Q(text)); }
void FormatWindow::SetProgress(int percent) { progress_->setValue(percent); }

void FormatWindow::SetRunning(bool running, const std::string& button2) {
  cancel_->setText(Q(button2));
  start_->setEnabled(!running);
}

// The radio buttons exclude each other, and Qt refuses to uncheck the checked one. With quick
// false and Quick checked, the first call changes nothing and the second moves the mark to Full.
void FormatWindow::SetChecks(bool quick, bool secure, bool bootable) {
  quick_->setChecked(quick);
  full_->setChecked(!quick);
  secure_->setChecked(secure);
  bootable_->setChecked(bootable);
}

}  // namespace zql::diskmend
