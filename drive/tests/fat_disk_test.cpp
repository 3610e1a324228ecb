// The direct format and the final check run on a disk through the sender, and the block commands
// they go through, against a disk kept in memory behind the storage service: it decodes each
// pass-through request and serves TEST UNIT READY, READ CAPACITY, READ(10) and WRITE(10). What the
// format writes and what the check finds are the FAT library's (fat/tests); here, what reaches
// the disk and what a disk's refusal does.
#include "drive/fat_disk.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "drive/lba_commands.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/storage.h"

namespace zql::drive {
namespace {

namespace spt = platform::spt;
using fat::kSectorSize;
constexpr uint32_t kDiskHandle = 0x31;
using Block = std::array<uint8_t, kSectorSize>;

// A disk whose blocks live in a map; blocks never written read as zeros.
class MemoryDisk : public platform::StorageService {
 public:
  explicit MemoryDisk(uint32_t sectors) : sectors_(sectors) {}

  std::map<uint32_t, Block> blocks;
  std::vector<std::vector<uint8_t>> commands;  // every command block, in order
  std::vector<uint32_t> transferLengths;
  int failWritesAt0 = 0;          // WRITE(10) at LBA 0 fails this many times
  std::set<uint32_t> failWrites;  // WRITE(10) covering one of these fails
  std::set<uint32_t> failReads;
  bool failCapacity = false;
  uint32_t reportedLastLba = 0xFFFFFFFF;  // 0xFFFFFFFF: sectors - 1

  uint8_t* At(uint32_t lba) { return blocks[lba].data(); }
  Block Get(uint32_t lba) const {
    auto it = blocks.find(lba);
    return it == blocks.end() ? Block{} : it->second;
  }
  size_t CountOf(uint8_t op) const {
    size_t n = 0;
    for (const auto& c : commands) n += c[0] == op;
    return n;
  }

  uint32_t LogicalDrives() override { return 0; }
  platform::DriveType GetDriveType(char) override { return platform::DriveType::NoRootDir; }
  platform::Handle OpenVolume(std::string_view) override { return platform::kInvalidHandle; }
  bool CloseHandle(platform::Handle) override { return true; }
  bool LockVolume(platform::Handle) override { return true; }
  bool DismountVolume(platform::Handle) override { return true; }
  bool EjectMedia(platform::Handle) override { return true; }

  bool ScsiPassThrough(platform::Handle handle, uint8_t* b, uint32_t inSize, uint32_t outSize) override {
    if (handle != kDiskHandle || GetLe16(b + spt::kLength) != spt::kHeaderSize) return false;
    const uint8_t* cdb = b + spt::kCdb;
    uint32_t length = GetLe32(b + spt::kTransferLength);
    uint32_t offset = GetLe32(b + spt::kDataOffset);
    bool in = b[spt::kDataIn] == 1;
    if (length && (in ? outSize : inSize) < offset + length) return false;
    commands.emplace_back(cdb, cdb + 12);
    transferLengths.push_back(length);
    uint8_t* data = b + offset;
    bool ok = true;
    switch (cdb[0]) {
      case 0x00:
        break;
      case 0x25:
        ok = !failCapacity && in && length == 8;
        if (ok) {
          PutBe32(data, reportedLastLba == 0xFFFFFFFF ? sectors_ - 1 : reportedLastLba);
          PutBe32(data + 4, kSectorSize);
        }
        break;
      case 0x28:
      case 0x2A: {
        // 512-byte blocks, or the 2,048-byte blocks of a CD-ROM unit, kept as 512-byte pieces
        uint32_t count = GetBe16(cdb + 7);
        uint32_t unit = count ? length / count : 0;
        ok = count && (unit == kSectorSize || unit == 4 * kSectorSize) && unit * count == length;
        uint32_t lba = GetBe32(cdb + 2) * (unit / kSectorSize);
        count = length / kSectorSize;
        ok = ok && uint64_t{lba} + count <= sectors_ && in == (cdb[0] == 0x28);
        for (uint32_t i = 0; ok && i < count; ++i) {
          if (cdb[0] == 0x28 ? failReads.count(lba + i) : failWrites.count(lba + i)) ok = false;
        }
        if (ok && cdb[0] == 0x2A && lba == 0 && failWritesAt0 > 0) {
          --failWritesAt0;
          ok = false;
        }
        for (uint32_t i = 0; ok && i < count; ++i) {
          if (cdb[0] == 0x28) {
            Block blk = Get(lba + i);
            std::memcpy(data + i * kSectorSize, blk.data(), kSectorSize);
          } else {
            std::memcpy(At(lba + i), data + i * kSectorSize, kSectorSize);
          }
        }
        break;
      }
      default:
        ok = false;
    }
    b[spt::kScsiStatus] = ok ? 0x00 : 0x02;
    return true;
  }

