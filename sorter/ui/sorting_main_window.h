// The sorting tool's main window (dialog 155) over its widget-free run control: the buttons, the
// setting labels, four port lists and four status lists of four rows each, the logo button and
// the dot-matrix clock, on a grey gradient. Setup opens the configuration dialog and Port
// Alignment cleans on the installed registry and storage, unless the program's setup brings its
// own. Controls carry their ids as object names ("id1001");
// the hot keys are window shortcuts named by their atoms and act only while the window is shown.
// Workers reach the window through queued calls.
#pragma once
#include <QDialog>
#include <QPixmap>
#include <QWidget>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_events.h"
#include "sorter/app/list_models.h"
#include "sorter/app/run_control.h"
#include "widgets/posted_work.h"
#include "widgets/seven_segment_clock.h"

class QCheckBox;
class QPushButton;
class QTimer;

namespace zql::sorter {

inline constexpr int kResultEditId = 1065;  // dialog 104
inline constexpr int kResultSaveId = 3;
inline constexpr int kResultExitId = 2;

// A 0x00BBGGRR colour of the tool as Qt's.
QColor ToQColor(uint32_t bgr);

// Four rows of one list: a status list (coloured text over a bar) or a port list (state image,
// drive letter, flash text).
class SortingList : public QWidget {
 public:
  enum class Kind { Status, Port };
  SortingList(Kind kind, QWidget* parent);
  struct Row {
    std::string letter, text;
    int image = kImageNone;
    uint32_t textColour = kResetTextColour;
    uint32_t background = kWindowBackground;
    uint32_t barColour = kResetBarColour;
    bool progressShown = false;
    int percent = 0;
  };
  Row& At(int row) { return rows_.at(static_cast<size_t>(row)); }
  const Row& At(int row) const { return rows_.at(static_cast<size_t>(row)); }
  void SetClicked(std::function<void(int row)> clicked) { clicked_ = std::move(clicked); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void PaintStatusRow(QPainter& painter, const Row& row, const QRect& cell);
  void PaintPortRow(QPainter& painter, const Row& row, const QRect& cell);
  Kind kind_;
  std::array<Row, dialog155::kPortsPerList> rows_;
  std::function<void(int)> clicked_;
};

// Dialog 104: the port's log, Save and Exit.
class TestResultDialog : public QDialog {
 public:
  TestResultDialog(int port, const std::string& text, QWidget* parent);
  // Saves to the path as chosen (its name upper-cased); false, after a box, when it cannot.
  bool SaveTo(const QString& chosen);

 private:
  std::string text_;
};

class SortingMainWindow : public QDialog, public SortingMainView {
 public:
  SortingMainWindow(drive::ScsiSender& sender, SortingMainSetup setup, QWidget* parent = nullptr);
  ~SortingMainWindow() override;

  SortingRunControl& Control() { return *control_; }
  QWidget* ControlById(int id) const;
  SortingList* PortList(int port) const;
  SortingList* StatusList(int port) const;
  // Called once a run has ended and its buttons are back (the unattended run waits for it).
  void SetRunFinishedHook(std::function<void()> hook) { runFinishedHook_ = std::move(hook); }
  // The address the logo opens (a build value).
  void SetLogoAddress(std::string address) { logoAddress_ = std::move(address); }
  void OnLogo();
  void OnAbout();
  widgets::SevenSegmentClock* Clock() const { return clock_; }

  // SortingPortRows (any thread)
  void SetFlashText(int port, const std::string& text) override;
  void SetImage(int port, int image) override;
  void SetStatus(int port, const StatusRowLook& look, const std::string& text) override;
  void SetStatusText(int port, const std::string& text) override;
  void SetProgress(int port, int percent, const std::string& text) override;
  // SortingNotices
  void ErrorBox(const std::string& text) override;
  void InfoBox(const std::string& text) override;
  bool AskYesNo(const std::string& text) override;
  void Log(const std::string& text) override;
  // SortingMainView
  void SetLetterText(int port, const std::string& text) override;
  void ClearPortRow(int port) override;
  void ResetStatusRow(int port) override;
  void EnableButtons(const SortingButtons& which, bool enabled) override;
  void SetCaption(int id, const std::string& text) override;
  void SetLabel(int id, const std::string& text) override;
  void SetTitle(const std::string& text) override;
  void SetClockRunning(bool running) override;
  void Focus(int id) override;
  void ShowTestResult(int port, const std::string& text) override;

  void reject() override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void Post(std::function<void()> work);
  void OnWindowThread(std::function<void()> work);
  void Keep(QWidget* widget, int id);
  void ChangeRow(SortingList* list, int port, const std::function<void(SortingList::Row&)>& change);
  bool HotKeysAct() const;
  bool Configure(SortingSettings& settings, std::optional<std::string>& forcedFlashLine);
  void AlignPorts();

  std::unique_ptr<SortingRunControl> control_;
  std::map<int, QWidget*> controls_;
  std::array<SortingList*, kSortingPorts / dialog155::kPortsPerList> portLists_{};
  std::array<SortingList*, kSortingPorts / dialog155::kPortsPerList> statusLists_{};
  QCheckBox* autoStart_ = nullptr;
  widgets::SevenSegmentClock* clock_ = nullptr;
  QTimer* watcher_ = nullptr;
  std::string logoAddress_;
  SortingFiles files_;
  platform::ListenerId deviceListener_ = 0;
  std::function<void()> runFinishedHook_;
  widgets::PostedWork posted_;
};

}  // namespace zql::sorter
