/*
 * Drives serial lines through non-blocking terminal descriptors that callers know only by handle.
 * Open maps a COM name to a device path and OpenPath enters the descriptor in lines_; the other
 * calls look the handle up there. The mutex guards that table, not the device I/O, so a waiting
 * reader does not hold up a writer. Configure should come before data is exchanged, as opening
 * leaves the device's settings as they were.
 */
#include "platform/linux/serial_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <utility>

#include "platform/clock.h"
#include "platform/profile.h"

namespace zql::platform {

namespace {

constexpr size_t kDevicePathMax = 255;

struct BaudEntry {
  uint32_t baud;
  speed_t speed;
};
// termios wants its B constants, not plain numbers, so a rate outside this table cannot be set.
constexpr std::array<BaudEntry, 8> kBauds = {{
    {1200, B1200}, {2400, B2400}, {4800, B4800}, {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
}};

// Leading zeros are accepted, so "com03" gives 3, while "COM0" and "COM" are refused.
std::optional<int> ComNumber(std::string_view name) {
  if (name.size() < 4) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return std::nullopt;
  }
  int n = 0;
  for (char c : name.substr(3)) {
    // The test on n runs before the next digit is added: five digits such as 12345 pass, a sixth
    // is refused, and n cannot overflow.
    if (c < '0' || c > '9' || n > 9999) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1) return std::nullopt;
  return n;
}

}  // namespace

// For "com3" the key is COM3 and the fallback /dev/ttyS2, since ttyS devices count from 0. The
// path is not checked for existence here.
std::optional<std::filesystem::path> SerialDevicePath(const std::filesystem::path& configFile, std::string_view name) {
  std::optional<int> n = ComNumber(name);
  if (!n) return std::nullopt;
  std::string key = "COM" + std::to_string(*n);
  std::string fallback = "/dev/ttyS" + std::to_string(*n - 1);
  return std::filesystem::path(ReadProfileString(kSerialMapSection, key, fallback, kDevicePathMax, configFile));
}

std::optional<termios> SerialTermios(const termios& base, const SerialLineSettings& s) {
  auto baud = std::find_if(kBauds.begin(), kBauds.end(), [&](const BaudEntry& e) { return e.baud == s.baud; });
  if (baud == kBauds.end()) return std::nullopt;
  if (s.dataBits != 7 && s.dataBits != 8) return std::nullopt;
  // termios knows one and two stop bits only.
  if (s.stopBits == StopBits::OneAndHalf) return std::nullopt;

  termios tio = base;
  ::cfmakeraw(&tio);
  // `base` may carry the framing of an earlier user, so size, stop bits, parity and hardware flow
  // control are all cleared before the wanted bits go in.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  // CLOCAL ignores the carrier line, so a device without one can still be used; CREAD turns the
  // receiver on.
  tio.c_cflag |= CLOCAL | CREAD | (s.dataBits == 8 ? CS8 : CS7);
  if (s.stopBits == StopBits::Two) tio.c_cflag |= CSTOPB;
  // With software flow control on, the XON and XOFF byte values would be swallowed out of binary
  // data.
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  if (s.parity != Parity::None) {
    tio.c_cflag |= PARENB;
    if (s.parity == Parity::Odd) tio.c_cflag |= PARODD;
    tio.c_iflag |= INPCK;
  }
  // With both at zero a read returns at once, with 0 when nothing has arrived. Read relies on
  // this, and waiting is left to WaitReadable.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, baud->speed) != 0 || ::cfsetospeed(&tio, baud->speed) != 0) return std::nullopt;
  return tio;
}

// Closes the lines callers left open. The mutex is not taken, so no other call may still be
// running.
LinuxSerial::~LinuxSerial() {
  for (auto& [handle, line] : lines_) ::close(line.fd);
}

SerialHandle LinuxSerial::Open(std::string_view name) {
  std::optional<std::filesystem::path> device = SerialDevicePath(configFile_, name);
  if (!device) return kInvalidSerial;
  return OpenPath(*device);
}

SerialHandle LinuxSerial::OpenPath(const std::filesystem::path& device) {
  // Non-blocking: a read returns what has arrived, and a write waits in poll() for its time-out.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kInvalidSerial;
  termios tio{};
  // tcgetattr fails on anything but a terminal, so an ordinary file named in the configuration is
  // refused here and not at the first Configure.
  if (::tcgetattr(fd, &tio) != 0) {  // not a terminal
    ::close(fd);
    return kInvalidSerial;
  }
  std::lock_guard lock(mu_);
  // Numbers count up and are not handed out again after Close, so a stale handle is not found
  // instead of reaching another line.
  SerialHandle h = next_++;
  lines_[h] = Line{fd, {}};
  return h;
}

// Gives a copy, so the caller can read, write or poll without holding the mutex. Changes to the
// copy do not reach the table.
std::optional<LinuxSerial::Line> LinuxSerial::Find(SerialHandle handle) {
  std::lock_guard lock(mu_);
  auto it = lines_.find(handle);
  if (it == lines_.end()) return std::nullopt;
  return it->second;
}

bool LinuxSerial::Close(SerialHandle handle) {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    auto it = lines_.find(handle);
    if (it == lines_.end()) return false;
    fd = it->second.fd;
    // The entry goes while the mutex is held, so of two Close calls with one handle only the first
    // gets the descriptor; the second returns false.
    lines_.erase(it);
  }
  return ::close(fd) == 0;
}

