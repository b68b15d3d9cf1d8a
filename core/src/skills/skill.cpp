/*
 * Reads skills from Markdown texts and works out which tools a skill's allowed-tools list grants.
 * A text is split into front matter and body; the YAML mapping fills the fields of a Skill and the
 * body becomes its content. Skill::parse and Skill::from_file share that path in parse_skill and
 * differ in how they fail: the first returns nothing, the second throws an Error. The
 * allowed-tools value stays as text and is split afresh by for_each_permission at each question.
 */
#include "skills/skill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/text.hpp"
#include "platform/yaml.hpp"

namespace zuv::skills {

namespace {

// Indexed by the value of SkillKind, so the order must follow the enum. A new kind needs a text
// here and a higher loop bound in parse_skill_kind.
constexpr const char* kKindTexts[] = {"instruction", "persona", "tool"};
// Indexed by the value of ValidationErrorKind, in the enum's order: DangerousTools has the value 2
// and so finds the third name.
constexpr const char* kValidationNames[] = {"InvalidName", "ContentTooLarge", "DangerousTools", "ReservedName",
                                            "PromptInjection"};

// Thrown inside the front-matter reader when a value has the wrong shape.
struct Invalid {};

// Any scalar is taken as its text ("version: 1.0" gives "1.0").
const std::string& text_of(const yaml::Node& n) {
  // A null is refused although it is a scalar: `name:` with nothing after it makes the whole text
  // no skill. Keys that may be null go through optional_text_of instead.
  if (!n.is_scalar() || n.is_null()) throw Invalid{};
  return n.text;
}

std::optional<std::string> optional_text_of(const yaml::Node& n) {
  // A null counts as an absent key. For allowed-tools that means no restriction at all.
  if (n.is_null()) return std::nullopt;
  return text_of(n);
}

// Only the plain words true and false are booleans here: YAML 1.1's yes/on/y
// and the capitalised forms would turn ordinary words into switches.
bool bool_of(const yaml::Node& n) {
  // Takes an unquoted word, or a scalar explicitly tagged as a bool; a quoted "true" without the
  // tag is refused.
  if (!n.plain() && !(n.is_scalar() && n.tag == "tag:yaml.org,2002:bool")) throw Invalid{};
  if (n.text == "true") return true;
  if (n.text == "false") return false;
  throw Invalid{};
}

std::vector<std::string> texts_of(const yaml::Node& n) {
  if (!n.is_sequence()) throw Invalid{};
  std::vector<std::string> out;
  // One element of the wrong shape refuses the whole list, and with it the skill: `[a, [b]]` does
  // not give just `a`.
  for (const auto& e : n.items) out.push_back(text_of(*e));
  return out;
}

enum Key { kName, kDescription, kAllowedTools, kDisable, kKind, kTags, kVersion, kKeyCount };

// Matches keys exactly, case included. Nothing is returned for other keys, which the caller skips,
// so a front matter may carry extra entries such as `tools`.
std::optional<Key> recognise(const yaml::Node& key) {
  if (!key.is_scalar()) return std::nullopt;
  const std::string& k = key.text;
  if (k == "name") return kName;
  if (k == "description") return kDescription;
  if (k == "allowed-tools") return kAllowedTools;
  if (k == "disable-model-invocation") return kDisable;
  if (k == "kind") return kKind;
  if (k == "tags") return kTags;
  if (k == "version") return kVersion;
  return std::nullopt;
}

// The reader refuses invalid YAML, a second document and a repeated key: it
// throws yaml::ParseError. False for any other text that is no skill.
bool read_front_matter(const yaml::FrontMatter& front, Skill& skill) {
  // Passing the start of the front matter lets a ParseError name the position in the whole text
  // rather than in the YAML part.
  const yaml::NodePtr doc = yaml::parse_document(front.yaml, front.start);
  // An empty front matter, a list or a lone scalar is no skill.
  if (!doc || !doc->is_mapping()) return false;
  // Invalid never leaves this function. Fields set before the throw stay set in `skill`, so a
  // caller must discard it when the result is false, as parse_skill does.
  try {
    for (const auto& [key_node, value] : doc->entries) {
      auto key = recognise(*key_node);
      if (!key) continue;
      const yaml::Node& v = *value;
      switch (*key) {
        case kName: skill.name = text_of(v); break;
        case kDescription: skill.description = text_of(v); break;
        case kAllowedTools: skill.allowed_tools = optional_text_of(v); break;
        case kDisable: skill.disable_model_invocation = bool_of(v); break;
        case kKind: {
          auto kind = parse_skill_kind(text_of(v));
          // An unknown kind refuses the skill instead of falling back to Instruction, which is
          // what a missing `kind` gives.
          if (!kind) return false;
          skill.kind = *kind;
          break;
        }
        case kTags: skill.tags = texts_of(v); break;
        case kVersion: skill.version = optional_text_of(v); break;
        default: break;
      }
    }
  } catch (const Invalid&) {
    return false;
  }
  return true;
}

// Reads blocks of up to 16384 bytes until read() returns 0. A 40000-byte file typically arrives as
// 16384, 16384 and 7232 bytes, followed by the 0 that ends the loop.
std::string read_whole_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program that another thread starts
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::os(errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal came before any byte was transferred, so nothing is lost by reading again.
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw Error::os(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

const char* skill_kind_text(SkillKind kind) { return kKindTexts[static_cast<int>(kind)]; }

// The match is exact: "tool" is found at index 2 and gives SkillKind::Tool, while "Tool" gives
// nothing.
std::optional<SkillKind> parse_skill_kind(std::string_view text) {
  for (int i = 0; i < 3; ++i) {
    if (text == kKindTexts[i]) return static_cast<SkillKind>(i);
  }
  return std::nullopt;
}

namespace {
// An entry's tool name and pattern, as views into it: tool name, "(", pattern, ")".
std::optional<std::pair<std::string_view, std::string_view>> permission_parts(std::string_view entry) {
  // For " Bash(git:*) " the trimmed entry has "(" at 4 and ")" at 10, which gives the tool "Bash"
  // and the 5 characters "git:*" as pattern. The views point into the caller's text and must not
  // outlive it.
  const std::string_view e = platform::trim(entry);
  const auto open = e.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  // Searching from the end lets a pattern hold parentheses itself: "Bash(echo (x))" gives the
  // pattern "echo (x)". Text after the last ")" is ignored, and either part may come out empty.
  const auto close = e.rfind(')');
  // The second test refuses an entry such as ")(", for which the length computed below would wrap
  // around.
  if (close == std::string_view::npos || close < open) return std::nullopt;
  return std::pair{platform::trim(e.substr(0, open)), platform::trim(e.substr(open + 1, close - open - 1))};
}

// Calls f(tool, pattern) for each well-formed comma-separated entry of `list`.
template <class F>
void for_each_permission(std::string_view list, F&& f) {
  // The body runs at least once, so an empty list offers one empty entry, which permission_parts
  // refuses. Each comma separates entries, one inside parentheses included.
  for (;;) {
    const auto comma = list.find(',');
    // With no comma left, `comma` is npos and substr takes the whole rest, so the last entry is
    // handled before the loop ends.
    if (auto p = permission_parts(list.substr(0, comma))) f(p->first, p->second);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}
}  // namespace

std::optional<ToolPermission> ToolPermission::parse(std::string_view entry) {
  auto p = permission_parts(entry);
  if (!p) return std::nullopt;
  // Copies both views into strings, so the result does not depend on the lifetime of `entry`.
  return ToolPermission{std::string(p->first), std::string(p->second)};
}

namespace {
// The skill of a text; nothing when it is none. Throws yaml::ParseError when
// its front matter is not YAML the reader takes.
std::optional<Skill> parse_skill(std::string_view text) {
  const auto front = yaml::split_front_matter(text);
  // Markdown without a front matter is simply no skill, which is not an error at this level.
  if (!front) return std::nullopt;
  Skill skill;
  if (!read_front_matter(*front, skill)) return std::nullopt;
  // The name may still be empty here. Only from_file fills it in; Skill::parse returns the skill
  // without one.
  skill.content = std::string(front->body);
  return skill;
}
}  // namespace

std::optional<Skill> Skill::parse(std::string_view text) {
  try {
    return parse_skill(text);
  } catch (const yaml::ParseError&) {
    return std::nullopt;
  }
}

Skill Skill::from_file(const std::filesystem::path& path) {
  const std::string text = read_whole_file(path);
  // Checked before parsing, so the fields and the content of a skill from a file hold only valid
  // UTF-8. This error has no cause, which makes load_from_dir log it at debug level.
  if (!platform::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  std::optional<Skill> skill;
  try {
    skill = parse_skill(text);
  } catch (const yaml::ParseError& e) {
    throw Error("Failed to parse skill file", e);
  }
  // Has the same message as the error above but no cause. load_from_dir relies on that difference
  // to warn about refused YAML and pass quietly over files that are no skills.
  if (!skill) throw Error("Failed to parse skill file");
  // Covers a missing name and an empty one: "review.md" becomes "review", and a "SKILL.md" becomes
  // "SKILL" whatever its directory is called. The conversion is lossy because file names may be
  // any bytes, while a skill's name is to be UTF-8.
  if (skill->name.empty()) skill->name = platform::utf8_lossy(path.stem().native());
  return std::move(*skill);
}

// The set drops repeated entries and orders them by tool, then pattern. It is empty both for an
// absent list and for one with only malformed entries, which is_tool_allowed treats alike.
std::set<ToolPermission> Skill::parse_allowed_tools() const {
  std::set<ToolPermission> out;
  if (!allowed_tools) return out;
  for_each_permission(*allowed_tools, [&](std::string_view tool, std::string_view pattern) {
    out.insert(ToolPermission{std::string(tool), std::string(pattern)});
  });
  return out;
}

// Asked for every tool call: the list is scanned in place, nothing is built.
bool Skill::is_tool_allowed(std::string_view tool_name) const {
  if (!allowed_tools) return true;
  // `any` records that at least one entry is well formed, `allowed` that one grants this tool
  // entirely. With "Read(*), Bash(git:*)", "read" is allowed; "bash" is not, because its pattern
  // is narrower than "*", and neither is "grep", which is not listed.
  bool any = false, allowed = false;
  for_each_permission(*allowed_tools, [&](std::string_view tool, std::string_view pattern) {
    any = true;
    if (pattern == "*" && platform::ascii_iequal(tool, tool_name)) allowed = true;
  });
  // A list without a single well-formed entry restricts nothing, just as an absent one does.
  return !any || allowed;
}

const char* validation_error_kind_name(ValidationErrorKind kind) { return kValidationNames[static_cast<int>(kind)]; }

// The base class is initialised before the members, so the message is formatted from `detail`
// while it is still whole and only then is it moved into detail_. A ReservedName with the detail
// "x" reads "ReservedName: x".
SkillValidationError::SkillValidationError(ValidationErrorKind kind, std::string detail)
    : Error(ErrorKind::Invalid, fmt::format("{}: {}", validation_error_kind_name(kind), detail)),
      kind_(kind),
      detail_(std::move(detail)) {}

}  // namespace zuv::skills
