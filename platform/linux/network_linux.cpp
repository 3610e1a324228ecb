/*
 * Finds a hardware address for this machine by reading the small text files sysfs keeps for each
 * network interface. FirstAdapterAddress collects the usable interfaces, parses each address with
 * ParseHardwareAddress and picks one by sorting. Nothing is cached, so each call reads the current
 * state.
 */
#include "platform/linux/network_linux.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <fstream>
#include <string>
#include <system_error>
#include <tuple>

namespace zql::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLoopback = "lo";
constexpr size_t kHexDigitsPerByte = 2;

// A missing or unreadable file gives an empty line, which ParseHardwareAddress rejects, so callers
// need no separate check.
std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

}  // namespace

std::optional<std::vector<uint8_t>> ParseHardwareAddress(std::string_view text) {
  std::vector<uint8_t> bytes;
  while (true) {
    size_t colon = text.find(':');
    std::string_view part = text.substr(0, colon);
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 16);
    // Exactly two digits are required and all must be consumed, so "0:1a", "1g" and the empty part
    // after a trailing colon are refused. Any number of bytes is accepted, not just six.
    if (part.size() != kHexDigitsPerByte || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(v));
    if (colon == std::string_view::npos) return bytes;
    text.remove_prefix(colon + 1);
  }
}

LinuxNetwork::LinuxNetwork(fs::path sysfsRoot) : root_(std::move(sysfsRoot)) {}

std::optional<std::vector<uint8_t>> LinuxNetwork::FirstAdapterAddress() {
  // (interface index, name, address): the lowest index is the adapter brought up first
  std::vector<std::tuple<long, std::string, std::vector<uint8_t>>> adapters;
  std::error_code ec;
  const fs::path net = root_ / "class" / "net";
  for (fs::directory_iterator it(net, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == kLoopback) continue;
    auto address = ParseHardwareAddress(FirstLine(it->path() / "address"));
    if (!address || std::all_of(address->begin(), address->end(), [](uint8_t b) { return b == 0; })) continue;
    // from_chars leaves the value alone when it finds no number, so an adapter without a readable
    // index sorts last instead of first.
    long index = LONG_MAX;
    std::string indexText = FirstLine(it->path() / "ifindex");
    std::from_chars(indexText.data(), indexText.data() + indexText.size(), index);
    adapters.emplace_back(index, std::move(name), std::move(*address));
  }
  // An error midway discards the adapters already found, since a lower index might be among those
  // not seen.
  if (ec || adapters.empty()) return std::nullopt;
  // Tuples compare by index first and by name on a tie, so the result does not depend on directory
  // order.
  std::sort(adapters.begin(), adapters.end());
  return std::get<2>(adapters.front());
}

}  // namespace zql::platform
