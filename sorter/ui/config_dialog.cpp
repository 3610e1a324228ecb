/*
 * Builds the configuration dialog from the language texts and keeps its widgets and
 * SortingConfigModel in step. Build makes each control once, enters it in controls_ by id and
 * connects those the operator can change. A change goes to the model first, then Sync writes the
 * model's values and enabled states back to the widgets, while syncing_ holds off the handlers.
 * Text fields are the exception: they store their text without a Sync. Build must run before Sync,
 * which looks up its ids without a fallback. The caller's settings go to the model's Ok only when
 * the dialog is accepted.
 */
#include "sorter/ui/config_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QVBoxLayout>

#include "platform/text_format.h"

namespace zql::sorter {

namespace ids = sorting_config_ids;

namespace {

constexpr int kPercentMax = 100;

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }
QString IdName(int id) { return QStringLiteral("id%1").arg(id); }

// Serves both Save and Load, which share the filter and the proposed file name. Qt returns an
// empty name when the operator cancels, and that becomes nullopt so that the handlers do nothing.
std::optional<std::filesystem::path> DefaultChooseFile(QWidget* parent, bool save) {
  const QString filter = QStringLiteral("%1;;*.*").arg(kSettingFileFilter);
  const QString name = save ? QFileDialog::getSaveFileName(parent, kSaveSettingTitle, kSettingFileDialogName, filter)
                            : QFileDialog::getOpenFileName(parent, kLoadSettingTitle, kSettingFileDialogName, filter);
  if (name.isEmpty()) return std::nullopt;
  return std::filesystem::path(name.toStdString());
}

std::optional<std::filesystem::path> DefaultChooseFolder(QWidget* parent) {
  const QString folder = QFileDialog::getExistingDirectory(parent, QString(), QStringLiteral("/"));
  if (folder.isEmpty()) return std::nullopt;
  return std::filesystem::path(folder.toStdString());
}

}  // namespace

// The model is made from the settings before the body runs, so Build can already ask it for the
// flash items and the controls. The context's language must be set: Build dereferences it without
// a test.
SortingConfigDialog::SortingConfigDialog(SortingSettings& settings, const SortingConfigContext& context,
                                         SortingNotices& notices, SortingConfigDialogHooks hooks, QWidget* parent)
    : QDialog(parent), settings_(settings), notices_(notices), hooks_(std::move(hooks)), model_(settings, context) {
  // An empty std::function throws when called, so missing hooks are filled before a button can
  // reach them. Each is filled on its own: a test may answer one and leave the other.
  if (!hooks_.chooseFile) hooks_.chooseFile = DefaultChooseFile;
  if (!hooks_.chooseFolder) hooks_.chooseFolder = DefaultChooseFolder;
  setObjectName(IdName(ids::kDialog));
  setWindowTitle(kSortingConfigTitle);
  // This order matters: Sync reads controls_ with at(), which throws for an id that Build has not
  // entered yet.
  Build(context);
  Sync();
}

