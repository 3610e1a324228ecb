// The sender against recording fakes of the storage and ASPI services: what exactly goes out
// on each route, and what comes back to the caller.
#include "drive/scsi_sender.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "drive/chip_commands.h"
#include "drive/usb_disk_table.h"
#include "platform/aspi.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/storage.h"

namespace zql::drive {
namespace {

namespace spt = platform::spt;
namespace srb = platform::srb;

struct SeenPassThrough {
  uint32_t handle = 0, inSize = 0, outSize = 0, declared = 0, timeout = 0, dataOffset = 0;
  uint8_t dataIn = 0, cdbLength = 0;
  std::vector<uint8_t> cdb, dataOut;
};

class RecordingStorage : public platform::StorageService {
 public:
  std::vector<SeenPassThrough> seen;
  std::vector<uint8_t> reply;  // data-in bytes to give back
  uint8_t scsiStatus = 0;
  bool fail = false;
  std::optional<uint32_t> moved;  // a transfer that came back short: the bytes it moved
  bool shortIsWhole = false;      // ...and was the device's whole answer (status kept, rest zero)
  std::optional<uint8_t> refuse;  // requests of this opcode never reach the device
  uint32_t takesMs = 0;  // how long the request keeps the caller, on the injected clock

  uint32_t LogicalDrives() override { return 0; }
  platform::DriveType GetDriveType(char) override { return platform::DriveType::NoRootDir; }
  platform::Handle OpenVolume(std::string_view) override { return platform::kInvalidHandle; }
  bool CloseHandle(platform::Handle) override { return true; }
  bool ScsiPassThrough(platform::Handle h, uint8_t* b, uint32_t in, uint32_t out) override {
    SeenPassThrough s;
    s.handle = h;
    s.inSize = in;
    s.outSize = out;
    s.declared = GetLe32(b + spt::kTransferLength);
    s.timeout = GetLe32(b + spt::kTimeOut);
    s.dataOffset = GetLe32(b + spt::kDataOffset);
    s.dataIn = b[spt::kDataIn];
    s.cdbLength = b[spt::kCdbLength];
    s.cdb.assign(b + spt::kCdb, b + spt::kCdb + 12);
    if (!s.dataIn) s.dataOut.assign(b + s.dataOffset, b + s.dataOffset + s.declared);
    if (s.dataIn) {
      for (uint32_t i = 0; i < s.declared; ++i) b[s.dataOffset + i] = i < reply.size() ? reply[i] : 0xEE;
    }
    b[spt::kScsiStatus] = scsiStatus;
    if (moved) {
      if (shortIsWhole) {
        for (uint32_t i = *moved; i < s.declared; ++i) b[s.dataOffset + i] = 0;
      } else {
        b[spt::kScsiStatus] = spt::kStatusShortTransfer;
      }
      PutLe32(b + spt::kTransferLength, *moved);
    }
    seen.push_back(s);
    platform::GetClock().SleepMs(takesMs);
    if (refuse && s.cdb[0] == *refuse) return false;
    return !fail;
  }
  bool LockVolume(platform::Handle) override { return true; }
  bool DismountVolume(platform::Handle) override { return true; }
  bool EjectMedia(platform::Handle) override { return true; }
};

// An ASPI layer whose behaviour each test picks.
struct AspiBehaviour {
  bool present = true, hasSupportInfo = true, hasSend = true;
  uint32_t supportInfo = 0x0101;
  bool neverComplete = false;
  uint8_t completeWith = srb::kStatusDone;
  std::vector<uint8_t> reply;
  std::vector<std::vector<uint8_t>> blocks;  // each executed request block as it arrived
  int aborts = 0;
};

class FakeModule : public platform::LoadedModule {
 public:
  explicit FakeModule(AspiBehaviour* b) : b_(b) {}
  platform::AspiSupportInfoFn FindSupportInfo(std::string_view name) override {
    if (!b_->hasSupportInfo || name != "GetASPI32SupportInfo") return {};
    return [b = b_] { return b->supportInfo; };
  }
  platform::AspiSendCommandFn FindSendCommand(std::string_view name) override {
    if (!b_->hasSend || name != "SendASPI32Command") return {};
    return [b = b_](platform::AspiRequest* r) -> uint32_t {
      if (r->bytes[srb::kCommand] == srb::kAbortRequest) {
        ++b->aborts;
        r->SetStatus(srb::kStatusDone);
        return srb::kStatusDone;
      }
      b->blocks.emplace_back(r->bytes, r->bytes + srb::kSize);
      if (b->neverComplete) return srb::kStatusPending;
      uint32_t len = GetLe32(r->bytes + srb::kDataLength);
      if (r->bytes[srb::kFlags] == srb::kFlagDataIn) {
        for (uint32_t i = 0; i < len && i < b->reply.size(); ++i) r->data[i] = b->reply[i];
      }
      r->SetStatus(b->completeWith);
      return b->completeWith;
    };
  }

