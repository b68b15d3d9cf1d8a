// Agent definitions: the built-ins, the registry and the directory loader.
#include "subagent/subagent.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace zuv::subagent {

namespace log = platform::log;

namespace {

constexpr std::string_view kLogTarget = "zuv::subagent";

// The text alone prevents nothing; the allow and deny rules set in explore_agent are what stand
// behind "read-only".
constexpr const char* kExplorePrompt =
    "You are an exploration agent focused on understanding codebases.\n\n"
    "Your task is to explore and understand the codebase structure, find relevant files,\n"
    "and gather information. You have read-only access to the filesystem.\n\n"
    "Guidelines:\n"
    "- Use glob to find files by pattern\n"
    "- Use grep to search for code patterns\n"
    "- Use read to examine file contents\n"
    "- Use ls to list directory contents\n"
    "- Be thorough but efficient in your exploration\n"
    "- Report your findings clearly and concisely\n\n"
    "You cannot modify any files. Focus on gathering information and understanding.\n";

// As with the explore prompt, the limits are set elsewhere: the plan entry in builtin_agents
// denies write, edit, bash and task.
constexpr const char* kPlanPrompt =
    "You are a planning agent focused on designing implementation approaches.\n\n"
    "Your task is to analyze requirements, explore the codebase, and create a detailed\n"
    "implementation plan. You have read-only access to the filesystem.\n\n"
    "Guidelines:\n"
    "- Understand the existing codebase structure first\n"
    "- Identify files that need to be modified\n"
    "- Consider edge cases and potential issues\n"
    "- Create a step-by-step implementation plan\n"
    "- Be specific about what changes are needed\n\n"
    "You cannot modify any files. Focus on creating a clear, actionable plan.\n";

constexpr const char* kTitlePrompt =
    "Generate a concise title (5-10 words) for this conversation.\n"
    "The title should capture the main topic or task being discussed.\n"
    "Return only the title, no explanation.\n";

constexpr const char* kSummaryPrompt =
    "Summarize the key points of this conversation.\n"
    "Focus on:\n"
    "- Main topics discussed\n"
    "- Decisions made\n"
    "- Important information shared\n"
    "- Outstanding questions or tasks\n\n"
    "Keep the summary concise but comprehensive.\n";

// Fills in what the built-ins share: native is true and a step limit is always set. model stays
// unset and can_spawn_subagents false. The lists are added to a default policy, so empty ones
// leave that policy as it is.
AgentDefinition builtin(const char* name, const char* description, AgentMode mode, bool hidden, std::size_t max_steps,
                        const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                        std::optional<std::string> prompt) {
  AgentDefinition d(name, description);
  d.mode = mode;
  d.native = true;
  d.hidden = hidden;
  d.max_steps = max_steps;
  d.prompt = std::move(prompt);
  d.permissions = permissions::PermissionPolicy{}.with_allow_all(allow).with_deny_all(deny);
  return d;
}

// bash is in neither list passed to builtin(), unlike in plan, which denies it whole. That leaves
// room for the rules on single commands added below.
AgentDefinition explore_agent() {
  AgentDefinition d = builtin(
      "explore",
      "Fast codebase exploration agent. Use for searching files, reading code, and understanding codebase structure. "
      "Read-only operations only.",
      AgentMode::Subagent, false, 20, {"read", "grep", "glob", "ls"}, {"write", "edit", "task"}, kExplorePrompt);
  // Read-only shell commands; any other bash call falls to the default "ask".
  for (const char* rule : {"Bash(ls:*)", "Bash(cat:*)", "Bash(head:*)", "Bash(tail:*)", "Bash(find:*)", "Bash(wc:*)"})
    d.permissions.allow.emplace_back(rule);
  // Denied outright, so that these three do not fall to the "ask" that other unlisted commands
  // get.
  for (const char* rule : {"Bash(rm:*)", "Bash(mv:*)", "Bash(cp:*)"}) d.permissions.deny.emplace_back(rule);
  return d;
}

// The agents every registry starts with. Their names are the keys under which a definition from a
// file can replace them.
std::vector<AgentDefinition> builtin_agents() {
  std::vector<AgentDefinition> out;
  out.push_back(explore_agent());
  // No prompt of its own (nullopt), the only built-in without one. It may write and run bash, but
  // not use the task tool.
  out.push_back(builtin("general",
                        "General-purpose agent for multi-step task execution. Can read, write, and execute commands. "
                        "Cannot spawn subagents.",
                        AgentMode::Subagent, false, 50, {"read", "write", "edit", "grep", "glob", "ls", "bash"},
                        {"task"}, std::nullopt));
  out.push_back(builtin("plan",
                        "Planning agent for designing implementation approaches. Read-only access to explore codebase "
                        "and create plans.",
                        AgentMode::Primary, false, 30, {"read", "grep", "glob", "ls"}, {"write", "edit", "bash", "task"},
                        kPlanPrompt));
  // Has one step to answer in. Both lists are empty, so no tool is allowed or denied beyond the
  // default policy.
  out.push_back(builtin("title", "Generate a concise title for the session based on conversation content.",
                        AgentMode::Primary, true, 1, {}, {}, kTitlePrompt));
  // May only read; the other tools are denied by name, not left to the default.
  out.push_back(builtin("summary", "Summarize the session conversation for context compaction.", AgentMode::Primary,
                        true, 5, {"read"}, {"write", "edit", "bash", "grep", "glob", "ls", "task"}, kSummaryPrompt));
  return out;
}

// For messages only. Bytes that are not UTF-8 are replaced, so the result may not name the file
// any more and must not be used to open it.
std::string display(const std::filesystem::path& p) { return platform::utf8_lossy(p.native()); }

// The whole file as UTF-8 text; nullopt when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  // Binary mode keeps line ends as they are in the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration. The iterators take every character, white space included.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !platform::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

// Everything but Primary comes out as "subagent", so a further enumerator would need its own case
// here and in parse_mode.
const char* mode_text(AgentMode mode) { return mode == AgentMode::Primary ? "primary" : "subagent"; }

std::optional<AgentMode> parse_mode(std::string_view text) {
  if (text == "primary") return AgentMode::Primary;
  if (text == "subagent") return AgentMode::Subagent;
  return std::nullopt;
}

AgentDefinition::AgentDefinition(std::string name_, std::string description_)
    : name(std::move(name_)), description(std::move(description_)) {}

// Goes through register_agent like any other definition, so each new registry also writes five
// debug lines.
AgentRegistry::AgentRegistry() {
  for (auto& d : builtin_agents()) register_agent(std::move(d));
}

// The write lock is held to the end, so a reader sees either the old definition or the new one,
// never a mix.
void AgentRegistry::register_agent(AgentDefinition definition) {
  auto agents = platform::write_or_recover(agents_);
  log::debug(kLogTarget, fmt::format("Registering agent: {}", definition.name));
  // The key is a copy of its own because the definition, name included, is moved into the map in
  // the next statement.
  std::string key = definition.name;
  // Overwrites on purpose: a plain insert would keep the older entry, and a file could not replace
  // a built-in of the same name.
  agents->insert_or_assign(std::move(key), std::move(definition));
}

// The copy is made while the read lock is still held, so a later register_agent cannot change what
// the caller got.
std::optional<AgentDefinition> AgentRegistry::get(std::string_view name) const {
  auto agents = platform::read_or_recover(agents_);
  auto it = agents->find(std::string(name));
  if (it == agents->end()) return std::nullopt;
  return it->second;
}

std::vector<AgentDefinition> load_agents_from_dir(const std::filesystem::path& dir,
                                                  std::vector<SkippedAgentFile>* skipped) {
  // Does nothing without a list. It only appends, so find_agent can pass one list through several
  // directories.
  auto skip = [&](const std::filesystem::path& path, std::string error) {
    if (skipped) skipped->push_back({path, std::move(error)});
  };
  std::vector<AgentDefinition> out;
  // Checked before the path reaches the system, where a NUL would end it early and a different
  // directory would be opened.
  if (auto refusal = platform::nul_refusal("agent directory", dir.native())) {
    log::warn(kLogTarget, *refusal);
    return out;
  }
  // With an error code, a missing or unreadable directory becomes a warning and an empty list, not
  // an exception.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    log::warn(kLogTarget, fmt::format("Failed to read agent directory: {}", display(dir)));
    return out;
  }
  // increment(ec) reports a failure through ec where ++ would throw. The listing then ends early,
  // and the definitions loaded so far are still returned.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path path = it->path();
    // An entry whose type cannot be determined, such as a broken link, counts as not regular and
    // is passed over without a warning.
    std::error_code type_ec;
    if (!std::filesystem::is_regular_file(path, type_ec)) continue;  // follows symbolic links
    // "review.md" gives ".md" and, without the dot, "md". A file named just ".md" has no extension
    // and is skipped. The comparison below is exact, so "review.MD" is not loaded.
    const std::string ext_with_dot = path.extension().native();
    if (ext_with_dot.empty()) continue;
    const std::string ext = ext_with_dot.substr(1);
    if (!platform::is_valid_utf8(ext)) continue;

