// Whole-file replacement and the clean-up of the temporary files a killed writer leaves behind.
#include "platform/file_replace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace zql::platform {
namespace {

namespace fs = std::filesystem;

class FileReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(::testing::TempDir()) /
              ("zql_replace_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  void Touch(const std::string& name) { std::ofstream(folder_ / name) << "x"; }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) names.insert(e.path().filename().string());
    return names;
  }
  fs::path folder_;
};

constexpr long kLiveWriter = 4242;
constexpr long kDeadWriter = 4343;
bool OnlyTheLiveWriterRuns(long pid) { return pid == kLiveWriter; }

TEST_F(FileReplace, TheTemporaryNameNamesItsWriter) {
  const fs::path temp = ReplacementName(folder_ / "CFG1.INI", 1234, 7);
  EXPECT_EQ(temp, folder_ / "CFG1.INI.1234-7.tmp");
  struct Case {
    const char* name;
    std::optional<long> writer;
  };
  const Case cases[] = {
      {"CFG1.INI.1234-7.tmp", 1234},
      {"MP.log.99-0.tmp", 99},
      {"CFG1.INI.tmp", std::nullopt},
      {"CFG1.INI.12a-7.tmp", std::nullopt},
      {"CFG1.INI.12-7b.tmp", std::nullopt},
      {"CFG1.INI.-7.tmp", std::nullopt},
      {"CFG1.INI.12-.tmp", std::nullopt},
      {".12-7.tmp", std::nullopt},  // no file name before it
      {"CFG1.INI.0-7.tmp", std::nullopt},
      {"CFG1.INI.12-7.tmp.bak", std::nullopt},
      {"CFG1.INI.99999999999-1.tmp", std::nullopt},
      {"notes-1.tmp", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplacementWriter(c.name), c.writer) << c.name;
}

// Only this pattern, only writers that have ended: another process's file while it writes, this
// process's own, and everything else stay.
TEST_F(FileReplace, StaleTemporaryFilesOfEndedWritersAreRemoved) {
  const std::string self = std::to_string(::getpid());
  const std::string dead = std::to_string(kDeadWriter);
  Touch("CFG1.INI");
  Touch("CFG1.INI." + dead + "-3.tmp");
  Touch("MP.log." + dead + "-0.tmp");
  Touch("CFG1.INI." + std::to_string(kLiveWriter) + "-0.tmp");
  Touch("CFG1.INI." + self + "-1.tmp");
  Touch("notes.tmp");
  Touch("CFG1.INI.abc-1.tmp");
  fs::create_directories(folder_ / ("kept." + dead + "-1.tmp"));
  const auto removed = RemoveStaleReplacements(folder_, OnlyTheLiveWriterRuns);
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(Names(), (std::set<std::string>{"CFG1.INI", "CFG1.INI." + std::to_string(kLiveWriter) + "-0.tmp",
                                            "CFG1.INI." + self + "-1.tmp", "notes.tmp", "CFG1.INI.abc-1.tmp",
                                            "kept." + dead + "-1.tmp"}));
  EXPECT_TRUE(RemoveStaleReplacements(folder_ / "absent", OnlyTheLiveWriterRuns).empty());
}

// A process that has ended is no longer there; this one is.
TEST_F(FileReplace, ProcessesThatEndedAreNotAlive) {
  EXPECT_TRUE(ProcessIsAlive(::getpid()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessIsAlive(child));
  // The file it was writing when it ended goes with the next clean-up.
  Touch(ReplacementName("CFG1.INI", child, 0).string());
  EXPECT_EQ(RemoveStaleReplacements(folder_).size(), 1u);
  EXPECT_EQ(Names(), std::set<std::string>{});
}

}  // namespace
}  // namespace zql::platform
