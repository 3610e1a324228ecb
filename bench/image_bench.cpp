// The image of a 32 GB FAT32 area with a tree of 2,000 files (100 MB), built and written to a
// sparse file a window at a time as the partition builder writes it to a disk, against mkfs.fat
// and mcopy -s doing the same into a sparse file; and the builder's peak memory at 2, 32 and
// 128 GB and with 20,000 files. Each side runs in a child process of its own, so that its peak
// memory can be read; the builder's peak is set against the volume's metadata (both FATs and
// the folders).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fat/fat_image.h"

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
  uint64_t metadataBytes = 0;
  bool ok = false;
};

// Runs `work` in a child; it returns the metadata size (0 when unknown) or -1 on failure.
template <typename Work>
ChildRun InChild(Work work) {
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFd[0]);
    long long result = work();
    if (write(pipeFd[1], &result, sizeof result) != sizeof result) _exit(2);
    _exit(result < 0 ? 1 : 0);
  }
  close(pipeFd[1]);
  long long result = -1;
  if (read(pipeFd[0], &result, sizeof result) != sizeof result) result = -1;
  close(pipeFd[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peakKb = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && result >= 0;
  run.metadataBytes = result > 0 ? static_cast<uint64_t>(result) : 0;
  return run;
}

long long BuildAndWrite(uint32_t sectors, const fs::path& tree) {
  fat::FatImageBuilder builder(sectors, "DATA", fat::kFatAutomatic, true, false);
  if (!builder.Volume() || !builder.ImportFolder(tree)) return -1;
  int fd = open(ImageFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, off_t{sectors} * 512) != 0) return -1;
  std::vector<uint8_t> window(kWindow);
  for (uint64_t at = 0; at < builder.Size(); at += kWindow) {
    if (!builder.ReadImage(at, window.data(), kWindow)) return -1;
    if (pwrite(fd, window.data(), kWindow, static_cast<off_t>(at)) != static_cast<ssize_t>(kWindow)) return -1;
  }
  close(fd);
  const fat::FatVolume& v = *builder.Volume();
  return static_cast<long long>(uint64_t{2} * v.SectorsPerFat() * 512 + v.Store().StoredSectors() * 512);
}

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

// A child that does nothing: what every child starts with, taken off both peaks.
long BaselineKb() {
  static const long kb = InChild([] { return 0LL; }).peakKb;
  return kb;
}

// P2, paired: the outside tools, then the builder, back to back in every repetition; the time
// shown is the builder's, `ratio` is builder over tools (at most 1 is the goal) and
// `peak_per_metadata` the builder's peak memory over the volume's metadata (below 2).
void BM_P2_ImageBuilderAgainstMkfsMcopy(benchmark::State& state) {
  Tree();
  for (auto _ : state) {
    ChildRun tools = InChild(OutsideTools);
    ChildRun builder = InChild([] { return BuildAndWrite(kVolumeSectors, Tree()); });
    if (!tools.ok) state.SkipWithError("mkfs.fat or mcopy failed");
    if (!builder.ok) state.SkipWithError("the image could not be built");
    state.SetIterationTime(builder.seconds);
    const double peak = static_cast<double>(builder.peakKb - BaselineKb()) * 1024;
    state.counters["tools_s"] = tools.seconds;
    state.counters["builder_s"] = builder.seconds;
    state.counters["ratio"] = builder.seconds / tools.seconds;
    state.counters["peak_MB"] = peak / (1024 * 1024);
    state.counters["metadata_MB"] = static_cast<double>(builder.metadataBytes) / (1024 * 1024);
    state.counters["peak_per_metadata"] = peak / static_cast<double>(builder.metadataBytes);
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
      ChildRun builder = InChild([&] { return BuildAndWrite(sectors, tree); });
      if (!builder.ok) state.SkipWithError("the image could not be built");
      peaks.push_back(static_cast<double>(builder.peakKb - BaselineKb()) * 1024);
      metadata = static_cast<double>(builder.metadataBytes);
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

}  // namespace
