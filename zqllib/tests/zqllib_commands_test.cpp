// The command builders on the station: the command block each leaves with, its direction and
// declared length, read from the station's trace; the page runs split at 128 pages; the 1-byte
// read that travels as 2; and the status each sense the emulated disk gives maps to.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "flashsim/scsi.h"
#include "platform/bytes.h"
#include "zqllib/commands.h"
#include "zqllib/enumerate.h"
#include "zqllib/tests/zqllib_fixture.h"

namespace zql::zqllib {
namespace {

using flashsim::DataDirection;
using testing::OlderDisk;
using Bytes = std::vector<uint8_t>;

// Base 0x80 with slot 0: the id the default profile gives the only disk. Open asserts it, so the
// tests can use the constant.
constexpr uint8_t kId = 0x80;

class zqllib_Commands : public testing::LibraryStation {
 protected:
  // `powerOn`: the disk's power-on unit attention left pending, as a host finds it first.
  void Open(const std::string& diskKeys = "", int windowsClass = testing::kClassNt6, bool powerOn = false) {
    Start(OlderDisk(1, diskKeys), windowsClass);
    ASSERT_EQ(OpenDeviceLibrary(), open_result::kOpened);
    uint8_t count = 0;
    std::array<uint8_t, 16> ids{};
    ASSERT_EQ(EnumerateDevices(&count, ids), 1);
    ASSERT_EQ(ids[0], kId);
    uint8_t sense[kSenseAsked];
    if (!powerOn) {
      // A pending unit attention would make the next command fail. REQUEST SENSE reports and
      // clears it, so a test's first command meets a ready disk unless the test asked for the
      // power-on state.
      ASSERT_EQ(CmdRequestSense(kId, sense, kSenseAsked), 1);
    }
    // Comes last, so that the scan and the sense read above do not show up in Sent() and index 0
    // is the test's own first command.
    station->ClearTrace();
  }
  // The command blocks the library sent (the transport's own sense reads left out).
  std::vector<flashsim::TraceEntry> Sent() const {
    std::vector<flashsim::TraceEntry> sent;
    for (const auto& entry : station->TraceEntries()) {
      // The library pads its blocks to kCdbSize, so the length tells them from the transport's
      // shorter sense reads. Entries with a note are left out as well.
      if (entry.note.empty() && entry.cdb.size() == kCdbSize) sent.push_back(entry);
    }
    return sent;
  }
};

TEST_F(zqllib_Commands, EachBuilderSendsItsCommandBlock) {
  Open("capacity = 4096\n");
  // Sized for the largest transfer in the table, the Write10 of 0x0100 sectors: 256 x 512 = 131072
  // bytes.
  std::vector<uint8_t> buffer(256 * kSectorBytes, 0);
  uint8_t* b = buffer.data();
  struct Case {
    const char* name;
    std::function<int()> call;
    Bytes cdb;
    DataDirection direction;
    uint32_t length;  // as declared on the wire
  };
  // REQUEST SENSE first: after a failed command the transport answers it from the sense it kept.
  const std::vector<Case> cases = {
      {"RequestSense", [&] { return CmdRequestSense(kId, b, 18); }, {0x03, 0, 0, 0, 18}, DataDirection::In, 18},
      {"TestUnitReady", [&] { return CmdTestUnitReady(kId); }, {0x00}, DataDirection::None, 0},
      {"LoadMedia", [&] { return CmdLoadMedia(kId); }, {0x1B, 0, 0, 0, 3}, DataDirection::None, 0},
      {"Inquiry", [&] { return CmdInquiry(kId, b, 56); }, {0x12, 0, 0, 0, 56}, DataDirection::In, 56},
      {"ReadCapacity", [&] { return CmdReadCapacity(kId, b); }, {0x25}, DataDirection::In, 8},
      {"Read10", [&] { return CmdRead10(kId, 0x01020304, 2, b); },
       {0x28, 0, 0x01, 0x02, 0x03, 0x04, 0, 0x00, 0x02}, DataDirection::In, 1024},
      {"Write10", [&] { return CmdWrite10(kId, 0x10, 0x0100, b); },
       {0x2A, 0, 0, 0, 0, 0x10, 0, 0x01, 0x00}, DataDirection::Out, 0x0100 * 512},
      {"ReadStatusByte", [&] { return CmdReadStatusByte(kId, b); }, {0xFF, 0x01, 0x01}, DataDirection::In, 2},
      {"ReadStatusWord", [&] { return CmdReadStatusWord(kId, b); }, {0xFF, 0x01, 0x02}, DataDirection::In, 2},
      {"ReadSecureStatus", [&] { return CmdReadSecureStatus(kId, b); }, {0xFF, 0x03}, DataDirection::In, 4},
      {"SendPassword", [&] { return CmdSendPassword(kId, true, 7, b); }, {0xFF, 0x05, 1, 7}, DataDirection::Out, 20},
      {"SendPasswordOnce", [&] { return CmdSendPassword(kId, false, 2, b); }, {0xFF, 0x05, 0, 2},
       DataDirection::Out, 20},
      {"ReadBusyCounter", [&] { return CmdReadBusyCounter(kId, b); }, {0xFF, 0x07}, DataDirection::In, 2},
      {"ReadSecureAreaSize", [&] { return CmdReadSecureAreaSize(kId, b); }, {0xFF, 0x0D}, DataDirection::In, 4},
      {"WriteDeviceTag", [&] { return CmdWriteDeviceTag(kId, 0x85); }, {0xFF, 0x14, 0x85}, DataDirection::None, 0},
      {"ReadRetryCounter", [&] { return CmdReadRetryCounter(kId, b); }, {0xFF, 0x15}, DataDirection::In, 2},
      {"ReadSecurePageAddress", [&] { return CmdReadSecurePageAddress(kId, b); }, {0xFF, 0x17}, DataDirection::In, 4},
      {"ReadLunFlags", [&] { return CmdReadLunFlags(kId, b); }, {0xFF, 0x18}, DataDirection::In, 2},
      {"ReadBankCount", [&] { return CmdReadBankCount(kId, b); }, {0xC2}, DataDirection::In, 2},
      {"ReadCisPageAddress", [&] { return CmdReadCisPageAddress(kId, b); }, {0xC3}, DataDirection::In, 4},
      {"SendC4", [&] { return CmdSendC4(kId); }, {0xC4}, DataDirection::None, 0},
      {"ReadPage", [&] { return CmdReadPage(kId, 32, 0x030201, b); }, {0xE8, 32, 0x01, 0x02, 0x03, 1},
       DataDirection::In, 528},
      {"WritePage", [&] { return CmdWritePage(kId, 32, 0x04030201, b); },
       {0xE9, 32, 0, 0, 0, 1, 0, 0x01, 0x02, 0x03, 0x04}, DataDirection::Out, 528},
      {"EraseBlock", [&] { return CmdEraseBlock(kId, 0x04030220); }, {0xF2, 0, 0x20, 0x02, 0x03, 0x04},
       DataDirection::None, 0},
      {"ReadSpare", [&] { return CmdReadSpare(kId, 0x000140, 4, 16, b); }, {0xF3, 0, 0x40, 0x01, 0x00, 4},
       DataDirection::In, 64},
      {"ReadFlashCode", [&] { return CmdReadFlashCode(kId, b); }, {0xF7}, DataDirection::In, 2},
      {"ReadPages", [&] { return CmdReadPages(kId, 3, 0x000120, 2, 512, b); }, {0xFA, 3, 0x20, 0x01, 0x00, 2},
       DataDirection::In, 2 * 512},
      {"PrepareFlashAccess", [&] { return CmdPrepareFlashAccess(kId, 1); }, {0xFB, 1}, DataDirection::None, 0},
      {"WriteStatusFlags", [&] { return CmdWriteStatusFlags(kId, 0x40); }, {0xFE, 0, 0x40}, DataDirection::None, 0},
  };
  // The table shows two byte orders. The standard SCSI commands put the high byte first, so sector
  // 0x01020304 goes out as 01 02 03 04; the flash commands put the low byte first, so page
  // 0x030201 goes out as 01 02 03. The one-byte reads, such as ReadStatusByte, are listed with a
  // length of 2 because this is the helper's transport.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    station->ClearTrace();
    // The result is ignored on purpose: Read10 asks for a sector far past the 4096 the disk has,
    // and a refused command still leaves its block in the trace.
    c.call();
    const auto sent = Sent();
    ASSERT_FALSE(sent.empty());
    Bytes expected = c.cdb;
    // Bytes the case does not name must be zero, so a builder that leaves something in an unused
    // byte fails here.
    expected.resize(kCdbSize, 0);
    EXPECT_EQ(sent[0].cdb, expected);
    EXPECT_EQ(sent[0].direction, c.direction);
    EXPECT_EQ(sent[0].length, c.length);
    // One entry also means that a failed command was not sent again.
    EXPECT_EQ(sent.size(), 1u);
  }
}

// Open has already taken the power-on sense, so the 03 seen here is sent by CmdReadDeviceInfo
// itself, whether or not a sense is pending.
TEST_F(zqllib_Commands, DeviceInfoTakesThePendingSenseFirst) {
  Open();
  uint8_t info[16] = {};
  EXPECT_EQ(CmdReadDeviceInfo(kId, info, sizeof info), 1);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].cdb[0], 0x03);
  EXPECT_EQ(sent[0].length, 18u);
  EXPECT_EQ(sent[1].cdb[0], 0xFF);
  EXPECT_EQ(sent[1].cdb[1], 0x02);
  EXPECT_EQ(info[0], 0x22) << "the firmware version";
}

