// The command set against a recording sender: every command's block, direction and length, what
// the answers are turned into, and the write-protect decision in each of its cases.
#include "mptest/commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mptest/tests/recording_sender.h"

namespace zql::mptest {
namespace {

using testing::RecordingSender;
using testing::ScriptedAnswer;
using Bytes = std::vector<uint8_t>;

// The three bytes all differ, so a block with them swapped or shifted cannot match the expected
// one.
constexpr uint32_t kAddress = 0x123456;  // goes out as 56 34 12
constexpr int kIn = drive::kDirIn;
constexpr int kOut = drive::kDirOut;
constexpr int kNone = drive::kDirNone;

struct CommandCase {
  const char* name;
  // Commands that return a value, or false for an id not in the flash table, are wrapped in a
  // comparison or negation, so that run yields true for what the unscripted sender answers.
  std::function<bool(drive::DiskLink)> run;
  Bytes cdb;  // the first bytes; the rest of the 12 are zero
  int direction;
  uint32_t length;
};

TEST(mptest_Commands, EveryCommandSendsItsBytesDirectionAndLength) {
  // Static storage lets the lambdas use both buffers without capturing them. The largest transfer
  // in the table is READ(10) with 0x64 * 512 = 51200 bytes, which the 65536 here cover; a longer
  // row needs a larger buffer.
  static uint8_t buffer[65536];
  static const uint8_t page[kPageBytes] = {};
  // Two byte orders meet in this table: READ(10) and WRITE(10) send their address high byte first,
  // the page commands low byte first. INQUIRY asks the disk for 56 bytes although the caller wants
  // 36. Firmware type 35 turns a sector write into F8, while 34 and 36 use F6. F3 counts 16 bytes
  // a page, so 5 pages make 80. The value for FF 1F travels as one byte of data and so is missing
  // from its block.
  const std::vector<CommandCase> cases = {
      {"TEST UNIT READY", [](drive::DiskLink d) { return CmdTestUnitReady(d); }, {0x00}, kNone, 0},
      {"REQUEST SENSE", [](drive::DiskLink d) { return CmdRequestSense(d, buffer); }, {0x03, 0, 0, 0, 0x12}, kIn, 18},
      {"INQUIRY", [](drive::DiskLink d) { return CmdInquiry(d, buffer, 36); }, {0x12, 0, 0, 0, 0x38}, kIn, 56},
      {"READ CAPACITY", [](drive::DiskLink d) { uint32_t s; return CmdReadCapacity(d, &s); }, {0x25}, kIn, 8},
      {"READ(10)", [](drive::DiskLink d) { return CmdRead10(d, 0x01020304, 0x0064, buffer); },
       {0x28, 0, 0x01, 0x02, 0x03, 0x04, 0, 0x00, 0x64}, kIn, 0x64 * 512},
      {"WRITE(10)", [](drive::DiskLink d) { return CmdWrite10(d, 0x0A0B0C0D, 3, buffer); },
       {0x2A, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 3}, kOut, 3 * 512},
      {"C2 bank count", [](drive::DiskLink d) { return CmdReadBankCount(d) == 0; }, {0xC2}, kIn, 1},
      {"C3 CIS page address", [](drive::DiskLink d) { return CmdReadCisPageAddress(d) == 0; }, {0xC3}, kIn, 4},
      {"C4", [](drive::DiskLink d) { return CmdSendC4(d); }, {0xC4}, kNone, 0},
      {"E8 read page", [](drive::DiskLink d) { return CmdReadPage(d, kAddress, buffer); },
       {0xE8, 0x01, 0x56, 0x34, 0x12, 0x01}, kIn, 528},
      {"E9 write page", [](drive::DiskLink d) { return CmdWritePage(d, kAddress, page); },
       {0xE9, 0x01, 0, 0, 0, 0x01, 0, 0x56, 0x34, 0x12}, kOut, 528},
      {"F1 mark bad", [](drive::DiskLink d) { return CmdMarkBlockBad(d, kAddress); },
       {0xF1, 0x02, 0x56, 0x34, 0x12}, kNone, 0},
      {"F2 erase", [](drive::DiskLink d) { return CmdEraseBlock(d, kAddress); }, {0xF2, 0x00, 0x56, 0x34, 0x12}, kNone, 0},
      {"F3 read spare", [](drive::DiskLink d) { return CmdReadSpare(d, kAddress, 5, buffer); },
       {0xF3, 0x01, 0x56, 0x34, 0x12, 5}, kIn, 80},
      {"F6 write sectors, 64 pages in one command", [](drive::DiskLink d) { return CmdWriteSectors(d, 34, kAddress, 64, buffer); },
       {0xF6, 64, 0xFF, 0xFF, 0xFF, 64, 0, 0x56, 0x34, 0x12, 0xFF, 0xFF}, kOut, 32768},
      {"F8 write sectors of firmware type 35", [](drive::DiskLink d) { return CmdWriteSectors(d, 35, kAddress, 2, buffer); },
       {0xF8, 2, 0xFF, 0xFF, 0xFF, 2, 0, 0x56, 0x34, 0x12, 0xFF, 0xFF}, kOut, 1024},
      {"F6 write sectors of firmware type 36", [](drive::DiskLink d) { return CmdWriteSectors(d, 36, 0, 1, buffer); },
       {0xF6, 1, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0xFF, 0xFF}, kOut, 512},
      {"F7 flash code", [](drive::DiskLink d) { uint8_t id; return !CmdReadFlashCode(d, &id); }, {0xF7, 0x01}, kIn, 1},
      {"FA read pages", [](drive::DiskLink d) { return CmdReadPages(d, kAddress, 7, buffer); },
       {0xFA, 0x01, 0x56, 0x34, 0x12, 7}, kIn, 7 * 512},
      {"FB select bank", [](drive::DiskLink d) { return CmdSelectBank(d, 5); }, {0xFB, 5}, kNone, 0},
      {"FE write status", [](drive::DiskLink d) { return CmdWriteStatusFlags(d, 0xA7); }, {0xFE, 0, 0xA7}, kNone, 0},
      {"FF 01 status byte", [](drive::DiskLink d) { uint8_t v; return CmdReadStatusByte(d, &v); }, {0xFF, 0x01}, kIn, 1},
      {"FF 02 device information", [](drive::DiskLink d) { return ReadFirmwareType(d) == 0; }, {0xFF, 0x02}, kIn, 16},
      {"FF 08 LED on", [](drive::DiskLink d) { return CmdSetLed(d, true); }, {0xFF, 0x08, 0xFF, 1}, kNone, 0},
      {"FF 08 LED off", [](drive::DiskLink d) { return CmdSetLed(d, false); }, {0xFF, 0x08, 0xFF, 0}, kNone, 0},
      {"FF 13 read tag", [](drive::DiskLink d) { uint8_t t; return CmdReadDeviceTag(d, &t); }, {0xFF, 0x13}, kIn, 1},
      {"FF 14 write tag", [](drive::DiskLink d) { return CmdWriteDeviceTag(d, 0x43); }, {0xFF, 0x14, 0x43}, kNone, 0},
      {"FF 16 spare data", [](drive::DiskLink d) { return CmdSetSpareData(d, buffer); }, {0xFF, 0x16}, kOut, 16},
      {"FF 1D read", [](drive::DiskLink d) { return CmdReadFf1d(d, buffer); }, {0xFF, 0x1D}, kIn, 9},
      {"FF 1F write", [](drive::DiskLink d) { return CmdWriteFf1f(d, 4); }, {0xFF, 0x1F}, kOut, 1},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sender for each row keeps the count of one below free of earlier rows' commands.
    RecordingSender rec;
    EXPECT_TRUE(c.run(rec.Link()));
    // This has to stop the test when it fails, because the lines below index the first record.
    ASSERT_EQ(rec.Sent().size(), 1u);
    // Starting from zeros makes the comparison cover the tail as well: a stray byte after the
    // listed ones fails the row. The copy does not check its length, so a row may list at most 12
    // bytes, as many as the F6 rows do.
    drive::Cdb12 expected{};
    std::copy(c.cdb.begin(), c.cdb.end(), expected.begin());
    EXPECT_EQ(rec.Sent()[0].cdb, expected);
    EXPECT_EQ(rec.Sent()[0].direction, c.direction);
    EXPECT_EQ(rec.Sent()[0].length, c.length);
  }
}

TEST(mptest_Commands, AnswersAreTurnedIntoTheirValues) {
  RecordingSender rec;
  uint32_t sectors = 0;
  // The answer is the last block's address, high byte first: 0x0003FFFF. The disk has one sector
  // more than that, 0x40000.
  rec.Script({{true, {0x00, 0x03, 0xFF, 0xFF}}});
  ASSERT_TRUE(CmdReadCapacity(rec.Link(), &sectors));
  EXPECT_EQ(sectors, 0x40000u);

  // Here the 0x10 in byte 1 lands in bits 8 to 15 and gives 0x1000; in the capacity answer above,
  // byte 1 lands in bits 16 to 23.
  rec.Script({{true, {0x00, 0x10, 0x00, 0x00}}});
  EXPECT_EQ(CmdReadCisPageAddress(rec.Link()), 0x1000u);
  rec.Script({{false, {}}});
  EXPECT_EQ(CmdReadCisPageAddress(rec.Link()), kNoCisPage);

  // The bank count: failures and counts no controller has read as no flash.
  struct BankCase {
    ScriptedAnswer answer;
    uint8_t banks;
  };
  // Eight is accepted and nine already gives 0. The last case carries a plausible 4 with a failed
  // transfer, so the count must come from the result first and the data second.
  for (const BankCase& c : {BankCase{{true, {4}}, 4}, BankCase{{true, {8}}, 8}, BankCase{{true, {9}}, 0},
                            BankCase{{true, {0xFF}}, 0}, BankCase{{false, {4}}, 0}}) {
    rec.Script({c.answer});
    EXPECT_EQ(CmdReadBankCount(rec.Link()), c.banks);
  }

  // The firmware type: byte 0 of FF 02, 0 for a failure or a type of no older firmware.
  struct TypeCase {
    ScriptedAnswer answer;
    uint8_t type;
  };
  // The failed transfer again carries a known type, 35, which must not get through. The bytes
  // after the first in the opening case must not change its result.
  for (const TypeCase& c : {TypeCase{{true, {35, 9, 9}}, 35}, TypeCase{{true, {0x24}}, 0x24},
                            TypeCase{{true, {0x10}}, 0x10}, TypeCase{{true, {0x26}}, 0x26}, TypeCase{{true, {0x30}}, 0}, TypeCase{{true, {0x91}}, 0},
                            TypeCase{{false, {35}}, 0}}) {
    rec.Script({c.answer});
    EXPECT_EQ(ReadFirmwareType(rec.Link()), c.type);
  }

  // The flash table: a known id gives its geometry, an unknown one 0 and a false F7.
  rec.Script({{true, {0x79}}, {true, {0x79}}});
  // Both getters read the flash id from the disk themselves, which is why the script holds one
  // answer for each call. Id 0x79 stands for 32 * 8192 = 262144 sectors a bank.
  EXPECT_EQ(GetSectorsPerBlock(rec.Link()), 32);
  EXPECT_EQ(GetBlocksPerBank(rec.Link()), 8192);
  uint8_t id = 0;
  rec.Script({{true, {0x98}}, {true, {0x98}}, {true, {0x98}}});
  // The false result means that the table lacks the id, not that the transfer failed: the id is
  // still stored for the caller.
  EXPECT_FALSE(CmdReadFlashCode(rec.Link(), &id));
  EXPECT_EQ(id, 0x98);
  EXPECT_EQ(GetSectorsPerBlock(rec.Link()), 0);
  EXPECT_EQ(GetBlocksPerBank(rec.Link()), 0);
  EXPECT_EQ(LookUpFlashId(0xDA)->sectorsPerBlock, 256);
  EXPECT_EQ(LookUpFlashId(0x6B)->blocksPerBank, 512);
  EXPECT_FALSE(LookUpFlashId(0x00));

  // INQUIRY gives the caller no more than it asked for.
  uint8_t inquiry[8];
  // The filler marks bytes nobody wrote. With 4 bytes asked for and 56 answered, index 3 must
  // change and index 4 must keep 0xEE.
  std::fill(std::begin(inquiry), std::end(inquiry), 0xEE);
  rec.Script({{true, Bytes(56, 0x41)}});
  ASSERT_TRUE(CmdInquiry(rec.Link(), inquiry, 4));
  EXPECT_EQ(inquiry[3], 0x41);
  EXPECT_EQ(inquiry[4], 0xEE);

  // The device mode: the status byte written back with bits 0 and 1 set.
  rec.Clear();
  rec.Script({{true, {0x48}}});
  ASSERT_TRUE(SetDeviceMode(rec.Link()));
  ASSERT_EQ(rec.Sent().size(), 2u);
  EXPECT_EQ(rec.Sent()[1].cdb[0], 0xFE);
  // 0x48 with bits 0 and 1 added is 0x4B, so bits 3 and 6 go back as they were read.
  EXPECT_EQ(rec.Sent()[1].cdb[2], 0x4B);
}

// 0x1000000 is the first address that needs a fourth byte. Cut to three bytes it would become 0,
// and an erase or write would hit the start of the flash instead of failing.
TEST(mptest_Commands, AddressesBeyondThreeBytesAreNotSent) {
  RecordingSender rec;
  uint8_t page[kPageBytes] = {};
  EXPECT_FALSE(CmdReadPage(rec.Link(), 0x1000000, page));
  EXPECT_FALSE(CmdEraseBlock(rec.Link(), 0x1000000));
  EXPECT_FALSE(CmdWriteSectors(rec.Link(), 34, 0x1000000, 1, page));
  EXPECT_TRUE(rec.Sent().empty());
}

TEST(mptest_Commands, WriteProtectIsDecidedByTheLatchThenByModeSense) {
  struct Case {
    const char* name;
    // The answers are taken in the order of the commands: status byte, write-back, status byte
    // again, MODE SENSE. A case lists only as many as its path needs.
    std::vector<ScriptedAnswer> answers;
    bool protectedDisk;
    Bytes opcodes;  // what went out, first byte and for FF its second
  };
  // Bit 7 of byte 2 is the only difference from the all-zero answer of the writable case, so that
  // bit alone decides.
  const Bytes modeSenseProtected = {0, 0, 0x80, 0, 0, 0, 0, 0};
  const std::vector<Case> cases = {
      {"latch clear: not protected", {{true, {0x03}}}, false, {0xFF}},
      {"latch set, cleared by the write-back: not protected", {{true, {0x0B}}, {true, {}}, {true, {0x03}}}, false,
       {0xFF, 0xFE, 0xFF}},
      {"latch held by the switch: MODE SENSE says protected",
       {{true, {0x0B}}, {true, {}}, {true, {0x0B}}, {true, modeSenseProtected}}, true, {0xFF, 0xFE, 0xFF, 0x1A}},
      {"latch held, MODE SENSE says writable", {{true, {0x0B}}, {true, {}}, {true, {0x0B}}, {true, Bytes(8, 0)}}, false,
       {0xFF, 0xFE, 0xFF, 0x1A}},
      {"status byte unreadable: MODE SENSE says protected", {{false, {}}, {true, modeSenseProtected}}, true, {0xFF, 0x1A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSender rec;
    rec.Script(c.answers);
    EXPECT_EQ(IsWriteProtected(rec.Link()), c.protectedDisk);
    Bytes opcodes;
    for (const auto& sent : rec.Sent()) opcodes.push_back(sent.cdb[0]);
    // Comparing the whole list also proves where the decision stops: a clear latch ends it after
    // one command, and an unreadable status byte goes to MODE SENSE without a write-back.
    EXPECT_EQ(opcodes, c.opcodes);
    // Only the paths that found the latch set have a write-back as second command. They read 0x0B,
    // and without 0x08 that leaves 0x03.
    if (rec.Sent().size() >= 2 && rec.Sent()[1].cdb[0] == 0xFE) {
      EXPECT_EQ(rec.Sent()[1].cdb[2], 0x03);  // bit 3 cleared
    }
    // MODE SENSE can only be the last command, since nothing is asked after it. Its block requests
    // 8 bytes, which must agree with the transfer length.
    if (rec.Sent().back().cdb[0] == 0x1A) {
      EXPECT_EQ(rec.Sent().back().cdb, (drive::Cdb12{0x1A, 0, 0x3F, 0, 0x08}));
      EXPECT_EQ(rec.Sent().back().direction, kIn);
      EXPECT_EQ(rec.Sent().back().length, 8u);
    }
  }
}

TEST(mptest_Commands, TransfersBeyondThePassThroughAreaFailBeforeTheyAreSent) {
  RecordingSender rec;
  // The buffer holds more than the 129 * 512 = 66048 bytes of the refused calls, so the refusal
  // comes from the length limit and not from a short buffer.
  static uint8_t big[130 * 1024];
  // More than 128 pages of data fit no request: refused, not cut.
  EXPECT_FALSE(CmdReadPages(rec.Link(), 0, 129, big));
  EXPECT_FALSE(CmdWriteSectors(rec.Link(), 34, 0, 129, big));
  EXPECT_TRUE(rec.Sent().empty());
  // 128 pages, 65536 bytes, are still allowed. This call does send, so it has to follow the check
  // that nothing went out.
  EXPECT_TRUE(CmdReadPages(rec.Link(), 0, 128, big));
}

}  // namespace
}  // namespace zql::mptest
