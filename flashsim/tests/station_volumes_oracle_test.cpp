// The station's own file system judged by the outside tools: a volume made by mkfs.fat on an
// older disk's LUN, a tree copied onto it through the volume-files service with one file hidden;
// after a re-plug the exported LUN image lists the tree to mtools and passes fsck.fat.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "flashsim/station_volumes.h"
#include "flashsim/tests/older_cis_fixture.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/tests/test_files.h"

namespace zql::flashsim {
namespace {

namespace fs = std::filesystem;
using testfiles::FindTool;
using testfiles::Quote;
using testfiles::RunTool;
using testfiles::ToolRun;

class flashsim_VolumeOracle : public testing::StationTest {};

TEST_F(flashsim_VolumeOracle, ATreeCopiedThroughTheServicePassesTheOutsideTools) {
  const std::string mkfs = FindTool("mkfs.fat"), fsck = FindTool("fsck.fat"), mdir = FindTool("mdir"),
                    mattrib = FindTool("mattrib"), mcopy = FindTool("mcopy");
  if (mkfs.empty() || fsck.empty() || mdir.empty() || mattrib.empty() || mcopy.empty()) {
    GTEST_SKIP() << "mkfs.fat, fsck.fat and mtools are needed (scripts/setup installs them)";
  }
  auto station = Make("[disk1]\nchip = 0x22\nflash_id = 98 75 / EC 76\nces = 2\n" + testing::kHandCisFlash);
  // The flash is filled directly, not by commands to the disk, so the re-plug has to come after it
  // for the disk to start up from these contents.
  testing::HandCis().Write(station->disk(0));
  station->Unplug(0);
  station->Plug(0);
  ClearAttention(*station);

  // The LUN's capacity, and a FAT16 volume of that size from mkfs.fat written onto it.
  uint8_t capacity[8] = {};
  const uint8_t readCapacity[10] = {0x25};
  auto r = station->Execute(0, std::nullopt, readCapacity, DataDirection::In, capacity, sizeof capacity);
  ASSERT_TRUE(r && r->status == kStatusGood);
  // READ CAPACITY returns the last LBA, big-endian, so the number of sectors is one more.
  const uint32_t sectors = GetBe32(capacity) + 1;
  const fs::path made = folder_.path() / "made.img";
  ASSERT_EQ(RunTool("truncate -s " + std::to_string(uint64_t{sectors} * 512) + " " + Quote(made.string())).status, 0);
  ToolRun format = RunTool(mkfs + " -F 16 -s 1 -n ORACLE -i 5EED1234 " + Quote(made.string()));
  ASSERT_EQ(format.status, 0) << format.output;
  const std::vector<uint8_t> image = testfiles::ReadBytes(made);
  const uint32_t written = 400;  // boot sector, FATs and root folder of this size
  // The image is sent sector by sector with WRITE(10): LBA in bytes 2 to 5, a count of 1 in bytes
  // 7 and 8. Sectors from 400 on are left as the disk has them.
  for (uint32_t lba = 0; lba < written; ++lba) {
    uint8_t cdb[10] = {0x2A};
    PutBe32(cdb + 2, lba);
    PutBe16(cdb + 7, 1);
    std::vector<uint8_t> sector(image.begin() + lba * 512, image.begin() + (lba + 1) * 512);
    r = station->Execute(0, std::nullopt, cdb, DataDirection::Out, sector.data(), 512);
    ASSERT_TRUE(r && r->status == kStatusGood) << lba;
  }

  // the tree, through the service
  const std::map<std::string, std::vector<uint8_t>> files = {
      {"README.TXT", testing::Pattern(100, 1)},
      {"DATA/BIG.BIN", testing::Pattern(70000, 2)},
      {"DATA/EMPTY.DAT", {}},
      {"DATA/DEEP/LAST.TXT", testing::Pattern(513, 3)},
      {"SECRET.KEY", testing::Pattern(32, 4)},
  };
  StationVolumeFiles service(station);
  std::string error;
  auto volume = service.Open('D', &error);
  ASSERT_TRUE(volume) << error;
  // Parents are made before their children, and both before the files, as a write does not create
  // missing folders.
  ASSERT_TRUE(volume->MakeFolder({"DATA"}));
  ASSERT_TRUE(volume->MakeFolder({"DATA", "DEEP"}));
  for (const auto& [path, bytes] : files) {
    platform::VolumeFileName name;
    for (size_t from = 0;;) {
      const size_t slash = path.find('/', from);
      // Splits DATA/DEEP/LAST.TXT into DATA, DEEP and LAST.TXT. For the last part slash is npos;
      // the count is then huge and substr stops at the end of the string. The break has to come
      // before slash + 1, which would wrap to 0 and start over.
      name.push_back(path.substr(from, slash - from));
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    // With clusters of 512 bytes the sizes cover the chain lengths of interest: 0 bytes needs no
    // cluster, 100 needs one, 513 just spills into a second, 70000 takes 137.
    const auto w = volume->Write(name, bytes);
    ASSERT_TRUE(w) << path << ": " << w.message;
  }
  ASSERT_TRUE(volume->SetHidden({"SECRET.KEY"}, true));
  ASSERT_TRUE(volume->Remove({"DATA", "EMPTY.DAT"}));
  ASSERT_TRUE(volume->Write({"DATA", "EMPTY.DAT"}, {}));
  ASSERT_TRUE(volume->Flush());

  station->Unplug(0);
  station->Plug(0);
  // Exported after the re-plug, so the image shows what the disk finds on its flash after a
  // restart, not what it held in memory.
  station->ExportImages();
  const fs::path lun = folder_.path() / "disk1" / "lun0.img";
  ASSERT_TRUE(fs::exists(lun));
  const std::string at = " -i " + Quote(lun.string());

  ToolRun check = RunTool(fsck + " -n -v " + Quote(lun.string()));
  EXPECT_EQ(check.status, 0) << check.output;

  // The -a option makes mdir include hidden files; without it SECRET.KEY would be absent from the
  // listing. -b prints bare full paths and -/ descends into folders.
  ToolRun listing = RunTool("MTOOLS_SKIP_CHECK=1 " + mdir + at + " -a -/ -b ::/");
  ASSERT_EQ(listing.status, 0) << listing.output;
  std::set<std::string> listed;
  for (size_t from = 0; from < listing.output.size();) {
    size_t to = listing.output.find('\n', from);
    if (to == std::string::npos) to = listing.output.size();
    std::string line = listing.output.substr(from, to - from);
    // Folders are printed with a closing slash, so "::/DATA/" becomes "DATA" here. Lines that do
    // not start with "::/" are skipped.
    if (!line.empty() && line.back() == '/') line.pop_back();
    if (line.rfind("::/", 0) == 0) listed.insert(line.substr(3));
    from = to + 1;
  }
  EXPECT_EQ(listed, (std::set<std::string>{"README.TXT", "DATA", "DATA/BIG.BIN", "DATA/EMPTY.DAT", "DATA/DEEP",
                                           "DATA/DEEP/LAST.TXT", "SECRET.KEY"}));

  ToolRun attributes = RunTool("MTOOLS_SKIP_CHECK=1 " + mattrib + at + " -/ ::/");
  ASSERT_EQ(attributes.status, 0) << attributes.output;
  for (size_t from = 0; from < attributes.output.size();) {
    size_t to = attributes.output.find('\n', from);
    if (to == std::string::npos) to = attributes.output.size();
    const std::string line = attributes.output.substr(from, to - from);
    const size_t colon = line.find("::/");
    if (colon != std::string::npos) {
      // The flag is looked for ahead of the path alone, so an H in a file name does not count. The
      // comparison works both ways: SECRET.KEY must be hidden and no other entry may be.
      const bool hidden = line.substr(0, colon).find('H') != std::string::npos;
      EXPECT_EQ(hidden, line.substr(colon) == "::/SECRET.KEY") << line;
    }
    from = to + 1;
  }

  for (const auto& [path, bytes] : files) {
    const fs::path out = folder_.path() / "out.bin";
    // Removed before each copy, so that bytes from the previous file cannot be taken for this
    // one's.
    fs::remove(out);
    ToolRun copy = RunTool("MTOOLS_SKIP_CHECK=1 " + mcopy + " -n" + at + " " + Quote("::/" + path) + " " +
                           Quote(out.string()));
    ASSERT_EQ(copy.status, 0) << path << "\n" << copy.output;
    EXPECT_EQ(testfiles::ReadBytes(out), bytes) << path;
  }
}

}  // namespace
}  // namespace zql::flashsim
