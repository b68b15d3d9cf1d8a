#pragma once
// Shared set-up of the session runtime tests: an agent made from HCL text
// whose Anthropic provider points at a loopback server speaking the real
// wire format, a temporary workspace and a sessions directory, and helpers
// that script the model's streamed answers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_api/agent_api.hpp"
#include "base/base.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime.hpp"
#include "session/session.hpp"
#include "support/http_server.hpp"
#include "support/temp_workspace.hpp"

namespace zuv::session::test {

using testing::HttpServer;
using testing::Reply;
using testing::TempWorkspace;

inline std::string sse_events(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string out;
  for (const auto& [name, data] : events) out += "event: " + name + "\ndata: " + data + "\n\n";
  return out;
}

inline std::string message_start(const std::string& id) {
  return sse_events({{"message_start",
                      R"({"type":"message_start","message":{"id":")" + id +
                          R"(","type":"message","role":"assistant","content":[],"model":"claude-test",)"
                          R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":1}}})"}});
}

// The events after message_start of a streamed answer made of one text block.
inline std::string text_body(const std::string& text) {
  return sse_events({
             {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
             {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
                                         json::to_string(Value(text)) + "}}"},
             {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
             {"message_delta",
              R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":5}})"},
             {"message_stop", R"({"type":"message_stop"})"},
         });
}

// A streamed answer made of one text block.
inline std::string text_stream(const std::string& text) { return message_start("msg_t") + text_body(text); }

// A streamed answer that calls one tool.
inline std::string tool_stream(const std::string& id, const std::string& tool, const Value& input) {
  return message_start("msg_" + id) +
         sse_events({
             {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":")" +
                                         id + R"(","name":")" + tool + R"(","input":{}}})"},
             {"content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":)" +
                  json::to_string(Value(json::to_string(input))) + "}}"},
             {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
             {"message_delta",
              R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":9}})"},
             {"message_stop", R"({"type":"message_stop"})"},
         });
}

// A non-streamed answer (side questions).
inline Reply json_answer(const std::string& text) {
  return Reply::json(200, R"({"id":"msg_b","type":"message","role":"assistant","model":"claude-test","content":[{"type":"text","text":)" +
                              json::to_string(Value(text)) +
                              R"(}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":7,"output_tokens":3}})");
}

// The events of a stream, read until it ends (at most 30 s).
inline std::vector<agent::AgentEvent> drain(EventStream& s) {
  std::vector<agent::AgentEvent> out;
  auto deadline = platform::deadline_after(std::chrono::seconds(30));
  while (true) {
    auto r = s.events.recv(deadline);
    if (!r.has_value()) break;
    out.push_back(std::move(*r));
  }
  return out;
}

inline std::vector<std::string> types(const std::vector<agent::AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type());
  return out;
}

class SessionTest : public ::testing::Test {
 protected:
  HttpServer server;
  TempWorkspace ws{"zuv-session-ws"};
  TempWorkspace sessions{"zuv-sessions"};

  std::string hcl(bool with_sessions_dir = true) const {
    std::string text = "default_model = \"anthropic/claude-test\"\n";
    if (with_sessions_dir) text += "sessions_dir = \"" + sessions.str() + "\"\n";
    text += "providers {\n  name = \"anthropic\"\n  api_key = \"sk-test\"\n  base_url = \"" + server.url() +
            "\"\n  models { id = \"claude-test\" }\n  models { id = \"other/model\" }\n}\n";
    return text;
  }

  std::shared_ptr<agent_api::Agent> agent() { return platform::block_on(agent_api::Agent::create(hcl())); }

  // Opens a session the way the Python module does: on a thread inside the runtime.
  std::shared_ptr<AgentSession> open(const std::shared_ptr<agent_api::Agent>& a, agent_api::SessionOptions options,
                                     std::optional<std::string> workspace = std::nullopt) {
    return platform::block_on(a->session(workspace ? *workspace : ws.str(), std::move(options)));
  }

  // The scripted replies of these tests are the turns themselves: no planning.
  static agent_api::SessionOptions permissive() {
    agent_api::SessionOptions o = agent_api::SessionOptions().with_permissive_policy();
    o.planning_mode = prompts::PlanningMode::Disabled;
    return o;
  }

  // The JSON body of the i-th request.
  Value body(std::size_t i) const { return json::from_str<Value>(server.request(i).body); }

  // Sends `prompt` with `attachment` and cancels the send once the server has
  // seen `requests` requests and the run holds its token; the send's failure,
  // if it failed.
  std::optional<CodeError> cancelled_attachment_send(AgentSession& s, const std::string& prompt,
                                                     const llm::Attachment& attachment, std::size_t requests) {
    std::thread canceller([&] {
      server.wait_for_requests(requests);
      while (!s.runs().has_token()) std::this_thread::yield();
      s.cancel();
    });
    std::optional<CodeError> failure;
    try {
      platform::block_on(s.send_with_attachments(prompt, {attachment}));
    } catch (const CodeError& e) {
      failure = e;
    }
    canceller.join();
    return failure;
  }
};

}  // namespace zuv::session::test
