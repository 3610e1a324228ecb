// A station folder made for one test in a temporary folder, and the small helpers the tests
// share. Every test runs on a FakeClock: the emulator never sleeps for real in a test.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flashsim/disk.h"
#include "flashsim/nand.h"
#include "flashsim/nand_reader.h"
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

// Whole disk images run to hundreds of megabytes, and fresh memory is slow to come by (under the
// sanitizers above all): these go through them a megabyte at a time.
constexpr size_t kFileWindow = size_t{1} << 20;

// Copies `size` bytes from `offset` of `from` into a new file `to`.
inline bool CopyFileRange(const std::filesystem::path& from, uint64_t offset, uint64_t size,
                          const std::filesystem::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<char> window(kFileWindow);
  for (uint64_t done = 0; done < size;) {
    const auto n = static_cast<std::streamsize>(std::min<uint64_t>(window.size(), size - done));
    if (!in.read(window.data(), n) || !out.write(window.data(), n)) return false;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<bool>(out.flush());
}

// Calls `visit(at, a, b)` for each window of `size` bytes read from `offsetA` of `a` and
// `offsetB` of `b` (`at` counts from the start of the range); false when either file is short.
template <typename Visit>
bool VisitFileRanges(const std::filesystem::path& a, uint64_t offsetA, const std::filesystem::path& b,
                     uint64_t offsetB, uint64_t size, Visit visit) {
  std::ifstream inA(a, std::ios::binary), inB(b, std::ios::binary);
  inA.seekg(static_cast<std::streamoff>(offsetA));
  inB.seekg(static_cast<std::streamoff>(offsetB));
  std::vector<uint8_t> windowA(kFileWindow), windowB(kFileWindow);
  for (uint64_t at = 0; at < size;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(kFileWindow, size - at));
    if (!inA.read(reinterpret_cast<char*>(windowA.data()), static_cast<std::streamsize>(n)) ||
        !inB.read(reinterpret_cast<char*>(windowB.data()), static_cast<std::streamsize>(n))) {
      return false;
    }
    visit(at, std::span<const uint8_t>(windowA).first(n), std::span<const uint8_t>(windowB).first(n));
    at += n;
  }
  return true;
}

// Whether the two ranges hold the same bytes.
inline bool SameFileRanges(const std::filesystem::path& a, uint64_t offsetA, const std::filesystem::path& b,
                           uint64_t offsetB, uint64_t size) {
  bool same = true;
  return VisitFileRanges(a, offsetA, b, offsetB, size,
                         [&](uint64_t, std::span<const uint8_t> x, std::span<const uint8_t> y) {
                           same = same && std::equal(x.begin(), x.end(), y.begin());
                         }) &&
         same;
}

// Gives page `page` of a CE the code a program of the bytes it holds now would leave: for tests
// that change a system page in the flash file by hand to show what the firmware does with bytes
// an engine might have written (without it the controller's code takes the change for damage).
inline void RecodePage(const Disk& disk, uint32_t ce, uint64_t page) {
  NandGeometry g = disk.config().geometry;
  g.blocks += disk.config().extendedBlocks;
  const auto cells = ReadNandPage(disk.NandFile(ce), g, page);
  ASSERT_TRUE(cells.has_value());
  std::vector<uint8_t> slots(size_t{g.SectorsPerPage()} * kEccSlotBytes, 0xFF);
  std::vector<uint8_t> sector(kEccMessageBytes);
  for (uint32_t s = 0; s < g.SectorsPerPage(); ++s) {
    std::copy_n(cells->begin() + s * kSectorSize, kSectorSize, sector.begin());
    std::copy_n(cells->begin() + g.pageSize + s * kSpareBytesPerSector, kSpareBytesPerSector, sector.begin() + kSectorSize);
    if (std::all_of(sector.begin(), sector.end(), [](uint8_t b) { return b == 0xFF; })) continue;  // erased: no code
    MakeEccSlot(sector, disk.config().eccBits, std::span<uint8_t>(slots).subspan(s * kEccSlotBytes, kEccSlotBytes));
  }
  std::fstream file(NandChip::EccFile(disk.NandFile(ce)), std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file);
  file.seekp(static_cast<std::streamoff>(page * g.SectorsPerPage() * kEccSlotBytes));
  for (uint8_t b : slots) file.put(static_cast<char>(static_cast<uint8_t>(~b)));  // kept complemented
  ASSERT_TRUE(file.good());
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
