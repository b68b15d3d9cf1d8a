// The streamed form of the Anthropic call: event records and the stream
// parser.
#include <fmt/format.h>

#include "llm/anthropic.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"

namespace zuv::llm {

namespace {

constexpr std::string_view kAnthropicStreamLog = "zuv::llm::anthropic";

// id, model and type may be absent and are simply moved to the response_ fields. usage is required
// by the schema, since its input tokens become the prompt count of the final answer.
struct MessageStartData {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> type;
  AnthropicUsage usage;
};

struct Delta {
  struct TextDelta {
    std::string text;
  };
  struct InputJsonDelta {
    std::string partial_json;
  };
  struct ThinkingDelta {
    std::string thinking;
  };
  struct SignatureDelta {
    std::string signature;
  };
  // The last branch of apply(ContentBlockDelta&) takes whatever is not text, input JSON or
  // thinking for a SignatureDelta and calls std::get on it. A fifth alternative needs a branch of
  // its own there, or std::get throws std::bad_variant_access.
  std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta> value;
};

struct MessageDeltaData {
  std::string stop_reason;
};
struct OutputUsage {
  std::uint64_t output_tokens = 0;
};
struct ErrorData {
  std::string type;
  std::string message;
};

struct StreamEventRec {
  struct MessageStart {
    MessageStartData message;
  };
  struct ContentBlockStart {
    std::uint64_t index = 0;
    AnthropicContentBlock content_block;
  };
  struct ContentBlockDelta {
    std::uint64_t index = 0;
    Delta delta;
  };
  struct ContentBlockStop {
    std::uint64_t index = 0;
  };
  struct MessageDelta {
    MessageDeltaData delta;
    OutputUsage usage;
  };
  struct MessageStop {};
  struct Ping {};
  struct ErrorEvent {
    ErrorData error;
  };
  // A new alternative needs both an apply overload in State, because std::visit must compile for
  // each one, and an entry with its wire name in the schema below. A default-constructed record
  // holds the first alternative, MessageStart, until parsing replaces it.
  std::variant<MessageStart, ContentBlockStart, ContentBlockDelta, ContentBlockStop, MessageDelta, MessageStop, Ping,
               ErrorEvent>
      value;
};

// The unnamed pointer parameter only selects the overload by type. The schema is a function-local
// static, so it is built once on first use, with thread-safe initialization, and the returned
// reference stays valid. The overloads below work the same way.
const json::Schema<MessageStartData>& json_schema(const MessageStartData*) {
  static const auto s = json::Record<MessageStartData>("AnthropicMessageStart")
                            .field("id", &MessageStartData::id)
                            .field("model", &MessageStartData::model)
                            .field("type", &MessageStartData::type)
                            .field("usage", &MessageStartData::usage, json::required);
  return s;
}

// The "type" text picks the alternative: {"type":"text_delta","text":"Hi"} becomes a TextDelta
// whose text is "Hi".
const json::Schema<Delta>& json_schema(const Delta*) {
  static const auto s =
      json::Tagged<Delta, decltype(Delta::value)>("AnthropicDelta", "type", &Delta::value)
          .variant("text_delta",
                   json::Record<Delta::TextDelta>("TextDelta").field("text", &Delta::TextDelta::text, json::required))
          .variant("input_json_delta", json::Record<Delta::InputJsonDelta>("InputJsonDelta")
                                           .field("partial_json", &Delta::InputJsonDelta::partial_json, json::required))
          .variant("thinking_delta", json::Record<Delta::ThinkingDelta>("ThinkingDelta")
                                         .field("thinking", &Delta::ThinkingDelta::thinking, json::required))
          .variant("signature_delta", json::Record<Delta::SignatureDelta>("SignatureDelta")
                                          .field("signature", &Delta::SignatureDelta::signature, json::required));
  return s;
}

const json::Schema<MessageDeltaData>& json_schema(const MessageDeltaData*) {
  static const auto s = json::Record<MessageDeltaData>("AnthropicMessageDeltaData")
                            .field("stop_reason", &MessageDeltaData::stop_reason, json::required);
  return s;
}

const json::Schema<OutputUsage>& json_schema(const OutputUsage*) {
  static const auto s = json::Record<OutputUsage>("AnthropicOutputUsage")
                            .field("output_tokens", &OutputUsage::output_tokens, json::required);
  return s;
}

const json::Schema<ErrorData>& json_schema(const ErrorData*) {
  static const auto s = json::Record<ErrorData>("AnthropicError")
                            .field("type", &ErrorData::type, json::required)
                            .field("message", &ErrorData::message, json::required);
  return s;
}

const json::Schema<StreamEventRec>& json_schema(const StreamEventRec*) {
  using E = StreamEventRec;
  static const auto s =
      json::Tagged<E, decltype(E::value)>("AnthropicStreamEvent", "type", &E::value)
          .variant("message_start", json::Record<E::MessageStart>("MessageStart")
                                        .field("message", &E::MessageStart::message, json::required))
          .variant("content_block_start",
                   json::Record<E::ContentBlockStart>("ContentBlockStart")
                       .field("index", &E::ContentBlockStart::index, json::required)
                       .field("content_block", &E::ContentBlockStart::content_block, json::required))
          .variant("content_block_delta", json::Record<E::ContentBlockDelta>("ContentBlockDelta")
                                              .field("index", &E::ContentBlockDelta::index, json::required)
                                              .field("delta", &E::ContentBlockDelta::delta, json::required))
          .variant("content_block_stop", json::Record<E::ContentBlockStop>("ContentBlockStop")
                                             .field("index", &E::ContentBlockStop::index, json::required))
          .variant("message_delta", json::Record<E::MessageDelta>("MessageDelta")
                                        .field("delta", &E::MessageDelta::delta, json::required)
                                        .field("usage", &E::MessageDelta::usage, json::required))
          .variant("message_stop", json::Record<E::MessageStop>("MessageStop"))
          .variant("ping", json::Record<E::Ping>("Ping"))
          .variant("error", json::Record<E::ErrorEvent>("Error").field("error", &E::ErrorEvent::error, json::required));
  return s;
}

}  // namespace

// Assembles one answer while passing its pieces on. An SSE event goes from the framer to on_event,
// then read_event, then the apply overload for its kind, which sends listener events at once and
// collects finished blocks for the done event. Open text, tool input and thinking live in single
// members and the event's index is not consulted, so a delta joins whatever is open: the code
// relies on one tool or thinking block ending before the next begins.
struct AnthropicStreamParser::State : detail::StreamState {
  using StreamState::StreamState;

