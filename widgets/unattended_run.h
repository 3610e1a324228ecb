// The unattended run of a production program's window (documentation pictures, fault campaigns):
// ZQL_SCREENSHOT=<file> starts one run by itself and, once it has ended, saves a picture of the
// window to the file and closes it; ZQL_RUN_RESULTS=<file> does the same and has the program write
// its results file. Nobody answers a box in such a run.
#pragma once
#include <QString>
#include <filesystem>
#include <functional>
#include <string>

class QDialog;

namespace zql::widgets {

inline constexpr const char* kScreenshotVariable = "ZQL_SCREENSHOT";
inline constexpr const char* kRunResultsVariable = "ZQL_RUN_RESULTS";

struct UnattendedRunFiles {
  QString screenshot;
  QString results;
  bool Wanted() const { return !screenshot.isEmpty() || !results.isEmpty(); }
};

// Names the application, reads the two variables and sets the box policy from them: the boxes
// answer themselves when a run is wanted. Call once, right after the QApplication stands.
UnattendedRunFiles StartProgramWindow(const char* programName);

// Once `window`'s run has ended: writes the results file (`writeResults` false when it could not),
// saves the picture, then closes the window from the event loop. `status` becomes 1 when a file
// could not be written.
std::function<void()> EndOfUnattendedRun(QDialog& window, const UnattendedRunFiles& files,
                                         std::function<bool(const std::filesystem::path&)> writeResults, int& status);

// `delayMs` after the event loop starts, `start` starts the run and says whether one runs; when
// none does, `noRunLine` goes to standard error, `status` becomes 1 and the window closes.
void StartUnattendedRun(QDialog& window, int delayMs, std::function<bool()> start, std::string noRunLine,
                        int& status);

}  // namespace zql::widgets
