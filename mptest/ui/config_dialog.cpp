/*
 * Shows the test settings as editable fields and writes them back when OK is accepted. The model
 * turns the record into texts and flags, the constructor fills one control from each, and
 * ReadControls copies the controls back into the model. The model then judges them in accept() and
 * either updates the caller's record or names the control to correct. Controls are found through a
 * map by id, so every id that ReadControls uses must have been added by the constructor, hidden
 * ones included.
 */
#include "mptest/ui/config_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace zql::mptest {

namespace {

namespace id = dialog137;

constexpr int kDialogId = 137;
constexpr int kWordHexDigits = 4;
constexpr int kByteHexDigits = 2;
// Five digits let in numbers up to 99999, so the length limit alone does not keep a value within
// 16 bits.
constexpr int kDecimalDigits = 5;
constexpr int kLoopDigits = 2;

QString ControlName(int controlId) { return QStringLiteral("id%1").arg(controlId); }

// The index is the feature number. The constructor walks the list of radio ids and takes a label
// for each, so the two lists must stay equally long and in the same order.
const char* const kFeatureLabels[] = {"Vaultin,Bootable,Partitionable,FDD", "Vaultin,Bootable", "Bootable",
                                      "Vaultin,Bootable,Partitionable"};

// The cast is unchecked: the control must be one that AddEdit made. Checked() below likewise needs
// one from AddCheck.
std::string Text(QWidget* control) { return static_cast<QLineEdit*>(control)->text().toStdString(); }
bool Checked(QWidget* control) { return static_cast<QCheckBox*>(control)->isChecked(); }

}  // namespace