 private:
  AspiBehaviour* b_;
};

class FakeModules : public platform::ModuleService {
 public:
  explicit FakeModules(AspiBehaviour* b) : b_(b) {}
  std::unique_ptr<platform::LoadedModule> LoadModule(std::string_view name) override {
    names.emplace_back(name);
    if (!b_->present) return nullptr;
    return std::make_unique<FakeModule>(b_);
  }
  std::vector<std::string> names;

 private:
  AspiBehaviour* b_;
};

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage = std::make_shared<RecordingStorage>();
    platform::SetStorage(storage);
    modules = std::make_shared<FakeModules>(&aspi);
    platform::SetModules(modules);
    clock = std::make_shared<platform::FakeClock>();
    platform::SetClock(clock);
  }
  void TearDown() override {
    sender.UnloadAspiLibrary();
    platform::SetStorage(nullptr);
    platform::SetModules(nullptr);
    platform::SetClock(nullptr);
  }
  void UseAspi() {
    sender.SetDriveLetterMode(false);
    ASSERT_EQ(sender.LoadAspiLibrary(), kAspiLoaded);
  }

  std::shared_ptr<RecordingStorage> storage;
  AspiBehaviour aspi;
  std::shared_ptr<FakeModules> modules;
  std::shared_ptr<platform::FakeClock> clock;
  ScsiSender sender;  // each test starts with a sender of its own: nothing learnt, nothing loaded
};

const Cdb12 kStatusByte = {0xFF, 0x01};

TEST_F(SenderTest, PassThroughHeaderCarriesTheCommand) {
  std::vector<uint8_t> out(512, 0x5A);
  Cdb12 write10 = {0x2A, 0, 0, 0, 0, 7, 0, 0, 1};
  ASSERT_NE(sender.Send(0x1234, write10, out.data(), 512, kDirOut), 0);
  ASSERT_EQ(storage->seen.size(), 1u);
  const auto& s = storage->seen[0];
  EXPECT_EQ(s.handle, 0x1234u);
  EXPECT_EQ(s.cdbLength, 12);
  EXPECT_EQ(s.cdb, std::vector<uint8_t>(write10.begin(), write10.end()));
  EXPECT_EQ(s.timeout, 4u);
  EXPECT_EQ(s.dataOffset, 48u);
  EXPECT_EQ(s.dataIn, 0);
  EXPECT_EQ(s.declared, 512u);
  EXPECT_EQ(s.inSize, 48u + 512u);
  EXPECT_EQ(s.outSize, 44u);
  EXPECT_EQ(s.dataOut, out);
}

TEST_F(SenderTest, OneByteReadTravelsAsTwoAndReturnsOnlyTheFirst) {
  storage->reply = {0x08, 0x77};
  uint8_t buf[2] = {0xAA, 0xBB};
  ASSERT_NE(sender.Send(7, kStatusByte, buf, 1, kDirIn), 0);
  const auto& s = storage->seen.at(0);
  EXPECT_EQ(s.declared, 2u);
  EXPECT_EQ(s.dataIn, 1);
  EXPECT_EQ(s.outSize, 48u + 2u);
  EXPECT_EQ(buf[0], 0x08);
  EXPECT_EQ(buf[1], 0xBB) << "the padding byte must not reach the caller";
}

