/*
 * Shows the sorting tool's main window and is the view that SortingRunControl drives. Clicks, hot
 * keys, device events and a 100 ms timer call into control_; the view methods here change a row of
 * a port or status list, and the list then repaints itself. Rows and widgets belong to the window
 * thread, so the updates of a run pass through OnWindowThread, and queued work is run from
 * event(). A port number splits into list and row by division and remainder with kPortsPerList.
 * The control is shut down before the window closes or is destroyed.
 */
#include "sorter/ui/sorting_main_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/build_values.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/storage.h"
#include "sorter/app/port_clean.h"
#include "sorter/ui/config_dialog.h"
#include "widgets/about_box.h"
#include "widgets/message_box.h"

namespace zql::sorter {

namespace {

constexpr int kWatcherMs = 100;
constexpr int kClockMs = 1000;
constexpr int kImageSize = 16;
constexpr int kLogoWidth = 196;
constexpr int kLogoHeight = 48;
constexpr uint32_t kClockIdleBack = 0x96C832;
constexpr uint32_t kClockIdleDots = 0x0A0A0A;
constexpr uint32_t kClockRunBack = 0x3232C8;
constexpr uint32_t kClockRunDots = 0xFFFFFF;
constexpr uint32_t kBarBackground = 0xF0F0F0;  // the button face
constexpr uint32_t kDefaultText = 0x000000;
constexpr const char* kAboutCaption = "About ChipGrade_MP_9930";
constexpr const char* kAboutName = "ChipGrade_MP_9930";
constexpr const char* kAboutEntry = "&About ChipGrade_MP_9930...";
constexpr const char* kReportFilter = "*.txt (*.txt);;*.* (*)";
constexpr const char* kReportTitle = "Save the report message to file ... ";
constexpr const char* kClockFormat = "%H:%M";
constexpr uint32_t kCleaningClearedText = 0x000000;

QString Id(int id) { return QStringLiteral("id%1").arg(id); }

// Qt breaks lines at a single LF, so the CR of each pair is taken out. Only the copy for the
// screen is changed; TestResultDialog saves its report from the original text.
QString Shown(const std::string& text) {
  QString shown = QString::fromStdString(text);
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return shown;
}

// The state images: none, present or running (green), error (red).
QColor ImageColour(int image) {
  if (image == kImagePresent) return QColor(0x20, 0xA0, 0x40);
  if (image == kImageError) return QColor(0xD0, 0x20, 0x20);
  return QColor();
}

// The project's stand-in for the maker's logo: the tool's name on a dark plate.
QPixmap LogoImage() {
  QPixmap pixmap(kLogoWidth, kLogoHeight);
  pixmap.fill(QColor(0x20, 0x30, 0x50));
  QPainter painter(&pixmap);
  painter.setPen(QColor(0xF0, 0xC0, 0x40));
  QFont font = painter.font();
  font.setBold(true);
  font.setPointSize(14);
  painter.setFont(font);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("ChipGrade"));
  return pixmap;
}

}  // namespace

// The low byte is red and the third byte blue, the reverse of Qt's own RGB numbers: 0x0000FF gives
// red and 0xFF0000 blue.
QColor ToQColor(uint32_t bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

SortingList::SortingList(Kind kind, QWidget* parent) : QWidget(parent), kind_(kind) {
  setFixedSize(sizeHint());
}

QSize SortingList::sizeHint() const {
  const int width = kind_ == Kind::Status ? kStatusColumnWidth : kImageSize + kLetterColumnWidth + kFlashColumnWidth;
  return QSize(width, kStatusRowHeight * dialog155::kPortsPerList);
}

void SortingList::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), ToQColor(kWindowBackground));
  for (int r = 0; r < dialog155::kPortsPerList; ++r) {
    const QRect cell(0, r * kStatusRowHeight, width(), kStatusRowHeight);
    if (kind_ == Kind::Status) {
      PaintStatusRow(painter, rows_[static_cast<size_t>(r)], cell);
    } else {
      PaintPortRow(painter, rows_[static_cast<size_t>(r)], cell);
    }
  }
}

