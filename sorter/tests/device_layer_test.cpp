// The sorting tool's disk table on emulated stations: ports by drive-letter order with the
// foreign letters left out, the incremental rescan, the foreign mask, and the sizes read from a disk.
#include "sorter/device_layer.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "drive/lba_commands.h"
#include "drive/scsi_sender.h"
#include "drive/usb_disk_table.h"
#include "fat/fat_image.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/aspi.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/storage.h"

namespace zql::sorter {
namespace {

constexpr int kClassNt6 = 5;  // drive-letter mode
constexpr int kClass98 = 1;   // ASPI mode
constexpr uint32_t kFreeHandle = drive::kFreeSlotHandle;

uint32_t Bit(char letter) { return 1u << (letter - 'A'); }

std::string Disk(int n, int chip = 0xB1, const std::string& extra = "") {
  return "[disk" + std::to_string(n) + "]\nchip = " + std::to_string(chip) + "\nflash_id = 98 75\ncapacity = 64\n" +
         extra;
}

class SortingTable : public flashsim::testing::StationTest {
 protected:
  void TearDown() override {
    disks.Close();
    platform::SetWindowsClass(kClassNt6);
    platform::SetStorage(nullptr);
  }
  // Disks plug in section order: letters D, E, F, ... (C is the station's fixed disk).
  void Start(const std::string& ini, int windowsClass = kClassNt6) {
    station = Make("[station]\nseed = 3\n\n" + ini);
    ASSERT_TRUE(station);
    storage = std::make_shared<flashsim::StationStorage>(station);
    platform::SetStorage(storage);
    platform::SetWindowsClass(windowsClass);
    ASSERT_EQ(disks.Init(), 1);
  }
  // What the program does at start: the foreign letters first, then the table over the others.
  uint32_t StartTable() {
    const uint32_t foreign = GetForeignDriveMask(disks);
    disks.SetSettings(SortingTableSettings(foreign));
    return disks.Rescan();
  }

