/*
 * Copies whole disks of a simulated station to and from image files and writes each disk's INQUIRY
 * vendor and product text to a file. The list functions hand a per-disk step to a shared loop,
 * which opens the station once, checks disk numbers and stores a message in each failed entry; the
 * single-disk functions wrap their arguments in a list of one. Export leaves the copying to the
 * simulator, while import and identification talk to the disk with SCSI commands, as a host would.
 */
#include "tools/make_station/disk_export.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <vector>

#include "flashsim/station.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::tools {

namespace {

constexpr uint32_t kSectorBytes = 512;
// Sectors a host's copy tool moves in one command.
constexpr uint32_t kChunkSectors = 128;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kSenseBytes = 18;
constexpr size_t kCdb6 = 6;
// In the 6-byte commands built here, INQUIRY and REQUEST SENSE, byte 4 tells the disk how many
// reply bytes the buffer can take.
constexpr size_t kAllocationOffset = 4;
constexpr size_t kCdb10 = 10;
constexpr size_t kLbaOffset = 2;
constexpr size_t kCountOffset = 7;
constexpr uint32_t kCapacityReply = 8;
constexpr uint8_t kSenseUnitAttention = 0x06;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kInquiryReply = 36;
constexpr size_t kInquiryVendorField = 8, kInquiryVendorWidth = 8;
constexpr size_t kInquiryProductField = 16, kInquiryProductWidth = 16;
// A freshly opened disk reports its power-on once; a host asks again.
constexpr int kReadyTries = 3;


std::string SenseText(const flashsim::ScsiResult& r) {
  if (!r.completed) return "the command never completed";
  return FormatText("sense %02X/%02X/%02X", {r.sense.key, r.sense.asc, r.sense.ascq});
}

bool Good(const flashsim::ScsiResult& r) { return r.completed && r.status == flashsim::kStatusGood; }

// Covers READ(10) and WRITE(10), which share one layout: big-endian LBA in bytes 2-5, sector count
// in bytes 7-8. LBA 128 with 44 sectors gives 00 00 00 80 and 00 2C. The count must fit 16 bits,
// and `data` must hold count * 512 bytes.
flashsim::ScsiResult Transfer(flashsim::Disk& d, uint8_t opcode, uint32_t lba, uint32_t count, uint8_t* data) {
  std::array<uint8_t, kCdb10> cdb{};
  cdb[0] = opcode;
  PutBe32(cdb.data() + kLbaOffset, lba);
  PutBe16(cdb.data() + kCountOffset, static_cast<uint16_t>(count));
  return d.Execute(cdb, opcode == kWrite10 ? flashsim::DataDirection::Out : flashsim::DataDirection::In, data,
                   count * kSectorBytes);
}

bool ExportOne(flashsim::Disk& d, const std::filesystem::path& image, std::string* error) {
  std::string why;
  if (!d.ExportLunImage(image, &why)) {
    if (error) *error = why;
    return false;
  }
  return true;
}

// A field of the INQUIRY reply as text: bytes outside printable ASCII shown as '?', so that a line
// of the file stays one line whatever the controller answers.
std::string InquiryField(const std::array<uint8_t, kInquiryReply>& reply, size_t field, size_t width) {
  std::string text;
  for (size_t i = field; i < field + width; ++i) {
    const uint8_t c = reply[i];
    text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return text;
}

bool IdentityOne(flashsim::Disk& d, const std::filesystem::path& file, std::string* error) {
  std::array<uint8_t, kCdb6> cdb{kInquiry};
  cdb[kAllocationOffset] = kInquiryReply;
  std::array<uint8_t, kInquiryReply> reply{};
  const flashsim::ScsiResult r = d.Execute(cdb, flashsim::DataDirection::In, reply.data(), kInquiryReply);
  if (!Good(r)) {
    if (error) *error = "INQUIRY: " + SenseText(r);
    return false;
  }
  // Opened only after a good INQUIRY, so a disk that fails to answer leaves an existing file
  // untouched.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << InquiryField(reply, kInquiryVendorField, kInquiryVendorWidth) << '\t'
      << InquiryField(reply, kInquiryProductField, kInquiryProductWidth) << '\n';
  // A failed open or write leaves the stream in a failed state, so this one check after the flush
  // covers them all.
  if (!out.flush()) {
    if (error) *error = "cannot write " + file.string();
    return false;
  }
  return true;
}

// Brings the disk to the image's contents, writing only the chunks that differ. A failure partway
// leaves the chunks already written in place.
bool ImportOne(flashsim::Disk& d, const std::filesystem::path& image, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const std::array<uint8_t, kCdb6> ready{kTestUnitReady};
  std::array<uint8_t, kCdb6> requestSense{kRequestSense};
  requestSense[kAllocationOffset] = kSenseBytes;
  std::array<uint8_t, kSenseBytes> senseData{};
  flashsim::ScsiResult r;
  for (int i = 0; i < kReadyTries; ++i) {
    r = d.Execute(ready, flashsim::DataDirection::None, nullptr, 0);
    // Only a unit attention is worth another try; success, any other sense key or a command that
    // never completed ends the loop with `r` as the verdict.
    if (Good(r) || !r.completed || r.sense.key != kSenseUnitAttention) break;
    d.Execute(requestSense, flashsim::DataDirection::In, senseData.data(), kSenseBytes);
  }
  if (!Good(r)) return fail("not ready: " + SenseText(r));
  std::array<uint8_t, kCdb10> capacityCdb{kReadCapacity10};
  std::array<uint8_t, kCapacityReply> capacityReply{};
  r = d.Execute(capacityCdb, flashsim::DataDirection::In, capacityReply.data(), kCapacityReply);
  if (!Good(r)) return fail("READ CAPACITY: " + SenseText(r));
  // READ CAPACITY returns the last LBA, not the count, so 299 means 300 sectors. Widening before
  // the addition keeps FFFFFFFF from wrapping to 0.
  const uint64_t sectors = uint64_t{GetBe32(capacityReply.data())} + 1;

  std::ifstream in(image, std::ios::binary | std::ios::ate);
  if (!in) return fail("cannot read " + image.string());
  const auto size = static_cast<uint64_t>(in.tellg());
  // The image must match the disk's size exactly; checking here means a wrong image is refused
  // before anything is written.
  if (size != sectors * kSectorBytes) {
    return fail(FormatText("%s holds %llu bytes, the disk %llu sectors", {image.string(), size, sectors}));
  }
  in.seekg(0);
  std::vector<uint8_t> want(kChunkSectors * kSectorBytes), have(want.size());
  for (uint64_t lba = 0; lba < sectors; lba += kChunkSectors) {
    // The last chunk may be short: 300 sectors go as 128, 128 and 44.
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kChunkSectors, sectors - lba));
    const size_t bytes = size_t{n} * kSectorBytes;
    if (!in.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(bytes))) {
      return fail("cannot read " + image.string());
    }
    r = Transfer(d, kRead10, static_cast<uint32_t>(lba), n, have.data());
    // A chunk that cannot be read counts as different: it is written too, and only a failing write
    // ends the import.
    if (Good(r) && std::equal(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(bytes), have.begin())) continue;
    r = Transfer(d, kWrite10, static_cast<uint32_t>(lba), n, want.data());
    if (!Good(r)) return fail(FormatText("WRITE(10) at %llu: %s", {lba, SenseText(r)}));
  }
  return true;
}

