// What a model turn costs above the transport: a loopback server speaking the
// Messages and the chat-completions wire formats (server-sent events when the
// request asks to stream, one JSON answer otherwise) and, as the floor, a
// plain libcurl client on one kept-alive connection posting the very bodies
// the turn sent.
//
//   bench_turn_speed                  per-turn costs (loop and session), deltas/s, 50 MB answer memory
//   bench_turn_speed --serve DELTAS   serve answers of DELTAS text deltas; prints the port
//   bench_turn_speed --memory MODE    one 50 MB answer in this process (MODE: stream, json)
//   bench_turn_speed --deltas         deltas/s only
//   bench_turn_speed --turns [stream] per-turn costs of the loop only (streamed turns only)
//   bench_turn_speed --session        per-turn costs through a session, and its fresh pages per turn
//   bench_turn_speed --requests       per-request costs of a provider client alone, on the calling thread
// The per-turn figures are given for both wires; --wire messages|chat keeps one.
// "above us" is per request: the turn less the floor, over the requests it made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "agent_api/agent_api.hpp"
#include "bench_support.hpp"
#include "curl_floor.hpp"
#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "security/security.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime.hpp"
#include "session/session.hpp"
#include "tools/builtin/builtin.hpp"
#include "tools/executor.hpp"

using namespace zuv;

namespace {

using Clock = std::chrono::steady_clock;

std::string json_string(std::string_view s) { return Value(std::string(s)).dump(); }

std::string sse(std::string_view type, const std::string& data) {
  std::string out = "event: ";
  out += type;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

// The tool call an answer makes: a name and its input as JSON text.
struct Call {
  std::string name = "noop";
  std::string input = "{}";
};

// The streamed answer: `deltas` text deltas of `piece`, then (with a call) one tool_use block.
std::string sse_answer(std::size_t deltas, const std::string& piece, const Call* call) {
  std::string out;
  out.reserve(deltas * (piece.size() + 100) + 1024);
  out += sse("message_start",
             R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],)"
             R"("model":"claude-bench","usage":{"input_tokens":10,"output_tokens":1}}})");
  out += sse("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  const std::string head = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)";
  const std::string quoted = json_string(piece);
  for (std::size_t i = 0; i < deltas; ++i) out += sse("content_block_delta", head + quoted + "}}");
  out += sse("content_block_stop", R"({"type":"content_block_stop","index":0})");
  if (call) {
    out += sse("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use",)"
                                      R"("id":"toolu_1","name":)" +
                                          json_string(call->name) + R"(,"input":{}}})");
    out += sse("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
                                      R"("partial_json":)" +
                                          json_string(call->input) + "}}");
    out += sse("content_block_stop", R"({"type":"content_block_stop","index":1})");
  }
  out += sse("message_delta", std::string(R"({"type":"message_delta","delta":{"stop_reason":")") +
                                  (call ? "tool_use" : "end_turn") + R"("},"usage":{"output_tokens":5}})");
  out += sse("message_stop", R"({"type":"message_stop"})");
  return out;
}

std::string json_answer(const std::string& text, const Call* call) {
  std::string content = R"([{"type":"text","text":)" + json_string(text) + "}";
  if (call)
    content += R"(,{"type":"tool_use","id":"toolu_1","name":)" + json_string(call->name) + R"(,"input":)" +
               call->input + "}";
  content += "]";
  return R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-bench","content":)" + content +
         R"(,"stop_reason":")" + (call ? "tool_use" : "end_turn") +
         R"(","usage":{"input_tokens":10,"output_tokens":5}})";
}

// The chat-completions answers: the same text (or tool call) as chunks of the event stream, or as one JSON answer.
std::string chat_chunk(const std::string& delta, const char* finish) {
  std::string out = R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-bench",)"
                    R"("choices":[{"index":0,"delta":)";
  out += delta;
  out += R"(,"finish_reason":)";
  out += finish ? std::string("\"") + finish + "\"" : std::string("null");
  out += "}]}\n\n";
  return out;
}

std::string chat_tool_call(const Call& call) {
  return R"({"index":0,"id":"call_1","type":"function","function":{"name":)" + json_string(call.name) +
         R"(,"arguments":)" + json_string(call.input) + "}}";
}

