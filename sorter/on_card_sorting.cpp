/*
 * Runs a sorting program on the disk over its flash blocks and turns the ECC counts it reports
 * into a good-block map and statistics. StartOnCardSorting picks the method, and RunOnCardSorting
 * loads the program, sends the parameters, repeats the three tests and converts the counts. Row n
 * of eccTable belongs to order[n], and pageList tells which page each reported count is for. The
 * page list sent with SetParameters must therefore match pageList while tests run. A stop request
 * is remembered and skips the conversion, which leaves the drive's map as it was.
 */
#include "sorter/on_card_sorting.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "drive/chip_commands.h"
#include "platform/build_values.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/file_replace.h"
#include "platform/text_format.h"
#include "settings/result_codes.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {

namespace {

constexpr uint8_t kVendor = 0xFF;
constexpr uint8_t kSubBanner = 0xEF;
constexpr uint8_t kSubControl = 0xEC;
constexpr uint8_t kSubParameters = 0xE1;
constexpr uint8_t kSubPattern = 0xE2;
constexpr uint8_t kPatternSelector = 0x08;
constexpr uint8_t kSubTest1 = 0xE3;
constexpr uint8_t kSubTest2 = 0xE4;
constexpr uint8_t kSubTest3 = 0xE8;
// Test-2's command byte is kSubTest2 plus an MP digit, so 3 gives E7. A digit of 4 would give E8,
// which is Test-3's command.
constexpr int kMaxTest2Digit = 3;
constexpr std::string_view kBannerMark = "SORTING";
constexpr int kDownloadTries = 5;
constexpr uint32_t kDownloadBackoffMs = 400;
constexpr uint32_t kTest1Group = 128;
// The block count travels in one byte, so a group of 256 is sent as 0.
constexpr uint32_t kMaxGroup = 256;
// Decides only which blocks Test-3 writes to the log. Whether a block is bad is decided later by
// the ECC limit of the settings.
constexpr uint8_t kReportedErrors = 24;
constexpr int kReportsPerLine = 8;
constexpr int kOldControllerChip = 0xA0;
constexpr int kOldControllerMaxParameter = 4;
// From this index on the methods have divisor 1 and get the pre-test before the main loops.
constexpr int kFirstPreTestMethod = 9;
constexpr int kFastMethodsLast = 2;
// The test loops share out the percentages below this value, and the closing steps are shown at
// it.
constexpr int kClosingBase = 90;

// Command fields.
constexpr size_t kValueAt = 2;
// Byte positions in the parameter command. The three MP digits take bytes 5 to 7, which is why the
// page size follows at 8.
constexpr size_t kTimingAt = 2, kClassAt = 3, kCountAt = 4, kDigitsAt = 5, kPageKbAt = 8, kIoAt = 9;
// Byte positions in the test commands. Each page address takes three bytes, 3 to 5 and 6 to 8, so
// the next free byte is 9.
constexpr size_t kCeAt = 2, kFirstAt = 3, kSecondAt = 6, kLoopAt = 9, kBlocksAt = 10;

constexpr char kPatternSection[] = "SortingPatterns";
constexpr char kPatternKey[] = "Base";

// Divisor, loops and label, in the order of the method index less one. The divisor sets how many
// pages of a block are tested: of 128 pages, 8 leaves 16 and 1 keeps them all. Moving a row
// changes what a saved method index means.
constexpr SortingMethod kMethods[] = {
    {16, 1, "0A-Ultra Faster Test(081)"}, {16, 2, "0B-Ultra Fast Test(082)"}, {8, 1, "1-Super Fastest Test(181)"},
    {8, 2, "2-Super Faster Test(182)"},   {4, 1, "3-Super Fast Test(141)"},   {4, 2, "4-Fastest Test(142)"},
    {2, 1, "5-Faster Test(121)"},         {2, 2, "6-Fast Test(122)"},         {1, 1, "7-Normal Test(111)"},
    {1, 2, "8-Slow Test(112)"},           {1, 4, "9-Slower Test(114)"},       {1, 8, "10-Slowest Test(118)"},
};

// The three page lists have no page in common, so together they give 16, 32 and 64 pages for
// divisors 8, 4 and 2. Those are the counts a block of 128 pages asks for.
constexpr uint8_t kDivisor8Pages[] = {0, 4, 11, 14, 26, 32, 39, 45, 54, 60, 63, 69, 92, 93, 126, 127};
constexpr uint8_t kDivisor4Extra[] = {2, 8, 18, 19, 31, 37, 42, 48, 51, 57, 67, 73, 90, 91, 124, 125};
constexpr uint8_t kDivisor2Extra[] = {12, 13, 21, 22, 24, 27, 28, 33, 35, 41, 52, 53, 55, 58, 65, 68,
                                      74, 75, 82, 88, 98, 100, 101, 104, 109, 110, 111, 112, 114, 120, 122, 123};

// The smaller divisors add to the pages of the larger ones. The result is sorted because
// SelectTestPages takes pages from the front and stops at the first one beyond the block.
std::vector<uint8_t> DivisorPages(int divisor) {
  std::vector<uint8_t> pages(std::begin(kDivisor8Pages), std::end(kDivisor8Pages));
  if (divisor <= 4) pages.insert(pages.end(), std::begin(kDivisor4Extra), std::end(kDivisor4Extra));
  if (divisor <= 2) pages.insert(pages.end(), std::begin(kDivisor2Extra), std::end(kDivisor2Extra));
  std::sort(pages.begin(), pages.end());
  return pages;
}

// Builds the half-page list in rising order: 0 and 1 first, then the pairs 6 and 7, 10 and 11, 14
// and 15, and so on in steps of four.
std::array<uint8_t, kHalfPageCount> HalfPages() {
  std::array<uint8_t, kHalfPageCount> pages{};
  pages[0] = 0;
  pages[1] = 1;
  for (size_t k = 1; k < kHalfPageCount / 2; ++k) {
    pages[2 * k] = static_cast<uint8_t>(4 * k + 2);
    pages[2 * k + 1] = static_cast<uint8_t>(4 * k + 3);
  }
  return pages;
}

drive::Cdb12 SortingCdb(uint8_t sub) {
  drive::Cdb12 cdb{};
  cdb[0] = kVendor;
  cdb[1] = sub;
  return cdb;
}

// Writes the low 24 bits, high byte first. Block 0x1234 with 128 pages starts at page 0x091A00 and
// is sent as 09 1A 00.
void PutBe24(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 16);
  at[1] = static_cast<uint8_t>(v >> 8);
  at[2] = static_cast<uint8_t>(v);
}

