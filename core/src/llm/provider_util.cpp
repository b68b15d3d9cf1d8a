/*
 * Sends model requests over HTTP with retries and turns the answers into results or readable
 * errors. A request runs through attempts and attempt, and judge sorts each answer into success,
 * retryable or fatal, masking credentials in a refused body first. Around this sit converters for
 * JSON values, tool arguments, usage and metadata. State outlives a call in two classes:
 * SurrogateJoin holds half a character between text fragments until flush, relying on the marks
 * mark_lone_surrogates puts in, and UnreadAnswer keeps the start of a body that is no event
 * stream, to quote it if the stream ends incomplete.
 */
#include "llm/provider_util.hpp"

#include <fmt/format.h>

#include <cmath>

#include "llm/internal/retry.hpp"
#include "platform/http.hpp"
#include "platform/json/json.hpp"
#include "platform/secrets.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/text_cursor.hpp"
#include "base/telemetry.hpp"

namespace zuv::llm::detail {

Value temperature_value(float t) {
  // JSON has no form for NaN or infinity, so either becomes null.
  if (!std::isfinite(t)) return Value(nullptr);
  return Value(static_cast<double>(t));
}

void record_usage(const TokenUsage& usage, const std::optional<std::string>& stop_reason) {
  // The view borrows from stop_reason and is good only for this call; an absent reason stays
  // absent, not an empty string.
  telemetry::record_llm_usage(usage.prompt_tokens, usage.completion_tokens, usage.total_tokens,
                              stop_reason ? std::optional<std::string_view>(*stop_reason) : std::nullopt);
}

Value malformed_arguments(std::string_view reader_message, std::string_view raw) {
  // The failure travels as an ordinary value under one key, with the raw input quoted so that
  // whoever reads it can see what was sent.
  return Value{{"__parse_error", fmt::format("Malformed tool arguments: {}. Raw input: {}", reader_message, raw)}};
}

Value parse_tool_json(std::string_view log_target, std::string_view what, std::string_view tool_name,
                      std::string_view text) {
  // Blank arguments count as a call without any and give an empty object, not a parse error.
  if (platform::trim(text).empty()) return Value::object();
  try {
    return json::from_str<Value>(text);
  } catch (const json::JsonError& e) {
    // Only the reader's own error is turned into a value; any other exception passes through to
    // the caller.
    platform::log::warn(log_target,
                        fmt::format("Failed to parse tool {} JSON for tool '{}': {}", what, tool_name, e.message()));
    return malformed_arguments(e.message(), text);
  }
}

std::optional<Error> empty_refusal(const LlmResponse& response) {
  // All three must hold: a refusal that still brought text or a tool call is left to be handled as
  // a normal response.
  if (response.stop_reason != kRefusalStop || !platform::trim(response.text()).empty() ||
      !response.tool_calls().empty())
    return std::nullopt;
  return Error(ErrorKind::Refused, "The model refused to answer (stop reason \"refusal\") and gave no text");
}

// Reads a string whose opening quote is already consumed. On success `in` starts after the closing
// quote: from `a\nb",1` it leaves `,1`, and `out` holds a, a line feed and b. On false `in` is
// untouched but `out` may hold a partial text, so the caller must discard it and can read the same
// input another way.
bool read_simple_json_string(std::string_view& in, std::string& out) {
  out.clear();
  std::size_t i = 0;
  for (;;) {
    const std::size_t run = i + plain_json_run(in.substr(i));
    out.append(in.data() + i, run - i);
    // Input that ends without a quote, or a raw control character, fails. The cast keeps UTF-8
    // bytes from 0x80 up from comparing as negative where char is signed.
    if (run >= in.size() || static_cast<unsigned char>(in[run]) < 0x20) return false;
    if (in[run] == '"') {
      in.remove_prefix(run + 1);
      return true;
    }
    if (run + 1 >= in.size()) return false;
    switch (in[run + 1]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: return false;
    }
    i = run + 2;
  }
}

namespace {

constexpr char32_t kMarkBase = 0x10F800;  // 2048 characters: one per half, up to U+10FFFF
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The half a \uXXXX at `at` (which starts with the backslash) names, or 0.
char32_t escape_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return 0;
  char32_t v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = platform::hex_digit_value(text[at + k]);
    if (h < 0) return 0;
    v = (v << 4) | static_cast<char32_t>(h);
  }
  return v;
}

