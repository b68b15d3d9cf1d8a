#pragma once
// The nine skills every registry can start from.
#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "skills/skill.hpp"

namespace zuv::skills {

// A new list of the built-in skills, parsed anew at every call, in the fixed
// order agentic-search, agentic-parse, code-search, code-review, explain-code,
// find-bugs, builtin-tools, delegate-task, find-skills.
std::vector<std::shared_ptr<const Skill>> builtin_skills();

// Their texts, in the same order.
std::array<std::string_view, 9> builtin_skill_texts();

}  // namespace zuv::skills
