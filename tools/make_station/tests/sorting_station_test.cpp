// The sorting station opens in the emulator, each disk's flash is a line of the flash list, and
// the code files in ISP_CODE are the programs the controller plays.
#include "tools/make_station/sorting_station.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "flashsim/stand_in_code.h"
#include "flashsim/station.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/tests/test_files.h"
#include "platform/text_format.h"

namespace zql::tools {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> SortingFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One command on a disk; `out` is sent for a data-out command.
std::vector<uint8_t> SortingSend(flashsim::Disk& disk, std::vector<uint8_t> cdb, flashsim::DataDirection direction,
                                 std::vector<uint8_t> data, bool* ok) {
  cdb.resize(12, 0);
  const flashsim::ScsiResult r =
      disk.Execute(cdb, direction, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()));
  *ok = r.completed && r.status == flashsim::kStatusGood;
  return data;
}

TEST(SortingStationTest, DisksAnswerTheToolsFilesAsTheListAndTheCodeFilesSay) {
  platform::SetClock(std::make_shared<platform::FakeClock>());
  testfiles::TempFolder folder;
  StationPlan plan;
  plan.disks = 4;
  std::string error;
  ASSERT_TRUE(WriteSortingStation(folder.path(), plan, &error)) << error;
  for (const char* name : {"station.ini", "MP9930.INI", "FlashList9930.INI", "ISP_CODE/SORTINGISP.BIN"}) {
    EXPECT_TRUE(fs::is_regular_file(folder.path() / name)) << name;
  }
  EXPECT_FALSE(WriteSortingStation(folder.path(), plan, &error)) << "a folder with a station is refused";

  // every [ISP_CODE] name is a file of ISP_CODE
  const platform::Profile setting = platform::Profile::Open(folder.path() / "MP9930.INI").value();
  for (const char* key : {"CodeD2", "CodeD2CM", "Code4K", "Code4KCM", "Code56D3CM"}) {
    const std::string file = setting.GetString("ISP_CODE", key, "", 198);
    ASSERT_FALSE(file.empty()) << key;
    EXPECT_EQ(fs::file_size(folder.path() / "ISP_CODE" / file), 5u * 4096) << key << ": the RAM code and four code pieces";
  }
  std::ifstream listFile(folder.path() / "FlashList9930.INI", std::ios::binary);
  const std::string list((std::istreambuf_iterator<char>(listFile)), std::istreambuf_iterator<char>());

  std::string why;
  auto station = flashsim::Station::Open(folder.path(), &why);
  ASSERT_TRUE(station) << why;
  ASSERT_EQ(station->DiskCount(), 4u);
  const auto sortingCode = SortingFileBytes(folder.path() / "ISP_CODE" / "SORTINGISP.BIN");
  const auto mpCode = SortingFileBytes(folder.path() / "ISP_CODE" / setting.GetString("ISP_CODE", "Code4K", "", 198));
  for (size_t i = 0; i < station->DiskCount(); ++i) {
    SCOPED_TRACE("disk " + std::to_string(i + 1));
    flashsim::Disk& disk = station->disk(i);
    EXPECT_EQ(disk.config().chip, kSortingChipCode);
    bool ok = false;
    SortingSend(disk, {0xFF, 0x50}, flashsim::DataDirection::Out, sortingCode, &ok);
    ASSERT_TRUE(ok);
    const auto banner = SortingSend(disk, {0xFF, 0xEF}, flashsim::DataDirection::In, std::vector<uint8_t>(512), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(banner.begin(), banner.begin() + 7), "SORTING");
    // the ids the sorting program reads match the disk's line of the list as the tool matches it
    const auto ids = SortingSend(disk, {0xFF, 0xE0}, flashsim::DataDirection::In, std::vector<uint8_t>(512), &ok);
    ASSERT_TRUE(ok);
    std::string idText;
    for (size_t b = 1; b < 8; ++b) idText += FormatText("%02X", {ids[b]});
    const SortingPart& part = SortingPartOf(static_cast<int>(i + 1));
    EXPECT_EQ(idText.rfind(part.listId, 0), 0u) << idText;
    EXPECT_NE(list.find(std::string(part.name) + ",1," + std::to_string(std::string(part.listId).size() / 2) + "," +
                        part.listId + ",D"),
              std::string::npos)
        << list;
    EXPECT_EQ(disk.config().geometry.pagesPerBlock, part.pages);
    // a class's MP code runs the page commands; its RAM code is the file's first 4 KB, and every
    // piece after it, which a format copies into the system block, names the controller code again
    ASSERT_GE(mpCode.size(), 4u * 4096);
    for (size_t at = 4096; at + 4096 <= mpCode.size(); at += 4096) {
      const auto tag = flashsim::ReadStandInTag(std::span(mpCode).subspan(at, 4096));
      ASSERT_TRUE(tag) << at;
      EXPECT_EQ(tag->codeName, "K4");
    }
    SortingSend(disk, {0xFF, 0x50}, flashsim::DataDirection::Out,
                std::vector<uint8_t>(mpCode.begin(), mpCode.begin() + 4096), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(disk.State().ramCodeName, "K4");
    SortingSend(disk, {0xFF, 0x25, 0x01, 0, 0, 0x01, 0x00}, flashsim::DataDirection::In, std::vector<uint8_t>(9216), &ok);
    EXPECT_TRUE(ok);
  }
  EXPECT_FALSE(station->disk(1).config().weakPages.empty());
}

}  // namespace
}  // namespace zql::tools
