// The vendor setting's fresh copy, the removable byte and the secure-flag rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zqllib/vendor_setting.h"

namespace zql::zqllib {
namespace {

// The explicit length lets zero bytes take part in the comparison and reads exactly n bytes from
// page data that has no terminator.
std::string Text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST(zqllib_VendorSetting, AFreshCopy) {
  // The constructor already calls Reset(), so the fields are dirtied first. Without that, the
  // checks below would pass even if Reset() did nothing.
  VendorSetting s;
  s.cisPage = 7;
  s.cis[0] = 'U';
  s.firstField[0] = 'x';
  s.hintMode = HintMode::Write;
  s.Reset();
  EXPECT_EQ(s.cisPage, -1);
  EXPECT_EQ(s.vendorPage, -1);
  // The CIS page splits into three ranges: the data bytes at 0, the first six spare bytes at 0xFF,
  // and the rest of the spare at 0 again.
  EXPECT_TRUE(std::all_of(s.cis.begin(), s.cis.begin() + kSectorBytes, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(s.cis.begin() + kSectorBytes, s.cis.begin() + kSectorBytes + 6,
                          [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(std::all_of(s.cis.begin() + kSectorBytes + 6, s.cis.end(), [](uint8_t b) { return b == 0; }));
  // The default inquiry block appears twice in the vendor page, once per LUN, and both copies must
  // match byte for byte.
  for (size_t at : {size_t{4}, size_t{112}}) {
    SCOPED_TRACE(at);
    const uint8_t* block = s.vendor.data() + at;
    // The length argument is needed because the literal begins with a zero byte; without it the
    // expected string would be empty.
    EXPECT_EQ(Text(block, 8), std::string("\x00\x80\x02\x02\x00\x00\x00\x00", 8));
    EXPECT_EQ(Text(block + 8, 8), "GENERIC ");
    EXPECT_EQ(Text(block + 16, 16), "USB Mass Storage");
    EXPECT_EQ(Text(block + 32, 4), "1.00");
    EXPECT_EQ(Text(block + 36, 5), "VKDSK");
  }
  EXPECT_EQ(Text(s.vendor.data(), 4), std::string(4, '\0')) << "no marker until a write asks for one";
  EXPECT_EQ(Text(s.firstField.data(), 20), std::string(20, ' '));
  EXPECT_EQ(Text(s.hint.data(), 64), std::string(64, ' '));
  EXPECT_EQ(s.hintMode, HintMode::Leave);
}

TEST(zqllib_VendorSetting, RemovableByte) {
  struct Case {
    const char* what;
    bool marked;  // the vendor page already begins "USBC", with a product of its own
    bool removable;
    uint8_t byte5;
    const char* product;
  } const cases[] = {
      {"removable, unmarked", false, true, 0x80, "OWN PRODUCT NAME"},
      {"fixed, unmarked: the default block first", false, false, 0x00, "USB Mass Storage"},
      {"fixed, marked: its own block kept", true, false, 0x00, "OWN PRODUCT NAME"},
      {"removable, marked", true, true, 0x80, "OWN PRODUCT NAME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VendorSetting s;
    if (c.marked) std::copy_n("USBC", 4, s.vendor.begin());
    // Page offset 20 is the inquiry block at 4 plus 16 header and vendor bytes, so this overwrites
    // the product text. Whether it survives shows if the default block was copied over it.
    std::copy_n("OWN PRODUCT NAME", 16, s.vendor.begin() + 4 + 16);
    SetRemovableMedia(s, c.removable);
    EXPECT_EQ(s.vendor[5], c.byte5);
    EXPECT_EQ(Text(s.vendor.data() + 4 + 16, 16), c.product);
    // Making a disk fixed leaves the page marked in both cases, while making it removable adds no
    // marker of its own.
    EXPECT_EQ(Text(s.vendor.data(), 4), c.marked || !c.removable ? "USBC" : std::string(4, '\0'));
  }
}

TEST(zqllib_VendorSetting, SecureFlagsBitOneFollowsBitTwoOrThree) {
  // All 256 values are tried. For 0x09, bit 0 selects bit 2, which is clear, so bit 1 must come
  // out clear although bit 3 is set.
  for (unsigned flags = 0; flags < 0x100; ++flags) {
    const bool secure = flags & 0x01;
    const bool expected = secure ? (flags & 0x04) : (flags & 0x08);
    const uint8_t got = NormalizeSecureFlags(static_cast<uint8_t>(flags));
    EXPECT_EQ((got & 0x02) != 0, expected) << flags;
    EXPECT_EQ(got & ~0x02, flags & ~0x02u) << flags;
  }
}

TEST(zqllib_VendorSetting, PagesWithoutTheMarkerOrOfAnotherSizeAreRefused) {
  std::vector<uint8_t> good(kPageBytes, 0);
  std::copy_n("USBC", 4, good.begin());
  std::vector<uint8_t> unmarked(kPageBytes, 0);
  // This marker differs from the right one in its last byte alone, so a comparison of fewer than
  // four bytes would let it through.
  std::copy_n("USBX", 4, unmarked.begin());
  // The short page still begins with the right marker, which leaves its size as the sole ground
  // for refusal.
  const std::vector<uint8_t> shortPage(good.begin(), good.begin() + 100);
  struct Case {
    const char* what;
    const std::vector<uint8_t>* cis;
    int result;
  } const cases[] = {
      {"marked", &good, 1},
      {"unmarked", &unmarked, 0},
      {"short", &shortPage, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VendorSetting s;
    // The vendor page is passed empty, as when it was not read; the result then depends on the CIS
    // page alone.
    EXPECT_EQ(AcceptVendorPages(s, *c.cis, {}), c.result);
    EXPECT_EQ(s.cis[0], c.result ? 'U' : 0) << "a refused page leaves the copy";
  }
}

}  // namespace
}  // namespace zql::zqllib
