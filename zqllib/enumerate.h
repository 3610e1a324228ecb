// The scan for the family's disks on the transport the library opened with, and the look-ups
// from a device id to its slot, helper target and drive letter.
#pragma once
#include <cstdint>
#include <span>

namespace zql::zqllib {

// Device ids of the password tool's build: bit 7 set for every id the scan gives, bit 6 for a
// disk's second logical unit, the low bits the slot of the disk's first unit. The other builds'
// bits are their profiles' (profile.h), which the scan follows.
constexpr uint8_t kIdAssigned = 0x80;
constexpr uint8_t kIdSecondLun = 0x40;
constexpr uint8_t kIdSlotMask = 0x3F;
constexpr uint8_t kNotFound = 255;

// The password tool's scan: helper targets 0 .. kHelperScanTargets - 1, ASPI targets and LUNs.
constexpr uint8_t kHelperScanTargets = 21;
constexpr uint8_t kAspiScanTargets = 8;
constexpr uint8_t kAspiScanLuns = 16;

// The first open's scan fills the table; later calls copy what it found. Gives the count.
uint8_t EnumerateDevices(uint8_t* count, std::span<uint8_t, 16> ids);

uint8_t FindSlotOfId(uint8_t id);
uint8_t GetHelperIndexOfId(uint8_t id);
uint8_t GetHelperDriveLetter(uint8_t id);
// Under the helper: "X:" and a zero into `text` (3 bytes) and 1 when the id has a letter; else 0.
int GetDriveLetterOfId(uint8_t id, std::span<char, 3> text);

}  // namespace zql::zqllib
