// What the tests of the sorting tool's engines on emulated disks share: the disks of 4 KB pages
// with their flash-list entries, the tool's code files, an engine's settings and the station.
#pragma once
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "drive/fat_disk.h"
#include "drive/scsi_sender.h"
#include "flashsim/stand_in_code.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/bytes.h"
#include "platform/storage.h"
#include "platform/tests/test_files.h"
#include "platform/text_format.h"
#include "sorter/c9930_4k.h"
#include "sorter/vendor_commands.h"
#include "tools/make_station/disk_export.h"

namespace zql::sorter::testing {

struct FourKDisk {
  std::string ini;  // the [diskN] lines
  FlashListEntry entry;

  static FlashListEntry Entry(int ces, std::array<uint8_t, 2> id, int dies, int b, int c, int d, int e) {
    FlashListEntry entry;
    entry.name = "EMU 4K";
    entry.ceCount = ces;
    entry.idCount = 5;
    entry.id = {id[0], id[1], 0x04, 0x46, 0x89};
    entry.type = 4;
    entry.a = dies;
    entry.b = b, entry.c = c, entry.d = d, entry.e = e;
    return entry;
  }
  // The IM 50 nm part: one range ending at or below block 4,096.
  static FourKDisk Im(int blocks, const std::string& extra) {
    return {"chip = 0xB1\nflash_id = 89 68 04 46 89\nces = 1\nblocks = " + std::to_string(blocks) + "\n" + extra,
            Entry(1, {0x89, 0x68}, 1, 0, blocks, 0, 0)};
  }
  // One CE of 8,192 blocks: its range ends past block 4,096.
  static FourKDisk Large(const std::string& extra) {
    return {"chip = 0xB1\nflash_id = 2C 68 04 46 89\nces = 1\n" + extra, Entry(1, {0x2C, 0x68}, 1, 0, 8192, 0, 0)};
  }
  // Two CEs of two dies, the ranges [0, 5120) and [8192, 11264) of each.
  static FourKDisk TwoRanges(const std::string& extra) {
    return {"chip = 0xB1\nflash_id = 2C 48 04 46 89 / 2C 48 04 46 89\nces = 2\n" + extra,
            Entry(2, {0x2C, 0x48}, 2, 0, 5120, 8192, 11264)};
  }
};

struct RowRecorder : PortRowSink {
  std::function<void(const std::string&)> onText;
  void SetBarColour(int, int, uint32_t) override {}
  void SetProgressShown(int, int, bool) override {}
  void SetRowProgress(int, int, int, const std::string& text) override {
    if (onText) onText(text);
  }
};

class EngineStation : public flashsim::testing::StationTest {
 protected:
  void TearDown() override { platform::SetStorage(nullptr); }

