// A machine made of files for the Linux storage backend's tests: a sysfs tree, a /dev folder and
// a mounts table in a temporary folder.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/linux/linux_storage.h"

namespace zql::platform::fakes {

namespace fs = std::filesystem;

// A machine made of files: a sysfs tree, a /dev folder and a mounts table in a temporary folder.
class FakeMachine {
 public:
  FakeMachine() {
    std::string pattern = (fs::temp_directory_path() / "zql-linux-storage-XXXXXX").string();
    // mkdtemp writes the folder's real name over the X's in `pattern`, so `root_` can be taken
    // only after it.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    root_ = pattern;
    fs::create_directories(Sys() / "block");
    fs::create_directories(Dev());
    WriteMounts("");
  }
  ~FakeMachine() { fs::remove_all(root_); }

  fs::path Root() const { return root_; }
  fs::path Sys() const { return root_ / "sys"; }
  fs::path Dev() const { return root_ / "dev"; }
  LinuxStorageOptions Options() const {
    LinuxStorageOptions options;
    options.sysfsRoot = Sys();
    options.devRoot = Dev();
    options.mountsFile = root_ / "mounts";
    return options;
  }

  // A disk behind the USB device at `port` ("1-2.3": bus 1, root port 2, hub port 3).
  void AddUsbDisk(const std::string& name, const std::string& port, const std::string& serial,
                  const std::string& sg, int lun = 0, const std::string& removable = "1") {
    // For port "1-2.3" the bus is "1" and `ports` is "2.3". The loop appends "1-2" and then
    // "1-2.3", giving usb1/1-2/1-2.3, one folder for each device on the way.
    const std::string bus = port.substr(0, port.find('-'));
    fs::path usb = Sys() / "devices/pci0000:00/0000:00:14.0" / ("usb" + bus);
    std::string chain = bus + "-";
    std::string ports = port.substr(bus.size() + 1);
    for (size_t start = 0;;) {
      size_t dot = ports.find('.', start);
      // Without a further dot, `dot - start` is larger than what is left, so substr takes the rest
      // and the loop ends below.
      chain += ports.substr(start, dot - start);
      usb /= chain;
      if (dot == std::string::npos) break;
      chain += '.';
      start = dot + 1;
    }
    fs::create_directories(usb);
    // An empty serial leaves the file out, as for a device that reports none.
    if (!serial.empty()) Write(usb / "serial", serial + "\n");
    // Each disk takes a new host number, so one plugged again under the same name gets a new SCSI
    // address.
    const std::string host = std::to_string(hosts_++);
    AddBlock(name, usb / (port + ":1.0") / ("host" + host) / ("target" + host + ":0:0") /
                       (host + ":0:0:" + std::to_string(lun)),
             removable, sg);
  }

  // A disk on the SATA controller.
  void AddAtaDisk(const std::string& name, const std::string& removable, const std::string& sg) {
    // Shares the host counter with the USB disks, so no two disks have the same address. The path
    // has no usb folder in it, which sets this disk apart.
    const std::string host = std::to_string(hosts_++);
    AddBlock(name, Sys() / "devices/pci0000:00/0000:00:17.0" / ("ata" + host) / ("host" + host) /
                       ("target" + host + ":0:0") / (host + ":0:0:0"),
             removable, sg);
  }

  // A block device with nothing behind it (loop, ram).
  void AddVirtualDisk(const std::string& name) {
    fs::create_directories(Sys() / "block" / name);
    Write(Sys() / "block" / name / "removable", "0\n");
  }

  void AddPartition(const std::string& disk, const std::string& partition) {
    fs::create_directories(Sys() / "block" / disk / partition);
    Write(Sys() / "block" / disk / partition / "partition", "1\n");
    Write(Dev() / partition, "");
  }

  // Takes away only the block entry with its link. remove_all does not follow the link, so the
  // SCSI device's folder and the files in /dev stay.
  void Unplug(const std::string& name) { fs::remove_all(Sys() / "block" / name); }

  // The limit is written as given, so a test can also supply text that is not a number.
  void SetTransferLimitKb(const std::string& name, const std::string& kb) {
    fs::create_directories(Sys() / "block" / name / "queue");
    Write(Sys() / "block" / name / "queue/max_hw_sectors_kb", kb + "\n");
  }

  void WriteMounts(const std::string& text) { Write(root_ / "mounts", text); }

 private:
  void AddBlock(const std::string& name, const fs::path& scsiDevice, const std::string& removable,
                const std::string& sg) {
    fs::create_directories(scsiDevice);
    const fs::path block = Sys() / "block" / name;
    fs::create_directories(block);
    Write(block / "removable", removable + "\n");
    // Throws when the link is already there, so a disk name can be added again only after Unplug.
    fs::create_directory_symlink(scsiDevice, block / "device");
    Write(Dev() / name, "");
    if (!sg.empty()) {
      // The sg folder belongs below the SCSI device, not the block entry, and is reached through
      // the `device` link. An empty `sg` stands for a disk without an sg node.
      fs::create_directories(scsiDevice / "scsi_generic" / sg);
      Write(Dev() / sg, "");
    }
  }

  static void Write(const fs::path& file, const std::string& text) {
    // Replaces the file's old content. The folder must exist already, because a stream creates
    // none.
    std::ofstream(file, std::ios::binary) << text;
  }

  fs::path root_;
  int hosts_ = 0;
};

}  // namespace zql::platform::fakes
