// A storage service that refuses one drive letter as the Linux backend refuses a node this user
// may not open, and passes everything else to the storage it wraps.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/storage.h"
#include "platform/tests/forwarding_storage.h"

namespace zql::mptool::testing {

class RefusingStorage : public platform::testing::ForwardingStorage {
 public:
  RefusingStorage(std::shared_ptr<platform::StorageService> inner, char refused, std::string why)
      : ForwardingStorage(std::move(inner)), refused_(refused), why_(std::move(why)) {}
  bool refusing = true;

  platform::Handle OpenVolume(std::string_view path) override {
    if (platform::VolumeLetterFromPath(path) != refused_) return inner_->OpenVolume(path);
    refusedLast_ = refusing;
    return refusing ? platform::kInvalidHandle : inner_->OpenVolume(path);
  }
  std::string OpenFailure(char letter) override { return refusedLast_ && letter == refused_ ? why_ : ""; }

 private:
  char refused_;
  std::string why_;
  bool refusedLast_ = false;  // the refused letter's last open was refused
};

// What the Linux backend says of a sg node this user may not open.
inline std::string PermissionDeniedText(char letter, const std::string& port, const std::string& node) {
  return "Disk " + std::string(1, letter) + ": (USB port " + port + "): cannot open " + node +
         ": Permission denied. Install the udev rule 59-zql-usb-disks.rules and add this user to the group zqlprod, "
         "then log in again (station set-up in the README)";
}

}  // namespace zql::mptool::testing
