// The class table with its refusals, the settings page, the error slots and the pattern compare.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/block_patterns.h"
#include "engines/engine_class_table.h"
#include "engines/engine_family.h"

namespace zql::engines {
namespace {

using drive::FlashBus;

TEST(Dispatch, ClassTableByChipCodeAndBusMark) {
  struct Case {
    uint8_t chip;
    FlashBus bus;
    EngineClass cls;
    int code;
    const char* line;
  };
  // The rows separate two refusals: code 3 for a bus mark the chip code cannot run with, 255 for a
  // chip code without a class. An Unknown bus is refused for 0x95 but accepted for 0xB4 and 0x42,
  // so the bus rule depends on the chip code.
  const Case cases[] = {
      {0x91, FlashBus::Single, EngineClass::C9916Byte, 0, ""},
      {0x93, FlashBus::Interleaved, EngineClass::C9916ParallelByte, 0, ""},
      {0x95, FlashBus::Unknown, EngineClass::None, 3, "\t### Error: Something wrong on the FLASH interface.\r\n"},
      {0xA5, FlashBus::Interleaved, EngineClass::None, 3, "\t### Error: Something wrong on the FLASH interface.\r\n"},
      {0xA0, FlashBus::Single, EngineClass::C9935Byte, 0, ""},
      {0xB4, FlashBus::Unknown, EngineClass::C9930Byte, 0, ""},
      {0x70, FlashBus::Interleaved, EngineClass::None, 3, "\t### Error: Something wrong on the FLASH interface.\r\n"},
      {0x72, FlashBus::Interleaved, EngineClass::C992mP, 0, ""},
      {0x75, FlashBus::Interleaved, EngineClass::C9913AP, 0, ""},
      {0x8A, FlashBus::Single, EngineClass::C9934Byte, 0, ""},
      {0x42, FlashBus::Unknown, EngineClass::C871_4X, 0, ""},
      {0x89, FlashBus::Single, EngineClass::None, 255, "\tError: This chip(0x89) is not supported.\r\n"},
      {0x73, FlashBus::Single, EngineClass::None, 255, "\tError: This chip(0x73) is not supported.\r\n"},
  };
  for (const Case& c : cases) {
    // The cast makes the trace print a number instead of a character; 0x95 shows up as 149.
    SCOPED_TRACE(static_cast<int>(c.chip));
    const DispatchDecision d = ChooseEngine(c.chip, c.bus);
    EXPECT_EQ(d.engineClass, c.cls);
    EXPECT_EQ(d.resultCode, c.code);
    EXPECT_EQ(d.logLine, c.line);
  }
  EXPECT_FALSE(DispatchReadsFlashIdBlock(0xB4));
  EXPECT_TRUE(DispatchReadsFlashIdBlock(0xA5));
  // The twin's name comes back without its P, so the name alone does not tell the two classes
  // apart.
  EXPECT_EQ(EngineClassName(EngineClass::C992mP), "C992m");
}

TEST(SettingsPage, CarriesOptionsAndSettingsWithoutPasswords) {
  settings::PreFormatOptions o;
  o.ID13 = 0x01020304;
  o.formatStarted = 1;
  settings::MpSettings mp;
  mp.VID = 0x1234;
  mp.SecurePassword = "pw-secure";
  // All five passwords share the prefix "pw-", so the one text search at the end covers each of
  // them.
  mp.userPassword = {"pw-a", "pw-b", "pw-c", "pw-d"};
  const PageData page = BuildSettingsPage(o, mp);
  const auto opts = o.Encode();
  EXPECT_TRUE(std::equal(opts.begin(), opts.end(), page.begin()));
  // The gap between the two records has to stay 0xFF, so options that grew past the settings
  // offset would not go unnoticed.
  for (size_t i = opts.size(); i < kSettingsPageMpOffset; ++i) EXPECT_EQ(page[i], 0xFF) << i;
  // The expected record is the same settings with the passwords emptied before encoding. This
  // shows that blanking them leaves the other fields in place, VID among them.
  settings::MpSettings blank = mp;
  blank.SecurePassword.clear();
  for (auto& p : blank.userPassword) p.clear();
  const auto rec = blank.Encode();
  EXPECT_TRUE(std::equal(rec.begin(), rec.begin() + settings::kMpSettingsFlashBytes, page.begin() + kSettingsPageMpOffset));
  const std::string text(page.begin(), page.end());
  EXPECT_EQ(text.find("pw-"), std::string::npos);
}

TEST(ErrorSlots, TextFillsTheFirstFreeSlotAndIsBounded) {
  const platform::LocalTime when{2026, 3, 4, 5, 6, 7, 0, 0};
  EXPECT_EQ(ErrorSlotText("2.103", when, 25, "Low level format failed"),
            "ZQL_MP(V2.103) 2026-03-04 05:06:07, ### Err:25 Low level format failed ###");
  std::array<uint8_t, kPageDataBytes> page;
  page.fill(0xFF);
  // A first byte other than 0xFF marks slot 0 as taken, so the text has to land in slot 1.
  page[0] = 'Z';
  const std::string longText(300, 'x');
  ASSERT_TRUE(StoreErrorSlot(page, longText));
  // The 300 characters are cut to fit: text runs up to the last byte but one, a zero closes the
  // slot, and the first byte of slot 2 is still 0xFF.
  EXPECT_EQ(page[kErrorSlotBytes], 'x');
  EXPECT_EQ(page[2 * kErrorSlotBytes - 2], 'x');
  EXPECT_EQ(page[2 * kErrorSlotBytes - 1], 0);
  EXPECT_EQ(page[2 * kErrorSlotBytes], 0xFF);
  // With every slot taken, the store has to report failure and leave the whole page as it was, not
  // overwrite an old entry.
  for (size_t s = 0; s < kErrorSlots; ++s) page[s * kErrorSlotBytes] = 'Z';
  const auto before = page;
  EXPECT_FALSE(StoreErrorSlot(page, "full"));
  EXPECT_EQ(page, before);
}

TEST(PatternTest, CompareCountsDifferingBitsOverTheBlock) {
  std::vector<uint8_t> w(kPatternPageSlot);
  FillPattern(w, 0x10);
  EXPECT_EQ(w[0], 0x91);
  EXPECT_EQ(w[1], static_cast<uint8_t>(0x91 + 0x2C));
  struct Case {
    const char* name;
    std::vector<size_t> flips;  // byte offsets with one flipped bit each
    SpareCompare mode;
    bool passes;
  };
  // Four flips in the data bring each case to the limit, so one more counted bit decides the
  // result. The tag mode counts spare byte 5 and skips bytes 6 and 31; the full mode counts offset
  // 2100 but not 2200.
  const Case cases[] = {
      {"four bits pass", {0, 1, 2, 3}, SpareCompare::DataAndSpare, true},
      {"fifth bit fails", {0, 1, 2, 3, 2100}, SpareCompare::DataAndSpare, false},
      {"beyond the spare tag ignored", {0, 1, 2, 3, 2048 + 6, 2048 + 31}, SpareCompare::DataAndSpareTag, true},
      {"spare tag counted", {0, 1, 2, 3, 2048 + 5}, SpareCompare::DataAndSpareTag, false},
      {"beyond 2111 never compared", {0, 1, 2, 3, 2200}, SpareCompare::DataAndSpare, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> r = w;
    for (size_t at : c.flips) r[at] ^= 0x01;
    // The compare takes the running count by reference, so it starts from zero for each case;
    // otherwise the flips of one case would add to the next.
    int bits = 0;
    EXPECT_EQ(ComparePatternPage(w.data(), r.data(), c.mode, bits), c.passes);
  }
  std::vector<uint8_t> pw(4608, 0x5A);
  std::vector<uint8_t> pr = pw;
  // A single flipped bit is enough here, without the four-bit allowance of the page compare, and
  // byte 7 has to be charged to the second flag alone.
  pr[7] ^= 0x80;
  uint8_t fa = 0, fb = 0;
  ComparePatternPair(pw.data(), pr.data(), &fa, &fb);
  EXPECT_EQ(fa, 0);
  EXPECT_EQ(fb, 1);
}

}  // namespace
}  // namespace zql::engines
