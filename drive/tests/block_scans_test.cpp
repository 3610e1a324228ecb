// Block scans, erase and block tests against the emulated station: on a disk with factory-bad,
// erase-failing and program-failing blocks, every loop must leave exactly the blocks the
// emulated flash can no longer use out of the good-block bitmap, leave the backup block alone and
// end with failure when stopped. The seeded faults are read from the station's own config.
#include "drive/block_scans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "drive/lba_commands.h"
#include "drive/tests/fake_device.h"
#include "flashsim/nand_reader.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "settings/result_codes.h"
#include "platform/bytes.h"
#include "platform/storage.h"
#include "platform/text_format.h"

namespace zql::drive {
namespace {

using testing::DefaultSettings;
namespace rc = settings::rc;

// ---------------------------------------------------------------- pure helpers

TEST(BlockScanHelpers, CountDifferingBits) {
  const struct {
    // Bits are counted on the XOR of the two bytes: 0xA5 and 0x5A share no bit, so 8; 0x80 and
    // 0x01 give 0x81, so 2.
    uint8_t a, b;
    int bits;
  } cases[] = {{0x00, 0x00, 0}, {0x01, 0x00, 1}, {0xFF, 0x00, 8}, {0xA5, 0x5A, 8}, {0x0F, 0x0E, 1}, {0x80, 0x01, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(CountDifferingBits(c.a, c.b), c.bits) << int(c.a) << "/" << int(c.b);
    // The count must not depend on which byte is the expected one, so each pair runs both ways
    // round.
    EXPECT_EQ(CountDifferingBits(c.b, c.a), c.bits);
  }
}

// Erased NAND reads as 0xFF, so each page starts as erased flash and a case states only what
// differs from it.
std::vector<uint8_t> ErasedPage(size_t size) { return std::vector<uint8_t>(size, 0xFF); }

// Overwrites bytes of a page starting `at` bytes into its spare area. Nothing checks the size: the
// page must reach past spareOffset + at + the byte count.
void PutSpare(std::vector<uint8_t>& page, size_t spareOffset, std::initializer_list<uint8_t> bytes, size_t at = 0) {
  std::copy(bytes.begin(), bytes.end(), page.begin() + static_cast<long>(spareOffset + at));
}

TEST(BlockScanHelpers, PageCheckTellsUsableBlocksByTheirSpare) {
  struct Case {
    const char* name;
    // The spare offset is a parameter because one change is applied to two layouts, with the spare
    // at 2048 in a 2 KB page and at 512 in a small one.
    std::function<void(std::vector<uint8_t>&, size_t spare)> change;
    bool oldChip;    // 2 KB check below chip code 0x90
    bool newChip;    // 2 KB check from 0x90
    bool smallPage;  // 512-byte check
  };
  // The older record's byte 4 is the XOR of the four before it: 0x12 ^ 0x34 ^ 0x00 ^ 0x01 = 0x27,
  // which is why 0x28 in the next case must fail. Chips from 0x90 refuse both older forms and take
  // the newer record and tag instead, while the small-page check sides with the older chips
  // throughout.
  const Case cases[] = {
      {"erased", [](auto&, size_t) {}, true, true, true},
      {"factory mark in spare byte 0", [](auto& p, size_t s) { p[s] = 0x00; }, false, false, false},
      {"data written, no record", [](auto& p, size_t) { p[7] = 0x12; }, false, false, false},
      {"a changed spare byte inside the first 64", [](auto& p, size_t s) { p[s + 63] = 0xFE; }, false, false, false},
      {"a spare byte past the first 64 is not looked at", [](auto& p, size_t s) { p[s + 64] = 0x00; }, true, true,
       true},
      {"older controller record", [](auto& p, size_t s) { PutSpare(p, s, {0x12, 0x34, 0x00, 0x01, 0x27, 0xF0}); },
       true, false, true},
      {"older record with a wrong check byte", [](auto& p, size_t s) { PutSpare(p, s, {0x12, 0x34, 0x00, 0x01, 0x28, 0xF0}); },
       false, false, false},
      {"older backup tag", [](auto& p, size_t s) { PutSpare(p, s, {'U', 'S', 'B', 'C', 0, 0}); }, true, false, true},
      {"older backup tag with byte 4 set", [](auto& p, size_t s) { PutSpare(p, s, {'U', 'S', 'B', 'C', 1, 0}); },
       false, false, false},
      {"newer controller record",
       [](auto& p, size_t s) {
         // The end mark 0xF0 lies in spare byte 2 here, not in byte 5 as in the older record. The
         // case after this one leaves it out and must be refused even though the bytes at 16 are
         // right.
         PutSpare(p, s, {0x00, 0x00, 0xF0});
         // The third byte is again the XOR of the ones before it: 0x5A ^ 0x13 = 0x49.
         PutSpare(p, s, {0x5A, 0x13, 0x49}, 16);
       },
       false, true, false},
      {"newer record without its end mark", [](auto& p, size_t s) { PutSpare(p, s, {0x5A, 0x13, 0x49}, 16); }, false,
       false, false},
      {"newer backup tag", [](auto& p, size_t s) { PutSpare(p, s, {'B', 'A', 'K'}); }, false, true, false},
  };
  for (const auto& c : cases) {
    // The change writes into the page, so each case and each layout needs an erased page of its
    // own.
    auto page = ErasedPage(kPageWithSpareBytes);
    c.change(page, 2048);
    // 0x8F and 0x90 are the two chip codes on either side of the switch between the record forms,
    // so an off-by-one in that comparison shows here.
    EXPECT_EQ(PagePassesCheck(page.data(), 0x8F), c.oldChip) << c.name;
    EXPECT_EQ(PagePassesCheck(page.data(), 0x90), c.newChip) << c.name;
    auto half = ErasedPage(kHalfPageBytes);
    c.change(half, 512);
    EXPECT_EQ(SmallPagePassesCheck(half.data()), c.smallPage) << c.name;
  }
}

TEST(BlockScanHelpers, BitmapRefusesBlocksPastItsEnd) {
  ScsiSender sender;
  // An invalid handle is enough, since the functions below are checked against the bitmap in the
  // drive object and no disk is plugged in.
  CChipDrive drive({sender, platform::kInvalidHandle}, DefaultSettings());
  EXPECT_EQ(SetBlockBit(drive, 9), 1);
  // Eight blocks share a byte, lowest bit first: block 9 is byte 9 / 8 = 1, bit 9 % 8 = 1, which
  // is the value 0x02.
  EXPECT_EQ(drive.goodBlockMap[1], 0x02);
  EXPECT_TRUE(IsBlockGood(drive, 9));
  EXPECT_EQ(SetBlockBit(drive, kBlockMapBits - 1), 1);
  // The last block is bit 7 of the last byte.
  EXPECT_EQ(drive.goodBlockMap.back(), 0x80);
  EXPECT_EQ(SetBlockBit(drive, kBlockMapBits), 0);
  // A number whose byte index lies 65536 past the end must be refused like the one just past it,
  // not wrapped back into the map.
  EXPECT_EQ(ClearBlockBit(drive, kBlockMapBits + 8 * 65536), 0);
  EXPECT_FALSE(IsBlockGood(drive, kBlockMapBits));
  // The second argument is a number of blocks, not a last block: 10 covers blocks 0 to 9 and so
  // includes block 9.
  EXPECT_EQ(CountGoodBlocks(drive, 10), 1);
  // A limit far above the map's size must be held to the map. The two counted blocks are 9 and the
  // very last one.
  EXPECT_EQ(CountGoodBlocks(drive, 0xFFFFFFFFu), 2);
  EXPECT_EQ(ClearBlockBit(drive, 9), 1);
  EXPECT_FALSE(IsBlockGood(drive, 9));
}

// ---------------------------------------------------------------- emulated disks

// Stops the run of the drives it shows when the n-th status text arrives.
class StatusRecorder : public StatusSink {
 public:
  // The stop is requested inside the callback, so the loop under test is still in its status
  // update when it happens and can meet it at its next look at the token. The control id is
  // ignored.
  void SetText(int, const std::string& text) override {
    texts.push_back(text);
    // The text is stored before the comparison, so stopAt = 2 fires on the second text since
    // `texts` was last cleared. Zero turns the stop off.
    if (stopAt != 0 && texts.size() == stopAt) stop.request_stop();
  }
  // A run of its own for the next drive.
  std::stop_token NewRun() {
    // A stop that has been requested cannot be taken back on the same stop_source, so a new source
    // is needed or every later drive would start already stopped.
    stop = std::stop_source{};
    return stop.get_token();
  }
  // NewRun() does not empty this; a test that counts texts or sets stopAt has to clear it first.
  std::vector<std::string> texts;
  size_t stopAt = 0;
  std::stop_source stop;
};

// A chip class whose block test programs the block's first page and reads it back, as the
// engines' own tests do.
class ProgrammingDrive : public CChipDrive {
 public:
  using CChipDrive::CChipDrive;
  // The verdict is the result of the write itself, so a block with a seeded program fault fails
  // here without a read back.
  int TestBlock(uint32_t address) override {
    std::vector<uint8_t> page(kPageWithSpareBytes, 0x3C);
    return WriteFlashSectors(address, 4, page.data(), 1);
  }
  // The flags are set to 1 on failure and otherwise left alone, so they must come in as zero. The
  // two halves are judged separately: a program fault in one flash must not cost the block of the
  // other.
  void TestBlockPair(uint32_t addressA, uint32_t addressB, uint8_t* failedA, uint8_t* failedB) override {
    std::vector<uint8_t> page(kPagePairBytes, 0x3C), back(kPagePairBytes, 0);
    // The result of the write is not looked at, because it could not say which half failed; the
    // comparison below does.
    WritePagePair(addressA, addressB, page.data(), true);
    // Without the data there is nothing to tell the halves apart, so both are taken as failed.
    if (!ReadPagePair(addressA, addressB, back.data(), true)) {
      *failedA = *failedB = 1;
      return;
    }
    // Compares the 4096 data bytes and leaves out the spare bytes that follow them.
    for (size_t i = 0; i < 4096; ++i) {
      // The bus interleaves the flashes byte by byte: even positions come from half A, odd ones
      // from half B.
      if (back[i] != page[i]) *(i % 2 == 0 ? failedA : failedB) = 1;
    }
  }
};

std::string ChipLine(uint8_t chip) { return FormatText("chip = 0x%02X\n", {chip}); }

// Two CEs of 64 blocks with every kind of seeded fault.
constexpr const char* kFaults =
    "ces = 2\nblocks = 64\npages = 8\n"
    "bad_blocks = 0:3, 1:17\nerase_fail = 0:20, 1:5\nprogram_fail = 0:33, 1:40\n";
constexpr const char* kDisk2K = "chip = 0x82\nflash_id = 98 DA 90 15 76\npage_size = 2048\n";
// Must agree with the `blocks = 64` line of kFaults; the pair tests use it as the distance between
// the two halves.
constexpr uint32_t kBlocksPerCe = 64;
// Both CEs numbered through, so block 0 of CE 1 is block 64. The bitmap and the counters use these
// global numbers.
constexpr uint32_t kTotal = 128;
// Lies in CE 0 and carries no seeded fault, so if its bit is lost, the loop itself took it.
constexpr uint32_t kBackupBlock = 50;

// Plugs an emulated disk, builds a drive object with the matching geometry, and afterwards
// compares three things: the drive's bitmap and counters, the commands in the station's trace, and
// the bytes in the flash files. Plug() comes first, since Config(), Drive() and the trace helpers
// work on the current station.
class ScanTest : public flashsim::testing::StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
  }
  void TearDown() override {
    // The global storage was built on the station, so it is taken away before the station is let
    // go.
    platform::SetStorage(nullptr);
    station.reset();
    platform::SetClock(nullptr);
  }

