/*
 * Builds the password dialog and the hidden frame window, and hands what the user does to
 * PasswordFrame, which answers through the port methods both classes implement. The frame window
 * ties the tray's callbacks and the device and power listeners to that logic, queueing device and
 * power events onto its own thread. The dialog keeps one piece of state beside its widgets,
 * changeMode_; titles, enabled controls and focus are worked out again from it and the disk at
 * each Refresh. Both classes show boxes through a BoxFunction passed in, so a caller can record
 * and answer them in place of ShowBox.
 */
#include "oemtools/zqlpwd/app/password_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

#include "platform/shell.h"
#include "widgets/about_box.h"
#include "widgets/message_box.h"

namespace zql::zqlpwd {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }
// The object name is the link between a control's number and its widget: 1005 becomes "id1005",
// and ControlById searches for exactly that.
QString IdName(int id) { return QStringLiteral("id%1").arg(id); }

// The logo: the device name on the brand's colour; a click opens the web address, if any.
class LogoLabel : public QLabel {
 public:
  LogoLabel(const Brand& brand, QWidget* parent) : QLabel(parent), address_(brand.webAddress) {
    QPixmap picture(96, 96);
    picture.fill(QColor(0x1f, 0x4e, 0x79));
    QPainter painter(&picture);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(picture.rect().adjusted(4, 4, -4, -4), Qt::AlignCenter | Qt::TextWordWrap, Q(brand.deviceName));
    // Painting ends before the label takes its copy, since a pixmap should not be copied while a
    // painter is active on it.
    painter.end();
    setPixmap(picture);
    // A hand over the logo only where it leads somewhere.
    if (!address_.empty()) setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && !address_.empty()) platform::OpenAddress(address_);
    QLabel::mouseReleaseEvent(event);
  }

 private:
  std::string address_;
};

QMessageBox::Icon IconOf(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::Stop: return QMessageBox::Critical;
    case BoxIcon::Exclamation: return QMessageBox::Warning;
    case BoxIcon::Information: break;
  }
  // Information breaks out of the switch to this return, which also serves a value outside the
  // enumeration.
  return QMessageBox::Information;
}

}  // namespace

// True only when OK is pressed; Cancel and closing a question box give false. An unattended run
// returns false for a plain message too, which does no harm as long as callers ignore the result
// of anything but a question.
bool ShowBox(QWidget* parent, const QString& caption, const std::string& text, BoxIcon icon, bool question) {
  // Written before the unattended check, so the text still reaches standard error when no box
  // appears.
  if (widgets::BoxesToStandardError()) std::fprintf(stderr, "%s: %s\n", qPrintable(caption), text.c_str());
  // Nobody answers in an unattended run: a question takes Cancel, which changes nothing.
  if (widgets::UnattendedRun()) return false;
  QMessageBox box(IconOf(icon), caption, Q(text), question ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok,
                  parent);
  // Cancel is a question's default, so a stray Enter declines.
  box.setDefaultButton(question ? QMessageBox::Cancel : QMessageBox::Ok);
  return box.exec() == QMessageBox::Ok;
}