std::string chat_sse_answer(std::size_t deltas, const std::string& piece, const Call* call) {
  std::string out;
  out.reserve(deltas * (piece.size() + 160) + 1024);
  out += chat_chunk(R"({"role":"assistant","content":""})", nullptr);
  const std::string quoted = json_string(piece);
  for (std::size_t i = 0; i < deltas; ++i) out += chat_chunk(R"({"content":)" + quoted + "}", nullptr);
  if (call) out += chat_chunk(R"({"tool_calls":[)" + chat_tool_call(*call) + "]}", nullptr);
  out += chat_chunk("{}", call ? "tool_calls" : "stop");
  out += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-bench","choices":[],)"
         R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})"
         "\n\ndata: [DONE]\n\n";
  return out;
}

std::string chat_json_answer(const std::string& text, const Call* call) {
  std::string message = R"({"role":"assistant","content":)" + json_string(text);
  if (call) message += R"(,"tool_calls":[)" + chat_tool_call(*call) + "]";
  message += "}";
  return R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-bench","choices":[{"index":0,)"
         R"("message":)" +
         message + R"(,"finish_reason":")" + (call ? "tool_calls" : "stop") +
         R"("}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})";
}

std::string http_reply(const std::string& body, bool stream) {
  return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + (stream ? "text/event-stream" : "application/json") +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The two wire formats a turn is measured on.
enum class Wire { Messages, Chat };

const char* wire_name(Wire w) { return w == Wire::Messages ? "messages" : "chat"; }

struct Replies {
  std::string stream_text, stream_tool, json_text, json_tool;
};

Replies make_replies(std::size_t deltas, const std::string& piece, Wire wire = Wire::Messages, const Call& call = {}) {
  std::string text;
  for (std::size_t i = 0; i < deltas; ++i) text += piece;
  if (wire == Wire::Chat)
    return {http_reply(chat_sse_answer(deltas, piece, nullptr), true),
            http_reply(chat_sse_answer(deltas, piece, &call), true),
            http_reply(chat_json_answer(text, nullptr), false), http_reply(chat_json_answer(text, &call), false)};
  return {http_reply(sse_answer(deltas, piece, nullptr), true), http_reply(sse_answer(deltas, piece, &call), true),
          http_reply(json_answer(text, nullptr), false), http_reply(json_answer(text, &call), false)};
}

// Keep-alive loopback server, a thread per connection. A request that asks to
// stream gets events, others JSON; with `tools`, a request without a tool
// result (of either wire) gets an answer that calls the no-op tool. It keeps
// the bodies sent before take_bodies(), for the floor to post.
class Server {
 public:
  Server(Replies replies, bool tools) : replies_(std::move(replies)), tools_(tools) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { accept_loop(); });
  }
  ~Server() {
    stop_ = true;
    accept_.join();
    std::lock_guard lk(mu_);
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> take_bodies() {
    std::lock_guard lk(bodies_mu_);
    keep_ = false;
    return std::exchange(bodies_, {});
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }
  const std::string& pick(std::string_view body) const {
    const bool stream = body.find("\"stream\":true") != std::string_view::npos;
    const bool tool = tools_ && body.find("tool_result") == std::string_view::npos &&
                      body.find(R"("role":"tool")") == std::string_view::npos;
    if (stream) return tool ? replies_.stream_tool : replies_.stream_text;
    return tool ? replies_.json_tool : replies_.json_text;
  }
  void serve(int c) {
    std::string buf;
    std::vector<char> tmp(1 << 16);
    while (!stop_) {
      std::size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t cl = 0;
        for (const char* name : {"Content-Length: ", "content-length: "}) {
          std::size_t at = buf.find(name);
          if (at != std::string::npos && at < end) cl = std::strtoul(buf.c_str() + at + 16, nullptr, 10);
        }
        if (buf.size() >= end + 4 + cl) {
          const std::string_view body = std::string_view(buf).substr(end + 4, cl);
          const std::string& reply = pick(body);
          {
            std::lock_guard lk(bodies_mu_);
            if (keep_) bodies_.emplace_back(body);
          }
          buf.erase(0, end + 4 + cl);
          std::size_t sent = 0;
          while (sent < reply.size()) {
            ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
          }
          continue;
        }
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, tmp.data(), tmp.size(), 0);
      if (n <= 0) return;
      buf.append(tmp.data(), static_cast<std::size_t>(n));
    }
  }

  Replies replies_;
  bool tools_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::mutex bodies_mu_;
  std::vector<std::string> bodies_;
  bool keep_ = true;
  std::thread accept_;
};

