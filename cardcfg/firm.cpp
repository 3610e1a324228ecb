/*
 * Each call looks its string up in the CardCfg section of the build values and returns it by
 * value.
 */
#include "cardcfg/firm.h"

#include "platform/build_values.h"

namespace zql::cardcfg {

namespace {
constexpr const char* kSection = "CardCfg";
}

std::string FirmWebAddress() { return platform::GetBuildValues().GetString(kSection, "WebAddress"); }
std::string FirmContactLine() { return platform::GetBuildValues().GetString(kSection, "ContactLine"); }

}  // namespace zql::cardcfg
