/*
 * Shows the texts of a run in a read-only field. The constructor has BuildReportText join them and
 * ShownText turn the line ends into plain ones, once, so a log that grows later does not change an
 * open report.
 */
#include "mptool/ui/dialogs/report_dialog.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "mptool/ui/dialogs/dialog_ids.h"
#include "mptool/models/report_text.h"

namespace zql::mptool {

ReportDialog::ReportDialog(const std::string& startTime, std::span<const std::string> portLogs,
                           const std::string& endTime, QWidget* parent)
    : QDialog(parent), text_(new QPlainTextEdit(this)) {
  setObjectName(QStringLiteral("dialog104"));
  setWindowTitle(QStringLiteral("Test Result"));
  text_->setObjectName(ControlName(kReportTextId));
  text_->setReadOnly(true);
  // Without wrapping, each log line stays on one row, and long ones are reached with the
  // horizontal bar.
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  text_->setPlainText(ShownText(BuildReportText(startTime, portLogs, endTime)));

  auto* exit = new QPushButton(QStringLiteral("Exit"), this);
  exit->setObjectName(ControlName(kIdExit));
  connect(exit, &QPushButton::clicked, this, &QDialog::reject);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(exit);
  // The dialog is the parent of its layout and widgets and deletes them with itself.
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text_);
  layout->addLayout(buttons);
  resize(560, 420);
}

void ShowReportDialog(QWidget* parent, const std::string& startTime, std::span<const std::string> portLogs,
                      const std::string& endTime) {
  ReportDialog dialog(startTime, portLogs, endTime, parent);
  dialog.exec();
}

}  // namespace zql::mptool
