// The desktop's disk service (udisks2, over the system D-Bus): mounting and unmounting a block
// device for a user without the right to do it himself. The hooks of the Linux storage and
// volume-files services take these; a machine without the service gives a clear error.
#pragma once
#include <filesystem>
#include <string>

namespace zql::platform {

// The mount point the service chose; empty with the reason in `error`.
std::string UdisksMount(const std::filesystem::path& node, std::string* error);
bool UdisksUnmount(const std::filesystem::path& node, const std::string& mountPoint, std::string* error);

}  // namespace zql::platform
