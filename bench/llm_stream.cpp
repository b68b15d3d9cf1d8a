// Stream parsing throughput of the provider readers, and the per-request cost
// of complete() against a loopback server over one kept-alive connection.
//
//   bench_llm_stream --benchmark_filter=Parse     (MB/s per reader and chunk size)
//   bench_llm_stream --benchmark_filter=Complete  (requests/s)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/runtime.hpp"
#include "llm/anthropic.hpp"
#include "llm/openai.hpp"

namespace {

using namespace zuv;

// 52,428,800 bytes. The generators test this before adding an event, so a stream ends slightly
// above it; the extra 4096 bytes they reserve leave room for the last event and the closing ones.
constexpr std::size_t kStreamBytes = 50u << 20;

// Varied text so deltas are not all alike: words of 1 to 12 letters, some
// multi-byte characters.
std::string fragment(std::size_t i) {
  // Twelve entries, matching the % 12 below; change both together. The words go into JSON strings
  // unescaped, so none may contain a quote, backslash or control character.
  static const char* words[] = {"the", "stream", "of", "tokens", "caf\xC3\xA9", "parser", "\xE2\x82\xAC", "a",
                                "reads", "every", "chunk", "na\xC3\xAFve"};
  std::string out;
  // Gives one to five words, fixed by i alone, so each run parses the same bytes. For i = 7 there
  // are three, at indexes 1, 4 and 7: "stream café a " with a trailing space.
  for (std::size_t w = 0; w < 1 + i % 5; ++w) {
    out += words[(i * 7 + w * 3) % 12];
    out += ' ';
  }
  return out;
}

// A recorded Messages API stream of about 50 MB: text deltas with a tool call every 200 events.
const std::string& anthropic_stream() {
  static const std::string s = [] {
    std::string out;
    out.reserve(kStreamBytes + 4096);
    out += "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
           "\"role\":\"assistant\",\"content\":[],\"model\":\"claude-bench\",\"usage\":{\"input_tokens\":10,"
           "\"output_tokens\":1}}}\n\n";
    for (std::size_t i = 0; out.size() < kStreamBytes; ++i) {
      // Events 199, 399 and so on become a whole tool call (start, delta, stop) in place of a text
      // delta. The arguments are JSON inside a JSON string, hence the double escaping.
      if (i % 200 == 199) {
        out += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":"
               "{\"type\":\"tool_use\",\"id\":\"toolu_" + std::to_string(i) + "\",\"name\":\"read\",\"input\":{}}}\n\n";
        out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":"
               "{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"path\\\": \\\"src/main.cpp\\\"}\"}}\n\n";
        out += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n";
        continue;
      }
      if (i % 50 == 0) out += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
      out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
             "{\"type\":\"text_delta\",\"text\":\"" + fragment(i) + "\"}}\n\n";
    }
    out += "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
           "\"usage\":{\"output_tokens\":9999}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    return out;
  }();
  return s;
}

// A recorded chat-completions stream of about 50 MB, with tool-call fragments every 200 chunks.
const std::string& openai_stream() {
  static const std::string s = [] {
    std::string out;
    out.reserve(kStreamBytes + 4096);
    // Left open after "delta":, so each chunk appends its delta object and then closes the choice,
    // the array and the event.
    const std::string head =
        "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"gpt-bench\","
        "\"choices\":[{\"index\":0,\"delta\":";
    for (std::size_t i = 0; out.size() < kStreamBytes; ++i) {
      if (i % 200 == 199) {
        // Each tool call gets the next index: 0 at i = 199, 1 at i = 399.
        out += head + "{\"tool_calls\":[{\"index\":" + std::to_string(i / 200) +
               ",\"id\":\"call_x\",\"type\":\"function\",\"function\":{\"name\":\"read\",\"arguments\":\"{\\\"p\\\":1}\"}}]},"
               "\"finish_reason\":null}]}\n\n";
        continue;
      }
      out += head + "{\"content\":\"" + fragment(i) + "\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
    }
    // The usage arrives in a chunk with an empty choices array, followed by the [DONE] marker that
    // ends the stream.
    out += "data: {\"id\":\"chatcmpl-1\",\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,"
           "\"total_tokens\":3}}\n\ndata: [DONE]\n\n";
    return out;
  }();
  return s;
}

template <class Parser>
void run_parse(benchmark::State& state, const std::string& wire, bool finish) {
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  std::size_t events = 0;
  for (auto _ : state) {
    // A fresh parser per iteration, so no state from the end of one pass over the stream leaks
    // into the next.
    Parser p("bench", "m", "u", std::chrono::steady_clock::now());
    std::vector<llm::StreamEvent> batch;  // reused, as a reader does
    for (std::size_t i = 0; i < wire.size(); i += piece) {
      // Pieces are cut at fixed byte counts, regardless of event or character boundaries, so the
      // parser has to carry unfinished input from one feed to the next. substr shortens the last
      // piece at the end of the wire.
      p.feed(std::string_view(wire).substr(i, piece), batch);
      events += batch.size();
      batch.clear();
    }
    // The batch is empty here, so the count below adds just what finish() appends, or zero when it
    // isn't called.
    if (finish) p.finish(batch);
    events += batch.size();
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}

void BM_ParseAnthropic(benchmark::State& state) { run_parse<llm::AnthropicStreamParser>(state, anthropic_stream(), false); }
void BM_ParseOpenAi(benchmark::State& state) { run_parse<llm::OpenAiStreamParser>(state, openai_stream(), true); }
// The argument is the piece size in bytes: about 51,200 feeds per pass at 1024 and about 800 at
// 65536, which shows the overhead per feed.
BENCHMARK(BM_ParseAnthropic)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseOpenAi)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(3);

// A keep-alive loopback server that answers every request with the same bytes.
class FixedServer {
 public:
  explicit FixedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back
    // for url().
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket is listening and the port is known, because the thread uses
    // these members at once.
    thread_ = std::thread([this] { loop(); });
  }
  ~FixedServer() {
    // The order matters: raise the flag, join, then close the socket, since the thread still polls
    // it until it exits. Its polls time out after 50 ms, which bounds how long an idle server
    // takes to notice.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t connections() const { return connections_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      serve(c);
      ::close(c);
    }
  }
  // One connection at a time: the benchmark's client keeps one open.
  void serve(int c) {
    // Holds received bytes not yet answered, which may be part of a request or more than one.
    std::string buf;
    char tmp[65536];
    while (!stop_) {
      std::size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t cl = 0;
        // The first letter is left out so that both "Content-Length" and "content-length" match;
        // other spellings count as no body. The pattern is 15 characters long, hence the + 15
        // below, and a match past the header end is ignored.
        std::size_t at = buf.find("ontent-Length: ");
        if (at == std::string::npos) at = buf.find("ontent-length: ");
        if (at != std::string::npos && at < end) cl = std::strtoul(buf.c_str() + at + 15, nullptr, 10);
        // Waits for the body as well as the headers. With the blank line at 120 and a length of
        // 30, the request is complete at 154 bytes.
        if (buf.size() >= end + 4 + cl) {
          // Removes just the answered request; the loop then checks any bytes left over before it
          // reads again.
          buf.erase(0, end + 4 + cl);
          // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
          // SIGPIPE that would end the process.
          if (::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL) < 0) return;
          continue;
        }
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      // Zero means the client closed and a negative value means an error; either way loop() closes
      // the socket and accepts the next connection.
      if (n <= 0) return;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
  }
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Set by the destroying thread and read by the server thread, so it must be atomic, as must the
  // counter below.
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

