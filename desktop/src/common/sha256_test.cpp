/*
 * Checks the hash against known digests and the digest type against its text form. Hashing is
 * tried both in one call and byte by byte. Parsing is tried with good text, wrong lengths and
 * wrong characters, and its bytes are compared with a computed hash.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include "common/sha256_digest.h"

namespace kestrune {
namespace {

TEST(Sha256, KnownVectorsWholeAndInPieces) {
  EXPECT_EQ(Sha256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256::hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The message has 56 bytes; with the padding byte and 8-byte length that makes 65, so finishing
  // has to spill into a second 64-byte block.
  for (char c : msg) h.update(&c, 1);
  EXPECT_EQ(h.finish_hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256Digest, OnlyLowerCaseHexOfLength64) {
  const std::string good(64, 'a');
  EXPECT_TRUE(Sha256Digest::from_hex(good));
  EXPECT_TRUE(Sha256Digest::from_hex(std::string(64, '0')));
  EXPECT_FALSE(Sha256Digest::from_hex(std::string(63, 'a')));
  EXPECT_FALSE(Sha256Digest::from_hex(std::string(65, 'a')));
  // The length is right here, so only the digit check can refuse it.
  EXPECT_FALSE(Sha256Digest::from_hex(std::string(63, 'a') + "A"));
  EXPECT_FALSE(Sha256Digest::from_hex(std::string(63, 'a') + "g"));
}

TEST(Sha256Digest, ReadsOnlyItsOwnSpellingAndWritesItBack) {
  const std::string text = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const auto digest = Sha256Digest::from_hex(text);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->bytes(), Sha256::digest("abc"));
  EXPECT_EQ(digest->hex(), text);
  Sha256Digest::Bytes all_ones{};
  all_ones.fill(0xff);
  EXPECT_EQ(Sha256Digest::from_hex(std::string(64, 'f'))->bytes(), all_ones);
  // Each byte next to the digits' ranges, and one above ASCII, refused at
  // the first, a middle and the last place; a wrong length too.
  for (const char c : {'/', ':', '`', 'g', '@', 'G', 'A', 'F', '\0', '\x80', '\xff'}) {
    // Place 0 is the high half of its byte, 31 and 63 are low halves.
    for (const std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{63}}) {
      std::string bad = text;
      bad[at] = c;
      EXPECT_FALSE(Sha256Digest::from_hex(bad)) << static_cast<int>(c) << " at " << at;
    }
  }
  EXPECT_FALSE(Sha256Digest::from_hex(text.substr(1)));
  EXPECT_FALSE(Sha256Digest::from_hex(text + "0"));
}

}  // namespace
}  // namespace kestrune
