#pragma once
// Server-sent event framing (the event-stream format), shared by every
// client that reads such a stream.
//
// Bytes are buffered as they arrive. Lines end at LF, CR LF or a lone CR; an
// empty line ends an event. Each complete event is decoded from its bytes as
// UTF-8 at once (invalid sequences become U+FFFD), so a character cut by a
// read boundary arrives whole. A field line is "name: value" with one
// optional space after the colon; lines starting with ":" are comments.
// Several "data" lines of one event are joined with LF. An event without any
// "data" line is not delivered, nor is an event cut off by the end of the stream
// (once the stream has ended, a CR as its last byte ends its line: no LF can
// follow it any more).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zuv::platform {

struct SseEvent {
  std::string event;  // the "event" field, empty when absent
  std::string data;   // the "data" lines joined with LF
  std::optional<std::string> id;
};

class SseFramer {
 public:
  // Buffers one chunk of bytes.
  void append(std::string_view bytes);
  // The next complete event, or nullopt when the buffer holds none.
  std::optional<SseEvent> next_event();
  // The same into `out` (its strings' room reused); false when none is complete.
  bool next_event(SseEvent& out);
  // The stream has ended: a CR that was waiting for a possible LF ends its
  // line, which may complete the last event.
  void end();
  // The text (decoded) after the last complete event: what a stream left
  // unfinished when it ended.
  std::string remaining() const;

  // append(), then f(event) for every complete event (one event object
  // refilled for each, so that its strings are not made anew).
  template <class F>
  void push(std::string_view bytes, F&& f) {
    append(bytes);
    while (next_event(scratch_)) f(scratch_);
  }
  // end(), then f(event) for the events that completes.
  template <class F>
  void finish(F&& f) {
    end();
    while (next_event(scratch_)) f(scratch_);
  }

 private:
  std::string buf_;
  std::size_t head_ = 0;  // start of the event not yet delivered
  std::size_t line_ = 0;  // start of the line being read
  std::size_t scan_ = 0;  // where the search for that line's end resumes
  bool bom_checked_ = false;
  bool ended_ = false;
  SseEvent scratch_;
};

}  // namespace zuv::platform