bool is_high(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A marked half at `at` (its four UTF-8 bytes F4 8F A0..BF 80..BF), or 0.
char32_t marked_at(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  if (b(0) != 0xF4 || b(1) != 0x8F || b(2) < 0xA0 || b(2) > 0xBF || b(3) < 0x80 || b(3) > 0xBF) return 0;
  // Undoes the UTF-8 coding of kMarkBase plus the half's offset: F4 8F A0 BD gives 0xD800 + 0 +
  // 0x3D = 0xD83D.
  return 0xD800 + (static_cast<char32_t>(b(2) - 0xA0) << 6) + static_cast<char32_t>(b(3) - 0x80);
}

// Needs a true high and low half, in that order: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
// U+1F600.
char32_t pair_of(char32_t high, char32_t low) { return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00); }

}  // namespace

std::optional<MarkedText> mark_lone_surrogates(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::vector<std::size_t> lone;  // where each lone half's escape starts
  bool mark_range = false;        // characters of the marked range already present
  for (std::size_t i = 0; i < text.size();) {
    if (marked_at(text, i)) mark_range = true;
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    const char32_t c = escape_at(text, i);
    if (is_high(c)) {
      const char32_t next = escape_at(text, i + 6);
      if (is_low(next)) {
        // A real pair can itself decode into the marked range, and would later be mistaken for a
        // mark, so it rules marking out just as a literal character does.
        mark_range = mark_range || pair_of(c, next) >= kMarkBase;
        i += 12;
        continue;
      }
      // Only this escape is stepped over, so the next one gets its own turn: in high, high, low
      // the first is lone and the other two pair up.
      lone.push_back(i);
    } else if (is_low(c)) {
      lone.push_back(i);
    }
    i += c ? 6 : 2;
  }
  if (lone.empty()) return std::nullopt;
  MarkedText out;
  // Decided for the whole text at once: a single character already in the range makes every mark
  // ambiguous.
  out.marked = !mark_range;
  out.text.reserve(text.size());
  std::size_t from = 0;
  for (const std::size_t at : lone) {
    out.text.append(text.substr(from, at - from));
    if (out.marked)
      platform::append_utf8(out.text, kMarkBase + (escape_at(text, at) - 0xD800));
    else
      out.text += "\\uFFFD";
    from = at + 6;
  }
  out.text.append(text.substr(from));
  return out;
}

std::string SurrogateJoin::take_slow(std::string_view fragment, bool marked) {
  std::string out;
  out.reserve(fragment.size() + kReplacement.size());
  std::size_t i = 0;
  // A high half left by the previous fragment is settled first: joined with a low mark at the very
  // start of this one, or else replaced, ahead of the new text to keep the order.
  if (held_) {
    const char32_t low = marked ? marked_at(fragment, 0) : 0;
    if (is_low(low)) {
      platform::append_utf8(out, pair_of(held_, low));
      i = 4;
    } else {
      out += kReplacement;
    }
    held_ = 0;
  }
  if (!marked) {
    out.append(fragment.substr(i));
    return out;
  }
  while (i < fragment.size()) {
    // A mark is recognised only if its four bytes lie within one fragment.
    const char32_t half = marked_at(fragment, i);
    if (!half) {
      out += fragment[i++];
      continue;
    }
    i += 4;
    const char32_t next = is_high(half) ? marked_at(fragment, i) : 0;
    if (is_low(next)) {
      platform::append_utf8(out, pair_of(half, next));
      i += 4;
    } else if (is_high(half) && i == fragment.size()) {
      // Only a high half at the very end can still find its partner, so it alone waits. A lone low
      // half, or a high one followed by something else, is replaced at once.
      held_ = half;
    } else {
      out += kReplacement;
    }
  }
  return out;
}

// To be called after the last fragment, or a high half still held would vanish from the text.
// Clearing it makes a second call return nothing.
std::string SurrogateJoin::flush() {
  if (!held_) return {};
  held_ = 0;
  return std::string(kReplacement);
}

std::string SurrogateJoin::whole(std::string text, bool marked) {
  if (!marked) return text;
  SurrogateJoin join;
  std::string out = join.take(std::move(text), true);
  // No further fragment can come, so a trailing high half is flushed to U+FFFD right away.
  return out + join.flush();
}

std::string status_text(std::uint16_t status) { return platform::http::status_display(status); }

