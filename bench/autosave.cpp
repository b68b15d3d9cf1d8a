// The cost of one sent turn of an auto-saved session whose history already
// holds 10, 1,000 or 2,000 messages, against a loopback server that answers
// every request at once with a streamed text reply, beside the floor of a
// plain libcurl client posting the same request body. A send returns once its
// save is on disk, so the auto-saved turn reports the save's own share of it
// (save_us, save_share). Also the per-send cost of
// building the agent loop and the request body with 10, 50 and 200 tools (and
// the body of a 2,000-message history). The sessions directory is on the
// disk, or in memory (/dev/shm) where a sync costs nothing, so that what is
// left of a save there is its own work: the text, the write and the rename.
// Also the store's save alone after a turn, and TaskId::create.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "curl_floor.hpp"

#include "agent_api/agent_api.hpp"
#include "llm/anthropic.hpp"
#include "llm/request_body.hpp"
#include "platform/runtime.hpp"
#include "session/session.hpp"
#include "session/data.hpp"
#include "session/store.hpp"
#include "task/types.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"

using namespace zuv;

namespace {

using zuv::bench::TempDir;

// Where the sessions directory is: on the disk (the system temp folder), or
// in memory, where a sync is free.
enum class Medium { Disk, Memory };

// A fresh directory on `medium`, removed with its contents at the end.
struct SessionsDir {
  std::filesystem::path path;
  explicit SessionsDir(Medium medium) {
    const std::filesystem::path root =
        medium == Medium::Memory ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    std::string templ = (root / "zuv-bench-XXXXXX").string();
    path = std::filesystem::canonical(::mkdtemp(templ.data()));
  }
  ~SessionsDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string kStreamReply =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_b\",\"type\":\"message\","
    "\"role\":\"assistant\",\"content\":[],\"model\":\"claude-test\",\"stop_reason\":null,\"stop_sequence\":null,"
    "\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
    "{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
    "{\"type\":\"text_delta\",\"text\":\"Done.\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
    "\"stop_sequence\":null},\"usage\":{\"output_tokens\":5}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

// HTTP/1.1 with keep-alive on 127.0.0.1; every request gets kStreamReply.
// The body of the last request is kept.
class LoopbackModel {
 public:
  LoopbackModel() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listen_fd_, 16);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackModel() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    for (auto& t : connections_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string last_body() {
    std::lock_guard lk(last_->mu);
    return last_->body;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      connections_.emplace_back([fd, last = last_] { serve(fd, *last); });
    }
  }
  struct Last {
    std::mutex mu;
    std::string body;
  };
  static void serve(int fd, Last& last) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return ::close(fd), void();
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      std::size_t length = 0;
      std::string head = buf.substr(0, head_end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
      while (buf.size() < head_end + 4 + length) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return ::close(fd), void();
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lk(last.mu);
        last.body.assign(buf, head_end + 4, length);
      }
      buf.erase(0, head_end + 4 + length);
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                          std::to_string(kStreamReply.size()) + "\r\n\r\n" + kStreamReply;
      if (::write(fd, reply.data(), reply.size()) < 0) return ::close(fd), void();
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::shared_ptr<Last> last_ = std::make_shared<Last>();
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

std::string config_text(const std::string& url, const std::string& sessions_dir) {
  return "default_model = \"anthropic/claude-test\"\nsessions_dir = \"" + sessions_dir +
         "\"\nproviders {\n  name = \"anthropic\"\n  api_key = \"sk-bench\"\n  base_url = \"" + url +
         "\"\n  models { id = \"claude-test\" }\n}\n";
}

// `n` alternating user/assistant messages of about 200 bytes each.
std::vector<llm::Message> history_of(std::size_t n) {
  std::vector<llm::Message> out;
  out.reserve(n);
  const std::string filler(180, 'x');
  for (std::size_t i = 0; i < n; ++i) {
    std::string text = "message " + std::to_string(i) + " " + filler;
    if (i % 2 == 0) {
      out.push_back(llm::Message::user(std::move(text)));
    } else {
      llm::Message m;
      m.role = "assistant";
      m.content.push_back(llm::ContentBlock::text(std::move(text)));
      out.push_back(std::move(m));
    }
  }
  return out;
}

// The sessions directory's file store, with the time spent in its saves.
class TimedStore final : public store::SessionStore {
 public:
  explicit TimedStore(std::shared_ptr<store::SessionStore> inner) : inner_(std::move(inner)) {}
  void save(const store::SessionData& data) override { timed([&] { inner_->save(data); }); }
  void save_parts(const store::SessionData& head, const llm::History& messages,
                  llm::detail::MessageTexts& texts) override {
    timed([&] { inner_->save_parts(head, messages, texts); });
  }
  std::optional<store::SessionData> load(const std::string& id) override { return inner_->load(id); }
  void remove(const std::string& id) override { inner_->remove(id); }
  std::vector<std::string> list() override { return inner_->list(); }
  bool exists(const std::string& id) override { return inner_->exists(id); }
  std::string backend_name() const override { return inner_->backend_name(); }

