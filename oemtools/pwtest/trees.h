// The tester's file work between a folder beside the program and a disk's volume: the copy of a
// tree onto the volume's root and the comparison of a tree with it, through the volume-files
// service (which refuses any name that would leave the volume).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace zql::pwtest {

constexpr int64_t kTreeFailed = -1;
constexpr uint64_t kSizeSectorBytes = 512;

// Letter 0: the tree's size in 512-byte sectors (each file rounded up). Else every entry copied
// onto the root of the letter's volume (folders made, files overwritten, each with normal
// attributes, the volume flushed): the number of files copied. -1 on the first failure, whose
// text goes to `failure`; a symlink, a special file, an unreadable file or a name the volume
// cannot hold fails.
int64_t CopyTreeToDisk(const std::filesystem::path& source, char letter, std::string* failure = nullptr);

// 1 when every file of the tree (folders followed) is on the letter's volume at the same place,
// with the same size and bytes; 0 otherwise, and for an empty or missing tree.
int CompareTrees(const std::filesystem::path& source, char letter);

}  // namespace zql::pwtest
