// One port's run of the sorting tool on emulated disks, the engine replaced by one that formats
// nothing and answers the code a case gives, or the 4K engine's own format on disks of 4 KB pages:
// the log of a passed run, the TestTime.LOG record, the BIN, what the disk is told, the volumes the
// outside tools read, each failure with its code and exact log line, and sixteen ports side by side.
#include "sorter/port_worker.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drive/chip_commands.h"
#include "drive/lba_commands.h"
#include "drive/scsi_sender.h"
#include "drive/usb_disk_table.h"
#include "fat/fat_image.h"
#include "flashsim/stand_in_code.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/aspi.h"
#include "platform/bytes.h"
#include "platform/storage.h"
#include "platform/tests/forwarding_storage.h"
#include "platform/tests/test_files.h"
#include "platform/text_format.h"
#include "sorter/device_layer.h"
#include "sorter/final_check.h"
#include "sorter/vendor_commands.h"
#include "tools/make_station/disk_export.h"

namespace zql::sorter {
namespace {

namespace fs = std::filesystem;

// At 512 bytes a sector this is 140000 / 2048 = 68.36 MB, which the log shows as 68 MBytes and a
// failed DOS format as Disk=68.36 MB. It also divides by 4, so a CD image of 35000 blocks of 2048
// bytes fills the disk exactly; in hex it is the 000222e0 of the CD-ROM case.
constexpr uint32_t kDiskSectors = 140000;
constexpr int kClassNt6 = 5;

// The station's storage; the device information can be made to tell another chip code, or none,
// as a disk gone strange after its format would.
class ChipAnswer : public platform::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  // Only the vendor command FF 02 is touched, everything else passes through unchanged. With
  // `silent` set it fails before it reaches the disk. With `chip` set the real answer is fetched
  // first and then its first byte replaced; the other order would let the disk's own answer
  // overwrite the false code.
  bool ScsiPassThrough(platform::Handle handle, uint8_t* b, uint32_t inSize, uint32_t outSize) override {
    namespace spt = platform::spt;
    const uint8_t* cdb = b + spt::kCdb;
    const bool info = cdb[0] == 0xFF && cdb[1] == 0x02;
    if (info && silent) return false;
    if (!inner_->ScsiPassThrough(handle, b, inSize, outSize)) return false;
    // The place of the answer inside the pass-through buffer is itself stored in that buffer, so
    // the offset is read from there instead of being assumed.
    if (info && chip) b[GetLe32(b + spt::kDataOffset)] = *chip;
    return true;
  }

  // Cases set this and `chip` from the progress callback, so the disk answers truly through the
  // format and turns strange only at the final check.
  std::atomic<bool> silent{false};
  std::optional<uint8_t> chip;
};

// Hands out the lowest handle number free, as a system whose handles are reused does.
class ReusedHandles : public platform::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  // The inner handle stays hidden behind a small number of our own. A failed open is returned as
  // it is and takes no number.
  platform::Handle OpenVolume(std::string_view path) override {
    const platform::Handle inner = inner_->OpenVolume(path);
    if (inner == platform::kInvalidHandle) return inner;
    std::lock_guard lock(mu_);
    // Counting starts at 1 and stops at the first gap: with 1 and 3 open the next volume gets 2. A
    // worker still using a number that was closed under it would therefore reach whichever disk
    // was opened next, which is what the pulled-disk case depends on.
    platform::Handle h = 1;
    while (map_.count(h)) ++h;
    map_[h] = inner;
    return h;
  }
  bool CloseHandle(platform::Handle handle) override {
    std::lock_guard lock(mu_);
    auto it = map_.find(handle);
    if (it == map_.end()) return false;
    // The inner handle is closed before the entry goes, and erasing the entry frees the number for
    // the next open. A number that isn't in the map, such as one closed twice, answers false and
    // closes nothing.
    inner_->CloseHandle(it->second);
    map_.erase(it);
    return true;
  }
  bool ScsiPassThrough(platform::Handle handle, uint8_t* b, uint32_t inSize, uint32_t outSize) override {
    return inner_->ScsiPassThrough(Inner(handle), b, inSize, outSize);
  }
  bool LockVolume(platform::Handle handle) override { return inner_->LockVolume(Inner(handle)); }
  bool DismountVolume(platform::Handle handle) override { return inner_->DismountVolume(Inner(handle)); }
  bool EjectMedia(platform::Handle handle) override { return inner_->EjectMedia(Inner(handle)); }

 private:
  // Translates to the inner handle, or to the invalid handle for a number no longer open. The lock
  // covers the lookup alone, so the commands of sixteen workers don't wait for each other here.
  platform::Handle Inner(platform::Handle handle) {
    std::lock_guard lock(mu_);
    auto it = map_.find(handle);
    return it == map_.end() ? platform::kInvalidHandle : it->second;
  }
  std::mutex mu_;
  std::map<platform::Handle, platform::Handle> map_;
};

// Stands in for the window's rows and keeps the last text and look each port was given, for the
// cases to read after the run.
class RowLog : public SortingPortRows {
 public:
  void SetFlashText(int port, const std::string& text) override { At(port).flashText = text; }
  void SetImage(int, int) override {}
  void SetStatus(int port, const StatusRowLook& look, const std::string& text) override {
    std::lock_guard lock(mu_);
    rows_[port].look = look;
    rows_[port].status = text;
  }
  void SetStatusText(int port, const std::string& text) override { At(port).status = text; }
  // The text is stored before the callback runs, and the callback runs on the worker's own thread
  // between two steps of the flow. Cases use that to act at a known point: they wait for a text
  // such as "Scanning" or "T2 Checking", then request a stop or damage the volume, and the flow
  // goes on only after they return.
  void SetProgress(int port, int, const std::string& text) override {
    At(port).status = text;
    if (onProgress) onProgress(port, text);
  }
  struct Row {
    std::string flashText, status;
    StatusRowLook look;
  };
  // The lock is already released when the caller uses the reference. That works because the array
  // never moves and each row is written by its own port's worker; two threads writing one row
  // would not be covered.
  Row& At(int port) {
    std::lock_guard lock(mu_);
    return rows_[port];
  }
  std::function<void(int, const std::string&)> onProgress;
  // `Start` calls this, so a callback has to be set after `Start`, or it is dropped before the
  // run.
  void Reset() {
    std::lock_guard lock(mu_);
    rows_ = {};
    onProgress = nullptr;
  }

 private:
  std::mutex mu_;
  std::array<Row, kSortingPorts> rows_;
};

// A 4K part with two-plane mode: the engine class the flow picks for the 0xB1 disks here.
PortFlash FourKFlash() {
  PortFlash f;
  f.type = 4;
  f.pageKb = 4;
  f.blockKb = 512;
  f.ceCount = 1;
  f.a = 1;
  f.b = 0;
  f.c = 0;
  f.d = 0;
  f.e = 1024;
  // These digits come back as the (MP123) field of the TestTime.LOG record.
  f.mpDigits = {1, 2, 3};
  return f;
}

