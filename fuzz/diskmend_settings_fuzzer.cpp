// "DiskMend.ini": the repair tool's options. Whatever the file holds, every option stays one its
// key can take: the ids -1 or a 16-bit value, the public size -1 or a count, no full-format flag.
#include "fuzz/fuzz_support.h"
#include "oemtools/diskmend/mend_settings.h"
#include "platform/ini_file.h"
#include "platform/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zql::platform::Profile profile(zql::platform::IniFile::Parse(zql::fuzz::AsText(data, size)));
  zql::diskmend::FormatOptions o;
  size_t lines = 0;
  zql::diskmend::ReadFormatOptions(profile, o, [&lines](std::string_view) { ++lines; });
  if (o.vendorId < -1 || o.vendorId > 0xFFFF || o.productId < -1 || o.productId > 0xFFFF) __builtin_trap();
  if (o.disk1Sectors == 0 || o.disk1Sectors < -1) __builtin_trap();
  if (o.flags & 0x01) __builtin_trap();
  if (lines > 32) __builtin_trap();  // at most one line per key
  return 0;
}
