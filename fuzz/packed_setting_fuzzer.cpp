// Packed settings "*.KRX": the unpacker, and the column entries of the chooser's list.
#include "fuzz/fuzz_support.h"
#include "mptool/packed_setting.h"
#include "platform/profile.h"

using namespace zql::mptool;

// Opens the input as a packed file and, if that succeeds, parses the INI text inside and formats a
// cell for each key name, taken as a column entry. The entry parser also gets the raw input, so it
// runs even when the file does not open.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const PackageKeys keys = ReadPackageKeys(zql::fuzz::FixtureBuildValues());
  if (std::optional<KrxContents> contents = OpenKrxFile({data, size}, keys)) {
    zql::platform::Profile ini(zql::platform::IniFile::Parse(
        std::string_view(reinterpret_cast<const char*>(contents->ini.data()), contents->ini.size())));
    for (const std::string& section : ini.Ini().Sections()) {
      for (const std::string& k : ini.Ini().Keys(section)) {
        (void)ColumnCellText(ini, ParseColumnEntry(k));
      }
    }
    (void)ScrambleDatabaseKey(keys, contents->checksum, contents->source.iniName);
  }
  (void)ParseColumnEntry(zql::fuzz::AsText(data, size));
  return 0;
}
