#pragma once
// The core of every system prompt: built-in base texts per agent style, the
// host's slots merged into them, keyword and model classification of a user
// prompt, the planning switch, and the placeholder filler used by the
// planner, compaction and plan-execution texts.
//
// Module prompts: the system prompt texts, the classification of a prompt and the sources of extra
// context.
// May use: llm, platform and common.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async.hpp"
#include "platform/json/fwd.hpp"
#include "prompts/context.hpp"

namespace zuv::llm {
class LlmClient;
}
namespace zuv::platform {
class CancellationToken;
}

namespace zuv::prompts {

enum class AgentStyle { GeneralPurpose, Plan, Verification, Explore, CodeReview };
enum class DetectionConfidence { High, Medium, Low };
enum class PlanningMode { Auto, Disabled, Enabled };

// JSON form: "Auto", "Disabled" or "Enabled", read back from exactly these names.
const json::EnumNames<PlanningMode>& json_enum_names(const PlanningMode*);

// Variant names as written ("GeneralPurpose", "High", "Auto", ...).
const char* agent_style_name(AgentStyle s);
const char* planning_mode_name(PlanningMode m);
// Reads "Auto", "Disabled" or "Enabled" byte for byte; any other name throws
// zuv::Error "unknown variant `{}`, expected one of `Auto`, `Disabled`, `Enabled`".
PlanningMode parse_planning_mode(std::string_view name);

// The host's customisation of the system prompt; every part is optional and an
// empty text counts as given.
struct SystemPromptSlots {
  std::optional<std::string> role;
  std::optional<std::string> guidelines;
  std::optional<std::string> response_style;
  std::optional<std::string> extra;
  std::optional<AgentStyle> style;

  // The prompt for the given style with the slots applied; never empty.
  std::string build_with_style(AgentStyle s) const;
  // build_with_style with the slots' own style (GeneralPurpose when absent).
  std::string build() const;

  bool operator==(const SystemPromptSlots&) const = default;
};

struct StyleDetection {
  AgentStyle style;
  DetectionConfidence confidence;
};

// The keywords of detection, in groups in order of precedence.
struct KeywordGroup {
  std::vector<std::string_view> keywords;
  AgentStyle style;
  DetectionConfidence confidence;
};
const std::array<KeywordGroup, 7>& keyword_groups();

// Keyword detection on the lower-cased message; the first keyword group with a
// hit decides, no hit gives GeneralPurpose with Low.
StyleDetection detect_with_confidence(std::string_view message);

// One model call that classifies the message; throws the client's error when
// the call fails (a cancelled token ends a pending call). An unexpected
// answer gives GeneralPurpose. The client and the token must outlive the await.
platform::Async<AgentStyle> detect_with_llm(llm::LlmClient& client, std::string message,
                                            const platform::CancellationToken* cancel = nullptr);

// The model's one-word answer mapped to a style (trimmed, lower-cased, exact).
AgentStyle style_from_classifier_answer(std::string_view answer);

// Disabled false, Enabled true, Auto true when keyword detection gives
// GeneralPurpose or Plan.
bool should_plan(PlanningMode mode, std::string_view message);

using RenderPairs = std::vector<std::pair<std::string_view, std::string_view>>;
// Replaces every "{key}" by its value, pair by pair in list order.
std::string render(std::string_view tmpl, const RenderPairs& pairs);

// The built-in texts.
extern const std::string_view GENERAL_PURPOSE_OPENING;  // replaced by a role
extern const std::string_view GENERAL_PURPOSE_PROMPT;
extern const std::string_view PLAN_PROMPT;
extern const std::string_view VERIFICATION_PROMPT;
extern const std::string_view EXPLORE_PROMPT;
extern const std::string_view RESPONSE_FORMAT_SECTION;  // the end of the general-purpose text
extern const std::string_view CODE_REVIEW_FOCUS;
extern const std::string_view INTENT_CLASSIFICATION_PROMPT;

// The base text of a style (CodeReview shares the general-purpose text).
std::string_view base_text(AgentStyle s);

}  // namespace zuv::prompts
