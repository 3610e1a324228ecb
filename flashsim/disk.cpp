#include "flashsim/file_io.h"
#include "flashsim/firmware_older.h"
#include "flashsim/older_produced.h"
#include "flashsim/disk.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "flashsim/disk_request.h"
#include "flashsim/latency.h"
#include "flashsim/grown_bad.h"
#include "flashsim/system_area_view.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/text_format.h"

namespace zql::flashsim {

namespace {

namespace op {
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kModeSense6 = 0x1A;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
}  // namespace op

// allocation length of INQUIRY, REQUEST SENSE and MODE SENSE(6)
constexpr size_t kAllocationLength = 4;
// READ(10) and WRITE(10)
constexpr size_t kLbaField = 2;
constexpr size_t kCountField = 7;
// FF 04 and FE
constexpr size_t kStatusValueField = 2;

constexpr size_t kSenseDataSize = 18;
constexpr uint8_t kSenseCurrentFixed = 0x70;
constexpr size_t kSenseKey = 2;
constexpr size_t kSenseAdditionalLength = 7;
constexpr size_t kSenseAsc = 12;
constexpr size_t kSenseAscq = 13;

constexpr size_t kInquirySize = 56;
constexpr size_t kInquiryRemovable = 1;
constexpr uint8_t kRemovableBit = 0x80;
constexpr size_t kInquiryVersion = 2;
constexpr size_t kInquiryResponseFormat = 3;
constexpr size_t kInquiryAdditionalLength = 4;
constexpr uint8_t kScsi2 = 0x02;
constexpr size_t kInquiryTag = 36, kInquiryTagSize = 5;
constexpr size_t kStandardInquirySize = 36;  // all a short-answering disk sends: no tag
constexpr size_t kInquiryLunMark = 40;
constexpr size_t kInquiryCustomerCode = 41;  // the older controllers from type 34  // the tag's last byte: 'L' on a disk's second LUN
constexpr char kSecondLunMark = 'L';

constexpr size_t kModeHeaderSize = 4;
constexpr size_t kModeDataLength = 0;
constexpr size_t kModeDeviceSpecific = 2;
constexpr uint8_t kModeWriteProtect = 0x80;

constexpr size_t kCapacitySize = 8;
constexpr uint32_t kLbaSize = 512;

constexpr uint8_t kStatusWriteProtect = 0x08;  // bit 3 of the controller status byte
constexpr size_t kChipInfoSize = 16;
constexpr size_t kChipInfoVendorId = 4;  // the USB ids the controller shows, low byte first
constexpr size_t kChipInfoProductId = 6;

constexpr size_t kFlashIdBlockSize = 512;
constexpr size_t kSixByteRow = 6;
constexpr size_t kWideRow = 18;
constexpr size_t kBusMark = 48;
constexpr uint8_t kMarkFirst = 0x55, kMarkSecond = 0xAA;

// The files beside the flash that keep what the controller was told.
constexpr std::string_view kStateFileName = "controller.ini";
constexpr std::string_view kStateSection = "controller";
constexpr std::string_view kStatusKey = "status";
constexpr std::string_view kCisFileName = "cis.bin";

bool StartsWith(std::span<const uint8_t> cdb, const std::vector<uint8_t>& prefix) {
  return !prefix.empty() && prefix.size() <= cdb.size() && std::equal(prefix.begin(), prefix.end(), cdb.begin());
}

void PutText(uint8_t* field, size_t size, std::string_view text) {
  std::fill(field, field + size, ' ');
  std::copy_n(text.begin(), std::min(size, text.size()), field);
}

// As SaveStatus writes it: "0x" and two hexadecimal digits.
std::optional<uint8_t> ParseStatusValue(std::string_view text) {
  constexpr std::string_view kPrefix = "0x";
  if (text.size() != kPrefix.size() + 2 || text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  uint8_t v = 0;
  auto [end, ec] = std::from_chars(text.data() + kPrefix.size(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::span<const Disk::CommandEntry> Disk::StandardCommands() {
  static const CommandEntry kTable[] = {
      {{op::kTestUnitReady}, 1, &Disk::TestUnitReady},
      {{op::kRequestSense}, 1, &Disk::RequestSense},
      {{op::kInquiry}, 1, &Disk::Inquiry},
      {{op::kModeSense6}, 1, &Disk::ModeSense6},
      {{op::kReadCapacity10}, 1, &Disk::ReadCapacity10},
      {{op::kRead10}, 1, &Disk::Read10},
      {{op::kWrite10}, 1, &Disk::Write10},
  };
  return kTable;
}

// The longest prefix wins, so that a sub-command can have its own entry.
const Disk::CommandEntry* Disk::Find(std::span<const uint8_t> cdb) const {
  const CommandEntry* best = nullptr;
  // a generation's own entry wins over a common one of the same length
  for (auto table : {generation_->commands, StandardCommands(), VendorCommands()}) {
    for (const CommandEntry& e : table) {
      if (e.prefixLength > cdb.size() || (best && best->prefixLength >= e.prefixLength)) continue;
      if (std::equal(e.prefix.begin(), e.prefix.begin() + static_cast<std::ptrdiff_t>(e.prefixLength), cdb.begin())) best = &e;
    }
  }
  return best;
}

namespace {

// One inotify instance for the process (instances are few per user): each watched file's count of
// the writes seen to it, by any process through any descriptor.
class FlashFileWatch {
 public:
  // never destroyed: disks may outlive the statics
  static FlashFileWatch& Shared() {
    static auto* watch = new FlashFileWatch;
    return *watch;
  }
  // The watch of `file`; -1 when none can be had.
  int Add(const std::filesystem::path& file) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return -1;
    constexpr uint32_t kWritten = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
    const int watch = inotify_add_watch(fd_, file.c_str(), kWritten);
    if (watch >= 0) ++users_[watch];  // a file watched twice gets the same watch
    return watch;
  }
  void Remove(int watch) {
    std::lock_guard lock(mu_);
    if (watch < 0 || --users_[watch] > 0) return;
    users_.erase(watch);
    writes_.erase(watch);
    inotify_rm_watch(fd_, watch);
  }
  // Only ever grows while the watch stands; none without a watch.
  std::optional<uint64_t> Writes(int watch) {
    std::lock_guard lock(mu_);
    if (watch < 0 || fd_ < 0) return std::nullopt;
    Drain();
    return writes_[watch];
  }

 private:
  FlashFileWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  // An overflowed queue or a failed read loses events: every file counts as written then.
  void Drain() {
    alignas(inotify_event) char events[4096];
    for (;;) {
      const ssize_t got = ::read(fd_, events, sizeof events);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) {
        for (const auto& [watch, users] : users_) ++writes_[watch];
        return;
      }
      for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(got);) {
        inotify_event event{};
        std::memcpy(&event, events + at, sizeof event);
        if (event.mask & IN_Q_OVERFLOW) {
          for (const auto& [watch, users] : users_) ++writes_[watch];
        } else {
          ++writes_[event.wd];
        }
        at += sizeof(inotify_event) + event.len;
      }
    }
  }

  std::mutex mu_;
  int fd_ = -1;
  std::map<int, uint32_t> users_;   // by watch: the disks that hold it
  std::map<int, uint64_t> writes_;  // by watch
};

}  // namespace

std::unique_ptr<Disk> Disk::Open(const DiskConfig& config, const std::filesystem::path& folder, size_t index,
                                 uint32_t seed, bool latency, Trace* trace, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    if (error) *error = FormatText("%s: cannot make the folder (%s)", {folder.string(), ec.message()});
    return nullptr;
  }
  std::unique_ptr<Disk> disk(new Disk(config, folder, index, latency, trace));
  disk->seed_ = seed;
  const std::filesystem::path grownBadFile = FindNoCase(folder, kGrownBadFileName);
  const std::vector<BlockRef> grownBad =
      LoadGrownBad(grownBadFile, config.ces, config.geometry.blocks + config.extendedBlocks);
  for (uint32_t ce = 0; ce < config.ces; ++ce) {
    if (disk->answersAs_[ce] != ce) {
      disk->chips_.push_back(nullptr);
      continue;
    }
    NandFaults faults;
    for (const BlockRef& b : config.badBlocks) if (b.ce == ce) faults.factoryBad.insert(b.block);
    for (const BlockRef& b : config.eraseFail) if (b.ce == ce) faults.eraseFail.insert(b.block);
    for (const BlockRef& b : config.programFail) if (b.ce == ce) faults.programFail.insert(b.block);
    for (const BlockRef& b : config.stuckBit) if (b.ce == ce) faults.stuckBit.insert(b.block);
    for (const BlockRef& b : grownBad) if (b.ce == ce) faults.grownBad.insert(b.block);
    faults.wearLimit = config.wearLimit;
    faults.bitFlips = config.bitFlips;
    faults.eccBits = config.eccBits;
    faults.multiLevel = IsMlcPart(config.flashIds.at(ce));
    faults.rules = config.nandRules;
    faults.factoryBadErase = config.factoryBadErase;
    NandGeometry physical = config.geometry;
    physical.blocks += config.extendedBlocks;
    auto chip = NandChip::Open(disk->NandFile(ce), physical, ce, seed, std::move(faults), error);
    if (!chip) return nullptr;
    Disk* owner = disk.get();
    chip->SetNoteSink([owner](const std::string& text) { owner->Note(text); });
    chip->SetGrownBadSink([grownBadFile, ce](uint32_t block) { AppendGrownBad(grownBadFile, {ce, block}); });
    disk->chips_.push_back(std::move(chip));
  }
  Disk* owner = disk.get();
  disk->port_.chip = config.chip;
  disk->port_.ces = config.ces;
  disk->port_.geometry = config.geometry;
  disk->port_.extendedPerCe = config.extendedBlocks;
  disk->port_.interleaved = config.bus == Bus::Interleaved;
  disk->port_.multiLevel = IsMlcPart(config.flashIds.front());
  disk->port_.times = disk->Times();
  disk->port_.chipAt = [owner](uint32_t ce) -> NandChip& { return owner->Chip(ce); };
  disk->port_.note = [owner](const std::string& text) { owner->Note(text); };
  if (config.produced && !FindOlderCisBlock(disk->Chip(0), config.geometry, nullptr)) {
    OlderProduction production{config.chip, config.ces, config.geometry, disk->port_.chipAt, config.producedPassword,
                               config.producedHint};
    std::string why;
    if (!ProduceOlderDisk(production, &why)) {
      if (error) *error = FormatText("%s: produced = on: %s", {config.name, why});
      return nullptr;
    }
  }
  disk->WatchFlashFiles();
  if (!disk->LoadState(error) || !disk->Present(error)) return nullptr;
  return disk;
}

Disk::Disk(const DiskConfig& config, std::filesystem::path folder, size_t index, bool latency, Trace* trace)
    : config_(config),
      folder_(std::move(folder)),
      index_(index),
      latency_(latency),
      trace_(trace),
      generation_(&GenerationOf(config.chip, config.kind)),
      ram_(kRamSize, 0),
      cis_(kCisSize, 0xFF),
      writeProtectSwitch_(config.writeProtect),
      failCommand_(config.failCommand),
      hangCommand_(config.hangCommand),
      hangLimit_(config.hangCount),
      times_(TimesOfPart(config.flashIds.front())),
      writeDamage_(config.writeDamage) {
  for (uint32_t ce = 0; ce < config_.ces; ++ce) answersAs_.push_back(ce);
  for (const CeAlias& a : config_.ceAliases) answersAs_.at(a.ce) = a.answersAs;
}

Disk::~Disk() {
  if (lunFd_ >= 0) ::close(lunFd_);
  for (int watch : flashWatches_) FlashFileWatch::Shared().Remove(watch);
}

// The controller reads its card information as it powers up; what it finds there stands in for
// the station's identity and capacity. A controller that boots from a system area takes its
// capacity from there instead; the card information's capacity, when smaller, clips it.
bool Disk::Present(std::string* error) {
  Identity id{config_.inquiryVendor, config_.inquiryProduct, config_.inquiryRevision, 0, 0, config_.capacity};
  reserved_.clear();
  usbSerial_.clear();
  // kept until the boot below has decided whether what it decoded still stands
  std::unique_ptr<Firmware> previous = std::move(firmware_);
  refusal_.clear();
  // the units of the test station keep no system area whatever their chip code
  const FirmwareFamily* family = config_.kind == UnitKind::Disk ? FirmwareFamilyOf(config_.chip) : nullptr;
  if (family) family->powerUpRam(ram_, port_);
  const bool systemArea = family != nullptr;
  bool area = false;
  if (systemArea) {
    // A reset boots again; a table decoded from cells nothing has changed since decodes the same.
    const uint64_t changes = FlashChanges();
    const std::optional<uint64_t> writes = FlashFileWrites();
    BootOutcome boot;
    if (previous && bootKept_ && writes && *writes == bootWrites_ && changes == bootChanges_ && family == bootFamily_) {
      boot.found = true;
      boot.firmware = std::move(previous);
      boot.shown = bootShown_;
    } else {
      boot = family->boot(port_);
    }
    // a boot that wrote to the flash itself is not kept: the next one reads what it left
    bootKept_ = writes && FlashChanges() == changes && FlashFileWrites() == writes;
    bootChanges_ = changes;
    bootWrites_ = writes.value_or(0);
    bootFamily_ = family;
    bootShown_ = boot.shown;
    area = boot.firmware != nullptr;
    if (boot.firmware) {
      firmware_ = std::move(boot.firmware);
      id.capacity = firmware_->Capacity();
    } else if (boot.found) {
      refusal_ = boot.refusal;
      Note(FormatText("no medium: %s", {refusal_}));
      id.capacity = 0;
    }
    if (const auto& shown = boot.shown) {
      id.vendor = shown->vendor.value_or(id.vendor);
      id.product = shown->product.value_or(id.product);
      id.revision = shown->revision.value_or(id.revision);
      id.usbVendorId = shown->usbVendorId.value_or(id.usbVendorId);
      id.usbProductId = shown->usbProductId.value_or(id.usbProductId);
    }
  }
  if (auto view = ReadCisView(cis_, config_.chip)) {
    id.vendor = view->vendor.value_or(id.vendor);
    id.product = view->product.value_or(id.product);
    id.revision = view->revision.value_or(id.revision);
    id.usbVendorId = view->usbVendorId.value_or(id.usbVendorId);
    id.usbProductId = view->usbProductId.value_or(id.usbProductId);
    if (!systemArea) {
      id.capacity = view->capacity.value_or(id.capacity);
    } else if (area && view->capacity) {
      id.capacity = std::min(id.capacity, *view->capacity);
    }
    const NandGeometry& g = config_.geometry;
    uint64_t blocks = static_cast<uint64_t>(config_.ces) * g.blocks;
    if (view->backupAddress && *view->backupAddress < FlashSectors()) {
      reserved_.push_back(*view->backupAddress / g.SectorsPerBlock());
    }
    for (auto block : {view->bootBlock, view->secondSystemBlock}) {
      if (block && *block < blocks) reserved_.push_back(*block);
    }
  }
  // A system area that carries the product identity (the sorting tool's InforPage) stands for it.
  if (firmware_) {
    if (const auto own = firmware_->Identity()) {
      id.vendor = own->vendor;
      id.product = own->product;
      id.revision = own->revision;
      id.usbVendorId = own->usbVendorId;
      id.usbProductId = own->usbProductId;
      usbSerial_ = own->serial;
    }
  }
  if (!refusal_.empty()) id.capacity = 0;
  presented_ = std::move(id);
  dataBlocksKnown_ = false;
  LatchSwitch();
  return OpenLunImage(error);
}

void Disk::WatchFlashFiles() {
  for (uint32_t ce = 0; ce < chips_.size(); ++ce) {
    if (!chips_[ce]) continue;
    const std::filesystem::path flash = NandFile(ce);
    flashWatches_.push_back(FlashFileWatch::Shared().Add(flash));
    flashWatches_.push_back(FlashFileWatch::Shared().Add(NandChip::EccFile(flash)));
  }
}

std::optional<uint64_t> Disk::FlashFileWrites() {
  uint64_t sum = 0;
  for (int watch : flashWatches_) {
    const std::optional<uint64_t> writes = FlashFileWatch::Shared().Writes(watch);
    if (!writes) return std::nullopt;
    sum += *writes;
  }
  return sum;
}

uint64_t Disk::FlashChanges() const {
  uint64_t sum = 0;
  for (const auto& chip : chips_) {
    if (chip) sum += chip->Changes();
  }
  return sum;
}

bool Disk::DamageInTransit(uint32_t ce, uint32_t page, std::span<uint8_t> bytes) {
  if (writeDamage_.Empty()) return true;
  std::string what;
  const bool keep =
      writeDamage_.Apply(bytes, config_.geometry.pageSize, (uint64_t{ce} << 32) | page, &what);
  if (!what.empty()) Note(what);
  return keep;
}

void Disk::ShowAsSent(uint32_t ce, uint32_t page, std::span<uint8_t> bytes) const {
  if (!writeDamage_.Empty()) writeDamage_.Reveal((uint64_t{ce} << 32) | page, bytes);
}

void Disk::Note(const std::string& text) {
  if (trace_) {
    TraceEntry entry;
    entry.disk = index_;
    entry.note = text;
    trace_->Record(std::move(entry));
  }
  std::ofstream log(FindNoCase(folder_, "firmware.log"), std::ios::app | std::ios::binary);
  log << text << "\r\n";
}

bool Disk::FirmwareRunning() const {
  std::lock_guard lock(mu_);
  return firmware_ != nullptr;
}

std::string Disk::UsbSerial() const {
  std::lock_guard lock(mu_);
  return usbSerial_;
}

std::string Disk::Refusal() const {
  std::lock_guard lock(mu_);
  return refusal_;
}

bool Disk::ExportLunImage(const std::filesystem::path& image, std::string* error) {
  std::lock_guard lock(mu_);
  if (firmware_) return ExportImage(*firmware_, presented_.capacity, image, error);
  if (!refusal_.empty() || presented_.capacity == 0 || lunFd_ < 0) {
    if (error) *error = refusal_.empty() ? "no medium: no system area and no capacity" : "no medium: " + refusal_;
    return false;
  }
  // the plain LBA image is what a host reads
  std::error_code ec;
  if (!std::filesystem::equivalent(image, LunImage(), ec)) {
    std::filesystem::copy_file(LunImage(), image, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      if (error) *error = FormatText("%s: %s", {image.string(), ec.message()});
      return false;
    }
  }
  return true;
}

void Disk::ResetAfterTimeOut() {
  const uint8_t status = state_.status;  // kept in the disk's folder, as the card information is
  state_ = ControllerState{};
  state_.status = status;
  sense_ = sense::kNone;
  std::fill(ram_.begin(), ram_.end(), 0);
  unitAttention_ = true;
  Present(nullptr);
}

// The image grows to the capacity shown but never shrinks, so that what lies beyond a smaller
// capacity is still there when a larger one comes back.
bool Disk::OpenLunImage(std::string* error) {
  if (presented_.capacity == 0 || firmware_) {
    if (lunFd_ >= 0) ::close(lunFd_);
    lunFd_ = -1;
    return true;
  }
  auto image = LunImage();
  auto fail = [&](std::string_view what) {
    if (error) *error = FormatText("%s: %s (%s)", {image.string(), what, std::strerror(errno)});
    return false;
  };
  if (lunFd_ < 0) {
    lunFd_ = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lunFd_ < 0) return fail("cannot open the LBA image");
  }
  struct stat st {};
  if (fstat(lunFd_, &st) != 0) return fail("cannot read the LBA image's size");
  uint64_t size = static_cast<uint64_t>(presented_.capacity) * kLbaSize;
  if (static_cast<uint64_t>(st.st_size) < size && ftruncate(lunFd_, static_cast<off_t>(size)) != 0) {
    return fail("cannot size the LBA image");
  }
  return true;
}

Disk::Identity Disk::Presented() const {
  std::lock_guard lock(mu_);
  return presented_;
}

NandStatus Disk::ProgramPage(uint32_t ce, uint32_t block, uint32_t page, std::span<const uint8_t> data,
                             std::span<const uint8_t> spare) {
  const NandGeometry& g = config_.geometry;
  if (ce >= config_.ces || block >= g.blocks + config_.extendedBlocks || page >= g.pagesPerBlock || data.size() > g.pageSize ||
      spare.size() > g.SpareSize()) {
    return NandStatus::OutOfRange;
  }
  std::vector<uint8_t> bytes(g.PageStride(), 0xFF);
  std::copy(data.begin(), data.end(), bytes.begin());
  std::copy(spare.begin(), spare.end(), bytes.begin() + g.pageSize);
  std::lock_guard lock(mu_);
  return Chip(ce).ProgramPage(block * g.pagesPerBlock + page, bytes);
}

BlockFault Disk::Fault(uint32_t ce, uint32_t block) const {
  std::lock_guard lock(mu_);
  return chips_.at(answersAs_.at(ce))->FaultOf(block);
}

std::filesystem::path Disk::NandFile(uint32_t ce) const {
  if (ce < answersAs_.size()) ce = answersAs_[ce];
  return FindNoCase(folder_, FormatText("ce%u.nand", {ce}));
}
std::filesystem::path Disk::LunImage() const { return FindNoCase(folder_, "lun0.img"); }
std::filesystem::path Disk::StateFile() const { return FindNoCase(folder_, kStateFileName); }
std::filesystem::path Disk::CisFile() const { return FindNoCase(folder_, kCisFileName); }

ControllerState Disk::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool Disk::LoadState(std::string* error) {
  std::error_code ec;
  auto stateFile = StateFile();
  if (std::filesystem::exists(stateFile, ec)) {
    auto ini = platform::IniFile::Load(stateFile);
    auto text = ini ? ini->Get(kStateSection, kStatusKey) : std::nullopt;
    auto status = text ? ParseStatusValue(platform::Trim(*text)) : std::nullopt;
    if (!status) {
      if (error) {
        *error = FormatText("%s: expected [%s] %s = 0x and two hexadecimal digits",
                            {stateFile.string(), kStateSection, kStatusKey});
      }
      return false;
    }
    state_.status = *status;
  }
  auto cisFile = CisFile();
  if (std::filesystem::exists(cisFile, ec)) {
    int fd = ::open(cisFile.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && PreadAll(fd, cis_.data(), cis_.size(), 0);
    if (fd >= 0) ::close(fd);
    if (!ok) {
      if (error) {
        *error = FormatText("%s: cannot read the card information (%s)", {cisFile.string(), std::strerror(errno)});
      }
      return false;
    }
  }
  return true;
}

bool Disk::SaveStatus() const {
  auto file = StateFile();
  auto ini = platform::IniFile::Load(file).value_or(platform::IniFile{});
  ini.Set(kStateSection, kStatusKey, FormatText("0x%02X", {state_.status}));
  return ini.Save(file);
}

void Disk::PowerOn() {
  std::lock_guard lock(mu_);
  unitAttention_ = true;
  DropRamProgram();  // a downloaded program lives as long as the power
  state_.bank = 0;
  // The older controllers keep the device tag (FF 14) in RAM: the scans of the device library
  // start again from untagged disks.
  if (OlderGeneration()) {
    state_.deviceStatus = 0;
    state_.activity = 0;
  }
  Present(nullptr);  // an image that cannot be opened shows as no medium
  if (OlderGeneration()) {
    LoadOlderPassword(true);
    ExportOlderLuns(nullptr);  // outside tools see the LUNs as this plug shows them
  }
}

void Disk::SetFailCommand(std::vector<uint8_t> prefix) {
  std::lock_guard lock(mu_);
  failCommand_ = std::move(prefix);
}

void Disk::SetHangCommand(std::vector<uint8_t> prefix, uint32_t count) {
  std::lock_guard lock(mu_);
  hangCommand_ = std::move(prefix);
  hangLimit_ = count;
  hangsDone_ = 0;
}

void Disk::SetWriteProtectSwitch(bool on) {
  std::lock_guard lock(mu_);
  writeProtectSwitch_ = on;
  LatchSwitch();
}

void Disk::SetBitFlips(uint32_t flips) {
  std::lock_guard lock(mu_);
  for (auto& chip : chips_) {
    if (chip) chip->SetBitFlips(flips);
  }
}

ScsiResult Disk::Execute(std::span<const uint8_t> cdb, DataDirection direction, uint8_t* data, uint32_t length,
                         uint8_t lun) {
  TraceEntry entry{index_, {cdb.begin(), cdb.end()}, direction, length, kStatusGood, true, {}};
  if (length == 0 || data == nullptr) {
    direction = DataDirection::None;
    length = 0;
  }
  ScsiResult result;
  {
    std::lock_guard lock(mu_);
    const uint64_t startUs = latency_ ? CommandStartUs() : 0;
    if (StartsWith(cdb, hangCommand_) && (hangLimit_ == 0 || hangsDone_ < hangLimit_)) {
      ++hangsDone_;
      result.completed = false;
      if (config_.hangMode == HangMode::Resets) ResetAfterTimeOut();
    } else {
      if (direction == DataDirection::In) std::memset(data, 0, length);
      Request r{cdb, direction, data, length};
      r.lun = lun;
      const CommandEntry* command = nullptr;
      Sense s;
      if (StartsWith(cdb, failCommand_)) s = sense::kInternalFailure;
      else if (FlashCommandWaitsForMpIsp(cdb)) s = sense::kInvalidOpcode;
      else if ((command = Find(cdb)) != nullptr) s = (this->*command->handler)(r);
      else s = sense::kInvalidOpcode;
      if (command == nullptr || command->handler != &Disk::RequestSense) sense_ = s;
      result.sense = s;
      result.status = s == sense::kNone ? kStatusGood : kStatusCheckCondition;
      // Other disks pad their answer to the transfer's length.
      if (config_.shortAnswers && result.status == kStatusGood && r.replied && *r.replied < length) {
        result.residue = length - *r.replied;
      }
      if (latency_) WaitForModelledEnd(cdb, startUs, r.costUs, direction, length);
    }
  }
  entry.status = result.status;
  entry.completed = result.completed;
  if (trace_) trace_->Record(std::move(entry));
  return result;
}

void Disk::SetLine(std::shared_ptr<UsbLine> line) {
  std::lock_guard lock(mu_);
  line_ = std::move(line);
}

uint64_t Disk::ModelledBusyUs() const {
  std::lock_guard lock(mu_);
  return busyUs_;
}

// A disk that waited for its host starts from the clock; one whose last command the sleep left
// a fraction of a millisecond short of its end starts from that end, so fractions never add up.
uint64_t Disk::CommandStartUs() const { return std::max(platform::GetClock().TickUs(), modelEndUs_); }

std::map<std::string, Disk::CommandTally> Disk::ModelledTally() const {
  std::lock_guard lock(mu_);
  return tally_;
}

void Disk::WaitForModelledEnd(std::span<const uint8_t> cdb, uint64_t startUs, uint64_t flashUs,
                              DataDirection direction, uint32_t length) {
  // data out crosses the line before the flash works on it; data in after the flash gave it
  uint64_t end = startUs + kCommandOverheadUs;
  if (direction == DataDirection::Out && length > 0) end = line_ ? line_->Transfer(end, length) : end + TransferUs(length);
  end += flashUs;
  if (direction == DataDirection::In && length > 0) end = line_ ? line_->Transfer(end, length) : end + TransferUs(length);
  modelEndUs_ = end;
  busyUs_ += end - startUs;
  // vendor commands (0xC0 and up) differ by their sub-commands, the standard ones by opcode
  std::string kind;
  const size_t shown = !cdb.empty() && cdb[0] >= 0xC0 ? std::min<size_t>(3, cdb.size()) : std::min<size_t>(1, cdb.size());
  for (size_t i = 0; i < shown; ++i) kind += FormatText(i == 0 ? "%02X" : " %02X", {cdb[i]});
  CommandTally& t = tally_[kind];
  ++t.count;
  (direction == DataDirection::Out ? t.bytesOut : t.bytesIn) += direction == DataDirection::None ? 0 : length;
  t.us += end - startUs;
  // read to the microsecond: a reading in whole milliseconds would sleep up to one too many
  const uint64_t nowUs = platform::GetClock().TickUs();
  if (end >= nowUs + kUsPerMs) platform::GetClock().SleepMs(static_cast<uint32_t>((end - nowUs) / kUsPerMs));
}

// A disk without firmware spreads each run of pages over the planes, page p on plane p modulo
// their count, as a multi-plane controller lays its data out: a block of the LBA space is one
// block of every plane (pages a block x planes pages) and its erase is a multi-plane erase. An overwrite goes, as such a controller writes it, into a
// log block at the pages' own offsets while the old block keeps the pages not yet rewritten: the
// log's erase is paid when it opens, and once it holds every page of the block it is the block
// and the old one waits, unerased, for its next use (whose erase is that use's). A rewrite that
// cannot follow the log's pages in order merges: an erase and the copy of every other page. Such
// a controller keeps only a few logs open: a block wanting one when all are taken first closes
// the one opened longest ago, by copying into it the pages it lacks (a merge where one of them
// lies below its last page).
uint64_t Disk::PlainWriteUs(uint64_t lba, uint64_t count) {
  const NandGeometry& g = config_.geometry;
  const uint64_t first = lba / g.SectorsPerPage(), last = (lba + count - 1) / g.SectorsPerPage();
  if (programmedPages_.size() <= last) programmedPages_.resize(last + 1, false);
  FlashWork work(times_.planes, 1);
  // A block of the LBA space is a multi-plane block: a block of every plane, erased together.
  const uint64_t blockPages = uint64_t{g.pagesPerBlock} * times_.planes;
  auto erase = [&] {
    for (uint32_t plane = 0; plane < times_.planes; ++plane) work.Add(work.Lane(0, plane), times_.blockEraseUs);
  };
  auto copy = [&](uint64_t p) { work.Add(work.Lane(0, p), times_.pageReadUs + times_.pageProgramUs); };
  auto closeOldest = [&] {
    auto oldest = std::min_element(plainLogs_.begin(), plainLogs_.end(),
                                   [](const auto& a, const auto& b) { return a.second.opened < b.second.opened; });
    const uint64_t start = oldest->first * blockPages;
    const uint64_t end = std::min<uint64_t>(start + blockPages, programmedPages_.size());
    const PlainLog& open = oldest->second;
    bool inPlace = true;
    for (uint64_t p = start; p < start + open.next && p < end; ++p) {
      inPlace = inPlace && (!programmedPages_[p] || open.pages[p - start]);
    }
    if (!inPlace) erase();
    for (uint64_t p = start; p < end; ++p) {
      if (programmedPages_[p] && (!inPlace || !open.pages[p - start])) copy(p);
    }
    plainLogs_.erase(oldest);
  };
  for (uint64_t blockStart = first / blockPages * blockPages; blockStart <= last;
       blockStart += blockPages) {
    const uint64_t from = std::max(first, blockStart), to = std::min(last, blockStart + blockPages - 1);
    const uint64_t blockEnd = std::min<uint64_t>(blockStart + blockPages, programmedPages_.size());
    for (uint64_t p = from; p <= to; ++p) work.Add(work.Lane(0, p), times_.pageProgramUs);
    bool rewrite = false;
    for (uint64_t p = from; p <= to; ++p) rewrite = rewrite || programmedPages_[p];
    const uint64_t block = blockStart / blockPages;
    auto log = plainLogs_.find(block);
    const bool inOrder = log == plainLogs_.end() || from - blockStart >= log->second.next;
    if (!inOrder) {
      // the block's other programmed pages move with the new ones into an erased block
      erase();
      for (uint64_t p = blockStart; p < blockEnd; ++p) {
        if ((p < from || p > to) && programmedPages_[p]) copy(p);
      }
      plainLogs_.erase(log);
    } else if (rewrite || log != plainLogs_.end()) {
      if (log == plainLogs_.end()) {
        if (plainLogs_.size() >= kPlainLogBlocks) closeOldest();
        erase();
        log = plainLogs_.emplace(block, PlainLog{0, std::vector<bool>(blockPages, false), ++plainLogsOpened_})
                  .first;
      }
      for (uint64_t p = from; p <= to; ++p) log->second.pages[p - blockStart] = true;
      log->second.next = to - blockStart + 1;
      bool full = true;
      for (uint64_t p = blockStart; p < blockEnd && full; ++p) {
        full = !programmedPages_[p] || log->second.pages[p - blockStart];
      }
      if (full) plainLogs_.erase(log);
    }
    for (uint64_t p = from; p <= to; ++p) programmedPages_[p] = true;
  }
  return work.Us();
}

uint64_t Disk::PlainReadUs(uint64_t lba, uint64_t count) const {
  const NandGeometry& g = config_.geometry;
  const uint64_t first = lba / g.SectorsPerPage(), last = (lba + count - 1) / g.SectorsPerPage();
  FlashWork work(times_.planes, 1);
  for (uint64_t p = first; p <= last; ++p) work.Add(work.Lane(0, p), times_.pageReadUs);
  return work.Us();
}

// After a plug or a re-initialisation the media commands report the unit attention until a
// REQUEST SENSE reads it; INQUIRY, REQUEST SENSE and the vendor commands are not held up.
Sense Disk::MediaGate(uint8_t lun) const {
  if (unitAttention_) return sense::kPowerOnReset;
  // the protected LUN of a locked older disk shows no medium until FF 05 opens it
  if (OlderLunClosed(lun)) return sense::kNotReadyLocked;
  return sense::kNone;
}

// The extended blocks count only while FF 03 7B has them on.
uint64_t Disk::FlashSectors() const {
  const uint64_t perCe = config_.geometry.blocks + (state_.extendedBlocks ? config_.extendedBlocks : 0);
  return config_.ces * perCe * config_.geometry.SectorsPerBlock();
}

// Block numbers run through every CE's normal blocks, then through every CE's extended blocks.
Disk::FlashLocation Disk::Locate(uint64_t sector) const {
  const NandGeometry& g = config_.geometry;
  uint64_t block = sector / g.SectorsPerBlock();
  uint32_t within = static_cast<uint32_t>(sector % g.SectorsPerBlock());
  FlashLocation at;
  const uint64_t normal = uint64_t{config_.ces} * g.blocks;
  uint64_t chipBlock = block % g.blocks;
  at.ce = static_cast<uint32_t>(block / g.blocks);
  if (block >= normal && config_.extendedBlocks != 0) {
    at.ce = static_cast<uint32_t>((block - normal) / config_.extendedBlocks);
    chipBlock = g.blocks + (block - normal) % config_.extendedBlocks;
  }
  at.page = static_cast<uint32_t>(chipBlock) * g.pagesPerBlock + within / g.SectorsPerPage();
  at.sector = within % g.SectorsPerPage();
  return at;
}

Sense Disk::TestUnitReady(Request& r) { return MediaGate(r.lun); }

Sense Disk::RequestSense(Request& r) {
  Sense s = unitAttention_ ? sense::kPowerOnReset : sense_;
  unitAttention_ = false;
  sense_ = sense::kNone;
  uint8_t d[kSenseDataSize] = {};
  d[0] = kSenseCurrentFixed;
  d[kSenseKey] = s.key;
  d[kSenseAdditionalLength] = kSenseDataSize - (kSenseAdditionalLength + 1);
  d[kSenseAsc] = s.asc;
  d[kSenseAscq] = s.ascq;
  r.Reply(std::span<const uint8_t>(d).first(std::min<size_t>(kSenseDataSize, r.Byte(kAllocationLength))));
  return sense::kNone;
}

Sense Disk::Inquiry(Request& r) {
  uint8_t d[kInquirySize] = {};
  const bool fixed = OlderGeneration() && r.lun < state_.olderFixed.size() && state_.olderFixed[r.lun];
  d[kInquiryRemovable] = fixed ? 0 : kRemovableBit;
  d[kInquiryVersion] = kScsi2;
  d[kInquiryResponseFormat] = kScsi2;
  d[kInquiryAdditionalLength] = kInquirySize - (kInquiryAdditionalLength + 1);
  PutText(d + kInquiryVendor, kInquiryVendorSize, presented_.vendor);
  PutText(d + kInquiryProduct, kInquiryProductSize, presented_.product);
  PutText(d + kInquiryRevision, kInquiryRevisionSize, presented_.revision);
  PutText(d + kInquiryTag, kInquiryTagSize, config_.inquiryTag);
  if (r.lun != 0) d[kInquiryLunMark] = kSecondLunMark;
  if (const auto code = state_.olderPassword.customerCode) PutLe32(d + kInquiryCustomerCode, *code);
  const size_t size = config_.shortAnswers ? kStandardInquirySize : kInquirySize;
  r.Reply(std::span<const uint8_t>(d).first(std::min<size_t>(size, r.Byte(kAllocationLength))));
  return sense::kNone;
}

Sense Disk::ModeSense6(Request& r) {
  if (Sense s = MediaGate(r.lun); s != sense::kNone) return s;
  uint8_t d[kModeHeaderSize] = {};
  d[kModeDataLength] = kModeHeaderSize - 1;
  d[kModeDeviceSpecific] = writeProtectSwitch_ ? kModeWriteProtect : 0;
  r.Reply(std::span<const uint8_t>(d).first(std::min<size_t>(kModeHeaderSize, r.Byte(kAllocationLength))));
  return sense::kNone;
}

Sense Disk::ReadCapacity10(Request& r) {
  if (Sense s = MediaGate(r.lun); s != sense::kNone) return s;
  if (neverReady_ || platform::GetClock().TickMs() < readyAtMs_) return sense::kMediumNotPresent;
  if (lunFd_ < 0 && !firmware_) return sense::kMediumNotPresent;
  uint8_t d[kCapacitySize] = {};
  PutBe32(d, static_cast<uint32_t>(OlderWindow(r.lun).size - 1));
  PutBe32(d + 4, kLbaSize);
  r.Reply(d);
  return sense::kNone;
}

Sense Disk::Read10(Request& r) {
  ++state_.activity;
  if (Sense s = MediaGate(r.lun); s != sense::kNone) return s;
  if (lunFd_ < 0 && !firmware_) return sense::kMediumNotPresent;
  const uint64_t count = r.Be16(kCountField);
  const auto at = WindowLba(r.lun, r.Be32(kLbaField), count);
  if (!at) return sense::kOutOfRange;
  const uint64_t lba = *at;
  auto in = r.In();
  size_t bytes = std::min<uint64_t>(count * kLbaSize, in.size());
  Sense result = sense::kNone;
  if (firmware_) {
    // the firmware reads whole sectors; a short transfer takes what it holds
    std::vector<uint8_t> sectors(count * kLbaSize);
    result = firmware_->Read(lba, static_cast<uint32_t>(count), sectors, r.costUs);
    std::copy_n(sectors.begin(), bytes, in.begin());
  } else if (!PreadAll(lunFd_, in.data(), bytes, lba * kLbaSize)) {
    return sense::kUnrecoveredRead;
  }
  if (const auto& flip = config_.readFlip; flip && flip->lba >= lba && flip->lba < lba + count) {
    const uint64_t at = (flip->lba - lba) * kLbaSize + flip->offset;
    if (at < bytes) in[at] = static_cast<uint8_t>(~in[at]);
  }
  if (!firmware_ && count > 0) r.costUs += PlainReadUs(lba, count);
  return result;
}

Sense Disk::Write10(Request& r) {
  ++state_.activity;
  if (Sense s = MediaGate(r.lun); s != sense::kNone) return s;
  if (lunFd_ < 0 && !firmware_) return sense::kMediumNotPresent;
  if (writeProtectSwitch_) return sense::kWriteProtected;
  const uint64_t count = r.Be16(kCountField);
  const auto at = WindowLba(r.lun, r.Be32(kLbaField), count);
  if (!at) return sense::kOutOfRange;
  const uint64_t lba = *at;
  auto out = r.Out();
  if (out.size() < count * kLbaSize) return sense::kInvalidField;
  if (firmware_) return firmware_->Write(lba, static_cast<uint32_t>(count), out.first(count * kLbaSize), r.costUs);
  if (!PwriteAll(lunFd_, out.data(), count * kLbaSize, lba * kLbaSize)) return sense::kWriteFault;
  LeaveRecords(lba, static_cast<uint32_t>(count));
  if (count > 0) r.costUs += PlainWriteUs(lba, count);
  return sense::kNone;
}

// The switch shows in bit 3 whatever was written, so clearing the bit holds only while the
// switch is off. The older generation latches it in the register instead (LatchSwitch).
Sense Disk::ReadStatusByte(Request& r) {
  if (OlderGeneration()) OlderBusyElapsed();
  const uint8_t shown = OlderGeneration() ? 0 : (writeProtectSwitch_ ? kStatusWriteProtect : 0);
  uint8_t status = state_.status | shown;
  r.Reply(std::span<const uint8_t>(&status, 1));
  return sense::kNone;
}

void Disk::LatchSwitch() {
  if (writeProtectSwitch_ && OlderGeneration()) state_.status |= kStatusWriteProtect;
}

Sense Disk::WriteStatusByte(Request& r) {
  state_.status = r.Byte(kStatusValueField);
  LatchSwitch();
  return SaveStatus() ? sense::kNone : sense::kWriteFault;
}

Sense Disk::ReadChipInfo(Request& r) {
  uint8_t d[kChipInfoSize] = {};
  d[0] = config_.chip;
  PutLe16(d + kChipInfoVendorId, presented_.usbVendorId);
  PutLe16(d + kChipInfoProductId, presented_.usbProductId);
  r.Reply(d);
  return sense::kNone;
}

Sense Disk::ReadFlashIdBlock(Request& r) {
  uint8_t d[kFlashIdBlockSize];
  std::fill(std::begin(d), std::end(d), 0xFF);
  size_t rowSize = generation_->idRowSize;
  bool six = rowSize == kSixByteRow;
  bool wide = rowSize == kWideRow;
  for (uint32_t ce = 0; ce < config_.ces; ++ce) {
    const FlashIdBytes& id = config_.flashIds[answersAs_[ce]];
    uint8_t* row = d + ce * rowSize;
    row[0] = 0x00;  // unused
    if (wide && answersAs_[ce] < config_.longFlashIds.size()) {
      const LongFlashIdBytes& all = config_.longFlashIds[answersAs_[ce]];
      std::copy(all.begin(), all.end(), row + 1);  // maker, device, 3rd-8th
    } else if (six || wide) {
      std::copy(id.begin(), id.end(), row + 1);  // maker, device, 3rd, 4th, 5th
    } else {
      row[1] = id[2];  // 3rd id byte
      row[2] = id[0];  // maker
      row[3] = id[1];  // device
    }
  }
  // The wide rows of the newest controllers end with AA 55 and leave no room for a bus mark.
  if (config_.ces < kMaxCes) {
    d[config_.ces * rowSize] = wide ? kMarkSecond : kMarkFirst;
    d[config_.ces * rowSize + 1] = wide ? kMarkFirst : kMarkSecond;
  }
  if (!wide) {
    bool single = config_.bus == Bus::Single;
    d[kBusMark] = single ? kMarkFirst : kMarkSecond;
    d[kBusMark + 1] = single ? kMarkSecond : kMarkFirst;
  }
  r.Reply(d);
  return sense::kNone;
}

Sense Disk::EraseBlock(Request& r) {
  uint32_t address = r.Le32(kSectorAddressField);
  if (address >= FlashSectors()) return sense::kOutOfRange;
  FlashLocation at = Locate(address);
  r.costUs += Times().blockEraseUs;
  NandStatus status = Chip(at.ce).EraseBlock(at.page / config_.geometry.pagesPerBlock);
  dataBlocksKnown_ = false;  // a block may have worn out
  return status == NandStatus::Ok ? sense::kNone : sense::kEraseFailure;
}

// A transfer of c sectors carries, for every page of 4 sectors, the page's data and then a
// 512-byte spare area whose first 16 bytes per sector are the sectors' spare; fewer than 4
// sectors carry data only. One page is thus 2,560 bytes and a group of 8 pages 8 such slots.
constexpr uint32_t kSectorsPerSlot = 4;
constexpr size_t kSlotSpareArea = kSectorSize;
constexpr size_t kSlotBytes = kSectorsPerSlot * kSectorSize + kSlotSpareArea;

Sense Disk::WriteFlashSectors(Request& r) {
  uint32_t count = r.Byte(kSectorCountField);
  uint64_t address = r.Le32(kSectorAddressField);
  if (count <= kSectorsPerSlot) return WriteSectors(r, address, count, count / kSectorsPerSlot * kSectorSize);
  if (address + count > FlashSectors()) return sense::kOutOfRange;
  auto out = r.Out();
  uint32_t slots = count / kSectorsPerSlot;
  uint32_t rest = count % kSectorsPerSlot;
  if (out.size() < slots * kSlotBytes + rest * kSectorSize) return sense::kInvalidField;
  // the slots join into whole pages first: a page larger than a slot is programmed once
  std::vector<uint8_t> data(size_t{count} * kSectorSize);
  std::vector<uint8_t> spare(size_t{slots} * kSectorsPerSlot * kSpareBytesPerSector);
  for (uint32_t s = 0; s < slots; ++s) {
    auto slot = out.subspan(s * kSlotBytes, kSlotBytes);
    std::copy_n(slot.begin(), kSectorsPerSlot * kSectorSize, data.begin() + static_cast<std::ptrdiff_t>(s) * kSectorsPerSlot * kSectorSize);
    std::copy_n(slot.begin() + kSectorsPerSlot * kSectorSize, kSectorsPerSlot * kSpareBytesPerSector,
                spare.begin() + static_cast<std::ptrdiff_t>(s) * kSectorsPerSlot * kSpareBytesPerSector);
  }
  std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(slots) * kSlotBytes, rest * kSectorSize,
              data.begin() + static_cast<std::ptrdiff_t>(slots) * kSectorsPerSlot * kSectorSize);
  return WriteSectorData(r, address, count, data, spare);
}

Sense Disk::ReadFlashSectors(Request& r) {
  uint32_t count = r.Byte(kSectorCountField);
  uint64_t address = r.Le32(kSectorAddressField);
  bool corrected = r.Byte(kCorrectField) != 0;
  if (count <= kSectorsPerSlot) return ReadSectors(r, address, count, count / kSectorsPerSlot * kSectorSize, corrected);
  if (address + count > FlashSectors()) return sense::kOutOfRange;
  uint32_t slots = count / kSectorsPerSlot;
  uint32_t rest = count % kSectorsPerSlot;
  std::vector<uint8_t> reply(slots * kSlotBytes + rest * kSectorSize, 0xFF);
  Sense worst = sense::kNone;
  for (uint32_t s = 0; s < slots; ++s) {
    auto slot = std::span<uint8_t>(reply).subspan(s * kSlotBytes, kSlotBytes);
    Sense result = ReadSectorData(r, address + s * kSectorsPerSlot, kSectorsPerSlot, corrected,
                                  slot.first(kSectorsPerSlot * kSectorSize), slot.subspan(kSectorsPerSlot * kSectorSize));
    if (result != sense::kNone) worst = result;
  }
  if (rest) {
    Sense result = ReadSectorData(r, address + slots * kSectorsPerSlot, rest, corrected,
                                  std::span<uint8_t>(reply).subspan(slots * kSlotBytes), {});
    if (result != sense::kNone) worst = result;
  }
  r.Reply(reply);
  return worst;
}

Sense Disk::WriteSectors(Request& r, uint64_t address, uint32_t count, size_t spareArea) {
  if (address + count > FlashSectors()) return sense::kOutOfRange;
  auto out = r.Out();
  size_t dataBytes = static_cast<size_t>(count) * kSectorSize;
  if (out.size() < dataBytes) return sense::kInvalidField;
  return WriteSectorData(r, address, count, out.first(dataBytes),
                         out.subspan(dataBytes, std::min(out.size() - dataBytes, spareArea)));
}

Sense Disk::WriteSectorData(Request& r, uint64_t address, uint32_t count, std::span<const uint8_t> data,
                            std::span<const uint8_t> spare) {
  const NandGeometry& g = config_.geometry;
  const FlashTimes& times = Times();
  std::vector<uint8_t>& page = pageA_;
  page.assign(g.PageStride(), 0xFF);
  std::optional<FlashLocation> open;  // the page being gathered
  FlashWork work(times.planes, config_.ces);
  auto flush = [&]() -> bool {
    if (!open) return true;
    work.Add(work.Lane(open->ce, open->page / g.pagesPerBlock), times.pageProgramUs);
    bool ok = !DamageInTransit(open->ce, open->page, page) || Chip(open->ce).ProgramPage(open->page, page) == NandStatus::Ok;
    std::fill(page.begin(), page.end(), 0xFF);
    open.reset();
    return ok;
  };
  for (uint32_t i = 0; i < count; ++i) {
    FlashLocation at = Locate(address + i);
    if (open && (open->ce != at.ce || open->page != at.page) && !flush()) {
      r.costUs += work.Us();
      return sense::kWriteFault;
    }
    open = at;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(i) * kSectorSize, kSectorSize,
                page.begin() + static_cast<std::ptrdiff_t>(at.sector) * kSectorSize);
    size_t spareAt = static_cast<size_t>(i) * kSpareBytesPerSector;
    if (spareAt + kSpareBytesPerSector <= spare.size()) {
      std::copy_n(spare.begin() + static_cast<std::ptrdiff_t>(spareAt), kSpareBytesPerSector,
                  page.begin() + g.pageSize + static_cast<std::ptrdiff_t>(at.sector) * kSpareBytesPerSector);
    }
  }
  const bool flushed = flush();
  r.costUs += work.Us();
  return flushed ? sense::kNone : sense::kWriteFault;
}