// The group walk of the tests: CE slots with blocks, range 0 then range 1, groups of `group`.
struct Group {
  uint8_t ce;
  uint32_t first, count;
  size_t orderIndex;  // of the group's first block
};
// Cuts the order into runs of consecutive blocks of one CE, since a test command names only a
// first block and a count. A CE with blocks 0 to 299 and a group of 128 gives runs of 128, 128 and
// 44, and a gap between the ranges starts a new run. `group` must be at least 1, or the walk would
// not move on.
std::vector<Group> Groups(const std::vector<TestBlock>& order, uint32_t group) {
  std::vector<Group> groups;
  for (size_t i = 0; i < order.size();) {
    Group g{order[i].ce, order[i].block, 0, i};
    while (i < order.size() && g.count < group && order[i].ce == g.ce && order[i].block == g.first + g.count) {
      ++g.count;
      ++i;
    }
    groups.push_back(g);
  }
  return groups;
}

}  // namespace

// ---------------------------------------------------------------- statistics

StatisticsStore::StatisticsStore(std::filesystem::path file) : file_(std::move(file)) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file_, ec);
  if (ec) return;
  if (size != kStatFileSize) {
    loadNote_ = FormatText("   ### FlashStatic file of %d bytes, started afresh\r\n", {static_cast<uint64_t>(size)});
    return;
  }
  stats_ = LoadStatistics(file_);
}