// ---- the floor: plain libcurl, one easy handle, one connection ----

using zuv::bench::CurlFloor;

// Microseconds per call of f, the median of a few rounds: wall time, and the
// CPU time of the whole process (the server's threads too, which do the same
// work for the floor and for a turn, so that the difference is the client's).
struct Cost {
  double wall = 0, cpu = 0;
};

double process_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

Cost per_call(int calls, const std::function<void()>& f) {
  std::vector<double> walls, cpus;
  for (int r = 0; r < 5; ++r) {
    const double c0 = process_cpu_us();
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    walls.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls);
    cpus.push_back((process_cpu_us() - c0) / calls);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

// Minor page faults per call of f (fresh pages the process touched), over `calls` calls after a warm-up.
double faults_per_call(int calls, const std::function<void()>& f) {
  for (int i = 0; i < calls / 10 + 1; ++i) f();
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  for (int i = 0; i < calls; ++i) f();
  ::getrusage(RUSAGE_SELF, &after);
  return static_cast<double>(after.ru_minflt - before.ru_minflt) / calls;
}

struct Setup {
  bench::TempDir dir;
  std::shared_ptr<tools::ToolExecutor> exec = tools::new_with_command_env_opt(dir.path.string(), nullptr);
  agent::AgentConfig config;
  Setup() {
    exec->register_dynamic_tool(std::make_shared<bench::NoopTool>());
    auto allow = std::make_shared<permissions::PermissionPolicy>();
    allow->enabled = false;  // a disabled policy allows every call
    config.permission_checker = allow;
    config.continuation_enabled = false;
    config.planning_mode = prompts::PlanningMode::Disabled;
    config.max_tool_rounds = 1000000;
    config.tools = exec->registry()->definitions();
  }
};

std::shared_ptr<llm::LlmClient> client_for(const Server& s, Wire wire = Wire::Messages) {
  if (wire == Wire::Chat)
    return std::make_shared<llm::OpenAiClient>(llm::OpenAiClient("k", "gpt-bench").with_base_url(s.url()));
  return std::make_shared<llm::AnthropicClient>(llm::AnthropicClient("k", "claude-bench").with_base_url(s.url()));
}

std::string endpoint(const Server& s, Wire wire) {
  return s.url() + (wire == Wire::Chat ? "/v1/chat/completions" : "/v1/messages");
}

// A streamed call read to its end on this thread's loop, as a run reads it:
// the text deltas it carried.
std::size_t count_deltas(llm::LlmClient& client, const llm::History& history, const std::optional<std::string>& system,
                         const llm::ToolList& tools) {
  auto read = [&]() -> platform::Async<std::size_t> {
    llm::LlmStream stream = co_await client.complete_streaming(history, system, tools);
    std::vector<llm::StreamEvent> batch;
    std::size_t deltas = 0;
    while (co_await stream.next(batch)) {
      for (const auto& ev : batch) deltas += std::holds_alternative<llm::StreamEvent::TextDelta>(ev.value);
      batch.clear();
    }
    co_return deltas;
  };
  return platform::block_on(read());
}

// The cost per turn of the floor: the bodies one turn sent, posted in turn.
Cost floor_cost(const Server& server, Wire wire, const std::vector<std::string>& bodies, int calls) {
  if (bodies.empty()) std::abort();
  CurlFloor floor(endpoint(server, wire));
  return per_call(calls, [&] {
    for (const auto& b : bodies) floor.post(b);
  });
}

// A native listener: a thread that takes every event off the run's channel.
struct Listener {
  std::optional<agent::EventSender> tx;
  std::thread thread;
  std::atomic<std::size_t> deltas{0};
  Listener() {
    auto [t, rx] = platform::channel<agent::AgentEvent>(256);
    tx.emplace(std::move(t));
    thread = std::thread([this, rx = std::move(rx)]() mutable {
      while (auto ev = rx.recv())
        if (ev->get<agent::events::TextDelta>()) ++deltas;
    });
  }
  ~Listener() {
    tx.reset();
    thread.join();
  }
};

void print_head(const char* what) {
  std::printf("%-44s %9s %9s %9s %9s %9s %9s\n", what, "floor us", "turn us", "above us", "floor cpu", "turn cpu",
              "above cpu");
}

// One line: the floor's and the turn's wall and CPU time per turn, and what the
// turn costs above the floor per request it made.
void print_costs(const std::string& name, const Cost& floor, const Cost& turn, std::size_t requests) {
  const double n = static_cast<double>(requests);
  std::printf("%-44s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f\n", name.c_str(), floor.wall, turn.wall,
              (turn.wall - floor.wall) / n, floor.cpu, turn.cpu, (turn.cpu - floor.cpu) / n);
}

void turn_costs(const std::vector<Wire>& wires, bool only_streamed = false) {
  Setup s;
  print_head("per turn (one run per turn)");
  for (Wire wire : wires) {
    for (bool stream : {false, true}) {
      if (only_streamed && !stream) continue;
      for (bool tool : {false, true}) {
        Server server(make_replies(3, "Hello ", wire), tool);
        auto client = client_for(server, wire);
        agent::AgentLoop loop(client, s.exec, tools::ToolContext(s.dir.path), s.config);
        platform::CancellationToken token;
        std::unique_ptr<Listener> listener;
        auto turn = [&] {
          agent::OptEventSender tx;
          if (stream) {
            if (!listener) listener = std::make_unique<Listener>();
            tx = listener->tx;
          }
          auto r = platform::block_on(loop.run(
              {.prompt = "hello", .event_tx = std::move(tx), .cancel = token, .scope = agent::RunScope::Turns}));
          if (r.tool_calls_count != (tool ? 1u : 0u)) std::abort();
        };
        turn();
        const std::vector<std::string> bodies = server.take_bodies();
        const int calls = 2000;
        const Cost floor = floor_cost(server, wire, bodies, calls);
        const Cost loop_cost = per_call(calls, turn);
        print_costs(std::string(wire_name(wire)) + ", " + (tool ? "tool turn" : "text turn") +
                        (stream ? ", streamed" : ", not streamed") + (tool ? " (2 calls)" : ""),
                    floor, loop_cost, bodies.size());
      }
    }
  }
}

// A turn through a session as a host asks for it, beside the floor of the
// bodies it sent (a session's run always streams): send(), whose events the
// session applies itself, and stream() read to its end; a text turn and a
// turn that reads a small file with the built-in tool. The history is given
// (empty), so it does not grow from turn to turn.
void session_costs(const std::vector<Wire>& wires) {
  print_head("per turn through a session");
  bench::TempDir dir;
  const std::string file = (dir.path / "notes.txt").string();
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    for (int i = 1; i <= 20; ++i) std::fprintf(f, "line %d of the notes\n", i);
    std::fclose(f);
  }
  const Call read_call{"read", Value{{"file_path", file}}.dump()};
  // Prompts the keyword detection settles alone, so a run makes no side call.
  const std::string prompt = "find the answer";
  const std::vector<llm::Message> empty;
  for (Wire wire : wires) {
    for (bool tool : {false, true}) {
      Server server(make_replies(3, "Hello ", wire, read_call), tool);
      const std::string provider = wire == Wire::Chat ? "openai" : "anthropic";
      const std::string model = wire == Wire::Chat ? "gpt-bench" : "claude-bench";
      const std::string config = "default_model = \"" + provider + "/" + model + "\"\nproviders {\n  name = \"" +
                                 provider + "\"\n  api_key = \"sk-bench\"\n  base_url = \"" + server.url() +
                                 "\"\n  models { id = \"" + model + "\" }\n}\n";
      auto agent = platform::block_on(agent_api::Agent::create(config));
      auto session =
          platform::block_on(agent->session(dir.path.string(), agent_api::SessionOptions().with_permissive_policy()));
      auto send = [&] {
        auto r = platform::block_on(session->send(prompt, empty));
        if (r.tool_calls_count != (tool ? 1u : 0u)) std::abort();
      };
      auto stream = [&] {
        auto run = session->stream(prompt, empty);
        while (run.events.recv()) {
        }
        run.done.join();
      };
      send();
      const std::vector<std::string> bodies = server.take_bodies();
      const int calls = 1000;
      const Cost floor = floor_cost(server, wire, bodies, calls);
      const Cost send_cost = per_call(calls, send);
      const Cost stream_cost = per_call(calls, stream);
      const std::string name = std::string(wire_name(wire)) + ", session " + (tool ? "tool turn" : "text turn");
      print_costs(name + ", send()", floor, send_cost, bodies.size());
      print_costs(name + ", stream()", floor, stream_cost, bodies.size());
      if (tool) continue;
      const double send_faults = faults_per_call(calls, send);
      const double stream_faults = faults_per_call(calls, stream);
      std::printf("%-44s %10.2f (send) %8.2f (stream)\n", (name + ", fresh pages per turn").c_str(), send_faults,
                  stream_faults);
    }
  }
}

