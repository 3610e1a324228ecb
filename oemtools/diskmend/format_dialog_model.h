// The repair tool's dialog without widgets: the device it repairs, the options and check boxes,
// Start (the low-level format, then the disk configuration and its volumes), the timer's progress,
// Cancel and the removal of the disk. The window binds it to its controls; the format itself runs
// on the window's worker thread between BeginOk and FinishOk.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "oemtools/diskmend/low_level_format.h"
#include "oemtools/diskmend/mend_settings.h"
#include "zqllib/disk_device.h"
#include "zqllib/mend_setting.h"

namespace zql::diskmend {

enum class MessageButtons { Ok, OkCancel, AbortRetryIgnore };
enum class MessageIcon { Information, Warning, Question, Error };
enum class MessageAnswer { Ok, Cancel, Abort, Retry, Ignore };

// What the model changes on the window; a test records it.
class FormatDialogView {
 public:
  virtual ~FormatDialogView() = default;
  virtual MessageAnswer Message(int id, const std::string& text, MessageButtons buttons, MessageIcon icon) = 0;
  virtual void SetDeviceLine(const std::string& line) = 0;  // 1000
  virtual void SetStepText(const std::string& text) = 0;    // 1007
  virtual void SetProgress(int percent) = 0;                // 1005
  // Running: button 2 reads "Stop" and button 1 is disabled; after: "Exit" and enabled.
  virtual void SetRunning(bool running, const std::string& button2) = 0;
  virtual void SetChecks(bool quick, bool secure, bool bootable) = 0;
};

struct DialogEnvironment {
  std::filesystem::path programFolder;
  std::filesystem::path currentFolder;  // "mformat.log"
  std::filesystem::path windowsFolder;  // the 95/98/Me class's boot files
  int osClass = 6;
  int language = 1033;
  uint32_t copyWaitMs = 2000;
};

namespace configure_result {
constexpr int kDone = 0;
constexpr int kFailed = 114;
constexpr int kNoLetter = 115;
}  // namespace configure_result

class FormatDialogModel {
 public:
  FormatDialogModel(FormatDialogView& view, DialogEnvironment environment, const BuildConfiguration& build);
  ~FormatDialogModel();

  // Finds the disk and reads the settings; false: no disk, the dialog ends.
  bool Init();
  void OnQuickFormat();
  void OnFullFormat();
  void OnSecureCheck();
  void OnBootableCheck();
  // Start, before the format: true when it is to run (on the worker, RunFormat).
  bool BeginOk();
  int RunFormat();
  // Start, after the format returned: the configuration, the messages, the buttons.
  void FinishOk(int formatResult);
  void OnTimer();
  // While running only the stop request; else the log written and the device let go: true when
  // the dialog ends.
  bool OnCancel();
  // The removal of volumes `unitMask` (bit 0 = A:; 0 when the system does not say which): true
  // when the disk went and the dialog ends
  // (while a format runs only its stop request is set, the device goes after it returned).
  bool OnRemoval(uint32_t unitMask);
  // The format's callback: the damaged question, once per bad mark that failed.
  void OnFormatProgress(FormatProgress& progress);

  bool Running() const { return running_; }
  const FormatOptions& Options() const { return options_; }
  FormatProgress& Progress() { return progress_; }
  const TextLog& Log() const { return log_; }
  const zqllib::DiskDevice* Device() const { return device_.get(); }
  std::string Drive() const { return drive_; }
  int LastResult() const { return lastResult_; }

  // The public size for the secure method, in sectors (exposed for tests).
  uint32_t EstimateSecureSectors(uint32_t capacity) const;

 private:
  std::string Text(int id) const;
  MessageAnswer Ask(int id, MessageButtons buttons, MessageIcon icon);
  bool OpenFormatDevice();
  bool ReopenSameDevice();
  void ShowDeviceLine();
  int ConfigureDisk(bool settingRead);
  int FormatArea(uint32_t sectors, uint32_t start, bool bootable);
  bool FindLetter();
  uint32_t CopyFolderTo(const std::filesystem::path& source, bool sizeOnly);
  bool CopyUtilities();
  bool CopyBootFiles();
  void WriteLogFile();

  FormatDialogView& view_;
  DialogEnvironment env_;
  const BuildConfiguration& build_;
  FormatOptions options_;
  std::unique_ptr<zqllib::DiskDevice> device_;
  uint8_t deviceIndex_ = 0;
  std::string drive_ = "?:";
  std::string identity_;  // inquiry texts and capacity of the disk found, to know it again
  zqllib::MendVendorSetting setting_;
  bool settingRead_ = false;
  bool running_ = false;
  bool removed_ = false;
  int lastResult_ = -1;
  FormatProgress progress_;
  TextLog log_;
};

// The device line's size: megabytes and one decimal (never past 9).
std::string SizeText(uint32_t sectors);

}  // namespace zql::diskmend
