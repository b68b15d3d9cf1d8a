// Loop overhead per turn with a model client that answers at once: a
// text-only run, a run with one no-op tool call per turn, the same two with
// a listener on the run's events (as a session has one), and the cost of one
// streamed text delta from the client's stream to the run's event channel.
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "platform/await.hpp"

#include "agent/agent.hpp"
#include "security/security.hpp"
#include "platform/runtime.hpp"
#include "task/task.hpp"
#include "tools/builtin/builtin.hpp"
#include "tools/executor.hpp"

namespace fs = std::filesystem;
using namespace zuv;

namespace {

using zuv::bench::TempDir;
using zuv::bench::NoopTool;

llm::LlmResponse text_response(std::string text) {
  llm::LlmResponse r;
  r.message.role = "assistant";
  r.message.content.push_back(llm::ContentBlock::text(std::move(text)));
  r.usage = {10, 5, 15, std::nullopt, std::nullopt};
  r.stop_reason = "end_turn";
  return r;
}

llm::LlmResponse tool_response() {
  llm::LlmResponse r;
  r.message.role = "assistant";
  r.message.content.push_back(llm::ContentBlock::tool_use("call", "noop", Value::object()));
  r.usage = {10, 5, 15, std::nullopt, std::nullopt};
  r.stop_reason = "tool_use";
  return r;
}

// Answers at once: `tool_turns` calls of the tool, then the final text. A
// streamed answer sends `deltas` text fragments before Done, read in the
// run's own coroutine.
class InstantClient : public llm::LlmClient {
 public:
  InstantClient(int tool_turns, int deltas, std::string tool = "noop")
      : tool_turns_(tool_turns), deltas_(deltas), tool_(std::move(tool)) {}
  void reset() { calls_ = 0; }

  platform::Async<llm::LlmResponse> complete(const llm::History&, const std::optional<std::string>&,
                                             const llm::ToolList&, const platform::CancellationToken*) override {
    co_return next();
  }
  platform::Async<llm::LlmStream> complete_streaming(const llm::History&, const std::optional<std::string>&,
                                                     const llm::ToolList&,
                                                     const platform::CancellationToken*) override {
    std::vector<llm::StreamEvent> events;
    for (int i = 0; i < deltas_; ++i) events.push_back(llm::StreamEvent::text_delta("tok "));
    events.push_back(llm::StreamEvent::done(next()));
    co_return llm::LlmStream::of(std::move(events));
  }

