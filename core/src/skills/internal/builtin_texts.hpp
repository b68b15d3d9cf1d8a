#pragma once
// The nine built-in skill texts (Markdown with front matter), in builtin_skills order.
#include <string_view>

namespace zuv::skills::builtin_text {

extern const std::string_view kAgenticSearch;
extern const std::string_view kAgenticParse;
extern const std::string_view kCodeSearch;
extern const std::string_view kCodeReview;
extern const std::string_view kExplainCode;
extern const std::string_view kFindBugs;
extern const std::string_view kBuiltinTools;
extern const std::string_view kDelegateTask;
extern const std::string_view kFindSkills;

}  // namespace zuv::skills::builtin_text
