/*
 * Turns two environment variables into an unattended run. StartProgramWindow reads them and sets
 * the box policy, StartUnattendedRun launches the work from a timer, and the callable from
 * EndOfUnattendedRun stores the files and closes the window. Failures set the caller's `status` to
 * 1 and nothing here resets it, so it must start at 0.
 */
#include "widgets/unattended_run.h"

#include <QApplication>
#include <QDialog>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <utility>

#include "widgets/message_box.h"

namespace zql::widgets {

UnattendedRunFiles StartProgramWindow(const char* programName) {
  QApplication::setApplicationName(QString::fromLatin1(programName));
  UnattendedRunFiles files;
  files.screenshot = qEnvironmentVariable(kScreenshotVariable);
  files.results = qEnvironmentVariable(kRunResultsVariable);
  BoxPolicy boxes;
  boxes.unattended = files.Wanted();
  boxes.programName = programName;
  SetBoxPolicy(boxes);
  return files;
}

std::function<void()> EndOfUnattendedRun(QDialog& window, const UnattendedRunFiles& files,
                                         std::function<bool(const std::filesystem::path&)> writeResults, int& status) {
  // `files` is copied, but `window` and `status` are held by reference and must outlive the
  // returned callable.
  return [&window, &status, files, writeResults = std::move(writeResults)] {
    if (!files.results.isEmpty() && !writeResults(files.results.toStdString())) status = 1;
    if (!files.screenshot.isEmpty() && !window.grab().save(files.screenshot)) status = 1;
    // The zero timer lets this callable return before the dialog closes; destroying the window
    // first cancels it.
    QTimer::singleShot(0, &window, [&window] { window.reject(); });
  };
}

void StartUnattendedRun(QDialog& window, int delayMs, std::function<bool()> start, std::string noRunLine,
                        int& status) {
  QTimer::singleShot(delayMs, &window,
                     [&window, &status, start = std::move(start), noRunLine = std::move(noRunLine)] {
                       if (start()) return;
                       std::fprintf(stderr, "%s\n", noRunLine.c_str());
                       status = 1;
                       window.reject();
                     });
}

}  // namespace zql::widgets
