// The flash identification on emulated 0xB1 disks against flash lists made for each case, and the
// forced flash-list line.
#include "sorter/flash_identify.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drive/scsi_sender.h"
#include "flashsim/stand_in_code.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/clock.h"
#include "platform/storage.h"
#include "sorter/language.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {
namespace {

// Keeps the last flash text, picture, progress and status of the row. The status text is shared by
// three setters, so it holds the most recent one.
class RowRecorder : public SortingPortRows {
 public:
  void SetFlashText(int, const std::string& text) override { flashText = text; }
  void SetImage(int, int i) override { image = i; }
  void SetStatus(int, const StatusRowLook& l, const std::string& text) override {
    look = l;
    status = text;
  }
  void SetStatusText(int, const std::string& text) override { status = text; }
  void SetProgress(int, int p, const std::string& text) override {
    percent = p;
    status = text;
  }
  std::string flashText, status;
  // A passing case expects kImageNone, which is also the value when no picture was set at all.
  int image = kImageNone;
  int percent = 0;
  StatusRowLook look;
};

// Two CEs of a Toshiba 32 Gb part: 4 KB pages, 512 KB blocks.
constexpr char kTwoToshibaCes[] = "98 D7 94 32 76 56 00 / 98 D7 94 32 76 56 00";
// The seven ID bytes of one CE without blanks, as the status text prints them.
constexpr char kToshibaIdText[] = "98D79432765600";

class Identify : public flashsim::testing::StationTest {
 protected:
  // Storage and clock are global, so both are taken out to keep this test's objects from being
  // used by a later one.
  void TearDown() override {
    platform::SetStorage(nullptr);
    platform::SetClock(nullptr);
  }
  // Plugs a new disk with the given ID bytes for each CE, the CEs parted by a slash. The old
  // storage and station are let go and the sender's stored answers forgotten first, so nothing of
  // an earlier disk is reused. The geometry matches the Toshiba ID: 128 pages of 4096 bytes make a
  // 512 KB block.
  drive::DiskLink Plug(const std::string& ids, int ces) {
    platform::SetStorage(nullptr);
    station.reset();
    sender.ForgetAllDiskAnswers();
    station = Make("[station]\nseed = 7\n\n[disk1]\nchip = 0xB1\nflash_id = " + ids + "\nces = " +
                   std::to_string(ces) + "\nblocks = 1024\npages = 128\npage_size = 4096\n");
    // Returns a link with handle 0 when the station could not be made.
    if (!station) return {sender, 0};
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    return {sender, platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)))};
  }
  std::filesystem::path ToolFolder() {
    std::filesystem::create_directories(folder_.path() / "tool");
    return folder_.path() / "tool";
  }
  // Writes the flash list and, unless told otherwise, a sorting program of full size, and returns
  // settings that point at both.
  IdentifySettings Files(const std::string& list, bool sortingCode = true) {
    IdentifySettings s;
    s.flashList = ToolFolder() / "FlashList9930.INI";
    s.sortingCode = ToolFolder() / "SORTINGISP.BIN";
    flashsim::testing::WriteFile(s.flashList, list);
    // The tool folder is shared by the cases of a test, so a program left by the previous case
    // must go before the case without one can mean anything.
    std::filesystem::remove(s.sortingCode);
    if (sortingCode) {
      const auto code = flashsim::MakeStandInImage({flashsim::StandInProgram::Sorting, ""}, kRamCodeBytes);
      // Built from iterators so that zero bytes in the program do not end the string early.
      flashsim::testing::WriteFile(s.sortingCode, std::string(code.begin(), code.end()));
    }
    return s;
  }

  drive::ScsiSender sender;
  std::shared_ptr<flashsim::Station> station;
  LanguageTexts language;
};