LlmResponseMeta response_meta(const std::string& provider, const std::string& request_model,
                              const std::string& request_url, std::optional<std::string> response_id,
                              std::optional<std::string> response_model,
                              std::optional<std::string> response_object, Clock::time_point start,
                              std::optional<std::uint64_t> first_token_ms) {
  LlmResponseMeta meta;
  meta.provider = provider;
  meta.request_model = request_model;
  // The metadata gets the redacted URL only.
  meta.request_url = platform::http::redact_url(request_url);
  meta.response_id = std::move(response_id);
  meta.response_model = std::move(response_model);
  meta.response_object = std::move(response_object);
  meta.first_token_ms = first_token_ms;
  // Measured up to this call, so build the metadata once the answer is complete.
  meta.duration_ms = platform::elapsed_ms(start);
  return meta;
}

namespace {

// Of the status's kind: a refused key, an unknown model or a request the
// provider will never take is no failure that a second try gets past.
Error api_error(const Call& call, std::uint16_t status, const std::string& body) {
  // The URL is redacted here but the body is quoted as given, so callers pass it through peer_text
  // first.
  return Error(platform::http::status_error_kind(status), fmt::format("{} API error at {} ({}): {}", call.api_name, platform::http::redact_url(call.url),
                           status_text(status), body));
}

// A refusal's body without the call's credentials, which a server may echo.
std::string peer_text(const Call& call, std::string_view body) {
  platform::SecretMask mask;
  mask.add_url(call.url);
  for (const auto& [name, value] : call.headers) mask.add_credential_header(name, value);
  return mask.apply(body);
}

using PostOutcome = retry::AttemptOutcome<std::string>;
using StreamOutcome = retry::AttemptOutcome<StreamingHttpResponse>;

// What an answer to a POST makes of the attempt.
PostOutcome judge(HttpResponse r, const retry::RetryConfig& retry_config, const Call& call) {
  std::uint16_t status = effective_status(r.status);
  if (status >= 200 && status <= 299) return PostOutcome::success(std::move(r.body));
  std::string body = peer_text(call, r.body);
  if (retry_config.is_retryable_status(status)) return PostOutcome::retryable(status, std::move(body));
  return PostOutcome::fatal(api_error(call, status, body));
}

StreamOutcome judge(StreamingHttpResponse r, const retry::RetryConfig& retry_config, const Call& call) {
  std::uint16_t status = effective_status(r.status);
  if (status >= 200 && status <= 299) return StreamOutcome::success(std::move(r));
  // Lets the refused answer's stream go before any wait for a retry; the text below comes from
  // error_body.
  r.stream = ByteStream();
  // A wait named by the server goes along with a retryable outcome; the overload for whole
  // responses passes none.
  auto delay = retry::RetryConfig::parse_retry_after(r.retry_after);
  std::string body = peer_text(call, r.error_body);
  if (retry_config.is_retryable_status(status)) return StreamOutcome::retryable(status, std::move(body), delay);
  return StreamOutcome::fatal(api_error(call, status, body));
}

// A request that could not be sent. A POST fails with the transport's error
// as it is; a streamed request with the transport's message in the text and
// its causes following it once.
PostOutcome unsent(const Error& e, const HttpResponse&) { return PostOutcome::fatal(e); }
StreamOutcome unsent(const Error& e, const StreamingHttpResponse&) {
  return StreamOutcome::fatal(Error(fmt::format("Failed to send streaming request: {}", e.message()), e.cause_ptr()));
}

platform::Async<HttpResponse> post_once(HttpClient& http, const Call& call, const BodyText& body,
                                        const platform::CancellationToken* cancel, const HttpResponse&) {
  return http.post(call.url, call.headers, body, cancel);
}
platform::Async<StreamingHttpResponse> post_once(HttpClient& http, const Call& call, const BodyText& body,
                                                 const platform::CancellationToken* cancel,
                                                 const StreamingHttpResponse&) {
  return http.post_streaming(call.url, call.headers, body, cancel);
}

// One attempt of the call: a POST whose answer is an `Answer` (the whole
// response or a streamed one), of which a 2xx one gives a `T`. Each attempt
// holds its body only until it is answered.
template <class T, class Answer>
platform::Async<retry::AttemptOutcome<T>> attempt(HttpClient& http, const retry::RetryConfig& retry_config,
                                                  Call& call, const platform::CancellationToken* cancel) {
  // Also handed to post_once and unsent, where its type alone picks the overload.
  Answer r;
  try {
    // Taken afresh for each attempt, which is why the call is not const. An Error thrown here is
    // handled like a failed send: fatal, without another try.
    const BodyText body = call.take_body();
    r = co_await post_once(http, call, body, cancel, r);
  } catch (const Error& e) {
    co_return unsent(e, r);
  }
  co_return judge(std::move(r), retry_config, call);
}

template <class T, class Answer>
platform::Async<T> attempts(HttpClient& http, const retry::RetryConfig& retry_config, Call& call,
                            const platform::CancellationToken* cancel) {
  // Awaiting here keeps this frame, and with it what the lambda captures by reference, alive
  // through every retry. The client, configuration, call and token belong to the caller and must
  // last until the task is done.
  co_return co_await retry::with_retry(
      retry_config, [&] { return attempt<T, Answer>(http, retry_config, call, cancel); }, cancel);
}

}  // namespace

