/*
 * Runs whole stations of simulated disks, built from short configuration texts, through the two
 * host interfaces that reach them: volume handles with SCSI pass-through requests, and ASPI
 * request blocks. A test makes a station, wraps it in one or both front ends, builds raw request
 * bytes, sends them and checks the status, the returned data and the station's command trace. Both
 * front ends work on the same station object, so plugging, unplugging or changing a fault there
 * shows at once in either. Freshly plugged disks hold a unit attention, which tests clear first
 * when they need the first command to succeed.
 */
#include "flashsim/station.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "flashsim/station_aspi.h"
#include "flashsim/station_storage.h"
#include "platform/aspi.h"
#include "platform/bytes.h"
#include "platform/storage.h"
#include "station_fixture.h"

namespace zql::flashsim {
namespace {

namespace spt = platform::spt;
namespace srb = platform::srb;
using platform::AspiRequest;
using platform::DriveType;
using platform::Handle;
using platform::kInvalidHandle;
using testing::Cdb;
using testing::StationTest;

// Where the data area starts in a request buffer, four bytes past the 44-byte header. It is a
// value, unlike spt::kDataOffset, which is the position of the header field that this value is
// stored in.
constexpr size_t kDataOffset = 48;

// Builds the text for a number of equal disks of 64 sectors each. The extra keys go to the first
// disk alone, so the others serve as plain ones to compare with.
std::string Disks(int count, std::string_view extra = {}) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += "[disk" + std::to_string(i) + "]\nchip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 4\npages = 4\n"
            "page_size = 2048\ncapacity = 64\n";
    // Appended before the next section header is written, so the keys fall into the section of
    // disk1.
    if (i == 1) text += extra;
  }
  return text;
}

// A pass-through request as the command sender builds it.
struct PassThrough {
  std::vector<uint8_t> buffer;
  uint32_t inSize = 0;
  uint32_t outSize = 0;

  // The data area is filled with a known byte, 0xEE by default, so a test can tell bytes that were
  // written from bytes left alone. For data out the same fill is the payload.
  PassThrough(const std::vector<uint8_t>& cdb, bool dataIn, uint32_t length, uint8_t fill = 0xEE)
      : buffer(kDataOffset + length, fill) {
    // Clears the header and the gap after it, so fields not set below are zero. A sense length of
    // zero means the request has no room for sense data.
    std::fill(buffer.begin(), buffer.begin() + kDataOffset, 0);
    PutLe16(&buffer[spt::kLength], spt::kHeaderSize);
    buffer[spt::kCdbLength] = static_cast<uint8_t>(cdb.size());
    buffer[spt::kDataIn] = dataIn ? 1 : 0;
    PutLe32(&buffer[spt::kTransferLength], length);
    // Seconds, not milliseconds: a hanging command moves the clock by 4000 ms.
    PutLe32(&buffer[spt::kTimeOut], 4);
    PutLe32(&buffer[spt::kDataOffset], kDataOffset);
    std::copy(cdb.begin(), cdb.end(), buffer.begin() + spt::kCdb);
    // Only the side that carries data counts the data area. A 512-byte write has inSize 48 + 512 =
    // 560 and outSize 44; a 56-byte read has inSize 44 and outSize 48 + 56 = 104.
    inSize = static_cast<uint32_t>(spt::kHeaderSize + (dataIn || length == 0 ? 0 : kDataOffset - spt::kHeaderSize + length));
    outSize = static_cast<uint32_t>(spt::kHeaderSize + (dataIn ? kDataOffset - spt::kHeaderSize + length : 0));
  }
  // One buffer serves as input and output, so the header comes back changed. The result only says
  // whether the command was delivered; how the disk ended it is in status().
  bool Run(platform::StorageService& storage, Handle handle) {
    return storage.ScsiPassThrough(handle, buffer.data(), inSize, outSize);
  }
  uint8_t status() const { return buffer[spt::kScsiStatus]; }
  uint8_t data(size_t i) const { return buffer[kDataOffset + i]; }
};

class StationStorageTest : public StationTest {
 protected:
  Handle OpenLetter(StationStorage& storage, char letter) { return storage.OpenVolume(platform::VolumePath(letter)); }
};

TEST_F(StationStorageTest, DriveLettersStickToTheirDisks) {
  auto station = Make(Disks(3));
  StationStorage storage(station);
  // Bit 0 stands for A, so C to F give 4 + 8 + 16 + 32 = 0x3C. C is the fixed system disk and the
  // station's disks start at D.
  auto bit = [](char c) { return 1u << (c - 'A'); };
  EXPECT_EQ(storage.LogicalDrives(), bit('C') | bit('D') | bit('E') | bit('F'));
  struct Case {
    char letter;
    DriveType type;
  } cases[] = {{'A', DriveType::NoRootDir}, {'B', DriveType::NoRootDir}, {'C', DriveType::Fixed},
               {'D', DriveType::Removable}, {'f', DriveType::Removable}, {'G', DriveType::NoRootDir}};
  for (const Case& c : cases) EXPECT_EQ(storage.GetDriveType(c.letter), c.type) << c.letter;

  // Station calls count disks from 0, so this is disk2 at E. F must stay where it is and not move
  // down into the gap.
  station->Unplug(1);
  EXPECT_EQ(storage.LogicalDrives(), bit('C') | bit('D') | bit('F'));
  EXPECT_EQ(storage.GetDriveType('E'), DriveType::NoRootDir);
  EXPECT_EQ(OpenLetter(storage, 'E'), kInvalidHandle);
  station->Plug(1);
  EXPECT_EQ(station->DriveLetter(1), 'E');
  EXPECT_EQ(storage.GetDriveType('E'), DriveType::Removable);
}

