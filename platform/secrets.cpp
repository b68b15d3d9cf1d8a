/*
 * Collects strings to hide and replaces them in text and in whole error chains. The other add
 * methods narrow their input to the credential and hand it to add(), which alone changes the list
 * and keeps the length order that apply() relies on.
 */
#include "platform/secrets.hpp"

#include <algorithm>

#include "platform/http.hpp"

namespace zuv::platform {

SecretMask& SecretMask::add(std::string_view secret) {
  if (secret.size() < kMinSecretBytes) return *this;
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return *this;
  // Goes before the first shorter entry: were "abcdef" ahead of "abcdefgh", apply() would turn the
  // longer one into "***gh" and leak its tail.
  const auto at = std::find_if(secrets_.begin(), secrets_.end(),
                               [&](const std::string& s) { return s.size() < secret.size(); });
  secrets_.emplace(at, secret);
  return *this;
}

SecretMask& SecretMask::add_header_value(std::string_view value) {
  // "Bearer <token>", "Basic <credentials>", "token <token>": one word, a space, the credential.
  const std::size_t space = value.find(' ');
  // "Bearer abcdef" yields "abcdef"; "a b c" has a second blank and "Bearer " nothing after it, so
  // both are added whole.
  const bool scheme = space != std::string_view::npos && space > 0 &&
                      value.find_first_of(" \t", space + 1) == std::string_view::npos &&
                      value.find_first_not_of(' ', space) != std::string_view::npos;
  return add(scheme ? value.substr(space + 1) : value);
}

SecretMask& SecretMask::add_credential_header(std::string_view name, std::string_view value) {
  if (http::credential_like_name(name)) add_header_value(value);
  return *this;
}

SecretMask& SecretMask::add_url(std::string_view url) {
  for (const auto& secret : http::url_secrets(url)) add(secret);
  return *this;
}

std::string SecretMask::apply(std::string_view text) const {
  std::string out(text);
  for (const auto& secret : secrets_) {
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
      out.replace(at, secret.size(), "***");
  }
  return out;
}

Error SecretMask::apply(const Error& error) const {
  if (secrets_.empty()) return error;
  Error out = error.with_message(apply(error.message()));
  // Recurses down the chain, rebuilding each level as a copy.
  if (const Error* cause = error.cause()) out = out.with_cause(std::make_shared<const Error>(apply(*cause)));
  return out;
}

}  // namespace zuv::platform
