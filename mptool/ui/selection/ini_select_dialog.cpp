/*
 * Shows the rows of an IniSelection in a table and turns typing, list moves and timer ticks into a
 * chosen setting file. The model decides which row counts as selected; the dialog passes it the
 * input and then repaints the rows from its answer. When a tick reports that the selection may be
 * taken, accept is queued, and it asks the model for the final choice. A refusal keeps the dialog
 * open and starts the timer again.
 */
#include "mptool/ui/selection/ini_select_dialog.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "widgets/colour_value.h"
#include "mptool/ui/selection/control_ids.h"
#include "mptool/ui/selection/selection_common.h"

namespace zql::mptool {

namespace {

// The picture that switches supervisor mode on a click.
class ClickablePicture : public QLabel {
 public:
  ClickablePicture(QWidget* parent, std::function<void()> clicked) : QLabel(parent), clicked_(std::move(clicked)) {}

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    // The callback is called without a test, so it must not be empty.
    if (event->button() == Qt::LeftButton) clicked_();
    QLabel::mousePressEvent(event);
  }

 private:
  std::function<void()> clicked_;
};

// Queries the keyboard's state at this moment instead of that of the last event received, which
// matters for Tick, where no key event need have come.
bool KeyboardShiftDown() { return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier); }

}  // namespace

IniSelectDialog::IniSelectDialog(const SelectionStart& start, QWidget* parent, SelectionMessages* messages,
                                 std::function<bool()> shiftDown)
    : QDialog(parent), shiftDown_(std::move(shiftDown)) {
  // A messages object passed in is not owned and must outlive the dialog; the dialog keeps only
  // the one it makes itself.
  if (!messages) {
    ownMessages_ = std::make_unique<QtSelectionMessages>(this);
    messages = ownMessages_.get();
  }
  messages_ = messages;
  if (!shiftDown_) shiftDown_ = KeyboardShiftDown;
  SelectionContext context = ReadSelectionContext(start);
  selection_ = std::make_unique<IniSelection>(context.config.settingFolder, context.config.Path,
                                              context.config.logFolder, LoadSupervisorPassword(context.supervisorFile),
                                              start.enableMouseSelect);

  setObjectName(ControlName(ini_select_ids::kDialog));
  setWindowTitle(QString::fromLatin1(kIniSelectTitle));
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(QStringLiteral("PN="), this));
  pn_ = new QLineEdit(this);
  pn_->setObjectName(ControlName(ini_select_ids::kPnEdit));
  top->addWidget(pn_, 1);
  auto* picture = new ClickablePicture(this, [this] { ToggleSupervisorMode(); });
  picture->setObjectName(ControlName(ini_select_ids::kPicture));
  picture->setFixedSize(24, 24);
  top->addWidget(picture);
  layout->addLayout(top);
  auto* path = new QLabel(ToQString(selection_->PathLabel()), this);
  path->setObjectName(ControlName(ini_select_ids::kPathLabel));
  layout->addWidget(path);
  list_ = new QTableWidget(this);
  list_->setObjectName(ControlName(ini_select_ids::kList));
  std::array<ListColumnSpec, kIniColumns> columns;
  for (size_t c = 0; c < kIniColumns; ++c) {
    // Width 0 is a placeholder; ShowColumns sets the model's widths once the rows are in.
    columns[c] = {ToQString(selection_->Columns()[c].header), 0, selection_->Columns()[c].align};
  }
  SetUpList(list_, columns.data(), columns.size());
  SetGrid(list_, true);
  layout->addWidget(list_);
  auto* bottom = new QHBoxLayout;
  count_ = new QLabel(this);
  count_->setObjectName(ControlName(ini_select_ids::kCount));
  mouseEnable_ = new QLabel(QStringLiteral("Mouse Enable"), this);
  mouseEnable_->setObjectName(ControlName(ini_select_ids::kMouseEnable));
  mouseEnable_->hide();
  bottom->addWidget(count_);
  bottom->addStretch();
  bottom->addWidget(mouseEnable_);
  layout->addLayout(bottom);

  connect(pn_, &QLineEdit::textChanged, this, [this](const QString& text) { PnChanged(text); });
  connect(list_, &QTableWidget::currentCellChanged, this, [this](int row, int, int, int) {
    // Changes of the current cell while ShowRows fills the table are not the operator's and must
    // not reach the model.
    if (filling_) return;
    // Qt reports row -1 when there is no current cell; it becomes nullopt, as the cast would turn
    // it into a huge index. The model may decline the row, so the repaint that follows shows its
    // selection, not necessarily the cell clicked.
    selection_->ListRowChanged(row < 0 ? std::nullopt : std::optional<size_t>(row), shiftDown_());
    ShowSelection();
  });
  timer_ = new QTimer(this);
  timer_->setInterval(kIniAcceptTickMs);
  connect(timer_, &QTimer::timeout, this, [this] { Tick(); });

  selection_->Fill();
  ShowRows();
  timer_->start();
  resize(900, 400);
}