bool LinuxSerial::Configure(SerialHandle handle, const SerialLineSettings& s) {
  auto line = Find(handle);
  if (!line) return false;
  termios base{};
  if (::tcgetattr(line->fd, &base) != 0) return false;
  std::optional<termios> tio = SerialTermios(base, s);
  // Settings that SerialTermios refuses leave the device untouched. TCSANOW applies the new ones
  // without waiting for pending output.
  return tio && ::tcsetattr(line->fd, TCSANOW, &*tio) == 0;
}

bool LinuxSerial::SetTimeouts(SerialHandle handle, const SerialTimeouts& timeouts) {
  std::lock_guard lock(mu_);
  auto it = lines_.find(handle);
  if (it == lines_.end()) return false;
  // Written to the table entry itself, as Find would give a copy. A Write already under way keeps
  // the time-outs it started with.
  it->second.timeouts = timeouts;
  return true;
}

bool LinuxSerial::SetModemLines(SerialHandle handle, bool dtr, bool rts) {
  auto line = Find(handle);
  if (!line) return false;
  // Each line falls in exactly one of the two sets: with dtr on and rts off, raise holds TIOCM_DTR
  // and drop holds TIOCM_RTS. TIOCMBIS and TIOCMBIC touch only the bits given, so other modem
  // lines stay as they are.
  int raise = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
  int drop = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
  for (auto [request, bits] : {std::pair{TIOCMBIS, raise}, std::pair{TIOCMBIC, drop}}) {
    if (bits == 0) continue;
    if (::ioctl(line->fd, request, &bits) != 0) {
      // Lines without modem control (pseudo-terminals, some adapters) have nothing to raise.
      if (errno == ENOTTY || errno == EINVAL) return true;
      return false;
    }
  }
  return true;
}

// Discards both received bytes not yet read and written bytes not yet sent.
bool LinuxSerial::Purge(SerialHandle handle) {
  auto line = Find(handle);
  return line && ::tcflush(line->fd, TCIOFLUSH) == 0;
}

// True with `got` at 0 means that nothing is there yet; false means an unknown handle or a real
// error.
bool LinuxSerial::Read(SerialHandle handle, std::span<uint8_t> out, size_t& got) {
  got = 0;
  auto line = Find(handle);
  if (!line) return false;
  if (out.empty()) return true;
  ssize_t n = ::read(line->fd, out.data(), out.size());
  if (n > 0) {
    got = static_cast<size_t>(n);
    return true;
  }
  // 0: nothing has arrived (VMIN 0) or the other side hung up for now; try again later.
  if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
  return false;
}

bool LinuxSerial::WaitReadable(SerialHandle handle, uint32_t timeoutMs) {
  auto line = Find(handle);
  // An unknown handle counts as readable so that the caller goes on to Read, which reports the
  // failure, instead of waiting forever.
  if (!line) return true;
  // poll takes a signed int and treats a negative value as no limit, so large time-outs are capped
  // at INT32_MAX.
  const auto timeout = static_cast<int>(std::min<uint32_t>(timeoutMs, INT32_MAX));
  pollfd p{line->fd, POLLIN, 0};
  int ready = ::poll(&p, 1, timeout);
  if (ready <= 0) return false;  // the time passed, or a signal cut it short: the caller waits again
  if ((p.revents & POLLIN) != 0) return true;
  if ((p.revents & POLLNVAL) != 0) return true;  // closed under us: Read tells
  // A hung-up far end (a pseudo-terminal whose other side closed) stays "ready" with nothing to
  // read; the wait is served out so that a reader does not spin until it comes back.
  ::poll(nullptr, 0, timeout);
  return false;
}

// `sent` counts the bytes the device accepted, also when false is returned, so a caller can tell
// how far a failed write came.
bool LinuxSerial::Write(SerialHandle handle, std::span<const uint8_t> data, size_t& sent) {
  sent = 0;
  auto line = Find(handle);
  if (!line) return false;
  // One budget covers the whole call: 10 bytes at 2 ms each plus a constant of 50 ms give 70 ms.
  // The product is formed in 64 bits so that it does not wrap.
  uint64_t budget = uint64_t{line->timeouts.writePerByteMs} * data.size() + line->timeouts.writeConstantMs;
  uint64_t start = GetClock().TickMs();
  while (sent < data.size()) {
    ssize_t n = ::write(line->fd, data.data() + sent, data.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // The time is checked only when the device takes nothing, so a write that fits at once
    // succeeds even with a budget of 0.
    uint64_t spent = GetClock().TickMs() - start;
    if (spent >= budget) return false;
    pollfd p{line->fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(budget - spent, INT32_MAX)));
    if (ready == 0) return false;  // the time-out passed without room
    // After a signal the loop tries again, and the time already spent still counts against the
    // budget.
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  }
  return true;
}

}  // namespace zql::platform
