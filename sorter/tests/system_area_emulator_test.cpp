// The sorting tool's system area, assembled by its builders and written with its page command,
// as the emulated 0xB1 controller boots from it after a re-plug: identity, capacity, the host's
// data through the windows, the export a host reads; and every damaged table refused with its
// reason in firmware.log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drive/scsi_sender.h"
#include "flashsim/stand_in_code.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/bytes.h"
#include "platform/storage.h"
#include "platform/tests/test_files.h"
#include "sorter/defect_sources.h"
#include "platform/text_format.h"
#include "sorter/tests/system_area_fixture.h"
#include "sorter/vendor_commands.h"
#include "tools/make_station/disk_export.h"

namespace zql::sorter {
namespace {

using flashsim::testing::Cdb;
using flashsim::testing::kIn;
using flashsim::testing::kOut;
using flashsim::testing::Rw10;
using flashsim::testing::Send;
using testing::AreaRequest;
using testing::AssembledArea;

// Has to agree with the blocks and pages lines that DiskIni writes, because Request assembles the
// area for this many blocks on each CE.
constexpr int kBlocks = 4096;
// Bad blocks: a system-block pair, blocks that break runs of four so the last windows take
// type-B pairs, and one on the second CE.
const std::vector<int> kBadCe0 = {3, 9, 37, 41, 45, 49, 53, 57, 61, 65, 69, 73, 77, 81, 85, 89, 93, 97};
const std::vector<int> kBadCe1 = {12, 4001};

// Describes the emulated flash. The id is repeated for each CE with " / " between, and bad blocks
// are listed as ce:block, such as "0:3, 0:9" and later "1:12".
std::string DiskIni(int ces) {
  std::string ini = "chip = 0xB1\nflash_id = 2C 68 04 46 89";
  for (int ce = 1; ce < ces; ++ce) ini += " / 2C 68 04 46 89";
  ini += "\nces = " + std::to_string(ces) + "\nblocks = 4096\npages = 128\npage_size = 4096\nbad_blocks = ";
  std::string sep;
  // The comma operator sets sep after the first entry, so the list starts without a comma.
  for (int b : kBadCe0) ini += sep + "0:" + std::to_string(b), sep = ", ";
  if (ces > 1)
    for (int b : kBadCe1) ini += sep + "1:" + std::to_string(b);
  return ini + "\n";
}

// The code file as the tool copies it: a tagged RAM code, then code pieces that carry the tag of
// the controller code (the controller chooses its layout by the one in code page 1).
std::vector<uint8_t> CodeFile(const std::string& name) {
  return flashsim::MakeStandInCodeFile({flashsim::StandInProgram::MpCode, name}, 4, kRamCodeBytes);
}

// The input for the builders, with the same bad blocks that DiskIni gives to the flash. If the two
// lists disagreed, the builders could place tables or data on a block the disk knows as bad.
AreaRequest Request(int ces) {
  AreaRequest req;
  req.ces = ces;
  req.blocksPerCe = kBlocks;
  // One bit per block, set when good: block 9 clears bit 1 of byte 1. The map of CE 1 starts at
  // byte 2048.
  for (int b : kBadCe0) req.goodMap[static_cast<size_t>(b / 8)] &= static_cast<uint8_t>(~(1 << (b % 8)));
  if (ces > 1)
    for (int b : kBadCe1) req.goodMap[2048 + static_cast<size_t>(b / 8)] &= static_cast<uint8_t>(~(1 << (b % 8)));
  req.codeFile = CodeFile("K4");
  req.infor.vendorId = 0x1234;
  req.infor.productId = 0x5678;
  req.infor.vendor = "ZQL";
  req.infor.product = "Sorted Disk";
  req.infor.serial = "2601020830ABC";
  return req;
}

// Gives each test an emulated station whose disk is reached through the process-wide platform
// storage. The usual order is Fresh for an empty disk, WriteArea to fill it and Replug to make it
// boot from what was written.
class SortingAreaOnDisk : public flashsim::testing::StationTest {
 protected:
  // The storage is global and outlives the test, so it must not keep pointing at this test's
  // station.
  void TearDown() override { platform::SetStorage(nullptr); }

