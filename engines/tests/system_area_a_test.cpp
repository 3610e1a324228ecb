// Exact bytes of the 0xA0-0xB8 generation's pure pieces: the option bytes of the boot record, the
// flash id rows as the readers take them, and the setting file's copy without its passwords.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engines/flash_id_rows.h"
#include "engines/setting_copy.h"
#include "engines/system_area_a.h"

namespace zql::engines {
namespace {

// ---- boot record option bytes ----

TEST(BootRecordA, OptionByteAByMakerPageAndId22) {
  struct Case {
    const char* name;
    bool toshiba, samsung, intelMicron, stHynix;
    uint32_t sectorsPerPage;
    bool id29, id14, warning;
    uint8_t id22;
    uint8_t chip;
    uint8_t expected;
  };
  // For Toshiba rows, 0xD7 already has bits 3 and 5 clear, so ID22 can be seen to act on bits 2, 4
  // and 6. ID22 0x11 lacks bits 6 and 5, which clears bits 2 and 4 and gives 0xC3. With ID22 0x00
  // bit 6 goes as well, and the missing bit 4 also clears bit 1, leaving 0x81.
  const Case cases[] = {
      // 0xE7 | 0x10, bit 5 cleared (4-sector pages)
      {"Samsung, 4 sectors", false, true, false, false, 4, false, false, false, 0xFF, 0xA6, 0xD7},
      // 0xE7 | 8 | 0x10, bit 5 kept for 8-sector pages of other makers
      {"other maker, 8 sectors", false, false, false, false, 8, false, false, false, 0xFF, 0xA6, 0xFF},
      {"the same on 0xA4: bit 3 cleared", false, false, false, false, 8, false, false, false, 0xFF, 0xA4, 0xF7},
      {"the same on 0xA0", false, false, false, false, 8, false, false, false, 0xFF, 0xA0, 0xF7},
      // 0xE3, no 0x10 with 4 sectors, bit 5 cleared, bit 7 cleared with ID29
      {"Micron, 4 sectors, ID29", false, false, true, false, 4, true, false, false, 0xFF, 0xA6, 0x43},
      {"Micron, 4 sectors", false, false, true, false, 4, false, false, false, 0xFF, 0xA6, 0xC3},
      // 0xE7 | 8 | 0x10 and bit 5 cleared for Intel or Micron
      {"Micron, 8 sectors", false, false, true, false, 8, false, false, false, 0xFF, 0xA6, 0xDF},
      // 0xE3 less bit 5, bit 0 (ID14) and bit 1 (the 05-E0 warning)
      {"Hynix, ID14 and the warning", false, false, false, true, 4, false, true, true, 0xFF, 0xA6, 0xC0},
      // 0xD7 with bits 2-6 cleared by ID22 bits 6, 7, 5, 1, 0
      {"Toshiba, ID22 only bit 4", true, false, false, false, 4, false, false, false, 0x10, 0xA6, 0x83},
      {"Toshiba, ID22 0: bit 1 too", true, false, false, false, 4, false, false, false, 0x00, 0xA6, 0x81},
      {"Toshiba, ID22 bit 6 alone keeps bit 2", true, false, false, false, 4, false, false, false, 0x50, 0xA6, 0x87},
      {"Toshiba, ID22 bit 0 alone keeps bit 6", true, false, false, false, 4, false, false, false, 0x11, 0xA6, 0xC3},
  };
  for (const Case& c : cases) {
    // A new input object for each row keeps flags of one case from leaking into the next.
    BootInputsA in;
    in.toshiba = c.toshiba;
    in.samsung = c.samsung;
    in.intelMicron = c.intelMicron;
    in.stHynix = c.stHynix;
    in.sectorsPerPage = c.sectorsPerPage;
    in.id29 = c.id29;
    in.common.id14 = c.id14;
    in.common.warning05E0 = c.warning;
    in.common.id22 = c.id22;
    in.common.chipCode = c.chip;
    // The page count and the CE count are the same in all rows, so a difference in the result
    // comes from the case's own fields.
    in.common.pagesPerBlock = 64;
    in.common.ces = 1;
    EXPECT_EQ(EncodeBootRecordA(in)[kBootAOptionA], c.expected) << c.name;
  }
}

TEST(BootRecordA, OptionByteBByModeCesAndFlags) {
  struct Case {
    const char* name;
    uint8_t id0Mode;
    bool id0Mode3Special;
    bool sorting;
    uint8_t sortingMode;
    uint32_t ces;
    bool abl, twoPlane, id13, id14, dpll;
    uint8_t chip;
    uint8_t expected;
  };
  // Mode and CE count both raise bits 2-3: modes 1 and 2 give 0x14 and 0x18, and so do three and
  // five CEs. Rows that vary one therefore hold the other at its neutral value, mode 0 or one CE,
  // so that the two contributions do not mix.
  const Case cases[] = {
      {"one CE", 0, true, false, 0, 1, true, false, false, false, false, 0xA2, 0x10},
      {"three CEs", 0, true, false, 0, 3, true, false, false, false, false, 0xA2, 0x14},
      {"five CEs", 0, true, false, 0, 5, true, false, false, false, false, 0xA2, 0x18},
      {"mode 1", 1, true, false, 0, 1, true, false, false, false, false, 0xA2, 0x14},
      {"mode 3, its own base", 3, true, false, 0, 1, true, false, false, false, false, 0xA2, 0x18},
      {"mode 3 without the special base", 3, false, false, 0, 1, true, false, false, false, false, 0xB1, 0x1C},
      {"the sorting table's mode wins", 1, true, true, 2, 1, true, false, false, false, false, 0xA2, 0x18},
      {"no ABL flag", 0, true, false, 0, 1, false, false, false, false, false, 0xA2, 0x90},
      {"two-plane workaround", 0, true, false, 0, 1, true, true, false, false, false, 0xA2, 0x90},
      {"ID13, ID14 on 0xA0, DPLL", 0, true, false, 0, 1, true, false, true, true, true, 0xA0, 0x33},
      {"ID14 above 0xA0 adds nothing", 0, true, false, 0, 1, true, false, false, true, false, 0xA2, 0x10},
  };
  for (const Case& c : cases) {
    BootInputsA in;
    in.common.id0Mode = c.id0Mode;
    // This flag changes mode 3 alone among the rows: with it the result is 0x18, the same as for
    // mode 2, and without it the full 3 << 2 gives 0x1C.
    in.id0Mode3Special = c.id0Mode3Special;
    // When this is set, sortingMode replaces id0Mode instead of being combined with it: id0Mode 1
    // with sortingMode 2 gives 0x18. When it is clear, id0Mode counts.
    in.sortingOptions = c.sorting;
    in.sortingMode = c.sortingMode;
    in.common.ces = c.ces;
    // True is the neutral value here. Leaving the flag out sets bit 7 and turns 0x10 into 0x90,
    // and the two-plane workaround sets the same bit even when the flag is present.
    in.common.toshibaAbl = c.abl;
    in.twoPlaneWorkaround = c.twoPlane;
    in.common.id13 = c.id13;
    // ID14 depends on the chip code: on 0xA2 it leaves 0x10 unchanged, while on 0xA0 it joins ID13
    // and DPLL in adding 0x23.
    in.common.id14 = c.id14;
    in.common.dpllEnabled = c.dpll;
    in.common.chipCode = c.chip;
    in.common.pagesPerBlock = 64;
    EXPECT_EQ(EncodeBootRecordA(in)[kBootOptionB], c.expected) << c.name;
  }
}

// Several bits of option byte C are active low: turning the features on takes 0xBF down to 0x89,
// clearing bits 1, 2, 4 and 5. One encoded record supplies both this byte and the interleave byte,
// so a row also shows that an input for one leaves the other alone.
TEST(BootRecordA, OptionByteCAndInterleave) {
  struct Case {
    const char* name;
    bool extended, bit4;
    uint8_t id22;
    bool cacheOff, multiPlane, id30, twoPlane, intelMicron, fastInit;
    uint32_t sectorsPerPage;
    uint8_t chip;
    uint8_t optionC;
    uint8_t interleave;  // of the value 0x22
  };
  // Bit 5 has competing inputs. Micron on 0xA4 sets it even with multi-plane on, 0x89 | 0x20 =
  // 0xA9, but the two-plane workaround clears it again and brings back 0x89. On 0xA2 the Micron
  // flag has no effect on this byte.
  const Case cases[] = {
      {"all features on", true, true, 0x04, false, true, false, false, false, false, 4, 0xA2, 0x89, 0x22},
      {"all features off", false, false, 0x00, false, false, false, false, false, false, 4, 0xA2, 0xBF, 0x22},
      {"ID30 clears bit 5", false, false, 0x00, false, false, true, false, false, false, 4, 0xA2, 0x9F, 0x22},
      {"cache program off keeps bit 4 clear", true, true, 0x00, true, true, false, false, false, false, 4, 0xA2, 0x89, 0x22},
      {"Micron from 0xA4 sets bit 5", true, true, 0x04, false, true, false, false, true, false, 4, 0xA4, 0xA9, 0x22},
      {"Micron below 0xA4", true, true, 0x04, false, true, false, false, true, false, 4, 0xA2, 0x89, 0x22},
      {"two-plane workaround clears bit 5", true, true, 0x04, false, false, false, true, true, false, 4, 0xA4, 0x89, 0x22},
      {"FastInit clears bit 7", true, true, 0x04, false, true, false, false, false, true, 4, 0xA2, 0x09, 0x22},
      {"ID22 bit 3: no interleave", true, true, 0x0C, false, true, false, false, false, false, 4, 0xA2, 0x89, 0x00},
      {"Micron 8-sector pages: no interleave", true, true, 0x04, false, true, false, false, true, false, 8, 0xA2, 0x89, 0x00},
      {"other 8-sector pages keep it", true, true, 0x04, false, true, false, false, false, false, 8, 0xA2, 0x89, 0x22},
  };
  for (const Case& c : cases) {
    BootInputsA in;
    in.common.extendedSwitch = c.extended;
    in.common.optionBit4 = c.bit4;
    in.common.id22 = c.id22;
    in.common.cacheProgramOff = c.cacheOff;
    in.common.multiPlane = c.multiPlane;
    in.common.id30 = c.id30;
    in.twoPlaneWorkaround = c.twoPlane;
    in.intelMicron = c.intelMicron;
    in.common.fastInit = c.fastInit;
    in.sectorsPerPage = c.sectorsPerPage;
    in.common.chipCode = c.chip;
    // A nonzero value makes the two outcomes distinct: it is either passed through as 0x22 or
    // replaced by 0, which happens for ID22 bit 3 and for Intel or Micron with 8-sector pages.
    in.common.interleaveValue = 0x22;
    in.common.pagesPerBlock = 64;
    in.common.ces = 1;
    const BootRecord r = EncodeBootRecordA(in);
    EXPECT_EQ(r[kBootOptionC], c.optionC) << c.name;
    EXPECT_EQ(r[kBootInterleave], c.interleave) << c.name;
  }
}

// ---- flash id rows ----

TEST(FlashIdRows, BytesTakenAsZeroAndEmptyRows) {
  struct Case {
    const char* name;
    std::array<uint8_t, 5> id;  // maker, device, 3rd-5th
    uint32_t megabytes;
    uint8_t third, fourth;
  };
  // An echo means that the 3rd byte equals the maker and the 4th the device. Two equal pairs are
  // not enough: DA DA 05 05 keeps its 4th byte. Likewise 0xFF in the 3rd and 4th counts as
  // unprogrammed only if the 5th is 0xFF too. An unknown device has 0 megabytes but is not handled
  // as a small part, so it loses its 3rd byte and keeps the 4th.
  const Case cases[] = {
      {"a large part keeps its bytes", {0xEC, 0xDA, 0x10, 0x15, 0x44}, 256, 0x10, 0x15},
      {"3rd and 4th echo maker and device", {0xEC, 0xDA, 0xEC, 0xDA, 0x44}, 256, 0, 0},
      {"the same in the 4-KB generation", {0xAD, 0xD5, 0xAD, 0xD5, 0x64}, 2048, 0, 0},
      {"3rd-5th unprogrammed", {0xEC, 0xDA, 0xFF, 0xFF, 0xFF}, 256, 0, 0},
      {"only 3rd and 4th 0xFF", {0xEC, 0xDA, 0xFF, 0xFF, 0x44}, 256, 0xFF, 0xFF},
      {"a small part: 3rd and 4th", {0x98, 0x75, 0xA5, 0xBA, 0x00}, 32, 0, 0},
      {"64 MB is small", {0x98, 0x76, 0xA5, 0xBA, 0x00}, 64, 0, 0},
      {"an older large part: 3rd only", {0x98, 0x71, 0xA5, 0xBA, 0x00}, 256, 0, 0xBA},
      {"0x79 likewise", {0x98, 0x79, 0xA5, 0xBA, 0x00}, 128, 0, 0xBA},
      {"an unknown device: no flash, 3rd only", {0x2C, 0x99, 0x10, 0x15, 0x44}, 0, 0, 0x15},
      {"maker equals device, 3rd equals 4th", {0xDA, 0xDA, 0x05, 0x05, 0x00}, 0, 0, 0x05},
  };
  for (const Case& c : cases) {
    const FlashIdRow row = DecodeFlashIdRow(c.id[0], c.id[1], c.id[2], c.id[3], c.id[4]);
    EXPECT_EQ(row.megabytes, c.megabytes) << c.name;
    EXPECT_EQ(row.third, c.third) << c.name;
    EXPECT_EQ(row.fourth, c.fourth) << c.name;
    // The fifth byte passes through unchanged, even in rows where the third and fourth are taken
    // as zero.
    EXPECT_EQ(row.fifth, c.id[4]) << c.name;
  }
}

TEST(FlashIdRows, RowLengthsAndEndMarks) {
  struct Case {
    const char* name;
    FlashIdRowLayout layout;
    std::vector<uint8_t> block;
    size_t rows;
  };
  std::vector<uint8_t> shortRows(512, 0);
  // Maker and device stand at bytes 1 and 2 of a row, after a leading byte.
  shortRows[1] = 0xEC, shortRows[2] = 0xDA;
  shortRows[12] = 0x55, shortRows[13] = 0xAA;  // ends before the third row
  std::vector<uint8_t> longRows(512, 0);
  longRows[1] = 0xEC, longRows[2] = 0xD5;
  longRows[18] = 0xAA, longRows[19] = 0x55;
  std::vector<uint8_t> noMark(512, 0x11);
  // An end mark is looked for at the start of a row, so its place depends on the layout: offset 12
  // is 2 * 6 for short rows, offset 18 is 1 * 18 for long ones. The blank second short row still
  // counts. Without a mark the count stops at eight, and a 40-byte block holds two whole long
  // rows, the 4 bytes left over being dropped.
  const Case cases[] = {
      {"six-byte rows end at 55 AA", kShortIdRows, shortRows, 2},
      {"55 AA does not end long rows", kLongIdRows, shortRows, 8},
      {"eighteen-byte rows end at AA 55", kLongIdRows, longRows, 1},
      {"no mark: eight rows", kShortIdRows, noMark, 8},
      {"a block shorter than its rows", kLongIdRows, std::vector<uint8_t>(40, 0x11), 2},
  };
  for (const Case& c : cases) {
    const auto rows = DecodeFlashIdRows(c.block, c.layout);
    EXPECT_EQ(rows.size(), c.rows) << c.name;
  }
  const auto rows = DecodeFlashIdRows(longRows, kLongIdRows);
  // This must stop the test on a wrong count, since the next lines index the first row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].maker, 0xEC);
  EXPECT_EQ(rows[0].megabytes, 2048u);
}

// ---- the setting file's copy ----

TEST(SettingCopy, PasswordValuesBecomeBlanksOfTheSameLength) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Whole key names are matched, so SecurePasswordHint and PasswordLen keep their values. Blanks
  // before the equals sign, letter case and a leading semicolon do not matter. Everything after
  // the sign up to the line end becomes spaces, inner blanks included: "x y" turns into three
  // spaces. A line without a sign or without a key stays as it is.
  const Case cases[] = {
      {"the secure area's keys",
       "[SECURE]\r\nSecureEnable=1\r\nSecurePassword=s3cret\r\nSecurePasswordHint=pet\r\nUser1Password = abc\r\n",
       "[SECURE]\r\nSecureEnable=1\r\nSecurePassword=      \r\nSecurePasswordHint=pet\r\nUser1Password =    \r\n"},
      {"any case, any section, LF lines", "[oem]\nPASSWORD=x y\nuser3password\t=q\n", "[oem]\nPASSWORD=   \nuser3password\t= \n"},
      {"a commented-out line too", ";SecurePassword=old\r\n", ";SecurePassword=   \r\n"},
      {"a line cut at the end", "User2Password=abcd", "User2Password=    "},
      {"no value, no key", "SecurePassword\r\n=x\r\nPasswordLen=8\r\n", "SecurePassword\r\n=x\r\nPasswordLen=8\r\n"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(c.text.begin(), c.text.end());
    // The bytes are changed in place. Comparing the complete text afterwards also proves that the
    // length and the line ends are kept.
    BlankPasswordValues(bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zql::engines