  std::shared_ptr<flashsim::Station> station;
  std::shared_ptr<flashsim::StationStorage> storage;
  drive::ScsiSender sender;
  drive::UsbDisks disks{sender};
};

TEST_F(SortingTable, PortsFollowTheLetterOrderPastForeignAndAbsentLetters) {
  // D: 0xB1 (made foreign below), E: 0xB1, F: absent, G: 0xB1
  Start(Disk(1) + Disk(2) + Disk(3) + Disk(4));
  station->Unplug(2);
  disks.SetSettings(SortingTableSettings(Bit('C') | Bit('D')));
  EXPECT_EQ(disks.Rescan(), 2u);
  EXPECT_EQ(disks.SlotDriveMask(0), Bit('E'));
  EXPECT_EQ(disks.SlotDriveMask(1), 0u) << "F: counts although it is absent";
  EXPECT_EQ(disks.SlotDriveMask(2), Bit('G'));
  EXPECT_EQ(disks.SlotChipCode(2), 0xB1u);
  EXPECT_EQ(disks.Table().slots[0].port, 0u);
  EXPECT_EQ(disks.Table().slots[2].port, 2u);

  // The disk of port 2 goes and comes back on its letter.
  uint32_t removed = 0, added = 0;
  station->Unplug(3);
  EXPECT_EQ(RescanDrives(disks, &removed, &added), 1u);
  EXPECT_EQ(removed, 0x4u);
  EXPECT_EQ(added, 0u);
  EXPECT_EQ(disks.PortHandle(2), kFreeHandle);
  station->Plug(3);
  EXPECT_EQ(RescanDrives(disks, &removed, &added), 2u);
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(added, 0x4u);
  EXPECT_EQ(disks.SlotDriveMask(2), Bit('G'));
  // F: arrives late and takes the port its letter always had.
  station->Plug(2);
  EXPECT_EQ(RescanDrives(disks, &removed, &added), 3u);
  EXPECT_EQ(added, 0x2u);
  EXPECT_EQ(disks.SlotDriveMask(1), Bit('F'));
}

TEST_F(SortingTable, DrivesPresentAtStartThatAreNotTheToolsStayForeign) {
  // D: an older controller's disk, E: 0xB1, F: 0xB0, G: 0xA1 that will be pulled for a 0xB1 one
  Start(Disk(1, 0xA1) + Disk(2) + Disk(3, 0xB0) + Disk(4, 0xA1));
  EXPECT_EQ(StartTable(), 2u);
  const uint32_t foreign = disks.Table().settings.foreignDrives;
  EXPECT_EQ(foreign & (Bit('C') | Bit('D') | Bit('E') | Bit('F') | Bit('G')), Bit('C') | Bit('D') | Bit('G'));
  EXPECT_EQ(disks.SlotDriveMask(0), Bit('E'));
  EXPECT_EQ(disks.SlotDriveMask(1), Bit('F'));
  EXPECT_EQ(disks.SlotChipCode(1), 0xB0u);
  station->ClearTrace();
  // G: is never examined again, whatever sits there now.
  station->Unplug(3);
  uint32_t removed = 0, added = 0;
  EXPECT_EQ(RescanDrives(disks, &removed, &added), 2u);
  station->Plug(3);
  EXPECT_EQ(RescanDrives(disks, &removed, &added), 2u);
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(added, 0u);
  for (const auto& e : station->TraceEntries()) EXPECT_NE(e.disk, 3u) << "a command reached the foreign drive";
  // A later mask keeps the stored foreign letters without opening them.
  EXPECT_EQ(GetForeignDriveMask(disks) & Bit('G'), Bit('G'));
  for (const auto& e : station->TraceEntries()) EXPECT_NE(e.disk, 3u);
}

TEST_F(SortingTable, FixedDiskBetweenTheToolsDisksIsPassedBy) {
  // D: 0xB1, E: a fixed disk of the host, F: 0xB1
  Start(Disk(1) + Disk(2, 0xB1, "fixed_disk = on\n") + Disk(3));
  EXPECT_EQ(StartTable(), 2u);
  EXPECT_EQ(disks.Table().settings.foreignDrives & Bit('E'), Bit('E')) << "present at start, not the tool's";
  EXPECT_EQ(disks.SlotDriveMask(0), Bit('D'));
  EXPECT_EQ(disks.SlotDriveMask(1), Bit('F')) << "the foreign letter takes no port";
  for (const auto& e : station->TraceEntries()) EXPECT_NE(e.disk, 1u) << "a command reached the fixed disk";
}

TEST_F(SortingTable, TestersAndSensorKitsTakeTheirOwnEntries) {
  Start(Disk(1) + Disk(2) + "[tester1]\ntester_id = 240\n" + "[sensor1]\nsensor_id = 4\n");
  ASSERT_EQ(station->DriveLetter(2), 'F');
  ASSERT_EQ(station->DriveLetter(3), 'G');
  // D:, E: disks; F: tester (entry 16), G: sensor kit id 2 (entry 22)
  EXPECT_EQ(StartTable(), 1u << 12 | 1u << 8 | 2u);
  EXPECT_EQ(disks.SlotDriveMask(0), Bit('D'));
  EXPECT_EQ(disks.SlotDriveMask(1), Bit('E'));
  EXPECT_EQ(disks.SlotDriveMask(16), Bit('F'));
  EXPECT_EQ(disks.SlotChipCode(16), 0x110u);
  EXPECT_EQ(disks.SlotDriveMask(22), Bit('G'));
  EXPECT_EQ(disks.SlotDriveMask(2), 0u);
  EXPECT_EQ(disks.SlotDriveMask(3), 0u);
}

TEST_F(SortingTable, RescanOutsideDriveLetterModeLeavesTheMasksAlone) {
  Start(Disk(1), kClass98);
  uint32_t removed = 7, added = 9;
  EXPECT_EQ(RescanDrives(disks, &removed, &added), 0u);
  EXPECT_EQ(removed, 7u);
  EXPECT_EQ(added, 9u);
  EXPECT_EQ(GetForeignDriveMask(disks), storage->LogicalDrives());
}

TEST_F(SortingTable, SilentDiskHasNoSectors) {
  Start(Disk(1));
  StartTable();
  const uint32_t handle = disks.PortHandle(0);
  ASSERT_NE(handle, kFreeHandle);
  EXPECT_GT(drive::ReadCapacitySectors(disks.Link(handle)), 0u);
  station->SetFailCommand(0, {0x25});
  EXPECT_EQ(drive::ReadCapacitySectors(disks.Link(handle)), 0u);
  EXPECT_EQ(GetFatVolumeMegabytes(disks.Link(handle)), 0.0) << "a blank disk holds no volume";
}

TEST_F(SortingTable, FreeMegabytesOfALetter) {
  Start(Disk(1));
  EXPECT_EQ(GetDriveFreeMegabytes('d'), 0u);
  storage->SetFreeBytes('D', (uint64_t{5000} << 20) + 12345);
  EXPECT_EQ(GetDriveFreeMegabytes('d'), 5000u);
  EXPECT_EQ(GetDriveFreeMegabytes('Q'), 0u) << "no volume there";
}

// A boot sector with the fields the size is made of.
std::array<uint8_t, 512> Boot(uint16_t total16, uint32_t total32, uint16_t fat16, uint32_t fat32, uint8_t fats) {
  std::array<uint8_t, 512> b{};
  PutLe16(b.data() + fat::bs::kTotalSectors16, total16);
  PutLe32(b.data() + fat::bs::kTotalSectors32, total32);
  PutLe16(b.data() + fat::bs::kFatSize16, fat16);
  PutLe32(b.data() + fat::bs::kFatSize32, fat32);
  b[fat::bs::kFatCount] = fats;
  return b;
}

TEST(FatVolumeSize, FromTheBootSectorsFields) {
  struct Case {
    const char* what;
    std::array<uint8_t, 512> boot;
    double megabytes;
  } cases[] = {
      {"FAT16", Boot(0, 2048 * 100 + 96 + 2 * 200, 200, 0, 2), 100.0},
      // 16 GB: a FAT of 0x1_0010 sectors, more than 16 bits hold
      {"FAT32 with a FAT above 65535 sectors", Boot(0, 32u << 21, 0, 0x10010, 2),
       ((32u << 21) - 96.0 - 2 * 0x10010) / 2048},
      {"small volume counted in 16 bits", Boot(20000, 0xFFFFFFFF, 12, 0, 2), (20000 - 96 - 24) / 2048.0},
      {"FATs larger than the volume", Boot(0, 100, 200, 0, 2), 0.0},
      {"nothing there", Boot(0, 0, 0, 0, 0), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(FatVolumeMegabytes(c.boot.data()), c.megabytes);
  }
}

}  // namespace
}  // namespace zql::sorter
