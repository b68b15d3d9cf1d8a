#pragma once
// Renders HTML as Markdown or as plain text, in one pass over the gumbo tree.
//
// Markdown: headings as "#", emphasis, inline code and fenced <pre> blocks,
// links and images, lists (nested by indentation), block quotes, rules and
// pipe tables; lines are not wrapped. Page text that Markdown would read as
// markup (a tag, emphasis, a link, a list marker) is escaped, and so is what
// would end a link's address early; inline code is one code span of its
// whole text, whatever elements it nests. Plain text: the same structure
// without decoration (no link targets, no images, no emphasis marks), every
// line outside <pre> wrapped at the given width, table rows included. Both
// skip <head>, scripts, styles and other non-content elements, and collapse
// white space outside <pre>.
//
// Tables are judged row by row: a row of inline cells is a table row, a row
// of rules alone is left out, and a row whose cells hold blocks (<pre>,
// headings, lists, several paragraphs, tables) is page layout, its cells
// rendered one after the other as the blocks they hold.
//
// Touches nothing but memory.
#include <cstddef>
#include <string>
#include <string_view>

namespace zuv::platform::html {

// `page_url`: the page's address (after redirects); when given, link and
// image addresses are written absolute, taken against the page's first
// <base href> (itself against `page_url`) or else `page_url`. Throws
// zuv::Error only when the parser cannot build its tree.
std::string to_markdown(std::string_view html, std::string_view page_url = {});
// `width` 0 disables wrapping. Throws like to_markdown.
std::string to_text(std::string_view html, std::size_t width);

}  // namespace zuv::platform::html
