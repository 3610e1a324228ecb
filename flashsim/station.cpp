/*
 * Keeps a set of emulated disks behind plug states and drive letters, and routes commands to them.
 * Open reads the configuration, opens the disks, gives them their bus lines and plugs them in;
 * Execute then checks for a due replug, the connection and seeded unplug faults before a command
 * reaches its disk. The mutex guards the slots' plug state, letters and fault counters, while disk
 * commands and listener calls run after it is released. Closing exports the images and, with a
 * latency model, a log.
 */
#include "flashsim/station.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>

#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/text_format.h"
#include "platform/usb_topology.h"

namespace zql::flashsim {

namespace {
constexpr char kFirstStationLetter = 'D';
constexpr char kLastLetter = 'Z';

// The host controller (bus) a port path hangs from, through every hub on the way.
std::optional<uint32_t> BusOfPort(std::string_view portPath) {
  // Climbs one hub per turn until a parent is a root hub. A path that runs out of parents first,
  // an empty one for instance, belongs to no bus.
  std::string at(portPath);
  while (auto parent = platform::ParentHubPort(at)) {
    if (auto bus = platform::RootHubBus(parent->hubName)) return bus;
    at = parent->hubName;
  }
  return std::nullopt;
}

// Disks plugged behind one host controller share its line; a disk plugged nowhere the station
// names has a line of its own.
std::map<uint32_t, std::shared_ptr<UsbLine>> GiveLines(std::vector<Disk*> disks, const StationConfig& config) {
  std::map<uint32_t, std::shared_ptr<UsbLine>> lines;
  for (size_t i = 0; i < disks.size(); ++i) {
    auto bus = BusOfPort(config.disks[i].hubPort);
    // The first disk of a bus finds a null entry, which the lookup itself creates; the line made
    // next is stored back so that later disks of that bus share it.
    std::shared_ptr<UsbLine> line = bus ? lines[*bus] : nullptr;
    if (!line) line = std::make_shared<UsbLine>();
    if (bus) lines[*bus] = line;
    disks[i]->SetLine(std::move(line));
  }
  return lines;
}
}  // namespace

std::shared_ptr<Station> Station::Open(const std::filesystem::path& folder, std::string* error) {
  auto iniPath = FindNoCase(folder, "station.ini");
  auto ini = platform::IniFile::Load(iniPath);
  if (!ini) {
    if (error) *error = FormatText("%s: cannot read the station file", {iniPath.string()});
    return nullptr;
  }
  std::string why;
  auto config = ParseStationConfig(*ini, &why);
  if (!config) {
    if (error) *error = FormatText("%s: %s", {iniPath.string(), why});
    return nullptr;
  }
  // The disks are handed the address of this station's trace, so the station has to exist before
  // the first of them is opened.
  std::shared_ptr<Station> station(new Station(folder, std::move(*config)));
  for (size_t i = 0; i < station->config_.disks.size(); ++i) {
    const DiskConfig& d = station->config_.disks[i];
    auto disk = Disk::Open(d, FindNoCase(folder, d.name), i, station->config_.seed, station->config_.latency,
                           &station->trace_, error);
    if (!disk) return nullptr;
    station->slots_.push_back(Slot{std::move(disk)});
  }
  std::vector<Disk*> disks;
  for (Slot& slot : station->slots_) disks.push_back(slot.disk.get());
  station->lines_ = GiveLines(std::move(disks), station->config_);
  std::lock_guard lock(station->mu_);
  // Plugging in configuration order fixes the letters: if the first disk has a second LUN it takes
  // D and E, and the next disk starts at F.
  for (size_t i = 0; i < station->slots_.size(); ++i) station->PlugLocked(i);
  return station;
}

Station::Station(std::filesystem::path folder, StationConfig config)
    : folder_(std::move(folder)), config_(std::move(config)), openedAt_(platform::GetClock().TickMs()) {}

Station::~Station() { ExportImages(); }

void Station::ExportImages() {
  std::lock_guard lock(mu_);
  // The first call does the work; a later one, such as the destructor's after an explicit export,
  // ends here.
  if (exported_) return;
  exported_ = true;
  for (Slot& slot : slots_) {
    Disk& disk = *slot.disk;
    if (disk.FirmwareRunning()) {
      disk.ExportLunImages(nullptr);
    } else if (!disk.Refusal().empty()) {
      // A disk that refuses to run gets its image cut to zero length. The error code is dropped,
      // so a failed resize does not stop the export of the other disks.
      std::error_code ec;
      std::filesystem::resize_file(disk.LunImage(), 0, ec);
    }
  }
  if (config_.latency) WriteLatencyLog();
}

// What the latency model held busy, for benchmarks to set a run against its floor: each host
// controller's time carrying data, each disk's time in commands.
void Station::WriteLatencyLog() const {
  std::string text = "; microseconds of the latency model since the station opened\r\n";
  // Only lines tied to a bus are listed here; a disk without one appears just in the rows by disk
  // name.
  for (const auto& [bus, line] : lines_) text += FormatText("bus %u = %u\r\n", {bus, line->BusyUs()});
  for (size_t i = 0; i < slots_.size(); ++i) {
    text += FormatText("%s = %u\r\n", {config_.disks[i].name, slots_[i].disk->ModelledBusyUs()});
  }
  // each disk's commands by kind: count, bytes to the disk, bytes from it, microseconds
  for (size_t i = 0; i < slots_.size(); ++i) {
    for (const auto& [kind, t] : slots_[i].disk->ModelledTally()) {
      text += FormatText("%s %s = %u %u %u %u\r\n",
                         {config_.disks[i].name, kind, t.count, t.bytesOut, t.bytesIn, t.us});
    }
  }
  std::ofstream out(folder_ / "latency.log", std::ios::binary | std::ios::trunc);
  out << text;
}

// The caller holds the mutex. An index past the last slot throws from at().
void Station::PlugLocked(size_t index) {
  Slot& slot = slots_.at(index);
  if (slot.plugged) return;
  slot.plugged = true;
  // letters stick to their disk until the station is told to forget them
  if (slot.letter == 0) slot.letter = FreeLetterLocked();
  // The first letter is already stored in the slot by now, so this search passes over it.
  if (slot.disk->config().secondLun && slot.secondLetter == 0) slot.secondLetter = FreeLetterLocked();
  slot.disk->PowerOn();
}

// Letters of unplugged disks count as held too, which is what keeps them reserved until
// ForgetLetters drops them.
char Station::FreeLetterLocked() const {
  for (char letter = kFirstStationLetter; letter <= kLastLetter; ++letter) {
    const bool held = std::any_of(slots_.begin(), slots_.end(),
                                  [&](const Slot& s) { return s.letter == letter || s.secondLetter == letter; });
    if (!held) return letter;
  }
  return 0;
}

void Station::ForgetLetters() {
  std::lock_guard lock(mu_);
  for (Slot& slot : slots_) {
    if (slot.plugged) continue;
    slot.letter = 0;
    slot.secondLetter = 0;
  }
}

void Station::Plug(size_t index) {
  PlugListener listener;
  {
    std::lock_guard lock(mu_);
    if (slots_.at(index).plugged) return;
    PlugLocked(index);
    // The listener is copied under the lock and called after it, so it may call back into the
    // station without deadlocking on the mutex.
    listener = plugListener_;
  }
  if (listener) listener(index, true);
}

void Station::Unplug(size_t index) {
  PlugListener listener;
  {
    std::lock_guard lock(mu_);
    Slot& slot = slots_.at(index);
    if (!slot.plugged) return;
    slot.plugged = false;
    // Handles opened under the old number stay dead even after the disk is plugged in again, since
    // plugging does not restore it.
    ++slot.connection;
    listener = plugListener_;
  }
  if (listener) listener(index, false);
}

void Station::SetPlugListener(PlugListener listener) {
  std::lock_guard lock(mu_);
  plugListener_ = std::move(listener);
}

bool Station::IsPlugged(size_t index) const {
  std::lock_guard lock(mu_);
  return slots_.at(index).plugged;
}

uint64_t Station::Connection(size_t index) const {
  std::lock_guard lock(mu_);
  return slots_.at(index).connection;
}

char Station::DriveLetter(size_t index, uint8_t lun) const {
  std::lock_guard lock(mu_);
  const Slot& slot = slots_.at(index);
  return lun == 0 ? slot.letter : lun == 1 ? slot.secondLetter : 0;
}

std::optional<size_t> Station::DiskAtLetter(char letter) const {
  auto unit = UnitAtLetter(letter);
  return unit ? std::optional<size_t>(unit->disk) : std::nullopt;
}

std::optional<Station::Unit> Station::UnitAtLetter(char letter) const {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  // Zero marks a slot without a letter, so looking it up would otherwise match the first disk that
  // lacks one.
  if (letter == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].letter == letter) return Unit{i, 0};
    if (slots_[i].secondLetter == letter) return Unit{i, 1};
  }
  return std::nullopt;
}

