#pragma once
// "web_fetch": one HTTP GET (http and https only, redirects followed only to
// http and https, the usual proxy variables), the body capped at 5 MiB,
// decoded by its character set (byte order mark, Content-Type, then for HTML
// a <meta>) and returned as Markdown, with links and images made absolute
// against the page's base, plain text or the HTML itself.
#include <cstddef>
#include <string>
#include <string_view>

#include "tools/builtin/builtin_tool.hpp"
#include "tools/tools.hpp"

namespace zuv::tools::builtin {

inline constexpr std::size_t kWebFetchMaxBytes = 5242880;
inline constexpr std::size_t kWebFetchTextWidth = 120;

class WebFetchTool : public BuiltinTool<Tool> {
 public:
  WebFetchTool();
  Value parameters() const override;
  // Never throws: every failure is a failed output. No metadata.
  platform::Async<ToolOutput> execute(const Value& arguments, const ToolContext& context) const override;
};

// Plain text wrapped at 120 columns, or "[failed to parse HTML]".
std::string html_to_text(std::string_view html);

}  // namespace zuv::tools::builtin
