/*
 * Compiles glob patterns and tests whole texts against them. Glob::compile has Parser turn the
 * pattern into a list of Items, from which Builder makes a graph of States; the graph, the
 * character classes and the syntax stay together in a Glob::Program. Glob::matches answers the
 * simplest shapes by comparing strings and leaves the others to Program::run, which follows every
 * reachable state side by side instead of backtracking. A malformed pattern ends compile with a
 * GlobError. Matching only reads the Program; the sets that run works on belong to the calling
 * thread.
 */
#include "platform/glob.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace zuv::platform {

namespace {

// Invalid UTF-8 bytes decode to values above the Unicode range, one per byte,
// so they match only the same byte in a pattern.
constexpr char32_t kInvalidBase = 0x110000;

// Reads the character at `i` and moves `i` past it; `i` must be below s.size(). The bytes C3 A9
// give (3 << 6) | 0x29 = 0xE9. A cut or malformed sequence uses up one byte only, so `i` always
// advances and reading goes on at the very next byte.
char32_t decode(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
    i += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    // Overlong forms and surrogates are refused here and fall through to the one-byte case: ED A0
    // 80 comes out as three values, not as 0xD800.
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      i += 3;
      return c;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      i += 4;
      return c;
    }
  }
  ++i;
  return kInvalidBase + b0;
}

struct CharClass {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

enum class ItemKind { Lit, Any, Star, Class, RecPrefix, RecMid, RecSuffix, RecAll, Alt };

struct Item {
  ItemKind kind;
  char32_t ch = 0;
  int cls = -1;
  std::vector<std::vector<Item>> alts;

  explicit Item(ItemKind k, char32_t c = 0) : kind(k), ch(c) {}
};

// Any stops at '/' when literal_separator is set, AnyAll does not. Split takes no character and
// leads to two states at once.
enum class Op { Char, Any, AnyAll, Class, Split, Match };

// `out` and `out1` are indexes into Program::states, which stay right while the vector grows
// during the build. Only a Split uses `out1`.
struct State {
  Op op;
  char32_t ch = 0;
  int cls = -1;
  int out = -1;
  int out1 = -1;
};

enum class Fast { None, Literal, StarSuffix, PrefixStar, StarOnly };

}  // namespace

struct Glob::Program {
  std::string pattern;
  GlobSyntax syntax;
  std::vector<CharClass> classes;
  std::vector<State> states;
  int start = -1;
  bool literal = false;
  std::string literal_text;
  Fast fast = Fast::None;
  std::string fast_text;  // literal part of the fast forms

  bool class_matches(const CharClass& c, char32_t ch) const {
    // Refused before the ranges are looked at, so under literal_separator neither `[!a]` nor `[/]`
    // matches a '/'.
    if (syntax.literal_separator && ch == '/') return false;
    bool in = false;
    for (const auto& [lo, hi] : c.ranges) {
      if (ch >= lo && ch <= hi) {
        in = true;
        break;
      }
    }
    return in != c.negated;
  }

  bool step(const State& s, char32_t ch) const {
    switch (s.op) {
      case Op::Char: return s.ch == ch;
      case Op::Any: return !(syntax.literal_separator && ch == '/');
      case Op::AnyAll: return true;
      case Op::Class: return class_matches(classes[static_cast<std::size_t>(s.cls)], ch);
      // A Match state takes no further character, so a match reached before the end of the text is
      // dropped. Splits are resolved before run() steps through a set.
      default: return false;
    }
  }

  bool run(std::string_view text) const;
};

namespace {

class Parser {
 public:
  Parser(std::string_view pattern, const GlobSyntax& syntax, std::vector<CharClass>& classes)
      : p_(pattern), syn_(syntax), classes_(classes) {}

  std::vector<Item> parse() {
    auto items = parse_seq(0);
    return items;
  }

 private:
  [[noreturn]] void fail(std::string reason) const { throw GlobError(std::move(reason)); }

  bool at_end() const { return i_ >= p_.size(); }

