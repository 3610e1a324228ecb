// Maker feature flags, derived from the first chip's identification while the geometry is
// decoded, and the per-run pre-format options with their workarounds.
#include <gtest/gtest.h>

#include <memory>

#include "drive/drive_objects.h"
#include "drive/tests/fake_device.h"
#include "drive/tests/identified_drive.h"

namespace zql::drive {
namespace {

using testing::Bytes;
using testing::DefaultSettings;
using testing::Id;
using testing::IdentifiedDriveTest;
using testing::Repeat6;
using testing::Sent;
using testing::StartsWith;

// Extended identification: flags of the first chip and the device code of each chip.
Bytes Extended(uint8_t flags, uint8_t interleave, std::initializer_list<uint8_t> devices) {
  // Device codes sit in steps of eight bytes per chip, at 8 * n + 2, so {0xDC, 0xF1} lands at
  // bytes 2 and 10. The interleave value and the flags exist once, at bytes 6 and 7 of the first
  // step. An empty list leaves the device codes at zero. At most 64 codes fit, since a 65th would
  // be written at byte 514.
  Bytes e(512, 0);
  e[6] = interleave;
  e[7] = flags;
  size_t ce = 0;
  for (uint8_t d : devices) e[8 * ce++ + 2] = d;
  return e;
}

class FeatureTest : public IdentifiedDriveTest {
 protected:
  // Drive() empties device.sent after it has built the drive object, so the count covers only what
  // was sent since the last Drive() call. That lets a loop of cases share one fixture.
  size_t ExtendedReads() const {
    size_t n = 0;
    for (const auto& s : device.sent) n += StartsWith(s.cdb, {0xFF, 0x03, 0x7A});
    return n;
  }
};

// Filled by position, so the member order has to stay in step with the rows of the case table.
// code is a number rather than a switch: the Toshiba ABL row with interleave value 2 in its
// extended block expects 2, the other rows 1.
struct Flags {
  uint8_t interleave;
  int multiPlane, cacheOff, extended, bit5, bit4, singlePlane, abl, abl1Gbit, warning, code, busInterleaved;
};

// chip, block, extended and id16 go in; the rest is what GetFlashInfo() must leave behind. log is
// compared whole, so one line too many fails a row just as a missing one does.
struct FeatureCase {
  const char* name;
  uint8_t chip;
  Bytes block;
  Bytes extended;
  uint32_t id16;
  Flags expected;
  std::string log;
  size_t extendedReads;
};

// Some rows pair up to show what the controller alone changes. EC-DC-14-15-54 gives the same
// multiPlane and cacheProgramOff under 0x91 and 0x75, but under 0x75 optionBit5 stays as it was,
// nothing is logged and the extended block is not read.
TEST_F(FeatureTest, MakerRulesSetTheFlagsAndLogWhatTheyFound) {
  // No flags, interleave value 0xFF and no device codes: for rows whose flags follow from the
  // flash identification, the chip code and ID16.
  const Bytes noExt = Extended(0, 0xFF, {});
  // i.: interleave, mp, cache off, extended, bit5, bit4, single plane, ABL, 1-Gbit ABL, 05-E0, code, bus
  const FeatureCase cases[] = {
      // newer controllers (chip code bit 7)
      {"Samsung MLC", 0x91, Repeat6({0xEC, 0xDC, 0x14, 0x15, 0x54}, 1), noExt, 0,
       {0x00, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0}, "\tFlash ID:EC-DC-14-15-54\r\n\tSamsung Flash:MLC,MP,\r\n", 1},
      {"Samsung SLC with cache programming and interleave", 0x91, Repeat6({0xEC, 0xDA, 0xC0, 0x15, 0x00}, 1), noExt, 0,
       {0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0}, "\tFlash ID:EC-DA-C0-15-00\r\n\tSamsung Flash:CP,CB,\r\n", 1},
      {"Toshiba 70nm", 0x91, Repeat6({0x98, 0xDC, 0x10, 0x15, 0x02}, 1), noExt, 0,
       {0xFF, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0}, "\tFlash ID:98-DC-10-15-02\r\n\tToshiba 70nm Flash\r\n", 1},
      {"ID16 0xC0 forces extended blocks and clears both option bits", 0x91, Repeat6({0x98, 0xDC, 0x10, 0x15, 0x02}, 1),
       noExt, 0xC0, {0xFF, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0},
       "\tFlash ID:98-DC-10-15-02\r\n\tToshiba 70nm Flash\r\n", 1},
      {"ID16 0xB0 turns extended blocks off and both option bits on", 0x91, Repeat6({0x98, 0xDC, 0x10, 0x15, 0x02}, 1),
       noExt, 0xB0, {0xFF, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0},
       "\tFlash ID:98-DC-10-15-02\r\n\tToshiba 70nm Flash\r\n", 1},
      {"Toshiba ABL", 0x91, Repeat6({0x98, 0xDC, 0x94, 0x25, 0x00}, 1), Extended(0x08, 0x02, {0xDC}), 0,
       {0x00, 0, 1, 0, 0, 0, 0, 1, 0, 0, 2, 0}, "\tFlash ID:98-DC-94-25-00\r\n\tToshiba ABL flash(128).\r\n", 1},
      {"Toshiba ABL on a byte-interleaved bus keeps cache programming", 0x91,
       Repeat6({0x98, 0xDC, 0x94, 0x25, 0x00}, 2, true), Extended(0x08, 0xFF, {0xDC, 0xDC}), 0,
       {0x00, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1}, "\tFlash ID:98-DC-94-25-00\r\n\tToshiba ABL flash(128).\r\n", 1},
      {"Toshiba 1-Gbit ABL chip", 0x91, Repeat6({0x98, 0xDC, 0x94, 0x25, 0x00}, 2),
       Extended(0x08, 0x01, {0xDC, 0xF1}), 0,
       {0x00, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0}, "\tFlash ID:98-DC-94-25-00\r\n\tToshiba 1Gb ABL flash.(64)\r\n", 1},
      {"Toshiba 2-Gbit SLC-ABL", 0x81, Repeat6({0x98, 0xDA, 0x80, 0x95, 0x50}, 1), noExt, 0,
       {0x00, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0}, "\tFlash ID:98-DA-80-95-50\r\n\tToshiba 2Gb SLC-ABL flash.(64)\r\n", 1},
      {"Hynix MLC", 0x91, Repeat6({0xAD, 0xDC, 0x14, 0x25, 0x00}, 1), noExt, 0,
       {0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0},
       "\tFlash ID:AD-DC-14-25-00\r\n\tHynix Flash\r\n\tHynix/ST/Intel/Micron Flash 05-E0 must be OFF\r\n", 1},
      {"ST DA with third byte 0x80", 0x91, Repeat6({0x20, 0xDA, 0x80, 0x15, 0x00}, 1), noExt, 0,
       {0x00, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0}, "\tFlash ID:20-DA-80-15-00\r\n\tST Flash\r\n", 1},
      {"ST MLC", 0x91, Repeat6({0x20, 0xD3, 0x14, 0x15, 0x00}, 1), noExt, 0,
       {0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0},
       "\tFlash ID:20-D3-14-15-00\r\n\tST Flash\r\n\tHynix/ST/Intel/Micron Flash 05-E0 must be OFF\r\n", 1},
      {"Intel MLC with cache programming", 0x91, Repeat6({0x89, 0xD3, 0x84, 0x15, 0x00}, 1), noExt, 0,
       {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
       "\tFlash ID:89-D3-84-15-00\r\n\tIntel/Micron Flash\r\n\tHynix/ST/Intel/Micron Flash 05-E0 must be OFF\r\n", 1},
      // older controllers: no identification line, the extended identification only for ABL
      {"older: Samsung MLC", 0x75, Repeat6({0xEC, 0xDC, 0x14, 0x15, 0x54}, 1), noExt, 0,
       {0x00, 1, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0}, "", 0},
      {"older: Samsung DC with plane pages", 0x75, Repeat6({0xEC, 0xDC, 0x10, 0x15, 0x00}, 1), noExt, 0,
       {0xFF, 1, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0}, "", 0},
      {"older: Samsung DA by the fifth byte", 0x75, Repeat6({0xEC, 0xDA, 0x30, 0x15, 0x04}, 1), noExt, 0,
       {0xFF, 1, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0}, "", 0},
      {"older: Toshiba with ID16 1", 0x75, Repeat6({0x98, 0xDC, 0x14, 0x15, 0x00}, 1), noExt, 1,
       {0xFF, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 0}, "\tToshiba ABL flash(128).\r\n", 1},
      {"older: Hynix MLC", 0x75, Repeat6({0xAD, 0xDC, 0x14, 0x15, 0x00}, 1), noExt, 0,
       {0x00, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0}, "\tHynix/ST MLC Flash\r\n", 0},
      {"older: ST MLC", 0x75, Repeat6({0x20, 0xD3, 0x14, 0x15, 0x00}, 1), noExt, 0,
       {0x00, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0}, "\tHynix/ST MLC Flash\r\n\tST Flash\r\n", 0},
      {"older: Micron", 0x75, Repeat6({0x2C, 0xDC, 0x10, 0x15, 0x00}, 1), noExt, 0,
       {0x00, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0}, "\tMicron Flash\r\n", 0},
      {"older: Intel has no rule", 0x75, Repeat6({0x89, 0xDC, 0x10, 0x15, 0x00}, 1), noExt, 0,
       {0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}, "", 0},
      {"bus mark counts only above 0x70", 0x70, Repeat6({0x01, 0xDC, 0x10, 0x15, 0x00}, 1, true), noExt, 0,
       {0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}, "", 0},
  };
  for (const auto& c : cases) {
    // The drive appends to the fixture's one log string, so the text of the previous row has to go
    // before this row's text is compared.
    log.clear();
    DriveSettings s = DefaultSettings();
    s.preFormat.ID16 = c.id16;
    // The scripted answers change to this row's chip code and blocks. The extended block is there
    // even for rows that expect no read of it, so a count of 0 shows that the drive chose not to
    // ask.
    auto d = Drive(c.chip, c.block, s, c.extended);
    // Starting at 1 tells a cleared bit from an untouched one: the newer rows must bring it to 0,
    // except the one with ID16 0xB0.
    d->optionBit5 = 1;  // the older rules leave it as it was
    // A failed decode ends the whole test, because the fields compared next would mean nothing.
    // The checks after it are EXPECT, so one wrong flag does not hide the remaining rows.
    ASSERT_EQ(d->GetFlashInfo(), 1) << c.name;
    const Flags& e = c.expected;
    EXPECT_EQ(d->interleaveValue, e.interleave) << c.name;
    EXPECT_EQ(d->multiPlane, e.multiPlane) << c.name;
    EXPECT_EQ(d->cacheProgramOff, e.cacheOff) << c.name;
    EXPECT_EQ(d->extendedBlocks, e.extended) << c.name;
    EXPECT_EQ(d->optionBit5, e.bit5) << c.name;
    EXPECT_EQ(d->optionBit4, e.bit4) << c.name;
    EXPECT_EQ(d->singlePlaneFlag, e.singlePlane) << c.name;
    EXPECT_EQ(d->toshibaAblFlag, e.abl) << c.name;
    EXPECT_EQ(d->toshiba1GbitAblFlag, e.abl1Gbit) << c.name;
    EXPECT_EQ(d->warning05E0, e.warning) << c.name;
    EXPECT_EQ(d->interleaveCode, e.code) << c.name;
    EXPECT_EQ(d->byteInterleavedBus, e.busInterleaved) << c.name;
    EXPECT_EQ(d->programOption, 0) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
    EXPECT_EQ(ExtendedReads(), c.extendedReads) << c.name;
  }
}

TEST_F(FeatureTest, OneGbitAblChipsGetTheirOwnGeometry) {
  // Both rows of the identification block say 0xDC; only the extended block tells the chips apart,
  // with flag 0x08 and device code 0xF1 for the second one. The sizes are then kept per chip: 2048
  // and 1024 blocks, 3072 together.
  auto d = Drive(0x91, Repeat6({0x98, 0xDC, 0x94, 0x25, 0x00}, 2), DefaultSettings(),
                 Extended(0x08, 0xFF, {0xDC, 0xF1}));
  ASSERT_EQ(d->GetFlashInfo(), 1);
  EXPECT_EQ(d->blocksPerCe[0], 2048);
  EXPECT_EQ(d->blocksPerCe[1], 1024);
  EXPECT_EQ(d->pagesPerBlock, 64);
  EXPECT_EQ(d->totalBlocks, 3072u);
}

// The fields up to id22 are written into the drive object or its settings; log and the last four
// numbers are the state expected after SetPreFormatOptions().
struct OptionCase {
  const char* name;
  uint8_t chip;
  int toshiba, samsung, intel, micron, stHynix;
  int suppressIntelMicron, suppressHynix;
  bool id29;
  uint8_t id22;
  std::string log;
  int multiPlane, workaround, halfBlocks, planeOption;
};

TEST_F(FeatureTest, PreFormatOptionsApplyOverridesAndWorkarounds) {
  // Shared part of the last log line; its 1A and -1 match the ID15 and ID19 set in the loop. The
  // digit right after the S equals the expected multiPlane. In the "parameter 2-Plane" line the
  // first number is multiPlane too, and the second is the reverse of twoPlaneWorkaround: 1,0 goes
  // with a workaround of 1, and 1,1 with 0.
  const std::string tail = "\tPreFormat Option=ID1,255,1A,0,0,0,-1,0-S";
  // Suppression does not look the same for both groups. Micron on 0xA2 logs no workaround and
  // keeps multiPlane 0, while Hynix on 0xA0 still logs two workaround lines and gets multiPlane 1,
  // with only twoPlaneWorkaround going to 0.
  const OptionCase cases[] = {
      {"Samsung on 0xA1", 0xA1, 0, 1, 0, 0, 0, 0, 0, true, 0,
       "\tActivate 9917A2-Samsung workaround\r\n\tparameter 2-Plane = 1,0\r\n" + tail + "111-T0000\r\n", 1, 1, 1024, 0},
      {"Intel on 0xA2", 0xA2, 0, 0, 1, 0, 0, 0, 0, true, 0,
       "\tActivate 9917A2-Intel/Micron workaround\r\n\tparameter 2-Plane = 1,0\r\n" + tail + "111-T0000\r\n", 1, 1,
       1024, 0},
      {"Micron on 0xA2 with its workaround suppressed", 0xA2, 0, 0, 0, 1, 0, 1, 0, true, 0,
       "\tparameter 2-Plane = 0,1\r\n" + tail + "011-T0000\r\n", 0, 0, 1024, 0},
      {"Hynix on 0xA0 with its workaround suppressed", 0xA0, 0, 0, 0, 0, 1, 0, 1, true, 0,
       "\tActivate 9917A2-Hynix and others workaround\r\n\tActivate 9917A+Hynix workaround\r\n"
       "\tparameter 2-Plane = 1,1\r\n" +
           tail + "111-T0000\r\n",
       1, 0, 1024, 0},
      {"Hynix on 0x91", 0x91, 0, 0, 0, 0, 1, 0, 0, true, 0,
       "\tActivate 9917A+Hynix workaround\r\n\tparameter 2-Plane = 1,0\r\n" + tail + "111-T0000\r\n", 1, 1, 1024, 0},
      {"Micron above 0xA3", 0xA5, 0, 0, 0, 1, 0, 0, 0, true, 0,
       "\tActivate 9917+Intel/Micron workaround\r\n\tparameter 2-Plane = 1,1\r\n" + tail + "111-T0000\r\n", 1, 0, 1024,
       0},
      {"Toshiba with ID29 keeps the plane option", 0xA1, 1, 0, 0, 0, 0, 0, 0, true, 0,
       "\tparameter 2-Plane = 0,1\r\n" + tail + "011-T0000\r\n", 0, 0, 0, 1},
      {"ID29 off", 0x91, 1, 0, 0, 0, 0, 0, 0, false, 0, "\tparameter 2-Plane = 1,0\r\n" + tail + "111-T0000\r\n", 1, 1,
       1024, 0},
      {"ID22 turns cache programming and interleave off", 0x91, 0, 0, 0, 0, 0, 0, 0, true, 0x0C,
       "\tparameter 2-Plane = 0,1\r\n" + tail + "000-T0000\r\n", 0, 0, 1024, 0},
  };
  for (const auto& c : cases) {
    log.clear();
    DriveSettings s = DefaultSettings();
    s.preFormat.ID15 = 0x1A;
    s.preFormat.ID19 = -1;
    s.preFormat.ID22 = c.id22;
    // ID29 is one bit of flagsA, so it is masked out and its neighbours stay. Rows with id29 true
    // take the default settings as they are.
    if (!c.id29) s.preFormat.flagsA &= static_cast<uint8_t>(~settings::kFlagsAId29);
    auto d = Drive(c.chip, Repeat6({0x01, 0xDC, 0x10, 0x15, 0x00}, 1), s, Extended(0, 0xFF, {}));
    // GetFlashInfo() is not called in this test: makers, chip sizes and flags are put in by hand,
    // so the options are judged apart from the decoding of an identification.
    d->toshibaMaker = c.toshiba;
    d->samsungMaker = c.samsung;
    d->intelMaker = c.intel;
    d->micronMaker = c.micron;
    d->stHynixFlag = static_cast<uint8_t>(c.stHynix);
    d->suppressIntelMicronWorkaround = c.suppressIntelMicron;
    d->suppressHynixWorkaround = c.suppressHynix;
    // Two chips of different size: the 1024 that most rows expect in halfBlocksPerCe is half of
    // 2048, not of 4096. The Toshiba row with ID29 expects 0.
    d->blocksPerCe = {4096, 2048, 0, 0, 0, 0, 0, 0};
    // The start values make changes visible. planeOptionFlag must be cleared except in the Toshiba
    // row with ID29, and a row that ends with multiPlane 1 and twoPlaneWorkaround 0 has changed
    // both.
    d->planeOptionFlag = 1;
    d->multiPlane = 0;
    d->twoPlaneWorkaround = 1;
    d->interleaveValue = 0xFF;
    d->cacheProgramOff = 0;
    d->SetPreFormatOptions();
    EXPECT_EQ(log, c.log) << c.name;
    EXPECT_EQ(d->multiPlane, c.multiPlane) << c.name;
    EXPECT_EQ(d->twoPlaneWorkaround, c.workaround) << c.name;
    EXPECT_EQ(d->halfBlocksPerCe, c.halfBlocks) << c.name;
    EXPECT_EQ(d->planeOptionFlag, c.planeOption) << c.name;
  }
}

}  // namespace
}  // namespace zql::drive
