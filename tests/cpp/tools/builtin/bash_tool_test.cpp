// The bash tool against a real bash: output, exit codes, time-outs that kill
// the whole process group, the output cap, live lines, cancellation, sandbox.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "support/temp_workspace.hpp"
#include "tools/builtin/internal/bash.hpp"

using namespace zuv::tools;
using zuv::Value;
using zuv::testing::TempWorkspace;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// True once `pid` is gone (or only a zombie waiting for its reaper).
bool process_gone(pid_t pid, std::chrono::seconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

class FakeSandbox : public BashSandbox {
 public:
  std::string command, dir;
  bool fail = false;
  BashSandboxOutput exec_command(const std::string& c, const std::string& d) override {
    command = c;
    dir = d;
    if (fail) throw zuv::Error("vm is down");
    return {"out", "err", 4};
  }
};

class BashToolTest : public ::testing::Test {
 protected:
  TempWorkspace ws;
  ToolContext ctx{ws.path()};
  builtin::BashTool bash;
};

}  // namespace

TEST_F(BashToolTest, OutputExitCodeAndWorkingDirectory) {
  ws.write("marker", "");
  auto r = zuv::platform::block_on(bash.execute({{"command", "ls; echo err >&2; printf 'a\\r\\nb'"}}, ctx));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(*r.metadata, (Value{{"exit_code", 0}}));
  // stdout and stderr are merged by arrival, line by line; "\r\n" ends a
  // line like "\n" and a last line without one gets a "\n".
  std::multiset<std::string> lines;
  std::size_t from = 0;
  for (auto nl = r.content.find('\n'); nl != std::string::npos; nl = r.content.find('\n', from)) {
    lines.insert(r.content.substr(from, nl - from));
    from = nl + 1;
  }
  EXPECT_EQ(from, r.content.size()) << r.content;
  EXPECT_EQ(lines, (std::multiset<std::string>{"marker", "err", "a", "b"})) << r.content;
  EXPECT_LT(r.content.find("a\n"), r.content.find("b\n"));

  r = zuv::platform::block_on(bash.execute({{"command", "echo out; exit 3"}}, ctx));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "out\n");
  EXPECT_EQ(*r.metadata, (Value{{"exit_code", 3}}));

  r = zuv::platform::block_on(bash.execute({{"command", "kill -9 $$"}}, ctx));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(*r.metadata, (Value{{"exit_code", -1}}));

  r = zuv::platform::block_on(bash.execute({{"command", ""}}, ctx));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.content, "");

  // Standard input is /dev/null: a command reading it ends at once.
  r = zuv::platform::block_on(bash.execute({{"command", "cat; echo done"}}, ctx));
  EXPECT_EQ(r.content, "done\n");

  for (Value bad : {Value(), Value(5), Value::array()}) {
    Value args = Value::object();
    if (!bad.is_null()) args["command"] = bad;
    r = zuv::platform::block_on(bash.execute(args, ctx));
    EXPECT_EQ(r.content, "command parameter is required");
    EXPECT_FALSE(r.metadata);
  }
}

TEST_F(BashToolTest, CommandEnvironment) {
  ctx.command_env = std::make_shared<const CommandEnv>(CommandEnv{{"ZUV_TEST_VAR", "from-env"}, {"HOME", "/nowhere"}});
  auto r = zuv::platform::block_on(bash.execute({{"command", "echo $ZUV_TEST_VAR $HOME; test -n \"$PATH\" && echo has-path"}}, ctx));
  EXPECT_EQ(r.content, "from-env /nowhere\nhas-path\n");
}

TEST_F(BashToolTest, InvalidUtf8IsDecodedLossilyAndDrained) {
  // Invalid bytes become U+FFFD and reading goes on to the end, even far past
  // a pipe's buffer.
  auto r = zuv::platform::block_on(bash.execute({{"command", "printf 'a\\xffb\\n'; head -c 300000 /dev/zero | tr '\\0' '\\377'; echo; echo end"}},
                        ctx));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.content.rfind("a\xEF\xBF\xBD" "b\n", 0), 0u);
  EXPECT_EQ(*r.metadata, (Value{{"exit_code", 0}}));
}

