// zql_usbredir_bridge: the disks of an emulated station as USB mass-storage devices, each on a
// TCP port of this machine's loopback where QEMU's usb-redir device connects to it:
//
//   zql_usbredir_bridge STATION DISK:PORT[:full][:late=SECONDS] [DISK:PORT... ...]
//     qemu-system-x86_64 ... -chardev socket,id=d1,host=127.0.0.1,port=PORT
//                            -device usb-redir,chardev=d1,bus=xhci.0,port=1.3
//
// DISK counts the station's disks from 1; "full" shows it as a full-speed device, for a port
// behind a full-speed hub (QEMU's usb-hub). "late=SECONDS" makes it a slow stick: once a program
// has sent it a vendor command, the next INQUIRY (the program looking again) is answered that
// many seconds late, once; the bridge says when, and how many commands the other disks took
// meanwhile. A guest that goes away may connect again; the bridge runs until
// it is stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "flashsim/station.h"
#include "tools/usbredir_bridge/usbredir_bridge.h"

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Command wrappers taken by all the disks, so a held disk can tell whether the others went on.
std::atomic<uint64_t> g_commandsTaken{0};
// The production program gives a command 4 s: a longer wait is a hung command, which the station
// plays.
constexpr unsigned long kMaxLateSeconds = 3;

struct DiskOptions {
  size_t disk = 0;
  bool fullSpeed = false;
  std::chrono::seconds late{0};
};

// Waits out a held answer and says what happened meanwhile on the other disks.
void Hold(const DiskOptions& options, std::chrono::milliseconds hold) {
  const uint64_t before = g_commandsTaken.load();
  const auto started = std::chrono::system_clock::now();
  std::printf("disk %zu: INQUIRY held %lld s from %lld\n", options.disk + 1,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(hold).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count()));
  std::fflush(stdout);
  std::this_thread::sleep_for(hold);
  std::printf("disk %zu: answered late; the other disks took %llu commands meanwhile\n", options.disk + 1,
              static_cast<unsigned long long>(g_commandsTaken.load() - before));
  std::fflush(stdout);
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Serve(int fd, const std::shared_ptr<zql::flashsim::Station>& station, const DiskOptions& options) {
  zql::bridge::BridgedDisk bridged(station, options.disk, options.fullSpeed);
  bridged.AnswerLate(options.late);
  zql::bridge::FrameReader reader;
  if (!WriteAll(fd, bridged.Greeting())) return;
  std::vector<uint8_t> chunk(kReadChunk);
  while (true) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    reader.Feed(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(n)));
    while (auto frame = reader.Next()) {
      const uint64_t taken = bridged.CommandsTaken();
      const std::vector<uint8_t> answer = bridged.Handle(*frame);
      g_commandsTaken += bridged.CommandsTaken() - taken;
      if (const auto hold = bridged.TakeHold(); hold.count() > 0) Hold(options, hold);
      if (!WriteAll(fd, answer)) return;
      reader.UseLongIds(bridged.LongIds());
    }
    if (reader.Broken()) {
      std::fprintf(stderr, "zql_usbredir_bridge: disk %zu: the guest sent a frame too long, connection closed\n",
                   options.disk + 1);
      return;
    }
  }
}

void Listen(int listener, const std::shared_ptr<zql::flashsim::Station>& station, const DiskOptions& options) {
  while (true) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    Serve(fd, station, options);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zql_usbredir_bridge STATION DISK:PORT[:full][:late=SECONDS] [DISK:PORT... ...]\n");
    return 2;
  }
  std::string error;
  auto station = zql::flashsim::Station::Open(argv[1], &error);
  if (!station) {
    std::fprintf(stderr, "zql_usbredir_bridge: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::thread> threads;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t colon = arg.find(':');
    char* end = nullptr;
    const unsigned long disk = colon == std::string::npos ? 0 : std::strtoul(arg.c_str(), &end, 10);
    const unsigned long port = colon == std::string::npos ? 0 : std::strtoul(arg.c_str() + colon + 1, &end, 10);
    std::string rest = colon == std::string::npos ? "" : std::string(end);
    DiskOptions options;
    options.disk = static_cast<size_t>(disk - 1);
    if (rest.starts_with(":full")) {
      options.fullSpeed = true;
      rest.erase(0, 5);
    }
    if (rest.starts_with(":late=")) {
      const unsigned long seconds = std::strtoul(rest.c_str() + 6, &end, 10);
      if (end != rest.c_str() + 6 && *end == 0 && seconds > 0 && seconds <= kMaxLateSeconds) {
        options.late = std::chrono::seconds(seconds);
        rest.clear();
      }
    }
    if (disk == 0 || disk > station->DiskCount() || port == 0 || port > 65535 || !rest.empty()) {
      std::fprintf(stderr, "zql_usbredir_bridge: %s is no DISK:PORT of this station\n", arg.c_str());
      return 2;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 1) != 0) {
      std::fprintf(stderr, "zql_usbredir_bridge: cannot listen on port %lu\n", port);
      return 1;
    }
    std::printf("disk %lu on port %lu\n", disk, port);
    threads.emplace_back(Listen, listener, station, options);
  }
  std::fflush(stdout);
  for (auto& t : threads) t.join();
  return 0;
}
