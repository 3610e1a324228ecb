// The in-memory FAT image, read back by a small decoder written for these tests alone: the exact
// bytes of the empty volumes, where clusters may go, how directories fill and grow, how names
// are stored, and what a host folder turns into.
#include "fat/fat_image.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/tests/test_files.h"

// Every allocation of this program is counted, for the builder's peak memory.
namespace heapcount {
namespace {
// Bytes in use as malloc_usable_size reports them, so a block weighs what the allocator set aside
// for it, not what was asked for. Add and Remove both use that measure, which is why a freed block
// takes off what it put on.
std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};
// Turns true with the first block that passes through Add and stays so. The peak memory test skips
// itself while it is false, because the figures would then all be zero.
std::atomic<bool> counted{false};
}  // namespace
// Books a new block and raises the peak when needed. The compound assignment on the atomic yields
// the total right after this block's own addition, so two threads cannot both miss the moment of
// the highest total.
void Add(void* p) {
  const size_t now = live += malloc_usable_size(p);
  size_t high = peak.load();
  // A failed exchange loads the present peak into high. The loop therefore ends either with this
  // total stored or with the discovery that another thread has already stored one at least as
  // high.
  while (now > high && !peak.compare_exchange_weak(high, now)) {
  }
  counted = true;
}
// The block must still be allocated here, because its size is asked of the allocator. Callers
// remove first and free afterwards.
void Remove(void* p) { live -= malloc_usable_size(p); }
bool Counting() { return counted; }
// The heap in use now, from which the peak counts again.
size_t StartPeak() {
  // The peak drops to what is live now, so a later Peak() minus the returned value is the growth
  // since this call. The two loads agree as long as no other thread allocates between them.
  peak = live.load();
  return live;
}
size_t Peak() { return peak; }
}  // namespace heapcount

