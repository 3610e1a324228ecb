// pwtest: the production line's console tester of password-protected disks. Each key starts a
// pass over every disk plugged in; ESC, or the end of input, ends the program.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "backends/install.h"
#include "oemtools/pwtest/dev_api.h"
#include "oemtools/pwtest/keys.h"
#include "oemtools/pwtest/test_pass.h"
#include "platform/build_values.h"
#include "platform/paths.h"
#include "platform/text_format.h"
#include "zqllib/profile.h"

namespace {

constexpr int kSetupFailed = 1;
constexpr const char* kDirFolder = "DIR";
constexpr const char* kKeyFolder = "Key";
constexpr const char* kPasswordSection = "OemTools";
constexpr const char* kPasswordKey = "DefaultPassword";
constexpr const char* kPrompt = "Plug in all devices then press any key to start or ESC to exit.\n";
constexpr const char* kTerminated = "Program is terminated\n";
constexpr const char* kAllPass = "Test done: All pass.";
constexpr const char* kFailures = "Test done: %d FAIL !";
constexpr const char* kPassEnd = "\n\n";

// Reads the link to the running binary, so DIR and Key are looked for beside the program whatever
// folder it is started from. Only when the link can't be read does argv[0] serve, resolved against
// the current folder.
std::filesystem::path ProgramFolder(const char* argv0) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path();
  return std::filesystem::absolute(argv0, ec).parent_path();
}

}  // namespace

int main(int /*argc*/, char** argv) {
  using namespace zql;
  std::string message;
  if (!backends::InstallPlatformServices(&message, platform::StorageOpenMode::Oem)) {
    std::cerr << "pwtest: " << message << "\n";
    return kSetupFailed;
  }
  // The first DevApiOpen happens inside RunTestPass, so the profile is set in time here, before
  // the loop.
  zqllib::SetProfile(zqllib::kPwTestProfile);

  pwtest::PassSettings settings;
  settings.password = platform::GetBuildValues().GetString(kPasswordSection, kPasswordKey);
  // HintIsPassword compares the hint up to its first zero byte, so an empty password would match a
  // disk with a blank hint; the program ends here instead.
  if (settings.password.empty()) {
    std::cerr << "pwtest: no default password in " << platform::BuildValuesPath().string() << "\n";
    return kSetupFailed;
  }
  // Set before any pass runs, so that the log sink knows the password before the first disk is
  // opened.
  pwtest::DevApiSetSecret(settings.password);
  const std::filesystem::path folder = ProgramFolder(argv[0]);
  settings.dir = platform::FindFileNoCase(folder / kDirFolder);
  settings.key = platform::FindFileNoCase(folder / kKeyFolder);

  pwtest::KeyInput keys(STDIN_FILENO);
  for (;;) {
    std::cout << kPrompt << std::flush;
    if (keys.Read() == pwtest::kEscape) {
      std::cout << kTerminated << std::flush;
      break;
    }
    const int failed = pwtest::RunTestPass(settings, std::cout);
    // With 8 devices at most, a count of failures can't reach 255. In that case the pass has
    // already printed its own line, and no result follows.
    if (failed != pwtest::kNoDeviceFound) {
      std::cout << (failed == 0 ? std::string(kAllPass) : FormatText(kFailures, {failed}));
    }
    std::cout << kPassEnd << std::flush;
  }
  // The exit status tells only whether the setup worked; failed disks show in the printed text
  // alone.
  return 0;
}
