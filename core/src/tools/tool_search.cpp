/*
 * Scores tools against a text query by comparing its terms with each entry's keywords and
 * lower-cased name. A search splits the query once, scores the entries in index order, then sorts
 * and cuts the matches. The entries sit in a vector, and a map from name to position goes with it;
 * add and remove must keep the two in step, since a stale position would make add overwrite the
 * wrong entry.
 */
#include "tools/tool_search.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "platform/text.hpp"

namespace zuv::tool_search {

namespace {

// Goes by Unicode properties, so letters and decimal digits of any script count.
bool is_alnum(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_isdigit(c); }

// Strips leading and trailing characters that are not letters or digits.
std::string_view strip_non_alnum(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto len = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // ICU gives a negative value for malformed UTF-8, so broken bytes at either end are stripped
    // like punctuation.
    if (c >= 0 && is_alnum(c)) break;
    begin = i;
  }
  // If the first loop found no letter or digit, begin equals len, the second loop does not run and
  // the result is empty.
  int32_t end = len;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, begin, i, c);
    if (c >= 0 && is_alnum(c)) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

// "Read (files), a!" gives "read" and "files": the brackets, comma and exclamation mark are
// stripped, and "a" is dropped as a single byte.
std::vector<std::string> tokenize(std::string_view query) {
  std::vector<std::string> terms;
  const auto* p = reinterpret_cast<const uint8_t*>(query.data());
  auto len = static_cast<int32_t>(query.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i, end = i;
    // One piece: up to the next white space character.
    while (i < len) {
      int32_t at = i;
      UChar32 c;
      U8_NEXT(p, i, len, c);
      if (c >= 0 && platform::is_unicode_whitespace(static_cast<char32_t>(c))) {
        // The piece ends before the white space while i is already past it, so the next piece
        // starts behind it. Repeated spaces give empty pieces, which are dropped below.
        end = at;
        break;
      }
      end = i;
    }
    std::string_view piece = strip_non_alnum(query.substr(static_cast<std::size_t>(start),
                                                          static_cast<std::size_t>(end - start)));
    if (!piece.empty()) {
      std::string lower = platform::to_lower(piece);
      // Counts bytes, not characters: a lone "é" takes two bytes in UTF-8 and is kept.
      if (lower.size() > 1) terms.push_back(std::move(lower));
    }
  }
  return terms;
}

float compute_relevance(const std::vector<std::string>& terms, const ToolEntry& entry) {
  if (terms.empty() || entry.keywords.empty()) return 0.0f;
  const std::string name = platform::to_lower(entry.name);
  std::size_t exact = 0, partial = 0;
  for (const auto& term : terms) {
    bool is_exact = std::any_of(entry.keywords.begin(), entry.keywords.end(),
                                [&](const std::string& k) { return k == term; });
    if (is_exact) {
      exact += 2;
      continue;
    }
    bool is_partial = std::any_of(entry.keywords.begin(), entry.keywords.end(), [&](const std::string& k) {
      return k.find(term) != std::string::npos || term.find(k) != std::string::npos;
    });
    if (is_partial || name.find(term) != std::string::npos) ++partial;
  }
  // Terms "read" and "file" against keywords "read" and "files" give exact 2 and partial 1, so
  // (0.5 + 2) / 4 = 0.625. A single partial match among five terms gives 0.5 / 10 = 0.05, below
  // the default min_relevance.
  float score = (static_cast<float>(partial) * 0.5f + static_cast<float>(exact)) /
                (static_cast<float>(terms.size()) * 2.0f);
  return std::min(score, 1.0f);
}

void ToolIndex::add(ToolEntry entry) {
  auto it = by_name_.find(entry.name);
  if (it != by_name_.end()) {
    // The name and position are unchanged, so by_name_ stays right as it is.
    entries_[it->second] = std::move(entry);
    return;
  }
  // Must come before the push: size() is still the new entry's position, and entry.name has not
  // been moved away.
  by_name_.emplace(entry.name, entries_.size());
  entries_.push_back(std::move(entry));
}

bool ToolIndex::remove(std::string_view name) {
  auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
  // The erase moved every later entry down by one, so the positions are rebuilt from scratch.
  by_name_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) by_name_.emplace(entries_[i].name, i);
  return true;
}

std::vector<ToolMatch> ToolIndex::search(std::string_view query, std::size_t limit) const {
  std::vector<ToolMatch> out;
  if (!enabled) {
    for (const auto& e : entries_) out.push_back({e.name, 1.0f, e.always_include});
    return out;
  }
  const std::vector<std::string> terms = tokenize(query);
  // Also reached by a query such as "? a", whose pieces are all dropped.
  if (terms.empty()) {
    for (const auto& e : entries_) {
      if (e.always_include) out.push_back({e.name, 1.0f, true});
    }
    return out;
  }
  for (const auto& e : entries_) {
    float score = compute_relevance(terms, e);
    if ((e.always_include && include_always) || score >= min_relevance) {
      out.push_back({e.name, score, e.always_include});
    }
  }
  // Entries with equal scores keep their index order. One that passed only through always_include
  // keeps its real score, possibly 0, and so sorts towards the end, where the cut below falls.
  std::stable_sort(out.begin(), out.end(), [](const ToolMatch& a, const ToolMatch& b) { return a.relevance > b.relevance; });
  out.resize(std::min({out.size(), max_results, limit}));
  return out;
}

}  // namespace zuv::tool_search
