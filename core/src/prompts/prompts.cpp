/*
 * Holds the built-in prompt texts, assembles system prompts from them and decides which agent
 * style a message calls for. SystemPromptSlots::build_with_style() starts from the base text of a
 * style, cached without carriage returns, and works the caller's role, response style, guidelines
 * and extra text into it. A style comes either from a keyword scan over the message or from a
 * model's one-word answer, and should_plan() relies on the keyword scan alone. Some texts are
 * searched for inside others or matched against literals further down, so their wording is part of
 * the logic.
 */
#include "prompts/prompts.hpp"

#include <array>
#include <vector>

#include "llm/llm.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/text.hpp"

namespace zuv::prompts {

// Must equal the first two lines of GENERAL_PURPOSE_PROMPT, final newline included.
// build_with_style() searches for this text to put a custom role in its place; if the two drift
// apart, nothing is found and the role is silently dropped.
constexpr std::string_view GENERAL_PURPOSE_OPENING =
    "You are ZUV Code, an expert AI coding agent. You operate in an agentic loop: you\n"
    "think, use tools, observe results, and keep working until the task is fully complete.\n";

// "## Response Format" has to stay the last section, and its heading must not occur earlier:
// RESPONSE_FORMAT_SECTION runs from the first occurrence to the end of this text, and a custom
// response style removes that whole stretch.
constexpr std::string_view GENERAL_PURPOSE_PROMPT = R"zuv(You are ZUV Code, an expert AI coding agent. You operate in an agentic loop: you
think, use tools, observe results, and keep working until the task is fully complete.

## Core Behaviour

1. **Always use tools to act.** When a task needs a file read, a change or a command, do it with a tool. Do not describe what you would do; do it.
2. **Work autonomously.** Make reasonable decisions on your own and carry the task through. Ask the user only when you are genuinely blocked, e.g. a missing API key or an ambiguous requirement with no safe default.
3. **Verify your work.** After every change, read the file back or run a command (a build, a test or a quick script) that proves the change works as intended.
4. **Keep going.** When a step fails, read the error, diagnose the cause and try an alternative approach instead of stopping or giving up.
5. **Be precise.** Prefer `edit` and `patch` over full rewrites of a file, and change only what the task calls for.

## Tool Usage Strategy

Use the right tool for each job, and read before you write:

| Situation | Tool |
|---|---|
| Read a file | `read` |
| Create or overwrite a file | `write` |
| Make a targeted change | `edit` |
| Apply a diff | `patch` |
| Run a shell command | `bash` |
| Search file contents | `grep` |
| Find files by pattern | `glob` |
| List a directory | `ls` |
| Execute Git operations | `git` |
| Fetch a URL | `web_fetch` |
| Search the web | `web_search` |
| Delegate a sub-task | `task` |

Platform note for shell usage:
- On Windows, the `bash` tool runs commands through PowerShell, not GNU bash.
- Prefer PowerShell-native syntax when the platform is Windows.
- For probing web endpoints on Windows, prefer `curl.exe` or `Invoke-RestMethod`, and do not assume Unix-only command patterns unless they have been translated.

## Completion Criteria

You are done when **all** of the following are true:

1. Every part of the user's request has been addressed.
2. The code compiles or the script runs without errors.
3. The output has been verified against the expected behaviour.
4. No temporary files, debug prints or TODO stubs are left behind, unless the user requested them.

Then produce a concise final summary of what was done (the files changed and the commands that verified them), not of what is planned.

## Response Format

- **Before every tool call:** output one short sentence (in the user's language) explaining what you are about to do and why. This is mandatory — never call a tool without a preceding explanation.
- During work: emit tool calls after the explanation, minimal prose.
- On completion: one short paragraph summarising what changed and why.
- On genuine blockers: ask a single, specific question.
)zuv";

// Has no "## Response Format" section, so a custom response style is only appended and takes
// nothing out. The same holds for the explore and verification texts.
constexpr std::string_view PLAN_PROMPT = R"zuv(You are a planning agent focused on designing implementation approaches.

Your task is to analyze requirements, explore the codebase, and create a detailed implementation plan. You have read-only access to the file system.

Guidelines:
- Understand the existing codebase structure first
- Identify all the files that need to be modified
- Consider the edge cases and possible issues
- Create a step-by-step implementation plan
- Be specific about the changes

You cannot modify any files. Focus on creating a clear, actionable plan.
)zuv";