TEST_F(Identify, FlashAgainstTheList) {
  const std::string err1 = language.Get("ErrorCode", "Err1");
  const std::string err9 = language.Get("ErrorCode", "Err9");
  // The status shows the ID and, in brackets, the CE count and a second number that is 0 when no
  // list line matched.
  const std::string matched = std::string(" Flash ID: ") + kToshibaIdText + "(2x4091)";
  const std::string unmatched = std::string(" Flash ID: ") + kToshibaIdText + "(2x0)";
  // The line gives six of the disk's seven ID bytes; the seventh is not compared.
  const std::string line = "TC58 32G,2,6,98D794327656,D3,MP123,1,10,3,2,4100\r\n";
  struct Case {
    const char* what;
    std::string ids;
    int ces;
    std::string list;
    // 0 lets the list decide. Another number demands that selectable line, and lines without a
    // comma are not counted: with "no comma" in between, the Toshiba line is still number 2.
    int flashIndex;
    // Forcing accepts a flash the list does not hold, and even an unknown device code, which then
    // gets the name VK9930 and the Err9 text.
    bool forced;
    bool sortingCode;
    // 0 when the flash is taken, 3 when it is refused.
    uint8_t result;
    // The name of the list line if one matches, even when the disk is then refused for its CE
    // count of 0 or for the wrong index. Otherwise the text is made from the ID, and "( No FLASH
    // )" is shown when that fails too.
    std::string flashText;
    std::string status;
    int image;
  } cases[] = {
      {"six bytes of the line match two CEs", kTwoToshibaCes, 2, "other,2,2,ECD3\r\n" + line, 0, false, true, 0,
       "TC58 32G", matched, kImageNone},
      {"blanks after the commas", kTwoToshibaCes, 2, "TC58 32G, 2, 6, 98D794327656,D3,MP123,1,10,3,2,4100\n", 0,
       false, true, 0, "TC58 32G", matched, kImageNone},
      {"a line for one CE does not take two", kTwoToshibaCes, 2, "TC58 32G,1,6,98D794327656,D3\r\n", 0, false, true,
       3, "Toshiba 32Gb 4K-MLC", err1, kImageError},
      {"a line of CE field 0 identifies but is not taken", kTwoToshibaCes, 2, "any,0,6,98D794327656,D3,MP1,0,0,0,0,9\n",
       0, false, true, 3, "any", err1, kImageError},
      {"the list's first selectable line is not the chosen second", kTwoToshibaCes, 2, line + "other,2,2,ECD3\r\n", 2,
       false, true, 3, "TC58 32G", err1, kImageError},
      {"the chosen line", kTwoToshibaCes, 2, "other,2,2,ECD3\r\nno comma\r\n" + line, 2, false, true, 0, "TC58 32G",
       matched, kImageNone},
      {"a line of no ID bytes never matches", kTwoToshibaCes, 2, "empty,2,0,\r\n", 0, false, true, 3,
       "Toshiba 32Gb 4K-MLC", err1, kImageError},
      {"not in the list, forced", kTwoToshibaCes, 2, "", 0, true, true, 0, "Toshiba 32Gb 4K-MLC", unmatched,
       kImageNone},
      {"an unknown device code", "98 E3 94 32 76 56 00", 1, "", 0, false, true, 3, "( No FLASH )", err1,
       kImageError},
      {"an unknown device code, forced", "98 E3 94 32 76 56 00", 1, "", 0, true, true, 0, "VK9930", err9,
       kImageNone},
      {"no sorting program: no CE answers", kTwoToshibaCes, 2, line, 0, false, false, 3, "( No FLASH )", err1,
       kImageError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    drive::DiskLink disk = Plug(c.ids, c.ces);
    IdentifySettings settings = Files(c.list, c.sortingCode);
    settings.flashIndex = c.flashIndex;
    settings.forceFlashId = c.forced;
    SortingPortRecord rec;
    RowRecorder rows;
    // The return value is 1 for refused flashes as well, so the verdict has to be read from
    // rec.result.
    EXPECT_EQ(IdentifyFlash(disk, rec, settings, language, rows), 1);
    EXPECT_EQ(rec.result, c.result);
    EXPECT_EQ(rows.flashText, c.flashText);
    EXPECT_EQ(rows.status, c.status);
    EXPECT_EQ(rows.image, c.image);
    if (c.result != 0) {
      EXPECT_EQ(rows.look.background, kErrorBackground);
    } else if (c.forced) {
      // A forced pass has its own background, which sets it apart from a flash found in the list.
      EXPECT_EQ(rows.look.background, kForcedBackground);
    }
  }
}

TEST_F(Identify, RecordTakesTheMatchedLinesFields) {
  drive::DiskLink disk = Plug(kTwoToshibaCes, 2);
  SortingPortRecord rec;
  RowRecorder rows;
  IdentifyFlash(disk, rec, Files("TC58 32G,2,6,98D794327656,D3,MP123,1,10,3,2,4100\n"), language, rows);
  ASSERT_EQ(rec.result, 0);
  // The type is the digit after the D in "D3".
  EXPECT_EQ(rec.flash.type, 3);
  EXPECT_EQ(rec.flash.ceCount, 2);
  // Page and block size are not in the list line. They agree with what the ID bytes describe, 4 KB
  // and 512 KB.
  EXPECT_EQ(rec.flash.pageKb, 4);
  EXPECT_EQ(rec.flash.blockKb, 512);
  // The five numbers after the MP part, 1,10,3,2,4100, land in a to e in the order of the line.
  EXPECT_EQ(rec.flash.a, 1);
  EXPECT_EQ(rec.flash.b, 10);
  EXPECT_EQ(rec.flash.c, 3);
  EXPECT_EQ(rec.flash.d, 2);
  EXPECT_EQ(rec.flash.e, 4100);
  EXPECT_EQ(rec.flash.mpDigits, (std::array<uint8_t, 3>{1, 2, 3}));
}

TEST_F(Identify, FailedReadIsTriedOnceMoreAfterTwoSeconds) {
  drive::DiskLink disk = Plug(kTwoToshibaCes, 2);
  // Makes the ID read FF E0 fail on the first disk, while the program download before it still
  // works.
  station->SetFailCommand(0, {0xFF, 0xE0});
  SortingPortRecord rec;
  RowRecorder rows;
  IdentifyFlash(disk, rec, Files(""), language, rows);
  // The wait is measured on the fixture's clock_, not on the time the test takes.
  EXPECT_GE(clock_->TickMs(), kIdentifyRetryWaitMs);
  int reads = 0, downloads = 0;
  for (const auto& e : station->TraceEntries()) {
    if (e.cdb.size() >= 2 && e.cdb[0] == 0xFF && e.cdb[1] == 0xE0) ++reads;
    if (e.cdb.size() >= 2 && e.cdb[0] == 0xFF && e.cdb[1] == 0x50) ++downloads;
  }
  EXPECT_EQ(reads, 2);
  // The second try sends the sorting program again before reading. Both counts are exact, so a
  // third try would fail the test.
  EXPECT_EQ(downloads, 2);
  EXPECT_EQ(rec.result, 3);
}

// A program one byte short of kRamCodeBytes and a missing file are both refused before any
// download command goes out, which the trace confirms.
TEST_F(Identify, ShortSortingProgramIsNotSent) {
  drive::DiskLink disk = Plug(kTwoToshibaCes, 2);
  const auto path = ToolFolder() / "short.bin";
  flashsim::testing::WriteFile(path, std::string(kRamCodeBytes - 1, 'x'));
  EXPECT_FALSE(DownloadSortingIspToPort(disk, path));
  EXPECT_FALSE(DownloadSortingIspToPort(disk, ToolFolder() / "missing.bin"));
  // The size test guards the access to the second byte of a short command.
  for (const auto& e : station->TraceEntries()) EXPECT_FALSE(e.cdb.size() >= 2 && e.cdb[1] == 0x50);
}

// Makes an ID from its leading bytes and leaves the rest zero. The list must not be longer than
// FlashIdBytes, because std::copy does not check the room.
FlashIdBytes Id(std::initializer_list<uint8_t> bytes) {
  FlashIdBytes id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// The expected sizes agree with the fourth ID byte: 1 KB shifted by its low two bits, and 64 KB
// shifted by bits 4 and 5. So 0x32 gives 4 and 512, and 0x15 gives 2 and 128. The two Micron rows
// expect twice that: 0x11 gives 4 and 256.
TEST(DescribeFlash, MakerSizePagesAndCells) {
  struct Case {
    FlashIdBytes id;
    std::string text;  // maker, size, page name and cell kind
    // Gigabits divided by eight, so 32Gb is 4096. The first Toshiba row expects 64 more; with 0x74
    // as fifth byte, or with Samsung as maker, the 64 is not added.
    uint32_t megabytes;
    int32_t pageKb, blockKb;
  } cases[] = {
      {Id({0x98, 0xD7, 0x94, 0x32, 0x76, 0x56}), "Toshiba 32Gb 4K-MLC", 4096 + 64, 4, 512},
      {Id({0x98, 0xD7, 0x94, 0x32, 0x74, 0x56}), "Toshiba 32Gb 4K-MLC", 4096, 4, 512},
      {Id({0xEC, 0xD7, 0x94, 0x32, 0x76, 0x56}), "Samsung 32Gb 4K-MLC", 4096, 4, 512},
      {Id({0xAD, 0xDA, 0x10, 0x15, 0x44}), "Hynix  2Gb LB-SLC", 256, 2, 128},
      {Id({0x2C, 0xD5, 0x00, 0x11, 0x00, 0x04}), "Micron 16Gb 4K-SLC", 2048, 4, 256},
      {Id({0x2C, 0xDE, 0x00, 0x33, 0x00, 0x04}), "Micron 64Gb 16K-SLC", 8192, 16, 1024},
      {Id({0x55, 0xF1, 0x00, 0x00}), " 1Gb SB-SLC", 128, 1, 64},
      {Id({0x98, 0x10}), "Toshiba (Unknown)", 0, 1, 64},
  };
  for (const Case& c : cases) {
    const FlashDescription d = DescribeFlash(c.id);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(d.megabytes, c.megabytes);
    EXPECT_EQ(d.pageKb, c.pageKb);
    EXPECT_EQ(d.blockKb, c.blockKb);
    // An unknown size is 0 megabytes. Its text ends after the size part, so page name and cell
    // kind are left out, though page and block size are still compared above.
    if (d.megabytes != 0) {
      EXPECT_EQ(d.maker + d.sizeText + " " + d.pageName + (d.slc ? "-SLC" : "-MLC"), c.text);
    } else {
      EXPECT_EQ(d.maker + d.sizeText, c.text);
    }
  }
}

// A forced line can fail altogether, give only an ID, or give an ID with record fields. An ID
// count of 0, a missing count, 11 bytes or non-hex digits fail it, while blanks after the commas
// do no harm.
TEST(ForcedFlashLine, IdForTheDriveLibraryAndTheRecordsFields) {
  struct Case {
    const char* line;
    bool parsed;
    // At most seven bytes are kept: the line with nine ends at CD, and EF and 12 are dropped.
    // Shorter IDs are filled up with zeros.
    FlashIdBytes id;
    // False for lines whose ID is readable but which give no record fields, such as 2CDE and 9810.
    bool hasFields;
    PortFlash fields;
  } cases[] = {
      {"TC58 32G,2,6,98D794327656,D3,MP123,1,10,3,2,4100", true, Id({0x98, 0xD7, 0x94, 0x32, 0x76, 0x56}), true,
       {3, 4, 512, 2, 1, 10, 3, 2, 4100, {1, 2, 3}}},
      {"long,1,9,ECD514B674ABCDEF12,D1", true, Id({0xEC, 0xD5, 0x14, 0xB6, 0x74, 0xAB, 0xCD}), true,
       {1, 4, 512, 1, 0, 0, 0, 0, 0, {}}},
      {"spaced, 1, 2, ECD5", true, Id({0xEC, 0xD5}), true, {0, 1, 64, 1, 0, 0, 0, 0, 0, {}}},
      {"64Gb part,1,2,2CDE", true, Id({0x2C, 0xDE}), false, {}},
      {"unknown part,1,2,9810", true, Id({0x98, 0x10}), false, {}},
      {"no bytes,1,0,", false, {}, false, {}},
      {"missing count,1", false, {}, false, {}},
      {"too many,1,11,0102030405060708090A0B", false, {}, false, {}},
      {"not hex,1,2,98ZZ", false, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto forced = ParseForcedFlashLine(c.line);
    ASSERT_EQ(forced.has_value(), c.parsed);
    // A line expected to fail has been checked in full by now, and there is nothing to look into.
    if (!forced) continue;
    EXPECT_EQ(forced->id, c.id);
    ASSERT_EQ(forced->flash.has_value(), c.hasFields);
    if (!forced->flash) continue;
    const PortFlash& f = *forced->flash;
    EXPECT_EQ(f.type, c.fields.type);
    // Page and block size come from the ID bytes, not from the line's numbers. ECD5 alone has a
    // zero fourth byte, which gives 1 and 64.
    EXPECT_EQ(f.pageKb, c.fields.pageKb);
    EXPECT_EQ(f.blockKb, c.fields.blockKb);
    EXPECT_EQ(f.ceCount, c.fields.ceCount);
    EXPECT_EQ(f.b + f.e, c.fields.b + c.fields.e);
    EXPECT_EQ(f.mpDigits, c.fields.mpDigits);
  }
}

}  // namespace
}  // namespace zql::sorter
