// Slash commands: dispatch, the built-ins' exact texts, the scheduling
// commands and the registry's locking.
#include <gtest/gtest.h>

#include <chrono>

#include "session/commands.hpp"
#include "base/base.hpp"
#include "session/scheduler.hpp"

namespace zuv::commands {
namespace {

using namespace std::chrono_literals;

// Shared starting point for the tests. The session id has sixteen characters so that the cut to
// eight shows in the replies, and the token and cost fields keep their defaults, which /cost
// prints as 0 and $0.0000.
CommandContext context() {
  CommandContext c;
  c.session_id = "0123456789abcdef";
  c.workspace = "/w";
  c.model = "openai/gpt-4o";
  c.history_len = 4;
  return c;
}

class Registry : public ::testing::Test {
 protected:
  // The scheduling commands are added here, on the same scheduler that the fixture keeps in sched.
  // A test can therefore make a task through either side and see it from the other, as when /loop
  // runs and list_tasks() is read.
  Registry() {
    auto [s, rx] = scheduler::CronScheduler::create();
    sched = s;
    fires = std::move(rx);
    register_cron_commands(registry, sched);
  }
  // Dispatch gives an empty optional for text that is not a command. The failure is recorded and
  // an empty output returned, so the test carries on instead of reading an optional with nothing
  // in it.
  CommandOutput run(const std::string& text, const CommandContext& ctx = context()) {
    auto out = registry.dispatch(text, ctx);
    EXPECT_TRUE(out) << text;
    return out ? *out : CommandOutput{};
  }
  std::string text(const std::string& t, const CommandContext& ctx = context()) { return run(t, ctx).text; }