  // A fresh disk: any flash left by an earlier case is removed first.
  uint32_t Plug(const std::string& disk) {
    // The old station is dropped before its disk folder is removed further down, so the files do
    // not vanish under a station still in use.
    platform::SetStorage(nullptr);
    station.reset();
    // The new station hands out the same handle numbers again.
    sender.ForgetAllDiskAnswers();
    std::filesystem::remove_all(folder_.path() / "disk1");
    station = Make("[station]\nseed = 3\n\n[disk1]\n" + disk);
    // Gives the caller a handle it can test when the config text was refused. Using Config() after
    // that would go through a null station.
    if (!station) return platform::kInvalidHandle;
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    return platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)));
  }

  // The reference points into the current station, so it must not be kept across another Plug().
  const flashsim::DiskConfig& Config() const { return station->config().disks[0]; }
  DiskLink Link(uint32_t handle) { return {sender, handle}; }

  // The emulated geometry, every block good. `unitsPerPage` scales pages per block for engines
  // that keep address units there instead of pages.
  template <typename D = CChipDrive>
  std::unique_ptr<D> Drive(uint32_t handle, uint32_t id15, uint32_t unitsPerPage = 1) {
    // Takes the geometry from the plugged disk's config so the two cannot drift apart. With 8
    // pages per block, unitsPerPage = 4 makes pagesPerBlock 32.
    DriveSettings s = DefaultSettings();
    s.preFormat.ID15 = id15;
    auto d = std::make_unique<D>(Link(handle), s);
    const auto& c = Config();
    d->ceCount = static_cast<uint8_t>(c.ces);
    for (uint32_t ce = 0; ce < c.ces; ++ce) d->blocksPerCe[ce] = static_cast<uint16_t>(c.geometry.blocks);
    d->pagesPerBlock = static_cast<uint16_t>(c.geometry.pagesPerBlock * unitsPerPage);
    d->sectorsPerPage = static_cast<int>(c.geometry.SectorsPerPage());
    d->totalBlocks = c.ces * c.geometry.blocks;
    // Has to match the number of bits set in the next step: the tests compare this counter with
    // the bitmap after a run.
    d->goodBlockCount = static_cast<int>(d->totalBlocks);
    for (uint32_t b = 0; b < d->totalBlocks; ++b) SetBlockBit(*d, b);
    // The drive writes straight into the fixture's log and status recorder, so texts from several
    // drives add up until a test clears them.
    d->logText = &log;
    d->statusWindow = &status;
    d->statusControlId = 1001;
    // A token of its own, so a stop requested for an earlier drive does not end this one. A test
    // that wants to stop this drive by hand must do so after this call.
    d->stopToken = status.NewRun();
    return d;
  }

  // Global block numbers of the seeded faults.
  std::set<uint32_t> Blocks(std::initializer_list<const std::vector<flashsim::BlockRef>*> lists) const {
    // Merges several fault lists into one set, so a block listed twice counts once.
    std::set<uint32_t> blocks;
    for (const auto* list : lists) {
      // A fault is written as CE:block: with 64 blocks per CE, 1:17 becomes 1 * 64 + 17 = 81, the
      // 0x51 seen in the logs.
      for (const auto& b : *list) blocks.insert(b.ce * Config().geometry.blocks + b.block);
    }
    return blocks;
  }

  // Pending in the emulator: FF 03 D0-D4 answer 05/20/00 until they land.
  bool PairCommandsMissing() {
    // Goes to the emulated disk directly instead of through the sender, so the sender's record of
    // the disk's answers is not touched.
    std::vector<uint8_t> page(kPagePairBytes);
    auto r = station->disk(0).Execute(flashsim::testing::Cdb({0xFF, 0x03, 0xD1, 0x01}), flashsim::DataDirection::In,
                                      page.data(), kPagePairBytes);
    // Just the sense for an unknown command counts as missing. A pair command that fails for
    // another reason counts as present, and the test then runs and shows the failure.
    return r.sense == flashsim::sense::kInvalidOpcode;
  }

  // The last factory-bad block: past the point where the stop tests stop (CE 1 block 17).
  uint32_t LateBadBlock() const { return *Blocks({&Config().badBlocks}).rbegin(); }

  // Reads the bitmap alone, so blocks a test cleared itself before the run are in the result too
  // and must be added to the expected set.
  static std::set<uint32_t> Dropped(const CChipDrive& d, uint32_t count) {
    std::set<uint32_t> dropped;
    for (uint32_t b = 0; b < count; ++b) {
      if (!IsBlockGood(d, b)) dropped.insert(b);
    }
    return dropped;
  }

  // The commands sent whose leading bytes match.
  std::vector<std::vector<uint8_t>> Sent(std::initializer_list<uint8_t> prefix) const {
    // Looks at the trace since the last ClearTrace(), in the order sent, and includes commands
    // that were answered with an error. The command bytes are copied, so the result outlives the
    // trace.
    std::vector<std::vector<uint8_t>> found;
    for (const auto& e : station->TraceEntries()) {
      // The length is tested first so that the comparison does not run past the end of a short
      // command.
      if (e.cdb.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), e.cdb.begin())) {
        found.push_back(e.cdb);
      }
    }
    return found;
  }
  // Flash addresses (bytes 4-7) of the matching commands.
  std::vector<uint32_t> Addresses(std::initializer_list<uint8_t> prefix) const {
    // Keeps order and repeats, so a test can check how often a block was touched. The prefix has
    // to select commands of at least 8 bytes.
    std::vector<uint32_t> addresses;
    for (const auto& cdb : Sent(prefix)) addresses.push_back(GetLe32(cdb.data() + 4));
    return addresses;
  }

  // A page that every check passes and every scan that reached it would erase.
  std::vector<uint8_t> BackupPage(uint8_t chip) const {
    // The data byte 0xA7 is neither erased nor zero, so a later look at the first byte tells
    // whether the page was erased or overwritten.
    std::vector<uint8_t> page(kPageWithSpareBytes, 0xA7);
    std::fill(page.begin() + 2048, page.end(), 0xFF);
    // The tag follows the chip code at the same limit, 0x90, at which the page check changes its
    // record form.
    if (chip >= 0x90) {
      PutSpare(page, 2048, {'B', 'A', 'K'});
    } else {
      PutSpare(page, 2048, {'U', 'S', 'B', 'C', 0, 0});
    }
    return page;
  }
  // Reads the flash file behind the controller's back: no command is sent, so the trace and the
  // fault counters stay as they are. `page` counts real flash pages within the CE, not the address
  // units of the drive. Empty when the page could not be read.
  std::vector<uint8_t> FlashPage(uint32_t ce, uint64_t page) const {
    auto bytes = flashsim::ReadNandPage(station->disk(0).NandFile(ce), Config().geometry, page);
    return bytes ? *bytes : std::vector<uint8_t>{};
  }

  std::shared_ptr<flashsim::Station> station;
  ScsiSender sender;  // the test's own: its disks' commands go through it
  // Not cleared by Plug() or Drive(); a test that compares it clears it for each case.
  std::string log;
  StatusRecorder status;
};

