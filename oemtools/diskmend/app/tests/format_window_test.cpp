// Dialog 102 offscreen on an emulated firmware-5 disk: its controls by id, the bootable check box
// by OS class, a whole Start with the format on the worker, the damaged question answered from the
// worker's thread, and a removal while the format runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTextEdit>
#include <QElapsedTimer>
#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>

#include "flashsim/station_volumes.h"
#include "oemtools/diskmend/app/format_window.h"
#include "oemtools/diskmend/tests/mend_station.h"
#include "platform/build_values.h"
#include "platform/tests/test_files.h"
#include "platform/volume_files.h"
#include "widgets/message_box.h"

namespace zql::diskmend {
namespace {

namespace fs = std::filesystem;

class diskmend_Window : public testing::MendStation {
 protected:
  void Open(const std::string& disk, int osClass = 6) {
    StartMend(disk);
    device.reset();
    platform::SetVolumeFileSystem(std::make_shared<flashsim::StationVolumeFiles>(station));
    widgets::BoxPolicy boxes;
    boxes.unattended = true;
    boxes.timeoutMs = 0;
    widgets::SetBoxPolicy(boxes);
    LoadBuildConfiguration(platform::GetBuildValues(), build);
    program = folder_.path() / "program";
    fs::create_directories(program);
    DialogEnvironment env;
    env.programFolder = program;
    env.currentFolder = program;
    env.osClass = osClass;
    env.copyWaitMs = 0;
    window = std::make_unique<FormatWindow>(env, build);
    ASSERT_TRUE(window->Init());
  }
  void TearDown() override {
    window.reset();
    platform::SetVolumeFileSystem(nullptr);
    widgets::SetBoxPolicy({});
    MendStation::TearDown();
  }
  template <typename T>
  T* Control(int id) {
    return window->findChild<T*>(QStringLiteral("id%1").arg(id));
  }
  // Start through the button; the window's events run until the format and its end are through.
  void RunStart(bool* ended) {
    window->SetRunEndedHook([ended] { *ended = true; });
    Control<QPushButton>(1)->click();
    WaitFor(ended);
  }
  // The worker's end reaches the window as a queued call: the window's events run until then.
  static void WaitFor(const bool* ended) {
    QElapsedTimer waited;
    waited.start();
    while (!*ended && waited.elapsed() < 120000) {
      QApplication::processEvents(QEventLoop::AllEvents);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  BuildConfiguration build;
  fs::path program;
  std::unique_ptr<FormatWindow> window;
};

TEST_F(diskmend_Window, TheBootableBoxByOsClass) {
  struct Case {
    int osClass;
    bool xpBoot;
    bool checked;  // after one click
  } const cases[] = {{3, false, true}, {4, false, true}, {5, false, false}, {6, false, false}, {6, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.osClass * 10 + c.xpBoot);
    Open("capacity = 32768\n", c.osClass);
    if (c.xpBoot) {
      fs::create_directories(program / "xp_boot");
      testfiles::WriteFile(program / "xp_boot" / "NTLDR", std::string(101 * 512, 'n'));
    }
    for (int id : {1000, 1002, 1003, 1017, 1018, 1005, 1007, 1, 2}) EXPECT_NE(window->findChild<QWidget*>(QStringLiteral("id%1").arg(id)), nullptr) << id;
    Control<QCheckBox>(1018)->click();
    EXPECT_EQ(Control<QCheckBox>(1018)->isChecked(), c.checked);
    EXPECT_EQ(window->Model().Options().bootable, c.checked);
    window.reset();
    platform::SetVolumeFileSystem(nullptr);
    EndMend();
  }
}

TEST_F(diskmend_Window, AStartRunsTheFormatOnTheWorkerAndEnds) {
  Open("capacity = 32768\n");
  EXPECT_NE(Control<QTextEdit>(1000)->toPlainText().indexOf(QStringLiteral("16.0 MB")), -1)
      << Control<QTextEdit>(1000)->toPlainText().toStdString();
  bool ended = false;
  RunStart(&ended);
  ASSERT_TRUE(ended);
  EXPECT_EQ(window->Model().LastResult(), 0);
  EXPECT_EQ(Control<QPushButton>(2)->text(), QStringLiteral("Exit"));
  EXPECT_TRUE(Control<QPushButton>(1)->isEnabled());
  EXPECT_EQ(Control<QProgressBar>(1005)->value(), 0);
  EXPECT_TRUE(Control<QLabel>(1007)->text().isEmpty());
  EXPECT_NE(Control<QTextEdit>(1000)->toPlainText().indexOf(QStringLiteral("Quorra Sabrecase")), -1);
}

// The damaged question comes from the format's thread; nobody at the station answers Ignore, so
// the format goes on past both blocks whose marks do not stick.
TEST_F(diskmend_Window, TheDamagedQuestionFromTheWorker) {
  Open("capacity = 32768\nerase_fail = 0:3, 0:4\nbad_mark = slips\n");
  Control<QRadioButton>(1003)->click();
  bool ended = false;
  RunStart(&ended);
  ASSERT_TRUE(ended);
  EXPECT_EQ(window->Model().LastResult(), 0);
  const std::string& log = window->Model().Log().Text();
  EXPECT_NE(log.find("Mark bad fail at 3\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Total unable_to_mark_bad blocks = 2\n"), std::string::npos) << log;
}

TEST_F(diskmend_Window, ARemovalWhileTheFormatRuns) {
  Open("capacity = 32768\n");
  Control<QRadioButton>(1003)->click();  // a full format: still running when the removal comes
  bool ended = false;
  window->SetRunEndedHook([&ended] { ended = true; });
  Control<QPushButton>(1)->click();
  ASSERT_TRUE(window->Model().Running());
  window->OnVolumeRemoval(0x03FFFFFF);
  EXPECT_TRUE(window->Model().Running()) << "the format is only asked to stop";
  WaitFor(&ended);
  ASSERT_TRUE(ended);
  EXPECT_EQ(window->Model().LastResult(), format_result::kStopped);
  EXPECT_EQ(window->Model().Device(), nullptr) << "the device went after the format returned";
  EXPECT_EQ(window->result(), QDialog::Rejected);
}

}  // namespace
}  // namespace zql::diskmend
