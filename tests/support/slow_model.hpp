#pragma once
// The slow streamed model server of tests/node/slow_model.mjs as a child
// process, and the thread count of this process, for tests that show how many
// threads requests waiting on it hold.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/subprocess.hpp"
#include "platform/time.hpp"
#include "support/peers.hpp"

namespace zuv::testing {

// How long the server waits before each answer in the tests that count what
// waits on it: long enough that every request of a test reaches it before the
// first is answered, with every core busy.
inline constexpr int kSlowAnswerMs = 3000;

// Answers every request after `delay_ms`; with `gather`, holds the requests
// until that many wait, so that they all wait at once on a busy machine too.
// Killed when dropped.
class SlowModelServer {
 public:
  explicit SlowModelServer(int delay_ms = kSlowAnswerMs, int gather = 0) {
    platform::SubprocessOptions opts;
    opts.program = "node";
    opts.args = {(source_dir() / "tests/node/slow_model.mjs").string(), std::to_string(delay_ms), std::to_string(gather)};
    proc_.emplace(platform::Subprocess::spawn(opts));
    platform::LineReader out(proc_->take_stdout());
    std::string line;
    if (out.next_line(line, platform::deadline_after(std::chrono::seconds(30))) != platform::LineReader::Status::Line)
      throw std::runtime_error("the slow model server did not start");
    url_ = "http://127.0.0.1:" + line.substr(line.find(':') + 1, line.find('}') - line.find(':') - 1);
  }
  ~SlowModelServer() {
    if (proc_) proc_->kill();
  }
  SlowModelServer(const SlowModelServer&) = delete;
  SlowModelServer& operator=(const SlowModelServer&) = delete;

  const std::string& url() const { return url_; }

 private:
  std::optional<platform::Subprocess> proc_;
  std::string url_;
};

inline std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace zuv::testing
