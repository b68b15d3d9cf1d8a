/*
 * Checks random identifiers by shape, length and range, and hashes and Base64 against exact
 * expected text. Random output can't be predicted, so those tests look at properties and at
 * whether two draws differ. Decoding must either undo encoding or refuse the input with an empty
 * result.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "platform/hash.hpp"
#include "platform/ids.hpp"

namespace zuv::platform {
namespace {

TEST(Ids, UuidV4IsVersionFourWithTheRfcVariantAndUnique) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, RandomValues) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(33).size(), 33u);
  // Two 16-byte draws agree by chance once in 2^128, so a failure here points at the generator,
  // not at bad luck.
  EXPECT_NE(random_bytes(16), random_bytes(16));
  for (int i = 0; i < 1000; ++i) {
    double u = random_unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
  EXPECT_NE(random_u64(), random_u64());
}

TEST(Hash, Sha256KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(sha256_raw("abc").size(), 32u);
}

TEST(Hash, Base64StandardPaddedBothWays) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  // The last pair is built with an explicit length because a plain literal would stop at its zero
  // byte. Its 24 bits split into 62, 63, 60 and 0, which gives "+/8A".
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), c.plain);
  }
  std::string big(100000, '\x7f');
  EXPECT_EQ(base64_decode(base64_encode(big)), big);
}

TEST(Hash, Base64RejectsMalformedText) {
  // "Zh==" has a valid length and alphabet but leaves stray bits under the padding: h is 33,
  // binary 100001, and its low four bits must be zero.
  for (const char* bad : {"Zg", "Zg=", "Zm9v\n", "Z===", "Zg==Zg==", "Zm=v", "Zh==", "Zm9=", "Zm-v", "Zm9v YQ=="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zuv::platform
