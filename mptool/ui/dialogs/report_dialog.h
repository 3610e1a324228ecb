// "Test Result": the texts of the last run in one read-only field (1065) with an "Exit" button.
#pragma once
#include <QDialog>
#include <span>
#include <string>

class QPlainTextEdit;

namespace zql::mptool {

inline constexpr int kReportTextId = 1065;

class ReportDialog : public QDialog {
 public:
  ReportDialog(const std::string& startTime, std::span<const std::string> portLogs, const std::string& endTime,
               QWidget* parent = nullptr);

 private:
  QPlainTextEdit* text_;
};

// The main window's Report button and Ctrl+R: shows the report modally.
void ShowReportDialog(QWidget* parent, const std::string& startTime, std::span<const std::string> portLogs,
                      const std::string& endTime);

}  // namespace zql::mptool
