// Every password and hint scramble of the suite, in one place: the disks compare and keep what
// was sent, so each program that sets, checks or stores a password must scramble it exactly as
// the others do. The constants are build values ([PasswordScramble], [HintScramble]); a value the
// build values leave out changes nothing (no swap, a constant or offset of 0).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace zql::settings {

constexpr size_t kScrambledPasswordSize = 20;
constexpr size_t kHintScramble32Size = 32;
constexpr size_t kHintScramble64Size = 64;

// From this chip code on, the first scramble takes only the password's own characters
// (blank-padded); below it, and in the older family's transform, all 20 bytes.
constexpr uint8_t kFirstTextOnlyScrambleChip = 0x90;

using PasswordSpan = std::span<uint8_t, kScrambledPasswordSize>;

// The first scramble of a 20-byte, zero-padded password, in place: the work buffer's ten pairs
// swapped, its five little-endian words raised by their constants, then every password byte raised
// by the sum of the other work bytes.
void ScramblePassword(PasswordSpan password, uint8_t chipCode);
// The older family's transform: the first scramble with all 20 bytes copied.
void TransformPassword(PasswordSpan password);
// The second scramble: the work buffer starts from a pattern, and some constants are subtracted.
void ScramblePassword2(PasswordSpan password);

// ZQL_MP's 32-byte hint of the card information ([HintScramble] Offsets): each byte raised by
// its position's offset, modulo 256.
void ScrambleHint32(std::span<uint8_t, kHintScramble32Size> bytes);
void UnscrambleHint32(std::span<uint8_t, kHintScramble32Size> bytes);
// The older family's 64-byte hint ([HintScramble] Offsets64).
void ScrambleHint64(std::span<uint8_t, kHintScramble64Size> bytes);
void UnscrambleHint64(std::span<uint8_t, kHintScramble64Size> bytes);

}  // namespace zql::settings
