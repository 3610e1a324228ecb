// The type-2 two-plane engine on emulated 0xB1 disks of 8 KB pages, the parts of its table of
// flash IDs: formatting in and out of LGA mode, its failures with their codes and lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/text_format.h"
#include "sorter/c9930_byte.h"
#include "sorter/tests/engine_station.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {
namespace {

using testing::EngineStation;
using testing::RowRecorder;

// A type-2 part of the table: its six ID bytes, the blocks the emulated flash has, and the list
// entry the port flow would hand the engine.
struct Type2Disk {
  std::string ini;
  FlashListEntry entry;
};
Type2Disk Part(const std::string& id, int ces, int blocks, int dies, std::array<int, 4> ranges,
               const std::string& extra = "") {
  std::string ids = id;
  for (int c = 1; c < ces; ++c) ids += " / " + id;
  Type2Disk d;
  d.ini = "chip = 0xB1\nflash_id = " + ids + "\nces = " + std::to_string(ces) + "\nblocks = " + std::to_string(blocks) +
          "\npages = 128\npage_size = 8192\n" + extra;
  d.entry.name = "EMU TYPE2";
  d.entry.ceCount = ces;
  d.entry.idCount = 6;
  d.entry.type = 2;
  d.entry.a = dies;
  d.entry.b = ranges[0], d.entry.c = ranges[1], d.entry.d = ranges[2], d.entry.e = ranges[3];
  return d;
}
Type2Disk OneDie(const std::string& extra = "") { return Part("98 D5 94 32 76 54", 1, 2084, 1, {0, 2084, 0, 0}, extra); }
// One die whose range ends at 4,148: LGA mode, two windows on the die.
Type2Disk Lga(int ces, const std::string& extra = "") {
  return Part("98 D7 94 32 76 54", ces, 4148, 1, {0, 4148, 0, 0}, extra);
}

class ByteEngineOnDisk : public EngineStation {
 protected:
  void SetUp() override {
    EngineStation::SetUp();
    codeName = "D2";
    codePieces = 4;
  }
  std::unique_ptr<C9930Byte> Byte(drive::DiskLink link, FormatSettings s, const FlashListEntry& entry) {
    auto e = std::make_unique<C9930Byte>(link, std::move(s));
    e->logText = &log;
    e->stopToken = stop.get_token();
    e->codeFile = codePath();
    ApplyListEntry(*e, entry, 8, 1024);
    return e;
  }
  size_t CommandCount(uint8_t sub) {
    size_t n = 0;
    for (const auto& t : station->TraceEntries()) n += t.cdb.size() > 1 && t.cdb[0] == 0xFF && t.cdb[1] == sub;
    return n;
  }
  void ExpectLinesInOrder(const std::vector<std::string>& lines) {
    size_t from = 0;
    for (const std::string& line : lines) {
      const size_t at = log.find(line, from);
      ASSERT_NE(at, std::string::npos) << line << "\n" << log;
      from = at + line.size();
    }
  }
};

TEST_F(ByteEngineOnDisk, FormatsOneDieAndLgaParts) {
  struct Case {
    const char* name;
    Type2Disk disk;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one die", OneDie(),
       {"   [7360]\r\n", "   MaxWindows=1/", "   *** Boot: 0001 / 0002 ***\r\n", "   === Preformat Done ===\r\n"}},
      // Range 0 ends at 4,148: two windows on the die.
      {"LGA", Lga(1), {"   MaxWindows=2/", "      --> curL1=1, ", "   === Preformat Done ===\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive::DiskLink link = PlugDisk(c.disk.ini);
    station->ClearTrace();
    auto engine = Byte(link, Settings(), c.disk.entry);
    ASSERT_EQ(engine->Format(), 1) << log;
    ExpectLinesInOrder(c.lines);
    EXPECT_EQ(log.find("### Err"), std::string::npos) << log;
    // This class leaves the flash driving alone.
    EXPECT_EQ(CommandCount(kSubFlashDriving), 0u);
    ClearAttention(*station);
    flashsim::Disk& disk = station->disk(0);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal() << "\n" << log;
    EXPECT_EQ(disk.Presented().capacity, InforMaxLba(static_cast<uint32_t>(engine->MaxLba())));
  }
}

// Every part of the table of flash IDs, its geometry read from the IDs (the entry gives no CE
// count): each formats and boots with its capacity. A configured maker or size other than the
// part's ends with 3 and its line before anything is written.
TEST_F(ByteEngineOnDisk, EachPartOfTheIdTableFormatsAndTheConfiguredFlashIsChecked) {
  struct Row {
    const char* id;
    int ces, blocks;  // the emulated flash: the last range's end
    const char* windows;
  };
  const Row rows[] = {
      {"98 D5 94 32 76 54", 1, 2084, "MaxWindows=1/"}, {"98 D7 95 32 7A 54", 1, 6180, "MaxWindows=2/"},
      {"98 D7 94 32 76 54", 1, 4148, "MaxWindows=2/"}, {"98 D5 84 32 76 54", 1, 2084, "MaxWindows=1/"},
      {"45 C5 94 32 76 54", 1, 2084, "MaxWindows=1/"}, {"45 C7 95 32 7A 54", 1, 6180, "MaxWindows=2/"},
      {"45 C7 94 32 76 54", 1, 4148, "MaxWindows=2/"}, {"45 D5 94 32 76 54", 2, 2084, "MaxWindows=2/"},
      {"45 D7 95 32 7A 54", 1, 6180, "MaxWindows=2/"}, {"45 D7 94 32 76 54", 1, 4148, "MaxWindows=2/"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    Type2Disk d = Part(r.id, r.ces, r.blocks, 1, {0, 0, 0, 0});
    d.entry.ceCount = 0;
    drive::DiskLink link = PlugDisk(d.ini);
    auto engine = Byte(link, Settings(), d.entry);
    ASSERT_EQ(engine->Format(), 1) << log;
    ExpectLinesInOrder({r.windows, "   === Preformat Done ===\r\n"});
    ClearAttention(*station);
    flashsim::Disk& disk = station->disk(0);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal() << "\n" << log;
    EXPECT_EQ(disk.Presented().capacity, InforMaxLba(static_cast<uint32_t>(engine->MaxLba())));
  }

  struct Refusal {
    const char* name;
    uint8_t maker;
    uint32_t sizeMb;
    const char* line;
  };
  const Refusal refusals[] = {
      {"another maker", 0xEC, 0, "   ### Error: Wrong flash mfr (0xEC,0x98)\r\n"},
      {"another size", 0, 4096, "   ### Error: Wrong flash size (4096MB,2048MB)\r\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Type2Disk d = OneDie();
    d.entry.ceCount = 0;
    drive::DiskLink link = PlugDisk(d.ini);
    station->ClearTrace();
    FormatSettings s = Settings();
    s.geometry.flashMaker = r.maker;
    s.geometry.flashSizeMb = r.sizeMb;
    auto engine = Byte(link, s, d.entry);
    EXPECT_EQ(engine->Format(), 0);
    EXPECT_EQ(engine->GetResultCode(), kFormatNotSupportedFlash);
    ExpectLinesInOrder({r.line, "   ### Error: Not supported Flash ###\r\n"});
    EXPECT_EQ(CommandCount(kSubWritePage), 0u);
  }
}

}  // namespace
}  // namespace zql::sorter