  // Reads items up to the end of the pattern or, within braces, up to a ',' or '}', which is left
  // for the caller to look at. Braces cannot nest, so `depth` is 0 or 1. A class is consumed
  // whole, so the comma in `{[,],b}` does not end the alternative.
  std::vector<Item> parse_seq(int depth) {
    std::vector<Item> items;
    while (!at_end()) {
      char c = p_[i_];
      if (syn_.braces && depth > 0 && (c == ',' || c == '}')) return items;
      if (c == '\\' && syn_.backslash_escape) {
        std::size_t at = i_;
        ++i_;
        if (at_end()) fail(fmt::format("dangling '\\' at position {}", at));
        items.emplace_back(ItemKind::Lit, decode(p_, i_));
        continue;
      }
      if (c == '?') {
        ++i_;
        items.emplace_back(ItemKind::Any);
        continue;
      }
      if (c == '*') {
        parse_stars(items, depth);
        continue;
      }
      if (c == '[') {
        parse_class(items);
        continue;
      }
      if (syn_.braces && c == '{') {
        if (depth > 0) fail(fmt::format("nested '{{' at position {}", i_));
        std::size_t open = i_;
        ++i_;
        Item alt(ItemKind::Alt);
        for (;;) {
          // An alternative may be empty: `{a,}` matches "a" or nothing. At least one is pushed
          // even for `{}`, which Builder relies on.
          alt.alts.push_back(parse_seq(depth + 1));
          if (at_end()) fail(fmt::format("unclosed '{{' at position {}", open));
          if (p_[i_] == '}') {
            ++i_;
            break;
          }
          ++i_;  // ','
        }
        items.push_back(std::move(alt));
        continue;
      }
      if (syn_.braces && c == '}') fail(fmt::format("unmatched '}}' at position {}", i_));
      items.emplace_back(ItemKind::Lit, decode(p_, i_));
    }
    return items;
  }

  void parse_stars(std::vector<Item>& items, int depth) {
    std::size_t first = i_;
    while (!at_end() && p_[i_] == '*') ++i_;
    std::size_t count = i_ - first;
    if (count == 1) {
      items.emplace_back(ItemKind::Star);
      return;
    }
    // "**" is recursive as a whole path component: at the start or after a
    // '/', and at the end or before a '/'.
    const bool after_sep = first > 0 && p_[first - 1] == '/' && !items.empty();
    const bool at_start = first == 0 && depth == 0;
    const bool before_sep = !at_end() && p_[i_] == '/';
    if (count == 2 && (after_sep || at_start) && (at_end() || before_sep)) {
      const ItemKind prev = after_sep ? items.back().kind : ItemKind::Lit;
      if (after_sep && (prev == ItemKind::RecPrefix || prev == ItemKind::RecMid)) {
        // Right after another "**/", which took the '/' before this one.
        if (before_sep) ++i_;  // a second "**/" adds nothing
        else items.emplace_back(ItemKind::RecAll);
        return;
      }
      const bool after_slash = after_sep && prev == ItemKind::Lit && items.back().ch == '/';
      // The Rec items bring their own slashes, so a '/' left in the list or in the input would be
      // asked for twice.
      if (after_slash || at_start) {
        if (after_slash) items.pop_back();  // the item takes the '/' before it
        if (before_sep) ++i_;               // and the one after it
        items.emplace_back(after_slash ? (before_sep ? ItemKind::RecMid : ItemKind::RecSuffix)
                                       : (before_sep ? ItemKind::RecPrefix : ItemKind::RecAll));
        return;
      }
    }
    // Left here are a "**" that is not a whole component and runs of three or more stars. Without
    // strict_recursive they count as one star: `a**b` matches what `a*b` does.
    if (syn_.strict_recursive) {
      fail(fmt::format("'**' must be a whole path component (at position {})", first));
    }
    items.emplace_back(ItemKind::Star);
  }

  void parse_class(std::vector<Item>& items) {
    std::size_t open = i_;
    ++i_;
    CharClass cls;
    if (!at_end() && (p_[i_] == '!' || (syn_.caret_negation && p_[i_] == '^'))) {
      cls.negated = true;
      ++i_;
    }
    bool first = true;
    for (;;) {
      if (at_end()) fail(fmt::format("unclosed character class at position {}", open));
      // A ']' in first place is a member: `[]a]` holds ']' and 'a', while `[]` alone is unclosed.
      if (p_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      char32_t lo = member();
      char32_t hi = lo;
      // A '-' right before the ']' is a member too, so `[a-]` holds 'a' and '-'. The length check
      // also makes sure that member() has a character to read after the '-'.
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        hi = member();
        if (hi < lo) fail(fmt::format("invalid character range in class at position {}", open));
      }
      cls.ranges.emplace_back(lo, hi);
    }
    classes_.push_back(std::move(cls));
    Item it(ItemKind::Class);
    it.cls = static_cast<int>(classes_.size() - 1);
    items.push_back(std::move(it));
  }

