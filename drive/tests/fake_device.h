// A scripted controller behind the ASPI layer for the unit tests of the drive objects. The ASPI
// route carries each command's exact length and direction, so every command is recorded just as
// the sender gave it; a test answers commands with a responder of its own.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "drive/drive_settings.h"
#include "drive/scsi_sender.h"
#include "settings/preformat_options.h"
#include "platform/aspi.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace zql::drive::testing {

namespace srb = platform::srb;
using Bytes = std::vector<uint8_t>;

struct Sent {
  Cdb12 cdb{};
  int direction = kDirNone;
  uint32_t length = 0;
  Bytes dataOut;
};

// Fills `reply` (already sized to the transfer, zero) and returns false to fail the command.
using Responder = std::function<bool(const Sent&, Bytes& reply)>;

inline Cdb12 MakeCdb(std::initializer_list<uint8_t> lead) {
  Cdb12 cdb{};
  size_t i = 0;
  for (uint8_t b : lead) cdb[i++] = b;
  return cdb;
}

inline bool StartsWith(const Cdb12& cdb, std::initializer_list<uint8_t> lead) {
  size_t i = 0;
  for (uint8_t b : lead) {
    if (cdb[i++] != b) return false;
  }
  return true;
}

inline std::string Hex(const Cdb12& cdb) {
  std::string s;
  char buf[4];
  for (uint8_t b : cdb) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    s += buf;
  }
  return s;
}

class FakeDevice {
 public:
  std::vector<Sent> sent;
  Responder respond;  // none: every command succeeds with zero data

  std::shared_ptr<platform::ModuleService> Modules() { return std::make_shared<ModulesImpl>(this); }

 private:
  uint32_t Execute(platform::AspiRequest* r) {
    Sent s;
    std::memcpy(s.cdb.data(), r->bytes + srb::kCdb, s.cdb.size());
    s.length = GetLe32(r->bytes + srb::kDataLength);
    uint8_t flags = r->bytes[srb::kFlags];
    s.direction = flags == srb::kFlagDataIn ? kDirIn : flags == srb::kFlagDataOut ? kDirOut : kDirNone;
    if (s.direction == kDirOut && r->data) s.dataOut.assign(r->data, r->data + s.length);
    Bytes reply(s.direction == kDirIn ? s.length : 0, 0);
    bool ok = respond ? respond(s, reply) : true;
    sent.push_back(std::move(s));
    if (ok && !reply.empty() && r->data) std::memcpy(r->data, reply.data(), reply.size());
    uint8_t status = ok ? srb::kStatusDone : srb::kStatusError;
    r->SetStatus(status);
    return status;
  }

  class Module : public platform::LoadedModule {
   public:
    explicit Module(FakeDevice* d) : d_(d) {}
    platform::AspiSupportInfoFn FindSupportInfo(std::string_view) override {
      return [] { return 0x0101u; };  // status done, one adapter
    }
    platform::AspiSendCommandFn FindSendCommand(std::string_view) override {
      return [d = d_](platform::AspiRequest* r) { return d->Execute(r); };
    }

   private:
    FakeDevice* d_;
  };
  class ModulesImpl : public platform::ModuleService {
   public:
    explicit ModulesImpl(FakeDevice* d) : d_(d) {}
    std::unique_ptr<platform::LoadedModule> LoadModule(std::string_view) override {
      return std::make_unique<Module>(d_);
    }

   private:
    FakeDevice* d_;
  };
};

// A flash chip's identification as a six-byte row of the identification block carries it,
// after the row's leading zero.
struct Id {
  uint8_t maker, device, third, fourth, fifth;
};

// The settings as a load of an empty setting file leaves them.
inline DriveSettings DefaultSettings() {
  DriveSettings s;
  s.preFormat.ID13 = 1;
  s.preFormat.ID14 = 255;
  s.preFormat.ID22 = 211;
  s.preFormat.flagsA = 1 | settings::kFlagsAId29;
  s.preFormat.flagsB = settings::kFlagsBId28;
  return s;
}

// Every test gets a fresh device on ASPI target 1, a sender of its own that reaches it and a
// clock that never waits.
class DeviceTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kHandle = 0x0001;

  void SetUp() override {
    clock = std::make_shared<platform::FakeClock>();
    platform::SetClock(clock);
    platform::SetModules(device.Modules());
    sender.SetDriveLetterMode(false);
    ASSERT_EQ(sender.LoadAspiLibrary(), kAspiLoaded);
  }
  void TearDown() override {
    sender.UnloadAspiLibrary();
    platform::SetModules(nullptr);
    platform::SetClock(nullptr);
  }

  FakeDevice device;
  std::shared_ptr<platform::FakeClock> clock;
  ScsiSender sender;
  // The device as the commands under test reach it.
  DiskLink disk{sender, kHandle};
};

}  // namespace zql::drive::testing
