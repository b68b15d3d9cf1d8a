// The streamed form of the chat-completions call: chunk records, the stream
// parser and merge_stream_text.
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <utility>

#include "llm/openai.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace zuv::llm {

namespace {

constexpr std::string_view kOpenAiStreamLog = "zuv::llm::openai";
constexpr std::size_t kTrailingShown = 400;
constexpr std::string_view kNoAnswerChoice =
    "OpenAI-compatible stream has no choice with index 0 (the answer): only choices of other indexes came";

struct FunctionDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct ToolCallDelta {
  std::optional<std::uint64_t> index;  // some servers give none
  std::optional<std::string> id;
  std::optional<FunctionDelta> function;
};

struct ChunkDelta {
  std::optional<std::string> reasoning_content;
  std::optional<std::string> content;
  std::optional<std::string> refusal;  // the model's refusal, given in place of content
  std::optional<std::vector<ToolCallDelta>> tool_calls;
};

struct StreamChoice {
  std::optional<std::uint64_t> index;
  std::optional<OpenAiMessage> message;
  std::optional<ChunkDelta> delta;
  std::optional<std::string> finish_reason;
  std::optional<Value> error;  // the server gave up on this answer ("finish_reason": "error")
};

struct StreamChunk {
  std::optional<std::string> id;
  std::optional<std::string> object;
  std::optional<std::string> model;
  std::vector<StreamChoice> choices;
  std::optional<OpenAiUsage> usage;
  std::optional<Value> error;  // the server gave up on the answer
};

const json::Schema<FunctionDelta>& json_schema(const FunctionDelta*) {
  static const auto s = json::Record<FunctionDelta>("OpenAiFunctionDelta")
                            .field("name", &FunctionDelta::name)
                            .field("arguments", &FunctionDelta::arguments, json::via<OpenAiArgumentsCodec>);
  return s;
}

const json::Schema<ToolCallDelta>& json_schema(const ToolCallDelta*) {
  static const auto s = json::Record<ToolCallDelta>("OpenAiToolCallDelta")
                            .field("index", &ToolCallDelta::index)
                            .field("id", &ToolCallDelta::id)
                            .field("function", &ToolCallDelta::function);
  return s;
}

const json::Schema<ChunkDelta>& json_schema(const ChunkDelta*) {
  static const auto s = json::Record<ChunkDelta>("OpenAiDelta")
                            .field("reasoning_content", &ChunkDelta::reasoning_content)
                            .field("content", &ChunkDelta::content)
                            .field("refusal", &ChunkDelta::refusal)
                            .field("tool_calls", &ChunkDelta::tool_calls);
  return s;
}

const json::Schema<StreamChoice>& json_schema(const StreamChoice*) {
  static const auto s = json::Record<StreamChoice>("OpenAiStreamChoice")
                            .field("index", &StreamChoice::index)
                            .field("message", &StreamChoice::message)
                            .field("delta", &StreamChoice::delta)
                            .field("finish_reason", &StreamChoice::finish_reason)
                            .field("error", &StreamChoice::error);
  return s;
}

const json::Schema<StreamChunk>& json_schema(const StreamChunk*) {
  static const auto s = json::Record<StreamChunk>("OpenAiStreamChunk")
                            .field("id", &StreamChunk::id)
                            .field("object", &StreamChunk::object)
                            .field("model", &StreamChunk::model)
                            .field("choices", &StreamChunk::choices, json::required)
                            .field("usage", &StreamChunk::usage)
                            .field("error", &StreamChunk::error);
  return s;
}

// The error of a payload's "error" member, {...} or "text": "{type}:
// {message}", the code standing in for a missing type; nullopt for anything else.
std::optional<Error> error_of(const Value& error) {
  const Value* it = &error;
  if (it->is_null()) return std::nullopt;
  if (it->is_string()) return Error(it->get<std::string>());
  if (!it->is_object()) return std::nullopt;
  auto text_of = [&](const char* key) -> std::string {
    auto f = it->find(key);
    if (f == it->end() || f->is_null()) return "";
    return f->is_string() ? f->get<std::string>() : json::dump(*f);
  };
  std::string type = text_of("type");
  if (type.empty()) type = text_of("code");
  std::string message = text_of("message");
  if (type.empty()) return Error(message.empty() ? json::dump(*it) : message);
  return Error(fmt::format("{}: {}", type, message));
}

// The error of a payload {"error": ...} that is no chunk; nullopt for any other payload.
std::optional<Error> error_payload(std::string_view data) {
  if (data.find("\"error\"") == std::string_view::npos) return std::nullopt;
  Value v;
  try {
    v = json::from_str<Value>(data);
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("error");
  if (it == v.end()) return std::nullopt;
  return error_of(*it);
}

// The choice that is the answer: the one of index 0 (a choice without an
// index counts by its place); the others are answers of their own.
StreamChoice* answer_choice(std::vector<StreamChoice>& choices) {
  for (std::size_t p = 0; p < choices.size(); ++p)
    if (choices[p].index.value_or(p) == 0) return &choices[p];
  return nullptr;
}

// A key of a chunk's object, told apart from the names of the known fields
// by its length, then its bytes, in place: each name tried costs a compare
// or two, not a call.
struct FieldKey {
  std::string_view text;
  template <std::size_t N>
  bool operator==(const char (&name)[N]) const {
    return text.size() == N - 1 && std::memcmp(text.data(), name, N - 1) == 0;
  }
};

// A cursor over one chunk's JSON text for the quick reading below: it takes
// only what it can judge exactly as the general reader would (objects of known
// fields and scalars, strings without \\u escapes, numbers by the JSON grammar)
// and says false for anything else, which the general reader then judges.
class ChunkScan {
 public:
  explicit ChunkScan(std::string_view in) : in_(in) {}

  bool done() const { return in_.empty(); }
  bool eat(char c) {
    skip_ws();
    if (in_.empty() || in_.front() != c) return false;
    in_.remove_prefix(1);
    return true;
  }
  // After '{' or ',': false at the object's end (`end` set) or on a key it
  // does not take (one with an escape).
  bool next_key(FieldKey& key, bool first, bool& end) {
    end = false;
    if (eat('}')) return end = true, false;
    if (!first && !eat(',')) return false;
    if (!eat('"')) return false;
    const std::size_t n = detail::plain_json_run(in_);
    if (n >= in_.size() || in_[n] != '"') return false;
    key.text = in_.substr(0, n);
    in_.remove_prefix(n + 1);
    return eat(':');
  }
  bool null() {
    skip_ws();
    if (!in_.starts_with("null")) return false;
    in_.remove_prefix(4);
    return true;
  }
  // A count: digits without a leading zero, few enough to fit; any other
  // number is left to the general reader.
  bool count(std::uint64_t& out) {
    skip_ws();
    std::size_t n = 0;
    while (n < in_.size() && in_[n] >= '0' && in_[n] <= '9') ++n;
    if (n == 0 || n > 18 || (n > 1 && in_[0] == '0')) return false;
    if (n < in_.size() && (in_[n] == '.' || in_[n] == 'e' || in_[n] == 'E')) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) out = out * 10 + static_cast<std::uint64_t>(in_[i] - '0');
    in_.remove_prefix(n);
    return true;
  }
  // A string into `out` (only looked over when `out` is null), or null
  // (`present` false).
  bool string_or_null(std::string* out, bool& present) {
    present = false;
    if (null()) return true;
    if (!eat('"') || !(out ? detail::read_simple_json_string(in_, *out) : skip_string())) return false;
    return present = true;
  }
  // A value of a field nobody reads: a scalar only.
  bool skip_scalar() {
    skip_ws();
    if (in_.empty()) return false;
    if (in_.front() == '"') {
      in_.remove_prefix(1);
      return skip_string();
    }
    for (std::string_view word : {"null", "true", "false"})
      if (in_.starts_with(word)) {
        in_.remove_prefix(word.size());
        return true;
      }
    return number();
  }

 private:
  void skip_ws() {
    // Compact JSON has none: a byte above the space ends it at once.
    while (!in_.empty() && static_cast<unsigned char>(in_[0]) <= ' ' &&
           (in_[0] == ' ' || in_[0] == '\t' || in_[0] == '\n' || in_[0] == '\r'))
      in_.remove_prefix(1);
  }
  std::size_t digits() {
    std::size_t n = 0;
    while (n < in_.size() && in_[n] >= '0' && in_[n] <= '9') ++n;
    in_.remove_prefix(n);
    return n;
  }
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (!in_.empty() && in_[0] == '-') in_.remove_prefix(1);
    if (in_.empty()) return false;
    if (in_[0] == '0') {
      in_.remove_prefix(1);
    } else if (digits() == 0) {
      return false;
    }
    if (!in_.empty() && in_[0] == '.') {
      in_.remove_prefix(1);
      if (digits() == 0) return false;
    }
    if (!in_.empty() && (in_[0] == 'e' || in_[0] == 'E')) {
      in_.remove_prefix(1);
      if (!in_.empty() && (in_[0] == '+' || in_[0] == '-')) in_.remove_prefix(1);
      if (digits() == 0) return false;
    }
    return true;
  }

