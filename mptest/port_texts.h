// The texts the test tool's two port flows (the production run and the check-only run) both write.
#pragma once
#include <cstdint>
#include <string>

namespace zql::mptest {

// A bounded line from a printf format; every format given is a literal of the caller.
__attribute__((format(printf, 1, 2))) std::string PortText(const char* format, ...);
// "Elasped Time: hh hr, mm min, ss secs\r\n" (the spelling is the tool's own).
std::string ElapsedTimeLine(uint64_t seconds);
// The capacity as the port's status shows it: "%.1f MB".
std::string CapacityMegabytes(uint32_t sectors);

}  // namespace zql::mptest
