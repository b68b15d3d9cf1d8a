#pragma once
// Server-sent event framing shared by the provider stream readers.
//
// Bytes are decoded as UTF-8 (invalid sequences become U+FFFD; a character
// cut by a chunk boundary waits for the rest) and buffered. An event ends at
// two consecutive line feeds, or at a line feed followed by an empty line
// written as CR LF. Its lines are split at line feeds with a trailing CR
// removed, and only lines beginning with "data: " carry a payload.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace zuv::llm {

class SseFramer {
 public:
  // Decodes and buffers one network chunk.
  void append(std::string_view bytes);
  // The next complete event (without its blank line), or nullopt when the
  // buffer holds none. The view lives until the next append().
  std::optional<std::string_view> next_event();
  // At the end of the stream: a cut-off character still held becomes U+FFFD.
  void finish();
  // Decoded text not yet cut into an event.
  std::string_view remaining() const { return std::string_view(buf_).substr(head_); }

  // Calls f(payload) for each "data: " line of an event, in order.
  template <class F>
  static void for_each_data(std::string_view event, F&& f) {
    while (true) {
      std::size_t nl = event.find('\n');
      std::string_view line = event.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() >= 6 && line.substr(0, 6) == "data: ") f(line.substr(6));
      if (nl == std::string_view::npos) break;
      event.remove_prefix(nl + 1);
    }
  }

  // append(), then f(payload) for every "data: " line of every complete event.
  template <class F>
  void push(std::string_view bytes, F&& f) {
    append(bytes);
    while (auto ev = next_event()) for_each_data(*ev, f);
  }

 private:
  platform::Utf8Decoder decoder_;
  std::string buf_;
  std::size_t head_ = 0;  // start of the text not yet framed
  std::size_t scan_ = 0;  // where the search for the next event end resumes
};

}  // namespace zuv::llm
