// The CIS writer, the backup block and the defect tables of the sorting stations against the
// emulated station. What a tool wrote is read back from the emulated flash; the fixtures (old
// backup blocks, sorting-board pages, "VLTS" tables) are written into it with the emulator's own
// commands, so that the loaders meet the bytes a sorting station or an earlier format left.
#include "drive/backup_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "drive/cis_record.h"
#include "drive/drive_objects.h"
#include "drive/tests/descriptor_bytes.h"
#include "drive/tests/fake_device.h"
#include "flashsim/nand_reader.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/build_values.h"
#include "platform/storage.h"
#include "platform/text_format.h"

namespace zql::drive {
namespace {

using testing::Bytes;
using testing::DefaultSettings;
using BlockMap = std::array<uint8_t, kBlockMapBytes>;

// Fixture pages are 2,048 data bytes, four sectors of 512, with 64 spare bytes behind them. Flash
// addresses count sectors, so a block of 64 such pages spans 64 × 4 = 256 addresses, and block 254
// starts at 254 × 256 = 65,024 (FE00).
constexpr uint32_t kPage = 2048;
constexpr uint32_t kSpare = 64;

constexpr auto Text = testing::TextBytes;
constexpr auto Wide = testing::WideBytes;
// Overwrites in place and never grows the target: `at` plus the length of `bytes` must stay within
// `into`.
void Put(Bytes& into, size_t at, const Bytes& bytes) {
  std::copy(bytes.begin(), bytes.end(), into.begin() + static_cast<std::ptrdiff_t>(at));
}

// Blocks [0, total) good but `bad`; nothing beyond.
BlockMap MapWith(uint32_t total, std::initializer_list<uint32_t> bad) {
  // Block b is bit b % 8 of byte b / 8, lowest bit first: block 100 is bit 4 of byte 12. The good
  // bits are set before the bad ones are cleared, so `bad` wins and naming a block twice does no
  // harm.
  BlockMap map{};
  for (uint32_t b = 0; b < total; ++b) map[b / 8] = static_cast<uint8_t>(map[b / 8] | (1u << (b % 8)));
  for (uint32_t b : bad) map[b / 8] = static_cast<uint8_t>(map[b / 8] & ~(1u << (b % 8)));
  return map;
}
bool Good(const BlockMap& map, uint32_t b) { return (map[b / 8] >> (b % 8)) & 1; }
// Counts the set bits of the whole array, also those past the last block of the flash. It equals
// the number of good blocks only for a map with nothing set beyond the flash.
int Count(const BlockMap& map) {
  int n = 0;
  for (uint8_t b : map) n += std::popcount(b);
  return n;
}

// Keeps every status text in the order it was shown, so that a test can ask for the first, the
// last or one in between. The control number is ignored.
class RecordingSink : public StatusSink {
 public:
  void SetText(int, const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

// The common ground of the tests here: Plug builds a station with one disk, Drive puts a drive
// object on its handle, and the Put helpers write fixtures past the code under test. Every drive
// made here shares the fixture's log, status sink and stop source, so a test that loops over cases
// clears the log itself.
class TablesTest : public flashsim::testing::StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
  }
  void TearDown() override {
    // Storage and clock are set for the whole process; they are reset here so that the next test
    // does not inherit this one's station.
    platform::SetStorage(nullptr);
    platform::SetClock(nullptr);
  }

  // One blank disk plugged into a fresh station; its volume handle.
  uint32_t Plug(std::string_view disk) {
    // The order matters: the installed storage was built on the old station, so it goes first,
    // then the station, and only then the disk's folder. With the folder gone, the new disk starts
    // without the flash contents of the case before.
    platform::SetStorage(nullptr);
    station.reset();
    std::filesystem::remove_all(folder_.path() / "disk1");
    std::string ini = "[station]\nseed = 7\n\n[disk1]\n";
    ini.append(disk);
    station = Make(ini);
    if (!station) return platform::kInvalidHandle;
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    // The handle belongs to the station just made. After another Plug, handles and drive objects
    // from before must not be used again.
    return platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)));
  }

  // A drive object with the geometry set as the flash identification would.
  std::unique_ptr<CChipDrive> Drive(uint32_t handle, size_t ces, uint16_t blocks, uint16_t pages,
                                    int sectorsPerPage = 4, DriveSettings settings = DefaultSettings()) {
    auto d = std::make_unique<CChipDrive>(DiskLink{sender, handle}, std::move(settings));
    d->logText = &log;
    d->statusWindow = &status;
    d->statusControlId = 1;
    // Every drive gets a token of the same source, so one request_stop reaches those made before
    // and after it. It cannot be taken back, which is why a test stops its run last.
    d->stopToken = stop.get_token();
    d->ceCount = static_cast<uint8_t>(ces);
    for (size_t c = 0; c < ces; ++c) d->blocksPerCe[c] = blocks;
    d->pagesPerBlock = pages;
    d->sectorsPerPage = sectorsPerPage;
    // Two CEs of 256 blocks give 512. The good count starts at the same number whatever the bitmap
    // holds, so a test that checks the count sets bitmap and count together.
    d->totalBlocks = static_cast<uint32_t>(ces * blocks);
    d->goodBlockCount = static_cast<int>(d->totalBlocks);
    return d;
  }

  flashsim::Disk& disk() { return station->disk(0); }

  // Four sectors and their spare written at a flash address with the emulator's FF 09.
  void PutSectors(uint32_t address, const Bytes& data, const Bytes& spare = Bytes(kSpare, 0xFF)) {
    // The transfer is 2,048 data bytes followed by a 512-byte spare part, of which the first 64
    // are filled from `spare`. Input that is too short leaves 0xFF, the erased value, in the rest;
    // input that is too long is cut.
    Bytes out(kPage + 512, 0xFF);
    std::copy_n(data.begin(), std::min<size_t>(data.size(), kPage), out.begin());
    std::copy_n(spare.begin(), std::min<size_t>(spare.size(), kSpare), out.begin() + kPage);
    auto r = flashsim::testing::Send(disk(), flashsim::testing::FlashCdb(0x09, 0x01, 4, address),
                                     flashsim::testing::kOut, out.size(), out);
    // A failed ASSERT leaves only this helper, not the test that called it, so the message carries
    // the address to tell which fixture is missing.
    ASSERT_EQ(r.result.status, flashsim::kStatusGood) << "fixture write at " << address;
  }

  // A page straight from the flash file: data, then spare.
  Bytes NandPage(uint32_t ce, uint32_t page) {
    // Takes a page number, not a sector address: page p of block 254 is 254 × 64 + p. It reads the
    // file without sending a command, so it adds nothing to the trace and does not lean on the
    // read path under test. An unreadable page comes back empty, so its size is worth checking
    // before indexing.
    auto bytes = flashsim::ReadNandPage(disk().NandFile(ce), disk().config().geometry, page);
    return bytes ? *bytes : Bytes();
  }

  // A card information record that names a backup block, written with the emulator's FF 1C.
  void PutCis(uint32_t backupAddress) {
    // The signature and the address are filled in and every other byte stays 0xFF. The address
    // goes to bytes 393-396, low byte first: 254 × 256 = 0xFE00 becomes 00 FE 00 00.
    Bytes cis(kCisRecordSize, 0xFF);
    Put(cis, 0, Text("USBC"));
    Put(cis, 393,
        {static_cast<uint8_t>(backupAddress), static_cast<uint8_t>(backupAddress >> 8),
         static_cast<uint8_t>(backupAddress >> 16), static_cast<uint8_t>(backupAddress >> 24)});
    auto r =
        flashsim::testing::Send(disk(), flashsim::testing::Cdb({0xFF, 0x1C}), flashsim::testing::kOut, cis.size(), cis);
    ASSERT_EQ(r.result.status, flashsim::kStatusGood);
  }

  // Gives copies of the traced commands whose block begins with `prefix`, in trace order, so a
  // result outlives a later ClearTrace. The length test comes first and short-circuits the
  // comparison, so a command shorter than the prefix is never indexed past its end.
  std::vector<flashsim::TraceEntry> Commands(std::initializer_list<uint8_t> prefix) const {
    std::vector<flashsim::TraceEntry> found;
    for (const auto& e : station->TraceEntries()) {
      size_t i = 0;
      bool match = e.cdb.size() >= prefix.size();
      for (uint8_t b : prefix) match = match && e.cdb[i++] == b;
      if (match) found.push_back(e);
    }
    return found;
  }
  // The address is four bytes, low byte first, from byte 4 of the command block. The FF 03 62 page
  // writes are read with three bytes instead, where they are checked.
  static uint32_t Address(const flashsim::TraceEntry& e) { return GetLe32(e.cdb.data() + 4); }

  std::shared_ptr<flashsim::Station> station;
  ScsiSender sender;  // the test's own: its disks' commands go through it
  std::string log;
  RecordingSink status;
  std::stop_source stop;  // the run of every drive the test makes
};

