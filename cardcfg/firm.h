// The firm the editor is built for: a value of the build, not of any file the editor writes.
#pragma once
#include <string>

namespace zql::cardcfg {

// The web address that the logo and the contact line open, and the contact line itself.
std::string FirmWebAddress();
std::string FirmContactLine();

}  // namespace zql::cardcfg
