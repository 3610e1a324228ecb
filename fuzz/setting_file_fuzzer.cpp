// The setting-file loader: a setting file, then (after the first zero byte, when there is one)
// the configuration file it is loaded with.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "settings/build_time_settings.h"
#include "settings/setting_file.h"

using namespace zql::settings;

namespace {
// The load's boxes and log lines are made (their texts formatted) and dropped.
class DroppedNotices : public SettingNotices {
 public:
  void ErrorBox(const std::string&) override {}
  void LogLine(const std::string&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const BuildTimeSettings build{0xF0E1, 0xF0E2, 0xF0E3, "BRANDCO", "BRDISK"};
  std::string_view text = zql::fuzz::AsText(data, size);
  size_t split = text.find('\0');
  std::string_view setting = text.substr(0, split);
  std::string_view config = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
  SettingFiles files;
  files.programFolder = zql::fuzz::ScratchFolder();
  files.settingFile = zql::fuzz::WriteScratch("SET.INI", setting);
  files.configFile = zql::fuzz::WriteScratch("CFG1.INI", config);
  (void)JudgeSettingFile(files.settingFile);
  LoadedSettings loaded;
  DroppedNotices notices;
  (void)LoadMpSettingFile(files, build, loaded, &notices);
  return 0;
}
