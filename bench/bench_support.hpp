#pragma once
// Pieces the benchmarks share: a temporary directory and a tool that does
// nothing.
#include <stdlib.h>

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