// ---------------------------------------------------------------- the CIS writer

struct CisCase {
  const char* name;
  uint8_t chip;
  std::function<void(Bytes&)> family;  // the bytes that differ by chip code
};

TEST_F(TablesTest, WrittenCisReadsBackAsTheExpectedBytes) {
  const CisCase cases[] = {
      {"size-tag family", 0x91,
       [](Bytes& e) {
         Put(e, 398, {'4', '6', '0', '2', 0x00, 0x01, 0x00, 0x00, 0x40, 0x00});
       }},
      {"extra-reserved family", 0x83,
       [](Bytes& e) {
         // The four values handed to WriteCis stand from byte 398 on, high byte first: 0x0012 is
         // 00 12. Most other numbers of the record are stored low byte first.
         Put(e, 397, {0x04, 0x00, 0x12, 0x00, 0x34, 0x00, 0x56, 0x00, 0x78});
       }},
      {"descriptor block", 0x77,
       [](Bytes& e) {
         Put(e, 398, {'4', '6', '0', '2', 0x00, 0x01, 0x00, 0x00, 0x40, 0x00});
         std::fill(e.begin() + 512, e.begin() + 1024, 0x00);
         // From here each string is an index byte followed by a USB string descriptor: its length,
         // type 3, then two bytes a character. FLASHCO has 7 characters, so 2 + 7 × 2 = 16 = 0x10,
         // and the next index byte falls at 522 + 14 = 536. The 14 and 20 characters of the other
         // two give 0x1E and 0x2A.
         Put(e, 512, {0x5A, 0xA5, 0x00, 0x04, 0x03, 0x09, 0x04, 0x01, 0x10, 0x03});
         Put(e, 522, Wide("FLASHCO"));
         Put(e, 536, {0x02, 0x1E, 0x03});
         Put(e, 539, Wide("USB FLASH DISK"));
         Put(e, 567, {0x03, 0x2A, 0x03});
         Put(e, 570, Wide("20260102000000P00128"));
         // The capacity 0x3E000 once more, here high byte first; at byte 385 the same number is
         // stored low byte first.
         Put(e, 738, {0x00, 0x03, 0xE0, 0x00});
         Put(e, 755, {0x0A, 0x0B, 0x01, 0x28});  // the vendor ID set, the template's product ID
         Put(e, 800, Text("FLASHCO "));
         Put(e, 808, Text("FLASH DISK 128M "));
       }},
  };
  for (const auto& c : cases) {
    uint32_t h = Plug("chip = " + FormatText("0x%02X", {c.chip}) + "\nflash_id = 98 DA 90 15 76\nblocks = 256\n");
    auto d = Drive(h, 1, 256, 64);
    d->bootBlock = 0x10;
    d->secondSystemBlock = 0x11;
    d->diskCapacitySectors = 0x3E000;
    d->backupBlockAddress = 255 * 64 * 4;
    d->settings.preFormat.ID21 = 1;
    d->settings.preFormat.highPower = settings::kHighPowerMark;
    CisSettings s;
    s.stringDescriptors = true;
    s.hid = false;
    s.ledPeriod = 0x20;
    s.ledDutyCycle = 0x08;
    s.customerString = "ACME";
    s.vendorId = 0x0A0B;
    // Manufacturer and product are given as blanks, yet the descriptor case expects FLASHCO and
    // USB FLASH DISK: blanks must not reach the record as the disk's strings.
    s.iManufacturer = "       ";
    s.iProduct = "              ";
    s.productionPlace = "P";
    ASSERT_EQ(WriteCis(*d, s, {0x0012, 0x0034, 0x0056, 0x0078}), 1) << c.name;

    // The expected record is built in layers, and later ones overwrite earlier ones: erased bytes,
    // a zeroed first half, the common fields, then the chip family's own. The family must come
    // last, since the descriptor block zeroes bytes 512-1023, where the tool's version text was
    // put just before.
    Bytes expected(kCisRecordSize, 0xFF);
    std::fill(expected.begin(), expected.begin() + 512, 0x00);
    Put(expected, 0, Text("USBC"));
    Put(expected, 316, {0x55});
    Put(expected, 385, {0x00, 0xE0, 0x03, 0x00});
    // Bytes 391 and 392 are the LED period and duty cycle; the last four are the backup address,
    // 255 × 64 × 4 = 65,280 = 0xFF00, low byte first.
    Put(expected, 389, {0x55, 0x55, 0x20, 0x08, 0x00, 0xFF, 0x00, 0x00});
    // Behind the four characters come 16-bit numbers, low byte first: 256 blocks as 00 01, a zero
    // word, the boot block 0x10, the second system block 0x11, 64 pages as 40 00 and 4 sectors per
    // page.
    Put(expected, 410, {'4', '6', '0', '2', 0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x11, 0x00, 0x40, 0x00, 0x04, 0x00});
    // The customer string is padded with zeros to 16 bytes and each byte is XORed with its
    // position. Position 0 leaves the A as it is, and the zero padding shows up as the positions
    // themselves, 4 to 15.
    Put(expected, 496, {'A', 'C' ^ 1, 'M' ^ 2, 'E' ^ 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    Put(expected, 512, Text("ZQL_MP(V2.103) 2026-01-02 08:30:00"));
    Put(expected, 546, {0x00});
    c.family(expected);

    Bytes readBack(kCisRecordSize);
    ASSERT_EQ(d->ReadCisRecord(readBack.data()), 1) << c.name;
    for (size_t i = 0; i < kCisRecordSize; ++i) {
      ASSERT_EQ(readBack[i], expected[i]) << c.name << ": byte " << i;
    }
  }
}

// ---------------------------------------------------------------- backup block, 2 KB pages

struct RoundTripCase {
  const char* name;
  uint8_t chip;
  bool records;     // the engine's two records in page 0
  bool cisNamesIt;  // the CIS carries the address
  bool loads;
};

// One drive object writes, the raw flash is checked, and a second, fresh object loads, so nothing
// left in memory can stand in for what the flash or the card information lacks. Below chip code
// 0x90 a block can be found without the card information; from 0x90 on the card information has to
// name it.
TEST_F(TablesTest, BackupBlockRoundTripOnTwoKilobytePages) {
  const RoundTripCase cases[] = {
      {"USBC tag, found through the CIS", 0x81, false, true, true},
      {"USBC tag, found by its second record and tag", 0x81, true, false, true},
      {"BAK tag, found through the CIS", 0x91, false, true, true},
      {"BAK tag: no search from chip code 0x90", 0x91, true, false, false},
  };
  for (const auto& c : cases) {
    log.clear();
    uint32_t h = Plug("chip = " + FormatText("0x%02X", {c.chip}) + "\nflash_id = 98 DA 90 15 76\nblocks = 256\n");
    auto d = Drive(h, 1, 256, 64);
    const BlockMap before = MapWith(256, {3, 100, 255, 201});
    d->goodBlockMap = before;
    d->goodBlockCount = Count(before);
    Bytes first(512, 0x11), second(512, 0x22);
    // This signature at the start of the second record, byte 512 of page 0, together with the tag
    // in the spare, is what the search goes by when the card information names no block.
    Put(second, 0, Text("USBC"));

    ASSERT_EQ(WriteBackupBlock(*d, c.records ? first.data() : nullptr, c.records ? second.data() : nullptr), 1)
        << c.name << log;
    // Block 255 is bad: the highest good block is 254.
    EXPECT_EQ(d->backupBlockAddress, 254 * 256) << c.name;
    EXPECT_EQ(Good(d->goodBlockMap, 254), c.records) << c.name << ": only a block without records leaves the bitmap";
    // Four bad blocks leave 252 good ones. Without records the chosen block is taken out of use
    // and 251 remain; with records it stays in the bitmap and the count stays 252. Bitmap and
    // count must change together.
    EXPECT_EQ(d->goodBlockCount, Count(before) - (c.records ? 0 : 1)) << c.name;

    // On the flash: the records, the bitmap as it was, the tag of the chip code in every group.
    Bytes tag = c.chip >= 0x90 ? Bytes{'B', 'A', 'K'} : Bytes{'U', 'S', 'B', 'C', 0, 0};
    for (uint32_t p = 0; p < 5; ++p) {
      Bytes page = NandPage(0, 254 * 64 + p);
      ASSERT_EQ(page.size(), kPage + kSpare) << c.name;
      // The spare has 16 bytes for each sector, so the four copies of the tag start at bytes 2048,
      // 2064, 2080 and 2096 of the page.
      for (uint32_t g = 0; g < 4; ++g) {
        EXPECT_EQ(Bytes(page.begin() + kPage + g * 16, page.begin() + kPage + g * 16 + tag.size()), tag)
            << c.name << ": page " << p << " group " << g;
      }
      if (p == 0) {
        EXPECT_EQ(Bytes(page.begin(), page.begin() + 512), c.records ? first : Bytes(512, 0xFF)) << c.name;
        EXPECT_EQ(Bytes(page.begin() + 512, page.begin() + 1024), c.records ? second : Bytes(512, 0xFF)) << c.name;
      } else {
        // Pages 1 to 4 carry the bitmap in order, 2,048 bytes each, so page 2 begins with the bit
        // of block 16,384. The comparison is with `before`: the stored map still shows block 254
        // as good even where the map in memory has dropped it.
        EXPECT_EQ(Bytes(page.begin(), page.begin() + kPage),
                  Bytes(before.begin() + (p - 1) * kPage, before.begin() + p * kPage))
            << c.name << ": page " << p;
      }
    }

    if (c.cisNamesIt) PutCis(254 * 256);
    auto loader = Drive(h, 1, 256, 64);
    EXPECT_EQ(LoadBackupBlock(*loader), c.loads ? 1 : 0) << c.name;
    if (c.loads) {
      EXPECT_EQ(loader->backupBlockAddress, 254 * 256) << c.name;
      // Four pages hold 8,192 bytes, enough for 65,536 blocks. The array is longer, and what lies
      // past that is not stored on this page size.
      EXPECT_TRUE(std::equal(before.begin(), before.begin() + 8192, loader->goodBlockMap.begin())) << c.name;
    } else {
      EXPECT_EQ(loader->backupBlockAddress, kNoAddress) << c.name;
      EXPECT_EQ(loader->goodBlockMap, BlockMap{}) << c.name << ": a loader that finds nothing leaves the bitmap";
    }
  }
}

TEST_F(TablesTest, RewrittenBackupBlockKeepsItsOldFirstPageWhereNoRecordReplacesIt) {
  uint32_t h = Plug("chip = 0x81\nflash_id = 98 DA 90 15 76\nblocks = 256\n");
  auto d = Drive(h, 1, 256, 64);
  d->goodBlockMap = MapWith(256, {});
  Bytes first(512, 0x11), second(512, 0x22);
  ASSERT_EQ(WriteBackupBlock(*d, first.data(), second.data()), 1);
  ASSERT_EQ(d->backupBlockAddress, 255 * 256);

  Bytes newFirst(512, 0x33);
  // A null record means that the block keeps what it had. The writer has to save the old page
  // before the erase: sector 0 takes the new 0x33 bytes, sector 1 still holds the 0x22 record and
  // the other two stay erased.
  ASSERT_EQ(WriteBackupBlock(*d, newFirst.data(), nullptr), 1);
  Bytes page = NandPage(0, 255 * 64);
  EXPECT_EQ(Bytes(page.begin(), page.begin() + 512), newFirst);
  EXPECT_EQ(Bytes(page.begin() + 512, page.begin() + 1024), second);
  EXPECT_EQ(Bytes(page.begin() + 1024, page.begin() + kPage), Bytes(1024, 0xFF));
}

struct OldBlockCase {
  const char* name;
  uint8_t chip;
  Bytes tag;
  bool found;
};

TEST_F(TablesTest, OldBackupBlockAmongTheLastTenIsKnownByItsTag) {
  const OldBlockCase cases[] = {
      {"USBC 00 00 below 0x90", 0x81, {'U', 'S', 'B', 'C', 0, 0}, true},
      {"BAK tag is not the old block's", 0x81, {'B', 'A', 'K'}, false},
      {"USBC without the zero word", 0x81, {'U', 'S', 'B', 'C', 1, 0}, false},
      {"no search from 0x90", 0x91, {'U', 'S', 'B', 'C', 0, 0}, false},
  };
  // Block 249, seventh from the end, lies within the last ten (246-255). Its address is 249 × 256
  // = 63,744.
  const uint32_t block = 256 - 7;
  BlockMap stored{};
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(i * 37 + 5);
  for (const auto& c : cases) {
    uint32_t h = Plug("chip = " + FormatText("0x%02X", {c.chip}) + "\nflash_id = 98 DA 90 15 76\nblocks = 256\n");
    Bytes spare(kSpare, 0xFF);
    // The tag stands only in the first 16-byte group of each spare, while the writer puts it into
    // all four; one group must be enough for the loader.
    Put(spare, 0, c.tag);
    Bytes first(kPage, 0x00);
    Put(first, 512, Text("USBC"));
    PutSectors(block * 256, first, spare);
    for (uint32_t p = 1; p <= 4; ++p) {
      PutSectors(block * 256 + p * 4, Bytes(stored.begin() + (p - 1) * kPage, stored.begin() + p * kPage), spare);
    }
    auto d = Drive(h, 1, 256, 64);
    EXPECT_EQ(LoadBackupBlock(*d), c.found ? 1 : 0) << c.name;
    if (c.found) {
      EXPECT_EQ(d->backupBlockAddress, static_cast<int>(block * 256)) << c.name;
      EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + 8192, d->goodBlockMap.begin())) << c.name;
      // The bitmap past the 8,192 stored bytes must read as zero after a load, so no block beyond
      // them can pass for good.
      EXPECT_TRUE(std::all_of(d->goodBlockMap.begin() + 8192, d->goodBlockMap.end(), [](uint8_t b) { return b == 0; }))
          << c.name;
    }
  }
}