QWidget* SortingConfigDialog::Control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void SortingConfigDialog::Build(const SortingConfigContext& context) {
  const SortingConfigCaptions captions = ConfigCaptions(*context.language);
  // A caption the language lacks falls back to the given text, which each call here leaves empty;
  // keyed below has no such fallback and needs its key to be present.
  auto caption = [&](int id, const char* fallback) {
    auto it = captions.byId.find(id);
    return Q(it != captions.byId.end() ? it->second : fallback);
  };
  auto keyed = [&](const char* key) { return Q(captions.byKey.at(key)); };
  auto label = [&](const QString& text, const char* key) {
    auto* l = new QLabel(text, this);
    if (key) l->setObjectName(key);
    return l;
  };
  // Enters a widget under its id. What is entered here is what Control finds and what Sync enables
  // or disables at its end, so a widget left out would keep its first state.
  auto keep = [&](int id, QWidget* w) {
    w->setObjectName(IdName(id));
    controls_[id] = w;
    return w;
  };
  // The handlers below capture this object by reference and write to it long after Build has
  // returned, so the model must keep it at one place for the dialog's life.
  SortingConfigControls& c = model_.EditableControls();
  // Wraps the handler of a control whose change can alter others: the value goes to the model,
  // then the whole dialog is refreshed, so fields the model changed along with it show at once.
  // Changes that Sync itself causes end at the syncing_ test.
  auto onChange = [this](auto apply) {
    return [this, apply](auto value) {
      if (syncing_) return;
      apply(value);
      Sync();
    };
  };
  auto combo = [&](int id, const std::vector<std::string>& items, auto apply) {
    auto* box = new QComboBox(this);
    // The items go in before the signal is connected: the first item added to an empty combo makes
    // index 0 current and fires currentIndexChanged, which would put 0 into the model and run Sync
    // on a half-built dialog.
    for (const std::string& item : items) box->addItem(Q(item));
    keep(id, box);
    connect(box, &QComboBox::currentIndexChanged, this, onChange(apply));
    return box;
  };
  auto check = [&](int id, const QString& text, auto apply) {
    auto* box = new QCheckBox(text, this);
    keep(id, box);
    connect(box, &QCheckBox::toggled, this, onChange(apply));
    return box;
  };
  // Text goes straight into the field named by the member pointer, without a Sync, so typing
  // refreshes no other control. The length limit is in characters and also cuts text set by the
  // program.
  auto edit = [&](int id, size_t chars, std::string SortingConfigControls::*field) {
    auto* line = new QLineEdit(this);
    line->setMaxLength(static_cast<int>(chars));
    keep(id, line);
    connect(line, &QLineEdit::textChanged, this, [this, field](const QString& text) {
      if (!syncing_) model_.EditableControls().*field = S(text);
    });
    return line;
  };
  // Radios of one group; `apply` gets the index of the one switched on.
  auto radios = [&](auto idList, const std::vector<QString>& texts, auto apply, QLayout* into) {
    // The button group makes these radios exclude one another and no others; radios that merely
    // share a parent would form a single set. Its button ids are the positions in idList, so apply
    // receives 0, 1, 2 and not the control ids. texts needs an entry for each id.
    auto* group = new QButtonGroup(this);
    for (size_t i = 0; i < idList.size(); ++i) {
      auto* radio = new QRadioButton(texts[i], this);
      keep(idList[i], radio);
      group->addButton(radio, static_cast<int>(i));
      into->addWidget(radio);
    }
    connect(group, &QButtonGroup::idToggled, this, [this, apply](int index, bool on) {
      // A switch fires twice, once for the radio going off and once for the one going on; only the
      // second carries the new choice.
      if (!on || syncing_) return;
      apply(index);
      Sync();
    });
  };
  auto buddy = [&](int id, QLabel* l) {
    buddies_[id] = l;
    return l;
  };

  // --- the flash ---
  auto* flashGroup = new QGroupBox(keyed("SETTING/Flash"), this);
  flashGroup->setObjectName("SETTING/Flash");
  auto* flashGrid = new QGridLayout(flashGroup);
  flashGrid->addWidget(combo(ids::kFlash, model_.FlashItems(), [this](int i) { model_.ChooseFlash(i); }), 0, 0, 1, 3);
  flashGrid->addWidget(label(QStringLiteral("CE#"), nullptr), 1, 0);
  flashGrid->addWidget(combo(ids::kCe, CeItems(), [&c](int i) { c.ce = i; }), 1, 1);
  flashGrid->addWidget(check(ids::kForceFlashId, caption(ids::kForceFlashId, ""), [&c](bool on) { c.forceFlashId = on; }),
                       1, 2);

  auto* paramGroup = new QGroupBox(keyed("SETTING/FlashType"), this);
  paramGroup->setObjectName("SETTING/FlashType");
  auto* paramGrid = new QGridLayout(paramGroup);
  // One row of label and combo. A row without a key, as ECC has, takes its label from fallback and
  // gets no object name for it.
  struct ComboRow {
    int id;
    const char* key;
    QString fallback;
    std::vector<std::string> items;
    std::function<void(int)> apply;
  };
  const LanguageTexts& language = *context.language;
  const ComboRow rows[] = {
      {ids::kFlashType, "SETTING/FlashScanMode", {}, FlashTypeItems(language),
       [this](int i) { model_.ChooseFlashType(i); }},
      {ids::kLevel, "SETTING/FlashScanLevel", {}, SortingLevelItems(language), [&c](int i) { c.level = i; }},
      {ids::kPatternNumber, "SETTING/PatternNumber", {}, PatternNumberItems(), [&c](int i) { c.patternNumber = i; }},
      {ids::kPageMode, "SETTING/FlashPageMode", {}, PageModeItems(language), [&c](int i) { c.pageMode = i; }},
      {ids::kEcc, nullptr, QStringLiteral("ECC:"), EccItems(), [&c](int i) { c.ecc = i; }},
      {ids::kAccessTime, "SETTING/FlashTiming", {}, AccessTimeItems(), [&c](int i) { c.accessTime = i; }},
  };
  int row = 0;
  for (const ComboRow& r : rows) {
    QLabel* l = label(r.key ? keyed(r.key) : r.fallback, r.key);
    paramGrid->addWidget(buddy(r.id, l), row, 0);
    paramGrid->addWidget(combo(r.id, r.items, r.apply), row, 1);
    ++row;
  }
  paramGrid->addWidget(
      check(ids::kKeepDefectTable, caption(ids::kKeepDefectTable, ""), [&c](bool on) { c.keepDefectTable = on; }), row++,
      0, 1, 2);
  paramGrid->addWidget(
      check(ids::kCheckRegister, caption(ids::kCheckRegister, ""), [&c](bool on) { c.checkRegister = on; }), row++, 0,
      1, 2);
  paramGrid->addWidget(
      check(ids::kTwoPlane, QStringLiteral("Enable 2-PLANE"), [this](bool on) { model_.SetTwoPlane(on); }), row++, 0,
      1, 2);

  auto* ioGroup = new QGroupBox(keyed("SETTING/FlashIODriving"), this);
  ioGroup->setObjectName("SETTING/FlashIODriving");
  auto* ioLayout = new QHBoxLayout(ioGroup);
  auto* currentColumn = new QVBoxLayout;
  auto* delayColumn = new QVBoxLayout;
  ioLayout->addLayout(currentColumn);
  ioLayout->addLayout(delayColumn);
  std::vector<QString> currentTexts, delayTexts;
  for (const std::string& t : IoCurrentTexts()) currentTexts.push_back(Q(t));
  for (const std::string& t : IoDelayTexts()) delayTexts.push_back(Q(t));
  radios(ids::kIoCurrent, currentTexts, [&c](int i) { c.ioCurrent = i; }, currentColumn);
  radios(ids::kIoDelay, delayTexts, [&c](int i) { c.ioDelay = i; }, delayColumn);

  // --- the USB identity ---
  auto* usbGroup = new QGroupBox(keyed("USB/USBDiskInformation"), this);
  usbGroup->setObjectName("USB/USBDiskInformation");
  auto* usbGrid = new QGridLayout(usbGroup);
  usbGrid->addWidget(label(QStringLiteral("VID"), nullptr), 0, 0);
  usbGrid->addWidget(edit(ids::kVid, kUsbIdChars, &SortingConfigControls::vid), 0, 1);
  usbGrid->addWidget(label(QStringLiteral("PID"), nullptr), 0, 2);
  usbGrid->addWidget(edit(ids::kPid, kUsbIdChars, &SortingConfigControls::pid), 0, 3);
  usbGrid->addWidget(label(keyed("USB/USBVendorName"), "USB/USBVendorName"), 1, 0);
  usbGrid->addWidget(edit(ids::kVendorName, kVendorNameChars, &SortingConfigControls::vendorName), 1, 1, 1, 3);
  usbGrid->addWidget(label(keyed("USB/USBProductName"), "USB/USBProductName"), 2, 0);
  usbGrid->addWidget(edit(ids::kProductName, kProductNameChars, &SortingConfigControls::productName), 2, 1, 1, 3);
  usbGrid->addWidget(check(ids::kEnableSn, caption(ids::kEnableSn, ""), [this](bool on) { model_.SetEnableSn(on); }),
                     3, 0, 1, 4);
  auto* snColumn = new QVBoxLayout;
  usbGrid->addLayout(snColumn, 4, 0, 1, 4);
  std::vector<QString> snTexts;
  for (int id : ids::kSnFormat) snTexts.push_back(caption(id, ""));
  radios(ids::kSnFormat, snTexts, [this](int i) { model_.ChooseSnFormat(i); }, snColumn);
  usbGrid->addWidget(edit(ids::kFixedSn, kFixedSnChars, &SortingConfigControls::fixedSn), 5, 1, 1, 3);
  usbGrid->addWidget(buddy(ids::kSnPrefix, label(keyed("USB/USBSNPrefix"), "USB/USBSNPrefix")), 6, 0);
  usbGrid->addWidget(edit(ids::kSnPrefix, kSnPrefixChars, &SortingConfigControls::snPrefix), 6, 1);
  usbGrid->addWidget(buddy(ids::kCurrentSn, label(keyed("USB/USBSNStartNo"), "USB/USBSNStartNo")), 6, 2);
  usbGrid->addWidget(edit(ids::kCurrentSn, kCurrentSnChars, &SortingConfigControls::currentSn), 6, 3);

  auto* ledGroup = new QGroupBox(QStringLiteral("LED"), this);
  auto* ledColumn = new QVBoxLayout(ledGroup);
  radios(ids::kLed, {caption(ids::kLed[0], ""), caption(ids::kLed[1], "")}, [&c](int i) { c.led = i; }, ledColumn);

  // --- the disk ---
  auto* diskGroup = new QGroupBox(keyed("DISK/DiskSetting"), this);
  diskGroup->setObjectName("DISK/DiskSetting");
  auto* diskGrid = new QGridLayout(diskGroup);
  auto* modeColumn = new QVBoxLayout;
  diskGrid->addLayout(modeColumn, 0, 0, 1, 3);
  std::vector<QString> modeTexts;
  for (int id : ids::kDiskSizeMode) modeTexts.push_back(caption(id, ""));
  radios(ids::kDiskSizeMode, modeTexts, [this](int i) { model_.ChooseDiskSizeMode(i); }, modeColumn);
  for (size_t i = 0; i < kBinCount; ++i) {
    // Row 0 holds the mode radios and row 11 the check box after the bins, which leaves rows 1 to
    // 10 for them; more bins than that would run into it.
    const int r = 1 + static_cast<int>(i);
    auto* name = new QLabel(QStringLiteral("BIN-%1").arg(i + 1), this);
    name->setObjectName(QStringLiteral("BIN-%1").arg(i + 1));
    diskGrid->addWidget(buddy(ids::kBinEdit[i], name), r, 0);
    auto* line = new QLineEdit(this);
    keep(ids::kBinEdit[i], line);
    // i is captured by value because the loop variable is gone when the text changes. Each bin
    // writes its own array element, which the member pointer of edit cannot name.
    connect(line, &QLineEdit::textChanged, this, [this, i](const QString& text) {
      if (!syncing_) model_.EditableControls().bins[i] = S(text);
    });
    diskGrid->addWidget(line, r, 1);
    diskGrid->addWidget(keep(ids::kBinUnit[i], new QLabel(this)), r, 2);
  }
  diskGrid->addWidget(check(ids::kShowBin, caption(ids::kShowBin, ""), [&c](bool on) { c.showBin = on; }), 11, 0, 1, 3);
  diskGrid->addWidget(label(keyed("DISK/DOSVolume"), "DISK/DOSVolume"), 12, 0);
  diskGrid->addWidget(edit(ids::kVolume, kVolumeChars, &SortingConfigControls::volume), 12, 1, 1, 2);

  auto* copyGroup = new QGroupBox(this);
  auto* copyLayout = new QHBoxLayout(copyGroup);
  copyLayout->addWidget(check(ids::kPostCopy, caption(ids::kPostCopy, ""), [this](bool on) { model_.SetPostCopy(on); }));
  copyLayout->addWidget(edit(ids::kPostCopyPath, kPostCopyPathChars, &SortingConfigControls::postCopyPath));
  auto* browse = new QPushButton(QStringLiteral("Browse"), this);
  keep(ids::kPostCopyBrowse, browse);
  connect(browse, &QPushButton::clicked, this, &SortingConfigDialog::OnBrowse);
  copyLayout->addWidget(browse);

  // --- kept but hidden ---
  auto hidden = [&](int id, QWidget* w) {
    keep(id, w);
    // Without this the widgets would appear in the dialog's corner, since they are in no layout.
    // The disabling below lasts until Sync, which sets the state of each entry in controls_ from
    // the model.
    w->setVisible(false);
    w->setEnabled(false);
  };
  hidden(ids::kCopyBack, new QCheckBox(QStringLiteral("Enable COPYBACK"), this));
  hidden(ids::kCacheProgram, new QCheckBox(QStringLiteral("Enable CACHE-PROGRAM"), this));
  hidden(ids::kEnableCdrom, new QCheckBox(caption(ids::kEnableCdrom, ""), this));
  hidden(ids::kIsoFile, new QLineEdit(this));
  hidden(ids::kIsoBrowse, new QPushButton(caption(ids::kIsoBrowse, ""), this));
  auto* rwSlider = new QSlider(Qt::Horizontal, this);
  // A slider's default range ends at 99, so a stored 100 would show as 99 without this.
  rwSlider->setRange(0, kPercentMax);
  hidden(ids::kReadWriteTest, rwSlider);
  hidden(ids::kReadWriteTestLabel, new QLabel(this));
  hidden(ids::kAutoRepair, new QCheckBox(caption(ids::kAutoRepair, ""), this));
  auto* secureSlider = new QSlider(Qt::Horizontal, this);
  secureSlider->setRange(0, kPercentMax);
  hidden(ids::kSecureArea, secureSlider);
  hidden(ids::kSecureAreaLabel, new QLabel(this));
  hidden(ids::kSecurePassword, new QLineEdit(this));
  for (int id : ids::kIspCodeLabel) hidden(id, new QLabel(this));

  // --- buttons ---
  auto* buttons = new QHBoxLayout;
  const std::pair<int, void (SortingConfigDialog::*)()> actions[] = {
      {ids::kOk, &SortingConfigDialog::accept},
      {ids::kCancel, &SortingConfigDialog::reject},
      {ids::kSaveSetting, &SortingConfigDialog::OnSaveSetting},
      {ids::kLoadSetting, &SortingConfigDialog::OnLoadSetting},
  };
  for (const auto& [id, action] : actions) {
    auto* button = new QPushButton(caption(id, ""), this);
    keep(id, button);
    if (id == ids::kOk) button->setDefault(true);
    connect(button, &QPushButton::clicked, this, action);
    buttons->addWidget(button);
  }

  auto* left = new QVBoxLayout;
  left->addWidget(flashGroup);
  left->addWidget(paramGroup);
  left->addWidget(ioGroup);
  auto* middle = new QVBoxLayout;
  middle->addWidget(usbGroup);
  middle->addWidget(ledGroup);
  middle->addWidget(copyGroup);
  auto* columns = new QHBoxLayout;
  columns->addLayout(left);
  columns->addLayout(middle);
  columns->addWidget(diskGroup);
  auto* root = new QVBoxLayout(this);
  root->addLayout(columns);
  root->addLayout(buttons);
}

