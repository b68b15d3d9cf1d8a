// The registry's protected names and lookups, and the executor's guard,
// boundary check, snapshots, metadata, logging and telemetry.
#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/await.hpp"
#include "support/own_thread.hpp"
#include "platform/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_workspace.hpp"
#include "base/telemetry.hpp"
#include "tools/builtin/builtin.hpp"
#include "tools/executor.hpp"

using namespace zuv::tools;
using zuv::Value;
using zuv::platform::log::Level;
using zuv::testing::LogCapture;
using zuv::testing::TempWorkspace;
namespace fs = std::filesystem;

namespace {

// A tool with a fixed answer. `ok_` picks whether that answer comes back as a success or as an
// error result, while the public `throws` and `on_run` are set after construction to make a call
// throw or to run test code in the middle of it.
class FakeTool : public Tool {
 public:
  FakeTool(std::string name, std::string answer, bool ok = true) : name_(std::move(name)), answer_(std::move(answer)), ok_(ok) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "fake " + name_; }
  Value parameters() const override { return Value{{"type", "object"}}; }
  // Its hook may block: on a thread of its own.
  zuv::platform::Async<ToolOutput> execute(const Value&, const ToolContext&) const override {
    // The lambda reads the members through `this` from another thread, so the tool has to stay
    // alive until the await finishes. `throws` is tested first: a throwing tool does not reach its
    // hook or its answer. The exception crosses back to the awaiting caller, where the tests see
    // it as "tool broke".
    co_return co_await zuv::testing::on_own_thread([&]() -> ToolOutput {
      if (throws) throw zuv::Error("tool broke");
      if (on_run) on_run();
      return ok_ ? ToolOutput::ok(answer_) : ToolOutput::error(answer_);
    });
  }
  bool throws = false;
  // May stay empty; `execute` tests it before the call. Hooks capture test locals by reference,
  // which holds because the tests wait in `block_on` until the call is over.
  std::function<void()> on_run;

 private:
  std::string name_, answer_;
  bool ok_;
};

// Gives the decision it was built with for `bash` and `write` and Allow for other names, ignoring
// arguments and workspace. One class can so show how the executor treats both Ask and Deny.
class DenyTool : public zuv::permissions::PermissionChecker {
 public:
  explicit DenyTool(zuv::permissions::PermissionDecision d) : d_(d) {}
  zuv::permissions::PermissionDecision check(std::string_view tool, const Value&, const fs::path&) const override {
    return tool == "bash" || tool == "write" ? d_ : zuv::permissions::PermissionDecision::Allow;
  }

 private:
  zuv::permissions::PermissionDecision d_;
};

// Turns a thrown `zuv::Error` into its message so that a refusal can be compared as text. When
// `fn` returns normally the result is "<no error>", which makes the comparison fail visibly. Other
// exception types pass through to the test framework.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const zuv::Error& e) {
    return e.message();
  }
  return "<no error>";
}

}  // namespace

TEST(ToolRegistry, ProtectedBuiltinNames) {
  // Has to exist before the registrations below, since their log lines are what the test looks
  // for.
  LogCapture logs(Level::Debug);
  ToolRegistry reg("/tmp");
  EXPECT_TRUE(reg.definitions().empty());
  register_builtins(reg);
  auto builtin_bash = reg.get("bash");
  ASSERT_TRUE(builtin_bash);
  EXPECT_TRUE(logs.contains(Level::Debug, "Registering builtin tool: bash"));

  // `register_tool` neither throws nor reports the refusal to its caller: the old entry stays and
  // a warning is logged. Comparing the pointers shows it is the same object and not merely a tool
  // of the same name.
  reg.register_tool(std::make_shared<FakeTool>("bash", "shadow"));
  EXPECT_EQ(reg.get("bash"), builtin_bash);
  EXPECT_TRUE(logs.contains(Level::Warn, "Rejected registration of tool 'bash': cannot shadow builtin"));

  // The protection applies to `register_tool` only; `register_builtin` replaces an entry of the
  // same name.
  auto replacement = std::make_shared<FakeTool>("bash", "replaced");
  reg.register_builtin(replacement);
  EXPECT_EQ(reg.get("bash"), replacement);

  // The third name differs from the prefix "mcp__srv__" right after "srv", where it has "2"
  // instead of "_". It must survive the removal, so one server's prefix does not take another's
  // tools with it.
  reg.register_tool(std::make_shared<FakeTool>("mcp__srv__a", "a"));
  reg.register_tool(std::make_shared<FakeTool>("mcp__srv__b", "b"));
  reg.register_tool(std::make_shared<FakeTool>("mcp__srv2__c", "c"));
  EXPECT_TRUE(logs.contains(Level::Debug, "Registering tool: mcp__srv__a"));
  reg.unregister_by_prefix("mcp__srv__");
  EXPECT_FALSE(reg.get("mcp__srv__a"));
  EXPECT_FALSE(reg.get("mcp__srv__b"));
  EXPECT_TRUE(reg.get("mcp__srv2__c"));
  EXPECT_TRUE(logs.contains(Level::Debug, "Unregistered tools with prefix: mcp__srv__"));

  // Removing a built-in by prefix leaves its name protected.
  reg.unregister_by_prefix("read");
  EXPECT_FALSE(reg.get("read"));
  reg.register_tool(std::make_shared<FakeTool>("read", "impostor"));
  EXPECT_FALSE(reg.get("read"));

  // A set makes the check independent of the order of the definitions. "read" is absent because it
  // was removed above and its impostor refused; "bash" is there as the replacement. "batch" is not
  // among the names `register_builtins` adds.
  std::set<std::string> names;
  for (const auto& d : reg.definitions()) names.insert(d.name);
  EXPECT_EQ(names, (std::set<std::string>{"write", "edit", "patch", "bash", "grep", "glob", "ls", "web_fetch", "web_search", "git",
                                          "mcp__srv2__c"}));
  // Each name starts with the empty prefix, so this clears the registry, built-ins included.
  reg.unregister_by_prefix("");
  EXPECT_TRUE(reg.definitions().empty());
}

