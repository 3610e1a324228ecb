// Port alignment in a station run: the registry holds what the station's disks left behind, the
// alignment removes all of it and none of the host's own entries, and the disks plugged after it
// take the letters from D on in the order they go in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "flashsim/station_registry.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/registry_model.h"
#include "platform/registry_walks.h"
#include "sorter/app/port_clean.h"

namespace zql::sorter {
namespace {

using Strings = std::vector<std::string>;

class StationAlignment : public flashsim::testing::StationTest {};

std::string ThreeDisks() {
  std::string text = "[station]\nseed = 5\n";
  for (int i = 1; i <= 3; ++i) {
    text += "[disk" + std::to_string(i) + "]\nchip = 0xB1\nflash_id = 98 DA 90 15 76\nblocks = 4\npages = 4\n"
            "page_size = 2048\ncapacity = 64\n";
  }
  return text;
}

// The operator at the first message: every disk out.
struct Operator : PortAlignmentView {
  flashsim::Station& station;
  size_t rows = 0;
  int messages = 0;
  explicit Operator(flashsim::Station& s) : station(s) {}
  void Message(const std::string&) override {
    if (messages++ == 0) {
      for (size_t i = 0; i < station.DiskCount(); ++i) station.Unplug(i);
    }
  }
  void ShowRow(size_t, const std::string&, uint32_t) override { rows += 1; }
  void ClearRows() override {}
  void PumpMessages() override {}
};

TEST_F(StationAlignment, RemovesWhatTheDisksLeftAndTheNextDisksTakeLettersInPlugOrder) {
  auto station = Make(ThreeDisks());
  ASSERT_TRUE(station);
  flashsim::StationStorage storage(station);
  platform::RegistryModel model;
  const std::vector<std::string> patterns = {"VID_F0E1&PID_0005", "VID_F0E2", "VID_F0E3", "VID_F0E4"};
  flashsim::AddStationRegistryTraces(*station, 0xF0E1, model);
  ASSERT_EQ(model.DeviceNodeIds().size(), 2u + 3u * 4u);

  Operator op(*station);
  LanguageTexts language;
  RunPortAlignment(patterns, language, {model, storage}, op);

  // The host's hub and keyboard stay; nothing of the station's disks does.
  EXPECT_EQ(model.DeviceNodeIds(), (Strings{"USB\\ROOT_HUB20\\4&1A2B3C4D&0", "HID\\VID_046D&PID_C31C&MI_00\\7&2B3C4D5E&0&0000"}));
  EXPECT_EQ(model.DeviceInterfacePaths(platform::kHidInterfaceClass).size(), 1u);
  EXPECT_EQ(model.DeviceInterfacePaths(platform::kStorageInterfaceClasses[0]).size(), 1u);  // the host's disk
  EXPECT_TRUE(model.DeviceInterfacePaths(platform::kStorageInterfaceClasses[2]).empty());
  // A USB-device interface names no storage word: it stays, its class key (the vendor's) goes.
  EXPECT_EQ(model.DeviceInterfacePaths(platform::kStorageInterfaceClasses[3]).size(), 3u);
  EXPECT_EQ(model.Subkeys(platform::DeviceClassKeyPath(platform::kStorageInterfaceClasses[0])).size(), 1u);
  EXPECT_TRUE(model.Subkeys(platform::DeviceClassKeyPath(platform::kStorageInterfaceClasses[3])).empty());
  EXPECT_EQ(op.rows, 3u * 4u + 3u * 3u + 3u * 3u);
  EXPECT_EQ(op.messages, 2);

  for (size_t i : {2u, 0u, 1u}) station->Plug(i);
  EXPECT_EQ(station->DriveLetter(2), 'D');
  EXPECT_EQ(station->DriveLetter(0), 'E');
  EXPECT_EQ(station->DriveLetter(1), 'F');
}

}  // namespace
}  // namespace zql::sorter