  char32_t member() {
    if (syn_.backslash_escape && p_[i_] == '\\') {
      std::size_t at = i_;
      ++i_;
      if (at_end()) fail(fmt::format("dangling '\\' at position {}", at));
    }
    return decode(p_, i_);
  }

  std::string_view p_;
  const GlobSyntax& syn_;
  std::vector<CharClass>& classes_;
  std::size_t i_ = 0;
};

class Builder {
 public:
  explicit Builder(std::vector<State>& states) : st_(states) {}

  // Goes from the last item to the first, because a state is added with the index of the one that
  // follows it. An empty list gives `next` itself.
  int seq(const std::vector<Item>& items, int next) {
    for (auto it = items.rbegin(); it != items.rend(); ++it) next = item(*it, next);
    return next;
  }

 private:
  int add(State s) {
    st_.push_back(s);
    return static_cast<int>(st_.size() - 1);
  }

  // Zero or more characters matched by `op` (Any or AnyAll), then `next`.
  int loop(Op op, int next) {
    // The Split and its body point at each other, so the Split is added first and gets its exits
    // once the body has an index.
    int split = add({Op::Split});
    int body = add({op, 0, -1, split});
    st_[static_cast<std::size_t>(split)].out = body;
    st_[static_cast<std::size_t>(split)].out1 = next;
    return split;
  }

  // Nothing, or any text that ends in '/'.
  int optional_dirs(int next) {
    int slash = add({Op::Char, '/', -1, next});
    int any = loop(Op::AnyAll, slash);
    return add({Op::Split, 0, -1, any, next});
  }

  int item(const Item& it, int next) {
    switch (it.kind) {
      case ItemKind::Lit: return add({Op::Char, it.ch, -1, next});
      case ItemKind::Any: return add({Op::Any, 0, -1, next});
      case ItemKind::Star: return loop(Op::Any, next);
      case ItemKind::Class: return add({Op::Class, 0, it.cls, next});
      case ItemKind::RecAll: return loop(Op::AnyAll, next);
      case ItemKind::RecPrefix: return optional_dirs(next);
      case ItemKind::RecMid: return add({Op::Char, '/', -1, optional_dirs(next)});
      case ItemKind::RecSuffix: return add({Op::Char, '/', -1, loop(Op::AnyAll, next)});
      case ItemKind::Alt: {
        // Chained from the last alternative: for `{a,b,c}` the start is first c, then a Split of b
        // and c, then a Split of a and that one. All of them go on to the same `next`.
        int start = -1;
        for (auto a = it.alts.rbegin(); a != it.alts.rend(); ++a) {
          int s = seq(*a, next);
          start = start < 0 ? s : add({Op::Split, 0, -1, s, start});
        }
        return start;
      }
    }
    return next;
  }

