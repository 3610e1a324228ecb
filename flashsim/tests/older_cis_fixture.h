// An older disk's card information block written by hand, byte by byte as the test tool lays it
// out, so that the emulated controller boots from it and serves the host's data.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "flashsim/disk.h"
#include "flashsim/nand.h"
#include "platform/bytes.h"

namespace zql::flashsim::testing {

// The flash the block is made for: 32 sectors a block, the block at 2.
constexpr uint32_t kHandCisSectorsPerBlock = 32;
constexpr uint32_t kHandCisBlock = 2;
const std::string kHandCisFlash = "blocks = 512\npages = 32\npage_size = 512\n";

// A card information block laid out byte by byte as the test tool writes it.
struct HandCis {
  uint32_t banks = 2;
  std::vector<std::vector<uint8_t>> zones{{200, 150}, {0, 0}};  // zone bytes per bank
  std::vector<uint8_t> page0 = std::vector<uint8_t>(512, 0);
  std::vector<uint8_t> page1 = std::vector<uint8_t>(512, 0xFF);
  std::vector<uint8_t> spare0 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF};
  bool maps = true;
  std::vector<uint8_t> mapSpare = {'U', 'S', 'B', 'C', 0x55, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<std::vector<uint8_t>> map;  // 1024 bytes per bank; empty: every block but the CIS block

  HandCis() { Fill(); }

  void Fill() {
    std::fill(page0.begin(), page0.end(), 0);
    std::copy_n("USBC", 4, page0.begin());
    uint32_t running = 0;
    for (uint32_t b = 0; b < zones.size(); ++b) {
      for (uint32_t z = 0; z < zones[b].size(); ++z) {
        page0[4 + 32 * b + z] = zones[b][z];
        running += zones[b][z] * kHandCisSectorsPerBlock;
      }
      PutLe32(page0.data() + 260 + 4 * b, running);
    }
    std::copy_n("USBC", 4, page1.begin() + 46);
    page1[50] = static_cast<uint8_t>(banks);
  }
  void Texts(const std::string& vendor, const std::string& product) {
    const uint8_t header[] = {0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00};
    std::copy_n("USBC", 4, page1.begin());
    std::copy(std::begin(header), std::end(header), page1.begin() + 4);
    std::string v = vendor, p = product;
    v.resize(8, ' '), p.resize(16, ' ');
    std::copy(v.begin(), v.end(), page1.begin() + 12);
    std::copy(p.begin(), p.end(), page1.begin() + 20);
    std::copy_n("1.00", 4, page1.begin() + 36);
  }

  void Write(Disk& disk, uint32_t block = kHandCisBlock) const {
    ASSERT_EQ(disk.ProgramPage(0, block, 0, page0, spare0), NandStatus::Ok);
    ASSERT_EQ(disk.ProgramPage(0, block, 1, page1, std::vector<uint8_t>(16, 0xFF)), NandStatus::Ok);
    if (!maps) return;
    for (uint32_t b = 0; b < banks; ++b) {
      std::vector<uint8_t> bits(1024, 0xFF);
      if (b < map.size()) bits = map[b];
      else if (b == 0) bits[block / 8] &= static_cast<uint8_t>(~(1u << (block % 8)));
      ASSERT_EQ(disk.ProgramPage(0, block, 8 + 2 * b, std::span(bits).first(512), mapSpare), NandStatus::Ok);
      ASSERT_EQ(disk.ProgramPage(0, block, 9 + 2 * b, std::span(bits).subspan(512), mapSpare), NandStatus::Ok);
    }
  }
};

}  // namespace zql::flashsim::testing
