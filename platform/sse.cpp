#include "platform/sse.hpp"

#include <algorithm>
#include <cstring>

#include "platform/text.hpp"

namespace zuv::platform {

namespace {

// The first CR or LF at or after `from`, or npos: the LF found first, then
// a CR only before it (both searches run over whole words at a time).
std::size_t find_line_end(std::string_view text, std::size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const char* start = text.data() + from;
  const std::size_t n = text.size() - from;
  const auto* lf = static_cast<const char*>(std::memchr(start, '\n', n));
  const std::size_t before = lf ? static_cast<std::size_t>(lf - start) : n;
  const auto* cr = static_cast<const char*>(std::memchr(start, '\r', before));
  if (cr) return from + static_cast<std::size_t>(cr - start);
  return lf ? from + before : std::string_view::npos;
}

// Splits off the next line of a complete event (any of the three line ends).
std::string_view next_line(std::string_view& text) {
  std::size_t end = find_line_end(text, 0);
  std::string_view line = text.substr(0, end);
  if (end == std::string_view::npos) {
    text = {};
  } else {
    std::size_t skip = (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
    text.remove_prefix(end + skip);
  }
  return line;
}

// The fields of one event's text into `ev`; false when it holds no data line.
bool parse_event(std::string_view text, SseEvent& ev) {
  ev.event.clear();
  ev.data.clear();
  ev.id.reset();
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
      ev.event.assign(value);
    } else if (name == "id") {
      if (value.find('\0') == std::string_view::npos) ev.id = std::string(value);
    }
  }
  return has_data;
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
  SseEvent ev;
  if (!next_event(ev)) return std::nullopt;
  return ev;
}

bool SseFramer::next_event(SseEvent& out) {
  if (!bom_checked_) return false;  // the bytes so far may still be a byte order mark
  for (;;) {
    std::size_t end = find_line_end(buf_, scan_);
    if (end == std::string::npos) {
      scan_ = buf_.size();
      return false;
    }
    std::size_t next = end + 1;
    if (buf_[end] == '\r') {
      if (next == buf_.size() && !ended_) {
        scan_ = end;  // an LF may still follow
        return false;
      }
      if (next < buf_.size() && buf_[next] == '\n') ++next;
    }
    const std::size_t line_start = line_;
    line_ = scan_ = next;
    if (end != line_start) continue;
    // An empty line: the event is everything before it, read in place unless
    // it needs mending into UTF-8.
    std::string_view bytes = std::string_view(buf_).substr(head_, line_start - head_);
    head_ = next;
    bool found;
    if (is_valid_utf8(bytes)) {
      found = parse_event(bytes, out);
    } else {
      found = parse_event(utf8_lossy(bytes), out);
    }
    if (found) return true;
  }
}

void SseFramer::end() {
  ended_ = true;
  bom_checked_ = true;  // a stream of fewer bytes than a byte order mark has none
}

std::string SseFramer::remaining() const { return utf8_lossy(std::string_view(buf_).substr(head_)); }

}  // namespace zuv::platform
