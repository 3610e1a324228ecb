// A storage that hands the calls every storage must answer to the one it wraps (the others keep
// the service's own default answers): the tests' storages that change one answer of the emulated
// station's, or keep a record of what was asked, derive from it and override that answer alone.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/storage.h"

namespace zql::platform::testing {

class ForwardingStorage : public platform::StorageService {
 public:
  explicit ForwardingStorage(std::shared_ptr<platform::StorageService> inner) : inner_(std::move(inner)) {}
  uint32_t LogicalDrives() override { return inner_->LogicalDrives(); }
  platform::DriveType GetDriveType(char letter) override { return inner_->GetDriveType(letter); }
  platform::Handle OpenVolume(std::string_view path) override { return inner_->OpenVolume(path); }
  bool CloseHandle(platform::Handle handle) override { return inner_->CloseHandle(handle); }
  bool ScsiPassThrough(platform::Handle handle, uint8_t* b, uint32_t inSize, uint32_t outSize) override {
    return inner_->ScsiPassThrough(handle, b, inSize, outSize);
  }
  bool LockVolume(platform::Handle handle) override { return inner_->LockVolume(handle); }
  bool DismountVolume(platform::Handle handle) override { return inner_->DismountVolume(handle); }
  bool EjectMedia(platform::Handle handle) override { return inner_->EjectMedia(handle); }

 protected:
  std::shared_ptr<platform::StorageService> inner_;
};

}  // namespace zql::platform::testing
