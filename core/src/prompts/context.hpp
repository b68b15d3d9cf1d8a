#pragma once
// Pluggable sources of extra context for a prompt. The library defines the
// interface, the query it sends and the XML form in which answers join the
// system prompt; the providers themselves come from the embedding program.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"

namespace zuv::context {

enum class ContextType { Memory, Resource, Skill };
// "Memory", "Resource", "Skill"
const char* context_type_text(ContextType t);

// How deep a provider should look; nothing in the library interprets it.
enum class ContextDepth { Shallow, Standard, Deep };

struct ContextQuery {
  std::string query;
  std::vector<ContextType> context_types{ContextType::Resource};
  std::optional<std::string> session_id;
  std::map<std::string, Value> filters;
  std::uint64_t max_results = 10;
  std::uint64_t max_tokens = 4000;
  ContextDepth depth = ContextDepth::Standard;

  explicit ContextQuery(std::string text) : query(std::move(text)) {}
  ContextQuery with_session_id(std::string id) && {
    session_id = std::move(id);
    return std::move(*this);
  }
};

struct ContextItem {
  std::string id;
  ContextType context_type = ContextType::Resource;
  std::string content;
  std::optional<std::string> source;
  std::map<std::string, Value> metadata;
  std::uint64_t token_count = 0;
  float relevance = 0.0f;

  // <context source="..." type="...">\n{content}\n</context>, nothing escaped.
  std::string to_xml() const;
};

struct ContextResult {
  std::vector<ContextItem> items;
  std::uint64_t total_tokens = 0;
  std::string provider;
  bool truncated = false;

  // The items' XML joined with a blank line; empty without items.
  std::string to_xml() const;
};

// Implementations are shared between runs and called from several threads.
class ContextProvider {
 public:
  virtual ~ContextProvider() = default;
  virtual std::string name() const = 0;
  // Blocks until the answer is ready; throws zuv::Error on failure.
  virtual ContextResult query(const ContextQuery& query) = 0;
  // Throws zuv::Error on failure.
  virtual void on_turn_complete(const std::string& session_id, const std::string& prompt,
                                const std::string& answer) = 0;
};

}  // namespace zuv::context
