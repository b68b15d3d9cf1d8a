#include "text.hpp"

#include "platform/text.hpp"

namespace zuv::py_module {

std::string shorten_utf8(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Step back over continuation bytes so the cut lands on a character start.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

std::string quoted_literal(const std::string& text) { return platform::quoted_literal(text); }

}  // namespace zuv::py_module
