/*
 * Checks the codec in both directions. Known pairs and pseudo-random strings must encode to the
 * expected text and decode back to the same bytes, with OpenSSL as an independent second encoder,
 * and a list of near-miss texts must each decode to none.
 */
#include "common/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

namespace kestrune {
namespace {

TEST(Base64, RoundTripsTheStandardVectorsAndAgreesWithOpenSslsEncoder) {
  // The last pair reaches the two symbols that are not letters or digits: the bits of FB FF split
  // into 62, 63 and 60, which are '+', '/' and '8'.
  const std::vector<std::pair<std::string, std::string>> vectors = {{"", ""},
                                                                    {"f", "Zg=="},
                                                                    {"fo", "Zm8="},
                                                                    {"foo", "Zm9v"},
                                                                    {"foob", "Zm9vYg=="},
                                                                    {"fooba", "Zm9vYmE="},
                                                                    {"foobar", "Zm9vYmFy"},
                                                                    {"\xfb\xff", "+/8="}};
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64::encode(bytes), text);
    EXPECT_EQ(base64::decode(text), bytes) << text;
  }
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (std::size_t size = 0; size < 100; ++size) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    // EVP_EncodeBlock writes four characters per started group of three bytes, then a NUL that its
    // return value leaves out. Size 4 needs 4 * 2 + 1 = 9.
    std::vector<unsigned char> openssl(4 * ((size + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(openssl.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(size));
    const std::string expected(reinterpret_cast<char*>(openssl.data()), static_cast<std::size_t>(n));
    EXPECT_EQ(base64::encode(bytes), expected);
    EXPECT_EQ(base64::decode(expected), bytes);
  }
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  for (const std::string text : {
           "Zg",        // padding missing
           "Zg=",       // length not a multiple of four
           "Zh==",      // unused bits not zero
           "Zm9=",      // unused bits not zero (one pad)
           "Zm 9v",     // white space
           "Zm9v\n",    // line break
           "Zm-v",      // URL-safe alphabet
           "Zm_v",      //
           "Z===",      // too much padding
           "====",      //
           "Zg==Zm9v",  // padding in the middle
           "Z=g=",      //
       }) {
    EXPECT_FALSE(base64::decode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kestrune
