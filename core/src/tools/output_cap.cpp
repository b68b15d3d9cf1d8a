/*
 * Bounds a text by bytes, piece by piece through append and take or in one call through
 * cap_output. The marker is added after the cut and is not counted, so a capped text ends a little
 * longer than the limit.
 */
#include "tools/output_cap.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace zuv::tools {

namespace {

// The kept text, ended on a line of its own by how much did not fit.
void add_marker(std::string& kept, std::uint64_t left_out) {
  if (!kept.empty() && kept.back() != '\n') kept += '\n';
  kept += fmt::format("[... {} bytes of output left out ...]", left_out);
}

}  // namespace

void OutputCap::append(std::string_view text) {
  // Once a piece was cut, later ones are only counted, so the kept text stays an unbroken prefix.
  if (left_out_ > 0) {
    left_out_ += text.size();
    return;
  }
  const std::size_t room = limit_ - kept_.size();
  if (text.size() <= room) {
    kept_.append(text);
    return;
  }
  // With limit 10, 8 bytes kept and a 5-byte ASCII piece, 2 bytes are added and left_out_ becomes
  // 3.
  const std::size_t cut = platform::floor_char_boundary(text, room);
  kept_.append(text.substr(0, cut));
  left_out_ = text.size() - cut;
}

std::string OutputCap::take() {
  if (left_out_ > 0) add_marker(kept_, left_out_);
  left_out_ = 0;
  return std::move(kept_);
}

std::string cap_output(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const std::size_t cut = platform::floor_char_boundary(text, limit);
  const std::uint64_t left_out = text.size() - cut;
  text.resize(cut);
  add_marker(text, left_out);
  text.shrink_to_fit();
  return text;
}

}  // namespace zuv::tools
