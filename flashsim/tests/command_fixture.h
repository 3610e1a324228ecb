// What the tests that send commands to an emulated disk share: the station fixture's names they
// use unqualified, and the small flash most of them plug.
#pragma once
#include <string>

#include "flashsim/flash_parts.h"
#include "station_fixture.h"

namespace zql::flashsim::testing {

// 16 blocks of 4 pages of 2048 bytes per CE: 16 sectors a block
inline const NandGeometry kGeometry{16, 4, 2048};
inline const std::string kSmallFlash = "flash_id = 98 DA 90 15 76\nblocks = 16\npages = 4\npage_size = 2048\n";

}  // namespace zql::flashsim::testing

namespace zql::flashsim {
namespace {

using testing::Cdb;
using testing::kGeometry;
using testing::kIn;
using testing::kNone;
using testing::kOut;
using testing::kSmallFlash;
using testing::Pattern;
using testing::Send;
using testing::StationTest;

}  // namespace
}  // namespace zql::flashsim
