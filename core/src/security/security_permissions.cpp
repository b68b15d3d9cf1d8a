/*
 * Decides whether a tool call is allowed, denied or asked about, and maps the rules behind that
 * decision to and from JSON. A rule text is split at construction into a tool pattern and an
 * optional argument pattern. A check compares the tool name first, and only on a hit builds the
 * text that the argument pattern is tested against. The policy walks its rule lists in a fixed
 * order and stops at the first match, so moving a rule within its list cannot change the outcome,
 * while moving it to another list can.
 */
#include "security/security.hpp"

#include <re2/re2.h>

#include "common/tools.hpp"
#include "platform/json/json.hpp"
#include "platform/text.hpp"

namespace zuv::permissions {

namespace {

// The argument as text; absent or not a string counts as empty.
std::string string_arg(const Value& args, const char* key) {
  // A wrong shape ends as empty text rather than an exception, so a malformed call still runs
  // through the rules.
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string path_arg(const Value& args, const char* key, const std::filesystem::path& workspace) {
  return zuv_common::tools::normalize_lexically(string_arg(args, key), workspace);
}

std::string translate_glob(std::string_view p) {
  std::string re = "^";
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '*') {
      if (i + 1 < p.size() && p[i + 1] == '*') {
        re += ".*";
        ++i;
        if (i + 1 < p.size() && p[i + 1] == '/') ++i;  // "**/" also matches no directory at all
      } else {
        re += "[^/\\\\]*";
      }
      continue;
    }
    if (c == '?') {
      re += "[^/\\\\]";
      continue;
    }
    // Regex metacharacters in a rule stand for themselves; unescaped, the dot in "*.rs" would
    // accept any character. "*" and "?" never get this far.
    switch (c) {
      case '$': case '(': case ')': case '+': case '.': case '[':
      case '\\': case ']': case '^': case '{': case '|': case '}':
        re += '\\';
        break;
      default:
        break;
    }
    re += c;
  }
  re += '$';
  return re;
}

// A lone "*" counts as no restriction, the same reading that matches() gives it.
bool restricts_arguments(const PermissionRule& r) {
  return r.argument_pattern && *r.argument_pattern != "*";
}

}  // namespace

