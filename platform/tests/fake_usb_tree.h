// A sysfs tree of USB devices and disks in a temporary folder, for the tests of the Linux
// backends and of what is built on them.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/linux/linux_storage.h"

namespace zql::platform::testing {

// A sysfs tree in a temporary folder, laid out as the kernel does: the devices under the host
// controller's PCI device, and a link per device in bus/usb/devices.
class FakeUsbTree {
 public:
  FakeUsbTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zql-usb-topology-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    root_ = pattern;
    std::filesystem::create_directories(Sys() / "bus/usb/devices");
    std::filesystem::create_directories(Sys() / "block");
    std::filesystem::create_directories(root_ / "dev");
    std::ofstream(root_ / "mounts") << "";
  }
  ~FakeUsbTree() { std::filesystem::remove_all(root_); }

  std::filesystem::path Sys() const { return root_ / "sys"; }
  LinuxStorageOptions StorageOptions() const {
    LinuxStorageOptions options;
    options.sysfsRoot = Sys();
    options.devRoot = root_ / "dev";
    options.mountsFile = root_ / "mounts";
    return options;
  }

  void AddRootHub(int bus, int ports) {
    std::filesystem::path dir = Sys() / "devices/pci0000:00/0000:00:14.0" / ("usb" + std::to_string(bus));
    AddDevice("usb" + std::to_string(bus), dir, "09", ports, "xHCI Host Controller", "1d6b", "0002");
  }
  void AddHub(const std::string& path, int ports, const std::string& product = "USB2.0 Hub") {
    AddDevice(path, Parent(path) / path, "09", ports, product, "05e3", "0610");
  }
  void AddDisk(const std::string& path, const std::string& product = "USB DISK") {
    AddDevice(path, Parent(path) / path, "00", 0, product, "abcd", "1234");
  }
  // A disk as the storage backend finds it: a block device whose SCSI device hangs below the USB one.
  void AddBlockDisk(const std::string& path, const std::string& blockName, const std::string& sg) {
    AddDisk(path);
    std::filesystem::path scsi = Parent(path) / path / (path + ":1.0") / "host0" / "target0:0:0" / "0:0:0:0";
    std::filesystem::create_directories(scsi / "scsi_generic" / sg);
    std::filesystem::create_directories(Sys() / "block" / blockName);
    std::filesystem::create_directory_symlink(scsi, Sys() / "block" / blockName / "device");
    std::ofstream(root_ / "dev" / blockName) << "";
    std::ofstream(root_ / "dev" / sg) << "";
  }
  void Remove(const std::string& path) {
    std::filesystem::remove_all(std::filesystem::canonical(Sys() / "bus/usb/devices" / path));
    std::filesystem::remove(Sys() / "bus/usb/devices" / path);
  }

 private:
  // The folder of the device that a port path hangs from.
  std::filesystem::path Parent(const std::string& path) const {
    size_t dot = path.rfind('.');
    std::string parent = dot == std::string::npos ? "usb" + path.substr(0, path.find('-')) : path.substr(0, dot);
    return std::filesystem::canonical(Sys() / "bus/usb/devices" / parent);
  }

  void AddDevice(const std::string& name, const std::filesystem::path& dir, const std::string& deviceClass, int ports,
                 const std::string& product, const std::string& vendorId, const std::string& productId) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "bDeviceClass") << deviceClass << "\n";
    std::ofstream(dir / "maxchild") << ports << "\n";
    if (!product.empty()) std::ofstream(dir / "product") << product << "\n";
    std::ofstream(dir / "idVendor") << vendorId << "\n";
    std::ofstream(dir / "idProduct") << productId << "\n";
    // usbfs numbers: the bus of the name, devices numbered in the order they are added
    const size_t dash = name.find('-');
    const std::string bus = dash == std::string::npos ? name.substr(3) : name.substr(0, dash);
    std::ofstream(dir / "busnum") << bus << "\n";
    std::ofstream(dir / "devnum") << ++devices_ << "\n";
    std::filesystem::create_directory_symlink(dir, Sys() / "bus/usb/devices" / name);
  }

  std::filesystem::path root_;
  int devices_ = 0;
};

}  // namespace zql::platform::testing