// One model request at a time straight through a provider client, on the
// calling thread: not streamed (complete) and streamed (complete_streaming,
// read by the caller, which then runs the transfer), beside the floor posting
// the same body. CPU is the calling thread's alone, so the server's threads
// are left out: "above cpu" is what the client spends per request beyond
// plain libcurl, building the body and reading the answer included.
void request_costs(const std::vector<Wire>& wires) {
  Setup s;
  const llm::History conversation = std::vector<llm::Message>{llm::Message::user("hello")};
  const std::string system(4000, 's');
  std::printf("%-44s %9s %9s %9s %9s %9s %9s\n", "per request, calling thread", "floor us", "client us",
              "above us", "floor cpu", "client cpu", "above cpu");
  auto thread_cpu_us = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
  };
  // Rounds of the floor and the client in turn, so that both meet the same
  // load; the medians of each and of the rounds' differences.
  struct Paired {
    Cost floor, client, above;
  };
  auto paired = [&](int rounds, int calls, const std::function<void()>& floor, const std::function<void()>& client) {
    std::vector<double> fw, fc, cw, cc, dw, dc;
    auto block = [&](const std::function<void()>& f, std::vector<double>& w, std::vector<double>& c) {
      const double c0 = thread_cpu_us();
      auto t0 = Clock::now();
      for (int i = 0; i < calls; ++i) f();
      w.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls);
      c.push_back((thread_cpu_us() - c0) / calls);
    };
    for (int r = 0; r < rounds; ++r) {
      block(floor, fw, fc);
      block(client, cw, cc);
      dw.push_back(cw.back() - fw.back());
      dc.push_back(cc.back() - fc.back());
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    return Paired{{median(fw), median(fc)}, {median(cw), median(cc)}, {median(dw), median(dc)}};
  };
  // A tool turn's second request ("+read"): the call and its result (a small
  // file read afresh each time, so that no request finds its text written).
  std::string notes;
  for (int i = 1; i <= 20; ++i)
    notes += "     " + std::to_string(i) + "\tline " + std::to_string(i) + " of the notes\n";
  std::uint64_t reads = 0;
  auto after_read = [&] {
    llm::Message call;
    call.role = "assistant";
    call.content.push_back(llm::ContentBlock::text("Reading it."));
    call.content.push_back(llm::ContentBlock::tool_use("call_1", "read", Value{{"file_path", "/tmp/notes.txt"}}));
    return llm::History(std::vector<llm::Message>{
        llm::Message::user("hello"), std::move(call),
        llm::Message::tool_result("call_1", notes + std::to_string(++reads), false)});
  };
  for (Wire wire : wires) {
    for (bool stream : {false, true}) {
      for (bool tool : {false, true}) {
        Server server(make_replies(3, "Hello ", wire), false);
        auto client = client_for(server, wire);
        auto request = [&] {
          llm::History fresh;
          if (tool) fresh = after_read();
          const llm::History& history = tool ? fresh : conversation;
          if (!stream) {
            if (platform::block_on(client->complete(history, system, s.config.tools)).message.content.empty())
              std::abort();
            return;
          }
          if (count_deltas(*client, history, system, s.config.tools) != 3) std::abort();
        };
        request();
        const std::vector<std::string> bodies = server.take_bodies();
        CurlFloor floor(endpoint(server, wire));
        const Paired p = paired(21, 300, [&] { floor.post(bodies.front()); }, request);
        std::printf("%-44s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f\n",
                    (std::string(wire_name(wire)) + (stream ? ", streamed" : ", not streamed") +
                     (tool ? ", +read" : "") + " (" + std::to_string(bodies.front().size() / 1024) + " KB body)")
                        .c_str(),
                    p.floor.wall, p.client.wall, p.above.wall, p.floor.cpu, p.client.cpu, p.above.cpu);
      }
    }
  }
}