  // After the opening quote: what read_simple_json_string takes, passed over.
  bool skip_string() {
    for (std::size_t i = 0;; ++i) {
      i += detail::plain_json_run(in_.substr(i));
      if (i >= in_.size() || static_cast<unsigned char>(in_[i]) < 0x20) return false;
      if (in_[i] == '"') {
        in_.remove_prefix(i + 1);
        return true;
      }
      // A backslash: one of the one-letter escapes.
      if (++i >= in_.size() || std::string_view("\"\\/bfnrt").find(in_[i]) == std::string_view::npos) return false;
    }
  }

  std::string_view in_;
};

}  // namespace

std::optional<std::string> OpenAiClient::merge_stream_text(std::string& accumulated, std::string_view incoming) {
  if (incoming.empty()) return std::nullopt;
  if (incoming.size() > accumulated.size() && incoming.substr(0, accumulated.size()) == accumulated) {
    std::string added(incoming.substr(accumulated.size()));
    accumulated += added;
    return added;
  }
  accumulated += incoming;
  return std::string(incoming);
}

struct OpenAiStreamParser::State : detail::StreamState {
  using StreamState::StreamState;

  struct Entry {
    std::string id;         // the call's id as it goes out: fixed once the call is announced
    std::string server_id;  // the id the server gave, which later fragments name the call by
    std::string name, arguments;
    detail::SurrogateJoin arguments_join;
    bool announced = false;  // its ToolUseStart was sent
  };

