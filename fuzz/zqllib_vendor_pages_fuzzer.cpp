// The older device library's vendor-page reader on pages as a disk gives them: the first half of
// the input is the CIS page, the rest the vendor page (any size, also none). A refused page must
// leave the copy as it was; a taken one must carry the marker and a password marker that is
// either "USBC" or cleared.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "zqllib/vendor_setting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zql::zqllib;
  const size_t half = std::min(size / 2, size_t{kPageBytes});
  const std::span<const uint8_t> cisPage(data, half);
  const std::span<const uint8_t> vendorPage(data + half, size - half);
  VendorSetting setting;
  const auto before = setting.cis;
  if (AcceptVendorPages(setting, cisPage, vendorPage) == 0) {
    if (setting.cis != before) std::abort();
    return 0;
  }
  if (std::memcmp(setting.cis.data(), "USBC", 4) != 0) std::abort();
  const uint8_t* marker = setting.cis.data() + cis::kPasswordMarker;
  static const uint8_t kZero[4] = {};
  if (std::memcmp(marker, "USBC", 4) != 0 && std::memcmp(marker, kZero, 4) != 0) std::abort();
  return 0;
}
