// The handler link dialog on the in-memory serial pair: what it shows, what it answers, and the
// run commands it hands on to the main window, also after it has closed.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <atomic>
#include <chrono>

#include "mptool/ui/selection/handler_dialog.h"
#include "mptool/ui/selection/tests/dialog_test_support.h"
#include "platform/clock.h"
#include "platform/serial_pair.h"

namespace zql::mptool {
namespace {

using namespace testing;
using namespace handler_ids;

class RecordedRunControl : public HandlerRunControl {
 public:
  void StartRun() override { ++starts; }
  void StopRun() override { ++stops; }
  void Quit() override { ++quits; }
  int starts = 0, stops = 0, quits = 0;
};

class HandlerDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    fs::create_directories(root_ / "SETTINGS");
    fs::create_directories(root_ / "logs");
    WriteText(root_ / "SETTINGS" / "P7.INI", "[OEM]\r\nPN=PN-7\r\nNote=seven\r\n");
    config_ = root_ / kConfigFileName;
    WriteText(config_, "[INI]\r\nPath=SETTINGS\r\nLog_Path=logs\r\n[OPERATOR]\r\nLogHandler=1\r\n");
    start_.programFolder = root_;
    start_.configFile = config_;
    platform::SetClock(std::make_shared<platform::FakeClock>(platform::LocalTime{2026, 3, 9, 7, 5, 4, 0, 1}));
    serial_ = std::make_shared<platform::SerialPairService>();
    peer_ = serial_->AddLine("COM1");
    platform::SetSerial(serial_);
  }
  void TearDown() override {
    platform::SetSerial(nullptr);
    platform::SetClock(nullptr);
  }

  static std::vector<std::string> Lines(const QListWidget* list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->text().toStdString());
    return out;
  }
  // Lines are "<%Y-%m-%d %H:%M> <text>"; the minutes move on with the fake clock as the link
  // thread polls, so only the text is compared.
  static constexpr size_t kStampSize = 17;
  static bool HasLine(const QListWidget* list, const std::string& text) {
    for (const auto& line : Lines(list)) {
      if (line.size() > kStampSize && line.compare(kStampSize, std::string::npos, text) == 0) return true;
    }
    return false;
  }
  // What the far end has received so far, gathered while the window thread runs.
  bool Received(const std::string& text) {
    return PumpUntil([&] {
      got_ += peer_->TakeReceived();
      return got_.find(text) != std::string::npos;
    });
  }

  testfiles::TempFolder temp_;
  fs::path root_;
  fs::path config_;
  SelectionStart start_;
  std::shared_ptr<platform::SerialPairService> serial_;
  std::shared_ptr<platform::SerialPeer> peer_;
  HandlerConnection handler_;
  std::string got_;
};

TEST_F(HandlerDialogTest, OpensTheLineShowsTheTrafficAndHandsOnStartAndStop) {
  HandlerSession session(handler_);
  auto control = std::make_shared<RecordedRunControl>();
  session.SetRunControl(control);
  HandlerDialog dialog(start_, session);
  auto* list = Control<QListWidget>(&dialog, kList);
  EXPECT_EQ(dialog.windowTitle(), kHandlerDialogTitle);
  EXPECT_TRUE(HasLine(list, "RS232 open: COM1,9600,8,NONE,1"));
  const std::string first = Lines(list).front();
  EXPECT_EQ(first.substr(0, 11), "2026-03-09 ");
  EXPECT_EQ(first.substr(13, 1) + first.substr(16, 1), ": ");
  auto* activate = Control<QPushButton>(&dialog, kActivate);
  EXPECT_TRUE(activate->isChecked());
  EXPECT_EQ(activate->text(), "Activate");
  EXPECT_FALSE(Control(&dialog, kBaud)->isEnabled());
  EXPECT_EQ(peer_->Settings().baud, 9600u);
  EXPECT_TRUE(session.LinkRunning());

  peer_->Send("@START_TEST XY10110000000000+");
  ASSERT_TRUE(Received("@START_TEST RES 0200222222222222+"));
  ASSERT_TRUE(PumpUntil([&] { return control->starts == 1; }));
  ASSERT_TRUE(PumpUntil([&] {
    return HasLine(list, "Rx:@START_TEST XY10110000000000+") && HasLine(list, "Tx:@START_TEST RES 0200222222222222+");
  }));
  EXPECT_EQ(handler_.state.SiteMask(), "1011000000000000");

  peer_->Send("@TIME_OUT+");
  ASSERT_TRUE(PumpUntil([&] { return control->stops == 1; }));
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_NE(testfiles::ReadFile(root_ / "logs" / kHandlerLogName).find("Rx: @TIME_OUT+"), std::string::npos);
}