using DiskStep = bool (*)(flashsim::Disk&, const std::filesystem::path&, std::string*);

// Runs `step` on each entry and returns true only if all succeeded. One failure does not stop the
// rest, and errors from an earlier call are cleared first. If the station cannot be opened, no
// step runs and every entry gets that same reason.
bool EachDisk(const std::filesystem::path& station, std::vector<DiskImage>& disks, DiskStep step) {
  std::string why;
  auto opened = flashsim::Station::Open(station, &why);
  bool all = true;
  for (DiskImage& d : disks) {
    d.error.clear();
    if (!opened) {
      d.error = why;
    } else if (d.disk < 1 || static_cast<size_t>(d.disk) > opened->DiskCount()) {
      // Disk numbers in the list start at 1, the station's index at 0. Number 0 has to be refused
      // here, since subtracting 1 and converting to size_t would give a huge index.
      d.error = FormatText("the station has disks 1 to %u", {opened->DiskCount()});
    } else if (step(opened->disk(static_cast<size_t>(d.disk - 1)), d.image, &why)) {
      continue;
    } else {
      d.error = FormatText("disk %d: %s", {d.disk, why});
    }
    all = false;
  }
  return all;
}

// `many` reports through the list entry, so its message is copied out to `error`, which may be
// null.
bool One(const std::filesystem::path& station, int disk, const std::filesystem::path& image, std::string* error,
         bool (*many)(const std::filesystem::path&, std::vector<DiskImage>&)) {
  std::vector<DiskImage> disks{{disk, image, {}}};
  if (many(station, disks)) return true;
  if (error) *error = disks.front().error;
  return false;
}

}  // namespace

bool ExportDisks(const std::filesystem::path& station, std::vector<DiskImage>& disks) {
  return EachDisk(station, disks, ExportOne);
}

bool ImportDisks(const std::filesystem::path& station, std::vector<DiskImage>& disks) {
  return EachDisk(station, disks, ImportOne);
}

bool IdentifyDisks(const std::filesystem::path& station, std::vector<DiskImage>& disks) {
  return EachDisk(station, disks, IdentityOne);
}

bool ExportDisk(const std::filesystem::path& station, int disk, const std::filesystem::path& image, std::string* error) {
  return One(station, disk, image, error, ExportDisks);
}

bool ImportDisk(const std::filesystem::path& station, int disk, const std::filesystem::path& image, std::string* error) {
  return One(station, disk, image, error, ImportDisks);
}

}  // namespace zql::tools
