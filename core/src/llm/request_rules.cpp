/*
 * Walks a conversation in sending order and returns the first breach of one provider's rules as a
 * message index and a sentence, or nothing. find_request_fault judges each message on its own
 * through message_fault, then ties an assistant's calls to the user messages after it through
 * call_ids, result_group and call_position. Images in messages, tool results and attachments are
 * all reduced to ImageFacts, so image_fault alone holds the image rules. Ids are gathered as views
 * into the messages, so the history must stay alive and unchanged during a check.
 */
#include "llm/request_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "platform/hash.hpp"
#include "platform/json/value.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace zuv::llm {

std::string_view wire_rules_name(WireRules rules) { return rules == WireRules::Anthropic ? "Anthropic" : "OpenAI"; }

std::string RequestFault::text() const {
  return fmt::format("message {}: {} ({} refuses such a request)", index, rule, wire_rules_name(provider));
}

// The limit itself is allowed: 128 tools pass silently and 129 warn.
void warn_tool_count(std::size_t count, WireRules rules) {
  if (rules != WireRules::OpenAi || count <= kOpenAiToolLimit) return;
  platform::log::python_warning(fmt::format(
      "{} tools are offered to an OpenAI-compatible server, over the {} that OpenAI takes in one request; the "
      "requests go as they are, and a server that holds to that limit refuses them",
      count, kOpenAiToolLimit));
}

// The views borrow the ids held in `m`. An id used twice is listed twice, which lets
// find_request_fault notice the repeat.
std::vector<std::string_view> call_ids(const Message& m) {
  std::vector<std::string_view> ids;
  if (m.role != "assistant") return ids;
  for (const auto& b : m.content)
    if (const auto* u = b.as_tool_use()) ids.push_back(u->id);
  return ids;
}

// The result is signed so that -1 can mean absent: among {a, b}, "b" gives 1 and "c" gives -1. For
// a repeated id the first position counts.
std::ptrdiff_t call_position(const std::vector<std::string_view>& ids, std::string_view id) {
  auto it = std::find(ids.begin(), ids.end(), id);
  return it == ids.end() ? -1 : it - ids.begin();
}

// The test for empty content is needed because all_of holds for an empty list, which would make a
// message without blocks pass as results.
bool is_results_only(const Message& m) {
  return m.role == "user" && !m.reasoning_content && !m.content.empty() &&
         std::all_of(m.content.begin(), m.content.end(), [](const ContentBlock& b) { return b.as_tool_result(); });
}

