/*
 * Builds a modal chooser around a table of setting records and returns the one the user accepts.
 * The constructor reads the context and key, lays out the widgets, then calls Fill(), which keeps
 * the records in rows_ and mirrors them in the table. accept() hands the same rows_ and key_ to
 * AcceptRecord, so a table row number must stay a valid index into rows_.
 */
#include "mptool/ui/selection/zql_select_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "mptool/ui/selection/control_ids.h"
#include "mptool/ui/selection/selection_common.h"

namespace zql::mptool {

ZqlSelectDialog::ZqlSelectDialog(const SelectionStart& start, QWidget* parent, SelectionMessages* messages)
    : QDialog(parent),
      start_(start),
      context_(ReadSelectionContext(start)),
      key_(start.recordKey.value_or(GetRecordKey())) {
  if (!messages) {
    ownMessages_ = std::make_unique<QtSelectionMessages>(this);
    messages = ownMessages_.get();
  }
  // Not owned when the caller supplied it, so that object must outlive the dialog's use of it.
  messages_ = messages;
  setObjectName(ControlName(zql_select_ids::kDialog));
  setWindowTitle(QString::fromLatin1(kZqlSelectTitle));

  auto* layout = new QVBoxLayout(this);
  path_ = new QLabel(ToQString(context_.config.Path), this);
  path_->setObjectName(ControlName(zql_select_ids::kPathLabel));
  layout->addWidget(path_);
  list_ = new QTableWidget(this);
  list_->setObjectName(ControlName(zql_select_ids::kList));
  std::array<ListColumnSpec, kRecordColumns> columns;
  for (size_t c = 0; c < kRecordColumns; ++c) {
    columns[c] = {QString::fromLatin1(kRecordListColumns[c].header), kRecordListColumns[c].width,
                  kRecordListColumns[c].align};
  }
  SetUpList(list_, columns.data(), columns.size());
  layout->addWidget(list_);

  auto* bottom = new QHBoxLayout;
  grid_ = new QCheckBox(QStringLiteral("Grid"), this);
  grid_->setObjectName(ControlName(zql_select_ids::kGrid));
  bottom->addWidget(grid_);
  bottom->addStretch();
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(ControlName(kIdOk));
  ok->setDefault(true);
  bottom->addWidget(ok);
  layout->addLayout(bottom);

  connect(ok, &QPushButton::clicked, this, &ZqlSelectDialog::accept);
  connect(grid_, &QCheckBox::toggled, this, [this](bool on) { SetGrid(list_, on); });
  grid_->setChecked(false);
  // A new check box is already off, so setChecked(false) emits no toggled signal; this call
  // applies the initial grid state.
  SetGrid(list_, false);
  Fill();
  resize(900, 400);
}

ZqlSelectDialog::~ZqlSelectDialog() = default;

void ZqlSelectDialog::Fill() {
  rows_ = FillRecordList(start_.programFolder, key_);
  list_->setRowCount(static_cast<int>(rows_.size()));
  for (size_t r = 0; r < rows_.size(); ++r) {
    for (size_t c = 0; c < kRecordColumns; ++c) {
      auto background = RecordCellBackground(start_.settingMode, r, c);
      // Black text is forced only on cells with their own background; other cells pass no text
      // colour.
      SetListCell(list_, static_cast<int>(r), static_cast<int>(c), rows_[r].cells[c], background,
                  background ? std::optional<uint32_t>(0x000000) : std::nullopt);
    }
  }
  // The width depends on the loaded rows, so it is set after FillRecordList.
  list_->setColumnWidth(1, RecordPnColumnWidth(rows_));
}

void ZqlSelectDialog::accept() {
  auto chosen = AcceptRecord(rows_, SelectedOrFocusedRow(list_), context_.place, key_, *messages_);
  if (!chosen) return;
  // Stored before QDialog::accept() ends exec(), because RunZqlSelectDialog reads Choice() right
  // afterwards.
  choice_ = std::move(chosen);
  QDialog::accept();
}

std::optional<SettingChoice> RunZqlSelectDialog(QWidget* parent, const SelectionStart& start) {
  ZqlSelectDialog dialog(start, parent);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // Returned by value as a copy, since the dialog is destroyed on return.
  return dialog.Choice();
}

}  // namespace zql::mptool