// Takes no lock itself, so the caller has to keep stats_ from changing while it is encoded. The
// whole file is replaced with the new bytes.
bool StatisticsStore::SaveLocked() {
  const std::vector<uint8_t> bytes = stats_.Encode();
  return platform::ReplaceFile(file_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---------------------------------------------------------------- tables

SortingRunSettings SortingRunSettingsFrom(const CurrentSetting& c, int id0Mode, const SortingFiles& files,
                                          StatisticsStore* statistics) {
  SortingRunSettings s;
  s.method = c.SortingMethodIndex;
  s.patternNumber = c.SortingPatternNumber;
  s.eccLimit = c.SortingECCIndex;
  s.pageMode = c.SortingPageMode;
  s.timing = c.FlashTimingIndex;
  s.useOldTable = c.UseOldTable != 0;
  s.ioCurrent = c.IO_Current;
  s.ioDelay = c.IO_Delay;
  s.id0Mode = id0Mode;
  s.codeFile = files.SortingCodeFile();
  s.statistics = statistics;
  return s;
}

// The index counts from 1: 7 gives the row with divisor 2 and one loop. Index 0 and anything past
// the table give null, which StartOnCardSorting takes as nothing to run.
const SortingMethod* MethodOf(int index) {
  if (index < 1 || index > static_cast<int>(std::size(kMethods))) return nullptr;
  return &kMethods[index - 1];
}

// Rounds the pages of a block up to 64, 128 or 256, so 96 gives 128 and 192 gives 256. The tests
// multiply block numbers by this class, not by the real page count, to get page addresses.
uint32_t PageClassOf(uint32_t pagesPerBlock) {
  if (pagesPerBlock > 128) return 256;
  if (pagesPerBlock <= 64) return 64;
  return 128;
}

uint8_t TimingValue(int id0Mode) {
  switch (id0Mode) {
    case 1: return 3;
    case 2: return 4;
    case 3: return 5;
    default: return 2;
  }
}

// The current goes into the top two bits and the delay, repeated three times, into the six below.
// Current 2 gives 0x40 and delay 1 adds 0x15, together 0x55. The largest delay adds 0x3F, so the
// sum never carries into the current's bits. A delay outside 1 to 3 adds nothing.
uint8_t IoByte(int ioCurrent, int ioDelay) {
  uint8_t v = ioCurrent ? static_cast<uint8_t>(((ioCurrent + 3) % 4) << 6) : 0;
  if (ioDelay >= 1 && ioDelay <= 3) v = static_cast<uint8_t>(v + 0x15 * ioDelay);
  return v;
}

// Patterns come in pairs, where the odd number swaps the two values of its even neighbour. Pattern
// 2 alternates AA and 55, and pattern 3 starts with 55. For 6 and 7, bytes that are no multiple of
// 3 or 17 stay 0 in both.
std::array<uint8_t, kPatternBytes> BuildTestPattern(int a) {
  std::array<uint8_t, kPatternBytes> p{};
  auto x = [a](size_t i) { return ((a & 1) ^ (i & 1)) != 0; };
  if (a == 2 || a == 3) {
    for (size_t i = 0; i < p.size(); ++i) p[i] = x(i) ? 0x55 : 0xAA;
  } else if (a == 4 || a == 5) {
    for (size_t i = 0; i < p.size(); ++i) p[i] = x(i) ? 0xC3 : 0x3C;
    for (size_t i = 0; i < p.size(); i += 7) p[i] = x(i) ? 0x5A : 0xA5;
  } else if (a == 6 || a == 7) {
    for (size_t i = 0; i < p.size(); i += 3) p[i] = x(i) ? 0x55 : 0xAA;
    for (size_t i = 0; i < p.size(); i += 17) p[i] = x(i) ? 0xF0 : 0x0F;
  } else {
    std::vector<uint8_t> base = platform::GetBuildValues().GetBytes(kPatternSection, kPatternKey);
    // Gives the base a fixed length, so that the loop below can index it even when the configured
    // value is shorter or missing.
    base.resize(kPatternBaseBytes, 0);
    const auto c = static_cast<uint8_t>(a >> 1);
    // Fills three stretches, each one base long, so kPatternBytes must cover three of them. For a
    // = 8 a base byte of 0x10 becomes 0x14 and is stored as 14, EB and 41. For a = 9 the same byte
    // is stored as EB, 14 and BE, the exact inverse.
    for (size_t i = 0; i < kPatternBaseBytes; ++i) {
      const auto v = static_cast<uint8_t>(c + base[i]);
      const bool even = (a & 1) == 0;
      p[i] = even ? v : static_cast<uint8_t>(v ^ 0xFF);
      p[kPatternBaseBytes + i] = even ? static_cast<uint8_t>(v ^ 0xFF) : v;
      p[2 * kPatternBaseBytes + i] = static_cast<uint8_t>(v ^ (even ? 0x55 : 0xAA));
    }
  }
  return p;
}

// Lists the blocks to test, CE by CE. A block's position in this list is its row in eccTable and
// the number shown in the log, so the order must not change during a run.
std::vector<TestBlock> TestOrder(const CChipDrive& d) {
  std::vector<TestBlock> order;
  const std::array<std::pair<int, int>, 2> ranges{{{d.range0Start, d.range0End}, {d.range1Start, d.range1End}}};
  // When neither range holds a block, the whole of each CE is tested. With at least one range
  // given, only the blocks inside the ranges are, and the same ranges apply to each CE that has
  // blocks.
  const bool rangesGiven = std::any_of(ranges.begin(), ranges.end(), [](auto r) { return r.first < r.second; });
  for (uint32_t ce = 0; ce < kSortingMaxCes; ++ce) {
    if (d.blocksPerCe[ce] == 0) continue;
    if (!rangesGiven) {
      for (uint32_t b = 0; b < d.blocksPerCe[ce]; ++b) order.push_back({static_cast<uint8_t>(ce), b});
      continue;
    }
    for (auto [start, end] : ranges) {
      for (int b = std::max(start, 0); b < end; ++b) order.push_back({static_cast<uint8_t>(ce), static_cast<uint32_t>(b)});
    }
  }
  return order;
}

// ---------------------------------------------------------------- the run

OnCardSorting::OnCardSorting(CChipDrive& drive, SortingRunSettings settings)
    : drive_(drive), settings_(std::move(settings)) {}

bool OnCardSorting::Send(const drive::Cdb12& cdb, void* data, uint32_t length, int direction) {
  // Every sorting command is tried a second time when the first attempt fails.
  if (drive_.disk.Send(cdb, data, length, direction)) return true;
  return drive_.disk.Send(cdb, data, length, direction) != 0;
}

// The first stop request is latched together with the result code. Later calls return true without
// asking the drive again, so the loops of the tests and of the run all end on the same request.
bool OnCardSorting::Stopped() {
  if (!stopped_ && drive_.StopRequested()) {
    stopped_ = true;
    drive_.resultCode = settings::rc::kTerminated;
  }
  return stopped_;
}

// Maps the blocks done onto the slice from base to base + share: base 10, share 50 and 3 of 4
// blocks give 10 + 37 = 47 percent. The product is formed in 64 bits, and an empty order shows the
// base alone.
void OnCardSorting::TestProgress(int test, int base, int share, uint32_t done) {
  const auto blocks = static_cast<uint32_t>(order.size());
  const int percent = base + (blocks ? static_cast<int>(int64_t{share} * done / blocks) : 0);
  if (drive_.portRows) {
    drive_.portRows->SetRowProgress(drive_.portList, drive_.portRow, percent,
                                    FormatText("%d %%, Testing %d - %d/%d", {percent, test, done, blocks}));
  }
}

void OnCardSorting::LogDuration(int test, uint64_t startMs) {
  const uint64_t ms = platform::GetClock().TickMs() - startMs;
  drive_.LogText(FormatText("   $$$ Test-%d takes %6ld ms $$$\r\n", {test, ms}));
}

// The first flag that is set decides, so the order matters if a drive carries more than one. The
// value is an index into the statistics tables, so a changed number would mix new counts with
// saved ones of another class.
int OnCardSorting::MakerClass() const {
  if (drive_.makerToshiba) return 0;
  if (drive_.makerSamsung) return 1;
  if (drive_.makerIntel || drive_.makerMicron) return 2;
  if (drive_.hynixOrSt) return 3;
  return 4;
}

int OnCardSorting::StartOnCardSorting(int engineParameter, uint32_t bytesPerCe) {
  const SortingMethod* method = MethodOf(settings_.method);
  if (!method) return 0;
  // Chips below 0xA0 take parameters up to 4 only. This refusal is just returned: unlike the
  // failures in RunOnCardSorting, it does not set the drive's result code.
  if (drive_.chipCode < kOldControllerChip && engineParameter > kOldControllerMaxParameter) return settings::rc::kNoFlash;
  return RunOnCardSorting(method->divisor, method->loops, bytesPerCe);
}

bool OnCardSorting::DownloadSortingIsp() {
  drive_.ShowProgress(0, "Install Sorting ISP code");
  const std::string path = settings_.codeFile.string();
  drive_.LogText("   Download ISP:");
  drive_.LogText(path);
  drive_.LogText("\r\n");
  auto box = [&](std::string_view text) {
    if (!drive_.portRows) return;
    drive_.portRows->ShowMessage(drive_.portList, drive_.portRow, path);
    drive_.portRows->ShowMessage(drive_.portList, drive_.portRow, std::string(text));
  };
  std::ifstream in(settings_.codeFile, std::ios::binary);
  if (!in) {
    box("*** Error ISP file ***");
    return false;
  }
  std::vector<uint8_t> code(kRamCodeBytes);
  in.read(reinterpret_cast<char*>(code.data()), kRamCodeBytes);
  // A file shorter than the code size is refused before anything is sent to the disk. Bytes beyond
  // that size are not read.
  if (static_cast<size_t>(in.gcount()) < kRamCodeBytes) {
    box("*** Error ISP file-2 ***");
    return false;
  }
  std::vector<uint8_t> banner(kBannerBytes);
  // The download counts only when the program answers with its banner, so a transfer that reports
  // success is not enough. Each failed try resets the disk and waits longer, from 400 ms after the
  // first to 2000 ms after the fifth, 6 seconds in all.
  for (int t = 1; t <= kDownloadTries; ++t) {
    const bool downloaded = DownloadRamCode(drive_.disk, code) || DownloadRamCode(drive_.disk, code);
    // Clears the previous answer, so that a failed read cannot pass with the banner of an earlier
    // try.
    std::fill(banner.begin(), banner.end(), uint8_t{0});
    const bool read = Send(SortingCdb(kSubBanner), banner.data(), kBannerBytes, drive::kDirIn);
    if (downloaded && read && std::equal(kBannerMark.begin(), kBannerMark.end(), banner.begin())) {
      // The banner text ends at its first zero byte, or at the end of the buffer when it has none.
      const auto end = std::find(banner.begin(), banner.end(), uint8_t{0});
      drive_.LogText("   ### 9930 Sorting ISP:");
      drive_.LogText(std::string(banner.begin(), end));
      drive_.LogText(" ###\r\n");
      return true;
    }
    drive::ResetDevice(drive_.disk);
    platform::GetClock().SleepMs(kDownloadBackoffMs * static_cast<uint32_t>(t));
  }
  return false;
}

bool OnCardSorting::SortingControl(uint8_t value) {
  drive::Cdb12 cdb = SortingCdb(kSubControl);
  cdb[kValueAt] = value;
  return Send(cdb, nullptr, 0, drive::kDirNone);
}

// Tells the sorting program which pages to test and how to access the flash. The tests send no
// page numbers of their own, so this must be sent again each time pageList changes.
bool OnCardSorting::SetParameters(uint32_t pageClass, size_t count, std::span<const uint8_t> list) {
  const uint8_t timing = TimingValue(settings_.id0Mode);
  const uint8_t io = IoByte(settings_.ioCurrent, settings_.ioDelay);
  drive::Cdb12 cdb = SortingCdb(kSubParameters);
  cdb[kTimingAt] = timing;
  // Class 256 does not fit into the byte and is sent as 0.
  cdb[kClassAt] = static_cast<uint8_t>(pageClass);
  cdb[kCountAt] = static_cast<uint8_t>(count);
  for (size_t i = 0; i < drive_.mpDigits.size(); ++i) cdb[kDigitsAt + i] = static_cast<uint8_t>(drive_.mpDigits[i]);
  // Two sectors of 512 bytes make one KB, so 8 sectors per page are sent as 4.
  cdb[kPageKbAt] = static_cast<uint8_t>(drive_.sectorsPerPage / 2);
  cdb[kIoAt] = io;
  // The list is sent at full length. Entries past `count` stay 0, and page 0 is itself a valid
  // page, so only the count tells where the list ends.
  std::vector<uint8_t> data(kTestListBytes, 0);
  std::copy_n(list.begin(), std::min(list.size(), count), data.begin());
  drive_.LogText(FormatText("   $$$ Sorting Parameter (%d,%d,%d,%d,%d",
                            {timing, static_cast<uint8_t>(pageClass), count, drive_.mpDigits[0], drive_.mpDigits[1]}));
  drive_.LogText(FormatText(",%d,%d),I/O=0x%02X $$$\r\n", {drive_.mpDigits[2], drive_.sectorsPerPage / 2, io}));
  return Send(cdb, data.data(), kTestListBytes, drive::kDirOut);
}

void OnCardSorting::RunSortingTest1(int base, int share) {
  const uint64_t start = platform::GetClock().TickMs();
  const uint32_t pageClass = PageClassOf(drive_.pagesPerBlock);
  // A first MP digit other than 0 makes the command work on block pairs. The second address is
  // that of the next block and the count is halved: 128 blocks go out as 64 pairs.
  const bool pairs = drive_.mpDigits[0] != 0;
  uint32_t done = 0;
  for (const Group& g : Groups(order, kTest1Group)) {
    if (Stopped()) return;
    drive::Cdb12 cdb = SortingCdb(kSubTest1);
    cdb[kCeAt] = g.ce;
    PutBe24(&cdb[kFirstAt], g.first * pageClass);
    if (pairs) PutBe24(&cdb[kSecondAt], (g.first + 1) * pageClass);
    cdb[kBlocksAt] = static_cast<uint8_t>(pairs ? g.count / 2 : g.count);
    // The answer is not looked at. A block that fails here has to show itself in the counts Test-3
    // reads.
    Send(cdb, nullptr, 0, drive::kDirNone);
    done += g.count;
    TestProgress(1, base, share, done);
  }
  TestProgress(1, base, share, static_cast<uint32_t>(order.size()));
  LogDuration(1, start);
}

void OnCardSorting::RunSortingTest2(int pattern, int base, int share, uint32_t group, size_t pages) {
  (void)pages;
  const uint64_t start = platform::GetClock().TickMs();
  const std::array<uint8_t, kPatternBytes> bytes = BuildTestPattern(pattern);
  drive::Cdb12 patternCdb = SortingCdb(kSubPattern);
  patternCdb[2] = kPatternSelector;
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  // The pattern is sent once, before the groups, and the commands below refer to it only by its
  // lowest bit.
  Send(patternCdb, data.data(), kPatternBytes, drive::kDirOut);
  const uint32_t pageClass = PageClassOf(drive_.pagesPerBlock);
  const int digit = drive_.mpDigits[1];
  uint32_t done = 0;
  for (const Group& g : Groups(order, group)) {
    if (Stopped()) return;
    // The second MP digit picks one of the four Test-2 commands. RunOnCardSorting has already
    // refused digits outside 0 to 3.
    drive::Cdb12 cdb = SortingCdb(static_cast<uint8_t>(kSubTest2 + digit));
    cdb[kCeAt] = g.ce;
    PutBe24(&cdb[kFirstAt], g.first * pageClass);
    if (digit) PutBe24(&cdb[kSecondAt], (g.first + 1) * pageClass);
    cdb[kLoopAt] = static_cast<uint8_t>(pattern & 1);
    cdb[kBlocksAt] = static_cast<uint8_t>(digit ? g.count / 2 : g.count);
    Send(cdb, nullptr, 0, drive::kDirNone);
    done += g.count;
    TestProgress(2, base, share, done);
  }
  TestProgress(2, base, share, static_cast<uint32_t>(order.size()));
  LogDuration(2, start);
}

void OnCardSorting::RunSortingTest3(int loop, int base, int share, uint32_t group, size_t pages) {
  const uint64_t start = platform::GetClock().TickMs();
  const uint32_t pageClass = PageClassOf(drive_.pagesPerBlock);
  drive_.LogText("   Test-3:");
  std::vector<uint8_t> reply(kTestCountsBytes);
  uint32_t done = 0;
  int reported = 0;
  for (const Group& g : Groups(order, group)) {
    if (Stopped()) return;
    drive::Cdb12 cdb = SortingCdb(kSubTest3);
    cdb[kCeAt] = g.ce;
    PutBe24(&cdb[kFirstAt], g.first * pageClass);
    cdb[kLoopAt] = static_cast<uint8_t>((loop >> 1) & 1);
    cdb[kBlocksAt] = static_cast<uint8_t>(g.count);
    std::fill(reply.begin(), reply.end(), uint8_t{0});
    // The counts of the whole group must fit into one reply. A group that is too large is not sent
    // at all and is treated like one that did not answer.
    const bool answered = g.count * pages <= kTestCountsBytes && Send(cdb, reply.data(), kTestCountsBytes, drive::kDirIn);
    for (uint32_t k = 0; k < g.count; ++k) {
      const size_t row = g.orderIndex + k;
      if (!answered) {
        // No counts are no proof of a good block: the group is taken as bad and kept out of
        // the statistics.
        for (uint32_t p = 0; p < drive_.pagesPerBlock; ++p) Ecc(row, p) = kEccAlreadyBad;
        continue;
      }
      uint8_t worst = 0;
      for (size_t i = 0; i < pages; ++i) {
        // The reply holds the counts block after block, in the order of the page list. With 16
        // pages, the count for the fourth page of the third block is at 2 * 16 + 3 = 35.
        const uint8_t v = reply[k * pages + i];
        // Keeps the highest count a page has shown in any loop, so a page that fails once is not
        // cleared by a later good pass. The page test comes first because it guards the access to
        // eccTable.
        if (pageList[i] < drive_.pagesPerBlock && v > Ecc(row, pageList[i])) Ecc(row, pageList[i]) = v;
        worst = std::max(worst, v);
      }
      if (worst > kReportedErrors) {
        if (reported && reported % kReportsPerLine == 0) drive_.LogText("\r\n\t  ");
        drive_.LogText(FormatText("(%04X,E%02X),", {row, worst}));
        ++reported;
      }
    }
    done += g.count;
    TestProgress(3, base, share, done);
  }
  drive_.LogText("\r\n");
  TestProgress(3, base, share, static_cast<uint32_t>(order.size()));
  LogDuration(3, start);
}

// Fills `list` with up to `count` pages and returns how many are usable, which may be fewer. The
// caller must use the returned number for the parameters and for reading the replies.
size_t OnCardSorting::SelectTestPages(int pageMode, int divisor, int loop, size_t count,
                                      std::array<uint8_t, kMaxTestPages>& list) {
  drive_.LogText(FormatText("   Select Page(mode-%d,loop-%d,testpage-%d) ...\r\n", {divisor, loop, count}));
  list.fill(0);
  std::vector<uint8_t> table;
  if (pageMode == 2) {
    // Never more than the half-page table holds, never a step of 0.
    count = std::clamp<size_t>(count / 2, 1, kHalfPageCount);
    const auto half = HalfPages();
    const size_t step = kHalfPageCount / count;
    // Takes entries at even distances, so that a short list still covers the whole block. A wanted
    // count of 16 becomes 8 pages, an eighth of the table apart.
    for (size_t k = 0; k < count; ++k) table.push_back(half[k * step]);
  } else if (divisor == 2 || divisor == 4 || divisor == 8) {
    table = DivisorPages(divisor);
  } else {
    for (size_t p = 0; p < kMaxTestPages; ++p) table.push_back(static_cast<uint8_t>(p));
  }
  // The table may be shorter than the wanted count: class 256 with divisor 8 asks for 32 pages,
  // but the table has 16.
  count = std::min({count, table.size(), kMaxTestPages});
  std::copy_n(table.begin(), count, list.begin());
  // The tables rise, so the first page beyond the block means the rest are too, and its index is
  // the usable count.
  for (size_t i = 0; i < count; ++i) {
    if (list[i] >= drive_.pagesPerBlock) return i;
  }
  return count;
}

// A set bit means good. With 512 bytes per CE, block 21 of CE 1 is bit 5 of byte 514. A block
// whose bit lies outside the bitmap counts as bad. All pages of a bad block are marked, so it
// shows whichever page list is used later.
void OnCardSorting::MarkFactoryBadBlocks(std::span<const uint8_t> bitmap, uint32_t bytesPerCe) {
  int bad = 0;
  for (size_t row = 0; row < order.size(); ++row) {
    const TestBlock& t = order[row];
    const size_t at = size_t{t.ce} * bytesPerCe + t.block / 8;
    const bool good = t.block / 8 < bytesPerCe && at < bitmap.size() && ((bitmap[at] >> (t.block % 8)) & 1);
    if (good) continue;
    for (uint32_t p = 0; p < drive_.pagesPerBlock; ++p) Ecc(row, p) = kEccAlreadyBad;
    ++bad;
  }
  drive_.LogText(FormatText("   *** Original Bad Block in DISK are %d blocks ***\r\n", {bad}));
}

// Returns 2 when only half of the pages are to be used and 0 for full pages. It also replaces
// pageList, which held the tested sample, with the pages the conversion has to judge. Pages that
// were never tested still have a count of 0 and pass.
int OnCardSorting::SelectPageMode(int pageMode) {
  drive_.LogText("   Checking (Full-Page) or (Half-Page)\r\n");
  const auto blocks = static_cast<uint32_t>(order.size());
  const uint32_t ppb = drive_.pagesPerBlock;
  pageList.fill(0);
  for (uint32_t p = 0; p < std::min<uint32_t>(ppb, kMaxTestPages); ++p) pageList[p] = static_cast<uint8_t>(p);
  auto goodWith = [&](std::span<const uint8_t> pages) {
    uint32_t good = 0;
    for (size_t row = 0; row < order.size(); ++row) {
      bool ok = true;
      for (uint8_t p : pages) ok = ok && (p >= ppb || Ecc(row, p) <= settings_.eccLimit);
      if (ok) ++good;
    }
    return good;
  };
  std::vector<uint8_t> all;
  for (uint32_t p = 0; p < ppb; ++p) all.push_back(static_cast<uint8_t>(p));
  const uint32_t fullGood = goodWith(all);
  // Half pages use a scale of 50 because a good block then yields half its capacity: 900 good
  // blocks of 1000 show as 90 percent with full pages and 45 with half.
  const auto percent = [&](uint32_t good, uint32_t scale) { return blocks ? static_cast<int>(good * scale / blocks) : 0; };
  if (pageMode == 0 || pageMode == 1) {
    drive_.LogText(FormatText("   (Full-Page)   %5d/%5d Block are Good, %d%%\r\n", {fullGood, blocks, percent(fullGood, 100)}));
    // Auto keeps full pages: half pages only when forced.
    return 0;
  }
  // Half pages are offered for this engine only; others keep full pages even when half pages are
  // asked for.
  if (drive_.objectName != "C9930_4KCM") return 0;
  const auto half = HalfPages();
  const uint32_t halfGood = goodWith(half);
  drive_.LogText(FormatText("   ==> (Auto Select) Mode=%d, %d Block are Good, %d%%\r\n", {2, halfGood, percent(halfGood, 50)}));
  drive_.LogText(FormatText("   (Half-Page-%d) %5d/%5d Block are Good, %d%%\r\n", {2, halfGood, blocks, percent(halfGood, 50)}));
  pageList.fill(0);
  std::copy(half.begin(), half.end(), pageList.begin());
  drive_.LogText("   >>> Page used:");
  for (uint32_t i = 0; i < ppb / 2 && i < half.size(); ++i) drive_.LogText(FormatText("%d,", {pageList[i]}));
  drive_.LogText("\r\n");
  return 2;
}

// Rebuilds the drive's good map from eccTable. It relies on halfPage and pageList as
// SelectPageMode left them, so it must run after that.
void OnCardSorting::ConvertSortingDefectTable(uint32_t bytesPerCe) {
  // Starts with all blocks good and clears bits below. This wipes the old map, which
  // MarkFactoryBadBlocks must have read by now.
  std::fill(drive_.goodMap.begin(), drive_.goodMap.end(), uint8_t{0xFF});
  const uint32_t ppb = drive_.pagesPerBlock;
  const size_t pages = std::min<size_t>(halfPage ? ppb / 2 : ppb, kMaxTestPages);
  const auto blocks = static_cast<uint32_t>(order.size());
  drive_.SetStatusText("90% Converting DEFECT table ...");
  drive_.LogText(FormatText("   Total Block=0x%04X, Total Checking Block=%d\r\n", {blocks, blocks}));
  drive_.goodBlocks = blocks;
  drive_.maxBadPerPlane = 0;
  int planeBad[2] = {0, 0};
  int inSlot = 0;
  for (size_t row = 0; row < order.size(); ++row) {
    const TestBlock& t = order[row];
    uint8_t worst = 0, worstPage = 0;
    for (size_t i = 0; i < pages; ++i) {
      const uint8_t p = pageList[i];
      if (p >= ppb) continue;
      if (Ecc(row, p) > worst) worst = Ecc(row, p), worstPage = p;
    }
    if (worst > settings_.eccLimit) {
      const size_t at = size_t{t.ce} * bytesPerCe + t.block / 8;
      if (t.block / 8 < bytesPerCe && at < drive_.goodMap.size()) {
        // Clears the block's bit: block 21 clears bit 5 of its CE's byte 2, a mask of 0xDF.
        drive_.goodMap[at] &= static_cast<uint8_t>(~(1u << (t.block % 8)));
      }
      --drive_.goodBlocks;
      if (inSlot % 8 == 0) drive_.LogText("    ");
      drive_.LogText(FormatText("(%04X:%02X-%02X),", {row, worstPage, worst}));
      if (++inSlot % 8 == 0) drive_.LogText("\r\n");
      // Even and odd blocks are counted as two planes. The larger count matters more than the sum,
      // so both are compared with the maximum at the end of each CE.
      ++planeBad[t.block % 2];
    }
    // The last row of a CE closes its totals. The end of the list is tested first, so the next row
    // is not read past it.
    if (row + 1 == order.size() || order[row + 1].ce != t.ce) {
      drive_.LogText(FormatText("\r\n      Max Error Block in plane (%d,%d)\r\n", {planeBad[0], planeBad[1]}));
      drive_.maxBadPerPlane = std::max({drive_.maxBadPerPlane, planeBad[0], planeBad[1]});
      planeBad[0] = planeBad[1] = 0;
      inSlot = 0;
    }
  }
  drive_.LogText(FormatText("   Sorting result: %d/%d, %d bad\r\n", {drive_.goodBlocks, blocks, blocks - drive_.goodBlocks}));
  drive_.LogText(FormatText("   Max Error block in plane (%d)\r\n", {drive_.maxBadPerPlane}));
  // A run without one good block is left out of the statistics.
  if (drive_.goodBlocks != 0) {
    drive_.SetStatusText("90% Save sorting defect table ...");
    UpdateSortingStatistics();
  }
}

void OnCardSorting::UpdateSortingStatistics() {
  if (!settings_.statistics) return;
  const auto makerClass = static_cast<size_t>(MakerClass());
  const size_t method = static_cast<size_t>(std::clamp(settings_.method, 0, static_cast<int>(kStatMethods) - 1));
  const uint32_t ppb = drive_.pagesPerBlock;
  const size_t pages = std::min<size_t>(halfPage ? ppb / 2 : ppb, kMaxTestPages);
  // The counts are gathered first: the lock is held for the additions and the file only.
  std::vector<uint64_t> sums(kStatPages, 0);
  std::vector<uint32_t> failed(kStatPages, 0);
  for (size_t row = 0; row < order.size(); ++row) {
    for (size_t i = 0; i < pages; ++i) {
      const uint8_t p = pageList[i];
      if (p >= ppb || p >= kStatPages) continue;
      // Only the low four bits count here. Two of their values are markers: one adds to the failed
      // pages, and the other, for blocks already taken as bad, adds nothing. The rest are error
      // counts to be summed.
      const uint8_t v = Ecc(row, p) & 0x0F;
      if (v == kEccUncorrectable) {
        ++failed[p];
      } else if (v != kEccAlreadyBadNibble) {
        sums[p] += v;
      }
    }
  }
  settings_.statistics->Update([&](SortingStatistics& s) {
    for (size_t p = 0; p < kStatPages; ++p) {
      // One count table for every method: the file keeps its layout.
      s.failedPages[SortingStatistics::FailIndex(makerClass, p)] += failed[p];
      uint32_t& sum = s.sums[SortingStatistics::SumIndex(method, makerClass, p)];
      uint64_t total = uint64_t{sum} + sums[p];
      // Carries a sum that passes the limit into the overflow counter. With a limit of 99, 95 + 10
      // = 105 would be stored as 5 with one overflow.
      while (total > kStatSumLimit) {
        total -= kStatSumLimit + 1;
        ++s.overflows[SortingStatistics::SumIndex(method, makerClass, p)];
      }
      sum = static_cast<uint32_t>(total);
    }
  });
}

int OnCardSorting::RunOnCardSorting(int divisor, int loops, uint32_t bytesPerCe) {
  CChipDrive& d = drive_;
  const uint32_t pageClass = PageClassOf(d.pagesPerBlock);
  const int methodValue = settings_.method <= kFastMethodsLast ? 0 : 1;
  d.LogText(FormatText("   ### 9930 Sorting Method(%d,%d,%d)-%d,", {methodValue, divisor, loops, settings_.patternNumber + 1}));
  d.LogText(FormatText(" MP(%d,%d,%d), ECC=%d, Time=%d ###\r\n",
                       {d.mpDigits[0], d.mpDigits[1], d.mpDigits[2], settings_.eccLimit, settings_.timing}));
  if (d.mpDigits[1] < 0 || d.mpDigits[1] > kMaxTest2Digit) {
    d.LogText(FormatText("   ### Err: Sorting test-2 of MP digit %d is not supported\r\n", {d.mpDigits[1]}));
    d.resultCode = settings::rc::kNoFlash;
    return d.resultCode;
  }
  // Common exit for failures before the first test. The good map has not been changed at any point
  // where this is used.
  auto cannotRun = [&](std::string_view line) {
    d.LogText(line);
    d.resultCode = settings::rc::kMpIspInstall;
    eccTable.clear();
    return static_cast<int>(d.resultCode);
  };
  if (!DownloadSortingIsp()) return cannotRun("   ### Err: Sorting ISP code download failed\r\n");
  if (!SortingControl(0) && !DownloadSortingIsp()) return cannotRun("   ### Err: Sorting ISP code download failed\r\n");

  order = TestOrder(d);
  const auto blocks = static_cast<uint32_t>(order.size());
  d.LogText(FormatText("   Total Block=0x%04X, total page=0x%08X\r\n", {blocks, uint64_t{blocks} * d.pagesPerBlock}));
  // A count of 0 stands for no error seen, so pages that no test reaches do not make a block bad.
  eccTable.assign(size_t{blocks} * d.pagesPerBlock, 0);

  const size_t wanted = std::max<size_t>(1, pageClass / static_cast<uint32_t>(divisor));
  // At least one page is kept, because the group size below is found by dividing by this count.
  pageCount = std::max<size_t>(1, SelectTestPages(settings_.pageMode, divisor, 0, wanted, pageList));
  if (settings_.debugLog) {
    d.LogText(FormatText("   TestPage(%d)=", {pageCount}));
    for (size_t i = 0; i < pageCount; ++i) d.LogText(FormatText("%d,", {pageList[i]}));
    d.LogText("\r\n");
  }
  if (!SetParameters(pageClass, pageCount, pageList)) {
    // A refused parameter command is taken as a lost program: it is loaded again and the
    // parameters are sent once more before the run gives up.
    if (!DownloadSortingIsp() || !SetParameters(pageClass, pageCount, pageList)) {
      return cannotRun("   ### Err: SetParameters fail\r\n");
    }
  }
  // Must come after the table is cleared, which would erase the marks, and before the conversion
  // overwrites the map.
  if (settings_.useOldTable) MarkFactoryBadBlocks(d.goodMap, bytesPerCe);

  // Finds the largest power of two whose counts fit into one Test-3 reply, up to 256. A reply of
  // 2048 bytes and 16 pages would give 128 blocks.
  uint32_t group = 1;
  while (group * 2 <= kTestCountsBytes / pageCount && group * 2 <= kMaxGroup) group *= 2;
  if (settings_.id0Mode >= 1 && settings_.id0Mode <= 3) group = std::max<uint32_t>(1, group / 2);
  d.LogText(FormatText("   *** 9930 Sorting Parameters = Page-%d,Block-%d ***\r\n", {pageCount, group}));

  // The pattern number counts from 0, so 3 means four patterns, and two loops then make eight
  // passes. The pass number is also the pattern number, so the second loop goes on with patterns 4
  // to 7.
  const int total = loops * (settings_.patternNumber + 1);
  // Shares of the progress bar: 10 for Test-1, 50 for Test-2 and 30 for Test-3 make 90. With the
  // pre-test, which takes the first 10, Test-3 gets 20 and the sum stays the same.
  int high = 30, low = 0;
  if (settings_.method >= kFirstPreTestMethod && !Stopped()) {
    d.LogText("\r\n   Pre-Test loop\r\n");
    const int ppb = d.pagesPerBlock;
    std::array<uint8_t, kMaxTestPages> saved = pageList;
    pageList.fill(0);
    // Four pages at each end of the block: with 128 pages these are 0, 2, 5, 9, 114, 121, 123 and
    // 125. Very small blocks would give negative numbers, which become 0 below.
    const int pre[kPreTestPages] = {0, 2, 5, 9, ppb - 14, ppb - 7, ppb - 5, ppb - 3};
    for (size_t i = 0; i < kPreTestPages; ++i) pageList[i] = static_cast<uint8_t>(std::max(pre[i], 0));
    SetParameters(pageClass, kPreTestPages, pageList);
    RunSortingTest2(7, 0, 7, 64, kPreTestPages);
    // The counts go into the same eccTable as those of the main loops, so an error found here also
    // decides about the block.
    RunSortingTest3(7, 7, 3, 128, kPreTestPages);
    pageList = saved;
    // The disk still holds the eight pre-test pages. Without this, the replies of the main loops
    // would be matched to the wrong pages.
    SetParameters(pageClass, pageCount, pageList);
    high = 20;
    low = 10;
  }
  int m = low;
  for (int i = 0; i < total && !Stopped(); ++i) {
    d.LogText(FormatText("\r\n   Test loop-%d\r\n", {i}));
    // The shares are whole numbers, so the bar may fall a little short: three passes give 3 + 16 +
    // 10 = 29 each and end at 87.
    const int o = 10 / total;
    // Test-1 runs on even passes only, so an odd pass, whose pattern is the counterpart of the one
    // before, follows without it.
    if (i % 2 == 0) RunSortingTest1(m, o);
    RunSortingTest2(i, m + o, 50 / total, group, pageCount);
    RunSortingTest3(i, m + o + 50 / total, high / total, group, pageCount);
    m += o + 50 / total + high / total;
  }
  // No block may keep a test pattern once the system area is written.
  if (!Stopped()) RunSortingTest1(kClosingBase, 0);
  // After a stop the counts are incomplete, so neither the map nor the statistics are touched, and
  // the result code set by Stopped is returned.
  if (!Stopped()) {
    SortingControl(0);
    drive::ResetDevice(d.disk);
    d.LogText(FormatText("   *** Setting ECC=%d ***\r\n", {settings_.eccLimit}));
    d.ShowProgress(kClosingBase, "Auto FULL/PARTIAL page mode");
    halfPage = SelectPageMode(settings_.pageMode) == 2;
    d.partialPage = halfPage ? 1 : 0;
    ConvertSortingDefectTable(bytesPerCe);
  }
  // Sent on the stopped path too, where the block above was skipped. The counts are then released,
  // so eccTable is empty once the run returns.
  SortingControl(0);
  eccTable.clear();
  return d.resultCode;
}

}  // namespace zql::sorter