// ---------------------------------------------------------------- every loop against the truth

enum class Truth {
  EraseFailures,          // factory-bad and erase-failing blocks
  AlsoProgramFailures,    // and the blocks whose program fails
};

// One loop, the disk it runs on and how its result is to be judged. The blocks expected to drop
// are not listed here: `truth` names which fault lists of the station's config make them up.
struct LoopCase {
  const char* name;
  std::string disk;
  uint32_t id15;
  std::function<int(CChipDrive&)> run;
  bool programming;        // the chip class tests by programming
  Truth truth;
  uint32_t pageUnits;      // pages per block kept in address units of this many per page
  uint32_t addressUnits;   // the loop's flash address: block × pages per block × this
  bool zeroPageOnFailure;  // a dropped block gets a page of zeros
};

// The loops that walk single blocks. The three tests that use this table check a full run, a stop
// and a disk that goes silent, so a loop added here is held to all three.
std::vector<LoopCase> LoopCases() {
  const std::string disk512 = "chip = 0x45\nflash_id = EC 75 A5 BD\npage_size = 512\n";
  return {
      {"ScanBlocks, older spare records", kDisk2K, 0, ScanBlocks, false, Truth::EraseFailures, 1, 4, false},
      {"ScanBlocks, newer spare records", "chip = 0x91\nflash_id = 98 DA 90 15 76\npage_size = 2048\n", 0,
       ScanBlocks, false, Truth::EraseFailures, 1, 4, false},
      {"ScanBlocks, erase only", kDisk2K, 5, ScanBlocks, false, Truth::EraseFailures, 1, 4, false},
      // the controller knows of a block only what failed on it: its list names the marked
      // blocks, the scan's erases find the rest that fail erasing
      {"ScanBlocks through the controller's block list", kDisk2K, 0x80, ScanBlocks, false,
       Truth::EraseFailures, 1, 4, false},
      {"ScanBlocks512", disk512, 0, ScanBlocks512, false, Truth::EraseFailures, 1, 1, false},
      {"ScanBlocks2K, controller counting in sectors", "chip = 0x32\nflash_id = 98 DA 90 15 76\npage_size = 2048\n", 1,
       ScanBlocks2K, false, Truth::EraseFailures, 4, 1, false},
      {"EraseAllBlocks", kDisk2K, 0, EraseAllBlocks, false, Truth::EraseFailures, 1, 4, false},
      {"EraseAllBlocksSmallPage", kDisk2K, 0, EraseAllBlocksSmallPage, false, Truth::EraseFailures, 1, 4, true},
      {"TestAllBlocks", kDisk2K, 0, TestAllBlocks, true, Truth::AlsoProgramFailures, 1, 4, true},
      {"TestAllBlocksSmallPage", disk512, 0, TestAllBlocksSmallPage, true, Truth::AlsoProgramFailures, 1, 1, true},
  };
}

TEST_F(ScanTest, EveryLoopDropsExactlyTheBlocksTheFlashCannotUseAndSparesTheBackupBlock) {
  for (const auto& c : LoopCases()) {
    SCOPED_TRACE(c.name);
    log.clear();
    // The faults are appended to the disk text, so every loop meets the same blocks whatever its
    // page size.
    const uint32_t h = Plug(c.disk + kFaults);
    ASSERT_NE(h, platform::kInvalidHandle);
    // A plain drive would not program anything, so loops judged by program faults as well need the
    // class that does.
    std::unique_ptr<CChipDrive> d = c.programming ? std::unique_ptr<CChipDrive>(Drive<ProgrammingDrive>(h, c.id15, c.pageUnits))
                                                  : Drive(h, c.id15, c.pageUnits);
    // With 8 pages of 4 sectors, block 50 is 50 * 8 * 4 = 1600. The engine counting in sectors
    // gets the same 1600 from 50 * 32 * 1, and the 512-byte disk gets 50 * 8 * 1 = 400.
    const uint32_t backup = kBackupBlock * d->pagesPerBlock * c.addressUnits;
    d->backupBlockAddress = static_cast<int>(backup);
    const auto backupPage = BackupPage(d->chipCode);
    // Needs real data on the flash: an erased backup page would look the same before and after a
    // wrong erase.
    ASSERT_EQ(d->WriteFlashSectors(backup, 4, backupPage.data(), 1), 1);
    // The write of the backup page must not show up among the commands of the loop.
    station->ClearTrace();

    // Dropped blocks are a normal outcome, so the loop still reports success.
    EXPECT_EQ(c.run(*d), 1);

    // Seeded marks and erase faults are blocks 3, 81, 20 and 69, so 124 of 128 blocks stay good;
    // the programming loops also lose 33 and 104 and keep 122.
    std::set<uint32_t> expected = Blocks({&Config().badBlocks, &Config().eraseFail});
    if (c.truth == Truth::AlsoProgramFailures) expected.merge(Blocks({&Config().programFail}));
    EXPECT_EQ(Dropped(*d, kTotal), expected) << log;
    EXPECT_EQ(d->goodBlockCount, static_cast<int>(kTotal - expected.size()));
    // Progress counts every block walked, the bad ones and the spared backup block included.
    EXPECT_EQ(d->blocksDone, static_cast<int>(kTotal));

    // The backup block kept its bit and its first page.
    EXPECT_TRUE(IsBlockGood(*d, kBackupBlock));
    // The flash file is addressed in real pages, so the config's page count is used: the drive's
    // own may be scaled to sectors. Block 50 starts at page 400.
    const uint64_t backupFlashPage = static_cast<uint64_t>(kBackupBlock) * Config().geometry.pagesPerBlock;
    const auto kept = FlashPage(0, backupFlashPage);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept[0], 0xA7);
    // The first byte behind the data is the first letter of the backup tag, so the spare area
    // survived as well.
    EXPECT_EQ(kept[Config().geometry.pageSize], backupPage[2048]);

    if (c.zeroPageOnFailure) {
      std::set<uint32_t> zeroed;
      for (const auto& cdb : Sent({0xFF, 0x03, 0x62})) {
        // This command's address is taken from three bytes, 4 to 6. Divided by the units per block
        // it gives the block: 0x60 / 32 = 3.
        zeroed.insert(GetLe24(cdb.data() + 4) / (d->pagesPerBlock * c.addressUnits));
      }
      // Compared as sets: each dropped block must have been zeroed, and no good block may be.
      EXPECT_EQ(zeroed, expected);
    }
  }
}

TEST_F(ScanTest, StopFlagEndsEveryLoopWithFailureAndTheRestUntouched) {
  for (const auto& c : LoopCases()) {
    SCOPED_TRACE(c.name);
    const uint32_t h = Plug(c.disk + kFaults);
    // The plain drive class serves here even for the testing loops, since the test is about the
    // stop and not about which blocks fail.
    auto d = Drive(h, c.id15, c.pageUnits);
    // The stop counts texts from an empty list, so leftovers of the previous case would shift it.
    status.texts.clear();
    status.stopAt = 2;  // while the second progress text is shown
    station->ClearTrace();

    EXPECT_EQ(c.run(*d), 0);

    EXPECT_LT(d->blocksDone, static_cast<int>(kTotal));
    // Block 81 has a factory mark, so a loop that reached it would have cleared its bit. Still
    // being good proves that the walk ended before it.
    EXPECT_TRUE(IsBlockGood(*d, LateBadBlock())) << "walked past the stop";
    // A stop in mid-run must leave counter and bitmap in agreement, whatever was dropped up to
    // then.
    EXPECT_EQ(d->goodBlockCount, CountGoodBlocks(*d, kTotal));
    const uint32_t lateAddress = LateBadBlock() * d->pagesPerBlock * c.addressUnits;
    // No erase may have gone to block 81 or beyond; for the 2 KB disks that is address 81 * 32 =
    // 0xA20.
    for (uint32_t address : Addresses({0xFF, 0x03, 0x66})) EXPECT_LT(address, lateAddress);
  }
  status.stopAt = 0;
}

// A disk that stops answering ends every loop within a block or two, as a stop does: its later
// blocks are not dropped one by one for commands that were never sent. Once its commands have
// timed out three times in a row, nothing more is sent to it.
TEST_F(ScanTest, EveryLoopEndsSoonAfterTheDiskStopsAnswering) {
  enum class Fault { Hangs, PulledOut };
  for (const auto& c : LoopCases()) {
    for (Fault fault : {Fault::Hangs, Fault::PulledOut}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(fault == Fault::Hangs ? "every vendor command hangs" : "pulled out at the 40th vendor command");
      log.clear();
      // The count puts the disk's end in the middle of the walk, after the loop has already had
      // good answers.
      const uint32_t h = Plug(c.disk + kFaults + (fault == Fault::PulledOut ? "unplug_command = FF\nunplug_count = 40\n" : ""));
      auto d = Drive(h, c.id15, c.pageUnits);
      // Vendor commands begin with 0xFF, so this one prefix makes all of them hang from the first
      // on.
      if (fault == Fault::Hangs) station->SetHangCommand(0, {0xFF});
      station->ClearTrace();
      const uint64_t start = clock_->TickMs();

      EXPECT_EQ(c.run(*d), 0);

      EXPECT_FALSE(d->Answers());
      EXPECT_LT(d->blocksDone, static_cast<int>(kTotal));
      // If unsent commands counted as failures, the rest of the disk would be dropped and block 81
      // with it.
      EXPECT_TRUE(IsBlockGood(*d, LateBadBlock())) << "walked on past the disk";
      EXPECT_EQ(d->goodBlockCount, CountGoodBlocks(*d, kTotal));
      if (fault == Fault::Hangs) {
        const auto trace = station->TraceEntries();
        // The sender gives up after this many time-outs in a row; a longer trace would mean that
        // the loop kept sending.
        EXPECT_EQ(trace.size(), kTimeOutsBeforeGivingUp);
        for (const auto& e : trace) EXPECT_FALSE(e.completed);
        // The emulated clock must have moved by exactly the time-outs, so no retry or extra wait
        // is hidden in the loop.
        EXPECT_EQ(clock_->TickMs() - start, uint64_t{kTimeOutsBeforeGivingUp} * kCommandTimeoutSeconds * 1000);
      }
    }
  }
}

