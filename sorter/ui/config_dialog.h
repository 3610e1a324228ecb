// The sorting tool's Configuration Setting dialog (137), opened by Setup: it binds
// SortingConfigModel. Every control carries its id as its object name ("id1219"); the labels
// without an id are named after their language key ("SETTING/FlashScanLevel"). The hidden
// controls are there, hidden and disabled, showing the values they keep.
#pragma once
#include <QDialog>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "sorter/app/config_dialog_model.h"

class QLabel;

namespace zql::sorter {

// The file and folder choosers; the platform's dialogs when empty. Tests answer them.
struct SortingConfigDialogHooks {
  // Save Setting (save = true) and Load Setting; nullopt when the operator cancels.
  std::function<std::optional<std::filesystem::path>(QWidget* parent, bool save)> chooseFile;
  // The post-copy folder; nullopt when cancelled.
  std::function<std::optional<std::filesystem::path>(QWidget* parent)> chooseFolder;
};

class SortingConfigDialog : public QDialog {
 public:
  SortingConfigDialog(SortingSettings& settings, const SortingConfigContext& context, SortingNotices& notices,
                      SortingConfigDialogHooks hooks = {}, QWidget* parent = nullptr);

  // OK: closes only when the model wrote the setting file.
  void accept() override;
  QWidget* Control(int id) const;
  const SortingConfigModel& Model() const { return model_; }

 private:
  void Build(const SortingConfigContext& context);
  // Every control from the model's values and enables.
  void Sync();
  void OnSaveSetting();
  void OnLoadSetting();
  void OnBrowse();

  SortingSettings& settings_;
  SortingNotices& notices_;
  SortingConfigDialogHooks hooks_;
  SortingConfigModel model_;
  std::map<int, QWidget*> controls_;
  std::map<int, QLabel*> buddies_;  // labels that follow their control's enable
  bool syncing_ = false;
};

// Setup of the main window: runs the dialog modally. True on OK: `settings` then holds the
// dialog's values, already written to "MP9930.INI", and `forcedFlashLine` (when given) the
// flash-list line to force, if ForceFlashID is set.
bool RunConfigDialog(SortingSettings& settings, const SortingConfigContext& context, SortingNotices& notices,
                     QWidget* parent, std::optional<std::string>* forcedFlashLine = nullptr,
                     SortingConfigDialogHooks hooks = {});

}  // namespace zql::sorter
