// The command line, the instance handshake and the relaunch from the user's private copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "oemtools/zqlpwd/launcher.h"
#include "platform/clock.h"

namespace zql::zqlpwd {
namespace {

namespace fs = std::filesystem;

// The name is what follows the last slash or backslash, and it is judged only after that cut.
// "C:\tools\pwd.exe" therefore passes, its colon being cut away, while "bad:name" keeps its colon
// and is refused. "a/b/" leaves nothing, and "." and ".." are not file names.
TEST(zqlpwd_Launcher, StartNameIsCutToOnePlainName) {
  struct Case {
    const char* argument;
    std::optional<std::string> name;
  } const cases[] = {
      {"/Mpwd.exe", "pwd.exe"}, {"/M../x", "x"},      {"/MC:\\tools\\pwd.exe", "pwd.exe"},
      {"/Ma/b/", std::nullopt}, {"/M", std::nullopt}, {"/M..", std::nullopt},
      {"/M.", std::nullopt},    {"/Mx/..", std::nullopt}, {"/Mbad:name", std::nullopt},
  };
  for (const Case& c : cases) {
    const CommandLine line = ParseCommandLine({c.argument});
    EXPECT_EQ(line.startName, c.name) << c.argument;
    // A note is expected exactly when the name was refused, so a refusal does not go unnoticed.
    EXPECT_EQ(line.notes.empty(), c.name.has_value()) << c.argument;
  }
  // The first name wins. The unknown switch and the second "/M" give one note each, which makes
  // the two.
  const CommandLine line = ParseCommandLine({"--verbose", "/Mone", "/Mtwo"});
  EXPECT_EQ(line.startName, "one");
  EXPECT_EQ(line.notes.size(), 2u) << "other arguments are ignored with a note";
  EXPECT_FALSE(ParseCommandLine({}).startName) << "no switch: the launcher";
}

TEST(zqlpwd_Launcher, ASecondStartMakesTheRunningInstanceExit) {
  auto registry = std::make_shared<platform::FakeSingleInstance::Registry>();
  // Both objects share one registry, which plays the system's table of names; with separate ones
  // they could not find each other.
  platform::FakeSingleInstance running(registry), launcher(registry);
  int exits = 0;
  std::string error;
  ASSERT_TRUE(running.Listen(kInstanceName, kInstanceReply,
                             [&](platform::InstanceRequest r) { exits += r == platform::InstanceRequest::Exit; },
                             &error));
  EXPECT_TRUE(EndRunningInstance(launcher));
  EXPECT_EQ(exits, 1);
  // Frees the name, so that the second `Listen` below can take it with a different reply.
  running.Stop();
  EXPECT_FALSE(EndRunningInstance(launcher)) << "none running";
  // another program under the name that answers something else is left alone
  ASSERT_TRUE(running.Listen(kInstanceName, kInstanceReply + 1,
                             [&](platform::InstanceRequest r) { exits += r == platform::InstanceRequest::Exit; },
                             &error));
  // The count stays at 1: the wrong reply is noticed and no exit request reaches that program.
  EXPECT_FALSE(EndRunningInstance(launcher));
  EXPECT_EQ(exits, 1);
}

class zqlpwd_Relaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs side by side out of each other's folders; what
    // an earlier run left under the same name is removed first.
    root = fs::temp_directory_path() / ("zqlpwd_relaunch_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "disk");
    fs::create_directories(root / "runtime");
    // Set outright to 0700, whatever the process's umask gave, because the launcher passes over a
    // folder that others may write.
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(root / "disk" / "pwd.exe", std::ios::binary) << "program bytes";
    clock = std::make_shared<platform::FakeClock>();
    // The pauses between copy tries run on this clock, so the tests do not really wait and can
    // read the time spent.
    platform::SetClock(clock);
    env.ownPath = root / "disk" / "pwd.exe";
    env.runtimeFolder = root / "runtime";
    // Not created here: the launcher has to make this folder itself when it falls back to it.
    env.appDataFolder = root / "appdata";
    // Records the start and reports success; no process is run.
    env.start = [this](const fs::path& program, const std::vector<std::string>& arguments, const fs::path& folder) {
      started.push_back({program, arguments, folder});
      return true;
    };
  }
  void TearDown() override {
    // The clock is global to the process, so the fake one is taken out before the next test.
    platform::SetClock(nullptr);
    fs::remove_all(root);
  }
  struct Start {
    fs::path program;
    std::vector<std::string> arguments;
    fs::path folder;
  };
  fs::path root;
  std::shared_ptr<platform::FakeClock> clock;
  LauncherEnv env;
  std::vector<Start> started;
};

// A file that cannot be opened gives an empty string, so a missing copy shows up as a mismatch.
std::string Contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(zqlpwd_Relaunch, TheCopyRunsFromThePrivateFolderWithTheStartingName) {
  const LaunchResult result = Launch(env);
  EXPECT_TRUE(result.copied);
  EXPECT_EQ(result.tries, 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, root / "runtime" / "zqlpwd");
  EXPECT_EQ(started[0].arguments, std::vector<std::string>{"/Mpwd.exe"});
  EXPECT_EQ(started[0].folder, root / "runtime");
  EXPECT_EQ(Contents(root / "runtime" / "zqlpwd"), "program bytes");
  struct stat st {};
  ASSERT_EQ(::stat((root / "runtime" / "zqlpwd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "executable, the user's alone";
  EXPECT_FALSE(fs::exists(root / "runtime" / ".zqlpwd.part")) << "the temporary name is renamed";
  // a second launch copies over the first copy
  std::ofstream(root / "disk" / "pwd.exe", std::ios::binary) << "newer bytes";
  EXPECT_TRUE(Launch(env).copied);
  EXPECT_EQ(Contents(root / "runtime" / "zqlpwd"), "newer bytes");
}

TEST_F(zqlpwd_Relaunch, ALockedTargetTakesFiveTriesThenTheFallback) {
  std::vector<fs::path> tried;
  env.copy = [&](const fs::path& from, const fs::path& to, std::string* error) {
    tried.push_back(to);
    // Only the first folder is busy; the fallback gets the real copy, so its folder and file can
    // be checked on disk.
    if (to.parent_path() == root / "runtime") {
      if (error) *error = "busy";
      return false;
    }
    return CopyProgramSafely(from, to, error);
  };
  const LaunchResult result = Launch(env);
  ASSERT_EQ(tried.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tried[i], root / "runtime" / "zqlpwd");
  EXPECT_EQ(tried[5], root / "appdata" / "VaultinTmp" / "zqlpwd");
  // Five tries have four pauses between them, 4 × 300 = 1200 ms, and there is no further pause
  // before the change to the fallback folder.
  EXPECT_EQ(clock->SleepCalls(), 4u);
  EXPECT_EQ(clock->TickMs(), 4u * 300u) << "300 ms between tries, on the injected clock";
  EXPECT_TRUE(result.copied);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].folder, root / "appdata" / "VaultinTmp");
  struct stat st {};
  ASSERT_EQ(::stat((root / "appdata" / "VaultinTmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(zqlpwd_Relaunch, AFolderOthersMayWriteIsNotUsed) {
  fs::permissions(root / "runtime", fs::perms::others_write | fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(OnlyUserWrites(root / "runtime"));
  const LaunchResult result = Launch(env);
  EXPECT_EQ(result.target, root / "appdata" / "VaultinTmp" / "zqlpwd");
  // The folder is passed over before any copy, so nothing is left in it.
  EXPECT_FALSE(fs::exists(root / "runtime" / "zqlpwd"));
  // a symbolic link in place of the folder is not the user's folder either
  fs::remove_all(root / "runtime");
  fs::create_directory_symlink(root / "disk", root / "runtime");
  EXPECT_FALSE(OnlyUserWrites(root / "runtime"));
}

TEST_F(zqlpwd_Relaunch, ACopyThatAlwaysFailsStillStartsTheLastTarget) {
  env.copy = [](const fs::path&, const fs::path&, std::string* error) {
    *error = "refused";
    return false;
  };
  std::vector<std::string> log;
  env.log = [&](const std::string& line) { log.push_back(line); };
  const LaunchResult result = Launch(env);
  EXPECT_FALSE(result.copied);
  // Five tries in each of the two folders. The start still follows, with the fallback's path,
  // although `copied` is false; a caller has to read `copied` to learn of the failure.
  EXPECT_EQ(result.tries, 10);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, root / "appdata" / "VaultinTmp" / "zqlpwd");
  EXPECT_FALSE(log.empty());
}

}  // namespace
}  // namespace zql::zqlpwd
