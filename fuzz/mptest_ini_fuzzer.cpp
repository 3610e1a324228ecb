// "mptest.ini": the test tool's settings and window flags, then the configuration dialog opened
// on them and closed with OK.
#include "fuzz/fuzz_support.h"
#include "mptest/config_dialog_model.h"
#include "mptest/test_settings.h"
#include "platform/inf_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = zql::fuzz::AsText(data, size);
  zql::platform::InfFile file = zql::platform::InfFile::Parse(text);
  zql::mptest::TestSettings settings;
  zql::mptest::WindowFlags flags;
  zql::mptest::ReadTestSettings(file, settings, flags);
  zql::mptest::TestConfigDialogModel model(settings);
  zql::mptest::TestSettings edited = settings;
  // Every number the file gave, the dialog shows and takes back unchanged; only a text with a
  // character no line of it may hold can be refused.
  namespace id = zql::mptest::dialog137;
  auto refusal = model.Accept(edited);
  if (!refusal && !(edited == settings)) __builtin_trap();
  if (refusal && refusal->controlId != id::kVendorName && refusal->controlId != id::kProductName &&
      refusal->controlId != id::kVolumeLabel && refusal->controlId != id::kFddVolumeLabel) {
    __builtin_trap();
  }
  return 0;
}
