#pragma once
// The secrets a client holds (API keys, bearer tokens, credentials and secret
// query values of URLs, header values), masked in text that came from a peer
// before it goes into an error, a status or a log line: a server that echoes
// a request back in its error body must not carry them further.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace zuv::platform {

class SecretMask {
 public:
  // Shorter secrets are not masked: they would hide ordinary words while
  // telling little.
  static constexpr std::size_t kMinSecretBytes = 6;

  SecretMask& add(std::string_view secret);
  // A header's value: its credential after an authentication scheme
  // ("Bearer sk-..." masks "sk-..."), else the whole value.
  SecretMask& add_header_value(std::string_view value);
  // The same for a header whose name looks like a credential's
  // (http::credential_like_name); other headers are left alone.
  SecretMask& add_credential_header(std::string_view name, std::string_view value);
  // What redact_url hides of the URL.
  SecretMask& add_url(std::string_view url);

  // Every occurrence of every secret made "***", the longest first.
  std::string apply(std::string_view text) const;
  // The same for each message of the error and of its causes; kinds stay.
  Error apply(const Error& error) const;
  bool empty() const { return secrets_.empty(); }

 private:
  std::vector<std::string> secrets_;  // longest first
};

}  // namespace zuv::platform
