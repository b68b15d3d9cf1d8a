// The mask of the secrets a client holds, over texts a peer may send back:
// header values (with or without an authentication scheme), URL credentials
// and secret query values, overlapping and repeated secrets, short values
// that stay, and errors whose causes carry them too.
#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/secrets.hpp"

namespace zuv::platform {
namespace {

TEST(SecretMask, MasksEveryEchoOfWhatItHolds) {
  SecretMask mask;
  mask.add_credential_header("Authorization", "Bearer sk-live-0123456789")
      .add_credential_header("x-api-key", "KEY-abcdef")
      .add_credential_header("content-type", "application/json")  // not a credential's name
      .add_header_value("HDR-SECRET")
      .add("short")  // too short to mask
      .add_url("https://user:PASSWORD1@host/mcp?token=URLTOKEN1&page=2&sessionId=SESSION99");
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"Invalid key: Bearer sk-live-0123456789", "Invalid key: Bearer ***"},
      {"keys sk-live-0123456789,sk-live-0123456789", "keys ***,***"},
      {"x-api-key: KEY-abcdef; also HDR-SECRET", "x-api-key: ***; also ***"},
      {"GET /mcp?token=URLTOKEN1&page=2&sessionId=SESSION99", "GET /mcp?token=***&page=2&sessionId=***"},
      {"as user:PASSWORD1", "as user:***"},
      {"application/json is short", "application/json is short"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask.apply(c.text), c.masked) << c.text;
}

TEST(SecretMask, TheLongerOfTwoOverlappingSecretsGoesFirst) {
  SecretMask mask;
  mask.add("abcdef").add("abcdefghij");
  EXPECT_EQ(mask.apply("abcdefghij abcdef"), "*** ***");
}

TEST(SecretMask, ErrorsAndTheirCausesAreMaskedAndKeepTheirKinds) {
  SecretMask mask;
  mask.add("TOKEN-123456");
  const Error e("refused TOKEN-123456", Error(ErrorKind::Refused, "body: TOKEN-123456"));
  const Error masked = mask.apply(e);
  EXPECT_EQ(masked.long_form(), "refused ***: body: ***");
  EXPECT_EQ(masked.kind(), ErrorKind::Refused);
  ASSERT_NE(masked.cause(), nullptr);
  EXPECT_EQ(masked.cause()->kind(), ErrorKind::Refused);
}

TEST(SecretMask, UrlSecretsAreWhatRedactUrlHides) {
  const char* urls[] = {"http://u:p4ssword@h/x?k=v&token=abc123def#frag", "http://lonetoken9@h/", "h:1/p?x=1",
                        "http://h/?page=2&auth=xyz987654#k=notaquery"};
  for (const char* url : urls) {
    std::string redacted = url;
    for (const auto& secret : http::url_secrets(url)) {
      const auto at = redacted.find(secret);
      ASSERT_NE(at, std::string::npos) << url;
      redacted.replace(at, secret.size(), "***");
    }
    EXPECT_EQ(redacted, http::redact_url(url)) << url;
  }
}

}  // namespace
}  // namespace zuv::platform