  double seconds() const { return static_cast<double>(nanos_.load()) / 1e9; }
  void reset() { nanos_ = 0; }

 private:
  template <class F>
  void timed(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    nanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  }
  std::shared_ptr<store::SessionStore> inner_;
  std::atomic<std::int64_t> nanos_{0};
};

struct SessionSetup {
  explicit SessionSetup(Medium medium = Medium::Disk) : sessions(medium) {}
  LoopbackModel model;
  TempDir ws;
  SessionsDir sessions;
  std::shared_ptr<agent_api::Agent> agent =
      platform::block_on(agent_api::Agent::create(config_text(model.url(), sessions.path.string())));
  std::shared_ptr<TimedStore> store =
      std::make_shared<TimedStore>(store::FileSessionStore::create(sessions.path));
  std::shared_ptr<session::AgentSession> open(bool auto_save) {
    agent_api::SessionOptions o = agent_api::SessionOptions().with_permissive_policy();
    o.planning_mode = prompts::PlanningMode::Disabled;
    o.continuation_enabled = false;
    o.auto_save = auto_save;
    o.session_store = store;
    return platform::block_on(agent->session(ws.path.string(), std::move(o)));
  }
};

// One sent turn on a history of range(0) messages, auto-saved or not (the
// floor the saved turn is held against). The history is put back to the same
// messages between turns, outside the timed region, as a session's next turn
// finds the messages its last one left. An unsaved turn may follow range(1)
// microseconds of idling (outside the timed region): a saved turn's thread
// sleeps in the save's syncs for about as long, and on this machine a turn
// after an idle spell costs more than one straight after another, without
// any work of the save's.
void BM_Turn(benchmark::State& state, bool auto_save, Medium medium) {
  const auto size = static_cast<std::size_t>(state.range(0));
  SessionSetup setup(medium);
  auto s = setup.open(auto_save);
  const llm::History base = history_of(size);
  double turns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s->replace_history(base);
    if (state.range(1) > 0) std::this_thread::sleep_for(std::chrono::microseconds(state.range(1)));
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = platform::block_on(s->send("next"));
    turns += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r.text != "Done.") {
      state.SkipWithError("the turn did not finish");
      break;
    }
  }
  // The saves the turns waited for, and their part of the turns' time.
  const double saves = setup.store->seconds();
  s.reset();
  const auto n = static_cast<double>(state.iterations());
  state.counters["s/turn"] = benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (auto_save && n > 0) {
    state.counters["save_us"] = saves / n * 1e6;
    state.counters["save_share"] = turns > 0 ? saves / turns : 0.0;
  }
}
BENCHMARK_CAPTURE(BM_Turn, auto_saved, true, Medium::Disk)->Args({10, 0})->Args({1000, 0})->Args({2000, 0})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Turn, auto_saved_in_memory, true, Medium::Memory)->Args({2000, 0})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Turn, unsaved, false, Medium::Disk)->Args({10, 0})->Args({1000, 0})->Args({2000, 0})->Args({2000, 1500})->Unit(benchmark::kMicrosecond)->UseRealTime();