void* operator new(size_t n) {
  // malloc(0) may return null, which would look like a failure in the next line, while operator
  // new must give a real pointer for zero bytes. Asking for one byte avoids that.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  heapcount::Add(p);
  return p;
}
// The array forms and the sized deletes forward to the two plain operators, so a block is booked
// once on the way in and once on the way out, whichever form the caller uses.
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // Before the free, since Remove still asks the allocator for the size of this block.
  heapcount::Remove(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace zql::fat {
namespace {

namespace fs = std::filesystem;


// Turns the UTF-16 units of a stored long name into UTF-8, so the tests can compare it with the
// name they passed in. The branches choose one to four bytes by the size of the code point.
std::string Utf16ToUtf8(const std::u16string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    // A high surrogate takes the next unit with it. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
    // = 0x1F600, written below as F0 9F 98 80. A high surrogate in the last place has no partner
    // and goes out as three bytes.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size()) cp = 0x10000 + ((cp - 0xD800) << 10) + (in[++i] - 0xDC00);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// The checksum that ties long name entries to their short entry: rotate the sum right by one bit,
// add the next byte, keep eight bits. For README  TXT the sum starts as 0x52, becomes 0x29 + 0x45
// = 0x6E, and ends at 0x73. It is computed here apart from the builder's ShortNameChecksum, so an
// error there cannot hide itself.
uint8_t Checksum(const uint8_t* name11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + name11[i]);
  return sum;
}

// Reads a FAT image the way a host would: from the boot sector's own fields.
class ImageReader {
 public:
  // One directory entry as List found it, with the long name pieces in front of it already joined.
  // The volume label comes out as an Item as well, with attribute 0x08, so callers that want files
  // and folders only have to skip it.
  struct Item {
    std::string shortName;  // "NAME.EXT"
    // The 11 name bytes as stored, padded with spaces and without a dot, for tests that check the
    // exact bytes rather than the readable form.
    std::string raw11;
    std::string longName;   // UTF-8, empty when none
    // Stays true for an entry without long name pieces, so it says something only when longEntries
    // is above zero.
    bool longNameWellFormed = true;
    size_t longEntries = 0;
    uint8_t attribute = 0;
    // Zero for an empty file and for a ".." that points at the root.
    uint32_t cluster = 0;
    uint32_t size = 0;
    uint16_t time = 0;
    uint16_t date = 0;
  };

  // Copies the image, so the reader keeps showing the state at this moment while the test goes on
  // changing the volume. Everything else is worked out from the boot sector at volumeStart, in an
  // order where each value needs the ones before it.
  ImageReader(std::span<const uint8_t> image, uint32_t volumeStart) : image_(image.begin(), image.end()), start_(volumeStart) {
    const uint8_t* b = At(start_);
    spc = b[13];
    reserved = GetLe16(b + 14);
    fats = b[16];
    rootEntries = GetLe16(b + 17);
    // The 16-bit count is zero when the volume is too large for it or is FAT32, and then the
    // 32-bit count holds the number.
    total = GetLe16(b + 19) ? GetLe16(b + 19) : GetLe32(b + 32);
    fatSize = GetLe16(b + 22) ? GetLe16(b + 22) : GetLe32(b + 36);
    // A zero in the 16-bit FAT size is what marks FAT32 here, not the cluster count, so a FAT32
    // volume with few clusters is still read as one.
    fat32 = GetLe16(b + 22) == 0;
    rootCluster = fat32 ? GetLe32(b + 44) : 0;
    // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors, and the zero entries
    // of FAT32 take none.
    rootSectors = (rootEntries * 32 + kSectorSize - 1) / kSectorSize;
    // Counted from the start of the image, not of the volume. A bare volume with 1 reserved
    // sector, two FATs of 6 and a root of 32 has its data at sector 45. Behind a boot record all
    // of this moves up by 63.
    dataStart = uint64_t{start_} + reserved + uint64_t{fats} * fatSize + rootSectors;
    // Sectors left over that do not fill a cluster are dropped: 4000 sectors with data from sector
    // 45 and 2 sectors per cluster give 3955 / 2 = 1977 clusters.
    dataClusters = static_cast<uint32_t>((total - (dataStart - start_)) / spc);
    bits = fat32 ? 32 : dataClusters < 4085 ? 12 : 16;
    // The first FAT is gathered into one block because At promises only one sector at a time,
    // while a 12-bit entry may lie across two. Entry 341 starts at byte 511 and ends in byte 512.
    fat_.resize(size_t{fatSize} * kSectorSize);
    for (uint32_t i = 0; i < fatSize; ++i) {
      std::memcpy(fat_.data() + i * kSectorSize, At(uint64_t{start_} + reserved + i), kSectorSize);
    }
  }

  // The image ends soon after its last used sector, so a sector past that end reads as zeros, as
  // it would on a blank disk. The pointer is good for one sector only, because the zero block is
  // no longer than that.
  const uint8_t* At(uint64_t sector) const {
    static const uint8_t kZero[kSectorSize] = {};
    if ((sector + 1) * kSectorSize > image_.size()) return kZero;
    return image_.data() + sector * kSectorSize;
  }

  // Entry n of the first FAT, whatever the width; n must lie inside that FAT. The top four bits of
  // a FAT32 entry are reserved and masked off.
  uint32_t Fat(uint32_t n) const {
    const uint8_t* fat = fat_.data();
    if (bits == 12) {
      // Two 12-bit entries share three bytes. Entry 2 starts at byte 3 and is the low 12 bits of
      // the word there; entry 3 starts at byte 4 and is the high 12 bits of its word.
      uint16_t w = GetLe16(fat + n + n / 2);
      return (n & 1) ? w >> 4 : w & 0xFFF;
    }
    if (bits == 16) return GetLe16(fat + n * 2);
    return GetLe32(fat + n * 4) & 0x0FFFFFFF;
  }

  bool IsEnd(uint32_t v) const { return bits == 12 ? v >= 0xFF8 : bits == 16 ? v >= 0xFFF8 : v >= 0x0FFFFFF8; }

  // Follows the FAT from a first cluster and returns the clusters in order, the one with the end
  // mark included. A first cluster of 0, as an empty file has, gives an empty chain, and a link to
  // 0 or 1 stops the walk.
  std::vector<uint32_t> Chain(uint32_t first) const {
    std::vector<uint32_t> chain;
    // A chain without loops cannot hold more clusters than the volume has. The limit on its length
    // is what ends the walk when an entry points back into the chain.
    for (uint32_t c = first; c >= 2 && chain.size() <= dataClusters; c = Fat(c)) {
      chain.push_back(c);
      if (IsEnd(Fat(c))) break;
    }
    return chain;
  }

  // Data clusters are numbered from 2, so cluster 2 lies at dataStart itself. With 8 sectors per
  // cluster, cluster 5 starts 24 sectors further on.
  uint64_t ClusterSector(uint32_t c) const { return dataStart + uint64_t{c - 2} * spc; }

  // Cluster 0 stands for the root, as in a ".." entry. On FAT12 and FAT16 the root is the fixed
  // area between the FATs and the data; on FAT32 it is the chain that starts at the boot sector's
  // root cluster.
  std::vector<uint64_t> DirSectors(uint32_t cluster) const {
    std::vector<uint64_t> out;
    if (cluster == 0 && !fat32) {
      for (uint32_t i = 0; i < rootSectors; ++i) out.push_back(uint64_t{start_} + reserved + uint64_t{fats} * fatSize + i);
      return out;
    }
    for (uint32_t c : Chain(cluster == 0 ? rootCluster : cluster)) {
      for (uint32_t i = 0; i < spc; ++i) out.push_back(ClusterSector(c) + i);
    }
    return out;
  }

  // Reads a folder entry by entry the way a host does. Long name pieces are held back in pending
  // until the short entry they belong to arrives, and then decoded together with it.
  std::vector<Item> List(uint32_t cluster) const {
    std::vector<Item> items;
    std::vector<const uint8_t*> pending;
    for (uint64_t s : DirSectors(cluster)) {
      for (uint32_t i = 0; i < kSectorSize / 32; ++i) {
        const uint8_t* e = At(s) + i * 32;
        // A zero first byte ends the folder, whatever stands behind it. The test with a stale
        // entry behind the end mark relies on this.
        if (e[0] == 0) return items;
        if (e[0] == 0xE5) {
          // A long name has to stand directly in front of its short entry. A deleted entry in
          // between breaks that link, so the pieces collected so far are dropped.
          pending.clear();
          continue;
        }
        if (e[11] == 0x0F) {
          pending.push_back(e);
          continue;
        }
        Item it;
        it.raw11.assign(reinterpret_cast<const char*>(e), 11);
        for (int k = 0; k < 8 && e[k] != ' '; ++k) it.shortName += static_cast<char>(e[k]);
        if (e[8] != ' ') {
          it.shortName += '.';
          for (int k = 8; k < 11 && e[k] != ' '; ++k) it.shortName += static_cast<char>(e[k]);
        }
        it.attribute = e[11];
        // Only FAT32 splits the cluster number, with the upper half at offset 20. On the narrower
        // FATs that field is left out of the number.
        it.cluster = GetLe16(e + 26) | (fat32 ? uint32_t{GetLe16(e + 20)} << 16 : 0);
        it.size = GetLe32(e + 28);
        it.time = GetLe16(e + 22);
        it.date = GetLe16(e + 24);
        if (!pending.empty()) DecodeLongName(pending, e, it);
        pending.clear();
        items.push_back(it);
      }
    }
    return items;
  }

  // Matches the short or the long name exactly, with upper and lower case kept apart, and returns
  // a copy of the first match. A long-named file can thus be found by its alias too.
  std::optional<Item> Find(uint32_t dirCluster, const std::string& name) const {
    for (const Item& it : List(dirCluster)) {
      if (it.shortName == name || it.longName == name) return it;
    }
    return std::nullopt;
  }

  std::vector<uint8_t> Contents(const Item& it) const {
    std::vector<uint8_t> out;
    for (uint32_t c : Chain(it.cluster)) {
      for (uint32_t i = 0; i < spc; ++i) {
        const uint8_t* p = At(ClusterSector(c) + i);
        out.insert(out.end(), p, p + kSectorSize);
      }
    }
    // The clusters are read whole and then cut to the recorded size. The smaller of the two
    // lengths is taken so that a chain too short for its size gives short contents, instead of
    // being filled up with zeros that might pass for data.
    out.resize(std::min<size_t>(out.size(), it.size));
    return out;
  }

  // Layout values set once by the constructor and left public for the tests to compare. Sizes are
  // in sectors; a FAT32 volume has zero root entries and a root cluster instead.
  uint32_t spc = 0, reserved = 0, fats = 0, rootEntries = 0, total = 0, fatSize = 0, rootCluster = 0;
  uint32_t rootSectors = 0, dataClusters = 0, bits = 0;
  uint64_t dataStart = 0;
  bool fat32 = false;

 private:
  // Joins the pieces into the name and checks them on the way. The name comes back even when a
  // check fails, and the flag tells the two cases apart.
  static void DecodeLongName(const std::vector<const uint8_t*>& pieces, const uint8_t* shortEntry, Item& it) {
    // The 13 characters of a piece lie in three groups of 5, 6 and 2, because the attribute,
    // checksum and cluster fields keep the places they have in a short entry.
    static constexpr size_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    uint8_t sum = Checksum(shortEntry);
    size_t n = pieces.size();
    it.longEntries = n;
    // The first piece on disk is the end of the name. It carries the bit 0x40 and the number of
    // pieces, so a name in three pieces starts with 0x43.
    bool ok = (pieces[0][0] & 0x40) && (pieces[0][0] & 0x3F) == n;
    std::u16string chars;
    for (size_t k = 0; k < n; ++k) {
      const uint8_t* p = pieces[n - 1 - k];  // physically last is the first piece
      // Each piece must have its number in the sequence, the checksum of the short entry that
      // follows and a zero cluster field. The checksum is what shows that the name belongs to this
      // entry and not to an older one.
      ok = ok && (p[0] & 0x3F) == k + 1 && p[13] == sum && GetLe16(p + 26) == 0;
      for (size_t off : kOffsets) chars.push_back(static_cast<char16_t>(GetLe16(p + off)));
    }
    // A name that fills its pieces exactly, with 13 or 26 characters for example, has no end mark.
    // Otherwise one zero unit follows the name and all units after it must be 0xFFFF: 27
    // characters in 39 places leave one mark and 11 units of padding.
    size_t end = chars.find(u'\0');
    if (end != std::u16string::npos) {
      for (size_t k = end + 1; k < chars.size(); ++k) ok = ok && chars[k] == 0xFFFF;
      chars.resize(end);
    }
    it.longName = Utf16ToUtf8(chars);
    it.longNameWellFormed = ok;
  }

  std::vector<uint8_t> image_;
  uint32_t start_;
  std::vector<uint8_t> fat_;
};

// Deterministic clock and random numbers for every test here.
class FatImageTest : public ::testing::Test {
 protected:
  // Runs before each test body, so the builders made there take their time from the fake clock.
  // The label's stamp in the empty volume test depends on it.
  void SetUp() override {
    platform::SetClock(std::make_shared<platform::FakeClock>());
    platform::SetRandom(std::make_shared<platform::SeededRandom>(7));
  }
  void TearDown() override {
    platform::SetClock(nullptr);
    platform::SetRandom(nullptr);
  }

  static ImageReader Read(FatImageBuilder& b, bool mbr) { return ImageReader(b.Data(), mbr ? 63 : 0); }
};

// A folder under the system's temporary folder, removed with everything in it.
using testfiles::TempFolder;
using testfiles::WriteBytes;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // The last term puts the sector number into the bytes. Without it every sector would look the
  // same, since 512 * 131 is a multiple of 256, and a file with its sectors in the wrong order
  // would pass. The seed tells files apart.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
  return v;
}

std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

// ---------------------------------------------------------------------------------------------

TEST(FatImageType, WidthFollowsTheSizeAndTheClusterCount) {
  // The sizes come in pairs around each limit. At 8 sectors per cluster, 32,736 sectors less 1
  // reserved, two FATs of 12 and a root of 32 leave 32,679, which is 4,084 clusters; one sector
  // more leaves 32,680 and makes it 4,085. The pair 16,404 and 16,405 does the same for FAT16 with
  // 4 sectors per cluster.
  struct Case {
    uint32_t sectors;
    int requested;
    bool mbr;
    FatType expected;
  } cases[] = {
      // by the size
      {0x7FFF, kFatAutomatic, true, kFat12},
      {0x8000, kFatAutomatic, true, kFat16},
      {0x3FFFFF, kFatAutomatic, true, kFat16},
      {0x400000, kFatAutomatic, true, kFat32},
      {0x400000, kFatAutomatic, false, kFat32},
      // a bare FAT12 volume of 4,085 clusters or more would be read as FAT16
      {32736, kFatAutomatic, false, kFat12},  // 4,084 clusters
      {32737, kFatAutomatic, false, kFat16},
      {0x7FFF, kFatAutomatic, false, kFat16},
      // and a bare FAT16 volume of 65,525 clusters or more as FAT32
      {4194144, kFatAutomatic, false, kFat16},  // 65,524 clusters of 64 sectors
      {4194145, kFatAutomatic, false, kFat32},
      // a width asked for is kept where hosts read it as that width
      {0x8000, kFat12, true, kFat12},
      {0x8000, kFat12, false, kFat16},
      {600000, kFat12, false, kFat32},  // 74,000 clusters of 8 sectors
      {524617, kFat12, false, kFat16},  // as FAT32 it would have too few clusters
      {16404, kFat16, false, kFat12},
      {16405, kFat16, false, kFat16},
      // FAT32 is told by its boot sector: kept, however few its clusters
      {0x7FFF, kFat32, false, kFat32},
      {0x7FFF, 7, false, kFatAutomatic},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FatImageBuilder::ResolveType(c.sectors, c.requested, c.mbr), c.expected)
        << c.sectors << " " << c.requested << " " << c.mbr;
  }
  // A width that does not exist resolves to kFatAutomatic, as the last case above shows. A builder
  // asked for one has no volume, and its image is empty.
  FatImageBuilder bad(100000, "", 7, false, false);
  EXPECT_EQ(bad.Volume(), nullptr);
  EXPECT_TRUE(bad.Data().empty());
}

TEST(SectorStore, HoldsOnlySectorsWithDataAndSizesInFourSectorSteps) {
  SectorStore store;
  uint8_t data[kSectorSize];
  std::memset(data, 0xA5, sizeof data);
  // Sector 100 is the first one written, so the end is 101. The size goes up to the next multiple
  // of four, 104.
  ASSERT_TRUE(store.Write(101 - 1, data, 1));
  EXPECT_EQ(store.HighestEnd(), 101u);
  EXPECT_EQ(store.ImageBytes(), 104u * kSectorSize);

  // zeros over sectors never written take no memory but count into the size
  std::vector<uint8_t> zeros(300 * kSectorSize, 0);
  // Covers sectors 200 to 499. The end becomes 500, already a multiple of four, while the number
  // of stored sectors stays at one.
  ASSERT_TRUE(store.Write(200, zeros.data(), 300));
  EXPECT_EQ(store.StoredSectors(), 1u);
  EXPECT_EQ(store.ImageBytes(), 500u * kSectorSize);
  // zeros over a sector with data replace it
  ASSERT_TRUE(store.Write(20000, data, 1));
  // Sector 100 is overwritten, not released: with sector 20000 the store still counts two sectors,
  // although one of them now holds zeros.
  ASSERT_TRUE(store.Write(100, zeros.data(), 1));
  EXPECT_EQ(store.StoredSectors(), 2u);

  uint8_t back[3 * kSectorSize];
  store.Read(99, back, 3);
  EXPECT_TRUE(std::all_of(back, back + sizeof back, [](uint8_t b) { return b == 0; }));
  // Three sectors around the one at 20000. The bytes on both sides of its edges show that stored
  // and missing sectors join at the right place.
  store.Read(19999, back, 3);
  EXPECT_EQ(back[kSectorSize - 1], 0);
  EXPECT_EQ(back[kSectorSize], 0xA5);
  EXPECT_EQ(back[2 * kSectorSize - 1], 0xA5);
  EXPECT_EQ(back[2 * kSectorSize], 0);
  // the files' data lies elsewhere but reaches the size
  store.Reach(30001);
  EXPECT_EQ(store.ImageBytes(), 30004u * kSectorSize);
  // One sector at the highest number would end past what 32 bits can count, so the write is
  // refused.
  EXPECT_FALSE(store.Write(UINT32_MAX, data, 1));
}

// ---------------------------------------------------------------------------------------------
// The empty volumes, field by field.

struct EmptyCase {
  // The fields up to label are the builder's input, and those after it are what must be found. The
  // partition type and the end address count only for cases with a boot record, so bare volumes
  // leave them zero.
  const char* name;
  uint32_t total;
  int type;
  bool mbr;
  const char* label;
  // expectations
  uint32_t volumeSectors, spc, reserved, fatSize, rootEntries, clusterCount;
  uint8_t partitionType;
  // Head, then the sector number with the top two cylinder bits above it, then the low eight
  // cylinder bits. {31, 63, 64} is cylinder 64, the last of 65; {31, 0xFF, 0xFF} is cylinder 1023,
  // the highest that fits.
  uint8_t endChs[3];
  // Eight characters with the padding, as stored. The test also takes from it which FAT width it
  // is dealing with.
  const char* typeName;
};

class FatImageEmpty : public FatImageTest {};

TEST_F(FatImageEmpty, BootSectorMbrAndFatMatchTheLayout) {
  // With a boot record the volume ends on a whole cylinder of 2016 sectors: 131072 holds 65 of
  // them, 131040 sectors, less 63 in front gives 130977. In the case with the longer FAT, 128
  // sectors would leave 32,767 clusters, which need 32,769 entries with the two reserved ones, and
  // only 32,768 fit. At 129 sectors there are 32,766 clusters left.
  const EmptyCase cases[] = {
      {"fat12 bare", 4000, kFatAutomatic, false, "SMALL", 4000, 2, 1, 6, 512, 1977, 0, {0, 0, 0}, "FAT12   "},
      // as FAT12 it would have 4,085 clusters, which hosts read as FAT16
      {"fat16 for a fat12 size", 32737, kFatAutomatic, false, "EDGE", 32737, 4, 1, 32, 512, 8160, 0, {0, 0, 0}, "FAT16   "},
      // the estimate gives 128 sectors per FAT, one entry short of the 32,767 data clusters
      {"fat16 with a FAT longer than its estimate", 524561, kFatAutomatic, false, "", 524561, 16, 1, 129, 512, 32766, 0,
       {0, 0, 0}, "FAT16   "},
      {"fat16 mbr", 131072, kFatAutomatic, true, "PUBLIC", 130977, 4, 1, 128, 512, 32672, 0x06, {31, 63, 64}, "FAT16   "},
      // 2,080 cylinders: the end address is clamped at cylinder 1023
      {"fat32 mbr", 0x400000, kFatAutomatic, true, "", 4193217, 8, 32, 4091, 0, 523125, 0x0B, {31, 0xFF, 0xFF},
       "FAT32   "},
      {"fat32 bare", 600000, kFat32, false, "BIG", 600000, 8, 32, 586, 0, 74849, 0, {0, 0, 0}, "FAT32   "},
  };
  for (const EmptyCase& c : cases) {
    SCOPED_TRACE(c.name);
    FatImageBuilder b(c.total, c.label, c.type, c.mbr, false);
    ASSERT_NE(b.Volume(), nullptr);
    std::span<const uint8_t> img = b.Data();
    // The boot record and the rest of the first track take 63 sectors; a bare volume starts at
    // sector 0.
    uint32_t start = c.mbr ? 63 : 0;
    const uint8_t* bs = img.data() + start * kSectorSize;
    bool fat32 = std::string_view(c.typeName) == "FAT32   ";

    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bs + 3), 8), "QUERNA  ");
    EXPECT_EQ(GetLe16(bs + 11), 512);
    EXPECT_EQ(bs[13], c.spc);
    EXPECT_EQ(GetLe16(bs + 14), c.reserved);
    EXPECT_EQ(bs[16], 2);
    EXPECT_EQ(GetLe16(bs + 17), c.rootEntries);
    // The 16-bit count is filled only for FAT12 and FAT16 volumes below 65,536 sectors. The 32-bit
    // count checked further down holds the size in every case, so small volumes carry it twice.
    EXPECT_EQ(GetLe16(bs + 19), (!fat32 && c.volumeSectors < 0x10000) ? c.volumeSectors : 0u);
    EXPECT_EQ(bs[21], 0xF8);
    // 63 sectors per track and 32 heads give the 2016 sectors per cylinder that the partition
    // sizes are built on.
    EXPECT_EQ(GetLe16(bs + 24), 63);
    EXPECT_EQ(GetLe16(bs + 26), 32);
    EXPECT_EQ(GetLe32(bs + 28), c.mbr ? 63u : 0u);
    EXPECT_EQ(GetLe32(bs + 32), c.volumeSectors);
    EXPECT_EQ(bs[510], 0x55);
    EXPECT_EQ(bs[511], 0xAA);
    // An unnamed volume still has a text in its boot sector, padded to 11 characters, but no label
    // entry in the root. The end of this loop checks the second half of that.
    std::string label = *c.label ? (std::string(c.label) + "           ").substr(0, 11) : "NO NAME    ";
    if (fat32) {
      EXPECT_EQ(std::vector<uint8_t>(bs, bs + 3), (std::vector<uint8_t>{0xEB, 0x58, 0x90}));
      EXPECT_EQ(GetLe16(bs + 22), 0);
      EXPECT_EQ(GetLe32(bs + 36), c.fatSize);
      EXPECT_EQ(GetLe32(bs + 44), 2u);
      EXPECT_EQ(GetLe16(bs + 48), 1);
      EXPECT_EQ(GetLe16(bs + 50), 6);
      EXPECT_EQ(bs[66], 0x29);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bs + 71), 11), label);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bs + 82), 8), c.typeName);
      EXPECT_EQ(bs[90], 0xCD);  // not bootable: INT 18h first
      EXPECT_EQ(bs[91], 0x18);
      const uint8_t* info = bs + kSectorSize;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(info), 4), "RRaA");
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(info + 484), 4), "rrAa");
      // All ones mean that the number of free clusters is not known, so a host has to count them
      // itself. The field after it is the cluster to start looking from.
      EXPECT_EQ(GetLe32(info + 488), 0xFFFFFFFFu);
      EXPECT_EQ(GetLe32(info + 492), 2u);
      EXPECT_EQ(info[510], 0x55);
      const uint8_t* third = bs + 2 * kSectorSize;
      EXPECT_TRUE(std::all_of(third, third + 510, [](uint8_t v) { return v == 0; }));
      EXPECT_EQ(third[510], 0x55);
      // The boot sector, the information sector and the third sector are repeated from sector 6
      // on, the place the boot sector names as its backup. Any change to one of the three has to
      // reach its copy.
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(std::memcmp(bs + k * kSectorSize, bs + (6 + k) * kSectorSize, kSectorSize), 0) << "backup " << k;
      }
    } else {
      EXPECT_EQ(std::vector<uint8_t>(bs, bs + 3), (std::vector<uint8_t>{0xEB, 0x3E, 0x90}));
      EXPECT_EQ(GetLe16(bs + 22), c.fatSize);
      EXPECT_EQ(bs[38], 0x29);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bs + 43), 11), label);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bs + 54), 8), c.typeName);
      EXPECT_EQ(bs[62], 0xCD);
      EXPECT_EQ(bs[63], 0x18);
    }

    if (c.mbr) {
      const uint8_t* e = img.data() + 446;
      EXPECT_EQ(e[0], 0x00);
      // Head 1, sector 1, cylinder 0: with 63 sectors per track this is sector 63, the same start
      // the 32-bit field gives.
      EXPECT_EQ(std::vector<uint8_t>(e + 1, e + 4), (std::vector<uint8_t>{1, 1, 0}));
      EXPECT_EQ(e[4], c.partitionType);
      EXPECT_EQ(std::vector<uint8_t>(e + 5, e + 8), std::vector<uint8_t>(c.endChs, c.endChs + 3));
      EXPECT_EQ(GetLe32(e + 8), 63u);
      // the volume is exactly the partition
      EXPECT_EQ(GetLe32(e + 12), c.volumeSectors);
      // Start plus length must be a multiple of 2016, so that the partition ends with a full
      // cylinder. 130977 leaves a remainder of 1953, which is 2016 - 63.
      EXPECT_EQ(GetLe32(e + 12) % 2016, 2016u - 63);
      EXPECT_EQ(img[510], 0x55);
      EXPECT_EQ(img[511], 0xAA);
    }

    // the FAT's first entries, in both copies
    const uint8_t* fat1 = img.data() + (start + c.reserved) * kSectorSize;
    const uint8_t* fat2 = fat1 + size_t{c.fatSize} * kSectorSize;
    // The first two entries hold the media byte and an end mark. FAT32 has a third, since its root
    // occupies cluster 2. FAT32 must be asked for first here, because the fifth character of both
    // FAT12 and FAT32 is a 2.
    std::vector<uint8_t> head = fat32 ? std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}
                                : c.typeName[4] == '2' ? std::vector<uint8_t>{0xF8, 0xFF, 0xFF}
                                                       : std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::vector<uint8_t>(fat1, fat1 + head.size()), head);
    EXPECT_EQ(std::memcmp(fat1, fat2, size_t{c.fatSize} * kSectorSize), 0);
    EXPECT_EQ(b.Volume()->ClusterCount(), c.clusterCount);

    // label entry first in the root, stamped with the clock's time
    ImageReader r(img, start);
    auto root = r.List(0);
    if (*c.label) {
      ASSERT_FALSE(root.empty());
      EXPECT_EQ(root[0].raw11, label);
      EXPECT_EQ(root[0].attribute, 0x08);
      // The date packs the years since 1980, the month and the day, and the time packs hours,
      // minutes and two-second steps. Together they are 2 January 2026, 08:30:00, the fake clock's
      // time.
      EXPECT_EQ(root[0].date, (2026 - 1980) * 512 + 1 * 32 + 2);
      EXPECT_EQ(root[0].time, 8 * 2048 + 30 * 32);
    } else {
      EXPECT_TRUE(root.empty());
    }
    EXPECT_EQ(b.Size() % (4 * kSectorSize), 0u);
  }
}

