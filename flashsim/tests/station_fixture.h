// A station folder made for one test in a temporary folder, and the small helpers the tests
// share. Every test runs on a FakeClock: the emulator never sleeps for real in a test.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flashsim/station.h"
#include "platform/clock.h"
#include "platform/tests/test_files.h"

namespace zql::flashsim::testing {

using ::zql::testfiles::TempFolder;
using ::zql::testfiles::WriteFile;

inline std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path, uint64_t offset, size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  return bytes;
}

// A 12-byte command block from its leading bytes.
inline std::vector<uint8_t> Cdb(std::initializer_list<uint8_t> lead) {
  std::vector<uint8_t> cdb(lead);
  cdb.resize(12, 0);
  return cdb;
}

// READ(10) or WRITE(10) of `count` sectors from `lba`.
inline std::vector<uint8_t> Rw10(uint8_t op, uint32_t lba, uint16_t count) {
  return Cdb({op, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8),
              static_cast<uint8_t>(lba), 0, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
}

constexpr DataDirection kIn = DataDirection::In;
constexpr DataDirection kOut = DataDirection::Out;
constexpr DataDirection kNone = DataDirection::None;

struct Reply {
  ScsiResult result;
  std::vector<uint8_t> data;
};

// Runs one command on a disk. A data-in transfer starts as 0xEE bytes, so that what the disk
// leaves alone shows.
inline Reply Send(Disk& disk, const std::vector<uint8_t>& cdb, DataDirection direction = kNone, size_t length = 0,
                  std::vector<uint8_t> out = {}) {
  Reply r;
  r.data = direction == kOut ? std::move(out) : std::vector<uint8_t>(length, 0xEE);
  r.data.resize(length);
  r.result = disk.Execute(cdb, direction, r.data.data(), static_cast<uint32_t>(length));
  return r;
}

inline std::vector<uint8_t> Pattern(size_t size, uint8_t salt) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + salt + (i >> 9));
  return bytes;
}

// FF b1 b2 b3 with a 32-bit flash address in bytes 4-7, low byte first (FF 09, FF 0A, FF 03 66)
inline std::vector<uint8_t> FlashCdb(uint8_t b1, uint8_t b2, uint8_t b3, uint32_t address) {
  return Cdb({0xFF, b1, b2, b3, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
              static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)});
}

class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<platform::FakeClock>();
    platform::SetClock(clock_);
  }

  std::shared_ptr<Station> Make(std::string_view ini) {
    WriteFile(folder_.path() / "station.ini", ini);
    return Reopen();
  }

  std::shared_ptr<Station> Reopen() {
    std::string error;
    auto station = Station::Open(folder_.path(), &error);
    EXPECT_TRUE(station) << error;
    return station;
  }

  // Reads the pending power-on unit attention so that media commands answer normally.
  static void ClearAttention(Station& station) {
    for (size_t i = 0; i < station.DiskCount(); ++i) {
      uint8_t sense[18];
      station.disk(i).Execute(Cdb({0x03, 0, 0, 0, 18}), DataDirection::In, sense, sizeof sense);
    }
  }

  TempFolder folder_;
  std::shared_ptr<platform::FakeClock> clock_;
};

}  // namespace zql::flashsim::testing