TEST_F(TablesTest, CisAddressThatNamesNoWholeBlockOfTheFlashIsRefused) {
  const struct {
    const char* name;
    uint32_t address;
  } cases[] = {
      {"one block past the last", 256 * 256},
      // The map pages behind page 62 would be read from, and written back into, block 255.
      {"a page inside block 254", 254 * 256 + 62 * 4},
      {"one sector past the start of block 254", 254 * 256 + 1},
  };
  for (const auto& c : cases) {
    // Chip code 0x91 is chosen because no search by tag follows there: when the address is
    // refused, the load as a whole must fail. An acceptable address on this flash is a multiple of
    // 256 below 65,536.
    uint32_t h = Plug("chip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 256\n");
    PutCis(c.address);
    auto d = Drive(h, 1, 256, 64);
    station->ClearTrace();
    EXPECT_EQ(LoadBackupBlock(*d), 0) << c.name;
    EXPECT_EQ(d->backupBlockAddress, kNoAddress) << c.name;
    EXPECT_TRUE(Commands({0xFF, 0x0A}).empty()) << c.name << ": nothing is read as the block's map";
  }
}

// ---------------------------------------------------------------- backup block, 512-byte pages

struct SmallPageCase {
  const char* name;
  uint8_t chip;
  uint16_t pages;
  Bytes writeCommand;
  // Pieces of 2,048 bytes, four small pages each, behind the first four pages of the block. Four
  // pieces end at page 4 × (1 + 4) = 20 and fit a 32-page block; eight need 36 pages, so the whole
  // bitmap goes only into 64-page blocks.
  uint32_t pieces;
};

