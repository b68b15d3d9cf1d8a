// Configuration records and model resolution.
#include "config/config.hpp"

#include "platform/json/json.hpp"

namespace zuv::config {

// Ties each storage backend to its text in the configuration. A new enumerator needs a row here,
// since the names are not derived from the code.
const json::EnumNames<StorageBackend>& json_enum_names(const StorageBackend*) {
  static const json::EnumNames<StorageBackend> names{
      {{StorageBackend::Memory, "memory"}, {StorageBackend::File, "file"}, {StorageBackend::Custom, "custom"}}};
  return names;
}

// The parameter is unnamed and never read: its type alone picks the overload, so the pointer need
// not point to an object. The table is a local static, built by the first call, with other threads
// waiting until it is complete; later calls return a reference to the same object. The other
// schema functions below work the same way.
const json::Schema<ModelModalities>& json_schema(const ModelModalities*) {
  static const auto s = json::Record<ModelModalities>("ModelModalities")
                            .field("input", &ModelModalities::input)
                            .field("output", &ModelModalities::output);
  return s;
}

const json::Schema<ModelCost>& json_schema(const ModelCost*) {
  static const auto s = json::Record<ModelCost>("ModelCost")
                            .field("input", &ModelCost::input)
                            .field("output", &ModelCost::output)
                            .field("cacheRead", &ModelCost::cache_read)
                            .field("cacheWrite", &ModelCost::cache_write);
  return s;
}

// An output limit of 0 has a meaning of its own: build_settings() takes it as no limit given and
// leaves max_tokens untouched.
const json::Schema<ModelLimit>& json_schema(const ModelLimit*) {
  static const auto s =
      json::Record<ModelLimit>("ModelLimit").field("context", &ModelLimit::context).field("output", &ModelLimit::output);
  return s;
}

// Only id is marked as required, as it is the key by which find_model() looks a model up. apiKey,
// baseUrl, headers and sessionIdHeader also exist on the provider; build_settings() combines the
// two levels.
const json::Schema<ModelConfig>& json_schema(const ModelConfig*) {
  using M = ModelConfig;
  static const auto s = json::Record<M>("ModelConfig")
                            .field("id", &M::id, json::required)
                            .field("name", &M::name)
                            .field("family", &M::family)
                            .field("apiKey", &M::api_key)
                            .field("baseUrl", &M::base_url)
                            .field("headers", &M::headers)
                            .field("sessionIdHeader", &M::session_id_header)
                            .field("attachment", &M::attachment)
                            .field("reasoning", &M::reasoning)
                            .field("toolCall", &M::tool_call)
                            .field("temperature", &M::temperature)
                            .field("releaseDate", &M::release_date)
                            .field("modalities", &M::modalities)
                            .field("cost", &M::cost)
                            .field("limit", &M::limit);
  return s;
}

// The name is what the part of the default model before the slash is compared with, so renaming a
// provider means changing defaultModel too.
const json::Schema<ProviderConfig>& json_schema(const ProviderConfig*) {
  using P = ProviderConfig;
  static const auto s = json::Record<P>("ProviderConfig")
                            .field("name", &P::name, json::required)
                            .field("apiKey", &P::api_key)
                            .field("baseUrl", &P::base_url)
                            .field("headers", &P::headers)
                            .field("sessionIdHeader", &P::session_id_header)
                            .field("models", &P::models);
  return s;
}

const json::Schema<SearchEngineConfig>& json_schema(const SearchEngineConfig*) {
  using E = SearchEngineConfig;
  static const auto s = json::Record<E>("SearchEngineConfig")
                            .field("enabled", &E::enabled)
                            .field("weight", &E::weight)
                            .field("timeout", &E::timeout, json::seq_required)
                            .field("baseUrl", &E::base_url, json::skip_if_none);
  return s;
}

const json::Schema<SearchHealthConfig>& json_schema(const SearchHealthConfig*) {
  static const auto s = json::Record<SearchHealthConfig>("SearchHealthConfig")
                            .field("maxFailures", &SearchHealthConfig::max_failures)
                            .field("suspendSeconds", &SearchHealthConfig::suspend_seconds);
  return s;
}

// This timeout stands beside the one in SearchEngineConfig; the schemas describe both and do not
// merge them.
const json::Schema<SearchConfig>& json_schema(const SearchConfig*) {
  static const auto s = json::Record<SearchConfig>("SearchConfig")
                            .field("timeout", &SearchConfig::timeout)
                            .field("health", &SearchConfig::health)
                            .field("engine", &SearchConfig::engine);
  return s;
}

const json::Schema<AgenticSearchConfig>& json_schema(const AgenticSearchConfig*) {
  using A = AgenticSearchConfig;
  static const auto s = json::Record<A>("AgenticSearchConfig")
                            .field("enabled", &A::enabled)
                            .field("defaultMode", &A::default_mode)
                            .field("maxResults", &A::max_results, json::via<json::Usize>)
                            .field("contextLines", &A::context_lines, json::via<json::Usize>);
  return s;
}

const json::Schema<AgenticParseConfig>& json_schema(const AgenticParseConfig*) {
  using A = AgenticParseConfig;
  static const auto s = json::Record<A>("AgenticParseConfig")
                            .field("enabled", &A::enabled)
                            .field("defaultStrategy", &A::default_strategy)
                            .field("maxChars", &A::max_chars, json::via<json::Usize>);
  return s;
}

const json::Schema<DocumentCacheConfig>& json_schema(const DocumentCacheConfig*) {
  static const auto s = json::Record<DocumentCacheConfig>("DocumentCacheConfig")
                            .field("enabled", &DocumentCacheConfig::enabled)
                            .field("directory", &DocumentCacheConfig::directory);
  return s;
}

// provider, baseUrl and apiKey here belong to OCR alone: build_settings() does not read them when
// it resolves a chat model.
const json::Schema<DocumentOcrConfig>& json_schema(const DocumentOcrConfig*) {
  using O = DocumentOcrConfig;
  static const auto s = json::Record<O>("DocumentOcrConfig")
                            .field("enabled", &O::enabled)
                            .field("model", &O::model)
                            .field("prompt", &O::prompt)
                            .field("maxImages", &O::max_images, json::via<json::Usize>)
                            .field("dpi", &O::dpi)
                            .field("provider", &O::provider)
                            .field("baseUrl", &O::base_url)
                            .field("apiKey", &O::api_key);
  return s;
}

const json::Schema<DocumentParserConfig>& json_schema(const DocumentParserConfig*) {
  using D = DocumentParserConfig;
  static const auto s = json::Record<D>("DocumentParserConfig")
                            .field("enabled", &D::enabled)
                            .field("maxFileSizeMb", &D::max_file_size_mb)
                            .field("ocr", &D::ocr)
                            .field("cache", &D::cache);
  return s;
}

// The quoted keys are the stored format, so a C++ member can be renamed freely but a key cannot
// without affecting existing files. Several camelCase keys also list a snake_case alias;
// storageBackend, sessionsDir, storageUrl and documentParser have none.
const json::Schema<CodeConfig>& json_schema(const CodeConfig*) {
  using C = CodeConfig;
  static const auto s = json::Record<C>("CodeConfig")
                            .field("defaultModel", &C::default_model, json::alias("default_model"))
                            .field("providers", &C::providers)
                            .field("storageBackend", &C::storage_backend)
                            .field("sessionsDir", &C::sessions_dir, json::seq_required)
                            .field("storageUrl", &C::storage_url)
                            .field("skillDirs", &C::skill_dirs, json::alias("skill_dirs"))
                            .field("agentDirs", &C::agent_dirs, json::alias("agent_dirs"))
                            .field("maxToolRounds", &C::max_tool_rounds, json::alias("max_tool_rounds"),
                                   json::via<json::Usize>)
                            .field("thinkingBudget", &C::thinking_budget, json::alias("thinking_budget"),
                                   json::via<json::Usize>)
                            .field("memory", &C::memory)
                            .field("queue", &C::queue)
                            .field("search", &C::search)
                            .field("agenticSearch", &C::agentic_search, json::alias("agentic_search"))
                            .field("agenticParse", &C::agentic_parse, json::alias("agentic_parse"))
                            .field("documentParser", &C::document_parser)
                            .field("mcpServers", &C::mcp_servers, json::alias("mcp_servers"));
  return s;
}

// ---- model resolution ----

namespace {

// Compares names and ids exactly, including case, and returns a pointer into providers, or null.
// found_provider is written only on success, so callers must test the returned model before they
// use the provider.
const ModelConfig* find_model(const std::vector<ProviderConfig>& providers, std::string_view provider,
                              std::string_view model, const ProviderConfig** found_provider) {
  for (const auto& p : providers) {
    if (p.name != provider) continue;
    // only the first provider of that name is searched
    for (const auto& m : p.models) {
      if (m.id == model) {
        *found_provider = &p;
        return &m;
      }
    }
    // Stops even if a later provider has the same name: with two entries called acme, a model
    // listed only in the second is not found.
    return nullptr;
  }
  return nullptr;
}

// Returns a reference to one of its arguments, so both must outlive the result; the callers pass
// members of the configuration. Presence decides, not content: an empty string set on the model
// still wins over the provider's value. If neither is present, the result is b, which is empty.
template <class T>
const std::optional<T>& first_present(const std::optional<T>& a, const std::optional<T>& b) {
  return a ? a : b;
}

}  // namespace

// The pointers lead into this object's providers, so they hold only while the configuration lives
// and that list and its models are not changed. On success neither pointer is null. A missing API
// key does not matter here, so this can find a model for which default_llm_config() returns
// nothing.
std::optional<std::pair<const ProviderConfig*, const ModelConfig*>> CodeConfig::default_model_config() const {
  if (!default_model) return std::nullopt;
  // Splits at the first slash, so a model id may contain more of them: "acme/fast/v2" means
  // provider "acme" and model "fast/v2". A text with no slash names no provider and gives no
  // result.
  auto slash = default_model->find('/');
  if (slash == std::string::npos) return std::nullopt;
  // A view avoids copying the two parts; it stays valid because default_model is not changed
  // during the lookup.
  std::string_view text = *default_model;
  const ProviderConfig* provider = nullptr;
  const ModelConfig* model = find_model(providers, text.substr(0, slash), text.substr(slash + 1), &provider);
  if (!model) return std::nullopt;
  return std::make_pair(provider, model);
}

namespace {

// Merges the two levels into the settings for one model, with the model's own values before the
// provider's. p must be the provider that m was found in, since its name goes into the result.
std::optional<llm::LlmConfig> build_settings(const ProviderConfig& p, const ModelConfig& m,
                                             const std::optional<std::uint64_t>& thinking_budget) {
  const auto& api_key = first_present(m.api_key, p.api_key);
  // The key is the one setting that must exist on either level; without it there is no
  // configuration at all, not a partial one.
  if (!api_key) return std::nullopt;
  const auto& base_url = first_present(m.base_url, p.base_url);
  // Starts from a copy, so the provider's headers stay unchanged for its other models.
  std::map<std::string, std::string> headers = p.headers;
  // The model replaces a header of the same name and adds the rest: provider A=1, B=2 with model
  // B=3, C=4 gives A=1, B=3, C=4. The map compares names with case, so X-Id and x-id remain two
  // entries.
  for (const auto& [k, v] : m.headers) headers[k] = v;
  const auto& session_id_header = first_present(m.session_id_header, p.session_id_header);

  llm::LlmConfig cfg(p.name, m.id, *api_key);
  // The optional settings are applied only when present; otherwise the value that the LlmConfig
  // constructor chose stays in place.
  if (base_url) cfg = cfg.with_base_url(*base_url);
  if (!headers.empty()) cfg = cfg.with_headers(std::move(headers));
  if (session_id_header) cfg = cfg.with_session_id_header(*session_id_header);
  if (m.limit.output != 0) cfg.max_tokens = m.limit.output;
  // The budget is set for the whole configuration but reaches only models marked as reasoning:
  // 8000 is dropped for a model without that mark. A budget of 0 that is present is still passed
  // on.
  if (thinking_budget && m.reasoning) cfg.thinking_budget = *thinking_budget;
  // Works one way only: it switches temperature off for a model without it and otherwise leaves
  // the flag alone.
  if (!m.temperature) cfg.disable_temperature = true;
  return cfg;
}

}  // namespace

// Returns nothing when the default model is unset, has no slash or is not found, and also when
// neither level has an API key. The caller cannot tell these apart from the result.
std::optional<llm::LlmConfig> CodeConfig::default_llm_config() const {
  auto pair = default_model_config();
  if (!pair) return std::nullopt;
  return build_settings(*pair->first, *pair->second, thinking_budget);
}

// Takes provider and model separately, so nothing is split and a slash in the model id needs no
// care. The shared thinking budget applies here just as for the default model.
std::optional<llm::LlmConfig> CodeConfig::llm_config(std::string_view provider, std::string_view model) const {
  const ProviderConfig* p = nullptr;
  const ModelConfig* m = find_model(providers, provider, model, &p);
  if (!m) return std::nullopt;
  return build_settings(*p, *m, thinking_budget);
}

}  // namespace zuv::config
