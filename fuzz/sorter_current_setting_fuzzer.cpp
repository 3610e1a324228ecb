// The sorting tool's "MP9930.INI": both loads as at start, with the drive-mask check and its
// write-back, and every ranged value within its range afterwards; and the configuration dialog's
// check of a file it is asked to load.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "settings/build_time_settings.h"
#include "sorter/language.h"
#include "sorter/sorting_settings.h"

using namespace zql::sorter;

namespace {
struct Quiet : SortingNotices {
  void ErrorBox(const std::string&) override {}
  void InfoBox(const std::string&) override {}
  bool AskYesNo(const std::string&) override { return false; }
  void Log(const std::string&) override {}
};
struct Drives : ForeignDrives {
  uint32_t Mask() override { return 0x0C; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zql::settings::BuildTimeSettings build{0xF0E1, 0xF0E2, 0xF0E3, "BRANDCO", "BRDISK"};
  SortingFiles files{zql::fuzz::ScratchFolder()};
  zql::fuzz::WriteScratch(kSettingFileName, zql::fuzz::AsText(data, size));
  Quiet notices;
  Drives drives;
  LanguageTexts language;
  SortingSettings s;
  (void)CurrentSettingFileProblem(files.SettingFile());
  (void)LoadMpSettingFile(files, build, s, notices);
  LoadCurrentSetting(files.SettingFile(), files, build, language, &drives, s, notices);
  const CurrentSetting& c = s.current;
  if (c.FlashCEIndex < 0 || c.FlashCEIndex > 3 || c.SortingECCIndex < 0 || c.SortingECCIndex > 24 ||
      c.FlashTimingIndex < 0 || c.FlashTimingIndex > 5 || c.ReadWriteTest < 0 || c.ReadWriteTest > 100) {
    std::abort();
  }
  for (const auto& code : s.isp.codes) {
    if (!code.file) continue;
    // Inside the code folder: no climb out of it ("..." is a name like any other).
    std::filesystem::path inside = code.file->lexically_relative(files.programFolder / kIspCodeFolder);
    if (inside.empty() || *inside.begin() == "..") std::abort();
  }
  return 0;
}
