#include "skills/builtin.hpp"

#include <cstdio>
#include <cstdlib>

#include "skills/internal/builtin_texts.hpp"

namespace zuv::skills {

std::array<std::string_view, 9> builtin_skill_texts() {
  using namespace builtin_text;
  return {kAgenticSearch, kAgenticParse, kCodeSearch,   kCodeReview, kExplainCode,
          kFindBugs,      kBuiltinTools, kDelegateTask, kFindSkills};
}

std::vector<std::shared_ptr<const Skill>> builtin_skills() {
  std::vector<std::shared_ptr<const Skill>> out;
  for (auto text : builtin_skill_texts()) {
    auto skill = Skill::parse(text);
    if (!skill) {
      // The texts are fixed at build time; a bad one is a broken build.
      std::fputs("embedded builtin skill must be valid markdown with frontmatter\n", stderr);
      std::abort();
    }
    out.push_back(std::make_shared<const Skill>(std::move(*skill)));
  }
  return out;
}

}  // namespace zuv::skills
