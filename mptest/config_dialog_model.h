// The Configuration Setting dialog (137) without widgets: its controls' texts and checks filled
// from the settings record, the rule that On Every Block is open only while Test is checked, and
// the checks of OK before the values go back into the record. Cancel leaves the record alone;
// nothing is saved to the file.
#pragma once
#include <optional>
#include <string>

#include "mptest/test_settings.h"

namespace zql::mptest {

// Control ids of dialog 137.
namespace dialog137 {
constexpr int kVid = 1085;
constexpr int kPid = 1086;
constexpr int kVendorName = 1087;
constexpr int kBoundaryCheck = 1088;
constexpr int kTest = 1089;
constexpr int kLoop = 1090;
constexpr int kBoundaryClip = 1091;
constexpr int kFddVid = 1092;
constexpr int kFddPid = 1093;
constexpr int kProductName = 1098;
constexpr int kOnEveryBlock = 1099;
constexpr int kFlash = 1100;
constexpr int kRebuildMarkBlock = 1104;
constexpr int kFeature0 = 1122;
constexpr int kFeature1 = 1107;
constexpr int kFeature2 = 1123;
constexpr int kFeature3 = 1124;
constexpr int kCreateFdd = 1117;
constexpr int kReadOnly = 1125;
constexpr int kVolumeLabel = 1127;
constexpr int kFddVolumeLabel = 1128;
constexpr int kOk = 1;
constexpr int kCancel = 2;
// The radio of each feature value 0..3, in that order.
constexpr int kFeatureRadios[4] = {kFeature0, kFeature1, kFeature2, kFeature3};
}  // namespace dialog137

constexpr int kLoopMax = 10;

// What the controls hold.
struct ConfigDialogFields {
  std::string vid, pid;                    // 4 hexadecimal digits
  std::string boundaryCheck, boundaryClip;  // 0..65535
  std::string vendorName, productName;
  bool test = false;
  bool testAllBlocks = false;
  std::string loop;                        // 0..10, kept nowhere
  bool rebuildMarkBlock = false;
  std::string flash;                       // 2 hexadecimal digits
  uint8_t feature = 0;                     // the radio group shows it; it cannot be changed
  std::string fddVid, fddPid;
  bool fddCreate = false;
  bool fddReadOnly = false;
  std::string volumeLabel, fddVolumeLabel;
};

struct FieldRefusal {
  int controlId = 0;
  std::string message;
};

class TestConfigDialogModel {
 public:
  explicit TestConfigDialogModel(const TestSettings& settings);

  ConfigDialogFields& Fields() { return fields_; }
  const ConfigDialogFields& Fields() const { return fields_; }
  bool OnEveryBlockEnabled() const { return fields_.test; }

  // OK: the first field refused, or nullopt after every value went into `settings`.
  std::optional<FieldRefusal> Accept(TestSettings& settings) const;

 private:
  ConfigDialogFields fields_;
};

}  // namespace zql::mptest
