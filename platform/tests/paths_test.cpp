/*
 * Checks path lookup against a real folder on disk that the fixture builds before each test and
 * deletes afterwards. FindFileNoCase gets full paths whose file name may differ in case, while
 * PathInFolder gets relative texts as a setting would hold them, with either separator, dot parts
 * and attempts to leave the folder. Wanted results are built on the same root, so whole paths are
 * compared.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace zql::platform {
namespace {

namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs side by side out of each other's folder.
    root_ = fs::path(::testing::TempDir()) /
            ("zql_paths_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "Isp_Code");
    std::ofstream(root_ / "Isp_Code" / "9930_3F2A.BIN") << "x";
    std::ofstream(root_ / "CFG1.ini") << "x";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PathsTest, FindsAFileWithoutRegardToCaseInsideItsFolder) {
  for (const char* name : {"CFG1.INI", "CFG1.ini", "Cfg1.ini", "cfg1.INI"}) {
    EXPECT_EQ(FindFileNoCase(root_ / name), root_ / "CFG1.ini") << name;
  }
  // Without a match, or without the folder, the path comes back as given, not empty.
  EXPECT_EQ(FindFileNoCase(root_ / "VKUSBMP.INI"), root_ / "VKUSBMP.INI");
  EXPECT_EQ(FindFileNoCase(root_ / "nofolder" / "x.ini"), root_ / "nofolder" / "x.ini");
}

TEST_F(PathsTest, TurnsAPathFromASettingIntoOneInsideItsFolder) {
  struct Case {
    const char* text;
    // No value means the text is refused; an empty path means the folder itself.
    // "images\a\..\cd.iso" folds to images/cd.iso, but "a\..\..\cd.iso" climbs one level above the
    // folder and is refused.
    std::optional<fs::path> want;  // relative to the folder
  } cases[] = {
      {"ISP_CODE\\9930_3f2a.bin", fs::path("Isp_Code") / "9930_3F2A.BIN"},
      {"isp_code/9930_3F2A.BIN", fs::path("Isp_Code") / "9930_3F2A.BIN"},
      {".\\cfg1.ini", fs::path("CFG1.ini")},
      {"images\\a\\..\\cd.iso", fs::path("images") / "cd.iso"},
      {"New\\Sub\\file.bin", fs::path("New") / "Sub" / "file.bin"},
      {"logs\\", fs::path("logs")},
      {".", fs::path()},
      {"", std::nullopt},
      {"C:\\images\\cd.iso", std::nullopt},
      {"d:cd.iso", std::nullopt},
      {"\\images\\cd.iso", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\\\server\\share\\cd.iso", std::nullopt},
      {"..\\cd.iso", std::nullopt},
      {"a\\..\\..\\cd.iso", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = PathInFolder(root_, c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      // Joining an empty path would add a trailing separator and no longer equal root_.
      EXPECT_EQ(*got, c.want->empty() ? root_ : root_ / *c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace zql::platform
