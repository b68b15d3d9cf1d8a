// The YAML reader of agent definitions and the two file forms built on it.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>

#include "platform/error.hpp"
#include "platform/json/error.hpp"
#include "platform/text.hpp"
#include "subagent/subagent.hpp"
#include "base/yaml_scalar.hpp"

namespace zuv::subagent {

namespace {

// Turns agent definition text, either plain YAML or Markdown with a YAML front matter, into an
// AgentDefinition. Both parse functions go through definition_from_yaml, which loads the text,
// insists on at most one document and hands it to Reader. Reader walks the top-level map once,
// converts each known key with a typed helper and then checks that the required keys were seen.
// Problems found on the way leave through fail as zuv::Error, and the parse functions add a prefix
// naming the form they were reading. The Markdown form also supplies the body as the prompt when
// the YAML sets none.
const std::vector<std::string_view> kModeNames = {"primary", "subagent"};
constexpr std::string_view kUnsigned = "an unsigned integer";

// Being noreturn lets value-returning helpers such as boolean end in a call to it without a return
// statement.
[[noreturn]] void fail(const std::string& message) { throw Error(message); }

// yaml-cpp gives an unquoted, untagged scalar the tag "?", and a quoted one "!". So true is plain
// while "true" in quotes is not, and only the plain one may be read as a boolean or number.
bool plain(const YAML::Node& n) { return n.IsScalar() && n.Tag() == "?"; }

using yaml_scalar::is_bool_word;
using yaml_scalar::is_null_word;
using yaml_scalar::looks_float;
using yaml_scalar::looks_integer;

// How a YAML value shows in an error text, in the reader's usual words.
std::string found(const YAML::Node& n) {
  // Null must be ruled out first, because the scalar text read further down means nothing for it.
  if (!n.IsDefined() || n.IsNull()) return "unit value";
  if (n.IsSequence()) return json::found_sequence();
  if (n.IsMap()) return json::found_map();
  const std::string& s = n.Scalar();
  if (plain(n)) {
    // The order matters: a word is tried as a boolean, then an integer, then a float, and whatever
    // matches none of them, or is quoted, is reported as a string.
    if (is_bool_word(s)) return json::found_bool(s[0] == 't' || s[0] == 'T');
    if (looks_integer(s)) return "integer `" + s + "`";
    if (looks_float(s)) return "floating point `" + s + "`";
  }
  return json::found_string(s);
}

// The reader's view of one document: the source text lets an error name the
// word a YAML null was written as, which the parsed node no longer holds.
class Reader {
 public:
  // Keeps only a view, so the source text must outlive the reader, and it must be the same text
  // the nodes were parsed from, or their positions point at the wrong characters.
  explicit Reader(std::string_view source) : source_(source) {}

  AgentDefinition definition(const YAML::Node& doc) const {
    // An empty document counts as an empty map, so the error names the missing field "name". A
    // document that spells out a null, such as "~", falls through to the type error instead.
    if (doc.IsNull() && null_word(doc).empty()) return from_map(YAML::Node(YAML::NodeType::Map));
    if (!doc.IsMap()) fail(json::invalid_type(found(doc), "struct AgentDefinition"));
    return from_map(doc);
  }

 private:
  enum Key { kName, kDescription, kMode, kNative, kHidden, kPermissions, kModel, kPrompt, kMaxSteps, kCanSpawn, kCount };
  // Indexed by Key: the position of a name here becomes the enum value in from_map, so both lists
  // must keep the same order.
  static constexpr std::string_view kKeys[kCount] = {"name",        "description", "mode",   "native",    "hidden",
                                                    "permissions", "model",       "prompt", "max_steps", "can_spawn_subagents"};