// Port alignment: once the letters are forgotten, the disks plugged next take D, E, F in the
// order they go in, whatever letters they had; a disk still plugged keeps its own.
TEST_F(StationStorageTest, ForgottenLettersGoToTheNextDisksInPlugOrder) {
  auto station = Make(Disks(4));
  StationStorage storage(station);
  // Takes out D, E and F and leaves the disk at G plugged, so the forgetting below has both kinds
  // to deal with.
  for (size_t i : {0u, 1u, 2u}) station->Unplug(i);
  ASSERT_TRUE(storage.ForgetDriveLetters());
  EXPECT_EQ(station->DriveLetter(3), 'G');
  for (size_t i : {2u, 0u, 1u}) station->Plug(i);
  EXPECT_EQ(station->DriveLetter(2), 'D');
  EXPECT_EQ(station->DriveLetter(0), 'E');
  EXPECT_EQ(station->DriveLetter(1), 'F');
  EXPECT_EQ(storage.GetDriveType('D'), DriveType::Removable);
  EXPECT_EQ(storage.GetDriveType('G'), DriveType::Removable);

  // Without forgetting, a disk plugged again takes back its own letter.
  station->Unplug(1);
  // D and F are both free when the disk of index 1 returns. Taking the first free letter would
  // give it D, so F shows that its own letter was remembered.
  station->Unplug(2);
  station->Plug(1);
  EXPECT_EQ(station->DriveLetter(1), 'F');
}

TEST_F(StationStorageTest, OpensVolumesOfPresentLettersOnly) {
  auto station = Make(Disks(1));
  StationStorage storage(station);
  struct Case {
    std::string path;
    bool opens;
  } cases[] = {{"\\\\.\\D:", true}, {"\\\\.\\d:", true}, {"\\\\.\\C:", true},
               {"\\\\.\\E:", false}, {"D:", false}, {"\\\\.\\D:\\", false},
               // the first disk is PhysicalDrive1; PhysicalDrive0, the system disk, is never one of the station's
               {"\\\\.\\PhysicalDrive1", true}, {"\\\\.\\PhysicalDrive0", false},
               {"\\\\.\\PhysicalDrive2", false}};
  for (const Case& c : cases) {
    Handle h = storage.OpenVolume(c.path);
    EXPECT_EQ(h != kInvalidHandle, c.opens) << c.path;
    // Holds for failures as well as successes: a failed open gives kInvalidHandle, not zero, so
    // callers must not test a handle against 0.
    EXPECT_NE(h, 0u);
  }
  // C can be opened like the others, yet its handle refuses commands and locking. A successful
  // open is therefore no proof that there is a station disk behind it.
  Handle c = OpenLetter(storage, 'C');
  PassThrough tur(Cdb({0x00}), false, 0);
  EXPECT_FALSE(tur.Run(storage, c)) << "the fixed disk takes no commands";
  EXPECT_FALSE(storage.LockVolume(c));
  Handle d = OpenLetter(storage, 'D');
  EXPECT_TRUE(storage.CloseHandle(d));
  // A handle closes once. The second close fails, and so does a command sent through the closed
  // handle.
  EXPECT_FALSE(storage.CloseHandle(d));
  EXPECT_FALSE(tur.Run(storage, d));
}