// Draws one status row in one of two forms: centred text in the row's own colour, or, with
// progressShown, a framed bar with the text over it. The row's textColour has no part in the
// second form.
void SortingList::PaintStatusRow(QPainter& painter, const Row& row, const QRect& cell) {
  QRect fill = cell;
  // a coloured row is narrowed, so that the rows stay apart
  if (row.background != kWindowBackground) fill.adjust(kColouredRowInset, 0, -kColouredRowInset, 0);
  painter.fillRect(fill, ToQColor(row.background));
  const QString text = Shown(row.text);
  if (!row.progressShown) {
    painter.setPen(ToQColor(row.textColour));
    painter.drawText(cell, Qt::AlignCenter, text);
    return;
  }
  // LayoutBar takes edges, with right and bottom just past the cell, so they are summed from width
  // and height; QRect::right() would give one pixel less.
  const BarLayout bar = LayoutBar({cell.left(), cell.top(), cell.left() + cell.width(), cell.top() + cell.height()},
                                  row.percent);
  auto rect = [](const PixelRect& r) { return QRect(r.left, r.top, r.Width(), r.bottom - r.top); };
  painter.setPen(ToQColor(kDefaultText));
  // With a one-pixel pen drawRect reaches one pixel further right and down than the rectangle's
  // size, hence the -1 on those two sides.
  painter.drawRect(rect(bar.frame).adjusted(0, 0, -1, -1));
  painter.fillRect(rect(bar.bar), ToQColor(row.barColour));
  painter.fillRect(rect(bar.rest), ToQColor(kBarBackground));
  // the text twice: in the row's background over the bar, in the default colour over the rest
  painter.save();
  // Each drawing of the text is clipped to its own part, so a letter that lies across the bar's
  // end changes colour in the middle. restore() lifts the clip again for the next row, as all rows
  // share the painter.
  painter.setClipRect(rect(bar.bar));
  painter.setPen(ToQColor(row.background));
  painter.drawText(cell, Qt::AlignCenter, text);
  painter.setClipRect(rect(bar.rest));
  painter.setPen(ToQColor(kDefaultText));
  painter.drawText(cell, Qt::AlignCenter, text);
  painter.restore();
}

// Three columns from the left: the image block, 12 by 14 pixels within a column of 16, then the
// letter, then the flash text. The offsets add up the same constants that sizeHint sums for the
// width.
void SortingList::PaintPortRow(QPainter& painter, const Row& row, const QRect& cell) {
  const QColor image = ImageColour(row.image);
  if (image.isValid()) {
    painter.fillRect(QRect(cell.left() + 2, cell.top() + 2, kImageSize - 4, kImageSize - 2), image);
  }
  painter.setPen(ToQColor(kDefaultText));
  painter.drawText(QRect(cell.left() + kImageSize, cell.top(), kLetterColumnWidth, cell.height()), Qt::AlignCenter,
                   QString::fromStdString(row.letter));
  painter.drawText(QRect(cell.left() + kImageSize + kLetterColumnWidth, cell.top(), kFlashColumnWidth, cell.height()),
                   Qt::AlignCenter, QString::fromStdString(row.text));
}

void SortingList::mousePressEvent(QMouseEvent* event) {
  QWidget::mousePressEvent(event);
  // The row counts from 0 within this list; the window's handler adds the ports of the lists
  // before it. A click below the last row, or one before a handler is set, is dropped.
  const int row = static_cast<int>(event->position().y()) / kStatusRowHeight;
  if (row < 0 || row >= dialog155::kPortsPerList || !clicked_) return;
  // status rows answer the right button, port rows the left
  const Qt::MouseButton wanted = kind_ == Kind::Status ? Qt::RightButton : Qt::LeftButton;
  if (event->button() == wanted) clicked_(row);
}

