#pragma once
// The configuration file's contents: providers and their models, the default
// model, directories, MCP servers and tool settings; read from HCL (or JSON
// written as HCL) through a conversion to JSON with lower camel case keys.
//
// Module config: the configuration file: its records and its HCL reader.
// May use: agent_memory, base, llm, mcp, queue, platform and common.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/llm_config.hpp"
#include "mcp/server_config.hpp"
#include "agent_memory/config.hpp"
#include "platform/json/fwd.hpp"
#include "queue/config.hpp"

namespace zuv::platform::hcl {
struct Body;
struct Expression;
}  // namespace zuv::platform::hcl

namespace zuv::config {

// "memory", "file" or "custom"; read also as {"file": null}.
enum class StorageBackend { Memory, File, Custom };
const json::EnumNames<StorageBackend>& json_enum_names(const StorageBackend*);

struct ModelModalities {
  std::vector<std::string> input;
  std::vector<std::string> output;
  bool operator==(const ModelModalities&) const = default;
};

struct ModelCost {
  double input = 0.0;
  double output = 0.0;
  double cache_read = 0.0;   // "cacheRead"
  double cache_write = 0.0;  // "cacheWrite"
  bool operator==(const ModelCost&) const = default;
};

struct ModelLimit {
  std::uint32_t context = 0;  // 0: not stated
  std::uint32_t output = 0;   // largest output in tokens; 0: not stated
  bool operator==(const ModelLimit&) const = default;
};

// One entry of a provider's `models` (distinct from subagent::ModelConfig).
struct ModelConfig {
  std::string id;  // required: the model identifier sent to the provider
  std::string name;
  std::string family;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> session_id_header;
  bool attachment = false;
  bool reasoning = false;
  bool tool_call = true;
  bool temperature = true;  // accepts a temperature parameter
  std::optional<std::string> release_date;
  ModelModalities modalities;
  ModelCost cost;
  ModelLimit limit;
  bool operator==(const ModelConfig&) const = default;
};

struct ProviderConfig {
  std::string name;  // required
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> session_id_header;
  std::vector<ModelConfig> models;
  bool operator==(const ProviderConfig&) const = default;
};

struct SearchEngineConfig {
  bool enabled = true;
  double weight = 1.0;
  std::optional<std::uint64_t> timeout;
  // Scheme and host the engine's requests go to; absent: the engine's own.
  std::optional<std::string> base_url;
  bool operator==(const SearchEngineConfig&) const = default;
};

struct SearchHealthConfig {
  std::uint32_t max_failures = 3;
  std::uint64_t suspend_seconds = 60;
  bool operator==(const SearchHealthConfig&) const = default;
};

// The web-search settings handed to the web search tool.
struct SearchConfig {
  std::uint64_t timeout = 10;
  std::optional<SearchHealthConfig> health;
  std::map<std::string, SearchEngineConfig> engine;
  bool operator==(const SearchConfig&) const = default;
};

struct AgenticSearchConfig {
  bool enabled = true;
  std::string default_mode = "fast";
  std::uint64_t max_results = 10;
  std::uint64_t context_lines = 2;
  bool operator==(const AgenticSearchConfig&) const = default;
};

struct AgenticParseConfig {
  bool enabled = true;
  std::string default_strategy = "auto";
  std::uint64_t max_chars = 8000;
  bool operator==(const AgenticParseConfig&) const = default;
};

struct DocumentCacheConfig {
  bool enabled = true;
  std::optional<std::filesystem::path> directory;
  bool operator==(const DocumentCacheConfig&) const = default;
};

struct DocumentOcrConfig {
  bool enabled = true;
  std::optional<std::string> model;
  std::optional<std::string> prompt;
  std::uint64_t max_images = 8;
  std::uint32_t dpi = 144;
  std::optional<std::string> provider;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  bool operator==(const DocumentOcrConfig&) const = default;
};

struct DocumentParserConfig {
  bool enabled = true;
  std::uint64_t max_file_size_mb = 50;
  std::optional<DocumentOcrConfig> ocr;
  std::optional<DocumentCacheConfig> cache;
  bool operator==(const DocumentParserConfig&) const = default;
};

struct CodeConfig {
  std::optional<std::string> default_model;  // "provider/model"
  std::vector<ProviderConfig> providers;
  StorageBackend storage_backend = StorageBackend::File;
  std::optional<std::filesystem::path> sessions_dir;
  std::optional<std::string> storage_url;
  std::vector<std::filesystem::path> skill_dirs;
  std::vector<std::filesystem::path> agent_dirs;
  std::optional<std::uint64_t> max_tool_rounds;
  std::optional<std::uint64_t> thinking_budget;  // applied to reasoning models only
  std::optional<memory::MemoryConfig> memory;
  std::optional<queue::SessionQueueConfig> queue;
  std::optional<SearchConfig> search;
  std::optional<AgenticSearchConfig> agentic_search;
  std::optional<AgenticParseConfig> agentic_parse;
  std::optional<DocumentParserConfig> document_parser;
  std::vector<mcp::McpServerConfig> mcp_servers;

