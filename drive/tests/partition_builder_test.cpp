// The partition builder on an emulated disk: where the areas land in the disk's LBA image file,
// what the card information and the password block carry afterwards (read back from the
// emulator's own records, not from the builder), and every failure code; and the public area the
// builder wrote, judged by sfdisk and fsck.fat.
#include "drive/partition_builder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drive/chip_commands.h"
#include "drive/cis_record.h"
#include "drive/lba_commands.h"
#include "drive/scsi_sender.h"
#include "drive/tests/fake_device.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/build_values.h"
#include "platform/bytes.h"
#include "platform/sha1.h"
#include "platform/storage.h"
#include "platform/text_format.h"
#include "platform/tests/test_files.h"

namespace zql::drive {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using flashsim::testing::ReadFileBytes;
using flashsim::testing::WriteFile;

// The expected numbers below are built from these sizes. kUsable comes to 139872, and the 128
// reserved sectors after it belong to no area. kDiskSectors also goes into the station's ini text,
// which keeps the emulated capacity equal to what the requests ask for.
constexpr uint32_t kSector = 512;
constexpr uint32_t kDiskSectors = 140000;
constexpr uint32_t kReserved = 128;
constexpr uint32_t kUsable = kDiskSectors - kReserved;
// Plug() stores this number in the card information, and chip codes 0x92 and 0x93 must hand it
// back as passwordValue, while 0x91 leaves 0 there.
constexpr uint16_t kSecondSystemBlock = 0x0123;
constexpr uint32_t kMbrVolumeStart = 63;
// 2016 sectors. It is also the step by which a first area that is too small grows: 100 sectors
// become 2116.
constexpr uint32_t kCylinder = 32 * 63;

// Rounds down to whole cylinders, then takes off the track before the volume. 99872 sectors hold
// 49 cylinders, 98784 sectors, which leaves 98721. The area must hold at least one cylinder: below
// 2016 the division gives 0 and the unsigned subtraction wraps round.
uint32_t PartitionSectors(uint32_t area) { return area / kCylinder * kCylinder - kMbrVolumeStart; }

// The section disk1 is the disk that the fixture reaches as index 0 and whose files lie in the
// folder disk1. The text fits in 160 characters with the values used here; a longer one would be
// cut off by snprintf.
std::string DiskIni(uint8_t chip) {
  char text[160];
  std::snprintf(text, sizeof text, "[station]\nseed = 3\n\n[disk1]\nchip = 0x%02X\nflash_id = 98 DA 90 15 76\ncapacity = %u\n",
                chip, kDiskSectors);
  return text;
}

PartitionSettings Labels() {
  PartitionSettings s;
  s.publicLabel = "PUBLIC";
  s.secureLabel = "SECRET";
  s.maxRetryCount = 5;
  return s;
}

class PartitionTest : public flashsim::testing::StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    // A fixed seed makes the random bytes of the password block and the keys the same on each run
    // of the tests. A test that needs differing bytes sets its own seeds.
    platform::SetRandom(std::make_shared<platform::SeededRandom>(11));
  }
  void TearDown() override {
    // Storage, random source and clock are process-wide, so they are put back here or the next
    // test would run on this one's emulated disk.
    platform::SetStorage(nullptr);
    platform::SetRandom(nullptr);
    platform::SetClock(nullptr);
  }

  // A fresh disk of chip code `chip`; `withCis`: the record the format left (signature and the
  // second system block).
  std::unique_ptr<CVKDrive> Plug(uint8_t chip, bool withCis = true) {
    // The storage was built from the station's pointer, so the fixture's pointer and the storage
    // are both given up before the folder is deleted and a new station is made on it.
    station.reset();
    platform::SetStorage(nullptr);
    fs::remove_all(folder_.path() / "disk1");  // nothing of an earlier case is left on the disk
    station = Make(DiskIni(chip));
    // Callers check the returned pointer with ASSERT_TRUE, which ends their test when the station
    // could not be made.
    if (!station) return nullptr;
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    // The volume is opened through the process-wide storage, so SetStorage() has to come first.
    // ClearAttention() runs before the drive object is made, because its constructor already asks
    // the disk for the chip code.
    uint32_t handle = platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)));
    ClearAttention(*station);
    auto drive = std::make_unique<CVKDrive>(DiskLink{sender, handle}, DriveSettings{});
    drive->logText = &log;
    if (withCis) {
      // This write goes through the drive and shows up in the station's trace, so a test that
      // counts record writes has to clear the trace after Plug().
      CisRecord record;
      record.SetSignature();
      record.SetGeometry({.totalBlocks = 2048, .bootBlock = 2, .secondSystemBlock = kSecondSystemBlock,
                          .pagesPerBlock = 64, .sectorsPerPage = 4});
      // EXPECT and not ASSERT, because an ASSERT can only be used in a function that returns void.
      EXPECT_EQ(drive->WriteSecureCis(record.bytes().data()), 1);
    }
    return drive;
  }

  flashsim::Disk& disk() { return station->disk(0); }
  // Reads the image file directly, past the drive and its commands. The sector is 64 bits wide, so
  // the byte offset is computed in 64 bits as well.
  Bytes Lun(uint64_t sector, size_t count) {
    return ReadFileBytes(folder_.path() / "disk1" / "lun0.img", sector * kSector, count * kSector);
  }
  // A copy of the record as it is in the file now; call it again after anything that writes the
  // record.
  Bytes Cis() { return ReadFileBytes(disk().CisFile(), 0, kCisRecordSize); }

  // Counts since the station was made or its trace last cleared, so commands sent by Plug() are
  // included. An empty prefix matches every command.
  size_t Sent(std::initializer_list<uint8_t> prefix) const {
    size_t n = 0;
    for (const auto& e : station->TraceEntries()) {
      // The length test comes first and the && below stops at a false match, so a command shorter
      // than the prefix is never indexed past its end.
      bool match = e.cdb.size() >= prefix.size();
      size_t i = 0;
      for (uint8_t b : prefix) match = match && e.cdb[i++] == b;
      n += match;
    }
    return n;
  }

  // A FAT area behind its boot record at `start`: the partition runs from the second track to the
  // last whole cylinder of the area, and the volume carries the label.
  void ExpectArea(uint32_t start, uint32_t sectors, std::string_view label) {
    SCOPED_TRACE(::testing::Message() << "area at " << start);
    Bytes mbr = Lun(start, 1);
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    // The first partition entry starts at byte 446, with its first sector at +8 and its length at
    // +12. The start counts from the area's own boot record and not from the disk, so it is 63 for
    // the second area too.
    EXPECT_EQ(GetLe32(&mbr[446 + 8]), kMbrVolumeStart);
    EXPECT_EQ(GetLe32(&mbr[446 + 12]), PartitionSectors(sectors));
    Bytes boot = Lun(start + kMbrVolumeStart, 1);
    EXPECT_EQ(boot[510], 0x55);
    // A FAT32 volume has 0 in the 16-bit sectors-per-FAT field at byte 22. The total is in the
    // 16-bit field at byte 19 when it fits and otherwise in the 32-bit field at byte 32: the 1953
    // sectors of the smallest area fit, the 98721 of the usual public area do not.
    bool fat32 = GetLe16(&boot[22]) == 0;
    uint32_t total = GetLe16(&boot[19]) ? GetLe16(&boot[19]) : GetLe32(&boot[32]);
    EXPECT_EQ(total, PartitionSectors(sectors));
    // The label field has 11 characters, at byte 71 on FAT32 and at byte 43 on the smaller FAT
    // kinds. Only as many as the label has are compared, which leaves the padding out.
    std::string name(reinterpret_cast<const char*>(&boot[fat32 ? 71 : 43]), 11);
    EXPECT_EQ(name.substr(0, label.size()), label);
  }

  std::shared_ptr<flashsim::Station> station;
  ScsiSender sender;  // the test's own: its disks' commands go through it
  std::string log;
};