TestResultDialog::TestResultDialog(int port, const std::string& text, QWidget* parent) : QDialog(parent), text_(text) {
  setObjectName(QStringLiteral("dialog104"));
  setWindowTitle(QString::fromStdString(TestResultTitle(port)));
  auto* edit = new QPlainTextEdit(this);
  edit->setObjectName(Id(kResultEditId));
  edit->setReadOnly(true);
  edit->setFont(QFont(QStringLiteral("Courier New")));
  edit->setPlainText(Shown(text));
  edit->setMinimumSize(480, 320);
  auto* save = new QPushButton(QStringLiteral("Save"), this);
  save->setObjectName(Id(kResultSaveId));
  auto* exit = new QPushButton(QStringLiteral("Exit"), this);
  exit->setObjectName(Id(kResultExitId));
  connect(exit, &QPushButton::clicked, this, &QDialog::reject);
  connect(save, &QPushButton::clicked, this, [this, port] {
    const QString name = QString::fromStdString(DefaultReportName(platform::GetClock().Now(), port));
    const QString chosen = QFileDialog::getSaveFileName(this, QString::fromLatin1(kReportTitle), name,
                                                        QString::fromLatin1(kReportFilter), nullptr,
                                                        QFileDialog::DontUseNativeDialog);
    if (!chosen.isEmpty()) SaveTo(chosen);
  });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(save);
  buttons->addWidget(exit);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(edit);
  layout->addLayout(buttons);
}

// The path written is what ReportSavePath makes of the choice, and the message names that one. A
// failure leaves the dialog open, so the operator can save again elsewhere.
bool TestResultDialog::SaveTo(const QString& chosen) {
  const std::filesystem::path path = ReportSavePath(chosen.toStdString());
  if (SaveReport(path, text_)) return true;
  widgets::ShowMessageBox({this, "Test Result", "Cannot write " + path.string(), widgets::BoxIcon::Error});
  return false;
}

