#include "platform/subprocess.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "support/temp_workspace.hpp"

namespace zuv::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

SubprocessOptions bash(std::string script) {
  SubprocessOptions o;
  o.program = "bash";
  o.args = {"-c", std::move(script)};
  return o;
}

// Runs to the end and gives stdout (lossily decoded) and the exit status.
std::pair<std::string, ExitStatus> run(const SubprocessOptions& o) {
  auto p = Subprocess::spawn(o);
  LineReader out(p.take_stdout());
  std::string text = out.read_all();
  auto st = p.wait(deadline_after(30s));
  EXPECT_TRUE(st.has_value());
  return {text, st.value_or(ExitStatus{})};
}

// True once the process is gone or a zombie (killed, waiting for a reaper).
bool gone_or_zombie(pid_t pid) {
  auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Subprocess, ExitCodesSignalsAndSpawnFailure) {
  EXPECT_EQ(run(bash("exit 0")).second.code, 0);
  EXPECT_TRUE(run(bash("exit 0")).second.success());
  auto failed = run(bash("exit 3")).second;
  EXPECT_EQ(failed.code, 3);
  EXPECT_FALSE(failed.success());
  auto killed = run(bash("kill -TERM $$")).second;
  EXPECT_FALSE(killed.code.has_value());
  EXPECT_EQ(killed.signal, SIGTERM);

  SubprocessOptions missing;
  missing.program = "zuv-no-such-program";
  try {
    Subprocess::spawn(missing);
    FAIL() << "spawning a missing program must throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to spawn zuv-no-such-program: No such file or directory");
  }
}

TEST(Subprocess, StdinIsDevNullUnlessPiped) {
  auto [text, st] = run(bash("readlink /proc/self/fd/0; cat; echo end"));
  EXPECT_EQ(text, "/dev/null\nend\n");

  auto o = bash("tr a-z A-Z");
  o.pipe_stdin = true;
  auto p = Subprocess::spawn(o);
  ASSERT_TRUE(p.write_stdin("hello\n"));
  p.close_stdin();
  LineReader out(p.take_stdout());
  EXPECT_EQ(out.read_all(), "HELLO\n");
  EXPECT_TRUE(p.wait(deadline_after(30s))->success());
}

TEST(Subprocess, EnvironmentOverlayRemovalAndClear) {
  ::setenv("ZUV_TEST_INHERITED", "from-parent", 1);
  ::setenv("ZUV_TEST_REMOVED", "x", 1);
  auto o = bash("echo \"$ZUV_TEST_INHERITED|$ZUV_TEST_SET|${ZUV_TEST_REMOVED-unset}\"");
  o.env = {{"ZUV_TEST_SET", "overlay"}};
  o.env_remove = {"ZUV_TEST_REMOVED"};
  EXPECT_EQ(run(o).first, "from-parent|overlay|unset\n");

  SubprocessOptions clear;
  clear.program = "/usr/bin/env";
  clear.clear_env = true;
  clear.env = {{"ONLY", "1"}};
  EXPECT_EQ(run(clear).first, "ONLY=1\n");

  // A PATH given to the child is where its program is looked up.
  zuv::testing::TempWorkspace ws("zuv-path");
  const fs::path dir = ws.path();
  {
    std::ofstream f(dir / "zuv-hello");
    f << "#!/bin/sh\necho hello from path\n";
  }
  fs::permissions(dir / "zuv-hello", fs::perms::owner_all);
  SubprocessOptions via_path;
  via_path.program = "zuv-hello";
  via_path.env = {{"PATH", dir.string()}};
  EXPECT_EQ(run(via_path).first, "hello from path\n");
  ::unsetenv("ZUV_TEST_INHERITED");
  ::unsetenv("ZUV_TEST_REMOVED");
}

TEST(Subprocess, WorkingDirectoryAndStderrRouting) {
  zuv::testing::TempWorkspace ws("zuv-cwd");
  auto o = bash("pwd; echo oops >&2");
  o.cwd = ws.str();
  o.stderr_to_stdout = true;
  EXPECT_EQ(run(o).first, ws.str() + "\noops\n");

  auto sep = bash("echo out; echo err >&2");
  auto p = Subprocess::spawn(sep);
  LineReader out(p.take_stdout()), err(p.take_stderr());
  EXPECT_EQ(out.read_all(), "out\n");
  EXPECT_EQ(err.read_all(), "err\n");
  EXPECT_TRUE(p.wait(deadline_after(30s))->success());

  auto bad = bash("pwd");
  bad.cwd = ws.str() + "/missing";
  EXPECT_THROW(Subprocess::spawn(bad), Error);
}

