// What the setting choosers and the configuration dialog share on the window side: message
// boxes and password prompts on Qt, and the set-up of their candidate lists.
#pragma once
#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mptool/config_dialog_model.h"
#include "mptool/setting_record.h"

class QTableWidget;

namespace zql::mptool {

inline QString ToQString(std::string_view text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

// Message boxes and the password dialogs, parented to a dialog.
class QtSelectionMessages : public SelectionMessages {
 public:
  explicit QtSelectionMessages(QWidget* parent) : parent_(parent) {}
  void ShowMessage(const std::string& text, const std::string& title, MessageIcon icon) override;
  bool AskYesNo(const std::string& text, MessageIcon icon) override;
  std::optional<std::string> AskPassword() override;

 private:
  QWidget* parent_;
};

class QtConfigPrompts : public ConfigDialogPrompts {
 public:
  explicit QtConfigPrompts(QWidget* parent) : parent_(parent) {}
  void ShowMessage(const std::string& text, MessageIcon icon) override;
  std::optional<std::string> AskPassword() override;
  std::optional<PasswordChange> AskPasswordChange() override;

 private:
  QWidget* parent_;
};

// A candidate list: full-row single selection, no editing, no row header, columns with their
// headers and alignments.
struct ListColumnSpec {
  QString header;
  int width = 0;
  ColumnAlign align = ColumnAlign::Left;
};
template <size_t N>
using ListColumnSpecs = std::array<ListColumnSpec, N>;

void SetUpList(QTableWidget* list, const ListColumnSpec* columns, size_t count);
// One row of texts; backgrounds (0x00BBGGRR) per cell, nullopt for the list's own.
void SetListCell(QTableWidget* list, int row, int column, const std::string& text,
                 std::optional<uint32_t> background, std::optional<uint32_t> foreground = std::nullopt);
// The list holds `rows` rows of `columns` cells from `cell`, each row on `background(row)`, the text
// black; what it held before is cleared.
void FillList(QTableWidget* list, size_t rows, size_t columns,
              const std::function<const std::string&(size_t row, size_t column)>& cell,
              const std::function<uint32_t(size_t row)>& background);
template <typename Row>
void FillList(QTableWidget* list, const std::vector<Row>& rows, uint32_t (*background)(size_t)) {
  FillList(
      list, rows.size(), std::tuple_size_v<decltype(Row::cells)>,
      [&rows](size_t r, size_t c) -> const std::string& { return rows[r].cells[c]; }, background);
}
// Hides the columns whose `width` is 0 and shows the others at theirs.
void ShowColumnWidths(QTableWidget* list, size_t columns, const std::function<int(size_t column)>& width);
// The first selected row, else the focused (current) one.
std::optional<size_t> SelectedOrFocusedRow(const QTableWidget* list);
// "Grid" check box: grid lines on or off.
void SetGrid(QTableWidget* list, bool on);

}  // namespace zql::mptool