TEST_F(TablesTest, BackupBlockRoundTripOnSmallPages) {
  const SmallPageCase cases[] = {
      {"32-page blocks: page writes, four pieces", 0x41, 32, {0xFF, 0x03, 0x62}, 4},
      {"64-page blocks: eight pieces, the whole bitmap", 0x41, 64, {0xFF, 0x03, 0x62}, 8},
      {"from chip code 0x60: sector writes", 0x62, 32, {0xFF, 0x09}, 4},
  };
  BlockMap before = MapWith(256, {255, 17});
  // The 256 blocks take up 32 bytes. The rest gets a pattern so that the later pieces are compared
  // with real values instead of zeros.
  for (size_t i = 32; i < before.size(); ++i) before[i] = static_cast<uint8_t>(i * 11 + 1);  // past the flash
  for (const auto& c : cases) {
    log.clear();
    uint32_t h = Plug("chip = " + FormatText("0x%02X", {c.chip}) +
                      "\nflash_id = EC 75 A5 BD\nblocks = 256\npages = " + std::to_string(c.pages) + "\n");
    auto d = Drive(h, 1, 256, c.pages);
    d->goodBlockMap = before;
    station->ClearTrace();
    ASSERT_EQ(WriteBackupBlockSmallPage(*d), 1) << c.name << log;
    // A small page is one sector, so the address is the page number: 254 × 32 = 8,128 or 254 × 64
    // = 16,256. Block 255 is marked bad, which makes 254 the highest good one.
    const uint32_t address = 254u * c.pages;
    EXPECT_EQ(d->backupBlockAddress, static_cast<int>(address)) << c.name;
    EXPECT_FALSE(Good(d->goodBlockMap, 254)) << c.name;

    auto writes = Commands(std::initializer_list<uint8_t>{c.writeCommand[0], c.writeCommand[1]});
    if (c.writeCommand.size() == 3) {
      // The two-byte prefix FF 03 also matches other commands of that group, such as the erase FF
      // 03 66, so only those with 0x62 in the third byte are kept.
      writes.erase(std::remove_if(writes.begin(), writes.end(), [](const auto& e) { return e.cdb[2] != 0x62; }),
                   writes.end());
    }
    ASSERT_EQ(writes.size(), 1 + c.pieces) << c.name;
    for (uint32_t k = 0; k <= c.pieces; ++k) {
      // The page write carries a three-byte address and the sector write a four-byte one. Both
      // must advance by four small pages a piece, with piece 0 being the start of the block.
      uint32_t at = c.writeCommand.size() == 3 ? GetLe24(writes[k].cdb.data() + 4) : Address(writes[k]);
      EXPECT_EQ(at, address + 4 * k) << c.name << ": piece " << k;
    }
    // Each 512-byte page carries the tag in its own spare.
    for (uint32_t p = 0; p < 4 * (1 + c.pieces); ++p) {
      Bytes page = NandPage(0, address + p);
      EXPECT_EQ(Bytes(page.begin() + 512, page.begin() + 518), (Bytes{'U', 'S', 'B', 'C', 0, 0})) << c.name << p;
    }

    PutCis(address);
    auto loader = Drive(h, 1, 256, c.pages);
    ASSERT_EQ(LoadBackupAddress(*loader), 1) << c.name;
    EXPECT_EQ(loader->backupBlockAddress, static_cast<int>(address)) << c.name;
    const size_t carried = c.pieces * kPage;
    EXPECT_TRUE(
        std::equal(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(carried), loader->goodBlockMap.begin()))
        << c.name;
  }
}

// ---------------------------------------------------------------- backup block, byte-interleaved pairs

TEST_F(TablesTest, BackupBlockRoundTripOnBlockPairs) {
  Plug("chip = 0x75\nflash_id = 98 DA 90 15 76\nces = 2\nbus = interleaved\nblocks = 256\n");
  auto probe =
      flashsim::testing::Send(disk(), flashsim::testing::Cdb({0xFF, 0x03, 0xD1, 0x01}), flashsim::testing::kIn, 4608);
  if (probe.result.sense == flashsim::sense::kInvalidOpcode) {
    GTEST_SKIP() << "the emulated controller does not answer the page-pair commands FF 03 D0-D4 yet";
  }
  BlockMap before = MapWith(512, {255, 511, 254 + 256, 100});
  for (size_t i = 64; i < before.size(); ++i) before[i] = static_cast<uint8_t>(i * 3 + 7);
  for (bool records : {false, true}) {
    uint32_t handle = Plug("chip = 0x75\nflash_id = 98 DA 90 15 76\nces = 2\nbus = interleaved\nblocks = 256\n");
    auto d = Drive(handle, 2, 256, 64);
    // Drive sets only the geometry of single blocks. The paired writer and loader need these two
    // fields as well, so both objects get them.
    d->pairBlocksPerFlash = 256;
    d->cePairCount = 2;
    d->goodBlockMap = before;
    // The pattern past the 512 blocks is counted too, so this number is larger than the disk's
    // good blocks. That does not matter here: the test looks only at how much the writer takes
    // off.
    d->goodBlockCount = Count(before);
    Bytes first(512, 0x44), second(512, 0x55);
    Put(second, 0, Text("USBC"));
    ASSERT_EQ(WriteBackupBlockPaired(*d, records ? first.data() : nullptr, records ? second.data() : nullptr), 1)
        << log;
    // 255 and the partner of 254 are bad: the pair 253 / 509.
    EXPECT_EQ(d->backupBlockAddress, 253 * 256);
    EXPECT_EQ(Good(d->goodBlockMap, 253) && Good(d->goodBlockMap, 509), records);
    // A pair is used or dropped as one, so without records both halves leave the bitmap and the
    // count falls by 2.
    EXPECT_EQ(d->goodBlockCount, Count(before) - (records ? 0 : 2));

    if (!records) PutCis(253 * 256);
    auto loader = Drive(handle, 2, 256, 64);
    loader->pairBlocksPerFlash = 256;
    loader->cePairCount = 2;
    ASSERT_EQ(LoadBackupBlockPaired(*loader), 1) << (records ? "found by its tag" : "found through the CIS");
    EXPECT_EQ(loader->backupBlockAddress, 253 * 256);
    EXPECT_EQ(loader->goodBlockMap, before);
  }
}

// ---------------------------------------------------------------- UpdateBackupCis

struct UpdateCase {
  const char* name;
  std::string disk;
  uint16_t pages;
  bool smallPages;
  Bytes tag;
};