TEST(Subprocess, TimeOutThenKillTakesTheWholeGroupWithTheGrandchild) {
  auto p = Subprocess::spawn(bash("sleep 30 & echo $!; wait"));
  LineReader out(p.take_stdout());
  std::string line;
  ASSERT_EQ(out.next_line(line, deadline_after(30s)), LineReader::Status::Line);
  pid_t grandchild = std::stoi(line);
  ASSERT_EQ(::kill(grandchild, 0), 0);

  auto start = Clock::now();
  EXPECT_FALSE(p.wait(deadline_after(100ms)).has_value());
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_TRUE(p.running());

  p.kill();
  auto st = p.wait(deadline_after(30s));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(gone_or_zombie(grandchild)) << "the grandchild outlived the group kill";
  EXPECT_FALSE(p.running());
}

TEST(Subprocess, WaitEndsOnCancellation) {
  auto p = Subprocess::spawn(bash("sleep 30"));
  CancellationToken token;
  auto canceller = spawn([token] {
    std::this_thread::sleep_for(30ms);
    token.cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(p.wait(deadline_after(30s), &token).has_value());
  EXPECT_LT(Clock::now() - start, 20s);
  canceller.join();
}

TEST(Subprocess, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid;
  pid_t grandchild;
  {
    auto p = Subprocess::spawn(bash("sleep 30 & echo $!; wait"));
    pid = p.pid();
    LineReader out(p.take_stdout());
    std::string line;
    ASSERT_EQ(out.next_line(line, deadline_after(30s)), LineReader::Status::Line);
    grandchild = std::stoi(line);
  }
  // Reaped, so not even a zombie is left of the child.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(gone_or_zombie(grandchild));
}

TEST(Subprocess, WritingToAChildThatStoppedReadingFailsWithoutKillingUs) {
  auto o = bash("exit 0");
  o.pipe_stdin = true;
  auto p = Subprocess::spawn(o);
  ASSERT_TRUE(p.wait(deadline_after(30s)).has_value());
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(p.write_stdin(big));
}

TEST(Subprocess, ChildStartsWithDefaultSigpipeAndNoBlockedSignals) {
  // The host ignores SIGPIPE; the child's pipeline must still end by it (141).
  EXPECT_EQ(run(bash("yes | head -c1 >/dev/null; echo ${PIPESTATUS[0]}")).first, "141\n");

  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto text = run(bash("grep SigBlk /proc/self/status")).first;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(text, "SigBlk:\t0000000000000000\n");
}

TEST(Subprocess, AChildLeftRunningIsReapedWhenItEnds) {
  auto o = bash("sleep 0.2");
  o.kill_on_drop = false;
  pid_t pid;
  {
    auto p = Subprocess::spawn(o);
    pid = p.pid();
  }
  auto until = Clock::now() + 20s;
  while (::kill(pid, 0) == 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(::kill(pid, 0), -1) << "the child ran on as a zombie";
}

TEST(LineReader, LossyLinesAndAFinalLineWithoutNewline) {
  auto [text, st] = run(bash("printf 'ok\\n'"));
  EXPECT_EQ(text, "ok\n");

  auto p = Subprocess::spawn(bash("printf 'a\\xffb\\r\\n\\xe2\\x82\\xacuro\\n\\xc3\\nlast'"));
  LineReader out(p.take_stdout());
  std::string line;
  std::vector<std::string> lines;
  while (out.next_line(line, deadline_after(30s)) == LineReader::Status::Line) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"a\xEF\xBF\xBD" "b", "\xE2\x82\xAC" "uro",
                                             "\xEF\xBF\xBD", "last"}));
  EXPECT_EQ(out.next_line(line), LineReader::Status::Eof);
  EXPECT_TRUE(p.wait(deadline_after(30s))->success());
}