const char* decision_text(PermissionDecision d) {
  switch (d) {
    case PermissionDecision::Allow: return "allow";
    case PermissionDecision::Deny: return "deny";
    case PermissionDecision::Ask: return "ask";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "ask";
}

std::optional<PermissionDecision> parse_decision(std::string_view text) {
  // Compares against decision_text, so the texts read and the texts written cannot drift apart.
  for (PermissionDecision d : {PermissionDecision::Allow, PermissionDecision::Deny, PermissionDecision::Ask})
    if (text == decision_text(d)) return d;
  return std::nullopt;
}

PermissionRule::PermissionRule(std::string rule_text) : rule(std::move(rule_text)) {
  auto open = rule.find('(');
  // For "Bash(git:*)" the parenthesis is at 4 and the size is 11, so the argument pattern is the
  // 11 - 4 - 2 = 5 characters "git:*". A text with "(" but no closing ")" at its end becomes a
  // tool pattern as a whole.
  if (open != std::string::npos && rule.size() > open && rule.back() == ')') {
    tool_pattern = rule.substr(0, open);
    argument_pattern = rule.substr(open + 1, rule.size() - open - 2);
  } else {
    tool_pattern = rule;
  }
}

bool PermissionRule::glob_match(std::string_view pattern, std::string_view text) {
  // "git:*" compares the first three characters only, so it takes "git status" and also "gitk".
  // This branch comes before the backslash rewrite and sees the text as given.
  if (pattern.size() > 1 && pattern.substr(pattern.size() - 2) == ":*") {
    return text.substr(0, pattern.size() - 2) == pattern.substr(0, pattern.size() - 2);
  }
  std::string s(text);
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 rx(translate_glob(pattern), opts);
  // A pattern RE2 refuses, for instance one that is not valid UTF-8, falls back to a literal
  // prefix test.
  if (!rx.ok()) return std::string_view(s).substr(0, pattern.size()) == pattern;
  // The "^" and "$" added by translate_glob make this partial match cover the whole text.
  return RE2::PartialMatch(s, rx);
}

std::string PermissionRule::match_target(std::string_view tool_name, const Value& arguments,
                                         const std::filesystem::path& workspace) {
  std::string lower = platform::to_lower(tool_name);
  if (lower == "bash") return string_arg(arguments, "command");
  if (lower == "read" || lower == "edit" || lower == "write") {
    return path_arg(arguments, "file_path", workspace);
  }
  if (lower == "glob") return string_arg(arguments, "pattern");
  if (lower == "grep") {
    // Pattern and path are joined by one space, so a rule for grep has to account for both parts.
    return string_arg(arguments, "pattern") + " " + path_arg(arguments, "path", workspace);
  }
  if (lower == "ls") return path_arg(arguments, "path", workspace);
  try {
    return arguments.dump();
  } catch (const std::exception&) {
    return {};
  }
}

bool PermissionRule::matches(std::string_view tool_name, const Value& arguments,
                             const std::filesystem::path& workspace) const {
  const std::string_view t = tool_pattern;
  bool tool_ok;
  // Wildcards in the tool part go through glob_match and are case-sensitive, whereas a plain name
  // is compared without regard to ASCII case. An "mcp__" pattern is also a prefix: "mcp__files"
  // covers "mcp__files__read".
  if (t.find_first_of("*?") != std::string_view::npos) {
    tool_ok = glob_match(t, tool_name);
  } else if (t.substr(0, 5) == "mcp__" && tool_name.substr(0, 5) == "mcp__" &&
             tool_name.substr(0, t.size()) == t) {
    tool_ok = true;
  } else {
    tool_ok = platform::ascii_iequal(t, tool_name);
  }
  if (!tool_ok) return false;
  if (!argument_pattern || *argument_pattern == "*") return true;
  return glob_match(*argument_pattern, match_target(tool_name, arguments, workspace));
}

bool has_shell_control_operator(std::string_view command) {
  // Quoting is not considered, so a ";" inside quotes counts too. A "$" alone, as in "$HOME", does
  // not.
  if (command.find_first_of(";&|`<>\n") != std::string_view::npos) return true;
  return command.find("$(") != std::string_view::npos;
}

PermissionDecision PermissionPolicy::check(std::string_view tool_name, const Value& arguments,
                                           const std::filesystem::path& workspace) const {
  if (!enabled) return PermissionDecision::Allow;
  // Deny rules run before the chained test and are never skipped by it, so a chained command can
  // still be denied by its argument pattern.
  for (const auto& r : deny) {
    if (r.matches(tool_name, arguments, workspace)) return PermissionDecision::Deny;
  }
  // A pattern such as "git:*" must not admit "git status; rm -rf ~": a chained
  // command is never allowed on the strength of an argument pattern.
  const bool chained = platform::to_lower(tool_name) == "bash" &&
                       has_shell_control_operator(string_arg(arguments, "command"));
  for (const auto& r : allow) {
    // With "Bash(git:*)" allowed, "git status; ls" skips that rule and goes on to the remaining
    // rules and the default. A bare "Bash" or "Bash(*)" still admits it.
    if (chained && restricts_arguments(r)) continue;
    if (r.matches(tool_name, arguments, workspace)) return PermissionDecision::Allow;
  }
  for (const auto& r : ask) {
    if (r.matches(tool_name, arguments, workspace)) return PermissionDecision::Ask;
  }
  return default_decision;
}

// Callable only on an rvalue: the policy is moved into the result, so the object it was called on
// must not be relied on afterwards.
PermissionPolicy PermissionPolicy::with_deny(std::string_view rule) && {
  deny.emplace_back(std::string(rule));
  return std::move(*this);
}

PermissionPolicy PermissionPolicy::with_deny_all(const std::vector<std::string>& rules) && {
  for (const auto& r : rules) deny.emplace_back(r);
  return std::move(*this);
}

PermissionPolicy PermissionPolicy::with_allow_all(const std::vector<std::string>& rules) && {
  for (const auto& r : rules) allow.emplace_back(r);
  return std::move(*this);
}

namespace {

// Only the three lower-case texts: no other spelling or shape.
struct DecisionText {
  using type = PermissionDecision;
  static void write(json::Writer& w, PermissionDecision d) { w.string(decision_text(d)); }
  static void read(json::Source& s, PermissionDecision& out) {
    static const std::vector<std::string_view> names = {"allow", "deny", "ask"};
    // Tested before reading, so a number or map is reported as a wrong type and not as an unknown
    // variant.
    if (s.peek() != json::Kind::String) s.fail_invalid_type(json::one_of(names));
    std::string_view text = s.read_string();
    auto d = parse_decision(text);
    if (!d) s.fail(json::unknown_variant(text, names));
    out = *d;
  }
};

class RuleSchema final : public json::Schema<PermissionRule> {
 public:
  // Only the original text is stored; both patterns are derived again by the constructor on
  // reading.
  void write(json::Writer& w, const PermissionRule& r) const override {
    w.begin_object();
    w.key("rule");
    w.string(r.rule);
    w.end_object();
  }
  void read(json::Source& s, PermissionRule& out) const override {
    json::Kind k = s.peek();
    if (k == json::Kind::String) {
      out = PermissionRule(std::string(s.read_string()));
      return;
    }
    if (k != json::Kind::Object) s.fail_invalid_type("a string or a map with a `rule` key");
    s.begin_object();
    std::string_view key;
    // Being set doubles as the mark that "rule" was seen, which is how a repeated key is told from
    // a first one and a missing key is found at the end.
    std::optional<std::string> text;
    while (s.next_key(key)) {
      if (key != "rule") {
        s.skip();
        continue;
      }
      if (text) s.fail(json::duplicate_field("rule"));
      text.emplace();
      json::Codec<std::string>::read(s, *text);
    }
    if (!text) s.fail(json::missing_field("rule"));
    out = PermissionRule(std::move(*text));
  }
};

}  // namespace

const json::Schema<PermissionRule>& json_schema(const PermissionRule*) {
  static const RuleSchema schema;
  return schema;
}

const json::Schema<PermissionPolicy>& json_schema(const PermissionPolicy*) {
  // Built on the first call and shared from then on; the language makes that initialisation
  // thread-safe. The decision goes through DecisionText so that it is stored as text.
  static const auto schema = json::Record<PermissionPolicy>("PermissionPolicy")
                                 .field("deny", &PermissionPolicy::deny)
                                 .field("allow", &PermissionPolicy::allow)
                                 .field("ask", &PermissionPolicy::ask)
                                 .field("default_decision", &PermissionPolicy::default_decision,
                                        json::via<DecisionText>)
                                 .field("enabled", &PermissionPolicy::enabled);
  return schema;
}

}  // namespace zuv::permissions
