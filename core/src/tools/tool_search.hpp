#pragma once
// Ranking a session's tools by their relevance to a text query, so that only
// the tools that fit a request need be offered to the model.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zuv::tool_search {

struct ToolEntry {
  std::string name;
  std::string description;            // not read by the search
  std::vector<std::string> keywords;  // compared exactly with the lower-case query terms
  bool always_include = false;        // offered even when it does not score
};

struct ToolMatch {
  std::string name;
  float relevance = 0;  // 0 to 1
  bool always_include = false;
};

// The query's terms: split at Unicode white space, stripped of leading and
// trailing characters that are not letters or digits, lower-cased (Unicode);
// terms of one byte or less are dropped. Order kept, repeats kept.
std::vector<std::string> tokenize(std::string_view query);

// (partial × 0.5 + exact) ÷ (terms × 2), capped at 1: an exact keyword match
// adds 2 to `exact`; otherwise a keyword containing the term or contained in
// it, or else the lower-case tool name containing it, adds 1 to `partial`.
// 0 without terms or keywords.
float compute_relevance(const std::vector<std::string>& terms, const ToolEntry& entry);

class ToolIndex {
 public:
  std::size_t max_results = 10;  // the most matches a search returns
  float min_relevance = 0.1f;    // the score a tool needs to be returned
  bool include_always = true;    // whether always_include tools pass regardless of score
  bool enabled = true;           // a disabled index returns every tool

  // Adds or replaces the entry of that name (a replaced entry keeps its place).
  void add(ToolEntry entry);
  bool remove(std::string_view name);
  std::size_t size() const { return entries_.size(); }
  const std::vector<ToolEntry>& entries() const { return entries_; }

  // Best first. Disabled: every entry at 1.0, in index order, not cut. A query
  // without terms: the always_include entries at 1.0, not cut. Otherwise the
  // entries that are always included (when include_always) or score at least
  // min_relevance, sorted by score (stable), cut to min(max_results, limit).
  std::vector<ToolMatch> search(std::string_view query, std::size_t limit) const;

 private:
  // Insertion order stands in for the map's iteration order.
  std::vector<ToolEntry> entries_;
  std::unordered_map<std::string, std::size_t> by_name_;
};

}  // namespace zuv::tool_search
