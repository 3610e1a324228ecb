// A station of older disks for the password utility's logic, with the recording ports its
// windows would be: boxes answered from a script, the tray icon and the dialog recorded.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fat/fat_image.h"
#include "flashsim/station_volumes.h"
#include "flashsim/station_vwin32.h"
#include "oemtools/zqlpwd/password_dialog_model.h"
#include "oemtools/zqlpwd/password_frame.h"
#include "platform/build_values.h"
#include "platform/shell.h"
#include "platform/volume_files.h"
#include "platform/vwin32.h"
#include "zqllib/commands.h"
#include "zqllib/profile.h"
#include "zqllib/tests/zqllib_fixture.h"

namespace zql::zqlpwd::testing {

struct Box {
  std::string text;
  BoxIcon icon;
  bool question;
};

// Boxes shown, in order; questions answered from `answers` (OK when none is left).
class RecordingBoxes {
 public:
  void ShowBox(const std::string& text, BoxIcon icon) { boxes.push_back({text, icon, false}); }
  // The box is recorded before the script is looked at, so a question without a scripted answer
  // still shows up in boxes. With answers = {false}, the first question returns false and uses up
  // the entry, and the second returns true.
  bool AskBox(const std::string& text, BoxIcon icon) {
    boxes.push_back({text, icon, true});
    if (answers.empty()) return true;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::vector<Box> boxes;
  std::deque<bool> answers;
};

class RecordingFrame : public FramePort, public RecordingBoxes {
 public:
  void Show(const std::string& text, BoxIcon icon) override { ShowBox(text, icon); }
  bool AskOkCancel(const std::string& text, BoxIcon icon) override { return AskBox(text, icon); }
  void AddTrayIcon(const std::string& tip) override {
    trayShown = true;
    trayTip = tip;
  }
  void RemoveTrayIcon() override { trayShown = false; }
  // No dialog is made: the flag is what DialogOpen() answers until CloseDialog(), and opened gets
  // one entry per call, so its size counts the openings and its values give their modes.
  void OpenDialog(bool changeMode) override {
    dialogOpen = true;
    opened.push_back(changeMode);
  }
  void CloseDialog() override {
    dialogOpen = false;
    ++closed;
  }
  bool DialogOpen() const override { return dialogOpen; }
  void DialogToFront() override { ++toFront; }
  void ApplyDialog() override { ++applied; }
  void FrameToFront() override {}