TEST_F(TablesTest, UpdateBackupCisPutsTheCisInPageZeroAndKeepsTheBitmap) {
  const UpdateCase cases[] = {
      {"2 KB pages, USBC",
       "chip = 0x81\nflash_id = 98 DA 90 15 76\nblocks = 256\n",
       64,
       false,
       {'U', 'S', 'B', 'C', 0, 0}},
      {"2 KB pages, BAK", "chip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 256\n", 64, false, {'B', 'A', 'K'}},
      {"512-byte pages", "chip = 0x41\nflash_id = EC 75 A5 BD\nblocks = 256\n", 32, true, {'U', 'S', 'B', 'C', 0, 0}},
  };
  for (const auto& c : cases) {
    log.clear();
    uint32_t h = Plug(c.disk);
    auto d = Drive(h, 1, 256, c.pages);
    const BlockMap map = MapWith(256, {9, 200});
    d->goodBlockMap = map;
    ASSERT_EQ(c.smallPages ? WriteBackupBlockSmallPage(*d) : WriteBackupBlock(*d), 1) << c.name;
    const uint32_t block = 255;
    const uint32_t pageSectors = c.smallPages ? 1 : 4;
    // Both amounts are 8,192 bytes of bitmap: four pages of 2,048 behind page 0, or sixteen of 512
    // behind the four small pages of the card information, which are pages 4 to 19.
    const uint32_t pagesToKeep = c.smallPages ? 16 : 4;
    std::vector<Bytes> kept;
    for (uint32_t p = 1; p <= pagesToKeep; ++p) {
      Bytes page = NandPage(0, block * c.pages + (c.smallPages ? 3 + p : p));
      kept.emplace_back(page.begin(), page.begin() + (c.smallPages ? 512 : kPage));
    }
    CisRecord cis;
    cis.SetSignature();
    cis.SetBackupAddress(block * c.pages * pageSectors);
    cis.SetInquiryMark();
    ASSERT_EQ(d->WriteCisRecord(cis.bytes().data()), 1);
    // The bitmap in memory already lacks block 255, taken out when the backup block was written,
    // while the copy on the flash still shows it as good. The update must leave both as they are,
    // and the fresh loader at the end therefore gets `map` back, not this one.
    const BlockMap inMemory = d->goodBlockMap;

    ASSERT_EQ(UpdateBackupCis(*d), 1) << c.name << log;
    EXPECT_EQ(d->goodBlockMap, inMemory) << c.name;
    Bytes cisOnFlash;
    // The record is 2,048 bytes: one large page, or four small ones that each need the tag in
    // their own spare.
    for (uint32_t s = 0; s < (c.smallPages ? 4u : 1u); ++s) {
      Bytes page = NandPage(0, block * c.pages + s);
      cisOnFlash.insert(cisOnFlash.end(), page.begin(), page.begin() + (c.smallPages ? 512 : kPage));
      EXPECT_EQ(Bytes(page.begin() + (c.smallPages ? 512 : kPage),
                      page.begin() + (c.smallPages ? 512 : kPage) + static_cast<std::ptrdiff_t>(c.tag.size())),
                c.tag)
          << c.name;
    }
    EXPECT_EQ(cisOnFlash, Bytes(cis.bytes().begin(), cis.bytes().end())) << c.name;
    for (uint32_t p = 1; p <= pagesToKeep; ++p) {
      Bytes page = NandPage(0, block * c.pages + (c.smallPages ? 3 + p : p));
      EXPECT_EQ(Bytes(page.begin(), page.begin() + (c.smallPages ? 512 : kPage)), kept[p - 1])
          << c.name << " page " << p;
    }
    auto loader = Drive(h, 1, 256, c.pages);
    ASSERT_EQ(c.smallPages ? LoadBackupAddress(*loader) : LoadBackupBlock(*loader), 1) << c.name;
    EXPECT_TRUE(std::equal(map.begin(), map.begin() + 8192, loader->goodBlockMap.begin())) << c.name;
  }
}

TEST_F(TablesTest, UpdateBackupCisWithoutABackupBlockSendsNothing) {
  uint32_t h = Plug("chip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 256\n");
  // Drive leaves the backup address as constructed, which stands for no block. The update has to
  // notice that before its first command.
  auto d = Drive(h, 1, 256, 64);
  station->ClearTrace();
  EXPECT_EQ(UpdateBackupCis(*d), 0);
  EXPECT_TRUE(station->TraceEntries().empty());
}

// ---------------------------------------------------------------- writer failures

struct FailureCase {
  const char* name;
  std::string fault;
  bool strict;
  bool written;  // the block held data before, so that an erase that fails leaves it unwritable
  std::string line;
};

TEST_F(TablesTest, BackupWritersReportWhatFailed) {
  const FailureCase cases[] = {
      {"erase fails under the strict write check", "erase_fail = 0:254\n", true, true,
       "\t### Err: Backup block erase fail at 0000FE00\r\n"},
      // An erased page 0 reads back as written even so; the first bitmap page does not.
      {"pages do not program", "program_fail = 0:254\n", false, false,
       "\t### Err: Backup block write fail at 0000FE04\r\n"},
      {"erase fails unnoticed, the page does not read back", "erase_fail = 0:254\n", false, true,
       "\t### Err: Backup block write fail at 0000FE00\r\n"},
  };
  for (const auto& c : cases) {
    log.clear();
    uint32_t h = Plug("chip = 0x81\nflash_id = 98 DA 90 15 76\nblocks = 256\n" + c.fault);
    if (c.written) PutSectors(254 * 256, Bytes(kPage, 0x00));
    DriveSettings s = DefaultSettings();
    // With this flag a failed erase ends the writer at once. Without it the erase error passes and
    // the comparison after the page write has to catch it.
    s.preFormat.flagsB = c.strict ? settings::kFlagsBId28 : 0;
    auto d = Drive(h, 1, 256, 64, 4, s);
    d->goodBlockMap = MapWith(256, {255});
    d->goodBlockCount = 255;
    EXPECT_EQ(WriteBackupBlock(*d), 0) << c.name;
    // The address in the line is that of the failing page: FE00 is 254 × 256, page 0, and FE04 is
    // four sectors further, page 1. The whole log is compared, so one failure must give exactly
    // one line.
    EXPECT_EQ(log, c.line) << c.name;
    // A block that failed leaves the bitmap and the count even though the call returns 0, so it
    // cannot be chosen again.
    EXPECT_FALSE(Good(d->goodBlockMap, 254)) << c.name;
    EXPECT_EQ(d->goodBlockCount, 254) << c.name;
  }

  log.clear();
  uint32_t h = Plug("chip = 0x81\nflash_id = 98 DA 90 15 76\nblocks = 256\n");
  auto d = Drive(h, 1, 256, 64);
  d->goodBlockMap = MapWith(8, {});  // blocks 0-7 only, never chosen
  station->ClearTrace();
  EXPECT_EQ(WriteBackupBlock(*d), 0);
  EXPECT_EQ(log, "\t### Err: No good block left for the backup block.\r\n");
  EXPECT_TRUE(Commands({0xFF, 0x03, 0x66}).empty());
}

// ---------------------------------------------------------------- sorting-board table

constexpr uint32_t kBlocks = 256;
constexpr uint32_t kPages = 64;

// The sorting station's scramble, the inverse of the descrambler, with the key of the build values.
void ScramblePage(int a, int b, Bytes& page) {
  std::vector<uint8_t> key = platform::GetBuildValues().GetBytes("SortingTable", "Key");
  // Brings the key to exactly 41 bytes whatever the build values give, so that the index modulo 41
  // stays inside it.
  key.resize(41, 0);
  // The first parameter is the block's distance from the end of its CE, the second the page. Block
  // 200 gives 255 - 200 = 55 and page 61 gives 61 % 41 = 20, so the shift is 116 + key[20], modulo
  // 256. A page scrambled for one place cannot be read as if it lay in another.
  const uint8_t shift = static_cast<uint8_t>(a + b + key[static_cast<size_t>(b) % 41]);
  // Each byte gets its index added, then the key XORed, then the shift added, wrapping at 256. The
  // loader has to undo these in reverse order, since addition and XOR cannot be swapped.
  for (size_t i = 0; i < kPage; ++i) {
    uint8_t v = static_cast<uint8_t>(page[i] + i);
    v = static_cast<uint8_t>(v ^ key[i % 41]);
    page[i] = static_cast<uint8_t>(v + shift);
  }
}

struct SortingPageSpec {
  uint32_t ce = 0;
  uint32_t block = 0;       // within the CE
  bool resultMark = false;  // "MP Result:" instead of the maker's name
  bool scrambled = false;
  bool twoTables = false;
  std::optional<std::array<uint8_t, 4>> autoBytes = std::nullopt;
  // Counted from the start of the block: page 60, just before the information page 61. Automatic
  // parameters with table mode 1 move the map to page 59.
  uint32_t mapPage = kPages - 4;
};

struct SortingCase {
  const char* name;
  std::vector<SortingPageSpec> tables;
  // Bit 0x02 widens the search, and kFlagsAId33 lets the automatic parameters on the page take
  // effect.
  uint8_t flagsA = 0x01;
  int result = 1;
  std::string logPart;
};

