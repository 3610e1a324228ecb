// The image of a 32 GB FAT32 area with a tree of 2,000 files (100 MB), built and written to a
// sparse file a window at a time as the partition builder writes it to a disk, against mkfs.fat
// and mcopy -s doing the same into a sparse file; the builder's peak memory at 2, 32 and 128 GB
// and with 20,000 files; and the image step of a production on an emulated 32 GB disk, its bytes
// on the line and its time against what the volume needs. Each side of the first two runs in a
// child process of its own, so that its peak memory can be read; the builder's peak is set
// against the volume's metadata (both FATs and the folders).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/floors.h"
#include "drive/cis_record.h"
#include "drive/drive_objects.h"
#include "drive/partition_builder.h"
#include "drive/scsi_sender.h"
#include "fat/fat_image.h"
#include "flashsim/flash_parts.h"
#include "flashsim/station.h"
#include "flashsim/station_storage.h"
#include "platform/clock.h"
#include "platform/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace zql;

constexpr uint32_t kVolumeSectors = 64u * 1024 * 1024;  // 32 GB
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 20;
constexpr size_t kFileBytes = 50 * 1024;  // 2,000 files, 100 MB
constexpr size_t kWindow = 64 * 1024;

// A tree of `folders` × `files` files of `fileBytes`, made once.
fs::path MakeTree(int folders, int files, size_t fileBytes) {
  const std::string name = "zql-bench-tree-" + std::to_string(folders) + "x" + std::to_string(files) + "x" +
                           std::to_string(fileBytes);
  const fs::path root = fs::temp_directory_path() / name;
  const fs::path done = fs::temp_directory_path() / (name + ".done");
  if (!fs::exists(done)) {
    fs::remove_all(root);
    std::vector<char> bytes(fileBytes);
    for (int d = 0; d < folders; ++d) {
      fs::path folder = root / ("folder " + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < files; ++f) {
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + d * 13 + f);
        std::ofstream(folder / ("file number " + std::to_string(f) + ".bin"), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
    }
    std::ofstream{done};
  }
  return root;
}

const fs::path& Tree() {
  static const fs::path tree = MakeTree(kFolders, kFilesPerFolder, kFileBytes);
  return tree;
}

fs::path ImageFile() { return fs::temp_directory_path() / "zql-bench-image.img"; }

struct ChildRun {
  double seconds = 0;
  long peakKb = 0;
  bool ok = false;
};

// A field of /proc/self/status in kB; -1 when it cannot be read.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length);
  }
  return -1;
}

// Runs `warm`, then `work`, in a child; `work` returns 0, or -1 on
// failure. The peak is what the resident set grew by during `work` alone: `warm` has already run
// the same code (its pages are in), the memory it freed went back to the system, and the high
// water mark starts again from there. The parent's pages the child inherits count in neither.
template <typename Warm, typename Work>
ChildRun InChild(Warm warm, Work work) {
  struct Report {
    long long result = -1;
    long peakKb = -1;
    double seconds = 0;
  };
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFd[0]);
    Report report;
    if (warm()) {
      malloc_trim(0);
      const int clear = open("/proc/self/clear_refs", O_WRONLY);
      const bool reset = clear >= 0 && write(clear, "5", 1) == 1;  // the high water mark from now
      if (clear >= 0) close(clear);
      const long startKb = StatusKb("VmRSS:");
      const auto start = std::chrono::steady_clock::now();
      report.result = work();
      report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const long highKb = StatusKb("VmHWM:");
      if (reset && startKb >= 0 && highKb >= startKb) report.peakKb = highKb - startKb;
    }
    if (write(pipeFd[1], &report, sizeof report) != sizeof report) _exit(2);
    _exit(report.result < 0 ? 1 : 0);
  }
  close(pipeFd[1]);
  Report report;
  if (read(pipeFd[0], &report, sizeof report) != sizeof report) report = Report{};
  close(pipeFd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ChildRun run;
  run.seconds = report.seconds;
  run.peakKb = report.peakKb;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && report.result >= 0 && report.peakKb >= 0;
  return run;
}