TEST(ToolRegistry, DefinitionsComeFromTheTools) {
  ToolRegistry reg("/tmp");
  reg.register_tool(std::make_shared<FakeTool>("t", "x"));
  auto defs = reg.definitions();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "t");
  EXPECT_EQ(defs[0].description, "fake t");
  EXPECT_EQ(defs[0].parameters, (Value{{"type", "object"}}));
}

// Registries of the same tools (every session's) hold one list between them;
// a registry whose tools differ keeps its own, and a change moves it off.
TEST(ToolRegistry, EqualToolSetsShareOneDefinitionList) {
  // Each registry gets its own workspace and its own `FakeTool` object, so sharing can depend
  // neither on the directory nor on the identity of the tools, only on what they declare.
  ToolRegistry a("/tmp/a"), b("/tmp/b"), other("/tmp/c");
  for (auto* reg : {&a, &b, &other}) reg->register_tool(std::make_shared<FakeTool>("t", "x"));
  other.register_tool(std::make_shared<FakeTool>("u", "y"));
  // Compares addresses: equal contents in two separate lists would not be enough here.
  EXPECT_EQ(a.shared_definitions().get(), b.shared_definitions().get());
  EXPECT_NE(a.shared_definitions().get(), other.shared_definitions().get());
  EXPECT_EQ(a.definitions(), b.definitions());

  // With "u" added, `b` has the same tools as `other` and moves to that list. The size of 1 for
  // `a` shows that the list it shared with `b` was not changed in place.
  b.register_tool(std::make_shared<FakeTool>("u", "y"));
  EXPECT_EQ(b.shared_definitions().get(), other.shared_definitions().get());
  EXPECT_EQ(a.shared_definitions()->size(), 1u);
  EXPECT_EQ(b.shared_definitions()->size(), 2u);
}

// Covers the outcomes of a registry call: an unknown name, a success, an error result and an
// exception. The first three come back as results with an exit code; only the last is thrown.
TEST(ToolRegistry, ExecuteResultsTelemetryAndErrors) {
  ToolRegistry reg("/tmp");
  reg.register_tool(std::make_shared<FakeTool>("good", "fine"));
  reg.register_tool(std::make_shared<FakeTool>("bad", "it failed", false));
  auto broken = std::make_shared<FakeTool>("broken", "");
  broken->throws = true;
  reg.register_tool(broken);
  ToolContext ctx("/tmp");

  // The span has to be open before the calls, because the registry records into the caller's
  // current span. It names its fields up front, and a later call overwrites what an earlier one
  // recorded.
  zuv::platform::log::Span span("tool", {zuv::telemetry::kToolExitCode, zuv::telemetry::kToolSuccess,
                                         zuv::telemetry::kToolDurationMs});
  // An unknown tool is an ordinary result with exit code 1, so a caller gets text it can pass on
  // and not an exception.
  auto r = zuv::platform::block_on(reg.execute_with_context("nope", Value::object(), ctx));
  EXPECT_EQ(r.name, "nope");
  EXPECT_EQ(r.output, "Unknown tool: nope");
  EXPECT_EQ(r.exit_code, 1);
  // `std::get` also checks the stored type: an exit code recorded as anything but a 64-bit integer
  // would throw here.
  EXPECT_EQ(std::get<std::int64_t>(*span.get(zuv::telemetry::kToolExitCode)), 1);
  EXPECT_EQ(std::get<bool>(*span.get(zuv::telemetry::kToolSuccess)), false);

  r = zuv::platform::block_on(reg.execute_with_context("good", Value::object(), ctx));
  EXPECT_EQ(r.output, "fine");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(std::get<bool>(*span.get(zuv::telemetry::kToolSuccess)), true);

  r = zuv::platform::block_on(reg.execute_with_context("bad", Value::object(), ctx));
  EXPECT_EQ(r.output, "it failed");
  EXPECT_EQ(r.exit_code, 1);

  // An error propagates unchanged and records nothing.
  EXPECT_EQ(error_of([&] { zuv::platform::block_on(reg.execute_with_context("broken", Value::object(), ctx)); }), "tool broke");
  // This is the value the "bad" call left in the span.
  EXPECT_EQ(std::get<bool>(*span.get(zuv::telemetry::kToolSuccess)), false);
}