IniSelectDialog::~IniSelectDialog() { timer_->stop(); }

bool IniSelectDialog::TimerRunning() const { return timer_->isActive(); }

void IniSelectDialog::ShowRows() {
  filling_ = true;
  FillList(list_, selection_->Rows(), &IniSelection::RowBackground);
  count_->setText(ToQString(selection_->CountText()));
  filling_ = false;
  ShowColumns();
  ShowSelection();
}

void IniSelectDialog::ShowColumns() {
  ShowColumnWidths(list_, kIniColumns, [this](size_t c) { return selection_->ColumnWidth(c); });
}

// The selected row is drawn white on dark blue, the others in their row colours.
void IniSelectDialog::ShowSelection() {
  auto selected = selection_->Selected();
  for (int r = 0; r < list_->rowCount(); ++r) {
    bool on = selected && *selected == static_cast<size_t>(r);
    // Each row's own colour is worked out again from its index, so a row that loses the selection
    // gets its colour back without anything being remembered.
    QColor back = widgets::ToQColor(on ? kIniSelectedBackground : IniSelection::RowBackground(static_cast<size_t>(r)));
    QColor text = widgets::ToQColor(on ? kIniSelectedText : 0x000000);
    for (int c = 0; c < list_->columnCount(); ++c) {
      // The table returns null for a cell that was never given an item.
      if (QTableWidgetItem* item = list_->item(r, c)) {
        item->setBackground(back);
        item->setForeground(text);
      }
    }
  }
}

void IniSelectDialog::PnChanged(const QString& text) {
  auto shown = selection_->PnTyped(text.toStdString());
  // Only scrolls: the current cell stays where it is, so the list's change handler does not run
  // and the model's selection stands.
  if (shown) list_->scrollToItem(list_->item(static_cast<int>(*shown), 0));
  ShowSelection();
}

void IniSelectDialog::Tick() {
  // Shift is polled here, so the hint appears or goes up to one tick late.
  mouseEnable_->setVisible(shiftDown_());
  if (!selection_->Tick()) return;
  // Stopped before accept is queued, so no further tick can queue a second one; accept starts the
  // timer again if the choice is refused.
  timer_->stop();
  // OK runs from the dialog's own message loop, after this tick.
  QMetaObject::invokeMethod(this, [this] { accept(); }, Qt::QueuedConnection);
}

void IniSelectDialog::accept() {
  auto chosen = selection_->Accept(SelectedOrFocusedRow(list_), *messages_);
  if (!chosen) {
    ShowSelection();
    // Tick has stopped the timer when it led here; without a restart, later selections would be
    // taken only by Enter.
    timer_->start();
    return;
  }
  // Enter arrives with the timer still running. The choice is then stored before QDialog::accept
  // ends exec, so the caller finds it ready.
  timer_->stop();
  choice_ = std::move(chosen);
  QDialog::accept();
}

void IniSelectDialog::keyPressEvent(QKeyEvent* event) {
  // No OK button: Enter runs OK wherever the focus is.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    accept();
    return;
  }
  // Other keys keep the usual dialog behaviour, such as Escape rejecting it.
  QDialog::keyPressEvent(event);
}

void IniSelectDialog::ToggleSupervisorMode() {
  selection_->ToggleSupervisorMode(*messages_);
  // The widths are read from the model again after the toggle; rows and selection are not
  // refilled.
  ShowColumns();
}

std::optional<SettingChoice> RunIniSelectDialog(QWidget* parent, const SelectionStart& start) {
  IniSelectDialog dialog(start, parent);
  // Any ending other than OK gives nullopt, whatever row was selected.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.Choice();
}

}  // namespace zql::mptool