// A name a folder entry can hold without long-name entries: upper case 8.3.
bool ShortNameOnly(const std::string& name) {
  const size_t dot = name.find('.');
  const size_t base = dot == std::string::npos ? name.size() : dot;
  const size_t ext = dot == std::string::npos ? 0 : name.size() - dot - 1;
  if (base == 0 || base > 8 || ext > 3) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (i == dot) continue;
    if (!(std::isupper(c) || std::isdigit(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

// The volume's metadata, from its layout and the host tree alone (never from what the builder
// stored, which would let a builder that keeps more raise its own allowance): both FATs, the
// FAT16 root area, and each folder's entries (its dot entries, and for each child its entry and
// the long-name entries its name takes) in whole sectors.
uint64_t MetadataBytes(const fat::FatVolume& v, const fs::path& tree) {
  constexpr uint64_t kLongNameChars = 13;  // characters one long-name entry holds
  const bool fat32 = v.Type() == fat::kFat32;
  uint64_t sectors = uint64_t{fat::kFatCount} * v.SectorsPerFat() + (fat32 ? 0 : fat::kRootSectors1216);
  auto folderSectors = [&](const fs::path& folder, bool root) {
    uint64_t entries = root ? 0 : 2;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      entries += 1 + (ShortNameOnly(name) ? 0 : (name.size() + kLongNameChars - 1) / kLongNameChars);
    }
    return (entries * fat::kDirEntrySize + fat::kSectorSize - 1) / fat::kSectorSize;
  };
  if (fat32) sectors += folderSectors(tree, true);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_directory()) sectors += folderSectors(e.path(), false);
  }
  return sectors * fat::kSectorSize;
}

long long BuildAndWrite(uint32_t sectors, const fs::path& tree, const fs::path& image = ImageFile(),
                        int fatType = fat::kFatAutomatic) {
  fat::FatImageBuilder builder(sectors, "DATA", fatType, true, false);
  if (!builder.Volume() || !builder.ImportFolder(tree)) return -1;
  int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, off_t{sectors} * 512) != 0) return -1;
  std::vector<uint8_t> window(kWindow);
  for (uint64_t at = 0; at < builder.Size(); at += kWindow) {
    if (!builder.ReadImage(at, window.data(), kWindow)) return -1;
    if (pwrite(fd, window.data(), kWindow, static_cast<off_t>(at)) != static_cast<ssize_t>(kWindow)) return -1;
  }
  close(fd);
  return 0;
}

// The metadata of the volume built over `sectors` with `tree`, taken outside the timed build: the
// layout of an empty volume of that size and the host tree.
// `look` at the layout of an empty volume over `sectors`; 0 when none can be made.
template <typename Look>
uint64_t LookAtEmptyVolume(uint32_t sectors, Look look) {
  fat::FatImageBuilder empty(sectors, "DATA", fat::kFatAutomatic, true, false);
  return empty.Volume() ? look(*empty.Volume()) : 0;
}

double MetadataOf(uint32_t sectors, const fs::path& tree) {
  return static_cast<double>(
      LookAtEmptyVolume(sectors, [&](const fat::FatVolume& v) { return MetadataBytes(v, tree); }));
}

// The builder's code run once on a small FAT16 and a small FAT32 volume of one file, so that the
// pages of the program and of the C and C++ libraries it touches are not counted as its memory.
bool WarmBuilder() {
  static constexpr uint32_t kSmallSectors = 256 * 1024;  // 128 MB
  const fs::path tree = MakeTree(1, 1, 1024);
  const fs::path image = fs::temp_directory_path() / "zql-bench-warm.img";
  const bool ok = BuildAndWrite(kSmallSectors, tree, image, fat::kFat16) >= 0 &&
                  BuildAndWrite(kSmallSectors, tree, image, fat::kFat32) >= 0;
  fs::remove(image);
  return ok;
}

bool NoWarming() { return true; }

long long OutsideTools() {
  const std::string image = ImageFile().string();
  fs::remove(image);
  if (truncate(image.c_str(), 0) != 0) {
    std::ofstream(image).close();
  }
  if (truncate(image.c_str(), off_t{kVolumeSectors} * 512) != 0) return -1;
  const std::string mkfs = "mkfs.fat -F 32 -n DATA '" + image + "' >/dev/null";
  const std::string copy = "cd '" + Tree().string() + "' && MTOOLS_SKIP_CHECK=1 mcopy -s -i '" + image + "' folder* ::/";
  if (std::system(mkfs.c_str()) != 0 || std::system(copy.c_str()) != 0) return -1;
  return 0;
}