TEST_F(BashToolTest, TimeoutKillsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  auto r = zuv::platform::block_on(bash.execute({{"command", "echo started; sleep 30 & echo $! > pid; wait"}, {"timeout", 1500}}, ctx));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.metadata);
  EXPECT_EQ(r.content, "started\n\n\n[Command timed out after 1500ms]");
  EXPECT_LT(took, 15s);
  pid_t grandchild = std::stoi(ws.read("pid"));
  EXPECT_TRUE(process_gone(grandchild, 10s)) << "grandchild " << grandchild << " survived";

  // A limit under one second is zero seconds: killed almost at once.
  r = zuv::platform::block_on(bash.execute({{"command", "sleep 5"}, {"timeout", 999}}, ctx));
  EXPECT_EQ(r.content, "\n\n[Command timed out after 999ms]");

  // A command that closes its streams but runs on is ended by the limit too.
  start = std::chrono::steady_clock::now();
  r = zuv::platform::block_on(bash.execute({{"command", "exec >&- 2>&-; sleep 30"}, {"timeout", 1000}}, ctx));
  EXPECT_EQ(r.content, "\n\n[Command timed out after 1000ms]");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(BashToolTest, TimeoutArgumentLeniency) {
  // Anything but a non-negative integer means the default of 120000 ms; each
  // of these, misread as a number, would give a limit of at most one second.
  std::vector<zuv::platform::Task<ToolOutput>> runs;
  for (Value t : {Value("1"), Value(2.5), Value(-1), Value(1e3)}) {
    runs.push_back(zuv::platform::spawn([this, t] { return zuv::platform::block_on(bash.execute({{"command", "sleep 1.2; echo ok"}, {"timeout", t}}, ctx)); }));
  }
  for (auto& run : runs) {
    auto r = run.join();
    EXPECT_TRUE(r.success) << r.content;
    EXPECT_EQ(r.content, "ok\n");
  }
}

TEST_F(BashToolTest, OutputCapCutsAtTheMarkAndStreamsEverything) {
  auto [tx, rx] = zuv::platform::channel<ToolStreamEvent>(64);
  ctx.event_tx = tx;
  auto task = zuv::platform::spawn([&rx] {
    std::string streamed;
    while (auto ev = rx.recv()) streamed += ev->text;
    return streamed;
  });
  // 2000 lines of 99 characters plus "\n": 200000 bytes.
  auto r = zuv::platform::block_on(bash.execute({{"command", "for i in $(seq 2000); do printf '%099d\\n' $i; done"}}, ctx));
  ctx.event_tx.reset();
  tx = {};
  std::string streamed = task.join();
  EXPECT_TRUE(r.success);
  // 1024 lines make 102400 bytes exactly: they are kept, and the marker counts the rest.
  std::string kept;
  for (int i = 1; i <= 1024; ++i) kept += fmt::format("{:099d}\n", i);
  EXPECT_EQ(r.content, kept + "[... 97600 bytes of output left out ...]\n");
  // Every line went out, in order (lines gather into one event while the channel is full).
  std::string all;
  for (int i = 1; i <= 2000; ++i) all += fmt::format("{:099d}\n", i);
  EXPECT_EQ(streamed, all);
}