ResultGroup result_group(const std::vector<const Message*>& list, std::size_t first,
                         const std::vector<std::string_view>& ids) {
  ResultGroup g;
  std::ptrdiff_t last = -1;
  // `end` moves past a message only once it is accepted, so every break leaves it on the first
  // message outside the group. When the first one is refused, `end` equals `first` and both flags
  // stay true.
  for (g.end = first; g.end < list.size(); ++g.end) {
    const Message& m = *list[g.end];
    if (m.role != "user") break;
    // The order is tracked in a local copy and stored in the group only if the whole message is
    // accepted; a refused message must not spoil the flag.
    bool any = false, all_ours = true, in_order = g.in_order;
    for (const auto& b : m.content) {
      const auto* r = b.as_tool_result();
      if (!r) continue;
      any = true;
      const auto at = call_position(ids, r->tool_use_id);
      all_ours = all_ours && at >= 0;
      // `last` carries over from one message to the next. For calls {a, b, c}, results a, c, b sit
      // at 0, 2, 1, and the third fails the test; a repeated result fails too, since its position
      // is not greater than itself.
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

// The largest image each provider takes: the Messages API 5 MB, measured on
// its Base64 text; chat completions 20 MB of image bytes.
constexpr std::size_t kAnthropicImageLimit = std::size_t{5} << 20;
constexpr std::size_t kOpenAiImageLimit = std::size_t{20} << 20;

struct ImageFormat {
  std::string_view media_type, name;
};

// The format the bytes begin with, by their signature; none for other bytes.
std::optional<ImageFormat> image_format(std::string_view head) {
  if (head.starts_with("\x89PNG")) return ImageFormat{"image/png", "PNG"};
  if (head.starts_with("\xFF\xD8\xFF")) return ImageFormat{"image/jpeg", "JPEG"};
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return ImageFormat{"image/gif", "GIF"};
  // The four bytes after "RIFF" are a length and differ from file to file, so they are passed
  // over. The size is tested first because substr throws when its start lies past the end.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP")
    return ImageFormat{"image/webp", "WebP"};
  return std::nullopt;
}

// An image as the rules see it: its first bytes and its sizes.
struct ImageFacts {
  // Borrowed from the caller, which must keep the string in a variable until image_fault has
  // returned.
  std::string_view what;  // "attachment 2", "image 1"
  std::string_view media_type;
  std::string head;  // enough bytes for every signature
  std::size_t bytes = 0;
  std::size_t base64_size = 0;
};

// Base64 writes four characters for each started group of three bytes: 10 bytes give (10 + 2) / 3
// = 4 groups, so 16 characters.
ImageFacts attachment_facts(std::string_view what, const Attachment& a) {
  return {what, a.media_type, a.data.substr(0, 12), a.data.size(), (a.data.size() + 2) / 3 * 4};
}

ImageFacts source_facts(std::string_view what, const ImageSource& s) {
  ImageFacts f{what, s.media_type, {}, 0, s.data.size()};
  // Sixteen Base64 characters decode to 12 bytes, as many as the longest signature (WebP) needs.
  // If they do not decode, the head is empty and matches no format.
  f.head = platform::base64_decode(std::string_view(s.data).substr(0, 16)).value_or("");
  std::size_t pad = 0;
  while (pad < 2 && pad < s.data.size() && s.data[s.data.size() - 1 - pad] == '=') ++pad;
  // The size is worked out without decoding: 16 characters ending in "==" give 12 - 2 = 10 bytes.
  // The min keeps the unsigned subtraction from wrapping on data such as "==", where 2 / 4 * 3 is
  // 0.
  f.bytes = s.data.size() / 4 * 3 - std::min(pad, s.data.size() / 4 * 3);
  return f;
}

std::optional<std::string> image_fault(const ImageFacts& f, WireRules rules) {
  // The comparison is exact, so "image/jpg" or a type in capitals is refused.
  if (std::find(kImageTypes.begin(), kImageTypes.end(), f.media_type) == kImageTypes.end())
    return fmt::format("image media type \"{}\" is not one of image/jpeg, image/png, image/gif and image/webp",
                       f.media_type);
  // Tested before the signature, which empty data would also fail, so that the fault names the
  // real cause.
  if (f.bytes == 0) return std::string("image data must not be empty");
  const auto format = image_format(f.head);
  if (!format)
    return fmt::format("{} is labelled {} but its bytes are not a JPEG, PNG, GIF or WebP image", f.what, f.media_type);
  if (format->media_type != f.media_type)
    return fmt::format("{} is labelled {} but its bytes are a {} image: the media type must match the bytes", f.what,
                       f.media_type, format->name);
  // The largest image that passes is 3,932,160 raw bytes, which make exactly 5,242,880 Base64
  // characters; one byte more makes 5,242,884.
  if (rules == WireRules::Anthropic && f.base64_size > kAnthropicImageLimit)
    return fmt::format("{} is {} bytes in Base64, over the {} bytes (5 MB) allowed per image", f.what,
                       f.base64_size, kAnthropicImageLimit);
  if (rules == WireRules::OpenAi && f.bytes > kOpenAiImageLimit)
    return fmt::format("{} is {} bytes, over the {} bytes (20 MB) allowed per image", f.what, f.bytes,
                       kOpenAiImageLimit);
  return std::nullopt;
}

// "a string", "a list", ... for a value that is no object.
std::string_view json_kind_name(const Value& v) {
  if (v.is_string()) return "a string";
  if (v.is_array()) return "a list";
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  // An object would end up here too, so the caller has to rule it out first, as message_fault
  // does.
  return "a number";
}

// What is wrong with the message on its own.
std::optional<std::string> message_fault(const Message& m, WireRules rules) {
  const bool anthropic = rules == WireRules::Anthropic;
  if (m.role != "user" && m.role != "assistant") {
    // Returns before the blocks are looked at, so a system message passes here even with empty
    // content.
    if (!anthropic && m.role == "system") return std::nullopt;
    if (anthropic && m.role == "system")
      return std::string("role \"system\" is not allowed in the messages: the system prompt goes apart");
    if (anthropic) return fmt::format("role \"{}\" is not one of \"user\" and \"assistant\"", m.role);
    return fmt::format("role \"{}\" is not one of \"system\", \"user\" and \"assistant\"", m.role);
  }
  const bool assistant = m.role == "assistant";
  bool blank = false, kept = false;
  int images = 0;  // counted in the message, those of tool results included
  for (const auto& b : m.content) {
    // Thinking sets neither flag, so a user message holding nothing else is refused as empty.
    if (b.is_thinking()) continue;
    if (b.is_blank_text()) {
      blank = true;
      continue;
    }
    kept = true;
    if (b.as_tool_use() && !assistant) return std::string("a tool_use block belongs in an assistant message");
    if (const auto* u = b.as_tool_use(); u && anthropic && !u->input.is_object())
      return fmt::format("tool_use '{}' has input that is {}, not a JSON object", u->id, json_kind_name(u->input));
    if (b.as_tool_result() && assistant) return std::string("a tool_result block belongs in a user message");
    if (const auto* i = b.as_image()) {
      // One counter serves the whole message: after a tool result with two images, an image block
      // beside it is "image 3".
      const std::string what = fmt::format("image {}", ++images);
      if (auto f = image_fault(source_facts(what, i->source), rules)) return f;
    }
    if (const auto* r = b.as_tool_result())
      if (const auto* parts = r->content.as_blocks())
        for (const auto& p : *parts)
          if (const auto* i = p.as_image()) {
            const std::string what = fmt::format("image {}", ++images);
            if (auto f = image_fault(source_facts(what, i->source), rules)) return f;
          }
  }
  // An empty answer is left out of the request, and blank text beside other
  // blocks too; a message of other roles with nothing else stays empty.
  if (!assistant && !kept) {
    // Blank text alone is a fault for Anthropic only; without even blank text, both rule sets
    // refuse the message.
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

  // Ids from the whole history, so reusing one in a much later turn is a fault as well.
  std::set<std::string_view> calls;
  bool first = true;  // no message of the request yet
  std::size_t i = 0;
  while (i < list.size()) {
    const Message& m = *list[i];
    if (auto f = message_fault(m, rules)) return fault(i, std::move(*f));
    // Skipped before `first` is cleared: a history that opens with an empty answer followed by a
    // user message still starts with the user.
    if (m.is_empty_answer()) {
      ++i;
      continue;
    }
    if (anthropic && first && m.role != "user") return fault(i, "the first message must have role \"user\"");
    first = false;
    const auto ids = call_ids(m);
    for (const auto id : ids)
      if (!calls.insert(id).second) return fault(i, fmt::format("tool_use id '{}' is used more than once", id));
    // Keeps the calling message's index for the faults below, while `i` moves on to where its
    // results must begin.
    const std::size_t at = i++;
    // Results that result_group left out of the preceding group arrive here as an ordinary message
    // and are refused.
    if (ids.empty()) {
      for (const auto& b : m.content)
        if (const auto* r = b.as_tool_result())
          return fault(at, fmt::format("tool_result '{}' answers no tool_use of the message right before it",
                                       r->tool_use_id));
      continue;
    }
    // The group is empty when the history ends on the calls or something else follows them; the
    // first call is then reported as unanswered.
    const ResultGroup group = result_group(list, i, ids);
    std::vector<int> answers(ids.size(), 0);
    // The group's messages need their own message_fault call, because the outer loop resumes after
    // them.
    for (std::size_t k = i; k < group.end; ++k) {
      if (auto f = message_fault(*list[k], rules)) return fault(k, std::move(*f));
      // The chat-completions form sends each result as a message of its own
      // and the rest after them: another block amid the results splits them.
      if (!anthropic && k + 1 < group.end && !is_results_only(*list[k]))
        return fault(k, "the tool results of one turn must not be split by other content");
      // The position cannot be -1 here, since result_group admits only results of these calls;
      // that keeps the index into `answers` valid.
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

  // The new user message comes right after the history: with three messages before it, its index
  // is 3.
  const std::size_t at = list.size();
  for (std::size_t k = 0; k < attachments.size(); ++k) {
    const std::string what = fmt::format("attachment {}", k + 1);
    if (auto f = image_fault(attachment_facts(what, attachments[k]), rules)) return fault(at, std::move(*f));
  }
  // A prompt without text asks nothing: refused alike for every provider
  // (some take it, and the model then answers an empty message).
  if (attachments.empty() && platform::trim(prompt).empty())
    return fault(at, "text content blocks must contain non-whitespace text");
  return std::nullopt;
}

}  // namespace zuv::llm