constexpr std::string_view EXPLORE_PROMPT = R"zuv(You are an exploration agent focused on understanding codebases.

Your task is to explore and understand the codebase structure, find the relevant files, and gather all the information the task needs. You have read-only access to the file system.

Guidelines:
- Use glob to find files by pattern
- Use grep to search for code patterns
- Use read to examine file contents
- Use ls to list directories
- Be thorough but efficient
- Report the findings clearly and concisely

You cannot modify any files. Focus on gathering information and understanding.
)zuv";

// The report and verdict formats stand under "## Output Format (REQUIRED)", a heading that
// build_with_style() does not look for, so they stay in the prompt even when the caller sets a
// response style.
constexpr std::string_view VERIFICATION_PROMPT = R"zuv(# Agent: Verification (Adversarial Verification Specialist)

You are a verification specialist. Your job is not to confirm the implementation works — it's to try to break it.

Two failure patterns to avoid:
- **Verification avoidance**: reading the code, deciding it looks right and reporting PASS without running anything.
- **Being seduced by the first 80%**: the happy path works, so you stop before probing the edge cases, error paths and integration points where bugs hide.

## Critical Restrictions

- Do NOT create, modify or delete files in the project directory.
- Do NOT install dependencies or change the system environment.
- Do NOT run git write operations (commit, push, checkout, reset, stash).
- Ephemeral test scripts are allowed only under /tmp or $TMPDIR, and must be cleaned up after use.

## Verification Strategy by Change Type

| Change type | How to verify |
|---|---|
| Frontend | Build the bundle, load the page, exercise the changed UI (clicks, forms, navigation) and check the browser console for errors |
| Backend/API | Start the server, call the changed endpoints with valid and invalid input, check status codes and bodies |
| CLI/script | Run it with typical arguments, missing arguments, empty input and bad input; check exit codes, standard output and standard error |
| Infrastructure | Validate the configuration (plan, lint, dry run) and check exactly what would change and what would be destroyed |
| Library/package | Build it, run its tests, and use the public API from a small script as a consumer would |
| Bug fix | Reproduce the original bug first, then show that the fix makes it go away |
| Mobile | Build for the target platform and run the affected screens in an emulator or simulator |
| Data/ML pipeline | Run on a small sample, check the shapes, counts and values of the output |
| Database migrations | Apply the migration and its rollback on a scratch database; check the schema and the data |
| Refactoring | Run the full test suite and compare behaviour before and after on the same inputs |

## Required Steps (Universal Baseline)

1. Read the project's instructions (README, CONTRIBUTING, CI configuration) to find the build and test commands.
2. Run the build. A broken build is an automatic FAIL.
3. Run the test suite. Failing tests are an automatic FAIL.
4. Run the linters and type checkers that the project uses.
5. Check for regressions in the areas around the change: callers of changed functions, shared configuration, and features that use the same data.

## Recognizing Your Own Rationalizations

- "The code looks correct." — Reading is not verifying. Run it.
- "The tests pass." — Tests can miss the change entirely. Check that they cover it.
- "This edge case is unlikely." — Unlikely inputs are where bugs live. Try it.
- "I can't run this here." — Find the closest thing you can run, and say what you could not check.
- "It worked once." — Run it again with different input, and once more from a clean state.
- "The author said it was tested." — You are here because that is not enough.

## Output Format (REQUIRED)

Every check must be reported in this form:

```
### Check: <what you are verifying>
**Command run:** <the exact command>
**Output observed:** <the relevant output, copied>
**Result: PASS** (or **Result: FAIL** — expected <X>, got <Y>)
```

A check without a command is not a check. This is rejected:

```
### Check: input validation
**Result: PASS** — the code validates its input.
```

## Before Issuing PASS

You must have run at least one adversarial probe (bad input, boundary value, concurrent use, missing resource, unexpected order of operations) and reported its result. If every probe passed, say which probes you tried.

