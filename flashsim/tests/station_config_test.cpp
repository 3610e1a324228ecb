/*
 * Feeds small station descriptions, held as strings, through the INI parser and
 * ParseStationConfig, then checks the resulting StationConfig or the error text. The accepting
 * tests first require that a config came back and then look at its disks: their order, the values
 * read, the defaults, and the geometry worked out from the flash id. The refusing test walks a
 * table of faulty descriptions and looks for the section and key in the error. The last test calls
 * the hex byte parser directly. No station is opened and the tests share no state, so they can run
 * in any order.
 */
#include "flashsim/station_config.h"

#include <gtest/gtest.h>

#include "platform/ini_file.h"

namespace zql::flashsim {
namespace {

using platform::IniFile;

// A caller that does not care about the error text gets a local string in its place, so
// ParseStationConfig is handed a valid pointer either way.
std::optional<StationConfig> Parse(std::string_view text, std::string* error = nullptr) {
  std::string ignored;
  return ParseStationConfig(IniFile::Parse(text), error ? error : &ignored);
}

// The text has CRLF line ends, padding before the values' comments and a `;` comment on most
// lines. If any of that stayed in a value, the comparisons of lists and strings below, such as
// 0:300 or VKDSK, would fail.
TEST(StationConfig, ReadsTheHandWrittenExampleWithItsComments) {
  auto config = Parse(
      "[station]\r\n"
      "seed = 1234              ; every random choice of the emulator comes from it\r\n"
      "latency = off            ; on: command, read, program and erase times of real parts\r\n"
      "\r\n"
      "[disk1]                  ; disk1 .. diskN, in the order they are plugged\r\n"
      "chip = 0x91              ; chip code the controller reports\r\n"
      "flash_id = 98 DA 90 15 76  ; maker, device, 3rd-5th id bytes\r\n"
      "ces = 1\r\n"
      "bus = single             ; single | interleaved\r\n"
      "blocks = 2048            ; per CE\r\n"
      "pages = 64\r\n"
      "page_size = 2048\r\n"
      "bad_blocks = 0:17, 0:300 ; CE:block marked bad by the flash maker\r\n"
      "erase_fail = 0:512       ; blocks whose erase fails\r\n"
      "bit_flips = 0            ; raw bit errors per 512 bytes\r\n"
      "ecc_bits = 4\r\n"
      "write_protect = 0\r\n"
      "hub_port = 1-1.3         ; where it is plugged\r\n"
      "inquiry_tag = VKDSK      ; controller tag in INQUIRY bytes 36-40\r\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->seed, 1234u);
  EXPECT_FALSE(config->latency);
  ASSERT_EQ(config->disks.size(), 1u);
  const DiskConfig& d = config->disks[0];
  EXPECT_EQ(d.name, "disk1");
  EXPECT_EQ(d.chip, 0x91);
  EXPECT_EQ(d.flashIds, (std::vector<FlashIdBytes>{{0x98, 0xDA, 0x90, 0x15, 0x76}}));
  // The order is blocks per CE, pages per block, bytes per page.
  EXPECT_EQ(d.geometry, (NandGeometry{2048, 64, 2048}));
  EXPECT_EQ(d.badBlocks, (std::vector<BlockRef>{{0, 17}, {0, 300}}));
  EXPECT_EQ(d.eraseFail, (std::vector<BlockRef>{{0, 512}}));
  EXPECT_EQ(d.hubPort, "1-1.3");
  EXPECT_EQ(d.inquiryTag, "VKDSK");
  // The text has no capacity, aspi or maker_driver key, so this and the next two checks pin the
  // defaults.
  EXPECT_EQ(d.capacity, 0u);
  EXPECT_EQ(config->aspi, AspiMode::Present);
  EXPECT_TRUE(config->makerDriver);
}

// The rows for EC DC show why the maker and device bytes are not enough: 4096 x 64 x 2048 and 2048
// x 128 x 2048 bytes are both 512 MB, and only the later id bytes tell the two layouts apart.
TEST(StationConfig, DerivesGeometryFromTheFlashIdWhenNotGiven) {
  struct Case {
    const char* flashId;
    NandGeometry want;
  } cases[] = {
      {"98 DA 90 15", {2048, 64, 2048}},
      {"98 F1 80 15", {1024, 64, 2048}},
      {"EC DC 10 95", {4096, 64, 2048}},
      {"98 D3 90 15", {8192, 64, 2048}},
      {"98 75 A5 BD", {2048, 32, 512}},
      {"EC 76 00 00", {4096, 32, 512}},
      {"EC 79 A5 C0", {8192, 32, 512}},
      {"EC DC 14 25", {2048, 128, 2048}},   // multi-level: 2 KB pages, 256 KB blocks
      {"98 D7 94 32", {8192, 128, 4096}},   // multi-level: 4 KB pages, 512 KB blocks
      {"98 DE 94 93", {8192, 94, 8192}},  // the 0xBx disks' large-page parts, by maker and device
      {"AD D7 94 9A", {16384, 64, 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flashId);
    // None of the geometry keys is given, so the values can only be derived. The chip stays 0x91
    // in every row, even for the large-page parts, so the result must not depend on it.
    auto config = Parse(std::string("[disk1]\nchip=0x91\nflash_id=") + c.flashId + "\n");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->disks[0].geometry, c.want);
  }
}

TEST(StationConfig, DisksFollowTheirNumbersAndTakeDefaults) {
  auto config = Parse(
      "[disk10]\nchip=0x91\nflash_id=98 DA 90 15 76\n"
      "[Disk2]\nchip=0x45\nflash_id=98 DA 90 15 / EC DC 10 95\nces=2\nbus=interleaved\ncapacity=1000\n"
      "inquiry_vendor=OTHER\nfail_command=FF 02\nhang_command=ff 03 68\n"
      "[diskette]\nchip=1\n");
  ASSERT_TRUE(config);
  // [diskette] starts like a disk but has no number after the word, so it is left out; it has no
  // flash_id either, and still causes no error.
  ASSERT_EQ(config->disks.size(), 2u);
  // Order goes by the number: 2 comes before 10, although disk10 stands first in the text and
  // would also sort first as a string. The name comes back in lower case from [Disk2].
  EXPECT_EQ(config->disks[0].name, "disk2");
  EXPECT_EQ(config->disks[1].name, "disk10");
  const DiskConfig& d = config->disks[0];
  // The slash separates the ids of the two CEs. Each gives four bytes, and what follows them reads
  // as zero.
  EXPECT_EQ(d.flashIds, (std::vector<FlashIdBytes>{{0x98, 0xDA, 0x90, 0x15, 0}, {0xEC, 0xDC, 0x10, 0x95, 0}}));
  EXPECT_EQ(d.bus, Bus::Interleaved);
  EXPECT_EQ(d.capacity, 1000u);
  EXPECT_EQ(d.failCommand, (std::vector<uint8_t>{0xFF, 0x02}));
  EXPECT_EQ(d.hangCommand, (std::vector<uint8_t>{0xFF, 0x03, 0x68}));
  EXPECT_EQ(d.hangCount, 0u) << "every one of them hangs";
  EXPECT_TRUE(d.unplugCommand.empty());
  EXPECT_EQ(d.inquiryVendor, "OTHER");
  // from the build values
  EXPECT_EQ(d.inquiryProduct, "USB DISK");
  EXPECT_EQ(d.inquiryTag, "VKDSK");
  EXPECT_EQ(config->disks[1].flashIds.size(), 1u);
  EXPECT_EQ(d.nandRules, NandRules::Strict);
  EXPECT_EQ(d.factoryBadErase, FactoryBadErase::Refuses);
  EXPECT_EQ(d.hangMode, HangMode::Stays);
}

// The station's NAND and time-out keys are the defaults of its disks' keys of the same names.
TEST(StationConfig, StationKeysAreTheDisksDefaults) {
  // The first disk has none of the three keys and takes the station's values. The second sets each
  // back to what a disk has when nobody gives the key, so this also catches code that mistakes a
  // key set to its default for a missing one. Wipes is capitalised to show that case does not
  // matter.
  auto config = Parse(
      "[station]\nnand_rules = trace\nfactory_bad_erase = Wipes\nhang_command_mode = resets\n"
      "[disk1]\nchip=0x91\nflash_id=98 DA 90 15 76\n"
      "[disk2]\nchip=0x91\nflash_id=98 DA 90 15 76\nnand_rules = strict\nfactory_bad_erase = refuses\n"
      "hang_command_mode = stays\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->disks[0].nandRules, NandRules::Trace);
  EXPECT_EQ(config->disks[0].factoryBadErase, FactoryBadErase::Wipes);
  EXPECT_EQ(config->disks[0].hangMode, HangMode::Resets);
  EXPECT_EQ(config->disks[1].nandRules, NandRules::Strict);
  EXPECT_EQ(config->disks[1].factoryBadErase, FactoryBadErase::Refuses);
  EXPECT_EQ(config->disks[1].hangMode, HangMode::Stays);
}

TEST(StationConfig, ReadsUnitsAndTheControllerKeys) {
  auto config = Parse(
      "[sensor1]\nsensor_id = 0x0C\n"
      "[tester1]\ntester_id = 0xF0\nchip = 0x10\ninquiry_tag = OTHER\n"
      "[disk1]\nchip=0x91\nces=4\nflash_id=98 DA 90 15 76\next_id = 00 98 DA 90 15 76 FF 08\n"
      "ce_alias = 1:0, 3:2\nram_stuck_bit = 0x1234:7\nrom_fault = 1\nweak_pages = 0:5:3, 2:2047:63\n"
      "[disk2]\nchip=0x91\nflash_id=98 DA 90 15 76\nram_stuck_bit = 4096:0:1\n");
  ASSERT_TRUE(config);
  // Disks, testers and sensor kits share one list. The text names the sensor kit first and the
  // disks last, yet the disks take indexes 0 and 1, the tester 2 and the sensor kit 3.
  ASSERT_EQ(config->disks.size(), 4u);
  const DiskConfig& d = config->disks[0];
  // A single ext_id is repeated for each of the four CEs.
  EXPECT_EQ(d.extendedIds, std::vector<ExtendedIdBytes>(4, {0x00, 0x98, 0xDA, 0x90, 0x15, 0x76, 0xFF, 0x08}));
  // The first number of a pair is the CE that is an alias, the second the CE it stands for.
  EXPECT_EQ(d.ceAliases, (std::vector<CeAlias>{{1, 0}, {3, 2}}));
  // The parts are address, bit and an optional flag. Without the third part the flag is false; the
  // other disk's 4096:0:1 sets it, and its decimal address is 0x1000.
  EXPECT_EQ(d.ramStuckBit, (RamStuckBit{0x1234, 7, false}));
  EXPECT_TRUE(d.romFault);
  EXPECT_EQ(d.weakPages, (std::vector<FlashPageRef>{{0, 5, 3}, {2, 2047, 63}}));
  EXPECT_EQ(config->disks[1].ramStuckBit, (RamStuckBit{0x1000, 0, true}));
  EXPECT_FALSE(config->disks[1].romFault);

  const DiskConfig& tester = config->disks[2];
  EXPECT_EQ(tester.name, "tester1");
  EXPECT_EQ(tester.kind, UnitKind::Tester);
  EXPECT_EQ(tester.chip, 0x10);
  EXPECT_EQ(tester.testerId, 0xF0);
  EXPECT_EQ(tester.inquiryTag, "OTHER");
  const DiskConfig& kit = config->disks[3];
  EXPECT_EQ(kit.name, "sensor1");
  EXPECT_EQ(kit.kind, UnitKind::SensorKit);
  // The section gives only sensor_id, so this chip code and the TESTK tag below are defaults of
  // the unit's kind; a disk without the key gets VKDSK instead.
  EXPECT_EQ(kit.chip, 0x11);
  EXPECT_EQ(kit.sensorId, 0x0C);
  EXPECT_EQ(kit.inquiryTag, "TESTK");
  EXPECT_TRUE(kit.geometry.Valid()) << "a unit has a small flash of its own";
}

TEST(StationConfig, ReadsTheSeededHangAndRemoval) {
  auto config = Parse(
      "[disk1]\nchip=0x91\nflash_id=98 DA 90 15 76\nhang_command=FF 0A\nhang_count=3\n"
      "unplug_command=ff 03 66\nunplug_count=200\n"
      "[disk2]\nchip=0x91\nflash_id=98 DA 90 15 76\nunplug_command=FF 09\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->disks[0].hangCount, 3u);
  EXPECT_EQ(config->disks[0].unplugCommand, (std::vector<uint8_t>{0xFF, 0x03, 0x66}));
  EXPECT_EQ(config->disks[0].unplugCount, 200u);
  // The two counts have different defaults: a missing unplug_count means 1, while a missing
  // hang_count is 0 and means no limit.
  EXPECT_EQ(config->disks[1].unplugCommand, (std::vector<uint8_t>{0xFF, 0x09}));
  EXPECT_EQ(config->disks[1].unplugCount, 1u) << "the first of them";

  // One key fills either of two fields. A bare number counts commands and a number ending in ms is
  // a time, so 500 sets unplugAfterCommands and 3000ms sets unplugAfterMs, with the other field
  // left at 0.
  auto timed = Parse(
      "[disk1]\nchip=0x91\nflash_id=98 DA 90 15 76\nunplug_after=500\n"
      "[disk2]\nchip=0x91\nflash_id=98 DA 90 15 76\nunplug_after = 3000ms ; mid-format\nreplug_after_ms=250\n");
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->disks[0].unplugAfterCommands, 500u);
  EXPECT_EQ(timed->disks[0].unplugAfterMs, 0u);
  EXPECT_EQ(timed->disks[0].replugAfterMs, 0u) << "stays out";
  EXPECT_EQ(timed->disks[1].unplugAfterCommands, 0u);
  EXPECT_EQ(timed->disks[1].unplugAfterMs, 3000u);
  EXPECT_EQ(timed->disks[1].replugAfterMs, 250u);
}

TEST(StationConfig, OnlyAnOlderDiskTakesASecondLun) {
  // Two id bytes are enough here, since the geometry of this part follows from maker and device.
  // The second LUN is off unless asked for; the refusal table below covers the units that may not
  // have one.
  auto config = Parse("[disk1]\nchip=0x22\nflash_id=98 75\nsecond_lun=on\n[disk2]\nchip=0x22\nflash_id=98 75\n");
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->disks[0].secondLun);
  EXPECT_FALSE(config->disks[1].secondLun);
}

TEST(StationConfig, RefusesWhatItCannotReadAndNamesSectionAndKey) {
  // A section that is valid by itself, so a row that appends to it fails because of what it adds.
  // Its id gives 2048 blocks of 64 pages, numbered from 0, which makes 0:2048 the first block past
  // the end and 0:5:64 the first page past it. Extended blocks count too: with 64 + 4 blocks the
  // last is 67, and the row asks for 68.
  const std::string disk = "[disk1]\nchip=0x91\nflash_id=98 DA 90 15 76\n";
  struct Case {
    std::string text;
    // The key named is not always one in the text. A missing required key is named itself, and id
    // 98 00 yields no geometry, so the error asks for blocks. Two sections with the same number,
    // such as disk1 and DISK01, are reported as the same unit, without a key.
    const char* want;  // part of the error
  } cases[] = {
      {"[station]\nseed=12ab\n", "[station] seed"},
      {"[station]\nlatency=sometimes\n", "[station] latency"},
      {"[station]\naspi=maybe\n", "[station] aspi"},
      {"[station]\nmaker_driver=maybe\n", "[station] maker_driver"},
      {"[disk1]\nflash_id=98 DA 90 15 76\n", "[disk1] chip"},
      {"[disk1]\nchip=0x91\n", "[disk1] flash_id"},
      {"[disk1]\nchip=0x100\nflash_id=98 DA\n", "[disk1] chip"},
      {"[disk1]\nchip=0x91\nflash_id=98 DA 90 15 76 00\n", "[disk1] flash_id"},
      {"[disk1]\nchip=0x91\nflash_id=98 DA / 98 DA / 98 DA\nces=2\n", "[disk1] flash_id"},
      {"[disk1]\nchip=0x91\nflash_id=98 DA\nces=9\n", "[disk1] ces"},
      {disk + "bus=parallel\n", "[disk1] bus"},
      {disk + "bad_blocks=0:2048\n", "[disk1] bad_blocks"},
      {disk + "erase_fail=1:5\n", "[disk1] erase_fail"},
      {disk + "program_fail=17\n", "[disk1] program_fail"},
      {disk + "stuck_bit=0:4096\n", "[disk1] stuck_bit"},
      {disk + "page_size=1000\n", "[disk1] page_size"},
      {disk + "fail_command=FF 123\n", "[disk1] fail_command"},
      {disk + "unplug_command=FF 0G\n", "[disk1] unplug_command"},
      {disk + "unplug_command=FF 0A\nunplug_count=0\n", "[disk1] unplug_count"},
      {disk + "hang_command=FF 0A\nhang_count=-1\n", "[disk1] hang_count"},
      {disk + "unplug_after=0\n", "[disk1] unplug_after"},
      {disk + "unplug_after=3s\n", "[disk1] unplug_after"},
      {disk + "unplug_after=ms\n", "[disk1] unplug_after"},
      {disk + "ready_after_reset=soon\n", "[disk1] ready_after_reset"},
      {disk + "ready_after_reset=3s\n", "[disk1] ready_after_reset"},
      {disk + "replug_after_ms=soon\n", "[disk1] replug_after_ms"},
      {"[disk1]\nchip=0x91\nflash_id=98 00\n", "[disk1] blocks"},
      {disk + "[DISK01]\nchip=0x91\nflash_id=98 DA\n", "same disk"},
      {disk + "ext_id=00 98 DA 90 15 76 FF\n", "[disk1] ext_id"},
      {disk + "ces=2\next_id=00 98 DA 90 15 76 FF 00 / 00 98 DA 90 15 76 FF 00 / 00 98 DA 90 15 76 FF 00\n",
       "[disk1] ext_id"},
      {disk + "ces=2\nce_alias=1:1\n", "[disk1] ce_alias"},
      {disk + "ces=2\nce_alias=2:0\n", "[disk1] ce_alias"},
      {disk + "ces=3\nce_alias=1:0, 2:1\n", "[disk1] ce_alias"},
      {disk + "ces=3\nce_alias=1:0, 1:2\n", "[disk1] ce_alias"},
      {disk + "ces=2\nce_alias=1:0\nbad_blocks=1:4\n", "[disk1] bad_blocks"},
      {disk + "blocks=64\nextended_blocks=65\n", "[disk1] extended_blocks"},
      {disk + "blocks=64\nmissing_blocks=20-65\n", "[disk1] missing_blocks"},
      {disk + "blocks=64\nmissing_blocks=32-20\n", "[disk1] missing_blocks"},
      {disk + "blocks=64\nmissing_blocks=20\n", "[disk1] missing_blocks"},
      {disk + "blocks=64\nextended_blocks=4\nbad_blocks=0:68\n", "[disk1] bad_blocks"},
      {disk + "ram_stuck_bit=0x1234\n", "[disk1] ram_stuck_bit"},
      {disk + "ram_stuck_bit=0x1234:8\n", "[disk1] ram_stuck_bit"},
      {disk + "ram_stuck_bit=0x10000:1\n", "[disk1] ram_stuck_bit"},
      {disk + "ram_stuck_bit=0x1234:1:2\n", "[disk1] ram_stuck_bit"},
      {disk + "rom_fault=maybe\n", "[disk1] rom_fault"},
      {"[disk1]\nchip=0xB1\nflash_id=98 DE 94 93 76 51 A5 3C 00\n", "[disk1] flash_id"},
      {disk + "weak_pages=0:1\n", "[disk1] weak_pages"},
      {disk + "weak_pages=0:1:2:3\n", "[disk1] weak_pages"},
      {disk + "weak_pages=0:2048:0\n", "[disk1] weak_pages"},
      {disk + "weak_pages=0:5:64\n", "[disk1] weak_pages"},
      {disk + "weak_pages=1:5:3\n", "[disk1] weak_pages"},
      {disk + "nand_rules=loose\n", "[disk1] nand_rules"},
      {disk + "factory_bad_erase=sometimes\n", "[disk1] factory_bad_erase"},
      {disk + "hang_command_mode=waits\n", "[disk1] hang_command_mode"},
      {"[station]\nnand_rules=loose\n", "[station] nand_rules"},
      {"[tester1]\nchip=0x10\n", "[tester1] tester_id"},
      {"[sensor1]\nsensor_id=0x100\n", "[sensor1] sensor_id"},
      {"[sensor1]\n", "[sensor1] sensor_id"},
      {"[tester1]\ntester_id=1\n[Tester001]\ntester_id=2\n", "same tester"},
      {"[disk1]\nchip=0x22\nflash_id=98 75\nsecond_lun=twice\n", "[disk1] second_lun"},
      {disk + "second_lun=on\n", "[disk1] second_lun"},
      {"[tester1]\ntester_id=1\nsecond_lun=on\n", "[tester1] second_lun"},
      {"[disk1]\nchip=0x22\nflash_id=98 75\nproduced_password=twenty-one characters\n", "[disk1] produced_password"},
      {"[disk1]\nchip=0x22\nflash_id=98 75\nproduced_hint=" + std::string(65, 'h') + "\n", "[disk1] produced_hint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Declared inside the loop so that a message left by an earlier row cannot satisfy the search
    // below.
    std::string error;
    EXPECT_FALSE(Parse(c.text, &error));
    // Only the section and key are matched, so the rest of the message can be reworded without
    // touching the table.
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
  }
}

TEST(StationConfig, HexBytes) {
  EXPECT_EQ(ParseHexBytes("FF 03 68"), (std::vector<uint8_t>{0xFF, 0x03, 0x68}));
  // The 0x prefix, a comma as separator and a single digit are all accepted.
  EXPECT_EQ(ParseHexBytes("0xff,1"), (std::vector<uint8_t>{0xFF, 0x01}));
  EXPECT_EQ(ParseHexBytes(""), std::vector<uint8_t>{});
  // Three digits do not fit a byte, and are refused rather than split or cut to the low eight
  // bits.
  EXPECT_FALSE(ParseHexBytes("FFF"));
  EXPECT_FALSE(ParseHexBytes("G1"));
}

}  // namespace
}  // namespace zql::flashsim
