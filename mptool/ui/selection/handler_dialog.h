// The handler link dialog "RS232 Communication" (template 155), shown at start-up in
// Setting_Mode 7: it opens the serial line to the automatic test handler and waits until the
// handler names a setting file (or the operator picks one with "Manual Select INI File"). The
// line and its receive thread outlive the dialog: they belong to a HandlerSession that start-up
// keeps for as long as the main window runs.
//
// Start-up:
//   HandlerConnection handler;                     // the program's line, mask and batch
//   HandlerSession session(handler);
//   auto choice = RunHandlerDialog(nullptr, start, session);
//   if (!choice) return;                           // the program ends
//   ... load choice->settingFile, open the main window, then
//   session.SetRunControl(mainWindowRunControl);   // the handler's Start, Stop and Quit
//   ... the main window sends the end-of-test reply with session.Port().Write(...);
//   the session closes the line when it is destroyed (after the main window).
#pragma once
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mptool/handler_link.h"
#include "mptool/models/selection_start.h"

class QComboBox;
class QListWidget;
class QPushButton;

namespace zql::mptool {

namespace handler_ids {
inline constexpr int kDialog = 155;
inline constexpr int kList = 1184;
inline constexpr int kPort = 1185;
inline constexpr int kBaud = 1186;
inline constexpr int kDataBits = 1187;
inline constexpr int kParity = 1188;
inline constexpr int kStopBits = 1189;
inline constexpr int kActivate = 1125;
inline constexpr int kManualSelect = 1191;
}  // namespace handler_ids

inline constexpr const char* kHandlerDialogTitle = "Teverin, USB Mass Production Auto Handler Manager Ver 1.00";

// What the main window does on the handler's commands. Called on the window thread.
class HandlerRunControl {
 public:
  virtual ~HandlerRunControl() = default;
  virtual void StartRun() = 0;
  virtual void StopRun() = 0;
  virtual void Quit() = 0;
};

class HandlerDialog;

inline constexpr int kHandlerDrainMs = 10;

// The link's HandlerHost: every call is queued to the window thread, where the texts and named
// setting files go to the handler dialog (dropped once it has closed) and Start, Stop and Quit
// to the main window's run control (Stop and Quit dropped while there is none; a Start waits for
// it, since the handler was told it would run). The queue is the host's own,
// emptied by a timer of the window thread every kHandlerDrainMs, so that nothing of the link
// thread's reaches the window except through its lock.
class HandlerDialogHost : public HandlerHost {
 public:
  HandlerDialogHost();  // on the window thread
  ~HandlerDialogHost() override;

  // Window thread only.
  void AttachDialog(HandlerDialog* dialog);
  void DetachDialog();
  void SetRunControl(std::shared_ptr<HandlerRunControl> control);

  void ShowReceived(const std::string& text) override;
  void ShowSent(const std::string& text) override;
  void SettingFileNamed(const NamedSettingFile& file) override;
  void StartRun() override;
  void StopRun() override;
  void Quit() override;

 private:
  void Post(std::function<void()> f);
  void Drain();

  std::mutex mu_;
  std::vector<std::function<void()>> pending_;
  std::unique_ptr<QTimer> drain_;  // on the window thread
  QPointer<HandlerDialog> dialog_;
  std::shared_ptr<HandlerRunControl> runControl_;
  bool startWaiting_ = false;  // a Start came while there was no run control; window thread
};

// The serial line, its receive thread and the host, from the handler dialog to the end of the
// program. Window thread.
class HandlerSession {
 public:
  explicit HandlerSession(HandlerConnection& connection);
  ~HandlerSession();  // stops the receive thread and closes the line
  HandlerSession(const HandlerSession&) = delete;
  HandlerSession& operator=(const HandlerSession&) = delete;

  SerialPort& Port() { return connection_.line; }
  const std::shared_ptr<HandlerDialogHost>& Host() const { return host_; }
  void SetRunControl(std::shared_ptr<HandlerRunControl> control) { host_->SetRunControl(std::move(control)); }

  // Opens the line (closing an open one first) and starts the receive thread on it.
  bool OpenLine(int portIndex, int baudIndex, bool eightDataBits, int stopCode, int parityCode,
                HandlerSettingFolder settings, std::optional<std::filesystem::path> trafficLog);
  void CloseLine();
  bool LinkRunning() const { return thread_ && thread_->Running(); }

 private:
  HandlerConnection& connection_;
  std::shared_ptr<HandlerDialogHost> host_;
  std::unique_ptr<HandlerLinkThread> thread_;
};

class HandlerDialog : public QDialog {
 public:
  HandlerDialog(const SelectionStart& start, HandlerSession& session, QWidget* parent = nullptr,
                SelectionMessages* messages = nullptr);
  ~HandlerDialog() override;

  const std::optional<SettingChoice>& Choice() const { return choice_; }
  QListWidget* List() const { return list_; }

  // Box 1125: open the line with the chosen values, or close it.
  void SetActive(bool active);
  // "Manual Select INI File".
  void ManualSelect();
  // What the host hands on (window thread).
  void AddLine(const std::string& text);
  void CheckSettingFile(const NamedSettingFile& file);

  void done(int result) override;

 private:
  bool OpenLine();
  void ShowLineState(bool open);

  SelectionStart start_;
  SelectionContext context_;
  HandlerSession& session_;
  SelectionMessages* messages_;
  QListWidget* list_;
  QComboBox* port_;
  QComboBox* baud_;
  QComboBox* dataBits_;
  QComboBox* parity_;
  QComboBox* stopBits_;
  QPushButton* activate_;
  std::optional<SettingChoice> choice_;
};

std::optional<SettingChoice> RunHandlerDialog(QWidget* parent, const SelectionStart& start, HandlerSession& session);

}  // namespace zql::mptool