// The IM part of 4 KB pages the engines format here, small enough for two cores: its disk lines
// and the record's flash fields as the identification fills them.
constexpr int kEngineBlocks = 512;
// The text ends with a line break so that a case's extra lines, such as rom_fault = 1, follow it
// inside the same disk section.
const std::string kEngineDisk =
    "chip = 0xB1\nflash_id = 89 68 04 46 89\nces = 1\nblocks = " + std::to_string(kEngineBlocks) + "\n";
// Equal to the flash of the other cases except for `c` and `e`, so the flow picks the same 4K
// engine class for both. `c` takes the block count the emulated disk is built with; the two have
// to be changed together.
PortFlash EngineFlash() {
  PortFlash f = FourKFlash();
  f.c = kEngineBlocks;
  f.e = 0;
  return f;
}

class PortFlow : public flashsim::testing::StationTest {
 public:
  // The disks are closed while the storage is still in place, since their handles belong to it.
  // `disks` is null if a test ended before `Start` made it.
  void TearDown() override {
    if (disks) disks->Close();
    platform::SetStorage(nullptr);
  }
  // Builds a whole new setup: station, storage layers, disk table, run, settings, records and
  // logs. Cases that loop call it once for each round and change settings afterwards, because it
  // resets them. `engine` is the exception: it is kept, so a round that must not inherit it sets
  // it to null.
  void Start(int count, uint8_t chip = 0xB1, const std::string& extra = "") {
    std::string ini = "[station]\nseed = 9\n";
    // The station counts disks from 1 and the ports count from 0: [disk1] is the disk of port 0,
    // which the log calls Device 1.
    for (int n = 1; n <= count; ++n) {
      if (engineDisks) {
        ini += FormatText("\n[disk%d]\n", {n}) + kEngineDisk;
      } else {
        ini += FormatText("\n[disk%d]\nchip = 0x%02X\nflash_id = 98 DA 90 15 76\ncapacity = %u\n", {n, chip, kDiskSectors});
      }
      ini += extra;
    }
    station = Make(ini);
    ASSERT_TRUE(station);
    // The layers nest from the outside in: chip answers, reused handle numbers, station. The disk
    // table and the worker thus see only the small reused numbers. All of it must be installed
    // before the table's first scan, which opens the disks through it.
    storage = std::make_shared<ChipAnswer>(
        std::make_shared<ReusedHandles>(std::make_shared<flashsim::StationStorage>(station)));
    platform::SetStorage(storage);
    platform::SetWindowsClass(kClassNt6);
    disks = std::make_unique<drive::UsbDisks>(sender);
    disks->Init();
    // 'C' - 'A' is 2, so the argument is 0x4, the bit of drive C in a mask where bit 0 is drive A.
    disks->SetSettings(SortingTableSettings(1u << ('C' - 'A')));
    disks->Rescan();
    run = std::make_unique<SortingPortRun>(*disks, rows, language);
    rows.Reset();
    settings = SortingSettings{};
    // A record left by an earlier round would break both the count of one record for a pass and
    // the check that a failed port logged none.
    std::filesystem::remove(folder_.path() / "TestTime.LOG");
    settings.current.DOSVolume = "SORTDISK";
    settings.current.TwoPlaneMode = 1;
    settings.current.ShowBIN = 0;
    run->settings = &settings;
    run->testTimeLog = folder_.path() / "TestTime.LOG";
    run->versionText = "V1.0";
    // `engine` is looked up when the flow calls the format, not here, so a case can set it after
    // `Start`. While it is empty the format succeeds at once with code 0 and the disk stays as it
    // was.
    run->format = [this](const EngineJob& job) { return engine ? engine(job) : EngineOutcome{true, 0}; };
    // A stop that was requested can't be taken back, so every start needs a new source, and the
    // run a token from it.
    stopSource = std::stop_source{};
    run->stop = stopSource.get_token();
    // All sixteen records are filled by hand, even when fewer disks are present, with the flash
    // fields an identification would have found. Each record writes to its own log string, so
    // workers share no log.
    for (int p = 0; p < kSortingPorts; ++p) {
      records[p] = SortingPortRecord{};
      logs[p].clear();
      records[p].port = static_cast<uint8_t>(p);
      records[p].log = &logs[p];
      records[p].flash = FourKFlash();
      records[p].flashText = "TEST FLASH";
    }
  }
  // Disks the engines format, and the settings they need: the code file of the 4K class.
  void StartEngines(int count, const std::string& extra = "") {
    // The flag only chooses which disk section `Start` writes, and is put back at once so that a
    // later plain `Start` in the same test gets unformatted disks again.
    engineDisks = true;
    Start(count, 0xB1, extra);
    engineDisks = false;
    const fs::path code = folder_.path() / "ISP_CODE" / "MP_4K.BIN";
    fs::create_directories(code.parent_path());
    const auto bytes = flashsim::MakeStandInCodeFile({flashsim::StandInProgram::MpCode, "K4"}, 4, kRamCodeBytes);
    std::ofstream(code, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The engine takes its controller code from this path during the run. The case without
    // controller code deletes the file after this point and expects result 61.
    settings.isp[CodeKey::K4].file = code;
    // A normal flash, scanned afresh, the largest disk it gives.
    settings.current.FlashTypeIndex = kKindNormal;
    settings.current.UseOldTable = 0;
    settings.current.DiskSizeMode = 0;
    // Replaces the flash that `Start` put into the records; it has to describe the disks made from
    // kEngineDisk.
    for (auto& r : records) r.flash = EngineFlash();
  }
  // The engines' format on the settings as the case left them, each disk its own serial.
  void UseEngines() {
    FormatSettings base = FormatSettingsFrom(settings);
    // The counter is atomic because sixteen workers may ask for a serial at once. The first one
    // taken in a test is SN0000000001; `Start` doesn't reset the counter, so later rounds go on
    // from the last number.
    base.takeSerial = [this] { return SortingSerial{FormatText("SN%010u", {++serials}), true}; };
    base.version = "V1.0";
    engine = MakeEngineFormat(settings, std::move(base));
  }
  // Does what the window does around a worker, but on the test's own thread: marks the port busy,
  // runs it, and checks that the worker cleared its bit itself. A bit left set would keep the port
  // looking occupied in later rescans.
  int Run(int port = 0) {
    run->busy.fetch_or(1u << port);
    PortWorker(records[port], *run);
    EXPECT_EQ(run->busy.load() & (1u << port), 0u);
    return records[port].result;
  }
  // A file that doesn't exist gives an empty string, which is how failed ports show that no record
  // was written. Binary mode keeps the \r\n ends as they are on disk.
  std::string TestTimeLog() const {
    std::ifstream in(folder_.path() / "TestTime.LOG", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The lines in this order in `log`.
  static void ExpectInOrder(const std::string& log, const std::vector<std::string>& lines) {
    // Each search starts behind the previous match, so the expected lines must come in order and
    // can't share text, while other lines may stand between them. For example, "T2 is done" counts
    // only if it comes after "T2 start".
    size_t at = 0;
    for (const std::string& line : lines) {
      const size_t found = log.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
      at = found + line.size();
    }
  }
  // Port 1 failed with `status` on its row, its disk not marked done and no test time logged;
  // the run's engine and disks are let go for the next case.
  void ExpectFailedPortAndClose(const std::string& status) {
    EXPECT_EQ(rows.At(0).status, status);
    EXPECT_EQ(rows.At(0).look.background, kErrorBackground);
    EXPECT_EQ(Sent({0xFF, 0x14, 0x40}), 0u);
    EXPECT_TRUE(TestTimeLog().empty());
    rows.onProgress = nullptr;
    // The engine and the progress callback of a case may hold references to that case's objects,
    // and `Start` doesn't clear the engine, so both are dropped here, before the next round could
    // call them.
    engine = nullptr;
    disks->Close();
  }
  // Counts the traced commands that begin with these bytes: {0xFF, 0x14} takes in both FF 14 40
  // and FF 14 80. The length is compared first so that a command shorter than the prefix isn't
  // read past its end. Counts run from the last ClearTrace.
  size_t Sent(std::initializer_list<uint8_t> prefix) const {
    size_t n = 0;
    for (const auto& e : station->TraceEntries()) {
      n += e.cdb.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), e.cdb.begin());
    }
    return n;
  }
  // The handle is read from the table at each call, so after a rescan the link goes to the disk
  // now in the slot.
  drive::DiskLink Disk(int port = 0) { return {sender, disks->Table().slots[static_cast<size_t>(port)].handle}; }

  std::shared_ptr<flashsim::Station> station;
  std::shared_ptr<ChipAnswer> storage;
  drive::ScsiSender sender;  // the table's: its handles are this sender's
  std::unique_ptr<drive::UsbDisks> disks;
  RowLog rows;
  LanguageTexts language;
  SortingSettings settings;
  // Refers to the disks, rows, language and settings declared above it. Members are destroyed in
  // reverse order, so the run goes before what it points to; it should stay below them.
  std::unique_ptr<SortingPortRun> run;
  std::stop_source stopSource;
  std::function<EngineOutcome(const EngineJob&)> engine;
  bool engineDisks = false;
  std::atomic<uint32_t> serials{0};
  std::array<SortingPortRecord, kSortingPorts> records;
  std::array<std::string, kSortingPorts> logs;
};

TEST_F(PortFlow, OnePortPasses) {
  Start(1);
  settings.current.ShowBIN = 1;
  // Sizes in MB, tried from the first: 68 is less than 100, so BIN-1 is refused; 68 reaches 60, so
  // BIN-2 is taken and 50 is never tried.
  settings.current.AutoDiskSize = {100, 60, 50};
  int engineRuns = 0;
  engine = [&](const EngineJob& job) {
    ++engineRuns;
    EXPECT_EQ(job.engineClass, EngineClass::C9930_4K);
    // A page of 4 KB is 8 sectors of 512 bytes.
    EXPECT_EQ(job.sectorsPerPage, 8);
    EXPECT_EQ(job.blockKb, 512);
    EXPECT_EQ(job.e, 1024);
    return EngineOutcome{true, 0};
  };
  // Drops the commands of the disk table's scan, so that the counts below are those of the run
  // alone.
  station->ClearTrace();
  ASSERT_EQ(Run(), 0) << logs[0];
  EXPECT_EQ(engineRuns, 1);
  const std::string& log = logs[0];
  const std::vector<std::string> inOrder = {
      "Date : ",
      "Tools: USB OnCardSorting V1.0\r\n",
      "Device 1:0xB1\r\n",
      "   $$$ Type-4 $$$\r\n",
      "   >>> DOS Format <<<.\r\n",
      FormatText("   Total=%d,PublicArea=%d, SecureArea=0, CD=0\r\n", {kDiskSectors, kDiskSectors - 128}),
      "   Create Partition(CDROM=0,Public=68 MB,Secure=0 MB)\r\n",
      "   --- T2 start ---\r\n",
      "   --- T2 is done ---\r\n",
      "   Total Capacity: 140000 sectors, 68 MBytes\r\n",
      "   Elasped Time = 00:00:",
      "   Show BIN enable:\r\n",
      "      ===> BIN-1(",
      "      ===> BIN-2(",
      "\r\n   00:00:",
  };
  // The expected public area is the disk less 128 sectors kept back: 140000 - 128 = 139872, again
  // 68 whole MB.
  ExpectInOrder(log, inOrder);
  EXPECT_EQ(log.find("BIN-3"), std::string::npos) << "the search ends at the BIN taken";
  EXPECT_EQ(log.find("Err"), std::string::npos) << log;
  EXPECT_EQ(log.find("BIN-3"), std::string::npos);
  EXPECT_EQ(rows.At(0).flashText, "BIN - 2");
  EXPECT_EQ(rows.At(0).look.background, 0x32FA32u);
  EXPECT_NE(rows.At(0).status.find(" Complete, Disk="), std::string::npos);
  EXPECT_EQ(records[0].capacity, kDiskSectors);

  const std::string testTime = TestTimeLog();
  // Each record ends in one line break, so one break means exactly one record for one run.
  EXPECT_EQ(std::count(testTime.begin(), testTime.end(), '\n'), 1) << testTime;
  EXPECT_NE(testTime.find("\tTEST FLASH\t(081)+(2ptn)+(Ecc-10)+(MP123)+(S0)\t 00:00:"), std::string::npos) << testTime;

  EXPECT_EQ(Sent({0xFF, 0x08, 0x01, 0xFF}), 1u);
  EXPECT_EQ(Sent({0xFF, 0x14, 0x40}), 1u);
  EXPECT_EQ(Sent({0xFF, 0x14, 0x80}), 0u);
  // Counts can't be negative, so a sum of zero proves that none of the four commands was sent.
  EXPECT_EQ(Sent({0xFF, 0x0C}) + Sent({0xFF, 0x0E}) + Sent({0xFF, 0x1B}) + Sent({0xFF, 0x1C}), 0u);
  uint8_t status = 0;
  ASSERT_TRUE(Disk().Send(drive::Cdb12{0xFF, 0x01, 0x01}, &status, 1, drive::kDirIn));
  // Asked of the disk itself after the run, so this shows what the disk holds and not just what
  // the flow sent; both low bits have to be set.
  EXPECT_EQ(status & 0x03, 0x03);
  // The volume the run made is what a host reads.
  std::array<uint8_t, 512> sector{};
  ASSERT_TRUE(drive::ReadLba(Disk(), 0, 1, sector.data()));
  // Offset 510 holds the first byte of the 55 AA signature that ends a boot record.
  EXPECT_EQ(sector[510], 0x55);
}

// With the fake engine the disk keeps the capacity it came with; with the engines' own format it
// shows what the engine wrote, and the areas of the engine's InforPage are the ones the volumes lie
// in: the engine's split line and the flow's must tell the same numbers.
TEST_F(PortFlow, RunDisksPassTheOutsideTools) {
  const std::string sfdisk = testfiles::FindTool("sfdisk"), fsck = testfiles::FindTool("fsck.fat"),
                    mlabel = testfiles::FindTool("mlabel");
  // All three tools are looked up before any disk is made, and the test is skipped if one is
  // missing, since each area goes through all of them.
  if (sfdisk.empty() || fsck.empty() || mlabel.empty()) {
    GTEST_SKIP() << "sfdisk, fsck.fat and mtools are needed (scripts/setup installs them)";
  }
  const std::string iso = (folder_.path() / "disc.iso").string();
  std::ofstream(iso, std::ios::binary) << std::string(300000, 'C');
  // The image rounds up to whole CD blocks of 2048 bytes, each 4 disk sectors: 300000 bytes need
  // 147 blocks, which is 588 sectors.
  constexpr uint32_t kCdSectors = (300000 + 2047) / 2048 * 4;
  struct Case {
    const char* what;
    int32_t securePercent;
    bool cdrom;
  } cases[] = {
      {"public area", 0, false},
      {"public and secure area", 30, false},
      {"CD-ROM and public area", 0, true},
  };
  for (const bool engines : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (engines ? ", the engines' format" : ", no format"));
      if (engines) {
        StartEngines(1);
      } else {
        Start(1);
      }
      settings.current.SecureArea = c.securePercent;
      settings.current.SecurePassword = "secret1";
      settings.file.mp.secureDOS_Volume = "SECRET";
      if (c.cdrom) {
        settings.current.EnableCDROM = 1;
        settings.current.CDROM_ISO = iso;
      }
      // Only now, as the secure area and the CD-ROM image chosen above have to be part of what the
      // engine writes.
      if (engines) UseEngines();
      station->ClearTrace();
      ASSERT_EQ(Run(), 0) << logs[0];
      EXPECT_EQ(Sent({0xFF, 0x0C}) + Sent({0xFF, 0x0E}) + Sent({0xFF, 0x1B}) + Sent({0xFF, 0x1C}), 0u);
      const uint32_t capacity = records[0].capacity;
      const uint32_t cd = c.cdrom ? kCdSectors : 0;
      const uint32_t space = capacity - cd - 128;
      // Multiplied in 64 bits because space times percent can pass 32 bits on a large disk. On
      // 140000 sectors with 30 percent: 139872 * 30 / 100 = 41961 secure sectors, rounded down,
      // which leaves 97911 for the public area.
      const uint32_t secure = static_cast<uint32_t>(uint64_t{space} * static_cast<uint32_t>(c.securePercent) / 100);
      if (engines) {
        // The disk came with kDiskSectors, so any other capacity shows that the engine's format
        // took effect.
        EXPECT_NE(capacity, kDiskSectors);
        const std::string split = FormatText("Public=%u, Secure=%u, CDROM=%u\r\n", {space - secure, secure, cd});
        EXPECT_NE(logs[0].find(split), std::string::npos) << "the InforPage's areas:\n" << split << logs[0];
      }
      EXPECT_NE(logs[0].find(FormatText("   Total=%u,PublicArea=%u, SecureArea=%u, CD=%u\r\n",
                                        {capacity, space - secure, secure, cd})),
                std::string::npos)
          << logs[0];
      struct Area {
        uint32_t start, sectors;
        const char* label;
      };
      // The order on the disk is CD-ROM, public area, secure area. They end at cd + space, so the
      // 128 sectors kept back are the last ones of the disk and belong to no area.
      std::vector<Area> areas = {{cd, space - secure, "SORTDISK"}};
      if (secure != 0) areas.push_back({cd + space - secure, secure, "SECRET"});
      // The disk as a host reads it: what the emulated controller keeps for a formatted flash is
      // exported; a disk left unformatted keeps its sectors in its file.
      fs::path lun = folder_.path() / "disk1" / "lun0.img";
      if (engines) {
        // The export works from the station's folder and not through the run's handles, so the
        // disks are closed and the storage detached first. The station is released too; the next
        // round makes its own.
        disks->Close();
        platform::SetStorage(nullptr);
        station.reset();
        lun = folder_.path() / "export.img";
        std::string error;
        ASSERT_TRUE(tools::ExportDisk(folder_.path(), 1, lun, &error)) << error;
      }
      if (c.cdrom) {
        // The CD-ROM area starts at sector 0, so the image's own first bytes must be the first
        // bytes of the disk.
        EXPECT_EQ(flashsim::testing::ReadFileBytes(lun, 0, 4), std::vector<uint8_t>(4, 'C'));
      }
      for (const Area& a : areas) {
        SCOPED_TRACE(a.label);
        const fs::path whole = folder_.path() / "area.img";
        // Each area is cut out into a file of its own because it carries its own partition table:
        // the tools see it as a whole disk whose partition starts at sector 63.
        ASSERT_TRUE(flashsim::testing::CopyFileRange(lun, uint64_t{a.start} * 512, uint64_t{a.sectors} * 512, whole));
        const testfiles::ToolRun dump = testfiles::RunTool(sfdisk + " --dump '" + whole.string() + "'");
        EXPECT_EQ(dump.status, 0) << dump.output;
        EXPECT_NE(dump.output.find("start=          63,"), std::string::npos) << dump.output;
        // The partition ends on a multiple of 2016 sectors (32 heads of 63) and starts at 63. For
        // a public area of 139872 sectors: 69 * 2016 = 139104, less 63 gives a volume of 139041
        // sectors. Cutting another length would hand fsck a volume that doesn't match its boot
        // sector.
        const uint32_t volumeSectors = a.sectors / 2016 * 2016 - 63;
        const fs::path volume = folder_.path() / "volume.img";
        ASSERT_TRUE(flashsim::testing::CopyFileRange(lun, (uint64_t{a.start} + 63) * 512,
                                                     uint64_t{volumeSectors} * 512, volume));
        // With -n fsck only reports and changes nothing, so mlabel afterwards reads the volume
        // just as the run wrote it.
        const testfiles::ToolRun check = testfiles::RunTool(fsck + " -n '" + volume.string() + "'");
        EXPECT_EQ(check.status, 0) << check.output;
        const testfiles::ToolRun label =
            testfiles::RunTool("MTOOLS_SKIP_CHECK=1 " + mlabel + " -s -i '" + volume.string() + "' ::");
        EXPECT_EQ(label.status, 0) << label.output;
        EXPECT_NE(label.output.find(a.label), std::string::npos) << label.output;
      }
      engine = nullptr;
      disks->Close();
    }
  }
}

