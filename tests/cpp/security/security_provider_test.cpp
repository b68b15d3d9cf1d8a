#include "security/provider.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/log_test_seam.hpp"

namespace zuv::security {
namespace {

const char* const kJwt =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";

TEST(SanitizeOutput, RedactionTable) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string gh_token = "ghp_" + std::string(36, 'a');
  const Case cases[] = {
      {"my ssn is 123-45-6789 ok", "my ssn is [REDACTED:SSN] ok"},
      {"write to john.doe+x@mail.example.com today", "write to [REDACTED:EMAIL] today"},
      {"call (555) 123-4567 now", "call [REDACTED:PHONE] now"},
      {"call +1 555 123 4567 now", "call [REDACTED:PHONE] now"},
      {"call 555.123.4567", "call [REDACTED:PHONE]"},
      {"card 4111 1111 1111 1111 end", "card [REDACTED:CC] end"},
      {"card 4111-1111-1111-1111 end", "card [REDACTED:CC] end"},
      // Separators are Unicode white space, not only ASCII (here no-break spaces).
      {"call 555\u00a0" "123\u00a0" "4567 now", "call [REDACTED:PHONE] now"},
      {"card 4111\u00a0" "1111\u00a0" "1111\u00a0" "1111 end", "card [REDACTED:CC] end"},
      // No leading word boundary in the phone pattern: it takes the last ten
      // digits of a bare card number before the card pattern runs.
      {"card 4111111111111111 end", "card 411111[REDACTED:PHONE] end"},
      {"key sk-abcdefghijklmnopqrstuvwxyz end", "key [REDACTED:API_KEY] end"},
      {"key pk_ABCDEFGHIJKLMNOPQRST", "key [REDACTED:API_KEY]"},
      {"short sk-abcdefghij stays", "short sk-abcdefghij stays"},
      // The phone pattern runs first and cuts the digits out of this key.
      {"sk-1234567890123456789012", "sk-123456789012[REDACTED:PHONE]"},
      {"aws AKIAIOSFODNN7EXAMPLE here", "aws [REDACTED:AWS_KEY] here"},
      {"aws AKIAIOSFODNN7EXAMPL short", "aws AKIAIOSFODNN7EXAMPL short"},
      {"token " + gh_token + ".", "token [REDACTED:GITHUB_TOKEN]."},
      {"token ghx_" + std::string(36, 'a'), "token ghx_" + std::string(36, 'a')},
      {std::string("bearer ") + kJwt, "bearer [REDACTED:JWT]"},
      {"a@b.io and c@d.io", "[REDACTED:EMAIL] and [REDACTED:EMAIL]"},
      {"nothing sensitive here", "nothing sensitive here"},
      {"", ""},
  };
  DefaultSecurityProvider provider;
  for (const auto& c : cases) EXPECT_EQ(provider.sanitize_output(c.input), c.expected) << c.input;
}

TEST(SanitizeOutput, DisabledReturnsTextUnchanged) {
  DefaultSecurityConfig config;
  config.enable_output_sanitization = false;
  auto provider = DefaultSecurityProvider::with_config(std::move(config));
  EXPECT_EQ(provider.sanitize_output("ssn 123-45-6789"), "ssn 123-45-6789");
}

TEST(SanitizeOutput, CustomPatternsRunAfterBuiltinsWithGroupReferences) {
  DefaultSecurityConfig config;
  config.custom_patterns.emplace_back("employee", R"(EMP-(?P<num>\d+))", "EMP:$num/${1}");
  config.custom_patterns.emplace_back("price", R"(USD(\d+))", "$$$1 $9$");
  config.custom_patterns.emplace_back("label", R"(REDACTED:SSN)", "LABEL");
  auto provider = DefaultSecurityProvider::with_config(std::move(config));
  ASSERT_EQ(provider.patterns().size(), 11u);
  EXPECT_EQ(provider.patterns()[8].name, "employee");
  EXPECT_EQ(provider.sanitize_output("id EMP-42 pays USD30"), "id [EMP:42/42] pays [$30 $]");
  // Each pattern works on the result of the ones before it.
  EXPECT_EQ(provider.sanitize_output("123-45-6789"), "[[LABEL]]");
}

TEST(SanitizeOutput, EmptyMatchesAreFoundOncePerPosition) {
  DefaultSecurityConfig config;
  config.custom_patterns.emplace_back("empty", "x*", "E");
  auto provider = DefaultSecurityProvider::with_config(std::move(config));
  // No empty match right after "xx", and none inside the two bytes of the e-acute.
  EXPECT_EQ(provider.sanitize_output("axxb"), "[E]a[E]b[E]");
  EXPECT_EQ(provider.sanitize_output("\xc3\xa9"), "[E]\xc3\xa9[E]");
}

TEST(BuildPatterns, BuiltinsInOrderAndInvalidCustomSkippedWithWarning) {
  std::mutex mu;
  std::vector<platform::log::Record> records;
  platform::log::test_seam::set_sink([&](const platform::log::Record& r) {
    std::lock_guard lk(mu);
    records.push_back(r);
  });
  DefaultSecurityConfig config;
  config.custom_patterns.emplace_back("bad", "(", "X");
  config.custom_patterns.emplace_back("good", "secret", "SECRET");
  auto provider = DefaultSecurityProvider::with_config(std::move(config));
  platform::log::test_seam::set_sink({});

  std::vector<std::string> names;
  for (const auto& p : provider.patterns()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ssn", "email", "phone", "api_key", "credit_card", "aws_key",
                                             "github_token", "jwt", "good"}));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::log::Level::Warn);
  EXPECT_EQ(records[0].message.rfind("Skipping invalid custom security pattern 'bad': ", 0), 0u)
      << records[0].message;
  EXPECT_GT(records[0].message.size(), std::string("Skipping invalid custom security pattern 'bad': ").size());
  EXPECT_EQ(provider.sanitize_output("a secret"), "a [SECRET]");
}