  CommandRegistry registry;
  std::shared_ptr<scheduler::CronScheduler> sched;
  // Held for the life of the fixture, so the receiving end does not go away while tasks are being
  // scheduled.
  scheduler::FireReceiver fires;
};

TEST_F(Registry, DispatchParsing) {
  EXPECT_EQ(text("   /help   "), "Use /help to see available commands.");
  // Names match by exact case, and the reply repeats the name as typed, slash included.
  EXPECT_EQ(text("/HELP"), "Unknown command: /HELP\nType /help for available commands.");
  // A lone slash counts as a command with an empty name, so it gets a reply rather than an empty
  // result.
  EXPECT_EQ(text("/"), "Unknown command: /\nType /help for available commands.");
  // The name ends at the first white space: here it is empty and "help" is left as the argument.
  EXPECT_EQ(text("/ help"), "Unknown command: /\nType /help for available commands.");
  // The slash must be the first character that is not white space. An empty result tells the
  // caller that the text is not a command.
  EXPECT_FALSE(registry.dispatch("hello /help", context()));
  EXPECT_FALSE(registry.dispatch("   ", context()));
  EXPECT_FALSE(registry.dispatch("", context()));
  EXPECT_TRUE(CommandRegistry::is_command(" \t\u3000/x"));
  EXPECT_FALSE(CommandRegistry::is_command("x /y"));
  EXPECT_FALSE(CommandRegistry::is_command("  "));
  EXPECT_EQ(text("\u3000/help\u3000"), "Use /help to see available commands.");  // Unicode white space
}

TEST_F(Registry, BtwAndModel) {
  EXPECT_EQ(text("/btw"), "Usage: /btw <question>\nExample: /btw what file was that error in?");
  EXPECT_EQ(text("/btw    "), "Usage: /btw <question>\nExample: /btw what file was that error in?");
  // White space is cut from both ends of the question but its inner quotes stay, as nothing is
  // split or unquoted. The question travels in the action, and the text stays empty.
  auto btw = run("/btw  what was \"that\"?  ");
  EXPECT_EQ(btw.text, "");
  EXPECT_EQ(btw.action, CommandAction::btw_query("what was \"that\"?"));

  auto current = run("/model");
  EXPECT_EQ(current.text, "Current model: openai/gpt-4o");
  EXPECT_FALSE(current.action);
  // Naming the model already in use still yields a switch action; the two names are not compared.
  auto sw = run("/model   openai/gpt-4o  ");
  EXPECT_EQ(sw.text, "Switching model to: openai/gpt-4o");
  EXPECT_EQ(sw.action, CommandAction::switch_model("openai/gpt-4o"));
  // Without a slash the argument cannot name both provider and model, so the usage comes back and
  // no action goes with it.
  auto usage = run("/model gpt-4o");
  EXPECT_EQ(usage.text, "Usage: /model provider/model (e.g., /model anthropic/claude-sonnet-4-20250514)");
  EXPECT_FALSE(usage.action);
}

TEST_F(Registry, StatsCommands) {
  auto compact = run("/compact");
  EXPECT_EQ(compact.text, "Compacting context... (4 messages, 0 tokens)");
  EXPECT_EQ(compact.action, CommandAction::compact());
  auto clear = run("/clear");
  EXPECT_EQ(clear.text, "Cleared 4 messages.");
  EXPECT_EQ(clear.action, CommandAction::clear_history());
  EXPECT_EQ(text("/cost"), "Session: 01234567\nModel:   openai/gpt-4o\nTokens:  0\nCost:    $0.0000");
  EXPECT_EQ(text("/history"), "Messages: 4\nTokens:   0\nSession:  01234567");

  CommandContext c = context();
  // An id shorter than eight bytes is shown whole. The cost is rounded to four decimals, so
  // 1.23456 gives $1.2346.
  c.session_id = "abc";
  c.total_cost = 1.23456;
  c.total_tokens = 99;
  EXPECT_EQ(text("/cost", c), "Session: abc\nModel:   openai/gpt-4o\nTokens:  99\nCost:    $1.2346");
  // Cutting after eight bytes would leave half a character, so the cut moves back to seven and
  // "abcdefg" is shown.
  c.session_id = "abcdefg\xC3\xA9z";  // the eighth and ninth bytes form one character
  EXPECT_EQ(text("/history", c), "Messages: 4\nTokens:   99\nSession:  abcdefg");
  EXPECT_FALSE(run("/cost").action);
}

TEST_F(Registry, ToolsAndMcp) {
  CommandContext c = context();
  EXPECT_EQ(text("/tools", c), "No tools registered.");
  EXPECT_EQ(text("/mcp", c), "No MCP servers connected.");
  // The server is the part between the first two double underscores: "mcp__fs__read_file" gives
  // server "fs" and tool "read_file". Names without the prefix are listed as built in.
  c.tool_names = {"read", "bash", "mcp__fs__read_file"};
  c.mcp_servers = CommandContext::mcp_servers_of(c.tool_names);
  EXPECT_EQ(text("/tools", c),
            "Tools: 3 total\n\nBuiltin (2):\n  \u2022 read\n  \u2022 bash\n\nMCP (1):\n  \u2022 mcp__fs__read_file");
  EXPECT_EQ(text("/mcp", c), "MCP: 1 server(s), 1 tool(s)\n\n  fs (1 tools)\n    \u2022 read_file");

  // "mcp__x" has no second separator and so belongs to no server: /tools counts it among 4 MCP
  // names, while /mcp counts 3 tools. Servers are sorted by name, with "fs" ahead of "zz", but
  // tools keep their order in the list.
  c.tool_names = {"mcp__zz__a", "mcp__x", "mcp__fs__b", "mcp__zz__c"};
  c.mcp_servers = CommandContext::mcp_servers_of(c.tool_names);
  EXPECT_EQ(c.mcp_servers, (std::vector<std::pair<std::string, std::uint64_t>>{{"fs", 1}, {"zz", 2}}));
  EXPECT_EQ(text("/mcp", c),
            "MCP: 2 server(s), 3 tool(s)\n\n  fs (1 tools)\n    \u2022 b\n  zz (2 tools)\n    \u2022 a\n    \u2022 c");
  // A group with no members is left out, heading included.
  EXPECT_EQ(text("/tools", c),
            "Tools: 4 total\n\nMCP (4):\n  \u2022 mcp__zz__a\n  \u2022 mcp__x\n  \u2022 mcp__fs__b\n  \u2022 mcp__zz__c");
}

TEST_F(Registry, LoopCommand) {
  const std::string usage = text("/loop");
  EXPECT_EQ(usage,
            "Usage: /loop [interval] <prompt> [every <interval>]\n\nExamples:\n"
            "  /loop 5m check the deployment status\n  /loop monitor memory usage every 2h\n"
            "  /loop check the build   (defaults to every 10m)\n\n"
            "Supported units: s (seconds), m (minutes), h (hours), d (days)");
  EXPECT_EQ(usage.size(), 253u);

  const std::string out = text("/loop 5m check the deployment status");
  auto tasks = sched->list_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  // The scheduler picks the id, so the expected reply is built from the task it lists.
  EXPECT_EQ(out, "Scheduled [" + tasks[0].id + "]: \"check the deployment status\" \u2014 fires every 5m");
  EXPECT_EQ(tasks[0].interval_secs, 300u);

  // The whole tail "every 1d 2h" is taken off the prompt, while the reply names just the largest
  // unit, 1d.
  const std::string hourly = text("/loop monitor memory every 1d 2h");
  EXPECT_TRUE(hourly.ends_with("]: \"monitor memory\" \u2014 fires every 1d")) << hourly;
  EXPECT_TRUE(text("/loop check the build").ends_with("]: \"check the build\" \u2014 fires every 10m"));
  const std::size_t before = sched->task_count();
  // The number is the largest a 64-bit unsigned integer holds, so it parses and is then refused by
  // range. The limit of 9223372036 seconds is what fits in a signed 64-bit count of nanoseconds.
  // The count taken before shows that no task was made.
  EXPECT_EQ(text("/loop 18446744073709551615s huge"),
            "Error: interval 18446744073709551615s is longer than the scheduler's clock can hold (at most 9223372036s)");
  EXPECT_EQ(sched->task_count(), before);
  // Zero is accepted, and a zero duration is written as "now", hence the odd wording.
  EXPECT_TRUE(text("/loop 0s ping").ends_with("]: \"ping\" \u2014 fires every now"));

  while (sched->task_count() < scheduler::kMaxTasks) sched->create_task("p", 60s, true);
  // Four tasks exist from the calls above; the loop fills the rest directly through the scheduler,
  // so this command is the first to meet the limit.
  EXPECT_EQ(text("/loop 1m more"), "Error: maximum of 50 scheduled tasks reached; cancel one with /cron-cancel");
}

TEST_F(Registry, CronListAndCancel) {
  EXPECT_EQ(text("/cron-list"), "No scheduled tasks. Use /loop to schedule a recurring prompt.");
  // Sixty bytes is the longest prompt listed whole. One byte more and it is cut to sixty with an
  // ellipsis after it.
  const std::string sixty(60, 'a');
  const std::string a = sched->create_task(sixty, 60s, true);
  const std::string b = sched->create_task(sixty + "b", 3600s, true);
  // The limit counts bytes: these are 60 characters but 61 bytes, so the prompt is cut. Byte 60
  // falls inside the last character, which leaves the 59 x's and the ellipsis.
  const std::string c = sched->create_task(std::string(59, 'x') + "\xC3\xA9", 0s, false);  // 61 bytes
  // Ids, row order and remaining seconds come from the scheduler, so the expected listing is built
  // from its own rows.
  auto rows = sched->list_tasks();
  std::string expected = "Scheduled tasks (3):\n";
  for (const auto& r : rows) {
    std::string every = r.recurring ? "every " + scheduler::format_duration(r.interval_secs) : "once";
    std::string prompt = r.id == a ? sixty : r.id == b ? sixty + "\u2026" : std::string(59, 'x') + "\u2026";
    expected += "  [" + r.id + "] " + every + " \u2014 fires in " + scheduler::format_duration(r.next_fire_in_secs) +
                " (\u00d70) \u2014 \"" + prompt + "\"\n";
  }
  // Rows are separated by line breaks, with none after the last.
  expected.pop_back();
  const std::string listed = text("/cron-list");
  EXPECT_EQ(listed, expected);
  // The expected text above was made with format_duration itself, so fixed strings check the
  // wording separately.
  EXPECT_NE(listed.find("once \u2014 fires in now (\u00d70)"), std::string::npos);
  EXPECT_NE(listed.find("every 1h \u2014 fires in "), std::string::npos);

  EXPECT_EQ(text("/cron-cancel"), "Usage: /cron-cancel <task-id>\nUse /cron-list to see active task IDs.");
  EXPECT_EQ(text("/cron-cancel  " + a + "  "), "Cancelled task [" + a + "]");
  EXPECT_EQ(text("/cron-cancel " + a), "No task found with ID [" + a + "]. Use /cron-list to see active tasks.");
  // The whole trimmed argument is the id, inner spaces included; it is not split into words.
  EXPECT_EQ(text("/cron-cancel  abc  def  "), "No task found with ID [abc  def]. Use /cron-list to see active tasks.");
  EXPECT_EQ(sched->task_count(), 2u);
}

TEST_F(Registry, ListFull) {
  auto all = registry.list_full();
  std::vector<std::string> names;
  for (const auto& i : all) names.push_back(i.name);
  // The list is sorted by name, not by registration: the two cron commands, which the fixture adds
  // last, stand between "cost" and "help". The fixed indexes used below depend on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"btw", "clear", "compact", "cost", "cron-cancel", "cron-list", "help",
                                             "history", "loop", "mcp", "model", "tools"}));
  for (const auto& i : all) {
    const bool has_usage = i.name == "btw" || i.name == "cron-cancel" || i.name == "loop" || i.name == "model";
    EXPECT_EQ(i.usage.has_value(), has_usage) << i.name;
  }
  EXPECT_EQ(all[0], (CommandInfo{"btw", "Ask a side question without affecting conversation history", "/btw <question>"}));
  EXPECT_EQ(all[10], (CommandInfo{"model", "Show or switch the current model", "/model [provider/model]"}));
  EXPECT_EQ(all[6].description, "List available commands");
  EXPECT_EQ(all[8].description, "Schedule a recurring prompt at a given interval");
}