  std::string text, reasoning;
  detail::SurrogateJoin text_join, reasoning_join;
  bool marked = false;  // the event being read had its lone surrogate halves marked
  std::map<std::uint64_t, Entry> tools;
  std::optional<std::uint64_t> current;  // the call whose fragment came last
  TokenUsage usage;
  std::optional<std::string> stop_reason;
  bool record = false;
  bool refused = false;  // the text is the model's refusal
  // Whether a choice of index 0 came, and whether only others did.
  bool answer_seen = false, other_seen = false;

  void merge_text(std::string_view incoming, bool emit) {
    std::string joined;
    if (text_join.reads(marked)) incoming = joined = text_join.take(std::string(incoming), marked);
    auto added = OpenAiClient::merge_stream_text(text, incoming);
    if (added && emit) send(StreamEvent::text_delta(std::move(*added)));
  }
  void add_reasoning(std::string incoming) { reasoning += reasoning_join.take(std::move(incoming), marked); }
  // A refusal is the answer's text; the response is marked by its stop reason.
  void add_refusal(std::string_view incoming) {
    refused = true;
    mark_first_token();
    merge_text(incoming, true);
  }
  // A choice the server gave up on ends the call in the server's words, or
  // with its finish reason when it gave none; true when it did.
  bool choice_failed(const Value* error) {
    if (error)
      if (auto err = error_of(*error)) {
        fail(StreamFailure::Provider, std::move(*err));
        return true;
      }
    if (stop_reason != "error") return false;
    fail(StreamFailure::Provider, Error("OpenAI-compatible server ended the answer with finish_reason \"error\""));
    return true;
  }
  bool lacks_answer_choice() {
    if (answer_seen || !other_seen) return false;
    // The server answers so however often it is asked.
    fail(StreamFailure::Provider, Error(ErrorKind::Invalid, std::string(kNoAnswerChoice)));
    return true;
  }
  void take_message_tools(std::vector<OpenAiToolCall>& calls) {
    for (std::size_t n = 0; n < calls.size(); ++n) {
      using detail::SurrogateJoin;
      std::string id = SurrogateJoin::whole(calls[n].id.value_or(""), marked);
      tools[n] = Entry{id, std::move(id), SurrogateJoin::whole(std::move(calls[n].function.name), marked),
                       SurrogateJoin::whole(std::move(calls[n].function.arguments), marked), {}};
      current = n;
    }
  }