// Widgets are made first, then laid out, then connected, and Refresh comes last because it touches
// nearly all of them. The frame is held by reference and must outlive the dialog.
PasswordDialog::PasswordDialog(PasswordFrame& frame, bool changeMode, BoxFunction boxes, QWidget* parent)
    : QDialog(parent), frame_(frame), boxes_(std::move(boxes)), changeMode_(changeMode) {
  const Texts& texts = frame_.TextTable();
  setObjectName(QStringLiteral("dialog%1").arg(dialog130::kId));
  setWindowTitle(Q(texts.brand().title));
  const auto label = [&](int id, int textId) {
    auto* l = new QLabel(Q(texts.Message(textId)), this);
    l->setObjectName(IdName(id));
    return l;
  };
  const auto edit = [&](int id, int length, bool secret) {
    auto* e = new QLineEdit(this);
    e->setObjectName(IdName(id));
    e->setMaxLength(length);
    if (secret) e->setEchoMode(QLineEdit::Password);
    return e;
  };
  device_ = new QComboBox(this);
  device_->setObjectName(IdName(dialog130::kDeviceLine));
  // The list holds a single line, describing the disk as it is at construction; Refresh does not
  // rewrite it.
  device_->addItem(Q(DeviceLine(frame_.Disk())));
  device_->setCurrentIndex(0);
  status_ = new QGroupBox(this);
  status_->setObjectName(IdName(dialog130::kStatusGroup));
  password_ = edit(dialog130::kPassword, dialog130::kPasswordChars, true);
  newPassword_ = edit(dialog130::kNewPassword, dialog130::kPasswordChars, true);
  confirm_ = edit(dialog130::kConfirm, dialog130::kPasswordChars, true);
  hint_ = edit(dialog130::kHint, dialog130::kHintChars, false);
  change_ = new QCheckBox(Q(texts.Message(msg::kChangePassword)), this);
  change_->setObjectName(IdName(dialog130::kChange));
  apply_ = new QPushButton(Q(texts.Message(msg::kOk)), this);
  apply_->setObjectName(IdName(dialog130::kApply));
  auto* exit = new QPushButton(Q(texts.Message(msg::kExit)), this);
  exit->setObjectName(IdName(dialog130::kExit));
  logo_ = new LogoLabel(texts.brand(), this);
  logo_->setObjectName(IdName(dialog130::kLogo));

  // Adding the edits to this grid moves them from the dialog to the group box. Lookups by id still
  // work because findChild searches through all levels of children.
  auto* grid = new QGridLayout(status_);
  grid->addWidget(label(dialog130::kPasswordLabel, msg::kPassword), 0, 0);
  grid->addWidget(password_, 0, 1);
  grid->addWidget(label(dialog130::kNewLabel, msg::kNewPassword), 1, 0);
  grid->addWidget(newPassword_, 1, 1);
  grid->addWidget(label(dialog130::kConfirmLabel, msg::kConfirmPassword), 2, 0);
  grid->addWidget(confirm_, 2, 1);
  grid->addWidget(label(dialog130::kHintLabel, msg::kHint), 3, 0);
  grid->addWidget(hint_, 3, 1);
  grid->addWidget(change_, 4, 1);
  auto* top = new QHBoxLayout;
  top->addWidget(logo_);
  auto* right = new QVBoxLayout;
  right->addWidget(device_);
  right->addWidget(status_);
  top->addLayout(right, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(apply_);
  buttons->addWidget(exit);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(buttons);
  setMinimumWidth(480);

  // "About …" lives in the dialog's context menu: X11 and Wayland offer no window menu to add it to.
  auto* about = new QAction(Q(texts.Message(msg::kAbout) + texts.brand().title + "..."), this);
  about->setObjectName(QStringLiteral("about"));
  addAction(about);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(about, &QAction::triggered, this, [this] { ShowAbout(); });

  connect(apply_, &QPushButton::clicked, this, [this] { ApplyClicked(); });
  connect(exit, &QPushButton::clicked, this, [this] { reject(); });
  // Fires for setChecked as well as for a click, so code that only wants to show a state must
  // block the signal, as Refresh does.
  connect(change_, &QCheckBox::toggled, this, [this](bool on) {
    changeMode_ = on;
    Refresh();
  });
  focusWatch_ = connect(qApp, &QApplication::focusChanged, this, [this] { UpdateApplyText(); });
  Refresh();
}

// Tearing down the child widgets moves the focus, and by then only the QDialog part is left to
// receive the signal.
PasswordDialog::~PasswordDialog() { disconnect(focusWatch_); }

// Null when no child carries the id, so callers test the result before using it.
QWidget* PasswordDialog::ControlById(int id) const { return findChild<QWidget*>(IdName(id)); }

// ControlsFor takes the decisions and this copies them to the widgets, so a new rule belongs
// there. It has to run again after changeMode_ or the disk's state changes.
void PasswordDialog::Refresh() {
  const DiskState& disk = frame_.Disk();
  const DialogControls c = ControlsFor(disk.PasswordSet(), disk.locked, changeMode_, frame_.Env().administrator);
  status_->setTitle(Q(StatusLine(frame_.TextTable(), c)));
  password_->setEnabled(c.passwordEnabled);
  newPassword_->setEnabled(c.newEnabled);
  confirm_->setEnabled(c.confirmEnabled);
  hint_->setReadOnly(c.hintReadOnly);
  {
    // Without the blocker, toggled would store the displayed value in changeMode_ and call Refresh
    // from within itself. A disk with no password shows the box checked even while changeMode_ is
    // false.
    const QSignalBlocker block(change_);
    change_->setChecked(c.changeChecked);
  }
  change_->setEnabled(!c.changeForced);
  apply_->setEnabled(c.applyEnabled);
  // States that show the stored hint also drop any passwords typed so far; in the others the typed
  // text stays.
  if (c.showStoredHint) {
    password_->clear();
    newPassword_->clear();
    confirm_->clear();
    hint_->setText(Q(HintText(disk)));
  }
  // Comes after the enabling above, because setFocus has no effect on a disabled widget.
  if (QWidget* focus = ControlById(c.focus)) focus->setFocus();
  // Called directly because a dialog that is not yet shown or active gets no focusChanged signal
  // for the focus just set.
  UpdateApplyText();
}

// hasFocus is false while the window is hidden or inactive, but focusWidget still names the child
// that will get the focus. Testing both gives the button its kLock text before the dialog is first
// activated.
void PasswordDialog::UpdateApplyText() {
  const bool focused = apply_->hasFocus() || focusWidget() == apply_;
  apply_->setText(Q(frame_.TextTable().Message(focused ? msg::kLock : msg::kOk)));
}

// The texts are copied into `input` before the call, so clearing the edits during Apply does not
// change the values it is working on.
void PasswordDialog::ApplyClicked() {
  ApplyInput input;
  input.password = password_->text().toStdString();
  input.newPassword = newPassword_->text().toStdString();
  input.confirm = confirm_->text().toStdString();
  input.hint = hint_->text().toStdString();
  input.changeMode = changeMode_;
  // Apply clears, focuses and closes through the port itself.
  OnApply(frame_, *this, input);
}

void PasswordDialog::ShowAbout() {
  const Texts& texts = frame_.TextTable();
  const std::string about = texts.brand().aboutText;
  // The about text splits at its first blank line: for "Tool\n\n1.0" the cut is 4, the name line
  // "Tool" and the version line, from position 6, "1.0". Without a blank line the whole text is
  // the name line.
  const size_t cut = about.find("\n\n");
  widgets::AboutText text;
  text.caption = Q(texts.Message(msg::kAbout) + texts.brand().title);
  text.nameLine = Q(about.substr(0, cut));
  text.versionLine = cut == std::string::npos ? QString() : Q(about.substr(cut + 2));
  widgets::AboutBox box(text, this);
  // The about text is control 1013 of dialog 100.
  if (auto* line = box.findChild<QLabel*>(QStringLiteral("nameLine"))) line->setObjectName(IdName(dialog100::kText));
  box.exec();
}

void PasswordDialog::Show(const std::string& text, BoxIcon icon) {
  boxes_(this, windowTitle(), text, icon, false);
}
bool PasswordDialog::AskOkCancel(const std::string& text, BoxIcon icon) {
  return boxes_(this, windowTitle(), text, icon, true);
}
void PasswordDialog::ClearPasswordEdits() {
  password_->clear();
  newPassword_->clear();
  confirm_->clear();
}
void PasswordDialog::ClearNewEdits() {
  newPassword_->clear();
  confirm_->clear();
}
void PasswordDialog::FocusControl(int id) {
  if (QWidget* w = ControlById(id)) w->setFocus();
}
// Ends in the finished signal just as reject does, so the frame hears of the closing through
// OnDialogClosed either way.
void PasswordDialog::Close() { accept(); }

// Only binds the callbacks and listeners; the frame's OnCreate waits for Start. The texts and the
// tray are kept by reference and must outlive the window.
PasswordFrameWindow::PasswordFrameWindow(const Texts& texts, Environment env, TrayPort& tray, BoxFunction boxes)
    : texts_(texts), tray_(tray), boxes_(std::move(boxes)), frame_(texts, std::move(env), *this) {
  setObjectName(QStringLiteral("mainFrame"));
  tray_.menu = [this] { return frame_.Menu(); };
  tray_.onCommand = [this](int command) {
    // Exit is caught here because it must also end the event loop, after the frame has done its
    // closing work; other commands go straight to the frame.
    if (command == command::kExit) {
      frame_.OnClose();
      QApplication::quit();
      return;
    }
    frame_.OnCommand(command);
  };
  tray_.onEvent = [this](int event) { frame_.OnTrayNotify(event); };
  // Listeners may be called on another thread, so they only post and leave the frame's state
  // alone.
  listener_ = platform::DeviceEvents().Subscribe([this](const platform::DeviceEvent& event) { PostDeviceEvent(event); });
  // The cast goes by number: PowerEvent and platform::PowerEventKind must keep matching values.
  powerListener_ = platform::PowerEvents().Subscribe(
      [this](platform::PowerEventKind kind) { PostPowerEvent(static_cast<PowerEvent>(kind)); });
}

// Unsubscribing first stops new events from being posted to a window that is going away. The
// dialog has no parent to delete it and refers to frame_, so it is deleted here, while frame_
// still exists.
PasswordFrameWindow::~PasswordFrameWindow() {
  platform::DeviceEvents().Unsubscribe(listener_);
  platform::PowerEvents().Unsubscribe(powerListener_);
  if (dialog_) delete dialog_.data();
}

bool PasswordFrameWindow::Start() { return frame_.OnCreate(); }

void PasswordFrameWindow::PostDeviceEvent(const platform::DeviceEvent& event) {
  // The event is captured by value because it is handled later, when the event loop runs. With
  // this window as the context, Qt drops calls still queued when it is destroyed.
  QMetaObject::invokeMethod(this, [this, event] { frame_.OnDeviceChange(event); }, Qt::QueuedConnection);
}

void PasswordFrameWindow::PostPowerEvent(PowerEvent event) {
  QMetaObject::invokeMethod(this, [this, event] { frame_.OnPowerBroadcast(event); }, Qt::QueuedConnection);
}

void PasswordFrameWindow::Show(const std::string& text, BoxIcon icon) {
  boxes_(dialog_ ? static_cast<QWidget*>(dialog_.data()) : nullptr, Q(texts_.brand().title), text, icon, false);
}
bool PasswordFrameWindow::AskOkCancel(const std::string& text, BoxIcon icon) {
  return boxes_(dialog_ ? static_cast<QWidget*>(dialog_.data()) : nullptr, Q(texts_.brand().title), text, icon, true);
}
void PasswordFrameWindow::AddTrayIcon(const std::string& tip) { tray_.Show(Q(tip)); }
void PasswordFrameWindow::RemoveTrayIcon() { tray_.Hide(); }

// Does nothing while a dialog is visible. One that has closed but is not yet deleted does not
// count, so a new dialog can take its place in dialog_.
void PasswordFrameWindow::OpenDialog(bool changeMode) {
  if (DialogOpen()) return;
  auto* dialog = new PasswordDialog(frame_, changeMode, boxes_);
  // The dialog deletes itself after closing, and the QPointer dialog_ then becomes null without
  // further code.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Stay on top where the desktop allows it; Wayland may still refuse the focus.
  dialog->setWindowFlag(Qt::WindowStaysOnTopHint);
  dialog_ = dialog;
  connect(dialog, &QDialog::finished, this, [this] { frame_.OnDialogClosed(); });
  // open returns at once, unlike exec, so the lines below run with the dialog already on screen.
  dialog->open();
  dialog->raise();
  dialog->activateWindow();
  if (onDialogOpened) onDialogOpened(*dialog);
}

void PasswordFrameWindow::CloseDialog() {
  if (dialog_) dialog_->reject();
}
// The pointer alone is not enough: a finished dialog is hidden at once but exists until the event
// loop deletes it.
bool PasswordFrameWindow::DialogOpen() const { return dialog_ && dialog_->isVisible(); }
void PasswordFrameWindow::DialogToFront() {
  if (!dialog_) return;
  dialog_->raise();
  dialog_->activateWindow();
}
void PasswordFrameWindow::ApplyDialog() {
  if (dialog_) dialog_->ApplyClicked();
}
void PasswordFrameWindow::FrameToFront() {}

}  // namespace zql::zqlpwd