TEST_F(SenderTest, AShortTransferFailsUnlessItCarriedTheOneByteAskedFor) {
  struct Case {
    const char* name;
    uint32_t length;
    int direction;
    uint32_t moved;
    bool done;
  } cases[] = {
      {"1-byte read, the byte asked for came", 1, kDirIn, 1, true},
      {"1-byte read, nothing came", 1, kDirIn, 0, false},
      {"512-byte read, 500 came", 512, kDirIn, 500, false},
      {"1-byte write, one of two taken", 1, kDirOut, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage->moved = c.moved;
    std::vector<uint8_t> buf(c.length);
    EXPECT_EQ(sender.Send(7, kStatusByte, buf.data(), c.length, c.direction) != 0, c.done);
  }
}

TEST_F(SenderTest, OneByteWriteCarriesAZeroSecondByte) {
  uint8_t value = 0x33;
  ASSERT_NE(sender.Send(7, {0xFF, 0x04, 0x33}, &value, 1, kDirOut), 0);
  EXPECT_EQ(storage->seen.at(0).dataOut, (std::vector<uint8_t>{0x33, 0x00}));
}

TEST_F(SenderTest, ZeroLengthGoesOutWithoutDataWhateverTheDirection) {
  uint8_t dummy = 0;
  ASSERT_NE(sender.Send(7, {0xFF, 0x1D}, &dummy, 0, kDirOut), 0);
  const auto& s = storage->seen.at(0);
  EXPECT_EQ(s.dataIn, 0);
  EXPECT_EQ(s.declared, 0u);
  EXPECT_EQ(s.inSize, 44u);
  EXPECT_EQ(s.outSize, 44u);

  UseAspi();
  ASSERT_NE(sender.Send(1, {0xFF, 0x1D}, &dummy, 0, kDirOut), 0);
  EXPECT_EQ(aspi.blocks.at(0)[srb::kFlags], 0);
  EXPECT_EQ(GetLe32(aspi.blocks.at(0).data() + srb::kDataLength), 0u);
}

TEST_F(SenderTest, FailuresOfThePassThroughRoute) {
  uint8_t b[2] = {};
  storage->scsiStatus = 0x02;
  EXPECT_EQ(sender.Send(7, kStatusByte, b, 1, kDirIn), 0) << "check condition";
  storage->scsiStatus = 0;
  storage->fail = true;
  EXPECT_EQ(sender.Send(7, kStatusByte, b, 1, kDirIn), 0) << "request failed";
}

// The request only says that it failed. One that kept the caller for the whole time-out was not
// answered, whether it comes back refused (as a station's) or with a check condition (as SG_IO
// reports a time-out); three of them in a row give the disk up. One refused at once no longer
// reaches a device: the disk is gone. A check condition within the time-out is an answer.
TEST_F(SenderTest, HowAFailedRequestCountsTowardsGivingTheDiskUp) {
  struct Case {
    const char* name;
    bool requestFails;
    uint8_t scsiStatus;
    uint32_t takesMs;
    int givenUpAfter;  // commands; 0: never
  };
  const Case cases[] = {
      {"refused after the whole time-out", true, 0, 4000, 3},
      {"check condition after the whole time-out", false, 0x02, 4000, 3},
      {"check condition just within it", false, 0x02, 3999, 0},
      {"refused at once", true, 0, 0, 1},
  };
  uint8_t b[2] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender.ForgetAllDiskAnswers();
    storage->fail = c.requestFails;
    storage->scsiStatus = c.scsiStatus;
    storage->takesMs = c.takesMs;
    for (int n = 1; n <= 4; ++n) {
      storage->seen.clear();
      EXPECT_EQ(sender.Send(7, kStatusByte, b, 1, kDirIn), 0);
      const bool givenUpBefore = c.givenUpAfter != 0 && n > c.givenUpAfter;
      ASSERT_EQ(storage->seen.empty(), givenUpBefore) << "command " << n;
      if (!givenUpBefore) {
        EXPECT_EQ(storage->seen[0].cdb[0], kStatusByte[0]) << "command " << n;
      }
      EXPECT_EQ(sender.DiskAnswers(7), c.givenUpAfter == 0 || n < c.givenUpAfter) << "command " << n;
    }
  }
}

// A request refused on the way (too large for the disk, cut by a signal) gives the disk up only
// when the disk then does not answer a TEST UNIT READY either.
TEST_F(SenderTest, ARefusedRequestGivesTheDiskUpOnlyWhenItNoLongerAnswers) {
  struct Case {
    const char* name;
    bool probeReaches;
    uint8_t probeStatus;
    uint32_t takesMs;
    bool answers;
  };
  const Case cases[] = {
      {"the disk is ready", true, 0x00, 0, true},
      {"the disk answers with a check condition", true, 0x02, 0, true},
      {"the disk is gone", false, 0x00, 0, false},
  };
  std::vector<uint8_t> block(512);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender.ForgetAllDiskAnswers();
    storage->seen.clear();
    storage->refuse = 0x28;
    storage->fail = !c.probeReaches;
    storage->scsiStatus = c.probeStatus;
    EXPECT_EQ(sender.Send(7, {0x28, 0, 0, 0, 0, 0, 0, 0, 1}, block.data(), 512, kDirIn), 0);
    ASSERT_EQ(storage->seen.size(), 2u);
    EXPECT_EQ(storage->seen[1].cdb[0], 0x00) << "the probe is a TEST UNIT READY";
    EXPECT_EQ(storage->seen[1].declared, 0u);
    EXPECT_EQ(sender.DiskAnswers(7), c.answers);
  }
}