  bool trayShown = false;
  std::string trayTip;
  bool dialogOpen = false;
  std::vector<bool> opened;
  int closed = 0, toFront = 0, applied = 0;
};

class RecordingDialog : public DialogPort, public RecordingBoxes {
 public:
  void Show(const std::string& text, BoxIcon icon) override { ShowBox(text, icon); }
  bool AskOkCancel(const std::string& text, BoxIcon icon) override { return AskBox(text, icon); }
  void ClearPasswordEdits() override { ++passwordCleared; }
  void ClearNewEdits() override { ++newCleared; }
  void FocusControl(int id) override { focus = id; }
  void Close() override { closed = true; }
  int passwordCleared = 0, newCleared = 0, focus = 0;
  bool closed = false;
};

// A disk as the line leaves it: its password and hint set, locked at power-up.
constexpr const char* kProduced = "produced = on\nbad_blocks = 0:0, 0:7\n";
inline std::string SecurePassword() { return platform::GetBuildValues().GetString("OlderLibrary", "SecurePassword"); }

// extra follows the flash_id line, so its keys land in [disk1] unless it opens a section of its
// own.
inline std::string OlderDisk(int chip, const std::string& extra = "") {
  return "[disk1]\nchip = " + std::to_string(chip) + "\nflash_id = 98 75\n" + extra;
}

class PwdStation : public zqllib::testing::LibraryStation {
 protected:
  // Can be called again within one test: it drops the old station and its disk folders, then
  // installs ports for the new one. It does not touch frame, so MakeFrame() belongs after it.
  void StartPwd(const std::string& ini, int windowsClass = zqllib::testing::kClassNt6) {
    // each start a blank flash: the station produces only a disk that holds nothing yet
    station.reset();
    for (const char* disk : {"disk1", "disk2"}) std::filesystem::remove_all(folder_.path() / disk);
    Start(ini, windowsClass);
    // The ports that are handed station come after Start(), because the pointer was emptied above.
    platform::SetVwin32(std::make_shared<flashsim::StationVwin32>(station));
    broadcasts = std::make_shared<flashsim::StationBroadcasts>();
    platform::SetDeviceBroadcasts(broadcasts);
    shell = std::make_shared<platform::RecordingShell>();
    platform::SetShell(shell);
    platform::SetVolumeFileSystem(std::make_shared<flashsim::StationVolumeFiles>(station));
    zqllib::SetProfile(zqllib::kPasswordToolProfile);
  }
  // The frame goes first, while the ports are still installed; they are then removed in the
  // reverse order of StartPwd(), and the base class comes last.
  void TearDown() override {
    frame.reset();
    platform::SetVolumeFileSystem(nullptr);
    platform::SetShell(nullptr);
    platform::SetDeviceBroadcasts(nullptr);
    platform::SetVwin32(nullptr);
    LibraryStation::TearDown();
  }
  // An empty FAT volume over the disk's whole unit (no partition table), written through its
  // commands.
  void FormatVolume() {
    zqllib::DiskDevice device(0);
    ASSERT_EQ(device.GetOpenStatus(), zqllib::device_status::kSelected);
    device.IsUnitReady();
    device.ReadSenseStatus();
    const uint32_t sectors = device.GetCapacity();
    ASSERT_GT(sectors, 0u);
    auto volume = fat::FatVolume::Create(fat::kFat16, {.totalSectors = sectors, .label = "PWDTEST"});
    ASSERT_TRUE(volume);
    constexpr uint32_t kChunk = 64;
    // the boot sector, both FATs and the 512-entry root folder
    const uint32_t used = volume->FirstFatSector() + 2 * volume->SectorsPerFat() + 32;
    std::vector<uint8_t> buffer(kChunk * 512);
    for (uint32_t lba = 0; lba < used; lba += kChunk) {
      // The last piece may be short: 233 sectors go out as 64, 64, 64 and 41.
      const uint32_t n = std::min(kChunk, used - lba);
      ASSERT_TRUE(volume->ReadImage(lba, buffer.data(), n));
      ASSERT_EQ(zqllib::CmdWrite10(device.SelectedId(), lba, static_cast<uint16_t>(n), buffer.data()), 1);
    }
  }
  // Replaces an earlier frame, so a reference from a previous call is dead afterwards. port is not
  // cleared and still holds what the earlier frame recorded.
  PasswordFrame& MakeFrame(Environment env = {}) {
    frame = std::make_unique<PasswordFrame>(*texts, std::move(env), port);
    return *frame;
  }
  std::vector<std::string> BoxTexts(const RecordingBoxes& boxes) const {
    std::vector<std::string> out;
    for (const Box& b : boxes.boxes) out.push_back(b.text);
    return out;
  }
  // Goes through the same Texts the frame is given, so kNoDevice reads "No Disk found !" here.
  std::string M(int id) const { return texts->Message(id); }
  void Replug() {
    station->Unplug(0);
    // The station changes before the frame hears of it, so a handler that looks at the disk finds
    // it already gone, and after the arrival already back.
    if (frame) frame->OnDeviceChange({platform::DeviceEventKind::RemoveComplete, 0});
    station->Plug(0);
    if (frame) frame->OnDeviceChange({platform::DeviceEventKind::Arrival, 0});
  }

  std::shared_ptr<flashsim::StationBroadcasts> broadcasts;
  std::shared_ptr<platform::RecordingShell> shell;
  std::unique_ptr<Texts> texts = std::make_unique<Texts>(Language::English, Brand{"", "Tool", "Disk", "about", ""});
  RecordingFrame port;
  // Declared after texts and port, which it is built from, so that it is destroyed before them.
  std::unique_ptr<PasswordFrame> frame;
};

}  // namespace zql::zqlpwd::testing