// ---------------------------------------------------------------------------------------------


struct AreaAt {
  // start and sectors describe the whole area with its boot record; ExpectArea() works out the
  // shorter partition from them.
  uint32_t start;
  uint32_t sectors;
  const char* label;
};

// A null adjustLine means that the log must not speak of an adjustment at all. cisPublic is what
// the record must say, which is not always the size of the public area.
struct LayoutCase {
  const char* name;
  uint32_t cdrom;
  uint32_t secure;
  std::vector<AreaAt> areas;
  uint32_t cisPublic;  // bytes 304-307
  bool secureMark;
  bool twoLuns;
  uint8_t mode1028, mode1029;
  const char* adjustLine;
};

TEST_F(PartitionTest, AreasLandAtTheirSectorsAndTheCisTellsTheLayout) {
  constexpr uint32_t kCd = 2048;
  // With 100 sectors asked for the public area, one cylinder moves over from the secure area: 100
  // + 2016 = 2116, and 139872 - 2116 = 137756 is left. With a CD-ROM and a secure area the record
  // has the top bit set on the public size, here 139872 - 2048 - 40000 = 97824. Without a secure
  // area the record says 0, although the public area is there.
  const LayoutCase cases[] = {
      {"public and secure", 0, 40000, {{0, kUsable - 40000, "PUBLIC"}, {kUsable - 40000, 40000, "SECRET"}},
       kUsable - 40000, true, false, 1, 0, nullptr},
      {"public of 100 sectors grows by a cylinder", 0, kUsable - 100,
       {{0, 2116, "PUBLIC"}, {2116, kUsable - 2116, "SECRET"}}, 2116, true, false, 1, 0,
       "\tSecure Area Adjust(Public=2116, Secure=137756)\r\n"},
      {"secure area of the whole LUN", 0, kUsable, {{0, kUsable, "SECRET"}}, 0, true, false, 17, 0, nullptr},
      {"no secure area", 0, 0, {{0, kUsable, "PUBLIC"}}, 0, false, false, 0, 0, nullptr},
      {"CD-ROM, public and secure", kCd, 40000,
       {{kCd, kUsable - kCd - 40000, "PUBLIC"}, {kUsable - 40000, 40000, "SECRET"}},
       (kUsable - kCd - 40000) | 0x80000000u, true, true, 0, 1, nullptr},
      {"CD-ROM and public", kCd, 0, {{kCd, kUsable - kCd, "PUBLIC"}}, 0, false, true, 0, 0, nullptr},
  };
  // 3000 bytes do not end on a sector: five sectors are full and the sixth has 440 bytes. The six
  // sectors read back below must therefore end in 72 zeros.
  Bytes iso(3000);
  for (size_t i = 0; i < iso.size(); ++i) iso[i] = static_cast<uint8_t>(i * 13 + 1);
  fs::path isoPath = folder_.path() / "disc.iso";
  WriteFile(isoPath, std::string_view(reinterpret_cast<const char*>(iso.data()), iso.size()));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // A new disk for each layout, so that no sector or record of the row before can satisfy a
    // check.
    auto drive = Plug(0x91);
    ASSERT_TRUE(drive);
    // totalSectors is the whole disk with its reserve; the builder takes reservedSectors off
    // itself, which is why the areas end at kUsable.
    PartitionRequest rq{.totalSectors = kDiskSectors, .cdromSectors = c.cdrom, .password = "secret1",
                        .secureSectors = c.secure, .reservedSectors = kReserved};
    if (c.cdrom) rq.cdromImage = isoPath.string();
    ASSERT_EQ(CreatePartition(*drive, rq, Labels()), 1) << log;
    EXPECT_EQ(drive->partitionResult, 0);
    for (const auto& a : c.areas) ExpectArea(a.start, a.sectors, a.label);
    if (c.cdrom) {
      Bytes lead = Lun(0, 6);
      Bytes expected = iso;
      expected.resize(lead.size(), 0);
      EXPECT_EQ(lead, expected);
    }
    // After the build the disk must report its full capacity, reserve included, and LUN mode 0.
    EXPECT_EQ(disk().State().totalSectors, kDiskSectors);
    EXPECT_EQ(disk().State().lunMode, 0u);

    Bytes cis = Cis();
    EXPECT_EQ(std::string(cis.begin(), cis.begin() + 4), "USBC");
    // An absent mark is four zero bytes. The expected string is made with its length, because one
    // built from a plain literal would end at the first zero.
    EXPECT_EQ(std::string(cis.begin() + 300, cis.begin() + 304), c.secureMark ? "USBC" : std::string(4, '\0'));
    EXPECT_EQ(GetLe32(&cis[304]), c.cisPublic);
    // The second mark goes with the CD-ROM and not with the secure area: "CD-ROM and public" has
    // it while the mark at byte 300 stays zero.
    EXPECT_EQ(std::string(cis.begin() + 318, cis.begin() + 322), c.twoLuns ? "USBC" : std::string(4, '\0'));
    EXPECT_EQ(GetLe32(&cis[322]), c.twoLuns ? c.cdrom : 0u);
    EXPECT_EQ(cis[327], 1);
    EXPECT_EQ(cis[336], 0x55);
    // The record carries the size without the reserve, 139872, unlike the two-disk layout, which
    // writes the full 140000.
    EXPECT_EQ(GetLe32(&cis[355]), kUsable);
    EXPECT_EQ(cis[408], c.cdrom ? 200 : 0);
    EXPECT_EQ(cis[516], c.cdrom ? 5 : 0);
    EXPECT_EQ(cis[517], 0x80);
    EXPECT_EQ(std::string(cis.begin() + 1024, cis.begin() + 1028), "USBC");
    EXPECT_EQ(cis[1028], c.mode1028);
    EXPECT_EQ(cis[1029], c.mode1029);
    // chip codes 0x90-0x9F keep the password in their password block, not in the record
    EXPECT_EQ(Bytes(cis.begin() + 1044, cis.begin() + 1064), Bytes(20, 0xFF));

    const Bytes& block = disk().State().passwordBlock;
    ASSERT_EQ(block.size(), 512u);
    // The password block follows the mode bytes of the record except with a CD-ROM: for "CD-ROM,
    // public and secure" the record has 0 at byte 1028 and the block has 2 here.
    EXPECT_EQ(block[4], c.cdrom ? 2 : c.mode1028);
    EXPECT_EQ(block[5], c.mode1029);
    EXPECT_EQ(GetLe32(&block[6]), c.cisPublic);
    EXPECT_EQ(log.find("Adjust") != std::string::npos, c.adjustLine != nullptr) << log;
    if (c.adjustLine) {
      EXPECT_NE(log.find(c.adjustLine), std::string::npos) << log;
    }
  }
}

