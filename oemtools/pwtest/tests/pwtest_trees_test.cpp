// The copy of a host tree onto a disk's volume and the comparison of a tree with it, on a produced
// disk without a password (one view, the volume the fixture wrote).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "oemtools/pwtest/tests/pwtest_fixture.h"
#include "oemtools/pwtest/trees.h"

namespace zql::pwtest {
namespace {

using testing::DiskSpec;
using testing::Tree;

// Each test gets its own station with one disk and works on that disk by its letter. Host trees
// are written beside it through Host(), so a test can pair many source trees with the same volume.
class pwtest_Trees : public testing::PwTestStation {
 protected:
  void SetUp() override {
    PwTestStation::SetUp();
    DiskSpec plain;
    plain.chip = "0x04";
    plain.keyFiles = false;
    Prepare({plain});
    station = Install();
    ASSERT_TRUE(station);
    letter = station->DriveLetter(0);
    ClearSense(*station, 0);  // the plug's unit attention, which the library would read first
  }
  // Each call takes a new numbered folder, so files of an earlier tree never mix into a later one.
  std::filesystem::path Host(const Tree& tree) {
    const auto root = hosts_.path() / std::to_string(made_++);
    testing::WriteTree(root, tree);
    return root;
  }
  std::shared_ptr<flashsim::Station> station;
  char letter = 0;
  testing::TempFolder hosts_;
  int made_ = 0;
};

TEST_F(pwtest_Trees, CopiesSizesAndComparesATree) {
  const auto dir = Host(testing::DirTree());
  // 20000, 3000 and 1 bytes: 40 + 6 + 1 sectors
  EXPECT_EQ(CopyTreeToDisk(dir, 0), 47);
  // The copy counts files, not folders or sectors: the same tree that measured 47 gives 3.
  std::string failure;
  EXPECT_EQ(CopyTreeToDisk(dir, letter, &failure), 3) << failure;
  EXPECT_EQ(CompareTrees(dir, letter), 1);
  EXPECT_EQ(CopyTreeToDisk(dir, letter, &failure), 3) << "a second copy overwrites: " << failure;
  EXPECT_EQ(CompareTrees(dir, letter), 1);

  // The comparison runs from the host tree to the disk, so a case needs to hold just the file that
  // differs; the other files left on the volume do not matter. With create false the source folder
  // is never made.
  struct Case {
    const char* what;
    Tree tree;
    bool create = true;
  } const differ[] = {
      {"a byte differs", {{"A.TXT", std::string(testing::DirTree().at("A.TXT")).replace(100, 1, "#")}}},
      {"the size differs", {{"SUB/B.BIN", testing::DirTree().at("SUB/B.BIN") + "x"}}},
      {"not on the disk", {{"SUB/NEW.TXT", "new"}}},
      {"an empty tree", {}},
      {"no tree", {}, false},
  };
  for (const Case& c : differ) {
    SCOPED_TRACE(c.what);
    const auto source = c.create ? Host(c.tree) : hosts_.path() / "missing";
    // Makes sure the folder exists, so that this case tests an empty listing and not an unreadable
    // folder.
    if (c.create && c.tree.empty()) std::filesystem::create_directories(source);
    EXPECT_EQ(CompareTrees(source, letter), 0);
  }
  EXPECT_EQ(CompareTrees(dir, 'Q'), 0) << "no volume on the letter";
  EXPECT_EQ(CopyTreeToDisk(dir, 'Q'), kTreeFailed);
}

// What the volume cannot hold, or what is no plain file, fails the copy with its line; nothing
// lands outside the volume's root.
TEST_F(pwtest_Trees, RefusesWhatTheVolumeCannotHold) {
  // The tree is built by a function, so it is made inside the loop, under the trace of its own
  // case.
  struct Case {
    const char* what;
    std::function<std::filesystem::path()> make;
  } const cases[] = {
      {"a name with a colon", [&] { return Host({{"A:B.TXT", "x"}}); }},
      {"a name with a backslash", [&] { return Host({{"..\\\\OUT.TXT", "x"}}); }},
      {"a symlink to a file", [&] {
         const auto root = Host({{"REAL.TXT", "x"}});
         std::filesystem::create_symlink(root / "REAL.TXT", root / "LINK.TXT");
         return root;
       }},
      {"a symlink to a folder outside", [&] {
         // A.TXT sorts before UP, so a plain file is already copied when the link stops the walk;
         // the call must still report failure, not a count of 1.
         const auto root = Host({{"A.TXT", "x"}});
         std::filesystem::create_directory_symlink(hosts_.path(), root / "UP");
         return root;
       }},
      {"a fifo", [&] {
         // Opening a pipe that has no writer would block, so this case also shows that the entry's
         // type is checked before it is opened.
         const auto root = Host({{"A.TXT", "x"}});
         mkfifo((root / "PIPE").c_str(), 0600);
         return root;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto source = c.make();
    std::string failure;
    EXPECT_EQ(CopyTreeToDisk(source, letter, &failure), kTreeFailed);
    EXPECT_EQ(failure.rfind("CopyFile() from ", 0), 0u) << failure;
    EXPECT_NE(failure.find("fail with error = "), std::string::npos) << failure;
    // An entry that cannot be copied must not compare as equal either, even where its plain
    // neighbours did reach the disk.
    EXPECT_EQ(CompareTrees(source, letter), 0);
  }
  // The volume is opened afresh and its root listed: the backslash name must not have been cut
  // down to its last part and stored there.
  std::vector<platform::VolumeFileEntry> root;
  std::string why;
  auto volume = platform::VolumeFileSystem().Open(letter, &why);
  ASSERT_TRUE(volume);
  ASSERT_TRUE(volume->List({}, &root));
  for (const auto& e : root) EXPECT_NE(e.name, "OUT.TXT");
}

}  // namespace
}  // namespace zql::pwtest