// Takes no lock, as Execute calls it before locking; the slots are filled in Open and not added to
// or removed later.
uint8_t Station::LunCount(size_t index) const { return slots_.at(index).disk->config().secondLun ? 2 : 1; }

std::optional<ScsiResult> Station::Execute(size_t index, std::optional<uint64_t> connection,
                                           std::span<const uint8_t> cdb, DataDirection direction, uint8_t* data,
                                           uint32_t length, uint8_t lun) {
  // Must come before the lock below, because it takes the same mutex. A disk whose wait has just
  // run out is thus back in time for this very command.
  ReplugDue();
  if (index >= slots_.size() || lun >= LunCount(index)) return std::nullopt;
  Disk* disk = nullptr;
  PlugListener pulledOut;
  {
    std::lock_guard lock(mu_);
    if (index >= slots_.size()) return std::nullopt;
    Slot& slot = slots_[index];
    // Commands refused here are not counted by PullsOut. Without a connection number the caller
    // accepts whichever plug-in is current.
    if (!slot.plugged || (connection && *connection != slot.connection)) return std::nullopt;
    if (!PullsOut(slot, cdb, platform::GetClock().TickMs())) {
      disk = slot.disk.get();
    } else {
      slot.plugged = false;
      ++slot.connection;
      pulledOut = plugListener_;
    }
  }
  if (disk == nullptr) {
    if (pulledOut) pulledOut(index, false);
    return std::nullopt;
  }
  // Runs without the station's lock, so disks work side by side and a long command does not hold
  // up Plug or Unplug. The pointer stays good because an unplugged disk remains in its slot.
  return disk->Execute(cdb, direction, data, length, lun);
}