// The engines' own format to a passed disk: the engine's lines inside the flow's, the identity the
// engine wrote into the InforPage is what the final check compares against the settings, and the
// disk is told it passed.
TEST_F(PortFlow, OnePortPassesWithItsEngine) {
  StartEngines(1);
  // The identity fields are set before the engine's format is built. They are read twice, once
  // when the engine writes the disk and once by the final check, and the run passes only if both
  // agree.
  settings.current.VID = 0x1234;
  settings.current.PID = 0x4321;
  settings.current.VendorName = "ZQL SORT";
  settings.current.ProductName = "Sorted 4K Disk";
  settings.current.ShowBIN = 1;
  settings.current.AutoDiskSize = {1000, 150, 100};  // the disk holds some 151 MB
  UseEngines();
  station->ClearTrace();
  ASSERT_EQ(Run(), 0) << logs[0];
  const std::string& log = logs[0];
  const uint32_t capacity = records[0].capacity;
  ClearAttention(*station);
  // The capacity the flow recorded has to be the one the disk shows after the engine's re-mount,
  // not the one it had when the table was scanned.
  EXPECT_EQ(capacity, station->disk(0).Presented().capacity);
  const std::vector<std::string> inOrder = {
      "Date : ",
      "Tools: USB OnCardSorting V1.0\r\n",
      "Device 1:0xB1\r\n",
      "   $$$ Type-4 $$$\r\n",
      "   [7360 4K]\r\n",
      "   Low Level Format DONE\r\n",
      "   >>> DOS Format <<<.\r\n",
      FormatText("   Total=%u,PublicArea=%u, SecureArea=0, CD=0\r\n", {capacity, capacity - 128}),
      "   Create Partition(CDROM=0,Public=",
      "   --- T2 start ---\r\n",
      "   --- T2 is done ---\r\n",
      FormatText("   Total Capacity: %u sectors, %u MBytes\r\n", {capacity, capacity / 2048}),
      "   Elasped Time = 00:",
      "   Show BIN enable:\r\n",
      "      ===> BIN-1(",
      "      ===> BIN-2(",
      "\r\n   00:",
  };
  ExpectInOrder(log, inOrder);
  EXPECT_EQ(log.find("Err"), std::string::npos) << log;
  EXPECT_EQ(log.find("BIN-3"), std::string::npos);
  EXPECT_EQ(rows.At(0).flashText, "BIN - 2");
  EXPECT_EQ(rows.At(0).look.background, 0x32FA32u);
  const std::string testTime = TestTimeLog();
  EXPECT_EQ(std::count(testTime.begin(), testTime.end(), '\n'), 1) << testTime;
  EXPECT_EQ(Sent({0xFF, 0x08, 0x01, 0xFF}), 1u);
  EXPECT_EQ(Sent({0xFF, 0x14, 0x40}), 1u);
  EXPECT_EQ(Sent({0xFF, 0x14, 0x80}), 0u);
  EXPECT_EQ(Sent({0xFF, 0x0C}) + Sent({0xFF, 0x0E}) + Sent({0xFF, 0x1B}) + Sent({0xFF, 0x1C}), 0u);
  uint8_t status = 0;
  ASSERT_TRUE(Disk().Send(drive::Cdb12{0xFF, 0x01, 0x01}, &status, 1, drive::kDirIn));
  EXPECT_EQ(status & 0x03, 0x03);
  // The serial reached the disk itself: this is the first number the fixture's counter gives out.
  EXPECT_EQ(station->disk(0).UsbSerial(), "SN0000000001");
  EXPECT_EQ(station->disk(0).Presented().vendor, "ZQL SORT");
}

