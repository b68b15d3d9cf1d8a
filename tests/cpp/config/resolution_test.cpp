// Model resolution: from "provider/model" to the settings of one client.
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace zuv::config {
namespace {

CodeConfig from(const char* hcl) { return CodeConfig::from_hcl(hcl); }

// Two providers share the name "openai", and the first one wins: "second-only" belongs to the
// second and is never found. The "keyless" provider has no key of its own, so of its models only
// "with-key" can yield a client.
constexpr const char* kCatalogue = R"(
thinking_budget = 4000
providers {
  name = "openai"
  api_key = "provider-key"
  base_url = "https://provider.example/v1"
  session_id_header = "X-Provider-Session"
  headers {
    X-Shared = "provider"
    X-Provider-Only = "p"
  }
  models {
    id = "gpt"
    limit { output = 8192 }
  }
  models {
    id = "own"
    api_key = ""
    base_url = "https://model.example"
    session_id_header = "X-Model-Session"
    temperature = false
    reasoning = true
    headers {
      X-Shared = "model"
      x-shared = "lower"
    }
  }
  models {
    id = "org/model"
  }
}
providers {
  name = "openai"
  models { id = "second-only" }
}
providers {
  name = "keyless"
  models { id = "m" }
  models {
    id = "with-key"
    api_key = "model-key"
  }
}
)";

TEST(ModelResolution, DefaultModelLookup) {
  struct Case {
    const char* default_model;
    bool resolves;
  } cases[] = {
      {"openai/gpt", true},   {"openai", false},           {"openai/org/model", true}, {"OpenAI/gpt", false},
      {"openai/second-only", false}, {"keyless/m", false}, {"keyless/with-key", true}, {"/gpt", false},
  };
  // The string is split at its first slash, so "openai/org/model" means provider "openai" and
  // model "org/model". Without a slash, with an empty provider name or with different letter case,
  // nothing resolves. "keyless/m" fails for another reason: neither the model nor its provider has
  // a key.
  for (const auto& c : cases) {
    CodeConfig cfg = from(kCatalogue);
    cfg.default_model = c.default_model;
    EXPECT_EQ(cfg.default_llm_config().has_value(), c.resolves) << c.default_model;
  }
  CodeConfig none = from(kCatalogue);
  EXPECT_FALSE(none.default_model_config());
  none.default_model = "openai/org/model";
  auto pair = none.default_model_config();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->second->id, "org/model");
  // Comparing addresses shows that the pair points into the config's own provider list, so the
  // config must outlive the pair.
  EXPECT_EQ(pair->first, &none.providers[0]);
}

TEST(ModelResolution, ProviderLevelSettings) {
  CodeConfig cfg = from(kCatalogue);
  auto s = cfg.llm_config("openai", "gpt");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->provider, "openai");
  EXPECT_EQ(s->model, "gpt");
  EXPECT_EQ(s->api_key, "provider-key");
  EXPECT_EQ(s->base_url, "https://provider.example/v1");
  EXPECT_EQ(s->session_id_header, "X-Provider-Session");
  EXPECT_EQ(s->headers, (std::map<std::string, std::string>{{"X-Provider-Only", "p"}, {"X-Shared", "provider"}}));
  EXPECT_EQ(s->max_tokens, 8192u);
  EXPECT_FALSE(s->thinking_budget);  // not a reasoning model
  EXPECT_FALSE(s->disable_temperature);
  EXPECT_FALSE(s->temperature || s->session_id || s->retry_config);
}

TEST(ModelResolution, ModelLevelSettingsWin) {
  CodeConfig cfg = from(kCatalogue);
  auto s = cfg.llm_config("openai", "own");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->api_key, "");  // present but empty still counts
  EXPECT_EQ(s->base_url, "https://model.example");
  EXPECT_EQ(s->session_id_header, "X-Model-Session");
  // Model headers are laid over the provider's by exact name. "X-Shared" is replaced,
  // "X-Provider-Only" is inherited, and "x-shared" stays a separate entry because the map's keys
  // are case-sensitive.
  EXPECT_EQ(s->headers, (std::map<std::string, std::string>{
                            {"X-Provider-Only", "p"}, {"X-Shared", "model"}, {"x-shared", "lower"}}));
  EXPECT_FALSE(s->max_tokens);  // limit.output 0
  // The budget of 4000 is set at the top of the catalogue and reaches this model only because it
  // has reasoning = true; "gpt" above gets none.
  EXPECT_EQ(s->thinking_budget, 4000u);
  EXPECT_TRUE(s->disable_temperature);

  auto k = cfg.llm_config("keyless", "with-key");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->api_key, "model-key");
  EXPECT_TRUE(k->headers.empty());
  EXPECT_FALSE(k->base_url || k->session_id_header);
  EXPECT_FALSE(cfg.llm_config("keyless", "m"));
  EXPECT_FALSE(cfg.llm_config("openai", "missing"));
  EXPECT_FALSE(cfg.llm_config("nobody", "gpt"));
}

}  // namespace
}  // namespace zuv::config