  // The call a fragment belongs to. Without an index: the call its id names;
  // else the call being read (for an id, only while that call has none of its
  // own); else a new call. A later fragment of one list is never the same call
  // as an earlier one, so it starts a new call rather than join the one being read.
  std::uint64_t call_of(std::optional<std::uint64_t> index, const std::string* id, bool later_in_list) {
    if (index) return *index;
    if (id && !id->empty())
      for (const auto& [n, e] : tools)
        if (e.server_id == *id) return n;
    if (current && !later_in_list && (!id || id->empty() || tools[*current].server_id.empty())) return *current;
    if (tools.empty()) return 0;
    const std::uint64_t last = tools.rbegin()->first;
    return last == UINT64_MAX ? last : last + 1;
  }

  // One tool-call fragment; absent fields are null. The call is announced
  // (ToolUseStart) once, at its first name, with an id made up when the server
  // has given none yet; ids and names repeated or sent empty change nothing.
  void apply_fragment(std::optional<std::uint64_t> index, const std::string* id, const std::string* name,
                      std::string* arguments, bool later_in_list) {
    std::string id_text, name_text;  // with their marked halves read, in a marked event
    if (marked && id) id = &(id_text = detail::SurrogateJoin::whole(*id, true));
    if (marked && name) name = &(name_text = detail::SurrogateJoin::whole(*name, true));
    const std::uint64_t n = call_of(index, id, later_in_list);
    current = n;
    Entry& e = tools[n];
    if (id && !id->empty()) {
      e.server_id = *id;
      if (!e.announced) e.id = *id;
    }
    if (name) {
      mark_first_token();
      if (!name->empty()) e.name = *name;
      if (!e.announced && !e.name.empty()) {
        e.announced = true;
        if (e.id.empty()) e.id = OpenAiClient::make_tool_call_id();
        send(StreamEvent::tool_use_start(e.id, e.name));
      }
    }
    if (arguments) {
      std::string piece = e.arguments_join.take(std::move(*arguments), marked);
      e.arguments += piece;
      send(StreamEvent::tool_use_input_delta(std::move(piece)));
    }
  }

  void on_event(const platform::SseEvent& event) {
    if (ended) return;  // what follows the first "[DONE]" is not applied
    if (event.data == "[DONE]") {
      finalize();
      return;
    }
    const auto rewritten = detail::mark_lone_surrogates(event.data);
    const std::string_view data = rewritten ? std::string_view(rewritten->text) : std::string_view(event.data);
    marked = rewritten && rewritten->marked;
    read_chunk(data);
    marked = false;
  }

