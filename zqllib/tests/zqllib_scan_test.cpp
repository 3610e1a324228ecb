// The scan on the station over both transports: the generations' ids and tags, a disk's second
// LUN, answers that are not the family's, the ASPI adapter skipped after a missing LUN 0 and the
// 16-slot limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zqllib/commands.h"
#include "zqllib/enumerate.h"
#include "zqllib/tests/zqllib_fixture.h"

namespace zql::zqllib {
namespace {

using testing::OlderDisk;

class zqllib_Scan : public testing::LibraryStation {
 protected:
  std::vector<uint8_t> Scan(const std::string& ini, int windowsClass) {
    Start(ini, windowsClass);
    EXPECT_EQ(OpenDeviceLibrary([this](std::string_view line) { log.emplace_back(line); }), open_result::kOpened);
    uint8_t count = 0;
    std::array<uint8_t, 16> ids{};
    const uint8_t n = EnumerateDevices(&count, ids);
    EXPECT_EQ(n, count);
    return {ids.begin(), ids.begin() + n};
  }
  void Reopen() {
    while (CloseDeviceLibrary() != 0) {
    }
    UnloadAspi();
    log.clear();
  }
  std::vector<std::string> log;
};

TEST_F(zqllib_Scan, GenerationsIdsAndTags) {
  for (int windowsClass : {testing::kClassNt6, testing::kClass98}) {
    SCOPED_TRACE(windowsClass);
    // Generation 3 untagged, two generation-5 disks tagged in the scan, one "VK" that is not "DS".
    const auto ids = Scan(OlderDisk(1) + OlderDisk(2, "inquiry_tag = VNDSK\n") + OlderDisk(3, "inquiry_tag = VKDXK\n") +
                              OlderDisk(4, "inquiry_tag = VNDSK\n"),
                          windowsClass);
    EXPECT_EQ(ids, (std::vector<uint8_t>{0x80, 0x81, 0x82}));
    EXPECT_EQ(log.size(), 4u) << "every answer is logged";
    EXPECT_EQ(log.at(0).rfind("Inquiry Data = ", 0), 0u);
    EXPECT_NE(log.at(0).find("VKDSK"), std::string::npos);
    // Tags were written in the scan and cleared after it.
    size_t tagWrites = 0;
    for (const auto& entry : station->TraceEntries()) {
      if (entry.cdb.size() >= 3 && entry.cdb[0] == 0xFF && entry.cdb[1] == 0x14) ++tagWrites;
    }
    EXPECT_EQ(tagWrites, 4u) << "two tags written, two cleared";
    for (uint8_t id : {0x81, 0x82}) {
      uint8_t tag = 0xEE;
      const std::array<uint8_t, kCdbSize> readTag{0xFF, 0x13};
      EXPECT_EQ(ExecuteCdb(id, readTag, &tag, 1, DirectionCode(Direction::In), 5), 1);
      EXPECT_EQ(tag, 0) << "the next scan starts untagged";
    }
    if (windowsClass == testing::kClassNt6) {
      EXPECT_EQ(GetHelperIndexOfId(0x80), 3) << "PhysicalDrive1";
      EXPECT_EQ(GetHelperIndexOfId(0x90), kNotFound);
      std::array<char, 3> letter{};
      EXPECT_EQ(GetDriveLetterOfId(0x81, letter), 0) << "letters are the floppies' only";
    } else {
      EXPECT_EQ(GetHelperIndexOfId(0x80), kNotFound);
      EXPECT_EQ(Table().aspi[2].target, 3) << "the fourth disk's address";
    }
    EXPECT_EQ(FindSlotOfId(0x82), 2);
    EXPECT_EQ(FindSlotOfId(0x83), kNotFound);
    Reopen();
  }
}

// A tag with bit 7 set tells that another unit of the disk was given its id already: the id is
// the tag, and the scan writes no tag of its own.
TEST_F(zqllib_Scan, ATaggedDiskKeepsItsTag) {
  EXPECT_EQ(Scan(OlderDisk(1, "inquiry_tag = VMDSK\n"), testing::kClassNt6), (std::vector<uint8_t>{0x80}));
  ASSERT_EQ(CmdWriteDeviceTag(0x80, 0x85), 1);
  while (CloseDeviceLibrary() != 0) {
  }
  station->ClearTrace();
  ASSERT_EQ(OpenDeviceLibrary(), open_result::kOpened);
  uint8_t count = 0;
  std::array<uint8_t, 16> ids{};
  ASSERT_EQ(EnumerateDevices(&count, ids), 1);
  EXPECT_EQ(ids[0], 0x85);
  std::vector<uint8_t> tagsWritten;
  for (const auto& entry : station->TraceEntries()) {
    if (entry.cdb.size() >= 3 && entry.cdb[0] == 0xFF && entry.cdb[1] == 0x14) tagsWritten.push_back(entry.cdb[2]);
  }
  EXPECT_EQ(tagsWritten, std::vector<uint8_t>{0}) << "only the clear after the scan";
}

// A generation-5 disk with a second LUN, then a generation-3 disk: the second LUN reads the tag
// its first LUN was given and is recorded with bit 6 set; both LUNs' tags are cleared after.
TEST_F(zqllib_Scan, TwoLuns) {
  for (int windowsClass : {testing::kClassNt6, testing::kClass98}) {
    SCOPED_TRACE(windowsClass);
    const auto ids = Scan(OlderDisk(1, "inquiry_tag = VNDSK\nsecond_lun = on\n") + OlderDisk(2), windowsClass);
    EXPECT_EQ(ids, (std::vector<uint8_t>{0x80, 0xC0, 0x82}));
    std::vector<uint8_t> tagsWritten;
    for (const auto& entry : station->TraceEntries()) {
      if (entry.cdb.size() >= 3 && entry.cdb[0] == 0xFF && entry.cdb[1] == 0x14) tagsWritten.push_back(entry.cdb[2]);
    }
    EXPECT_EQ(tagsWritten, (std::vector<uint8_t>{0x80, 0, 0})) << "one tag for the disk, cleared through each LUN";
    if (windowsClass == testing::kClassNt6) {
      EXPECT_EQ(GetHelperIndexOfId(0x80), 3) << "PhysicalDrive1";
      EXPECT_EQ(GetHelperIndexOfId(0xC0), 4) << "PhysicalDrive2, the second LUN's letter";
      EXPECT_EQ(GetHelperIndexOfId(0x82), 5);
    } else {
      EXPECT_EQ(Table().aspi[1].target, 0);
      EXPECT_EQ(Table().aspi[1].lun, 1);
      EXPECT_EQ(Table().aspi[2].target, 1);
      EXPECT_EQ(Table().aspi[2].lun, 0);
    }
    uint8_t tag = 0xEE;
    const std::array<uint8_t, kCdbSize> readTag{0xFF, 0x13};
    EXPECT_EQ(ExecuteCdb(0xC0, readTag, &tag, 1, DirectionCode(Direction::In), 5), 1);
    EXPECT_EQ(tag, 0) << "the next scan starts untagged";
    Reopen();
  }
}

TEST_F(zqllib_Scan, AspiAdapterSkippedAfterAMissingLunZero) {
  // Disks 1-8 at adapter 0 targets 0-7, disks 9 and 10 at adapter 1 targets 0 and 1. With disk 9
  // out, adapter 1 has nothing at target 0 LUN 0 and its target 1 is never asked.
  std::string ini = "[station]\naspi_adapters = 2\n";
  for (int n = 1; n <= 10; ++n) ini += OlderDisk(n);
  Start(ini, testing::kClass98);
  station->Unplug(8);
  station->ClearTrace();
  ASSERT_EQ(OpenDeviceLibrary(), open_result::kOpened);
  uint8_t count = 0;
  std::array<uint8_t, 16> ids{};
  EXPECT_EQ(EnumerateDevices(&count, ids), 8);
  for (const auto& entry : station->TraceEntries()) {
    if (entry.note.empty()) {
      EXPECT_NE(entry.disk, 9u) << "adapter 1 target 1 was asked";
    }
  }
  EXPECT_EQ(Table().aspi[7].target, 7);
  EXPECT_EQ(Table().aspi[7].lun, 0);
}

TEST_F(zqllib_Scan, TheSeventeenthDiskIsNotRecorded) {
  std::string ini;
  for (int n = 1; n <= 17; ++n) ini += OlderDisk(n);
  const auto ids = Scan(ini, testing::kClassNt6);
  ASSERT_EQ(ids.size(), 16u);
  for (uint8_t slot = 0; slot < 16; ++slot) EXPECT_EQ(ids[slot], 0x80 | slot);
  size_t overflowLines = 0;
  for (const auto& line : log) overflowLines += line.find("not recorded") != std::string::npos;
  EXPECT_EQ(overflowLines, 1u);
}

}  // namespace
}  // namespace zql::zqllib
