// The optional read-write tests of a port run: the LBA test over the first megabytes of the disk
// and the copy test over a percentage of the whole disk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "mptool/port/port_record.h"

namespace zql::mptool {

// Every buffer of both tests comes from here, so that a failed allocation can be seen in a test.
// The default is new (nothrow). Set it only while no port runs; an empty function restores the
// default.
using CopyBufferAllocator = std::function<std::unique_ptr<uint8_t[]>(size_t bytes)>;
void SetCopyBufferAllocator(CopyBufferAllocator allocator);

// Writes a random pattern over the first `megabytes` (at most `capacity` sectors), reads it back,
// compares, then blanks the area. True on a pass and on a stop; false on a failed write, read or
// compare and when a buffer cannot be had (an untested disk must not pass).
bool RunLbaTest(PortRecord& rec, uint32_t capacity, int megabytes);

// Spreads the pattern (the setting's pattern file or random data) over `percent` % of the disk and
// reads it back. True on a pass, on a stop and for a percentage of 0 or less; false on a failed
// write, read or compare and when a buffer cannot be had.
bool RunCopyTest(PortRecord& rec, uint32_t capacity, int percent);

}  // namespace zql::mptool
