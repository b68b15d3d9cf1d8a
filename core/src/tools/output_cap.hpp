#pragma once
// The cap on the text a tool hands the model, the same for every tool whose
// output has no bound of its own (the shell's output, an MCP server's
// result): every later request of the session carries that text again, and
// the providers refuse requests past their size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zuv::tools {

inline constexpr std::size_t kMaxToolOutputBytes = 102400;

// Text gathered piece by piece up to the cap. The piece that crosses the mark
// is cut there (on a character boundary) and everything after it is left out;
// take() then ends the text with a marker saying how many bytes were left out.
class OutputCap {
 public:
  explicit OutputCap(std::size_t limit = kMaxToolOutputBytes) : limit_(limit) {}

  void append(std::string_view text);
  // The text kept, with the marker when anything was left out.
  std::string take();

 private:
  std::size_t limit_;
  std::string kept_;
  std::uint64_t left_out_ = 0;
};

// `text` under the same cap: unchanged when it fits.
std::string cap_output(std::string text, std::size_t limit = kMaxToolOutputBytes);

}  // namespace zuv::tools
