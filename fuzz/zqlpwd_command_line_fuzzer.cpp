// The password utility's command line (each argument ends at a zero byte) and the texts its
// placeholders are replaced in.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "oemtools/zqlpwd/launcher.h"
#include "oemtools/zqlpwd/texts.h"
#include "platform/volume_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(zql::fuzz::AsText(data, size));
  std::vector<std::string> arguments;
  size_t from = 0;
  while (from <= text.size()) {
    const size_t to = std::min(text.find('\0', from), text.size());
    arguments.push_back(text.substr(from, to - from));
    from = to + 1;
  }
  const auto line = zql::zqlpwd::ParseCommandLine(arguments);
  if (line.startName) {
    // The name goes onto a disk's volume: one plain name, never a way out of the root.
    const std::string& name = *line.startName;
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
        !zql::platform::PlainNameRefusal(name).empty()) {
      std::abort();
    }
  }
  // A device name that holds the placeholder is put in once, never looked at again.
  zql::zqlpwd::Brand brand;
  brand.deviceName = "#DEV_NAME##DEV_NAME#";
  brand.title = "#PRO_NAME#";
  const std::string out = zql::zqlpwd::ReplacePlaceholders(text, brand);
  if (out.size() > text.size() * 2) std::abort();
  return 0;
}
