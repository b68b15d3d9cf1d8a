/*
 * Escapes text for use in URLs, screens URLs for blanks and control bytes, and resolves references
 * against a base. Resolution cuts both texts into views of their parts and picks each part from
 * the reference or the base. A path taken from the reference or merged with it loses its dot
 * segments before the parts are joined again.
 */
#include "platform/url.hpp"

#include <optional>

namespace zuv::platform {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The worst case is three output bytes for each input byte, so the string does not grow again.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // c is unsigned, so both indexes stay within 0 to 15: 0xE9 gives "%E9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool valid_url_text(std::string_view url) {
  // Read as unsigned, bytes from 0x80 up pass; as signed chars they would be negative and refused.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return !url.empty();
}

namespace {

// The five parts of a URI reference (RFC 3986, appendix B); an absent part
// differs from an empty one.
struct UriParts {
  // Views into the text given to split_uri(), which must outlive them.
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

bool is_scheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s[0])) return false;
  for (char c : s)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

UriParts split_uri(std::string_view s) {
  UriParts p;
  // The fragment is cut first because it may hold "?", and the query before the scheme is looked
  // for because it may hold ":".
  if (std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (std::size_t q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (std::size_t colon = s.find(':'); colon != std::string_view::npos) {
    std::string_view head = s.substr(0, colon);
    if (head.find('/') == std::string_view::npos && is_scheme(head)) {
      p.scheme = head;
      s = s.substr(colon + 1);
    }
  }
  if (s.starts_with("//")) {
    // The search starts behind the two slashes: "//h/x" gives authority "h" and path "/x", "//h"
    // an empty path.
    std::size_t end = s.find('/', 2);
    if (end == std::string_view::npos) end = s.size();
    p.authority = s.substr(2, end - 2);
    s = s.substr(end);
  }
  p.path = s;
  return p;
}

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment with its slash: for "/a/b/../c", out is "/a/b" and in becomes "/c";
      // out shrinks to "/a" and ends as "/a/c". With no slash left in out it is emptied, so ".."
      // cannot climb above the root.
      std::size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

std::string resolve_url(std::string_view base, std::string_view reference) {
  const UriParts r = split_uri(reference);
  const UriParts b = split_uri(base);
  std::optional<std::string_view> scheme, authority, query;
  std::string path;
  if (r.scheme) {
    scheme = r.scheme;
    authority = r.authority;
    path = remove_dot_segments(r.path);
    query = r.query;
  } else {
    scheme = b.scheme;
    if (r.authority) {
      authority = r.authority;
      path = remove_dot_segments(r.path);
      query = r.query;
    } else {
      authority = b.authority;
      if (r.path.empty()) {
        // Reference "?y" on path "/p" with query "x" gives "/p?y"; an empty reference keeps "x".
        path = b.path;
        query = r.query ? r.query : b.query;
      } else {
        if (r.path.front() == '/') {
          path = remove_dot_segments(r.path);
        } else if (b.authority && b.path.empty()) {
          // Without the added slash the authority and the path would run together.
          path = remove_dot_segments("/" + std::string(r.path));
        } else {
          // The base path counts up to its last slash: "/a/b" with "c" merges to "/a/c".
          const std::size_t slash = b.path.rfind('/');
          std::string merged(slash == std::string_view::npos ? std::string_view() : b.path.substr(0, slash + 1));
          merged.append(r.path);
          path = remove_dot_segments(merged);
        }
        query = r.query;
      }
    }
  }
  std::string out;
  if (scheme) out.append(*scheme).push_back(':');
  if (authority) out.append("//").append(*authority);
  out.append(path);
  if (query) out.append("?").append(*query);
  // The base's fragment is never carried over.
  if (r.fragment) out.append("#").append(*r.fragment);
  return out;
}

}  // namespace zuv::platform