SortingMainWindow::SortingMainWindow(drive::ScsiSender& sender, SortingMainSetup setup, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("dialog155"));
  // Taken now because setup is moved into the control below; Configure needs the files later.
  files_ = setup.files;
  if (!setup.configure) {
    // A caller may supply its own configure and alignPorts; the window's own are used only when
    // those are empty. post is replaced in any case, so that the control's posted work goes
    // through this window's queue.
    setup.configure = [this](SortingSettings& s, std::optional<std::string>& forced) { return Configure(s, forced); };
  }
  if (!setup.alignPorts) setup.alignPorts = [this] { AlignPorts(); };
  setup.post = [this](std::function<void()> work) { Post(std::move(work)); };
  control_ = std::make_unique<SortingRunControl>(*this, sender, std::move(setup));

  auto button = [this](int id) {
    auto* b = new QPushButton(this);
    b->setMinimumHeight(44);
    Keep(b, id);
    return b;
  };
  auto* start = button(dialog155::kStart);
  auto* stop = button(dialog155::kStop);
  auto* setupButton = button(dialog155::kSetup);
  auto* align = button(dialog155::kPortAlignment);
  auto* quit = button(dialog155::kQuit);
  autoStart_ = new QCheckBox(QStringLiteral("Auto START"), this);
  Keep(autoStart_, dialog155::kAutoStart);

  auto* labels = new QVBoxLayout;
  for (int id : {dialog155::kFlashLabel, dialog155::kFlashIdLabel, dialog155::kMethodLabel, dialog155::kPatternLabel,
                 dialog155::kEccLabel, dialog155::kVendorLabel, dialog155::kProductLabel}) {
    auto* label = new QLabel(this);
    label->setStyleSheet(QStringLiteral("color: white;"));
    Keep(label, id);
    labels->addWidget(label);
  }
  clock_ = new widgets::SevenSegmentClock(this);
  clock_->setMinimumSize(120, 44);
  Keep(clock_, dialog155::kClock);
  auto* logo = new QPushButton(this);
  logo->setIcon(LogoImage());
  logo->setIconSize(QSize(kLogoWidth, kLogoHeight));
  logo->setFixedSize(kLogoWidth, kLogoHeight);
  logo->setFlat(true);
  logo->setCursor(Qt::PointingHandCursor);
  Keep(logo, dialog155::kLogo);

  auto* lists = new QGridLayout;
  // Each pass makes one port list and the status list beside it. Their ids alternate: pass l = 1
  // gives kFirstPortList + 2 and + 3. l is captured by value, so row 4 of that pass is reported as
  // port kPortsPerList + 4.
  for (int l = 0; l < kSortingPorts / dialog155::kPortsPerList; ++l) {
    portLists_[static_cast<size_t>(l)] = new SortingList(SortingList::Kind::Port, this);
    statusLists_[static_cast<size_t>(l)] = new SortingList(SortingList::Kind::Status, this);
    Keep(portLists_[static_cast<size_t>(l)], dialog155::kFirstPortList + 2 * l);
    Keep(statusLists_[static_cast<size_t>(l)], dialog155::kFirstPortList + 2 * l + 1);
    portLists_[static_cast<size_t>(l)]->SetClicked(
        [this, l](int row) { control_->OnPortRowClicked(l * dialog155::kPortsPerList + row); });
    statusLists_[static_cast<size_t>(l)]->SetClicked(
        [this, l](int row) { control_->OnStatusRowClicked(l * dialog155::kPortsPerList + row); });
    lists->addWidget(portLists_[static_cast<size_t>(l)], l, 0);
    lists->addWidget(statusLists_[static_cast<size_t>(l)], l, 1);
  }

  auto* buttons = new QVBoxLayout;
  buttons->addWidget(autoStart_);
  for (QPushButton* b : {start, stop, setupButton, align, quit}) buttons->addWidget(b);
  buttons->addStretch();
  auto* top = new QHBoxLayout;
  top->addWidget(logo);
  top->addLayout(labels, 1);
  top->addWidget(clock_);
  auto* left = new QVBoxLayout;
  left->addLayout(top);
  left->addLayout(lists);
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(left, 1);
  layout->addLayout(buttons);

  connect(start, &QPushButton::clicked, this, [this] { control_->OnStart(); });
  connect(stop, &QPushButton::clicked, this, [this] { control_->OnStop(); });
  connect(setupButton, &QPushButton::clicked, this, [this] { control_->OnSetup(); });
  connect(align, &QPushButton::clicked, this, [this] { control_->OnPortAlignment(); });
  connect(quit, &QPushButton::clicked, this, [this] { reject(); });
  connect(autoStart_, &QCheckBox::toggled, this, [this](bool on) { control_->OnAutoStart(on); });
  connect(logo, &QPushButton::clicked, this, [this] { OnLogo(); });

  auto* about = new QAction(QString::fromLatin1(kAboutEntry), this);
  about->setObjectName(QStringLiteral("aboutAction"));
  connect(about, &QAction::triggered, this, [this] { OnAbout(); });
  addAction(about);
  setContextMenuPolicy(Qt::ActionsContextMenu);

  // Window shortcuts: they act only while the window is shown and not minimised.
  auto hotKey = [this](const char* keys, const char* name, std::function<void()> action) {
    auto* shortcut = new QShortcut(QKeySequence(QString::fromLatin1(keys)), this);
    shortcut->setObjectName(QString::fromLatin1(name));
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, [this, action = std::move(action)] {
      if (HotKeysAct()) action();
    });
  };
  // Despite its name this key calls OnSetup, as the Setup button does, and not OnStart. It and
  // Ctrl+Q are ignored during a run; Ctrl+T is not, as that is when stopping is needed.
  hotKey("Ctrl+S", "LOWFORMAT_START", [this] {
    if (!control_->Running()) control_->OnSetup();
  });
  hotKey("Ctrl+T", "LOWFORMAT_STOP", [this] { control_->OnStop(); });
  hotKey("Ctrl+Q", "LOWFORMAT_QUIT", [this] {
    if (!control_->Running()) reject();
  });

  // Only the event's number is taken along and the work is posted, so OnDeviceChange runs from the
  // window's queue and does not need the event object any more.
  deviceListener_ = platform::DeviceEvents().Subscribe([this](const platform::DeviceEvent& event) {
    const uint32_t code = static_cast<uint32_t>(event.kind);
    Post([this, code] { control_->OnDeviceChange(code); });
  });

  // Comes after the widgets are made and connected, so that view calls from the control find them;
  // EnableButtons, for one, uses the result of ControlById without a null test.
  control_->Initialise();
  SetClockRunning(false);
  watcher_ = new QTimer(this);
  connect(watcher_, &QTimer::timeout, this, [this] {
    if (control_->PollRun() && runFinishedHook_) runFinishedHook_();
  });
  watcher_->start(kWatcherMs);
  auto* clockTimer = new QTimer(this);
  connect(clockTimer, &QTimer::timeout, this, [this] { clock_->ShowTime(kClockFormat); });
  clockTimer->start(kClockMs);
}