TEST(TaintInput, StoresOnlyNameAndDigest) {
  DefaultSecurityProvider provider;
  provider.taint_input("call 555-123-4567 please");
  const std::set<std::string> expected{"phone:d36e83082288d9f2c98b3f3f87cd317a31e95527cb09972090d3456a7430ad4d"};
  EXPECT_EQ(provider.taint_registry(), expected);
  provider.taint_input("call 555-123-4567 please");
  EXPECT_EQ(provider.taint_registry(), expected);
  provider.taint_input("nothing to see");
  EXPECT_EQ(provider.taint_registry(), expected);
  provider.wipe();
  EXPECT_TRUE(provider.taint_registry().empty());
}

TEST(TaintInput, EveryPatternSeesTheUnchangedInput) {
  DefaultSecurityProvider provider;
  provider.taint_input("4111111111111111");
  EXPECT_EQ(provider.taint_registry(),
            (std::set<std::string>{
                "phone:d2d02ea74de2c9fab1d802db969c18d409a8663a9697977bb1c98ccdd9de4372",
                "credit_card:9bbef19476623ca56c17da75fd57734dbf82530686043a6e491c6d71befe8f6e"}));
  // sanitize_output neither reads nor changes the registry.
  provider.sanitize_output("123-45-6789");
  EXPECT_EQ(provider.taint_registry().size(), 2u);
}

TEST(TaintInput, DisabledRecordsNothing) {
  DefaultSecurityConfig config;
  config.enable_taint_tracking = false;
  auto provider = DefaultSecurityProvider::with_config(std::move(config));
  provider.taint_input("ssn 123-45-6789, mail a@b.io");
  EXPECT_TRUE(provider.taint_registry().empty());
}

TEST(SecurityProvider, SharedAcrossThreads) {
  auto provider = std::make_shared<DefaultSecurityProvider>();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string ssn = "123-45-" + std::to_string(1000 + t * 100 + i);
        provider->taint_input("x " + ssn);
        if (provider->sanitize_output("x " + ssn) != "x [REDACTED:SSN]") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(provider->taint_registry().size(), 300u);
}

}  // namespace
}  // namespace zuv::security
