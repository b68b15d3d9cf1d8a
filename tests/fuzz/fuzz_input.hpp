#pragma once
// What the fuzz targets share: the fuzzer's bytes as text; a split of that
// text into chunks whose sizes the first bytes choose, so that a reader fed
// piece by piece is compared with the same reader fed the whole text; and the
// check that what a strict reader accepts writes back stably.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.hpp"

namespace zuv::fuzz {

// Takes up to two leading bytes as the chunking seed; the rest is the text.
struct ChunkedInput {
  std::string_view text;
  std::vector<std::string_view> chunks;

  ChunkedInput(const std::uint8_t* data, std::size_t size) {
    std::uint32_t seed = 1;
    std::size_t skip = size < 2 ? size : 2;
    for (std::size_t i = 0; i < skip; ++i) seed = seed * 256 + data[i];
    text = std::string_view(reinterpret_cast<const char*>(data) + skip, size - skip);
    for (std::size_t at = 0; at < text.size();) {
      seed = seed * 1103515245u + 12345u;
      std::size_t n = 1 + (seed >> 16) % 24;
      if (n > text.size() - at) n = text.size() - at;
      chunks.push_back(text.substr(at, n));
      at += n;
    }
  }
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// When `read` accepts the text (it throws json::JsonError otherwise), what
// `write` makes of the record reads back to a record written the same way.
template <class Read, class Write>
void check_rewrite(std::string_view text, Read read, Write write) {
  try {
    std::string again = write(read(text));
    if (write(read(again)) != again) std::abort();
  } catch (const zuv::json::JsonError&) {
  }
}

}  // namespace zuv::fuzz
