// Calls that wait take no thread each: many bash calls waiting on their
// children and reads beside them keep the process within 2 x CPUs + 16
// threads (the runtime's workers, the work pool and a few others).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "support/temp_workspace.hpp"
#include "tools/builtin/internal/bash.hpp"
#include "tools/builtin/internal/read.hpp"

using namespace zuv::tools;
using zuv::Value;
using zuv::testing::TempWorkspace;
namespace fs = std::filesystem;
using zuv::tools::builtin::BashTool;
using zuv::tools::builtin::ReadTool;
using namespace std::chrono_literals;

namespace {

int process_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

zuv::platform::Async<ToolOutput> call(const Tool& tool, Value args, const ToolContext& ctx) {
  co_return co_await tool.execute(args, ctx);
}

}  // namespace

// 200 bash calls, spawned on the workers, each waiting on a lock the test
// holds (its child blocked in flock), with 200 reads of a file beside them.
TEST(WaitingThreads, CallsWaitingOnChildrenHoldNoThreadEach) {
  constexpr int kCalls = 200;
  TempWorkspace ws;
  fs::create_directory(ws.path() / "started");
  std::ofstream(ws.path() / "notes.txt") << "the notes\n";
  const int gate = ::open((ws.path() / "gate").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(gate, 0);
  ASSERT_EQ(::flock(gate, LOCK_EX), 0);

  BashTool bash;
  ReadTool read;
  ToolContext ctx(ws.path());
  std::vector<zuv::platform::Task<ToolOutput>> waiting, reads;
  for (int i = 0; i < kCalls; ++i) {
    const std::string command = fmt::format("touch started/{0}; flock -s gate true; echo done {0}", i);
    waiting.push_back(zuv::platform::spawn(call(bash, Value{{"command", command}}, ctx)));
  }
  for (int i = 0; i < kCalls; ++i)
    reads.push_back(zuv::platform::spawn(call(read, Value{{"file_path", "notes.txt"}}, ctx)));

  // Every child has started and waits on the lock.
  const auto until = std::chrono::steady_clock::now() + 120s;
  int peak = process_threads();
  while (entries(ws.path() / "started") < kCalls && std::chrono::steady_clock::now() < until) {
    peak = std::max(peak, process_threads());
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(entries(ws.path() / "started"), static_cast<std::size_t>(kCalls));
  for (auto& r : reads) {
    ToolOutput out = r.join();
    EXPECT_TRUE(out.success) << out.content;
    EXPECT_NE(out.content.find("the notes"), std::string::npos);
  }
  peak = std::max(peak, process_threads());
  const int bound = 2 * static_cast<int>(std::thread::hardware_concurrency()) + 16;
  EXPECT_LE(peak, bound) << "threads while " << kCalls << " calls wait on their children";

  ASSERT_EQ(::flock(gate, LOCK_UN), 0);
  for (int i = 0; i < kCalls; ++i) {
    ToolOutput out = waiting[i].join();
    EXPECT_TRUE(out.success) << out.content;
    EXPECT_EQ(out.content, fmt::format("done {}\n", i));
  }
  ::close(gate);
}
