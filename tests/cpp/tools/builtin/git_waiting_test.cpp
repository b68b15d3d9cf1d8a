// git tool calls that wait on their git take no thread each: many diffs
// whose external diff program waits on a lock the test holds keep the
// process within 2 x CPUs + 16 threads.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cpp/git/git_repo.hpp"
#include "platform/runtime.hpp"
#include "support/proc_status.hpp"
#include "tools/builtin/git.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zuv::Value;
using zuv::tools::ToolContext;
using zuv::tools::ToolOutput;

namespace {

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

zuv::platform::Async<ToolOutput> call(const zuv::tools::Tool& tool, Value args, const ToolContext& ctx) {
  co_return co_await tool.execute(args, ctx);
}

}  // namespace

TEST(GitWaitingThreads, CallsWaitingOnGitHoldNoThreadEach) {
  constexpr int kCalls = 100;
  zuv::testing::GitRepo repo;
  repo.commit("a.txt", "1\n", "first");
  repo.write("a.txt", "2\n");
  const fs::path started = repo.root() / "started";
  const fs::path gate = repo.root() / "gate";
  fs::create_directory(started);
  // Each diff's program marks its start, then waits for the test's lock.
  const fs::path program = repo.root() / "external-diff";
  std::ofstream(program) << fmt::format("#!/bin/sh\ntouch '{}/'$$\nflock -s '{}' true\necho \"external $1\"\n",
                                        started.string(), gate.string());
  fs::permissions(program, fs::perms::owner_all);
  repo.git({"config", "diff.external", program.string()});
  const int gate_fd = ::open(gate.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(gate_fd, 0);
  ASSERT_EQ(::flock(gate_fd, LOCK_EX), 0);

  zuv::tools::builtin::GitTool git;
  ToolContext ctx(repo.dir());
  std::vector<zuv::platform::Task<ToolOutput>> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(zuv::platform::spawn(call(git, Value{{"command", "diff"}, {"target", "HEAD"}}, ctx)));

  // Every git waits in its diff program.
  const auto until = std::chrono::steady_clock::now() + 120s;
  long peak = zuv::testing::thread_count();
  while (entries(started) < kCalls && std::chrono::steady_clock::now() < until) {
    peak = std::max(peak, zuv::testing::thread_count());
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(entries(started), static_cast<std::size_t>(kCalls));
  peak = std::max(peak, zuv::testing::thread_count());
  EXPECT_LE(peak, zuv::testing::thread_bound()) << "threads while " << kCalls << " git calls wait";

  ASSERT_EQ(::flock(gate_fd, LOCK_UN), 0);
  for (auto& call : calls) {
    ToolOutput out = call.join();
    EXPECT_TRUE(out.success) << out.content;
    EXPECT_EQ(out.content, "external a.txt\n");
  }
  ::close(gate_fd);
}