// A reply shorter than asked: a plain Send fails on it, Receive takes it and says how much came.
TEST_F(SenderTest, AWholeShortReplyIsReceivedWithItsLength) {
  storage->reply = {1, 2, 3, 4};
  storage->moved = 4;
  storage->shortIsWhole = true;
  uint8_t buf[8];
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(sender.Send(7, {0x1A, 0, 0x3F, 0, 8}, buf, 8, kDirIn), 0) << "a caller that needs all 8 bytes";
  uint32_t received = 99;
  std::memset(buf, 0xAA, sizeof buf);
  ASSERT_NE(sender.Receive(7, {0x1A, 0, 0x3F, 0, 8}, buf, 8, received), 0);
  EXPECT_EQ(received, 4u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
  EXPECT_TRUE(sender.DiskAnswers(7));

  storage->moved.reset();
  ASSERT_NE(sender.Receive(7, {0x1A, 0, 0x3F, 0, 8}, buf, 8, received), 0);
  EXPECT_EQ(received, 8u);
}

// The callers of the commands that may answer short read what came: a stick's 4-byte mode
// header keeps its write-protect bit, a 36-byte INQUIRY passes, and the controller tag is looked
// for only in the bytes that came.
TEST_F(SenderTest, CallersOfShortAnsweringCommandsReadTheLengthTheyGot) {
  DiskLink disk(sender, 7);
  storage->shortIsWhole = true;
  struct ModeCase {
    const char* name;
    std::vector<uint8_t> reply;
    uint32_t moved;
    int protectedBit;
  } modeCases[] = {
      {"4-byte header, protected", {0x03, 0x00, 0x80, 0x00}, 4, 1},
      {"4-byte header, writable", {0x03, 0x00, 0x00, 0x00}, 4, 0},
      {"full 8 bytes, protected", {0x0B, 0x00, 0x80, 0x08, 0, 0, 0, 0}, 8, 1},
      {"2 bytes: no flags byte", {0x03, 0x00}, 2, 0},
  };
  for (const auto& c : modeCases) {
    SCOPED_TRACE(c.name);
    storage->reply = c.reply;
    storage->moved = c.moved;
    EXPECT_EQ(ReadWriteProtectBit(disk), c.protectedBit);
  }

  // Standard data naming another vendor, with a family tag where a longer reply would carry it.
  std::vector<uint8_t> inquiry(kInquiryLength, 0);
  std::memcpy(&inquiry[8], "OTHERVND", 8);
  std::memcpy(&inquiry[36], "VKDSK", 5);
  std::vector<uint8_t> familyVendor = inquiry;
  std::memcpy(&familyVendor[8], "BELTRANO", 8);
  struct InquiryCase {
    const char* name;
    const std::vector<uint8_t>* reply;
    uint32_t moved;
    bool read;
    int maker;
  } inquiryCases[] = {
      {"56 bytes with the tag", &inquiry, kInquiryLength, true, 1},
      {"36 bytes: the tag did not come", &inquiry, 36, true, 0},
      {"36 bytes of the family's vendor", &familyVendor, 36, true, 1},
      {"40 bytes: the tag cut", &inquiry, 40, true, 0},
      {"35 bytes: standard data cut", &familyVendor, 35, false, 0},
  };
  for (const auto& c : inquiryCases) {
    SCOPED_TRACE(c.name);
    storage->reply = *c.reply;
    storage->moved = c.moved;
    uint8_t buffer[kInquiryLength];
    uint32_t received = 0;
    EXPECT_EQ(ReadInquiry(disk, buffer, kInquiryLength, &received) != 0, c.read);
    if (c.read) {
      EXPECT_EQ(received, c.moved);
    }
    EXPECT_EQ(IsMakerDevice(disk, ""), c.maker);
  }
}

// A command given a longer time-out carries it in the header, and a check condition within it is
// an answer, not a time-out, however long past the usual four seconds it came.
TEST_F(SenderTest, ACommandsOwnTimeOut) {
  uint8_t b[2] = {};
  storage->scsiStatus = 0x02;
  storage->takesMs = 29999;
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(sender.Send(7, {0xFF, 0x28}, b, 2, kDirOut, 30), 0);
  EXPECT_EQ(storage->seen.size(), 4u);
  EXPECT_EQ(storage->seen[0].timeout, 30u);
  EXPECT_TRUE(sender.DiskAnswers(7));
  // The whole of it gone: a time-out as any other.
  storage->takesMs = 30000;
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(sender.Send(7, {0xFF, 0x28}, b, 2, kDirOut, 30), 0);
  EXPECT_FALSE(sender.DiskAnswers(7));
}

TEST_F(SenderTest, LengthAboveTheDataAreaIsRefusedUnsent) {
  std::vector<uint8_t> big(kMaxTransferLength + 1);
  EXPECT_EQ(sender.Send(7, {0x28}, big.data(), kMaxTransferLength + 1, kDirIn), 0);
  EXPECT_TRUE(storage->seen.empty());
  EXPECT_NE(sender.Send(7, {0x28}, big.data(), kMaxTransferLength, kDirIn), 0);
  EXPECT_EQ(storage->seen.at(0).declared, kMaxTransferLength);
}

TEST_F(SenderTest, Handle5013IsAspiAddressZeroOnlyInAspiMode) {
  uint8_t b[2] = {};
  ASSERT_NE(sender.Send(kAspiAddressZero, kStatusByte, b, 1, kDirIn), 0);
  EXPECT_EQ(storage->seen.at(0).handle, kAspiAddressZero) << "drive-letter mode passes it on";

  UseAspi();
  ASSERT_NE(sender.Send(kAspiAddressZero, kStatusByte, b, 1, kDirIn), 0);
  ASSERT_NE(sender.Send(0x010203, kStatusByte, b, 1, kDirIn), 0);
  ASSERT_EQ(aspi.blocks.size(), 2u);
  EXPECT_EQ(aspi.blocks[0][srb::kAdapter], 0);
  EXPECT_EQ(aspi.blocks[0][srb::kTarget], 0);
  EXPECT_EQ(aspi.blocks[1][srb::kAdapter], 2);
  EXPECT_EQ(aspi.blocks[1][srb::kTarget], 3);
  EXPECT_EQ(aspi.blocks[1][srb::kLun], 1);
}

TEST_F(SenderTest, AspiRequestBlockLayout) {
  UseAspi();
  aspi.reply = {0x91, 0x02, 0x03};
  uint8_t in[16] = {};
  Cdb12 chipInfo = {0xFF, 0x02};
  ASSERT_NE(sender.Send(0x0105, chipInfo, in, 16, kDirIn), 0);
  const auto& b = aspi.blocks.at(0);
  EXPECT_EQ(b[srb::kCommand], 2);
  EXPECT_EQ(b[srb::kFlags], 0x08);
  EXPECT_EQ(GetLe32(b.data() + srb::kDataLength), 16u);
  EXPECT_EQ(b[srb::kSenseLength], 0);
  EXPECT_EQ(b[srb::kCdbLength], 12);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + srb::kCdb, b.begin() + srb::kCdb + 12),
            std::vector<uint8_t>(chipInfo.begin(), chipInfo.end()));
  EXPECT_EQ(in[0], 0x91);
  EXPECT_EQ(in[2], 0x03);

  std::vector<uint8_t> out(512, 1);
  ASSERT_NE(sender.Send(0x0105, {0x2A}, out.data(), 512, kDirOut), 0);
  EXPECT_EQ(aspi.blocks.at(1)[srb::kFlags], 0x10);
  EXPECT_TRUE(storage->seen.empty()) << "with ASPI loaded nothing goes through the pass-through";
}

