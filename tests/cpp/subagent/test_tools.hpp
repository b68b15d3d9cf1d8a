#pragma once
// Small tools registered into a real executor by the agent loop tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/await.hpp"
#include "support/own_thread.hpp"
#include "platform/json/json.hpp"
#include "tools/tools.hpp"

namespace zuv::agent::test {

class SimpleTool : public tools::Tool {
 public:
  explicit SimpleTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "test tool " + name_; }
  Value parameters() const override { return Value{{"type", "object"}}; }

 private:
  std::string name_;
};

// Answers with its arguments' JSON text; {"fail": true} makes it fail,
// {"throw": "m"} makes it throw m in its own words (a Remote error, judged by
// its text), {"image": true} adds an image, and {"meta": {...}} becomes its
// metadata.
class EchoTool : public SimpleTool {
 public:
  explicit EchoTool(std::string name = "echo") : SimpleTool(std::move(name)) {}
  platform::Async<tools::ToolOutput> execute(const Value& args, const tools::ToolContext&) const override {
    ++calls;
    if (args.is_object() && args.contains("throw")) throw Error(ErrorKind::Remote, args["throw"].get<std::string>());
    const bool fail = args.is_object() && args.value("fail", false);
    tools::ToolOutput out = fail ? tools::ToolOutput::error("failed: " + json::dump(args))
                                 : tools::ToolOutput::ok("echo: " + json::dump(args));
    if (args.is_object() && args.contains("meta")) out.metadata = args["meta"];
    if (args.is_object() && args.value("image", false)) out.images.push_back(llm::Attachment{"\x89PNG", "image/png"});
    co_return out;
  }
  mutable std::atomic<int> calls{0};
};

// Waits up to `patience` for `parties` calls to be inside at once; answers
// "together" when they met, "alone" otherwise.
class BarrierTool : public SimpleTool {
 public:
  BarrierTool(std::string name, int parties, std::chrono::milliseconds patience)
      : SimpleTool(std::move(name)), parties_(parties), patience_(patience) {}
  // Blocks: on a thread of its own.
  platform::Async<tools::ToolOutput> execute(const Value& args, const tools::ToolContext&) const override {
    co_return co_await zuv::testing::on_own_thread([&] {
      std::unique_lock lk(mu_);
      ++inside_;
      cv_.notify_all();
      const bool met = cv_.wait_for(lk, patience_, [&] { return inside_ >= parties_; });
      return tools::ToolOutput::ok(std::string(met ? "together " : "alone ") + args.value("path", ""));
    });
  }

 private:
  int parties_;
  std::chrono::milliseconds patience_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int inside_ = 0;
};

// Runs until its context is cancelled or `limit` passes; notes which.
class SlowTool : public SimpleTool {
 public:
  explicit SlowTool(std::chrono::milliseconds limit, std::string name = "slow")
      : SimpleTool(std::move(name)), limit_(limit) {}
  // Blocks: on a thread of its own.
  platform::Async<tools::ToolOutput> execute(const Value&, const tools::ToolContext& ctx) const override {
    co_return co_await zuv::testing::on_own_thread([&] {
      started = true;
      const bool finished = ctx.cancel ? !ctx.cancel->wait(platform::deadline_after(limit_))
                                       : (std::this_thread::sleep_for(limit_), true);
      if (!finished) saw_cancel = true;
      done = true;
      return tools::ToolOutput::ok(finished ? "finished" : "cancelled");
    });
  }
  mutable std::atomic<bool> started{false}, saw_cancel{false}, done{false};

 private:
  std::chrono::milliseconds limit_;
};

// Sends each string of {"lines": [...]} as live output, then answers "streamed".
class StreamTool : public SimpleTool {
 public:
  StreamTool() : SimpleTool("stream") {}
  // Its sends may wait for room: on a thread of its own.
  platform::Async<tools::ToolOutput> execute(const Value& args, const tools::ToolContext& ctx) const override {
    co_return co_await zuv::testing::on_own_thread([&] {
      for (const auto& l : args.value("lines", Value::array()))
        if (ctx.event_tx) ctx.event_tx->send(tools::ToolStreamEvent{l.get<std::string>()});
      return tools::ToolOutput::ok("streamed");
    });
  }
};

}  // namespace zuv::agent::test