TEST(ToolRegistry, ContextUpdatesAndReentrantTools) {
  ToolRegistry reg("/tmp");
  // A copy of the context, taken before the change. It must keep its empty search config
  // afterwards, so a call already holding a context is not affected by later updates.
  auto before = reg.context();
  // The pointer is the registry's own address under another type; the test asks only whether it is
  // set and does not read through it. The deleter does nothing because the registry lives on the
  // stack and must not be freed by the `shared_ptr`.
  reg.set_search_config(std::shared_ptr<const zuv::config::SearchConfig>(
      reinterpret_cast<const zuv::config::SearchConfig*>(&reg), [](const zuv::config::SearchConfig*) {}));
  EXPECT_FALSE(before.search_config);
  EXPECT_TRUE(reg.context().search_config);
  // The context holds the workspace in canonical form. Comparing with the plain "/tmp" would fail
  // on systems where that is a symbolic link.
  EXPECT_EQ(reg.context().workspace, fs::canonical("/tmp"));

  // A running tool may register and look up tools: no lock is held while it runs.
  auto tool = std::make_shared<FakeTool>("outer", "ok");
  // The hook runs on another thread while `block_on` waits for the call. If the registry kept a
  // lock during the run, the hook would wait for it in turn and the test would hang instead of
  // failing.
  tool->on_run = [&reg] {
    reg.register_tool(std::make_shared<FakeTool>("inner", "x"));
    EXPECT_TRUE(reg.get("inner"));
  };
  reg.register_tool(tool);
  EXPECT_EQ(zuv::platform::block_on(reg.execute_with_context("outer", Value::object(), reg.context())).output, "ok");
}

// An executor over one temporary workspace, with a second directory beside it as the place calls
// must not reach. Members are initialised in the order they are declared, so `ws` has to stay
// ahead of `exec` and `ctx`, which are built from it.
class ExecutorTest : public ::testing::Test {
 protected:
  TempWorkspace ws;
  TempWorkspace outside{"zuv-outside"};
  std::shared_ptr<ToolExecutor> exec = new_with_command_env_opt(ws.str(), nullptr);
  // For `execute_with_context`. Calls through `execute` take no context from the test and leave
  // that to the executor.
  ToolContext ctx{ws.path()};
  // Builds a relative path out of the workspace, for example "../DIR/new.txt" when the outside
  // directory is called DIR. It reaches that directory only because both temporary directories
  // have the same parent.
  std::string up(std::string_view name) const { return "../" + outside.path().filename().string() + "/" + std::string(name); }
};

TEST_F(ExecutorTest, BuiltinsAreRegistered) {
  std::set<std::string> names;
  for (const auto& d : exec->registry()->definitions()) names.insert(d.name);
  // The eleven names of `register_builtins` plus "batch", which comes with the executor.
  EXPECT_EQ(names, (std::set<std::string>{"read", "write", "edit", "patch", "bash", "grep", "glob", "ls", "web_fetch",
                                          "web_search", "git", "batch"}));
  // The batch tool is bound to this executor: its inner calls go through the
  // executor's checks, and its name is protected like the others.
  exec->register_dynamic_tool(std::make_shared<FakeTool>("batch", "shadow"));
  ws.write("a.txt", "alpha\n");
  // One good and one refused invocation. Called directly, the refusal of `ls` would be thrown;
  // inside a batch it becomes an "ERROR: " section and the output of `read` is kept. One failed
  // part is enough for exit code 1.
  auto batch = zuv::platform::block_on(exec->execute_with_context(
      "batch",
      {{"invocations", Value::array({Value{{"tool", "read"}, {"args", {{"file_path", "a.txt"}}}},
                                     Value{{"tool", "ls"}, {"args", {{"path", "/"}}}}})}},
      ctx));
  EXPECT_EQ(batch.exit_code, 1);
  EXPECT_EQ(batch.output, "--- [1: read] ---\n     1\talpha\n\n--- [2: ls] ---\nERROR: Workspace boundary violation: "
                          "tool 'ls' path '/' escapes workspace '" + ws.str() + "'\n\n");
  exec->register_dynamic_tool(std::make_shared<FakeTool>("write", "shadow"));
  // The description tells the two apart: had the fake been accepted, it would read "fake write".
  EXPECT_EQ(exec->registry()->get("write")->description(),
            "Write content to a file. Creates the file and parent directories if they don't exist.");
  exec->register_dynamic_tool(std::make_shared<FakeTool>("mcp__s__t", "m"));
  EXPECT_EQ(zuv::platform::block_on(exec->execute("mcp__s__t", Value::object())).output, "m");
  exec->unregister_tools_by_prefix("mcp__s__");
  // After the removal the name is simply unknown, which is reported as a result and not thrown.
  EXPECT_EQ(zuv::platform::block_on(exec->execute("mcp__s__t", Value::object())).output, "Unknown tool: mcp__s__t");
}

TEST_F(ExecutorTest, EachBuiltinDeclaresItsTraits) {
  // The file tools name the path they work on and are bound to the
  // workspace; only write, edit and patch change it. The others declare
  // none.
  const struct {
    std::string name;
    std::string_view path_argument;
    bool writes_files;
  } file_tools[] = {{"read", "file_path", false}, {"write", "file_path", true}, {"edit", "file_path", true},
                    {"patch", "file_path", true}, {"grep", "path", false},      {"glob", "path", false},
                    {"ls", "path", false}};
  for (const auto& c : file_tools) {
    // Asked of the tool itself, so this covers the traits each built-in declares and not the
    // defaults that go by name.
    const ToolTraits t = exec->registry()->get(c.name)->traits();
    EXPECT_EQ(t.path_argument, c.path_argument) << c.name;
    EXPECT_TRUE(t.workspace_bound) << c.name;
    EXPECT_EQ(t.writes_files, c.writes_files) << c.name;
    EXPECT_FALSE(t.parallel_writes) << c.name;
  }
  for (const std::string name : {"bash", "web_fetch", "web_search", "git", "batch"}) {
    const ToolTraits t = exec->registry()->get(name)->traits();
    // An empty argument name means there is no path for the executor to check or to save before
    // the run.
    EXPECT_EQ(t.path_argument, "") << name;
    EXPECT_FALSE(t.workspace_bound || t.writes_files || t.parallel_writes) << name;
  }
}

