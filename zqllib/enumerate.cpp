/*
 * Finds the family's disks by sending INQUIRY to each address of the open transport and matching
 * signature bytes in the answer. ScanAspi or ScanHelper walks the addresses and hands the answers
 * to one Scan object, which chooses an id per unit and fills the shared DeviceTable; the state
 * Scan keeps between answers makes the order of the walk matter. EnumerateDevices scans only while
 * the table is not marked scanned and afterwards copies from it. The look-ups at the end search
 * the same table, so they find nothing until a scan has filled it.
 */
#include "zqllib/enumerate.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "ZqlHlpDr/helper_core.h"
#include "platform/aspi.h"
#include "zqllib/commands.h"
#include "zqllib/device_library.h"
#include "zqllib/profile.h"

namespace zql::zqllib {

namespace {

// The signature in the INQUIRY answer.
constexpr size_t kGenerationField = 36;  // "VK", "VM" or "VN"
constexpr size_t kFamilyField = 38;      // "DS"
constexpr size_t kLunField = 40;         // 'K' first unit, 'L' second
constexpr size_t kLoggedFrom = 8;        // the logged text: bytes 8..40
constexpr size_t kLoggedLength = 33;
constexpr char kSecondLun = 'L';
constexpr uint8_t kTagRead = 0x13;
constexpr uint8_t kTagWrite = 0x14;
constexpr size_t kTagValueField = 2;
constexpr uint8_t kFirstFloppyLetter = 'A';
constexpr uint8_t kFloppyTargets = 2;

using Cdb = std::array<uint8_t, kCdbSize>;

// The family's card-reader units a build without tags counts under fixed ids.
struct CardReaderUnit {
  char field[2];
  uint8_t id;
};
constexpr CardReaderUnit kCardReaderUnits[] = {{{'C', 'F'}, 1}, {{'S', 'M'}, 2}, {{'M', 'M'}, 4}};
// A build without tags gives a disk's second unit the first unit's slot plus this.
constexpr uint8_t kUntaggedSecondLunOffset = 0x18;

// 0 when the answer is none of the family's.
int GenerationOf(const uint8_t* answer) {
  // Both pairs must match: bytes 36..39 reading "VMDS" give generation 4, while "VMCF" gives 0. An
  // untagged build accepts only 'K', so 'M' and 'N' disks are ignored there.
  if (answer[kFamilyField] != 'D' || answer[kFamilyField + 1] != 'S' || answer[kGenerationField] != 'V') return 0;
  if (Profile().signatures == ScanSignatures::UntaggedVkOnly) return answer[kGenerationField + 1] == 'K' ? 3 : 0;
  switch (answer[kGenerationField + 1]) {
    case 'K': return 3;
    case 'M': return 4;
    case 'N': return 5;
    default: return 0;
  }
}

// The fixed id of a card-reader unit of the family, in a build that counts them; 0 otherwise.
uint8_t CardReaderIdOf(const uint8_t* answer) {
  if (Profile().signatures != ScanSignatures::UntaggedVkOnly) return 0;
  if (answer[kGenerationField] != 'V' || answer[kGenerationField + 1] != 'K') return 0;
  for (const CardReaderUnit& unit : kCardReaderUnits) {
    if (answer[kFamilyField] == unit.field[0] && answer[kFamilyField + 1] == unit.field[1]) return unit.id;
  }
  return 0;
}

// `aspi` tells which of the other two members counts: the triple under ASPI, the target index
// under the helper.
struct Address {
  bool aspi = false;
  AspiAddress triple;
  uint8_t helperIndex = 0;
};

// Success means the transport's own done code. ASPI tells a command without data apart by a flags
// value of 0; the helper has one code for both outgoing data and none.
bool SendTo(const Address& at, const Cdb& cdb, uint8_t* data, uint32_t length, Direction direction,
            uint16_t timeoutSeconds) {
  if (at.aspi) {
    const uint8_t flags = direction == Direction::In    ? platform::srb::kFlagDataIn
                          : direction == Direction::Out ? platform::srb::kFlagDataOut
                                                        : 0;
    return ExecuteAspi(at.triple.adapter, at.triple.target, at.triple.lun, cdb, data, length, flags, timeoutSeconds) ==
           kAspiDone;
  }
  const uint8_t code = direction == Direction::In ? kHelperDataIn : kHelperDataOutOrNone;
  return ExecuteViaHelper(at.helperIndex, cdb, data, length, code, timeoutSeconds) == kHelperDone;
}

// Byte 4 of the INQUIRY command is the answer length, so `answer` must have room for kInquiryAsked
// bytes.
bool Inquire(const Address& at, uint8_t* answer) {
  Cdb cdb{};
  cdb[0] = 0x12;
  cdb[4] = kInquiryAsked;
  return SendTo(at, cdb, answer, kInquiryAsked, Direction::In, Profile().scanTimeoutSeconds);
}

bool WriteTag(const Address& at, uint8_t tag, uint16_t timeoutSeconds) {
  Cdb cdb{0xFF, kTagWrite};
  cdb[kTagValueField] = tag;
  return SendTo(at, cdb, nullptr, 0, Direction::None, timeoutSeconds);
}

// A failed read gives 0, the same as an untagged disk, so the caller goes on to assign a fresh id.
uint8_t ReadTag(const Address& at) {
  Cdb cdb{0xFF, kTagRead};
  uint8_t tag = 0;
  if (!SendTo(at, cdb, &tag, 1, Direction::In, Profile().scanTimeoutSeconds)) return 0;
  return tag;
}

// The letter of a helper target: the floppies, where the running helper's table names them.
uint8_t HelperLetter(uint8_t index) {
  // Index 0 can only be "A:" and index 1 "B:". The letter is given only if the helper's name for
  // that target ends with it.
  if (index >= kFloppyTargets) return 0;
  const std::string name = hlpdr::RelayTargetName(Profile().helper, index);
  const std::string floppy = std::string(1, static_cast<char>(kFirstFloppyLetter + index)) + ":";
  return name.ends_with(floppy) ? static_cast<uint8_t>(kFirstFloppyLetter + index) : 0;
}

class Scan {
 public:
  std::array<Address, kMaxSlots> where{};
  std::array<int, kMaxSlots> generation{};
  bool overflowLogged = false;

