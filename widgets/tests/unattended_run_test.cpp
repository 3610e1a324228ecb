// An unattended run must never end with status 0 when its results or picture were not written,
// nor when no run started: a campaign would read that as a clean run.
#include "widgets/unattended_run.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QTimer>
#include <filesystem>
#include <optional>

#include "platform/tests/test_files.h"
#include "widgets/message_box.h"

namespace zql::widgets {
namespace {

namespace fs = std::filesystem;

// Runs the dialog until it closes, or fails the test after a few seconds.
void RunUntilClosed(QDialog& window) {
  QTimer::singleShot(5000, &window, [&window] {
    ADD_FAILURE() << "the window was not closed";
    window.reject();
  });
  window.exec();
}

TEST(UnattendedRunTest, TheVariablesSetTheBoxPolicy) {
  const BoxPolicy before = CurrentBoxPolicy();
  qputenv(kRunResultsVariable, "results.txt");
  qunsetenv(kScreenshotVariable);
  UnattendedRunFiles files = StartProgramWindow("Prog");
  EXPECT_TRUE(files.Wanted());
  EXPECT_EQ(files.results, "results.txt");
  EXPECT_TRUE(CurrentBoxPolicy().unattended);
  EXPECT_EQ(CurrentBoxPolicy().programName, "Prog");
  qunsetenv(kRunResultsVariable);
  files = StartProgramWindow("Prog");
  EXPECT_FALSE(files.Wanted());
  EXPECT_FALSE(CurrentBoxPolicy().unattended);
  SetBoxPolicy(before);
}

TEST(UnattendedRunTest, TheEndWritesBothFilesAndStatusSaysWhetherItCould) {
  testfiles::TempFolder temp;
  const QString good = QString::fromStdString((temp.path() / "shot.png").string());
  const QString unwritable = QString::fromStdString((temp.path() / "no-such-folder" / "shot.png").string());
  struct Case {
    const char* name;
    QString screenshot;
    bool resultsWritten;
    int status;
  } cases[] = {
      {"both written", good, true, 0},
      {"results not written", good, false, 1},
      {"picture not saved", unwritable, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(temp.path() / "shot.png");
    QDialog window;
    window.resize(40, 30);
    int status = 0;
    std::optional<fs::path> asked;
    const UnattendedRunFiles files{c.screenshot, QString::fromStdString((temp.path() / "results.txt").string())};
    auto end = EndOfUnattendedRun(
        window, files,
        [&](const fs::path& file) {
          asked = file;
          return c.resultsWritten;
        },
        status);
    QTimer::singleShot(0, &window, end);
    RunUntilClosed(window);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(asked, temp.path() / "results.txt");
    EXPECT_EQ(fs::exists(temp.path() / "shot.png"), c.screenshot == good);
  }
}

TEST(UnattendedRunTest, NoRunStartedFailsAndCloses) {
  for (bool started : {true, false}) {
    SCOPED_TRACE(started);
    QDialog window;
    int status = 0;
    StartUnattendedRun(window, 0, [started] { return started; }, "Prog: no run started", status);
    // A started run closes the window at its end; here the test stands in for that end.
    if (started) QTimer::singleShot(50, &window, [&window] { window.accept(); });
    RunUntilClosed(window);
    EXPECT_EQ(status, started ? 0 : 1);
    EXPECT_EQ(window.result(), started ? QDialog::Accepted : QDialog::Rejected);
  }
}

}  // namespace
}  // namespace zql::widgets