TEST_F(ScanTest, LoopsLogEveryBlockTheyDrop) {
  struct Case {
    const char* name;
    uint32_t id15;
    int (*run)(CChipDrive&);
    std::string expected;
  };
  // Addresses are block * 32: block 3 is 0x60, 10 is 0x140, 20 is 0x280, 69 is 0x8A0 and 81 is
  // 0xA20. Block 10 is cleared before the run: ScanBlocks and the small-page erase log it as found
  // in the table, while the controller scan and EraseAllBlocks pass over it without a line.
  const Case cases[] = {
      {"ScanBlocks", 0, ScanBlocks,
       "\t82:Byte Mode(2K) Scan blocks ...\r\n"
       "\t### bad block: Found at 00000060 (Block-0x0003)\r\n"
       "\t### Bad block: found in table at block-0000000A\r\n"
       "\t### Err: Erase fail at 00000280\r\n"
       "\t### Err: Erase fail at 000008A0\r\n"
       "\t### bad block: Found at 00000A20 (Block-0x0051)\r\n"},
      {"FwScanBlocks", 0x80, ScanBlocks,
       "\t82:Byte Mode(2K) F/W Scan blocks ...\r\n"
       "\t### bad block: Found at block-0x0003\r\n"
       "\t### Err: Erase fail at 00000280\r\n"
       "\t### Err: Erase fail at 000008A0\r\n"
       "\t### bad block: Found at block-0x0051\r\n"},
      {"EraseAllBlocks", 0, EraseAllBlocks,
       "\t--> Erase All Block Activated.\r\n"
       "\t### Err: Erase fail at Block-0003(00000060)\r\n"
       "\t### Err: Erase fail at Block-0014(00000280)\r\n"
       "\t### Err: Erase fail at Block-0045(000008A0)\r\n"
       "\t### Err: Erase fail at Block-0051(00000A20)\r\n"},
      {"EraseAllBlocksSmallPage", 0, EraseAllBlocksSmallPage,
       "\t### Err: Erase fail at 00000060\r\n"
       "\t### Bad block: Found in table at 00000140\r\n"
       "\t### Err: Erase fail at 00000280\r\n"
       "\t### Err: Erase fail at 000008A0\r\n"
       "\t### Err: Erase fail at 00000A20\r\n"},
      {"TestAllBlocks logs nothing of its own", 0, TestAllBlocks, ""},
  };
  for (const auto& c : cases) {
    log.clear();
    auto d = Drive(Plug(std::string(kDisk2K) + kFaults), c.id15);
    ClearBlockBit(*d, 10);
    EXPECT_EQ(c.run(*d), 1) << c.name;
    EXPECT_EQ(log, c.expected) << c.name;
  }
}

TEST_F(ScanTest, ScanModeChoosesThePagesReadAndTheControllerListMode) {
  struct Case {
    uint32_t mode;
    std::vector<uint32_t> pages;  // of block 1, which holds no fault
    uint8_t listMode;
  };
  // Mode 0 reads the first, second and last page, 1 the first two, 2 just the last. Modes 5 and
  // 0x7F read none and leave the erase as the test, and the controller is then given list mode
  // 0xFF.
  const Case cases[] = {{0, {0, 1, 7}, 2}, {1, {0, 1}, 1}, {2, {7}, 0}, {5, {}, 0xFF}, {0x7F, {}, 0xFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto d = Drive(Plug(std::string(kDisk2K) + "blocks = 4\npages = 8\n"), c.mode);
    station->ClearTrace();
    ASSERT_EQ(ScanBlocks(*d), 1);
    std::vector<uint32_t> read;
    for (uint32_t a : Addresses({0xFF, 0x0A})) {
      // A block spans 8 * 4 = 32 address units, so block 1 covers 32 to 63; address 60 gives 60 %
      // 32 / 4 = page 7.
      if (a / 32 == 1) read.push_back(a % 32 / 4);
    }
    EXPECT_EQ(read, c.pages);
    // The mode changes the reading and not the erasing: each of the four blocks is erased once, in
    // order.
    EXPECT_EQ(Addresses({0xFF, 0x03, 0x66}), (std::vector<uint32_t>{0, 32, 64, 96})) << "every block erased";

    // Bit 0x80 asks for the controller's list and the low seven bits keep the mode, so the same
    // modes run again on a fresh disk.
    d = Drive(Plug(std::string(kDisk2K) + "blocks = 4\npages = 8\n"), 0x80 | c.mode);
    station->ClearTrace();
    ASSERT_EQ(ScanBlocks(*d), 1);
    auto lists = Sent({0xFF, 0x03, 0x7C});
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0][6], c.listMode);
    // With the controller's list the host reads no page itself.
    EXPECT_TRUE(Sent({0xFF, 0x0A}).empty());
  }
}

TEST_F(ScanTest, ControllerScanIsUsedOnlyWhereTheControllerHasIt) {
  struct Case {
    uint8_t chip;
    uint32_t id15;
    bool controllerScan;
  };
  // For 0x82, 0x81, 0x73 and 0x74 bit 0x80 is needed, and even then 0x81 and 0x73 scan from the
  // host. 0xA0 and 0xB3 use the controller's list without the bit.
  const Case cases[] = {{0x82, 0x80, true}, {0x82, 0x00, false}, {0x81, 0x80, false}, {0x73, 0x80, false},
                        {0x74, 0x80, true}, {0xA0, 0x00, true},  {0xB3, 0x01, true}};
  for (const auto& c : cases) {
    auto d = Drive(Plug(ChipLine(c.chip) + "flash_id = 98 DA 90 15 76\nblocks = 4\npages = 8\n"), c.id15);
    station->ClearTrace();
    ASSERT_EQ(ScanBlocks(*d), 1) << int(c.chip);
    EXPECT_EQ(!Sent({0xFF, 0x03, 0x7C}).empty(), c.controllerScan) << int(c.chip);
    // Page reads must be absent when the controller does the scan, and in modes above 2, which
    // read no page.
    EXPECT_EQ(Sent({0xFF, 0x0A}).empty(), c.controllerScan || (c.id15 & 0x7F) > 2) << int(c.chip);
  }
}

TEST_F(ScanTest, ControllerListIsReadInChunksOf256Blocks) {
  auto d = Drive(Plug(std::string(kDisk2K) + "blocks = 600\npages = 2\n"), 0x80);
  station->ClearTrace();
  ASSERT_EQ(ScanBlocks(*d), 1);
  std::vector<std::array<uint32_t, 2>> chunks;
  // Bytes 3 and 4 hold the first block, low byte first, and byte 5 the number of blocks.
  for (const auto& cdb : Sent({0xFF, 0x03, 0x7C})) chunks.push_back({GetLe16(cdb.data() + 3), cdb[5]});
  // 600 blocks split into 256 + 256 + 88. A single byte cannot hold 256, so a full chunk is sent
  // as count 0.
  EXPECT_EQ(chunks, (std::vector<std::array<uint32_t, 2>>{{0, 0}, {256, 0}, {512, 88}}));
  EXPECT_EQ(status.texts.back(), "Scan Done.");
  EXPECT_EQ(d->goodBlockCount, 600);
}

TEST_F(ScanTest, ControllerListDecidesWhichBlocksAreErased) {
  struct Case {
    uint8_t chip;
    std::vector<uint32_t> erased;  // blocks
  };
  // Blocks 2 and 5 hold data; the others are empty.
  const Case cases[] = {{0x82, {0, 1, 2, 3, 4, 5, 6, 7}}, {0xA1, {2, 5}}};
  for (const auto& c : cases) {
    auto d = Drive(Plug(ChipLine(c.chip) + "flash_id = 98 DA 90 15 76\nblocks = 8\npages = 2\n"), 0x80);
    const std::vector<uint8_t> data(kPageWithSpareBytes, 0x11);
    // Two pages of 4 sectors make 8 address units per block, so block * 8 is the block's first
    // page.
    for (uint32_t block : {2u, 5u}) ASSERT_EQ(d->WriteFlashSectors(block * 8, 4, data.data(), 1), 1);
    station->ClearTrace();
    ASSERT_EQ(ScanBlocks(*d), 1);
    std::vector<uint32_t> erased;
    for (uint32_t a : Addresses({0xFF, 0x03, 0x66})) erased.push_back(a / 8);
    EXPECT_EQ(erased, c.erased) << int(c.chip);
    // A skipped erase must not cost the block: the empty blocks stay good.
    EXPECT_EQ(d->goodBlockCount, 8);
  }
}