  drive::DiskLink Link() {
    // Must come before OpenVolume, which goes through whatever storage is set at that moment.
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    return {sender, platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)))};
  }

  // Lets go of the storage and the station before the disk's folder is deleted, then makes a blank
  // disk. The sender's remembered answers are dropped too, since they describe the disk that is
  // gone.
  void Fresh(int ces) {
    platform::SetStorage(nullptr);
    station.reset();
    sender.ForgetAllDiskAnswers();
    std::filesystem::remove_all(folder_.path() / "disk1");
    station = Make("[station]\nseed = 7\n\n[disk1]\n" + DiskIni(ces));
    ASSERT_TRUE(station);
  }

  // The RAM code, then every page with FF 24.
  void WriteArea(const AssembledArea& area) {
    // Pages go out in the order of area.pages, so a test makes a page missing by erasing it from
    // that list before this call.
    drive::DiskLink disk = Link();
    ASSERT_TRUE(SendPreDownload(disk));
    ASSERT_TRUE(DownloadRamCode(disk, flashsim::MakeStandInImage({flashsim::StandInProgram::MpCode, "K4"}, kRamCodeBytes)));
    for (const auto& p : area.pages)
      ASSERT_TRUE(WriteFlashPage(disk, PageAddress(p.ce, p.block, p.page), p.data.data(), p.spare.data()))
          << p.ce << ":" << p.block << ":" << p.page;
  }

  // Drops the link and the remembered answers, so what is read afterwards comes from a fresh boot.
  // Attention is cleared last, because a SCSI device may answer the first command after a plug
  // with that condition instead of the data.
  void Replug() {
    platform::SetStorage(nullptr);
    sender.ForgetAllDiskAnswers();
    station->Unplug(0);
    station->Plug(0);
    ClearAttention(*station);
  }

  std::string FirmwareLog() { return testfiles::ReadFile(folder_.path() / "disk1" / "firmware.log"); }

  drive::ScsiSender sender;
  std::shared_ptr<flashsim::Station> station;
};

TEST_F(SortingAreaOnDisk, BootsWithTheInforPageAndKeepsTheHostsData) {
  for (int ces : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << ces << " CEs");
    Fresh(ces);
    const AssembledArea area = testing::AssembleArea(Request(ces));
    EXPECT_GT(area.typeBEntries, 0) << "the broken runs leave pairs for type-B entries";
    WriteArea(area);
    // The tool's reset (FF 1D) leaves the MP code behind and boots what it wrote, as a plug does.
    flashsim::Disk& disk = station->disk(0);
    // The downloaded MP code is in charge at this point, so the firmware in flash has not booted
    // yet.
    EXPECT_FALSE(disk.FirmwareRunning());
    ASSERT_EQ(Send(disk, Cdb({0xFF, 0x1D})).result.status, flashsim::kStatusGood);
    ClearAttention(*station);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal() << "\n" << FirmwareLog();
    const auto id = disk.Presented();
    EXPECT_EQ(id.capacity, area.maxLba);
    // 32 * 2048 - 64 gives 65472 sectors for one CE and 131008 for two: the 64 are taken off once,
    // not per CE.
    EXPECT_EQ(id.capacity, static_cast<uint32_t>(ces) * 32 * 2048 - 64);
    // SCSI identity fields have a fixed width and are padded with spaces, 8 characters for the
    // vendor and 16 for the product. They sit side by side in the INQUIRY answer from byte 8.
    EXPECT_EQ(id.vendor, "ZQL     ");
    EXPECT_EQ(id.product, "Sorted Disk     ");
    EXPECT_EQ(id.revision, "1.00");
    EXPECT_EQ(id.usbVendorId, 0x1234);
    EXPECT_EQ(id.usbProductId, 0x5678);
    EXPECT_EQ(disk.UsbSerial(), "2601020830ABC");
    const auto inquiry = Send(disk, Cdb({0x12, 0, 0, 0, 36}), kIn, 36);
    EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.begin() + 32), "ZQL     Sorted Disk     ");
    const auto capacity = Send(disk, Cdb({0x25}), kIn, 8);
    // READ CAPACITY reports the address of the last sector, which is one less than the count.
    EXPECT_EQ(GetBe32(capacity.data.data()), area.maxLba - 1);

    // Data in the first window, across the window boundary and at the end of the disk.
    const uint32_t window = static_cast<uint32_t>(area.dataBlocks) * 4 * 128 * 8;
    // Each transfer is 16 sectors long. The one from 4095 crosses a four-block unit (4 * 128 * 8 =
    // 4096), the one from window - 3 puts 3 sectors in the first window and 13 in the next, and
    // the last one ends exactly at the capacity.
    const std::vector<uint32_t> lbas = {0, 4095, window - 3, area.maxLba - 16};
    for (size_t i = 0; i < lbas.size(); ++i) {
      // A different seed for each place, so data returned from the wrong address would not match.
      const auto data = flashsim::testing::Pattern(16 * 512, static_cast<uint8_t>(i + 1));
      ASSERT_TRUE(Send(disk, Rw10(0x2A, lbas[i], 16), kOut, data.size(), data).result.status == flashsim::kStatusGood) << lbas[i];
    }
    // After this the data has to be found again from what is in flash, not from anything the
    // running firmware remembered.
    Replug();
    ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
    for (size_t i = 0; i < lbas.size(); ++i) {
      const auto back = Send(station->disk(0), Rw10(0x28, lbas[i], 16), kIn, 16 * 512);
      ASSERT_TRUE(back.result.status == flashsim::kStatusGood);
      EXPECT_EQ(back.data, flashsim::testing::Pattern(16 * 512, static_cast<uint8_t>(i + 1))) << lbas[i];
    }

    // What a host reads, exported by the station tool in a process of its own.
    platform::SetStorage(nullptr);
    // The station is released before ExportDisk opens the same folder.
    station.reset();
    const auto image = folder_.path() / "export.img";
    std::string error;
    ASSERT_TRUE(tools::ExportDisk(folder_.path(), 1, image, &error)) << error;
    EXPECT_EQ(std::filesystem::file_size(image), uint64_t{area.maxLba} * 512);
    for (size_t i = 0; i < lbas.size(); ++i) {
      EXPECT_EQ(flashsim::testing::ReadFileBytes(image, uint64_t{lbas[i]} * 512, 16 * 512),
                flashsim::testing::Pattern(16 * 512, static_cast<uint8_t>(i + 1)));
    }
    // Sector 100 lies in none of the written ranges, and an unwritten sector must read as zeros.
    EXPECT_EQ(flashsim::testing::ReadFileBytes(image, 100 * 512, 512), std::vector<uint8_t>(512, 0));
  }
}

