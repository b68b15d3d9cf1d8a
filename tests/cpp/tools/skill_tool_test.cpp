/*
 * Drives the skill tool against a scripted child runner and checks which argument shapes it
 * accepts, what child run it asks for, how errors travel back and which tool calls the child may
 * make. A fixture supplies the registry, session checker and context; each test builds a tool from
 * it, runs the tool with block_on, then inspects the recorded run or the permission checker inside
 * it. The runner's record and its scripted failure sit behind shared pointers, so the fixture and
 * the function given to the tool see the same state. The session checker has to be set before the
 * tool is built.
 */
#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/json/json.hpp"
#include "skills/skills.hpp"
#include "tools/skill.hpp"

using namespace zuv;
using namespace zuv::tools;
using permissions::PermissionDecision;
using permissions::PermissionPolicy;

namespace {

// Throws on unparsable text, so a mistake in a test's own skill stops that test during setup
// instead of surfacing later as a null skill.
skills::SkillPtr parsed(const std::string& text) {
  auto s = skills::Skill::parse(text);
  if (!s) throw std::runtime_error("bad test skill");
  return std::make_shared<const skills::Skill>(std::move(*s));
}

// Takes the result by value so that the coroutine frame owns it until the caller awaits it.
platform::Async<SkillChildResult> answered(SkillChildResult r) { co_return r; }

// A runner that records the child run it was asked for and answers as scripted.
struct FakeRunner {
  std::shared_ptr<std::vector<SkillChildRun>> runs = std::make_shared<std::vector<SkillChildRun>>();
  // The outer pointer is shared with the runner function; the inner optional is empty for success
  // and holds the error message for a scripted failure.
  std::shared_ptr<std::optional<std::string>> fail_with = std::make_shared<std::optional<std::string>>();

  SkillChildRunner fn() const {
    // Captures the shared pointers rather than `this`, so the function stays valid without its
    // FakeRunner. The lambda is no coroutine itself: it records the run and throws at the moment
    // it is called, not when the result is awaited.
    return [runs = runs, fail = fail_with](SkillChildRun run) -> platform::Async<SkillChildResult> {
      runs->push_back(run);
      // Read on every call, so a test can switch to failure after the tool is built. The inner
      // Error becomes the cause.
      if (*fail) throw Error(**fail, Error("model unreachable"));
      SkillChildResult r;
      r.text = "child says: " + run.prompt;
      r.usage.prompt_tokens = 11;
      r.usage.completion_tokens = 4;
      r.usage.total_tokens = 15;
      r.tool_calls_count = 2;
      return answered(std::move(r));
    };
  }
};

struct Fixture {
  std::shared_ptr<skills::SkillRegistry> registry = skills::SkillRegistry::with_builtins();
  FakeRunner runner;
  // Null unless a test sets it, which stands for a session without a checker.
  std::shared_ptr<const permissions::PermissionChecker> session;
  ToolContext ctx;

  Fixture() {
    ctx.workspace = "/work/space";
    ctx.session_id = "sess-1";
  }
  // Passes the session pointer as it is now; after changing it, a test calls this again for a new
  // tool.
  SkillTool tool() const { return SkillTool(registry, session, runner.fn()); }
  // Needs at least one recorded run. The reference points into a vector, so a further run may
  // invalidate it; fetch it again after each execute.
  const SkillChildRun& last() const { return runner.runs->back(); }
};

// Returns a marker text when nothing is thrown, so a missing error shows up as a readable
// mismatch. Exceptions of other types pass through and fail the test.
std::string error_of(const SkillTool& tool, const Value& args, const ToolContext& ctx) {
  try {
    zuv::platform::block_on(tool.execute(args, ctx));
  } catch (const Error& e) {
    return e.message();
  }
  return "<no error>";
}

}  // namespace

