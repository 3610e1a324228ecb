/*
 * Binds the radio buttons, number field and push buttons to a TestUsbModel. A click changes the
 * model first, then Show copies the model's view back into the controls, so the enabled states
 * come from the model alone. RunTestUsbDialog is the guarded way in.
 */
#include "mptool/ui/dialogs/test_usb_dialog.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include "mptool/ui/dialogs/dialog_ids.h"

namespace zql::mptool {

TestUsbDialog::TestUsbDialog(LampStation& station, QWidget* parent)
    : QDialog(parent),
      model_(station),
      all_(new QRadioButton(QStringLiteral("Test on all USB device"), this)),
      selected_(new QRadioButton(QStringLiteral("Test Selected USB Device"), this)),
      number_(new QSpinBox(this)),
      test_(new QPushButton(QStringLiteral("Test"), this)),
      stop_(new QPushButton(QStringLiteral("Stop"), this)) {
  setObjectName(QStringLiteral("dialog139"));
  setWindowTitle(QStringLiteral("Test Usb"));
  all_->setObjectName(ControlName(kTestUsbAllId));
  selected_->setObjectName(ControlName(kTestUsbSelectedId));
  test_->setObjectName(ControlName(kTestUsbTestId));
  stop_->setObjectName(ControlName(kTestUsbStopId));

  // The number field only shows what its spin arrows set: the operator cannot type into it.
  number_->setObjectName(ControlName(kTestUsbNumberId));
  number_->setRange(kTestUsbFirstNumber, kTestUsbLastNumber);
  // The line edit is a child inside the spin box; making only that child read-only leaves the
  // arrows working.
  if (auto* field = number_->findChild<QLineEdit*>()) field->setReadOnly(true);

  auto* scopes = new QButtonGroup(this);
  // The button ids are the enum values, which lets the idClicked handler cast the id straight back
  // to a TestUsbScope.
  scopes->addButton(all_, static_cast<int>(TestUsbScope::AllDevices));
  scopes->addButton(selected_, static_cast<int>(TestUsbScope::SelectedDevice));

  auto* group = new QGroupBox(QStringLiteral("Blinking Test"), this);
  auto* groupLayout = new QVBoxLayout(group);
  groupLayout->addWidget(all_);
  auto* numberRow = new QHBoxLayout;
  numberRow->addWidget(selected_);
  numberRow->addWidget(number_);
  groupLayout->addLayout(numberRow);

  auto* exit = new QPushButton(QStringLiteral("Exit"), this);
  exit->setObjectName(ControlName(kIdExit));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(test_);
  buttons->addWidget(stop_);
  buttons->addWidget(exit);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addLayout(buttons);

  // idClicked comes from clicks only, so the setChecked call in Show does not lead back into this
  // handler.
  connect(scopes, &QButtonGroup::idClicked, this, [this](int id) {
    model_.SetScope(static_cast<TestUsbScope>(id));
    Show();
  });
  connect(number_, &QSpinBox::valueChanged, this, [this](int value) { model_.SetSelectedNumber(value); });
  connect(test_, &QPushButton::clicked, this, [this] {
    model_.Test();
    Show();
  });
  connect(stop_, &QPushButton::clicked, this, [this] {
    model_.Stop();
    Show();
  });
  // Lamps left blinking stay so.
  connect(exit, &QPushButton::clicked, this, &QDialog::reject);

  // The model is opened before the first Show, which has to display the state that Open leaves
  // behind.
  model_.Open();
  Show();
}

void TestUsbDialog::Show() {
  const TestUsbView& v = model_.view();
  // Without the blocker, setValue would emit valueChanged and write the number back into the model
  // in the middle of a refresh.
  QSignalBlocker blockNumber(number_);
  number_->setValue(v.selectedNumber);
  (v.scope == TestUsbScope::AllDevices ? all_ : selected_)->setChecked(true);
  all_->setEnabled(v.allDevicesEnabled);
  number_->setEnabled(v.numberEnabled);
  test_->setEnabled(v.testEnabled);
}

// The result tells whether the dialog was opened, not how it was closed: it is true after any
// exit.
bool RunTestUsbDialog(QWidget* parent, LampStation& station, const PortStation& ports) {
  if (!TestUsbAllowed(ports)) return false;
  TestUsbDialog dialog(station, parent);
  dialog.exec();
  return true;
}

}  // namespace zql::mptool