TEST_F(PartitionTest, SortingToolsBuilderWritesOnlyTheImagesOnItsController) {
  struct Case {
    const char* name;
    uint8_t chip;
    bool imagesOnly;
  } cases[] = {
      {"sorting controller", 0xB1, true},
      {"another controller: the whole layout, in the tool's log style", 0x91, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // The sorting controller gets no card information, so its build has to succeed without the
    // record whose absence is failure 30 for 0x91 with the usual settings.
    auto drive = Plug(c.chip, !c.imagesOnly);
    ASSERT_TRUE(drive);
    // For 0x91 Plug() has just written a record. Clearing the trace leaves the builder's own
    // commands to be counted.
    station->ClearTrace();
    PartitionSettings settings = SortingToolPartitionSettings();
    settings.publicLabel = "PUBLIC";
    settings.secureLabel = "SECRET";
    PartitionRequest rq{.totalSectors = kDiskSectors, .password = "secret1", .secureSectors = 40000,
                        .reservedSectors = kReserved};
    ASSERT_EQ(CreatePartition(*drive, rq, settings), 1) << log;
    ExpectArea(0, kUsable - 40000, "PUBLIC");
    ExpectArea(kUsable - 40000, 40000, "SECRET");
    // The number of times each of these commands must appear: none when only the images are
    // written, exactly once in the full layout.
    const size_t skipped = c.imagesOnly ? 0 : 1;
    EXPECT_EQ(Sent({0xFF, 0x0C}), skipped);
    EXPECT_EQ(Sent({0xFF, 0x0E}), skipped);
    EXPECT_EQ(Sent({0xFF, 0x1B}), skipped);
    EXPECT_EQ(Sent({0xFF, 0x1C}), skipped);
    EXPECT_EQ(Sent({0xFF, 0x01, 0x01}), skipped) << "the option byte";
    EXPECT_EQ(disk().State().passwordBlock.empty(), c.imagesOnly);
    // Whole megabytes, rounded down: 99872 / 2048 gives 48 and 40000 / 2048 gives 19.
    EXPECT_NE(log.find(FormatText("   Create Partition(CDROM=0,Public=%d MB,Secure=%d MB)\r\n",
                                  {(kUsable - 40000) / 2048, 40000 / 2048})),
              std::string::npos)
        << log;
    // The usual settings start log lines with a tab, as the adjustment line in the layout test
    // shows; with this tool's settings no tab may appear anywhere.
    EXPECT_EQ(log.find('\t'), std::string::npos) << log;
  }
}

TEST_F(PartitionTest, CopyFoldersAreOnTheirAreas) {
  fs::path pub = folder_.path() / "pub";
  fs::path sec = folder_.path() / "sec";
  fs::create_directories(pub / "docs");
  fs::create_directories(sec);
  WriteFile(pub / "docs" / "readme.txt", "public words");
  WriteFile(sec / "vault.bin", std::string(70000, 'v'));
  auto drive = Plug(0x91);
  ASSERT_TRUE(drive);
  PartitionRequest rq{.totalSectors = kDiskSectors, .secureSectors = 40000, .reservedSectors = kReserved,
                      .publicFolder = pub.string(), .secureFolder = sec.string()};
  ASSERT_EQ(CreatePartition(*drive, rq, Labels()), 1) << log;
  // The file data sit somewhere in each area: look for them in the image file.
  Bytes publicArea = Lun(0, kUsable - 40000);
  // Both areas are searched as raw bytes, with no FAT reader. The 70000-byte run is found only if
  // the file's clusters follow one another on the volume. The last check looks for a short run, so
  // even a small piece of the secure file in the public area would fail it.
  Bytes secureArea = Lun(kUsable - 40000, 40000);
  std::string pubText(publicArea.begin(), publicArea.end());
  std::string secText(secureArea.begin(), secureArea.end());
  EXPECT_NE(pubText.find("public words"), std::string::npos);
  EXPECT_NE(secText.find(std::string(70000, 'v')), std::string::npos);
  EXPECT_EQ(pubText.find("vvvvvvvvvvvvvvvv"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------

struct FailureCase {
  // A code of 0 with a failed build is a valid expectation: the two rows that refuse the record or
  // the password block report the failure through the return value alone.
  const char* name;
  uint8_t chip;
  bool withCis;
  PartitionRequest request;
  const char* failCommand;  // hex prefix the disk refuses
  int code;
  bool nothingWritten;  // neither the option byte nor the LBA space was touched
};

TEST_F(PartitionTest, EveryFailureEndsTheBuildWithItsCode) {
  fs::path big = folder_.path() / "big";
  fs::create_directories(big);
  // 3 MB are 6144 sectors, more than the 4032 of the secure area in the row that uses this folder.
  WriteFile(big / "huge.bin", std::string(3 * 1024 * 1024, 'h'));
  fs::path iso = folder_.path() / "disc.iso";
  // 5000 bytes against a CD-ROM LUN of 8 sectors, which is 4096 bytes.
  WriteFile(iso, std::string(5000, 'c'));
  const std::string missing = (folder_.path() / "absent").string();

  // In the row where neither area can give, the LUN has 3000 sectors and the public area gets
  // 2000, short of one cylinder of 2016, while the secure area's 1000 sectors do not hold a
  // cylinder to hand over. The last row must stay last, because the log check after the loop reads
  // its text.
  const FailureCase cases[] = {
      {"controller too old", 0x60, true, {.totalSectors = kDiskSectors, .reservedSectors = kReserved}, "", 31, true},
      {"no card information", 0x91, false, {.totalSectors = kDiskSectors, .reservedSectors = kReserved}, "", 30, false},
      {"CD-ROM image missing", 0x91, true,
       {.totalSectors = kDiskSectors, .cdromSectors = 2048, .reservedSectors = kReserved, .cdromImage = missing}, "",
       32, true},
      {"CD-ROM size without an image", 0x91, true,
       {.totalSectors = kDiskSectors, .cdromSectors = 2048, .reservedSectors = kReserved}, "", 32, true},
      {"CD-ROM image larger than its LUN", 0x91, true,
       {.totalSectors = kDiskSectors, .cdromSectors = 8, .reservedSectors = kReserved, .cdromImage = iso.string()},
       "", 33, true},
      {"reserve larger than the disk", 0x91, true, {.totalSectors = 100, .reservedSectors = kReserved}, "", 33, true},
      {"secure area larger than its LUN", 0x91, true,
       {.totalSectors = kDiskSectors, .secureSectors = kUsable + 1, .reservedSectors = kReserved}, "", 33, true},
      {"public too small and secure too small to give", 0x91, true,
       {.totalSectors = 3000 + kReserved, .secureSectors = 1000, .reservedSectors = kReserved}, "", 33, true},
      {"public copy folder missing", 0x91, true,
       {.totalSectors = kDiskSectors, .reservedSectors = kReserved, .publicFolder = missing}, "", 35, false},
      {"file larger than the secure area", 0x91, true,
       {.totalSectors = kDiskSectors, .secureSectors = 4032, .reservedSectors = kReserved, .secureFolder = big.string()},
       "", 36, false},
      {"INQUIRY refused", 0x91, true, {.totalSectors = kDiskSectors, .reservedSectors = kReserved}, "12", 39, false},
      {"read-back refused", 0x91, true, {.totalSectors = kDiskSectors, .reservedSectors = kReserved}, "28", 40, false},
      {"write refused", 0x91, true, {.totalSectors = kDiskSectors, .reservedSectors = kReserved}, "2A", 41, false},
      {"CIS write refused keeps the code", 0x91, true, {.totalSectors = kDiskSectors, .reservedSectors = kReserved},
       "FF 1C", 0, false},
      {"password block refused keeps the code", 0x91, true,
       {.totalSectors = kDiskSectors, .reservedSectors = kReserved}, "FF 31", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto drive = Plug(c.chip, c.withCis);
    ASSERT_TRUE(drive);
    std::vector<uint8_t> prefix;
    // strtoul skips the blank before each number and moves end past it, so "FF 1C" gives the bytes
    // FF and 1C. An entry has to be hex numbers with nothing after the last one: where no digit is
    // found, end stays at p and the loop would not finish. An empty text gives an empty prefix.
    for (const char* p = c.failCommand; *p;) {
      char* end = nullptr;
      prefix.push_back(static_cast<uint8_t>(std::strtoul(p, &end, 16)));
      p = end;
    }
    // Set after Plug(), so that the drive object and its card information are in place before
    // anything is refused.
    station->SetFailCommand(0, prefix);
    // The count is taken before the build and compared afterwards, so writes made while plugging
    // in do not matter.
    size_t writesBefore = Sent({0x2A}) + Sent({0xFF, 0x04});
    EXPECT_EQ(CreatePartition(*drive, c.request, Labels()), 0);
    EXPECT_EQ(drive->partitionResult, c.code);
    if (c.nothingWritten) {
      EXPECT_EQ(Sent({0x2A}) + Sent({0xFF, 0x04}), writesBefore);
      EXPECT_EQ(Sent({0xFF, 0x0C}), 0u);
    }
  }
  // The log was emptied at the start of each case, so this is the text of the last one, the
  // refused password block.
  EXPECT_NE(log.find("### Error: Password block update failed.\r\n"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------------------------

TEST_F(PartitionTest, EncryptionFlagsGoOnlyToTheControllersThatTakeThem) {
  // Both areas ask for encryption in all three cases, and only the chip code decides what is
  // switched on: both areas for 0x90, none for 0x91, the secure area alone for 0x92.
  struct Case {
    uint8_t chip;
    bool publicOn, secureOn;
  } cases[] = {{0x90, true, true}, {0x91, false, false}, {0x92, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.chip));
    log.clear();
    auto drive = Plug(c.chip);
    ASSERT_TRUE(drive);
    PartitionSettings s = Labels();
    s.publicAes = s.secureAes = true;
    // Two different key lengths, so that mixed-up areas would show: 256 bits become size code 2
    // and 192 bits code 1.
    s.publicAesKeyBits = 256;
    s.secureAesKeyBits = 192;
    PartitionRequest rq{.totalSectors = kDiskSectors, .password = "pw", .secureSectors = 40000,
                        .reservedSectors = kReserved};
    ASSERT_EQ(CreatePartition(*drive, rq, s), 1) << log;
    auto lun = disk().State().lunEncryption;
    EXPECT_EQ(lun[0].flag, c.publicOn ? 1 : 0);
    EXPECT_EQ(lun[1].flag, c.secureOn ? 1 : 0);
    if (c.publicOn) {
      EXPECT_EQ(lun[0].keySizeCode, 2);
    }
    // Checked even for 0x91, where the flag stays 0: the size code is handed over whether or not
    // encryption is on. The password block keeps both codes in the same way, at bytes 11 and 14.
    EXPECT_EQ(lun[1].keySizeCode, 1);
    EXPECT_EQ(log.find("\t### Public Area AES enable ###\r\n") != std::string::npos, c.publicOn);
    EXPECT_EQ(log.find("\t### Secure Area AES enable ###\r\n") != std::string::npos, c.secureOn);
    const Bytes& block = disk().State().passwordBlock;
    ASSERT_EQ(block.size(), 512u);
    EXPECT_EQ(block[10], c.publicOn ? 0x50 : 0);
    EXPECT_EQ(block[11], 2);
    EXPECT_EQ(block[13], c.secureOn ? 0x50 : 0);
    EXPECT_EQ(block[14], 1);
  }
}

// Slots of the disk password and users 1 and 3; slot 3 stays random; the switches in the header.
TEST_F(PartitionTest, PasswordBlockCarriesTheSetPasswordsScrambled) {
  // Block of the first seed, kept so that the second pass can tell fixed bytes from random ones.
  Bytes firstRun;
  for (uint32_t seed : {21u, 22u}) {
    platform::SetRandom(std::make_shared<platform::SeededRandom>(seed));
    log.clear();
    auto drive = Plug(0x91);
    ASSERT_TRUE(drive);
    PartitionSettings s = Labels();
    // User 2 has no password. The slots are 32 bytes apart from byte 16 on, so the disk password
    // is at 16 and the users at 48, 80 and 112, and it is the slot at 80 that stays without one.
    s.userPassword = {"alice", "", "carol"};
    s.publicWriteProtect = true;
    PartitionRequest rq{.totalSectors = kDiskSectors, .password = "disk-pw", .secureSectors = 40000,
                        .reservedSectors = kReserved};
    ASSERT_EQ(CreatePartition(*drive, rq, s), 1) << log;
    EXPECT_EQ(disk().State().passwordValue, 0);
    Bytes block = disk().State().passwordBlock;
    ASSERT_EQ(block.size(), 512u);
    // Bytes 6 to 9 are the public size, low byte first: 20 86 01 00 is 0x18620, or 99872, the
    // usable 139872 less the 40000 of the secure area.
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 16),
              (Bytes{'U', 'S', 'B', 'C', 1, 0, 0x20, 0x86, 0x01, 0x00, 0, 0, 0x50, 0, 0, 0}));
    struct Slot {
      size_t at;
      const char* password;
    } slots[] = {{16, "disk-pw"}, {48, "alice"}, {112, "carol"}};
    for (const auto& slot : slots) {
      // The expected bytes come from ScramblePassword() itself, so this proves place, padding with
      // zeros and chip code. The arithmetic of the scramble is checked by ScrambleTest.
      std::array<uint8_t, 20> expected{};
      std::memcpy(expected.data(), slot.password, std::strlen(slot.password));
      ScramblePassword(expected, 0x91);
      EXPECT_EQ(block[slot.at], 'P') << slot.at;
      EXPECT_EQ(Bytes(block.begin() + slot.at + 1, block.begin() + slot.at + 21), Bytes(expected.begin(), expected.end()));
    }
    // The log numbers the slots and not the users: the disk password is 1 and user 3 is 4, so the
    // missing Password-3 belongs to user 2.
    for (const char* line : {"\tPassword-1 installed\r\n", "\tPassword-2 installed\r\n", "\tPassword-4 installed\r\n"})
      EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("Password-3"), std::string::npos);
    if (firstRun.empty()) {
      firstRun = block;
    } else {
      // the slot of user 2 and the bytes after the slots come out new on every run
      EXPECT_NE(Bytes(firstRun.begin() + 80, firstRun.begin() + 101), Bytes(block.begin() + 80, block.begin() + 101));
      EXPECT_NE(Bytes(firstRun.begin() + 140, firstRun.end()), Bytes(block.begin() + 140, block.end()));
    }
  }
}

TEST_F(PartitionTest, KeyedControllerGetsHashesAndTheWrappedKey) {
  auto drive = Plug(0x92);
  ASSERT_TRUE(drive);
  PartitionSettings s = Labels();
  s.secureAes = true;
  s.userPassword = {"user-one", "", ""};
  s.user1Hint = "first user";
  PartitionRequest rq{.totalSectors = kDiskSectors, .password = "disk-pw", .hint = "the hint",
                      .secureSectors = 40000, .reservedSectors = kReserved};
  ASSERT_EQ(CreatePartition(*drive, rq, s), 1) << log;
  const auto state = disk().State();
  const Bytes& key = state.lunEncryption.at(1).key;
  // ASSERT, because the loop below indexes all 32 key bytes.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_NE(key, Bytes(32, 0));
  EXPECT_EQ(state.passwordValue, kSecondSystemBlock);
  const Bytes& block = state.passwordBlock;
  ASSERT_EQ(block.size(), 512u);
  EXPECT_EQ(block[30], 0);
  EXPECT_EQ(block[31], '3');
  // Each password has two places: a hash to check it by, and 32 bytes further on the disk key
  // wrapped with it.
  struct User {
    const char* password;
    size_t hashAt, keyAt;
  } users[] = {{"disk-pw", 48, 80}, {"user-one", 112, 144}};
  for (const auto& u : users) {
    SCOPED_TRACE(u.password);
    // Both scrambles change their argument in place, so the second one needs its own copy of the
    // plain password.
    std::array<uint8_t, 20> first{}, second{};
    std::memcpy(first.data(), u.password, std::strlen(u.password));
    second = first;
    ScramblePassword(first, 0x92);
    ScramblePassword2(second);
    platform::Sha1Digest hash = platform::Sha1(first);
    EXPECT_EQ(Bytes(block.begin() + u.hashAt, block.begin() + u.hashAt + 20), Bytes(hash.begin(), hash.end()));
    platform::Sha1Digest wrap = platform::Sha1(second);
    // XOR with the wrap bytes gives the key back. The digest has 20 bytes and the key 32, so it
    // starts over: key byte 20 uses wrap byte 0 again. Both users must arrive at the same key, the
    // one the disk holds for the secure area.
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(block[u.keyAt + i] ^ wrap[i % 20], key[i]) << i;
  }
  // The hints are read up to their first zero byte, so this also shows that they are terminated
  // inside the block.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&block[256])), "the hint");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&block[384])), "first user");
  EXPECT_EQ(log.find("installed"), std::string::npos);
}

TEST_F(PartitionTest, SerialLineControllerGetsTimerKeyAndPassword) {
  // The accepted rates run from 1827 to 936864 with both ends included; the rows on either side of
  // each end pin the limits down.
  struct Case {
    uint32_t baud;
    bool accepted;
  } cases[] = {{0, false}, {1826, false}, {1827, true}, {9600, true}, {936864, true}, {936865, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    log.clear();
    auto drive = Plug(0x93);
    ASSERT_TRUE(drive);
    PartitionSettings s = Labels();
    s.uartBaudRate = c.baud;
    s.secureAes = true;
    PartitionRequest rq{.totalSectors = kDiskSectors, .password = "disk-pw", .secureSectors = 40000,
                        .reservedSectors = kReserved};
    EXPECT_EQ(CreatePartition(*drive, rq, s), c.accepted ? 1 : 0) << log;
    if (!c.accepted) {
      EXPECT_NE(log.find("Uart_BaudRate"), std::string::npos) << log;
      // A refused rate must be noticed before anything goes out: no timer, no key or password, and
      // no sector written.
      EXPECT_EQ(Sent({0xFF, 0xAF}) + Sent({0xFF, 0xA0}) + Sent({0x2A}), 0u);
      continue;
    }
    const auto state = disk().State();
    EXPECT_EQ(state.uartTimer, UartTimerValue(c.baud));
    // The order of the two matters here: the disk's securePacket is compared below with the
    // password packet, which is the later one.
    EXPECT_EQ(Sent({0xFF, 0xA0}), 2u);  // the key, then the password
    std::array<uint8_t, 20> pw{};
    std::memcpy(pw.data(), "disk-pw", 7);
    ScramblePassword(pw, 0x93);
    // The password packet: a five-byte head with the length 20 in byte 4, the scrambled password
    // in bytes 5 to 24, then a check byte that is the XOR of the 25 bytes before it. The rest of
    // the 512 bytes stays zero.
    Bytes expected(512, 0);
    expected[0] = 'S';
    expected[1] = 'C';
    expected[2] = 0xA0;
    expected[3] = 5;
    expected[4] = 20;
    std::copy(pw.begin(), pw.end(), expected.begin() + 5);
    uint8_t x = 0;
    for (size_t i = 0; i < 25; ++i) x ^= expected[i];
    expected[25] = x;
    EXPECT_EQ(state.securePacket, expected);
    EXPECT_EQ(state.lunEncryption.at(1).key.size(), 32u);
    // As with 0x92, the value is the second system block from the card information, so a record
    // without it would change what the disk receives.
    EXPECT_EQ(state.passwordValue, kSecondSystemBlock);
    // header only: no slots
    EXPECT_NE(state.passwordBlock[16], 'P');
  }
}

// Controllers outside 0x90-0x9F keep the scrambled password and the hint in the record itself.
TEST_F(PartitionTest, OlderControllerKeepsPasswordAndHintInTheCis) {
  // Same place in the record that a 0x91 disk leaves at 0xFF: here bytes 1044 to 1063 must hold
  // the password. In return neither FF 31, the password block command, nor FF 33 may be sent.
  auto drive = Plug(0x81);
  ASSERT_TRUE(drive);
  PartitionRequest rq{.totalSectors = kDiskSectors, .password = "disk-pw", .hint = "a hint",
                      .secureSectors = 40000, .reservedSectors = kReserved};
  ASSERT_EQ(CreatePartition(*drive, rq, Labels()), 1) << log;
  Bytes cis = Cis();
  std::array<uint8_t, 20> pw{};
  std::memcpy(pw.data(), "disk-pw", 7);
  ScramblePassword(pw, 0x81);
  EXPECT_EQ(Bytes(cis.begin() + 1044, cis.begin() + 1064), Bytes(pw.begin(), pw.end()));
  // The fixed-size span takes exactly kCisRecordSize bytes from the vector, so the file must have
  // delivered a full record.
  CisRecord record(std::span<const uint8_t, kCisRecordSize>(cis.data(), kCisRecordSize));
  EXPECT_EQ(record.PasswordHint(), "a hint");
  EXPECT_EQ(Sent({0xFF, 0x31}), 0u);
  EXPECT_EQ(Sent({0xFF, 0x33}), 0u);
}

// ---------------------------------------------------------------------------------------------

TEST_F(PartitionTest, TwoDisks) {
  // No reserve is taken off here, so disk 1 is simply the total less disk 2: 100000 sectors in the
  // first row. In the second row 100 sectors grow to 2116, and disk 2 gives up one cylinder.
  struct Case {
    const char* name;
    uint32_t disk2;
    uint32_t disk1Expected;
    bool ok;
    int code;
  } cases[] = {
      {"two disks", 40000, kDiskSectors - 40000, true, 0},
      {"disk 1 of 100 sectors grows by a cylinder", kDiskSectors - 100, 2116, true, 0},
      {"disk 2 larger than the disk", kDiskSectors + 1, 0, false, 33},
      {"disk 1 too small and disk 2 too small to give", 1000, 0, false, 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto drive = Plug(0x91);
    ASSERT_TRUE(drive);
    // The last row needs a small disk: with 3000 sectors in total disk 1 gets 2000, less than a
    // cylinder, and disk 2 has only 1000. The row is recognised by its code and its disk 2 size.
    TwoDiskRequest rq{.totalSectors = c.code == 33 && c.disk2 == 1000 ? 3000u : kDiskSectors, .disk2Sectors = c.disk2};
    EXPECT_EQ(SecureConfig(*drive, rq, Labels()), c.ok ? 1 : 0) << log;
    EXPECT_EQ(drive->partitionResult, c.code);
    if (!c.ok) {
      // A refused split must leave the disk as it was, with no sector written.
      EXPECT_EQ(Sent({0x2A}), 0u);
      continue;
    }
    ExpectArea(0, c.disk1Expected, "PUBLIC");
    ExpectArea(c.disk1Expected, kDiskSectors - c.disk1Expected, "SECRET");
    Bytes cis = Cis();
    // Byte 336 tells the two layouts apart, 0x99 here against 0x55 after CreatePartition(), and
    // byte 322 holds the size of disk 1 where the other layout puts the CD-ROM's.
    EXPECT_EQ(cis[336], 0x99);
    EXPECT_EQ(GetLe32(&cis[355]), kDiskSectors);
    EXPECT_EQ(std::string(cis.begin() + 318, cis.begin() + 322), "USBC");
    EXPECT_EQ(GetLe32(&cis[322]), c.disk1Expected);
    EXPECT_EQ(cis[1028] | cis[1029], 0);
    EXPECT_NE(log.find("\t### SecureConfig() : Build LUN(1) ...\r\n"), std::string::npos);
    EXPECT_EQ(log.find("Disk Size Adjust(Disk-1=2116") != std::string::npos, c.disk1Expected == 2116) << log;
  }
}

// ---------------------------------------------------------------------------------------------

TEST_F(PartitionTest, PasswordTipBlocks) {
  auto drive = Plug(0x91);
  ASSERT_TRUE(drive);
  ASSERT_EQ(SetPasswordTip(*drive, "remember"), 1);
  // A single tip is a mark in the first four bytes, low byte first, and the text from byte 4 on,
  // with zeros to the end.
  Bytes one(512, 0);
  PutLe32(one.data(), 0x55AA1234);
  std::memcpy(&one[4], "remember", 8);
  EXPECT_EQ(disk().State().passwordTip, one);

  // Four texts share the block in steps of 128 bytes, at 4, 132, 260 and 388. The last place has
  // only the 124 bytes up to the end of the block, so 200 characters are cut to 124 and no zero
  // follows them.
  std::string longest(200, 'z');
  ASSERT_EQ(SetPasswordTip2(*drive, {"disk", "user1", "", longest}), 1);
  Bytes four(512, 0);
  PutLe32(four.data(), 0x55AA1234);
  std::memcpy(&four[4], "disk", 4);
  std::memcpy(&four[132], "user1", 5);
  std::memset(&four[388], 'z', 124);
  EXPECT_EQ(disk().State().passwordTip, four);

  // With no text at all the mark is left out as well, and the whole block is zero.
  ASSERT_EQ(SetPasswordTip2(*drive, {"", "", "", ""}), 1);
  EXPECT_EQ(disk().State().passwordTip, Bytes(512, 0));
}

// ---------------------------------------------------------------------------------------------

class StatusRecorder : public StatusSink {
 public:
  // Keeps the texts in the order they arrive and ignores which control they were meant for.
  void SetText(int, const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

// A LUN that INQUIRY calls a CD-ROM takes 2,048-byte blocks: addresses and counts are a quarter
// of the sectors', and a 1-byte image still fills one block. The emulator has no such LUN, so a
// scripted device answers here, keeping what WRITE(10) sent to give it back on READ(10).
class CdromUnitTest : public testing::DeviceTest {};

TEST_F(CdromUnitTest, CdromLunIsWrittenInBlocksOf2048Bytes) {
  constexpr uint32_t kBlock = 2048;
  std::map<uint32_t, Bytes> blocks;  // by block address
  device.respond = [&](const testing::Sent& s, Bytes& reply) {
    const uint8_t op = s.cdb[0];
    // INQUIRY type 5 is what makes the builder count in large blocks. The other two answers let
    // the build start: a chip code it accepts and a card record with its signature.
    if (op == 0x12) {
      reply[0] = 5;
    } else if (op == 0xFF && s.cdb[1] == 0x02) {
      reply[0] = 0x91;
    } else if (op == 0xFF && s.cdb[1] == 0x1B) {
      std::memcpy(reply.data(), "USBC", 4);
    } else if (op == 0x2A || op == 0x28) {
      // Address and count are big-endian in the command and counted in blocks of 2048 bytes. The
      // limit of 32 blocks holds one transfer to 64 KB. A block written twice keeps its last
      // content, and reading one that was never written leaves the reply as it came in.
      uint32_t lba = GetBe32(&s.cdb[2]);
      uint16_t count = GetBe16(&s.cdb[7]);
      EXPECT_EQ(s.length, uint32_t{count} * kBlock);
      EXPECT_LE(count, 32);
      for (uint32_t i = 0; i < count; ++i) {
        if (op == 0x2A) {
          blocks[lba + i] = Bytes(s.dataOut.begin() + i * kBlock, s.dataOut.begin() + (i + 1) * kBlock);
        } else if (blocks.count(lba + i)) {
          std::copy(blocks[lba + i].begin(), blocks[lba + i].end(), reply.begin() + i * kBlock);
        }
      }
    }
    return true;
  };
  // Declared before the drive, which keeps a pointer to it, so the recorder is still there when
  // the drive is destroyed.
  StatusRecorder status;
  CVKDrive drive(disk, DriveSettings{});
  drive.statusWindow = &status;
  drive.statusControlId = 1001;
  ASSERT_EQ(drive.chipCode, 0x91);

  flashsim::testing::TempFolder folder;
  fs::path iso = folder.path() / "one.iso";
  WriteFile(iso, "Z");
  constexpr uint32_t kCd = 4096;
  PartitionRequest rq{.totalSectors = kDiskSectors, .cdromSectors = kCd, .reservedSectors = kReserved,
                      .cdromImage = iso.string()};
  ASSERT_EQ(CreatePartition(drive, rq, Labels()), 1) << drive.partitionResult;

  Bytes first(kBlock, 0);
  first[0] = 'Z';
  // The key is looked up with count() first, because operator[] on a missing one would insert an
  // empty block. Block 1 must be absent: the builder fills up the last block of the image but not
  // the rest of the CD-ROM's space.
  ASSERT_TRUE(blocks.count(0));
  EXPECT_EQ(blocks[0], first);
  EXPECT_FALSE(blocks.count(1));
  // the public area after the CD-ROM starts at block 4,096 / 4 with its boot record
  ASSERT_TRUE(blocks.count(kCd / 4));
  EXPECT_EQ(blocks[kCd / 4][510], 0x55);
  EXPECT_EQ(blocks[kCd / 4][511], 0xAA);
  // The status text shows block addresses in hex: 4096 sectors are 1024 blocks, which is 400. The
  // public area is reported as CDROM too, because the text follows the kind of LUN and not the
  // kind of area.
  EXPECT_NE(std::find(status.texts.begin(), status.texts.end(), "Build CDROM (00000000)"), status.texts.end());
  EXPECT_NE(std::find(status.texts.begin(), status.texts.end(), "Build CDROM (00000400)"), status.texts.end());
  EXPECT_EQ(std::count_if(status.texts.begin(), status.texts.end(),
                          [](const std::string& t) { return t.starts_with("Build DOS"); }),
            0);
}

// ---------------------------------------------------------------------------------------------

// The scrambles' shape, under small build values whose results are worked out by hand.
class ScrambleTest : public ::testing::Test {
 protected:
  // The build values are process-wide; loading them without a path brings the usual ones back for
  // the tests that follow.
  void TearDown() override { platform::ReloadBuildValues(); }
  void Use(std::string_view values) {
    WriteFile(folder_.path() / "values.ini", values);
    platform::ReloadBuildValues(folder_.path() / "values.ini");
  }
  flashsim::testing::TempFolder folder_;
};

std::array<uint8_t, 20> Field(std::string_view text) {
  // The field is padded with zeros. The text may have at most 20 characters, as the copy does not
  // check the length.
  std::array<uint8_t, 20> out{};
  std::copy(text.begin(), text.end(), out.begin());
  return out;
}

TEST_F(ScrambleTest, WorkBufferSwapsConstantsAndSums) {
  // "A" from chip code 0x90 works on 'A' and 19 blanks: the work bytes add up to 673.
  struct Case {
    // The expected bytes follow one rule: password byte plus the sum of the work bytes less the
    // work byte, modulo 256. The sum 673 is 0x2A1, so byte 1 becomes 0 + 0xA1 - 0x20 = 0x81. With
    // the constant the sum is 0x2A2 and work byte 0 is 0x42, so byte 0 stays at 0xA1. With the
    // swap work byte 0 is a blank and byte 1 is 'A', which gives 0x41 + 0xA1 - 0x20 = 0xC2 and
    // 0xA1 - 0x41 = 0x60.
    const char* name;
    const char* values;
    uint8_t chip;
    uint8_t first, second, rest;  // password bytes 0, 1 and 2-19 afterwards
  } cases[] = {
      {"sums only", "[PasswordScramble]\n", 0x90, 0xA1, 0x81, 0x81},
      {"constant on the first word", "[PasswordScramble]\nConstants=1 0 0 0 0\n", 0x90, 0xA1, 0x82, 0x82},
      {"first two bytes swapped", "[PasswordScramble]\nPairs=00 01\n", 0x90, 0xC2, 0x60, 0x81},
      // below 0x90 the zeros after the text are taken as they are: the work bytes add up to 65
      {"older controller", "[PasswordScramble]\n", 0x80, 0x41, 0x41, 0x41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Use(c.values);
    auto p = Field("A");
    ScramblePassword(p, c.chip);
    EXPECT_EQ(p[0], c.first);
    EXPECT_EQ(p[1], c.second);
    for (size_t i = 2; i < 20; ++i) EXPECT_EQ(p[i], c.rest) << i;
  }
}

TEST_F(ScrambleTest, SecondScrambleStartsFromItsPatternAndSubtracts) {
  // pattern of twenty 1s, "A" over the first: 65 + 19 = 84; the first word less 1 makes 83
  Use("[PasswordScramble]\nPattern2=01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01\n"
      "Constants2=1 0 0 0 0\nSubtract2=01\n");
  auto p = Field("A");
  ScramblePassword2(p);
  // The same rule as in the first scramble: password byte plus sum less work byte. The first work
  // byte went from 65 to 64 by the subtraction, the others are still 1.
  EXPECT_EQ(p[0], static_cast<uint8_t>(0x41 + 83 - 64));
  EXPECT_EQ(p[1], static_cast<uint8_t>(83 - 1));
}

// With the values of the source tree: only the text counts from chip code 0x90 on.
TEST_F(ScrambleTest, BytesAfterTheTextCountOnlyOnOlderControllers) {
  auto clean = Field("abc");
  auto dirty = clean;
  dirty[10] = 0;  // still zero-terminated at 3, but garbage beyond the terminator:
  // An extra character after the terminator at byte 3. It changes the sum of the work bytes only
  // if the scramble looks past the text, and the sum reaches the first three bytes of the result.
  dirty[5] = 'x';
  auto a = clean, b = dirty;
  ScramblePassword(a, 0x91);
  ScramblePassword(b, 0x91);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(a[i], b[i]);
  EXPECT_NE(a, clean);
  auto c = clean, d = dirty;
  ScramblePassword(c, 0x80);
  ScramblePassword(d, 0x80);
  EXPECT_NE(Bytes(c.begin(), c.begin() + 3), Bytes(d.begin(), d.begin() + 3));
  auto second = clean;
  ScramblePassword2(second);
  // The same text must come out differently from the two scrambles, since the keyed controller
  // stores a hash made from one and wraps its key with the other.
  EXPECT_NE(second, a);
}


using testfiles::FindTool;
using testfiles::RunTool;
using testfiles::ToolRun;

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  // The view is given its length, so zero bytes inside the data do not end it.
  WriteFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The public and secure areas read back from the emulated disk are whole disks to sfdisk and
// clean volumes to fsck.fat, and the copied file is listed by mtools.
TEST_F(PartitionTest, AreasPassOutsideTools) {
  // Looked up before any disk is made; where one of them is missing the test is skipped rather
  // than failed.
  std::string sfdisk = FindTool("sfdisk"), fsck = FindTool("fsck.fat"), mdir = FindTool("mdir");
  if (sfdisk.empty() || fsck.empty() || mdir.empty())
    GTEST_SKIP() << "sfdisk, fsck.fat and mtools are needed (scripts/setup installs them)";
  fs::path pub = folder_.path() / "pub";
  fs::create_directories(pub);
  WriteFile(pub / "notes.txt", std::string(5000, 'n'));
  auto drive = Plug(0x91);
  ASSERT_TRUE(drive);
  PartitionRequest rq{.totalSectors = kDiskSectors, .secureSectors = 40000, .reservedSectors = kReserved,
                      .publicFolder = pub.string()};
  ASSERT_EQ(CreatePartition(*drive, rq, Labels()), 1) << log;

  struct Area {
    uint32_t start, sectors;
  } areas[] = {{0, kUsable - 40000}, {kUsable - 40000, 40000}};
  for (const auto& a : areas) {
    SCOPED_TRACE(a.start);
    fs::path whole = folder_.path() / "area.img";
    // The image starts at the area's own boot record, so sfdisk sees a complete disk and reports
    // the partition at 63 for both areas.
    WriteBytes(whole, Lun(a.start, a.sectors));
    ToolRun dump = RunTool(sfdisk + " --dump '" + whole.string() + "'");
    EXPECT_EQ(dump.status, 0) << dump.output;
    char line[64];
    // The text copies sfdisk's dump format, with both numbers right-aligned in 12 places.
    std::snprintf(line, sizeof line, "start=          63, size=%12u", PartitionSectors(a.sectors));
    EXPECT_NE(dump.output.find(line), std::string::npos) << dump.output;
    fs::path volume = folder_.path() / "volume.img";
    // fsck.fat expects the volume at the start of the file, so the track with the partition table
    // is cut off. With -n it only checks and does not write to the image.
    WriteBytes(volume, Lun(a.start + kMbrVolumeStart, PartitionSectors(a.sectors)));
    ToolRun check = RunTool(fsck + " -n -v '" + volume.string() + "'");
    EXPECT_EQ(check.status, 0) << check.output;
    // Only the public area was given a folder to copy, so only its volume has a file to list.
    if (a.start == 0) {
      ToolRun listing = RunTool("MTOOLS_SKIP_CHECK=1 " + mdir + " -i '" + volume.string() + "' -b ::/");
      EXPECT_EQ(listing.status, 0) << listing.output;
      EXPECT_NE(listing.output.find("notes.txt"), std::string::npos) << listing.output;
    }
  }
}


}  // namespace
}  // namespace zql::drive