TEST_F(zqllib_Commands, PageRunsSplitAt128) {
  Open();
  const uint32_t pageBytes = LookupFlashCode(0x75)->pageUnits * kPageUnitBytes;
  // Filled with a value that erased flash does not return, so a gap between two runs would still
  // hold 0xA5 at the final count.
  std::vector<uint8_t> pages(300 * pageBytes, 0xA5);
  EXPECT_EQ(CmdReadPages(kId, 0, 0x10, 300, pageBytes, pages.data()), 1);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  // 300 pages go as 128 + 128 + 44, and each run starts where the previous one ended. The caller's
  // buffer has to advance by the same number of pages.
  const uint32_t starts[] = {0x10, 0x10 + 128, 0x10 + 256};
  const uint8_t counts[] = {128, 128, 44};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(GetLe24(&sent[i].cdb[2]), starts[i]);
    EXPECT_EQ(sent[i].cdb[5], counts[i]);
    EXPECT_EQ(sent[i].length, counts[i] * pageBytes);
  }
  // The erased flash reads 0xFF: each run landed at its own place, the buffer's end included.
  EXPECT_EQ(std::count(pages.begin(), pages.end(), 0xFF), static_cast<std::ptrdiff_t>(pages.size()));

  station->ClearTrace();
  // The two empty calls answer differently: no pages counts as success (1), a null password as
  // failure (0). Neither may send a command.
  EXPECT_EQ(CmdReadPages(kId, 0, 0, 0, pageBytes, pages.data()), 1) << "no pages: nothing to do";
  EXPECT_EQ(CmdSendPassword(kId, false, 0, nullptr), 0) << "no password: nothing to send";
  EXPECT_TRUE(Sent().empty());
}