    // Every file with an extension is read, also those skipped below.
    auto text = read_text(path);
    // Not added to `skipped`, since no definition was seen. As the read comes before the check of
    // the extension, an unreadable "notes.txt" is warned about too.
    if (!text) {
      log::warn(kLogTarget, fmt::format("Failed to read agent file: {}", display(path)));
      continue;
    }
    // One try per file, so a bad one costs only itself and the loop goes on to the next.
    try {
      AgentDefinition d;
      if (ext == "md") {
        d = parse_agent_md(*text);
      } else if (ext == "yaml" || ext == "yml") {
        d = parse_agent_yaml(*text);
      } else {
        continue;
      }
      log::debug(kLogTarget, fmt::format("Loaded agent '{}' from {}", d.name, display(path)));
      out.push_back(std::move(d));
    } catch (const Error& e) {
      log::warn(kLogTarget, fmt::format("Failed to parse agent file {}: {}", display(path), e.message()));
      // A definition the reader refused, not a file without one.
      if (e.kind() == ErrorKind::Invalid) skip(path, e.message());
    } catch (const std::exception& e) {
      log::warn(kLogTarget, fmt::format("Failed to parse agent file {}: {}", display(path), e.what()));
    }
  }
  return out;
}

// Builds a fresh registry on each call and reads every directory again, so edited files count at
// once. Registration order decides between equal names: built-ins first, then `dirs` in order. A
// "plan" in the second directory beats one in the first, and both beat the built-in.
AgentDefinition find_agent(const std::string& name, const std::vector<std::string>& dirs) {
  AgentRegistry registry;
  std::vector<SkippedAgentFile> skipped;
  for (const auto& dir : dirs)
    for (auto& d : load_agents_from_dir(dir, &skipped)) registry.register_agent(std::move(d));
  // Refused files are not mentioned when the name is found; the loader has already logged them.
  if (auto found = registry.get(name)) return std::move(*found);
  std::string message = fmt::format("agent '{}' not found", name);
  // Searching for "review" with a broken a/review.yaml gives "agent 'review' not found; left out:
  // a/review.yaml: " and the parse error.
  for (const auto& s : skipped) message += fmt::format("; left out: {}: {}", display(s.path), s.error);
  throw Error(ErrorKind::NotFound, std::move(message));
}

}  // namespace zuv::subagent