 private:
  llm::LlmResponse next() {
    if (calls_++ >= tool_turns_) return text_response("Done.");
    llm::LlmResponse r = tool_response();
    r.message.content.back() = llm::ContentBlock::tool_use("call", tool_, Value::object());
    return r;
  }
  int tool_turns_;
  int deltas_;
  std::string tool_;
  std::atomic<int> calls_{0};
};

struct Setup {
  TempDir dir;
  std::shared_ptr<tools::ToolExecutor> exec = tools::new_with_command_env_opt(dir.path.string(), nullptr);
  agent::AgentConfig config;
  Setup() {
    exec->register_dynamic_tool(std::make_shared<NoopTool>());
    auto allow = std::make_shared<permissions::PermissionPolicy>();
    allow->enabled = false;  // a disabled policy allows every call
    config.permission_checker = allow;
    config.continuation_enabled = false;
    config.planning_mode = prompts::PlanningMode::Disabled;  // the loop alone is measured
    config.max_tool_rounds = 1000000;
  }
};

void BM_TextOnlyTurn(benchmark::State& state) {
  Setup s;
  auto client = std::make_shared<InstantClient>(0, 0);
  agent::AgentLoop loop(client, s.exec, tools::ToolContext(s.dir.path), s.config);
  for (auto _ : state) {
    client->reset();
    benchmark::DoNotOptimize(platform::block_on(loop.run({.prompt = "hello"})));
  }
  state.counters["turns/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["s/turn"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TextOnlyTurn)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One run of `turns` turns, each with one no-op tool call; reported per turn.
void BM_NoopToolTurn(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  Setup s;
  auto client = std::make_shared<InstantClient>(turns, 0);
  agent::AgentLoop loop(client, s.exec, tools::ToolContext(s.dir.path), s.config);
  for (auto _ : state) {
    client->reset();
    agent::AgentResult r = platform::block_on(loop.run({.prompt = "hello"}));
    if (r.tool_calls_count != static_cast<std::uint64_t>(turns) || r.messages.back().text() != "Done.") {
      state.SkipWithError("the tool calls did not all run");
      break;
    }
  }
  state.counters["turns/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * (turns + 1), benchmark::Counter::kIsRate);
  state.counters["s/turn"] = benchmark::Counter(static_cast<double>(state.iterations()) * (turns + 1),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NoopToolTurn)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A streamed run of one turn with `deltas` text fragments, drained by a
// listener; reported as events per second through the loop.
void BM_StreamedDeltas(benchmark::State& state) {
  const int deltas = static_cast<int>(state.range(0));
  Setup s;
  auto client = std::make_shared<InstantClient>(0, deltas);
  agent::AgentLoop loop(client, s.exec, tools::ToolContext(s.dir.path), s.config);
  for (auto _ : state) {
    client->reset();
    auto [tx, rx] = platform::channel<agent::AgentEvent>(64);
    std::thread drain([rx = std::move(rx)]() mutable {
      while (rx.recv()) {
      }
    });
    benchmark::DoNotOptimize(platform::block_on(loop.run({.prompt = "hello", .event_tx = std::move(tx)})));
    drain.join();
  }
  state.counters["deltas/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * deltas, benchmark::Counter::kIsRate);
  state.counters["s/delta"] = benchmark::Counter(static_cast<double>(state.iterations()) * deltas,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamedDeltas)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();


// A tool that sends `chunks` lines of live output before it answers.
class ChunksTool : public tools::Tool {
 public:
  explicit ChunksTool(int chunks) : chunks_(chunks) {}
  std::string name() const override { return "chunks"; }
  std::string description() const override { return "prints lines"; }
  Value parameters() const override { return Value{{"type", "object"}}; }
  // Its sends may wait for room: on the blocking pool.
  platform::Async<tools::ToolOutput> execute(const Value&, const tools::ToolContext& ctx) const override {
    co_return co_await platform::on_blocking_pool([&]() -> tools::ToolOutput {
      for (int i = 0; i < chunks_ && ctx.event_tx; ++i) ctx.event_tx->send(tools::ToolStreamEvent{"line\n"});
      return tools::ToolOutput::ok("");
    });
  }

 private:
  int chunks_;
};

// Context switches of the whole process so far: each hand-off between
// threads costs at least one.
long context_switches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// Turns of a run whose events a listener takes on the sending thread (as a
// session's send() does), with a task record per call (as a session keeps):
// range(0) tool turns per run (0: one text turn), range(1) live-output lines
// per tool call. Reported per turn, with the process's context switches.
void BM_WatchedTurn(benchmark::State& state) {
  const int tool_turns = static_cast<int>(state.range(0));
  const int chunks = static_cast<int>(state.range(1));
  Setup s;
  s.exec->register_dynamic_tool(std::make_shared<ChunksTool>(chunks));
  auto client = std::make_shared<InstantClient>(tool_turns, 1, "chunks");
  agent::AgentLoop loop(client, s.exec, tools::ToolContext(s.dir.path), s.config);
  loop.with_task_manager(std::make_shared<task::TaskManager>());
  auto events = std::make_shared<std::atomic<std::size_t>>(0);
  const agent::EventSender listener = platform::direct_sender<agent::AgentEvent>(
      [events](agent::AgentEvent&&, const platform::CancellationToken*) { ++*events; });
  const long switches_before = context_switches();
  for (auto _ : state) {
    client->reset();
    agent::AgentResult r = platform::block_on(loop.run({.prompt = "hello", .event_tx = listener}));
    if (r.tool_calls_count != static_cast<std::uint64_t>(tool_turns)) {
      state.SkipWithError("the tool calls did not all run");
      break;
    }
  }
  const double turns = static_cast<double>(state.iterations()) * (tool_turns + 1);
  state.counters["s/turn"] = benchmark::Counter(turns, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["switches/turn"] = static_cast<double>(context_switches() - switches_before) / turns;
}
BENCHMARK(BM_WatchedTurn)
    ->ArgNames({"tool_turns", "lines"})
    ->Args({0, 0})
    ->Args({20, 0})
    ->Args({20, 1})
    ->Args({20, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
