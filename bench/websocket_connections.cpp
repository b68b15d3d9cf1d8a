// Many harness connections over WebSocket at once, each opened by a
// coroutine on the runtime's workers and asked one request, against an echo
// server in a child process; all stay open until the batch is done. The
// process's CPU time per connection (its start, the request and its close)
// and the threads the process has while they are open. The argument is the
// number of connections in a batch. Counters: threads_open, cpu_us_per_conn.
#include <sys/resource.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "harness/src/transport/websocket.hpp"
#include "platform/runtime.hpp"
#include "tests/cpp/harness/ws_echo_server.hpp"
#include "tests/support/proc_status.hpp"
#include "tests/support/py_http_server.hpp"

namespace platform = zuv::platform;
using zuv_qlx::protocol::QlxRequest;
using zuv_qlx::transport::websocket::WebSocketTransport;

namespace {

double process_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

platform::Async<std::shared_ptr<WebSocketTransport>> open_and_ask(std::string url, int n) {
  zuv::Value params = zuv::Value::object();
  params["n"] = n;
  auto t = co_await WebSocketTransport::connect(std::move(url), std::nullopt);
  auto r = co_await t->send_request(QlxRequest::make("m", params));
  if (!r.result || *r.result != params) throw std::runtime_error("wrong answer");
  co_return t;
}

void BM_WebSocketConnections(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  zuv::bench::TempDir dir;
  zuv::testing::PyHttpServer server(dir.path, zuv::testing::kWsEchoServer);
  const std::string url = "ws" + server.url().substr(4);
  // The runtime's workers and the I/O thread exist before the first batch.
  (void)platform::block_on(open_and_ask(url, -1));

  long threads = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_us();
    std::vector<platform::Task<std::shared_ptr<WebSocketTransport>>> opening;
    opening.reserve(conns);
    for (int i = 0; i < conns; ++i) opening.push_back(platform::spawn(open_and_ask(url, i)));
    std::vector<std::shared_ptr<WebSocketTransport>> open;
    for (auto& o : opening) open.push_back(o.join());
    threads = std::max(threads, zuv::testing::thread_count());
    for (auto& t : open) platform::block_on(t->close());
    open.clear();
    cpu += process_cpu_us() - cpu0;
  }
  state.counters["threads_open"] = static_cast<double>(threads);
  state.counters["cpu_us_per_conn"] = cpu / static_cast<double>(state.iterations() * conns);
}

BENCHMARK(BM_WebSocketConnections)->Arg(50)->Arg(200)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