void SortingConfigDialog::Sync() {
  // Each setter below can fire the change signal of its widget. With the flag up the handlers
  // return at once; without it they would write to the model in the middle of the pass and call
  // Sync again from inside itself.
  syncing_ = true;
  const SortingConfigControls& c = model_.Controls();
  const CurrentSetting& w = model_.Working().current;
  // The casts are unchecked and rest on Build having made that kind of widget for the id; changing
  // a control's class there means changing its line here.
  auto setCombo = [&](int id, int index) { static_cast<QComboBox*>(controls_.at(id))->setCurrentIndex(index); };
  auto setCheck = [&](int id, bool on) { static_cast<QAbstractButton*>(controls_.at(id))->setChecked(on); };
  auto setEdit = [&](int id, const std::string& text) {
    auto* line = static_cast<QLineEdit*>(controls_.at(id));
    // setText moves the cursor to the end and drops the undo history, so a field that already
    // shows the text is left alone; otherwise each click elsewhere would disturb it.
    if (S(line->text()) != text) line->setText(Q(text));
  };
  auto setRadio = [&](auto idList, int index) {
    // An index outside the list leaves the group as it is. Switching one radio on is enough, as
    // its group switches the former one off.
    if (index >= 0 && static_cast<size_t>(index) < idList.size()) setCheck(idList[static_cast<size_t>(index)], true);
  };
  setCombo(ids::kFlash, c.flash);
  setCombo(ids::kCe, c.ce);
  setCheck(ids::kForceFlashId, c.forceFlashId);
  setCombo(ids::kFlashType, c.flashType);
  setCombo(ids::kLevel, c.level);
  setCombo(ids::kPatternNumber, c.patternNumber);
  setCombo(ids::kPageMode, c.pageMode);
  setCombo(ids::kEcc, c.ecc);
  setCombo(ids::kAccessTime, c.accessTime);
  setCheck(ids::kKeepDefectTable, c.keepDefectTable);
  setCheck(ids::kCheckRegister, c.checkRegister);
  setCheck(ids::kTwoPlane, c.twoPlane);
  setRadio(ids::kIoCurrent, c.ioCurrent);
  setRadio(ids::kIoDelay, c.ioDelay);
  setEdit(ids::kVid, c.vid);
  setEdit(ids::kPid, c.pid);
  setEdit(ids::kVendorName, c.vendorName);
  setEdit(ids::kProductName, c.productName);
  setCheck(ids::kEnableSn, c.enableSn);
  setRadio(ids::kSnFormat, c.snFormat);
  setEdit(ids::kFixedSn, c.fixedSn);
  setEdit(ids::kSnPrefix, c.snPrefix);
  setEdit(ids::kCurrentSn, c.currentSn);
  setRadio(ids::kLed, c.led);
  setRadio(ids::kDiskSizeMode, c.diskSizeMode);
  for (size_t i = 0; i < kBinCount; ++i) {
    setEdit(ids::kBinEdit[i], c.bins[i]);
    static_cast<QLabel*>(controls_.at(ids::kBinUnit[i]))->setText(Q(model_.BinUnit()));
  }
  setCheck(ids::kShowBin, c.showBin);
  setEdit(ids::kVolume, c.volume);
  setCheck(ids::kPostCopy, c.postCopy);
  setEdit(ids::kPostCopyPath, c.postCopyPath);
  // The hidden ones show what they keep.
  setCheck(ids::kCopyBack, w.CopyBack != 0);
  setCheck(ids::kCacheProgram, w.CacheProgram != 0);
  setCheck(ids::kEnableCdrom, w.EnableCDROM != 0);
  setEdit(ids::kIsoFile, w.CDROM_ISO);
  // The slider is held to 0 to 100, while the label beside it prints the stored number as it is.
  static_cast<QSlider*>(controls_.at(ids::kReadWriteTest))->setValue(w.ReadWriteTest);
  static_cast<QLabel*>(controls_.at(ids::kReadWriteTestLabel))->setText(QStringLiteral("%1%").arg(w.ReadWriteTest));
  setCheck(ids::kAutoRepair, w.ReadWriteTest_AutoRepair != 0);
  static_cast<QSlider*>(controls_.at(ids::kSecureArea))->setValue(w.SecureArea);
  static_cast<QLabel*>(controls_.at(ids::kSecureAreaLabel))->setText(QStringLiteral("%1%").arg(w.SecureArea));
  setEdit(ids::kSecurePassword, w.SecurePassword);
  const std::array<std::string, 6> isp = model_.IspCodeTexts();
  for (size_t i = 0; i < isp.size(); ++i) static_cast<QLabel*>(controls_.at(ids::kIspCodeLabel[i]))->setText(Q(isp[i]));

  for (auto& [id, widget] : controls_) widget->setEnabled(model_.Enabled(id));
  for (auto& [id, l] : buddies_) l->setEnabled(model_.Enabled(id));
  syncing_ = false;
}

