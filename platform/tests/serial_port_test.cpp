/*
 * Exercises the serial port code without hardware. SerialDevicePath and SerialTermios are checked
 * alone, as plain conversions of a COM name and of line settings; LinuxSerial then runs against a
 * pseudo-terminal, with the test sending and receiving on the controlling side. The fixture maps
 * COM3 to that terminal and opens it but does not configure it, so tests that move bytes call
 * Configure first. One shared routine holds the Linux and the paired backend to the same rules for
 * waiting.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/linux/serial_linux.h"
#include "platform/serial_pair.h"

namespace {

namespace fs = std::filesystem;
using namespace zql::platform;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "zql-serial-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string itself, so the pattern must be writable
    // and holds the real name only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    root_ = pattern;
  }
  ~TempFolder() { fs::remove_all(root_); }
  const fs::path& Root() const { return root_; }

 private:
  fs::path root_;
};

// A pseudo-terminal: the program opens the subsidiary side as its "COMn", the test holds the
// controlling side as the handler.
class Pty {
 public:
  Pty() {
    // Non-blocking, so that Take ends when nothing is left instead of waiting; O_NOCTTY keeps the
    // terminal from becoming the controlling terminal of the test process.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    // The subsidiary side cannot be opened until it has been unlocked, so this comes before the
    // path is handed out.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    // ptsname returns a buffer that a later call may overwrite, hence the copy into a string.
    path_ = ::ptsname(master_);
  }
  ~Pty() { ::close(master_); }
  const std::string& Path() const { return path_; }
  // A short write fails the test too, since the checks that follow count on every byte having been
  // sent.
  void Send(const std::string& bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // Collects until a read brings nothing: an empty line gives an error at once on this
  // non-blocking descriptor, which ends the loop like an end of file.
  std::string Take() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // The line settings as the terminal holds them.
  termios Settings() const {
    // Line settings belong to the terminal and not to a descriptor, so a second opening sees what
    // LinuxSerial has set. If it cannot be opened, the result is all zeros.
    int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio{};
    if (fd >= 0) {
      ::tcgetattr(fd, &tio);
      ::close(fd);
    }
    return tio;
  }

 private:
  int master_ = -1;
  std::string path_;
};

class SerialLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = folder_.Root() / "CFG1.INI";
    // serial_ is already constructed when this file is written, so the mapping has to be looked up
    // at Open and not in the constructor.
    std::ofstream(config_) << "[Handler]\r\nCOM3=" << pty_.Path() << "\r\n";
    handle_ = serial_.Open("COM3");
    ASSERT_NE(handle_, kInvalidSerial);
  }
  bool Configure(const SerialLineSettings& s) { return serial_.Configure(handle_, s); }

  // The order of the members matters: serial_ takes its path from folder_, and being declared
  // later it is destroyed before the terminal and the folder.
  TempFolder folder_;
  Pty pty_;
  fs::path config_;
  LinuxSerial serial_{folder_.Root() / "CFG1.INI"};
  SerialHandle handle_ = kInvalidSerial;
};

TEST(SerialDevicePath, ComNamesMapThroughTheConfigurationOrToTtyS) {
  TempFolder folder;
  fs::path config = folder.Root() / "CFG1.INI";
  // Only COM2 is mapped. Other names count from one while ttyS devices count from zero, so COM10
  // becomes /dev/ttyS9, and COM0, which would fall below zero, is refused. A trailing blank also
  // spoils a name.
  std::ofstream(config) << "[Handler]\r\nCOM2=/dev/ttyUSB0\r\n";
  struct Case {
    const char* name;
    std::optional<std::string> device;
  };
  const Case cases[] = {
      {"COM1", "/dev/ttyS0"},   {"com2", "/dev/ttyUSB0"}, {"COM10", "/dev/ttyS9"},
      {"COM0", std::nullopt},   {"COM", std::nullopt},    {"COMx", std::nullopt},
      {"LPT1", std::nullopt},   {"COM1 ", std::nullopt},
  };
  for (const Case& c : cases) {
    auto device = SerialDevicePath(config, c.name);
    if (c.device) {
      ASSERT_TRUE(device.has_value()) << c.name;
      EXPECT_EQ(device->string(), *c.device) << c.name;
    } else {
      EXPECT_FALSE(device.has_value()) << c.name;
    }
  }
}

TEST(SerialLinux, OnlyTerminalsOpen) {
  TempFolder folder;
  fs::path plain = folder.Root() / "plain.txt";
  // This file exists and can be opened, so it must be turned down for not being a terminal.
  std::ofstream(plain) << "x";
  LinuxSerial serial(folder.Root() / "CFG1.INI");
  EXPECT_EQ(serial.OpenPath(plain), kInvalidSerial);
  EXPECT_EQ(serial.OpenPath(folder.Root() / "missing"), kInvalidSerial);
  EXPECT_EQ(serial.Open("LPT1"), kInvalidSerial);
}

// Settings paired with the termios values they should produce, used both for the bare conversion
// and for the open port.
struct LineCase {
  SerialLineSettings in;
  speed_t speed;
  tcflag_t size;
  bool twoStops;
  bool parity;
  bool odd;
};
// The rows follow each other on one open port, so the row with two stop bits must be undone by the
// next one, which has a single stop bit.
const LineCase kLineCases[] = {
    {{9600, 8, StopBits::One, Parity::None}, B9600, CS8, false, false, false},
    {{19200, 7, StopBits::Two, Parity::Even}, B19200, CS7, true, true, false},
    {{115200, 8, StopBits::One, Parity::Odd}, B115200, CS8, false, true, true},
    {{4800, 8, StopBits::One, Parity::None}, B4800, CS8, false, false, false},
};

TEST(SerialTermios, SettingsBecomeARawBinaryLine) {
  // Starts with the flags set that a raw line must not have, along with parity and two stop bits.
  // A conversion that only adds flags would fail on the first row, 9600 baud with 8 data bits and
  // no parity.
  termios cooked{};
  cooked.c_iflag = ICRNL | IXON | IXOFF;
  cooked.c_oflag = OPOST | ONLCR;
  cooked.c_lflag = ICANON | ECHO | ISIG;
  cooked.c_cflag = CRTSCTS | CS8 | PARENB | PARODD | CSTOPB;
  for (const LineCase& c : kLineCases) {
    auto tio = SerialTermios(cooked, c.in);
    ASSERT_TRUE(tio.has_value()) << c.in.baud;
    EXPECT_EQ(cfgetospeed(&*tio), c.speed) << c.in.baud;
    EXPECT_EQ(cfgetispeed(&*tio), c.speed) << c.in.baud;
    EXPECT_EQ(tio->c_cflag & CSIZE, c.size) << c.in.baud;
    EXPECT_EQ((tio->c_cflag & CSTOPB) != 0, c.twoStops) << c.in.baud;
    EXPECT_EQ((tio->c_cflag & PARENB) != 0, c.parity) << c.in.baud;
    EXPECT_EQ((tio->c_cflag & PARODD) != 0, c.odd) << c.in.baud;
    // Input parity checking goes with parity itself and stays off when there is none.
    EXPECT_EQ((tio->c_iflag & INPCK) != 0, c.parity) << c.in.baud;
    EXPECT_EQ(tio->c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio->c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio->c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(tio->c_oflag & OPOST, 0u);
    EXPECT_EQ(tio->c_lflag & (ICANON | ECHO | ISIG), 0u);
    // With both at zero a read returns at once with whatever is there, even nothing; reads that
    // never wait depend on this.
    EXPECT_EQ(tio->c_cc[VMIN], 0);
    EXPECT_EQ(tio->c_cc[VTIME], 0);
  }
  // Each row departs from 9600, 8, one stop bit and no parity in a single setting, so each refusal
  // has one cause.
  const SerialLineSettings refused[] = {
      {9600, 8, StopBits::OneAndHalf, Parity::None},
      {12345, 8, StopBits::One, Parity::None},
      {9600, 6, StopBits::One, Parity::None},
  };
  for (const auto& r : refused) EXPECT_FALSE(SerialTermios(cooked, r).has_value()) << r.baud << " " << r.dataBits;
}

// A pseudo-terminal keeps its own character size and parity; the rest must reach it.
TEST_F(SerialLinuxTest, LineSettingsReachTheTerminal) {
  for (const LineCase& c : kLineCases) {
    ASSERT_TRUE(Configure(c.in)) << c.in.baud;
    termios tio = pty_.Settings();
    EXPECT_EQ(cfgetospeed(&tio), c.speed) << c.in.baud;
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStops) << c.in.baud;
    // The parity and size bits cannot be compared here, so parity is seen through this input flag,
    // which the terminal does keep.
    EXPECT_EQ((tio.c_iflag & INPCK) != 0, c.parity) << c.in.baud;
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
  }
  EXPECT_FALSE(Configure({9600, 8, StopBits::OneAndHalf, Parity::None}));
}

TEST_F(SerialLinuxTest, BytesTravelBothWaysAndReadsNeverWait) {
  // A new terminal starts in line mode, where input is held until a newline and echoed back, so it
  // must be made raw before bytes are sent.
  ASSERT_TRUE(Configure({}));
  EXPECT_TRUE(serial_.SetModemLines(handle_, true, true));  // a pty has no modem lines: nothing to do
  uint8_t buf[100];
  // Preset to a wrong count, so the zero below must come from Read. No bytes is a success with a
  // count of zero, not a failure.
  size_t got = 99;
  EXPECT_TRUE(serial_.Read(handle_, buf, got));
  EXPECT_EQ(got, 0u);

  // Six characters of text, a control byte, 0xFF and a plus sign make nine bytes; the line must
  // neither interpret nor double the unusual ones.
  pty_.Send(std::string("@START\x01\xFF+", 9));
  ASSERT_TRUE(serial_.Read(handle_, buf, got));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), std::string("@START\x01\xFF+", 9));

  const std::string reply = "FINISHFAIL\r\n";
  size_t sent = 0;
  ASSERT_TRUE(serial_.Write(handle_, std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), sent));
  EXPECT_EQ(sent, reply.size());
  EXPECT_EQ(pty_.Take(), reply);  // raw: no newline translation
}

TEST_F(SerialLinuxTest, PurgeDropsWhatWaits) {
  ASSERT_TRUE(Configure({}));
  pty_.Send("stale");
  ASSERT_TRUE(serial_.Purge(handle_));
  uint8_t buf[16];
  size_t got = 1;
  ASSERT_TRUE(serial_.Read(handle_, buf, got));
  EXPECT_EQ(got, 0u);
}

TEST_F(SerialLinuxTest, AWriteToAFullLineFailsWhenItsTimeOutIsSpent) {
  ASSERT_TRUE(Configure({}));
  // With {0, 0} a write to a full line fails instead of waiting for room, which keeps this test
  // short.
  ASSERT_TRUE(serial_.SetTimeouts(handle_, {0, 0}));
  // A thousand blocks of 4096 bytes, about 4 MB, bound the loop below should writes never fail.
  std::string block(4096, 'x');
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(block.data()), block.size());
  size_t sent = 0;
  bool ok = true;
  // The handler never reads: the terminal's buffer fills and a write then gives up.
  for (int i = 0; i < 1000 && ok; ++i) ok = serial_.Write(handle_, bytes, sent);
  EXPECT_FALSE(ok);
  // The failing write still reports its count, which is less than a whole block.
  EXPECT_LT(sent, block.size());
}

// Once closed, a handle is refused by each call tried here, including a second Close, rather than
// reaching another device.
TEST_F(SerialLinuxTest, AClosedHandleIsGone) {
  ASSERT_TRUE(serial_.Close(handle_));
  uint8_t buf[4];
  size_t got = 0;
  EXPECT_FALSE(serial_.Read(handle_, buf, got));
  EXPECT_FALSE(serial_.Configure(handle_, {}));
  EXPECT_FALSE(serial_.Purge(handle_));
  EXPECT_FALSE(serial_.Close(handle_));
}

// Both backends: a wait for bytes ends when the first one arrives, not at a period of its own,
// and still ends when nothing comes.
void ExpectWaitEndsOnArrival(SerialService& serial, SerialHandle handle, const std::function<void()>& send) {
  using Ms = std::chrono::milliseconds;
  auto since = [](auto start) {
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start).count();
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(serial.WaitReadable(handle, 40));
  // Slightly below the 40 ms asked for, because the elapsed time is cut to whole milliseconds and
  // timers are not exact.
  EXPECT_GE(since(start), 35);

  // The delay lets the wait begin before the byte is sent, so the arrival has to wake it.
  std::thread handler([&] {
    std::this_thread::sleep_for(Ms(30));
    send();
  });
  start = std::chrono::steady_clock::now();
  const bool arrived = serial.WaitReadable(handle, 20000);
  const auto waited = since(start);
  // The time is taken before this join, so it measures the wait alone. The join comes before the
  // ASSERT below, which may return early, and destroying a thread that is not joined ends the
  // program.
  handler.join();
  EXPECT_TRUE(arrived);
  EXPECT_LT(waited, 5000);  // at once, far short of the time-out
  uint8_t buf[8];
  size_t got = 0;
  // Takes the byte off the line, so the next wait can end only through the next send.
  ASSERT_TRUE(serial.Read(handle, buf, got));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "@");
  // What waits already ends a wait before it begins.
  send();
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(serial.WaitReadable(handle, 20000));
  EXPECT_LT(since(start), 5000);
}

TEST_F(SerialLinuxTest, AWaitEndsWhenABytesArrivesOrItsTimeOutPasses) {
  ASSERT_TRUE(Configure({}));
  ExpectWaitEndsOnArrival(serial_, handle_, [&] { pty_.Send("@"); });
}

TEST(SerialPair, AWaitEndsWhenABytesArrivesTheLineClosesOrItsTimeOutPasses) {
  SerialPairService serial;
  // The line has to exist before its name can be opened; the peer plays the handler's end.
  auto peer = serial.AddLine("COM1");
  SerialHandle handle = serial.Open("COM1");
  ASSERT_NE(handle, kInvalidSerial);
  ExpectWaitEndsOnArrival(serial, handle, [&] { peer->Send("@"); });

  // A line closed by another thread wakes its reader, who then finds it gone.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    serial.Close(handle);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(serial.WaitReadable(handle, 20000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // After the join the handle is certainly closed, so the Read below has to fail.
  closer.join();
  uint8_t buf[1];
  size_t got = 0;
  EXPECT_FALSE(serial.Read(handle, buf, got));
  // True means there is no reason to wait, not that bytes are there; the caller learns that the
  // handle is gone from the Read that follows.
  EXPECT_TRUE(serial.WaitReadable(handle, 20000));  // a handle that is gone never waits
}

}  // namespace
