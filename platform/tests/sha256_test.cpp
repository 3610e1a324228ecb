/*
 * Checks SHA-256, HMAC-SHA-256, PBKDF2 and a constant-time comparison against fixed expected
 * results. The digest, MAC and key tests turn raw bytes into lowercase hex through one helper, so
 * a mismatch prints as text beside the expected string. The chunk test compares the incremental
 * path, Update and Finish, with the one-call Sha256::Of, and so leans on the vector test to show
 * that the one-call result is right.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zql::platform {
namespace {

// Each byte gives two digits, high half first, so leading zeros are kept: 0x0b becomes "0b".
std::string Hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first block
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Traces the size, since one of the messages is a million characters long.
    SCOPED_TRACE(c.message.size());
    EXPECT_EQ(Hex(Sha256::Of(c.message)), c.digest);
  }
}

TEST(Sha256, ChunksGiveTheSameDigestAsTheWhole) {
  // Lengths around the block and padding boundaries, fed in uneven chunks.
  for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    std::string message;
    for (size_t i = 0; i < length; ++i) message += static_cast<char>('a' + i % 26);
    Sha256 h;
    size_t at = 0;
    // The chunk size runs 1, 4, 13, 40, 51 and so on. The remainder plus one stays between 1 and
    // 70, never 0, so the loop always advances and pieces fall on both sides of the 64-byte block.
    for (size_t chunk = 1; at < message.size(); chunk = chunk * 3 % 70 + 1) {
      // The last piece is cut to what is left: for length 55 the pieces are 1, 4, 13 and 37.
      size_t take = std::min(chunk, message.size() - at);
      h.Update(std::string_view(message).substr(at, take));
      at += take;
    }
    SCOPED_TRACE(length);
    EXPECT_EQ(h.Finish(), Sha256::Of(message));
    // The object starts over after Finish.
    h.Update(message);
    // Bytes or a length count left over from the first round would change this digest.
    EXPECT_EQ(h.Finish(), Sha256::Of(message));
  }
}

TEST(HmacSha256, PublishedVectors) {
  struct Case {
    std::vector<uint8_t> key;
    std::string data;
    const char* mac;
  };
  std::string jefe = "Jefe";
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {std::vector<uint8_t>(jefe.begin(), jefe.end()), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // a key longer than a block is hashed first
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(Hex(HmacSha256(c.key, AsBytes(c.data))), c.mac);
  }
}

// The length decides how many 32-byte HMAC outputs are joined and where the last is cut. The
// 20-byte key is therefore the first 40 hex digits of the 32-byte key with the same password, salt
// and 2 iterations.
TEST(Pbkdf2HmacSha256, PublishedVectors) {
  struct Case {
    std::string password;
    std::string salt;
    uint32_t iterations;
    size_t length;
    const char* key;
  };
  const Case cases[] = {
      {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      // two output blocks
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      // a part of a block
      {"password", "salt", 2, 20, "ae3ed01bcaed36d0127214ce927bf676eb795a40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iterations);
    EXPECT_EQ(Hex(Pbkdf2HmacSha256(AsBytes(c.password), AsBytes(c.salt), c.iterations, c.length)), c.key);
  }
}

TEST(ConstantTimeEqual, ComparesWholeContentsAndLength) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // The string with a trailing zero is built with an explicit length, because construction from
  // the literal alone would stop at the zero and make both sides equal.
  const Case cases[] = {
      {"", "", true},
      {"5830617", "5830617", true},
      {"5830617", "5830618", false},   // last byte
      {"5830617", "4830617", false},   // first byte
      {"5830617", "583061", false},    // a prefix is not equal
      {"583061", "5830617", false},
      {"", "x", false},
      {std::string("a\0", 2), "a", false},  // a trailing zero is not padding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace zql::platform
