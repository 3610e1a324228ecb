// The single instance on a local socket between two processes (this test program starts itself
// again as the running instance), a stale name left behind, and the fake answering the same table.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/qt/local_single_instance.h"
#include "platform/single_instance.h"

namespace {

using namespace zql::platform;

// Four different bytes, two of them above 0x7F, so that a swapped order or a spread sign would
// change the value.
constexpr uint32_t kReply = 0x5A17C0DEu;
constexpr const char* kChildVariable = "ZQL_SINGLE_INSTANCE_CHILD";
constexpr const char* kName = "zqlpwd";

// argc and argv are static because QCoreApplication keeps referring to them for as long as it
// lives. The application is made at the first call and shared by the tests of this process.
QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "platform_qt_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// The requests a later start sends, and what the running instance is told of each.
struct RequestCase {
  InstanceRequest request;
  const char* told;
};
// Exit stands last because the child process quits on it, and nothing could answer a request after
// that.
const RequestCase kRequests[] = {
    {InstanceRequest::Query, "REQUEST 1"},
    {InstanceRequest::Front, "REQUEST 3"},
    {InstanceRequest::Exit, "REQUEST 2"},
};

// The running instance, in the second process: this program started again with the variable
// set listens, prints each request, and ends at Exit (0), or after 20 s (3), before any test runs.
int ServeAsTheRunningInstance(const char* folder) {
  QCoreApplication& app = App();
  LocalSingleInstance instance{QString::fromUtf8(folder)};
  std::string error;
  const bool listening = instance.Listen(kName, kReply, [&app](InstanceRequest request) {
    std::printf("REQUEST %d\n", static_cast<int>(request));
    std::fflush(stdout);
    // The reply has been sent before this handler runs, so the asking side gets its answer even to
    // Exit. quit() makes exec() return 0.
    if (request == InstanceRequest::Exit) app.quit();
  }, &error);
  if (!listening) {
    std::printf("NOT LISTENING %s\n", error.c_str());
    return 2;
  }
  std::printf("LISTENING\n");
  // Standard output is a pipe here and therefore buffered; without the flush the parent would wait
  // for a line that is still in the child.
  std::fflush(stdout);
  // Keeps a child from staying behind when its parent fails before sending Exit. Code 3 tells this
  // end from a clean one (0) and from a failed Listen (2).
  QTimer::singleShot(20000, &app, [&app] { app.exit(3); });
  return app.exec();
}

// Initialised before main, so a child serves and exits without reaching the test runner. In the
// parent the variable is not set and this is merely false.
[[maybe_unused]] const bool kServedAsChild = [] {
  const char* folder = std::getenv(kChildVariable);
  if (folder != nullptr) std::exit(ServeAsTheRunningInstance(folder));
  return false;
}();

// Waits up to 100 rounds of 100 ms, about 10 s. Output gathers in `seen`, which the caller passes
// again each time, so a line that arrived along with an earlier one is still found. The line end
// is part of the match, so a line that has only half arrived does not count.
bool WaitForLine(QProcess& process, const QByteArray& line, QByteArray& seen) {
  for (int i = 0; i < 100 && !seen.contains(line + "\n"); ++i) {
    process.waitForReadyRead(100);
    seen += process.readAllStandardOutput();
  }
  return seen.contains(line + "\n");
}

TEST(SingleInstance, ASecondProcessGetsTheReplyAndMakesTheFirstExit) {
  App();
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  QProcess first;
  auto environment = QProcessEnvironment::systemEnvironment();
  // Set only in the child's environment, so this process goes on as the test.
  environment.insert(kChildVariable, folder.path());
  first.setProcessEnvironment(environment);
  // The link leads to the running test program itself, wherever it was built.
  first.start(QString::fromLocal8Bit(std::filesystem::read_symlink("/proc/self/exe").c_str()), {});
  ASSERT_TRUE(first.waitForStarted(5000));
  QByteArray seen;
  ASSERT_TRUE(WaitForLine(first, "LISTENING", seen)) << seen.toStdString();

  LocalSingleInstance second(folder.path());
  std::string error;
  // Listen only connects here and sends no byte, so the first instance reports no request for it.
  EXPECT_FALSE(second.Listen(kName, 1, nullptr, &error)) << "the first one answers under the name";
  EXPECT_NE(error.find("another instance"), std::string::npos) << error;
  EXPECT_EQ(second.Ask("other", InstanceRequest::Query), std::nullopt);
  for (const auto& c : kRequests) {
    SCOPED_TRACE(c.told);
    // Ask blocks this thread; the answer comes from the child's own event loop.
    EXPECT_EQ(second.Ask(kName, c.request), kReply);
    EXPECT_TRUE(WaitForLine(first, c.told, seen)) << seen.toStdString();
  }
  // The table's last request was Exit, so the child is already on its way out.
  ASSERT_TRUE(first.waitForFinished(5000));
  EXPECT_EQ(first.exitCode(), 0) << seen.toStdString();
  EXPECT_EQ(second.Ask(kName, InstanceRequest::Query), std::nullopt);
  // With the first instance gone its name is free, and the instance that was refused before can
  // take it.
  EXPECT_TRUE(second.Listen(kName, 1, nullptr, &error)) << error;
}

TEST(SingleInstance, AStaleNameIsRemoved) {
  App();
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  LocalSingleInstance instance(folder.path());
  const std::string path = instance.SocketName(kName).toStdString();
  // a socket bound and closed: what an instance that died leaves
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, which leaves room for the terminating zero that strcpy writes.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  // Closing a bound socket does not remove its file, so the name is there with nobody behind it.
  ASSERT_TRUE(std::filesystem::exists(path));

  std::string error;
  ASSERT_TRUE(instance.Listen(kName, kReply, nullptr, &error)) << error;
  const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // The kernel completes a connection to a listening socket by itself, so no event loop has to run
  // for this check.
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "listening again";
  ::close(client);
}

TEST(SingleInstance, TheFakeAnswersTheSameTable) {
  auto registry = std::make_shared<FakeSingleInstance::Registry>();
  // The shared registry is what lets the two objects see each other, as the folder does for the
  // real sockets.
  FakeSingleInstance first(registry), second(registry);
  std::vector<std::string> told;
  std::string error;
  ASSERT_TRUE(first.Listen(kName, kReply, [&told](InstanceRequest r) {
    told.push_back("REQUEST " + std::to_string(static_cast<int>(r)));
  }, &error));
  EXPECT_FALSE(second.Listen(kName, 1, nullptr, &error));
  EXPECT_NE(error.find("another instance"), std::string::npos);
  EXPECT_EQ(second.Ask("other", InstanceRequest::Query), std::nullopt);
  for (const auto& c : kRequests) {
    SCOPED_TRACE(c.told);
    EXPECT_EQ(second.Ask(kName, c.request), kReply);
    ASSERT_FALSE(told.empty());
    // Checked directly after Ask, so the fake has to call the handler before Ask returns.
    EXPECT_EQ(told.back(), c.told);
  }
  first.Stop();
  EXPECT_EQ(second.Ask(kName, InstanceRequest::Query), std::nullopt);
  EXPECT_TRUE(second.Listen(kName, 1, nullptr, &error));
}

}  // namespace