TEST_F(ExecutorTest, BoundaryCheck) {
  const std::string escape = up("new.txt");
  EXPECT_EQ(error_of([&] { zuv::platform::block_on(exec->execute_with_context("write", {{"file_path", escape}, {"content", "x"}}, ctx)); }),
            "Workspace boundary violation: tool 'write' path '" + escape + "' escapes workspace '" + ws.str() + "'");
  // The refusal has to come before the tool runs: a check made after the write would throw the
  // same text but leave the file behind.
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  // Through execute the tool itself refuses it.
  auto r = zuv::platform::block_on(exec->execute("write", {{"file_path", escape}, {"content", "x"}}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "Failed to resolve path: Path escapes workspace: " + escape);

  // Neither "a" nor "a/b" exists, so the path cannot be resolved and the call is refused, although
  // it would lie inside. The message differs from that of a violation. A new file in an existing
  // directory does pass the check.
  EXPECT_EQ(error_of([&] { zuv::platform::block_on(exec->execute_with_context("write", {{"file_path", "a/b/c.txt"}, {"content", "x"}}, ctx)); }),
            "Workspace boundary check failed: cannot resolve path 'a/b/c.txt' for tool 'write'");

  outside.write("secret", "s");
  const std::string abs = (outside / "secret").string();
  // `edit` and `write` get no other arguments here. That the boundary text still comes back shows
  // that the check runs before the tool looks at what it was given.
  for (const char* tool : {"read", "edit", "write"}) {
    EXPECT_EQ(error_of([&] { zuv::platform::block_on(exec->execute_with_context(tool, {{"file_path", abs}}, ctx)); }),
              fmt::format("Workspace boundary violation: tool '{}' path '{}' escapes workspace '{}'", tool, abs, ws.str()));
  }
  // The text "link" looks like a path inside the workspace; only following the link shows where it
  // leads. These tools take their path from "path" and not from "file_path".
  ws.symlink("link", outside.path());
  for (const char* tool : {"ls", "grep", "glob"}) {
    EXPECT_EQ(error_of([&] { zuv::platform::block_on(exec->execute_with_context(tool, {{"path", "link"}}, ctx)); }),
              fmt::format("Workspace boundary violation: tool '{}' path 'link' escapes workspace '{}'", tool, ws.str()));
  }
  // Not checked: bash, git, a missing or non-string argument.
  EXPECT_EQ(zuv::platform::block_on(exec->execute_with_context("bash", {{"command", "cat " + abs}, {"file_path", abs}}, ctx)).output, "s\n");
  // The answer is the tool's own complaint about its arguments, which proves that the call got
  // past the check despite the outside path.
  EXPECT_EQ(zuv::platform::block_on(exec->execute_with_context("git", {{"path", abs}}, ctx)).output, "command parameter is required");
  r = zuv::platform::block_on(exec->execute_with_context("read", Value::object(), ctx));
  EXPECT_EQ(r.output, "file_path parameter is required");
  // A number cannot be checked as a path, so the call goes on to the tool, which answers as if the
  // argument were missing.
  r = zuv::platform::block_on(exec->execute_with_context("read", {{"file_path", 3}}, ctx));
  EXPECT_EQ(r.output, "file_path parameter is required");

  // The workspace of the context is resolved as well as the path. If that fails the call is
  // refused, since there is nothing to compare the path with.
  ToolContext gone(ws.path() / "missing-ws");
  EXPECT_EQ(error_of([&] { zuv::platform::block_on(exec->execute_with_context("read", {{"file_path", "x"}}, gone)); }),
            "Workspace boundary check failed: cannot canonicalize workspace '" + (ws / "missing-ws").string() +
                "': No such file or directory");
}

// The path the boundary check resolved is the one the tool reads: links and
// ".." inside the workspace still reach their files, links out still fail.
TEST_F(ExecutorTest, CheckedPathIsTheOneTheToolReads) {
  ws.write("a.txt", "alpha\n");
  ws.mkdir("sub");
  // Two links that stay inside: one to a file, and one from "sub" back up to the workspace itself.
  // The two made further down lead outside, one to a file and one to a directory.
  ws.symlink("in-link", ws / "a.txt");
  ws.symlink("sub/up-link", ws.path());
  outside.write("secret", "s\n");
  ws.symlink("out-link", outside / "secret");
  ws.symlink("sub/out-dir", outside.path());
  // Keeps a literal "{}" for the path of each case. As the string is put together at run time, it
  // has to go through `fmt::runtime` below, because fmt checks plain format strings at compile
  // time.
  const std::string escapes = "Workspace boundary violation: tool 'read' path '{}' escapes workspace '" + ws.str() + "'";
  struct Case {
    std::string path;
    std::string output;  // the tool's answer, or the refusal's text when `refused`
    bool refused;
  };
  // "sub/up-link/a.txt" goes through "sub" and the link back to the workspace, and so ends at the
  // same file as "a.txt". A missing file, or a regular file used as a directory, is no violation:
  // the check lets it through and the tool reports it. The last three cases resolve to the outside
  // directory, by a link to a file, a link to a directory and "..".
  const std::vector<Case> cases = {
      {"a.txt", "     1\talpha\n", false},
      {"sub/../a.txt", "     1\talpha\n", false},
      {"in-link", "     1\talpha\n", false},
      {"sub/up-link/a.txt", "     1\talpha\n", false},
      {(ws / "sub" / ".." / "a.txt").string(), "     1\talpha\n", false},
      {"./a.txt", "     1\talpha\n", false},
      {(ws / "a.txt").string(), "     1\talpha\n", false},
      {"sub/../sub/../a.txt", "     1\talpha\n", false},
      {"missing.txt", "Failed to resolve path: No such file or directory", false},
      {"sub/missing.txt", "Failed to resolve path: No such file or directory", false},
      {"a.txt/", "Failed to resolve path: Not a directory", false},
      {"a.txt/x", "Failed to resolve path: Not a directory", false},
      {"out-link", fmt::format(fmt::runtime(escapes), "out-link"), true},
      {"sub/out-dir/secret", fmt::format(fmt::runtime(escapes), "sub/out-dir/secret"), true},
      {"sub/../" + up("secret"), fmt::format(fmt::runtime(escapes), "sub/../" + up("secret")), true},
  };
  for (const auto& c : cases) {
    // A refusal is thrown by the executor, whereas the tool's own failure is a normal result, so
    // the two need different checks.
    if (c.refused) {
      EXPECT_EQ(error_of([&] { zuv::platform::block_on(exec->execute_with_context("read", {{"file_path", c.path}}, ctx)); }), c.output)
          << c.path;
    } else {
      EXPECT_EQ(zuv::platform::block_on(exec->execute_with_context("read", {{"file_path", c.path}}, ctx)).output, c.output) << c.path;
    }
  }
  // An edit through a link inside changes the file it points at.
  auto r = zuv::platform::block_on(exec->execute_with_context("edit", {{"file_path", "in-link"}, {"old_string", "alpha"}, {"new_string", "beta"}},
                                      ctx));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(ws.read("a.txt"), "beta\n");
}

TEST_F(ExecutorTest, ToolTraitsDecideBoundarySnapshotAndMetadata) {
  // Does nothing to files itself. Whatever the executor checks, saves or reports for it therefore
  // comes from the traits alone. "target" is a name no built-in uses, to show that the argument is
  // found through `path_argument`.
  class Saver : public FakeTool {
   public:
    Saver() : FakeTool("saver", "saved") {}
    ToolTraits traits() const override { return {.path_argument = "target", .workspace_bound = true, .writes_files = true}; }
  };
  exec->register_dynamic_tool(std::make_shared<Saver>());
  exec->register_dynamic_tool(std::make_shared<FakeTool>("plain", "done"));
  ws.write("t.txt", "old");
  auto r = zuv::platform::block_on(exec->execute_with_context("saver", {{"target", "t.txt"}}, ctx));
  EXPECT_EQ(r.output, "saved");
  // The metadata uses the key "file_path" whatever the tool calls its argument.
  EXPECT_EQ(r.metadata, (Value{{"file_path", "t.txt"}}));
  // The file was saved although the tool wrote nothing: the snapshot is taken because the tool
  // declares `writes_files`.
  ASSERT_EQ(exec->file_history()->list_versions("t.txt").size(), 1u);
  outside.write("secret", "s");
  const std::string abs = (outside / "secret").string();
  EXPECT_EQ(error_of([&] { zuv::platform::block_on(exec->execute_with_context("saver", {{"target", abs}}, ctx)); }),
            fmt::format("Workspace boundary violation: tool 'saver' path '{}' escapes workspace '{}'", abs, ws.str()));
  // A tool without traits: whatever its arguments are called, none is checked or saved.
  r = zuv::platform::block_on(exec->execute_with_context("plain", {{"file_path", abs}, {"path", abs}}, ctx));
  EXPECT_EQ(r.output, "done");
  EXPECT_FALSE(r.metadata);
  EXPECT_TRUE(exec->file_history()->list_versions(abs).empty());
  // An unknown name gets default traits, so asking needs no lookup first.
  EXPECT_FALSE(exec->traits_of("nosuch").writes_files);

  // A tool's own refusal of arguments that reach outside in a way no path
  // argument shows: the executor throws it before the tool runs; execute,
  // without the boundary check, runs the tool.
  class Fenced : public FakeTool {
   public:
    Fenced() : FakeTool("fenced", "ran") {}
    // Refuses on the argument "far" alone and returns the full text of the error. `nullopt` lets
    // the call go on.
    std::optional<std::string> workspace_violation(const Value& arguments, const ToolContext&) const override {
      if (arguments.contains("far")) return "too far: " + arguments["far"].get<std::string>();
      return std::nullopt;
    }
  };
  auto fenced = std::make_shared<Fenced>();
  // Set by the hook on another thread and read here once `block_on` has returned.
  bool ran = false;
  fenced->on_run = [&] { ran = true; };
  exec->register_dynamic_tool(fenced);
  EXPECT_EQ(error_of([&] { zuv::platform::block_on(exec->execute_with_context("fenced", {{"far", "/etc"}}, ctx)); }), "too far: /etc");
  EXPECT_FALSE(ran);
  // The counterpart to the refusal: with an allowed argument the hook does run, so the `false`
  // above means that the tool was held back.
  EXPECT_EQ(zuv::platform::block_on(exec->execute_with_context("fenced", {{"near", "."}}, ctx)).output, "ran");
  EXPECT_TRUE(ran);
  EXPECT_EQ(zuv::platform::block_on(exec->execute("fenced", {{"far", "/etc"}})).output, "ran");

  // Tools that declare nothing: only the independent file writes have traits.
  for (const char* name : {"write_file", "edit_file", "create_file", "append_to_file", "replace_in_file"}) {
    const ToolTraits t = ToolTraits::by_default(name);
    EXPECT_TRUE(t.parallel_writes) << name;
    EXPECT_EQ(t.path_argument, "path") << name;
    EXPECT_FALSE(t.workspace_bound || t.writes_files) << name;
  }
  // The names must match exactly: a capital letter or an added digit is enough to fall back to
  // empty traits. "write" gets none here either, because the built-in declares its own.
  for (const char* name : {"write", "Write_file", "write_file2", "bash"}) {
    const ToolTraits t = ToolTraits::by_default(name);
    EXPECT_FALSE(t.parallel_writes || t.workspace_bound || t.writes_files) << name;
    EXPECT_TRUE(t.path_argument.empty()) << name;
  }
}

TEST_F(ExecutorTest, GuardPolicy) {
  // The guard stops a call only on Deny. With Ask the command runs.
  exec->set_guard_policy(std::make_shared<DenyTool>(zuv::permissions::PermissionDecision::Ask));
  EXPECT_EQ(zuv::platform::block_on(exec->execute_with_context("bash", {{"command", "echo hi"}}, ctx)).output, "hi\n");

  exec->set_guard_policy(std::make_shared<DenyTool>(zuv::permissions::PermissionDecision::Deny));
  // The command would delete this file, so finding it afterwards proves that neither call got as
  // far as the shell.
  ws.write("ran", "");
  const std::string denied = "Defense-in-depth: Tool 'bash' is blocked by guard permission policy";
  EXPECT_EQ(error_of([&] { zuv::platform::block_on(exec->execute_with_context("bash", {{"command", "rm ran"}}, ctx)); }), denied);
  // The guard covers `execute` too, unlike the boundary check, which belongs to
  // `execute_with_context`.
  EXPECT_EQ(error_of([&] { zuv::platform::block_on(exec->execute("bash", {{"command", "rm ran"}})); }), denied);
  EXPECT_TRUE(ws.exists("ran"));
  // The guard comes before the boundary check and the snapshot.
  EXPECT_EQ(error_of([&] { zuv::platform::block_on(exec->execute_with_context("write", {{"file_path", up("x")}, {"content", ""}}, ctx)); }),
            "Defense-in-depth: Tool 'write' is blocked by guard permission policy");
  EXPECT_TRUE(exec->file_history()->list_versions(up("x")).empty());

  // A real policy sees path arguments against the call's workspace.
  auto policy = zuv::permissions::PermissionPolicy{}.with_deny("Read(.env)");
  // Allows whatever no rule names, so that the refusals below can come only from the deny rule.
  policy.default_decision = zuv::permissions::PermissionDecision::Allow;
  exec->set_guard_policy(std::make_shared<zuv::permissions::PermissionPolicy>(policy));
  ws.write(".env", "KEY=1");
  // The rule says ".env", while the calls spell the same file as an absolute path and as "./.env".
  // Both must match, or another spelling would get round the rule.
  EXPECT_EQ(error_of([&] { zuv::platform::block_on(exec->execute_with_context("read", {{"file_path", (ws / ".env").string()}}, ctx)); }),
            "Defense-in-depth: Tool 'read' is blocked by guard permission policy");
  EXPECT_EQ(error_of([&] { zuv::platform::block_on(exec->execute("read", {{"file_path", "./.env"}})); }),
            "Defense-in-depth: Tool 'read' is blocked by guard permission policy");
}

TEST_F(ExecutorTest, SnapshotsMetadataAndLogs) {
  // Captures from Debug up, because the snapshot messages are logged at that level.
  LogCapture logs(Level::Debug);
  auto r = zuv::platform::block_on(exec->execute_with_context("write", {{"file_path", "n.txt"}, {"content", "one"}}, ctx));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The file is new, so there is an "after" but no "before". The executor's "file_path" stands
  // beside what the tool reports.
  EXPECT_EQ(*r.metadata, (Value{{"file_path", "n.txt"}, {"after", "one"}}));
  auto v = exec->file_history()->list_versions("n.txt");
  ASSERT_EQ(v.size(), 1u);
  // A file that does not exist yet is saved as a version of size 0, so the history has an entry
  // for the state before its creation. No capture message is logged for it.
  EXPECT_EQ(v[0].size, 0u);
  EXPECT_FALSE(logs.contains("Captured file snapshot"));
  // The arguments are logged as JSON with sorted keys: "content" comes first although the call
  // passes "file_path" first.
  EXPECT_TRUE(logs.contains(Level::Info, R"(Executing tool: write with args: {"content":"one","file_path":"n.txt"})"));
  EXPECT_TRUE(logs.contains(Level::Info, "Tool write completed with exit_code=0"));

  r = zuv::platform::block_on(exec->execute_with_context("write", {{"file_path", "n.txt"}, {"content", "two"}}, ctx));
  EXPECT_EQ((*r.metadata)["before"], "one");
  // Versions count from 0. The empty state before the first write was version 0, so the saved
  // "one" is version 1.
  EXPECT_TRUE(logs.contains(Level::Debug, "Captured file snapshot for n.txt before write (version 1)"));

  r = zuv::platform::block_on(exec->execute_with_context("edit", {{"file_path", "n.txt"}, {"old_string", "two"}, {"new_string", "three"}}, ctx));
  EXPECT_EQ(*r.metadata, (Value{{"file_path", "n.txt"}}));
  v = exec->file_history()->list_versions("n.txt");
  // The three versions are the empty state, "one" and "two". Each holds the content before a call;
  // the current "three" is not among them.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[2].tool_name, "edit");
  EXPECT_EQ(v[2].size, 3u);  // "two"
  EXPECT_TRUE(logs.contains(Level::Debug, "Captured file snapshot for n.txt before edit (version 2)"));

  // A failed edit still carries the file path; reads take no snapshot.
  r = zuv::platform::block_on(exec->execute_with_context("edit", {{"file_path", "n.txt"}, {"old_string", "zzz"}, {"new_string", ""}}, ctx));
  // "zzz" does not occur in the file, so the edit fails, but its snapshot had already been taken.
  // That is the fourth version counted below, and the read after it adds none.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(*r.metadata, (Value{{"file_path", "n.txt"}}));
  zuv::platform::block_on(exec->execute_with_context("read", {{"file_path", "n.txt"}}, ctx));
  EXPECT_EQ(exec->file_history()->list_versions("n.txt").size(), 4u);

  // An unreadable old content is not snapshotted, with a warning.
  ws.write("bin", "\xff");
  // The byte 0xff does not occur in valid UTF-8. The failed snapshot costs only a warning: nothing
  // is thrown to the caller.
  zuv::platform::block_on(exec->execute_with_context("write", {{"file_path", "bin"}, {"content", "t"}}, ctx));
  EXPECT_TRUE(exec->file_history()->list_versions("bin").empty());
  EXPECT_TRUE(logs.contains(Level::Warn, "Failed to capture snapshot for bin: file is not valid UTF-8"));

  r = zuv::platform::block_on(exec->execute("nothing", Value::object()));
  EXPECT_TRUE(logs.contains(Level::Info, "Tool nothing completed with exit_code=1"));

  // A tool that throws gets an error line in place of the "completed" line, and the exception
  // still reaches the caller with its text unchanged.
  auto broken = std::make_shared<FakeTool>("broken", "");
  broken->throws = true;
  exec->register_dynamic_tool(broken);
  EXPECT_EQ(error_of([&] { zuv::platform::block_on(exec->execute_with_context("broken", Value::object(), ctx)); }), "tool broke");
  EXPECT_TRUE(logs.contains(Level::Error, "Tool broken failed: tool broke"));
}

TEST_F(ExecutorTest, SnapshotNeverReadsRelativeToTheProcessDirectory) {
  // A file reachable from the process's working directory by a relative path
  // that, joined onto the workspace, names nothing.
  fs::path deep = ws.mkdir("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12");
  outside.write("cwd-file", "must not be read");
  // Relative to the working directory of the test process, so its ".." steps depend on where the
  // tests are started. The two assertions below confirm that the setup still holds there.
  fs::path rel = fs::relative(outside / "cwd-file", fs::current_path());
  ASSERT_TRUE(fs::exists(rel));
  // The twelve levels give the ".." steps room to end inside the nested directories, where no such
  // file exists. Were this path to exist, the test could not tell the two ways of resolving apart.
  ASSERT_FALSE(fs::exists(deep / rel));
  auto deep_exec = new_with_command_env_opt(deep.string(), nullptr);
  // Goes through `execute`, since the boundary check would refuse the call. Only the snapshot
  // matters, so the result is dropped.
  zuv::platform::block_on(deep_exec->execute("edit", {{"file_path", rel.string()}, {"old_string", "a"}, {"new_string", "b"}}));
  auto v = deep_exec->file_history()->list_versions(rel.string());
  ASSERT_EQ(v.size(), 1u);
  // Size 0 is the entry for a missing file. Had the path been opened from the working directory,
  // the 16 bytes of the outside file would be here.
  EXPECT_EQ(v[0].size, 0u);
}

TEST_F(ExecutorTest, CommandEnvReachesCalls) {
  auto env = std::make_shared<const CommandEnv>(CommandEnv{{"ZUV_EXEC_ENV", "yes"}});
  auto e = new_with_command_env_opt(ws.str(), env);
  EXPECT_EQ(zuv::platform::block_on(e->execute("bash", {{"command", "echo $ZUV_EXEC_ENV"}})).output, "yes\n");
  // `ctx` sets no environment, so the executor supplies its own.
  EXPECT_EQ(zuv::platform::block_on(e->execute_with_context("bash", {{"command", "echo $ZUV_EXEC_ENV"}}, ctx)).output, "yes\n");
  // Works on a copy, which leaves the fixture's context as it was. An environment already set in
  // the context takes precedence over the executor's.
  ToolContext own = ctx;
  own.command_env = std::make_shared<const CommandEnv>(CommandEnv{{"ZUV_EXEC_ENV", "mine"}});
  EXPECT_EQ(zuv::platform::block_on(e->execute_with_context("bash", {{"command", "echo $ZUV_EXEC_ENV"}}, own)).output, "mine\n");
}

// A blocking tool's checks and snapshot come before its run, in the same
// piece of pool work: the run sees the checked path, the saved content and the
// executor's environment; a refusal leaves it unrun; its error is logged and
// thrown, its result recorded in the caller's span.
TEST_F(ExecutorTest, BlockingToolRunsAfterItsChecksOnThePool) {
  // Records what it finds at the moment it runs, so the test can tell afterwards which steps came
  // before. `run` is const, hence the mutable fields.
  class Probe : public BlockingTool {
   public:
    std::string name() const override { return "probe"; }
    std::string description() const override { return "probe"; }
    Value parameters() const override { return Value{{"type", "object"}}; }
    ToolTraits traits() const override { return {.path_argument = "target", .workspace_bound = true, .writes_files = true}; }
    ToolOutput run(const Value& arguments, const ToolContext& context) const override {
      // Counted first, so that a run that throws is counted too and a refused call is the only
      // kind that leaves the number unchanged.
      ++runs;
      checked = context.resolved_path;
      // Asks the history with the argument as it was passed. A count that already includes this
      // call's snapshot shows that it was taken before the run.
      saved = history->list_versions(arguments.at("target").get<std::string>()).size();
      env = context.command_env;
      if (arguments.contains("throw")) throw zuv::Error("probe broke");
      return arguments.contains("fail") ? ToolOutput::error("no") : ToolOutput::ok("yes");
    }
    // Borrowed from the executor, which must outlive the calls. It is set before the tool is
    // registered, because `run` uses it without a test for null.
    zuv::file_history::FileHistory* history = nullptr;
    mutable int runs = 0;
    mutable std::optional<std::pair<std::string, fs::path>> checked;
    mutable std::size_t saved = 0;
    mutable std::shared_ptr<const CommandEnv> env;
  };
  auto env = std::make_shared<const CommandEnv>(CommandEnv{{"PROBE", "1"}});
  auto with_env = new_with_command_env_opt(ws.str(), env);
  auto probe = std::make_shared<Probe>();
  probe->history = with_env->file_history();
  with_env->register_dynamic_tool(probe);
  ws.mkdir("sub");
  ws.write("sub/t.txt", "old");
  LogCapture logs(Level::Info);
  zuv::platform::log::Span span("tool", {zuv::telemetry::kToolExitCode, zuv::telemetry::kToolSuccess,
                                         zuv::telemetry::kToolDurationMs});

  struct Case {
    Value args;
    std::string output;  // the answer, or the refusal's text when `thrown`
    bool thrown;
    int runs;            // after the call
    std::size_t saved;   // versions of the target the run found saved
  };
  outside.write("secret", "s");
  const std::string abs = (outside / "secret").string();
  // The first two cases name the same file but find 1 version each, since the history goes by the
  // path as written. The outside path leaves the run count at 2, and its 0 saved versions skip the
  // checks on the recorded fields. The last call finds 2 under "sub/t.txt": its own and that of
  // the "fail" case.
  const std::vector<Case> cases = {
      {{{"target", "sub/../sub/t.txt"}}, "yes", false, 1, 1},
      {{{"target", "sub/t.txt"}, {"fail", true}}, "no", false, 2, 1},
      {{{"target", abs}}, fmt::format("Workspace boundary violation: tool 'probe' path '{}' escapes workspace '{}'", abs, ws.str()),
       true, 2, 0},
      {{{"target", "sub/t.txt"}, {"throw", true}}, "probe broke", true, 3, 2},
  };
  for (const auto& c : cases) {
    const std::string target = c.args.at("target").get<std::string>();
    if (c.thrown) {
      EXPECT_EQ(error_of([&] { zuv::platform::block_on(with_env->execute_with_context("probe", c.args, ctx)); }), c.output) << c.args;
    } else {
      auto r = zuv::platform::block_on(with_env->execute_with_context("probe", c.args, ctx));
      EXPECT_EQ(r.output, c.output);
      EXPECT_EQ(r.exit_code, c.output == "yes" ? 0 : 1);
      // Holds for the failing result as well, and keeps the path as the caller wrote it, not the
      // resolved one.
      EXPECT_EQ(r.metadata, (Value{{"file_path", target}}));
      EXPECT_EQ(std::get<bool>(*span.get(zuv::telemetry::kToolSuccess)), r.exit_code == 0);
    }
    EXPECT_EQ(probe->runs, c.runs) << c.args;
    // After a refusal the fields still hold the values of the run before, so they are compared
    // only for cases in which the tool ran.
    if (probe->runs == c.runs && c.saved > 0) {
      EXPECT_EQ(probe->saved, c.saved) << c.args;
      ASSERT_TRUE(probe->checked) << c.args;
      // The pair holds the argument as written and the file it resolved to. For "sub/../sub/t.txt"
      // the first part keeps the "..", while the second is the plain path under the workspace.
      EXPECT_EQ(probe->checked->first, target);
      EXPECT_EQ(probe->checked->second, ctx.workspace / "sub" / "t.txt");
      // Compares the pointers: the tool must get the very environment object the executor was
      // built with.
      EXPECT_EQ(probe->env, env);
    }
  }
  EXPECT_TRUE(logs.contains(Level::Info, R"(Executing tool: probe with args: {"target":"sub/../sub/t.txt"})"));
  EXPECT_TRUE(logs.contains(Level::Info, "Tool probe completed with exit_code=1"));
  EXPECT_TRUE(logs.contains(Level::Error, "Tool probe failed: probe broke"));
  // The boundary check comes before the "Executing" line, so a refused call does not appear as
  // executed. The doubled braces are fmt's way of writing single ones.
  EXPECT_FALSE(logs.contains(Level::Info, fmt::format(R"(Executing tool: probe with args: {{"target":"{}"}})", abs)));
  // The refused call took no snapshot; the one that threw took its own before it ran.
  EXPECT_EQ(with_env->file_history()->list_versions("sub/t.txt").size(), 2u);
  EXPECT_TRUE(with_env->file_history()->list_versions(abs).empty());
}