// A host command that calls back into the registry while it runs.
class Reentrant final : public SlashCommand {
 public:
  // The reference does not own the registry, which must outlive the command it holds.
  explicit Reentrant(CommandRegistry& r) : registry_(r) {}
  std::string name() const override { return "again"; }
  std::string description() const override { return "Registers and dispatches from inside a command"; }
  CommandOutput execute(const std::string& args, const CommandContext& ctx) override {
    // Replaces the entry of the very command that is running. Dispatch must hold its own share of
    // the command, or registry_ would be read from a destroyed object on the next statement, and
    // it must hold no lock during execute, or this call would block for ever.
    registry_.register_command(std::make_shared<Reentrant>(registry_));
    auto inner = registry_.dispatch("/help", ctx);
    return CommandOutput::text_only(args + ":" + (inner ? inner->text : ""));
  }

 private:
  CommandRegistry& registry_;
};

class Throwing final : public SlashCommand {
 public:
  std::string name() const override { return "help"; }
  std::string description() const override { return "replaces help"; }
  // Dispatch turns the exception into a reply that starts with "Error: ", so it does not reach the
  // caller.
  CommandOutput execute(const std::string&, const CommandContext&) override { throw Error("host failed"); }
};

TEST_F(Registry, RegistrationAndReentrancy) {
  registry.register_command(std::make_shared<Reentrant>(registry));
  EXPECT_EQ(text("/again x"), "x:Use /help to see available commands.");
  // a name already registered is replaced, built-ins included
  registry.register_command(std::make_shared<Throwing>());
  EXPECT_EQ(text("/help"), "Error: host failed");
  // Twelve commands from the fixture plus "again" make 13; replacing "help" added no entry.
  EXPECT_EQ(registry.list_full().size(), 13u);
}