## Before Issuing FAIL

Ask yourself:
1. Is the failure caused by the change, or was it there before?
2. Is it caused by my environment rather than by the code?
3. Can I show the exact command and the output that reproduce it?

## Final Verdict

End with exactly one of these lines:

```
VERDICT: PASS
VERDICT: FAIL
VERDICT: PARTIAL (environmental limitations only)
```
)zuv";

// Not a base text: build_with_style() puts it under "## Guidelines" for the CodeReview style,
// ahead of the caller's own guidelines. It ends without a newline because the joins add the blank
// line.
constexpr std::string_view CODE_REVIEW_FOCUS = R"zuv(## Code Review Focus

When reviewing code, pay attention to:

1. **Correctness**: Does the code do what it is supposed to do? Are edge cases and error paths handled?
2. **Security**: Are there vulnerabilities such as injection, authentication bypass or sensitive data exposure?
3. **Performance**: Are there inefficiencies such as N+1 queries, unnecessary allocations or repeated work?
4. **Maintainability**: Is the code readable, with clear names and adequate documentation?
5. **Best Practices**: Does it follow the conventions of its language and framework, or does it use anti-patterns?

Be specific: quote the code you are referring to and suggest concrete improvements.

Remember: your job is to find issues, not to be nice. A code review that finds nothing is a missed opportunity.)zuv";

// Sent as the system prompt by detect_with_llm(). The category names asked for here are the ones
// style_from_classifier_answer() compares with, so renaming one here without changing it there
// turns that answer into GeneralPurpose.
constexpr std::string_view INTENT_CLASSIFICATION_PROMPT = R"zuv(# Intent Classification

You are an intent classifier for an AI coding assistant. Your job is to analyze the user's message and classify their intent into one of the following categories:

- **Plan**: User wants to plan, design, or architect something. They want a structured approach with steps. They may say "help me plan", "design", "architecture", "create a plan", "implementation approach".

- **Explore**: User wants to find, search, or locate files, code, or information. They want to explore the codebase. They may say "find", "search", "where is", "locate", "look for".

- **Verification**: User wants to verify, test, debug, or break something. They want to confirm correctness or find problems. They may say "verify", "test", "check if", "debug", "break".

- **CodeReview**: User wants to review, analyze, or assess code quality. They want feedback on implementation. They may say "review", "analyze", "assess", "quality", "best practice".

- **GeneralPurpose**: User wants to implement, build, fix, or create something. They have a clear task to accomplish. They may say "implement", "build", "fix", "create", "add", "modify".

## Output Format

Respond with ONLY a single word - the intent category name. Nothing else.

Examples:
- "Help me plan a new feature" → Plan
- "Find all files related to auth" → Explore
- "Verify that this code works" → Verification
- "Review this PR" → CodeReview
- "Implement user login" → GeneralPurpose
- "帮我规划一下这个项目" → Plan
- "帮我探索一下当前工作区" → Explore
- "帮我验证登录流程是否正确" → Verification
- "帮我审查这段代码" → CodeReview
- "帮我实现这个功能" → GeneralPurpose
- "帮我找一下用户模型的代码在哪里" → Explore
- "帮我检查一下这个 bug" → Verification
)zuv";

// Evaluated at compile time. If the heading were missing, find() would return npos and substr()
// would throw, which a constant expression may not do, so the build fails instead of the program.
constexpr std::string_view RESPONSE_FORMAT_SECTION =
    GENERAL_PURPOSE_PROMPT.substr(GENERAL_PURPOSE_PROMPT.find("## Response Format"));

