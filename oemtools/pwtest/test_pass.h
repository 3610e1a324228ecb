// One pass of the console tester over every disk plugged in: each must have the password feature,
// carry the default password as its hint, hold the Key tree, unlock with the default password,
// take a copy of the DIR tree and read it back the same. Each line it prints is the production
// line's.
#pragma once
#include <filesystem>
#include <ostream>
#include <string>

#include "oemtools/pwtest/dev_api.h"

namespace zql::pwtest {

// RunTestPass's result when no disk was found.
constexpr int kNoDeviceFound = 255;

struct PassSettings {
  std::string password;          // the default password, as typed
  std::filesystem::path dir;     // copied to every disk
  std::filesystem::path key;     // must already be on every disk
};

// The number of disks that failed, or 255 when none was found.
int RunTestPass(const PassSettings& settings, std::ostream& out);

// FF 08 FF 01, no data: the disk is told its test failed.
int SendEndOfTest(Device* device);

}  // namespace zql::pwtest
