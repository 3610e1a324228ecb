// The sorting tool's final check on emulated 0xB1 disks holding a freshly formatted volume, each
// failure with its code, its exact log line and what the disk is told.
#include "sorter/final_check.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "drive/device_identity.h"
#include "drive/fat_disk.h"
#include "drive/lba_commands.h"
#include "drive/scsi_sender.h"
#include "fat/fat_image.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/bytes.h"
#include "platform/storage.h"
#include "platform/tests/forwarding_storage.h"
#include "platform/text_format.h"

namespace zql::sorter {
namespace {

constexpr uint32_t kDiskSectors = 140000;  // FAT16, or FAT32 when asked for

// Keeps what the check last showed. The three setters that carry status text write to the same
// string, so a test sees the final text whichever call set it; the port number is ignored.
class T2Rows : public SortingPortRows {
 public:
  void SetFlashText(int, const std::string&) override {}
  void SetImage(int, int) override {}
  void SetStatus(int, const StatusRowLook& l, const std::string& text) override {
    look = l;
    status = text;
  }
  void SetStatusText(int, const std::string& text) override { status = text; }
  void SetProgress(int, int, const std::string& text) override { status = text; }
  std::string status;
  StatusRowLook look;
};

// The station's storage, but the device information tells the USB ids a format would have given
// the disk (an unformatted emulated disk reports none).
class ProgrammedIds : public platform::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  // The real answer is fetched first and then edited in the caller's buffer, so other commands
  // pass through unchanged.
  bool ScsiPassThrough(platform::Handle handle, uint8_t* b, uint32_t inSize, uint32_t outSize) override {
    namespace spt = platform::spt;
    if (!inner_->ScsiPassThrough(handle, b, inSize, outSize)) return false;
    const uint8_t* cdb = b + spt::kCdb;
    // Only a device information answer with good status is edited; after a failed command the data
    // need not be there.
    if (cdb[0] == 0xFF && cdb[1] == 0x02 && b[spt::kScsiStatus] == 0) {
      // The buffer holds the request header and the data together, and the header's data offset
      // tells where the data starts. The ids are stored low byte first at 4 and 6.
      uint8_t* info = b + GetLe32(b + spt::kDataOffset);
      PutLe16(info + 4, kVendorId);
      PutLe16(info + 6, kProductId);
    }
    return true;
  }

  // Both ids are nonzero, which the test relies on when it asserts that a vendor id was read
  // before deriving settings from it.
  static constexpr uint16_t kVendorId = 0x13FE;
  static constexpr uint16_t kProductId = 0x3600;
};

// Where the formatted volume keeps its parts.
struct VolumeAt {
  uint32_t boot = 0, fat = 0, secondFat = 0, root = 0;
};

class FinalCheck : public flashsim::testing::StationTest {
 protected:
  // The storage is global, so it is taken out here to keep later tests from reaching this test's
  // station.
  void TearDown() override { platform::SetStorage(nullptr); }

  // A disk of `chip` formatted with the label "SORTDISK".
  drive::DiskLink Plug(uint8_t chip, bool fat32) {
    // The old storage and station are released before their disk folder is removed, and the sender
    // forgets its stored answers, so a case cannot see the previous disk.
    platform::SetStorage(nullptr);
    station.reset();
    sender.ForgetAllDiskAnswers();
    std::filesystem::remove_all(folder_.path() / "disk1");
    station = Make(FormatText("[station]\nseed = 5\n\n[disk1]\nchip = 0x%02X\nflash_id = 98 DA 90 15 76\ncapacity = "
                              "%u\ninquiry_vendor = ACME\ninquiry_product = FLASHDISK\n",
                              {chip, kDiskSectors}));
    // Without a station there is nothing to open, so the caller gets a link with handle 0.
    if (!station) return {sender, 0};
    platform::SetStorage(std::make_shared<ProgrammedIds>(std::make_shared<flashsim::StationStorage>(station)));
    // The volume is opened through the global storage, so this must follow SetStorage for the
    // commands to pass through ProgrammedIds.
    const drive::DiskLink disk{sender, platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)))};
    ClearAttention(*station);
    EXPECT_EQ(drive::FormatDosDisk(disk, kDiskSectors, 0, {.fat32 = fat32, .label = "SORTDISK"}, fat::kDosFormatWrite),
              1);
    std::array<uint8_t, 512> s{};
    drive::ReadLba(disk, 0, 1, s.data());
    // The places are read back from the formatted disk instead of being assumed: sector 0 names
    // the partition's first sector, and the boot sector there gives the rest.
    at.boot = GetLe32(s.data() + fat::mbr::kPartition0 + fat::mbr::kStartLba);
    drive::ReadLba(disk, at.boot, 1, s.data());
    uint32_t fatSize = GetLe16(s.data() + fat::bs::kFatSize16);
    // FAT32 leaves the 16-bit FAT size at 0 and keeps the size in a 32-bit field.
    if (fatSize == 0) fatSize = GetLe32(s.data() + fat::bs::kFatSize32);
    at.fat = at.boot + GetLe16(s.data() + fat::bs::kReservedSectors);
    at.secondFat = at.fat + fatSize;
    // This counts on two FATs. On FAT16 the root directory follows them; on FAT32 the data area
    // starts here.
    at.root = at.secondFat + fatSize;
    return disk;
  }

 public:
  // Changes a few bytes by reading the whole sector, patching it and writing it back, so the rest
  // of the sector stays as formatted. It is public because the case lambdas receive a FinalCheck&,
  // through which the derived test class could not reach protected members. The bytes must fit in
  // the sector from offset on.
  void Poke(drive::DiskLink disk, uint32_t lba, size_t offset, std::initializer_list<uint8_t> bytes) {
    std::array<uint8_t, 512> s{};
    ASSERT_TRUE(drive::ReadLba(disk, lba, 1, s.data()));
    std::copy(bytes.begin(), bytes.end(), s.begin() + static_cast<ptrdiff_t>(offset));
    ASSERT_TRUE(drive::WriteLba(disk, lba, 1, s.data()));
  }
  // Counts the traced commands that begin with the given bytes. The size test comes first so that
  // std::equal never reads past a shorter command.
  size_t Sent(std::initializer_list<uint8_t> prefix) const {
    size_t n = 0;
    for (const auto& e : station->TraceEntries()) {
      n += e.cdb.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), e.cdb.begin());
    }
    return n;
  }

  VolumeAt at;

 protected:
  drive::ScsiSender sender;
  std::shared_ptr<flashsim::Station> station;
  LanguageTexts language;
};