TEST_F(HandlerDialogTest, ANamedSettingFileIsCheckedAnsweredAndEndsTheDialog) {
  HandlerSession session(handler_);
  auto control = std::make_shared<RecordedRunControl>();
  {
    HandlerDialog dialog(start_, session);
    auto* list = Control<QListWidget>(&dialog, kList);
    peer_->Send("DOWNLOADINI MISSING.INI");
    ASSERT_TRUE(Received("DOWNLOADINI Fail"));
    ASSERT_TRUE(PumpUntil([&] { return HasLine(list, "Tx:DOWNLOADINI Fail"); }));
    EXPECT_TRUE(HasLine(list, "### Checking INI file:SETTINGS\\MISSING.INI ###"));
    EXPECT_NE(dialog.result(), QDialog::Accepted);

    peer_->Send("DOWNLOADINI p7.ini");
    ASSERT_TRUE(Received("DOWNLOADINIOK"));
    ASSERT_TRUE(PumpUntil([&] { return dialog.result() == QDialog::Accepted; }));
    ASSERT_TRUE(dialog.Choice().has_value());
    EXPECT_EQ(dialog.Choice()->PN, "PN-7");
    EXPECT_EQ(dialog.Choice()->Note, "seven");
    EXPECT_EQ(dialog.Choice()->settingFile, root_ / "SETTINGS" / "P7.INI");
    EXPECT_TRUE(HasLine(list, "   PN:  PN-7"));
  }
  EXPECT_NE(testfiles::ReadFile(root_ / "logs" / kSelectIniLogName).find("PN  : PN-7"), std::string::npos);

  // The line stays open for the run: the main window now gets Start, Stop and Quit.
  EXPECT_TRUE(session.LinkRunning());
  session.SetRunControl(control);
  peer_->Send("@START_TEST XY1+");
  ASSERT_TRUE(PumpUntil([&] { return control->starts == 1; }));
  peer_->Send("CLOSE_AP");
  ASSERT_TRUE(PumpUntil([&] { return control->quits == 1; }));
  session.CloseLine();
  EXPECT_FALSE(peer_->IsOpen());
  EXPECT_FALSE(session.LinkRunning());
}

// The handler was told "@START_TEST RES": a Start that comes before the main window can take it
// (in the read that names the setting file, or while the selection waits) runs once the window
// is there, once only.
TEST_F(HandlerDialogTest, AStartBeforeTheWindowRunsWhenTheWindowComes) {
  struct Case {
    const char* what;
    std::vector<std::string> sends;  // each one read, in order
  };
  const Case cases[] = {
      {"in the read of DOWNLOADINI", {"DOWNLOADINI p7.ini@START_TEST XY1+"}},
      {"while the selection waits", {"@START_TEST XY1+", "DOWNLOADINI p7.ini"}},
      {"twice while it waits", {"@START_TEST XY1+", "@START_TEST XY1+", "DOWNLOADINI p7.ini"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    got_.clear();
    HandlerSession session(handler_);
    auto control = std::make_shared<RecordedRunControl>();
    {
      HandlerDialog dialog(start_, session);
      for (const std::string& text : c.sends) {
        peer_->Send(text);
        if (text.find("START_TEST") != std::string::npos) {
          // Only this reply is taken: the setting file's answer may have come in the same read.
          const std::string reply = "@START_TEST RES 0222222222222222+";
          ASSERT_TRUE(Received(reply));
          got_.erase(got_.find(reply), reply.size());
        }
      }
      ASSERT_TRUE(Received("DOWNLOADINIOK"));
      ASSERT_TRUE(PumpUntil([&] { return dialog.result() == QDialog::Accepted; }));
    }
    session.SetRunControl(control);
    ASSERT_TRUE(PumpUntil([&] { return control->starts == 1; }));
    // Several drains of the host's queue later it has still run once.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    PumpUntil([&] { return std::chrono::steady_clock::now() > settle; });
    EXPECT_EQ(control->starts, 1);
    session.CloseLine();
  }
}

TEST_F(HandlerDialogTest, TheBoxOpensAndClosesTheLineAndQuitCancelsTheDialog) {
  HandlerSession session(handler_);
  HandlerDialog dialog(start_, session);
  auto* list = Control<QListWidget>(&dialog, kList);
  auto* activate = Control<QPushButton>(&dialog, kActivate);
  activate->click();  // unchecked: close
  EXPECT_FALSE(peer_->IsOpen());
  EXPECT_FALSE(session.LinkRunning());
  EXPECT_TRUE(HasLine(list, "RS232 closing ... ..."));
  EXPECT_EQ(activate->text(), "In-Activate");
  EXPECT_TRUE(Control(&dialog, kPort)->isEnabled());

  Control<QComboBox>(&dialog, kPort)->setCurrentIndex(1);  // COM2 does not exist
  activate->click();
  EXPECT_TRUE(HasLine(list, "### Err:RS232 open fail ###"));
  EXPECT_FALSE(activate->isChecked());
  EXPECT_TRUE(Control(&dialog, kPort)->isEnabled());

  Control<QComboBox>(&dialog, kPort)->setCurrentIndex(0);
  Control<QComboBox>(&dialog, kBaud)->setCurrentIndex(4);
  Control<QComboBox>(&dialog, kParity)->setCurrentIndex(2);
  activate->click();
  EXPECT_TRUE(HasLine(list, "RS232 open: COM1,115200,8,EVEN,1"));
  EXPECT_EQ(peer_->Settings().parity, platform::Parity::Even);

  peer_->Send("CLOSE_AP");
  ASSERT_TRUE(PumpUntil([&] { return dialog.result() == QDialog::Rejected && !dialog.isVisible(); }));
  EXPECT_FALSE(dialog.Choice().has_value());
}

}  // namespace
}  // namespace zql::mptool
