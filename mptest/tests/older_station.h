// A station of older disks for the flows' tests: the disks reached through the device layer in
// drive-letter mode, as the program reaches them, and the flash read back raw from the disk's
// files so that a test judges what landed in the cells, not what the commands answer.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "mptest/device_layer.h"
#include "platform/storage.h"

namespace zql::mptest::testing {

class OlderStationTest : public flashsim::testing::StationTest {
 protected:
  void TearDown() override {
    layer.reset();
    platform::SetStorage(nullptr);
  }

  // A fresh station: the disks of an earlier one in the same folder are blank again.
  void Start(const std::string& ini) {
    layer.reset();
    station.reset();
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      if (entry.is_directory()) std::filesystem::remove_all(entry.path());
    }
    station = Make(ini);
    ASSERT_TRUE(station);
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    layer = std::make_unique<DeviceLayer>(sender);
    layer->InitDeviceLayer();
    ASSERT_GE(layer->EnumerateDevices(kDriveLetterTransport), 1);
  }

  drive::DiskLink Link(uint8_t slot = 0) { return *layer->Link(layer->GetPortHandle(slot)); }

  // One sector of a bank as the cells hold it: 512 data bytes, then its 16 spare bytes.
  std::vector<uint8_t> RawSector(uint32_t bank, uint32_t sector, size_t disk = 0) {
    const flashsim::Disk& d = station->disk(disk);
    auto page = flashsim::ReadNandPage(d.NandFile(bank), d.config().geometry, sector);
    return page ? *page : std::vector<uint8_t>{};
  }

  drive::ScsiSender sender;
  std::shared_ptr<flashsim::Station> station;
  std::unique_ptr<DeviceLayer> layer;
};

}  // namespace zql::mptest::testing
