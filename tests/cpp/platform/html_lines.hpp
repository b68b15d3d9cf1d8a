#pragma once
// The lines of a rendering, for the renderer's tests.
#include <string>
#include <vector>

namespace zuv::testing::html_lines {

// The text cut at its line feeds; a final line feed makes no empty line.
inline std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace zuv::testing::html_lines