    // The slot that a later second unit builds its id on in an untagged build. It has to outlive a
    // single answer, because the two units arrive separately.
    uint8_t lastFirstLunSlot = kNotFound;

  // Records one answer; false when it was none of the family's.
  void Answer(const Address& at, const uint8_t* answer) {
    // The extra zeroed byte ends the string, since the INQUIRY bytes carry no terminator of their
    // own.
    char text[kLoggedLength + 1] = {};
    std::copy_n(answer + kLoggedFrom, kLoggedLength, text);
    char line[256];
    std::snprintf(line, sizeof line, "Inquiry Data = %s", text);
    Log(line);

    const LibraryProfile& profile = Profile();
    const int gen = GenerationOf(answer);
    const uint8_t cardReaderId = CardReaderIdOf(answer);
    if (gen == 0 && cardReaderId == 0) return;
    DeviceTable& t = Table();
    // The next free slot is the current count. Both early returns leave the table untouched, so
    // foreign devices and overflow take no slot.
    const uint8_t slot = t.deviceCount;
    if (slot >= std::min<size_t>(profile.slots, kMaxSlots)) {
      if (!overflowLogged) Log("More devices than the table holds: the rest are not recorded");
      overflowLogged = true;
      return;
    }
    // The default id, kept unless a branch below replaces it: slot 2 with an assigned bit of 0x80
    // gives 0x82.
    uint8_t id = static_cast<uint8_t>(slot | profile.idAssigned);
    if (cardReaderId != 0) {
      id = cardReaderId;
    } else if (gen >= 4) {
      id = ReadTag(at);
      // A tag with the assigned bit was already written to this disk, normally through its first
      // unit, and is reused so that both units share the slot bits. With the password tool's bits,
      // a first unit in slot 2 writes 0x82; its second unit reads 0x82 back and becomes 0xC2.
      if ((id & profile.idAssigned) == 0) {
        id = static_cast<uint8_t>(slot | profile.idAssigned);
        WriteTag(at, id, profile.scanTimeoutSeconds);
      }
      if (answer[kLunField] == kSecondLun) id |= profile.idSecondLun;
    } else if (profile.signatures == ScanSignatures::UntaggedVkOnly) {
      // Without tags the pairing rests on order alone: a first unit in slot 1 makes the following
      // second unit 0x19. A second unit seen before any first one keeps the default id and is
      // itself remembered as the first.
      if (answer[kLunField] == kSecondLun && lastFirstLunSlot != kNotFound) {
        id = static_cast<uint8_t>(lastFirstLunSlot + kUntaggedSecondLunOffset);
      } else {
        lastFirstLunSlot = slot;
      }
    }
    where[slot] = at;
    // Kept beside the address so that EnumerateDevices knows afterwards which disks carry a tag to
    // clear.
    generation[slot] = gen;
    t.ids[slot] = id;
    if (at.aspi) {
      t.aspi[slot] = at.triple;
    } else {
      t.helperEntries[slot] = {at.helperIndex, id, gen >= 4 ? HelperLetter(at.helperIndex) : uint8_t{0}};
    }
    // Raised last, once the slot's id and address are in place.
    t.deviceCount = static_cast<uint8_t>(slot + 1);
  }
};

void ScanAspi(Scan& scan) {
  const DeviceTable& t = Table();
  for (uint8_t adapter = 0; adapter < t.adapterCount; ++adapter) {
    bool adapterEnds = false;
    for (uint8_t target = 0; target < kAspiScanTargets && !adapterEnds; ++target) {
      for (uint8_t lun = 0; lun < Profile().aspiScanLuns; ++lun) {
        Address at{true, {adapter, target, lun}, 0};
        std::array<uint8_t, kInquiryAsked> answer{};
        if (!Inquire(at, answer.data())) {
          // A failure on LUN 0 ends the whole adapter, while one on a higher LUN only ends that
          // target. If target 3 fails on LUN 0, targets 4 to 7 are not asked; if it fails on LUN
          // 1, the scan goes on with target 4.
          adapterEnds = lun == 0;
          break;
        }
        scan.Answer(at, answer.data());
      }
    }
  }
}

void ScanHelper(Scan& scan) {
  for (uint8_t index = 0; index < Profile().helperScanTargets; ++index) {
    Address at{false, {}, index};
    std::array<uint8_t, kInquiryAsked> answer{};
    // Unlike the ASPI walk, a silent target does not end the scan, so gaps between helper targets
    // do no harm.
    if (!Inquire(at, answer.data())) continue;
    scan.Answer(at, answer.data());
  }
}

}  // namespace

// `count` may be null; the count is also the return value. `ids` is written only up to that count,
// the rest stays as the caller left it.
uint8_t EnumerateDevices(uint8_t* count, std::span<uint8_t, 16> ids) {
  DeviceTable& t = Table();
  if (!t.scanned) {
    t.deviceCount = 0;
    Scan scan;
    if (t.request) {
      ScanAspi(scan);
    } else if (t.helper) {
      ScanHelper(scan);
    }
    // Set even when neither transport is there or nothing answered, so an empty result is also
    // kept and not scanned for again.
    t.scanned = true;
    if (count) *count = t.deviceCount;
    std::copy_n(t.ids.begin(), t.deviceCount, ids.begin());
    // The tags go again, so that the next scan starts from untagged disks.
    for (uint8_t slot = 0; slot < t.deviceCount; ++slot) {
      // Only generations 4 and up were tagged. The ids in the table stay valid, as the look-ups
      // compare against the table and not against the disk.
      if (scan.generation[slot] >= 4) WriteTag(scan.where[slot], 0, Profile().tagClearTimeoutSeconds);
    }
    return t.deviceCount;
  }
  if (count) *count = t.deviceCount;
  for (uint8_t slot = 0; slot < t.deviceCount; ++slot) {
    ids[slot] = t.request ? t.ids[slot] : t.helperEntries[slot].id;
  }
  return t.deviceCount;
}

// Gives the first slot holding the id, or kNotFound. The other look-ups go through here, so an
// unknown id ends in their own failure value.
uint8_t FindSlotOfId(uint8_t id) {
  const DeviceTable& t = Table();
  for (uint8_t slot = 0; slot < t.deviceCount; ++slot) {
    if (t.ids[slot] == id) return slot;
  }
  return kNotFound;
}

// An open ASPI request means the helper entries were not filled, so the answer is kNotFound even
// for a known id.
uint8_t GetHelperIndexOfId(uint8_t id) {
  const uint8_t slot = FindSlotOfId(id);
  return slot == kNotFound || Table().request ? kNotFound : Table().helperEntries[slot].targetIndex;
}

// 0 stands for an unknown id, for ASPI and for a target without a letter alike; the caller cannot
// tell them apart.
uint8_t GetHelperDriveLetter(uint8_t id) {
  const uint8_t slot = FindSlotOfId(id);
  return slot == kNotFound || Table().request ? 0 : Table().helperEntries[slot].letter;
}

// `text` is written only when 1 is returned.
int GetDriveLetterOfId(uint8_t id, std::span<char, 3> text) {
  if (Table().request) return 0;
  const uint8_t letter = GetHelperDriveLetter(id);
  if (letter == 0) return 0;
  text[0] = static_cast<char>(letter);
  text[1] = ':';
  text[2] = '\0';
  return 1;
}

}  // namespace zql::zqllib
