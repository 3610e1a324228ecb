/*
 * Finds the disks that hang off USB by resolving each block entry's device link to its real sysfs
 * path and searching that path for a root hub followed by port-path names. A disk name found this
 * way can be expanded into its partition names, and those are matched against the parsed mounts
 * table to get mount points. The functions share no state. Directory walks report trouble through
 * error codes, so an unreadable directory yields an empty or shorter list instead of an exception.
 */
#include "platform/linux/sysfs_disks.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

namespace zql::platform::linux_disks {

namespace fs = std::filesystem;

namespace {

// Empty input counts as not numeric, which lets the callers reject a bare "usb", a trailing dot or
// two dots in a row without checks of their own.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A root hub is "usb<bus>"; the devices below it are named by their port path "<bus>-<port>[.<port>...]",
// and their interfaces add ":<config>.<interface>".
bool RootHubBus(std::string_view name, std::string& bus) {
  constexpr std::string_view kRootHubPrefix = "usb";
  if (name.substr(0, kRootHubPrefix.size()) != kRootHubPrefix) return false;
  std::string_view digits = name.substr(kRootHubPrefix.size());
  if (!AllDigits(digits)) return false;
  bus = std::string(digits);
  return true;
}

bool IsPortPathOnBus(std::string_view name, const std::string& bus) {
  // The size test comes first so that the index of the hyphen is valid and at least one character
  // follows it. With bus "1", "1-2.3" passes but "11-2" fails, because its second character is not
  // a hyphen.
  if (name.size() <= bus.size() + 1 || name.substr(0, bus.size()) != bus || name[bus.size()] != '-') return false;
  std::string_view ports = name.substr(bus.size() + 1);
  while (true) {
    size_t dot = ports.find('.');
    // On the last piece `dot` is npos and substr takes the rest. The interface name "1-2:1.0"
    // stops here, since its first piece "2:1" is not all digits.
    if (!AllDigits(ports.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    ports.remove_prefix(dot + 1);
  }
}

std::string Trimmed(std::string s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  // For a string of blanks only, base() is begin(), so this erases everything and the next line
  // has nothing left to do.
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  return s;
}

std::string ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return Trimmed(line);
}

std::string FirstEntryName(const fs::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting makes the choice repeatable when there are several
  // entries.
  std::sort(names.begin(), names.end());
  return names.empty() ? std::string() : names.front();
}

// sdb < sdc < sdz < sdaa: the order the kernel hands the names out.
bool KernelNameOrder(const std::string& a, const std::string& b) {
  // Comparing lengths first also puts sdb2 before sdb10, which plain text order would reverse.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string UnescapeMountField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // An escape needs three octal digits after the backslash: \040 gives 4 << 3 = 32, a space.
    // Anything else keeps its backslash as an ordinary character.
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

std::vector<UsbDisk> FindUsbDisks(const fs::path& sysfsRoot) {
  std::vector<UsbDisk> disks;
  std::error_code ec;
  // Device paths are canonical too, so the root must have its links resolved before
  // lexically_relative can strip it as a prefix.
  const fs::path root = fs::canonical(sysfsRoot, ec);
  if (ec) return disks;
  for (fs::directory_iterator it(root / "block", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    const fs::path device = fs::canonical(it->path() / "device", linkError);
    if (linkError) continue;  // loop, ram and device-mapper disks have no device behind them
    std::vector<std::string> parts;
    for (const auto& part : device.lexically_relative(root)) parts.push_back(part.string());

    // The USB device is the last of the port-path names that follow a root hub.
    size_t usbIndex = parts.size();
    // parts.size() stands for "not found". For .../usb1/1-2/1-2.3/1-2.3:1.0/host4/... the inner
    // loop moves usbIndex to 1-2, then 1-2.3, and stops at the interface name.
    for (size_t i = 0; i < parts.size() && usbIndex == parts.size(); ++i) {
      std::string bus;
      if (!RootHubBus(parts[i], bus)) continue;
      for (size_t j = i + 1; j < parts.size() && IsPortPathOnBus(parts[j], bus); ++j) usbIndex = j;
    }
    if (usbIndex == parts.size()) continue;

    // The serial attribute belongs to the USB device's directory, which is an ancestor of the SCSI
    // device, so the path is rebuilt up to and including usbIndex.
    fs::path usbDevice = root;
    for (size_t i = 0; i <= usbIndex; ++i) usbDevice /= parts[i];
    UsbDisk disk;
    disk.blockName = it->path().filename().string();
    disk.portPath = parts[usbIndex];
    disk.serial = ReadAttribute(usbDevice / "serial");
    // The SCSI device is named host:channel:target:unit.
    const std::string scsiName = device.filename().string();
    const size_t colon = scsiName.rfind(':');
    if (colon != std::string::npos) disk.lun = scsiName.substr(colon + 1);
    disk.scsiName = scsiName;
    disk.sgName = FirstEntryName(device / "scsi_generic");
    disks.push_back(std::move(disk));
  }
  std::sort(disks.begin(), disks.end(),
            [](const UsbDisk& a, const UsbDisk& b) { return KernelNameOrder(a.blockName, b.blockName); });
  return disks;
}

std::vector<std::string> BlockNamesOfDisk(const fs::path& sysfsRoot, const std::string& disk) {
  std::vector<std::string> names{disk};
  std::error_code ec;
  for (fs::directory_iterator it(sysfsRoot / "block" / disk, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code keeps a failed check on one entry from ending the walk.
    std::error_code fileError;
    if (fs::is_regular_file(it->path() / "partition", fileError)) names.push_back(it->path().filename().string());
  }
  // The disk itself stays first; only the partitions after it are sorted.
  std::sort(names.begin() + 1, names.end(), KernelNameOrder);
  return names;
}

std::vector<MountEntry> ParseMounts(std::string_view text) {
  std::vector<MountEntry> mounts;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (fields.size() < 2) {
      pos = line.find_first_not_of(" \t\r", pos);
      if (pos == std::string_view::npos) break;
      size_t stop = line.find_first_of(" \t\r", pos);
      fields.push_back(line.substr(pos, stop == std::string_view::npos ? std::string_view::npos : stop - pos));
      if (stop == std::string_view::npos) break;
      pos = stop;
    }
    // Unescaping waits until the fields are split, or a \040 inside a name would become a
    // separator. Lines with fewer than two fields are dropped.
    if (fields.size() == 2) mounts.push_back({UnescapeMountField(fields[0]), UnescapeMountField(fields[1])});
  }
  return mounts;
}

std::vector<std::string> MountPointsOf(const std::vector<MountEntry>& mounts, const fs::path& devRoot,
                                       const std::vector<std::string>& blockNames) {
  std::vector<fs::path> nodes;
  for (const auto& name : blockNames) {
    std::error_code ec;
    fs::path node = devRoot / name;
    // Both the plain and the resolved form are kept, so a match works whichever side is a link;
    // weakly_canonical also accepts a node that does not exist.
    fs::path resolved = fs::weakly_canonical(node, ec);
    nodes.push_back(node);
    if (!ec) nodes.push_back(resolved);
  }
  std::vector<std::string> points;
  for (const auto& mount : mounts) {
    if (mount.source.empty() || mount.source.front() != '/') continue;  // proc, tmpfs, ...
    std::error_code ec;
    fs::path source = mount.source;
    fs::path resolved = fs::weakly_canonical(source, ec);
    for (const auto& node : nodes) {
      if (node == source || (!ec && node == resolved)) {
        points.push_back(mount.mountPoint);
        // One mount may match both forms of a node, and stopping here lists its mount point once.
        break;
      }
    }
  }
  return points;
}

}  // namespace zql::platform::linux_disks