// The cap falls where the mark falls, inside a line too (a line that
// crosses it does not go in whole), never inside a character; the marker
// counts every byte left out, line feeds included.
TEST_F(BashToolTest, OutputCapCutsALongLineAtTheMark) {
  const std::size_t cap = builtin::BashTool::kMaxOutputBytes;
  auto marker = [](std::size_t n) { return fmt::format("\n[... {} bytes of output left out ...]\n", n); };
  struct Case {
    std::string command;
    std::string want;
  };
  const std::vector<Case> cases = {
      // 20,000,000 characters on one line (and its line feed).
      {"head -c 20000000 /dev/zero | tr '\\0' b", std::string(cap, 'b') + marker(20000001 - cap)},
      // A line ended by CR LF: the CR goes, as on any line.
      {"head -c 200000 /dev/zero | tr '\\0' c; printf '\\r\\n'", std::string(cap, 'c') + marker(200001 - cap)},
      // "a" and then two-byte characters: the mark falls inside one, which goes.
      {"printf a; head -c 120000 /dev/zero | tr '\\0' e | sed 's/e/\xC3\xA9/g'",
       "a" + [&] {
         std::string e;
         for (std::size_t i = 0; i < (cap - 2) / 2; ++i) e += "\xC3\xA9";
         return e;
       }() + marker(1 + 240000 + 1 - (cap - 1))},
      // Exactly the cap: nothing left out, no marker.
      {"head -c 102399 /dev/zero | tr '\\0' d; echo", std::string(cap - 1, 'd') + "\n"},
      // One byte past it, in the last line: the marker counts it and its line feed.
      {"head -c 102399 /dev/zero | tr '\\0' d; echo; printf x", std::string(cap - 1, 'd') + "\n[... 2 bytes of output left out ...]\n"},
  };
  for (const auto& c : cases) {
    auto r = zuv::platform::block_on(bash.execute({{"command", c.command}}, ctx));
    EXPECT_TRUE(r.success) << c.command;
    EXPECT_EQ(r.content.size(), c.want.size()) << c.command;
    EXPECT_TRUE(r.content == c.want) << c.command << "\n" << r.content.substr(r.content.size() - std::min<std::size_t>(200, r.content.size()));
  }
}

TEST_F(BashToolTest, LinesAreStreamedAsTheyArrive) {
  auto [tx, rx] = zuv::platform::channel<ToolStreamEvent>(64);
  ctx.event_tx = tx;
  ASSERT_EQ(::mkfifo((ws / "ready").c_str(), 0600), 0);
  auto task = zuv::platform::spawn([this] {
    return zuv::platform::block_on(bash.execute({{"command", "echo first; echo second >&2; read -t 30 x < ready || true; echo third"}}, ctx));
  });
  auto first = rx.recv(zuv::platform::deadline_after(20s));
  ASSERT_TRUE(first.has_value());
  auto second = rx.recv(zuv::platform::deadline_after(20s));
  ASSERT_TRUE(second.has_value());
  std::multiset<std::string> got = {first->text, second->text};
  EXPECT_EQ(got, (std::multiset<std::string>{"first\n", "second\n"}));
  EXPECT_FALSE(task.is_finished());  // streamed while the command still runs
  std::ofstream(ws / "ready") << "go\n";  // opens once the command waits on the pipe
  auto r = task.join();
  auto third = rx.recv(zuv::platform::deadline_after(20s));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->text, "third\n");
  EXPECT_TRUE(r.success);
}

// A listener slower than the command neither stalls it nor eats into its
// limit: the command runs to its end, and the result and the live output
// both hold everything it wrote.
TEST_F(BashToolTest, SlowListenerGetsEverythingAndTheCommandItsWholeTime) {
  auto [tx, rx] = zuv::platform::channel<ToolStreamEvent>(64);
  ctx.event_tx = tx;
  auto reader = zuv::platform::spawn([&rx] {
    std::string streamed;
    std::size_t events = 0;
    while (auto ev = rx.recv()) {
      streamed += ev->text;
      ++events;
      std::this_thread::sleep_for(2ms);
    }
    return std::make_pair(streamed, events);
  });
  // One event per line would take the listener a minute; the limit is 2 s.
  auto r = zuv::platform::block_on(bash.execute({{"command", "seq 1 30000; touch done.flag"}, {"timeout", 2000}}, ctx));
  ctx.event_tx.reset();
  tx = {};
  auto [streamed, events] = reader.join();
  std::string all;
  for (int i = 1; i <= 30000; ++i) all += std::to_string(i) + "\n";
  EXPECT_TRUE(r.success) << r.content.substr(r.content.size() - std::min<std::size_t>(r.content.size(), 200));
  ASSERT_TRUE(r.metadata);
  EXPECT_EQ(*r.metadata, (Value{{"exit_code", 0}}));
  EXPECT_TRUE(ws.exists("done.flag"));
  // The result holds the output up to the cap, cut inside the line that crosses it.
  const std::size_t cap = builtin::BashTool::kMaxOutputBytes;
  ASSERT_NE(all[cap - 1], '\n');
  EXPECT_EQ(r.content, all.substr(0, cap) + fmt::format("\n[... {} bytes of output left out ...]\n", all.size() - cap));
  EXPECT_EQ(streamed, all);
  EXPECT_LT(events, 30000u);  // merged while the listener was behind
}

