// What the tests that send commands to an emulated disk share: the station fixture's names they
// use unqualified, and the small flash most of them plug.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flashsim/disk.h"
#include "flashsim/flash_parts.h"
#include "station_fixture.h"

namespace zql::flashsim::testing {

// 16 blocks of 4 pages of 2048 bytes per CE: 16 sectors a block
inline const NandGeometry kGeometry{16, 4, 2048};
inline const std::string kSmallFlash = "flash_id = 98 DA 90 15 76\nblocks = 16\npages = 4\npage_size = 2048\n";

// A command a disk must end with a given sense, one row of a table of fault cases.
struct SenseCase {
  const char* what;
  Disk* disk;
  std::vector<uint8_t> cdb;
  DataDirection direction;
  size_t length;
  Sense want;
};

// Sends every case (a data-out transfer carries Pattern(length, salt)) and checks its sense.
inline void ExpectSenses(std::span<const SenseCase> cases, uint8_t salt) {
  for (const SenseCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Send(*c.disk, c.cdb, c.direction, c.length, Pattern(c.length, salt)).result.sense, c.want);
  }
}

// A disk whose controller refused its system area, or found none: READ CAPACITY, READ(10) and
// WRITE(10) find no medium; the refusal names `reason`, or is empty where `reason` is.
inline void ExpectNoMedium(Disk& disk, std::string_view reason) {
  EXPECT_FALSE(disk.FirmwareRunning());
  EXPECT_EQ(Send(disk, Cdb({0x25}), kIn, 8).result.sense, sense::kMediumNotPresent);
  EXPECT_EQ(Send(disk, Cdb({0x28, 0, 0, 0, 0, 0, 0, 0, 1}), kIn, 512).result.sense, sense::kMediumNotPresent);
  EXPECT_EQ(Send(disk, Cdb({0x2A, 0, 0, 0, 0, 0, 0, 0, 1}), kOut, 512, std::vector<uint8_t>(512, 1)).result.sense,
            sense::kMediumNotPresent);
  if (!reason.empty()) {
    EXPECT_NE(disk.Refusal().find(reason), std::string::npos) << disk.Refusal();
  } else {
    EXPECT_EQ(disk.Refusal(), "") << "no boot page: no system area at all";
  }
}

}  // namespace zql::flashsim::testing

namespace zql::flashsim {
namespace {

using testing::Cdb;
using testing::ExpectNoMedium;
using testing::ExpectSenses;
using testing::kGeometry;
using testing::kIn;
using testing::kNone;
using testing::kOut;
using testing::kSmallFlash;
using testing::Pattern;
using testing::Send;
using testing::SenseCase;
using testing::StationTest;

}  // namespace
}  // namespace zql::flashsim
