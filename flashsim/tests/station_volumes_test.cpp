// The station's own FAT file system: what it mounts, what it writes, what it refuses; and the
// volumes of the station's disks with their locks, held files and mounts.
#include <gtest/gtest.h>

#include <map>

#include "flashsim/station_fat.h"
#include "flashsim/station_storage.h"
#include "flashsim/station_volumes.h"
#include "flashsim/tests/hand_fat_fixture.h"
#include "flashsim/tests/older_cis_fixture.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/bytes.h"

namespace zql::flashsim {
namespace {

using platform::VolumeFileCode;
using platform::VolumeFileEntry;
using testing::HandFat;

// A medium in memory with 512-byte sectors, used in place of a disk. The test can read `bytes`
// directly to see what was written, or damage the contents before a mount.
class MemorySectors : public FatSectors {
 public:
  explicit MemorySectors(uint32_t sectors) : bytes(size_t{sectors} * 512, 0) {}
  bool Read(uint64_t lba, std::span<uint8_t> data) override {
    // A request that reaches past the end is refused as a whole, with nothing copied. On 200
    // sectors, LBA 199 with one sector passes and LBA 200 fails. The data must be whole sectors,
    // because the division drops a remainder.
    if ((lba + data.size() / 512) * 512 > bytes.size()) return false;
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(lba * 512), data.size(), data.begin());
    return true;
  }
  bool Write(uint64_t lba, std::span<const uint8_t> data) override {
    if (failWrites || (lba + data.size() / 512) * 512 > bytes.size()) return false;
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<ptrdiff_t>(lba * 512));
    return true;
  }
  // Places an image at sector 0 and leaves the sectors after it alone. The image may not be larger
  // than the medium, and failWrites has no effect here.
  void Put(const std::vector<uint8_t>& image) { std::copy(image.begin(), image.end(), bytes.begin()); }
  std::vector<uint8_t> bytes;
  bool failWrites = false;
};

// Keyed by name, so a test can look entries up directly. Indexing with a missing name yields a
// default entry instead of a failure, which is why the callers also check sizes. EXPECT is used
// because ASSERT cannot return from a function with a result.
std::map<std::string, VolumeFileEntry> Listed(StationFat& fat, const platform::VolumeFileName& folder) {
  std::vector<VolumeFileEntry> entries;
  EXPECT_TRUE(fat.List(folder, &entries));
  std::map<std::string, VolumeFileEntry> byName;
  for (auto& e : entries) byName[e.name] = e;
  return byName;
}

