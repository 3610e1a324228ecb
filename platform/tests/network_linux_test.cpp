/*
 * Checks how LinuxNetwork picks the address of the first network adapter, and how the text of such
 * an address is parsed. FakeNetClass lays out a temporary folder shaped like the kernel's
 * class/net tree; each table case fills a tree of its own and hands the root to LinuxNetwork. The
 * parser is also called directly, so a wrong rule for the text can be told from a wrong choice of
 * adapter.
 */
#include "platform/linux/network_linux.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zql::platform;
using Bytes = std::vector<uint8_t>;

class FakeNetClass {
 public:
  FakeNetClass() {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string, and the
    // final name is known only after the call.
    std::string pattern = (fs::temp_directory_path() / "zql-net-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    root_ = pattern;
  }
  ~FakeNetClass() { fs::remove_all(root_); }
  const fs::path& Root() const { return root_; }

  void Add(const std::string& name, const std::string& address, const std::string& ifindex) {
    fs::path dir = root_ / "class/net" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "address") << address << "\n";
    // An empty ifindex leaves the file out, which gives an adapter without an index. The temporary
    // stream closes at the end of the statement, so the text is written before LinuxNetwork reads
    // it.
    if (!ifindex.empty()) std::ofstream(dir / "ifindex") << ifindex << "\n";
  }

 private:
  fs::path root_;
};

struct Adapter {
  const char* name;
  const char* address;
  const char* ifindex;
};

TEST(LinuxNetwork, FirstAdapterAddress) {
  struct Case {
    const char* what;
    std::vector<Adapter> adapters;
    std::optional<Bytes> expected;
  };
  // Names and indexes disagree in several cases: with "10" and "9", a comparison as text would
  // take adapter a, while a numeric one takes b.
  const Case cases[] = {
      {"no net folder", {}, std::nullopt},
      {"the loopback only, whatever its address", {{"lo", "02:00:00:00:00:01", "1"}}, std::nullopt},
      {"the lowest index wins over name order",
       {{"lo", "00:00:00:00:00:00", "1"}, {"enp3s0", "52:54:00:12:34:56", "3"}, {"eno1", "00:1a:2b:3c:4d:5e", "2"},
        {"a0", "02:00:00:00:00:04", "4"}, {"wlp2s0", "02:00:00:00:00:05", "5"}, {"b0", "02:00:00:00:00:06", "6"}},
       Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"two-digit indexes compare as numbers",
       {{"a", "02:00:00:00:00:0a", "10"}, {"b", "02:00:00:00:00:09", "9"}}, Bytes{2, 0, 0, 0, 0, 9}},
      {"an all-zero address is no hardware", {{"tun0", "00:00:00:00:00:00", "2"}, {"wlan0", "AA:BB:CC:DD:EE:FF", "3"}},
       Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      {"an unreadable address is skipped", {{"odd0", "zz:00", "2"}, {"eth0", "02:00:00:00:00:01", "5"}},
       Bytes{2, 0, 0, 0, 0, 1}},
      {"an adapter without an index comes last", {{"x0", "02:00:00:00:00:02", ""}, {"eth0", "02:00:00:00:00:03", "7"}},
       Bytes{2, 0, 0, 0, 0, 3}},
      {"a longer address is given whole", {{"ib0", "80:00:00:48:fe:80:00:00", "4"}},
       Bytes{0x80, 0, 0, 0x48, 0xFE, 0x80, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNetClass net;
    for (const Adapter& a : c.adapters) net.Add(a.name, a.address, a.ifindex);
    EXPECT_EQ(LinuxNetwork(net.Root()).FirstAdapterAddress(), c.expected);
  }
}

TEST(LinuxNetwork, HardwareAddressText) {
  EXPECT_EQ(ParseHardwareAddress("00:1a:2B:3c:4d:ff"), (Bytes{0, 0x1A, 0x2B, 0x3C, 0x4D, 0xFF}));
  EXPECT_EQ(ParseHardwareAddress("0a"), (Bytes{0x0A}));
  for (const char* bad : {"", "0:1a", "001a", "00:1a:", ":00", "00-1a", "0g:00", "00:1a:2b:3c:4d:5e "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseHardwareAddress(bad));
  }
}

}  // namespace