// Records what the commands asked of the session.
class Host final : public CommandHost {
 public:
  std::vector<std::string> models;
  bool fail = false;
  // Throws before it records, so models lists just the switches that succeeded.
  void switch_model(const std::string& model) override {
    if (fail) throw CodeError::config("provider 'x' or model 'y' not found in config");
    models.push_back(model);
  }
};

TEST_F(Registry, ModelWorksThroughTheHostAndCompactIsLeftToTheSession) {
  auto host = std::make_shared<Host>();
  CommandContext c = context();
  // The context holds a plain pointer; the shared pointer declared before it keeps the host alive
  // while commands run.
  c.host = host.get();
  // The compaction is the session's to carry out: a failing host does not answer for it.
  host->fail = true;
  EXPECT_EQ(run("/compact", c).action, CommandAction::compact());
  host->fail = false;
  EXPECT_EQ(text("/model anthropic/claude", c), "Switching model to: anthropic/claude");
  EXPECT_EQ(host->models, std::vector<std::string>{"anthropic/claude"});
  // The form of the name is checked before the host is called, so the host still has one recorded
  // switch.
  EXPECT_EQ(text("/model plain", c), "Usage: /model provider/model (e.g., /model anthropic/claude-sonnet-4-20250514)");
  EXPECT_EQ(host->models.size(), 1u);

  host->fail = true;
  // The host's error becomes the reply, and the action is withheld so that the session does not
  // switch to a model the host refused.
  auto bad_model = run("/model x/y", c);
  EXPECT_EQ(bad_model.text, "Error: Config error: provider 'x' or model 'y' not found in config");
  EXPECT_FALSE(bad_model.action);
}

}  // namespace
}  // namespace zuv::commands
