/*
 * Cuts a decoded stream into events held in one buffer: append adds text, and next_event moves two
 * offsets past each blank line. Drain next_event before appending again, since changing the buffer
 * invalidates earlier views.
 */
#include "llm/sse.hpp"

#include <cstring>

namespace zuv::llm {

void SseFramer::append(std::string_view bytes) {
  // Drop framed text once it is at least half the buffer: amortised O(1) per byte.
  if (head_ > 0 && head_ * 2 >= buf_.size()) {
    buf_.erase(0, head_);
    scan_ -= head_;
    head_ = 0;
  }
  buf_ += decoder_.push(bytes);
}

void SseFramer::finish() { buf_ += decoder_.finish(); }

std::optional<std::string_view> SseFramer::next_event() {
  const char* base = buf_.data();
  std::size_t size = buf_.size();
  std::size_t i = scan_ < head_ ? head_ : scan_;
  while (i < size) {
    const void* hit = std::memchr(base + i, '\n', size - i);
    if (!hit) {
      scan_ = size;
      return std::nullopt;
    }
    std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    std::size_t term = 0;
    if (nl + 1 >= size) {
      scan_ = nl;  // the next byte decides
      return std::nullopt;
    }
    if (base[nl + 1] == '\n') {
      term = 2;
    } else if (base[nl + 1] == '\r') {
      if (nl + 2 >= size) {
        // Resuming at this line feed lets a blank line cut after its CR match once the LF arrives.
        scan_ = nl;
        return std::nullopt;
      }
      if (base[nl + 2] == '\n') term = 3;
    }
    if (term) {
      // A CR before the line feed stays in the view; for_each_data strips it.
      std::string_view ev(base + head_, nl - head_);
      head_ = nl + term;
      scan_ = head_;
      return ev;
    }
    i = nl + 1;
  }
  scan_ = size;
  return std::nullopt;
}

}  // namespace zuv::llm
