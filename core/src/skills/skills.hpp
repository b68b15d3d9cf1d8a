#pragma once
// The skills one agent or session knows, by name: loaded from directories,
// started from the built-in skills, forked per session and listed in the
// system prompt. Shared through shared handles; every operation locks inside.
//
// Module skills: skills, their registry, the built-in skills and plugins.
// May use: platform and common only.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rwlock.hpp"
#include "skills/builtin.hpp"
#include "skills/skill.hpp"

namespace zuv::skills {

using SkillPtr = std::shared_ptr<const Skill>;

// Host-supplied check run by SkillRegistry::register_skill; throws SkillValidationError to refuse.
class SkillValidator {
 public:
  virtual ~SkillValidator() = default;
  virtual void validate(const Skill& skill) const = 0;
};

// Host-supplied feedback; the registry asks it only whether to leave a skill out of the listing.
class SkillScorer {
 public:
  virtual ~SkillScorer() = default;
  virtual bool should_hide(const std::string& skill_name) const = 0;
};

class SkillRegistry {
 public:
  SkillRegistry() = default;  // empty, no validator, no scorer
  SkillRegistry(const SkillRegistry&) = delete;
  SkillRegistry& operator=(const SkillRegistry&) = delete;

  static std::shared_ptr<SkillRegistry> create();
  // The nine built-in skills, in builtin_skills order.
  static std::shared_ptr<SkillRegistry> with_builtins();

  // Checks with the validator (if any), then adds. Throws the validator's
  // SkillValidationError; nothing is added then.
  void register_skill(SkillPtr skill);
  // Adds or replaces the skill under its name, unchecked.
  void register_unchecked(SkillPtr skill);

  // Loads every ".md" file below `dir` in ascending path order and returns how
  // many skills it registered. A missing path gives 0. Throws zuv::Error
  // "skill directory must not contain NUL characters", "Path is not a
  // directory: {}" or "Failed to read directory: {}" (nothing registered then).
  std::size_t load_from_dir(const std::filesystem::path& dir);
  // The sorted, de-duplicated candidate files of load_from_dir. Directories are
  // followed through symbolic links, each at most once, so a link cycle ends.
  static std::vector<std::filesystem::path> collect_skill_candidates(const std::filesystem::path& dir);

  SkillPtr get(std::string_view name) const;
  std::vector<SkillPtr> all() const;
  std::vector<SkillPtr> by_kind(SkillKind kind) const;

  // The skill gate of tool calls: true when no instruction skill is known or
  // one of them allows the tool (one without an allowed-tools entry allows
  // every tool). The turn and the queued run of a call ask the same question.
  bool allows_tool(std::string_view tool_name) const;

  // An independent registry with the same skills, validator and scorer.
  std::shared_ptr<SkillRegistry> fork() const;

  // "# Available Skills" listing of non-persona, non-hidden skills; empty when none remain.
  std::string to_system_prompt() const;

  void set_validator(std::shared_ptr<const SkillValidator> validator);
  void set_scorer(std::shared_ptr<const SkillScorer> scorer);

 private:
  platform::RwLock<std::map<std::string, SkillPtr, std::less<>>> skills_;
  platform::RwLock<std::shared_ptr<const SkillValidator>> validator_;
  platform::RwLock<std::shared_ptr<const SkillScorer>> scorer_;
};

}  // namespace zuv::skills
