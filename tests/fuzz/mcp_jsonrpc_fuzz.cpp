// libFuzzer target for the JSON-RPC messages read from MCP servers: the
// incoming-message reader, the strict response and notification readers, the
// typed notification and the answer to a server's request. Built only with
// -DZUV_BUILD_FUZZ=ON (clang). Invariants: no crash, no exception other than
// json::JsonError from the readers; what reads writes back to text that
// reads to the same text again; the typed notification never fails; the
// answer to a server's request is a response carrying its id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "fuzz_input.hpp"
#include "mcp/jsonrpc.hpp"
#include "platform/json/json.hpp"

namespace mcp = zuv::mcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = zuv::fuzz::as_text(data, size);

  try {
    auto incoming = mcp::read_incoming(text);
    if (auto* n = std::get_if<mcp::JsonRpcNotification>(&incoming)) {
      (void)mcp::McpNotification::from_json_rpc(*n);
    } else if (auto* r = std::get_if<mcp::JsonRpcServerRequest>(&incoming)) {
      zuv::Value answer = zuv::json::parse(mcp::write_answer(*r));
      if (answer.at("id") != r->id || answer.at("jsonrpc") != "2.0") std::abort();
    }
  } catch (const zuv::json::JsonError&) {
  }

  zuv::fuzz::check_rewrite(text, mcp::read_response, [](const auto& r) { return zuv::json::to_string(r); });
  zuv::fuzz::check_rewrite(text, mcp::read_notification, [](const mcp::JsonRpcNotification& n) {
    (void)mcp::McpNotification::from_json_rpc(n);
    return mcp::write_notification(n);
  });
  return 0;
}
