#include "platform/html_charset.hpp"

#include <vector>

#include "platform/charset.hpp"
#include "platform/http.hpp"

namespace zuv::platform::html {

namespace {

constexpr std::size_t kPrescanBytes = 1024;

bool prescan_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }

bool starts_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (fold(s[at + i]) != word[i]) return false;
  return true;
}

struct Attribute {
  std::string name, value;
};

// The HTML standard's "get an attribute" over `s` from `pos`: nullopt at a
// ">" or at the end of the bytes. Names and values come lower-cased.
std::optional<Attribute> get_attribute(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && (prescan_space(s[pos]) || s[pos] == '/')) ++pos;
  if (pos >= s.size() || s[pos] == '>') return std::nullopt;
  Attribute a;
  for (;; ++pos) {
    if (pos >= s.size()) return std::nullopt;
    const char c = s[pos];
    if (c == '=' && !a.name.empty()) {
      ++pos;
      goto value;
    }
    if (prescan_space(c)) break;
    if (c == '/' || c == '>') return a;
    a.name += fold(c);
  }
  while (pos < s.size() && prescan_space(s[pos])) ++pos;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] != '=') return a;
  ++pos;
value:
  while (pos < s.size() && prescan_space(s[pos])) ++pos;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == '"' || s[pos] == '\'') {
    const char quote = s[pos];
    for (++pos; pos < s.size(); ++pos) {
      if (s[pos] == quote) {
        ++pos;
        return a;
      }
      a.value += fold(s[pos]);
    }
    return std::nullopt;
  }
  if (s[pos] == '>') return a;
  for (; pos < s.size(); ++pos) {
    if (prescan_space(s[pos]) || s[pos] == '>') return a;
    a.value += fold(s[pos]);
  }
  return std::nullopt;
}

// The HTML standard's "extracting a character encoding from a meta
// element": the label after "charset=" in a content attribute.
std::optional<std::string> charset_in_content(std::string_view s) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = s.find("charset", pos);  // the value is lower-cased
    if (at == std::string_view::npos) return std::nullopt;
    pos = at + 7;
    while (pos < s.size() && prescan_space(s[pos])) ++pos;
    if (pos < s.size() && s[pos] == '=') break;
  }
  ++pos;
  while (pos < s.size() && prescan_space(s[pos])) ++pos;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == '"' || s[pos] == '\'') {
    const std::size_t end = s.find(s[pos], pos + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(s.substr(pos + 1, end - pos - 1));
  }
  std::size_t end = pos;
  while (end < s.size() && !prescan_space(s[end]) && s[end] != ';') ++end;
  return std::string(s.substr(pos, end - pos));
}

// A label found by the scan: one of a charset that ASCII text is not written
// in names UTF-8 (the scan read it as ASCII); x-user-defined names
// windows-1252, as the standard has it.
std::optional<std::string> meta_label(std::string_view label) {
  while (!label.empty() && prescan_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && prescan_space(label.back())) label.remove_suffix(1);
  auto charset = charset_for_label(label == "x-user-defined" ? "windows-1252" : label);
  if (charset && (charset->starts_with("UTF-16") || charset->starts_with("UTF-32"))) return "UTF-8";
  return charset;
}

// A <meta> whose attributes start at `pos`: the charset it names, if any.
std::optional<std::string> meta_charset(std::string_view s, std::size_t& pos) {
  std::vector<std::string> seen;
  bool got_pragma = false;
  std::optional<bool> need_pragma;
  std::optional<std::string> charset;
  while (auto a = get_attribute(s, pos)) {
    bool repeated = false;
    for (const auto& name : seen) repeated = repeated || name == a->name;
    if (repeated) continue;
    seen.push_back(a->name);
    if (a->name == "http-equiv") {
      got_pragma = got_pragma || a->value == "content-type";
    } else if (a->name == "content") {
      if (charset) continue;
      if (auto label = charset_in_content(a->value)) {
        if ((charset = meta_label(*label))) need_pragma = true;
      }
    } else if (a->name == "charset") {
      charset = meta_label(a->value);
      need_pragma = false;
    }
  }
  // A tag cut off by the end of the bytes scanned counts for nothing.
  if (pos >= s.size() || !need_pragma || (*need_pragma && !got_pragma)) return std::nullopt;
  return charset;
}

}  // namespace

std::optional<std::string> prescan_charset(std::string_view bytes) {
  const std::string_view s = bytes.substr(0, kPrescanBytes);
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (s.compare(pos, 4, "<!--") == 0) {
      const std::size_t end = s.find("-->", pos + 2);
      if (end == std::string_view::npos) return std::nullopt;
      pos = end + 2;
    } else if (starts_ci(s, pos, "<meta") && pos + 5 < s.size() && (prescan_space(s[pos + 5]) || s[pos + 5] == '/')) {
      pos += 6;
      if (auto charset = meta_charset(s, pos)) return charset;
      // Nothing to use: the scan goes on from where the tag's attributes ended.
    } else if (s[pos] == '<' && pos + 1 < s.size() &&
               ((fold(s[pos + 1]) >= 'a' && fold(s[pos + 1]) <= 'z') ||
                (s[pos + 1] == '/' && pos + 2 < s.size() && fold(s[pos + 2]) >= 'a' && fold(s[pos + 2]) <= 'z'))) {
      while (pos < s.size() && !prescan_space(s[pos]) && s[pos] != '>') ++pos;
      while (get_attribute(s, pos)) {
      }
    } else if (s.compare(pos, 2, "<!") == 0 || s.compare(pos, 2, "</") == 0 || s.compare(pos, 2, "<?") == 0) {
      const std::size_t end = s.find('>', pos + 2);
      if (end == std::string_view::npos) return std::nullopt;
      pos = end;
    }
    ++pos;
  }
  return std::nullopt;
}

std::string decode_page(std::string_view bytes, std::string_view content_type, bool markup) {
  if (auto bom = byte_order_mark(bytes)) return decode_charset(bytes.substr(bom->size), std::string(bom->charset));
  std::optional<std::string> charset;
  if (auto label = http::charset_of(content_type)) charset = charset_for_label(*label);
  if (!charset && markup) charset = prescan_charset(bytes);
  return decode_charset(bytes, charset.value_or("UTF-8"));
}

}  // namespace zuv::platform::html