Sense Disk::ReadSectors(Request& r, uint64_t address, uint32_t count, size_t spareArea, bool corrected) {
  if (address + count > FlashSectors()) return sense::kOutOfRange;
  size_t dataBytes = static_cast<size_t>(count) * kSectorSize;
  std::vector<uint8_t> reply(dataBytes + spareArea, 0xFF);
  Sense result = ReadSectorData(r, address, count, corrected, std::span<uint8_t>(reply).first(dataBytes),
                                std::span<uint8_t>(reply).subspan(dataBytes));
  r.Reply(reply);
  return result;
}

Sense Disk::ReadSectorData(Request& r, uint64_t address, uint32_t count, bool corrected, std::span<uint8_t> data,
                           std::span<uint8_t> spare) {
  const NandGeometry& g = config_.geometry;
  const FlashTimes& times = Times();
  std::vector<uint8_t>& page = pageA_;
  page.assign(g.PageStride(), 0);
  std::optional<FlashLocation> loaded;
  bool uncorrectable = false;
  FlashWork work(times.planes, config_.ces);
  for (uint32_t i = 0; i < count; ++i) {
    FlashLocation at = Locate(address + i);
    if (!loaded || loaded->ce != at.ce || loaded->page != at.page) {
      work.Add(work.Lane(at.ce, at.page / g.pagesPerBlock), times.pageReadUs);
      if (Chip(at.ce).ReadPage(at.page, page, corrected) != NandStatus::Ok) uncorrectable = true;
      ShowAsSent(at.ce, at.page, page);
      loaded = at;
    }
    std::copy_n(page.begin() + static_cast<std::ptrdiff_t>(at.sector) * kSectorSize, kSectorSize,
                data.begin() + static_cast<std::ptrdiff_t>(i) * kSectorSize);
    size_t spareAt = static_cast<size_t>(i) * kSpareBytesPerSector;
    if (spareAt + kSpareBytesPerSector <= spare.size()) {
      std::copy_n(page.begin() + g.pageSize + static_cast<std::ptrdiff_t>(at.sector) * kSpareBytesPerSector,
                  kSpareBytesPerSector, spare.begin() + static_cast<std::ptrdiff_t>(spareAt));
    }
  }
  r.costUs += work.Us();
  return uncorrectable ? sense::kUnrecoveredRead : sense::kNone;
}

// The controller starts again as at power-up and reads its card information anew; a 0xBx
// controller leaves its RAM program behind and boots from the flash.
Sense Disk::Reinitialise(Request&) {
  DropRamProgram();
  unitAttention_ = true;
  if (config_.neverReadyAfterReset) neverReady_ = true;
  if (config_.readyAfterResetMs != 0) readyAtMs_ = platform::GetClock().TickMs() + config_.readyAfterResetMs;
  Present(nullptr);  // an image that cannot be opened shows as no medium
  return sense::kNone;
}

}  // namespace zql::flashsim