  // Finished blocks in answer order. Open text has to be flushed before a block of another kind is
  // added, or it would land behind it.
  std::vector<ContentBlock> blocks;
  std::string text;
  // tool_id doubles as the open flag: while it is empty, no tool block is being read.
  std::string tool_id, tool_name, tool_input;
  // A surrogate pair can be split between two deltas, so each kind of text has its own joiner to
  // hold the first half until more arrives.
  detail::SurrogateJoin text_join, input_join, thinking_join;
  bool marked = false;  // the event being read had its lone surrogate halves marked
  std::optional<ContentBlock::Thinking> thinking;  // the open thinking block
  std::uint64_t prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
  std::optional<std::string> stop_reason;

  void add_text(std::string piece) {
    // Noted before take, to tell a piece that arrived empty, which is still sent as a delta, from
    // one that was held back whole.
    const bool given = !piece.empty();
    piece = text_join.take(std::move(piece), marked);
    if (given && piece.empty()) return;  // a half held back, alone
    text += piece;
    send(StreamEvent::text_delta(std::move(piece)));
  }

  // Closes the open text as one block. A text block's own content_block_stop does not call this,
  // so neighbouring text blocks merge: "Hel" in block 0 and "lo" in block 1 are stored as "Hello".
  // The held half is released before the empty check, so that text consisting of nothing else is
  // still stored.
  void flush_text() {
    if (std::string rest = text_join.flush(); !rest.empty()) add_text(std::move(rest));
    if (text.empty()) return;
    blocks.push_back(ContentBlock::text(std::move(text)));
    text.clear();
  }

  void on_event(const platform::SseEvent& event) {
    if (ended || event.data == "[DONE]") return;
    const auto rewritten = detail::mark_lone_surrogates(event.data);
    // Valid for this one event: the apply methods hand it to the joiners, and it is reset once the
    // event has been read.
    marked = rewritten && rewritten->marked;
    read_event(rewritten ? std::string_view(rewritten->text) : std::string_view(event.data));
    marked = false;
  }

  // Tries the short path for plain text deltas first, then the general reader. The record is local
  // and visited by non-const reference, so the apply overloads may move strings out of it.
  void read_event(std::string_view data) {
    if (quick_text_delta(data)) return;
    StreamEventRec ev;
    try {
      ev = json::from_str<StreamEventRec>(data);
    } catch (const json::JsonError&) {
      return;  // unreadable events are skipped without a message
    }
    std::visit([this](auto& e) { apply(e); }, ev.value);
  }