  void read_chunk(std::string_view data) {
    if (quick_chunk(data)) return;
    StreamChunk chunk;
    try {
      chunk = json::from_str<StreamChunk>(data);
    } catch (const json::JsonError&) {
      if (auto err = error_payload(data)) fail(StreamFailure::Provider, std::move(*err));
      return;  // other unreadable chunks are skipped without a message
    }
    record = true;
    apply(chunk, true);
  }

  // The quick reader's scratch, its strings' room kept from chunk to chunk.
  struct QuickCall {
    std::uint64_t index = 0;
    std::string id, name, arguments;
    bool has_index = false, has_id = false, has_function = false, has_name = false, has_arguments = false;
  };
  struct Quick {
    std::string id, object, model, finish_reason, reasoning, content, refusal;
    bool has_id, has_object, has_model, has_finish_reason, has_reasoning, has_content, has_refusal;
    bool has_choice;
    std::uint64_t choice_index = 0;
    std::vector<QuickCall> calls;  // calls[0, call_count) were read
    std::size_t call_count = 0;
    bool has_usage = false;
    OpenAiUsage usage;
  } q;

  // Which of an object's known fields were given: a second one is left to the
  // general reader (a duplicate field to it), as is any other doubt.
  struct Seen {
    unsigned bits = 0;
    bool first(unsigned bit) { return !(std::exchange(bits, bits | bit) & bit); }
  };

  // The members of an object, after its '{': `member(key, seen)` reads each
  // value (an unknown one with skip_scalar()); false when one says false.
  template <class Member>
  static bool quick_object(ChunkScan& in, Member&& member) {
    Seen seen;
    bool end = false;
    FieldKey key;
    for (bool first = true; in.next_key(key, first, end); first = false)
      if (!member(key, seen)) return false;
    return end;
  }

  // A chunk of scalars with at most one choice, whose delta holds simple tool
  // calls at most, read without the general reader and applied as apply() would;
  // false (nothing done) for any other text, which that reader judges.
  bool quick_chunk(std::string_view data) {
    if (data.empty() || data.front() != '{' || data.back() != '}') return false;
    ChunkScan in(data);
    q.has_id = q.has_object = q.has_model = q.has_finish_reason = q.has_reasoning = q.has_content = false;
    q.has_refusal = q.has_choice = false;
    q.choice_index = 0;
    q.call_count = 0;
    q.has_usage = false;
    bool choices = false;  // required
    in.eat('{');
    const bool read = quick_object(in, [&](FieldKey key, Seen& seen) {
      if (key == "id") return seen.first(1) && in.string_or_null(response_id ? nullptr : &q.id, q.has_id);
      if (key == "object")
        return seen.first(2) && in.string_or_null(response_object ? nullptr : &q.object, q.has_object);
      if (key == "model") return seen.first(4) && in.string_or_null(response_model ? nullptr : &q.model, q.has_model);
      if (key == "usage") return seen.first(8) && quick_usage(in);
      if (key == "choices") {
        choices = true;
        return seen.first(16) && quick_choices(in);
      }
      if (key == "error") return false;  // the general reader tells an error apart
      return in.skip_scalar();
    });
    if (!read || !in.done() || !choices) return false;
    record = true;
    if (!response_id && q.has_id) response_id = q.id;
    if (!response_object && q.has_object) response_object = q.object;
    if (!response_model && q.has_model) response_model = q.model;
    if (q.has_usage) usage = q.usage.to_token_usage();
    if (!q.has_choice) return true;
    if (q.choice_index != 0) {  // another answer than the one asked for
      other_seen = true;
      return true;
    }
    answer_seen = true;
    if (q.has_finish_reason) stop_reason = q.finish_reason;
    if (choice_failed(nullptr)) return true;
    if (q.has_reasoning) add_reasoning(q.reasoning);
    if (q.has_content) {
      mark_first_token();
      merge_text(q.content, true);
    }
    if (q.has_refusal) add_refusal(q.refusal);
    for (std::size_t n = 0; n < q.call_count; ++n) {
      QuickCall& f = q.calls[n];
      apply_fragment(f.has_index ? std::optional(f.index) : std::nullopt, f.has_id ? &f.id : nullptr,
                     f.has_function && f.has_name ? &f.name : nullptr,
                     f.has_function && f.has_arguments ? &f.arguments : nullptr, n > 0);
    }
    return true;
  }

