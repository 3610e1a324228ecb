// zql_handler_peer: plays the automatic test handler on the production program's RS232 link.
//
//   zql_handler_peer [--device PATH [--baud N] | --link PATH] [--ini NAME.INI] [--sites MASK]
//                    [--timeout SECONDS] [--answer-timeout SECONDS] [--settle SECONDS]
//                    [--exit-wait SECONDS] [-- PROGRAM [ARGUMENTS...]]
//
// Without --device it makes a pseudo-terminal pair, prints the program's end ("line: <path>")
// and, with --link, points a symbolic link there, so that the program's configuration can name
// a fixed path ([Handler] COM1 = <link>); a command the program's purge at opening the line throws
// away goes again as soon as the pseudo-terminal reports the purge (on a --device, after 2 s).
// --settle (default 3) is the wait between the accepted setting file and the start; the program
// holds a Start that comes before its window is up, so 0 is safe. MASK has one character per
// site 1-16, "0" for a site not to be tested. After "--" comes the production program, which the
// peer starts once the line is there; after CLOSE_AP it waits up to --exit-wait seconds (default
// 60) for the program to end by itself and reports its exit status. Exit status: 0 all tested
// sites passed, 1 some failed, 2 the link failed, 3 the program did not end by itself with exit
// status 0.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/handler_peer/handler_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace zql::tools;

constexpr int kUsageExit = 64;
constexpr int kMsPerSecond = 1000;
constexpr int kMaxSeconds = 24 * 3600;

int Usage(const std::string& why) {
  std::cerr << "zql_handler_peer: " << why << "\n"
            << "usage: zql_handler_peer [--device PATH [--baud N] | --link PATH] [--ini NAME.INI]\n"
            << "                        [--sites MASK] [--timeout S] [--answer-timeout S] [--settle S]\n"
            << "                        [--exit-wait S] [-- PROGRAM [ARGUMENTS...]]\n";
  return kUsageExit;
}

std::optional<int> Seconds(const std::string& text) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int value = std::stoi(text);
  if (value > kMaxSeconds) return std::nullopt;
  return value * kMsPerSecond;
}

// Sites 1-16 as the operator gives them.
std::optional<std::string> SiteMask(const std::string& text, std::string* why) {
  if (text.empty() || text.size() > kPeerSites || text.find_first_not_of("01") != std::string::npos) {
    *why = "the site mask is one 0 or 1 for each of up to 16 sites";
    return std::nullopt;
  }
  return text;
}

// Points `link` at the pty; only a symbolic link (an earlier run's) is ever replaced.
bool MakeLink(const fs::path& link, const std::string& target, std::string* why) {
  std::error_code ec;
  auto status = fs::symlink_status(link, ec);
  if (fs::exists(status) && !fs::is_symlink(status)) {
    *why = link.string() + " exists and is not a symbolic link";
    return false;
  }
  if (fs::is_symlink(status)) fs::remove(link, ec);
  fs::create_symlink(target, link, ec);
  if (ec) {
    *why = link.string() + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  PeerOptions options;
  std::string device;
  std::string link;
  int baud = 9600;
  std::vector<std::string> programArgv;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      programArgv.assign(argv + i + 1, argv + argc);
      if (programArgv.empty()) return Usage("no program after --");
      break;
    }
    if (i + 1 >= argc) return Usage("missing value after " + arg);
    const std::string value = argv[++i];
    std::string why;
    if (arg == "--device") {
      device = value;
    } else if (arg == "--link") {
      link = value;
    } else if (arg == "--baud") {
      baud = std::atoi(value.c_str());
    } else if (arg == "--ini") {
      if (!ValidSettingFileName(value)) return Usage("the setting file is a bare file name ending .INI");
      options.settingFile = value;
    } else if (arg == "--sites") {
      auto mask = SiteMask(value, &why);
      if (!mask) return Usage(why);
      options.mask = *mask;
    } else if (arg == "--timeout" || arg == "--answer-timeout" || arg == "--settle" || arg == "--exit-wait") {
      auto ms = Seconds(value);
      if (!ms) return Usage("a time is a number of seconds");
      (arg == "--timeout"    ? options.runTimeoutMs
       : arg == "--settle"   ? options.settleMs
       : arg == "--exit-wait" ? options.exitWaitMs
                              : options.answerTimeoutMs) = *ms;
    } else {
      return Usage("unknown option " + arg);
    }
  }
  if (!device.empty() && !link.empty()) return Usage("--device and --link exclude each other");

  std::string error;
  int fd = -1;
  std::optional<PtyPair> pty;
  if (!device.empty()) {
    auto opened = OpenTerminal(device, baud, &error);
    if (!opened) {
      std::cerr << "zql_handler_peer: " << error << "\n";
      return kLinkFailed;
    }
    fd = *opened;
  } else {
    pty = OpenPtyPair(&error);
    if (!pty) {
      std::cerr << "zql_handler_peer: " << error << "\n";
      return kLinkFailed;
    }
    fd = pty->master;
    if (!link.empty() && !MakeLink(link, pty->slavePath, &error)) {
      std::cerr << "zql_handler_peer: " << error << "\n";
      return kLinkFailed;
    }
    std::cout << "line: " << pty->slavePath << std::endl;
  }

  std::unique_ptr<ChildProgram> program;
  if (!programArgv.empty()) {
    program = ChildProgram::Start(programArgv, &error);
    if (!program) {
      std::cerr << "zql_handler_peer: " << error << "\n";
      return kProgramFailed;
    }
    std::cout << "program: started " << programArgv.front() << " (process " << program->Pid() << ")" << std::endl;
  }

  FdLine line(fd, pty ? pty->slave : -1);
  const PeerExit result = RunHandlerPeer(options, line, std::cout, program.get());
  std::cout.flush();
  if (pty) {
    std::error_code ec;
    if (!link.empty() && fs::read_symlink(link, ec) == fs::path(pty->slavePath)) fs::remove(link, ec);
    ::close(pty->slave);
  }
  return result;
}
