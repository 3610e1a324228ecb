/*
 * Carries what the serial handler link reports over to the window thread, and ends the dialog with
 * a setting file named by the handler or picked by the operator. The host's overrides only queue
 * closures under a lock; a window-thread timer runs them against whichever dialog or run control
 * is set by then. The session ties the link thread to the line: it opens the line before creating
 * the thread and closes it before dropping the thread. The dialog turns its drop-downs into line
 * settings, opens the line as it is built, and detaches from the host when it ends, leaving the
 * line open.
 */
#include "mptool/ui/selection/handler_dialog.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "mptool/ui/selection/control_ids.h"
#include "mptool/ui/selection/ini_select_dialog.h"
#include "mptool/ui/selection/selection_common.h"
#include "platform/clock.h"
#include "platform/text_format.h"

namespace zql::mptool {

namespace {

constexpr int kPorts = 10;
// OpenLine passes on the chosen position of the baud, parity and stop tables, not the text, so
// their order must stay the one the port expects: "38400" goes out as 3, "EVEN" as 2, "1.5" as 1.
const QStringList kBaudTexts = {"4800", "9600", "19200", "38400", "115200"};
const QStringList kDataBitTexts = {"7", "8"};
const QStringList kParityTexts = {"NONE", "ODD", "EVEN"};
const QStringList kStopTexts = {"1", "1.5", "2"};
constexpr int kDefaultBaud = 1;      // 9600
// Also serves OpenLine as the test for eight data bits, so it must stay the position of "8".
constexpr int kDefaultDataBits = 1;  // 8

// The captions name the present state, not what a click will do: "Activate" shows while the line
// is open.
constexpr const char* kActiveCaption = "Activate";
constexpr const char* kInactiveCaption = "In-Activate";

QComboBox* DropDown(QWidget* parent, int id, const QStringList& items, int current) {
  auto* box = new QComboBox(parent);
  box->setObjectName(ControlName(id));
  box->addItems(items);
  box->setCurrentIndex(current);
  return box;
}

}  // namespace

// ---- The host ----

HandlerDialogHost::HandlerDialogHost() : drain_(std::make_unique<QTimer>()) {
  drain_->setInterval(kHandlerDrainMs);
  // The connection has no context object; capturing this is sound because the host owns the timer
  // and so outlives it.
  QObject::connect(drain_.get(), &QTimer::timeout, [this] { Drain(); });
  drain_->start();
}

HandlerDialogHost::~HandlerDialogHost() { drain_->stop(); }

void HandlerDialogHost::AttachDialog(HandlerDialog* dialog) { dialog_ = dialog; }

void HandlerDialogHost::DetachDialog() { dialog_.clear(); }

void HandlerDialogHost::SetRunControl(std::shared_ptr<HandlerRunControl> control) {
  // A null control takes the window away again: from then on Stop is dropped and a Start is held.
  runControl_ = std::move(control);
  // A Start the handler was told of before there was a window to run it: it runs once the window
  // takes its first queued call, so that the window is up when it comes.
  if (runControl_ && startWaiting_) {
    // Both conditions are tested again when the closure runs, because a Quit or a null control may
    // have come since it was queued. The flag is cleared before the run starts, so a second queued
    // closure finds nothing to do.
    Post([this] {
      if (!runControl_ || !startWaiting_) return;
      startWaiting_ = false;
      runControl_->StartRun();
    });
  }
}

void HandlerDialogHost::Post(std::function<void()> f) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(f));
}

// Takes the whole queue under the lock but runs it unlocked. A closure may therefore call Post,
// which would deadlock on the non-recursive mutex otherwise, and the link thread is not held up
// while the window works. What is posted meanwhile waits for a later tick.
void HandlerDialogHost::Drain() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
  }
  for (auto& f : batch) f();
}

void HandlerDialogHost::ShowReceived(const std::string& text) {
  // The text is captured by value since the closure runs after the caller has returned. The dialog
  // is tested at that time too, as it may have closed in between.
  Post([this, text] {
    if (dialog_) dialog_->AddLine(FormatText("Rx:%s", {text}));
  });
}

void HandlerDialogHost::ShowSent(const std::string& text) {
  Post([this, text] {
    if (dialog_) dialog_->AddLine(FormatText("Tx:%s", {text}));
  });
}

void HandlerDialogHost::SettingFileNamed(const NamedSettingFile& file) {
  Post([this, file] {
    if (dialog_) dialog_->CheckSettingFile(file);
  });
}

