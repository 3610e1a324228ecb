/*
 * Checks how INF text is split into fields and how a parsed file answers by section, key and field
 * number. SplitInfFields gets single values, InfFile::Parse gets text held in memory, and
 * InfFile::Open reads a file written to a scratch folder. The three stages are tested apart, so a
 * failure points to the splitting, the lookup or the file access.
 */
#include "platform/inf_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace zql::platform {
namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::string>;

TEST(InfFields, QuotesAndCommentsAsTheSetupReaderTakesThem) {
  struct Case {
    const char* value;
    Fields want;
  } cases[] = {
      {"1", {"1"}},
      {"1,1", {"1", "1"}},
      {"a , b ,c", {"a", "b", "c"}},
      {"\"USB DISK\"", {"USB DISK"}},
      {"\" padded \"", {" padded "}},
      {"\"a,b;c\" ; note", {"a,b;c"}},
      {"0x80 ; comment", {"0x80"}},
      {"two words , x", {"two words", "x"}},
      {"\"\"", {""}},
      {"", {""}},
      {"\"open", {"open"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitInfFields(c.value), c.want) << c.value;
}

TEST(InfFile, ReadsIntegerAndTextFieldsAndTellsAbsentOnes) {
  auto inf = InfFile::Parse(
      "[OEM]\r\nVID=0x1234\r\nCHECK_SETTING_ONLY=1,1\r\nHIGH_POWER_ENABLE=\r\nVENDOR_NAME=\"USB DISK\" ; vendor\r\n"
      "Long=" + std::string(100, 'x') + "\r\n[feature_setting]\nID0=\"02\"\nFEATURE=-1\n");
  EXPECT_EQ(inf.GetIntField("oem", "vid"), 0x1234);
  EXPECT_EQ(inf.GetIntField("OEM", "CHECK_SETTING_ONLY", 2), 1);
  // Fields count from 1, and without a number the first is read. CHECK_SETTING_ONLY=1,1 has a
  // field 2 but no field 3, which gives nullopt and not 0.
  EXPECT_EQ(inf.GetIntField("OEM", "CHECK_SETTING_ONLY", 3), std::nullopt);
  EXPECT_EQ(inf.GetIntField("OEM", "PID"), std::nullopt);
  EXPECT_EQ(inf.GetIntField("FEATURE_SETTING", "FEATURE"), -1);
  // A key with nothing after its equals sign is still present.
  EXPECT_TRUE(inf.HasKey("OEM", "HIGH_POWER_ENABLE"));
  EXPECT_FALSE(inf.HasKey("OEM", "PASSWORD"));
  EXPECT_EQ(inf.GetStringField("OEM", "VENDOR_NAME"), "USB DISK");
  EXPECT_EQ(inf.GetStringField("FEATURE_SETTING", "ID0"), "02");
  EXPECT_EQ(inf.GetStringField("OEM", "Long"), std::string(InfFile::kMaxTextField, 'x'));
  EXPECT_EQ(inf.GetStringField("OEM", "Missing"), std::nullopt);
}

TEST(InfFile, OpensAFileWithoutRegardToCaseAndReportsOneThatCannotBeOpened) {
  // The process id keeps test runs that share a temporary folder apart.
  fs::path dir = fs::path(::testing::TempDir()) / ("zql_inf_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "Product.INI", std::ios::binary) << "[OEM]\nPID=5\n";
  auto inf = InfFile::Open(dir / "product.ini");
  ASSERT_TRUE(inf.has_value());
  EXPECT_EQ(inf->GetIntField("OEM", "PID"), 5);
  EXPECT_FALSE(InfFile::Open(dir / "absent.ini").has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zql::platform
