#pragma once
// Renders HTML as Markdown or as plain text, in one pass over the gumbo tree.
//
// Markdown: headings as "#", emphasis, inline code and fenced <pre> blocks,
// links and images, lists (nested by indentation), block quotes, rules and
// pipe tables; lines are not wrapped. Plain text: the same structure without
// decoration (no link targets, no images, no emphasis marks), words wrapped
// at the given width. Both skip <head>, scripts, styles and other
// non-content elements, and collapse white space outside <pre>.
//
// Touches nothing but memory.
#include <cstddef>
#include <string>
#include <string_view>

namespace zuv::platform::html {

// Throws zuv::Error only when the parser cannot build its tree.
std::string to_markdown(std::string_view html);
// `width` 0 disables wrapping. Throws like to_markdown.
std::string to_text(std::string_view html, std::size_t width);

}  // namespace zuv::platform::html