// P2, paired: the outside tools, then the builder, back to back in every repetition; the time
// shown is the builder's, `ratio` is builder over tools (at most 1 is the goal) and
// `peak_per_metadata` the builder's peak memory over the volume's metadata (below 2).
void BM_P2_ImageBuilderAgainstMkfsMcopy(benchmark::State& state) {
  Tree();
  for (auto _ : state) {
    ChildRun tools = InChild(NoWarming, OutsideTools);
    ChildRun builder = InChild(WarmBuilder, [] { return BuildAndWrite(kVolumeSectors, Tree()); });
    if (!tools.ok) state.SkipWithError("mkfs.fat or mcopy failed");
    if (!builder.ok) state.SkipWithError("the image could not be built");
    state.SetIterationTime(builder.seconds);
    const double peak = static_cast<double>(builder.peakKb) * 1024;
    state.counters["tools_s"] = tools.seconds;
    state.counters["builder_s"] = builder.seconds;
    state.counters["ratio"] = builder.seconds / tools.seconds;
    state.counters["peak_MB"] = peak / (1024 * 1024);
    const double metadata = MetadataOf(kVolumeSectors, Tree());
    state.counters["metadata_MB"] = metadata / (1024 * 1024);
    state.counters["peak_per_metadata"] = peak / metadata;
  }
}
BENCHMARK(BM_P2_ImageBuilderAgainstMkfsMcopy)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly()->Unit(benchmark::kMillisecond);

// P2: the builder's peak memory over the volume's metadata (below 2), the median of 5 runs.
void BuilderMemory(benchmark::State& state, uint32_t sectors, int folders, int files, size_t fileBytes) {
  const fs::path tree = MakeTree(folders, files, fileBytes);
  std::vector<double> peaks;
  double metadata = 0;
  for (auto _ : state) {
    for (int run = 0; run < 5; ++run) {
      ChildRun builder = InChild(WarmBuilder, [&] { return BuildAndWrite(sectors, tree); });
      if (!builder.ok) state.SkipWithError("the image could not be built, or its memory not read");
      peaks.push_back(static_cast<double>(builder.peakKb) * 1024);
      metadata = MetadataOf(sectors, tree);
      state.SetIterationTime(builder.seconds);
    }
  }
  std::sort(peaks.begin(), peaks.end());
  state.counters["peak_MB"] = peaks[peaks.size() / 2] / (1024 * 1024);
  state.counters["metadata_MB"] = metadata / (1024 * 1024);
}

constexpr uint32_t kSectorsPerGb = 2 * 1024 * 1024;
const bool kMemoryCases = [] {
  struct Case {
    const char* name;
    uint32_t sectors;
    int folders, files;
    size_t fileBytes;
  } cases[] = {
      // a megabyte short of 2 GB: the largest FAT16 volume the builder makes
      {"P2_memory_2GB_FAT16", fat::FatImageBuilder::kFat32FromSectors - 2048, kFolders, kFilesPerFolder, kFileBytes},
      {"P2_memory_32GB", 32 * kSectorsPerGb, kFolders, kFilesPerFolder, kFileBytes},
      {"P2_memory_128GB", 128 * kSectorsPerGb, kFolders, kFilesPerFolder, kFileBytes},
      // a subfolder of the builder keeps its one cluster: 50 files a folder
      {"P2_memory_32GB_20000_files", 32 * kSectorsPerGb, 400, 50, 1024},
  };
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(c.name, [c](benchmark::State& state) {
      BuilderMemory(state, c.sectors, c.folders, c.files, c.fileBytes);
    })->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

// ---- P2: the image step of a production ----

// 2 KB pages, 64 to a block, two planes; the disk shows 32 GB without a system area (its LBA
// image is a sparse file), so that the volume is the one the memory figures are taken of.
constexpr const char* kStepFlashId = "98 D3 90 15 76";
constexpr flashsim::FlashIdBytes kStepFlashIdBytes{0x98, 0xD3, 0x90, 0x15, 0x76};
constexpr uint32_t kStepPageSize = 2048, kStepPagesPerBlock = 64;
constexpr uint8_t kRead10 = 0x28, kWrite10 = 0x2A;
constexpr int kStepRuns = 5;
constexpr double kBytesPerMb = 1024.0 * 1024;

bool ShortPass() {
  const char* s = getenv("ZQL_BENCH_SHORT");
  return s != nullptr && *s != '\0' && *s != '0';
}
int StepRuns() {
  const char* s = getenv("ZQL_BENCH_PAIRS");
  const int n = s != nullptr ? atoi(s) : 0;
  return ShortPass() ? 1 : n > 0 ? n : kStepRuns;
}

struct StepRun {
  double seconds = 0;
  uint64_t lineBytes = 0;  // READ(10) and WRITE(10) data, as the disk took and gave it
  bool ok = false;
};

// The image step alone on a fresh emulated disk, latency model on and the real clock: the
// partition builder lays out one public area over the whole disk with `tree` copied in.
StepRun ImageStep(uint32_t sectors, const fs::path& tree) {
  std::string pattern = (fs::temp_directory_path() / "zql-bench-step-XXXXXX").string();
  const fs::path folder = mkdtemp(pattern.data());
  std::ofstream(folder / "station.ini") << "[station]\nseed = 1\nlatency = on\n[disk1]\nchip = 0x91\nflash_id = "
                                        << kStepFlashId << "\nhub_port = 1-1\ncapacity = " << sectors << "\n";
  platform::SetClock(std::make_shared<platform::SystemClock>());
  StepRun run;
  {
    std::shared_ptr<flashsim::Station> station = flashsim::Station::Open(folder);
    if (station) {
      platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
      const uint32_t handle = platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)));
      uint8_t sense[18];
      station->disk(0).Execute(std::vector<uint8_t>{0x03, 0, 0, 0, 18}, flashsim::DataDirection::In, sense, 18);
      drive::ScsiSender sender;
      drive::CVKDrive disk(drive::DiskLink{sender, handle}, drive::DriveSettings{});
      drive::CisRecord record;
      record.SetSignature();
      record.SetGeometry({.totalBlocks = 2048, .bootBlock = 2, .secondSystemBlock = 0x0123,
                          .pagesPerBlock = kStepPagesPerBlock, .sectorsPerPage = kStepPageSize / 512});
      drive::PartitionSettings settings;
      settings.publicLabel = "DATA";
      if (disk.WriteSecureCis(record.bytes().data()) == 1) {
        station->trace().Clear();
        const auto start = std::chrono::steady_clock::now();
        run.ok = drive::CreatePartition(disk, drive::PartitionRequest{.totalSectors = sectors, .publicFolder = tree.string()},
                                        settings) == 1;
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const flashsim::TraceEntry& e : station->trace().Entries()) {
          if (!e.cdb.empty() && (e.cdb[0] == kRead10 || e.cdb[0] == kWrite10)) run.lineBytes += e.length;
        }
        run.ok = run.ok && station->trace().Dropped() == 0;
      }
    }
    platform::SetStorage(nullptr);
  }
  fs::remove_all(folder);
  return run;
}