TEST(flashsim_StationFat, MountsWhatTheBootSectorDescribes) {
  struct Case {
    const char* what;
    HandFat volume;
    bool fat12;
  } cases[] = {
      {"FAT16 at sector 0", HandFat{}, false},
      {"FAT12", HandFat{.totalSectors = 2880, .sectorsPerCluster = 1, .rootEntries = 224, .fat16 = false}, true},
      {"FAT16 behind a boot record", HandFat{.totalSectors = 20000, .sectorsPerCluster = 2, .partitionStart = 63}, false},
      {"one FAT", HandFat{.fats = 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The medium includes the sectors ahead of the partition: 63 + 20000 = 20063 in the boot
    // record case, where the volume has to start at 63.
    MemorySectors sectors(c.volume.partitionStart + c.volume.totalSectors);
    sectors.Put(c.volume.Image());
    StationFat fat;
    std::string error;
    ASSERT_TRUE(fat.Mount(sectors, &error)) << error;
    EXPECT_EQ(fat.IsFat12(), c.fat12);
    EXPECT_EQ(fat.Serial(), c.volume.serial);
    EXPECT_EQ(fat.VolumeStart(), c.volume.partitionStart);

    // a tree: files of every size class around a cluster, a folder, a file inside it
    const size_t cluster = 512u * c.volume.sectorsPerCluster;
    // With two sectors a cluster the sizes are 0, 1, 1024, 1025 and 20487 bytes, which take 0, 1,
    // 1, 2 and 21 clusters: no chain, one cluster partly and exactly full, one byte over, and a
    // long chain.
    const std::vector<std::vector<uint8_t>> files = {
        {}, testing::Pattern(1, 1), testing::Pattern(cluster, 2), testing::Pattern(cluster + 1, 3),
        testing::Pattern(20 * cluster + 7, 4)};
    for (size_t i = 0; i < files.size(); ++i) {
      ASSERT_TRUE(fat.Write({"FILE" + std::to_string(i) + ".BIN"}, files[i]));
    }
    ASSERT_TRUE(fat.MakeFolder({"Docs"}));
    // The folder was made as "Docs" and is found as "docs": lookups ignore case, and the listing
    // further down shows the stored name in upper case.
    ASSERT_TRUE(fat.Write({"docs", "readme.txt"}, testing::Pattern(3000, 5)));
    ASSERT_TRUE(fat.SetHidden({"FILE1.BIN"}, true));

    // read back through a fresh mount: everything is on the sectors
    StationFat again;
    ASSERT_TRUE(again.Mount(sectors, &error)) << error;
    for (size_t i = 0; i < files.size(); ++i) {
      std::vector<uint8_t> back;
      ASSERT_TRUE(again.Read({"file" + std::to_string(i) + ".bin"}, &back)) << i;
      EXPECT_EQ(back, files[i]) << i;
    }
    std::vector<uint8_t> back;
    ASSERT_TRUE(again.Read({"DOCS", "README.TXT"}, &back));
    EXPECT_EQ(back, testing::Pattern(3000, 5));
    auto root = Listed(again, {});
    // The five files and the folder DOCS.
    ASSERT_EQ(root.size(), files.size() + 1);
    EXPECT_TRUE(root["DOCS"].folder);
    EXPECT_TRUE(root["FILE1.BIN"].hidden);
    EXPECT_FALSE(root["FILE2.BIN"].hidden);
    EXPECT_EQ(root["FILE4.BIN"].size, files[4].size());
    EXPECT_EQ(Listed(again, {"DOCS"}).size(), 1u);  // "." and ".." are not listed

    // overwrite shorter, remove: the clusters come back
    ASSERT_TRUE(again.Write({"FILE4.BIN"}, testing::Pattern(10, 6)));
    ASSERT_TRUE(again.Read({"FILE4.BIN"}, &back));
    EXPECT_EQ(back, testing::Pattern(10, 6));
    EXPECT_TRUE(Listed(again, {})["FILE1.BIN"].hidden) << "an overwrite keeps the attributes";
    // A folder with something in it is refused, so the file has to go first. Afterwards a path
    // through the removed folder gives NotFound.
    EXPECT_EQ(again.Remove({"DOCS"}).code, VolumeFileCode::NotEmpty);
    ASSERT_TRUE(again.Remove({"DOCS", "README.TXT"}));
    ASSERT_TRUE(again.Remove({"DOCS"}));
    EXPECT_EQ(again.Read({"DOCS", "README.TXT"}, &back).code, VolumeFileCode::NotFound);
    EXPECT_EQ(Listed(again, {}).size(), files.size());
  }
}

TEST(flashsim_StationFat, WritesTheEntryFieldsAndBothFats) {
  HandFat volume;
  MemorySectors sectors(volume.totalSectors);
  sectors.Put(volume.Image());
  StationFat fat;
  ASSERT_TRUE(fat.Mount(sectors, nullptr));
  ASSERT_TRUE(fat.Write({"a.txt"}, testing::Pattern(700, 1)));  // two clusters
  const uint8_t* fat1 = &sectors.bytes[512];
  // The layout is the boot sector, the first FAT from sector 1, the second right behind it, then
  // the root folder. FAT16 entries are two bytes, so cluster 2, the first data cluster, has its
  // entry at offset 4.
  const uint8_t* fat2 = &sectors.bytes[512 * (1 + volume.FatSectors())];
  EXPECT_EQ(GetLe16(fat1 + 4), 3);       // cluster 2 -> 3
  EXPECT_EQ(GetLe16(fat1 + 6), 0xFFFF);  // cluster 3 ends the chain
  EXPECT_TRUE(std::equal(fat1, fat1 + 512, fat2));
  const uint8_t* entry = &sectors.bytes[512 * (1 + 2 * volume.FatSectors())];
  // A name is stored as eight plus three characters, padded with blanks, in upper case and without
  // the dot. Byte 11 holds the attributes, 26 the first cluster and 28 the size.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry), 11), "A       TXT");
  EXPECT_EQ(entry[11], station_fat::kAttrArchive);
  EXPECT_EQ(GetLe16(entry + 26), 2);
  EXPECT_EQ(GetLe32(entry + 28), 700u);
  const uint8_t* data = &sectors.bytes[512 * volume.DataStart()];
  EXPECT_TRUE(std::equal(data, data + 700, testing::Pattern(700, 1).begin()));
}

TEST(flashsim_StationFat, RefusesWhatItCannotHoldAndChangesNothing) {
  // Sixteen root entries of 32 bytes fill exactly one sector, so the folder can be filled quickly
  // below.
  HandFat volume{.totalSectors = 200, .rootEntries = 16};
  MemorySectors sectors(volume.totalSectors);
  sectors.Put(volume.Image());
  StationFat fat;
  ASSERT_TRUE(fat.Mount(sectors, nullptr));
  const auto before = sectors.bytes;
  struct Case {
    platform::VolumeFileName name;
    size_t size;
    VolumeFileCode code;
  } cases[] = {
      {{"long file name.txt"}, 1, VolumeFileCode::BadName},
      {{"A.TEXT"}, 1, VolumeFileCode::BadName},
      {{"A+B"}, 1, VolumeFileCode::BadName},
      {{"NOFOLDER", "A"}, 1, VolumeFileCode::NotFound},
      {{"BIG"}, 200 * 512, VolumeFileCode::Full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.back());
    EXPECT_EQ(fat.Write(c.name, std::vector<uint8_t>(c.size, 1)).code, c.code);
    // Compared after each refusal. For BIG this means that the room is checked before anything is
    // written: 200 sectors of data cannot fit on a volume of 200 that also holds a boot sector,
    // FATs and a root folder.
    EXPECT_EQ(sectors.bytes, before);
  }
  // a full root folder
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(fat.Write({"F" + std::to_string(i)}, {})) << i;
  // Empty files take an entry but no cluster, so it is the seventeenth entry that fails here and
  // not a lack of data space.
  EXPECT_EQ(fat.Write({"ONEMORE"}, {}).code, VolumeFileCode::Full);
  EXPECT_EQ(fat.MakeFolder({"F1"}).code, VolumeFileCode::NotAFolder);
  // a medium that refuses writes
  sectors.failWrites = true;
  EXPECT_EQ(fat.Remove({"F1"}).code, VolumeFileCode::Failed);
}

TEST(flashsim_StationFat, ADamagedVolumeGivesAnError) {
  HandFat volume;
  const size_t fat = 512, root = 512 * (1 + 2 * size_t{volume.FatSectors()});
  struct Case {
    const char* what;
    // Edits a fresh image before the mount. Where `mounts` is false, the boot sector alone must be
    // enough to refuse the volume; the others mount, and the fault lies in a chain.
    std::function<void(std::vector<uint8_t>&)> damage;
    bool mounts;
  } cases[] = {
      {"no signature", [](auto& b) { b[510] = 0; }, false},
      {"sector size 1024", [](auto& b) { PutLe16(&b[11], 1024); }, false},
      {"three sectors a cluster", [](auto& b) { b[13] = 3; }, false},
      {"no FATs", [](auto& b) { b[16] = 0; }, false},
      {"FAT32 layout", [](auto& b) { PutLe16(&b[22], 0); }, false},
      {"a FAT too small", [](auto& b) { PutLe16(&b[22], 1); }, false},
      {"areas beyond the volume", [](auto& b) { PutLe16(&b[19], 20); }, false},
      {"a chain in a loop", [&](auto& b) {
         // Cluster 2 points to 3 and 3 back to 2. The entry claims 5000 bytes, which is ten
         // clusters of 512, so a reader that just follows the links would go round the loop to get
         // them.
         PutLe16(&b[fat + 4], 3), PutLe16(&b[fat + 6], 2);
         std::copy_n("LOOP       ", 11, &b[root]);
         PutLe16(&b[root + 26], 2), PutLe32(&b[root + 28], 5000);
       }, true},
      {"a chain out of the volume", [&](auto& b) {
         std::copy_n("LOOP       ", 11, &b[root]);
         PutLe16(&b[root + 26], 0xFFF0), PutLe32(&b[root + 28], 5);
       }, true},
      {"a folder out of the volume", [&](auto& b) {
         std::copy_n("LOOP       ", 11, &b[root]);
         // Marked as a folder, so the bad first cluster belongs to a folder's chain and not to a
         // file's data.
         b[root + 11] = station_fat::kAttrFolder;
         PutLe16(&b[root + 26], 0xFFF0);
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySectors sectors(volume.totalSectors);
    auto image = volume.Image();
    c.damage(image);
    sectors.Put(image);
    StationFat fat;
    std::string error;
    ASSERT_EQ(fat.Mount(sectors, &error), c.mounts) << error;
    if (!c.mounts) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    std::vector<uint8_t> data;
    std::vector<VolumeFileEntry> entries;
    const bool read = fat.Read({"LOOP"}, &data) && fat.List({"LOOP"}, &entries);
    EXPECT_FALSE(read);
  }
}

// ---- the station's volumes ----

class StationVolumesTest : public testing::StationTest {
 protected:
  // The order matters: the flash is filled first, the re-plug makes the disk start from it, and
  // only then can the volume be written through the disk's commands.
  void SetUp() override {
    StationTest::SetUp();
    station = Make("[disk1]\nchip = 0x22\nflash_id = 98 75 / EC 76\nces = 2\n" + testing::kHandCisFlash);
    testing::HandCis().Write(station->disk(0));
    Replug();
    Format(volume);
  }
  // ClearAttention comes last because plugging in leaves a unit attention that would otherwise
  // meet the next command.
  void Replug() {
    station->Unplug(0);
    station->Plug(0);
    ClearAttention(*station);
  }
  void Format(const HandFat& fat) {
    const auto image = fat.Image();
    for (size_t at = 0; at < image.size(); at += 512) {
      std::vector<uint8_t> sector(image.begin() + static_cast<ptrdiff_t>(at),
                                  image.begin() + static_cast<ptrdiff_t>(at + 512));
      // WRITE(10) of one sector. Only the low 16 bits of the LBA are filled in, enough for 65536
      // sectors; LBA 300 is 0x012C and gives bytes 0x01 and 0x2C.
      const uint8_t cdb[10] = {0x2A, 0, 0, 0, static_cast<uint8_t>(at / 512 >> 8), static_cast<uint8_t>(at / 512),
                               0, 0, 1, 0};
      auto r = station->Execute(0, std::nullopt, cdb, DataDirection::Out, sector.data(), 512);
      ASSERT_TRUE(r && r->status == kStatusGood);
    }
  }

  std::shared_ptr<Station> station;
  HandFat volume{.totalSectors = 6000};
};

TEST_F(StationVolumesTest, FilesGoThroughTheDisksDataPathAndStayAfterAReplug) {
  StationVolumeFiles service(station);
  std::string error;
  auto files = service.Open('D', &error);
  ASSERT_TRUE(files) << error;
  ASSERT_TRUE(files->MakeFolder({"SUB"}));
  ASSERT_TRUE(files->Write({"SUB", "A.TXT"}, testing::Pattern(5000, 1)));
  ASSERT_TRUE(files->Flush());
  Replug();
  // Opened anew after the re-plug, so the file has to come from the disk and not from anything the
  // first volume object kept.
  auto again = service.Open('D', &error);
  ASSERT_TRUE(again) << error;
  std::vector<uint8_t> back;
  ASSERT_TRUE(again->Read({"SUB", "A.TXT"}, &back));
  EXPECT_EQ(back, testing::Pattern(5000, 1));
  EXPECT_EQ(StationVolumes::Of(station)->Serial('D'), volume.serial);
  EXPECT_FALSE(service.Open('E', &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(StationVolumesTest, AnotherBootSectorIsAnotherVolume) {
  auto volumes = StationVolumes::Of(station);
  EXPECT_EQ(volumes->Serial('D'), volume.serial);
  HandFat other = volume;
  other.serial = 0x0BADF00D;
  Format(other);
  // The same `volumes` object must notice that the boot sector changed beneath it, though nobody
  // told it of the new format. Without FATs the volume cannot be mounted, and there is no serial.
  EXPECT_EQ(volumes->Serial('D'), other.serial);
  Format(HandFat{.totalSectors = 6000, .fats = 0});
  EXPECT_EQ(volumes->Serial('D'), std::nullopt);
}

TEST_F(StationVolumesTest, LocksFailWhileAFileIsHeldOpen) {
  auto storage = std::make_shared<StationStorage>(station);
  auto volumes = StationVolumes::Of(station);
  const auto a = storage->OpenVolume("\\\\.\\D:");
  const auto b = storage->OpenVolume("\\\\.\\D:");
  ASSERT_NE(a, platform::kInvalidHandle);
  {
    // The hold lasts as long as this object, so the closing brace releases it and the lock after
    // the block can succeed.
    auto held = volumes->HoldOpenFile('D');
    EXPECT_FALSE(storage->LockVolume(a));
    EXPECT_FALSE(storage->DismountVolume(a));
  }
  // released: one handle locks, the other cannot, nor dismount; the files wait for the unlock
  ASSERT_TRUE(storage->LockVolume(a));
  EXPECT_FALSE(storage->LockVolume(b));
  EXPECT_FALSE(storage->DismountVolume(b));
  // Opening still works while the volume is locked; it is the write that fails. The result of Open
  // is used without a check, so it must not be null here.
  EXPECT_FALSE(StationVolumeFiles(station).Open('D', nullptr)->Write({"X"}, {}));
  EXPECT_TRUE(storage->DismountVolume(a));
  EXPECT_FALSE(storage->UnlockVolume(b));
  EXPECT_TRUE(storage->UnlockVolume(a));
  // The lock is already gone, so even the handle that held it cannot unlock twice.
  EXPECT_FALSE(storage->UnlockVolume(a));
  EXPECT_TRUE(StationVolumeFiles(station).Open('D', nullptr)->Write({"X"}, {}));  // mounted again
  // a closed handle's lock ends; a second storage service on the station sees the same locks
  ASSERT_TRUE(storage->LockVolume(a));
  // The lock state belongs to the station and not to one StationStorage, so a lock taken through
  // `storage` stops a handle of `second` until CloseHandle ends it.
  StationStorage second(station);
  const auto c = second.OpenVolume("\\\\.\\D:");
  EXPECT_FALSE(second.LockVolume(c));
  storage->CloseHandle(a);
  EXPECT_TRUE(second.LockVolume(c));
  // a re-plug ends what other programs held
  auto held = volumes->HoldOpenFile('D');
  // At this point `held` is still alive and handle c still has its lock. Handle d can lock
  // afterwards only because the re-plug ends both.
  Replug();
  const auto d = storage->OpenVolume("\\\\.\\D:");
  EXPECT_TRUE(storage->LockVolume(d));
  // Ejecting through the handle that has the lock is allowed, and it unplugs the disk from the
  // station.
  EXPECT_TRUE(storage->EjectMedia(d));
  EXPECT_FALSE(station->IsPlugged(0));
}

}  // namespace
}  // namespace zql::flashsim