TEST_F(SortingAreaOnDisk, BootsFromTheBackupWithoutThePrimary) {
  Fresh(1);
  AssembledArea area = testing::AssembleArea(Request(1));
  // Without its page 0 the primary block is not recognised, and the boot has to turn to the backup
  // block.
  area.pages.erase(area.pages.begin() + testing::FindWrite(area, 0, area.primaryBlock, 0));
  WriteArea(area);
  Replug();
  ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
  EXPECT_EQ(station->disk(0).Presented().capacity, area.maxLba);
  EXPECT_NE(FirmwareLog().find("booting from the backup"), std::string::npos) << FirmwareLog();
}

// Each table damaged by hand: the disk shows no medium, the reason in the trace and firmware.log.
TEST_F(SortingAreaOnDisk, DamagedTablesShowNoMedium) {
  // Assembled once and copied for each case, so no damage carries over to the next.
  const AssembledArea good = testing::AssembleArea(Request(1));
  const auto slots = PageSlots(EngineClass::C9930_4K, false);
  const auto at = [&](AssembledArea& a, uint32_t block, uint32_t page) -> PageBytes& {
    // The reference points into a.pages, so it must not be used after pages are erased from that
    // list.
    const int i = testing::FindWrite(a, 0, block, page);
    EXPECT_GE(i, 0);
    return a.pages[static_cast<size_t>(i)].data;
  };
  // The RST page of window 0 in both system blocks.
  const auto rst0 = [&](AssembledArea& a, const std::function<void(PageBytes&)>& change) {
    // Both system blocks get the same change, otherwise the boot could take the intact copy from
    // the other one.
    change(at(a, a.primaryBlock, slots[kSlotFirstRst]));
    change(at(a, a.backupBlock, slots[kSlotFirstRst]));
  };
  // Takes the block from the page address of the first root entry: the low 7 bits are the page, as
  // a block has 128 pages.
  const uint32_t l1Block = (EntryToPageAddress(good.rootA[0].data()) >> 7) & 0x1FFFF;
  // The reason is a part of the refusal text, so each case proves that the intended check stopped
  // the boot and not an earlier one.
  struct Case {
    const char* name;
    std::function<void(AssembledArea&)> damage;
    const char* reason;
  };
  // In the RST page an entry is two bytes, high byte first, so p[0] and p[1] are the first entry
  // and p[2] and p[3] the second. Copying the first over the second makes the same blocks appear
  // twice.
  const Case cases[] = {
      {"no system block",
       [&](AssembledArea& a) {
         at(a, a.primaryBlock, 0)[0] = 0x00;
         at(a, a.backupBlock, 0)[0] = 0x00;
       },
       "no system block"},
      {"a code page missing",
       [&](AssembledArea& a) {
         for (uint32_t block : {a.primaryBlock, a.backupBlock})
           a.pages.erase(a.pages.begin() + testing::FindWrite(a, 0, block, slots[kSlotCode2]));
       },
       "code page 2"},
      {"an entry outside its CE", [&](AssembledArea& a) { rst0(a, [](PageBytes& p) { p[2] = 0x0F, p[3] = 0xFF; }); },
       "lies outside CE 0"},
      {"an entry on a factory-bad block", [&](AssembledArea& a) { rst0(a, [](PageBytes& p) { p[2] = 0x00, p[3] = 0x04; }); },
       "block 9 of CE 0 is bad"},
      {"an entry used twice", [&](AssembledArea& a) { rst0(a, [](PageBytes& p) { p[2] = p[0], p[3] = p[1]; }); },
       "in use twice"},
      {"a type-B reference outside the table",
       [&](AssembledArea& a) { rst0(a, [](PageBytes& p) { p[0] = 0xB8, p[1] = 0x00; }); }, "outside the L1 page's table"},
      {"header counts that disagree",
       [&](AssembledArea& a) {
         PageBytes& l1 = at(a, l1Block, 0);
         // Byte 168 of the L1 page holds a count that must match the entries in the RST page.
         // Adding 2 changes the header alone.
         PutBe16(l1.data() + 168, static_cast<uint16_t>(GetBe16(l1.data() + 168) + 2));
       },
       "the RST page holds"},
      {"a capacity the windows cannot hold",
       [&](AssembledArea& a) {
         PageBytes& infor = at(a, a.inforBlock, 0);
         // All four copies of the maximum LBA, at bytes 6, 10, 14 and 18, get the same value.
         // Copies that differ would be refused for that instead. The value is 65537, one more
         // sector than 2 * 8 * 4096.
         for (size_t i = 0; i < 4; ++i) PutBe32(infor.data() + 6 + 4 * i, 2 * 8 * 4096 + 1);
       },
       "the windows cannot hold"},
      {"more windows than the root tables hold",
       [&](AssembledArea& a) {
         // The window count is byte 5 of a 64-byte header that page 0 holds twice, and both copies
         // are set to 17 so that they still agree.
         for (uint32_t block : {a.primaryBlock, a.backupBlock})
           for (size_t copy = 0; copy < 2; ++copy) at(a, block, 0)[64 * copy + 5] = 17;
       },
       "names 17 windows"},
      {"root table copies that differ", [&](AssembledArea& a) {
         // The copies of root table A start at byte 3072, 64 bytes apart. One bit in the copy at
         // index 7 is enough for a refusal.
         for (uint32_t block : {a.primaryBlock, a.backupBlock}) at(a, block, 0)[3072 + 64 * 7] ^= 0x01;
       },
       "root table A: its copies differ"},
      {"an L1 header whose root entries differ", [&](AssembledArea& a) { at(a, l1Block, 0)[195 + 2] ^= 0x02; },
       "root entries differ"},
      {"an L1 header of another CE", [&](AssembledArea& a) { at(a, l1Block, 0)[160] = 1; },
       "the L1 header names CE 1"},
      {"an L1 page without its record", [&](AssembledArea& a) { at(a, l1Block, 0)[7168] = 0; },
       "no flash-parameter record"},
      {"a spare count beyond the window's spare pool",
       [&](AssembledArea& a) { PutBe16(at(a, l1Block, 0).data() + 170, 0x7FFF); }, "counts 32767 spare blocks"},
      {"a spare entry that is no run", [&](AssembledArea& a) { at(a, l1Block, 0)[0] = 0xB4; },
       "spare entry 0: not a run"},
      {"a defect page missing",
       [&](AssembledArea& a) {
         for (uint32_t block : {a.primaryBlock, a.backupBlock})
           a.pages.erase(a.pages.begin() + testing::FindWrite(a, 0, block, slots[kSlotDefect2]));
       },
       "defect page 2"},
      {"no InforPage", [&](AssembledArea& a) { a.pages[static_cast<size_t>(testing::FindWrite(a, 0, a.inforBlock, 0))].spare[0] = 0xFC; },
       "no InforPage"},
      {"LUN sizes that miss the capacity",
       [&](AssembledArea& a) { PutBe32(at(a, a.inforBlock, 0).data() + 42, 4 * 600); },
       "LUN sizes"},
      {"a public area beyond LUN 0",
       [&](AssembledArea& a) {
         PageBytes& infor = at(a, a.inforBlock, 0);
         // LUN 0 gives up 2400 sectors and LUN 1 gets them, so the sum still equals the capacity
         // and the LUN size check passes. The public area is then set to the capacity less 728,
         // which is more than LUN 0 has left.
         PutBe32(infor.data() + 38, GetBe32(infor.data() + 6) - 4 * 600);
         PutBe32(infor.data() + 42, 4 * 600);
         PutBe32(infor.data() + 26, GetBe32(infor.data() + 6) - 600 - 128);
       },
       "exceed LUN 0"},
      {"InforPage capacities that differ", [&](AssembledArea& a) { at(a, a.inforBlock, 0)[6 + 12 + 3] ^= 1; },
       "copies of the maximum LBA differ"},
      {"a layout this firmware does not know",
       [&](AssembledArea& a) {
         const auto other = CodeFile("D3CM");
         // Replaces only the first 64 bytes of code page 1, where the tag is that tells the
         // firmware which layout to expect.
         for (uint32_t block : {a.primaryBlock, a.backupBlock})
           std::copy_n(other.begin() + 4096, 64, at(a, block, slots[kSlotCode1]).begin());
       },
       "controller code D3CM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A blank disk for each case, so no page from the case before can help or spoil the boot.
    Fresh(1);
    AssembledArea area = good;
    c.damage(area);
    WriteArea(area);
    Replug();
    flashsim::Disk& disk = station->disk(0);
    EXPECT_FALSE(disk.FirmwareRunning());
    EXPECT_NE(disk.Refusal().find(c.reason), std::string::npos) << disk.Refusal();
    EXPECT_EQ(disk.Presented().capacity, 0u);
    EXPECT_NE(FirmwareLog().find(c.reason), std::string::npos) << FirmwareLog();
    const auto capacity = Send(disk, Cdb({0x25}), kIn, 8);
    // The drive still answers commands, but with the sense for a missing medium, which is how a
    // host learns that there is no disk to use.
    EXPECT_EQ(capacity.result.sense, flashsim::sense::kMediumNotPresent) << "READ CAPACITY on no medium";
  }
}

// The tool's own search for an earlier format's tables reads what its builders write: the map of
// the system block comes back whole, and both system blocks are found and erased.
TEST_F(SortingAreaOnDisk, TheBackupTableSearchReadsWhatTheBuildersWrote) {
  Fresh(2);
  const AreaRequest request = Request(2);
  const AssembledArea area = testing::AssembleArea(request);
  WriteArea(area);
  const std::filesystem::path codeFile = folder_.path() / "K4.BIN";
  {
    const auto code = CodeFile("K4");
    std::ofstream(codeFile, std::ios::binary).write(reinterpret_cast<const char*>(code.data()),
                                                    static_cast<std::streamsize>(code.size()));
  }
  std::string log;
  CSortingEngine e(EngineClass::C9930_4K, Link(), ChipSettings{});
  // The engine keeps a pointer to this string, so log is declared before it and outlives it.
  e.logText = &log;
  e.codeFile = codeFile;
  e.ceCount = e.listCeCount = 2;
  e.blocksPerCe = {static_cast<uint16_t>(kBlocks), static_cast<uint16_t>(kBlocks)};
  e.dieCount = 1;
  e.ranges = {0, kBlocks, 0, 0};
  e.pagesPerBlock = 128;
  // The engine starts by taking each block as good, so the bad blocks found in its map afterwards
  // can only have been read from flash.
  std::fill(e.goodMap.begin(), e.goodMap.end(), uint8_t{0xFF});

  ASSERT_EQ(FindBackupTable(e), 1) << log;
  EXPECT_TRUE(std::equal(request.goodMap.begin(), request.goodMap.end(), e.goodMap.begin())) << log;
  for (uint32_t block : {area.primaryBlock, area.backupBlock}) {
    // The log names an erased block by four hex digits, so both the primary and the backup must
    // show up.
    EXPECT_NE(log.find(FormatText("-%04X)", {block})), std::string::npos) << block << "\n" << log;
  }
  // A new plug makes the disk look for its system blocks again, and with both erased the firmware
  // cannot start.
  station->Unplug(0);
  station->Plug(0);
  EXPECT_FALSE(station->disk(0).FirmwareRunning()) << "both system blocks erased";
}

}  // namespace
}  // namespace zql::sorter