// What the volume built over `sectors` with `tree` needs on the disk, from its layout and the
// host files alone: the formatter's area of an empty volume of that size, a cluster for each
// folder (and the FAT32 root) and the sectors of each file's bytes.
uint64_t VolumeNeededBytes(uint32_t sectors, const fs::path& tree) {
  return LookAtEmptyVolume(sectors, [&](const fat::FatVolume& v) {
    const bool fat32 = v.Type() == fat::kFat32;
    bench::VolumeNeeds needs;
    needs.formatterSectors = uint64_t{v.FirstFatSector()} + uint64_t{fat::kFatCount} * v.SectorsPerFat() +
                             (fat32 ? 0 : fat::kRootSectors1216);
    needs.sectorsPerCluster = v.SectorsPerCluster();
    needs.folderClusters = fat32 ? 1 : 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(tree)) {
      if (e.is_directory()) {
        ++needs.folderClusters;
      } else if (e.is_regular_file()) {
        needs.fileBytes.push_back(e.file_size());
      }
    }
    return bench::NeededBytes(needs);
  });
}

// P2: the image step's bytes on the line against the volume's needs written once and read back
// once (at most 1.1 is the goal), and its time against the floor of those bytes over the line
// and through the flash; medians of the runs.
void BM_P2_ImageStepAgainstFloor(benchmark::State& state) {
  const bench::FlashPart part{flashsim::TimesOfPart(kStepFlashIdBytes), kStepPageSize, kStepPagesPerBlock, 1};
  const uint64_t needed = VolumeNeededBytes(kVolumeSectors, Tree());
  const double floorSeconds = static_cast<double>(bench::DiskFloorUs(part, bench::CopyTestJob(part, needed))) / 1e6;
  std::vector<double> seconds, lineBytes;
  for (auto _ : state) {
    for (int i = 0; i < StepRuns(); ++i) {
      const StepRun run = ImageStep(kVolumeSectors, Tree());
      if (!run.ok) state.SkipWithError("the image step failed on the emulated disk");
      seconds.push_back(run.seconds);
      lineBytes.push_back(static_cast<double>(run.lineBytes));
    }
    std::sort(seconds.begin(), seconds.end());
    std::sort(lineBytes.begin(), lineBytes.end());
    state.SetIterationTime(seconds[seconds.size() / 2]);
  }
  state.counters["step_s"] = seconds[seconds.size() / 2];
  state.counters["step_floor_s"] = floorSeconds;
  state.counters["line_MB"] = lineBytes[lineBytes.size() / 2] / kBytesPerMb;
  state.counters["needed_twice_MB"] = 2 * static_cast<double>(needed) / kBytesPerMb;
}
BENCHMARK(BM_P2_ImageStepAgainstFloor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
