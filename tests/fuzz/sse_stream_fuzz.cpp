// libFuzzer target for the streamed answers of both providers: the event
// stream framer, and the Anthropic and OpenAI stream parsers over it. Built
// only with -DZUV_BUILD_FUZZ=ON (clang). Invariants: no crash, no exception;
// the framer and each parser give the same events whether the text arrives
// whole or in chunks; after finish() a parser has ended with exactly one
// final event (`Done` or `Failed`), the last one it sent. A tool call that
// came without an id gets one made up at random, different in each parse, so
// the traces are compared with such ids masked.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "platform/json/json.hpp"
#include "platform/sse.hpp"

namespace {

using zuv::llm::StreamEvent;

std::vector<std::string> frame(const std::vector<std::string_view>& chunks, std::string& rest) {
  zuv::platform::SseFramer framer;
  std::vector<std::string> out;
  for (auto chunk : chunks) {
    framer.push(chunk, [&](const zuv::platform::SseEvent& ev) {
      out.push_back(ev.event + '\n' + ev.data + '\n' + (ev.id ? "id:" + *ev.id : std::string("no id")));
    });
  }
  rest = framer.remaining();
  return out;
}

// One line per event; a final event by its answer (without the timing meta)
// or by its failure.
std::string describe(const StreamEvent& ev) {
  if (auto* t = std::get_if<StreamEvent::TextDelta>(&ev.value)) return "text:" + t->text;
  if (auto* s = std::get_if<StreamEvent::ToolUseStart>(&ev.value)) return "start:" + s->id + "/" + s->name;
  if (auto* i = std::get_if<StreamEvent::ToolUseInputDelta>(&ev.value)) return "input:" + i->text;
  if (auto* d = std::get_if<StreamEvent::Done>(&ev.value)) {
    return "done:" + zuv::json::to_string(d->response.message) + " usage:" + zuv::json::to_string(d->response.usage) +
           " stop:" + d->response.stop_reason.value_or("-");
  }
  const auto& f = std::get<StreamEvent::Failed>(ev.value);
  return "failed:" + std::to_string(static_cast<int>(f.kind)) + ":" + f.error.message();
}

// A made-up id is "call_" and 24 letters and digits (OpenAiClient::make_tool_call_id).
constexpr std::string_view kMadeUpPrefix = "call_";
constexpr std::size_t kMadeUpLength = kMadeUpPrefix.size() + 24;

bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Each id of that form in the trace that the text does not hold was made up
// (a call announced without an id, or one the server never named): it is
// replaced, wherever the trace shows it, by its place among such ids.
void mask_made_up_ids(std::vector<std::string>& trace, std::string_view text) {
  std::vector<std::string> made_up;
  for (const auto& line : trace) {
    for (auto at = line.find(kMadeUpPrefix); at != std::string::npos; at = line.find(kMadeUpPrefix, at + 1)) {
      if (line.size() < at + kMadeUpLength || (at > 0 && alnum(line[at - 1]))) continue;
      std::string id = line.substr(at, kMadeUpLength);
      if (!std::all_of(id.begin() + kMadeUpPrefix.size(), id.end(), alnum)) continue;
      if (line.size() > at + kMadeUpLength && alnum(line[at + kMadeUpLength])) continue;
      if (text.find(id) == std::string_view::npos && std::find(made_up.begin(), made_up.end(), id) == made_up.end())
        made_up.push_back(std::move(id));
    }
  }
  for (std::size_t i = 0; i < made_up.size(); ++i) {
    const std::string mask = "<made-up id " + std::to_string(i) + ">";
    for (auto& line : trace)
      for (auto at = line.find(made_up[i]); at != std::string::npos; at = line.find(made_up[i], at + mask.size()))
        line.replace(at, made_up[i].size(), mask);
  }
}

template <class Parser>
std::vector<std::string> parse(const std::vector<std::string_view>& chunks, std::string_view text) {
  std::vector<std::string> trace;
  std::size_t finals = 0;
  bool after_final = false;
  std::vector<StreamEvent> events;
  auto take = [&] {
    for (const auto& ev : events) {
      if (finals > 0) after_final = true;
      if (!std::holds_alternative<StreamEvent::TextDelta>(ev.value) &&
          !std::holds_alternative<StreamEvent::ToolUseStart>(ev.value) &&
          !std::holds_alternative<StreamEvent::ToolUseInputDelta>(ev.value))
        ++finals;
      trace.push_back(describe(ev));
    }
    events.clear();
  };
  Parser parser("provider", "model", "http://127.0.0.1/v1", std::chrono::steady_clock::now());
  for (auto chunk : chunks) {
    parser.feed(chunk, events);
    take();
  }
  parser.finish(events);
  take();
  if (!parser.ended() || finals != 1 || after_final) std::abort();
  mask_made_up_ids(trace, text);
  return trace;
}

template <class Parser>
void check_parser(const zuv::fuzz::ChunkedInput& in) {
  if (parse<Parser>({in.text}, in.text) != parse<Parser>(in.chunks, in.text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zuv::fuzz::ChunkedInput in(data, size);

  std::string whole_rest, chunked_rest;
  if (frame({in.text}, whole_rest) != frame(in.chunks, chunked_rest) || whole_rest != chunked_rest) std::abort();

  check_parser<zuv::llm::AnthropicStreamParser>(in);
  check_parser<zuv::llm::OpenAiStreamParser>(in);
  return 0;
}