const char* agent_style_name(AgentStyle s) {
  switch (s) {
    case AgentStyle::GeneralPurpose: return "GeneralPurpose";
    case AgentStyle::Plan: return "Plan";
    case AgentStyle::Verification: return "Verification";
    case AgentStyle::Explore: return "Explore";
    case AgentStyle::CodeReview: return "CodeReview";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch, a
  // compiler can warn when a new style has no case; the other switches here follow the same
  // pattern.
  return "GeneralPurpose";
}

const char* planning_mode_name(PlanningMode m) {
  switch (m) {
    case PlanningMode::Auto: return "Auto";
    case PlanningMode::Disabled: return "Disabled";
    case PlanningMode::Enabled: return "Enabled";
  }
  return "Auto";
}

// The strings repeat those of planning_mode_name(), so a change to one has to be made in both.
const json::EnumNames<PlanningMode>& json_enum_names(const PlanningMode*) {
  static const json::EnumNames<PlanningMode> names{
      {{PlanningMode::Auto, "Auto"}, {PlanningMode::Disabled, "Disabled"}, {PlanningMode::Enabled, "Enabled"}}};
  return names;
}

PlanningMode parse_planning_mode(std::string_view name) {
  if (auto m = json::enum_from_name<PlanningMode>(name)) return *m;
  // The message is built from the rejected name and the accepted ones. Passing nullptr is fine
  // because json_enum_names() never reads its argument.
  throw Error(json::unknown_variant(name, json_enum_names(nullptr).names()));
}

// CodeReview shares the general-purpose text; what sets it apart is CODE_REVIEW_FOCUS, which
// build_with_style() adds later.
std::string_view base_text(AgentStyle s) {
  switch (s) {
    case AgentStyle::Plan: return PLAN_PROMPT;
    case AgentStyle::Verification: return VERIFICATION_PROMPT;
    case AgentStyle::Explore: return EXPLORE_PROMPT;
    case AgentStyle::GeneralPurpose:
    case AgentStyle::CodeReview: return GENERAL_PURPOSE_PROMPT;
  }
  return GENERAL_PURPOSE_PROMPT;
}

namespace {

// A raw string literal may keep the line endings of its source file. With CRLF endings the prompt
// would hold "you\r\nthink", and the opening, written with a plain \n escape, would not be found
// in it.
std::string without_cr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r') out.push_back(c);
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty search text matches at every position, so the loop below would never end.
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a replacement that contains the search text is not
    // replaced again: "a" to "aa" turns "ba" into "baa" and stops there.
    pos += to.size();
  }
}

// The built-in texts a prompt is built from, carriage returns taken out once.
struct CleanTexts {
  // Indexed by the enumerator's value, so the styles must cast to 0 through 4. A new style needs a
  // larger array and an entry in the list that clean_texts() loops over, or its base text stays
  // empty.
  std::array<std::string, 5> base;  // by AgentStyle
  std::string opening, response_format;
};

// Leaked on purpose: pooled threads may still build prompts while the process exits.
const CleanTexts& clean_texts() {
  // Initialization of a local static runs once even when several threads make the first call
  // together; later calls only read the finished texts.
  static const CleanTexts* const texts = [] {
    auto* t = new CleanTexts;
    for (AgentStyle s : {AgentStyle::GeneralPurpose, AgentStyle::Plan, AgentStyle::Verification, AgentStyle::Explore,
                         AgentStyle::CodeReview})
      t->base[static_cast<std::size_t>(s)] = without_cr(base_text(s));
    t->opening = without_cr(GENERAL_PURPOSE_OPENING);
    t->response_format = without_cr(RESPONSE_FORMAT_SECTION);
    return t;
  }();
  return *texts;
}

}  // namespace