// Content-Length tells the client where the body ends without the connection closing, which is
// what allows the next request to reuse it.
std::string http_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

void BM_CompleteAnthropic(benchmark::State& state) {
  FixedServer server(http_reply(
      R"({"id":"msg_1","type":"message","model":"m","content":[{"type":"text","text":"ok"}],)"
      R"("stop_reason":"end_turn","usage":{"input_tokens":12,"output_tokens":3}})"));
  // Declared after the server, so it is destroyed first, while the server is still running.
  auto c = llm::AnthropicClient("k", "m").with_base_url(server.url());
  std::vector<llm::Message> conv = {llm::Message::user("Say ok.")};
  // block_on waits for each reply before the next request starts, so this measures sequential
  // round trips, including building the request and parsing the reply.
  for (auto _ : state) benchmark::DoNotOptimize(platform::block_on(c.complete(conv, std::string("Be brief."), {})));
  state.SetItemsProcessed(state.iterations());
  // A value of 1 shows that all requests shared one connection; a higher one means connection
  // setup is part of the timing.
  state.counters["connections"] = static_cast<double>(server.connections());
}

void BM_CompleteOpenAi(benchmark::State& state) {
  FixedServer server(http_reply(R"({"id":"c1","object":"chat.completion","model":"m","choices":[{"message":)"
                                R"({"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
                                R"("usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})"));
  auto c = llm::OpenAiClient("k", "m").with_base_url(server.url());
  std::vector<llm::Message> conv = {llm::Message::user("Say ok.")};
  for (auto _ : state) benchmark::DoNotOptimize(platform::block_on(c.complete(conv, std::string("Be brief."), {})));
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = static_cast<double>(server.connections());
}
BENCHMARK(BM_CompleteAnthropic)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_CompleteOpenAi)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
