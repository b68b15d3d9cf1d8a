/*
 * Keeps skills by name, fills the collection from callers, built-in texts or a directory tree, and
 * answers from it which tools are allowed and what the system prompt lists. Loading a directory
 * gathers candidate paths, reads each with Skill::from_file and passes the result through
 * register_skill, which asks the validator before storing. The skill map, the validator and the
 * scorer are separate shared state, each reached through read_or_recover or write_or_recover.
 * Skills are handed out as shared handles to const objects, so a caller's handle outlives a
 * replacement in the map.
 */
#include "skills/skills.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "skills/builtin.hpp"

namespace fs = std::filesystem;

namespace zuv::skills {

namespace {

constexpr std::string_view kLogTarget = "zuv::skills";

constexpr std::string_view kListingHeader =
    "# Available Skills\n\nThe following skills are available. Their full instructions will be provided "
    "when relevant.\n";

using DirId = std::pair<dev_t, ino_t>;

// Identity of the directory a path reaches, links followed; nothing when it cannot be read.
std::optional<DirId> dir_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

// Walks the tree depth first and appends Markdown paths to `out`. `seen` is shared by the whole
// recursion, which is what stops links that form a cycle.
void visit(const fs::path& d, std::vector<fs::path>& out, std::set<DirId>& seen) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(d, ec);
  // Holds for subdirectories too: one that cannot be listed ends the whole scan, and load_from_dir
  // passes the error on before it has registered anything.
  if (ec) throw Error(fmt::format("Failed to read directory: {}", d.string()), Error::os(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop can stop without
  // reaching its own check. Without this test a listing cut short would pass for a complete one.
  if (ec) throw Error::os(ec);
  // Sorting before descending makes the choice between two paths to one directory depend on their
  // names, not on the file system's order: with "b" linking to "a", "a" is walked and "b" skipped.
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    std::error_code dec;
    if (fs::is_directory(p, dec)) {
      auto id = dir_id(p);
      // A directory whose identity cannot be read is not skipped; the visit below then reports the
      // trouble if it cannot be listed.
      if (id && !seen.insert(*id).second) continue;  // reached again through a link
      std::error_code fec;
      // The visit below finds the same SKILL.md again as an ordinary .md entry;
      // collect_skill_candidates removes the double.
      if (fs::is_regular_file(p / "SKILL.md", fec)) out.push_back(p / "SKILL.md");
      visit(p, out, seen);
    } else if (p.extension() == ".md") {
      // The extension is compared with its case, so "NOTES.MD" is not taken. The entry need not be
      // a readable file: a dangling link comes along here and is skipped when from_file fails.
      out.push_back(p);
    }
  }
}

}  // namespace

std::shared_ptr<SkillRegistry> SkillRegistry::create() { return std::make_shared<SkillRegistry>(); }

std::shared_ptr<SkillRegistry> SkillRegistry::with_builtins() {
  // Parsed once and shared by every such registry (each run's configuration
  // makes one): the skills cannot change. Never destroyed, so that a task
  // still running while the process exits finds them too.
  static const auto* const shared = new std::vector<std::shared_ptr<const Skill>>(builtin_skills());
  auto reg = create();
  // Each registry gets a map of its own and shares only the Skill objects, so replacing a built-in
  // skill in one registry does not show in another.
  for (const auto& s : *shared) reg->register_unchecked(s);
  return reg;
}

void SkillRegistry::register_skill(SkillPtr skill) {
  {
    // The validator refuses by throwing, which leaves the map untouched. The inner scope gives up
    // the validator's handle before the map is asked for.
    auto v = read_or_recover(validator_);
    if (*v) (*v)->validate(*skill);
  }
  register_unchecked(std::move(skill));
}

void SkillRegistry::register_unchecked(SkillPtr skill) {
  auto map = write_or_recover(skills_);
  // The key is a copy because the skill is const and shared, so its name cannot be moved out.
  std::string name = skill->name;
  (*map)[std::move(name)] = std::move(skill);
}

std::vector<fs::path> SkillRegistry::collect_skill_candidates(const fs::path& dir) {
  std::vector<fs::path> out;
  std::set<DirId> seen;
  // Entering the root first keeps a link inside the tree that leads back to it from being walked
  // as a new directory.
  if (auto id = dir_id(dir)) seen.insert(*id);
  visit(dir, out, seen);
  // std::unique removes only neighbours, so it needs the sorted order. That order is also the load
  // order, which decides between equal names: if "a.md" and "b.md" both define "x", the one from
  // "b.md" stays.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::size_t SkillRegistry::load_from_dir(const fs::path& dir) {
  // A NUL inside the path would end it early in the system calls, which would then look at another
  // directory.
  if (auto refusal = platform::nul_refusal("skill directory", dir.native())) throw Error(*refusal);
  std::error_code ec;
  const auto st = fs::status(dir, ec);
  // A directory that does not exist, or whose status cannot be read, counts as holding no skills;
  // only a path that is something else than a directory is an error.
  if (ec || !fs::exists(st)) return 0;
  if (!fs::is_directory(st)) throw Error(fmt::format("Path is not a directory: {}", dir.string()));
  const auto candidates = collect_skill_candidates(dir);
  std::size_t count = 0;
  for (const auto& path : candidates) {
    SkillPtr skill;
    try {
      skill = std::make_shared<const Skill>(Skill::from_file(path));
    } catch (const Error& e) {
      // A file that means to be a skill but whose YAML is refused is a
      // mistake its author is to hear of; other files are simply no skills.
      if (e.kind() == ErrorKind::Invalid && e.cause()) {
        platform::log::python_warning(
            fmt::format("skill file {} left out: {}", path.string(), e.cause()->message()));
      } else {
        platform::log::debug(kLogTarget, fmt::format("Skipped {}: {}", path.string(), e.message()));
      }
      continue;
    }
    // The warning comes before validation. If the validator then refuses the new skill, the
    // previous definition stays in place.
    if (get(skill->name)) {
      platform::log::warn(kLogTarget,
                          "Duplicate skill name encountered during directory load \u2014 overriding previous definition",
                          {{"skill", skill->name}, {"path", path.string()}});
    }
    // Only a validation refusal is passed over; another exception ends the load, with the skills
    // registered so far left in the registry. `count` counts registrations, not names: two
    // accepted files that define "x" add 2.
    try {
      register_skill(skill);
      ++count;
    } catch (const SkillValidationError& e) {
      platform::log::warn(kLogTarget, fmt::format("Skill validation failed for {}: {}", path.string(), e.message()));
    }
  }
  return count;
}

SkillPtr SkillRegistry::get(std::string_view name) const {
  auto map = read_or_recover(skills_);
  auto it = map->find(name);
  return it == map->end() ? nullptr : it->second;
}

std::vector<SkillPtr> SkillRegistry::all() const {
  auto map = read_or_recover(skills_);
  // The result is a snapshot of handles, so the caller can walk it while the registry changes.
  std::vector<SkillPtr> out;
  out.reserve(map->size());
  for (const auto& [_, s] : *map) out.push_back(s);
  return out;
}

std::vector<SkillPtr> SkillRegistry::by_kind(SkillKind kind) const {
  auto map = read_or_recover(skills_);
  std::vector<SkillPtr> out;
  for (const auto& [_, s] : *map) {
    if (s->kind == kind) out.push_back(s);
  }
  return out;
}

// The grants of the instruction skills add up: if one lists "Read(*)" and another "Grep(*)", both
// tools are allowed and "bash" is not. A single instruction skill without an allowed-tools list
// therefore allows every tool, whatever the others say.
bool SkillRegistry::allows_tool(std::string_view tool_name) const {
  auto map = read_or_recover(skills_);
  bool any = false;
  for (const auto& [_, s] : *map) {
    if (s->kind != SkillKind::Instruction) continue;
    if (s->is_tool_allowed(tool_name)) return true;
    any = true;
  }
  // Reached when no instruction skill allowed the tool. With no instruction skill at all there is
  // nothing to restrict, so the answer is true.
  return !any;
}

std::shared_ptr<SkillRegistry> SkillRegistry::fork() const {
  // Copies the map but not the skills behind its handles. Later registrations in the fork or in
  // the original do not reach the other, while the validator and scorer objects are shared until
  // one side sets a new one.
  auto skills = *read_or_recover(skills_);
  std::shared_ptr<const SkillValidator> validator;
  std::shared_ptr<const SkillScorer> scorer;
  {
    auto v = read_or_recover(validator_);
    auto s = read_or_recover(scorer_);
    validator = *v;
    scorer = *s;
  }
  auto copy = create();
  *write_or_recover(copy->skills_) = std::move(skills);
  *write_or_recover(copy->validator_) = std::move(validator);
  *write_or_recover(copy->scorer_) = std::move(scorer);
  return copy;
}

std::string SkillRegistry::to_system_prompt() const {
  auto map = read_or_recover(skills_);
  auto scorer = read_or_recover(scorer_);
  std::string lines;
  for (const auto& [_, s] : *map) {
    if (s->kind == SkillKind::Persona) continue;
    // Without a scorer nothing is hidden. The scorer affects this listing only; a hidden skill is
    // still found by get() and still counts in allows_tool.
    if (*scorer && (*scorer)->should_hide(s->name)) continue;
    lines += fmt::format("- **{}**: {}\n", s->name, s->description);
  }
  // When each skill is left out, the result is empty rather than a header with no list under it.
  if (lines.empty()) return {};
  // The header already ends in a newline, so the two added below leave two blank lines before the
  // first entry.
  std::string out(kListingHeader);
  out += "\n\n";
  out += lines;
  return out;
}

// A null handle turns validation off. Skills already in the map are not checked again; the new
// validator sees only later calls of register_skill.
void SkillRegistry::set_validator(std::shared_ptr<const SkillValidator> validator) {
  *write_or_recover(validator_) = std::move(validator);
}

// Takes effect at the next to_system_prompt call, as the listing is built anew each time; a null
// handle hides nothing.
void SkillRegistry::set_scorer(std::shared_ptr<const SkillScorer> scorer) {
  *write_or_recover(scorer_) = std::move(scorer);
}

}  // namespace zuv::skills