  AgentDefinition from_map(const YAML::Node& map) const {
    AgentDefinition d;
    d.mode = AgentMode::Primary;
    bool seen[kCount] = {};
    for (auto it = map.begin(); it != map.end(); ++it) {
      const YAML::Node key = it->first;
      const YAML::Node value = it->second;
      if (!key.IsScalar()) continue;
      int k = 0;
      while (k < kCount && kKeys[k] != key.Scalar()) ++k;
      if (k == kCount) continue;  // unknown keys are skipped with whatever they hold
      // Marked as seen before the value is looked at, so a key repeated after a null value still
      // counts as a duplicate. Repeated unknown keys never get this far.
      if (seen[k]) fail(json::duplicate_field(kKeys[k]));
      seen[k] = true;
      switch (static_cast<Key>(k)) {
        case kName: d.name = text(value); break;
        case kDescription: d.description = text(value); break;
        case kMode: d.mode = mode(value); break;
        case kNative: d.native = boolean(value); break;
        case kHidden: d.hidden = boolean(value); break;
        case kPermissions:
          // A null here means a default policy, just as a null prompt or max_steps leaves that
          // field unset; a null name or description is refused by text.
          d.permissions = value.IsNull() ? permissions::PermissionPolicy{} : permissions::policy_from_yaml(value);
          break;
        case kModel: d.model = model(value); break;
        case kPrompt:
          if (!value.IsNull()) d.prompt = text(value);
          break;
        case kMaxSteps:
          if (!value.IsNull()) d.max_steps = unsigned_number(value);
          break;
        case kCanSpawn: d.can_spawn_subagents = boolean(value); break;
        case kCount: break;
      }
    }
    // Checked after the loop because the keys may come in any order; with both missing, the error
    // names "name".
    if (!seen[kName]) fail(json::missing_field("name"));
    if (!seen[kDescription]) fail(json::missing_field("description"));
    return d;
  }

  // The word a null was written as ("~", "null", ...); empty for an empty value.
  std::string null_word(const YAML::Node& n) const {
    // A node without a position reports a negative one, which is clamped to the start of the text
    // before the unsigned conversion.
    const auto pos = static_cast<std::size_t>(std::max(0, n.Mark().pos));
    if (pos >= source_.size()) return "";
    std::size_t end = pos;
    while (end < source_.size() && (std::isalnum(static_cast<unsigned char>(source_[end])) || source_[end] == '~')) ++end;
    // For "mode: ~" the position is 6 and end stops at 7, giving "~". Text at that position which
    // is not a null word gives an empty result.
    const std::string_view word = source_.substr(pos, end - pos);
    return is_null_word(word) ? std::string(word) : std::string();
  }

  static std::string text(const YAML::Node& n) {
    // Any non-null scalar is text: "version: 1.0" reads as "1.0".
    if (!n.IsScalar()) fail(json::invalid_type(found(n), "a string"));
    return n.Scalar();
  }

  // true or false in lower case, capitalised or upper case, unquoted.
  static bool boolean(const YAML::Node& n) {
    // An explicit bool tag makes even a quoted word acceptable. Once the whole word has matched,
    // its first letter alone tells true from false.
    if (n.IsScalar() && (plain(n) || n.Tag() == "tag:yaml.org,2002:bool") && is_bool_word(n.Scalar()))
      return n.Scalar()[0] == 't' || n.Scalar()[0] == 'T';
    fail(json::invalid_type(found(n), "a boolean"));
  }

  AgentMode mode(const YAML::Node& n) const {
    // A null is treated as a misspelt mode, so the error quotes the word as written in the source
    // instead of reporting a type.
    if (n.IsNull()) fail(json::unknown_variant(null_word(n), kModeNames));
    if (!n.IsScalar()) fail(json::invalid_type(found(n), json::one_of(kModeNames)));
    auto m = parse_mode(n.Scalar());
    if (!m) fail(json::unknown_variant(n.Scalar(), kModeNames));
    return *m;
  }

  // Null means no model choice. Otherwise the value must be a map with a "model" entry; "provider"
  // may be absent or null, and other keys are skipped.
  static std::optional<ModelConfig> model(const YAML::Node& n) {
    if (n.IsNull()) return std::nullopt;
    if (!n.IsMap()) fail(json::invalid_type(found(n), "struct ModelConfig"));
    ModelConfig m;
    bool seen_model = false, seen_provider = false;
    for (auto it = n.begin(); it != n.end(); ++it) {
      const YAML::Node key = it->first;
      const YAML::Node value = it->second;
      if (!key.IsScalar()) continue;
      if (key.Scalar() == "model") {
        if (seen_model) fail(json::duplicate_field("model"));
        seen_model = true;
        m.model = text(value);
      } else if (key.Scalar() == "provider") {
        if (seen_provider) fail(json::duplicate_field("provider"));
        seen_provider = true;
        if (!value.IsNull()) m.provider = text(value);
      }
    }
    if (!seen_model) fail(json::missing_field("model"));
    return m;
  }

