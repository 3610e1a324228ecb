// The repair build's editor operations: each changes exactly its bytes of the CIS or vendor page.
#include <gtest/gtest.h>

#include <functional>

#include "zqllib/mend_setting.h"

namespace zql::zqllib {
namespace {

// Runs each editor on a patterned in-memory setting and compares both pages, byte by byte, with a
// copy patched by hand, so a stray write fails just as a missing one does. A second test carries
// one setting through a chain of edits and checks what the readers return as markers appear and
// vanish. No station or disk takes part; everything happens in the setting's own page arrays.
enum class EditedPage { Cis, Vendor };

// One run of expected bytes. They are final values, laid over the page as it stood before the
// operation, and offset plus length must stay inside the page because the copy is unchecked.
struct Change {
  EditedPage page;
  size_t offset;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Text(std::string_view text) { return {text.begin(), text.end()}; }

// A setting as read from a disk: both pages carry their markers and some bytes of their own.
void AsRead(MendVendorSetting& s) {
  // The pattern gives the edited places values that differ from both results of a flag: cis[309]
  // starts as 309 * 7 mod 256 = 115, so writing 30 and writing 0 both show.
  for (size_t i = 0; i < s.common.cis.size(); ++i) s.common.cis[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < s.common.vendor.size(); ++i) s.common.vendor[i] = static_cast<uint8_t>(i * 13);
  // Only the CIS page gets its marker here; a case that needs a marked vendor page adds it in
  // prepare.
  std::copy_n("USBC", 4, s.common.cis.begin());
}

TEST(zqllib_MendEditor, EachOperationWritesItsBytesOnly) {
  const auto defaultBlock = std::vector<uint8_t>(kDefaultInquiryBlock.begin(), kDefaultInquiryBlock.end());
  struct Case {
    const char* what;
    // Runs before the snapshots are taken, so what it writes is part of the starting state and
    // needs no Change.
    std::function<void(MendVendorSetting&)> prepare;  // after AsRead
    std::function<void(MendVendorSetting&)> operation;
    std::vector<Change> changes;
  } const cases[] = {
      {"USB ids", nullptr, [](auto& s) { SetUsbIds(s, 0x1234, 0xABCD); },
       {{EditedPage::Cis, 292, {'U', 'S', 'B', 'C', 0x34, 0x12, 0xCD, 0xAB}}}},
      {"USB ids: VID 0 clears the marker", nullptr, [](auto& s) { SetUsbIds(s, 0, 0xABCD); },
       {{EditedPage::Cis, 292, {0, 0, 0, 0}}}},
      {"1E on", nullptr, [](auto& s) { Set1EFlag(s, true); }, {{EditedPage::Cis, 309, {30}}}},
      {"1E off", nullptr, [](auto& s) { Set1EFlag(s, false); }, {{EditedPage::Cis, 309, {0}}}},
      {"floppy on", nullptr, [](auto& s) { SetFloppyFlag(s, true); }, {{EditedPage::Cis, 316, {70}}}},
      {"floppy off", nullptr, [](auto& s) { SetFloppyFlag(s, false); }, {{EditedPage::Cis, 316, {0}}}},
      {"secure area with value, second LUN",
       nullptr, [](auto& s) { SetSecureConfig(s, "old", '3', 0x1000, 0x55AA, true, 0x42); },
       {{EditedPage::Cis, 300, {'U', 'S', 'B', 'C', 0x00, 0x10, 0x00, 0x80}},
        {EditedPage::Cis, 318, {'U', 'S', 'B', 'C', 0xAA, 0x55, 0, 0}},
        {EditedPage::Cis, 327, {0x42}}}},
      {"secure area cleared",
       [](auto& s) { s.common.cis[310] = 0xFF, s.common.cis[311] = 0x03; },
       [](auto& s) { SetSecureConfig(s, "", 0, 0, 0, false, 0); },
       {{EditedPage::Cis, 300, {0, 0, 0, 0}}, {EditedPage::Cis, 310, {0xFE, 0x02}}, {EditedPage::Cis, 318, {0}}}},
      {"inquiry LUN 0 on a page with its marker",
       [](auto& s) { std::copy_n("USBC", 4, s.common.vendor.begin()); },
       [](auto& s) { SetInquiryStrings(s, "ACME", "Stick", 0); },
       {{EditedPage::Vendor, 12, Text("ACME    Stick           ")}}},
      {"inquiry LUN 1 without a marker: the default block first",
       nullptr, [](auto& s) { SetInquiryStrings(s, "ACME", "A product name too long", 1); },
       {{EditedPage::Vendor, 108, Text("USBC")},
        {EditedPage::Vendor, 112, [&] {
           // The texts start 8 bytes into the block: the vendor padded to 8 characters, then the
           // product cut to 16, so "A product name too long" ends at its first "t".
           auto b = defaultBlock;
           const auto t = Text("ACME    A product name t");
           std::copy(t.begin(), t.end(), b.begin() + 8);
           return b;
         }()}}},
      {"inquiry without a vendor: the default texts",
       [](auto& s) { std::copy_n("USBC", 4, s.common.vendor.begin()); },
       [](auto& s) { SetInquiryStrings(s, "", "ignored", 0); },
       {{EditedPage::Vendor, 12, Text("GENERIC USB Mass Storage")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MendVendorSetting s;
    AsRead(s);
    if (c.prepare) c.prepare(s);
    // Taken after prepare and before the operation; a later snapshot would hide what the operation
    // wrote.
    const auto cisBefore = s.common.cis;
    const auto vendorBefore = s.common.vendor;
    auto cisWant = cisBefore;
    auto vendorWant = vendorBefore;
    // Changes are laid in order over the snapshot. In the cleared secure area, 0xFF and 0x03
    // become 0xFE and 0x02: only bit 0 of each byte goes.
    for (const Change& change : c.changes) {
      auto& page = change.page == EditedPage::Cis ? cisWant : vendorWant;
      std::copy(change.bytes.begin(), change.bytes.end(), page.begin() + change.offset);
    }
    c.operation(s);
    for (size_t i = 0; i < cisWant.size(); ++i) EXPECT_EQ(s.common.cis[i], cisWant[i]) << "CIS byte " << i;
    for (size_t i = 0; i < vendorWant.size(); ++i) EXPECT_EQ(s.common.vendor[i], vendorWant[i]) << "vendor byte " << i;
  }
}

// The steps share one setting and build on each other, so their order matters.
TEST(zqllib_MendEditor, ReadersOfTheSetting) {
  MendVendorSetting s;
  // a fresh copy: default inquiry, no secure area, no limit; the repair build's fields are blank
  EXPECT_EQ(GetInquiryStrings(s, 1), std::make_pair(std::string("GENERIC "), std::string("USB Mass Storage")));
  EXPECT_EQ(GetCapacityLimit(s), -1);
  EXPECT_EQ(GetSecureConfig(s).method, 0);
  EXPECT_TRUE(std::all_of(s.extra.begin(), s.extra.end(), [](uint8_t b) { return b == ' '; }));
  EXPECT_TRUE(std::all_of(s.common.firstField.begin(), s.common.firstField.end(), [](uint8_t b) { return b == ' '; }));

  // A fresh copy has no CIS marker, and without it the method would read as 0 whatever was set.
  std::copy_n("USBC", 4, s.common.cis.begin());
  SetSecureConfig(s, "secret", 'T', 2880, 0, false, 0);
  EXPECT_EQ(std::string(s.common.firstField.begin(), s.common.firstField.begin() + 8), "secret  ");
  EXPECT_EQ(GetSecureConfig(s).method, 'T');
  EXPECT_EQ(GetSecureConfig(s).sectors, 2880u);
  SetSecureConfig(s, "", 'X', 2880, 0, false, 0);
  EXPECT_EQ(GetSecureConfig(s).method, 0) << "only '3' and 'T' are secure methods";
  SetSecureConfig(s, "", '3', 100, 0, false, 0);
  // Breaking one byte of the four is enough to make the marker invalid.
  s.common.cis[300] = 0;  // the method stays, the sectors' marker is gone
  EXPECT_EQ(GetSecureConfig(s).method, '3');
  EXPECT_EQ(GetSecureConfig(s).sectors, 0u);
  s.common.cis[0] = 0;
  EXPECT_EQ(GetSecureConfig(s).method, 0) << "a CIS page without its marker";

  std::copy_n("USBC", 4, s.common.vendor.begin() + 64);
  // The limit is little-endian behind the marker at 64: 00 80 01 00 reads as 0x18000, or 98304
  // sectors.
  s.common.vendor[68] = 0x00, s.common.vendor[69] = 0x80, s.common.vendor[70] = 0x01, s.common.vendor[71] = 0x00;
  EXPECT_EQ(GetCapacityLimit(s), 0x18000);
  SetInquiryStrings(s, "ACME", "Stick", 1);
  EXPECT_EQ(GetInquiryStrings(s, 1), std::make_pair(std::string("ACME    "), std::string("Stick           ")));
  EXPECT_EQ(GetInquiryStrings(s, 0).first, "GENERIC ") << "LUN 0 keeps the default";
}

}  // namespace
}  // namespace zql::zqllib