  // A text delta exactly as servers write it, read without the general
  // reader; false (nothing done) for any other text, which that reader judges.
  bool quick_text_delta(std::string_view data) {
    // For {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}} the
    // head is cut off, then the digit 0, then kDelta up to and including the opening quote. The
    // string reader takes Hi and its closing quote, and }} must be all that remains.
    static constexpr std::string_view kHead = R"({"type":"content_block_delta","index":)";
    static constexpr std::string_view kDelta = R"(,"delta":{"type":"text_delta","text":")";
    if (!data.starts_with(kHead)) return false;
    data.remove_prefix(kHead.size());
    std::size_t digits = 0;
    while (digits < data.size() && data[digits] >= '0' && data[digits] <= '9') ++digits;
    // One to 18 digits without a leading zero: a valid index that cannot overflow.
    if (digits == 0 || digits > 18 || (digits > 1 && data[0] == '0')) return false;
    data.remove_prefix(digits);
    if (!data.starts_with(kDelta)) return false;
    data.remove_prefix(kDelta.size());
    // Read into the event's own text: the piece is copied once, into the answer.
    std::string piece;
    // Up to here only the local view and piece have changed, so returning false lets the general
    // reader start from the untouched event. Extra fields or spaces after the string also lead
    // there.
    if (!detail::read_simple_json_string(data, piece) || data != "}}") return false;
    // The same two steps as the text branch of apply(ContentBlockDelta&); both paths must keep the
    // same effects.
    mark_first_token();
    add_text(std::move(piece));
    return true;
  }

  // The prompt count is kept here until message_delta adds it to the total.
  void apply(StreamEventRec::MessageStart& e) {
    prompt_tokens = e.message.usage.input_tokens;
    response_id = std::move(e.message.id);
    response_model = std::move(e.message.model);
    response_object = std::move(e.message.type);
  }

  void apply(StreamEventRec::ContentBlockStart& e) {
    auto& block = e.content_block.value;
    if (auto* t = std::get_if<AnthropicContentBlock::Thinking>(&block)) {
      flush_text();
      // A fresh joiner, so that nothing held from an earlier thinking block can run into this one.
      thinking_join = {};
      thinking = ContentBlock::Thinking{detail::SurrogateJoin::whole(std::move(t->thinking), marked),
                                        std::move(t->signature)};
      return;
    }
    if (auto* r = std::get_if<AnthropicContentBlock::RedactedThinking>(&block)) {
      flush_text();
      blocks.push_back(ContentBlock::redacted_thinking(std::move(r->data)));
      return;
    }
    if (auto* t = std::get_if<AnthropicContentBlock::Text>(&block)) {
      // Gateways start a block with its first text; the API starts it empty.
      if (!t->text.empty()) {
        mark_first_token();
        add_text(std::move(t->text));
      }
      return;
    }
    auto* tool = std::get_if<AnthropicContentBlock::ToolUse>(&block);
    if (!tool) return;
    flush_text();
    // Setting the id opens the tool block; the text before it was flushed above so that it keeps
    // its place in blocks.
    tool_id = detail::SurrogateJoin::whole(tool->id, marked);
    tool_name = detail::SurrogateJoin::whole(tool->name, marked);
    input_join = {};
    // A null or {} input is a placeholder: the arguments follow as input_json_delta pieces, and
    // keeping "{}" would put it in front of them. Any other input is dumped to text and becomes
    // the start of tool_input.
    if (tool->input.is_null() || (tool->input.is_object() && tool->input.empty())) {
      tool_input.clear();
    } else {
      try {
        tool_input = detail::SurrogateJoin::whole(json::dump(tool->input), marked);
      } catch (const std::exception&) {
        tool_input.clear();
      }
    }
    // Sent before any input, so a listener knows the call's id and name when its arguments arrive.
    send(StreamEvent::tool_use_start(tool_id, tool_name));
    if (!tool_input.empty()) {
      mark_first_token();
      send(StreamEvent::tool_use_input_delta(tool_input));
    }
  }

  void apply(StreamEventRec::ContentBlockDelta& e) {
    // Runs for all four kinds of delta, so thinking that listeners never see also counts as the
    // first token.
    mark_first_token();
    if (auto* t = std::get_if<Delta::TextDelta>(&e.delta.value)) {
      add_text(std::move(t->text));
    } else if (auto* j = std::get_if<Delta::InputJsonDelta>(&e.delta.value)) {
      std::string piece = input_join.take(std::move(j->partial_json), marked);
      // A piece need not be valid JSON by itself: {"ci and ty":"Rome"} only parse once joined, so
      // parsing waits for content_block_stop.
      tool_input += piece;
      send(StreamEvent::tool_use_input_delta(std::move(piece)));
    } else if (auto* th = std::get_if<Delta::ThinkingDelta>(&e.delta.value)) {
      // Kept for the next request only: listeners never see the reasoning.
      if (thinking) thinking->text += thinking_join.take(std::move(th->thinking), marked);
    } else if (thinking) {
      thinking->signature += std::get<Delta::SignatureDelta>(e.delta.value).signature;
    }
  }