  // "usage": null, or counts and their details, each a count or (the
  // details and the cached count) null.
  bool quick_usage(ChunkScan& in) {
    if (in.null()) return true;
    if (!in.eat('{')) return false;
    q.has_usage = true;
    OpenAiUsage& u = q.usage;
    u = OpenAiUsage{};
    auto details = [&](FieldKey key, Seen& seen) {
      if (key != "cached_tokens") return in.skip_scalar();
      if (!seen.first(1)) return false;
      if (in.null()) return true;
      std::uint64_t n = 0;
      if (!in.count(n)) return false;
      u.prompt_tokens_details->cached_tokens = n;
      return true;
    };
    return quick_object(in, [&](FieldKey key, Seen& seen) {
      if (key == "prompt_tokens") return seen.first(1) && in.count(u.prompt_tokens);
      if (key == "completion_tokens") return seen.first(2) && in.count(u.completion_tokens);
      if (key == "total_tokens") return seen.first(4) && in.count(u.total_tokens);
      if (key == "prompt_tokens_details") {
        if (!seen.first(8)) return false;
        if (in.null()) return true;
        u.prompt_tokens_details.emplace();
        return in.eat('{') && quick_object(in, details);
      }
      return in.skip_scalar();
    });
  }

  // "tool_calls": null, or a list of calls of scalars and a function of
  // scalars, its name and arguments strings.
  bool quick_tool_calls(ChunkScan& in) {
    if (in.null()) return true;
    if (!in.eat('[')) return false;
    if (in.eat(']')) return true;
    do {
      if (q.call_count == q.calls.size()) q.calls.emplace_back();
      QuickCall& c = q.calls[q.call_count++];
      c.has_index = c.has_id = c.has_function = c.has_name = c.has_arguments = false;
      auto function = [&](FieldKey key, Seen& seen) {
        if (key == "name") return seen.first(1) && in.string_or_null(&c.name, c.has_name);
        if (key == "arguments") return seen.first(2) && in.string_or_null(&c.arguments, c.has_arguments);
        return in.skip_scalar();
      };
      auto call = [&](FieldKey key, Seen& seen) {
        if (key == "index") return c.has_index = true, seen.first(1) && in.count(c.index);
        if (key == "id") return seen.first(2) && in.string_or_null(&c.id, c.has_id);
        if (key == "function") {
          if (!seen.first(4)) return false;
          if (in.null()) return true;
          c.has_function = true;
          return in.eat('{') && quick_object(in, function);
        }
        return in.skip_scalar();
      };
      if (!in.eat('{') || !quick_object(in, call)) return false;
    } while (in.eat(','));
    return in.eat(']');
  }

  // "choices": none, or one choice without a message whose delta holds text,
  // reasoning, scalars and tool calls as quick_tool_calls() reads them.
  bool quick_choices(ChunkScan& in) {
    if (!in.eat('[')) return false;
    if (in.eat(']')) return true;
    auto delta = [&](FieldKey key, Seen& seen) {
      if (key == "content") return seen.first(1) && in.string_or_null(&q.content, q.has_content);
      if (key == "reasoning_content") return seen.first(2) && in.string_or_null(&q.reasoning, q.has_reasoning);
      if (key == "tool_calls") return seen.first(4) && quick_tool_calls(in);
      if (key == "refusal") return seen.first(8) && in.string_or_null(&q.refusal, q.has_refusal);
      return in.skip_scalar();
    };
    auto choice = [&](FieldKey key, Seen& seen) {
      if (key == "delta") return seen.first(1) && (in.null() || (in.eat('{') && quick_object(in, delta)));
      if (key == "finish_reason") return seen.first(2) && in.string_or_null(&q.finish_reason, q.has_finish_reason);
      if (key == "message") return seen.first(4) && in.null();
      if (key == "index") return seen.first(8) && (in.null() || in.count(q.choice_index));
      if (key == "error") return in.null();  // the general reader reads a choice's error
      return in.skip_scalar();
    };
    q.has_choice = true;
    return in.eat('{') && quick_object(in, choice) && in.eat(']');
  }

