// The card information record byte by byte, the hint and sorting-page scrambles against their
// constants, and the CIS writer's own rules (how often it is sent, its failure, the descriptor
// block of chip codes 0x77 and 0x78 and the file that may replace the record).
#include "drive/cis_record.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "drive/backup_tables.h"
#include "drive/drive_objects.h"
#include "drive/tests/fake_device.h"
#include "platform/build_values.h"
#include "platform/text_format.h"

namespace zql::drive {
namespace {

using testing::Bytes;
using testing::DefaultSettings;
using testing::DeviceTest;
using testing::Sent;
using testing::StartsWith;

// Copies the half-open range [at, at + n). Nothing here checks the range, so at + n must stay
// within the 2048 bytes of the record.
Bytes Slice(const CisRecord& r, size_t at, size_t n) {
  return Bytes(r.bytes().begin() + static_cast<std::ptrdiff_t>(at),
               r.bytes().begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Every byte of the record except [at, at + n) is as in a fresh record.
::testing::AssertionResult OnlyChanged(const CisRecord& r, size_t at, size_t n) {
  // A fresh record is the reference, so a stray write goes unseen if it stores the value that was
  // there already: 0x00 below 512, 0xFF from 512 on.
  const CisRecord fresh;
  for (size_t i = 0; i < kCisRecordSize; ++i) {
    if (i >= at && i < at + n) continue;
    // Stops at the first difference and reports its offset; later stray bytes show up only once
    // that one is gone.
    if (r.bytes()[i] != fresh.bytes()[i]) return ::testing::AssertionFailure() << "byte " << i << " changed";
  }
  return ::testing::AssertionSuccess();
}

// The two slices, 512 + 1536 bytes, cover the whole record. The base value matters to later tests:
// a zero read at 512 or above must have been written, while a zero below 512 may simply never have
// been touched.
TEST(CisRecordCodec, AFreshRecordIsZeroBelow512AndErasedAbove) {
  CisRecord r;
  EXPECT_EQ(Slice(r, 0, 512), Bytes(512, 0x00));
  EXPECT_EQ(Slice(r, 512, 1536), Bytes(1536, 0xFF));
  EXPECT_FALSE(r.IsValid());
}

// One setter call and its expected effect. The length of bytes does double duty: it sets how much
// is compared and how wide a window the setter may change.
struct FieldCase {
  const char* name;
  std::function<void(CisRecord&)> set;
  size_t at;
  Bytes bytes;
  std::function<bool(const CisRecord&)> readsBack;
};

// Some fields share bytes, so they cannot be tested together in one record: the extra-reserved
// list covers 397-405 and the size tag 398-407, and the inquiry mark and the tool tag both start
// at 512.
TEST(CisRecordCodec, EveryFieldIsWrittenAtItsOffsetAndReadBack) {
  const FieldCase cases[] = {
      {"signature",
       [](CisRecord& r) { r.SetSignature(); },
       0,
       {'U', 'S', 'B', 'C'},
       [](const CisRecord& r) { return r.IsValid(); }},
      {"USB identity",
       [](CisRecord& r) { r.SetUsbIdentity(0x1234, 0xABCD); },
       292,
       {'U', 'S', 'B', 'C', 0x34, 0x12, 0xCD, 0xAB},
       [](const CisRecord& r) {
         // The identity bytes at 296-299 are little-endian (0x1234 is stored as 34 12), unlike the
         // descriptor IDs at 755, which are big-endian.
         return r.HasUsbIdentity() && r.UsbVendorId() == 0x1234 && r.UsbProductId() == 0xABCD;
       }},
      {"secure area",
       [](CisRecord& r) { r.SetSecureArea(true); },
       300,
       {'U', 'S', 'B', 'C'},
       [](const CisRecord& r) { return r.HasSecureArea(); }},
      {"public area with a separate first LUN",
       [](CisRecord& r) { r.SetPublicAreaSectors(0x80012345); },
       304,
       {0x45, 0x23, 0x01, 0x80},
       [](const CisRecord& r) { return r.PublicAreaSectors() == 0x80012345; }},
      {"string descriptors on",
       [](CisRecord& r) { r.SetStringDescriptorFlag(true); },
       316,
       {0x55},
       [](const CisRecord& r) { return r.StringDescriptorFlag() == 0x55; }},
      {"two LUNs",
       [](CisRecord& r) { r.SetTwoLuns(true); },
       318,
       {'U', 'S', 'B', 'C'},
       [](const CisRecord& r) { return r.HasTwoLuns(); }},
      {"first LUN",
       [](CisRecord& r) { r.SetFirstLunSectors(0x000A0000); },
       322,
       {0x00, 0x00, 0x0A, 0x00},
       [](const CisRecord& r) { return r.FirstLunSectors() == 0x000A0000; }},
      {"layout flag",
       [](CisRecord& r) { r.SetLayoutFlag(1); },
       327,
       {0x01},
       [](const CisRecord& r) { return r.LayoutFlag() == 1; }},
      {"retry limit",
       [](CisRecord& r) { r.SetRetryLimit(0x55); },
       336,
       {0x55},
       [](const CisRecord& r) { return r.RetryLimit() == 0x55; }},
      {"HID",
       [](CisRecord& r) { r.SetHidFlag(true); },
       347,
       {0x55},
       [](const CisRecord& r) { return r.HidFlag() == 0x55; }},
      {"feature",
       [](CisRecord& r) { r.SetFeature(3); },
       354,
       {0x03},
       [](const CisRecord& r) { return r.Feature() == 3; }},
      {"data sectors",
       [](CisRecord& r) { r.SetDataSectors(0x01020304); },
       355,
       {0x04, 0x03, 0x02, 0x01},
       [](const CisRecord& r) { return r.DataSectors() == 0x01020304; }},
      {"capacity",
       [](CisRecord& r) { r.SetCapacitySectors(0x003C0000); },
       385,
       {0x00, 0x00, 0x3C, 0x00},
       [](const CisRecord& r) { return r.CapacitySectors() == 0x003C0000; }},
      {"ID21",
       [](CisRecord& r) { r.SetId21Flag(true); },
       389,
       {0x55},
       [](const CisRecord& r) { return r.Id21Flag() == 0x55; }},
      {"high power",
       [](CisRecord& r) { r.SetHighPowerFlag(true); },
       390,
       {0x55},
       [](const CisRecord& r) { return r.HighPowerFlag() == 0x55; }},
      {"lamp",
       [](CisRecord& r) { r.SetLed(0x20, 0x08); },
       391,
       {0x20, 0x08},
       [](const CisRecord& r) { return r.LedPeriod() == 0x20 && r.LedDutyCycle() == 0x08; }},
      {"backup address",
       [](CisRecord& r) { r.SetBackupAddress(0x0001FF00); },
       393,
       {0x00, 0xFF, 0x01, 0x00},
       [](const CisRecord& r) { return r.BackupAddress() == 0x0001FF00; }},
      {"extra-reserved blocks, big-endian",
       [](CisRecord& r) {
         // The count byte comes first, at 397, then two bytes for each block with the high byte
         // first: 0x0012 becomes 00 12. Four blocks therefore take 1 + 4 * 2 = 9 bytes.
         r.SetExtraReserved({0x0012, 0x0034, 0x0056, 0x00FE});
       },
       397,
       {0x04, 0x00, 0x12, 0x00, 0x34, 0x00, 0x56, 0x00, 0xFE},
       [](const CisRecord& r) {
         return r.ExtraReservedCount() == 4 && r.ExtraReserved() == ExtraReservedBlocks{0x0012, 0x0034, 0x0056, 0x00FE};
       }},
      {"size tag",
       [](CisRecord& r) { r.SetSizeTag(0x2000, 64); },
       398,
       {'4', '6', '0', '2', 0x00, 0x20, 0x00, 0x00, 0x40, 0x00},
       [](const CisRecord& r) {
         // The field takes 4 tag bytes, 4 for the total blocks and 2 for the pages per block. It
         // ends at 407, directly before the CD-ROM byte at 408.
         return r.HasSizeTag() && r.SizeTotalBlocks() == 0x2000 && r.SizePagesPerBlock() == 64;
       }},
      {"CD-ROM",
       [](CisRecord& r) { r.SetCdromFlag(200); },
       408,
       {200},
       [](const CisRecord& r) { return r.CdromFlag() == 200; }},
      {"geometry",
       [](CisRecord& r) {
         // The first number takes four bytes and the other four take two each, all little-endian.
         // With the tag that makes 4 + 4 + 4 * 2 = 16 bytes, 410-425.
         r.SetGeometry({0x4000, 0x0010, 0x0011, 128, 8});
       },
       410,
       {'4', '6', '0', '2', 0x00, 0x40, 0x00, 0x00, 0x10, 0x00, 0x11, 0x00, 0x80, 0x00, 0x08, 0x00},
       [](const CisRecord& r) {
         return r.HasGeometryTag() && r.Geometry() == CisGeometry{0x4000, 0x10, 0x11, 128, 8};
       }},
      {"inquiry mark",
       [](CisRecord& r) { r.SetInquiryMark(); },
       512,
       {'U', 'S', 'B', 'C'},
       [](const CisRecord& r) { return r.HasInquiryMark(); }},
      {"tool tag with its zero",
       [](CisRecord& r) { r.SetToolTag("AB"); },
       512,
       {'A', 'B', 0x00},
       [](const CisRecord& r) { return !r.HasInquiryMark(); }},
      {"LUN 0 of the descriptor block, big-endian",
       [](CisRecord& r) { r.SetLun0Sectors(0x0007C000); },
       738,
       {0x00, 0x07, 0xC0, 0x00},
       [](const CisRecord& r) { return r.Lun0Sectors() == 0x0007C000; }},
      {"descriptor IDs, big-endian",
       [](CisRecord& r) {
         // The two IDs lie next to each other at 755 and 757, so one case sets both and the window
         // of four bytes covers the pair.
         r.SetDescriptorVendorId(0x1234);
         r.SetDescriptorProductId(0x5678);
       },
       755,
       {0x12, 0x34, 0x56, 0x78},
       [](const CisRecord& r) { return r.DescriptorVendorId() == 0x1234 && r.DescriptorProductId() == 0x5678; }},
      {"descriptor vendor name, blank-padded",
       [](CisRecord& r) { r.SetDescriptorVendorName("ACME"); },
       800,
       {'A', 'C', 'M', 'E', ' ', ' ', ' ', ' '},
       [](const CisRecord& r) { return r.DescriptorVendorName() == "ACME    "; }},
      {"descriptor product name",
       [](CisRecord& r) { r.SetDescriptorProductName("STICK"); },
       808,
       {'S', 'T', 'I', 'C', 'K', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
       [](const CisRecord& r) { return r.DescriptorProductName() == "STICK           "; }},
      {"manufacturer string, two-byte characters",
       [](CisRecord& r) { r.SetDescriptorManufacturer("AB"); },
       522,
       {'A', 0, 'B', 0, ' ', 0, ' ', 0, ' ', 0, ' ', 0, ' ', 0},
       [](const CisRecord& r) { return r.DescriptorManufacturer() == "AB     "; }},
      {"product string",
       [](CisRecord& r) { r.SetDescriptorProduct("P"); },
       539,
       {'P', 0, ' ', 0, ' ', 0, ' ', 0, ' ', 0, ' ', 0, ' ', 0, ' ', 0, ' ', 0, ' ', 0, ' ', 0, ' ', 0, ' ', 0, ' ', 0},
       [](const CisRecord& r) { return r.DescriptorProduct() == "P             "; }},
      {"layout mark",
       [](CisRecord& r) { r.SetLayoutMark(true); },
       1024,
       {'U', 'S', 'B', 'C'},
       [](const CisRecord& r) { return r.HasLayoutMark(); }},
  };
  for (const auto& c : cases) {
    // A new record for each case keeps OnlyChanged meaningful, since it compares with a fresh
    // record and would report what an earlier case had set.
    CisRecord r;
    c.set(r);
    EXPECT_EQ(Slice(r, c.at, c.bytes.size()), c.bytes) << c.name;
    EXPECT_TRUE(OnlyChanged(r, c.at, c.bytes.size())) << c.name;
    EXPECT_TRUE(c.readsBack(r)) << c.name;
    // A record made from the bytes reads the same.
    EXPECT_TRUE(c.readsBack(CisRecord(r.bytes()))) << c.name;
  }
}

// Each mark is switched on first, because 300 and 318 are zero in a fresh record and switching off
// alone would prove nothing there. At 1024 the fresh bytes are 0xFF, so zeros show that off is
// stored as a zero word and not as erased bytes.
TEST(CisRecordCodec, MarksSwitchedOffAreZeroWords) {
  CisRecord r;
  r.SetSecureArea(true);
  r.SetTwoLuns(true);
  r.SetLayoutMark(true);
  r.SetSecureArea(false);
  r.SetTwoLuns(false);
  r.SetLayoutMark(false);
  EXPECT_EQ(Slice(r, 300, 4), Bytes(4, 0));
  EXPECT_EQ(Slice(r, 318, 4), Bytes(4, 0));
  EXPECT_EQ(Slice(r, 1024, 4), Bytes(4, 0));
  EXPECT_FALSE(r.HasSecureArea() || r.HasTwoLuns() || r.HasLayoutMark());
}

// An edit must leave the rest of a loaded record alone, including bytes that no accessor covers.
// The starting image is therefore neither the zero nor the 0xFF pattern of a fresh record.
TEST(CisRecordCodec, BytesNoFieldNamesSurviveAnEdit) {
  CisRecord::Bytes image{};
  // The factor 7 is odd, so any 256 neighbouring bytes hold every value once. A setter that
  // cleared or shifted bytes outside its field would leave a visible mismatch.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  CisRecord r(image);
  r.SetCapacitySectors(0x11223344);
  r.SetSignature();
  for (size_t i = 0; i < image.size(); ++i) {
    // Skips the two ranges that were edited on purpose: the capacity at 385-388 and the signature
    // at 0-3.
    if ((i >= 385 && i < 389) || i < 4) continue;
    ASSERT_EQ(r.bytes()[i], image[i]) << "byte " << i;
  }
}

// The text given, the sixteen stored bytes and the text read back, which differs from the input
// when that is longer than the field.
struct CustomerCase {
  const char* name;
  std::string text;
  Bytes bytes;  // 496-511
  std::string readBack;
};

// Each byte is the character XORed with its index 0-15, and the padding is zero XORed the same
// way, which leaves the bare index. For "ABC" the second byte is 0x42 ^ 1 = 0x43 and byte 3 is 3.
// A full sixteen characters leave no room for a terminator, yet must read back whole. An empty
// text is the exception: the field stays zero instead of holding 0 to 15.
TEST(CisRecordCodec, CustomerStringIsXoredWithItsPositionAndPaddedWithPositions) {
  const CustomerCase cases[] = {
      {"short", "ABC", {'A', 'B' ^ 1, 'C' ^ 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "ABC"},
      {"twenty characters keep sixteen",
       "0123456789abcdefghij",
       {'0', '1' ^ 1, '2' ^ 2, '3' ^ 3, '4' ^ 4, '5' ^ 5, '6' ^ 6, '7' ^ 7, '8' ^ 8, '9' ^ 9, 'a' ^ 10, 'b' ^ 11,
        'c' ^ 12, 'd' ^ 13, 'e' ^ 14, 'f' ^ 15},
       "0123456789abcdef"},
      {"empty leaves the field zero", "", Bytes(16, 0), ""},
  };
  for (const auto& c : cases) {
    CisRecord r;
    r.SetCustomerString(c.text);
    EXPECT_EQ(Slice(r, 496, 16), c.bytes) << c.name;
    EXPECT_EQ(r.CustomerString(), c.readBack) << c.name;
  }
}

// The four inputs in the order SetModeBytes takes them, then the values expected from
// PartitionMode and SecondMode.
struct ModeCase {
  bool password, secure, publicArea, separateFirstLun;
  uint8_t mode1028, mode1029;
};

// In these rows the value is a sum: 1 for a secure area with a password, 16 for a secure area
// without a public one, so 17 is both. The separate first LUN decides which byte receives it, and
// the other stays 0. Without a secure area both are 0.
TEST(CisRecordCodec, ModeBytesFollowPasswordSecureAndPublicAreas) {
  const ModeCase cases[] = {
      {false, false, true, false, 0, 0},  // no secure area: both 0
      {true, false, true, true, 0, 0},    // a password alone changes nothing
      {true, true, true, false, 1, 0},    // secure and public in one LUN
      {true, true, true, true, 0, 1},     // two LUNs
      {true, true, false, false, 17, 0},  // secure area only
      {false, true, false, true, 0, 16},
      {false, true, true, false, 0, 0},  // secure area without password or secure-only mark
  };
  for (const auto& c : cases) {
    CisRecord r;
    r.SetModeBytes(c.password, c.secure, c.publicArea, c.separateFirstLun);
    EXPECT_EQ(r.PartitionMode(), c.mode1028) << c.password << c.secure << c.publicArea << c.separateFirstLun;
    EXPECT_EQ(r.SecondMode(), c.mode1029) << c.password << c.secure << c.publicArea << c.separateFirstLun;
  }
}

// Each bound is tried from both sides, and it belongs to the higher class. At 2048 sectors per MB
// the classes start at 129 MB (264192), 256 MB (0x80000) and 512 MB (0x100000). The largest 32-bit
// capacity still falls into class 3.
TEST(CisRecordCodec, DescriptorSizeClassesMeetAtTheirBounds) {
  const std::pair<uint32_t, int> cases[] = {{0, 0},       {264191, 0},  {264192, 1},   {0x7FFFF, 1},
                                            {0x80000, 2}, {0xFFFFF, 2}, {0x100000, 3}, {0xFFFFFFFF, 3}};
  for (const auto& [capacity, sizeClass] : cases) EXPECT_EQ(DescriptorSizeClass(capacity), sizeClass) << capacity;
}

// The setters overwrite only the characters of a string, so the template must bring the headers in
// front of them. A length counts its own two header bytes plus the text: 0x10 = 2 + 7 * 2, 0x1E =
// 2 + 14 * 2 and 0x2A = 2 + 20 * 2. This is why the strings start at 522, 539 and 570.
TEST(CisRecordCodec, DescriptorTemplatesCarryTheStringTableAtItsFixedPlaces) {
  for (int sizeClass = 0; sizeClass < 4; ++sizeClass) {
    auto block = DescriptorTemplate(sizeClass);
    CisRecord r;
    r.SetDescriptorBlock(block);
    // A USB string descriptor of length 4 and type 3 that holds the language code 0x0409, low byte
    // first.
    EXPECT_EQ(Slice(r, 515, 4), (Bytes{0x04, 0x03, 0x09, 0x04})) << sizeClass;
    // each string led by its index, length and type 3
    EXPECT_EQ(Slice(r, 519, 3), (Bytes{0x01, 0x10, 0x03})) << sizeClass;
    EXPECT_EQ(Slice(r, 536, 3), (Bytes{0x02, 0x1E, 0x03})) << sizeClass;
    EXPECT_EQ(Slice(r, 567, 3), (Bytes{0x03, 0x2A, 0x03})) << sizeClass;
    EXPECT_NE(r.Lun0Sectors(), 0u) << sizeClass;
  }
  // Compares whole blocks within the lower and the upper pair of classes; classes 1 and 2 are not
  // compared with each other.
  EXPECT_NE(DescriptorTemplate(0), DescriptorTemplate(1));
  EXPECT_NE(DescriptorTemplate(2), DescriptorTemplate(3));
}

// ---------------------------------------------------------------- scrambles

// Build values with simple constants, so that the expected bytes can be worked out by hand.
class ScrambleTest : public ::testing::Test {
 protected:
  // The scrambles take their constants from build values shared by the whole process, not from
  // arguments, so the fixture swaps the file those values are loaded from. The hint offsets become
  // 1 to 32, and the sorting key becomes forty bytes of 0x10 and a last one of 0xFF, which makes
  // it visible when key index 40 is used.
  void SetUp() override {
    char pattern[] = "/tmp/cis-values-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::string hint = "[HintScramble]\r\nOffsets=";
    for (int i = 1; i <= 32; ++i) hint += FormatText(" %02X", {i});  // position p moves by p + 1
    std::string key = "[SortingTable]\r\nKey=";
    for (int i = 0; i < 41; ++i) key += (i ? " " : "") + std::string(i < 40 ? "10" : "FF");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reload on the next line reads it.
    std::ofstream(folder_ / "values.ini") << hint << "\r\n" << key << "\r\n";
    platform::ReloadBuildValues(folder_ / "values.ini");
  }
  void TearDown() override {
    // Puts the default values back; otherwise later tests in the same process would run on these
    // constants.
    platform::ReloadBuildValues();
    std::filesystem::remove_all(folder_);
  }
  std::filesystem::path folder_;
};

// The block is the plain tag at 680-683 and 32 raised bytes from 684: the length, then the text,
// then zeros. With the fixture's offsets the length 2 is stored as 2 + 1 = 3, 'a' as 'a' + 2 and
// 'b' as 'b' + 3, and the unused places show their bare offsets 4 to 32.
TEST_F(ScrambleTest, HintBlockIsTaggedAndRaisedByTheOffsetOfEachPosition) {
  CisRecord r;
  r.SetPasswordHint("ab");
  Bytes expected = {'H', 'I', 'N', 'T', 0x02 + 1, 'a' + 2, 'b' + 3};
  for (uint8_t i = 3; i < 32; ++i) expected.push_back(static_cast<uint8_t>(i + 1));  // zeros after the text
  EXPECT_EQ(Slice(r, 680, 36), expected);
  EXPECT_TRUE(OnlyChanged(r, 680, 36));
  EXPECT_EQ(r.PasswordHint(), "ab");
}

// One of the 32 raised bytes is the length, which leaves 31 for text. A record without the tag
// gives nullopt, which callers can tell from an empty hint.
TEST_F(ScrambleTest, HintTextIsCutAt31CharactersAndAbsentWithoutItsTag) {
  CisRecord r;
  EXPECT_EQ(r.PasswordHint(), std::nullopt);
  r.SetPasswordHint(std::string(40, 'x'));
  // Byte 684 is the length, the first byte after the four tag bytes, raised by the offset 1 of its
  // position.
  EXPECT_EQ(r.bytes()[684], 31 + 1);
  EXPECT_EQ(r.PasswordHint(), std::string(31, 'x'));
}

// Each byte p becomes ((byte - shift) ^ K[p % 41]) - p, everything modulo 256. Byte 1 shows the
// order: 0x40 - 0x2A = 0x16, ^ 0x10 = 0x06, - 1 = 0x05. The chosen positions cover the start, the
// last key byte (40), the key starting over (81) and a position above 255 (300), where p itself
// wraps to 44.
TEST_F(ScrambleTest, SortingPageDescrambleSubtractsShiftXorsKeyAndSubtractsPosition) {
  std::array<uint8_t, kSortingPageSize> page{};
  page[0] = 0x00;
  page[1] = 0x40;
  page[40] = 0x80;
  page[300] = 0xFF;
  // a = 3, b = 40: shift = 3 + 40 + K[40] = 43 + 0xFF = 0x2A (mod 256)
  DescrambleSortingPage(3, 40, page);
  EXPECT_EQ(page[0], static_cast<uint8_t>(((0x00 - 0x2A) ^ 0x10) - 0));
  EXPECT_EQ(page[1], static_cast<uint8_t>(((0x40 - 0x2A) ^ 0x10) - 1));
  EXPECT_EQ(page[40], static_cast<uint8_t>(((0x80 - 0x2A) ^ 0xFF) - 40));
  EXPECT_EQ(page[300], static_cast<uint8_t>(((0xFF - 0x2A) ^ 0x10) - (300 % 256)));  // 300 % 41 = 13
  EXPECT_EQ(page[81], static_cast<uint8_t>(((0x00 - 0x2A) ^ 0xFF) - 81));            // 81 % 41 = 40
}

// Checks the lengths alone, not the values: 32 offsets for the length byte and 31 characters of a
// hint, and 41 key bytes for the index p % 41.
TEST(BuildValues, ShippedFileHoldsBothScrambleConstantsInFull) {
  platform::ReloadBuildValues();
  EXPECT_EQ(platform::GetBuildValues().GetBytes("HintScramble", "Offsets").size(), 32u);
  EXPECT_EQ(platform::GetBuildValues().GetBytes("SortingTable", "Key").size(), 41u);
}

// ---------------------------------------------------------------- the writer on a scripted device

class CisWriterTest : public DeviceTest {
 protected:
  // The base fixture is set up first and torn down last, so the folder exists only while the
  // scripted device does.
  void SetUp() override {
    DeviceTest::SetUp();
    char pattern[] = "/tmp/cis-writer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(folder);
    DeviceTest::TearDown();
  }

  // A drive of the chip code; FF 1C answers `writeOk` and its records are kept.
  std::unique_ptr<CChipDrive> Drive(uint8_t chip, bool writeOk = true) {
    device.respond = [chip, writeOk, this](const Sent& s, Bytes& reply) {
      if (StartsWith(s.cdb, {0xFF, 0x02})) reply[0] = chip;
      if (StartsWith(s.cdb, {0xFF, 0x1C})) {
        // The record is kept before the answer is given, so a refused write appears in written as
        // well.
        written.push_back(s.dataOut);
        return writeOk;
      }
      return true;
    };
    auto d = std::make_unique<CChipDrive>(disk, DefaultSettings());
    d->logText = &log;
    d->totalBlocks = 2048;
    d->pagesPerBlock = 64;
    // 0x3E000 sectors are 124 MB, below the 129 MB bound, so a test that does not change the
    // capacity gets descriptor template 0.
    d->diskCapacitySectors = 0x3E000;
    return d;
  }

  // The two blank strings have the full width of their fields, 7 and 14 characters. They stand for
  // names that are not set, and the writer is expected to leave the template's strings in place
  // for them.
  CisSettings Settings() const {
    CisSettings s;
    s.programFolder = folder;
    s.iManufacturer = "       ";
    s.iProduct = "              ";
    s.productionPlace = "T";
    return s;
  }

  // Takes the most recent record, so a second WriteCis in a test needs no clearing in between. At
  // least one record of 2048 bytes or more must have been sent, because back() on an empty vector
  // is undefined.
  CisRecord Written() const {
    CisRecord::Bytes b{};
    std::copy_n(written.back().begin(), b.size(), b.begin());
    return CisRecord(b);
  }

  std::filesystem::path folder;
  std::vector<Bytes> written;
  std::string log;
};

// 0x8F and 0x90 pin the bound from both sides. Where the record goes out twice, the comparison of
// front and back requires both sends to be identical.
TEST_F(CisWriterTest, RecordGoesOutTwiceBelowChipCode0x90AndOnceFromIt) {
  const std::pair<uint8_t, size_t> cases[] = {{0x81, 2}, {0x8F, 2}, {0x90, 1}, {0xA1, 1}};
  for (const auto& [chip, sends] : cases) {
    written.clear();
    auto d = Drive(chip);
    EXPECT_EQ(WriteCis(*d, Settings()), 1) << int(chip);
    EXPECT_EQ(written.size(), sends) << int(chip);
    EXPECT_EQ(written.front(), written.back()) << int(chip);
  }
}

// A refused send gives return value 0 as well as the result code on the drive. The opening log
// line is still there, because it is written before the outcome is known.
TEST_F(CisWriterTest, FailedWriteIsLoggedWithResultCode25) {
  auto d = Drive(0x91, false);
  EXPECT_EQ(WriteCis(*d, Settings()), 0);
  EXPECT_EQ(d->resultCode, 25);
  EXPECT_EQ(log, "\tWrite CIS data.\r\n\t### Err: CIS write failed.\r\n");
}

TEST_F(CisWriterTest, CustomerStringIsLoggedOnlyWhenSet) {
  auto d = Drive(0x91);
  CisSettings s = Settings();
  // Nineteen characters: both the log line and the stored field must show the first sixteen, so
  // the log tells what the card really holds.
  s.customerString = "0123456789abcdefXYZ";
  ASSERT_EQ(WriteCis(*d, s), 1);
  EXPECT_EQ(log, "\tWrite CIS data.\r\n\tCustomerString=0123456789abcdef installed.\r\n");
  EXPECT_EQ(Written().CustomerString(), "0123456789abcdef");

  log.clear();
  ASSERT_EQ(WriteCis(*d, Settings()), 1);
  EXPECT_EQ(log, "\tWrite CIS data.\r\n");
  EXPECT_EQ(Slice(Written(), 496, 16), Bytes(16, 0));
}

// The capacity is in sectors; the tail is the place letter followed by the rounded size as five
// digits.
struct SerialCase {
  uint32_t capacity;
  std::string serialTail;  // place and MB
  uint32_t lun0;
};

// The serial has 20 characters: 14 digits of time, the place and five digits of MB. Below 768 MB
// the size goes up to a multiple of 128, so 124 gives 128 and 129 gives 256; from 768 MB on it
// goes up to a multiple of 1,024, so 768 gives 1024 and 1,025 gives 2048. The time part is
// compared literally, so the test needs a fixed clock.
TEST_F(CisWriterTest, DescriptorSerialRoundsTheCapacityUpBySizeClass) {
  const SerialCase cases[] = {
      {0x3E000, "T00128", 0x0003E000},   // 124 MB
      {264192, "T00256", 0x0007C000},    // 129 MB, the second template
      {0x17FFFF, "T00768", 0x001F0000},  // 767 MB: steps of 128
      {0x180000, "T01024", 0x001F0000},  // 768 MB: steps of 1,024
      {0x200800, "T02048", 0x001F0000},  // 1,025 MB
  };
  for (const auto& c : cases) {
    written.clear();
    log.clear();
    auto d = Drive(0x77);
    // Replaces the 124 MB that Drive sets. This must come before WriteCis, which picks the
    // template and the serial from it.
    d->diskCapacitySectors = static_cast<int>(c.capacity);
    ASSERT_EQ(WriteCis(*d, Settings()), 1);
    CisRecord r = Written();
    EXPECT_EQ(r.DescriptorSerial(), "20260102000000" + c.serialTail) << c.capacity;
    EXPECT_EQ(r.Lun0Sectors(), c.lun0) << c.capacity;
    // The log shows the capacity divided by 2048 and cut, not the rounded size of the serial:
    // 0x17FFFF sectors are logged as 767 MB while the serial says 768.
    EXPECT_EQ(log,
              "\tWrite CIS data.\r\n" + FormatDriveText("\tKVTX2 Disk=%d MB\r\n", static_cast<int>(c.capacity / 2048)))
        << c.capacity;
  }
}

TEST_F(CisWriterTest, DescriptorSettingsReplaceTheTemplateOnlyWhenSet) {
  const auto plain = DescriptorTemplate(0);
  auto d = Drive(0x78);
  ASSERT_EQ(WriteCis(*d, Settings()), 1);
  CisRecord unset = Written();
  // The 58 bytes end at 570, where the serial text begins. Its 20 two-byte characters, 570-609,
  // are left out of both comparisons because the writer fills them in for each drive.
  EXPECT_EQ(Slice(unset, 512, 58), Bytes(plain.begin(), plain.begin() + 58)) << "header and strings up to the serial";
  // Offset 98 in the template is 610 in the record, since the block starts at 512. The 414 bytes
  // run to the end of the block at 1024.
  EXPECT_EQ(Slice(unset, 610, 414), Bytes(plain.begin() + 98, plain.end())) << "identity data";

  // The second write uses the same drive with all six values set, so differences from the first
  // record come from the settings. The names are given at full field width and read back without
  // added blanks.
  CisSettings s = Settings();
  s.vendorId = 0x0A0B;
  s.productId = 0x0C0D;
  s.vendorName = "VENDOR  ";
  s.productName = "PRODUCT NAME    ";
  s.iManufacturer = "MAKER  ";
  s.iProduct = "GADGET        ";
  ASSERT_EQ(WriteCis(*d, s), 1);
  CisRecord set = Written();
  EXPECT_EQ(Slice(set, 755, 4), (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
  EXPECT_EQ(set.DescriptorVendorName(), "VENDOR  ");
  EXPECT_EQ(set.DescriptorProductName(), "PRODUCT NAME    ");
  EXPECT_EQ(set.DescriptorManufacturer(), "MAKER  ");
  EXPECT_EQ(set.DescriptorProduct(), "GADGET        ");
  EXPECT_TRUE(set.IsValid());
}

// The setting is the path as the user wrote it, while file is where the test really puts the data,
// so the two can differ in case and separators.
struct CisFileCase {
  const char* name;
  std::string setting;
  std::string file;  // where the file lies, from the program folder; empty: nowhere
  size_t fileSize;
  bool replaced;
  std::string logTail;
};

// A file of at least 2048 bytes replaces everything, the signature included: the test pattern
// starts with 0x01 instead of 'U'. In the other cases the record built from the settings goes out.
// A short file is reported in the log, while a missing one or one outside the program folder is
// passed over silently.
TEST_F(CisWriterTest, CisFileReplacesTheWholeRecordOnlyWhenItHoldsOne) {
  const CisFileCase cases[] = {
      {"exactly one record", "Cis.bin", "Cis.bin", 2048, true, "\tKVTX2 CIS File[Cis.bin] update all\r\n"},
      {"longer file, first record, name in another case", "CIS.BIN", "cis.bin", 3000, true,
       "\tKVTX2 CIS File[CIS.BIN] update all\r\n"},
      {"the other system's separators", "sub\\cis.bin", "sub/cis.bin", 2048, true,
       "\tKVTX2 CIS File[sub\\cis.bin] update all\r\n"},
      {"one byte short", "cis.bin", "cis.bin", 2047, false,
       "\t### Err: KVTX2 CIS File[cis.bin] is shorter than 2048 bytes, not used.\r\n"},
      {"no such file", "none.bin", "", 0, false, ""},
      {"outside the program folder", "..\\cis.bin", "../cis.bin", 2048, false, ""},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left. A full-sized Cis.bin could otherwise be found in place
    // of the short cis.bin, as the name is matched without regard to case.
    std::filesystem::remove_all(folder);
    // The program folder lies one level down, so that "../cis.bin" still falls inside the
    // temporary folder. That file does exist, so its case tests the location rule and not a
    // missing file.
    const std::filesystem::path program = folder / "program";
    std::filesystem::create_directories(program / "sub");
    Bytes file(c.fileSize);
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 13 + 1);
    if (!c.file.empty()) {
      std::ofstream(program / c.file, std::ios::binary)
          .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    written.clear();
    log.clear();
    auto d = Drive(0x77);
    CisSettings s = Settings();
    s.programFolder = program;
    s.cisFile = c.setting;
    // An unusable file does not count as a failure; the write must succeed in every case.
    ASSERT_EQ(WriteCis(*d, s), 1) << c.name;
    CisRecord r = Written();
    if (c.replaced) {
      EXPECT_EQ(Bytes(r.bytes().begin(), r.bytes().end()), Bytes(file.begin(), file.begin() + 2048)) << c.name;
    } else {
      EXPECT_TRUE(r.IsValid()) << c.name;
      EXPECT_EQ(r.DescriptorSerial(), "20260102000000T00128") << c.name;
    }
    // The disk line comes before the line about the file. With an empty logTail the log must end
    // at the disk line, which proves that nothing was said about the file.
    EXPECT_TRUE(log.ends_with("\tKVTX2 Disk=124 MB\r\n" + c.logTail)) << c.name << ": " << log;
  }
}

}  // namespace
}  // namespace zql::drive
