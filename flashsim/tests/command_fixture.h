// What the tests that send commands to an emulated disk share: the station fixture's names they
// use unqualified, and the small flash most of them plug.
#pragma once
#include <span>
#include <string>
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

}  // namespace zql::flashsim::testing

namespace zql::flashsim {
namespace {

using testing::Cdb;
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
