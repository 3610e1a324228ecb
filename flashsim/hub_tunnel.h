// What a disk answers on its hub port to descriptor requests: the configuration descriptor of a
// bulk-only mass-storage interface, the private string descriptor 0xFF, and on the older
// controllers the private descriptor types F0-F5, a tunnel by which a host that cannot reach the
// disk's storage interface sends it a command through the hub driver: F0 starts a command, F1
// carries the command wrapper three bytes at a time, F2 the data out two bytes at a time, F4 runs
// the command, F3 gives the data in by chunks and F5 the 13-byte command status.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "flashsim/scsi.h"
#include "platform/usb_topology.h"

namespace zql::flashsim {

class HubTunnel {
 public:
  // Runs a command on the disk; nullopt when the disk is gone.
  using Runner = std::function<std::optional<ScsiResult>(std::span<const uint8_t> cdb, DataDirection direction,
                                                         uint8_t* data, uint32_t length)>;

  // `stringFf`: the disk's string descriptor 0xFF (empty: none); the tunnel answers only for a
  // string that begins "VN", the older controllers' firmware.
  explicit HubTunnel(std::string stringFf);

  // The bytes of the answer written to the front of `answer`, never more than the request's
  // length nor the buffer's size; nullopt for a request the disk stalls.
  std::optional<size_t> Request(const platform::UsbDescriptorRequest& request, std::span<uint8_t> answer,
                                const Runner& run);

  // The largest transfer the tunnel carries; a wrapper asking for more fails at F4.
  static constexpr uint32_t kMaxData = 64 * 1024;
  static constexpr size_t kWrapperSize = 31;
  static constexpr size_t kStatusSize = 13;

 private:
  bool TunnelOpen() const;
  void Execute(const Runner& run);

  std::string stringFf_;
  std::array<uint8_t, kWrapperSize> wrapper_{};
  std::vector<uint8_t> dataOut_;
  std::vector<uint8_t> dataIn_;
  std::array<uint8_t, kStatusSize> status_{};
};

}  // namespace zql::flashsim
