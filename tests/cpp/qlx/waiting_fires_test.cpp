// Many hook events waiting at once on the harness's decisions hold no thread
// each: a stdio harness keeps every decision until all of them have reached
// it, and the process's threads are counted meanwhile.
#include <gtest/gtest.h>

#include <vector>

#include "harness/src/transport/stdio.hpp"
#include "platform/runtime.hpp"
#include "qlx/qlx.hpp"
#include "support/harness/py_harness.hpp"
#include "support/proc_status.hpp"

namespace zuv::qlx {
namespace {

using namespace std::chrono_literals;
using hooks::HookResult;

hooks::HookEvent tool_event(std::string tool, Value args = Value::object()) {
  return hooks::PreToolUseEvent{"hook-session", std::move(tool), std::move(args), "/work", {}};
}

TEST(QlxWaitingFires, ManyDecisionsWaitWithoutAThreadEach) {
  constexpr int kFires = 200;
  zuv::testing::PyHarness h(zuv::testing::kHoldingHarness);
  auto transport = zuv_qlx::transport::stdio::StdioTransport::spawn(h.program(), h.args(), 600s);
  ASSERT_TRUE(h.wait_ready());
  auto ex = platform::block_on(QlxHookExecutor::create(zuv_qlx::QlxClient(std::move(transport))));

  std::vector<platform::Task<HookResult>> waiting;
  waiting.reserve(kFires);
  for (int i = 0; i < kFires; ++i) waiting.push_back(platform::spawn(ex->fire(tool_event("hold"))));
  // Answered once every decision waits at the harness.
  EXPECT_EQ(platform::block_on(ex->fire(tool_event("held", Value{{"n", kFires}}))), HookResult::Continue{});
  const long threads = zuv::testing::thread_count();
  RecordProperty("threads", static_cast<int>(threads));
  EXPECT_LE(threads, zuv::testing::thread_bound()) << kFires << " decisions waiting";

  EXPECT_EQ(platform::block_on(ex->fire(tool_event("release"))), HookResult::Continue{});
  for (auto& w : waiting) EXPECT_EQ(w.join(), HookResult::Block{"released"});
}

}  // namespace
}  // namespace zuv::qlx