// A forced flash line: its ID bytes are what the engine sees of every CE, not what the flash answers.
TEST_F(PortFlow, ForcedFlashIdReachesTheEngine) {
  StartEngines(1);
  settings.current.ForceFlashID = 1;
  // Only the first ID byte differs from what the emulated flash answers, 2C in place of 89, so the
  // log tells clearly which of the two the engine worked with.
  settings.current.FlashID = "1,5,2C68044689";
  run->forcedFlashLine = "EMU 4K,1,5,2C68044689,D4,MP123,0,512,0,0,0";
  UseEngines();
  ASSERT_EQ(Run(), 0) << logs[0];
  EXPECT_NE(logs[0].find("   *** Forcing Flash ID:1,1,5,2C68044689 ***\r\n"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find("   CE-0, Flash ID=2C-68-04-46-89-"), std::string::npos) << logs[0];
  // The flash still answers 89-68-04-46-89 when asked; the engine must not take that over the
  // forced bytes for any CE.
  EXPECT_EQ(logs[0].find("Flash ID=89-"), std::string::npos) << logs[0];
}

// What only the engines' own format reaches: its failures come out as the port's result with the
// flow's line and the language text of the code, and a controller that does not come back after
// the engine's re-mount.
TEST_F(PortFlow, EngineFailuresWithTheirCodesAndLines) {
  using Setup = std::function<void(PortFlow&)>;
  const auto err = [this](const char* key) { return "Err: " + language.Get("ErrorCode", key); };
  const std::string failed = "   ### Error: Low level format failed.\r\n";
  struct Case {
    const char* what;
    std::string extra;  // disk lines
    Setup setup;
    uint8_t result;
    std::string engineLine;  // the engine's line before the flow's
    std::string line;        // the log's end
    std::string status;
  } cases[] = {
      {"flash the engine cannot lay out", "", [](PortFlow& t) { t.records[0].flash.ceCount = 0; }, 3,
       "   ### Error: Not supported Flash ###\r\n", failed, err("Err1")},
      {"stop during the scan", "",
       [](PortFlow& t) {
         // The stop comes from inside the scan's own progress report, so the engine is certain to
         // be scanning when it sees it and has to end with code 5.
         t.rows.onProgress = [&t](int, const std::string& text) {
           if (text.find("Scanning") != std::string::npos) t.stopSource.request_stop();
         };
       },
       5, "   ### Error: Process Terminated ###\r\n", failed, err("Err2")},
      {"no controller code", "",
       [](PortFlow& t) { fs::remove(*t.settings.isp[CodeKey::K4].file); }, 61,
       "   ### Error: Download MP ISP ###\r\n", failed, err("Err3")},
      {"ROM test", "rom_fault = 1\n", [](PortFlow& t) { t.settings.file.mp.Check_ROM = 1; }, 16, "   ### Err: ROM test failed.", failed, err("Err3")},
      // The engine keeps a LUN 0 of 64 sectors beside the image; the flow's reserve does not fit.
      {"CD-ROM image that leaves the disk no room", "",
       [iso = folder_.path() / "large.iso"](PortFlow& t) {
         std::ofstream(iso, std::ios::binary).put('C');
         // The file is stretched to its size instead of being written out. It holds 311232 sectors
         // (0x4BFC0) on a disk of 0x4C000, so 64 sectors are left where the flow needs 128, and
         // the run ends with code 27.
         fs::resize_file(iso, uint64_t{311232} / 4 * 2048);
         t.settings.current.EnableCDROM = 1;
         t.settings.current.CDROM_ISO = iso.string();
       },
       27, "   Lun0(64), Lun1(311232), ", "   ### Err: CDROM file too large(0004c000<0004bfc0).\r\n", err("Err4")},
      {"forced flash line without ID bytes", "",
       [](PortFlow& t) {
         t.settings.current.ForceFlashID = 1;
         t.run->forcedFlashLine = "EMU 4K,1,0,";
       },
       3, "   Error: Forced flash line without ID bytes(EMU 4K,1,0,).\r\n", failed, err("Err1")},
      // The identity in the InforPage is the engine's: a product id the settings no longer agree
      // with by the final check.
      {"product id", "",
       [](PortFlow& t) {
         t.settings.current.VID = 0x1234;
         t.settings.current.PID = 0x4321;
         t.rows.onProgress = [&t](int, const std::string& text) {
           // The engine has already written 0x4321 by the time this text appears. Changing the
           // setting only now makes disk and settings disagree, while the format itself still
           // succeeds.
           if (text.find("T2 Checking") != std::string::npos) t.settings.current.PID = 0x4322;
         };
       },
       108, "   Product ID is:0x4321\r\n", "   ### Err: Product ID is wrong not match with INI setting\r\n",
       err("Err4")},
      {"controller not back after the re-mount", "ready_after_reset = never\n", nullptr, 9,
       "   Low Level Format DONE\r\n", "   ### Error: re-BOOT fail.\r\n", err("Err4")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartEngines(1, c.extra);
    // The setup comes between `StartEngines`, which would reset what it changes, and `UseEngines`,
    // which builds the format from the changed settings.
    if (c.setup) c.setup(*this);
    UseEngines();
    station->ClearTrace();
    EXPECT_EQ(Run(), c.result) << logs[0];
    EXPECT_NE(logs[0].find(c.engineLine), std::string::npos) << logs[0];
    // Finds the start of the last line. The log ends in \r\n at size - 2, so the search begins at
    // size - 3 to step over that end and stops at the end of the line before. In "a\r\nbc\r\n" (7
    // characters) it starts at 4, finds 1, and the last line begins at 3. With no earlier line end
    // the last line is the whole log.
    const size_t last = logs[0].rfind("\r\n", logs[0].size() - 3);
    EXPECT_EQ(logs[0].substr(last == std::string::npos ? 0 : last + 2, c.line.size()), c.line) << logs[0];
    ExpectFailedPortAndClose(c.status);
  }
}

TEST_F(PortFlow, AreasAndBinsInSixtyFourBits) {
  struct Case {
    uint32_t capacity, cdrom;
    int32_t percent;
    bool fits;
    uint32_t publicSectors, secureSectors;
  } cases[] = {
      {8000, 0, 0, true, 7872, 0},
      {8000, 0, 100, true, 0, 7872},
      {0xF0000000u, 0, 60, true, 0x60000000u - 77, 0x90000000u - 51},  // 60 % of ~2 TB
      {0xF0000000u, 0, 150, true, 0, 0xF0000000u - 128},
      {1000, 900, 10, false, 0, 0},
      {1028, 900, 10, true, 0, 0},
      {100, 0, 10, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.capacity << " " << c.cdrom << " " << c.percent);
    auto areas = PlanAreas(c.capacity, c.cdrom, c.percent);
    // The areas fit when at least 128 sectors remain beside the CD-ROM: 1028 - 900 = 128 fits with
    // a space of 0, while 1000 - 900 = 100 does not and gives no plan. The check for too little
    // room has to come before the subtraction, which would wrap around in 32 bits.
    ASSERT_EQ(areas.has_value(), c.fits);
    if (!areas) continue;
    EXPECT_EQ(areas->space, c.capacity - c.cdrom - 128);
    EXPECT_EQ(areas->publicSectors + areas->secureSectors, areas->space);
    // Worked out apart from the planner: 60 percent of 4026531712 sectors is 2415919027, and the
    // product before the division is far above 32 bits. Above 100 percent the secure area is held
    // to the whole space and the public area becomes 0.
    const uint64_t secure = std::min<uint64_t>(uint64_t{static_cast<uint32_t>(c.percent)} * areas->space / 100, areas->space);
    EXPECT_EQ(areas->secureSectors, secure);
  }

  CurrentSetting s;
  s.AutoDiskSize = {1000, 500, 0, 2000};
  std::string log;
  // 900 is below 1000 and reaches 500, so the answer is 2, counted from 1; the search stops there
  // and the later entries don't come into it.
  EXPECT_EQ(ChooseBin(900, s, FourKFlash(), &log), 2);
  EXPECT_EQ(log.find("BIN-4"), std::string::npos);
  // Percent of the flash: 16 GB a CE and 8 CEs overflow 32 bits before the division.
  s.DiskSizeMode = 3;
  s.AutoDiskSize = {150, 90, 50};
  PortFlash big = FourKFlash();
  big.blockKb = 2048;
  big.a = 2;
  big.ceCount = 8;
  big.e = 8192;  // 2 × 8 × 8192 × 2 MB = 256 GB
  // 256 GB is 262144 MB, so 240000 MB is about 91 percent: below 150, at least 90, BIN 2. The next
  // line's 200000 MB is about 76 percent and falls to the 50 of BIN 3. A null log is accepted when
  // only the number is wanted.
  EXPECT_EQ(ChooseBin(240000, s, big, nullptr), 2);
  EXPECT_EQ(ChooseBin(200000, s, big, nullptr), 3);
}

TEST_F(PortFlow, FailuresWithTheirCodesAndLines) {
  using Setup = std::function<void(PortFlow&)>;
  const std::string err1 = "Err: " + language.Get("ErrorCode", "Err1");
  const std::string err2 = "Err: " + language.Get("ErrorCode", "Err2");
  const std::string err4 = "Err: " + language.Get("ErrorCode", "Err4");
  const std::string err6 = "Err: " + language.Get("ErrorCode", "Err6");
  const std::string err10 = "Err: " + language.Get("ErrorCode", "Err10");
  // Breaks the volume once the flow is at the final check.
  auto atT2 = [](std::function<void(PortFlow&, uint32_t boot)> change) {
    return [change](PortFlow& t) {
      t.rows.onProgress = [&t, change](int, const std::string& text) {
        if (text.find("T2 Checking") == std::string::npos) return;
        std::array<uint8_t, 512> s{};
        drive::ReadLba(t.Disk(), 0, 1, s.data());
        change(t, GetLe32(s.data() + fat::mbr::kPartition0 + fat::mbr::kStartLba));
      };
    };
  };
  // Reads the sector, changes one byte and writes it back, so nothing else on the volume moves.
  // The cases hit the file system name at byte 54 of the boot sector, byte 6 of the first FAT
  // sector, which lies in the 16-bit entry 3, and byte 64 of the root, the start of its third
  // 32-byte entry.
  auto poke = [](PortFlow& t, uint32_t lba, size_t offset, uint8_t value) {
    std::array<uint8_t, 512> s{};
    drive::ReadLba(t.Disk(), lba, 1, s.data());
    s[offset] = value;
    drive::WriteLba(t.Disk(), lba, 1, s.data());
  };
  // The first FAT follows the reserved sectors, whose count is read from the boot sector the run
  // wrote.
  auto fatAt = [](PortFlow& t, uint32_t boot) {
    std::array<uint8_t, 512> s{};
    drive::ReadLba(t.Disk(), boot, 1, s.data());
    return boot + GetLe16(s.data() + fat::bs::kReservedSectors);
  };
  // On a FAT16 volume the root directory follows both copies of the FAT, hence twice the FAT size
  // after the first one.
  auto rootAt = [fatAt](PortFlow& t, uint32_t boot) {
    std::array<uint8_t, 512> s{};
    drive::ReadLba(t.Disk(), boot, 1, s.data());
    return fatAt(t, boot) + 2u * GetLe16(s.data() + fat::bs::kFatSize16);
  };
  const std::string cdImage = (folder_.path() / "big.iso").string();
  struct Case {
    const char* what;
    uint8_t chip;
    Setup setup;
    uint8_t result;
    std::string line;    // the log's last line
    std::string status;  // the status row
  } cases[] = {
      {"controller of another family", 0xA5, nullptr, 255, "Device 1:0xA5\r\n", "Device is not supported"},
      {"another sorting controller", 0xB0, nullptr, 255,
       "   Error: This chip(0xB0) is not supported.\r\n   ### Error: Low level format failed.\r\n", err6},
      {"4K flash without two-plane mode", 0xB1, [](PortFlow& t) { t.settings.current.TwoPlaneMode = 0; }, 99,
       "   Error: Downgrade ISP supports IM34 32Gb only.\r\n   ### Error: Low level format failed.\r\n", err10},
      {"flash type without engine", 0xB1, [](PortFlow& t) { t.records[0].flash.type = 7; }, 3,
       "   Error: Not supportted Flash TYPE.\r\n   ### Error: Low level format failed.\r\n", err1},
      {"stop during the engine", 0xB1,
       [](PortFlow& t) {
         // The code depends on the stop as seen through the job: 5 is returned only if the job's
         // token belongs to the run's stop source. With another token the engine would answer 0
         // and the case would fail.
         t.engine = [&t](const EngineJob& job) {
           t.stopSource.request_stop();
           return EngineOutcome{false, static_cast<uint8_t>(job.stop.stop_requested() ? 5 : 0)};
         };
       },
       5, "   ### Error: Low level format failed.\r\n", err2},
      {"engine that fails without a code", 0xB1, [](PortFlow& t) { t.engine = [](const EngineJob&) { return EngineOutcome{}; }; },
       3, "   ### Error: Low level format failed.\r\n", err1},
      {"disk does not come back", 0xB1, [](PortFlow& t) { t.station->SetFailCommand(0, {0x25}); }, 9,
       "   ### Error: re-BOOT fail.\r\n", err4},
      {"CD-ROM image larger than the disk", 0xB1,
       [cdImage](PortFlow& t) {
         // The image is 35000 blocks of 2048 bytes, which are exactly the disk's 140000 sectors.
         // Nothing is left for the 128 sectors kept back, so the message shows the same number
         // twice.
         std::ofstream(cdImage, std::ios::binary).write(std::string(kDiskSectors / 4 * 2048 / 4 * 4, 'C').data(),
                                                        kDiskSectors / 4 * 2048);
         t.settings.current.EnableCDROM = 1;
         t.settings.current.CDROM_ISO = cdImage;
       },
       27, "   ### Err: CDROM file too large(000222e0<000222e0).\r\n", err4},
      {"DOS format fails", 0xB1, [](PortFlow& t) { t.station->SetFailCommand(0, {0x2A}); }, 28,
       "   ### Err: DOS Format failed(41).\r\n", "Disk=68.36 MB, Err: " + language.Get("ErrorCode", "Err7")},
      {"no device at the final check", 0xB1, atT2([](PortFlow& t, uint32_t) { t.storage->silent = true; }), 100, "   ### Err: No USB Device is found.", err4},
      {"older controller at the final check", 0xB1, atT2([](PortFlow& t, uint32_t) { t.storage->chip = 0xA1; }), 101, "   ### Err: Not supported ASIC", err4},
      {"vendor id", 0xB1, [](PortFlow& t) { t.settings.current.VID = 0x1234; }, 107,
       "   ### Err: Vendor ID is wrong not match with INI setting\r\n", err4},
      {"vendor string", 0xB1, [](PortFlow& t) { t.settings.current.VendorName = "NOBODY"; }, 109,
       "   ### Err: Vendor string is not match to [NOBODY]\r\n", err4},
      {"product string", 0xB1, [](PortFlow& t) { t.settings.current.ProductName = "NOTHING"; }, 110,
       "   ### Err: Product string is not match to [NOTHING]\r\n", err4},
      // FAT32 (error 2) needs a volume larger than these disks: the final check's own tests judge it.
      {"FAT error 1", 0xB1, atT2([poke](PortFlow& t, uint32_t boot) { poke(t, boot, 54, 'X'); }), 114,
       "   ### Err: DOS format error (FAT):1\r\n", err4},
      {"FAT error 3", 0xB1, atT2([poke, fatAt](PortFlow& t, uint32_t boot) { poke(t, fatAt(t, boot), 6, 0x33); }), 114,
       "   ### Err: DOS format error (FAT):3\r\n", err4},
      {"FAT error 4", 0xB1, atT2([](PortFlow& t, uint32_t) { t.settings.current.DOSVolume = "OTHER"; }), 114,
       "   ### Err: DOS format error (FAT):4\r\n", err4},
      {"FAT error 5", 0xB1, atT2([poke, rootAt](PortFlow& t, uint32_t boot) { poke(t, rootAt(t, boot), 64, 'F'); }),
       114, "   ### Err: DOS format error (FAT):5\r\n", err4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(1, c.chip);
    if (c.setup) c.setup(*this);
    station->ClearTrace();
    EXPECT_EQ(Run(), c.result) << logs[0];
    // Without this check a log shorter than the expected text would make the subtraction below
    // wrap around. The expected text may span two lines, the engine's and the flow's, and has to
    // be the very end of the log.
    ASSERT_GE(logs[0].size(), c.line.size()) << logs[0];
    EXPECT_EQ(logs[0].substr(logs[0].size() - c.line.size()), c.line) << logs[0];
    ExpectFailedPortAndClose(c.status);
  }
}

TEST_F(PortFlow, ControllerSlowToComeBackAfterTheFormat) {
  struct Case {
    const char* readiness;
    uint8_t result;
    size_t capacityReads;  // READ CAPACITY after the engine
  } cases[] = {
      {"", 0, 1},
      {"ready_after_reset = 1500ms\n", 0, 2},  // back within the 2 s wait
      {"ready_after_reset = 4000ms\n", 0, 3},  // the 2 s wait is not enough, the 5 s one is
      {"ready_after_reset = never\n", 9, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readiness);
    Start(1, 0xB1, c.readiness);
    // The engine ends as the real ones do: the controller reset to run what was written.
    engine = [this](const EngineJob& job) {
      drive::ResetDevice(job.disk);
      // Cleared after the reset, so only the capacity reads made by the flow while it waits for
      // the disk are counted.
      station->ClearTrace();
      return EngineOutcome{true, 0};
    };
    EXPECT_EQ(Run(), c.result) << logs[0];
    size_t reads = 0;
    for (const auto& e : station->TraceEntries()) {
      if (e.cdb.empty() || e.cdb[0] != 0x25) continue;
      ++reads;
      // Reads after the first good answer come from other steps and are left out. At 1500 ms the
      // first read fails and the one after 2 s succeeds, so 2; at 4000 ms that one fails as well
      // and the one after 5 more seconds succeeds, so 3. A disk that never returns fails all 3 and
      // the port ends with 9.
      if (e.status == 0) break;  // the flow's own reads end at the first answer
    }
    EXPECT_EQ(reads, c.capacityReads);
    disks->Close();
  }
}

TEST_F(PortFlow, DiskPulledDuringItsRunIsLostNotReplaced) {
  Start(1);
  uint32_t removed = 0, added = 0;
  engine = [&](const EngineJob&) {
    // The window sees the disk go and another come to the same letter while the worker runs.
    station->Unplug(0);
    // The busy mask tells the rescan that this port's worker is still running, so its handle is
    // held open. Closed here, its number would go straight to the new disk, and the worker's next
    // writes would land there.
    RescanDrives(*disks, &removed, &added, run->busy.load());
    station->Plug(0);
    RescanDrives(*disks, &removed, &added, run->busy.load());
    // From here on every write or FF 14 command in the trace would have to come from the worker
    // whose disk is gone.
    station->ClearTrace();
    return EngineOutcome{true, 0};
  };
  EXPECT_EQ(Run(), kResultNoReboot) << logs[0];
  // The new disk is noticed even while the port is busy; it is only kept away from the old worker.
  EXPECT_EQ(added, 1u);
  EXPECT_EQ(Sent({0x2A}), 0u) << "the worker wrote to the disk plugged in after it";
  EXPECT_EQ(Sent({0xFF, 0x14}), 0u);
  // The worker has ended: the window closes what it held, and the new disk runs as any other.
  CloseIdleHandles(*disks, run->busy.load());
  engine = nullptr;
  // The second run writes to the same record and log, so the failed run's lines are taken out
  // first.
  logs[0].clear();
  EXPECT_EQ(Run(), 0) << logs[0];
}

TEST_F(PortFlow, LostDeviceAndDelayedStart) {
  Start(1);
  station->Unplug(0);
  uint32_t removed = 0, added = 0;
  RescanDrives(*disks, &removed, &added);
  ASSERT_EQ(removed, 1u);
  // With no disk in its slot the worker ends before it writes even the log's header. It tells the
  // row but leaves a result of 0, so here the row's text and not the result shows that nothing was
  // tested.
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(rows.At(0).status, "Device lost connection");
  EXPECT_TRUE(logs[0].empty());

  station->Plug(0);
  RescanDrives(*disks, &removed, &added);
  const uint64_t before = clock_->TickMs();
  // The bit is set by hand because `Run` starts the worker without delay. The delayed worker must
  // clear it at its end as well, which the last check covers.
  run->busy.fetch_or(1);
  DelayedPortWorker(records[0], *run);
  EXPECT_GE(clock_->TickMs() - before, 3000u);
  EXPECT_EQ(records[0].result, 0) << logs[0];
  EXPECT_EQ(run->busy.load(), 0u);
}

// Sixteen workers at once, with no format and with the engines' own: each disk passes with its own
// serial, and each run's TestTime.LOG record is whole.
TEST_F(PortFlow, SixteenPortsSideBySide) {
  for (const bool engines : {false, true}) {
    SCOPED_TRACE(engines ? "the engines' format" : "no format");
    if (engines) {
      StartEngines(16);
      UseEngines();
    } else {
      Start(16);
      // Plain disks take no serial in this round; the check for distinct serials belongs to the
      // engines' round only.
      settings.current.EnableSN = 0;
    }
    std::vector<std::thread> workers;
    for (int p = 0; p < kSortingPorts; ++p) {
      ASSERT_NE(disks->SlotDriveMask(p), 0u) << p;
      // Set before the thread exists: a worker clears its bit when it ends, and a fast one could
      // otherwise finish first and leave the bit set for good.
      run->busy.fetch_or(1u << p);
      // The port number is captured by value, since the loop goes on while the thread starts. Each
      // worker uses its own record and log; the disk table, the rows, the settings and
      // TestTime.LOG are shared by all sixteen.
      workers.emplace_back([this, p] { PortWorker(records[p], *run); });
    }
    // Results, logs and the shared file are read only after all workers have ended.
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(run->busy.load(), 0u);
    for (int p = 0; p < kSortingPorts; ++p) EXPECT_EQ(records[p].result, 0) << p << logs[p];
    const std::string testTime = TestTimeLog();
    EXPECT_EQ(std::count(testTime.begin(), testTime.end(), '\n'), kSortingPorts);
    std::istringstream lines(testTime);
    std::string line;
    int whole = 0;
    while (std::getline(lines, line)) {
      // getline takes off the \n, so the \r is removed here and an empty line can be told from a
      // record.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      ++whole;
      EXPECT_NE(line.find("\tTEST FLASH\t("), std::string::npos) << line;
      EXPECT_NE(line.find("Complete"), std::string::npos) << "a record mixed with another: " << line;
    }
    // Together with the count of line breaks this shows sixteen lines, none of them empty. Records
    // written into each other would leave a line without its flash name or its "Complete", or
    // fewer lines with text.
    EXPECT_EQ(whole, kSortingPorts);
    if (engines) {
      std::set<std::string> serialTexts;
      for (int p = 0; p < kSortingPorts; ++p) serialTexts.insert(station->disk(static_cast<size_t>(p)).UsbSerial());
      // A set keeps one copy of equal texts, so two disks with the same serial would bring the
      // size below sixteen. The empty text is checked apart, as a single disk without a serial
      // would still count as different.
      EXPECT_EQ(serialTexts.size(), size_t{kSortingPorts}) << "every disk its own serial";
      EXPECT_EQ(serialTexts.count(""), 0u);
    }
    engine = nullptr;
    disks->Close();
  }
}

}  // namespace
}  // namespace zql::sorter
