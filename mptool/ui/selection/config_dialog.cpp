/*
 * Shows and edits the production settings in a modal dialog whose rules live in a
 * ConfigDialogModel. Each button action follows one path: the widgets' text and check marks are
 * copied into the model's fields, the model does the work, asking the user through the prompts
 * object, and the widgets are then rewritten from the model. The map from control id to widget
 * ties the two sides together, since the model names controls by id alone. OK closes the dialog
 * when the model accepts the fields, and otherwise leaves it open.
 */
#include "mptool/ui/selection/config_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "mptool/ui/selection/control_ids.h"
#include "mptool/ui/selection/selection_common.h"

namespace zql::mptool {

namespace {

// Paired by index with config_ids::kFeature, so the order must match: kFeature[3] gets "Bootable".
// An id added there needs a caption here, or the constructor's loop reads past the end.
constexpr std::array<const char*, 4> kFeatureCaptions = {
    "Vaultin,Bootable,Partitionable,FDD", "Vaultin,Bootable,Partitionable", "Vaultin,Bootable", "Bootable"};

}  // namespace

// Registering the edit in controls_ puts it under the model's control: ShowModel enables and shows
// whatever the map holds. A maxLength of 0 keeps Qt's default limit.
QLineEdit* ConfigDialog::AddEdit(int id, int maxLength) {
  auto* edit = new QLineEdit(this);
  edit->setObjectName(ControlName(id));
  if (maxLength > 0) edit->setMaxLength(maxLength);
  controls_[id] = edit;
  return edit;
}

ConfigDialog::ConfigDialog(settings::MpSettings& mp, settings::PreFormatOptions& formatOptions, const std::filesystem::path& configFile,
                           QWidget* parent, ConfigDialogPrompts* prompts, std::optional<SupervisorKeys> keys)
    : QDialog(parent), mp_(mp), formatOptions_(formatOptions) {
  // Prompts passed in stay the caller's and must outlive the dialog; the dialog owns just the ones
  // it makes itself.
  if (!prompts) {
    ownPrompts_ = std::make_unique<QtConfigPrompts>(this);
    prompts = ownPrompts_.get();
  }
  prompts_ = prompts;
  model_ = std::make_unique<ConfigDialogModel>(mp, formatOptions, configFile, keys.value_or(GetSupervisorKeys()));

  setObjectName(ControlName(config_ids::kDialog));
  setWindowTitle(QString::fromLatin1(kConfigDialogTitle));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  vid_ = AddEdit(config_ids::kVid, static_cast<int>(kUsbIdDigitsMax));
  pid_ = AddEdit(config_ids::kPid, static_cast<int>(kUsbIdDigitsMax));
  vendor_ = AddEdit(config_ids::kVendorName, static_cast<int>(kVendorNameMax));
  product_ = AddEdit(config_ids::kProductName, static_cast<int>(kProductNameMax));
  size_ = AddEdit(config_ids::kDeviceSize, 0);
  high_ = AddEdit(config_ids::kBoundaryHigh, 0);
  low_ = AddEdit(config_ids::kBoundaryLow, 0);
  form->addRow(QStringLiteral("VID"), vid_);
  form->addRow(QStringLiteral("PID"), pid_);
  form->addRow(QStringLiteral("Vendor Name"), vendor_);
  form->addRow(QStringLiteral("Product Name"), product_);
  form->addRow(QStringLiteral("Device Size (MBytes per Unit)"), size_);
  form->addRow(QStringLiteral("Check Device Capacity Boundary High (100 KBytes per Unit)"), high_);
  form->addRow(QStringLiteral("Check Device Capacity Boundary Low (100 KBytes per Unit)"), low_);
  layout->addLayout(form);

  auto* boundaryButtons = new QHBoxLayout;
  auto button = [this, boundaryButtons](int id, const char* caption) {
    auto* b = new QPushButton(QString::fromLatin1(caption), this);
    b->setObjectName(ControlName(id));
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in an edit could
    // then press one of these instead of OK.
    b->setAutoDefault(false);
    controls_[id] = b;
    boundaryButtons->addWidget(b);
    return b;
  };
  QPushButton* get = button(config_ids::kGetBoundary, "&Get Boundary");
  QPushButton* set = button(config_ids::kSetBoundary, "&Set Boundary");
  QPushButton* password = button(config_ids::kPasswordButton, "&PASSWORD");
  QPushButton* change = button(config_ids::kChangePassword, "&Change PASSWORD");
  layout->addLayout(boundaryButtons);

  auto* feature = new QGroupBox(QStringLiteral("Setting"), this);
  auto* featureLayout = new QVBoxLayout(feature);
  for (size_t i = 0; i < config_ids::kFeature.size(); ++i) {
    auto* radio = new QRadioButton(QString::fromLatin1(kFeatureCaptions[i]), feature);
    radio->setObjectName(ControlName(config_ids::kFeature[i]));
    controls_[config_ids::kFeature[i]] = radio;
    featureLayout->addWidget(radio);
  }
  layout->addWidget(feature);

  // The doubled ampersand shows as one; a single one would be taken as a shortcut marker.
  scanTest_ = new QCheckBox(QStringLiteral("Scan && Test"), this);
  scanTest_->setObjectName(ControlName(config_ids::kScanTest));
  controls_[config_ids::kScanTest] = scanTest_;
  everyBlock_ = new QCheckBox(QStringLiteral("On Every Block"), this);
  everyBlock_->setObjectName(ControlName(config_ids::kEveryBlock));
  controls_[config_ids::kEveryBlock] = everyBlock_;
  layout->addWidget(scanTest_);
  layout->addWidget(everyBlock_);

  // Radio buttons exclude one another within the same parent, so a separate group box keeps this
  // choice independent of the feature buttons above.
  auto* testFunction = new QGroupBox(QStringLiteral("Test Function"), this);
  testFunction->setObjectName(ControlName(config_ids::kTestFunctionGroup));
  controls_[config_ids::kTestFunctionGroup] = testFunction;
  auto* testLayout = new QVBoxLayout(testFunction);
  for (auto [id, caption] : {std::pair{config_ids::kTestFunctionT1, "T1:MP only"},
                             std::pair{config_ids::kTestFunctionT1T2, "T1+T2: MP + QC"}}) {
    auto* radio = new QRadioButton(QString::fromLatin1(caption), testFunction);
    radio->setObjectName(ControlName(id));
    controls_[id] = radio;
    testLayout->addWidget(radio);
  }
  layout->addWidget(testFunction);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setObjectName(ControlName(kIdOk));
  buttons->button(QDialogButtonBox::Cancel)->setObjectName(ControlName(kIdCancel));
  layout->addWidget(buttons);

  connect(buttons, &QDialogButtonBox::accepted, this, &ConfigDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &ConfigDialog::reject);
  connect(get, &QPushButton::clicked, this, [this] { GetBoundary(); });
  connect(set, &QPushButton::clicked, this, [this] { SetBoundary(); });
  connect(password, &QPushButton::clicked, this, [this] { CheckPassword(); });
  connect(change, &QPushButton::clicked, this, [this] { ChangePassword(); });
  // Ticking the box can change what the model enables or shows, hence the full round trip. The
  // clicked signal comes from the user and not from setChecked, so ShowModel does not set this off
  // again.
  connect(scanTest_, &QCheckBox::clicked, this, [this] {
    ReadControls();
    ShowModel();
  });
  // Must come after all controls are built, because it writes to every edit and walks the finished
  // map.
  ShowModel();
}

ConfigDialog::~ConfigDialog() = default;

void ConfigDialog::ReadControls() {
  ConfigFields& f = model_->Fields();
  f.VID = vid_->text().toStdString();
  f.PID = pid_->text().toStdString();
  f.VENDOR_NAME = vendor_->text().toStdString();
  f.PRODUCT_NAME = product_->text().toStdString();
  f.deviceSize = size_->text().toStdString();
  f.boundaryHigh = high_->text().toStdString();
  f.boundaryLow = low_->text().toStdString();
  f.TEST = scanTest_->isChecked();
  f.TEST_ALLBLOCK = everyBlock_->isChecked();
}

void ConfigDialog::ShowModel() {
  const ConfigFields& f = model_->Fields();
  vid_->setText(ToQString(f.VID));
  pid_->setText(ToQString(f.PID));
  vendor_->setText(ToQString(f.VENDOR_NAME));
  product_->setText(ToQString(f.PRODUCT_NAME));
  size_->setText(ToQString(f.deviceSize));
  high_->setText(ToQString(f.boundaryHigh));
  low_->setText(ToQString(f.boundaryLow));
  scanTest_->setChecked(f.TEST);
  everyBlock_->setChecked(f.TEST_ALLBLOCK);
  // The result may be empty, so it is tested before it is dereferenced. The cast holds because the
  // constructor registered a QRadioButton under each of these ids.
  auto checked = model_->CheckedFeatureButton();
  for (int id : config_ids::kFeature) {
    static_cast<QRadioButton*>(controls_[id])->setChecked(checked && *checked == id);
  }
  // OK and Cancel are not in the map, so the model has no say over them.
  for (auto& [id, control] : controls_) {
    control->setEnabled(model_->Enabled(id));
    control->setVisible(model_->Visible(id));
  }
}

void ConfigDialog::CheckPassword() {
  // Typed text must reach the model first: ShowModel rewrites the edits from the model's fields
  // and would otherwise discard what was just entered.
  ReadControls();
  model_->CheckSupervisorPassword(*prompts_);
  ShowModel();
}

void ConfigDialog::ChangePassword() {
  ReadControls();
  model_->ChangeSupervisorPassword(*prompts_);
  ShowModel();
}

void ConfigDialog::GetBoundary() {
  ReadControls();
  model_->GetBoundary(*prompts_);
  ShowModel();
}

void ConfigDialog::SetBoundary() {
  ReadControls();
  model_->SetBoundary(*prompts_, mp_);
  ShowModel();
}

void ConfigDialog::accept() {
  ReadControls();
  if (!model_->Accept(*prompts_, mp_, formatOptions_)) {
    // Accept reports no more than a refusal, so Validate is asked which control to focus. If it
    // finds no error, the focus stays put.
    if (auto error = model_->Validate()) {
      // The count comes first because operator[] would insert a null widget for an unknown id,
      // which the next ShowModel would dereference.
      if (QWidget* control = controls_.count(error->controlId) ? controls_[error->controlId] : nullptr) {
        control->setFocus();
      }
    }
    return;
  }
  QDialog::accept();
}

// Blocks until the dialog closes. True means the model accepted the fields; Cancel or closing the
// window gives false.
bool RunConfigDialog(QWidget* parent, settings::MpSettings& mp, settings::PreFormatOptions& formatOptions,
                     const std::filesystem::path& configFile) {
  ConfigDialog dialog(mp, formatOptions, configFile, parent);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace zql::mptool
