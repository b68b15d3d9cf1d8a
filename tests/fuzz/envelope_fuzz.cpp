// libFuzzer target for the harness protocol's JSON-RPC envelope: the strict
// response reader, and requests and notifications written around any
// parameters. Built only with -DZUV_BUILD_FUZZ=ON (clang). Invariants: no
// crash, no exception other than json::JsonError from the reader; a
// response that reads writes back to text that reads to the same text; a
// written request or notification is JSON that carries its method and
// parameters unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "harness/src/protocol/envelope.hpp"
#include "platform/json/json.hpp"

namespace protocol = zuv_qlx::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = zuv::fuzz::as_text(data, size);

  zuv::fuzz::check_rewrite(text, protocol::parse_response, [](const auto& r) { return zuv::json::to_string(r); });

  try {
    zuv::Value params = zuv::json::parse(text);
    auto request = zuv::json::parse(protocol::to_json_text(protocol::QlxRequest::make(protocol::kMethodEvent, params)));
    if (request.at("method") != protocol::kMethodEvent || request.at("params") != params) std::abort();
    auto note = zuv::json::parse(protocol::to_json_text(protocol::QlxNotification::make(protocol::kMethodBatch, params)));
    if (note.at("method") != protocol::kMethodBatch || note.at("params") != params) std::abort();
  } catch (const zuv::json::JsonError&) {
  }
  return 0;
}
