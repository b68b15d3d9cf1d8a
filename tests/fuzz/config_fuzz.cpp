// libFuzzer target for the two parsers that read outside input: the HCL
// configuration parser (with its conversion and the record reader) and the
// strict JSON reader of the conversation form. Built only with
// -DZUV_BUILD_FUZZ=ON (clang). Invariants: no crash, no exception other than
// the documented error types, and a conversation that reads writes back to
// text that reads to the same conversation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "base/base.hpp"
#include "llm/types.hpp"
#include "platform/hcl.hpp"
#include "platform/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  try {
    zuv::config::CodeConfig::from_hcl(text);
  } catch (const zuv::CodeError&) {
  }

  try {
    auto msgs = zuv::json::from_str<std::vector<zuv::llm::Message>>(text);
    std::string again = zuv::json::to_string(msgs);
    auto back = zuv::json::from_str<std::vector<zuv::llm::Message>>(again);
    if (!(back == msgs)) std::abort();
    if (zuv::json::to_string(back) != again) std::abort();
  } catch (const zuv::json::JsonError&) {
  }

  try {
    zuv::Value v = zuv::json::parse(text);
    if (zuv::json::parse(zuv::json::dump(v)) != v) std::abort();
  } catch (const zuv::json::JsonError&) {
  }
  return 0;
}