  void apply(StreamChunk& c, bool delta_tools) {
    if (!response_id && c.id) response_id = std::move(c.id);
    if (!response_object && c.object) response_object = std::move(c.object);
    if (!response_model && c.model) response_model = std::move(c.model);
    if (c.usage) usage = c.usage->to_token_usage();
    if (c.error)
      if (auto err = error_of(*c.error)) return fail(StreamFailure::Provider, std::move(*err));
    StreamChoice* answer = answer_choice(c.choices);
    if (!answer) {
      other_seen = other_seen || !c.choices.empty();
      return;
    }
    answer_seen = true;
    StreamChoice& choice = *answer;
    if (choice.finish_reason) stop_reason = std::move(choice.finish_reason);
    if (choice_failed(choice.error ? &*choice.error : nullptr)) return;
    if (choice.message) {
      OpenAiMessage& m = *choice.message;
      if (m.reasoning_content) add_reasoning(std::move(*m.reasoning_content));
      bool delta_has_content = choice.delta && choice.delta->content;
      if (m.content && !m.content->empty() && !delta_has_content) {
        mark_first_token();
        merge_text(*m.content, true);
      }
      if (m.refusal && !(choice.delta && choice.delta->refusal)) add_refusal(*m.refusal);
      if (m.tool_calls) take_message_tools(*m.tool_calls);
    }
    if (choice.delta) {
      ChunkDelta& d = *choice.delta;
      if (d.reasoning_content) add_reasoning(std::move(*d.reasoning_content));
      if (d.content) {
        mark_first_token();
        merge_text(*d.content, true);
      }
      if (d.refusal) add_refusal(*d.refusal);
      if (d.tool_calls && delta_tools)
        for (std::size_t n = 0; n < d.tool_calls->size(); ++n) {
          ToolCallDelta& f = (*d.tool_calls)[n];
          FunctionDelta* fn = f.function ? &*f.function : nullptr;
          apply_fragment(f.index, f.id ? &*f.id : nullptr, fn && fn->name ? &*fn->name : nullptr,
                         fn && fn->arguments ? &*fn->arguments : nullptr, n > 0);
        }
    }
  }

  // A plain answer given where an event stream was expected.
  void apply_answer(OpenAiResponse& a) {
    response_id = std::move(a.id);
    response_model = std::move(a.model);
    response_object = std::move(a.object);
    usage = a.usage.to_token_usage();
    if (a.choices.empty()) return;
    OpenAiChoice& choice = a.choices.front();
    stop_reason = std::move(choice.finish_reason);
    OpenAiMessage& m = choice.message;
    if (m.content && !m.content->empty()) {
      mark_first_token();
      merge_text(*m.content, false);
    }
    if (m.refusal) {
      refused = true;
      merge_text(*m.refusal, false);
    }
    if (m.reasoning_content) add_reasoning(std::move(*m.reasoning_content));
    if (m.tool_calls) take_message_tools(*m.tool_calls);
  }