TEST_F(FinalCheck, EachFailureWithItsCodeAndLine) {
  using Change = std::function<void(FinalCheck&, drive::DiskLink)>;
  // Puts a name into the fourth 32-byte directory entry, at offset 96, which leaves the first
  // three entries as the format wrote them.
  auto file = [](FinalCheck& t, drive::DiskLink d) { t.Poke(d, t.at.root, 32 * 3, {'F', 'I', 'L', 'E'}); };
  struct Case {
    const char* what;
    uint8_t chip;
    bool fat32;
    // Damage done to the disk after formatting; null leaves it alone. In the FAT32 case, offset 16
    // is entry 4 of the second FAT, at four bytes an entry. In the FAT16 case, offset 4 is entry 2
    // of the first FAT, at two bytes an entry, which is the first data cluster.
    Change change;
    // Changes the default settings, with the identity just read from the disk at hand so that a
    // case can match it or miss it by one value. Null keeps the defaults, with which the ids are
    // not compared.
    std::function<void(T2Settings&, const drive::DeviceIdentity&)> set;
    int result;
    std::string line;  // the last line of the log
  } cases[] = {
      {"as formatted, USB ids not compared", 0xB1, false, nullptr, nullptr, 0, "   --- T2 is done ---\r\n\r\n"},
      {"every setting as the disk has it", 0xB1, true, nullptr,
       [](T2Settings& s, const drive::DeviceIdentity& id) {
         s.vid = id.vendorId;
         s.pid = id.productId;
         s.vendorName = "ACME";
         // The disk reports FLASHDISK, so a setting that holds only its beginning is enough.
         // FLASHDRIVE in a later case departs from it and fails.
         s.productName = "FLASH";
         s.dosVolume = "SORTDISK";
       },
       0, "   --- T2 is done ---\r\n\r\n"},
      {"older controller", 0xA1, false, nullptr, nullptr, kT2OldController, "   ### Err: Not supported ASIC"},
      {"vendor id", 0xB1, false, nullptr,
       [](T2Settings& s, const drive::DeviceIdentity& id) {
         // Flipping the lowest bit gives an id that is sure to differ, such as 0x13FF for 0x13FE.
         // The product id is kept equal so that only the vendor id can fail.
         s.vid = id.vendorId ^ 1;
         s.pid = id.productId;
       },
       kT2VendorId, "   ### Err: Vendor ID is wrong not match with INI setting\r\n"},
      {"product id", 0xB1, false, nullptr,
       [](T2Settings& s, const drive::DeviceIdentity& id) {
         // The vendor id has to match here, or the check would end with the vendor's code instead
         // of the product's.
         s.vid = id.vendorId;
         s.pid = id.productId ^ 1;
       },
       kT2ProductId, "   ### Err: Product ID is wrong not match with INI setting\r\n"},
      {"vendor string", 0xB1, false, nullptr, [](T2Settings& s, const drive::DeviceIdentity&) { s.vendorName = "ACMEX"; },
       kT2VendorString, "   ### Err: Vendor string is not match to [ACMEX]\r\n"},
      {"product string", 0xB1, false, nullptr,
       [](T2Settings& s, const drive::DeviceIdentity&) { s.productName = "FLASHDRIVE"; }, kT2ProductString,
       "   ### Err: Product string is not match to [FLASHDRIVE]\r\n"},
      {"no boot signature", 0xB1, false, [](FinalCheck& t, drive::DiskLink d) { t.Poke(d, 0, 510, {0x55, 0x00}); },
       nullptr, kT2DosFormat, "   ### Err: DOS format error (0xAA55)\r\n"},
      {"no FAT type", 0xB1, false, [](FinalCheck& t, drive::DiskLink d) { t.Poke(d, t.at.boot, 54, {'N', 'T', 'F'}); },
       nullptr, kT2DosFormat, "   ### Err: DOS format error (FAT):1\r\n"},
      {"FAT32 cluster taken", 0xB1, true, [](FinalCheck& t, drive::DiskLink d) { t.Poke(d, t.at.secondFat, 16, {7}); },
       nullptr, kT2DosFormat, "   ### Err: DOS format error (FAT):2\r\n"},
      {"FAT16 cluster taken", 0xB1, false, [](FinalCheck& t, drive::DiskLink d) { t.Poke(d, t.at.fat, 4, {0xFF}); },
       nullptr, kT2DosFormat, "   ### Err: DOS format error (FAT):3\r\n"},
      {"label", 0xB1, false, nullptr, [](T2Settings& s, const drive::DeviceIdentity&) { s.dosVolume = "OTHER"; },
       kT2DosFormat, "   ### Err: DOS format error (FAT):4\r\n"},
      {"a file", 0xB1, false, file, nullptr, kT2DosFormat, "   ### Err: DOS format error (FAT):5\r\n"},
      {"a file, copied on", 0xB1, false, file,
       [](T2Settings& s, const drive::DeviceIdentity&) { s.postCopyPath = "COPY"; }, 0, "   --- T2 is done ---\r\n\r\n"},
      {"CD-ROM area: no volume checks", 0xB1, false,
       [](FinalCheck& t, drive::DiskLink d) { t.Poke(d, 0, 510, {0, 0}); },
       [](T2Settings& s, const drive::DeviceIdentity&) { s.cdrom = true; }, 0, "   --- T2 is done ---\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a newly formatted disk, because the damage of the one before would otherwise
    // decide the result.
    drive::DiskLink disk = Plug(c.chip, c.fat32);
    if (c.change) c.change(*this, disk);
    T2Settings settings;
    if (c.set) {
      const drive::DeviceIdentity identity = drive::ReadDeviceIdentity(disk, 1, {});
      ASSERT_TRUE(identity.read);
      ASSERT_NE(identity.vendorId, 0);
      c.set(settings, identity);
    }
    std::string log;
    SortingPortRecord rec;
    // The port number goes into the failure report below: 3 | 0x80 makes its third byte 0x83.
    rec.port = 3;
    rec.handle = disk.handle;
    rec.log = &log;
    T2Rows rows;
    SortingPortContext context{sender, rows, language};
    // Formatting, damaging and reading the identity also leave commands in the trace. Clearing it
    // here makes Sent count only those of the check itself.
    station->ClearTrace();
    EXPECT_EQ(RunT2Check(rec, context, settings), c.result) << log;
    EXPECT_EQ(rec.result, c.result);
    EXPECT_EQ(rec.chipCode, c.chip);
    // Stops the case when the log is shorter than the expected line, since the subtraction below
    // would wrap and substr would throw.
    ASSERT_GE(log.size(), c.line.size());
    EXPECT_EQ(log.substr(log.size() - c.line.size()), c.line) << log;
    if (c.result != 0) {
      // The row shows the same Err4 text for every failure; the exact cause is found only in the
      // result code and the log.
      EXPECT_EQ(rows.status, "Err: " + language.Get("ErrorCode", "Err4"));
      EXPECT_EQ(rows.look.background, kErrorBackground);
      // A failure is reported to the disk once, and the FF 08 command is also sent exactly once.
      EXPECT_EQ(Sent({0xFF, 0x14, 3 | 0x80}), 1u);
      EXPECT_EQ(Sent({0xFF, 0x08, 0}), 1u);
    } else {
      EXPECT_EQ(Sent({0xFF, 0x14}), 0u) << "the flow reports a pass, not the check";
      EXPECT_EQ(log.find("### Err"), std::string::npos) << log;
    }
  }
}

// No disk is plugged and the record keeps its default handle. The check must still write its start
// line before the error, and the error line ends without a line break.
TEST_F(FinalCheck, NoDisk) {
  T2Rows rows;
  SortingPortContext context{sender, rows, language};
  std::string log;
  SortingPortRecord rec;
  rec.log = &log;
  EXPECT_EQ(RunT2Check(rec, context, {}), kT2NoDevice);
  EXPECT_EQ(log, "\r\n   --- T2 start ---\r\n   ### Err: No USB Device is found.");
}

}  // namespace
}  // namespace zql::sorter
