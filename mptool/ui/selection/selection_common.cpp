/*
 * Puts the prompt interfaces of the models onto Qt message boxes and password dialogs, and fills
 * and reads the candidate tables. A table goes through SetUpList first, because the header items
 * made there hold the alignment that SetListCell copies into each cell. FillList then replaces the
 * rows, ShowColumnWidths hides or sizes the columns, and SelectedOrFocusedRow turns the user's
 * pick back into a row index.
 */
#include "mptool/ui/selection/selection_common.h"

#include <QHeaderView>
#include <QTableWidget>

#include "widgets/colour_value.h"
#include "mptool/ui/message_box.h"
#include "mptool/ui/selection/password_dialogs.h"

namespace zql::mptool {

namespace {

BoxIcon IconOf(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Error:
      return BoxIcon::Error;
    case MessageIcon::Question:
      return BoxIcon::Question;
    case MessageIcon::Information:
      // Leaves the switch for the return below, which also serves a value outside the enum.
      break;
  }
  return BoxIcon::Information;
}

void Box(QWidget* parent, const std::string& text, const std::string& title, MessageIcon icon) {
  ShowMessageBox({parent, title, text, IconOf(icon), BoxButtons::Ok, BoxAnswer::Ok});
}

Qt::Alignment Alignment(ColumnAlign align) {
  switch (align) {
    case ColumnAlign::Centre:
      return Qt::AlignCenter;
    case ColumnAlign::Right:
      // A horizontal flag alone would drop the vertical centring, so it is added here; AlignCenter
      // already contains both.
      return Qt::AlignRight | Qt::AlignVCenter;
    case ColumnAlign::Left:
      break;
  }
  return Qt::AlignLeft | Qt::AlignVCenter;
}

}  // namespace

void QtSelectionMessages::ShowMessage(const std::string& text, const std::string& title, MessageIcon icon) {
  Box(parent_, text, title, icon);
}

// Any answer other than Yes counts as no. Without a parent there is no window title to borrow, and
// the title stays empty.
bool QtSelectionMessages::AskYesNo(const std::string& text, MessageIcon icon) {
  const std::string title = parent_ ? parent_->windowTitle().toStdString() : std::string();
  return ShowMessageBox({parent_, title, text, IconOf(icon), BoxButtons::YesNo, BoxAnswer::Yes}) == BoxAnswer::Yes;
}

std::optional<std::string> QtSelectionMessages::AskPassword() { return AskSupervisorPassword(parent_); }

void QtConfigPrompts::ShowMessage(const std::string& text, MessageIcon icon) {
  Box(parent_, text, parent_ ? parent_->windowTitle().toStdString() : std::string(), icon);
}

std::optional<std::string> QtConfigPrompts::AskPassword() { return AskSupervisorPassword(parent_); }

// The prefix picks the free function; the plain name would find this member, which takes no
// argument.
std::optional<PasswordChange> QtConfigPrompts::AskPasswordChange() { return mptool::AskPasswordChange(parent_); }

// `columns` must point to at least `count` entries. The table takes ownership of the header items.
void SetUpList(QTableWidget* list, const ListColumnSpec* columns, size_t count) {
  list->setColumnCount(static_cast<int>(count));
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->verticalHeader()->hide();
  for (size_t c = 0; c < count; ++c) {
    auto* header = new QTableWidgetItem(columns[c].header);
    header->setTextAlignment(Alignment(columns[c].align));
    list->setHorizontalHeaderItem(static_cast<int>(c), header);
    list->setColumnWidth(static_cast<int>(c), columns[c].width);
  }
}

void SetListCell(QTableWidget* list, int row, int column, const std::string& text,
                 std::optional<uint32_t> background, std::optional<uint32_t> foreground) {
  auto* item = new QTableWidgetItem(ToQString(text));
  // A column without a header item leaves the cell at its default alignment.
  if (auto* header = list->horizontalHeaderItem(column)) {
    item->setTextAlignment(Qt::Alignment::fromInt(header->textAlignment()));
  }
  if (background) item->setBackground(widgets::ToQColor(*background));
  if (foreground) item->setForeground(widgets::ToQColor(*foreground));
  // The table takes ownership of the new item and deletes the one it replaces.
  list->setItem(row, column, item);
}

void FillList(QTableWidget* list, size_t rows, size_t columns,
              const std::function<const std::string&(size_t, size_t)>& cell,
              const std::function<uint32_t(size_t)>& background) {
  // clearContents() keeps the header items, whereas clear() would delete them and with them the
  // alignments.
  list->clearContents();
  list->setRowCount(static_cast<int>(rows));
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < columns; ++c) {
      // `background` is called once per cell, so 3 rows of 2 columns ask it 6 times; it should
      // give the same answer for the same row.
      SetListCell(list, static_cast<int>(r), static_cast<int>(c), cell(r, c), background(r), 0x000000);
    }
  }
}

void ShowColumnWidths(QTableWidget* list, size_t columns, const std::function<int(size_t)>& width) {
  for (size_t c = 0; c < columns; ++c) {
    // Widths of 120, 0 and -1 give a column shown at 120, a hidden one, and one shown at the width
    // it already had.
    int w = width(c);
    list->setColumnHidden(static_cast<int>(c), w == 0);
    if (w > 0) list->setColumnWidth(static_cast<int>(c), w);
  }
}

std::optional<size_t> SelectedOrFocusedRow(const QTableWidget* list) {
  const QModelIndexList rows = list->selectionModel() ? list->selectionModel()->selectedRows() : QModelIndexList();
  // The current cell can remain after its selection is gone, so it serves as the fallback;
  // currentRow() is -1 when there is none.
  int row = rows.isEmpty() ? list->currentRow() : rows.front().row();
  // In a list of 3 rows, 0 to 2 pass while -1 and 3 give nullopt.
  if (row < 0 || row >= list->rowCount()) return std::nullopt;
  return static_cast<size_t>(row);
}

void SetGrid(QTableWidget* list, bool on) { list->setShowGrid(on); }

}  // namespace zql::mptool
