// The helper driver's dispatch: a control code, an input and an output buffer of any size and
// content, and a device behind every target whose answers come from the input too. Every request
// ends in a status; the buffers are exactly their sizes, so any access outside them is found.
#include <algorithm>
#include <vector>

#include "ZqlHlpDr/helper_core.h"
#include "fuzz/fuzz_support.h"
#include "platform/bytes.h"
#include "platform/storage.h"

namespace {

using namespace zql::hlpdr;
namespace spt = zql::platform::spt;

// Layout of a fuzz input: version, code, output size (u16 + one bit), device status, device
// shortfall, then the request's input bytes; the device answers with the same bytes, cycled.
constexpr size_t kVersionByte = 0;
constexpr size_t kCodeByte = 1;
constexpr size_t kOutSizeField = 2;
constexpr size_t kOutSizeHighByte = 4;
constexpr size_t kStatusByte = 5;
constexpr size_t kShortByte = 6;
constexpr size_t kHeaderBytes = 7;
constexpr uint32_t kCodeBase = 0x22E000;
constexpr uint8_t kRawCodeFlag = 0x80;

struct Script {
  std::vector<uint8_t> answer;
  uint8_t scsiStatus = 0;
  uint8_t shortBy = 0;
  size_t next = 0;
};

class ScriptedTarget : public RelayTarget {
 public:
  explicit ScriptedTarget(Script* script) : script_(script) {}
  uint32_t PassThrough(uint8_t* b, uint32_t inSize, uint32_t outSize) override {
    // A lower stack trusts the header as the core handed it on; it writes only where the header
    // says, so an unchecked header shows here as an access outside the buffer.
    const uint32_t length = zql::GetLe32(b + spt::kTransferLength);
    const uint32_t offset = zql::GetLe32(b + spt::kDataOffset);
    if (length != 0 && b[spt::kDataIn] == 1) {
      const uint32_t moved = length > script_->shortBy ? length - script_->shortBy : 0;
      for (uint32_t i = 0; i < moved; ++i) {
        b[offset + i] = script_->answer.empty() ? 0 : script_->answer[script_->next++ % script_->answer.size()];
      }
      if (moved != length) zql::PutLe32(b + spt::kTransferLength, moved);
    } else if (length != 0) {
      volatile uint8_t sink = 0;
      for (uint32_t i = 0; i < length; ++i) sink = sink ^ b[offset + i];
    }
    (void)inSize;
    (void)outSize;
    b[spt::kScsiStatus] = script_->scsiStatus;
    return status::kSuccess;
  }

 private:
  Script* script_;
};

class ScriptedTargets : public TargetService {
 public:
  explicit ScriptedTargets(Script* script) : script_(script) {}
  std::unique_ptr<RelayTarget> Open(std::string_view name, uint32_t* status) override {
    if (name.empty()) std::abort();  // the core never opens a name outside its tables
    *status = status::kSuccess;
    return std::make_unique<ScriptedTarget>(script_);
  }

 private:
  Script* script_;
};

class ScriptedSectors : public SectorService {
 public:
  uint32_t ReadFirstSector(std::string_view, std::span<uint8_t> sector) override {
    std::fill(sector.begin(), sector.end(), 0x55);
    return status::kSuccess;
  }
};

class ScriptedCmos : public CmosService {
 public:
  bool Read(uint8_t index, uint8_t* value) override {
    *value = index;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  static const HelperVersion kVersions[] = {HelperVersion::V101, HelperVersion::V102, HelperVersion::V103};
  const HelperVersion version = kVersions[data[kVersionByte] % 3];
  const uint8_t selector = data[kCodeByte];
  const uint32_t controlCode = (selector & kRawCodeFlag) ? (kCodeBase | selector) : kCodeBase + 4u * (selector & 7u);
  const uint32_t outSize = zql::GetLe16(data + kOutSizeField) + ((data[kOutSizeHighByte] & 1u) << 16);
  Script script;
  script.scsiStatus = data[kStatusByte] & 0x03;
  script.shortBy = data[kShortByte];
  std::vector<uint8_t> input(data + kHeaderBytes, data + size);
  script.answer = input;
  PasswordBytes noPassword;
  noPassword.fill(0xFF);
  HelperCore core(version,
                  {std::make_shared<ScriptedTargets>(&script), std::make_shared<ScriptedSectors>(),
                   std::make_shared<ScriptedCmos>()},
                  noPassword);
  std::vector<uint8_t> output(outSize);
  const DispatchResult r = core.Dispatch(controlCode, input, output);
  if (r.status == status::kSuccess ? r.information != outSize : r.information != 0) std::abort();
  return 0;
}