class SortingTableTest : public TablesTest {
 protected:
  // Per CE: the table's bitmap; good blocks are those whose number is not a multiple of 7.
  static Bytes TableMap(uint32_t ce) {
    Bytes map(kPage, 0x00);
    // The CE is added before the remainder is taken: in CE 0 blocks 0, 7 and 14 are bad, in CE 1
    // blocks 6, 13 and 20. A table applied to the wrong CE therefore shows up.
    for (uint32_t k = 0; k < kBlocks; ++k) {
      if ((k + ce) % 7 != 0) map[k / 8] = static_cast<uint8_t>(map[k / 8] | (1u << (k % 8)));
    }
    return map;
  }

  void PutTable(const SortingPageSpec& t) {
    const uint32_t block = t.ce * kBlocks + t.block;
    const int position = static_cast<int>(kBlocks - 1 - t.block);
    Bytes info(kPage, 0x00);
    // The loader knows the page by the maker's name at byte 1 or by the mark at byte 128. The text
    // at byte 1 goes to the log either way, here "lot 7".
    if (t.resultMark) {
      Put(info, 1, Text("lot 7"));
      Put(info, 128, Text("MP Result:"));
    } else {
      Put(info, 1, Text("Teverin sorter 3.1"));
    }
    if (t.twoTables) Put(info, 232, Text("2Ta"));
    if (t.autoBytes) {
      Put(info, 160, Text("AUTO:"));
      Put(info, 165, Bytes(t.autoBytes->begin(), t.autoBytes->end()));
    }
    Bytes map = TableMap(t.ce);
    if (t.scrambled) {
      // Information and map are scrambled separately, each with its own page number, because that
      // number enters the shift.
      ScramblePage(position, static_cast<int>(kPages - 3), info);
      ScramblePage(position, static_cast<int>(t.mapPage), map);
    }
    PutSectors((block * kPages + kPages - 3) * 4, info);
    PutSectors((block * kPages + t.mapPage) * 4, map);
    if (t.twoTables) {
      // Unlike the first table this one has a byte, not a bit, for each block: 0xFF is good and
      // anything else is bad, hence the two different values. Blocks 5 and 8 are good in the first
      // table, so their absence from the result proves that the second was read.
      Bytes second(kPage, 0xFF);
      second[5] = 0x00;  // block 5 of the CE also marked bad
      second[8] = 0x01;
      PutSectors((block * kPages + 22) * 4, second);
    }
  }

  // What the loaded bitmap must be.
  static BlockMap Expected(const std::vector<SortingPageSpec>& tables) {
    BlockMap map{};
    for (const auto& t : tables) {
      Bytes table = TableMap(t.ce);
      for (uint32_t k = 0; k < kBlocks; ++k) {
        // The block that holds the table is never good for data: block 250 of CE 0 is marked good
        // in its own table (250 % 7 = 5) and must still be missing from the result. A CE without a
        // table ends with no good block at all.
        bool good = ((table[k / 8] >> (k % 8)) & 1) && k != t.block && !(t.twoTables && (k == 5 || k == 8));
        uint32_t b = t.ce * kBlocks + k;
        if (good) map[b / 8] = static_cast<uint8_t>(map[b / 8] | (1u << (b % 8)));
      }
    }
    return map;
  }
};

TEST_F(SortingTableTest, SortingBoardTablesLoadIntoTheExpectedBitmap) {
  const std::array<uint8_t, 4> autoBytes = {1, 3, 4, 1};
  const SortingCase cases[] = {
      {"plain page in CE 0", {{.ce = 0, .block = 250}}, 0x01, 1, "\t\tSorting Info: 0-00FA, Teverin sorter 3.1\r\n"},
      {"scrambled page in CE 1",
       {{.ce = 1, .block = 200, .scrambled = true}},
       0x01,
       1,
       "<*>\t\tSorting Info: 1-01C8, Teverin sorter 3.1\r\n"},
      {"result mark, both CEs",
       {{.ce = 0, .block = 240, .resultMark = true}, {.ce = 1, .block = 255, .scrambled = true}},
       0x01,
       1,
       "Sorting Info: 0-00F0, lot 7\r\n"},
      {"two-table mode",
       {{.ce = 0, .block = 230, .twoTables = true}},
       0x01,
       1,
       "Teverin sorter 3.1(2 defect table mode)\r\n"},
      {"automatic parameters, table mode 1",
       {{.ce = 0, .block = 250, .autoBytes = autoBytes, .mapPage = kPages - 5}},
       0x01 | settings::kFlagsAId33,
       1,
       "\t\tAuto Parameters enable = 1,3,4,1\r\n"},
      {"automatic parameters not enabled",
       {{.ce = 0, .block = 250, .autoBytes = autoBytes}},
       0x01,
       1,
       "Teverin sorter 3.1\r\n"},
      {"beyond the search limit", {{.ce = 0, .block = 255 - 120}}, 0x01, 0, ""},
      {"wide search", {{.ce = 0, .block = 255 - 120}}, 0x01 | 0x02, 1, "Sorting Info: 0-0087"},
      {"no table", {}, 0x01, 0, ""},
  };
  for (const auto& c : cases) {
    log.clear();
    uint32_t h = Plug("chip = 0x91\nflash_id = 98 DA 90 15 76\nces = 2\nblocks = 256\n");
    for (const auto& t : c.tables) PutTable(t);
    DriveSettings s = DefaultSettings();
    s.preFormat.flagsA = c.flagsA;
    auto d = Drive(h, 2, kBlocks, kPages, 4, s);
    const BlockMap untouched = MapWith(2 * kBlocks, {});
    d->goodBlockMap = untouched;
    d->goodBlockCount = 512;

    EXPECT_EQ(LoadSortingTable(*d, 0), c.result) << c.name;
    EXPECT_TRUE(log.starts_with("\t==> Check SORTING TABLE (0)...\r\n")) << c.name;
    if (c.result == 0) {
      // A search that finds nothing must leave the earlier bitmap alone, so that the caller can go
      // on with it.
      EXPECT_EQ(d->goodBlockMap, untouched) << c.name;
      EXPECT_EQ(d->sortingTableLoaded, 0) << c.name;
      continue;
    }
    const BlockMap expected = Expected(c.tables);
    EXPECT_EQ(d->goodBlockMap, expected) << c.name;
    EXPECT_EQ(d->goodBlockCount, Count(expected)) << c.name;
    EXPECT_EQ(d->sortingTableLoaded, 1) << c.name;
    // The log numbers blocks across the whole disk in hexadecimal: block 200 of CE 1 is 256 + 200
    // = 456 = 01C8. A scrambled page is marked with a leading <*>.
    EXPECT_NE(log.find(c.logPart), std::string::npos) << c.name << ":\n" << log;
    EXPECT_TRUE(log.ends_with(FormatDriveText("\t\t==> Using Sortig Table (%d).\r\n", Count(expected)))) << c.name;
    ASSERT_EQ(d->sortingTableBlockCount, c.tables.size()) << c.name;
    for (size_t i = 0; i < c.tables.size(); ++i) {
      EXPECT_EQ(d->sortingTableBlocks[i], c.tables[i].ce * kBlocks + c.tables[i].block) << c.name;
    }
    // The bytes on the page count only while their flag is on. Of 1,3,4,1 the 3 and the 4 go to
    // the two parameters.
    if (c.tables.front().autoBytes && (c.flagsA & settings::kFlagsAId33)) {
      EXPECT_EQ(d->sortingMode, 1) << c.name;
      EXPECT_EQ(d->sortingPresent, 1) << c.name;
      EXPECT_EQ(d->sortingParam1, 3) << c.name;
      EXPECT_EQ(d->sortingParam2, 4) << c.name;
      EXPECT_EQ(d->strictWriteCheck, 1) << c.name;
    }
  }
}

