#include "drive/asic_test.h"

#include <array>
#include <cstring>
#include <string>

#include "drive/drive_objects.h"
#include "settings/result_codes.h"
#include "platform/build_values.h"
#include "platform/clock.h"
#include "platform/text_format.h"

namespace zql::drive {

namespace {

constexpr const char* kRomSumSection = "RomSums";

// The chip codes whose ROM has a known sum; a range shares one value.
struct RomSumRange {
  uint8_t first;
  uint8_t last;
};
constexpr RomSumRange kRomSumRanges[] = {
    {0x32, 0x32}, {0x33, 0x33}, {0x41, 0x41}, {0x42, 0x42}, {0x43, 0x43}, {0x51, 0x51}, {0x53, 0x53}, {0x60, 0x60}, {0x61, 0x61},
    {0x62, 0x62}, {0x70, 0x70}, {0x71, 0x71}, {0x72, 0x72}, {0x74, 0x74}, {0x75, 0x75}, {0x76, 0x76},
    {0x77, 0x77}, {0x78, 0x78}, {0x81, 0x81}, {0x82, 0x82}, {0x83, 0x83}, {0x84, 0x84}, {0x86, 0x86},
    {0x88, 0x88}, {0x8A, 0x8A}, {0x90, 0x93}, {0x94, 0x95}, {0xA0, 0xA7},
};

// Controllers that are not tested at all.
constexpr uint8_t kUntestedChipA = 0xB0;
constexpr uint8_t kUntestedChipB = 0xB1;

constexpr uint32_t kRomPageBytes = 512;
constexpr uint32_t kRomPagesOld = 256;
constexpr uint32_t kRomPagesNew = 128;
constexpr uint8_t kFirstNewRomChip = 0xA0;

constexpr int kRamWindows = 12;
constexpr uint32_t kRamRetryWaitMs = 200;
constexpr uint32_t kRamWindowBytes = 512;
// Newer controllers (chip code bit 7): windows from 0x9000 up to 0xC800, the upper half of each
// 4 KB skipped, and two windows the controller keeps for itself.
constexpr uint32_t kNewRamFirst = 0x9000;
constexpr uint32_t kNewRamEnd = 0xC800;
constexpr uint32_t kNewRamReserved = 0xC000;
constexpr uint32_t kNewRamReservedLater = 0xC200;
constexpr uint8_t kFirstChipReservingC200 = 0x82;
constexpr uint8_t kChipSkippingWindow16 = 0x54;
constexpr int kSkippedWindow = 16;
constexpr uint32_t kMaxRamAddress = 0xFFFF;

// The running 8-bit sum of a fixed step table.
class RamPattern {
 public:
  uint8_t Next() {
    static constexpr std::array<uint8_t, 8> kSteps = {1, 13, 2, 5, 7, 11, 3, 17};
    sum_ = static_cast<uint8_t>(sum_ + kSteps[index_++ % kSteps.size()]);
    return sum_;
  }
  void Fill(uint8_t* window) {
    for (uint32_t i = 0; i < kRamWindowBytes; ++i) window[i] = Next();
  }

