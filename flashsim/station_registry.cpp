/*
 * Fills a registry model with the traces of a station: fixed entries for the host's own devices,
 * then a set of nodes and interfaces for each removable disk in the configuration. The names of
 * one disk's entries are built from shared pieces (a serial, a USB id, a storage id and numbers
 * derived from its index), so that its nodes and interface paths match each other. It reads the
 * configuration only, so whether a disk is plugged at the moment makes no difference.
 */
#include "flashsim/station_registry.h"

#include <string>

#include "platform/registry_walks.h"
#include "platform/text_format.h"

namespace zql::flashsim {

namespace {

constexpr const char* kDiskClass = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
constexpr const char* kVolumeClass = "{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}";
constexpr const char* kUsbDeviceClass = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
constexpr uint16_t kDiskProductId = 0x0005;

// The interface's key under its class: the path with "\\?\" turned into "##?#".
std::string ClassSubkey(const std::string& path) { return "##?#" + path.substr(4); }

void AddInterface(platform::RegistryModel& model, const char* classGuid, const std::string& path) {
  model.AddDeviceInterface(classGuid, path);
  model.AddKey(platform::DeviceClassKeyPath(classGuid) + "\\" + ClassSubkey(path));
}

}  // namespace

void AddStationRegistryTraces(const Station& station, uint16_t vendorId, platform::RegistryModel& model) {
  // The host's own devices: a hub, a keyboard and its fixed disk.
  model.AddDeviceNode("USB\\ROOT_HUB20\\4&1A2B3C4D&0", "usbhub");
  model.AddDeviceNode("HID\\VID_046D&PID_C31C&MI_00\\7&2B3C4D5E&0&0000", "kbdhid");
  model.AddDeviceInterface(platform::kHidInterfaceClass, "\\\\?\\hid#vid_046d&pid_c31c&mi_00#7&2b3c4d5e&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  AddInterface(model, kDiskClass, "\\\\?\\ide#diskhost_hdd#5&1&0&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");

  const StationConfig& config = station.config();
  for (size_t i = 0; i < config.disks.size(); ++i) {
    const DiskConfig& disk = config.disks[i];
    // Skipped units still use up an index: if the first is skipped, the next disk gets serial
    // ZQL00000002, not ZQL00000001.
    if (disk.kind != UnitKind::Disk || disk.fixedDisk) continue;
    const std::string serial = FormatText("ZQL%08d", {i + 1});
    const std::string usbId = FormatText("VID_%04X&PID_%04X", {vendorId, kDiskProductId});
    const std::string storId = FormatText("DISK&VEN_%s&PROD_%s&REV_%s",
                                          {disk.inquiryVendor, disk.inquiryProduct, disk.inquiryRevision});
    // Blanks in the inquiry texts become underscores, as in "AB " to "AB_". The node and the disk
    // interface both use this form and must stay equal.
    std::string storIdNoBlanks;
    for (char c : storId) storIdNoBlanks += c == ' ' ? '_' : c;
    model.AddDeviceNode("USBSTOR\\" + storIdNoBlanks + "\\" + serial + "&0", "disk");
    model.AddDeviceNode("USB\\" + usbId + "\\" + serial, "USBSTOR");
    // The number ties this node to the volume interface below: the third configured disk has 1002
    // in both. The HID pair counts from 0x2000 in the same way.
    model.AddDeviceNode(FormatText("STORAGE\\REMOVABLEMEDIA\\7&%X&0&RM", {0x1000 + i}), "");
    model.AddDeviceNode(FormatText("HID\\%s&MI_01\\8&%X&0&0000", {usbId, 0x2000 + i}), "HidUsb");
    // Interface paths carry the USB id in lower case, device nodes in upper case.
    const std::string lowerUsb = FormatText("vid_%04x&pid_%04x", {vendorId, kDiskProductId});
    AddInterface(model, kDiskClass,
                 "\\\\?\\usbstor#" + storIdNoBlanks + "#" + serial + "&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
    AddInterface(model, kVolumeClass,
                 FormatText("\\\\?\\storage#removablemedia#7&%x&0&rm#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}",
                            {0x1000 + i}));
    AddInterface(model, kUsbDeviceClass,
                 "\\\\?\\usb#" + lowerUsb + "#" + serial + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    model.AddDeviceInterface(platform::kHidInterfaceClass,
                             FormatText("\\\\?\\hid#%s&mi_01#8&%x&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                                        {lowerUsb, 0x2000 + i}));
  }
}

}  // namespace zql::flashsim
