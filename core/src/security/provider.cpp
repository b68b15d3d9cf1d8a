/*
 * Finds sensitive text with a list of regular expressions, then either records hashes of the
 * matches or replaces them with labels. The constructor builds the list once, built-ins first, and
 * both taint_input and sanitize_output walk it through for_each_match. Only the hash registry
 * changes afterwards, and access to it goes through a read-write lock.
 */
#include "security/provider.hpp"

#include <re2/re2.h>

#include <functional>
#include <utility>

#include "platform/hash.hpp"
#include "platform/log.hpp"

namespace zuv::security {

namespace {

constexpr const char* kLogTarget = "zuv::security";

// The Unicode White_Space characters, as a character-class body. RE2's own
// "\s" is ASCII-only, so separators such as a no-break space inside a
// number would otherwise slip through.
constexpr const char* kWhiteSpace =
    R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

std::shared_ptr<const re2::RE2> compile(std::string_view expression) {
  RE2::Options options;
  // RE2 would otherwise log a bad expression itself; build_patterns checks ok() and issues its own
  // warning.
  options.set_log_errors(false);
  return std::make_shared<const re2::RE2>(re2::StringPiece(expression.data(), expression.size()), options);
}

// Reads the sequence length from the lead byte: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A stray
// continuation byte counts as 1, so the scan still moves forward on malformed text.
std::size_t utf8_char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// Leftmost-first, non-overlapping matches from left to right. An empty match
// right at the end of the previous match is not reported, and the search
// never resumes inside a UTF-8 sequence. groups[0] is the whole match.
void for_each_match(const RE2& re, std::string_view text, int ngroups,
                    const std::function<void(const std::vector<re2::StringPiece>&)>& fn) {
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(ngroups) + 1);
  const re2::StringPiece input(text.data(), text.size());
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  // The bound includes text.size() so that an empty match at the very end is found. For a* on
  // "baac" the callback sees an empty match at 0, "aa" at 1 to 3 and an empty match at 4; the one
  // at 3 is dropped because it touches "aa".
  while (pos <= text.size()) {
    if (!re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size())))
      break;
    std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    std::size_t end = start + groups[0].size();
    if (start == end) {
      if (last_end != start) {
        fn(groups);
        last_end = end;
      }
      // An empty match does not advance by itself, so step over one whole character, or past the
      // end to stop the loop.
      pos = end < text.size() ? end + utf8_char_len(static_cast<unsigned char>(text[end])) : end + 1;
      continue;
    }
    fn(groups);
    last_end = end;
    pos = end;
  }
}

bool is_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Expands "$n", "${n}", "$name", "${name}" and "$$" in a replacement; a group
// that does not exist or did not take part expands to nothing, a "$" that
// starts no reference stays as it is.
void expand(std::string& out, std::string_view replacement, const RE2& re,
            const std::vector<re2::StringPiece>& groups) {
  auto append_group = [&](std::string_view name) {
    int index = -1;
    bool numeric = !name.empty();
    for (char c : name) numeric = numeric && c >= '0' && c <= '9';
    if (numeric) {
      // Nine digits always fit in an int; a longer number would make stoi throw, so it is left as
      // an unknown group and expands to nothing.
      if (name.size() <= 9) index = std::stoi(std::string(name));
    } else {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(name));
      if (it != named.end()) index = it->second;
    }
    // A null data pointer marks a group that took no part in the match.
    if (index >= 0 && static_cast<std::size_t>(index) < groups.size() && groups[index].data())
      out.append(groups[index].data(), groups[index].size());
  };

  std::size_t i = 0;
  while (i < replacement.size()) {
    char c = replacement[i];
    if (c != '$' || i + 1 >= replacement.size()) {
      out += c;
      ++i;
      continue;
    }
    if (replacement[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (replacement[i + 1] == '{') {
      std::size_t close = replacement.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += '$';
        ++i;
        continue;
      }
      append_group(replacement.substr(i + 2, close - i - 2));
      i = close + 1;
      continue;
    }
    // Takes the longest run of name characters, so "$1x" asks for a group named "1x", while
    // "${1}x" gives group 1 followed by an x.
    std::size_t j = i + 1;
    while (j < replacement.size() && is_name_char(replacement[j])) ++j;
    if (j == i + 1) {
      out += '$';
      ++i;
      continue;
    }
    append_group(replacement.substr(i + 1, j - i - 1));
    i = j;
  }
}