// Through either transport a 1-byte answer gives the caller 1 byte; through the helper it travels
// as 2.
TEST_F(zqllib_Commands, AOneByteReadTravelsAsTwoAndReturnsOne) {
  for (int windowsClass : {testing::kClassNt6, testing::kClass98}) {
    SCOPED_TRACE(windowsClass);
    Open("", windowsClass);
    // The 0x5A stands guard behind the one byte asked for. A transport that copied both bytes from
    // the wire would overwrite it.
    uint8_t code[2] = {0, 0x5A};
    EXPECT_EQ(CmdReadFlashCode(kId, code), 1);
    EXPECT_EQ(code[0], 0x75) << "the flash's device code";
    EXPECT_EQ(code[1], 0x5A) << "the second byte on the wire is not the caller's";
    EXPECT_EQ(Sent().at(0).length, windowsClass == testing::kClassNt6 ? 2u : 1u);
    EXPECT_TRUE(LookupFlashCode(code[0]).has_value());
    EXPECT_EQ(CloseDeviceLibrary(), 0);
    // This build leaves the ASPI module loaded after the last close, so the test removes it
    // itself.
    UnloadAspi();
  }
}

TEST_F(zqllib_Commands, SenseToStatusOverTheEmulatorsSenses) {
  // `fault` provokes the sense and `status` is what SenseToStatus must make of it. Two of the
  // failing cases expect kNoneKnown, the same value as no fault at all, so that status does not
  // prove that the command worked.
  struct Case {
    const char* name;
    const char* diskKeys;
    std::function<void()> fault;
    uint8_t status;
    bool powerOn = false;
  } const cases[] = {
      {"no fault", "capacity = 4096\n", [] { CmdTestUnitReady(kId); }, sense_status::kNoneKnown},
      {"power-on", "capacity = 4096\n", [] { CmdTestUnitReady(kId); }, sense_status::kUnitAttention, true},
      {"no medium", "", [] { uint8_t c[8]; CmdReadCapacity(kId, c); }, sense_status::kNotReady},
      {"unknown command", "capacity = 4096\n",
       [] { ExecuteCdb(kId, std::array<uint8_t, kCdbSize>{0xD9}, nullptr, 0, 0, 5); }, sense_status::kInvalidCommand},
      {"bank beyond the flash", "capacity = 4096\n", [] { CmdPrepareFlashAccess(kId, 9); },
       sense_status::kInvalidField},
      {"page beyond the bank", "capacity = 4096\n", [] { uint8_t p[528]; CmdReadPage(kId, 32, 0xFFFFFF, p); },
       sense_status::kNoneKnown},
      {"write protected", "capacity = 4096\nwrite_protect = 1\n",
       [] { uint8_t s[512] = {}; CmdWrite10(kId, 0, 1, s); }, sense_status::kDataProtect},
      {"told to fail", "capacity = 4096\nfail_command = 25\n", [] { uint8_t c[8]; CmdReadCapacity(kId, c); },
       sense_status::kNoneKnown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.diskKeys, testing::kClassNt6, c.powerOn);
    c.fault();
    // SenseToStatus sends its own REQUEST SENSE, and reading a sense uses it up. It has to follow
    // the fault directly; any command in between could replace what is being tested.
    EXPECT_EQ(SenseToStatus(kId), c.status);
    EXPECT_EQ(CloseDeviceLibrary(), 0);
  }
  // The loop closed the library after its last case, so this call has no transport to use. It must
  // report its own failure status, not one that looks like an answer from the disk.
  EXPECT_EQ(SenseToStatus(kId), sense_status::kSenseFailed) << "closed: REQUEST SENSE does not go";
}

}  // namespace
}  // namespace zql::zqllib