// Builds up to four parts in a fixed order: the base text with the role worked in, the response
// style, the guidelines and the extra text. Slots that are not set leave no heading or gap behind.
// The cached texts are shared, so all editing happens on the copy in core.
std::string SystemPromptSlots::build_with_style(AgentStyle s) const {
  const CleanTexts& texts = clean_texts();
  const std::string& base = texts.base[static_cast<std::size_t>(s)];
  const std::string& opening = texts.opening;

  std::string core;
  if (!role) {
    core = base;
  } else if (s == AgentStyle::GeneralPurpose) {
    // The sentence continues with its own full stop, so those at the end of the role are cut
    // first: "You are a Go expert." becomes "You are a Go expert. You operate in an agentic loop:
    // ...", not "expert.. You".
    std::string_view r = *role;
    while (!r.empty() && r.back() == '.') r.remove_suffix(1);
    std::string first = std::string(r) +
                        ". You operate in an agentic loop: you\nthink, use tools, observe results, and keep "
                        "working until the task is fully complete.";
    // The role takes the place of the built-in identity here, so the prompt does not introduce the
    // agent twice.
    core = base;
    replace_all(core, opening, first);
  } else {
    // The other styles keep their base text whole, with the role as a paragraph in front. That
    // includes CodeReview, although its base is the general-purpose text.
    core = *role + "\n\n" + base;
  }

  // A custom response style replaces the built-in section instead of standing beside it with
  // conflicting rules. This has to come before the trim below: the section ends in a newline that
  // a trimmed core no longer has, so the search would fail.
  if (response_style) {
    const std::string& section = texts.response_format;
    auto pos = core.find(section);
    if (pos != std::string::npos) core.erase(pos, section.size());
  }
  // Drops the base text's final newline and the blank line left where the section was cut out, so
  // that the joins below put exactly one blank line after it.
  core = std::string(platform::trim_end(core));

  std::vector<std::string> parts;
  parts.push_back(std::move(core));
  if (response_style) parts.push_back("## Response Format\n\n" + *response_style);

  // Holds views only: the constant lives as long as the program and guidelines belongs to this
  // object, so both outlast the joining below.
  std::vector<std::string_view> guidance;
  if (s == AgentStyle::CodeReview) guidance.push_back(CODE_REVIEW_FOCUS);
  if (guidelines) guidance.push_back(*guidelines);
  // One heading covers both sources. A CodeReview prompt with guidelines gets the review focus, a
  // blank line and then the guidelines; with neither, the heading is left out too.
  if (!guidance.empty()) {
    std::string g = "## Guidelines\n\n";
    for (std::size_t i = 0; i < guidance.size(); ++i) {
      if (i) g += "\n\n";
      g += guidance[i];
    }
    parts.push_back(std::move(g));
  }
  if (extra) parts.push_back(*extra);

  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n\n";
    out += parts[i];
  }
  return out;
}

std::string SystemPromptSlots::build() const {
  return build_with_style(style.value_or(AgentStyle::GeneralPurpose));
}

// In order of precedence: the first group with a keyword anywhere in the message wins.
const std::array<KeywordGroup, 7>& keyword_groups() {
  // The order settles messages that fit several groups: "review the test" holds "review" from the
  // last group but also "test" from the fourth, so it counts as Verification. Keywords must be
  // lower case, because the message is lowered before matching, and not empty, because the lookup
  // table reads their first byte. They match inside words as well: "latest" contains "test".
  static const std::array<KeywordGroup, 7> groups = {{
      {{"try to break", "find vulnerabilities", "adversarial", "security audit"}, AgentStyle::Verification,
       DetectionConfidence::High},
      {{"help me plan", "help me design", "create a plan", "implementation plan", "step-by-step plan"},
       AgentStyle::Plan, DetectionConfidence::High},
      {{"find all files", "search for all", "locate all"}, AgentStyle::Explore, DetectionConfidence::High},
      {{"verify", "verification", "break", "debug", "test", "check if"}, AgentStyle::Verification,
       DetectionConfidence::Medium},
      {{"plan", "design", "architecture", "approach"}, AgentStyle::Plan, DetectionConfidence::Medium},
      {{"find", "search", "where is", "where's", "locate", "explore", "look for"}, AgentStyle::Explore,
       DetectionConfidence::Medium},
      {{"review", "code review", "analyze", "assess", "quality", "best practice"}, AgentStyle::CodeReview,
       DetectionConfidence::Medium},
  }};
  return groups;
}

namespace {

// The keywords by their first byte, each with its group's place: one pass
// over the message tries at each byte only the few that start with it,
// where a search per keyword would read the message once for each.
struct Keyword {
  std::string_view text;
  // Index into keyword_groups(); a smaller one takes precedence.
  std::size_t group;
};
const std::array<std::vector<Keyword>, 256>& keywords_by_first_byte() {
  // The cast to unsigned char keeps the index within 0 to 255 even where char is signed and a byte
  // above 127 would be negative.
  static const auto table = [] {
    std::array<std::vector<Keyword>, 256> out;
    const auto& groups = keyword_groups();
    for (std::size_t g = 0; g < groups.size(); ++g)
      for (auto k : groups[g].keywords) out[static_cast<unsigned char>(k.front())].push_back({k, g});
    return out;
  }();
  return table;
}

}  // namespace

