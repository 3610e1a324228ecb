// Dialog 137 without widgets: what it shows of the record, what OK refuses and what it stores.
#include "mptest/config_dialog_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace zql::mptest {
namespace {

// The ids have leading zeros so that the tests notice a field shown without padding. Members not
// set here keep the defaults of TestSettings.
TestSettings Loaded() {
  TestSettings s;
  s.size = kTestSettingsSize;
  s.vid = 0x0A1B;
  s.pid = 0x00FF;
  s.boundaryCheck = 2560;
  s.vendorName = "VENDOR";
  s.productName = "PRODUCT";
  s.feature = 2;
  s.flashByte = 0x0C;
  return s;
}

TEST(mptest_ConfigDialogModel, OpensWithTheRecordsValuesAndStoresThemBack) {
  const TestSettings before = Loaded();
  TestConfigDialogModel model(before);
  // Ids appear as four upper-case hexadecimal digits and the flash byte as two, but the boundary
  // is decimal: 2560 is not 0A00.
  EXPECT_EQ(model.Fields().vid, "0A1B");
  EXPECT_EQ(model.Fields().pid, "00FF");
  EXPECT_EQ(model.Fields().boundaryCheck, "2560");
  EXPECT_EQ(model.Fields().flash, "0C");
  EXPECT_EQ(model.Fields().feature, 2);
  // This follows the test field and not the record: it turns true below as soon as test is set,
  // before anything is accepted.
  EXPECT_FALSE(model.OnEveryBlockEnabled());

  TestSettings after = before;
  // Accept returns a refusal or nothing, so false means that the record was stored. Unedited
  // fields must survive the way to text and back unchanged.
  ASSERT_FALSE(model.Accept(after));
  EXPECT_EQ(after, before);

  // Fields gives access to the model's own values, so edits count without a further call.
  // Lower-case digits are accepted too.
  model.Fields().vid = "beef";
  model.Fields().test = true;
  EXPECT_TRUE(model.OnEveryBlockEnabled());
  model.Fields().testAllBlocks = true;
  // 65535 is the largest boundary that passes; the next test has 65536 refused.
  model.Fields().boundaryClip = "65535";
  ASSERT_FALSE(model.Accept(after));
  EXPECT_EQ(after.vid, 0xBEEF);
  EXPECT_TRUE(after.test);
  EXPECT_TRUE(after.testAllBlocks);
  EXPECT_EQ(after.boundaryClip, 65535);
}

TEST(mptest_ConfigDialogModel, OkRefusesWhatTheFieldsCannotHold) {
  namespace id = dialog137;
  struct Case {
    const char* name;
    // The edit spoils a single field, so the control named in the refusal can only be that one.
    std::function<void(ConfigDialogFields&)> edit;
    int refusedControl;
  };
  const std::vector<Case> cases = {
      {"VID of 5 digits", [](ConfigDialogFields& f) { f.vid = "12345"; }, id::kVid},
      {"VID not hexadecimal", [](ConfigDialogFields& f) { f.vid = "12G4"; }, id::kVid},
      {"empty PID", [](ConfigDialogFields& f) { f.pid = ""; }, id::kPid},
      {"boundary above 65535", [](ConfigDialogFields& f) { f.boundaryCheck = "65536"; }, id::kBoundaryCheck},
      {"negative boundary clip", [](ConfigDialogFields& f) { f.boundaryClip = "-1"; }, id::kBoundaryClip},
      {"vendor of 9 characters", [](ConfigDialogFields& f) { f.vendorName = "ABCDEFGHI"; }, id::kVendorName},
      {"vendor with a line end", [](ConfigDialogFields& f) { f.vendorName = "AB\r\nCD"; }, id::kVendorName},
      {"product of 17 characters", [](ConfigDialogFields& f) { f.productName = std::string(17, 'P'); }, id::kProductName},
      {"product with a line end", [](ConfigDialogFields& f) { f.productName = "USB\nDISK"; }, id::kProductName},
      {"loop of 11", [](ConfigDialogFields& f) { f.loop = "11"; }, id::kLoop},
      {"flash of 3 digits", [](ConfigDialogFields& f) { f.flash = "100"; }, id::kFlash},
      {"volume label of 12 characters", [](ConfigDialogFields& f) { f.volumeLabel = "ABCDEFGHIJKL"; }, id::kVolumeLabel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestSettings before = Loaded();
    // A new model for each case keeps the previous case's bad value from being refused again.
    TestConfigDialogModel model(before);
    // This must come before the case's edit, or the empty PID of its case would be overwritten
    // with a valid one.
    model.Fields().pid = "FFFF";  // a good change that must not be stored either
    c.edit(model.Fields());
    TestSettings after = before;
    auto refusal = model.Accept(after);
    // The refusal is dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->controlId, c.refusedControl);
    EXPECT_FALSE(refusal->message.empty());
    // Comparing whole records shows that Accept stores all fields or none: the PID is still
    // 0x00FF, even where the refused field is a later one.
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace zql::mptest
