// A partition table written through WRITE(10) on the emulated station, read back from the
// disk's image file by an outside tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "drive/scsi_sender.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/bytes.h"
#include "platform/storage.h"

namespace zql::drive {
namespace {

// Collects what the command prints to standard output until end of file, up to 512 bytes at a
// time. A failed popen gives an empty string and the exit status is dropped, so callers can judge
// only by the text.
std::string RunCapture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  pclose(pipe);
  return out;
}

class SenderOracle : public flashsim::testing::StationTest {};

TEST_F(SenderOracle, SfdiskReadsThePartitionTableWrittenThroughTheSender) {
  if (std::system("command -v sfdisk >/dev/null 2>&1") != 0) GTEST_SKIP() << "sfdisk not installed";
  auto station = Make("[station]\nseed = 1\n[disk1]\nchip = 0x91\nflash_id = 98 DA 90 15 76\ncapacity = 65536\n");
  ASSERT_TRUE(station);
  platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
  ScsiSender sender;
  uint32_t handle = platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)));
  ASSERT_NE(handle, platform::kInvalidHandle);
  ClearAttention(*station);

  uint8_t mbr[512] = {};
  // The first of four 16-byte entries: 446 + 4 * 16 = 510, where the signature begins.
  uint8_t* entry = mbr + 446;
  entry[4] = 0x06;             // FAT16
  PutLe32(entry + 8, 63);      // first sector
  // 63 + 65473 = 65536, the capacity configured above, so the partition ends exactly at the end of
  // the disk.
  PutLe32(entry + 12, 65473);  // sectors
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  // Bytes 2 to 5 address sector 0 and bytes 7 and 8 ask for one block, which must agree with the
  // 512 bytes passed.
  ASSERT_NE(sender.Send(handle, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1}, mbr, 512, kDirOut), 0);

  std::string image = (folder_.path() / "disk1" / "lun0.img").string();
  // Error output is merged in so that a failed expectation below prints sfdisk's own complaint.
  std::string dump = RunCapture("sfdisk --dump '" + image + "' 2>&1");
  EXPECT_NE(dump.find("label: dos"), std::string::npos) << dump;
  EXPECT_NE(dump.find("start=          63, size=       65473, type=6"), std::string::npos) << dump;
  platform::SetStorage(nullptr);
  platform::SetClock(nullptr);
}

}  // namespace
}  // namespace zql::drive
