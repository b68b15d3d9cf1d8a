/*
 * Builds an OpenAiClient with this provider's name, base URL and chat path and passes both kinds
 * of call to it, so request bodies and the reading of answers are the inner client's work.
 */
#include "llm/internal/zhipu.hpp"

namespace zuv::llm {

namespace {
OpenAiClient make_inner(std::string api_key, std::string model) {
  OpenAiClient c(std::move(api_key), std::move(model));
  c.provider_name = "zhipu";
  // with_chat_completions_path() can only be called on an rvalue, and it moves the client into its
  // result.
  return std::move(c).with_base_url(ZhipuClient::kDefaultBaseUrl).with_chat_completions_path(ZhipuClient::kChatPath);
}
}  // namespace

ZhipuClient::ZhipuClient(std::string api_key, std::string model)
    : inner(make_inner(std::move(api_key), std::move(model))) {}

// A plain function, not a coroutine: it returns the inner call's awaitable itself.
platform::Async<LlmResponse> ZhipuClient::complete(const History& messages,
                                                   const std::optional<std::string>& system,
                                                   const ToolList& tools,
                                                   const platform::CancellationToken* cancel) {
  return inner.complete(messages, system, tools, cancel);
}

platform::Async<LlmStream> ZhipuClient::complete_streaming(const History& messages,
                                                           const std::optional<std::string>& system,
                                                           const ToolList& tools,
                                                           const platform::CancellationToken* cancel) {
  return inner.complete_streaming(messages, system, tools, cancel);
}

}  // namespace zuv::llm