void HandlerDialogHost::StartRun() {
  Post([this] {
    // The link has answered the Start already: while the setting selection still waits (or the
    // named file is being checked) it waits for the window instead of being lost. Starts that
    // come meanwhile make one run, as they would during a run.
    if (runControl_) {
      runControl_->StartRun();
    } else {
      startWaiting_ = true;
    }
  });
}

void HandlerDialogHost::StopRun() {
  Post([this] {
    if (runControl_) runControl_->StopRun();
  });
}

void HandlerDialogHost::Quit() {
  Post([this] {
    // The handler ends the program: a dialog still waiting ends without a setting file.
    if (dialog_) dialog_->reject();
    // Cancels a held Start, so that a run control set later does not begin a run after the handler
    // has asked to end.
    startWaiting_ = false;
    if (runControl_) runControl_->Quit();
  });
}

// ---- The session ----

HandlerSession::HandlerSession(HandlerConnection& connection)
    : connection_(connection), host_(std::make_shared<HandlerDialogHost>()) {
  connection_.line.SetHost(host_);
}

HandlerSession::~HandlerSession() {
  // The link thread has to be gone before the host is taken off the line, as it reports through
  // that host.
  CloseLine();
  connection_.line.SetHost(nullptr);
}

bool HandlerSession::OpenLine(int portIndex, int baudIndex, bool eightDataBits, int stopCode, int parityCode,
                              HandlerSettingFolder settings, std::optional<std::filesystem::path> trafficLog) {
  CloseLine();
  connection_.line.SetTrafficLog(std::move(trafficLog));
  // On failure the session is left without a thread, because CloseLine has already dropped the
  // earlier one; LinkRunning then gives false.
  if (!connection_.line.Open(portIndex, baudIndex, eightDataBits, stopCode, parityCode)) return false;
  thread_ = std::make_unique<HandlerLinkThread>(connection_, host_, std::move(settings));
  return true;
}

// Also called when nothing is open, by the first OpenLine and by the destructor; resetting an
// empty thread pointer does nothing.
void HandlerSession::CloseLine() {
  connection_.line.Close();
  thread_.reset();  // the thread ends with the line
}

// ---- The dialog ----

HandlerDialog::HandlerDialog(const SelectionStart& start, HandlerSession& session, QWidget* parent,
                             SelectionMessages* messages)
    : QDialog(parent), start_(start), context_(ReadSelectionContext(start)), session_(session), messages_(messages) {
  setObjectName(ControlName(handler_ids::kDialog));
  setWindowTitle(QString::fromLatin1(kHandlerDialogTitle));
  auto* layout = new QVBoxLayout(this);
  list_ = new QListWidget(this);
  list_->setObjectName(ControlName(handler_ids::kList));
  layout->addWidget(list_);

  auto* line = new QGridLayout;
  QStringList ports;
  for (int i = 1; i <= kPorts; ++i) ports << QStringLiteral("COM%1").arg(i);
  port_ = DropDown(this, handler_ids::kPort, ports, 0);
  baud_ = DropDown(this, handler_ids::kBaud, kBaudTexts, kDefaultBaud);
  dataBits_ = DropDown(this, handler_ids::kDataBits, kDataBitTexts, kDefaultDataBits);
  parity_ = DropDown(this, handler_ids::kParity, kParityTexts, 0);
  stopBits_ = DropDown(this, handler_ids::kStopBits, kStopTexts, 0);
  int column = 0;
  for (QComboBox* box : {port_, baud_, dataBits_, parity_, stopBits_}) line->addWidget(box, 0, column++);
  activate_ = new QPushButton(QString::fromLatin1(kInactiveCaption), this);
  activate_->setObjectName(ControlName(handler_ids::kActivate));
  activate_->setCheckable(true);
  // Without this, Enter in the dialog could press the button and close the line.
  activate_->setAutoDefault(false);
  line->addWidget(activate_, 0, column++);
  auto* manual = new QPushButton(QStringLiteral("Manual Select INI File"), this);
  manual->setObjectName(ControlName(handler_ids::kManualSelect));
  manual->setAutoDefault(false);
  // Five drop-downs and the button have brought column to 6, so this button spans the full width
  // of the row above.
  line->addWidget(manual, 1, 0, 1, column);
  layout->addLayout(line);

  // Uses clicked, not toggled: clicked comes only from a user's press, so the setChecked in
  // ShowLineState does not call SetActive again. The button has already flipped, and checked is
  // the state asked for.
  connect(activate_, &QPushButton::clicked, this, [this](bool checked) { SetActive(checked); });
  connect(manual, &QPushButton::clicked, this, [this] { ManualSelect(); });

  session_.Host()->AttachDialog(this);
  // A failed opening is no error for the dialog: the drop-downs stay enabled for another try, and
  // the manual choice works without a line.
  ShowLineState(OpenLine());
  resize(600, 400);
}