TEST(SkillTool, DescriptionAndSchema) {
  Fixture f;
  auto tool = f.tool();
  EXPECT_EQ(tool.name(), "Skill");
  EXPECT_EQ(tool.description().size(), 395u);
  // Compares the exact serialized schema, keys in alphabetical order. It advertises skill_name
  // alone as the way to name a skill, though the parser tested below takes more shapes.
  EXPECT_EQ(tool.parameters().dump(),
            R"({"additionalProperties":false,"examples":[{"skill_name":"code-review"},{"prompt":"Review this patch )"
            R"(for correctness and regressions.","skill_name":"code-review"}],"properties":{"prompt":{"description":)"
            R"("Optional prompt or query to pass to the skill after it is loaded.","type":"string"},"skill_name":{)"
            R"("description":"Required. Canonical skill identifier to invoke. Always provide this exact field name: )"
            R"('skill_name'.","type":"string"}},"required":["skill_name"],"type":"object"})");
}

TEST(SkillTool, ArgumentShapes) {
  // Precedence shows in the mixed cases: prompt beats query, and a prompt of the wrong type (5)
  // yields no prompt instead of falling back to query. A skill_name of 7 is passed over and the
  // wrapped name is found, while skillName beats name.
  const std::pair<const char*, std::optional<std::string>> accepted[] = {
      {R"("code-review")", std::nullopt},
      {R"({"skill_name": "code-review"})", std::nullopt},
      {R"({"skillName": "code-review"})", std::nullopt},
      {R"({"name": "code-review"})", std::nullopt},
      {R"({"input": {"skill_name": "code-review"}})", std::nullopt},
      {R"({"arguments": {"input": "code-review"}})", std::nullopt},
      {R"({"skill_name": "code-review", "query": "look at x"})", "look at x"},
      {R"({"skill_name": "code-review", "prompt": "p", "query": "q"})", "p"},
      {R"({"skill_name": "code-review", "prompt": 5, "query": "q"})", std::nullopt},
      {R"({"skill_name": 7, "input": {"name": "code-review"}})", std::nullopt},
      {R"({"skillName": "code-review", "name": "other"})", std::nullopt},
  };
  for (const auto& [text, prompt] : accepted) {
    SCOPED_TRACE(text);
    auto args = SkillArgs::from_tool_args(Value::parse(text));
    ASSERT_TRUE(args);
    EXPECT_EQ(args->skill_name, "code-review");
    EXPECT_EQ(args->prompt, prompt);
  }
  // An array is not unwrapped, and wrappers that end in a number, such as 3, give no skill name.
  for (const char* text : {R"({"skill_name": 7})", "{}", "5", "null", R"(["code-review"])",
                           R"({"input": {"input": 3}})"}) {
    EXPECT_FALSE(SkillArgs::from_tool_args(Value::parse(text))) << text;
  }
  // Deep wrapping does not recurse on the stack.
  Value deep = "code-review";
  // The two wrapper keys alternate, from "arguments" around the string at i = 0 to "input"
  // outermost at i = 9999.
  for (int i = 0; i < 10000; ++i) deep = Value{{i % 2 ? "input" : "arguments", std::move(deep)}};
  EXPECT_EQ(SkillArgs::from_tool_args(deep)->skill_name, "code-review");
}

