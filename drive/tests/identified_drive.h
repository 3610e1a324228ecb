// A drive object on a scripted controller that answers its chip code, the flash identification
// block and the extended identification, and the identification blocks the tests feed it.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drive/drive_objects.h"
#include "drive/flash_id.h"
#include "drive/tests/fake_device.h"

namespace zql::drive::testing {

// Rows of `rowSize` bytes (a leading zero, then the row's bytes), then the end of the list (when
// there is room) and the bus mark.
inline Bytes RowBlock(size_t rowSize, const std::vector<Bytes>& rows, bool interleaved = false) {
  Bytes b(512, 0xFF);
  size_t r = 0;
  for (const Bytes& row : rows) {
    uint8_t* p = &b[rowSize * r++];
    p[0] = 0x00;
    std::copy(row.begin(), row.end(), p + 1);
  }
  if (r < kFlashIdRows) {
    b[rowSize * r] = 0x55;
    b[rowSize * r + 1] = 0xAA;
  }
  b[48] = interleaved ? 0xAA : 0x55;
  b[49] = interleaved ? 0x55 : 0xAA;
  return b;
}

// Six-byte rows: maker, device, 3rd-5th id byte.
inline Bytes SixByteBlock(const std::vector<Id>& ids, bool interleaved = false) {
  std::vector<Bytes> rows;
  for (const Id& id : ids) rows.push_back({id.maker, id.device, id.third, id.fourth, id.fifth});
  return RowBlock(6, rows, interleaved);
}

// `n` chips of one identification.
inline Bytes Repeat6(Id id, size_t n, bool interleaved = false) {
  return SixByteBlock(std::vector<Id>(n, id), interleaved);
}

class IdentifiedDriveTest : public DeviceTest {
 protected:
  std::unique_ptr<CChipDrive> Drive(uint8_t chip, Bytes block, DriveSettings settings = DefaultSettings(),
                                    Bytes extended = Bytes(512, 0)) {
    block_ = std::move(block);
    extended_ = std::move(extended);
    device.respond = [this, chip](const Sent& s, Bytes& reply) {
      if (StartsWith(s.cdb, {0xFF, 0x02})) reply[0] = chip;
      if (StartsWith(s.cdb, {0xFF, 0x03, 0x68})) reply = block_;
      if (StartsWith(s.cdb, {0xFF, 0x03, 0x7A})) reply = extended_;
      return !failIdRead_ || !StartsWith(s.cdb, {0xFF, 0x03, 0x68});
    };
    auto d = std::make_unique<CChipDrive>(disk, std::move(settings));
    d->logText = &log;
    device.sent.clear();
    return d;
  }

  Bytes block_, extended_;
  bool failIdRead_ = false;
  std::string log;
};

}  // namespace zql::drive::testing