// The order guards the rows: first no new device event can be queued, then the workers end, then
// the control goes while the lists it calls are still there. After a normal close reject has
// already called Shutdown, so Shutdown must bear a second call.
SortingMainWindow::~SortingMainWindow() {
  platform::DeviceEvents().Unsubscribe(deviceListener_);
  control_->Shutdown();
  control_.reset();
}

bool SortingMainWindow::HotKeysAct() const { return isVisible() && !isMinimized(); }

void SortingMainWindow::Keep(QWidget* widget, int id) {
  widget->setObjectName(Id(id));
  controls_[id] = widget;
}

QWidget* SortingMainWindow::ControlById(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

// The port counts from 0. at() throws for a port beyond the last list instead of reading past the
// array.
SortingList* SortingMainWindow::PortList(int port) const {
  return portLists_.at(static_cast<size_t>(port / dialog155::kPortsPerList));
}

SortingList* SortingMainWindow::StatusList(int port) const {
  return statusLists_.at(static_cast<size_t>(port / dialog155::kPortsPerList));
}

// Fills the window with two fans of grey lines, one pair for each x from 0 to the width. The upper
// lines run from the left edge to the top, the lower ones from the right edge to the bottom;
// GradientAt gives the height on the edge and both grey levels.
void SortingMainWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int w = width(), h = height();
  for (int j = 0; j <= w; ++j) {
    const GradientColumn g = GradientAt(j, w, h);
    painter.setPen(QColor(g.upperLevel, g.upperLevel, g.upperLevel));
    painter.drawLine(0, g.y, j, -1);
    painter.setPen(QColor(g.lowerLevel, g.lowerLevel, g.lowerLevel));
    painter.drawLine(w, g.y, j, h);
  }
}

void SortingMainWindow::Post(std::function<void()> work) { posted_.Post(this, std::move(work)); }

// The way for a run to change rows: Qt allows widget calls only on the thread that owns the
// window, so calls from workers are brought over here.
void SortingMainWindow::OnWindowThread(std::function<void()> work) { posted_.OnThreadOf(this, std::move(work)); }

bool SortingMainWindow::event(QEvent* event) {
  // True means the event was the queue's own wake-up and has been dealt with, so QDialog does not
  // get to see it.
  if (posted_.RunIfWakeUp(event)) return true;
  return QDialog::event(event);
}

// Applies change to the port's row at once and asks for a repaint. It must run on the window
// thread, as nothing locks the row against painting. Because change is called before the return,
// the callers' lambdas may capture by reference.
void SortingMainWindow::ChangeRow(SortingList* list, int port, const std::function<void(SortingList::Row&)>& change) {
  change(list->At(port % dialog155::kPortsPerList));
  list->update();
}

void SortingMainWindow::SetFlashText(int port, const std::string& text) {
  // The outer lambda copies port and text, because the work may run after this call has returned
  // and the caller's string is gone. The setters that follow do the same.
  OnWindowThread([this, port, text] { ChangeRow(PortList(port), port, [&](auto& r) { r.text = text; }); });
}

