#pragma once
// The cap on what one tool call hands the model: a command or a server may
// write without end, but every later request of the session carries the
// result again, so it keeps a bounded head of the text and says how much it
// left out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zuv::tools {

inline constexpr std::size_t kMaxOutputBytes = 102400;

// Keeps the first `limit` bytes of a text that arrives in pieces, counting
// the rest without holding it. The cut falls where the limit falls, inside a
// line if need be, moved back to the start of a character it would split (a
// UTF-8 text loses at most 3 bytes more). Once something is left out, every
// later piece is too.
class OutputCap {
 public:
  explicit OutputCap(std::size_t limit = kMaxOutputBytes) : limit_(limit) {}

  void append(std::string_view piece);
  // Bytes not kept so far.
  std::uint64_t left_out() const { return left_out_; }
  // The kept text; when anything was left out, followed by the marker line
  // "[... {} bytes of output left out ...]" (on a line of its own, ended by
  // a line feed).
  std::string take() &&;

 private:
  std::size_t limit_;
  std::string kept_;
  std::uint64_t left_out_ = 0;
};

// A whole text under the same cap: unchanged when it fits.
std::string cap_output(std::string text, std::size_t limit = kMaxOutputBytes);

}  // namespace zuv::tools