// The dialog keeps a reference to the settings and writes through it on OK, so the record must
// outlive the dialog.
TestConfigDialog::TestConfigDialog(TestSettings& settings, QWidget* parent,
                                   std::function<void(const QString&)> refusalBox)
    : QDialog(parent), settings_(settings), model_(settings), refusalBox_(std::move(refusalBox)) {
  setObjectName(ControlName(kDialogId));
  setWindowTitle(QStringLiteral("Configuration Setting"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  layout->addLayout(form);
  const ConfigDialogFields& f = model_.Fields();

  form->addRow(QStringLiteral("VID"), AddEdit(id::kVid, f.vid, kWordHexDigits));
  form->addRow(QStringLiteral("PID"), AddEdit(id::kPid, f.pid, kWordHexDigits));
  form->addRow(QStringLiteral("Boundary Check (100 KBytes per Unit)"),
               AddEdit(id::kBoundaryCheck, f.boundaryCheck, kDecimalDigits));
  form->addRow(QStringLiteral("Boundary Clip"), AddEdit(id::kBoundaryClip, f.boundaryClip, kDecimalDigits));
  form->addRow(QStringLiteral("Vendor Name"), AddEdit(id::kVendorName, f.vendorName, kVendorNameChars));
  form->addRow(QStringLiteral("Product Name"), AddEdit(id::kProductName, f.productName, kProductNameChars));
  auto* test = AddCheck(id::kTest, QStringLiteral("Test"), f.test);
  form->addRow(test);
  form->addRow(AddCheck(id::kOnEveryBlock, QStringLiteral("On Every Block"), f.testAllBlocks));
  // The signal clicked comes from a click and not from setChecked(), so filling the controls does
  // not start a read of a half-built dialog.
  connect(test, &QCheckBox::clicked, this, [this] { OnTestClicked(); });

  // Kept from the earlier layout of the dialog, not shown.
  AddEdit(id::kLoop, f.loop, kLoopDigits, false);
  // Hidden controls still carry their values, so ReadControls hands them back unchanged. If one
  // were not created, its map entry would be null and the read would crash.
  AddCheck(id::kRebuildMarkBlock, QStringLiteral("Re-Build Mark Block"), f.rebuildMarkBlock, false);
  AddEdit(id::kFlash, f.flash, kByteHexDigits, false);
  AddEdit(id::kFddVid, f.fddVid, kWordHexDigits, false);
  AddEdit(id::kFddPid, f.fddPid, kWordHexDigits, false);
  AddCheck(id::kCreateFdd, QStringLiteral("Create FDD"), f.fddCreate, false);
  AddCheck(id::kReadOnly, QStringLiteral("Read-Only"), f.fddReadOnly, false);
  AddEdit(id::kVolumeLabel, f.volumeLabel, kVolumeLabelChars, false);
  AddEdit(id::kFddVolumeLabel, f.fddVolumeLabel, kVolumeLabelChars, false);

  // The feature is shown, not chosen here.
  auto* settingBox = new QLabel(QStringLiteral("Setting"), this);
  layout->addWidget(settingBox);
  for (size_t feature = 0; feature < std::size(id::kFeatureRadios); ++feature) {
    auto* radio = new QRadioButton(QString::fromLatin1(kFeatureLabels[feature]), this);
    radio->setObjectName(ControlName(id::kFeatureRadios[feature]));
    // Each radio shows just its own comparison with the feature. For feature 2 the third is set,
    // and a number beyond the list leaves them all clear.
    radio->setAutoExclusive(false);
    radio->setChecked(f.feature == feature);
    // ReadControls does not read the radios, so the feature in the model stays as it was loaded.
    radio->setEnabled(false);
    controls_[id::kFeatureRadios[feature]] = radio;
    layout->addWidget(radio);
  }

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setObjectName(ControlName(id::kOk));
  buttons->button(QDialogButtonBox::Cancel)->setObjectName(ControlName(id::kCancel));
  controls_[id::kOk] = buttons->button(QDialogButtonBox::Ok);
  controls_[id::kCancel] = buttons->button(QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &TestConfigDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &TestConfigDialog::reject);
  layout->addWidget(buttons);

  // Uses the same rule as OnTestClicked, so that the box is right before the first click; the
  // control has to exist by now.
  controls_[id::kOnEveryBlock]->setEnabled(model_.OnEveryBlockEnabled());
}

QLineEdit* TestConfigDialog::AddEdit(int controlId, const std::string& text, int maxLength, bool visible) {
  auto* edit = new QLineEdit(QString::fromStdString(text), this);
  edit->setObjectName(ControlName(controlId));
  // Qt cuts a text that is already longer than the limit, so an overlong value is shown, and later
  // read back, shortened.
  edit->setMaxLength(maxLength);
  // A hidden control is in no layout but is still a child of the dialog, so without this it would
  // appear at the dialog's corner.
  edit->setVisible(visible);
  controls_[controlId] = edit;
  return edit;
}

QCheckBox* TestConfigDialog::AddCheck(int controlId, const QString& label, bool checked, bool visible) {
  auto* box = new QCheckBox(label, this);
  box->setObjectName(ControlName(controlId));
  box->setChecked(checked);
  box->setVisible(visible);
  controls_[controlId] = box;
  return box;
}

// Looks up with find, so an unknown id gives null and adds no entry to the map.
QWidget* TestConfigDialog::Control(int controlId) const {
  auto it = controls_.find(controlId);
  return it == controls_.end() ? nullptr : it->second;
}

void TestConfigDialog::ReadControls() {
  ConfigDialogFields& f = model_.Fields();
  f.vid = Text(controls_[id::kVid]);
  f.pid = Text(controls_[id::kPid]);
  f.boundaryCheck = Text(controls_[id::kBoundaryCheck]);
  f.boundaryClip = Text(controls_[id::kBoundaryClip]);
  f.vendorName = Text(controls_[id::kVendorName]);
  f.productName = Text(controls_[id::kProductName]);
  f.test = Checked(controls_[id::kTest]);
  f.testAllBlocks = Checked(controls_[id::kOnEveryBlock]);
  f.loop = Text(controls_[id::kLoop]);
  f.rebuildMarkBlock = Checked(controls_[id::kRebuildMarkBlock]);
  f.flash = Text(controls_[id::kFlash]);
  f.fddVid = Text(controls_[id::kFddVid]);
  f.fddPid = Text(controls_[id::kFddPid]);
  f.fddCreate = Checked(controls_[id::kCreateFdd]);
  f.fddReadOnly = Checked(controls_[id::kReadOnly]);
  f.volumeLabel = Text(controls_[id::kVolumeLabel]);
  f.fddVolumeLabel = Text(controls_[id::kFddVolumeLabel]);
}

void TestConfigDialog::OnTestClicked() {
  // The model answers from its fields, so the new state of Test must be copied there before it is
  // asked.
  ReadControls();
  controls_[id::kOnEveryBlock]->setEnabled(model_.OnEveryBlockEnabled());
}

void TestConfigDialog::accept() {
  ReadControls();
  // On a refusal the function returns without QDialog::accept(), which keeps the dialog and its
  // entries open for correction.
  auto refusal = model_.Accept(settings_);
  if (refusal) {
    const QString message = QString::fromStdString(refusal->message);
    if (refusalBox_) {
      refusalBox_(message);
    } else {
      QMessageBox::warning(this, windowTitle(), message);
    }
    // Done after the message, so the focus lands on the refused field once the box is closed. A
    // refusal that names no known control moves nothing.
    if (QWidget* control = Control(refusal->controlId)) control->setFocus();
    return;
  }
  QDialog::accept();
}

}  // namespace zql::mptest