  // Reads a configuration file (HCL; a ".json" file is read as HCL too).
  // Throws CodeError (Config): "config file path must not contain NUL
  // characters", "Failed to read config file {}: {}" or "Failed to parse HCL
  // config {}: {}" around the error of from_hcl.
  static CodeConfig from_file(const std::filesystem::path& path);
  // Throws CodeError (Config): "Failed to parse HCL: {}" (syntax) or
  // "Failed to deserialize HCL config: {}" (the JSON reader's message).
  static CodeConfig from_hcl(std::string_view text);

  // The provider and model entries that `default_model` names, if any.
  std::optional<std::pair<const ProviderConfig*, const ModelConfig*>> default_model_config() const;
  // Client settings of the default model; none when it cannot be resolved or has no API key.
  std::optional<llm::LlmConfig> default_llm_config() const;
  // Client settings of a model of the first provider of that name.
  std::optional<llm::LlmConfig> llm_config(std::string_view provider, std::string_view model) const;
};

const json::Schema<ModelModalities>& json_schema(const ModelModalities*);
const json::Schema<ModelCost>& json_schema(const ModelCost*);
const json::Schema<ModelLimit>& json_schema(const ModelLimit*);
const json::Schema<ModelConfig>& json_schema(const ModelConfig*);
const json::Schema<ProviderConfig>& json_schema(const ProviderConfig*);
const json::Schema<SearchEngineConfig>& json_schema(const SearchEngineConfig*);
const json::Schema<SearchHealthConfig>& json_schema(const SearchHealthConfig*);
const json::Schema<SearchConfig>& json_schema(const SearchConfig*);
const json::Schema<AgenticSearchConfig>& json_schema(const AgenticSearchConfig*);
const json::Schema<AgenticParseConfig>& json_schema(const AgenticParseConfig*);
const json::Schema<DocumentCacheConfig>& json_schema(const DocumentCacheConfig*);
const json::Schema<DocumentOcrConfig>& json_schema(const DocumentOcrConfig*);
const json::Schema<DocumentParserConfig>& json_schema(const DocumentParserConfig*);
const json::Schema<CodeConfig>& json_schema(const CodeConfig*);

// ---- the HCL conversion (steps of from_hcl) ----

// A body as a JSON object: attributes first, then blocks; keys camel-cased
// unless `raw`; "providers", "models" and "mcp_servers" blocks gathered into
// arrays; the keys directly inside "env" and "headers" blocks kept as written.
Value hcl_body_to_json_inner(const platform::hcl::Body& body, bool raw);
Value hcl_expr_to_json(const platform::hcl::Expression& expr);
// The function-call case: env("NAME"); any other function gives "name()".
Value eval_func_call(const platform::hcl::Expression& call);
// "max_tool_rounds" -> "maxToolRounds" (full Unicode upper-casing).
std::string snake_to_camel(std::string_view name);

}  // namespace zuv::config