void delta_rate() {
  const std::size_t deltas = 200000;
  Server server(make_replies(deltas, "tok "), false);
  auto client = client_for(server);
  std::vector<llm::Message> conv = {llm::Message::user("hello")};
  // Straight from the client's channel.
  double best = 0;
  for (int r = 0; r < 3; ++r) {
    auto t0 = Clock::now();
    const std::size_t n = count_deltas(*client, conv, std::string("sys"), {});
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (n != deltas) std::abort();
    best = std::max(best, n / secs);
  }
  std::printf("deltas/s, client stream to a reader:        %12.0f\n", best);
  // Through the loop to a listener on its own thread.
  Setup s;
  agent::AgentLoop loop(client, s.exec, tools::ToolContext(s.dir.path), s.config);
  platform::CancellationToken token;
  best = 0;
  for (int r = 0; r < 3; ++r) {
    auto listener = std::make_unique<Listener>();
    auto t0 = Clock::now();
    platform::block_on(
        loop.run({.prompt = "hello", .event_tx = listener->tx, .cancel = token, .scope = agent::RunScope::Turns}));
    listener.reset();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, deltas / secs);
  }
  std::printf("deltas/s, transfer to a native run listener: %12.0f\n", best);
}

// A field of /proc/self/status in kB (VmRSS, VmHWM).
long status_kb(const char* field) {
  long kb = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::strtol(line + n + 1, nullptr, 10);
    std::fclose(f);
  }
  return kb;
}

