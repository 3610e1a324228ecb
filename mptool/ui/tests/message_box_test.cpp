// Message boxes on a station nobody may be looking at: their texts reach standard error and the
// log, and in an unattended run they answer themselves after the time-out.
#include "mptool/ui/message_box.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "mptool/handler_link.h"
#include "platform/clock.h"
#include "platform/serial_pair.h"

namespace zql::mptool {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Clicks `answer` on the first modal message box, from inside its own event loop.
void AnswerWhenShown(QMessageBox::StandardButton answer) {
  auto* timer = new QTimer;
  timer->setInterval(0);
  QObject::connect(timer, &QTimer::timeout, [timer, answer] {
    auto* box = dynamic_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    timer->stop();
    timer->deleteLater();
    box->button(answer)->click();
  });
  timer->start();
}

// Processes events until `done` holds; the bound only stops a failing test.
bool PumpUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents);
  }
  return true;
}

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zql-boxes-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    root_ = pattern;
    platform::SetClock(clock_);
    platform::SetSerial(serial_);
    // The log folder need not exist yet: a box at start-up comes before start-up makes it.
    policy_.logFolder = root_ / "logs";
    policy_.timeoutMs = kShortTimeoutMs;
  }
  void TearDown() override {
    handlerLine_.Close();
    SetMessageBoxPolicy({});
    platform::SetSerial(nullptr);
    platform::SetClock(nullptr);
    fs::remove_all(root_);
  }

  static constexpr int kShortTimeoutMs = 10;
  fs::path root_;
  MessageBoxPolicy policy_;
  SerialPort handlerLine_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  std::shared_ptr<platform::SerialPairService> serial_ = std::make_shared<platform::SerialPairService>();
};

TEST_F(MessageBoxTest, WithoutADisplayEveryBoxAlsoGoesToStandardError) {
  // The tests run on the offscreen platform.
  EXPECT_TRUE(BoxesToStandardError());
  SetMessageBoxPolicy(policy_);
  AnswerWhenShown(QMessageBox::Ok);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ShowMessageBox({nullptr, "Error", "INI file [A.INI] is missing\n\n  try again ", BoxIcon::Error}),
            BoxAnswer::Ok);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(said, ": message box \"Error\": INI file [A.INI] is missing / try again\n")) << said;
  EXPECT_FALSE(Contains(said, "no answer")) << said;
  EXPECT_EQ(ReadFile(root_ / "logs" / kMessageBoxLogName),
            "\r\n2026-01-02 08:30:00 message box \"Error\": INI file [A.INI] is missing / try again");
}

// Nobody answers in the handler's mode, or while a handler line is open: the box takes its
// default answer after the time-out and says so.
TEST_F(MessageBoxTest, AnUnattendedBoxTakesItsDefaultAnswerAfterTheTimeOut) {
  struct Case {
    const char* what;
    bool handlerMode;
    bool lineOpen;
    BoxButtons buttons;
    BoxAnswer defaultAnswer;
    BoxAnswer answer;
    const char* took;
  };
  const Case cases[] = {
      {"handler mode, OK box", true, false, BoxButtons::Ok, BoxAnswer::Ok, BoxAnswer::Ok, "OK"},
      {"handler mode, question defaulting to Yes", true, false, BoxButtons::YesNo, BoxAnswer::Yes, BoxAnswer::Yes,
       "Yes"},
      {"handler mode, question defaulting to No", true, false, BoxButtons::YesNo, BoxAnswer::No, BoxAnswer::No, "No"},
      {"handler line open", false, true, BoxButtons::Ok, BoxAnswer::Ok, BoxAnswer::Ok, "OK"},
  };
  auto line = serial_->AddLine("COM1");
  for (const Case& c : cases) {
    MessageBoxPolicy policy = policy_;
    policy.handlerMode = c.handlerMode;
    policy.handlerLine = &handlerLine_;
    SetMessageBoxPolicy(policy);
    if (c.lineOpen) {
      ASSERT_TRUE(handlerLine_.Open(0, 1, true, 0, 0));
    }
    EXPECT_TRUE(UnattendedRun()) << c.what;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ShowMessageBox({nullptr, "Setting", "Convert A\nto B", BoxIcon::Question, c.buttons, c.defaultAnswer}),
              c.answer)
        << c.what;
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string note = std::string("message box \"Setting\": Convert A / to B - no answer within 0.0 s in an "
                                         "unattended run: took \"") + c.took + "\"";
    EXPECT_TRUE(Contains(said, note + "\n")) << c.what << ": " << said;
    EXPECT_TRUE(Contains(ReadFile(root_ / "logs" / kMessageBoxLogName), "2026-01-02 08:30:00 " + note)) << c.what;
    handlerLine_.Close();
  }
}

TEST_F(MessageBoxTest, AnAttendedBoxWaitsForItsAnswer) {
  SetMessageBoxPolicy(policy_);
  ASSERT_FALSE(UnattendedRun());
  AnswerWhenShown(QMessageBox::No);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ShowMessageBox({nullptr, "Setting", "Convert?", BoxIcon::Question, BoxButtons::YesNo, BoxAnswer::Yes}),
            BoxAnswer::No);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(Contains(said, "no answer")) << said;
}

// A box that does not hold up its window (a notice during a run) closes itself the same way.
TEST_F(MessageBoxTest, AnUnattendedNoticeClosesItself) {
  policy_.handlerMode = true;
  SetMessageBoxPolicy(policy_);
  QWidget window;
  window.show();
  ::testing::internal::CaptureStderr();
  OpenMessageBox({&window, "Run", "Start refused: no disk", BoxIcon::Warning});
  EXPECT_EQ(window.findChildren<QMessageBox*>().size(), 1);
  EXPECT_TRUE(PumpUntil([&] {
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return window.findChildren<QMessageBox*>().isEmpty();
  }));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(said, "message box \"Run\": Start refused: no disk\n")) << said;
  EXPECT_TRUE(Contains(said, "message box \"Run\": Start refused: no disk - no answer within 0.0 s")) << said;
}

}  // namespace
}  // namespace zql::mptool
