#include "llm/request_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "platform/text.hpp"

namespace zuv::llm {

std::string_view wire_rules_name(WireRules rules) { return rules == WireRules::Anthropic ? "Anthropic" : "OpenAI"; }

std::string RequestFault::text() const {
  return fmt::format("message {}: {} ({} refuses such a request)", index, rule, wire_rules_name(provider));
}

std::vector<std::string_view> call_ids(const Message& m) {
  std::vector<std::string_view> ids;
  if (m.role != "assistant") return ids;
  for (const auto& b : m.content)
    if (const auto* u = b.as_tool_use()) ids.push_back(u->id);
  return ids;
}

std::ptrdiff_t call_position(const std::vector<std::string_view>& ids, std::string_view id) {
  auto it = std::find(ids.begin(), ids.end(), id);
  return it == ids.end() ? -1 : it - ids.begin();
}

bool is_results_only(const Message& m) {
  return m.role == "user" && !m.reasoning_content && !m.content.empty() &&
         std::all_of(m.content.begin(), m.content.end(), [](const ContentBlock& b) { return b.as_tool_result(); });
}

ResultGroup result_group(const std::vector<const Message*>& list, std::size_t first,
                         const std::vector<std::string_view>& ids) {
  ResultGroup g;
  std::ptrdiff_t last = -1;
  for (g.end = first; g.end < list.size(); ++g.end) {
    const Message& m = *list[g.end];
    if (m.role != "user") break;
    bool any = false, all_ours = true, in_order = g.in_order;
    for (const auto& b : m.content) {
      const auto* r = b.as_tool_result();
      if (!r) continue;
      any = true;
      const auto at = call_position(ids, r->tool_use_id);
      all_ours = all_ours && at >= 0;
      in_order = in_order && at > last;
      last = at;
    }
    if (!any || !all_ours) break;
    g.in_order = in_order;
    g.results_only = g.results_only && is_results_only(m);
  }
  return g;
}

namespace {

constexpr std::array<std::string_view, 4> kImageTypes = {"image/jpeg", "image/png", "image/gif", "image/webp"};

std::optional<std::string> image_fault(std::string_view media_type, bool empty_data) {
  if (std::find(kImageTypes.begin(), kImageTypes.end(), media_type) == kImageTypes.end())
    return fmt::format("image media type \"{}\" is not one of image/jpeg, image/png, image/gif and image/webp",
                       media_type);
  if (empty_data) return std::string("image data must not be empty");
  return std::nullopt;
}

// What is wrong with the message on its own.
std::optional<std::string> message_fault(const Message& m, WireRules rules) {
  const bool anthropic = rules == WireRules::Anthropic;
  if (m.role != "user" && m.role != "assistant") {
    if (!anthropic && m.role == "system") return std::nullopt;
    if (anthropic && m.role == "system")
      return std::string("role \"system\" is not allowed in the messages: the system prompt goes apart");
    if (anthropic) return fmt::format("role \"{}\" is not one of \"user\" and \"assistant\"", m.role);
    return fmt::format("role \"{}\" is not one of \"system\", \"user\" and \"assistant\"", m.role);
  }
  const bool assistant = m.role == "assistant";
  bool blank = false, kept = false;
  for (const auto& b : m.content) {
    if (b.is_thinking()) continue;
    if (b.is_blank_text()) {
      blank = true;
      continue;
    }
    kept = true;
    if (b.as_tool_use() && !assistant) return std::string("a tool_use block belongs in an assistant message");
    if (b.as_tool_result() && assistant) return std::string("a tool_result block belongs in a user message");
    if (const auto* i = b.as_image())
      if (auto f = image_fault(i->source.media_type, i->source.data.empty())) return f;
    if (const auto* r = b.as_tool_result())
      if (const auto* parts = r->content.as_blocks())
        for (const auto& p : *parts)
          if (const auto* i = p.as_image())
            if (auto f = image_fault(i->source.media_type, i->source.data.empty())) return f;
  }
  // An empty answer is left out of the request, and blank text beside other
  // blocks too; a message of other roles with nothing else stays empty.
  if (!assistant && !kept) {
    if (blank && anthropic) return std::string("text content blocks must contain non-whitespace text");
    if (!blank) return std::string("content must not be empty");
  }
  return std::nullopt;
}

}  // namespace

std::optional<RequestFault> find_request_fault(std::span<const Message> history, std::string_view prompt,
                                               std::span<const Attachment> attachments, WireRules rules) {
  const bool anthropic = rules == WireRules::Anthropic;
  auto fault = [&](std::size_t index, std::string rule) { return RequestFault{index, std::move(rule), rules}; };
  std::vector<const Message*> list;
  list.reserve(history.size());
  for (const auto& m : history) list.push_back(&m);

  std::set<std::string_view> calls;
  bool first = true;  // no message of the request yet
  std::size_t i = 0;
  while (i < list.size()) {
    const Message& m = *list[i];
    if (auto f = message_fault(m, rules)) return fault(i, std::move(*f));
    if (m.is_empty_answer()) {
      ++i;
      continue;
    }
    if (anthropic && first && m.role != "user") return fault(i, "the first message must have role \"user\"");
    first = false;
    const auto ids = call_ids(m);
    for (const auto id : ids)
      if (!calls.insert(id).second) return fault(i, fmt::format("tool_use id '{}' is used more than once", id));
    const std::size_t at = i++;
    if (ids.empty()) {
      for (const auto& b : m.content)
        if (const auto* r = b.as_tool_result())
          return fault(at, fmt::format("tool_result '{}' answers no tool_use of the message right before it",
                                       r->tool_use_id));
      continue;
    }
    const ResultGroup group = result_group(list, i, ids);
    std::vector<int> answers(ids.size(), 0);
    for (std::size_t k = i; k < group.end; ++k) {
      if (auto f = message_fault(*list[k], rules)) return fault(k, std::move(*f));
      // The chat-completions form sends each result as a message of its own
      // and the rest after them: another block amid the results splits them.
      if (!anthropic && k + 1 < group.end && !is_results_only(*list[k]))
        return fault(k, "the tool results of one turn must not be split by other content");
      for (const auto& b : list[k]->content)
        if (const auto* r = b.as_tool_result())
          if (++answers[call_position(ids, r->tool_use_id)] > 1)
            return fault(k, fmt::format("tool_use '{}' has more than one tool_result", r->tool_use_id));
    }
    for (std::size_t c = 0; c < ids.size(); ++c)
      if (answers[c] == 0)
        return fault(at, fmt::format("tool_use '{}' has no tool_result in the message right after it", ids[c]));
    i = group.end;
  }

  const std::size_t at = list.size();
  for (const auto& a : attachments)
    if (auto f = image_fault(a.media_type, a.data.empty())) return fault(at, std::move(*f));
  if (anthropic && attachments.empty() && platform::trim(prompt).empty())
    return fault(at, "text content blocks must contain non-whitespace text");
  return std::nullopt;
}

}  // namespace zuv::llm
