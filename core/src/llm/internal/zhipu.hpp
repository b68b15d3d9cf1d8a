#pragma once
// Zhipu's chat API speaks the chat-completions protocol at a path of its own:
// this client is a preset of the OpenAI-compatible client and forwards to it.
#include <string>
#include <string_view>

#include "llm/openai.hpp"

namespace zuv::llm {

class ZhipuClient : public LlmClient {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://open.bigmodel.cn";
  static constexpr std::string_view kChatPath = "/api/paas/v4/chat/completions";

  // Throws zuv::Error "failed to build default HTTP client" when its transport cannot be built.
  ZhipuClient(std::string api_key, std::string model);

  platform::Async<LlmResponse> complete(const History& messages, const std::optional<std::string>& system,
                                        const ToolList& tools,
                                        const platform::CancellationToken* cancel = nullptr) override;
  platform::Async<LlmStream> complete_streaming(const History& messages,
                                                const std::optional<std::string>& system, const ToolList& tools,
                                                const platform::CancellationToken* cancel = nullptr) override;

  OpenAiClient inner;
};

}  // namespace zuv::llm
