// libFuzzer target for the HTML renderer that web fetch turns pages into
// Markdown or plain text with. Built only with -DZUV_BUILD_FUZZ=ON (clang).
// The first byte chooses the wrapping width of the plain text (0: none).
// Invariants: no crash, no exception other than zuv::Error (the parser could
// not build its tree), and the same page renders to the same text twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "platform/error.hpp"
#include "platform/html_render.hpp"

namespace html = zuv::platform::html;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t width = data[0] % 128;
  auto page = zuv::fuzz::as_text(data + 1, size - 1);

  try {
    std::string markdown = html::to_markdown(page);
    if (html::to_markdown(page) != markdown) std::abort();
  } catch (const zuv::Error&) {
  }

  try {
    std::string text = html::to_text(page, width);
    if (html::to_text(page, width) != text) std::abort();
  } catch (const zuv::Error&) {
  }
  return 0;
}