void SortingMainWindow::SetImage(int port, int image) {
  OnWindowThread([this, port, image] { ChangeRow(PortList(port), port, [&](auto& r) { r.image = image; }); });
}

// Leaves percent and barColour alone: a bar switched on here starts from the last SetProgress or
// ResetStatusRow.
void SortingMainWindow::SetStatus(int port, const StatusRowLook& look, const std::string& text) {
  OnWindowThread([this, port, look, text] {
    ChangeRow(StatusList(port), port, [&](auto& r) {
      r.textColour = look.textColour;
      r.background = look.background;
      r.progressShown = look.progressShown;
      r.text = text;
    });
  });
}

void SortingMainWindow::SetStatusText(int port, const std::string& text) {
  OnWindowThread([this, port, text] { ChangeRow(StatusList(port), port, [&](auto& r) { r.text = text; }); });
}

// Does not switch the bar on. Until SetStatus has set progressShown, the percentage is only stored
// and the row shows the text alone.
void SortingMainWindow::SetProgress(int port, int percent, const std::string& text) {
  OnWindowThread([this, port, percent, text] {
    ChangeRow(StatusList(port), port, [&](auto& r) {
      r.percent = percent;
      r.text = text;
    });
  });
}

// Not brought over to the window thread as the row setters above are, so it must be called there;
// the same holds for the other two boxes below.
void SortingMainWindow::ErrorBox(const std::string& text) {
  widgets::ShowMessageBox({this, kAboutName, text, widgets::BoxIcon::Error});
}

void SortingMainWindow::InfoBox(const std::string& text) {
  widgets::ShowMessageBox({this, kAboutName, text, widgets::BoxIcon::Information});
}

bool SortingMainWindow::AskYesNo(const std::string& text) {
  return widgets::ShowMessageBox({this, kAboutName, text, widgets::BoxIcon::Question, widgets::BoxButtons::YesNo,
                                  widgets::BoxAnswer::No}) == widgets::BoxAnswer::Yes;
}

