// "Test Usb": makes the port lamps of the attached disks blink, so that the operator finds a
// disk on the fixture. The slots and lamp commands are TestUsbModel's; this binds the controls.
#pragma once
#include <QDialog>

#include "mptool/models/test_usb_model.h"

class QPushButton;
class QRadioButton;
class QSpinBox;

namespace zql::mptool {

inline constexpr int kTestUsbAllId = 1106;
inline constexpr int kTestUsbSelectedId = 1107;
inline constexpr int kTestUsbNumberId = 1110;
inline constexpr int kTestUsbTestId = 1113;
inline constexpr int kTestUsbStopId = 1096;

class TestUsbDialog : public QDialog {
 public:
  explicit TestUsbDialog(LampStation& station, QWidget* parent = nullptr);

  const TestUsbModel& model() const { return model_; }

 private:
  void Show();

  TestUsbModel model_;
  QRadioButton* all_;
  QRadioButton* selected_;
  QSpinBox* number_;
  QPushButton* test_;
  QPushButton* stop_;
};

// The main window's Test USB button and Ctrl+U: opens the dialog modally, only while no port
// runs. False when it did not open.
bool RunTestUsbDialog(QWidget* parent, LampStation& station, const PortStation& ports);

}  // namespace zql::mptool