  std::filesystem::path codePath() const { return folder_.path() / "ISP_CODE" / "MP_4K.BIN"; }
  // The code file of the engine class under test: its controller code name, its pieces.
  std::vector<uint8_t> CodeFile() const {
    return flashsim::MakeStandInCodeFile({flashsim::StandInProgram::MpCode, codeName}, codePieces, kRamCodeBytes);
  }
  void WriteCode(const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(codePath().parent_path());
    std::ofstream(codePath(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::path SortingCode() {
    const auto path = folder_.path() / "ISP_CODE" / "SORTINGISP.BIN";
    const auto image = flashsim::MakeStandInImage({flashsim::StandInProgram::Sorting, ""}, kRamCodeBytes);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 4096);
    return path;
  }

  FormatSettings Settings() {
    FormatSettings s;
    s.identity.vendorId = 0x1234;
    s.identity.productId = 0x4321;
    s.identity.vendor = "ZQL SORT";
    s.identity.product = "Sorted 4K Disk";
    s.takeSerial = [] { return SortingSerial{"SN0000000001", true}; };
    s.version = "1.0";
    s.settingFileText = "[CurrentSetting]\r\nSecurePassword=abc\r\n";
    s.sorting.method = 1;
    s.sorting.patternNumber = 0;
    s.sorting.codeFile = SortingCode();
    s.sorting.statistics = statistics.get();
    return s;
  }

  std::unique_ptr<C9930_4K> Engine(drive::DiskLink link, FormatSettings s, const FlashListEntry& entry) {
    return EngineOf<C9930_4K>(link, std::move(s), entry);
  }
  template <class E>
  std::unique_ptr<E> EngineOf(drive::DiskLink link, FormatSettings s, const FlashListEntry& entry) {
    auto e = std::make_unique<E>(link, std::move(s));
    e->logText = &log;
    e->stopToken = stop.get_token();
    e->codeFile = codePath();
    ApplyListEntry(*e, entry, pageKb, blockKb);
    return e;
  }

  // What a case of a failing format changes before the engine runs.
  using FailureSetUp = std::function<void(FormatSettings&, FlashListEntry&, RowRecorder&)>;
  // An engine of class E formats a fresh `disk` as `setUp` left the settings and the entry and
  // fails with `code` after `lines`, in order. The engine, for what the case checks after.
  template <class E>
  std::unique_ptr<E> ExpectFormatFails(const std::string& disk, const FlashListEntry& listEntry,
                                       const FailureSetUp& setUp, uint8_t code, const std::vector<std::string>& lines) {
    drive::DiskLink link = PlugDisk(disk);
    stop = std::stop_source();
    FormatSettings s = Settings();
    FlashListEntry entry = listEntry;
    RowRecorder rows;
    setUp(s, entry, rows);
    auto engine = EngineOf<E>(link, s, entry);
    engine->portRows = &rows;
    station->ClearTrace();
    EXPECT_EQ(engine->Format(), 0) << log;
    EXPECT_EQ(engine->GetResultCode(), code) << log;
    ExpectLinesInOrder(lines);
    engine->portRows = nullptr;
    return engine;
  }

  // The lines in this order in the engine's log.
  void ExpectLinesInOrder(const std::vector<std::string>& lines) {
    size_t from = 0;
    for (const std::string& line : lines) {
      const size_t at = log.find(line, from);
      ASSERT_NE(at, std::string::npos) << line << "\n" << log;
      from = at + line.size();
    }
  }
  std::string FirmwareLog() { return testfiles::ReadFile(folder_.path() / "disk1" / "firmware.log"); }
  // The vendor commands of the last run with sub-command `sub`.
  size_t CommandCount(uint8_t sub) {
    size_t n = 0;
    for (const auto& t : station->TraceEntries()) n += t.cdb.size() > 1 && t.cdb[0] == 0xFF && t.cdb[1] == sub;
    return n;
  }
  // Those of them that write to `page` (a page address).
  size_t WritesTo(uint8_t sub, uint32_t page) {
    size_t n = 0;
    for (const auto& t : station->TraceEntries()) {
      n += t.cdb.size() > 6 && t.cdb[0] == 0xFF && t.cdb[1] == sub && GetBe32(t.cdb.data() + 3) == page;
    }
    return n;
  }
  // Factory-bad blocks over the first `span` blocks of the first `groups` groups the engines take
  // their system blocks from.
  static std::string NoRootBlockBadBlocks(int span, size_t groups = 5) {
    constexpr std::array<int, 5> kStarts = {0, 128, 256, 512, 1024};
    std::string bad = "bad_blocks = ";
    for (size_t g = 0; g < std::min(groups, kStarts.size()); ++g)
      for (int b = kStarts[g]; b < kStarts[g] + span; ++b) bad += FormatText(b == 0 ? "0:%d" : ", 0:%d", {b});
    return bad + "\n";
  }

  std::vector<drive::DiskLink> PlugAll(const std::vector<std::string>& disks) {
    platform::SetStorage(nullptr);
    station.reset();
    sender.ForgetAllDiskAnswers();
    for (size_t i = 0; i < disks.size(); ++i) std::filesystem::remove_all(folder_.path() / ("disk" + std::to_string(i + 1)));
    std::string ini = "[station]\nseed = 7\n";
    for (size_t i = 0; i < disks.size(); ++i) ini += "\n[disk" + std::to_string(i + 1) + "]\n" + disks[i];
    station = Make(ini);
    std::vector<drive::DiskLink> links;
    if (!station) return links;
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    for (size_t i = 0; i < disks.size(); ++i)
      links.emplace_back(sender, platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(i))));
    return links;
  }
  // A fresh flash, the code file and a fresh log.
  drive::DiskLink PlugDisk(const std::string& disk) {
    log.clear();
    WriteCode(CodeFile());
    const auto links = PlugAll({disk});
    return links.empty() ? drive::DiskLink{sender, 0} : links.front();
  }
  drive::DiskLink Relink() {
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    return {sender, platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)))};
  }
  void Replug() {
    platform::SetStorage(nullptr);
    sender.ForgetAllDiskAnswers();
    station->Unplug(0);
    station->Plug(0);
    ClearAttention(*station);
  }

  // A sorting board's table on CE 0 at page 0 of `block` (8 KB as the engine reads it: the halves
  // in `block` and the next block): its marker in slot 0, CE 0's blocks `bad` cleared in the map.
  void WriteBoardTable(uint32_t block, const std::vector<uint32_t>& bad) {
    std::vector<uint8_t> page(8192, 0xFF);
    const std::string_view marker = "VK 7360 SORTING ";
    std::copy(marker.begin(), marker.end(), page.begin());
    for (uint32_t b : bad) page[2048 + b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
    ASSERT_EQ(station->disk(0).ProgramPage(0, block, 0, std::vector<uint8_t>(page.begin(), page.begin() + 4096), {}),
              flashsim::NandStatus::Ok);
    ASSERT_EQ(station->disk(0).ProgramPage(0, block + 1, 0, std::vector<uint8_t>(page.begin() + 4096, page.end()), {}),
              flashsim::NandStatus::Ok);
  }

  // A block of CE 0 read through the MP code, changed by `damage` and written back as it was
  // otherwise (the pages left erased stay erased).
  void RewriteBlock(drive::DiskLink link, uint32_t block, uint32_t pages,
                    const std::function<void(std::vector<std::vector<uint8_t>>&)>& damage) {
    std::vector<std::vector<uint8_t>> data(pages), spare(pages);
    std::vector<uint8_t> page(kPageTransferBytes);
    for (uint32_t p = 0; p < pages; ++p) {
      ASSERT_TRUE(ReadFlashPage(link, PageAddress(0, block, p), page.data()));
      data[p].assign(page.begin(), page.begin() + kPageDataBytes);
      spare[p].assign(page.begin() + kPageDataBytes, page.end());
    }
    damage(data);
    ASSERT_TRUE(EraseFlashBlock(link, 0, static_cast<uint16_t>(block), static_cast<uint16_t>(pages)));
    for (uint32_t p = 0; p < pages; ++p) {
      if (std::all_of(data[p].begin(), data[p].end(), [](uint8_t b) { return b == 0xFF; }) && spare[p][0] == 0xFF) continue;
      ASSERT_TRUE(WriteFlashPage(link, PageAddress(0, block, p), data[p].data(), spare[p].data()));
    }
  }

  // Disk 1 as a format left it, booted: a FAT volume written with WRITE(10) survives a re-plug and
  // what a host reads of it passes fsck.fat. Ends the station.
  void ExpectVolumeSurvivesReplugAndFsck(const std::string& fsck) {
    ClearAttention(*station);
    ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
    const uint32_t capacity = station->disk(0).Presented().capacity;
    fat::DosLayoutOptions options;
    options.label = "SORTED";
    ASSERT_EQ(drive::FormatDosDisk(Relink(), 0, 0, options, fat::kDosFormatWrite), 1);
    Replug();
    ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
    EXPECT_EQ(drive::FormatDosDisk(Relink(), 0, 0, options, fat::kDosFormatCheck), 1) << "the volume after the re-plug";
    ExpectExportPassesFsck(fsck, capacity);
  }

  // What a host reads of disk 1, exported through the controller's READ path: its first
  // partition's volume is a clean FAT volume to fsck.fat. Ends the station.
  void ExpectExportPassesFsck(const std::string& fsck, uint32_t capacity) {
    platform::SetStorage(nullptr);
    station.reset();
    const auto image = folder_.path() / "export.img";
    std::string error;
    ASSERT_TRUE(tools::ExportDisk(folder_.path(), 1, image, &error)) << error;
    EXPECT_EQ(std::filesystem::file_size(image), uint64_t{capacity} * 512);
    const auto mbr = flashsim::testing::ReadFileBytes(image, 0, 512);
    const uint32_t start = GetLe32(mbr.data() + 446 + 8), sectors = GetLe32(mbr.data() + 446 + 12);
    ASSERT_GT(sectors, 0u);
    ASSERT_LE(uint64_t{start} + sectors, capacity);
    const auto volume = folder_.path() / "volume.img";
    {
      std::ofstream out(volume, std::ios::binary);
      for (uint32_t at = 0; at < sectors; at += 2048) {
        const uint32_t count = std::min<uint32_t>(2048, sectors - at);
        const auto bytes = flashsim::testing::ReadFileBytes(image, uint64_t{start + at} * 512, count * 512);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      }
    }
    const auto run = testfiles::RunTool(fsck + " -n " + testfiles::Quote(volume.string()));
    EXPECT_EQ(run.status, 0) << run.output;
  }

  std::string codeName = "K4";
  size_t codePieces = 4;
  // The page and block sizes (KB) the flash-list entries give the engines.
  int pageKb = 4;
  int blockKb = 512;
  drive::ScsiSender sender;
  std::shared_ptr<flashsim::Station> station;
  std::string log;
  std::stop_source stop;
  std::unique_ptr<StatisticsStore> statistics =
      std::make_unique<StatisticsStore>(std::filesystem::path(folder_.path()) / "FlashStatic9930.BIN");
};

}  // namespace zql::sorter::testing
