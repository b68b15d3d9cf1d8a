#pragma once
// Pieces the benchmarks share: a temporary directory, the process's CPU
// time and a tool that does nothing.
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "tools/tools.hpp"

namespace zuv::bench {

// A fresh directory under the system temp folder, canonical, removed with
// its contents when the object goes away.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "zuv-bench-XXXXXX").string();
    path = std::filesystem::canonical(::mkdtemp(templ.data()));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The CPU time this process has used so far, user and system, in microseconds.
inline double process_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

class NoopTool : public tools::Tool {
 public:
  std::string name() const override { return "noop"; }
  std::string description() const override { return "does nothing"; }
  Value parameters() const override { return Value{{"type", "object"}}; }
  platform::Async<tools::ToolOutput> execute(const Value&, const tools::ToolContext&) const override {
    co_return tools::ToolOutput::ok("");
  }
};

}  // namespace zuv::bench