TEST_F(SortingTableTest, FailedReadEndsTheSearchOfItsCe) {
  uint32_t h = Plug("chip = 0x91\nflash_id = 98 DA 90 15 76\nces = 2\nblocks = 256\n");
  auto d = Drive(h, 2, kBlocks, kPages);
  station->ClearTrace();
  station->SetFailCommand(0, {0xFF, 0x0A});
  EXPECT_EQ(LoadSortingTable(*d, 0), 0);
  auto reads = Commands({0xFF, 0x0A});
  ASSERT_EQ(reads.size(), 2u) << "one candidate per CE";
  // The search starts at the information page of a CE's last block: (255 × 64 + 61) × 4 = 65,524,
  // and for the second CE (511 × 64 + 61) × 4 = 131,060. A failed read gives up that CE but not
  // the next.
  EXPECT_EQ(Address(reads[0]), (255 * kPages + kPages - 3) * 4);
  EXPECT_EQ(Address(reads[1]), (511 * kPages + kPages - 3) * 4);
}

// ---------------------------------------------------------------- "VLTS" tables

struct VostrelTable {
  uint32_t ce;
  uint32_t block;          // within the CE
  uint16_t total;          // as the table says
  std::set<uint32_t> bad;  // entries other than 0xFF
};

class VostrelTest : public TablesTest {
 protected:
  // The table's header page and its continuation pages.
  void PutVostrel(const VostrelTable& t, uint32_t blocksPerCe, uint32_t sectorsPerPage, uint32_t pageBytes) {
    Bytes bytes(kPage, 0xFF);
    Put(bytes, 0, Text("VLTS"));
    // Words are stored high byte first: a total of 2,048 is 08 00. The count of bad blocks is
    // written as a zero byte and a single byte, so a fixture may list at most 255.
    Put(bytes, 4,
        {0x00, 0x98, 0x00, 0xDA, 0x03, 0x01, static_cast<uint8_t>(t.total >> 8), static_cast<uint8_t>(t.total), 0x00,
         static_cast<uint8_t>(t.bad.size()), 0x12, 0x34, 0x56, 0x78});
    bytes[82] = 0x0D;
    // Cut back to the header so that the entries follow directly: block k is byte 83 + k. The
    // first 2,048 bytes hold 2,048 - 83 = 1,965 entries, so block 1965 is the first on the
    // continuation page, which is why the tests place bad blocks around it.
    bytes.resize(83);
    for (uint32_t k = 0; k < t.total; ++k) bytes.push_back(t.bad.count(k) ? 0x00 : 0xFF);
    const uint32_t block = t.ce * blocksPerCe + t.block;
    const uint32_t base = block * kPages * sectorsPerPage;
    // The header page holds 2,048 bytes; each further page `pageBytes`.
    size_t at = 0;
    for (uint32_t page = 0; at < bytes.size(); ++page) {
      // The first page carries 2,048 bytes even where a page is 4,096 long; its second half stays
      // unwritten. The pages after it are used in full.
      size_t n = page == 0 ? kPage : pageBytes;
      Bytes chunk(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + n)));
      chunk.resize(n, 0xFF);
      // PutSectors writes four sectors at a time, so a 4,096-byte page goes out as two halves,
      // four addresses apart.
      for (size_t half = 0; half < n; half += kPage) {
        PutSectors(base + page * sectorsPerPage + static_cast<uint32_t>(half / 512),
                   Bytes(chunk.begin() + static_cast<std::ptrdiff_t>(half),
                         chunk.begin() + static_cast<std::ptrdiff_t>(half + kPage)));
      }
      at += n;
    }
  }
};

TEST_F(VostrelTest, TablesOverSeveralPagesLoadAndAnEarlierTableOfTheCeStays) {
  const uint32_t blocks = 2048;
  uint32_t h = Plug("chip = 0x91\nflash_id = 98 DA 90 15 76\nces = 2\n");
  // CE 0: two tables; block 1000 is bad in the second but good in the first.
  const VostrelTable first{0, 10, 2048, {5, 1000, 1965, 2047}};
  const VostrelTable second{0, 20, 2048, {5, 999, 1965}};
  // CE 1: a table that claims more blocks than the CE has.
  const VostrelTable third{1, 5, 3000, {0, 2100}};
  for (const auto& t : {first, second, third}) PutVostrel(t, blocks, 4, kPage);

  auto d = Drive(h, 2, blocks, kPages);
  EXPECT_EQ(LoadSortingTable(*d, 1), 1);
  BlockMap expected{};
  for (uint32_t k = 0; k < blocks; ++k) {
    // Two tables of one CE add up their good blocks: a block is bad only when both say so. Here
    // that leaves 5 and 1965 bad, while 999, 1000 and 2047 are good by one table.
    if (!first.bad.count(k) || !second.bad.count(k))
      expected[k / 8] = static_cast<uint8_t>(expected[k / 8] | (1u << (k % 8)));
    uint32_t b = blocks + k;
    if (!third.bad.count(k)) expected[b / 8] = static_cast<uint8_t>(expected[b / 8] | (1u << (b % 8)));
  }
  EXPECT_EQ(d->goodBlockMap, expected);
  EXPECT_EQ(d->goodBlockCount, Count(expected));
  // Two blocks are bad in CE 0 and one, block 0, in CE 1: 4,096 - 3 = 4,093. Entry 2100 of the
  // third table lies past the CE and must not count.
  EXPECT_EQ(d->goodBlockCount, 2 * 2048 - 2 - 1);

  EXPECT_TRUE(
      log.starts_with("\t==> Check SORTING TABLE (1)...\r\n\tVostrel Table Information:\r\n"
                      "\t\tManufacturer ID = 0098\r\n\t\tDevice ID       = 00DA\r\n"
                      "\t\tSize index      = 03\r\n\t\tChannel index   = 01\r\n"
                      "\t\tTotal blocks    = 0800\r\n\t\tBad block count = 0004\r\n"
                      "\t\t   ==> CheckSum = 12345678\r\n\t\tDefect Table(0D):\r\n\t0005,03E8,07AD,07FF,"
                      "\r\n\tTotal bad = 4\r\n\tEnd Marker [53544C56]\r\n"))
      << log;
  // The log repeats the total that the table claims, 3,000 = 0BB8, although no more than the CE's
  // 2,048 entries are used.
  EXPECT_NE(log.find("\t\tTotal blocks    = 0BB8\r\n"), std::string::npos);
  EXPECT_NE(log.find(":\r\n\t0000,\r\n\tTotal bad = 1\r\n"), std::string::npos) << "entries past the CE are not read";
}

TEST_F(VostrelTest, SixteenBadBlocksToALineAndEightSectorPagesContinueWithTheirOwnCommand) {
  const uint32_t blocks = 2048;
  uint32_t h = Plug("chip = 0x91\nflash_id = 98 DA 90 15 76\npage_size = 4096\nblocks = 2048\n");
  VostrelTable t{0, 3, 2048, {}};
  // Blocks 1950 to 1964 have their entries on the first page and 1965 to 1969 on the next, so the
  // number of blocks already printed on a log line has to carry over the page change: the break
  // comes after sixteen, at 07AD, not after fifteen.
  for (uint32_t k = 1950; k < 1970; ++k) t.bad.insert(k);  // across the end of the header page
  PutVostrel(t, blocks, 8, 4096);

  auto d = Drive(h, 1, blocks, kPages, 8);
  station->ClearTrace();
  ASSERT_EQ(LoadVostrelTable(*d), 1);
  BlockMap expected = MapWith(blocks, {});
  for (uint32_t k : t.bad) expected[k / 8] = static_cast<uint8_t>(expected[k / 8] & ~(1u << (k % 8)));
  EXPECT_EQ(d->goodBlockMap, expected);
  auto eight = Commands({0xFF, 0x23});
  // The 2,048 entries and the header make 2,131 bytes, so one continuation page is enough. It is
  // read whole with FF 23 at (3 × 64 + 1) × 8 = 1,544.
  ASSERT_EQ(eight.size(), 1u);
  EXPECT_EQ(Address(eight[0]), (3 * kPages + 1) * 8);
  EXPECT_NE(log.find("\r\n\t079E,079F,07A0,07A1,07A2,07A3,07A4,07A5,07A6,07A7,07A8,07A9,07AA,07AB,07AC,07AD,"
                     "\r\n\t07AE,07AF,07B0,07B1,\r\n\tTotal bad = 20\r\n"),
            std::string::npos)
      << log;
}