  // Completes an open thinking or tool block. For a text block neither is open, so nothing happens
  // and the text stays open for flush_text.
  void apply(StreamEventRec::ContentBlockStop&) {
    if (thinking) {
      thinking->text += thinking_join.flush();
      blocks.push_back(ContentBlock{std::move(*thinking)});
      thinking.reset();
      return;
    }
    if (tool_id.empty()) return;
    tool_input += input_join.flush();
    // Parsed before the block is built, because tool_name is passed here and moved from in the
    // next statement.
    Value input = detail::parse_tool_json(kAnthropicStreamLog, "input", tool_name, tool_input);
    blocks.push_back(ContentBlock::tool_use(std::move(tool_id), std::move(tool_name), std::move(input)));
    // Clearing makes the moved-from strings definitely empty, which marks the tool block as
    // closed.
    tool_id.clear();
    tool_name.clear();
    tool_input.clear();
  }

  // The count replaces the earlier one instead of adding to it: with 12 prompt tokens, output
  // counts of 5 and then 9 give a total of 21. message_start must have come first for the prompt
  // share to be included.
  void apply(StreamEventRec::MessageDelta& e) {
    stop_reason = std::move(e.delta.stop_reason);
    completion_tokens = e.usage.output_tokens;
    total_tokens = completion_tokens + prompt_tokens;
  }

  // Builds the response from what was collected and ends the stream. Text is flushed first because
  // no other event may have closed it.
  void apply(StreamEventRec::MessageStop&) {
    flush_text();
    LlmResponse r;
    r.usage.prompt_tokens = prompt_tokens;
    r.usage.completion_tokens = completion_tokens;
    r.usage.total_tokens = total_tokens;
    detail::record_usage(r.usage, stop_reason);
    r.message.role = "assistant";
    r.message.content = std::move(blocks);
    blocks.clear();
    r.stop_reason = stop_reason;
    r.meta = meta();
    // A response that empty_refusal turns into an error is reported as a provider failure, and no
    // done event is sent.
    if (auto refusal = detail::empty_refusal(r)) return fail(StreamFailure::Provider, std::move(*refusal));
    // From here on_event ignores whatever else the framer delivers.
    ended = true;
    send(StreamEvent::done(std::move(r)));
  }

  void apply(StreamEventRec::Ping&) {}

  // The server gave up on the answer: the call fails with its reason.
  void apply(StreamEventRec::ErrorEvent& e) {
    platform::log::error(kAnthropicStreamLog,
                         fmt::format("Anthropic stream error event: {}: {}", e.error.type, e.error.message),
                         {{"error_type", e.error.type}, {"error_message", e.error.message}});
    fail(StreamFailure::Provider, Error(fmt::format("{}: {}", e.error.type, e.error.message)));
  }
};

AnthropicStreamParser::AnthropicStreamParser(std::string provider, std::string model, std::string url,
                                             detail::Clock::time_point start)
    : st_(std::make_unique<State>(std::move(provider), std::move(model), std::move(url), start)) {
  st_->response_object = "message";  // until message_start names it
}

// Defaulted here because deleting State through its unique_ptr needs the complete type, which this
// file defines.
AnthropicStreamParser::~AnthropicStreamParser() = default;

// out is set again on each entry point, since the caller may pass a different vector every time;
// send writes to the one of the current call.
void AnthropicStreamParser::feed(std::string_view bytes, std::vector<StreamEvent>& out) {
  st_->out = &out;
  st_->framer.push(bytes, [this](const platform::SseEvent& ev) { st_->on_event(ev); });
}

// The framer may still deliver a last event, so it is finished before the early end is reported; a
// message_stop found there completes the answer first.
void AnthropicStreamParser::finish(std::vector<StreamEvent>& out) {
  st_->out = &out;
  st_->framer.finish([this](const platform::SseEvent& ev) { st_->on_event(ev); });
  st_->fail(StreamFailure::Incomplete, Error(std::string(detail::kStreamEndedEarly)));
}

// For a broken connection: the framer is not finished, so bytes it still holds are not read as an
// event.
void AnthropicStreamParser::fail(Error error, std::vector<StreamEvent>& out) {
  st_->out = &out;
  st_->fail(StreamFailure::Transport, std::move(error));
}

bool AnthropicStreamParser::ended() const { return st_->ended; }

}  // namespace zuv::llm