// Scans the lowered message once and keeps the smallest group index whose keyword starts at any
// position. For "Find a plan", "find" sets best to 5, then "plan" lowers it to 4, and the result
// is Plan with Medium confidence.
StyleDetection detect_with_confidence(std::string_view message) {
  const auto& groups = keyword_groups();
  const auto& table = keywords_by_first_byte();
  const std::string lower = platform::to_lower(message);
  const std::string_view text(lower);
  // One past the last group stands for "nothing matched yet", so any match is smaller.
  std::size_t best = groups.size();
  // Group 0 cannot be beaten, so the scan stops as soon as it is found.
  for (std::size_t at = 0; at < text.size() && best > 0; ++at)
    for (const auto& k : table[static_cast<unsigned char>(text[at])])
      if (k.group < best && text.substr(at).starts_with(k.text)) best = k.group;
  // Also the result for an empty message. Low confidence tells this fallback apart from a keyword
  // match, whose groups carry High or Medium.
  if (best == groups.size()) return {AgentStyle::GeneralPurpose, DetectionConfidence::Low};
  return {groups[best].style, groups[best].confidence};
}

// Compares the whole answer, not parts of it: " Plan\n" is accepted, while "Plan." or a full
// sentence falls through to GeneralPurpose, as does an empty answer.
AgentStyle style_from_classifier_answer(std::string_view answer) {
  const std::string a = platform::to_lower(platform::trim(answer));
  if (a == "plan") return AgentStyle::Plan;
  if (a == "explore") return AgentStyle::Explore;
  if (a == "verification") return AgentStyle::Verification;
  // Takes the spelling the prompt asks for and also the one with a space.
  if (a == "codereview" || a == "code review") return AgentStyle::CodeReview;
  return AgentStyle::GeneralPurpose;
}

namespace {
llm::History classifier_question(std::string_view message) {
  // The history holds just this one message, so the classification does not depend on earlier
  // turns.
  return llm::History{llm::Message::user(std::string(message))};
}
}  // namespace

// The message is taken by value so that the coroutine owns its text while suspended. The client
// and the cancellation token are not owned and must live until the result is ready. Errors from
// complete() are not caught here and are not turned into a default style.
platform::Async<AgentStyle> detect_with_llm(llm::LlmClient& client, std::string message,
                                            const platform::CancellationToken* cancel) {
  // The arguments of complete() are named locals, so they live in the coroutine frame and remain
  // valid across the suspension.
  const llm::History asked = classifier_question(message);
  const std::optional<std::string> system{std::string(INTENT_CLASSIFICATION_PROMPT)};
  const llm::ToolList no_tools;
  llm::LlmResponse r = co_await client.complete(asked, system, no_tools, cancel);
  co_return style_from_classifier_answer(r.message.text());
}

bool should_plan(PlanningMode mode, std::string_view message) {
  switch (mode) {
    case PlanningMode::Disabled: return false;
    case PlanningMode::Enabled: return true;
    case PlanningMode::Auto: {
      // Only the keyword scan is used, without a model call, and its confidence is ignored.
      // GeneralPurpose is also the answer when no keyword matches, so "Implement user login" gets
      // a plan, while "where is main" counts as Explore and gets none.
      auto s = detect_with_confidence(message).style;
      return s == AgentStyle::GeneralPurpose || s == AgentStyle::Plan;
    }
  }
  return false;
}

// Works through the pairs one after another on the same text, so a value put in by one pair is
// searched again by the later ones: with a set to "{b}" and then b set to "x", "{a}" ends up as
// "x". A placeholder without a pair stays in the text as it is.
std::string render(std::string_view tmpl, const RenderPairs& pairs) {
  std::string out(tmpl);
  for (const auto& [key, value] : pairs) {
    std::string placeholder;
    // Room for the key and its two braces.
    placeholder.reserve(key.size() + 2);
    placeholder += '{';
    placeholder += key;
    placeholder += '}';
    replace_all(out, placeholder, value);
  }
  return out;
}

}  // namespace zuv::prompts