 private:
  uint32_t sectors_;
};

class DiskTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryDisk> Attach(uint32_t sectors) {
    auto disk = std::make_shared<MemoryDisk>(sectors);
    platform::SetStorage(disk);
    return disk;
  }
  void SetUp() override {
    platform::SetClock(std::make_shared<platform::FakeClock>());
    platform::SetRandom(std::make_shared<platform::SeededRandom>(11));
  }
  void TearDown() override {
    platform::SetStorage(nullptr);
    platform::SetClock(nullptr);
    platform::SetRandom(nullptr);
  }
  // The memory disk (or another handle) as the commands under test reach it.
  DiskLink Disk(uint32_t handle = kDiskHandle) { return {sender, handle}; }

  ScsiSender sender;
};


// ---------------------------------------------------------------------------------------------
// The block commands

class LbaCommands : public DiskTest {};

TEST_F(LbaCommands, CommandBlocksAndTransferSizes) {
  auto disk = Attach(0x02000000);
  std::vector<uint8_t> buf(65536);
  struct Case {
    const char* name;
    std::function<int()> call;
    std::vector<uint8_t> cdb;
    uint32_t length;
  } cases[] = {
      {"test unit ready", [&] { return TestUnitReady(Disk()); }, {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"read 128", [&] { return ReadLba(Disk(), 0x01020304, 128, buf.data()); },
       {0x28, 0, 0x01, 0x02, 0x03, 0x04, 0, 0x00, 0x80, 0, 0, 0}, 65536},
      {"write 1", [&] { return WriteLba(Disk(), 0x00ABCDEF, 1, buf.data()); },
       {0x2A, 0, 0x00, 0xAB, 0xCD, 0xEF, 0, 0x00, 0x01, 0, 0, 0}, 512},
      {"cd-rom read 16", [&] { return ReadLba(Disk(), 0x10, 16, buf.data(), kCdRomBlockSize); },
       {0x28, 0, 0, 0, 0, 0x10, 0, 0x00, 0x10, 0, 0, 0}, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk->commands.clear();
    disk->transferLengths.clear();
    EXPECT_EQ(c.call(), 1);
    ASSERT_EQ(disk->commands.size(), 1u);
    EXPECT_EQ(disk->commands[0], c.cdb);
    EXPECT_EQ(disk->transferLengths[0], c.length);
  }
  // More than one request can carry is refused before anything is sent.
  disk->commands.clear();
  EXPECT_EQ(ReadLba(Disk(), 0, 129, buf.data()), 0);
  EXPECT_EQ(WriteLba(Disk(), 0, 33, buf.data(), kCdRomBlockSize), 0);
  EXPECT_TRUE(disk->commands.empty());
}

TEST_F(LbaCommands, CapacityIsTheLastBlockPlusOneOrZero) {
  auto disk = Attach(140000);
  EXPECT_EQ(ReadCapacitySectors(Disk()), 140000u);
  ASSERT_EQ(disk->commands.size(), 2u);
  EXPECT_EQ(disk->commands[0][0], 0x00);  // TEST UNIT READY first
  EXPECT_EQ(disk->commands[1][0], 0x25);
  disk->failCapacity = true;
  EXPECT_EQ(ReadCapacitySectors(Disk()), 0u);
  EXPECT_EQ(ReadCapacitySectors(Disk(kDiskHandle + 1)), 0u);  // no such disk
}

// ---------------------------------------------------------------------------------------------
// The format and the check on a disk

class FatDisk : public DiskTest {};

TEST_F(FatDisk, FormatTakesTheSizeFromTheDiskAndTheCheckReadsItBack) {
  auto disk = Attach(0x400000);
  ASSERT_EQ(FormatDosDisk(Disk(), 0, 0, {}, fat::kDosFormatWrite), 1);
  ASSERT_GE(disk->commands.size(), 3u);
  EXPECT_EQ(disk->commands[0][0], 0x00);  // TEST UNIT READY, then the capacity
  EXPECT_EQ(disk->commands[2][0], 0x25);
  Block mbr = disk->Get(0);
  EXPECT_EQ(mbr[446 + 4], 0x0B);
  EXPECT_EQ(std::vector<uint8_t>(mbr.begin() + 451, mbr.begin() + 454), (std::vector<uint8_t>{15, 0xFF, 0xFF}));
  EXPECT_EQ(GetLe32(mbr.data() + 458), 4193217u);
  EXPECT_EQ(GetLe32(disk->Get(63).data() + 32), 4193217u);
  for (const auto& command : disk->commands) {
    if (command[0] == 0x2A) {
      EXPECT_LE(GetBe16(command.data() + 7), 128);
    }
  }
  EXPECT_EQ(FormatDosDisk(Disk(), 0, 0, {}, fat::kDosFormatCheck), 1);
  fat::VolumeLabelText label;
  label.fill('?');
  EXPECT_EQ(CheckDosFormat(Disk(), {}, &label), 1);
  EXPECT_STREQ(label.data(), "");
}

// A refusal of the disk reaches the format and the check as a failure.
TEST_F(FatDisk, FailuresOfTheDisk) {
  // The first root directory sector of the FAT16 volume on 140,000 sectors: 32 + 1 + 2 × 137.
  constexpr uint32_t kRootSector = 307;
  auto FormatThenRefuse = [this](MemoryDisk& d, uint32_t lba) {
    ASSERT_EQ(FormatDosDisk(Disk(), 140000, 0, {}, fat::kDosFormatWrite), 1);
    ASSERT_EQ(CheckDosFormat(Disk(), {}, nullptr), 1);
    d.failReads = {lba};
    d.commands.clear();
  };
  struct Case {
    const char* name;
    std::function<void(MemoryDisk&)> arrange;
    std::function<int()> call;
    bool anythingSent;
  } cases[] = {
      {"no capacity", [](MemoryDisk& d) { d.failCapacity = true; },
       [this] { return FormatDosDisk(Disk(), 0, 0, {}, fat::kDosFormatWrite); }, true},
      {"capacity of 0xFFFFFFFF", [](MemoryDisk& d) { d.reportedLastLba = 0xFFFFFFFE; },
       [this] { return FormatDosDisk(Disk(), 0, 0, {}, fat::kDosFormatWrite); }, true},
      {"boot record refused twice", [](MemoryDisk& d) { d.failWritesAt0 = 2; },
       [this] { return FormatDosDisk(Disk(), 140000, 0, {}, fat::kDosFormatWrite); }, true},
      {"unknown mode", [](MemoryDisk&) {}, [this] { return FormatDosDisk(Disk(), 140000, 0, {}, 2); }, false},
      {"no such disk", [](MemoryDisk&) {},
       [this] { return FormatDosDisk(Disk(kDiskHandle + 1), 140000, 0, {}, fat::kDosFormatWrite); }, false},
      // On a formatted disk, a refused read of a sector that should hold zeros.
      {"format check, a read refused", [&](MemoryDisk& d) { FormatThenRefuse(d, kRootSector); },
       [this] { return FormatDosDisk(Disk(), 140000, 0, {}, fat::kDosFormatCheck); }, true},
      {"final check, a read refused", [&](MemoryDisk& d) { FormatThenRefuse(d, kRootSector); },
       [this] { return CheckDosFormat(Disk(), {}, nullptr); }, true},
      {"final check, no such disk", [](MemoryDisk&) {},
       [this] { return CheckDosFormat(Disk(kDiskHandle + 1), {}, nullptr); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = Attach(140000);
    c.arrange(*disk);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(!disk->commands.empty(), c.anythingSent);
  }
  // A request larger than one transfer is refused by the access itself, before anything is sent.
  auto disk = Attach(140000);
  std::vector<uint8_t> buffer(size_t{129} * 512);
  const fat::SectorAccess access = SectorsOf(Disk());
  EXPECT_FALSE(access.read(0, 129, buffer.data()));
  EXPECT_FALSE(access.write(0, 129, buffer.data()));
  EXPECT_TRUE(disk->commands.empty());
  EXPECT_TRUE(access.write(5, 128, buffer.data()));
  EXPECT_TRUE(access.read(5, 128, buffer.data()));
}

}  // namespace
}  // namespace zql::drive