  static std::size_t unsigned_number(const YAML::Node& n) {
    // The digit loop below does not check its characters; it relies on this test having let only
    // integer spellings through.
    if (!plain(n) || !looks_integer(n.Scalar())) fail(json::invalid_type(found(n), kUnsigned));
    std::string_view s = n.Scalar();
    if (s[0] == '-') {
      if (s.find_first_not_of('0', 1) == std::string_view::npos) return 0;  // "-0", "-00"
      fail(json::invalid_value(found(n), kUnsigned));
    }
    if (s[0] == '+') s.remove_prefix(1);
    int base = 10;
    // A prefix selects the base and is dropped: "0x1F" becomes "1F" in base 16, read as 1, then 1
    // * 16 + 15 = 31.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
      base = s[1] == 'x' ? 16 : 8;
      s.remove_prefix(2);
    }
    std::uint64_t v = 0;
    for (char c : s) {
      const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
      // Tests before multiplying, since unsigned arithmetic would wrap silently. For
      // 18446744073709551616 the value before the last digit is 1844674407370955161, above the
      // limit (UINT64_MAX - 6) / 10 = 1844674407370955160, so it is refused; a last digit of 5
      // still fits.
      if (v > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base))
        fail(json::invalid_value(found(n), kUnsigned));
      v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    return static_cast<std::size_t>(v);
  }

  std::string_view source_;
};

// The two first "---" split the text, wherever they stand.
struct MarkdownParts {
  // Both parts are views into the text given to split_markdown and must not outlive it.
  std::string_view front_matter;
  std::string_view body;
};

std::optional<MarkdownParts> split_markdown(std::string_view text) {
  const auto first = text.find("---");
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find("---", first + 3);
  if (second == std::string_view::npos) return std::nullopt;
  // For "---\nname: a\n---\nHi" the markers are at 0 and 12, so the front matter is the 9
  // characters from 3, trimmed to "name: a", and the body starts at 15, trimmed to "Hi".
  return MarkdownParts{platform::trim(text.substr(first + 3, second - first - 3)), platform::trim(text.substr(second + 3))};
}

void check_name(const AgentDefinition& d) {
  // The reader already refuses a missing name; this catches one that is present but empty, as in
  // name: "".
  if (d.name.empty()) fail("Agent name is required");
}

}  // namespace

AgentDefinition definition_from_yaml(std::string_view text) {
  std::vector<YAML::Node> docs;
  try {
    // LoadAll rather than Load, which would return the first document and hide that more follow.
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    fail(e.what());
  }
  if (docs.size() > 1) fail("expected a single YAML document");
  Reader reader(text);
  try {
    // Text holding no document at all is read as a null node, which ends in the missing "name"
    // error.
    return reader.definition(docs.empty() ? YAML::Node() : docs.front());
  } catch (const YAML::Exception& e) {
    fail(e.what());
  }
}

AgentDefinition parse_agent_md(std::string_view text) {
  auto parts = split_markdown(text);
  if (!parts) fail("Invalid markdown format: missing YAML frontmatter");
  AgentDefinition d;
  try {
    d = definition_from_yaml(parts->front_matter);
  } catch (const Error& e) {
    throw Error("Failed to parse agent frontmatter: " + e.message(), e);
  }
  // Outside the try block, so its message carries no frontmatter prefix.
  check_name(d);
  // A prompt in the front matter wins over the body, even an empty string, because only an unset
  // prompt is filled in.
  if (!d.prompt && !parts->body.empty()) d.prompt = std::string(parts->body);
  return d;
}

AgentDefinition parse_agent_yaml(std::string_view text) {
  AgentDefinition d;
  try {
    d = definition_from_yaml(text);
  } catch (const Error& e) {
    throw Error("Failed to parse agent YAML: " + e.message(), e);
  }
  check_name(d);
  return d;
}

}  // namespace zuv::subagent