TEST_F(VostrelTest, EmptyTableCountsAsFoundAndNoTableLeavesTheBitmapCleared) {
  uint32_t h = Plug("chip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 256\n");
  auto d = Drive(h, 1, 256, kPages);
  d->goodBlockMap = MapWith(256, {});
  EXPECT_EQ(LoadVostrelTable(*d), 0);
  // Here the bitmap is cleared even though nothing was found, unlike in the sorting-board search,
  // so a caller who still needs the old map has to copy it first.
  EXPECT_EQ(d->goodBlockMap, BlockMap{});

  PutVostrel({0, 7, 0, {}}, 256, 4, kPage);
  d->goodBlockMap = MapWith(256, {});
  // A table with a total of 0 is still a table: the call succeeds and no block is good. A caller
  // cannot take the result 1 to mean that there are blocks to use.
  EXPECT_EQ(LoadVostrelTable(*d), 1);
  EXPECT_EQ(d->goodBlockMap, BlockMap{});
  EXPECT_EQ(d->goodBlockCount, 0);
}

TEST_F(VostrelTest, StopEndsTheSearchWithFailure) {
  uint32_t h = Plug("chip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 256\n");
  PutVostrel({0, 7, 256, {}}, 256, 4, kPage);
  auto d = Drive(h, 1, 256, kPages);
  stop.request_stop();
  station->ClearTrace();
  // A valid table is in place, so it is the stop alone that makes this fail, and it has to be
  // noticed before the first read.
  EXPECT_EQ(LoadVostrelTable(*d), 0);
  EXPECT_TRUE(Commands({0xFF, 0x0A}).empty());
}

// ---------------------------------------------------------------- SafeErase

struct SafeEraseCase {
  const char* name;
  uint8_t id27;
  std::vector<uint32_t> pages;
};

TEST_F(TablesTest, SafeEraseErasesTheGoodBlocksOfTheBackupBlocksBitmap) {
  uint32_t h = Plug("chip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 256\n");
  auto writer = Drive(h, 1, 256, 64);
  const BlockMap stored = MapWith(256, {7, 100, 255});
  writer->goodBlockMap = stored;
  ASSERT_EQ(WriteBackupBlock(*writer), 1);
  ASSERT_EQ(writer->backupBlockAddress, 254 * 256);
  PutSectors(50 * 256, Bytes(kPage, 0x00));   // a good block with data
  PutSectors(100 * 256, Bytes(kPage, 0x00));  // a bad one

  auto d = Drive(h, 1, 256, 64);
  // Only the address is set. This object has loaded no bitmap, so SafeErase must fetch it from the
  // block itself.
  d->backupBlockAddress = 254 * 256;
  station->ClearTrace();
  ASSERT_EQ(SafeErase(*d), 1) << log;
  EXPECT_EQ(log, "\tSafeErase ...\r\n");
  EXPECT_EQ(status.texts.front(), "SafeErase ...");
  EXPECT_EQ(status.texts.back(), "SafeErase ... Done");
  EXPECT_NE(std::find(status.texts.begin(), status.texts.end(), "SafeErase-1\n(32/256)"), status.texts.end());
  // The stored map has three bad blocks and still shows 254 as good, giving 253. One fewer is
  // erased, 252, because the backup block is spared by its address and not by the bitmap.
  EXPECT_EQ(d->goodBlockCount, 256 - 3);
  EXPECT_EQ(d->goodBlockMap, stored) << "the bitmap comes from the backup block";

  std::set<uint32_t> erased;
  for (const auto& e : Commands({0xFF, 0x03, 0x66})) erased.insert(Address(e) / 256);
  EXPECT_EQ(erased.size(), 256u - 4) << "every good block but the backup block";
  EXPECT_FALSE(erased.count(254) || erased.count(7) || erased.count(100) || erased.count(255));
  EXPECT_EQ(NandPage(0, 50 * 64)[0], 0xFF);
  EXPECT_EQ(NandPage(0, 100 * 64)[0], 0x00) << "a bad block is left as it is";
  EXPECT_EQ(NandPage(0, 254 * 64 + 1)[0], stored[0]) << "the backup block is left as it is";
  auto reads = Commands({0xFF, 0x0A});
  ASSERT_EQ(reads.size(), 5u) << "four bitmap pages and the last bad block's first page";
  EXPECT_EQ(Address(reads.back()), 255u * 256);
}

TEST_F(TablesTest, SafeEraseReadsTheBitmapPagesThatId27Names) {
  const SafeEraseCase cases[] = {
      {"ID27 0", 0, {1, 2, 3, 4}},
      {"ID27 1", 1, {3, 5, 7, 9}},
      {"ID27 2", 2, {2, 4, 6, 8}},
      {"ID27 3", 3, {2, 4, 6, 8}},
  };
  for (const auto& c : cases) {
    uint32_t h = Plug("chip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 64\n");
    DriveSettings s = DefaultSettings();
    // ID27 is passed in flagsB. Block 60 is blank, so the result of SafeErase is left unchecked
    // and only its first four reads are looked at: for ID27 1 the third is page 7, at 60 × 256 +
    // 28 = 15,388.
    s.preFormat.flagsB = c.id27;
    auto d = Drive(h, 1, 64, 64, 4, s);
    d->backupBlockAddress = 60 * 256;
    station->ClearTrace();
    SafeErase(*d);
    auto reads = Commands({0xFF, 0x0A});
    ASSERT_GE(reads.size(), 4u) << c.name;
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(Address(reads[k]), 60 * 256 + c.pages[k] * 4) << c.name;
  }
}

TEST_F(TablesTest, SafeEraseEdges) {
  uint32_t h = Plug("chip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 64\n");
  // No backup block: nothing at all.
  auto none = Drive(h, 1, 64, 64);
  station->ClearTrace();
  EXPECT_EQ(SafeErase(*none), 0);
  EXPECT_TRUE(station->TraceEntries().empty());
  EXPECT_EQ(log, "");

  // A loaded sorting table is the bitmap: nothing is read before the erases.
  auto sorted = Drive(h, 1, 64, 64);
  sorted->backupBlockAddress = 60 * 256;
  sorted->sortingTableLoaded = 1;
  sorted->goodBlockMap = MapWith(64, {});
  station->ClearTrace();
  EXPECT_EQ(SafeErase(*sorted), 1);
  EXPECT_TRUE(Commands({0xFF, 0x0A}).empty());
  // All 64 blocks are marked good, and the backup block 60 is left out.
  EXPECT_EQ(Commands({0xFF, 0x03, 0x66}).size(), 63u);

  // A failed read of the bitmap ends it before any erase.
  auto unreadable = Drive(h, 1, 64, 64);
  unreadable->backupBlockAddress = 60 * 256;
  station->SetFailCommand(0, {0xFF, 0x0A});
  station->ClearTrace();
  status.texts.clear();
  EXPECT_EQ(SafeErase(*unreadable), 0);
  EXPECT_TRUE(Commands({0xFF, 0x03, 0x66}).empty());
  // The list was emptied before the call, so reading its last entry relies on SafeErase having
  // shown its opening text before the read failed.
  EXPECT_NE(status.texts.back(), "SafeErase ... Done");
  // Lifts the forced failure so that the stop below is tested on a disk that answers normally.
  station->SetFailCommand(0, {});

  // A stop ends it without the final status.
  stop.request_stop();
  status.texts.clear();
  station->ClearTrace();
  // The same object succeeded above, so the stop is the only thing that differs.
  EXPECT_EQ(SafeErase(*sorted), 0);
  EXPECT_TRUE(Commands({0xFF, 0x03, 0x66}).empty());
  EXPECT_NE(status.texts.back(), "SafeErase ... Done");
}

}  // namespace
}  // namespace zql::drive
