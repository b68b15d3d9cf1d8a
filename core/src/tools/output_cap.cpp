#include "tools/output_cap.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace zuv::tools {

void OutputCap::append(std::string_view piece) {
  if (left_out_ > 0) {
    left_out_ += piece.size();
    return;
  }
  const std::size_t room = limit_ - kept_.size();
  if (piece.size() <= room) {
    kept_.append(piece);
    return;
  }
  const std::size_t n = platform::floor_char_boundary(piece, room);
  kept_.append(piece.substr(0, n));
  left_out_ = piece.size() - n;
}

std::string OutputCap::take() && {
  if (left_out_ > 0) {
    if (!kept_.empty() && kept_.back() != '\n') kept_ += '\n';
    kept_ += fmt::format("[... {} bytes of output left out ...]\n", left_out_);
  }
  return std::move(kept_);
}

std::string cap_output(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  OutputCap cap(limit);
  cap.append(text);
  return std::move(cap).take();
}

}  // namespace zuv::tools
