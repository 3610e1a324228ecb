// A driver file as the service control manager reads it from the Windows folder: any bytes are
// either refused or decode to an image that encodes back to the same bytes, and the helper's
// loader runs only what it knows.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "ZqlHlpDr/helper_driver.h"
#include "platform/driver_services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto image = zql::platform::DecodeDriverImage(bytes);
  if (image) {
    const std::vector<uint8_t> again = zql::platform::EncodeDriverImage(*image);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  }
  auto driver = zql::hlpdr::LoadHelperDriver(bytes);
  if (driver && (!image || !zql::hlpdr::IsHelperVersion(image->version))) std::abort();
  return 0;
}