// The store's save after a turn on range(0) messages: the history the last
// save wrote and the turn's two new messages, the session's kept texts; the
// directory holds range(1) other sessions' files.
void BM_StoreSave(benchmark::State& state, Medium medium) {
  SessionsDir dir(medium);
  for (std::int64_t i = 0; i < state.range(1); ++i)
    std::ofstream(dir.path / ("other-session-" + std::to_string(i) + ".json")) << "{}";
  auto store = store::FileSessionStore::create(dir.path);
  store::SessionData head;
  head.id = "bench";
  head.config.workspace = "/work/space";
  head.config.system_prompt = std::string(2000, 's');
  head.state = conversation::SessionState::Active;
  const llm::History base = std::move(llm::History(history_of(static_cast<std::size_t>(state.range(0))))).sealed();
  llm::detail::MessageTexts texts;
  store->save_parts(head, base, texts);
  std::size_t turn = 0;
  for (auto _ : state) {
    llm::History messages = base;
    messages.push_back(llm::Message::user("turn " + std::to_string(++turn)));
    messages.push_back(llm::Message::user("answer " + std::to_string(turn)));
    store->save_parts(head, messages, texts);
  }
}
BENCHMARK_CAPTURE(BM_StoreSave, disk, Medium::Disk)->Args({2000, 0})->Args({2000, 1000})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StoreSave, in_memory, Medium::Memory)->Args({2000, 0})->Args({2000, 1000})->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TaskIdCreate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(task::TaskId::create());
}
BENCHMARK(BM_TaskIdCreate)->ThreadRange(1, 4);

// The floor: the body a turn on range(0) messages sends, posted by plain
// libcurl to the same server.
void BM_Floor(benchmark::State& state) {
  SessionSetup setup;
  auto s = setup.open(false);
  s->replace_history(history_of(static_cast<std::size_t>(state.range(0))));
  platform::block_on(s->send("next"));
  const std::string body = setup.model.last_body();
  zuv::bench::CurlFloor floor(setup.model.url() + "/v1/messages");
  for (auto _ : state) benchmark::DoNotOptimize(floor.post(body));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_Floor)->Arg(10)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One explicit save of a session holding range(0) messages, the history
// unchanged since the last save (as after a turn, bar the turn's own two).
void BM_Save(benchmark::State& state) {
  SessionSetup setup;
  auto s = setup.open(false);
  s->replace_history(history_of(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) s->save();
  s.reset();
}
BENCHMARK(BM_Save)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

class NamedTool : public tools::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "A tool that does nothing, with a description of some length."; }
  Value parameters() const override {
    return Value{{"type", "object"},
                 {"properties", {{"path", {{"type", "string"}, {"description", "where"}}},
                                 {"count", {{"type", "integer"}, {"description", "how many"}}}}},
                 {"required", Value::array({"path"})}};
  }
  platform::Async<tools::ToolOutput> execute(const Value&, const tools::ToolContext&) const override {
    co_return tools::ToolOutput::ok("");
  }

 private:
  std::string name_;
};

void add_tools(session::AgentSession& s, int count) {
  for (int i = 0; i < count; ++i) s.build_agent_loop().parts().tool_executor->register_dynamic_tool(std::make_shared<NamedTool>("extra_" + std::to_string(i)));
}

// What each send builds before the model is asked: the loop over the
// session's tools and configuration.
void BM_BuildAgentLoop(benchmark::State& state) {
  SessionSetup setup;
  auto s = setup.open(false);
  add_tools(*s, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(s->build_agent_loop());
  state.counters["tools"] = static_cast<double>(s->registries().tool_names().size());
}
BENCHMARK(BM_BuildAgentLoop)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// The request body of one turn (range(1) messages) with the session's
// range(0) tools, as the text that goes on the wire: the same client builds
// it every time, as the turns of a session do.
void BM_RequestBody(benchmark::State& state) {
  SessionSetup setup;
  auto s = setup.open(false);
  add_tools(*s, static_cast<int>(state.range(0)));
  const llm::ToolList tools(s->build_agent_loop().parts().tool_executor->registry()->shared_definitions());
  llm::AnthropicClient client("sk-bench", "claude-test");
  const llm::History messages = history_of(static_cast<std::size_t>(state.range(1)));
  const std::optional<std::string> system = std::string(2000, 's');
  for (auto _ : state) benchmark::DoNotOptimize(client.request_body(messages, system, tools, true));
  state.counters["tools"] = static_cast<double>(tools.size());
}
BENCHMARK(BM_RequestBody)
    ->Args({10, 10})
    ->Args({50, 10})
    ->Args({200, 10})
    ->Args({10, 2000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
