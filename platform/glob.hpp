#pragma once
// Shell-style glob patterns: "?", "*", "**", bracket classes and, optionally,
// "{a,b}" alternatives and backslash escapes. One compiler serves the glob
// tool (component-wise walking), ignore files (gitignore syntax) and file-name
// filters; the dialect is chosen through GlobSyntax.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace zuv::platform {

struct GlobSyntax {
  // '*', '?' and bracket classes never match '/'.
  bool literal_separator = true;
  // "{a,b}" matches either alternative; without it braces are literal.
  bool braces = false;
  // '\' takes the next character literally; without it '\' is literal.
  bool backslash_escape = false;
  // "[^...]" negates like "[!...]"; without it '^' is a member.
  bool caret_negation = false;
  // "**" that is not a whole path component is an error; without it, it acts as '*'.
  bool strict_recursive = true;
};

// The dialect of the file patterns that tools take, one for all of them (the
// glob tool's pattern, grep's file filter), so that a pattern names the same
// files in each: "{a,b}" alternatives, "[!...]" and "[^...]" negation, '\'
// escapes, and "**" only as a whole path component.
inline constexpr GlobSyntax kFilePatternSyntax{
    .literal_separator = true, .braces = true, .backslash_escape = true, .caret_negation = true,
    .strict_recursive = true};

// Thrown by Glob::compile; the message is the reason, naming the position.
class GlobError : public Error {
 public:
  using Error::Error;
};

// A compiled pattern, matched against a whole text (a file name or a path with
// '/' separators). Matching is case-sensitive, works on Unicode characters
// (invalid UTF-8 bytes match only themselves) and runs in time linear in the
// text for a given pattern. Copies share the compiled form; thread-safe.
class Glob {
 public:
  // Throws GlobError for an unclosed class or group, an invalid range, a
  // dangling escape, or a misplaced "**" in strict mode.
  static Glob compile(std::string_view pattern, const GlobSyntax& syntax = {});

  bool matches(std::string_view text) const;

  const std::string& pattern() const;
  // True when the pattern has no wildcard at all; `literal()` is then the
  // text it matches (escapes removed).
  bool is_literal() const;
  const std::string& literal() const;

  struct Program;

 private:
  std::shared_ptr<const Program> prog_;
};

// True when the text contains a character that kFilePatternSyntax treats as
// a wildcard ('*', '?', '[' or '{').
bool has_glob_wildcard(std::string_view text);

}  // namespace zuv::platform