platform::Async<std::string> post_with_retry(HttpClient& http, const retry::RetryConfig& retry_config,
                                             Call& call, const platform::CancellationToken* cancel) {
  return attempts<std::string, HttpResponse>(http, retry_config, call, cancel);
}

platform::Async<StreamingHttpResponse> open_stream(HttpClient& http, const retry::RetryConfig& retry_config,
                                                   Call& call, const platform::CancellationToken* cancel) {
  // Retries cover the opening only; a failure while reading the returned stream is not tried again
  // here.
  return attempts<StreamingHttpResponse, StreamingHttpResponse>(http, retry_config, call, cancel);
}

UnreadAnswer::UnreadAnswer(const Call& call, std::uint16_t status, std::string_view content_type) {
  // Parameters and case are dropped for the comparison: `Text/HTML; charset=utf-8` becomes
  // `text/html`. The message below keeps the header's own spelling.
  const std::string type = platform::ascii_lower(platform::trim(content_type.substr(0, content_type.find(';'))));
  // Without a type there is nothing to go by: the parser's own error stands.
  if (type.empty() || type == "text/event-stream") return;
  what_ = fmt::format("{} API answered {} with {}", call.api_name, status_text(status), platform::trim(content_type));
  html_ = type == "text/html" || type == "application/xhtml+xml";
  kept_ = 0;
}

void UnreadAnswer::keep_slow(std::string_view chunk) {
  // Keeps only what still fits: with 10 bytes of room, a chunk of 30 adds its first 10. This needs
  // kept_ to be no more than kKept, as the unsigned difference would wrap.
  chunk = chunk.substr(0, kKept - kept_);
  head_.append(chunk);
  kept_ += chunk.size();
}

void UnreadAnswer::judge(std::vector<StreamEvent>& out) const {
  // Call this once the parser has added its last events, since only a final Incomplete failure is
  // reworded. An empty what_ means the content type gave no cause to step in.
  if (what_.empty() || out.empty()) return;
  auto* failed = std::get_if<StreamEvent::Failed>(&out.back().value);
  if (!failed || failed->kind != StreamFailure::Incomplete) return;
  // The text as one line: an HTML page's tags and every run of white space
  // become one blank.
  std::string_view kept = head_;
  if (kept_ == kKept) kept.remove_suffix(platform::utf8_incomplete_tail(kept));  // cut inside a character
  std::string text;
  bool blank = false, in_tag = false;
  for (const char c : kept) {
    if (html_ && (c == '<' || in_tag)) {
      // The closing bracket ends the tag but is dropped too. Since a tag counts as a blank,
      // `<p>Log in</p><p>Now</p>` reads `Log in Now`.
      in_tag = c != '>';
      blank = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    // The blank is written only when a further character follows, so none appears at either end.
    if (blank && !text.empty()) text += ' ';
    blank = false;
    text += c;
  }
  text = platform::utf8_lossy(text);
  // Replaces the error but leaves the failure's kind as it was.
  failed->error = Error(ErrorKind::Remote, text.empty() ? fmt::format("{} instead of an event stream", what_)
                                                         : fmt::format("{} instead of an event stream: {}", what_, text));
}

// True means cancelled, and an error that came with it is not logged. False does not mean success:
// the caller still has to look at `error`.
bool stream_cut_off(std::string_view log_target, const std::optional<platform::CancellationToken>& cancel,
                    const std::optional<Error>& error) {
  // An aborted transfer can also end as a clean end of body: once the call is
  // cancelled the cut-off answer is no stream failure of its own.
  if (cancel && cancel->is_cancelled()) {
    platform::log::debug(log_target, "Stream cancelled");
    return true;
  }
  if (error) platform::log::error(log_target, fmt::format("Stream error: {}", error->message()));
  return false;
}

}  // namespace zuv::llm::detail
