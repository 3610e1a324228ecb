// What every layout of the sorting tool's system area shares in the 0xB0-0xB8 firmware: the page
// marks, the flash-parameter record's signature, the firmware's own record in the spare of the
// pages it programs, the InforPage's identity and capacity, and the running firmware that answers
// with that identity. Each layout's decoder (chosen by the controller code its code pages carry)
// is a source of its own. Private to flashsim/.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "flashsim/firmware.h"
#include "flashsim/table_data_path.h"

namespace zql::flashsim::sorting_area {

inline constexpr uint8_t kMarkSystemPage = 0xFC;
inline constexpr uint8_t kMarkL1Page = 0xF3;
inline constexpr uint8_t kMarkInforPage = 0xFA;
inline constexpr std::array<uint8_t, 4> kRecordSignature = {0x5A, 0xA5, 0xA5, 0x5A};
inline constexpr size_t kRecordBytes = 64;
// Where the tool looks for free blocks for its system blocks, on CE 0.
inline constexpr std::array<uint32_t, 5> kGroupStarts = {0, 128, 256, 512, 1024};
inline constexpr uint32_t kGroupSpan = 64;

// The controller code names of the layouts.
inline constexpr std::string_view kFourKTwoPlaneCode = "K4";
inline constexpr std::string_view kFourKCmCode = "K4CM";
inline constexpr std::string_view kType2Code = "D2";

const PageRecordCodec& SortingRecords();

// The capacity and identity an InforPage gives, checked against the sectors the tables hold.
bool DecodeInforPage(const uint8_t* page, uint64_t heldSectors, uint32_t* capacity, FirmwareIdentity* identity,
                     std::string* why);

// The table firmware answering with the InforPage's identity.
std::unique_ptr<Firmware> WithIdentity(std::unique_ptr<Firmware> inner, FirmwareIdentity identity);

// The controller code name the first system block on CE 0 carries in its first code page (the
// tool's first page of each layout begins with the record), or nothing.
std::optional<std::string> PeekCodeName(const FlashPort& flash);

}  // namespace zql::flashsim::sorting_area