TEST(SkillTool, RunsTheChildWithTheSkillsInstructions) {
  Fixture f;
  auto tool = f.tool();
  auto out = zuv::platform::block_on(tool.execute(Value{{"skill_name", "code-review"}}, f.ctx));
  const auto& run = f.last();
  const auto skill = f.registry->get("code-review");
  // With no prompt given, the tool makes one from the skill's name.
  EXPECT_EQ(run.prompt, "Execute the 'code-review' skill");
  EXPECT_EQ(run.role, "You are executing the 'code-review' skill.\n\n" + skill->description + "\n\n" + skill->content);
  // The child gets a registry of its own holding this one skill, the same object as in the
  // session's registry.
  ASSERT_EQ(run.skill_registry->all().size(), 1u);
  EXPECT_EQ(run.skill_registry->get("code-review"), skill);
  EXPECT_NE(run.skill_registry, f.registry);
  EXPECT_EQ(run.tool_context.workspace, f.ctx.workspace);
  EXPECT_EQ(run.tool_context.session_id, f.ctx.session_id);

  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.content, "child says: Execute the 'code-review' skill");
  EXPECT_TRUE(out.images.empty());
  ASSERT_TRUE(out.metadata);
  // The runner set no cache token counts, so they appear as null rather than being dropped;
  // tool_calls is its scripted count of 2.
  EXPECT_EQ(out.metadata->dump(),
            R"({"skill_name":"code-review","tool_calls":2,"usage":{"cache_read_tokens":null,)"
            R"("cache_write_tokens":null,"completion_tokens":4,"prompt_tokens":11,"total_tokens":15}})");

  // This run may reallocate the record and leave `run` dangling, so the next check calls last()
  // again.
  zuv::platform::block_on(tool.execute(Value{{"name", "code-review"}, {"query", "check main.cpp"}}, f.ctx));
  EXPECT_EQ(f.last().prompt, "check main.cpp");
  // The session's registry is untouched by the run.
  EXPECT_EQ(f.registry->all().size(), 9u);
}

TEST(SkillTool, Failures) {
  Fixture f;
  auto tool = f.tool();
  EXPECT_EQ(error_of(tool, Value::parse(R"({"skill_name": 7})"), f.ctx), "missing field 'skill_name'");
  EXPECT_EQ(error_of(tool, Value::object(), f.ctx), "missing field 'skill_name'");
  EXPECT_EQ(error_of(tool, Value(5), f.ctx), "missing field 'skill_name'");
  // A bare string counts as the skill name, so this gets past argument parsing and fails at the
  // lookup.
  EXPECT_EQ(error_of(tool, Value("nope"), f.ctx), "Skill 'nope' not found");
  // None of the calls above got as far as starting a child.
  EXPECT_TRUE(f.runner.runs->empty());

  *f.runner.fail_with = "Maximum tool rounds reached";
  try {
    // The child's error arrives with its message unchanged and its cause still attached.
    zuv::platform::block_on(tool.execute(Value("find-bugs"), f.ctx));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Maximum tool rounds reached");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "model unreachable");
  }
}

TEST(SkillTool, ChildPermissions) {
  Fixture f;
  f.registry->register_unchecked(parsed("---\nname: git-only\nallowed-tools: Bash(git:*)\n---\nuse git"));
  f.registry->register_unchecked(parsed("---\nname: no-grants\n---\nnothing"));
  f.registry->register_unchecked(
      parsed("---\nname: persona\nkind: persona\ndisable-model-invocation: true\nallowed-tools: ls(*)\n---\nhi"));
  auto tool = f.tool();
  const Value read_args{{"file_path", "src/a.cpp"}};

  zuv::platform::block_on(tool.execute(Value("code-review"), f.ctx));
  // The raw pointer is owned by the recorded run, which the runner keeps for the whole test.
  auto* checker = dynamic_cast<const SkillPermissionChecker*>(f.last().permission_checker.get());
  ASSERT_NE(checker, nullptr);
  std::vector<std::string> rules;
  for (const auto& r : checker->skill_policy().allow) rules.push_back(r.rule);
  // Sorted so that the check does not depend on the order in which the grants are stored.
  std::sort(rules.begin(), rules.end());
  EXPECT_EQ(rules, (std::vector<std::string>{"glob", "grep", "read"}));
  EXPECT_TRUE(checker->skill_policy().deny.empty());
  EXPECT_TRUE(checker->skill_policy().ask.empty());
  // Whatever no grant matches is refused: bash matches none of glob, grep and read, so it gets
  // Deny.
  EXPECT_EQ(checker->skill_policy().default_decision, PermissionDecision::Deny);
  EXPECT_EQ(checker->check("read", read_args), PermissionDecision::Allow);
  EXPECT_EQ(checker->check("bash", Value{{"command", "ls"}}), PermissionDecision::Deny);

  zuv::platform::block_on(tool.execute(Value("git-only"), f.ctx));
  const auto& git_checker = *f.last().permission_checker;
  ASSERT_EQ(SkillTool::skill_policy(*f.registry->get("git-only")).allow.size(), 1u);
  EXPECT_EQ(SkillTool::skill_policy(*f.registry->get("git-only")).allow[0].rule, "Bash(git:*)");
  // The rule spells the tool "Bash" and the call "bash", yet they match. "git status" fits git:*,
  // while "rm -rf x" matches no grant and falls to the default.
  EXPECT_EQ(git_checker.check("bash", Value{{"command", "git status"}}), PermissionDecision::Allow);
  EXPECT_EQ(git_checker.check("bash", Value{{"command", "rm -rf x"}}), PermissionDecision::Deny);
  // The loop's tool gate refuses bash outright: the entry's pattern is not "*".
  EXPECT_FALSE(f.last().skill_registry->get("git-only")->is_tool_allowed("bash"));

  zuv::platform::block_on(tool.execute(Value("no-grants"), f.ctx));
  // A skill without allowed-tools grants nothing, so even read is refused.
  EXPECT_EQ(f.last().permission_checker->check("read", read_args), PermissionDecision::Deny);

  auto out = zuv::platform::block_on(tool.execute(Value("persona"), f.ctx));  // kind and disable-model-invocation do not matter
  EXPECT_TRUE(out.success);
  EXPECT_EQ(f.last().permission_checker->check("ls", Value::object()), PermissionDecision::Allow);
}