  std::vector<State>& st_;
};

// The reverse of decode, including invalid bytes: 0x1100FF goes back to the single byte FF.
// Literal text thus keeps the pattern's bytes.
void encode(std::string& out, char32_t c) {
  if (c >= kInvalidBase) {
    out += static_cast<char>(c - kInvalidBase);
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Appends to `text` as it goes, so a false result can leave part of the literals there; compile
// clears it before trying again. An empty range counts as literal.
bool all_literal(const std::vector<Item>& items, std::size_t from, std::size_t to, std::string& text) {
  for (std::size_t k = from; k < to; ++k) {
    if (items[k].kind != ItemKind::Lit) return false;
    encode(text, items[k].ch);
  }
  return true;
}

// Kept between calls to spare allocations. A state is in the set being built when its mark equals
// `gen`, so raising `gen` empties the marks without touching them.
struct Scratch {
  std::vector<int> cur, nxt, stack;
  std::vector<std::uint32_t> mark;
  std::uint32_t gen = 0;
};

}  // namespace

// Matches the whole text in one pass. A state enters a set at most once, so the work per character
// is bounded by the number of states, however many stars there are.
bool Glob::Program::run(std::string_view text) const {
  thread_local Scratch sc;
  // Zero never equals `gen` while a set is built. Marks left by another program on this thread are
  // older than the next `gen` and do no harm.
  if (sc.mark.size() < states.size()) sc.mark.assign(states.size(), 0);
  auto add = [&](std::vector<int>& set, int s0) {
    sc.stack.clear();
    sc.stack.push_back(s0);
    while (!sc.stack.empty()) {
      int s = sc.stack.back();
      sc.stack.pop_back();
      auto& m = sc.mark[static_cast<std::size_t>(s)];
      if (m == sc.gen) continue;
      m = sc.gen;
      const State& st = states[static_cast<std::size_t>(s)];
      // Splits are followed at once, so a set holds only states that test a character, or Match.
      if (st.op == Op::Split) {
        sc.stack.push_back(st.out1);
        sc.stack.push_back(st.out);
      } else {
        set.push_back(s);
      }
    }
  };
  auto next_gen = [&] {
    // After a wrap, old marks could equal a new `gen` and hide states, so they are cleared and
    // counting restarts at 1.
    if (++sc.gen == 0) {
      std::fill(sc.mark.begin(), sc.mark.end(), 0);
      sc.gen = 1;
    }
  };
  sc.cur.clear();
  next_gen();
  add(sc.cur, start);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t ch = decode(text, i);
    sc.nxt.clear();
    next_gen();
    for (int s : sc.cur) {
      const State& st = states[static_cast<std::size_t>(s)];
      if (step(st, ch)) add(sc.nxt, st.out);
    }
    std::swap(sc.cur, sc.nxt);
    if (sc.cur.empty()) return false;
  }
  // Match counts only once the text is used up.
  for (int s : sc.cur) {
    if (states[static_cast<std::size_t>(s)].op == Op::Match) return true;
  }
  return false;
}

Glob Glob::compile(std::string_view pattern, const GlobSyntax& syntax) {
  auto prog = std::make_shared<Program>();
  prog->pattern = std::string(pattern);
  prog->syntax = syntax;
  std::vector<Item> items = Parser(pattern, syntax, prog->classes).parse();

  std::string text;
  if (all_literal(items, 0, items.size(), text)) {
    prog->literal = true;
    prog->literal_text = text;
    prog->fast = Fast::Literal;
    prog->fast_text = text;
  } else if (items.size() == 1 && items[0].kind == ItemKind::Star) {
    prog->fast = Fast::StarOnly;
  } else if (!items.empty() && items.front().kind == ItemKind::Star &&
             all_literal(items, 1, items.size(), (text.clear(), text))) {
    prog->fast = Fast::StarSuffix;
    prog->fast_text = text;
  } else if (!items.empty() && items.back().kind == ItemKind::Star &&
             all_literal(items, 0, items.size() - 1, (text.clear(), text))) {
    prog->fast = Fast::PrefixStar;
    prog->fast_text = text;
  }

  // Match is added first, since Builder works backwards from it. The graph is built for the fast
  // shapes as well.
  int match = static_cast<int>(prog->states.size());
  prog->states.push_back({Op::Match});
  prog->start = Builder(prog->states).seq(items, match);

  Glob g;
  g.prog_ = std::move(prog);
  return g;
}

bool Glob::matches(std::string_view text) const {
  const Program& p = *prog_;
  auto no_sep = [&](std::string_view s) {
    return !p.syntax.literal_separator || s.find('/') == std::string_view::npos;
  };
  switch (p.fast) {
    case Fast::Literal: return text == p.fast_text;
    case Fast::StarOnly: return no_sep(text);
    // Only the part the star covers is checked for '/'. With literal_separator, `*.cpp` refuses
    // "src/a.cpp" because "src/a" is left for the star. The size check keeps that subtraction from
    // going below zero.
    case Fast::StarSuffix:
      return text.size() >= p.fast_text.size() && text.ends_with(p.fast_text) &&
             no_sep(text.substr(0, text.size() - p.fast_text.size()));
    case Fast::PrefixStar:
      return text.starts_with(p.fast_text) && no_sep(text.substr(p.fast_text.size()));
    case Fast::None: break;
  }
  return p.run(text);
}

const std::string& Glob::pattern() const { return prog_->pattern; }
bool Glob::is_literal() const { return prog_->literal; }
// The text with escapes resolved: `a\*` under backslash_escape gives "a*". Empty when the pattern
// is not literal.
const std::string& Glob::literal() const { return prog_->literal_text; }

// Looks at the raw characters, without regard to syntax or escapes, so it can be true for a
// pattern that compile finds literal, such as `a\*` under backslash_escape.
bool has_glob_wildcard(std::string_view text) { return text.find_first_of("*?[{") != std::string_view::npos; }

}  // namespace zuv::platform