TEST_F(SenderTest, AspiErrorStatusFailsTheCommand) {
  UseAspi();
  aspi.completeWith = srb::kStatusError;
  uint8_t b[2] = {};
  EXPECT_EQ(sender.Send(1, kStatusByte, b, 1, kDirIn), 0);
}

TEST_F(SenderTest, NeverCompletingAspiRequestFailsAfter4000PollsAndIsKeptAlive) {
  UseAspi();
  aspi.neverComplete = true;
  uint8_t b[4] = {};
  uint64_t before = clock->TickMs();
  EXPECT_EQ(sender.Send(1, {0xFF, 0x81}, b, 4, kDirIn), 0);
  EXPECT_EQ(clock->TickMs() - before, 4000u);
  EXPECT_EQ(clock->SleepCalls(), 4000u);
  EXPECT_EQ(aspi.aborts, 1);
  EXPECT_EQ(sender.AbandonedAspiRequests(), 1u);
  sender.UnloadAspiLibrary();
  EXPECT_EQ(sender.AbandonedAspiRequests(), 0u);
}

TEST_F(SenderTest, LoadAspiLibraryStatuses) {
  struct Case {
    const char* name;
    bool present, info, send;
    uint32_t support;
    uint32_t want;
  } cases[] = {
      {"usable", true, true, true, 0x0102, kAspiLoaded},
      {"missing", false, true, true, 0x0101, kAspiMissing},
      {"no support entry", true, false, true, 0x0101, kAspiNoEntryPoint},
      {"no send entry", true, true, false, 0x0101, kAspiNoEntryPoint},
      {"status not 1", true, true, true, 0x0401, kAspiUnusable},
      {"no adapters", true, true, true, 0x0100, kAspiUnusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aspi.present = c.present;
    aspi.hasSupportInfo = c.info;
    aspi.hasSend = c.send;
    aspi.supportInfo = c.support;
    EXPECT_EQ(sender.LoadAspiLibrary(), c.want);
    EXPECT_EQ(sender.IsAspiLoaded(), c.want == kAspiLoaded);
    EXPECT_EQ(sender.AspiAdapterCount(), c.want == kAspiLoaded ? 2 : 0);
    EXPECT_EQ(modules->names.back(), "WNASPI32.DLL");
  }
}

// Two senders side by side, as two owners keep them: one in drive-letter mode, one on the ASPI
// layer. Neither sees the other's mode, transport or record of which disks still answer, and the
// fixture's own sender sees neither.
TEST_F(SenderTest, TwoSendersSideBySideDoNotSeeEachOther) {
  ScsiSender letters;
  ScsiSender aspiLayer;
  aspiLayer.SetDriveLetterMode(false);
  ASSERT_EQ(aspiLayer.LoadAspiLibrary(), kAspiLoaded);
  EXPECT_TRUE(letters.IsDriveLetterMode());
  EXPECT_FALSE(letters.IsAspiLoaded());
  EXPECT_EQ(letters.AspiAdapterCount(), 0);
  EXPECT_EQ(aspiLayer.AspiAdapterCount(), 1);
  EXPECT_TRUE(sender.IsDriveLetterMode());
  EXPECT_FALSE(sender.IsAspiLoaded());

  uint8_t b[2] = {};
  ASSERT_NE(letters.Send(kAspiAddressZero, kStatusByte, b, 1, kDirIn), 0);
  ASSERT_NE(aspiLayer.Send(kAspiAddressZero, kStatusByte, b, 1, kDirIn), 0);
  ASSERT_EQ(storage->seen.size(), 1u);
  EXPECT_EQ(storage->seen[0].handle, kAspiAddressZero) << "passed on by the drive-letter sender";
  ASSERT_EQ(aspi.blocks.size(), 1u);
  EXPECT_EQ(aspi.blocks[0][srb::kAdapter], 0);
  EXPECT_EQ(aspi.blocks[0][srb::kTarget], 0);

  // A disk one sender found gone still answers through the other.
  storage->fail = true;
  EXPECT_EQ(letters.Send(7, kStatusByte, b, 1, kDirIn), 0);
  EXPECT_FALSE(letters.DiskAnswers(7));
  EXPECT_TRUE(aspiLayer.DiskAnswers(7));
  EXPECT_TRUE(sender.DiskAnswers(7));
  EXPECT_NE(aspiLayer.Send(7, kStatusByte, b, 1, kDirIn), 0);
  aspiLayer.ForgetAllDiskAnswers();
  sender.ForgetAllDiskAnswers();
  EXPECT_FALSE(letters.DiskAnswers(7)) << "forgotten only by the sender that knew it";

  // A request the ASPI layer never completes stays with its own sender.
  aspi.neverComplete = true;
  EXPECT_EQ(aspiLayer.Send(1, kStatusByte, b, 1, kDirIn), 0);
  EXPECT_EQ(aspiLayer.AbandonedAspiRequests(), 1u);
  EXPECT_EQ(letters.AbandonedAspiRequests(), 0u);
  letters.UnloadAspiLibrary();
  EXPECT_TRUE(aspiLayer.IsAspiLoaded());
  EXPECT_EQ(aspiLayer.AbandonedAspiRequests(), 1u);
}

}  // namespace
}  // namespace zql::drive
