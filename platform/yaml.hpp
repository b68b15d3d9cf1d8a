#pragma once
// A conforming YAML 1.2 reader (libfyaml underneath) that gives one document
// as a tree of nodes with their positions, with the checks every reader of
// the system's YAML files wants: text that is not valid YAML is refused with
// its line and column, so no line of it is ever dropped; a stream holds at
// most one document; a mapping never repeats a key. Scalars keep their text,
// style and tag; what a plain scalar means (null, boolean, number, text)
// under YAML's core schema is told by the functions at the end.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace zuv::yaml {

// Where a node or an error starts, counted from 1.
struct Mark {
  int line = 1;
  int column = 1;
};

// The place of byte `offset` of `text`.
Mark place_of(std::string_view text, std::size_t offset);

struct Node;
// Nodes are shared: an alias is the node its anchor marks, not a copy.
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  enum class Kind { Scalar, Sequence, Mapping };
  enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };  // a scalar's

  Kind kind = Kind::Scalar;
  Style style = Style::Plain;
  // The resolved tag ("tag:yaml.org,2002:str", "!local"), "!" for the
  // non-specific tag, empty when the node has none.
  std::string tag;
  std::string text;  // a scalar's value, escapes and folding applied
  Mark mark;
  std::vector<NodePtr> items;                          // a sequence's
  std::vector<std::pair<NodePtr, NodePtr>> entries;    // a mapping's, in order

  bool is_scalar() const { return kind == Kind::Scalar; }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_mapping() const { return kind == Kind::Mapping; }
  // A plain scalar without a tag: the core schema decides what it means.
  bool plain() const { return is_scalar() && style == Style::Plain && tag.empty(); }
  // A quoted or block scalar without a tag, or one tagged "!": always text.
  bool non_specific() const { return is_scalar() && ((tag.empty() && style != Style::Plain) || tag == "!"); }
  // A plain null word or empty scalar, or a scalar tagged !!null.
  bool is_null() const;
  // The value under a scalar key `key`, or null.
  const Node* find(std::string_view key) const;
};

// Invalid YAML, or YAML that breaks one of the reader's rules; the text
// always ends in " at line L, column C", the place in the input to blame.
class ParseError : public Error {
 public:
  explicit ParseError(std::string message) : Error(ErrorKind::Invalid, std::move(message)) {}
};

// Every document of a stream, in order. Throws ParseError. Places count from
// `start`, where the text begins in its file (a front matter's first line).
std::vector<NodePtr> parse_stream(std::string_view text, Mark start = {});

// The one document of `text`, or null when the stream holds none (empty, or
// only comments). Throws ParseError, with "expected a single YAML document"
// for a second one.
NodePtr parse_document(std::string_view text, Mark start = {});

// A Markdown text split at its first two "---", wherever they stand: `yaml`
// is the text between them as written (its indentation, blank lines and last
// line end belong to the YAML), but for the blanks that follow the first
// "---" on its line; `start` is where it begins in the text, and `body` what
// follows the second "---", trimmed. Nothing when the text holds fewer than
// two "---".
struct FrontMatter {
  std::string_view yaml;
  Mark start;
  std::string_view body;
};
std::optional<FrontMatter> split_front_matter(std::string_view text);

// "~", "null", "Null", "NULL" (the empty plain scalar is null as well).
bool is_null_word(std::string_view s);
// true or false in lower case, capitalised or upper case.
bool is_bool_word(std::string_view s);
// Decimal with an optional sign, 0x hexadecimal and 0o octal.
bool looks_integer(std::string_view s);
// Decimal fractions and exponents with an optional sign, .inf and .nan.
bool looks_float(std::string_view s);

enum class Plain { Null, Bool, Integer, Float, Text };
Plain resolve(std::string_view s);

}  // namespace zuv::yaml