// The caller holds the mutex, as this advances the slot's counters.
bool Station::PullsOut(Slot& slot, std::span<const uint8_t> cdb, uint64_t now) {
  const DiskConfig& c = slot.disk->config();
  ++slot.commands;
  const std::vector<uint8_t>& unplugAt = c.unplugCommand;
  const bool matches = !unplugAt.empty() && unplugAt.size() <= cdb.size() &&
                       std::equal(unplugAt.begin(), unplugAt.end(), cdb.begin());
  // Equality makes this fault fire on one match only: with a count of 3 the third matching command
  // pulls the disk out and the fourth does not.
  bool out = matches && ++slot.unplugMatches == c.unplugCount;
  // The thresholds stay exceeded once reached, so the flag is needed to keep a replugged disk from
  // being pulled out again by its next command. With a limit of 10 commands the tenth is the one
  // that finds the disk gone.
  if (!slot.unplugAfterFired && ((c.unplugAfterCommands != 0 && slot.commands >= c.unplugAfterCommands) ||
                                 (c.unplugAfterMs != 0 && now - openedAt_ >= c.unplugAfterMs))) {
    slot.unplugAfterFired = true;
    out = true;
  }
  // Without a replug time the disk stays out until Plug is called.
  if (out && c.replugAfterMs != 0) slot.replugAt = now + c.replugAfterMs;
  return out;
}

void Station::ReplugDue() {
  std::vector<size_t> back;
  PlugListener listener;
  {
    std::lock_guard lock(mu_);
    const uint64_t now = platform::GetClock().TickMs();
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (!slot.replugAt || now < *slot.replugAt) continue;
      // The deadline is cleared before the plugged check, so one left over from a disk already
      // plugged in by hand cannot bring it back after a later unplug.
      slot.replugAt.reset();
      if (slot.plugged) continue;
      PlugLocked(i);
      back.push_back(i);
    }
    listener = plugListener_;
  }
  if (listener) for (size_t i : back) listener(i, true);
}

uint32_t Station::AspiAdapterCount() const {
  if (config_.aspiAdapters != 0) return config_.aspiAdapters;
  uint32_t disks = static_cast<uint32_t>(slots_.size());
  // Rounds up: 8 disks need one adapter, 9 give (9 + 7) / 8 = 2, and an empty station still
  // reports one.
  return std::max<uint32_t>(1, (disks + kAspiTargetsPerAdapter - 1) / kAspiTargetsPerAdapter);
}

}  // namespace zql::flashsim
