// The repair tool's dialog 102 in Qt Widgets over its widget-free model: the controls carry their
// ids as object names, the low-level format runs on a worker thread whose progress the 500 ms
// timer reads, and the damaged question reaches the window by a blocking queued call.
#pragma once
#include <QDialog>
#include <QTimer>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "oemtools/diskmend/format_dialog_model.h"
#include "widgets/posted_work.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTextEdit;

namespace zql::diskmend {

class FormatWindow : public QDialog, public FormatDialogView {
 public:
  FormatWindow(DialogEnvironment environment, const BuildConfiguration& build, QWidget* parent = nullptr);
  ~FormatWindow() override;

  // Finds the disk; false when there is none (the program ends).
  bool Init();
  FormatDialogModel& Model() { return model_; }
  // Start as the button does it; the format runs on the worker.
  void OnStart();
  // The system's removal of volumes (bit 0 = A:).
  void OnVolumeRemoval(uint32_t unitMask);
  // Called on the window's thread once a Start has ended (the screenshot run).
  void SetRunEndedHook(std::function<void()> hook) { runEnded_ = std::move(hook); }
  void ShowAbout();

  MessageAnswer Message(int id, const std::string& text, MessageButtons buttons, MessageIcon icon) override;
  void SetDeviceLine(const std::string& line) override;
  void SetStepText(const std::string& text) override;
  void SetProgress(int percent) override;
  void SetRunning(bool running, const std::string& button2) override;
  void SetChecks(bool quick, bool secure, bool bootable) override;

  // Cancel, Stop and Exit: while the format runs only its stop request.
  void reject() override;
  bool event(QEvent* event) override;

 private:
  MessageAnswer MessageHere(int id, const std::string& text, MessageButtons buttons, MessageIcon icon);
  void FormatEnded(int result);

  DialogEnvironment env_;
  const BuildConfiguration& build_;
  FormatDialogModel model_;
  QTextEdit* deviceLine_ = nullptr;
  QRadioButton* quick_ = nullptr;
  QRadioButton* full_ = nullptr;
  QCheckBox* secure_ = nullptr;
  QCheckBox* bootable_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* step_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QTimer timer_;
  std::thread worker_;
  widgets::PostedWork posted_;  // the worker's calls to the window
  std::function<void()> runEnded_;
  // The format's thread waiting for an answer from the window's thread.
  std::mutex askMutex_;
  std::condition_variable askAnswered_;
  bool closing_ = false;
};

}  // namespace zql::diskmend
