// Setting records "*.ZQL": the plain decoder, and the file reader and record list as the
// chooser fills them from a folder of such files.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "mptool/setting_record.h"

using namespace zql::mptool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RecordKey key = ReadRecordKey(zql::fuzz::FixtureBuildValues());
  std::span<const uint8_t> bytes(data, size);
  if (std::optional<SettingRecord> record = DecodeSettingRecord(bytes)) {
    (void)MpSettingFileText(*record);
    (void)EncodeSettingRecord(*record);
  }
  zql::fuzz::WriteScratch("FUZZ.ZQL", zql::fuzz::AsText(data, size));
  (void)ReadRecordFile(zql::fuzz::ScratchFolder() / "FUZZ.ZQL", key);
  std::vector<RecordRow> rows = FillRecordList(zql::fuzz::ScratchFolder(), key);
  (void)RecordPnColumnWidth(rows);
  return 0;
}
