// The window side of the ports for tests: records every box text, picture and end-of-run post.
#pragma once
#include <atomic>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "drive/drive_objects.h"
#include "mptool/port/cis_programming.h"
#include "mptool/port/port_record.h"

namespace zql::mptool::testing {

class PortRecorder : public PortWindow {
 public:
  struct Text {
    int controlId;
    std::string text;
  };
  struct Picture {
    int pictureId;
    int bitmapId;
  };

  void SetText(int controlId, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back({controlId, text});
    // Stop pressed at a chosen moment: the moment a box shows a text beginning so.
    if (!stopOnText_.empty() && text.compare(0, stopOnText_.size(), stopOnText_) == 0) {
      if (station) station->stop.request_stop();
    }
    for (RunStop& s : runStops_) {
      if (s.controls.count(controlId) != 0 && text.compare(0, s.prefix.size(), s.prefix) == 0) s.run.request_stop();
    }
  }
  // Stops `run` alone when one of `controls` first shows a text beginning with `prefix`: the
  // Stop of one of several runs side by side. Before the workers start.
  void StopRunOnText(std::set<int> controls, std::string prefix, std::stop_source run) {
    std::lock_guard<std::mutex> lock(mutex_);
    runStops_.push_back({std::move(controls), std::move(prefix), std::move(run)});
  }
  // The station whose run StopOnText stops.
  PortStation* station = nullptr;
  // Stops the run (as Stop does) when a box first shows a text beginning with `prefix`.
  // Before the workers start.
  void StopOnText(std::string prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopOnText_ = std::move(prefix);
  }
  void ShowPicture(int pictureId, int bitmapId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pictures_.push_back({pictureId, bitmapId});
  }
  void PostEndOfRun(int first, int second) override {
    std::lock_guard<std::mutex> lock(mutex_);
    endOfRun_.push_back({first, second});
  }

  std::vector<Text> Texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  std::vector<Picture> Pictures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pictures_;
  }
  std::vector<Picture> EndOfRunPosts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return endOfRun_;
  }
  // The last text shown in a control, empty when none.
  std::string LastText(int controlId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = texts_.rbegin(); it != texts_.rend(); ++it)
      if (it->controlId == controlId) return it->text;
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Text> texts_;
  std::vector<Picture> pictures_;
  std::vector<Picture> endOfRun_;
  std::string stopOnText_;
  struct RunStop {
    std::set<int> controls;
    std::string prefix;
    std::stop_source run;
  };
  std::vector<RunStop> runStops_;
};

// A test's port station: a recorder as the ports' window, a sender of its own and the records set
// up with a serial counter of their run.
class PortStationScope {
 public:
  explicit PortStationScope(const settings::LoadedSettings* settings) : PortStationScope(settings, ownSender) {}
  // The ports send through `sender`: the one of the disk table their records are linked from.
  PortStationScope(const settings::LoadedSettings* settings, drive::ScsiSender& sender) : station(sender) {
    SetUpPortRecords(station, settings);
    NewRunStop(station);
    station.window = &recorder;
    recorder.station = &station;
    for (PortRecord& rec : station.records) rec.serials = &serials;
  }
  PortRecorder recorder;
  SerialCounter serials;  // the run's; every record takes its serials from it
  drive::ScsiSender ownSender;  // the ports' sender when the test gives none
  PortStation station;
};

}  // namespace zql::mptool::testing