TEST_F(BashToolTest, AListenerThatWaitsLeavesTheCommandAloneAndAClosedChannelIsIgnored) {
  {
    // Nobody reads for a while: the command runs on meanwhile and ends
    // normally, and what it wrote reaches the listener once it reads.
    auto [tx, rx] = zuv::platform::channel<ToolStreamEvent>(1);
    ctx.event_tx = tx;
    auto reader = zuv::platform::spawn([&rx] {
      std::this_thread::sleep_for(1000ms);
      std::string streamed;
      while (auto ev = rx.recv()) streamed += ev->text;
      return streamed;
    });
    auto r = zuv::platform::block_on(bash.execute({{"command", "echo 1; echo 2; echo 3; sleep 2; echo 4"}, {"timeout", 20000}}, ctx));
    ctx.event_tx.reset();
    tx = {};
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.content, "1\n2\n3\n4\n");
    EXPECT_EQ(reader.join(), "1\n2\n3\n4\n");
  }
  {
    auto [tx, rx] = zuv::platform::channel<ToolStreamEvent>(1);
    ctx.event_tx = tx;
    rx = {};  // the consumer is gone
    auto r = zuv::platform::block_on(bash.execute({{"command", "seq 5"}}, ctx));
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.content, "1\n2\n3\n4\n5\n");
  }
}

TEST_F(BashToolTest, CancellationKillsTheGroup) {
  zuv::platform::CancellationToken cancel;
  ctx.cancel = cancel;
  auto task = zuv::platform::spawn([this] {
    return zuv::platform::block_on(bash.execute({{"command", "sleep 30 & echo $! > pid; echo up; wait"}}, ctx));
  });
  for (int i = 0; i < 1000 && !ws.exists("pid"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ws.exists("pid"));
  std::this_thread::sleep_for(50ms);
  cancel.cancel();
  auto r = task.join_until(zuv::platform::deadline_after(15s));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->success);
  EXPECT_NE(r->content.find("[Command cancelled]"), std::string::npos);
  std::string pid_text = ws.read("pid");
  ASSERT_FALSE(pid_text.empty());
  EXPECT_TRUE(process_gone(std::stoi(pid_text), 10s));
}

TEST_F(BashToolTest, SpawnFailureIsAnError) {
  ToolContext missing(ws.path() / "does-not-exist");
  try {
    zuv::platform::block_on(bash.execute({{"command", "true"}}, missing));
    FAIL() << "expected an error";
  } catch (const zuv::Error& e) {
    EXPECT_EQ(e.message(), "Failed to spawn shell: No such file or directory");
  }
}

TEST_F(BashToolTest, SandboxRunsEverything) {
  auto sb = std::make_shared<FakeSandbox>();
  ctx.sandbox = sb;
  auto r = zuv::platform::block_on(bash.execute({{"command", "make test"}, {"timeout", 1}}, ctx));
  EXPECT_EQ(sb->command, "make test");
  EXPECT_EQ(sb->dir, "/workspace");
  EXPECT_EQ(r.content, "outerr");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(*r.metadata, (Value{{"exit_code", 4}}));

  sb->fail = true;
  try {
    zuv::platform::block_on(bash.execute({{"command", "x"}}, ctx));
    FAIL() << "expected an error";
  } catch (const zuv::Error& e) {
    EXPECT_EQ(e.message(), "Sandbox bash execution failed: vm is down");
  }
}
