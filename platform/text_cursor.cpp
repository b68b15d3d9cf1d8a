/*
 * Turns a byte offset into a line and column by one scan over the line feeds before it.
 */
#include "platform/text_cursor.hpp"

namespace zuv::platform {

LineColumn line_column(std::string_view text, std::size_t at) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, at - line_start};
}

}  // namespace zuv::platform
