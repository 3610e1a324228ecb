/*
 * Takes one attached disk through flash checks, CIS block and finalisation, and reports the
 * outcome. PortWorker runs RunPortFlow, which ends at its first failed step, then reports the
 * result and clears the port's running bit on pass and failure alike. The steps share a
 * WorkerContext: the scan or the block test fills its bad-block map, and the later steps work from
 * that map, so their order matters. Flash commands act on the bank selected last, so a step
 * selects a bank before it reads that bank's geometry.
 */
#include "mptest/port_worker.h"

#include <algorithm>
#include <random>
#include <vector>

#include "mptest/port_texts.h"
#include "platform/clock.h"

namespace zql::mptest {

namespace {

constexpr uint8_t kNoFirmwareType = 0;
constexpr uint8_t kAccessModeType = 0x24;  // takes FF 1F with this flash access mode
constexpr uint8_t kAccessMode = 4;
constexpr uint32_t kStatusEvery = 16;       // blocks between two status texts
constexpr uint32_t kPatternSeed = 255;
constexpr uint8_t kScanMark[4] = {'U', 'S', 'B', 'C'};
constexpr size_t kFactoryMarkBytes = 6;     // spare bytes 0..5
constexpr size_t kRecordFrom = 6;           // spare bytes 6..15

// A run without a stop flag cannot be stopped. The scan and the block test ask once per block, so
// a block already begun is finished first.
bool Stopped(const PortRun& run) { return run.stop && run.stop->load(); }

// The null test lets the scan and the block test run without a view; PortWorker itself needs one.
void Status(const PortRun& run, uint8_t port, const std::string& text) {
  if (run.view) run.view->SetStatusText(port, text);
}

// Blocks and sectors per block of the selected bank; zero for an unknown part.
FlashGeometry SelectedBank(const drive::DiskLink& disk) {
  uint8_t id = 0;
  // The code read is that of the selected bank, so the caller selects first. A failed read also
  // gives zeros, and loops over blocksPerBank then do nothing.
  if (!CmdReadFlashCode(disk, &id)) return {};
  return LookUpFlashId(id).value_or(FlashGeometry{});
}

}  // namespace

PageClass ClassifyPage(const uint8_t* page) {
  const uint8_t* spare = page + kSectorBytes;
  // Tested first because the mark lies in spare bytes 0 to 3 and would otherwise be taken for a
  // factory mark below.
  if (std::equal(std::begin(kScanMark), std::end(kScanMark), spare)) return {false, false, true};
  // A single byte other than 0xFF here is enough. The block is neither marked nor erased, so its
  // mark stays as found.
  if (std::any_of(spare, spare + kFactoryMarkBytes, [](uint8_t b) { return b != 0xFF; })) return {true, false, false};
  const bool dataErased = std::all_of(page, page + kSectorBytes, [](uint8_t b) { return b == 0xFF; });
  const bool spareErased = std::all_of(spare + kRecordFrom, spare + kSpareBytes, [](uint8_t b) { return b == 0xFF; });
  if (dataErased && spareErased) return {};
  if (dataErased) return {false, false, true};
  // Data with nothing in spare bytes 6 to 15 condemns the block: a page all 0xFF except page[0] =
  // 0 ends here, and the scan then marks it bad.
  if (spareErased) return {true, true, false};
  return {false, false, true};
}

void FillTestPattern(uint32_t sectors, uint8_t* buffer) {
  // Seeding inside the call is what repeats the bytes: each chunk of a block gets the same
  // pattern, and a shorter chunk gets the start of it.
  std::minstd_rand generator(kPatternSeed);
  for (uint32_t i = 0; i < sectors * kSectorBytes; ++i) buffer[i] = static_cast<uint8_t>(generator());
}

bool CheckFlashIds(WorkerContext& context) {
  for (uint8_t b = 0; b < context.bankCount; ++b) {
    uint8_t id = 0;
    // Only the success of the commands counts; the id is not looked up here. The last bank stays
    // selected afterwards.
    if (!CmdSelectBank(context.disk, b) || !CmdReadFlashCode(context.disk, &id)) {
      *context.log += PortText("Error: Flash Bank %d : Invalid !!!\r\n", b + 1);
      return false;
    }
  }
  return true;
}

bool ScanBlocks(WorkerContext& context, TestPortRecord& record, const PortRun& run) {
  const TestSettings& settings = *context.settings;
  // With the full test on, RunBlockTest sets every block usable and judges each by writing, so a
  // scan's result would be overwritten. Map and counts stay untouched.
  if (settings.test && settings.testAllBlocks) return true;
  record.goodBlocks.fill(0);
  record.badBlocks.fill(0);
  std::vector<uint8_t> page(kPageBytes);
  for (uint8_t b = 0; b < context.bankCount; ++b) {
    context.map->ClearBank(b);
    // A bank that cannot be selected has zero blocks: both its counts become 0 and the scan goes
    // on with the next bank.
    const FlashGeometry part = CmdSelectBank(context.disk, b) ? SelectedBank(context.disk) : FlashGeometry{};
    const uint32_t blocks = part.blocksPerBank;
    uint32_t good = 0;
    for (uint32_t k = 0; k < blocks; ++k) {
      if (k % kStatusEvery == 0) Status(run, record.port, PortText("Scan Block\nBank %d\n%4u//%4u", b + 1, k, blocks));
      // Counts are stored after a bank's last block, so the bank in progress keeps its zeros.
      if (Stopped(run)) return false;
      const uint32_t address = k * part.sectorsPerBlock;
      // A page that cannot be read keeps its block out of use.
      if (!CmdReadPage(context.disk, address, page.data())) continue;
      const PageClass c = ClassifyPage(page.data());
      if (c.markBad) CmdMarkBlockBad(context.disk, address);
      if (c.erase) CmdEraseBlock(context.disk, address);
      if (!c.bad) {
        context.map->Set(b, k, true);
        ++good;
      }
    }
    record.goodBlocks[b] = static_cast<uint16_t>(good);
    // Blocks whose page could not be read are part of this difference: 1,024 blocks with 1,022 set
    // in the map give 2 bad.
    record.badBlocks[b] = static_cast<uint16_t>(blocks - good);
  }
  return true;
}

bool TestOneBlock(WorkerContext& context, uint32_t address, uint16_t sectorsPerBlock) {
  const drive::DiskLink& disk = context.disk;
  const bool spareToo = context.firmwareType > kFirmwareType34;
  // Programming flash only clears bits, so the pattern can be read back correctly only from an
  // erased block.
  if (!CmdEraseBlock(disk, address)) return false;
  std::vector<uint8_t> pattern(kTestChunkPages * kSectorBytes), back(pattern.size()), spare(kTestChunkPages * kSpareBytes);
  for (uint32_t done = 0; done < sectorsPerBlock;) {
    // A block of 32 sectors takes one chunk of 32, one of 256 takes four of 64. The limit also
    // keeps n within a byte.
    const auto n = static_cast<uint8_t>(std::min<uint32_t>(kTestChunkPages, sectorsPerBlock - done));
    const size_t bytes = size_t{n} * kSectorBytes;
    FillTestPattern(n, pattern.data());
    // The start of the pattern is the spare content for every page of the chunk, so the loop below
    // compares each page's spare with those same bytes.
    if (spareToo && !CmdSetSpareData(disk, pattern.data())) return false;
    if (!CmdWriteSectors(disk, context.firmwareType, address + done, n, pattern.data())) return false;
    if (!CmdReadPages(disk, address + done, n, back.data())) return false;
    if (!std::equal(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(bytes), back.begin())) return false;
    if (spareToo) {
      if (!CmdReadSpare(disk, address + done, n, spare.data())) return false;
      for (uint32_t p = 0; p < n; ++p) {
        if (!std::equal(pattern.begin(), pattern.begin() + kSpareBytes, spare.begin() + p * kSpareBytes)) return false;
      }
    }
    done += n;
  }
  // A block that passed is handed on erased, and one that cannot be erased fails. The earlier
  // failures leave the block as it is, for the caller to mark.
  return CmdEraseBlock(disk, address);
}

void RunBlockTest(WorkerContext& context, TestPortRecord& record, const PortRun& run) {
  const TestSettings& settings = *context.settings;
  if (!settings.test) return;
  constexpr int kPass = 1;  // the loop count is forced to one pass
  for (uint8_t b = 0; b < context.bankCount; ++b) {
    const FlashGeometry part = CmdSelectBank(context.disk, b) ? SelectedBank(context.disk) : FlashGeometry{};
    const uint32_t blocks = part.blocksPerBank;
    if (settings.testAllBlocks) {
      // The scan was skipped in this mode, so the map is filled here and the test alone removes
      // blocks from it.
      for (uint32_t k = 0; k < blocks; ++k) context.map->Set(b, k, true);
    }
    uint32_t bad = 0;
    for (uint32_t k = 0; k < blocks; ++k) {
      if (k % kStatusEvery == 0) {
        Status(run, record.port, PortText("Test %d\nBank %d\n%4u//%4u", kPass, b + 1, k, blocks));
      }
      // Nothing is returned, so the caller reads the flag again. The bank in progress keeps the
      // counts it had before.
      if (Stopped(run)) return;
      if (!context.map->Usable(b, k)) {
        ++bad;
        continue;
      }
      const uint32_t address = k * part.sectorsPerBlock;
      if (!TestOneBlock(context, address, part.sectorsPerBlock)) {
        // The mark in the flash and the map entry go together: the first stays with the disk, the
        // second makes the later steps of this run pass over the block.
        CmdMarkBlockBad(context.disk, address);
        context.map->Set(b, k, false);
        ++bad;
      }
    }
    record.goodBlocks[b] = static_cast<uint16_t>(blocks - bad);
    record.badBlocks[b] = static_cast<uint16_t>(bad);
  }
}

bool VerifyMarkBlocks(WorkerContext& context) {
  const drive::DiskLink& disk = context.disk;
  std::array<std::optional<uint32_t>, kMaxBanks> verifyAt{};
  std::vector<uint8_t> page(kPageBytes);
  // All banks are written before one is read back. If selecting bank 1 really reached bank 0, its
  // bytes of 2 would land on bank 0's page of 1s, and the second pass would find a value other
  // than 1.
  for (uint8_t b = 0; b < context.bankCount; ++b) {
    const FlashGeometry part = CmdSelectBank(disk, b) ? SelectedBank(disk) : FlashGeometry{};
    for (uint32_t k = 0; k < part.blocksPerBank; ++k) {
      if (!context.map->Usable(b, k)) continue;
      verifyAt[b] = k * part.sectorsPerBlock;
      std::fill(page.begin(), page.end(), static_cast<uint8_t>(b + 1));
      CmdWritePage(disk, *verifyAt[b], page.data());  // the read-back below judges it
      break;
    }
  }
  bool failed = false;
  for (uint8_t b = 0; b < context.bankCount; ++b) {
    // A bank without a usable block has no page to judge and does not fail the check.
    if (!verifyAt[b]) continue;
    const auto value = static_cast<uint8_t>(b + 1);
    const bool read = CmdSelectBank(disk, b) && CmdReadPage(disk, *verifyAt[b], page.data());
    if (!read || std::any_of(page.begin(), page.end(), [value](uint8_t v) { return v != value; })) {
      failed = true;
      *context.summary += PortText("Flash Bank %d : found error while verifying flash.\r\n", b + 1);
    }
    // The block is still usable in the map, so the test bytes must not remain for the steps that
    // follow.
    if (!CmdEraseBlock(disk, *verifyAt[b])) failed = true;
  }
  if (failed) {
    for (uint8_t b = 0; b < context.bankCount; ++b) {
      uint8_t id = 0;
      CmdSelectBank(disk, b);
      CmdReadFlashCode(disk, &id);
      const FlashGeometry part = LookUpFlashId(id).value_or(FlashGeometry{});
      uint32_t good = 0;
      for (uint32_t k = 0; k < part.blocksPerBank; ++k) good += context.map->Usable(b, k);
      *context.summary += PortText("Flash Bank %d : ID %#x, Good Blocks %u, Bad Blocks %u\r\n", b + 1,
                                 static_cast<unsigned>(id), good, part.blocksPerBank - good);
    }
  }
  return !failed;
}

bool BoundaryHolds(uint16_t boundaryCheck, uint32_t capacity) {
  if (boundaryCheck == 0) return true;
  const uint64_t m = uint64_t{boundaryCheck} * kBoundaryUnitSectors;
  // A setting of 10 gives m = 2,000, so capacities from 1,800 to 2,000 hold while 1,799 and 2,001
  // do not. The 64-bit sum cannot wrap for a capacity near the 32-bit limit.
  return m >= capacity && uint64_t{capacity} + kBoundaryUnitSectors >= m;
}

int ReportPortResult(std::optional<drive::DiskLink> disk, TestPortRecord& record, bool failure, PortView& view) {
  view.ShowPicture(record.port, failure ? kPictureFailed : kPicturePassed);
  // On a pass the text is left alone, so the capacity shown by RunPortFlow stays visible.
  if (failure) view.SetStatusText(record.port, "ERROR");
  if (disk) {
    CmdSetLed(*disk, failure);
    // Port 3 leaves 0x83 after a failure and 0x43 after a pass; the index has to stay below 64 to
    // keep clear of the two result bits.
    CmdWriteDeviceTag(*disk, static_cast<uint8_t>(record.port | (failure ? kTagFailed : kTagPassed)));
  }
  return failure ? 1 : 0;
}

namespace {

// Steps 1-15 of the flow; false on failure with its line in the log. `link` keeps the disk the
// ending reports to.
bool RunPortFlow(TestPortRecord& record, const PortRun& run, std::optional<drive::DiskLink>& link) {
  std::string& log = *record.log;
  const uint8_t port = record.port;
  DeviceLayer& layer = *run.layer;
  if (!layer.GetPortHandle(port)) {
    log += PortText("Device %d is not connected.\r\n", port + 1);
    return false;
  }
  log += PortText("Device %d\r\n", port + 1);
  platform::Clock& clock = platform::GetClock();
  const uint64_t start = clock.TickMs();
  layer.ReopenDriveHandle(port);
  // The handle is fetched again after the reopening. From here on `link` is set, so a later
  // failure also reaches the disk's LED and tag.
  link = layer.Link(layer.GetPortHandle(port));
  if (!link) {
    log += PortText("Device %d is not connected.\r\n", port + 1);
    return false;
  }
  const drive::DiskLink disk = *link;
  const uint8_t type = ReadFirmwareType(disk);
  // Tag 0 has neither result bit, so the disk claims no result until the ending writes one.
  CmdWriteDeviceTag(disk, 0);
  if (type == kAccessModeType) CmdWriteFf1f(disk, kAccessMode);
  const uint8_t banks = CmdReadBankCount(disk);
  if (banks == 0) {
    log += "Error: no flash\r\n";
    return false;
  }
  if (type != kNoFirmwareType) {
    // An old CIS block is wiped before the format starts.
    const uint32_t old = CmdReadCisPageAddress(disk);
    if (old != kNoCisPage) {
      CmdSelectBank(disk, 0);
      CmdEraseBlock(disk, old);
      CmdSendC4(disk);
    }
  }
  if (IsWriteProtected(disk)) {
    log += "Error: write-protected \r\n";
    return false;
  }

  BadBlockMap map;
  std::string summary;
  // The context points to the local map and summary, so the finalisation must not keep it after
  // its call.
  WorkerContext context(disk);
  context.port = port;
  context.firmwareType = type;
  context.bankCount = banks;
  context.settings = run.settings;
  context.map = &map;
  context.log = &log;
  context.summary = &summary;
  context.makerVendorId = run.makerVendorId;
  context.now = clock.Now();
  if (!CheckFlashIds(context)) return false;
  // A disk the CIS block cannot describe is refused before its blocks are scanned or tested.
  CmdSelectBank(disk, 0);
  if (!CisLayoutFits(banks, SelectedBank(disk).sectorsPerBlock)) {
    log += "Error: can not create CIS block.\r\n";
    return false;
  }
  ScanBlocks(context, record, run);
  // The flag is read instead of the scan's result, which also catches a stop raised when the scan
  // was skipped or had just ended.
  if (Stopped(run)) {
    log += "Error: process terminated.\r\n";
    return false;
  }
  RunBlockTest(context, record, run);
  if (Stopped(run)) {
    log += "Error: process terminated.\r\n";
    return false;
  }
  if (!VerifyMarkBlocks(context)) {
    log += summary;
    log += "Error: flash Error.\r\n";
    return false;
  }
  Status(run, port, "Build FAT");
  const bool cis = ProgramCis(context);
  // Added before the result is judged, so the bank lines stand in the log on success and above the
  // error on failure.
  log += summary;
  if (!cis) {
    log += "Error: can not create CIS block.\r\n";
    return false;
  }
  uint32_t capacity = 0;
  if (!CmdReadCapacity(disk, &capacity)) {
    log += "Error: can not read the capacity.\r\n";
    return false;
  }
  if (!BoundaryHolds(run.settings->boundaryCheck, capacity)) {
    log += PortText("Error: Boundary Check is failed.(%u:%u)\r\n",
                  uint32_t{run.settings->boundaryCheck} * kBoundaryUnitSectors, capacity);
    return false;
  }
  Status(run, port, "File Copying");
  // A port passes only behind a finalisation: without one the disk would carry no volume.
  if (!run.finalize) {
    log += "Error: no finalisation step.\r\n";
    return false;
  }
  if (!run.finalize(context, capacity)) return false;
  // Whole seconds, cut and not rounded: 59,999 ms count as 59.
  const uint64_t seconds = (clock.TickMs() - start) / 1000;
  log += ElapsedTimeLine(seconds);
  log += PortText("Total Capacity: %u sectors, %llu bytes\r\n", capacity,
                static_cast<unsigned long long>(uint64_t{capacity} * kSectorBytes));
  Status(run, port, CapacityMegabytes(capacity));
  return true;
}

}  // namespace

int PortWorker(TestPortRecord& record, const PortRun& run) {
  std::optional<drive::DiskLink> link;
  const bool passed = RunPortFlow(record, run, link);
  // The record holds 0 for a pass, while this function returns 1 for it.
  record.result = ReportPortResult(link, record, !passed, *run.view);
  const auto bit = static_cast<uint16_t>(1u << record.port);
  // The bit is cleared after the result is reported, so the end of the run follows every port's
  // ending. With mask 0x0005, port 0 leaves 0x0004 and posts nothing; port 2 then leaves 0 and
  // posts. One atomic step makes sure that two workers ending together cannot both, or neither,
  // see themselves as last.
  const uint16_t before = run.running->fetch_and(static_cast<uint16_t>(~bit));
  if ((before & static_cast<uint16_t>(~bit)) == 0) run.view->PostEndOfRun();
  return passed ? 1 : 0;
}

}  // namespace zql::mptest
