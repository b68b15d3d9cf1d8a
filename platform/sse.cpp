#include "platform/sse.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace zuv::platform {

namespace {

// Splits off the next line of a complete event (any of the three line ends).
std::string_view next_line(std::string_view& text) {
  std::size_t end = text.find_first_of("\r\n");
  std::string_view line = text.substr(0, end);
  if (end == std::string_view::npos) {
    text = {};
  } else {
    std::size_t skip = (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
    text.remove_prefix(end + skip);
  }
  return line;
}

// The fields of one event's text; nullopt when it holds no data line.
std::optional<SseEvent> parse_event(std::string_view text) {
  SseEvent ev;
  bool has_data = false;
  while (!text.empty()) {
    std::string_view line = next_line(text);
    if (line.empty() || line.front() == ':') continue;
    std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "data") {
      if (has_data) ev.data += '\n';
      ev.data += value;
      has_data = true;
    } else if (name == "event") {
      ev.event = std::string(value);
    } else if (name == "id") {
      if (value.find('\0') == std::string_view::npos) ev.id = std::string(value);
    }
  }
  if (!has_data) return std::nullopt;
  return ev;
}

}  // namespace

void SseFramer::append(std::string_view bytes) {
  // Drop delivered bytes once they are at least half the buffer: amortised O(1) per byte.
  if (head_ > 0 && head_ * 2 >= buf_.size()) {
    buf_.erase(0, head_);
    line_ -= head_;
    scan_ -= head_;
    head_ = 0;
  }
  buf_ += bytes;
  if (!bom_checked_) {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    std::size_t n = std::min(buf_.size(), kBom.size());
    if (std::string_view(buf_).substr(0, n) != kBom.substr(0, n)) {
      bom_checked_ = true;
    } else if (n == kBom.size()) {
      buf_.erase(0, n);
      bom_checked_ = true;
    }
  }
}

std::optional<SseEvent> SseFramer::next_event() {
  if (!bom_checked_) return std::nullopt;  // the bytes so far may still be a byte order mark
  for (;;) {
    std::size_t end = buf_.find_first_of("\r\n", scan_);
    if (end == std::string::npos) {
      scan_ = buf_.size();
      return std::nullopt;
    }
    std::size_t next = end + 1;
    if (buf_[end] == '\r') {
      if (next == buf_.size()) {
        scan_ = end;  // an LF may still follow
        return std::nullopt;
      }
      if (buf_[next] == '\n') ++next;
    }
    const std::size_t line_start = line_;
    line_ = scan_ = next;
    if (end != line_start) continue;
    // An empty line: the event is everything before it.
    std::string text = utf8_lossy(std::string_view(buf_).substr(head_, line_start - head_));
    head_ = next;
    if (auto ev = parse_event(text)) return ev;
  }
}

std::string SseFramer::remaining() const { return utf8_lossy(std::string_view(buf_).substr(head_)); }

}  // namespace zuv::platform
