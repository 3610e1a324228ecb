// A disk the tester copied and compared: what a host then reads of it (the view an unlocked disk
// shows, exported when the station closes) is a clean FAT volume holding the DIR tree, to the
// outside tools.
#include <gtest/gtest.h>

#include "oemtools/pwtest/test_pass.h"
#include "oemtools/pwtest/tests/pwtest_fixture.h"
#include "platform/tests/test_files.h"

namespace zql::pwtest {
namespace {

using testing::DiskSpec;

class pwtest_Oracle : public testing::PwTestStation {};

TEST_F(pwtest_Oracle, CopiedDiskPassesTheOutsideTools) {
  const std::string fsck = testfiles::FindTool("fsck.fat");
  const std::string mdir = testfiles::FindTool("mdir");
  if (fsck.empty() || mdir.empty()) GTEST_SKIP() << "fsck.fat or mdir missing (scripts/setup installs them)";
  Prepare({DiskSpec{}});
  const auto host = values_.path() / "host";
  testing::WriteTree(host / "DIR", testing::DirTree());
  testing::WriteTree(host / "Key", testing::KeyTree());
  {
    auto station = Install();
    ASSERT_TRUE(station);
    std::ostringstream out;
    const PassSettings settings{testing::kDefaultPassword, host / "DIR", host / "Key"};
    ASSERT_EQ(RunTestPass(settings, out), 0) << out.str();
    Uninstall();
    station->ExportImages();  // as the program's end does
  }
  // disk1/lun0.img is what the unlocked disk shows
  const auto image = folder_.path() / "disk1" / "lun0.img";
  const auto mbr = flashsim::testing::ReadFileBytes(image, 0, testing::kSector);
  const uint32_t start = GetLe32(mbr.data() + 454), sectors = GetLe32(mbr.data() + 458);
  ASSERT_GT(sectors, 0u);
  const auto volume = values_.path() / "volume.img";
  ASSERT_TRUE(flashsim::testing::CopyFileRange(image, uint64_t{start} * testing::kSector,
                                                uint64_t{sectors} * testing::kSector, volume));
  const auto checked = testfiles::RunTool(fsck + " -n " + testfiles::Quote(volume.string()));
  EXPECT_EQ(checked.status, 0) << checked.output;
  const auto listed = testfiles::RunTool("MTOOLS_SKIP_CHECK=1 " + mdir + " -/ -b -i " + testfiles::Quote(volume.string()) + " ::");
  EXPECT_EQ(listed.status, 0) << listed.output;
  for (const char* name : {"::/A.TXT", "::/SUB/B.BIN", "::/SUB/DEEP/C.TXT"}) {
    EXPECT_NE(listed.output.find(name), std::string::npos) << name << " in\n" << listed.output;
  }
}

}  // namespace
}  // namespace zql::pwtest