void SortingMainWindow::Log(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// Changes the row directly, without OnWindowThread, as the two methods below also do, so it may
// only be called on the window thread.
void SortingMainWindow::SetLetterText(int port, const std::string& text) {
  ChangeRow(PortList(port), port, [&](auto& r) { r.letter = text; });
}

void SortingMainWindow::ClearPortRow(int port) {
  ChangeRow(PortList(port), port, [](auto& r) {
    r.letter.clear();
    r.text.clear();
    r.image = kImageNone;
  });
}

// The one place here that sets barColour. With progressShown off and percent at 0, a bar switched
// on later begins empty.
void SortingMainWindow::ResetStatusRow(int port) {
  ChangeRow(StatusList(port), port, [](auto& r) {
    r.text.clear();
    r.textColour = kResetTextColour;
    r.background = kWindowBackground;
    r.barColour = kResetBarColour;
    r.progressShown = false;
    r.percent = 0;
  });
}

// which selects the buttons to touch and enabled is the state they get; buttons not selected keep
// theirs. With only start and setup selected and enabled false, Stop stays usable if it was.
void SortingMainWindow::EnableButtons(const SortingButtons& which, bool enabled) {
  const std::pair<bool, int> ids[] = {{which.start, dialog155::kStart},
                                      {which.setup, dialog155::kSetup},
                                      {which.stop, dialog155::kStop},
                                      {which.portAlignment, dialog155::kPortAlignment},
                                      {which.quit, dialog155::kQuit}};
  for (const auto& [on, id] : ids) {
    if (on) ControlById(id)->setEnabled(enabled);
  }
}

void SortingMainWindow::SetCaption(int id, const std::string& text) {
  if (auto* b = qobject_cast<QPushButton*>(ControlById(id))) b->setText(QString::fromStdString(text));
}

void SortingMainWindow::SetLabel(int id, const std::string& text) {
  if (auto* l = qobject_cast<QLabel*>(ControlById(id))) l->setText(QString::fromStdString(text));
}

void SortingMainWindow::SetTitle(const std::string& text) { setWindowTitle(QString::fromStdString(text)); }

void SortingMainWindow::SetClockRunning(bool running) {
  clock_->SetForeColor(running ? kClockRunDots : kClockIdleDots);
  clock_->SetBackColor(running ? kClockRunBack : kClockIdleBack);
  // Idle again, it shows the time at once rather than at the next tick.
  if (!running) clock_->ShowTime(kClockFormat);
  clock_->setProperty("running", running);
}

void SortingMainWindow::Focus(int id) {
  if (QWidget* w = ControlById(id)) w->setFocus();
}

// open() returns at once, so the caller is not held up while the report is read. The dialog
// deletes itself on closing, so no pointer to it may be kept.
void SortingMainWindow::ShowTestResult(int port, const std::string& text) {
  auto* dialog = new TestResultDialog(port, text, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

// The context lives on the stack, which is enough because the dialog is modal and gone before the
// return. False means the operator cancelled, and forcedFlashLine is then unchanged.
bool SortingMainWindow::Configure(SortingSettings& settings, std::optional<std::string>& forcedFlashLine) {
  SortingConfigContext context;
  context.files = files_;
  context.language = &control_->Language();
  return RunConfigDialog(settings, context, *this, this, &forcedFlashLine);
}

namespace {

// The window's status rows as the port alignment uses them: sixteen rows in port order.
class AlignmentRows : public PortAlignmentView {
 public:
  explicit AlignmentRows(SortingMainWindow& window) : window_(window) {}
  void Message(const std::string& text) override {
    widgets::ShowMessageBox({&window_, kAboutName, text, widgets::BoxIcon::Information});
  }
  void ShowRow(size_t row, const std::string& text, uint32_t textColour) override {
    Change(static_cast<int>(row), text, textColour);
  }
  void ClearRows() override {
    for (int p = 0; p < kSortingPorts; ++p) Change(p, std::string(), kCleaningClearedText);
  }
  // Paints and answers the system while the walk goes on; the operator's clicks wait, so that
  // no other command starts in the middle of a cleaning.
  void PumpMessages() override { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); }

 private:
  // Writes the row directly: the alignment runs on the window thread, so nothing need be posted.
  // progressShown goes off, or a row left in bar form would ignore the text colour given here.
  void Change(int port, const std::string& text, uint32_t textColour) {
    SortingList* list = window_.StatusList(port);
    SortingList::Row& r = list->At(port % dialog155::kPortsPerList);
    r.text = text;
    r.textColour = textColour;
    r.background = kWindowBackground;
    r.progressShown = false;
    list->update();
  }
  SortingMainWindow& window_;
};

}  // namespace

void SortingMainWindow::AlignPorts() {
  const std::vector<std::string> patterns =
      PortAlignmentPatterns(platform::GetBuildValues(), [this](const std::string& refused) { Log(refused); });
  AlignmentRows rows(*this);
  RunPortAlignment(patterns, control_->Language(), {platform::Registry(), platform::Storage()}, rows);
}

void SortingMainWindow::OnLogo() {
  if (control_->Running() || logoAddress_.empty()) return;
  platform::OpenAddress(logoAddress_);
}

void SortingMainWindow::OnAbout() {
  auto* box = new widgets::AboutBox(
      {QString::fromLatin1(kAboutCaption), QString::fromLatin1(kAboutName),
       QStringLiteral("Version %1").arg(QString::fromLatin1(kSortingVersion))},
      this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

// Quit, Ctrl+Q, Esc and the window's close button all end here, because QDialog turns Esc and a
// close into reject().
void SortingMainWindow::reject() {
  // The workers end before the window does: they write to its rows.
  control_->Shutdown();
  QDialog::reject();
}

}  // namespace zql::sorter