// Starts the peak (VmHWM) afresh from the present RSS.
void reset_peak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// One run whose answer is 50 MB of text; prints the peak RSS growth in MB.
int memory_run(const std::string& mode) {
  const std::size_t piece_len = 1000, deltas = 50u * 1000 * 1000 / piece_len;
  std::string piece(piece_len - 1, 'x');
  piece += ' ';
  Setup s;
  // Only the answer this run asks for is made.
  Replies replies;
  if (mode == "stream") {
    replies.stream_text = http_reply(sse_answer(deltas, piece, nullptr), true);
  } else {
    std::string text;
    text.reserve(deltas * piece.size());
    for (std::size_t i = 0; i < deltas; ++i) text += piece;
    replies.json_text = http_reply(json_answer(text, nullptr), false);
  }
  Server server(std::move(replies), false);
  auto client = client_for(server);
  agent::AgentLoop loop(client, s.exec, tools::ToolContext(s.dir.path), s.config);
  platform::CancellationToken token;
  agent::OptEventSender tx;
  std::unique_ptr<Listener> listener;
  if (mode == "stream") {
    listener = std::make_unique<Listener>();
    tx = listener->tx;
  }
  reset_peak();
  const long base = status_kb("VmRSS");
  auto r = platform::block_on(
      loop.run({.prompt = "hello", .event_tx = std::move(tx), .cancel = token, .scope = agent::RunScope::Turns}));
  listener.reset();
  const long peak = status_kb("VmHWM");
  if (r.text.size() != deltas * piece_len) {
    std::fprintf(stderr, "answer has %zu bytes\n", r.text.size());
    return 1;
  }
  std::printf("%.1f\n", (peak - base) / 1024.0);
  return 0;
}

void answer_memory() {
  for (const char* mode : {"stream", "json"}) {
    // A fresh process per answer, so that one peak does not hide the other.
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = 0;
    const std::string cmd = std::string(exe) + " --memory " + mode;
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[128] = {0};
    if (!p || !std::fgets(line, sizeof line, p)) line[0] = 0;
    if (p) ::pclose(p);
    std::printf("50 MB answer (%s), peak RSS growth MB: %s", mode, line[0] ? line : "failed\n");
  }
}

int serve(std::size_t deltas) {
  Server server(make_replies(deltas, "tok "), false);
  std::printf("%u\n", server.port());
  std::fflush(stdout);
  // Serves until stdin closes.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--serve") return serve(std::strtoul(argv[2], nullptr, 10));
  if (argc >= 3 && std::string(argv[1]) == "--memory") return memory_run(argv[2]);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<Wire> wires = {Wire::Messages, Wire::Chat};
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--wire") {
      wires = {args[i + 1] == "chat" ? Wire::Chat : Wire::Messages};
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  if (!args.empty() && args[0] == "--turns") {
    turn_costs(wires, args.size() >= 2 && args[1] == "stream");
    return 0;
  }
  if (!args.empty() && args[0] == "--session") {
    session_costs(wires);
    return 0;
  }
  if (!args.empty() && args[0] == "--requests") {
    request_costs(wires);
    return 0;
  }
  if (!args.empty() && args[0] == "--deltas") {
    delta_rate();
    return 0;
  }
  request_costs(wires);
  turn_costs(wires);
  session_costs(wires);
  delta_rate();
  answer_memory();
  return 0;
}
