// The production program's receive loop of the handler link: whatever the handler sends, taken
// in the reads the line gives.
#include "fuzz/fuzz_support.h"
#include "mptool/handler_link.h"
#include "platform/clock.h"
#include "platform/serial_pair.h"

using namespace zql::mptool;

namespace {

// Sends each input from the far end of a paired serial line and polls a HandlerLink that reads it,
// with a host whose callbacks do nothing. The line, its peer and the connection are built once and
// kept for the whole process, so the handler state is reset before each new link is made on them.
class QuietHost : public HandlerHost {
 public:
  void ShowReceived(const std::string&) override {}
  void ShowSent(const std::string&) override {}
  void SettingFileNamed(const NamedSettingFile&) override {}
  void StartRun() override {}
  void StopRun() override {}
  void Quit() override {}
};

struct Line {
  Line() {
    zql::platform::SetClock(std::make_shared<zql::platform::FakeClock>());
    zql::platform::SetSerial(serial);
    peer = serial->AddLine("COM1");
    std::filesystem::create_directories(zql::fuzz::ScratchFolder() / "INI");
    folder = {"INI", zql::fuzz::ScratchFolder() / "INI"};
    if (!handler.line.Open(0, 1, true, 0, 0)) std::abort();
  }
  std::shared_ptr<zql::platform::SerialPairService> serial = std::make_shared<zql::platform::SerialPairService>();
  std::shared_ptr<zql::platform::SerialPeer> peer;
  HandlerSettingFolder folder;
  HandlerConnection handler;
  QuietHost host;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Line line;
  line.handler.state.Reset();
  HandlerLink link(line.handler, line.host, line.folder);
  line.peer->Send(zql::fuzz::AsText(data, size));
  // Makes one poll more than the whole reads that fit in the input: a size just under
  // kHandlerReadMax gives one poll, exactly that size gives two, and an empty input still gets
  // one.
  for (size_t i = 0; i <= size / kHandlerReadMax; ++i) {
    if (!link.Poll()) std::abort();
  }
  (void)line.peer->TakeReceived();
  (void)line.handler.state.SiteMask();
  (void)line.handler.state.Batch();
  return 0;
}
