#include "oemtools/pwtest/keys.h"

#include <cerrno>
#include <csignal>
#include <optional>

#include <termios.h>
#include <unistd.h>

namespace zql::pwtest {

namespace {

// What the signal handlers need to put the terminal back: written before the handlers can see
// it, read by them only while `g_raw` says the terminal is in raw mode.
struct termios g_saved;
int g_fd = -1;
volatile sig_atomic_t g_raw = 0;
struct sigaction g_oldInt;
struct sigaction g_oldTerm;

void RestoreTerminal() {
  if (g_raw) {
    tcsetattr(g_fd, TCSANOW, &g_saved);
    g_raw = 0;
  }
}

// Puts the terminal back, then lets the signal do what it did before.
void OnSignal(int signal) {
  RestoreTerminal();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal, &dfl, nullptr);
  raise(signal);
}

class RawMode {
 public:
  RawMode() {
    struct termios raw = g_saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_raw = 1;
    if (tcsetattr(g_fd, TCSANOW, &raw) != 0) g_raw = 0;
  }
  ~RawMode() { RestoreTerminal(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
};

}  // namespace

KeyInput::KeyInput(int fd) : fd_(fd) {
  terminal_ = isatty(fd) == 1 && tcgetattr(fd, &g_saved) == 0;
  if (!terminal_) return;
  g_fd = fd;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &g_oldInt);
  sigaction(SIGTERM, &action, &g_oldTerm);
}

KeyInput::~KeyInput() {
  if (!terminal_) return;
  RestoreTerminal();
  sigaction(SIGINT, &g_oldInt, nullptr);
  sigaction(SIGTERM, &g_oldTerm, nullptr);
}

int KeyInput::Read() {
  std::optional<RawMode> raw;
  if (terminal_) raw.emplace();
  unsigned char byte = 0;
  ssize_t n = 0;
  do {
    n = read(fd_, &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? byte : kEscape;
}

}  // namespace zql::pwtest
