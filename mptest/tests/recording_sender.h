// A sender whose commands go nowhere but into a record: each command's block, direction and
// length, the data it carried out, and a scripted answer (data in, success) per command.
#pragma once
#include <algorithm>
#include <deque>
#include <vector>

#include "drive/scsi_sender.h"

namespace zql::mptest::testing {

struct SentCommand {
  drive::Cdb12 cdb{};
  int direction = 0;
  uint32_t length = 0;
  std::vector<uint8_t> dataOut;
};

struct ScriptedAnswer {
  bool ok = true;
  std::vector<uint8_t> dataIn;  // copied into the caller's buffer (at most its length)
};

class RecordingSender {
 public:
  RecordingSender() {
    sender.SetOwnRoute([this](uint32_t, const drive::Cdb12& cdb, uint8_t* data, uint32_t length, int direction) {
      SentCommand sent{cdb, direction, length, {}};
      if (direction == drive::kDirOut && length) sent.dataOut.assign(data, data + length);
      sent_.push_back(sent);
      ScriptedAnswer answer;
      if (!script_.empty()) {
        answer = script_.front();
        script_.pop_front();
      }
      if (direction == drive::kDirIn && length) {
        std::fill_n(data, length, uint8_t{0});
        std::copy_n(answer.dataIn.begin(), std::min<size_t>(answer.dataIn.size(), length), data);
      }
      return std::optional<bool>(answer.ok);
    });
  }
  ~RecordingSender() { sender.SetOwnRoute(nullptr); }

  drive::DiskLink Link() { return drive::DiskLink(sender, 0x100); }
  // Answers of the next commands, in order; commands beyond the script succeed with zeros.
  void Script(std::vector<ScriptedAnswer> answers) { script_.assign(answers.begin(), answers.end()); }
  const std::vector<SentCommand>& Sent() const { return sent_; }
  void Clear() {
    sent_.clear();
    script_.clear();
  }

  drive::ScsiSender sender;

 private:
  std::vector<SentCommand> sent_;
  std::deque<ScriptedAnswer> script_;
};

}  // namespace zql::mptest::testing
