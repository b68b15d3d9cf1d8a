// N streamed requests awaited at once through the platform's HTTP awaitables,
// all on the runtime's worker threads, against a model server that answers
// each after a delay (tests/node/slow_model.mjs; bench/http_waits.sh starts it
// and runs Node's fetch beside this). Reported per run: the wall time, the
// peak of the process's threads while the requests wait, and the memory and
// the descriptors per waiting request (growth at their peak, over N).
//
//   ZUV_SLOW_MODEL_URL=http://127.0.0.1:PORT bench_http_waits
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/await.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace {

using namespace zuv::platform;

std::size_t process_threads() {
  std::size_t n = 0;
  std::error_code ec;  // out of descriptors: counted as none
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

const std::string kBody =
    R"({"model":"slow","stream":true,"messages":[{"role":"user","content":"Say hello after the wait."}]})";

Async<bool> one_stream(const http::Client& client, std::string url, std::atomic<int>& left) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer bench"}};
  req.body = kBody;
  bool ok = false;
  try {
    auto resp = co_await client.send_streaming(req);
    std::string body;
    while (auto c = co_await resp.next_chunk()) body += *c;
    ok = resp.status() == 200 && body.find("data: [DONE]") != std::string::npos;
  } catch (const std::exception&) {
  }
  --left;
  co_return ok;
}

void BM_AwaitedStreams(benchmark::State& state) {
  const char* base = std::getenv("ZUV_SLOW_MODEL_URL");
  if (!base) {
    state.SkipWithError("ZUV_SLOW_MODEL_URL is not set (run bench/http_waits.sh)");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  const std::string url = std::string(base) + "/v1/chat/completions";
  // Every waiting request holds a socket: as many as the hard limit allows.
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < fds.rlim_max) {
    fds.rlim_cur = fds.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &fds);
  }
  Runtime::get();
  http::Client client;
  std::size_t peak_threads = 0, peak_rss = 0, rss_before = 0, peak_fds = 0, fds_before = 0;
  int ok = 0;
  for (auto _ : state) {
    rss_before = resident_bytes();
    fds_before = open_descriptors();
    std::atomic<int> left{n};
    const auto start = Clock::now();
    std::vector<Task<bool>> all;
    all.reserve(n);
    for (int i = 0; i < n; ++i) all.push_back(spawn(one_stream(client, url, left)));
    while (left.load() > 0) {
      peak_threads = std::max(peak_threads, process_threads());
      peak_rss = std::max(peak_rss, resident_bytes());
      peak_fds = std::max(peak_fds, open_descriptors());
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    for (auto& t : all) ok += t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["ok"] = ok;
  state.counters["peak_threads"] = static_cast<double>(peak_threads);
  state.counters["workers"] = static_cast<double>(Runtime::get().core_threads());
  state.counters["fds_per_wait"] = (static_cast<double>(peak_fds) - static_cast<double>(fds_before)) / n;
  state.counters["kb_per_wait"] = (static_cast<double>(peak_rss) - static_cast<double>(rss_before)) / 1024.0 / n;
}
BENCHMARK(BM_AwaitedStreams)->Arg(1000)->Arg(5000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