TEST(SkillTool, SessionDenyRulesComeFirst) {
  Fixture f;
  // One deny is limited to a path pattern, the other covers grep whatever its arguments. The skill
  // grants both tools, so a Deny below must come from the session.
  auto session = std::make_shared<PermissionPolicy>(
      PermissionPolicy{}.with_deny("read(secrets/**)").with_deny("grep"));
  session->default_decision = PermissionDecision::Deny;  // the default is not a rule: grants still apply
  f.session = session;
  auto tool = f.tool();
  zuv::platform::block_on(tool.execute(Value("code-review"), f.ctx));
  const auto& checker = *f.last().permission_checker;
  EXPECT_EQ(checker.check("read", Value{{"file_path", "secrets/key.pem"}}), PermissionDecision::Deny);
  // No session deny rule matches this path, so the skill's grant decides, despite the session's
  // default of Deny.
  EXPECT_EQ(checker.check("read", Value{{"file_path", "src/main.cpp"}}), PermissionDecision::Allow);
  EXPECT_EQ(checker.check("grep", Value{{"pattern", "x"}}), PermissionDecision::Deny);
  EXPECT_EQ(checker.check("glob", Value{{"pattern", "*.cpp"}}), PermissionDecision::Allow);

  // A disabled session policy denies nothing.
  auto disabled = std::make_shared<PermissionPolicy>(PermissionPolicy{}.with_deny("grep"));
  disabled->enabled = false;
  f.session = disabled;
  zuv::platform::block_on(f.tool().execute(Value("code-review"), f.ctx));
  EXPECT_EQ(f.last().permission_checker->check("grep", Value{{"pattern", "x"}}), PermissionDecision::Allow);

  // Any other checker: its deny decisions hold.
  struct NoGlob : permissions::PermissionChecker {
    using PermissionChecker::check;
    PermissionDecision check(std::string_view tool, const Value&, const std::filesystem::path&) const override {
      // Ask for the remaining tools shows that a session answer other than Deny does not hold back
      // a grant: read is still allowed below.
      return tool == "glob" ? PermissionDecision::Deny : PermissionDecision::Ask;
    }
  };
  f.session = std::make_shared<NoGlob>();
  zuv::platform::block_on(f.tool().execute(Value("code-review"), f.ctx));
  EXPECT_EQ(f.last().permission_checker->check("glob", Value::object()), PermissionDecision::Deny);
  EXPECT_EQ(f.last().permission_checker->check("read", Value{{"file_path", "a"}}), PermissionDecision::Allow);
}