// Covers a dialog destroyed without passing through done; after done it changes nothing. Detaching
// clears whichever dialog is attached, so a session serves one dialog at a time.
HandlerDialog::~HandlerDialog() { session_.Host()->DetachDialog(); }

void HandlerDialog::done(int result) {
  // The line stays open for the run; the dialog no longer hears of it.
  session_.Host()->DetachDialog();
  QDialog::done(result);
}

void HandlerDialog::AddLine(const std::string& text) {
  // The stamp is the time the line is listed, which for queued texts is slightly after they were
  // received or sent.
  platform::LocalTime t = platform::GetClock().Now();
  std::string stamp = platform::MinuteTimestampText(t);
  list_->addItem(ToQString(FormatText("%s %s", {stamp, text})));
  list_->scrollToBottom();
}

bool HandlerDialog::OpenLine() {
  int portIndex = port_->currentIndex();
  int baudIndex = baud_->currentIndex();
  bool eight = dataBits_->currentIndex() == kDefaultDataBits;
  int stop = stopBits_->currentIndex();
  int parity = parity_->currentIndex();
  HandlerSettingFolder folder{context_.config.Path, context_.config.settingFolder};
  // Traffic is logged only when LogHandler is set and a log folder is present; otherwise the
  // session gets nullopt.
  std::optional<std::filesystem::path> trafficLog =
      context_.config.LogHandler ? context_.config.logFolder : std::nullopt;
  if (!session_.OpenLine(portIndex, baudIndex, eight, stop, parity, folder, trafficLog)) {
    AddLine("### Err:RS232 open fail ###");
    return false;
  }
  // The rate is divided by 100 and the format adds the two zeros back, which holds as each rate in
  // the table is a multiple of 100. The defaults give "RS232 open: COM1,9600,8,NONE,1".
  AddLine(FormatText("RS232 open: COM%d,%d00,%d,%s,%s",
                     {portIndex + 1, baud_->currentText().toInt() / 100, eight ? 8 : 7,
                      parity_->currentText().toStdString(), stopBits_->currentText().toStdString()}));
  return true;
}

void HandlerDialog::ShowLineState(bool open) {
  activate_->setChecked(open);
  activate_->setText(QString::fromLatin1(open ? kActiveCaption : kInactiveCaption));
  // The settings are read only when the line is opened, so they are locked while it is open and
  // always show what is in use.
  for (QComboBox* box : {port_, baud_, dataBits_, parity_, stopBits_}) box->setEnabled(!open);
}

void HandlerDialog::SetActive(bool active) {
  if (active) {
    // If opening fails, this also releases the button that the click has just pressed down.
    ShowLineState(OpenLine());
    return;
  }
  if (session_.Port().IsOpen()) session_.CloseLine();
  AddLine("RS232 closing ... ...");
  ShowLineState(false);
}

void HandlerDialog::ManualSelect() {
  IniSelectDialog chooser(start_, this, messages_);
  // Leaving the chooser without a choice returns to this dialog, which goes on waiting for the
  // handler.
  if (chooser.exec() != QDialog::Accepted || !chooser.Choice()) return;
  choice_ = chooser.Choice();
  accept();
}

void HandlerDialog::CheckSettingFile(const NamedSettingFile& file) {
  SettingFileCheck check = CheckNamedSettingFile(file, context_.config.logFolder, session_.Port());
  for (const std::string& line : check.listLines) AddLine(line);
  // A refused file only leaves its lines in the list, and the dialog waits for the next name. The
  // test of file.file guards the dereference below.
  if (!check.accepted || !file.file) return;
  choice_ = SettingChoice{check.PN, check.Note, *file.file, {}};
  accept();
}

std::optional<SettingChoice> RunHandlerDialog(QWidget* parent, const SelectionStart& start, HandlerSession& session) {
  HandlerDialog dialog(start, session, parent);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // Returned by value, so the choice outlives the local dialog.
  return dialog.Choice();
}

}  // namespace zql::mptool