  void finalize() {
    if (lacks_answer_choice()) return;
    if (std::string rest = text_join.flush(); !rest.empty()) merge_text(rest, true);
    reasoning += reasoning_join.flush();
    LlmResponse r;
    r.message.role = "assistant";
    if (!text.empty()) r.message.content.push_back(ContentBlock::text(std::move(text)));
    text.clear();
    for (auto& [index, e] : tools) {
      e.arguments += e.arguments_join.flush();
      Value input = OpenAiClient::parse_tool_arguments(e.name, e.arguments);
      if (e.id.empty()) e.id = OpenAiClient::make_tool_call_id();
      r.message.content.push_back(ContentBlock::tool_use(std::move(e.id), std::move(e.name), std::move(input)));
    }
    tools.clear();
    current.reset();
    if (refused) stop_reason = std::string(detail::kRefusalStop);
    detail::record_usage(usage, stop_reason);
    if (!reasoning.empty()) r.message.reasoning_content = std::move(reasoning);
    reasoning.clear();
    r.usage = usage;
    r.stop_reason = std::move(stop_reason);
    stop_reason.reset();
    r.meta = meta();
    if (auto refusal = detail::empty_refusal(r)) return fail(StreamFailure::Provider, std::move(*refusal));
    ended = true;
    send(StreamEvent::done(std::move(r)));
  }

  // A stream that ended cleanly without "[DONE]" is an answer only when a
  // finish_reason (or a whole answer) arrived.
  void end_without_done() {
    std::string trailing(platform::trim(framer.remaining()));
    if (auto rewritten = detail::mark_lone_surrogates(trailing)) {
      trailing = std::move(rewritten->text);
      marked = rewritten->marked;
    }
    // A whole answer (it needs "usage") is taken as such, without text events;
    // otherwise the text may be one last bare chunk.
    bool whole = false;
    if (!trailing.empty()) {
      try {
        OpenAiResponse answer = json::from_str<OpenAiResponse>(trailing);
        record = true;
        whole = true;
        apply_answer(answer);
      } catch (const json::JsonError&) {
        // Not one whole answer: the text is read as a stream below.
      }
      if (!whole) {
        try {
          StreamChunk chunk = json::from_str<StreamChunk>(trailing);
          record = true;
          apply(chunk, false);
        } catch (const json::JsonError&) {
          if (auto err = error_payload(trailing)) return fail(StreamFailure::Provider, std::move(*err));
        }
      }
    }
    marked = false;
    if (ended || lacks_answer_choice()) return;  // the last chunk carried an error, or no answer came
    if (!record && text.empty() && tools.empty()) {
      platform::log::warn(kOpenAiStreamLog, "OpenAI-compatible stream ended without any parseable events",
                          {{"provider", provider},
                           {"model", model},
                           {"trailing", std::string(platform::take_chars(trailing, kTrailingShown))}});
      return fail(StreamFailure::Incomplete, Error(std::string(detail::kStreamEndedEarly)));
    }
    if (!whole && !stop_reason) return fail(StreamFailure::Incomplete, Error(std::string(detail::kStreamEndedEarly)));
    platform::log::warn(kOpenAiStreamLog, "OpenAI-compatible stream ended without [DONE]; finalizing buffered response",
                        {{"provider", provider}, {"model", model}});
    finalize();
  }
};

OpenAiStreamParser::OpenAiStreamParser(std::string provider, std::string model, std::string url,
                                       detail::Clock::time_point start)
    : st_(std::make_unique<State>(std::move(provider), std::move(model), std::move(url), start)) {}

OpenAiStreamParser::~OpenAiStreamParser() = default;

void OpenAiStreamParser::feed(std::string_view bytes, std::vector<StreamEvent>& out) {
  st_->out = &out;
  st_->framer.push(bytes, [this](const platform::SseEvent& ev) { st_->on_event(ev); });
}

void OpenAiStreamParser::finish(std::vector<StreamEvent>& out) {
  st_->out = &out;
  st_->framer.finish([this](const platform::SseEvent& ev) { st_->on_event(ev); });
  if (!st_->ended) st_->end_without_done();
}

void OpenAiStreamParser::fail(Error error, std::vector<StreamEvent>& out) {
  st_->out = &out;
  st_->fail(StreamFailure::Transport, std::move(error));
}

bool OpenAiStreamParser::ended() const { return st_->ended; }

}  // namespace zuv::llm