TEST(LineReader, SequenceSplitAcrossWritesIsCarriedOver) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineReader reader(fds[0]);
  ASSERT_EQ(::write(fds[1], "x\xE2\x82", 3), 3);
  std::string line;
  EXPECT_EQ(reader.next_line(line, deadline_after(30ms)), LineReader::Status::Timeout);
  ASSERT_EQ(::write(fds[1], "\xAC\n\xF0\x9F", 4), 4);
  ASSERT_EQ(reader.next_line(line, deadline_after(30s)), LineReader::Status::Line);
  EXPECT_EQ(line, "x\xE2\x82\xAC");
  ::close(fds[1]);
  // An incomplete sequence cut off by the end is one replacement character.
  ASSERT_EQ(reader.next_line(line, deadline_after(30s)), LineReader::Status::Line);
  EXPECT_EQ(line, "\xEF\xBF\xBD");
  EXPECT_EQ(reader.next_line(line), LineReader::Status::Eof);
}

TEST(LineReader, DeadlineAndCancellation) {
  auto p = Subprocess::spawn(bash("sleep 30"));
  LineReader out(p.take_stdout());
  std::string line;
  auto start = Clock::now();
  EXPECT_EQ(out.next_line(line, deadline_after(50ms)), LineReader::Status::Timeout);
  EXPECT_GE(Clock::now() - start, 50ms);

  CancellationToken token;
  auto canceller = spawn([token] {
    std::this_thread::sleep_for(30ms);
    token.cancel();
  });
  start = Clock::now();
  EXPECT_EQ(out.next_line(line, std::nullopt, &token), LineReader::Status::Cancelled);
  EXPECT_LT(Clock::now() - start, 20s);
  canceller.join();
}

// Each stream gets far more than a pipe holds, written in alternation before
// the child reads its input, which is more than a pipe holds too: serving one
// pipe at a time would leave both sides waiting for each other.
TEST(RunToCompletionAsync, FeedsInputWhileDrainingBothStreams) {
  std::string input;
  for (int i = 0; i < 3000; ++i) input += fmt::format("in{:098}\n", i);
  auto done = block_on(run_to_completion(
      bash("for i in $(seq 2000); do printf '%0100d\\n' $i; printf 'e%0100d\\n' $i >&2; done; cat; printf '\\xff'; "
           "exit 3"),
      input));
  EXPECT_FALSE(done.killed);
  EXPECT_EQ(done.status.code, 3);
  EXPECT_EQ(done.stdout_text.size(), 2000u * 101 + input.size() + 3);  // the stray byte becomes U+FFFD
  EXPECT_EQ(done.stdout_text.substr(2000u * 101, input.size()), input);
  EXPECT_TRUE(done.stdout_text.ends_with("\xEF\xBF\xBD"));
  EXPECT_EQ(done.stderr_text.size(), 2000u * 102);
  EXPECT_TRUE(done.stderr_text.starts_with("e0"));

  // A child that never reads its input is not waited for.
  done = block_on(run_to_completion(bash("exec 0<&-; echo shut"), input));
  EXPECT_EQ(done.stdout_text, "shut\n");
  EXPECT_TRUE(done.status.success());

  SubprocessOptions missing;
  missing.program = "/no/such/program";
  EXPECT_THROW(block_on(run_to_completion(missing)), Error);
}

// At the deadline or on cancellation the whole group is killed (a grandchild
// holding the pipes does not hold the call) and what it wrote is kept.
TEST(RunToCompletionAsync, DeadlineAndCancellationKillTheGroup) {
  // Still writing, and with its pipes closed but running on.
  for (const char* script : {"sleep 600 & wait", "exec >&- 2>&-; sleep 600"}) {
    SCOPED_TRACE(script);
    const auto start = Clock::now();
    auto done = block_on(run_to_completion(bash(script), std::nullopt, deadline_after(300ms)));
    EXPECT_LT(Clock::now() - start, 60s);
    EXPECT_TRUE(done.killed);
    EXPECT_EQ(done.status.signal, SIGKILL);
  }

  // Cancelled once the child has written.
  zuv::testing::TempWorkspace dir;
  const fs::path ready = dir.path() / "ready";
  CancellationToken token;
  std::thread canceller([&] {
    while (!fs::exists(ready)) std::this_thread::sleep_for(5ms);
    token.cancel();
  });
  auto done = block_on(run_to_completion(bash("echo partial; touch '" + ready.string() + "'; sleep 600 & wait"),
                                         std::nullopt, std::nullopt, &token));
  canceller.join();
  EXPECT_TRUE(done.killed);
  EXPECT_EQ(done.status.signal, SIGKILL);
  EXPECT_EQ(done.stdout_text, "partial\n");
}

}  // namespace
}  // namespace zuv::platform