TEST_F(StationStorageTest, PassThroughDecodesTheHeaderAndRefusesABadOne) {
  auto station = Make(Disks(1));
  ClearAttention(*station);
  StationStorage storage(station);
  Handle h = OpenLetter(storage, 'D');
  const auto inquiry = Cdb({0x12, 0, 0, 0, 56});
  // Each case spoils one field of a request that is otherwise good, so a refusal can only come
  // from that field. The 56-byte data area ends at 104, so taking one off the output size is
  // enough to cut it.
  struct Case {
    const char* what;
    std::function<void(PassThrough&)> change;
    bool ok;
  } cases[] = {
      {"as sent", [](PassThrough&) {}, true},
      {"length field not 44", [](PassThrough& p) { PutLe16(&p.buffer[spt::kLength], 40); }, false},
      {"data area past the output size", [](PassThrough& p) { p.outSize -= 1; }, false},
      {"data offset inside the header", [](PassThrough& p) { PutLe32(&p.buffer[spt::kDataOffset], 8); }, false},
      {"no command bytes", [](PassThrough& p) { p.buffer[spt::kCdbLength] = 0; }, false},
      {"too many command bytes", [](PassThrough& p) { p.buffer[spt::kCdbLength] = 17; }, false},
      {"header cut short", [](PassThrough& p) { p.inSize = 40; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new request for each case, because both the change and the run alter the buffer.
    PassThrough p(inquiry, true, 56);
    c.change(p);
    EXPECT_EQ(p.Run(storage, h), c.ok);
    if (c.ok) {
      EXPECT_EQ(p.status(), kStatusGood);
      // Byte 8 is where the vendor name starts in a standard INQUIRY answer.
      EXPECT_EQ(p.data(8), 'Z');
    }
  }
  PassThrough out(Cdb({0x2A, 0, 0, 0, 0, 0, 0, 0, 1}), false, 512);
  // The write needs 48 + 512 = 560 input bytes and now declares 559, the counterpart of the output
  // size case above.
  out.inSize -= 1;
  EXPECT_FALSE(out.Run(storage, h)) << "data out past the input size";
  EXPECT_FALSE(PassThrough(inquiry, true, 56).Run(storage, 0x12345678)) << "unknown handle";
}

TEST_F(StationStorageTest, OneByteReadDeclaredAsTwoGetsTwoAndTheDataInFlagCounts) {
  auto station = Make(Disks(1, "write_protect = 1\n"));
  StationStorage storage(station);
  Handle h = OpenLetter(storage, 'D');
  PassThrough in(Cdb({0xFF, 0x01}), true, 2);
  ASSERT_TRUE(in.Run(storage, h));
  EXPECT_EQ(in.status(), kStatusGood);
  EXPECT_EQ(in.data(0), 0x08);
  // The second byte was 0xEE before the run, so a zero here was written: a disk without
  // short_answers pads its one-byte answer to the declared length.
  EXPECT_EQ(in.data(1), 0x00);

  // the same command with the flag saying data out: nothing comes back
  PassThrough out(Cdb({0xFF, 0x01}), false, 2);
  ASSERT_TRUE(out.Run(storage, h));
  // The fill is still there, so the direction follows the flag in the header and not what the
  // command code would normally do.
  EXPECT_EQ(out.data(0), 0xEE);
  EXPECT_EQ(station->TraceEntries().back().direction, DataDirection::Out);

  // a CHECK CONDITION is a delivered command: the status is in the header
  PassThrough bad(Cdb({0xC4}), false, 0);
  ASSERT_TRUE(bad.Run(storage, h));
  EXPECT_EQ(bad.status(), kStatusCheckCondition);
}

TEST_F(StationStorageTest, ARemovedDiskFailsAndComesBackWithAUnitAttention) {
  auto station = Make(Disks(2));
  ClearAttention(*station);
  StationStorage storage(station);
  // Kept across the removal on purpose. A handle belongs to one connection of the disk and not to
  // the letter, which the same disk gets back later.
  Handle old = OpenLetter(storage, 'D');
  PassThrough tur(Cdb({0x00}), false, 0);
  ASSERT_TRUE(tur.Run(storage, old));
  EXPECT_EQ(tur.status(), kStatusGood);

  station->Unplug(0);
  EXPECT_FALSE(tur.Run(storage, old));
  EXPECT_FALSE(storage.LockVolume(old));
  EXPECT_FALSE(storage.DismountVolume(old));
  EXPECT_EQ(OpenLetter(storage, 'D'), kInvalidHandle);

  station->Plug(0);
  // The disk is back at the same letter, yet only a newly opened handle reaches it. A host must
  // open the volume again after each replug.
  EXPECT_FALSE(tur.Run(storage, old)) << "a handle of the old connection stays dead";
  Handle fresh = OpenLetter(storage, 'D');
  ASSERT_NE(fresh, kInvalidHandle);
  ASSERT_TRUE(tur.Run(storage, fresh));
  EXPECT_EQ(tur.status(), kStatusCheckCondition);
  // In the 18-byte sense answer, byte 2 holds the sense key, 6 for unit attention, and byte 12 the
  // additional code, 0x29 for a power-on or reset.
  PassThrough sense(Cdb({0x03, 0, 0, 0, 18}), true, 18);
  ASSERT_TRUE(sense.Run(storage, fresh));
  EXPECT_EQ(sense.data(2), 0x06);
  EXPECT_EQ(sense.data(12), 0x29);

  EXPECT_TRUE(storage.LockVolume(fresh));
  EXPECT_TRUE(storage.DismountVolume(fresh));
  // Goes last, since ejecting takes the disk off the station and ends the connection the handle
  // depends on.
  EXPECT_TRUE(storage.EjectMedia(fresh));
  EXPECT_FALSE(station->IsPlugged(0)) << "eject unplugs";
  EXPECT_TRUE(station->IsPlugged(1));
}

// A host that finds a unit attention after a plug or reset retries the command: the transport
// fetched the sense with the failure, so the retry finds the disk ready; the sense goes back in
// the header where the request has room for it, and a REQUEST SENSE right after still reads it.
TEST_F(StationStorageTest, TheTransportFetchesTheSenseOfAFailedCommand) {
  auto station = Make(Disks(1));
  StationStorage storage(station);
  // The attention is left uncleared here, so that the first READ CAPACITY fails with it.
  Handle h = OpenLetter(storage, 'D');
  constexpr uint32_t kSenseOffset = 64;
  PassThrough capacity(Cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true, 8 + 32);
  capacity.buffer[spt::kSenseLength] = 32;
  PutLe32(&capacity.buffer[spt::kSenseOffset], kSenseOffset);
  ASSERT_TRUE(capacity.Run(storage, h));
  EXPECT_EQ(capacity.status(), kStatusCheckCondition);
  // The field goes in as the room offered, 32, and comes back as the number of sense bytes
  // delivered, 18.
  EXPECT_EQ(capacity.buffer[spt::kSenseLength], 18);
  EXPECT_EQ(capacity.buffer[kSenseOffset + 2], 0x06);
  EXPECT_EQ(capacity.buffer[kSenseOffset + 12], 0x29);
  EXPECT_EQ(station->TraceEntries().back().cdb[0], 0x03) << "the transport's REQUEST SENSE is on the bus";

  PassThrough retry(Cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true, 8);
  ASSERT_TRUE(retry.Run(storage, h));
  EXPECT_EQ(retry.status(), kStatusGood);
  // READ CAPACITY gives the address of the last block in big-endian order and not the block count,
  // hence 64 - 1 = 63.
  EXPECT_EQ(GetBe32(&retry.buffer[kDataOffset]), 63u) << "last LBA of a 64-sector disk";

  // a failed command with no room for sense: the host's own REQUEST SENSE reads it once
  PassThrough bad(Cdb({0xC4}), false, 0);
  ASSERT_TRUE(bad.Run(storage, h));
  EXPECT_EQ(bad.status(), kStatusCheckCondition);
  // Counted after the failure, so the REQUEST SENSE that the transport sent by itself is already
  // included and any growth would come from the host's own one.
  const size_t traced = station->TraceEntries().size();
  PassThrough sense(Cdb({0x03, 0, 0, 0, 18}), true, 18);
  ASSERT_TRUE(sense.Run(storage, h));
  EXPECT_EQ(sense.status(), kStatusGood);
  EXPECT_EQ(sense.data(2), 0x05);
  EXPECT_EQ(sense.data(12), 0x20);
  EXPECT_EQ(station->TraceEntries().size(), traced) << "answered from what the transport fetched";
  ASSERT_TRUE(sense.Run(storage, h));
  // The same buffer held 0x05 from the run before, so the zero is a new answer and not a leftover.
  EXPECT_EQ(sense.data(2), 0x00) << "read once";
}

// A disk that answers short says how much it left unsent, and the length field carries it: an
// allocation-length command is done with what came, any other is no full transfer. A disk
// that pads its answer to the transfer reports every byte.
TEST_F(StationStorageTest, AShortAnswerCarriesItsResidue) {
  // Only disk1 at D gets short_answers; disk2 at E pads. The same commands sent to both letters
  // show the difference.
  auto station = Make(Disks(2, "short_answers = on\nwrite_protect = 1\n"));
  ClearAttention(*station);
  StationStorage storage(station);
  struct Case {
    const char* what;
    char letter;
    std::vector<uint8_t> cdb;
    uint32_t length;
    uint8_t status;
    uint32_t came;
  } cases[] = {
      {"INQUIRY of 96: the standard 36", 'D', Cdb({0x12, 0, 0, 0, 96}), 96, kStatusGood, 36},
      {"MODE SENSE of 8: the header", 'D', Cdb({0x1A, 0, 0x3F, 0, 8}), 8, kStatusGood, 4},
      {"a vendor read of 2 given 1", 'D', Cdb({0xFF, 0x01}), 2, spt::kStatusShortTransfer, 1},
      {"a padding disk's INQUIRY of 96", 'E', Cdb({0x12, 0, 0, 0, 96}), 96, kStatusGood, 96},
      {"a padding disk's MODE SENSE of 8", 'E', Cdb({0x1A, 0, 0x3F, 0, 8}), 8, kStatusGood, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PassThrough p(c.cdb, true, c.length);
    ASSERT_TRUE(p.Run(storage, OpenLetter(storage, c.letter)));
    EXPECT_EQ(p.status(), c.status);
    // The transfer length is both input and output: the INQUIRY asks for 96 and finds 36 here
    // afterwards. Send a request again only after setting it back, or it asks for less.
    EXPECT_EQ(GetLe32(&p.buffer[spt::kTransferLength]), c.came);
    // The area was filled with 0xEE, so zeros past the part that came show that the rest was
    // cleared. For the padding disk came equals length and the loop has nothing to check.
    for (uint32_t i = c.came; i < c.length; ++i) ASSERT_EQ(p.data(i), 0) << "nothing of the buffer's old bytes at " << i;
  }
  PassThrough mode(Cdb({0x1A, 0, 0x3F, 0, 8}), true, 8);
  ASSERT_TRUE(mode.Run(storage, OpenLetter(storage, 'D')));
  EXPECT_EQ(mode.data(2) & 0x80, 0x80) << "the write-protect bit is in the 4 bytes that came";
  PassThrough inquiry(Cdb({0x12, 0, 0, 0, 96}), true, 96);
  ASSERT_TRUE(inquiry.Run(storage, OpenLetter(storage, 'D')));
  EXPECT_EQ(inquiry.data(8), 'Z');
}

TEST_F(StationStorageTest, AHangingCommandFailsAfterTheTimeOutOnTheInjectedClock) {
  auto station = Make(Disks(1, "hang_command = FF 02\n"));
  StationStorage storage(station);
  Handle h = OpenLetter(storage, 'D');
  PassThrough hang(Cdb({0xFF, 0x02}), true, 16);
  uint64_t start = clock_->TickMs();
  EXPECT_FALSE(hang.Run(storage, h));
  // The run itself moves the injected clock by the request's time-out of 4 seconds, so the test
  // does not really wait.
  EXPECT_EQ(clock_->TickMs() - start, 4000u);
  // The command did reach the disk, so it is in the trace, marked as not completed.
  EXPECT_FALSE(station->TraceEntries().back().completed);
  PassThrough next(Cdb({0xFF, 0x01}), true, 2);
  EXPECT_TRUE(next.Run(storage, h)) << "the disk still answers other commands";
}

TEST_F(StationStorageTest, HangCountLetsTheLaterCommandsThrough) {
  auto station = Make(Disks(1, "hang_command = FF 02\nhang_count = 2\n"));
  StationStorage storage(station);
  Handle h = OpenLetter(storage, 'D');
  PassThrough info(Cdb({0xFF, 0x02}), true, 16);
  EXPECT_FALSE(info.Run(storage, h));
  EXPECT_FALSE(info.Run(storage, h));
  EXPECT_TRUE(info.Run(storage, h)) << "the third is answered";
  EXPECT_TRUE(info.Run(storage, h));
  // set at run time, the count starts afresh
  station->SetHangCommand(0, {0xFF, 0x02}, 1);
  EXPECT_FALSE(info.Run(storage, h));
  EXPECT_TRUE(info.Run(storage, h));
  station->SetHangCommand(0, {0xFF, 0x02});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(info.Run(storage, h)) << "without a count every one hangs";
}

// The seeded removal: the disk is pulled out as the n-th command of its prefix comes, which finds
// it gone, as every later command does; the listeners hear of it as of any unplug. It fires once.
TEST_F(StationStorageTest, UnplugFaultPullsTheDiskOutAtItsCommand) {
  auto station = Make(Disks(2, "unplug_command = FF 02\nunplug_count = 2\n"));
  std::vector<std::pair<size_t, bool>> heard;
  // Set after the station is made, so the first plugging of the disks is not heard and the list
  // starts empty.
  station->SetPlugListener([&](size_t index, bool plugged) { heard.emplace_back(index, plugged); });
  StationStorage storage(station);
  Handle h = OpenLetter(storage, 'D');
  PassThrough info(Cdb({0xFF, 0x02}), true, 16);
  PassThrough status(Cdb({0xFF, 0x01}), true, 2);
  // Leaves only this test's commands in the trace. The first FF 02 and the FF 01 are the two
  // entries expected below; the FF 02 that triggers the removal is not recorded.
  station->ClearTrace();

  EXPECT_TRUE(info.Run(storage, h));
  EXPECT_TRUE(status.Run(storage, h)) << "other commands do not count";
  EXPECT_TRUE(heard.empty());
  EXPECT_FALSE(info.Run(storage, h));
  EXPECT_FALSE(station->IsPlugged(0));
  EXPECT_TRUE(station->IsPlugged(1));
  EXPECT_EQ(heard, (std::vector<std::pair<size_t, bool>>{{0, false}}));
  EXPECT_EQ(station->TraceEntries().size(), 2u) << "the command that pulled it out never reached it";
  EXPECT_FALSE(status.Run(storage, h));

  station->Plug(0);
  Handle again = OpenLetter(storage, 'D');
  ClearAttention(*station);
  // Three more FF 02 commands go past the count of 2, so a fault that armed itself again on
  // replugging would show here.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(info.Run(storage, again));
  EXPECT_TRUE(station->IsPlugged(0));
}

// Removal during a run: after a number of the disk's commands or a time since the opening, and
// back after replug_after_ms (seen by the next command or drive poll), with a fresh unit attention.
TEST_F(StationStorageTest, UnplugAfterCommandsOrTimeAndReplugAfterADelay) {
  // The number in unplug_after includes the command that fails: with 3, two are answered and the
  // third finds the disk gone. With a unit of ms, written with or without a space, it is a time,
  // and the first command after 3000 ms already fails.
  struct Case {
    const char* keys;
    int answered;          // commands answered before the one that finds the disk gone
    uint64_t advanceMs;    // clock moved before the commands
    bool comesBack;
  } cases[] = {
      {"unplug_after = 3\n", 2, 0, false},
      {"unplug_after = 3\nreplug_after_ms = 500\n", 2, 0, true},
      {"unplug_after = 3000ms\n", 0, 3000, false},
      {"unplug_after = 3000 ms\nreplug_after_ms = 500\n", 0, 3000, true},
      {"unplug_command = FF 02\nunplug_count = 2\nreplug_after_ms = 500\n", 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    auto station = Make(Disks(2, c.keys));
    std::vector<std::pair<size_t, bool>> heard;
    station->SetPlugListener([&](size_t index, bool plugged) { heard.emplace_back(index, plugged); });
    StationStorage storage(station);
    Handle h = OpenLetter(storage, 'D');
    PassThrough info(Cdb({0xFF, 0x02}), true, 16);
    clock_->Advance(c.advanceMs);
    for (int i = 0; i < c.answered; ++i) EXPECT_TRUE(info.Run(storage, h)) << "command " << i + 1;
    EXPECT_FALSE(info.Run(storage, h));
    EXPECT_FALSE(station->IsPlugged(0));
    // The delay is 500 ms, so the disk must still be out after 400; the further 600 bring the
    // total to 1000, well past it.
    clock_->Advance(400);
    EXPECT_EQ(storage.LogicalDrives() & (1u << ('D' - 'A')), 0u) << "not back before its time";
    clock_->Advance(600);
    // This poll is what brings a due disk back, so it has to come before IsPlugged and the
    // listener's list are checked.
    const bool back = (storage.LogicalDrives() & (1u << ('D' - 'A'))) != 0;
    EXPECT_EQ(back, c.comesBack);
    EXPECT_EQ(station->IsPlugged(0), c.comesBack);
    std::vector<std::pair<size_t, bool>> want{{0, false}};
    if (c.comesBack) want.emplace_back(0, true);
    EXPECT_EQ(heard, want);
    EXPECT_FALSE(info.Run(storage, h)) << "a handle of the old connection stays dead";
    if (!c.comesBack) continue;
    Handle again = OpenLetter(storage, 'D');
    ClearAttention(*station);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(info.Run(storage, again)) << "the fault fires once";
  }
}

// ---- ASPI

AspiRequest ExecuteRequest(uint8_t adapter, uint8_t target, const std::vector<uint8_t>& cdb, uint8_t flags,
                           uint8_t* data, uint32_t length) {
  // The LUN is not set here; tests that need another one write it into the bytes afterwards. The
  // data buffer is only pointed to, so it must live as long as the request may be pending.
  AspiRequest r;
  r.bytes[srb::kCommand] = srb::kExecuteCommand;
  r.bytes[srb::kAdapter] = adapter;
  r.bytes[srb::kFlags] = flags;
  r.bytes[srb::kTarget] = target;
  PutLe32(&r.bytes[srb::kDataLength], length);
  r.bytes[srb::kCdbLength] = 12;
  std::copy(cdb.begin(), cdb.end(), r.bytes + srb::kCdb);
  r.data = data;
  return r;
}

class StationAspiTest : public StationTest {};

TEST_F(StationAspiTest, ModuleVariants) {
  // In the support info the low byte is the number of adapters and the next one the status. Nine
  // disks need a second adapter, giving 0x0102, while no disks still give one. The bad_info
  // variant changes the status from 1 to 4.
  struct Case {
    std::string station;
    int disks;
    const char* name;
    bool loads;
    bool hasSend;
    uint32_t supportInfo;
  } cases[] = {
      {"", 3, "WNASPI32.DLL", true, true, 0x0101},
      {"", 3, "wnaspi32.dll", true, true, 0x0101},
      {"", 3, "OTHER.DLL", false, false, 0},
      {"", 9, "WNASPI32.DLL", true, true, 0x0102},
      {"", 0, "WNASPI32.DLL", true, true, 0x0101},
      {"aspi_adapters = 3\n", 3, "WNASPI32.DLL", true, true, 0x0103},
      {"aspi = missing\n", 3, "WNASPI32.DLL", false, false, 0},
      {"aspi = no_entry\n", 3, "WNASPI32.DLL", true, false, 0x0101},
      {"aspi = bad_info\n", 3, "WNASPI32.DLL", true, true, 0x0401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.station + std::to_string(c.disks) + c.name);
    StationAspi aspi(Make("[station]\n" + c.station + Disks(c.disks)));
    auto module = aspi.LoadModule(c.name);
    ASSERT_EQ(module != nullptr, c.loads);
    if (!module) continue;
    auto info = module->FindSupportInfo("GetASPI32SupportInfo");
    ASSERT_TRUE(info);
    EXPECT_EQ(info(), c.supportInfo);
    EXPECT_EQ(static_cast<bool>(module->FindSendCommand("SendASPI32Command")), c.hasSend);
    // Functions are found by their exact export name; an unknown one gives an empty function that
    // must not be called.
    EXPECT_FALSE(module->FindSupportInfo("SomethingElse"));
  }
}

TEST_F(StationAspiTest, EachDiskAnswersAtItsAdapterAndTarget) {
  auto station = Make(Disks(9));
  ClearAttention(*station);
  // Leaves a hole at target 2. The disks after it keep their targets, as the INQUIRY to target 3
  // below shows.
  station->Unplug(2);
  StationAspi aspi(station);
  // Only the function is kept, not the module it came from, so it must go on working without the
  // caller holding the module.
  auto send = aspi.LoadModule("WNASPI32.DLL")->FindSendCommand("SendASPI32Command");
  // Eight targets make an adapter, so the disk of index 8 is at adapter 1, target 0. An absent
  // disk and a CHECK CONDITION give the same error status; only the trace tells whether a disk was
  // reached.
  struct Case {
    const char* what;
    uint8_t adapter, target;
    std::vector<uint8_t> cdb;
    uint8_t want;
    long disk;  // in the trace; -1: nothing reached a disk
  } cases[] = {
      {"ninth disk", 1, 0, Cdb({0x00}), srb::kStatusDone, 8},
      {"first disk", 0, 0, Cdb({0x00}), srb::kStatusDone, 0},
      {"no disk there", 1, 1, Cdb({0x00}), srb::kStatusError, -1},
      {"no such adapter", 2, 0, Cdb({0x00}), srb::kStatusError, -1},
      {"unplugged", 0, 2, Cdb({0x00}), srb::kStatusError, -1},
      {"CHECK CONDITION", 0, 1, Cdb({0xC4}), srb::kStatusError, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    station->ClearTrace();
    AspiRequest r = ExecuteRequest(c.adapter, c.target, c.cdb, 0, nullptr, 0);
    EXPECT_EQ(send(&r), c.want);
    EXPECT_EQ(r.Status(), c.want);
    auto trace = station->TraceEntries();
    // The failed command leaves one entry and not two: this path adds no REQUEST SENSE of its own
    // to the trace, unlike the pass-through.
    ASSERT_EQ(trace.size(), c.disk < 0 ? 0u : 1u);
    if (c.disk >= 0) {
      EXPECT_EQ(trace[0].disk, static_cast<size_t>(c.disk));
    }
  }

  uint8_t inquiry[56] = {};
  AspiRequest r = ExecuteRequest(0, 3, Cdb({0x12, 0, 0, 0, 56}), srb::kFlagDataIn, inquiry, sizeof inquiry);
  EXPECT_EQ(send(&r), srb::kStatusDone);
  // The standard INQUIRY data ends at byte 35, so this mark is in the vendor's part right after
  // it.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry) + 36, 5), "VKDSK");
}

// An older disk with a second LUN between two plain ones: its LUNs take D and E, so the next
// disk moves to F; each LUN is a letter, a physical drive and an ASPI LUN of its own, and both
// answer for one controller with one tag.
TEST_F(StationAspiTest, ASecondLunHasItsOwnLetterPhysicalDriveAndAspiLun) {
  const std::string older = "chip = 0x22\nflash_id = 98 75\n";
  auto station = Make("[disk1]\n" + older + "second_lun = on\n[disk2]\n" + older);
  ClearAttention(*station);
  StationStorage storage(station);
  auto bit = [](char c) { return 1u << (c - 'A'); };
  EXPECT_EQ(storage.LogicalDrives(), bit('C') | bit('D') | bit('E') | bit('F'));
  EXPECT_EQ(station->DriveLetter(0, 1), 'E');
  EXPECT_EQ(station->DriveLetter(1), 'F');
  // Zero means that the disk has no such LUN, so it has no letter for it.
  EXPECT_EQ(station->DriveLetter(1, 1), 0);
  EXPECT_EQ(station->DiskAtLetter('E'), 0u);

  // Uses EXPECT and not ASSERT, because gtest's fatal checks return without a value and cannot
  // stand in a lambda that returns a string.
  auto inquiryAt = [&](std::string_view path) {
    Handle h = storage.OpenVolume(path);
    PassThrough inquiry(Cdb({0x12, 0, 0, 0, 56}), true, 56);
    EXPECT_NE(h, kInvalidHandle) << path;
    EXPECT_TRUE(inquiry.Run(storage, h)) << path;
    storage.CloseHandle(h);
    return std::string(reinterpret_cast<const char*>(&inquiry.buffer[kDataOffset + 36]), 5);
  };
  EXPECT_EQ(inquiryAt(platform::VolumePath('D')), "VKDSK");
  EXPECT_EQ(inquiryAt(platform::VolumePath('E')), "VKDSL");
  // Physical drives count LUNs and not disks: the first disk takes 1 and 2, so the next one is 3.
  EXPECT_EQ(inquiryAt("\\\\.\\PhysicalDrive2"), "VKDSL") << "the second LUN's physical drive";
  EXPECT_EQ(inquiryAt("\\\\.\\PhysicalDrive3"), "VKDSK") << "the next disk's";

  StationAspi aspi(station);
  auto send = aspi.LoadModule("WNASPI32.DLL")->FindSendCommand("SendASPI32Command");
  struct Case {
    uint8_t target, lun;
    uint8_t want;
    char mark;  // INQUIRY byte 40
  } cases[] = {{0, 0, srb::kStatusDone, 'K'}, {0, 1, srb::kStatusDone, 'L'},
               {1, 1, srb::kStatusError, 0}, {0, 2, srb::kStatusError, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.target) + ":" + std::to_string(c.lun));
    uint8_t inquiry[56] = {};
    AspiRequest r = ExecuteRequest(0, c.target, Cdb({0x12, 0, 0, 0, 56}), srb::kFlagDataIn, inquiry, sizeof inquiry);
    r.bytes[srb::kLun] = c.lun;
    EXPECT_EQ(send(&r), c.want);
    // Byte 40 is the last letter of the five-letter mark at 36. After an error the zeroed buffer
    // must be untouched, hence the mark of 0.
    EXPECT_EQ(static_cast<char>(inquiry[40]), c.mark);
  }

  // The tag written through one LUN is read through the other, and goes at power-off.
  auto tagAt = [&](uint8_t lun, std::optional<uint8_t> write) {
    uint8_t tag = 0xEE;
    AspiRequest r = write ? ExecuteRequest(0, 0, Cdb({0xFF, 0x14, *write}), 0, nullptr, 0)
                          : ExecuteRequest(0, 0, Cdb({0xFF, 0x13}), srb::kFlagDataIn, &tag, 1);
    r.bytes[srb::kLun] = lun;
    EXPECT_EQ(send(&r), srb::kStatusDone);
    return tag;
  };
  tagAt(1, 0x81);
  EXPECT_EQ(tagAt(0, std::nullopt), 0x81);
  EXPECT_EQ(tagAt(1, std::nullopt), 0x81);
  station->Unplug(0);
  station->Plug(0);
  ClearAttention(*station);
  EXPECT_EQ(tagAt(1, std::nullopt), 0);
}

TEST_F(StationAspiTest, AHangingRequestStaysPendingAndIsAbandonedOnAbort) {
  auto station = Make(Disks(1, "hang_command = FF 02\n"));
  StationAspi aspi(station);
  auto send = aspi.LoadModule("WNASPI32.DLL")->FindSendCommand("SendASPI32Command");
  // Must outlive the pending request, which still points to it.
  uint8_t info[16];
  AspiRequest hung = ExecuteRequest(0, 0, Cdb({0xFF, 0x02}), srb::kFlagDataIn, info, sizeof info);
  // There is no time-out on this path: the request stays pending until the caller aborts it, where
  // a pass-through run would fail by itself after its time-out.
  EXPECT_EQ(send(&hung), srb::kStatusPending);
  EXPECT_EQ(hung.Status(), srb::kStatusPending);
  EXPECT_EQ(aspi.PendingRequests(), 1u);

  AspiRequest abort;
  abort.bytes[srb::kCommand] = srb::kAbortRequest;
  abort.target = &hung;
  EXPECT_EQ(send(&abort), srb::kStatusDone);
  EXPECT_EQ(abort.Status(), srb::kStatusDone);
  // An aborted request keeps its pending status, so a caller that waits for the status to change
  // after an abort would wait forever. The abort's own status is the one to look at.
  EXPECT_EQ(hung.Status(), srb::kStatusPending) << "the layer never touches it again";
  EXPECT_EQ(aspi.PendingRequests(), 0u);
  EXPECT_EQ(aspi.AbandonedRequests(), 1u);
}

// ---- installation and threads

TEST_F(StationStorageTest, PortWorkersDriveTheirDisksSideBySideWhileOneIsPlugged) {
  auto station = Make(Disks(4));
  ClearAttention(*station);
  StationStorage storage(station);
  std::atomic<bool> stop{false};
  // Worker threads count their failures here, and the main thread checks the total once after all
  // have been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value, since the loop variable changes and ends while the thread
    // runs. Each worker has a disk of its own, so no other writes its sectors.
    workers.emplace_back([&, i] {
      Handle h = OpenLetter(storage, static_cast<char>('D' + i));
      for (int n = 0; n < 200; ++n) {
        // Wraps within the disk's 64 sectors, so the 200 rounds write each sector again with a new
        // fill.
        uint8_t lba = static_cast<uint8_t>(n % 64);
        PassThrough write(Cdb({0x2A, 0, 0, 0, 0, lba, 0, 0, 1}), false, 512, static_cast<uint8_t>(i * 50 + n));
        PassThrough read(Cdb({0x28, 0, 0, 0, 0, lba, 0, 0, 1}), true, 512);
        // The last byte of the sector is compared, so a transfer that stops early does not pass.
        // The expected value is cut to a byte like the fill: for i = 2 and n = 199 it is 299 - 256
        // = 43.
        if (!write.Run(storage, h) || write.status() != kStatusGood || !read.Run(storage, h) ||
            read.data(511) != static_cast<uint8_t>(i * 50 + n)) {
          ++failures;
        }
      }
    });
  }
  workers.emplace_back([&] {
    while (!stop) {
      Handle h = OpenLetter(storage, 'G');
      PassThrough tur(Cdb({0x00}), false, 0);
      // The result is ignored, because the main thread may pull the disk out at any moment. The
      // open can fail too, so the run and the close must cope with an invalid handle.
      tur.Run(storage, h);
      storage.CloseHandle(h);
    }
  });
  // Plugging, drive polls and trace reads run against the workers' commands, so the station's
  // shared state is used from several threads at once.
  for (int n = 0; n < 50; ++n) {
    station->Unplug(3);
    station->Plug(3);
    storage.LogicalDrives();
    station->TraceEntries();
  }
  // The three disk workers are joined first, so the one at G keeps opening and closing during
  // their whole run. It ends only when stop is set, so setting it must come before its join.
  for (size_t i = 0; i < 3; ++i) workers[i].join();
  stop = true;
  workers.back().join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zql::flashsim
