#pragma once
// A parser of the HCL native syntax, as much as configuration files need:
// attributes, blocks with labels (also on one line), comments (#, //, /* */),
// strings with escapes, templates and heredocs (kept as source text),
// numbers, booleans, null, tuples, objects and function calls. Every other
// expression (traversals, operators, conditionals, for expressions,
// parentheses) is kept as its source text; nothing is evaluated.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace zuv::platform::hcl {

// A syntax error, "what at line L, column C": a Config error, as the text
// parsed is a configuration.
class ParseError : public Error {
 public:
  explicit ParseError(std::string message) : Error(ErrorKind::Config, std::move(message)) {}
};

struct Expression;
struct ObjectMember;

struct ObjectKey {
  enum class Kind { Identifier, String, Expression };
  Kind kind = Kind::Identifier;
  std::string text;  // the name, the string's text, or the key expression's source
};

struct Expression {
  enum class Kind {
    Null,
    Bool,
    Int,       // fits a signed 64-bit integer
    BigUint,   // an integer above the signed 64-bit range (up to the unsigned one)
    Float,     // with a fraction or exponent, or beyond 64 bits
    String,    // a quoted string without interpolation, escapes decoded
    Template,  // a quoted template or heredoc: `text` is its source as written
    Tuple,
    Object,
    FuncCall,  // `text` is the function name, `items` the arguments
    Other,     // anything else: `source` tells what was written
  };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t big = 0;
  double number = 0;
  std::string text;
  std::vector<Expression> items;
  std::vector<ObjectMember> members;  // Object, in the order written
  bool expand_final = false;  // a function call whose last argument ends with "..."
  std::string source;  // the expression as written (for diagnostics)
};

struct ObjectMember {
  ObjectKey key;
  Expression value;
};

struct Body;

struct Attribute {
  std::string name;
  Expression expr;
  std::size_t line = 0;  // 1-based line of the name
};

struct Block;

struct Body {
  std::vector<Attribute> attributes;  // in file order
  std::vector<Block> blocks;          // in file order
};

struct Block {
  std::string identifier;
  std::size_t line = 0;  // 1-based line of the identifier
  std::vector<std::string> labels;
  Body body;
};

// Throws ParseError.
Body parse(std::string_view text);

}  // namespace zuv::platform::hcl
