// The source tree a build was configured from: where the tests find their data and a program run
// from its build folder finds the tree's build values.
#pragma once
#include <filesystem>

namespace zql::platform {

std::filesystem::path SourceTreeDir();

}  // namespace zql::platform