std::string replace_all(const SensitivePattern& pattern, std::string_view text) {
  const RE2& re = *pattern.regex;
  // The brackets belong to the label, so "123-45-6789" becomes "[REDACTED:SSN]". They also end a
  // trailing "$1", as "]" is not a name character.
  const std::string label = "[" + pattern.replacement + "]";
  const bool has_refs = label.find('$') != std::string::npos;
  // Extracting groups makes RE2 do more work, so they are requested only when the label refers to
  // them.
  const int ngroups = has_refs ? re.NumberOfCapturingGroups() : 0;

  std::string out;
  std::size_t copied = 0;
  bool any = false;
  for_each_match(re, text, ngroups, [&](const std::vector<re2::StringPiece>& groups) {
    any = true;
    std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    // Copies the text between the previous match and this one. In "a 123-45-6789 b" the match
    // starts at 2 and copied becomes 13, leaving " b" for the final append.
    out.append(text.substr(copied, start - copied));
    if (has_refs) expand(out, label, re, groups);
    else out += label;
    copied = start + groups[0].size();
  });
  if (!any) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

SensitivePattern::SensitivePattern(std::string name, std::string_view expression, std::string replacement)
    : name(std::move(name)), regex(compile(expression)), replacement(std::move(replacement)) {}

const std::string& SensitivePattern::expression() const { return regex->pattern(); }

// config_ is declared before patterns_ and so is initialized first; swapping the members would
// build the list from an unconstructed config.
DefaultSecurityProvider::DefaultSecurityProvider(DefaultSecurityConfig config)
    : config_(std::move(config)),
      patterns_(build_patterns(config_)) {}

std::vector<SensitivePattern> DefaultSecurityProvider::build_patterns(const DefaultSecurityConfig& config) {
  std::vector<SensitivePattern> patterns;
  patterns.reserve(8 + config.custom_patterns.size());
  patterns.emplace_back("ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", "REDACTED:SSN");
  patterns.emplace_back("email", R"(\b[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}\b)", "REDACTED:EMAIL");
  // The hyphen comes first in the class so that it is a literal and not a range. With this
  // separator the phone pattern accepts "+1 (555) 123-4567".
  const std::string sep = std::string("[-.") + kWhiteSpace + "]?";
  patterns.emplace_back("phone", R"((?:\+\d{1,3})" + sep + R"()?\(?\d{3}\)?)" + sep + R"(\d{3})" + sep + R"(\d{4}\b)",
                        "REDACTED:PHONE");
  patterns.emplace_back("api_key", R"(\b(?:sk|pk)[-_][a-zA-Z0-9]{20,}\b)", "REDACTED:API_KEY");
  // Unlike the phone separator, this one does not accept a dot.
  const std::string cc_sep = std::string("[-") + kWhiteSpace + "]?";
  patterns.emplace_back("credit_card", R"(\b\d{4})" + cc_sep + R"(\d{4})" + cc_sep + R"(\d{4})" + cc_sep + R"(\d{4}\b)",
                        "REDACTED:CC");
  patterns.emplace_back("aws_key", R"(\bAKIA[0-9A-Z]{16}\b)", "REDACTED:AWS_KEY");
  patterns.emplace_back("github_token", R"(\bgh[pousr]_[A-Za-z0-9]{36,}\b)", "REDACTED:GITHUB_TOKEN");
  patterns.emplace_back("jwt", R"(\beyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\b)", "REDACTED:JWT");

  for (const SensitivePattern& custom : config.custom_patterns) {
    SensitivePattern copy = custom;
    // The regex field is public, so a caller may have put in one built with other options.
    // Compiling the expression text again gives the stored copy the same options as the built-ins.
    copy.regex = compile(custom.expression());
    if (!copy.regex->ok()) {
      platform::log::warn(kLogTarget, "Skipping invalid custom security pattern '" + custom.name +
                                          "': " + copy.regex->error());
      continue;
    }
    patterns.push_back(std::move(copy));
  }
  return patterns;
}

void DefaultSecurityProvider::taint_input(std::string_view text) {
  if (!config_.enable_taint_tracking) return;
  // Holds pointers into patterns_ and views into text, so no sensitive text is copied here; both
  // stay alive until the hashes are made.
  std::vector<std::pair<const std::string*, std::string_view>> found;
  // Each pattern scans the original text, so one stretch of it can be recorded under several
  // names.
  for (const SensitivePattern& pattern : patterns_) {
    for_each_match(*pattern.regex, text, 0, [&](const std::vector<re2::StringPiece>& groups) {
      found.emplace_back(&pattern.name, std::string_view(groups[0].data(), groups[0].size()));
    });
  }
  if (found.empty()) return;

  // Hash before locking so the write lock covers only the inserts.
  std::vector<std::string> entries;
  entries.reserve(found.size());
  for (const auto& [name, matched] : found) entries.push_back(*name + ":" + platform::sha256_hex(matched));
  auto guard = platform::write_or_recover(tainted_);
  // The registry is a set, so the same value seen again under the same name adds nothing.
  for (std::string& entry : entries) guard->insert(std::move(entry));
}

std::string DefaultSecurityProvider::sanitize_output(std::string_view text) {
  if (!config_.enable_output_sanitization) return std::string(text);
  std::string current(text);
  // Each pattern works on the result of the one before, so order matters: custom patterns run last
  // and meet the labels the built-ins have already put in.
  for (const SensitivePattern& pattern : patterns_) current = replace_all(pattern, current);
  return current;
}

void DefaultSecurityProvider::wipe() { platform::write_or_recover(tainted_)->clear(); }

std::set<std::string> DefaultSecurityProvider::taint_registry() const {
  // The copy is made while the temporary read guard still holds the lock, so later taint_input or
  // wipe calls do not alter what the caller receives.
  return *platform::read_or_recover(tainted_);
}

}  // namespace zuv::security