TEST_F(ScanTest, UnreadableControllerListDropsItsBlocks) {
  auto d = Drive(Plug(std::string(kDisk2K) + "blocks = 8\npages = 2\nfail_command = FF 03 7C\n"), 0x80);
  station->ClearTrace();
  // A list that cannot be read counts against the blocks and not the run, so the scan still ends
  // with success.
  ASSERT_EQ(ScanBlocks(*d), 1);
  EXPECT_EQ(Sent({0xFF, 0x03, 0x7C}).size(), 2u) << "read twice";
  // A block whose state is unknown is dropped without being erased.
  EXPECT_TRUE(Sent({0xFF, 0x03, 0x66}).empty());
  EXPECT_EQ(d->goodBlockCount, 0);
  // One heading and one line for each of the eight blocks.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 9) << log;
}

TEST_F(ScanTest, ExtendedBlocksFollowTheNormalBlocksOfEveryCe) {
  struct Case {
    const char* name;
    uint32_t id15;
    int (*run)(CChipDrive&);
    bool programming;
    std::set<uint32_t> dropped;
    size_t erasesOfFailingBlock;  // block 60, whose erase fails
    std::string extendedStatus;
  };
  // The seeded faults 50, 60 and 62 all lie above block 47, so they can be found only by walking
  // the extended blocks. ScanBlocks tries the failing erase of block 60 twice there, the other
  // loops once.
  const Case cases[] = {
      {"ScanBlocks", 0, ScanBlocks, false, {50, 60}, 2, "Scan E.Block\nBank 1\n  48//  64"},
      // the controller has not yet failed a program on block 62: its list shows it good
      {"FwScanBlocks", 0x80, ScanBlocks, false, {50, 60}, 1, "Scan Block\nBank 1\n  48//  64"},
      {"EraseAllBlocks", 0, EraseAllBlocks, false, {50, 60}, 1, "Erase E.Block\nBank 1\n  48//  64"},
      {"TestAllBlocks", 0, TestAllBlocks, true, {50, 60, 62}, 1, "Test \nBank 1\n  48//  64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    status.texts.clear();
    const uint32_t h = Plug(std::string(kDisk2K) +
                            "blocks = 64\npages = 8\nbad_blocks = 0:50\nerase_fail = 0:60\nprogram_fail = 0:62\n");
    std::unique_ptr<CChipDrive> d = c.programming ? std::unique_ptr<CChipDrive>(Drive<ProgrammingDrive>(h, c.id15))
                                                  : Drive(h, c.id15);
    // The last 16 blocks of the flash serve as the CE's extended blocks.
    d->blocksPerCe[0] = 48;
    d->totalBlocks = 48;
    d->extendedBlocks = 1;
    d->extendedBlocksPerCe = 16;
    // A block already bad before the run, to check that the extended walk skips it and still
    // counts it as bad.
    ClearBlockBit(*d, 55);
    station->ClearTrace();
    ASSERT_EQ(c.run(*d), 1);
    std::set<uint32_t> expected = c.dropped;
    expected.insert(55);
    EXPECT_EQ(Dropped(*d, 64), expected);
    EXPECT_EQ(d->goodBlockCount, static_cast<int>(64 - expected.size()));
    // 48 normal and 16 extended blocks add up to one progress count.
    EXPECT_EQ(d->blocksDone, 64);
    // The last progress text of the extended part must come exactly once.
    EXPECT_EQ(std::count(status.texts.begin(), status.texts.end(), c.extendedStatus), 1);
    const auto erases = Addresses({0xFF, 0x03, 0x66});
    // Block 60 starts at address 60 * 32 = 1920.
    EXPECT_EQ(static_cast<size_t>(std::count(erases.begin(), erases.end(), 60u * 32)), c.erasesOfFailingBlock);
  }
  log.clear();
  auto d = Drive(Plug(std::string(kDisk2K) + "blocks = 64\npages = 8\n"), 0);
  d->blocksPerCe[0] = 48;
  d->extendedBlocks = 1;
  d->extendedBlocksPerCe = 16;
  ClearBlockBit(*d, 55);
  ASSERT_EQ(ScanBlocks(*d), 1);
  // The bad block is named by its number in the whole bitmap, 0x37 = 55, and not by its place
  // among the extended blocks.
  EXPECT_NE(log.find("\t### Bad block: found in table at Ext.block-00000037\r\n"), std::string::npos) << log;
}

TEST_F(ScanTest, StHynixPartsOf4096BlocksLoseTheLastBlockOfEachCe) {
  struct Case {
    uint32_t blocks;
    uint8_t stHynix;
    bool lastDropped;
  };
  // Both conditions are needed: the maker flag with 2048 blocks, or 4096 blocks without the flag,
  // keeps the last block.
  const Case cases[] = {{4096, 1, true}, {4096, 0, false}, {2048, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    auto d = Drive(Plug(std::string(kDisk2K) + "ces = 2\npages = 2\nblocks = " + std::to_string(c.blocks) + "\n"), 0);
    d->stHynixFlag = c.stHynix;
    station->ClearTrace();
    ASSERT_EQ(EraseAllBlocks(*d), 1);
    // For 4096 blocks per CE these are 4095 and 8191.
    const uint32_t lastOfCe0 = c.blocks - 1, lastOfCe1 = 2 * c.blocks - 1;
    EXPECT_EQ(IsBlockGood(*d, lastOfCe0), !c.lastDropped);
    EXPECT_EQ(IsBlockGood(*d, lastOfCe1), !c.lastDropped);
    EXPECT_EQ(d->goodBlockCount, static_cast<int>(2 * c.blocks - (c.lastDropped ? 2 : 0)));
    const auto erases = Addresses({0xFF, 0x03, 0x66});
    // The dropped block must not be erased either. Two pages of 4 sectors make 8 address units per
    // block.
    EXPECT_EQ(std::count(erases.begin(), erases.end(), lastOfCe1 * 8), c.lastDropped ? 0 : 1);
  }
}

// ---------------------------------------------------------------- CE check

TEST_F(ScanTest, DistinctCesPassTheAddressingCheckAtOnce) {
  struct Case {
    std::string disk;
    uint8_t chip;
    std::vector<uint8_t> write, read;
    uint32_t sectorsPerPage;  // of the check's addresses
  };
  // The small-page chip is checked with other write and read commands, and its addresses count
  // pages of one sector.
  const Case cases[] = {
      {kDisk2K, 0x82, {0xFF, 0x09}, {0xFF, 0x0A}, 4},
      {"chip = 0x32\nflash_id = 98 DA 90 15 76\npage_size = 2048\n", 0x32, {0xFF, 0x09}, {0xFF, 0x0A}, 4},
      {"chip = 0x45\nflash_id = EC 75 A5 BD\npage_size = 512\n", 0x45, {0xFF, 0x03, 0x80}, {0xFF, 0x03, 0x61}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.chip));
    log.clear();
    auto d = Drive(Plug(c.disk + "ces = 2\nblocks = 16\npages = 8\n"), 0);
    // With the first block of each CE already bad, the check has to look for a good one instead of
    // using a fixed address.
    ClearBlockBit(*d, 0);
    ClearBlockBit(*d, 16);
    station->ClearTrace();
    EXPECT_EQ(VerifyCeAddressing(*d, c.chip), 1);
    EXPECT_EQ(log, "");
    // 32 blocks less the two cleared above: passing the check costs no block.
    EXPECT_EQ(d->goodBlockCount, 30);
    // CE 0's first good block is 1, CE 1's is 17.
    const std::vector<uint32_t> tested{8 * c.sectorsPerPage, 17 * 8 * c.sectorsPerPage};
    std::vector<uint32_t> written, read;
    for (const auto& e : station->TraceEntries()) {
      // Taken from each command in the trace before its kind is known, so every command of the
      // check must be at least 8 bytes long.
      const uint32_t address = GetLe32(e.cdb.data() + 4);
      if (std::equal(c.write.begin(), c.write.end(), e.cdb.begin())) written.push_back(address);
      if (std::equal(c.read.begin(), c.read.end(), e.cdb.begin())) read.push_back(address);
    }
    // One write per CE, in CE order.
    EXPECT_EQ(written, tested);
    // Compared as sets, because the check may read a page more than once.
    EXPECT_EQ(std::set<uint32_t>(read.begin(), read.end()), std::set<uint32_t>(tested.begin(), tested.end()));
    EXPECT_EQ(Addresses({0xFF, 0x03, 0x66}), tested) << "tested blocks are erased";
  }
}

TEST_F(ScanTest, CesThatAnswerAsOneChipFailAfterTenRounds) {
  // The alias makes CE 1 answer as CE 0, so what is written for one is read back for the other.
  auto d = Drive(Plug(std::string(kDisk2K) + "ces = 2\nblocks = 64\npages = 8\nce_alias = 1:0\n"), 0);
  EXPECT_EQ(VerifyCeAddressing(*d, 0x82), 0);
  std::set<uint32_t> expected;
  // Each failed round drops the block it used in both CEs and moves on by one: blocks 0 to 9 and
  // 64 to 73, twenty in all.
  for (uint32_t i = 0; i < 10; ++i) {
    expected.insert(i);
    expected.insert(64 + i);
  }
  EXPECT_EQ(Dropped(*d, kTotal), expected);
  EXPECT_EQ(d->goodBlockCount, static_cast<int>(kTotal - 20));
  EXPECT_TRUE(log.starts_with("### Err:Flash CE-1: Block=0x0000 found error while verifying flash(00!001).\r\n"
                              "### Err:Flash CE-2: Block=0x0040 found error while verifying flash(00!002).\r\n"
                              "### Err:Flash CE-1: Block=0x0001 found error"))
      << log;
}

// Only a page read back whole with what another CE was given tells of shorted CEs. A read that
// fails drops its block as a bad one and the next round tries the CE's next block; when every
// round's reads fail, the flash could not be read. A disk that stops answering ends the check at
// once. The verdict line is the engine's: the check logs only what it met.
TEST_F(ScanTest, AddressingCheckTellsShortedCesFromFailedReadsAndFromAGoneDisk) {
  struct Case {
    const char* name;
    std::string faults;
    int result;
    uint8_t code;
    std::string log;   // the whole log, or its start when it goes on round after round
    bool logGoesOn = false;
  };
  // With 16 blocks per CE, the second CE's first block is 0x0010. Where a round fails, both CEs go
  // on to their next block or the verdict falls; the result code then tells shorted CEs, failed
  // reads, failed writes and a silent disk apart.
  const Case cases[] = {
      {"distinct", "", 1, 0, ""},
      {"one page that cannot be read: the CE's next block", "fail_command = FF 0A 01 04 00 00 00 00\n", 1, 0,
       "### Err:Flash CE-1: Block=0x0000 read failed while verifying flash.\r\n"},
      {"every page beyond what the ECC corrects", "bit_flips = 8\n", 0, rc::kFlashRead,
       "### Err:Flash CE-1: Block=0x0000 read failed while verifying flash.\r\n"
       "### Err:Flash CE-2: Block=0x0010 read failed while verifying flash.\r\n"
       "### Err:Flash CE-1: Block=0x0001 read failed while verifying flash.\r\n",
       true},
      {"the second CE answers as the first", "ce_alias = 1:0\n", 0, rc::kCeShorted,
       "### Err:Flash CE-1: Block=0x0000 found error while verifying flash(00!001).\r\n", true},
      // A page that was never written reads erased, which is no other CE's data: the verdict is
      // the failed write (the preformat code), not shorted CEs.
      {"every write refused", "fail_command = FF 09\n", 0, rc::kPreformat,
       "### Err:Flash CE-1: Block=0x0000 write failed while verifying flash.\r\n"
       "### Err:Flash CE-2: Block=0x0010 write failed while verifying flash.\r\n",
       true},
      {"pulled out at the first write", "unplug_command = FF 09\n", 0, rc::kNoAnswer, ""},
      {"pulled out at the first read back", "unplug_command = FF 0A 01 04\nunplug_count = 3\n", 0, rc::kNoAnswer, ""},
      // Each write answers and starts the count again: the check's second read is the third in
      // a row that never completes and gives the disk up; its first was a failed read.
      {"reads that never complete", "hang_command = FF 0A\n", 0, rc::kNoAnswer,
       "### Err:Flash CE-1: Block=0x0000 read failed while verifying flash.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto d = Drive(Plug(std::string(kDisk2K) + "ces = 2\nblocks = 16\npages = 8\n" + c.faults), 0);
    EXPECT_EQ(VerifyCeAddressing(*d, 0x82), c.result);
    // The result code is compared on failure; a passing check is judged by its return value and
    // its log.
    if (c.result == 0) {
      EXPECT_EQ(d->resultCode, c.code);
    }
    // A check that fails round after round logs many lines, so the opening ones are enough; in the
    // other cases an extra line is an error.
    if (c.logGoesOn) {
      EXPECT_TRUE(log.starts_with(c.log)) << log;
    } else {
      EXPECT_EQ(log, c.log);
    }
  }
}

TEST_F(ScanTest, StopEndsTheAddressingCheck) {
  auto d = Drive(Plug(std::string(kDisk2K) + "ces = 2\nblocks = 16\npages = 8\n"), 0);
  // Drive() hands out a new token, so the request has to come after it to reach this drive.
  status.stop.request_stop();
  station->ClearTrace();
  EXPECT_EQ(VerifyCeAddressing(*d, 0x82), 0);
  // The stop is looked at before the first command, so not even a test page is written.
  EXPECT_TRUE(station->TraceEntries().empty());
}

// ---------------------------------------------------------------- old boot block

std::vector<uint8_t> BootPage() {
  std::vector<uint8_t> page(kPageWithSpareBytes, 0xFF);
  // Stored low byte first, the two words put 5A A5 A5 5A at the start of the page, the mark the
  // boot search goes by.
  PutLe16(page.data(), 0xA55A);
  PutLe16(page.data() + 2, 0x5AA5);
  return page;
}

TEST_F(ScanTest, OldBootBlockIsFoundFromTheTopErasedAndTheControllerBroughtBack) {
  struct Case {
    const char* name;
    uint32_t block;      // where the boot page lies; 0 for none
    uint32_t page;
    int sortingMode;
    uint8_t flagsA;
    int extended;
    int found;
    std::vector<uint8_t> accessMode;  // FF 1F byte 2 sent
  };
  // 300 blocks are rounded down to 256, so the search runs from block 255 down to 1. Block 256
  // lies just above that range and block 0 just below it; both do get a boot page written, so not
  // finding it is due to the range.
  const Case cases[] = {
      {"found", 200, 0, 0, 0x01, 0, 1, {2}},
      {"access mode 3 with ID25 bit 1, extended blocks switched on", 200, 0, 0, 0x02, 1, 1, {3}},
      {"page 1 with the sorting-table mode 1", 17, 1, 1, 0x00, 0, 1, {2}},
      {"page 0 is not looked at in the sorting-table mode 1", 17, 0, 1, 0x00, 0, 0, {}},
      {"search starts below the total rounded down to 256", 256, 0, 0, 0x00, 0, 0, {}},
      {"block 0 is never searched", 0, 0, 0, 0x00, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status.texts.clear();
    const uint32_t h = Plug(std::string(kDisk2K) + "blocks = 300\npages = 4\n");
    DriveSettings s = DefaultSettings();
    s.preFormat.flagsA = c.flagsA;
    // Built by hand and not through Drive(), because flagsA has to be in the settings the
    // constructor gets. No stop token is set, so nothing ends the search early.
    auto d = std::make_unique<CChipDrive>(Link(h), s);
    d->pagesPerBlock = 4;
    d->sectorsPerPage = 4;
    d->totalBlocks = 300;
    d->sortingMode = c.sortingMode;
    d->extendedBlocks = c.extended;
    d->statusWindow = &status;
    d->statusControlId = 1;
    const auto boot = BootPage();
    // Four pages of 4 sectors make 16 units per block: block 17, page 1 is 17 * 16 + 4 = 276.
    const uint32_t address = c.block * 16 + c.page * 4;
    ASSERT_EQ(d->WriteFlashSectors(address, 4, boot.data(), 1), 1);
    station->ClearTrace();

    EXPECT_EQ(ScanBootBlock(*d), c.found);
    EXPECT_EQ(status.texts, std::vector<std::string>{"Scan BOOT"});
    std::vector<uint8_t> modes;
    for (const auto& cdb : Sent({0xFF, 0x1F})) modes.push_back(cdb[2]);
    // The access mode is sent only when a boot block was found; an empty list means that the
    // controller was left alone.
    EXPECT_EQ(modes, c.accessMode);
    if (c.found) {
      // The erase goes to the start of the block even when the boot page was found on page 1.
      EXPECT_EQ(Addresses({0xFF, 0x03, 0x66}), std::vector<uint32_t>{c.block * 16});
      EXPECT_EQ(FlashPage(0, c.block * 4 + c.page)[0], 0xFF) << "erased";
      EXPECT_EQ(Sent({0xFF, 0x1D}).size(), 1u);
      auto feature = Sent({0xFF, 0x03, 0x7B});
      ASSERT_EQ(feature.size(), 1u);
      // Byte 3 of the feature command carries the drive's extended-block setting.
      EXPECT_EQ(feature[0][3], c.extended);
      // One read per block from 255 down to the hit: for block 200 that is 56 reads.
      EXPECT_EQ(Sent({0xFF, 0x0A}).size(), 256u - c.block);
    } else {
      EXPECT_EQ(Sent({0xFF, 0x0A}).size(), 255u) << "blocks 255 down to 1";
      EXPECT_TRUE(Sent({0xFF, 0x03, 0x66}).empty());
      EXPECT_TRUE(Sent({0xFF, 0x1D}).empty());
    }
  }
}

TEST_F(ScanTest, BootBlockSearchEndsAtAFailedReadOrAStop) {
  auto d = Drive(Plug(std::string(kDisk2K) + "blocks = 300\npages = 4\nfail_command = FF 0A\n"), 0);
  station->ClearTrace();
  EXPECT_EQ(ScanBootBlock(*d), 0);
  // One failed read ends the search; it does not go on to the next block.
  EXPECT_EQ(Sent({0xFF, 0x0A}).size(), 1u);

  d = Drive(Plug(std::string(kDisk2K) + "blocks = 300\npages = 4\n"), 0);
  status.texts.clear();
  // The first text is shown before any command goes out, so this stop must leave the trace empty.
  status.stopAt = 1;
  station->ClearTrace();
  EXPECT_EQ(ScanBootBlock(*d), 0);
  EXPECT_TRUE(station->TraceEntries().empty());
  status.stopAt = 0;
}

// ---------------------------------------------------------------- the operator's bad ranges

TEST_F(ScanTest, UserBadRangesAreDroppedUpToTheFirstUnsetOne) {
  struct Range {
    uint32_t first, last;
  };
  // All ones in both ends marks an entry as not set.
  constexpr Range kUnset{0xFFFFFFFFu, 0xFFFFFFFFu};
  struct Case {
    const char* name;
    std::vector<Range> ranges;
    std::set<uint32_t> dropped;
    std::string log;
  };
  // The log repeats the range as it was entered, even when less of it is applied: 126 to 200 is
  // logged as 0x7E ~ 0xC8, but on 128 blocks just 126 and 127 can be dropped.
  const Case cases[] = {
      {"a range and a single block", {{100, 103}, {7, 7}}, {7, 100, 101, 102, 103},
       "\t>>> User mark bad[0x0064 ~ 0x0067]\r\n\t>>> User mark bad[0x0007 ~ 0x0007]\r\n"},
      {"stops at the first unset range", {{5, 5}, kUnset, {9, 9}}, {5}, "\t>>> User mark bad[0x0005 ~ 0x0005]\r\n"},
      {"not beyond the total", {{126, 200}}, {126, 127}, "\t>>> User mark bad[0x007E ~ 0x00C8]\r\n"},
      {"a range that ends before it begins drops nothing", {{9, 4}}, {}, "\t>>> User mark bad[0x0009 ~ 0x0004]\r\n"},
      {"a block dropped before is not counted twice", {{9, 11}}, {9, 10, 11}, "\t>>> User mark bad[0x0009 ~ 0x000B]\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings::MpSettings mp;
    // Fills the whole list with unset entries first, so the ranges of a case are followed by an
    // end.
    mp.markBadFirst.fill(kUnset.first);
    mp.markBadLast.fill(kUnset.last);
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      mp.markBadFirst[i] = c.ranges[i].first;
      mp.markBadLast[i] = c.ranges[i].last;
    }
    log.clear();
    auto d = Drive(Plug(std::string(kDisk2K) + kFaults), 0);
    // Bad before the ranges are applied. In the case 9 to 11 the good count must end at 128 - 3 =
    // 125, so block 10 is taken off once.
    ClearBlockBit(*d, 10);
    ApplyUserBadRanges(*d, mp);
    std::set<uint32_t> expected = c.dropped;
    expected.insert(10);
    EXPECT_EQ(Dropped(*d, kTotal), expected);
    EXPECT_EQ(d->goodBlockCount, static_cast<int>(kTotal - expected.size()));
    EXPECT_EQ(log, c.log);
  }
}

// A record that no setting file filled (a run whose file was missing, a caller of the library
// with its own record) names no range: block 0 stays good.
TEST_F(ScanTest, TheDefaultRecordMarksNoBlock) {
  log.clear();
  auto d = Drive(Plug(std::string(kDisk2K) + kFaults), 0);
  ApplyUserBadRanges(*d, settings::MpSettings{});
  EXPECT_EQ(Dropped(*d, kTotal), std::set<uint32_t>{});
  EXPECT_EQ(d->goodBlockCount, static_cast<int>(kTotal));
  EXPECT_EQ(log, "");
}

// ---------------------------------------------------------------- byte-interleaved pairs

// Two flashes of 64 blocks on the two byte lanes, with every kind of fault.
constexpr const char* kPairDisk = "chip = 0x82\nflash_id = 98 DA 90 15 76\npage_size = 2048\nbus = interleaved\n";
// Each half is addressed on its own: pair n has half A at n * 32 and half B at (n + 64) * 32, so
// pair 3 is 0x60 and 0x860.
constexpr uint32_t kPairUnitsPerBlock = 8 * 4;

// Adds the pair view to the fixture: the two flashes keep their global block numbers, and block b
// of the first forms a pair with b + 64 of the second. Drops are therefore still read from the
// same bitmap.
class PairScanTest : public ScanTest {
 protected:
  template <typename D = CChipDrive>
  std::unique_ptr<CChipDrive> PairDrive(uint32_t h, uint32_t id15) {
    // Returned as the base type whatever D is, so a test can choose between two drive classes in
    // one expression.
    std::unique_ptr<CChipDrive> d = Drive<D>(h, id15);
    d->cePairCount = 2;
    d->pairBlocksPerFlash = kBlocksPerCe;
    d->byteInterleavedBus = 1;
    return d;
  }

  // A pair is erased with one command, so a fault in either half costs both: 3 brings in 67, and
  // 81 brings in 17.
  static std::set<uint32_t> WithPartners(const std::set<uint32_t>& blocks) {
    std::set<uint32_t> pairs;
    for (uint32_t b : blocks) {
      pairs.insert(b);
      pairs.insert(b < kBlocksPerCe ? b + kBlocksPerCe : b - kBlocksPerCe);
    }
    return pairs;
  }

  // Pair commands (FF 03 D0-D4) sent for the pair whose half A is `block`.
  size_t PairCommandsFor(uint32_t block) const {
    size_t n = 0;
    for (const auto& e : station->TraceEntries()) {
      // Bytes 4 to 7 hold the address of half A, so `block` must be below 64; a half B number
      // finds nothing.
      if (e.cdb[0] == 0xFF && e.cdb[1] == 0x03 && e.cdb[2] >= 0xD0 && e.cdb[2] <= 0xD4 &&
          GetLe32(e.cdb.data() + 4) / kPairUnitsPerBlock == block) {
        ++n;
      }
    }
    return n;
  }

  std::vector<uint8_t> PairPage(std::initializer_list<uint8_t> spare) const {
    std::vector<uint8_t> page(kPagePairBytes, 0xFF);
    std::fill(page.begin(), page.begin() + 4096, 0x6B);
    // The spare bytes of a pair follow the 4096 data bytes of both flashes.
    PutSpare(page, 4096, spare);
    return page;
  }
};

TEST_F(PairScanTest, EveryPairLoopDropsExactlyTheHalvesTheFlashCannotUseAndSparesTheBackupPair) {
  enum class PairTruth { FactoryMarks, ErasePairs, ErasePairsAndProgramHalves };
  struct Case {
    const char* name;
    int (*run)(CChipDrive&);
    bool programming;
    PairTruth truth;
    std::string log;  // with the detailed log on
  };
  // ScanAllBlock judges each half by its mark and drops 3 and 81 alone. The erasing loops lose the
  // whole pairs 3, 5, 17 and 20, eight blocks. The programming class also loses 33 and 104, but
  // not their partners, since its read back tells the halves apart.
  const Case cases[] = {
      {"ScanAllBlock", ScanAllBlock, false, PairTruth::FactoryMarks,
       "\t82:ParallelByte Mode Scan Block...\r\n"
       "\t### Bad Block: Found-1 at 0003\r\n"
       "\t### Bad Block: Found-2 at 0051\r\n"},
      {"EraseAllBlockPairs", EraseAllBlockPairs, false, PairTruth::ErasePairs,
       "\t### Err: Erase fail at 00000060 00000860\r\n"
       "\t### Err: Erase fail at 000000A0 000008A0\r\n"
       "\t### Err: Erase fail at 00000220 00000A20\r\n"
       "\t### Err: Erase fail at 00000280 00000A80\r\n"},
      {"TestAllBlockPairs, a chip class that tests nothing", TestAllBlockPairs, false, PairTruth::ErasePairs,
       "R/W test fail at 0x000060\r\nR/W test fail at 0x000860\r\n"
       "R/W test fail at 0x0000a0\r\nR/W test fail at 0x0008a0\r\n"
       "R/W test fail at 0x000220\r\nR/W test fail at 0x000a20\r\n"
       "R/W test fail at 0x000280\r\nR/W test fail at 0x000a80\r\n"},
      {"TestAllBlockPairs, a chip class that programs", TestAllBlockPairs, true,
       PairTruth::ErasePairsAndProgramHalves, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t h = Plug(std::string(kPairDisk) + kFaults);
    if (PairCommandsMissing()) GTEST_SKIP() << "the emulator has no page-pair commands yet";
    auto d = c.programming ? PairDrive<ProgrammingDrive>(h, 0) : PairDrive(h, 0);
    const uint32_t backupA = kBackupBlock * kPairUnitsPerBlock;
    const uint32_t backupB = (kBackupBlock + kBlocksPerCe) * kPairUnitsPerBlock;
    // Half A's address stands for the pair; the checks below expect half B to be spared with it.
    d->backupBlockAddress = static_cast<int>(backupA);
    ASSERT_EQ(d->WritePagePair(backupA, backupB, PairPage({'U', 'S', 'B', 'C', 0, 0}).data(), true), 1);
    d->detailedLog = true;
    log.clear();
    station->ClearTrace();

    EXPECT_EQ(c.run(*d), 1);

    std::set<uint32_t> expected;
    switch (c.truth) {
      case PairTruth::FactoryMarks: expected = Blocks({&Config().badBlocks}); break;
      case PairTruth::ErasePairs: expected = WithPartners(Blocks({&Config().badBlocks, &Config().eraseFail})); break;
      case PairTruth::ErasePairsAndProgramHalves:
        expected = WithPartners(Blocks({&Config().badBlocks, &Config().eraseFail}));
        // Added after the partners were worked out, because a program fault costs its own half and
        // not the pair.
        expected.merge(Blocks({&Config().programFail}));
        break;
    }
    EXPECT_EQ(Dropped(*d, kTotal), expected);
    EXPECT_EQ(d->goodBlockCount, static_cast<int>(kTotal - expected.size()));
    EXPECT_EQ(d->blocksDone, static_cast<int>(kTotal));
    // An empty text means that the log is not compared for this case, not that it must be empty.
    if (!c.log.empty()) {
      EXPECT_EQ(log, c.log);
    }
    EXPECT_TRUE(IsBlockGood(*d, kBackupBlock));
    EXPECT_TRUE(IsBlockGood(*d, kBackupBlock + kBlocksPerCe));
    // Stricter than an unchanged page: the backup pair may not even be read.
    EXPECT_EQ(PairCommandsFor(kBackupBlock), 0u);

    // Stopped at the second progress text: the later pairs stay as they were.
    auto stopped = c.programming ? PairDrive<ProgrammingDrive>(Plug(std::string(kPairDisk) + kFaults), 0)
                                 : PairDrive(Plug(std::string(kPairDisk) + kFaults), 0);
    status.texts.clear();
    status.stopAt = 2;
    EXPECT_EQ(c.run(*stopped), 0);
    status.stopAt = 0;
    EXPECT_TRUE(IsBlockGood(*stopped, LateBadBlock()));
    // Progress counts halves: 34 blocks are the 17 pairs 0 to 16. Pair 17, whose half B is the
    // marked block 81, was not finished.
    EXPECT_EQ(stopped->blocksDone, 2 * 17);
  }
}

TEST_F(PairScanTest, WithoutTheDetailedLogBadHalvesAreDroppedSilently) {
  auto d = PairDrive(Plug(std::string(kPairDisk) + kFaults), 0);
  if (PairCommandsMissing()) GTEST_SKIP() << "the emulator has no page-pair commands yet";
  ASSERT_EQ(ScanAllBlock(*d), 1);
  // The heading is written either way; the lines on bad halves need the detailed log.
  EXPECT_EQ(log, "\t82:ParallelByte Mode Scan Block...\r\n");
  EXPECT_EQ(Dropped(*d, kTotal), Blocks({&Config().badBlocks}));
}

TEST_F(PairScanTest, LoadedTableIsTrustedAndOnlyErased) {
  auto d = PairDrive(Plug(std::string(kPairDisk) + "ces = 2\nblocks = 64\npages = 8\n"), 0);
  if (PairCommandsMissing()) GTEST_SKIP() << "the emulator has no page-pair commands yet";
  // The disk has no faults, so whatever is bad after the scan can only come from the bits cleared
  // here.
  ClearBlockBit(*d, 10 + kBlocksPerCe);  // half B of pair 10
  ClearBlockBit(*d, 11);                 // both halves of pair 11
  ClearBlockBit(*d, 11 + kBlocksPerCe);
  station->ClearTrace();
  ASSERT_EQ(ScanAllBlock(*d), 1);
  EXPECT_EQ(Dropped(*d, kTotal), (std::set<uint32_t>{74, 11, 75}));
  EXPECT_EQ(d->goodBlockCount, static_cast<int>(kTotal - 3));
  // Pair 10 is erased though half B is bad; pair 11 is not touched.
  size_t erases10 = 0;
  for (const auto& cdb : Sent({0xFF, 0x03, 0xD4})) {
    // The pair erase carries both addresses, half A in bytes 4 to 7 and half B in bytes 8 to 11.
    if (GetLe32(cdb.data() + 4) == 10 * kPairUnitsPerBlock && GetLe32(cdb.data() + 8) == 74 * kPairUnitsPerBlock) {
      ++erases10;
    }
  }
  EXPECT_EQ(erases10, 1u);
  // Neither read nor erased: with both halves bad there is nothing left to use.
  EXPECT_EQ(PairCommandsFor(11), 0u);
  // The detailed log was not switched on, so the line for a pair found in the table does not
  // depend on it; 0x4B is 75. Pair 10, with one bad half, gets no line.
  EXPECT_EQ(log,
            "\t82:ParallelByte Mode Scan Block...\r\n"
            "\t### Bad block: Found in table at 000B,004B\r\n");
}

TEST_F(PairScanTest, RecordsAndTheBackupTagKeepAPair) {
  struct Case {
    const char* name;
    std::vector<uint8_t> spare;
    std::string logLine;
  };
  const Case cases[] = {
      {"controller record", {0x12, 0x34, 0x00, 0x01, 0x27, 0xF0}, ""},
      {"backup tag", {'U', 'S', 'B', 'C', 0, 0}, "\tScanAllBlock() found BACKUP at 000C,004C\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto d = PairDrive(Plug(std::string(kPairDisk) + "ces = 2\nblocks = 64\npages = 8\n"), 0);
    if (PairCommandsMissing()) GTEST_SKIP() << "the emulator has no page-pair commands yet";
    std::vector<uint8_t> page(kPagePairBytes, 0xFF);
    std::fill(page.begin(), page.begin() + 4096, 0x6B);
    // Pages are written as filled with data, so without a valid record or tag in the spare they
    // would not pass for erased ones.
    std::copy(c.spare.begin(), c.spare.end(), page.begin() + 4096);
    ASSERT_EQ(d->WritePagePair(12 * kPairUnitsPerBlock, 76 * kPairUnitsPerBlock, page.data(), true), 1);
    ASSERT_EQ(ScanAllBlock(*d), 1);
    EXPECT_EQ(d->goodBlockCount, static_cast<int>(kTotal));
    EXPECT_EQ(log, "\t82:ParallelByte Mode Scan Block...\r\n" + c.logLine);
    // Block 12 starts at flash page 12 * 8 = 96. The drive was given no backup address here, so
    // the tag earns a log line but does not keep the pair from being erased.
    const auto erased = FlashPage(0, 12 * 8);
    ASSERT_FALSE(erased.empty());
    EXPECT_EQ(erased[0], 0xFF) << "the pair was erased";
  }
}

TEST_F(PairScanTest, ScanModeChoosesThePagesOfEachPair) {
  struct Case {
    uint32_t mode;
    std::vector<uint32_t> pages;  // read for pair 1
  };
  // Page 0 of a pair is read in each of these modes, also in mode 2 and mode 5, where the
  // single-block scan leaves it out.
  const Case cases[] = {{0, {0, 1, 7}}, {1, {0, 1}}, {2, {0, 7}}, {5, {0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto d = PairDrive(Plug(std::string(kPairDisk) + "ces = 2\nblocks = 4\npages = 8\n"), c.mode);
    if (PairCommandsMissing()) GTEST_SKIP() << "the emulator has no page-pair commands yet";
    // PairDrive() assumes 64 blocks per flash; this disk has 4, so both counts are set again
    // before the scan.
    d->pairBlocksPerFlash = 4;
    d->totalBlocks = 8;
    station->ClearTrace();
    ASSERT_EQ(ScanAllBlock(*d), 1);
    std::vector<uint32_t> pages;
    for (const auto& cdb : Sent({0xFF, 0x03, 0xD0})) {
      const uint32_t a = GetLe32(cdb.data() + 4);
      // Pair 1 covers the half A addresses 32 to 63, and 4 units make a page.
      if (a / kPairUnitsPerBlock == 1) pages.push_back(a % kPairUnitsPerBlock / 4);
    }
    EXPECT_EQ(pages, c.pages);
  }
}

// ---------------------------------------------------------------- a disk that was used

// WRITE(10) leaves the controller's record in the spare of the pages it fills: a rescan must take
// those blocks for good ones.
TEST_F(ScanTest, RescanOfAUsedDiskKeepsTheWrittenBlocks) {
  struct Case {
    const char* name;
    std::string disk;
    bool pairs;
  };
  const Case cases[] = {
      {"older records", kDisk2K, false},
      {"newer records", "chip = 0x91\nflash_id = 98 DA 90 15 76\npage_size = 2048\n", false},
      {"interleaved pairs", kPairDisk, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const uint32_t h = Plug(c.disk + kFaults + "capacity = 4000\n");
    // A newly plugged disk can hold a pending unit attention, which would fail the first write.
    ClearAttention(*station);
    // Twelve blocks' worth (pairs: twelve pairs) of sectors, all pages of each.
    const uint16_t chunk = 64;
    const std::vector<uint8_t> data(chunk * 512u, 0x4E);
    // 12 blocks of 8 pages with 4 sectors are 384 sectors, or 768 for pairs, where each block
    // number stands for two blocks. Both are multiples of the chunk, so the last write ends
    // exactly at the limit.
    const uint32_t sectors = 12 * 8 * 4 * (c.pairs ? 2 : 1);
    for (uint32_t lba = 0; lba < sectors; lba += chunk) ASSERT_EQ(WriteLba(Link(h), lba, chunk, data.data()), 1) << lba;
    // The drive is made after the writes, so its bitmap starts with every block good and the scan
    // has to judge the written pages by their spare records.
    std::unique_ptr<CChipDrive> d = Drive(h, 0);
    if (c.pairs) {
      d->cePairCount = 2;
      d->pairBlocksPerFlash = kBlocksPerCe;
      // Skipping leaves the whole test, but the two single-flash cases stand earlier in the table
      // and have run by then.
      if (PairCommandsMissing()) GTEST_SKIP() << "the emulator has no page-pair commands yet";
    }
    ASSERT_EQ(c.pairs ? ScanAllBlock(*d) : ScanBlocks(*d), 1);
    // The pair scan goes by the marks and keeps blocks that fail erasing; the single-block scan
    // drops those too.
    const std::set<uint32_t> expected =
        c.pairs ? Blocks({&Config().badBlocks}) : Blocks({&Config().badBlocks, &Config().eraseFail});
    EXPECT_EQ(Dropped(*d, kTotal), expected) << log;
  }
}

}  // namespace
}  // namespace zql::drive