 private:
  uint8_t sum_ = 0;
  size_t index_ = 0;
};

std::string RangeKey(const RomSumRange& r) {
  if (r.first == r.last) return FormatText("0x%02X", {r.first});
  return FormatText("0x%02X-0x%02X", {r.first, r.last});
}

// Older controllers: window i at ((i & 3) | 8) + (i / 4) * 8 units of 512 bytes.
uint32_t OldRamWindow(int i) {
  return ((static_cast<uint32_t>(i) & 3) | 8) * kRamWindowBytes + static_cast<uint32_t>(i / 4) * 8 * kRamWindowBytes;
}

}  // namespace

uint32_t ExpectedRomSum(uint8_t chipCode) {
  for (const RomSumRange& r : kRomSumRanges) {
    if (chipCode < r.first || chipCode > r.last) continue;
    return platform::GetBuildValues().GetNumber(kRomSumSection, RangeKey(r), kNoRomSum);
  }
  return kNoRomSum;
}

int CChipDrive::RunAsicTest(bool unknownRomPasses) {
  SetStatusText("ASIC test");
  if (chipCode == kUntestedChipA || chipCode == kUntestedChipB) return 1;
  auto stopped = [this] {
    resultCode = settings::rc::kTerminated;
    return 0;
  };

  // A disk that stopped answering has said nothing about its ROM or RAM.
  const uint32_t expected = ExpectedRomSum(chipCode);
  if (!CheckRomChecksum(expected)) {
    if (StopRequested()) return stopped();
    if (!Answers()) return FailNoAnswer();
    // Nothing to hold the sum against: the line with the sum is all there is to say.
    if (!(unknownRomPasses && expected == kNoRomSum)) {
      Log("\t### Err: ROM test failed.(It should be %02X,%08lX).\r\n", chipCode, static_cast<int>(expected));
      if (settings.checkRom) {
        resultCode = settings::rc::kAsicRomTest;
        return 0;
      }
    }
  }
  if (!RamTest(kRamWindows)) {
    if (StopRequested()) return stopped();
    if (!Answers()) return FailNoAnswer();
    platform::GetClock().SleepMs(kRamRetryWaitMs);
    if (!RamTest(kRamWindows)) {
      if (StopRequested()) return stopped();
      if (!Answers()) return FailNoAnswer();
      Log("\t### Err: RAM test is failed.\r\n");
      resultCode = settings::rc::kAsicRamTest;
      return 0;
    }
  }
  return 1;
}

int CChipDrive::CheckRomChecksum(uint32_t expected) {
  const uint32_t pages = chipCode < kFirstNewRomChip ? kRomPagesOld : kRomPagesNew;
  // A page that cannot be read adds what the buffer last held.
  std::array<uint8_t, kRomPageBytes> page{};
  uint32_t sum = 0;
  for (uint32_t p = 0; p < pages; p += 2) {
    if (StopRequested() || !Answers()) return 0;
    ReadRomPage(static_cast<uint8_t>(p), page.data());
    for (uint8_t b : page) sum += b;
  }
  if (sum == expected) return 1;
  Log("\t### ROM checksum=%08lX\r\n", static_cast<int>(sum));
  return 0;
}

int CChipDrive::RamTest(int windows) {
  // The pattern, then its complement: a bit stuck at the value the pattern happens to hold there
  // passes one of them, never both.
  for (bool complement : {false, true}) {
    if (!RamTestPass(windows, complement)) return 0;
  }
  ResetController();
  return 1;
}

bool CChipDrive::RamTestPass(int windows, bool complement) {
  RamPattern pattern;
  std::array<uint8_t, kRamWindowBytes> written{};
  std::array<uint8_t, kRamWindowBytes> readBack{};
  auto fill = [&](RamPattern& from) {
    from.Fill(written.data());
    if (complement) for (uint8_t& b : written) b = static_cast<uint8_t>(~b);
  };
  auto fail = [this] {
    ResetController();
    return false;
  };

  if (chipCode & 0x80) {
    for (uint32_t address = kNewRamFirst; address < kNewRamEnd; address += kRamWindowBytes) {
      if (((address >> 8) & 0x0F) >= 8) continue;
      if (address == kNewRamReserved) continue;
      if (address == kNewRamReservedLater && chipCode >= kFirstChipReservingC200) continue;
      if (StopRequested() || !Answers()) return false;
      fill(pattern);
      WriteControllerRam(static_cast<uint16_t>(address), written.data());
      if (!ReadControllerRam(static_cast<uint16_t>(address), readBack.data()) || readBack != written) return fail();
    }
  } else {
    auto tested = [this](int i) { return !(chipCode == kChipSkippingWindow16 && i == kSkippedWindow); };
    for (int i = 1; i < windows; ++i) {
      if (!tested(i)) continue;
      if (OldRamWindow(i) > kMaxRamAddress) break;
      if (StopRequested() || !Answers()) return false;
      fill(pattern);
      WriteControllerRam(static_cast<uint16_t>(OldRamWindow(i)), written.data());
    }
    RamPattern expected;
    for (int i = 1; i < windows; ++i) {
      if (!tested(i)) continue;
      if (OldRamWindow(i) > kMaxRamAddress) break;
      if (StopRequested() || !Answers()) return false;
      fill(expected);
      if (!ReadControllerRam(static_cast<uint16_t>(OldRamWindow(i)), readBack.data()) || readBack != written) {
        return fail();
      }
    }
  }
  return true;
}

}  // namespace zql::drive