TEST_F(FatImageEmpty, BootableVolumeIsMarkedActiveAndGetsAShortTrackBootCopy) {
  FatImageBuilder b(131072, "BOOT", kFatAutomatic, true, true);
  std::span<const uint8_t> img = b.Data();
  EXPECT_EQ(img[446], 0x80);
  const uint8_t* bs = img.data() + 63 * kSectorSize;
  EXPECT_NE(bs[62], 0xCD);  // no INT 18h in front of a bootable volume's code
  const uint8_t* copy = img.data() + 32 * kSectorSize;
  // The copy at sector 32 counts 32 reserved sectors and so finds the FAT at 64. The volume's own
  // boot sector at 63 with one reserved sector finds it at the same place.
  EXPECT_EQ(GetLe16(copy + 14), 32);  // one more track of reserved sectors reaches the same FAT
  EXPECT_EQ(GetLe32(copy + 28), 32u);
  EXPECT_EQ(GetLe16(copy + 24), 32);
  // The two boot sectors may differ only in their first 36 bytes, where the layout fields stand.
  // Label, type name and code must be identical.
  EXPECT_EQ(std::memcmp(copy + 36, bs + 36, kSectorSize - 36), 0);
}

TEST_F(FatImageEmpty, TooSmallOrUnsupportedSizesGiveNoVolume) {
  // 2015 is one sector short of a cylinder. The 20 sectors of the second case do not even hold the
  // reserved sector and the 32 sectors of a FAT12 root.
  struct Case {
    uint32_t total;
    int type;
    bool mbr;
  } cases[] = {
      {2015, kFatAutomatic, true},  // less than one cylinder behind the boot record
      {20, kFat12, false},
      {0, kFatAutomatic, false},
  };
  for (const Case& c : cases) {
    FatImageBuilder b(c.total, "X", c.type, c.mbr, false);
    EXPECT_EQ(b.Volume(), nullptr) << c.total;
    // Importing into a builder without a volume has to come back with 0.
    EXPECT_EQ(b.ImportFolder(fs::temp_directory_path()), 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Clusters never go past the volume.

class FatImageAllocation : public FatImageTest {};

TEST_F(FatImageAllocation, FileDataStaysInsideTheVolume) {
  struct Case {
    const char* name;
    uint32_t total;
    int type;
    bool mbr;
  } cases[] = {
      {"fat12", 4001, kFatAutomatic, false},  // data reach the last sector, which is not on a 4-sector step
      {"fat16 mbr", 40000, kFatAutomatic, true},
      {"fat32", 66000, kFat32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FatImageBuilder b(c.total, "", c.type, c.mbr, false);
    FatVolume* v = b.Volume();
    ASSERT_NE(v, nullptr);
    uint32_t start = c.mbr ? 63 : 0;
    {
      ImageReader r(b.Data(), start);
      // What a host counts from the boot sector, bounded by what the FAT can hold.
      uint32_t fatEntries = r.fatSize * kSectorSize * 8 / (c.type == kFat32 ? 32 : c.total <= 0x7FFF ? 12 : 16);
      EXPECT_EQ(v->ClusterCount(), std::min(r.dataClusters, fatEntries - 2));
    }
    uint64_t clusterBytes = uint64_t{v->SectorsPerCluster()} * kSectorSize;
    uint32_t freeBefore = v->FreeClusters();
    // one cluster more than there is: refused at once, nothing taken
    int calls = 0;
    auto count = [&](uint8_t*, size_t) { return ++calls, true; };
    // The size alone shows that the file cannot fit. The untouched call counter proves that the
    // refusal comes before the source is read at all.
    EXPECT_EQ(v->AddFile("TOOBIG.BIN", (freeBefore + 1) * clusterBytes, {}, count), kImageEntryNotCreated);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(v->FreeClusters(), freeBefore);
    // exactly every free cluster: fits, and the last one ends inside the volume
    auto fill = [](uint8_t* out, size_t n) { return std::memset(out, 0x5A, n), true; };
    ASSERT_EQ(v->AddFile("FULL.BIN", freeBefore * clusterBytes, {}, fill), kImageOk);
    EXPECT_EQ(v->FreeClusters(), 0u);
    ImageReader r(b.Data(), start);
    auto item = r.Find(0, "FULL.BIN");
    ASSERT_TRUE(item.has_value());
    auto chain = r.Chain(item->cluster);
    ASSERT_EQ(chain.size(), freeBefore);
    uint32_t highest = *std::max_element(chain.begin(), chain.end());
    // The end of the highest cluster in the chain, not its start, must lie within the volume. Both
    // sides are counted from the start of the image.
    EXPECT_LE(r.ClusterSector(highest) + r.spc, uint64_t{start} + r.total);
    // On the 4001-sector volume the usual rounding to four sectors would give 4004, three more
    // than there are. The image size has to stop at the volume's end.
    EXPECT_LE(b.Size(), (uint64_t{start} + r.total) * kSectorSize);
    EXPECT_EQ(v->AddFile("ONEMORE.BIN", Text("x"), {}), kImageEntryNotCreated);
  }
}

TEST_F(FatImageAllocation, Fat32EntriesKeepTheirTopBitsOutOfTheChain) {
  FatImageBuilder b(600000, "", kFat32, false, false);
  FatVolume* v = b.Volume();
  ASSERT_NE(v, nullptr);
  struct Case {
    uint32_t value;
    bool end;
  } ends[] = {
      {0x0FFFFFF8, true}, {0x0FFFFFFF, true}, {0xFFFFFFF8, true}, {0xFFFFFFFF, true},
      {0x0FFFFFF7, false}, {0x0FFFFFF0, false}, {0xF0000003, false}, {0x00000000, false},
  };
  for (const Case& c : ends) EXPECT_EQ(v->IsEndOfChain(c.value), c.end) << std::hex << c.value;

  // The builder's own end marks are 0x0FFFFFFF and must end a chain.
  ASSERT_EQ(v->AddFile("A.BIN", Pattern(3 * 4096, 1), {}), kImageOk);
  ImageReader r(b.Data(), 0);
  auto item = r.Find(0, "A.BIN");
  ASSERT_TRUE(item.has_value());
  uint32_t last = r.Chain(item->cluster).back();
  EXPECT_TRUE(v->IsEndOfChain(v->GetFatEntry(last)));
  EXPECT_EQ(v->GetFatEntry(last), 0x0FFFFFFFu);

  // Writing an entry keeps the reserved top bits and reading masks them off.
  v->SetFatEntry(100, 0xF0000000u | 0x1234);
  v->SetFatEntry(100, 0x00000077);
  EXPECT_EQ(v->GetFatEntry(100), 0x77u);
  std::span<const uint8_t> img = b.Data();
  // The FAT begins behind the 32 reserved sectors and an entry takes four bytes, so entry 100 is
  // at byte 400 of the FAT. The raw bytes are read because GetFatEntry would mask the bits in
  // question.
  EXPECT_EQ(GetLe32(img.data() + (32 + 0) * kSectorSize + 100 * 4), 0x00000077u);
  v->SetFatEntry(101, 0xF0000000u);
  v->SetFatEntry(101, 0x0FFFFFFF);
  img = b.Data();
  EXPECT_EQ(GetLe32(img.data() + 32 * kSectorSize + 101 * 4), 0x0FFFFFFFu);
  EXPECT_EQ(v->GetFatEntry(101), 0x0FFFFFFFu);
}

TEST_F(FatImageAllocation, DamagedDirectoryChainsEndTheWalk) {
  // A root chain that loops back on itself, or runs into a free or out-of-range entry, is walked
  // to its last sound cluster and no further.
  struct Case {
    const char* name;
    uint32_t link;  // what the root's last cluster is made to point at (0 = its first cluster)
  } cases[] = {{"loop to start", 0}, {"self loop", 1}, {"free entry", 2}, {"beyond the volume", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FatImageBuilder b(600000, "", kFat32, false, false);
    FatVolume* v = b.Volume();
    // A cluster of 8 sectors holds 128 entries, and each of these names takes one. The 130 files
    // push the root into a second cluster and leave 126 slots free there.
    for (int i = 0; i < 130; ++i) ASSERT_EQ(v->AddFile("F" + std::to_string(i), Text("x"), {}), kImageOk);
    ImageReader before(b.Data(), 0);
    auto chain = before.Chain(2);
    ASSERT_EQ(chain.size(), 2u);
    // The link is damaged in four ways: back to cluster 2, to the cluster itself, to the free mark
    // 0, and to 0x0FFFFFF0, which lies past the volume but below the end marks.
    uint32_t target = c.link == 0 ? 2 : c.link == 1 ? chain.back() : c.link == 2 ? 0 : 0x0FFFFFF0;
    v->SetFatEntry(chain.back(), target);
    // still finds the free slots of the clusters it has; a file lands there
    EXPECT_EQ(v->AddFile("AFTER.TXT", Text("after"), {}), kImageOk);
    // The lookup has to finish in spite of the damaged chain; a walk without a limit would hang
    // here on the looping cases.
    EXPECT_FALSE(v->ChangeDirectory("F1"));  // a file, not a folder
  }
}

// ---------------------------------------------------------------------------------------------
// Directories: what each kind holds.

class FatImageDirectories : public FatImageTest {};

TEST_F(FatImageDirectories, RootAreaFolderClusterAndGrowingFat32Root) {
  struct Case {
    const char* name;
    uint32_t total;
    int type;
    bool inFolder;
    // Slots are sectors times 16. A FAT16 folder of one 4-sector cluster has 64 and loses two to
    // "." and "..", which leaves 62; the root of 512 slots loses one to the label.
    int fits;  // entries that fit besides the label (or "." and "..")
  } cases[] = {
      {"fat16 root: 512 slots", 131072, kFatAutomatic, false, 511},
      {"fat16 folder: one cluster", 131072, kFatAutomatic, true, 4 * 16 - 2},
      {"fat32 folder: one cluster", 600000, kFat32, true, 8 * 16 - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FatImageBuilder b(c.total, "LBL", c.type, false, false);
    FatVolume* v = b.Volume();
    if (c.inFolder) {
      uint32_t cluster = 0;
      ASSERT_EQ(v->AddFolder("SUB", {}, &cluster), kImageOk);
      ASSERT_TRUE(v->ChangeDirectory("SUB"));
      EXPECT_EQ(v->CurrentDirectory(), cluster);
    }
    // Empty files with short upper-case names use one slot each and no cluster, so the folder
    // fills up while the volume stays empty.
    for (int i = 0; i < c.fits; ++i) ASSERT_EQ(v->AddFile("N" + std::to_string(i), {}, {}), kImageOk) << i;
    uint32_t freeBefore = v->FreeClusters();
    EXPECT_EQ(v->AddFile("ONEMORE", Text("data"), {}), kImageEntryNotCreated);
    // The refused file had data. The clusters meant for it must be free again, or must not have
    // been taken at all.
    EXPECT_EQ(v->FreeClusters(), freeBefore);
  }
}

TEST_F(FatImageDirectories, Fat32RootGrowsWithoutTouchingFileData) {
  FatImageBuilder b(600000, "GROW", kFat32, false, false);
  FatVolume* v = b.Volume();
  constexpr int kFiles = 300;  // 301 entries with the label: three clusters of 128
  for (int i = 0; i < kFiles; ++i) {
    // Files are added while the root grows, so the root's later clusters are taken from among the
    // file data. A mix-up between the two shows in the contents read back below.
    ASSERT_EQ(v->AddFile("F" + std::to_string(i) + ".BIN", Pattern(100 + i, i), {}), kImageOk);
  }
  ImageReader r(b.Data(), 0);
  auto root = r.Chain(2);
  EXPECT_EQ(root.size(), 3u);
  auto items = r.List(0);
  ASSERT_EQ(items.size(), kFiles + 1u);
  for (int i = 0; i < kFiles; ++i) {
    auto item = r.Find(0, "F" + std::to_string(i) + ".BIN");
    ASSERT_TRUE(item.has_value()) << i;
    EXPECT_EQ(r.Contents(*item), Pattern(100 + i, i)) << i;
    // No file may begin in a cluster that belongs to the root's chain.
    EXPECT_EQ(std::count(root.begin(), root.end(), item->cluster), 0) << i;
  }
}

TEST_F(FatImageDirectories, NestedFoldersPointAtThemselvesAndTheirParents) {
  for (int type : {kFat16, kFat32}) {
    SCOPED_TRACE(type);
    FatImageBuilder b(type == kFat32 ? 600000 : 131072, "", type, true, false);
    FatVolume* v = b.Volume();
    uint32_t outer = 0, inner = 0;
    ASSERT_EQ(v->AddFolder("Outer Folder", {}, &outer), kImageOk);
    // A folder can be entered by the cluster AddFolder handed back or by name. Both ways are used
    // here, and the two steps up with ".." have to lead back through the same folders.
    v->EnterDirectory(outer);
    ASSERT_EQ(v->AddFolder("INNER", {}, &inner), kImageOk);
    ASSERT_TRUE(v->ChangeDirectory("INNER"));
    ASSERT_EQ(v->AddFile("deep.txt", Text("deep"), {}), kImageOk);
    ASSERT_TRUE(v->ChangeDirectory(".."));
    EXPECT_EQ(v->CurrentDirectory(), outer);
    ASSERT_TRUE(v->ChangeDirectory(".."));
    EXPECT_EQ(v->CurrentDirectory(), 0u);

    ImageReader r(b.Data(), 63);
    auto top = r.Find(0, "Outer Folder");
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(top->attribute, 0x10);
    auto outerItems = r.List(top->cluster);
    ASSERT_GE(outerItems.size(), 3u);
    EXPECT_EQ(outerItems[0].raw11, ".          ");
    EXPECT_EQ(outerItems[0].cluster, outer);
    EXPECT_EQ(outerItems[1].raw11, "..         ");
    // On FAT32 the root has a real cluster number, but a ".." that leads to it must still say 0.
    EXPECT_EQ(outerItems[1].cluster, 0u);  // the root is cluster 0 here, on FAT32 too
    auto in = r.Find(top->cluster, "INNER");
    ASSERT_TRUE(in.has_value());
    auto innerItems = r.List(in->cluster);
    EXPECT_EQ(innerItems[1].cluster, outer);
    auto deep = r.Find(in->cluster, "deep.txt");
    ASSERT_TRUE(deep.has_value());
    EXPECT_EQ(r.Contents(*deep), Text("deep"));
    EXPECT_EQ(r.Chain(in->cluster).size(), 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Names

class FatImageNames : public FatImageTest {};

TEST_F(FatImageNames, ShortNamesAsTheyStandOtherwiseLongNamesWithAnAlias) {
  struct Case {
    const char* name;
    // What an alias keeps: letters in upper case, spaces and extra dots dropped, an underscore for
    // each character a short name cannot hold, six characters before the number and three of the
    // extension. "two words.doc" becomes TWOWOR~1DOC. One character gives one underscore, however
    // many UTF-8 bytes it has.
    const char* shortName;  // 11 characters as stored
    bool longName;
  } cases[] = {
      {"README.TXT", "README  TXT", false},
      {"A", "A          ", false},
      {"@HOME.1", "@HOME   1  ", false},
      {"12345678.ABC", "12345678ABC", false},
      {"readme.md", "README~1MD ", true},      // lower case
      {"A:B.TXT", "A_B~1   TXT", true},        // characters between '9' and 'A'
      {"X;1", "X_1~1      ", true},
      {"A=B", "A_B~1      ", true},
      {"A<B>", "A_B_~1     ", true},
      {"WHY?", "WHY_~1     ", true},
      {"A.B.C", "AB~1    C  ", true},        // several dots
      {".PROFILE", "PROFIL~1   ", true},      // leading dot
      {"NOEXT.", "NOEXT~1    ", true},        // trailing dot
      {"LONGFILENAME.TXT", "LONGFI~1TXT", true},
      {"FILE.TEXT", "FILE~1  TEX", true},
      {"two words.doc", "TWOWOR~1DOC", true},
      {"\xC3\xBC" "ber.txt", "_BER~1  TXT", true},
      {"a+b[1].c,d", "A_B_1_~1C_D", true},
      {"name-with~tilde", "NAME-W~1   ", true},
      {"\xF0\x9F\x98\x80.png", "_~1     PNG", true},  // a character outside the basic plane
  };
  FatImageBuilder b(131072, "", kFatAutomatic, false, false);
  FatVolume* v = b.Volume();
  for (const Case& c : cases) {
    // Each name gets a volume of its own, where no other name can influence the number in its
    // alias. The shared volume b takes all of them as well, and only their total is checked there.
    FatImageBuilder one(131072, "", kFatAutomatic, false, false);
    ASSERT_EQ(one.Volume()->AddFile(c.name, Text(c.name), {}), kImageOk) << c.name;
    ImageReader r(one.Data(), 0);
    auto items = r.List(0);
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0].raw11, c.shortName) << c.name;
    EXPECT_EQ(items[0].attribute, 0x20);
    if (c.longName) {
      EXPECT_EQ(items[0].longName, c.name);
      EXPECT_TRUE(items[0].longNameWellFormed) << c.name;
    } else {
      // A name that is already a proper short name must not cost extra slots.
      EXPECT_EQ(items[0].longEntries, 0u) << c.name;
    }
    EXPECT_EQ(r.Contents(items[0]), Text(c.name));
    ASSERT_EQ(v->AddFile(c.name, Text(c.name), {}), kImageOk) << c.name;  // all in one folder too
  }
  ImageReader all(b.Data(), 0);
  EXPECT_EQ(all.List(0).size(), std::size(cases));
}

TEST_F(FatImageNames, LongNameEntriesAreLaidOutInReverseWithChecksumAndPadding) {
  FatImageBuilder b(131072, "", kFatAutomatic, false, false);
  // 27 characters: three entries, the last holding one character, the end mark and padding
  const std::string name = "abcdefghijklmnopqrstuvwxyz0";
  ASSERT_EQ(b.Volume()->AddFile(name, {}, {}), kImageOk);
  std::span<const uint8_t> img = b.Data();
  // One reserved sector and two FATs of 128 put the root at sector 257. It starts with the long
  // name, as this volume has no label.
  const uint8_t* root = img.data() + (1 + 2 * 128) * kSectorSize;  // FAT16 of 64 MB: FATs of 128 sectors
  // The pieces are numbered 3, 2, 1 on disk, and the first carries the 0x40 for the end of the
  // name. The short entry follows directly, in the fourth slot at byte 96.
  EXPECT_EQ(root[0], 0x43);
  EXPECT_EQ(root[32], 0x02);
  EXPECT_EQ(root[64], 0x01);
  const uint8_t* shortEntry = root + 96;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(shortEntry), 11), "ABCDEF~1   ");
  uint8_t sum = Checksum(shortEntry);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(root[i * 32 + 11], 0x0F);
    EXPECT_EQ(root[i * 32 + 12], 0x00);
    EXPECT_EQ(root[i * 32 + 13], sum);
    EXPECT_EQ(GetLe16(root + i * 32 + 26), 0);
  }
  // The first piece on disk holds the 27th character, then the zero end mark, then 0xFFFF in every
  // remaining place. Piece 1, the third on disk, holds the letters a to m.
  EXPECT_EQ(GetLe16(root + 1), u'0');
  EXPECT_EQ(GetLe16(root + 3), 0x0000);
  EXPECT_EQ(GetLe16(root + 5), 0xFFFF);
  EXPECT_EQ(GetLe16(root + 30), 0xFFFF);
  EXPECT_EQ(GetLe16(root + 64 + 1), u'a');
  EXPECT_EQ(GetLe16(root + 64 + 30), u'm');
  // a known checksum
  const uint8_t readme[] = {'R', 'E', 'A', 'D', 'M', 'E', ' ', ' ', 'T', 'X', 'T'};
  EXPECT_EQ(fat::ShortNameChecksum(readme), 0x73);
}

TEST_F(FatImageNames, AliasesCountUpAndClashingNamesAreRefused) {
  FatImageBuilder b(131072, "VOLUME", kFatAutomatic, false, false);
  FatVolume* v = b.Volume();
  for (const char* n : {"longname1.txt", "longname2.txt", "longname3.txt"}) ASSERT_EQ(v->AddFile(n, Text(n), {}), kImageOk);
  ImageReader r(b.Data(), 0);
  EXPECT_EQ(r.Find(0, "longname1.txt")->shortName, "LONGNA~1.TXT");
  EXPECT_EQ(r.Find(0, "longname3.txt")->shortName, "LONGNA~3.TXT");

  struct Case {
    // Two names clash when they differ in nothing but case, even though the second could have had
    // an alias of its own. The refusal has to hold for files and folders alike and leave no
    // clusters taken.
    const char* first;
    const char* second;
  } clashes[] = {
      {"A.TXT", "A.TXT"},
      {"README.TXT", "readme.txt"},     // the same name to a host that ignores case
      {"Mixed Case.txt", "MIXED CASE.TXT"},
      {"DOCS", "docs"},
      {"VOLUME2", "VOLUME2"},
  };
  for (const Case& c : clashes) {
    SCOPED_TRACE(c.second);
    FatImageBuilder one(131072, "VOLUME", kFatAutomatic, false, false);
    FatVolume* w = one.Volume();
    ASSERT_EQ(w->AddFile(c.first, Text("first"), {}), kImageOk);
    uint32_t freeBefore = w->FreeClusters();
    EXPECT_EQ(w->AddFile(c.second, Text("second"), {}), kImageEntryNotCreated);
    EXPECT_EQ(w->AddFolder(c.second, {}), kImageEntryNotCreated);
    EXPECT_EQ(w->FreeClusters(), freeBefore);
    ImageReader rr(one.Data(), 0);
    EXPECT_EQ(rr.List(0).size(), 2u);  // the label and the first
  }
  // the label is not a file name
  EXPECT_EQ(v->AddFile("VOLUME", Text("v"), {}), kImageOk);
}

TEST_F(FatImageNames, NamesThatCannotBeStoredAreRefused) {
  const std::string tooLong(256, 'n');
  // Empty, made of dots and spaces only, broken UTF-8, or 256 characters long. The bytes ED A0 80
  // would be a lone surrogate, which is not valid UTF-8 either.
  const char* cases[] = {"", ".", "..", "...", " . ", "bad\xFFutf8", "\xC3", "\xED\xA0\x80surrogate", tooLong.c_str()};
  FatImageBuilder b(131072, "", kFatAutomatic, false, false);
  for (const char* n : cases) EXPECT_EQ(b.Volume()->AddFile(n, Text("x"), {}), kImageEntryNotCreated) << n;
  // 255 characters are the longest name that is stored. At 13 per piece they take 20 pieces and
  // the short entry.
  EXPECT_EQ(b.Volume()->AddFile(std::string(255, 'n'), Text("x"), {}), kImageOk);
}

// ---------------------------------------------------------------------------------------------
// File contents

class FatImageFiles : public FatImageTest {};

TEST_F(FatImageFiles, ContentsChainsAndEmptyFiles) {
  for (int type : {kFat12, kFat16, kFat32}) {
    SCOPED_TRACE(type);
    uint32_t total = type == kFat12 ? 4000 : type == kFat16 ? 131072 : 600000;
    FatImageBuilder b(total, "", type, true, false);
    FatVolume* v = b.Volume();
    uint32_t freeBefore = v->FreeClusters();
    ASSERT_EQ(v->AddFile("EMPTY.DAT", {}, {}), kImageOk);
    EXPECT_EQ(v->FreeClusters(), freeBefore);
    // 153,617 bytes, which is 300 full sectors and 17 bytes more. The tail shows whether the last
    // cluster is cut at the file's size.
    const auto big = Pattern(150 * 1024 + 17, 3);  // many clusters, the last one partly used
    ASSERT_EQ(v->AddFile("BIG.BIN", big, {}), kImageOk);
    ASSERT_EQ(v->AddFile("SMALL.TXT", Text("hello"), {}), kImageOk);
    ImageReader r(b.Data(), 63);
    auto empty = r.Find(0, "EMPTY.DAT");
    ASSERT_TRUE(empty.has_value());
    // An empty file owns no cluster, so its entry must say 0. Any other number would point at
    // somebody else's data.
    EXPECT_EQ(empty->cluster, 0u);
    EXPECT_EQ(empty->size, 0u);
    auto bigItem = r.Find(0, "BIG.BIN");
    ASSERT_TRUE(bigItem.has_value());
    EXPECT_EQ(bigItem->size, big.size());
    uint64_t clusterBytes = uint64_t{r.spc} * kSectorSize;
    EXPECT_EQ(r.Chain(bigItem->cluster).size(), (big.size() + clusterBytes - 1) / clusterBytes);
    EXPECT_EQ(r.Contents(*bigItem), big);
    EXPECT_EQ(r.Contents(*r.Find(0, "SMALL.TXT")), Text("hello"));
  }
}

TEST_F(FatImageFiles, AFailedReadOrAnUnstorableSizeLeavesNoTrace) {
  FatImageBuilder b(131072, "", kFatAutomatic, false, false);
  FatVolume* v = b.Volume();
  ASSERT_EQ(v->AddFile("KEEP.TXT", Text("keep"), {}), kImageOk);
  std::span<const uint8_t> image = b.Data();
  // A copy of the image before the failures, for the byte comparison at the end.
  std::vector<uint8_t> before(image.begin(), image.end());
  uint32_t freeBefore = v->FreeClusters();

  struct Case {
    const char* name;
    uint64_t size;
    int failAtCall;  // read call that fails; 0 = never
    int expected;
  } cases[] = {
      {"first read fails", 10000, 1, kImageFileNotRead},
      {"third read fails", 10000, 3, kImageFileNotRead},
      {"4 GiB", 0x100000000ull, 0, kImageEntryNotCreated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto read = [&](uint8_t* out, size_t n) {
      std::memset(out, 0x11, n);
      // The counter goes up before it is compared, so its first value is 1 and a failAtCall of 0
      // matches no call.
      return ++calls != c.failAtCall;
    };
    EXPECT_EQ(v->AddFile("GONE.BIN", c.size, {}, read), c.expected);
    EXPECT_EQ(v->FreeClusters(), freeBefore);
    ImageReader r(b.Data(), 0);
    EXPECT_FALSE(r.Find(0, "GONE.BIN").has_value());
    EXPECT_EQ(r.List(0).size(), 1u);
  }
  // FAT and directory exactly as before (the data area may hold the abandoned bytes)
  std::span<const uint8_t> after = b.Data();
  // Boot sector, two FATs of 128 sectors and the 32-sector root: 289 sectors. A directory entry or
  // a FAT link left behind by a failed file would show up in them.
  size_t metadata = (1 + 2 * 128 + 32) * kSectorSize;
  EXPECT_EQ(std::memcmp(after.data(), before.data(), metadata), 0);
}

// ---------------------------------------------------------------------------------------------
// Host folders

class FatImageImport : public FatImageTest {};

// Builds the moment in local time, the kind of time the FAT stamps checked below are written in.
// Years count from 1900 and months from 0 in tm, and a tm_isdst of -1 lets mktime find out about
// daylight saving itself.
time_t LocalTimeT(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

void SetModified(const fs::path& p, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  // Sets access and modification time alike. With the flag, a symbolic link is stamped itself and
  // its target is left alone.
  utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST_F(FatImageImport, FilesAndFoldersComeOverLinksToFoldersDoNot) {
  TempFolder tmp;
  const fs::path src = tmp.path() / "src";
  fs::create_directories(src / "Docs" / "Deeper");
  fs::create_directories(src / "EMPTYDIR");
  fs::create_directories(tmp.path() / "elsewhere");
  WriteBytes(src / "ROOT.TXT", Text("root file"));
  WriteBytes(src / "Long Name.txt", Pattern(5000, 9));
  WriteBytes(src / "Docs" / "NOTE.TXT", Text("note"));
  WriteBytes(src / "Docs" / "Deeper" / "deep file.bin", Pattern(70000, 4));
  WriteBytes(tmp.path() / "elsewhere" / "OUTSIDE.TXT", Text("outside"));
  fs::create_symlink(src / "ROOT.TXT", src / "LINK.TXT");
  fs::create_directory_symlink(src, src / "Docs" / "LOOP");  // would never end if followed
  fs::create_directory_symlink(tmp.path() / "elsewhere", src / "FARLINK");
  fs::create_symlink(src / "missing", src / "DANGLING");
  // Opening a pipe for reading waits for a writer, so an import that treated it as a file would
  // hang here.
  ASSERT_EQ(mkfifo((src / "PIPE").c_str(), 0600), 0);
  // Done after the last write to the file, which would renew the time. The odd 31 seconds check
  // the rounding: FAT counts in steps of two, so 15 is stored and half a minute and no second
  // remains.
  SetModified(src / "ROOT.TXT", LocalTimeT(2021, 7, 14, 13, 45, 31));

  FatImageBuilder b(131072, "HOST", kFatAutomatic, true, false);
  // Skipped links to folders, the dangling link and the pipe are not failures: the import still
  // reports 1 and the error stays kImageOk.
  ASSERT_EQ(b.ImportFolder(src), 1);
  EXPECT_EQ(b.Error(), kImageOk);
  ImageReader r(b.Data(), 63);

  auto names = [&](uint32_t cluster) {
    std::vector<std::string> out;
    for (const auto& it : r.List(cluster)) {
      if (it.attribute & 0x08) continue;
      if (it.raw11[0] == '.') continue;
      out.push_back(it.longName.empty() ? it.shortName : it.longName);
    }
    // The order of entries depends on how the host lists its folder, so the names are sorted
    // before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(0), (std::vector<std::string>{"Docs", "EMPTYDIR", "LINK.TXT", "Long Name.txt", "ROOT.TXT"}));
  auto docs = r.Find(0, "Docs");
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(names(docs->cluster), (std::vector<std::string>{"Deeper", "NOTE.TXT"}));
  auto deeper = r.Find(docs->cluster, "Deeper");
  ASSERT_TRUE(deeper.has_value());
  EXPECT_EQ(r.Contents(*r.Find(deeper->cluster, "deep file.bin")), Pattern(70000, 4));
  EXPECT_EQ(r.Contents(*r.Find(0, "Long Name.txt")), Pattern(5000, 9));
  EXPECT_EQ(r.Contents(*r.Find(0, "LINK.TXT")), Text("root file"));

  auto rootFile = r.Find(0, "ROOT.TXT");
  EXPECT_EQ(rootFile->date, (2021 - 1980) * 512 + 7 * 32 + 14);
  EXPECT_EQ(rootFile->time, 13 * 2048 + 45 * 32 + 31 / 2);
  EXPECT_EQ(rootFile->attribute, 0x20);

  // Files come before the folders of the same directory.
  auto root = r.List(0);
  size_t lastFile = 0, firstFolder = root.size();
  for (size_t i = 0; i < root.size(); ++i) {
    if (root[i].attribute == 0x20) lastFile = i;
    if (root[i].attribute == 0x10) firstFolder = std::min(firstFolder, i);
  }
  // The last file in the root must stand before the first folder. With no folder found,
  // firstFolder would stay at the number of entries and the check would pass, but the names above
  // already prove that there are some.
  EXPECT_LT(lastFile, firstFolder);
  EXPECT_EQ(b.Volume()->CurrentDirectory(), 0u);
}

TEST_F(FatImageImport, AFailedEntryIsReportedAndTheRestStillComesOver) {
  TempFolder tmp;
  const fs::path& src = tmp.path();
  WriteBytes(src / "README.TXT", Text("upper"));
  WriteBytes(src / "readme.txt", Text("lower"));  // the same name on the volume
  WriteBytes(src / "OTHER.TXT", Text("other"));
  fs::create_directories(src / "SUB");
  WriteBytes(src / "SUB" / "IN.TXT", Text("in"));
  {
    // larger than a FAT file can be; sparse, so it costs nothing
    std::ofstream huge(src / "HUGE.BIN");
  }
  // One byte more than 4 GiB, which the 32-bit size field of an entry cannot hold.
  ASSERT_EQ(truncate((src / "HUGE.BIN").c_str(), 0x100000001ll), 0);

  FatImageBuilder b(131072, "", kFatAutomatic, false, false);
  // One failed entry is enough for a result of 0, although everything else was added. The result
  // alone does not mean that nothing came over.
  EXPECT_EQ(b.ImportFolder(src), 0);
  EXPECT_EQ(b.Error(), kImageEntryNotCreated);
  ImageReader r(b.Data(), 0);
  EXPECT_TRUE(r.Find(0, "OTHER.TXT").has_value());
  EXPECT_FALSE(r.Find(0, "HUGE.BIN").has_value());
  auto sub = r.Find(0, "SUB");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(r.Contents(*r.Find(sub->cluster, "IN.TXT")), Text("in"));
  int readmes = 0;
  // Which of the two arrives first depends on the host's listing, so the test only asks that
  // exactly one of them is there.
  for (const auto& it : r.List(0)) readmes += (it.shortName == "README.TXT" || it.longName == "readme.txt");
  EXPECT_EQ(readmes, 1);
}

// The files' data is read from the host files as the image is read, window by window; only the
// folders and the boot records are held. A file that shrank or went since it was added makes the
// image unreadable rather than silently short.
TEST_F(FatImageImport, FileDataStaysInTheSourceUntilTheImageIsRead) {
  struct Case {
    const char* name;
    // Applied to the source file after the image has been read once. The empty function marks the
    // case where the source stays as it was.
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"shrunk", [](const fs::path& p) { ASSERT_EQ(truncate(p.c_str(), 1000), 0); }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"unchanged", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    WriteBytes(tmp.path() / "BIG.BIN", Pattern(3 * 1024 * 1024 + 100, 5));
    fs::create_directories(tmp.path() / "SUB");
    WriteBytes(tmp.path() / "SUB" / "SMALL.TXT", Text("small"));
    FatImageBuilder b(262144, "DATA", kFatAutomatic, true, false);
    ASSERT_EQ(b.ImportFolder(tmp.path()), 1);
    // The 3 MB file alone would take more than 6,000 sectors. Fewer than 16 leave room for boot
    // records, FAT sectors and folders only.
    EXPECT_LT(b.Volume()->Store().StoredSectors(), 16u) << "no file data in memory";

    const uint64_t size = b.Size();
    // One window longer than the image, because the last read starts below size but may run past
    // it.
    std::vector<uint8_t> windows(static_cast<size_t>(size) + 65536);
    bool readable = true;
    for (uint64_t at = 0; at < size; at += 65536) readable = readable && b.ReadImage(at, windows.data() + at, 65536);
    if (!c.change) {
      ASSERT_TRUE(readable);
      std::span<const uint8_t> whole = b.Data();
      ASSERT_EQ(whole.size(), size);
      EXPECT_TRUE(std::equal(whole.begin(), whole.end(), windows.begin()));
      // past the image: zeros
      EXPECT_TRUE(std::all_of(windows.begin() + static_cast<std::ptrdiff_t>(size), windows.end(),
                              [](uint8_t v) { return v == 0; }));
      ImageReader r(whole, 63);
      EXPECT_EQ(r.Contents(*r.Find(0, "BIG.BIN")), Pattern(3 * 1024 * 1024 + 100, 5));
      EXPECT_EQ(r.Contents(*r.Find(r.Find(0, "SUB")->cluster, "SMALL.TXT")), Text("small"));
      continue;
    }
    c.change(tmp.path() / "BIG.BIN");
    bool after = true;
    for (uint64_t at = 0; at < size; at += 65536) after = after && b.ReadImage(at, windows.data() + at, 65536);
    // The first pass succeeded with the same volume, so a failure now shows that the data is
    // fetched again from the host file on each read.
    EXPECT_FALSE(after);
    EXPECT_TRUE(b.Data().empty());
  }
}

TEST_F(FatImageImport, AMissingSourceIsReportedAsNotFound) {
  TempFolder tmp;
  WriteBytes(tmp.path() / "FILE.TXT", Text("x"));
  // A path that does not exist and a path to a file instead of a folder give the same error.
  struct Case {
    fs::path path;
  } cases[] = {{tmp.path() / "absent"}, {tmp.path() / "FILE.TXT"}};
  for (const Case& c : cases) {
    FatImageBuilder b(131072, "", kFatAutomatic, false, false);
    EXPECT_EQ(b.ImportFolder(c.path), 0);
    EXPECT_EQ(b.Error(), kImageSourceNotFound);
  }
}


// ---------------------------------------------------------------------------------------------
// Adding into a volume a disk already holds

class FatImageExisting : public FatImageTest {
 protected:
  // A disk of `sectors` sectors holding an image built here; sectors past the image read as zeros.
  void MakeDisk(uint32_t sectors, const fs::path& first) {
    FatImageBuilder b(sectors, "", kFatAutomatic, true, false);
    ASSERT_EQ(b.ImportFolder(first), 1);
    std::span<const uint8_t> image = b.Data();
    // The disk has its full size, while the image ends after its last used sector. The rest stays
    // zero.
    disk.assign(size_t{sectors} * kSectorSize, 0);
    std::copy(image.begin(), image.end(), disk.begin());
  }
  SectorReadFn Reader() {
    // The function reads disk at the time of each call, so it sees what WriteBack or a test has
    // changed since. It fails for a range past the end, with the sum taken in 64 bits so that it
    // cannot wrap round.
    return [this](uint32_t lba, uint32_t count, uint8_t* out) {
      if ((uint64_t{lba} + count) * kSectorSize > disk.size()) return false;
      std::memcpy(out, disk.data() + size_t{lba} * kSectorSize, size_t{count} * kSectorSize);
      return true;
    };
  }
  // Writes what the volume changed back onto the disk, as a caller writes it through its commands.
  void WriteBack(FatVolume& volume) {
    for (const SectorRun& run : volume.ChangedRuns()) {
      // The volume's ReadImage counts in sectors, while the builder's function of the same name
      // takes a byte offset and length. Only the changed runs are copied, so a sector missing from
      // them would keep its old content on the disk.
      ASSERT_TRUE(volume.ReadImage(run.first, disk.data() + size_t{run.first} * kSectorSize, run.count));
    }
  }
  std::vector<uint8_t> disk;
};

TEST_F(FatImageExisting, NewEntriesGoBesideTheOldOnesAndOnlyChangedSectorsAreWritten) {
  for (uint32_t sectors : {20000u, 90000u}) {  // FAT12, FAT16
    SCOPED_TRACE(sectors);
    TempFolder tmp;
    fs::create_directories(tmp.path() / "first" / "KEEP");
    WriteBytes(tmp.path() / "first" / "OLD.TXT", Pattern(3000, 1));
    WriteBytes(tmp.path() / "first" / "KEEP" / "IN.TXT", Text("kept"));
    MakeDisk(sectors, tmp.path() / "first");
    const std::vector<uint8_t> before = disk;

    const fs::path src = tmp.path() / "key";
    fs::create_directories(src / "SUB");
    fs::create_directories(tmp.path() / "elsewhere");
    WriteBytes(src / "NEW.TXT", Text("new file"));
    WriteBytes(src / "Long name file.bin", Pattern(9000, 2));
    WriteBytes(src / "SUB" / "DEEP.TXT", Text("deep"));
    WriteBytes(tmp.path() / "elsewhere" / "SECRET.TXT", Text("outside"));
    // A link whose target lies inside the folder comes over as a file. The three others lead out
    // of it, one of them by a path that starts inside and climbs out with "..".
    fs::create_symlink(src / "NEW.TXT", src / "INSIDE.TXT");
    fs::create_symlink(tmp.path() / "elsewhere" / "SECRET.TXT", src / "OUTSIDE.TXT");
    fs::create_symlink(src / ".." / "elsewhere" / "SECRET.TXT", src / "DOTDOT.TXT");
    fs::create_directory_symlink(tmp.path() / "elsewhere", src / "OUTDIR");

    auto b = FatImageBuilder::OpenVolume(63, sectors, Reader());
    ASSERT_NE(b->Volume(), nullptr);
    EXPECT_EQ(b->Volume()->Type(), sectors < 30000 ? kFat12 : kFat16);
    EXPECT_EQ(b->ImportFolder(src, true), 0) << "the links out of the folder are left out";
    EXPECT_EQ(b->Error(), kImageSourceNotFound);
    // NEW.TXT, the long-named file, DEEP.TXT and the link INSIDE.TXT. The folder SUB is not
    // counted.
    EXPECT_EQ(b->ImportedFiles(), 4);

    const std::vector<SectorRun> runs = b->Volume()->ChangedRuns();
    ASSERT_FALSE(runs.empty());
    const ImageReader layout(before, 63);
    const uint64_t fatStart = 63 + layout.reserved;
    const uint64_t rootStart = fatStart + 2ull * layout.fatSize;
    // The data first, then the FATs, then the root, which alone makes the new entries reachable.
    int stage = 0;
    for (const SectorRun& run : runs) {
      // Sorts a run by where it starts: 0 for data, 1 for the FATs, 2 for the root, 3 for anything
      // in front of the FATs. The stages may only rise, and ending on 2 proves that no boot sector
      // was written. If the order were changed, an interrupted write could leave entries that
      // point at missing data.
      const int s = run.first >= layout.dataStart ? 0 : run.first >= rootStart ? 2 : run.first >= fatStart ? 1 : 3;
      EXPECT_LE(stage, s) << run.first;
      stage = s;
    }
    EXPECT_EQ(stage, 2);
    WriteBack(*b->Volume());
    // Nothing outside the runs moved.
    std::vector<bool> inRun(sectors);
    for (const SectorRun& run : runs) std::fill_n(inRun.begin() + run.first, run.count, true);
    for (uint32_t s = 0; s < sectors; ++s) {
      // Every sector outside the reported runs has to be the same as before, byte for byte.
      if (inRun[s]) continue;
      ASSERT_EQ(std::memcmp(disk.data() + size_t{s} * 512, before.data() + size_t{s} * 512, 512), 0) << s;
    }

    ImageReader r(disk, 63);
    EXPECT_EQ(r.Contents(*r.Find(0, "OLD.TXT")), Pattern(3000, 1));
    EXPECT_EQ(r.Contents(*r.Find(r.Find(0, "KEEP")->cluster, "IN.TXT")), Text("kept"));
    EXPECT_EQ(r.Contents(*r.Find(0, "NEW.TXT")), Text("new file"));
    EXPECT_EQ(r.Contents(*r.Find(0, "INSIDE.TXT")), Text("new file"));
    EXPECT_EQ(r.Contents(*r.Find(0, "Long name file.bin")), Pattern(9000, 2));
    EXPECT_EQ(r.Contents(*r.Find(r.Find(0, "SUB")->cluster, "DEEP.TXT")), Text("deep"));
    for (const char* absent : {"OUTSIDE.TXT", "DOTDOT.TXT", "OUTDIR"}) EXPECT_FALSE(r.Find(0, absent)) << absent;
  }
}

// Hosts read a folder up to its first end mark: entries behind it never come back to life when
// a new entry takes the mark's place.
TEST_F(FatImageExisting, WhatLiesBehindAFoldersEndMarkStaysHidden) {
  TempFolder tmp;
  fs::create_directories(tmp.path() / "first");
  WriteBytes(tmp.path() / "first" / "OLD.TXT", Text("old"));
  MakeDisk(20000, tmp.path() / "first");
  const ImageReader layout(disk, 63);
  // The byte offset of the root on the disk: the boot record's 63 sectors, the reserved ones and
  // both FATs.
  const size_t root = (63 + layout.reserved + 2 * layout.fatSize) * 512;
  // OLD.TXT in slot 0, the end mark in slot 1, a stale entry in slot 2.
  ASSERT_EQ(std::string(disk.begin() + root, disk.begin() + root + 11), "OLD     TXT");
  ASSERT_EQ(disk[root + 32], 0);
  std::memcpy(disk.data() + root + 64, "GHOST   TXT", 11);
  // The attribute makes the stale bytes a complete file entry. The reader above still lists one
  // item, because it stops at the end mark in slot 1.
  disk[root + 64 + 11] = 0x20;
  ASSERT_EQ(ImageReader(disk, 63).List(0).size(), 1u);

  fs::create_directories(tmp.path() / "key");
  WriteBytes(tmp.path() / "key" / "NEW.TXT", Text("new"));
  auto b = FatImageBuilder::OpenVolume(63, 20000, Reader());
  ASSERT_NE(b->Volume(), nullptr);
  EXPECT_EQ(b->ImportFolder(tmp.path() / "key", true), 1);
  WriteBack(*b->Volume());
  std::vector<std::string> names;
  for (const auto& it : ImageReader(disk, 63).List(0)) names.push_back(it.shortName);
  // NEW.TXT takes slot 1, where the end mark was. Slot 2 has to become the new end mark, otherwise
  // GHOST.TXT would show up as a third name.
  EXPECT_EQ(names, (std::vector<std::string>{"OLD.TXT", "NEW.TXT"}));
}

TEST_F(FatImageExisting, ANameAlreadyOnTheVolumeIsKept) {
  TempFolder tmp;
  fs::create_directories(tmp.path() / "first" / "KEEP");
  WriteBytes(tmp.path() / "first" / "KEEP" / "IN.TXT", Text("kept"));
  MakeDisk(20000, tmp.path() / "first");
  fs::create_directories(tmp.path() / "key" / "KEEP");
  WriteBytes(tmp.path() / "key" / "KEEP" / "IN.TXT", Text("replaced?"));
  WriteBytes(tmp.path() / "key" / "OTHER.TXT", Text("other"));
  auto b = FatImageBuilder::OpenVolume(63, 20000, Reader());
  ASSERT_NE(b->Volume(), nullptr);
  // The existing KEEP is neither replaced nor merged with the new one, which counts as a failed
  // entry. OTHER.TXT beside it is still added.
  EXPECT_EQ(b->ImportFolder(tmp.path() / "key", true), 0);
  EXPECT_EQ(b->Error(), kImageEntryNotCreated);
  WriteBack(*b->Volume());
  ImageReader r(disk, 63);
  EXPECT_EQ(r.Contents(*r.Find(r.Find(0, "KEEP")->cluster, "IN.TXT")), Text("kept"));
  EXPECT_EQ(r.Contents(*r.Find(0, "OTHER.TXT")), Text("other"));
}

// The boot sector, FAT and folders come from a disk: whatever they say, nothing is taken up that
// the writer could not add into safely, and a looping folder tree ends the reading.
TEST_F(FatImageExisting, AVolumeThatCannotBeTakenUpIsRefused) {
  TempFolder tmp;
  fs::create_directories(tmp.path() / "first" / "DIR");
  WriteBytes(tmp.path() / "first" / "DIR" / "IN.TXT", Text("in"));
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>& disk)> change;
    // The disk size OpenVolume is told, which need not be the size of the disk vector.
    uint32_t diskSectors;
    bool opens;
  };
  // Byte offset of the volume's boot sector; the changes below add the offset of a field to it.
  constexpr size_t kBoot = 63 * 512;
  const Case cases[] = {
      {"as built", [](std::vector<uint8_t>&) {}, 20000, true},
      {"no signature", [](std::vector<uint8_t>& d) { d[kBoot + 510] = 0; }, 20000, false},
      {"1024-byte sectors", [](std::vector<uint8_t>& d) { PutLe16(d.data() + kBoot + 11, 1024); }, 20000, false},
      {"one FAT", [](std::vector<uint8_t>& d) { d[kBoot + 16] = 1; }, 20000, false},
      {"256 root entries", [](std::vector<uint8_t>& d) { PutLe16(d.data() + kBoot + 17, 256); }, 20000, false},
      {"3 sectors per cluster", [](std::vector<uint8_t>& d) { d[kBoot + 13] = 3; }, 20000, false},
      {"no sectors per cluster", [](std::vector<uint8_t>& d) { d[kBoot + 13] = 0; }, 20000, false},
      {"no reserved sector", [](std::vector<uint8_t>& d) { PutLe16(d.data() + kBoot + 14, 0); }, 20000, false},
      {"no FAT sectors", [](std::vector<uint8_t>& d) { PutLe16(d.data() + kBoot + 22, 0); }, 20000, false},
      {"FATs past the end", [](std::vector<uint8_t>& d) { PutLe16(d.data() + kBoot + 22, 0xFFFF); }, 20000, false},
      {"a FAT32 count", [](std::vector<uint8_t>& d) {
         PutLe16(d.data() + kBoot + 19, 0);
         // So many sectors make more than 65,524 clusters at any cluster size up to 128 sectors,
         // which is beyond FAT16. The disk size given with this case is larger still, so the
         // refusal cannot come from the volume reaching past the disk.
         PutLe32(d.data() + kBoot + 32, 0x3000000);
       }, 0x4000000, false},
      {"reaching past the disk", [](std::vector<uint8_t>&) {}, 18143, false},  // the volume ends at 18144
      {"a folder that holds itself", [](std::vector<uint8_t>& d) {
         ImageReader r(d, 63);
         auto dir = r.Find(0, "DIR");
         // DIR's "." entry is a folder entry named like a real one: walking it would never end.
         uint8_t* e = d.data() + r.ClusterSector(dir->cluster) * 512;
         std::memcpy(e, "SELF       ", 11);
       }, 20000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeDisk(20000, tmp.path() / "first");
    c.change(disk);
    // The reader never goes past the vector's 20000 sectors, even where OpenVolume is told of a
    // larger disk.
    const uint32_t limit = std::min<uint32_t>(c.diskSectors, 20000);
    auto reader = [this, limit](uint32_t lba, uint32_t count, uint8_t* out) {
      return lba + count <= limit && Reader()(lba, count, out);
    };
    auto b = FatImageBuilder::OpenVolume(63, c.diskSectors, reader);
    EXPECT_EQ(b->Volume() != nullptr, c.opens);
    if (!c.opens) {
      EXPECT_EQ(b->ImportFolder(tmp.path() / "first"), 0);
      EXPECT_EQ(b->Error(), kImageEntryNotCreated);
    }
  }
  // A disk that cannot be read gives no volume either.
  MakeDisk(20000, tmp.path() / "first");
  // With a reader that fails on every call, an object still comes back, only without a volume.
  EXPECT_EQ(FatImageBuilder::OpenVolume(63, 20000, [](uint32_t, uint32_t, uint8_t*) { return false; })->Volume(),
            nullptr);
}

// ---------------------------------------------------------------------------------------------
// What production puts on the line, and what the builder holds meanwhile

class FatImageNeeds : public FatImageTest {};

// Every sector a host reads of the volume, found from the boot sector and the tree as a host
// walks them: the area before the data clusters, every cluster of every folder, and of every
// file the sectors its bytes reach.
std::vector<SectorRun> SectorsAHostReads(const ImageReader& r) {
  std::vector<SectorRun> out;
  // Everything in front of the data clusters counts as read, from sector 0 on: the boot record,
  // the reserved sectors, both FATs and the fixed root.
  out.push_back(SectorRun{0, static_cast<uint32_t>(r.dataStart)});
  auto addClusters = [&](uint32_t first, uint64_t bytes, bool whole) {
    uint64_t left = bytes;
    for (uint32_t c : r.Chain(first)) {
      const uint64_t clusterBytes = uint64_t{r.spc} * kSectorSize;
      // A folder is read in whole clusters, a file only as far as its bytes go. With 8 sectors per
      // cluster, 5000 bytes need all 8 sectors of the first cluster and, for the remaining 904
      // bytes, 2 of the second.
      const uint32_t sectors = whole ? r.spc : static_cast<uint32_t>((std::min(left, clusterBytes) + kSectorSize - 1) / kSectorSize);
      if (sectors > 0) out.push_back(SectorRun{static_cast<uint32_t>(r.ClusterSector(c)), sectors});
      left -= std::min(left, clusterBytes);
    }
  };
  std::function<void(uint32_t)> walk = [&](uint32_t folder) {
    for (const ImageReader::Item& it : r.List(folder)) {
      // The entries "." and ".." are folders too. Following them would send the walk round in
      // circles.
      if (it.attribute & 0x08 || it.shortName == "." || it.shortName == "..") continue;
      if (it.attribute & 0x10) {
        addClusters(it.cluster, 0, true);
        walk(it.cluster);
      } else if (it.cluster >= 2) {
        addClusters(it.cluster, it.size, false);
      }
    }
  };
  // The FAT32 root lies among the data clusters and has to be added by itself. The fixed root of
  // FAT16 is already part of the first run.
  if (r.fat32) addClusters(r.rootCluster, 0, true);
  walk(0);
  return out;
}

// Tells whether one run contains the whole of need. The runs must be sorted and must not overlap:
// the search finds the first run that starts after need, and the one before it is the only
// candidate. With runs 0+64 and 100+8, a need of 102+4 ends at 106 and is covered by the run that
// ends at 108.
bool Covered(const std::vector<SectorRun>& runs, const SectorRun& need) {
  auto it = std::upper_bound(runs.begin(), runs.end(), need.first,
                             [](uint32_t s, const SectorRun& r) { return s < r.first; });
  if (it == runs.begin()) return false;
  --it;
  return uint64_t{it->first} + it->count >= uint64_t{need.first} + need.count;
}

// A 2 GB FAT16 and a 32 GB FAT32 area with files of every awkward size: what goes on the line
// covers every sector a host reads and is at most a tenth more.
TEST_F(FatImageNeeds, OnlyWhatAHostReadsGoesOnTheLine) {
  TempFolder tmp;
  // Sizes on and beside a sector boundary, where rounding errors show, then some that take several
  // clusters.
  const std::vector<size_t> sizes = {0, 1, 511, 512, 513, 5000, 40000, 100000, 1000000};
  for (int folder = 0; folder < 4; ++folder) {
    // Number 0 is the source folder itself, 1 and 2 lie directly in it, and 3 lies inside 2, so
    // files are found at three depths.
    const fs::path dir = folder == 0 ? tmp.path() : folder == 3 ? tmp.path() / "sub 2" / "nested" : tmp.path() / ("sub " + std::to_string(folder));
    fs::create_directories(dir);
    for (size_t i = 0; i < sizes.size(); ++i) {
      WriteBytes(dir / ("file of " + std::to_string(sizes[i]) + " bytes.bin"), Pattern(sizes[i], static_cast<uint32_t>(i)));
    }
  }
  struct Case {
    const char* name;
    uint32_t sectors;
    FatType width;
  } cases[] = {{"2 GB", 0x3FFFFF, kFat16}, {"32 GB", 64u * 1024 * 1024, kFat32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FatImageBuilder b(c.sectors, "NEEDS", kFatAutomatic, true, false);
    ASSERT_NE(b.Volume(), nullptr);
    ASSERT_EQ(b.Volume()->Type(), c.width);
    ASSERT_EQ(b.ImportFolder(tmp.path()), 1);
    const std::vector<SectorRun> runs = b.NeededRuns();
    const ImageReader reader(b.Data(), 63);
    uint64_t needed = 0;
    for (const SectorRun& need : SectorsAHostReads(reader)) {
      needed += need.count;
      EXPECT_TRUE(Covered(runs, need)) << "sectors " << need.first << "+" << need.count;
    }
    uint64_t sent = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      sent += runs[i].count;
      if (i > 0) {
        // A run has to start behind the last sector of the one before it. Runs that touch are
        // allowed, overlapping or unsorted ones are not, and Covered depends on that.
        EXPECT_GT(runs[i].first, runs[i - 1].first + runs[i - 1].count - 1) << "runs overlap";
      }
    }
    EXPECT_GE(sent, needed);
    // At most a tenth more than needed, written with whole numbers: 1000 needed sectors allow 1100
    // sent.
    EXPECT_LE(sent * 10, needed * 11) << sent << " sectors for " << needed;
  }
}

// The builder's peak memory while it builds and imports, against the volume's metadata (both FATs
// and the folders' sectors), from a 2 GB FAT16 to a 128 GB FAT32 area and with 20,000 files.
TEST_F(FatImageNeeds, PeakMemoryStaysBelowTwiceTheMetadata) {
  if (!heapcount::Counting()) GTEST_SKIP() << "the heap is not counted in this build";
  TempFolder tmp;
  // A name such as "file number 99.bin" has 18 characters and takes two long pieces and the short
  // entry. A hundred of them with "." and ".." fill 302 slots, or 19 sectors.
  constexpr int kFolders = 200, kFilesPerFolder = 100;  // a folder of the builder never outgrows its one cluster
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = tmp.path() / "many" / ("folder " + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) WriteBytes(dir / ("file number " + std::to_string(f) + ".bin"), Pattern(100, 1));
  }
  fs::create_directories(tmp.path() / "few");
  for (int f = 0; f < 50; ++f) WriteBytes(tmp.path() / "few" / ("file " + std::to_string(f) + ".bin"), Pattern(60000, 2));
  struct Case {
    const char* name;
    uint32_t sectors;
    const char* tree;
  } cases[] = {
      {"2 GB FAT16, 20,000 files", 0x3FFFFF, "many"},
      {"2 GB FAT16, 50 files", 0x3FFFFF, "few"},
      {"32 GB FAT32, 20,000 files", 64u * 1024 * 1024, "many"},
      {"128 GB FAT32, 50 files", 256u * 1024 * 1024, "few"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the builder exists, so that its constructor counts too, while the heap used by
    // the test itself is subtracted.
    const size_t before = heapcount::StartPeak();
    FatImageBuilder b(c.sectors, "PEAK", kFatAutomatic, true, false);
    ASSERT_NE(b.Volume(), nullptr);
    ASSERT_EQ(b.ImportFolder(tmp.path() / c.tree), 1);
    const double peak = static_cast<double>(heapcount::Peak() - before);
    const double metadata =
        2.0 * b.Volume()->SectorsPerFat() * kSectorSize + static_cast<double>(b.Volume()->Store().StoredSectors()) * kSectorSize;
    // The peak starts out equal to the live heap, so the difference cannot be negative. The limit
    // scales with the FATs and the stored sectors, which means that holding file data or a second
    // full copy of the metadata would break it.
    EXPECT_LT(peak, 2 * metadata) << "peak " << peak / 1048576 << " MB, metadata " << metadata / 1048576 << " MB";
    std::printf("%s: peak %.2f MB, metadata %.2f MB, %.2fx\n", c.name, peak / 1048576, metadata / 1048576, peak / metadata);
  }
}

}  // namespace
}  // namespace zql::fat