// A false answer from the model leaves the dialog open with the operator's entries still in it,
// and exec in RunConfigDialog does not return yet.
void SortingConfigDialog::accept() {
  if (model_.Ok(settings_, notices_)) QDialog::accept();
}

void SortingConfigDialog::OnSaveSetting() {
  if (std::optional<std::filesystem::path> chosen = hooks_.chooseFile(this, true)) {
    model_.SaveSetting(*chosen, notices_);
  }
}

void SortingConfigDialog::OnLoadSetting() {
  if (std::optional<std::filesystem::path> chosen = hooks_.chooseFile(this, false)) {
    // Only a successful load is shown; after a failed one the widgets stay as they were.
    if (model_.LoadSetting(*chosen, notices_)) Sync();
  }
}

void SortingConfigDialog::OnBrowse() {
  if (std::optional<std::filesystem::path> folder = hooks_.chooseFolder(this)) {
    // The model is not set here: setText fires textChanged, and the handler made by edit stores
    // the path, cut to the field's length limit if it is longer.
    static_cast<QLineEdit*>(controls_.at(ids::kPostCopyPath))->setText(Q(folder->string()));
  }
}

bool RunConfigDialog(SortingSettings& settings, const SortingConfigContext& context, SortingNotices& notices,
                     QWidget* parent, std::optional<std::string>* forcedFlashLine, SortingConfigDialogHooks hooks) {
  SortingConfigDialog dialog(settings, context, notices, std::move(hooks), parent);
  if (dialog.exec() != QDialog::Accepted) return false;
  // Read while the dialog, which owns the model, still exists. On Cancel the function has returned
  // above and the caller's value is left as it was.
  if (forcedFlashLine) *forcedFlashLine = dialog.Model().ForcedFlashLine();
  return true;
}

}  // namespace zql::sorter
