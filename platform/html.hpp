#pragma once
// HTML documents over gumbo (which stays inside html.cpp), and a CSS selector
// matcher for the selectors that page scrapers need: type and universal
// selectors, classes, ids, attribute presence, equality ([a="v"]) and prefix
// ([a^="v"]), descendant combinators and comma-separated lists.
//
// Parsing is lenient: any text yields a document. Elements are handles into
// their document and are valid while the document lives. Nothing here touches
// files or the network.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace zuv::platform::html {

// A selector that does not compile; what() describes the fault.
class SelectorError : public Error {
 public:
  using Error::Error;
};

class Selector;

class Element {
 public:
  // The lower-case tag name ("div"; unknown tags as written, lower-cased).
  std::string tag() const;
  // The attribute's value (attribute names are lower-case), or nullopt when
  // the element has no such attribute; a present empty attribute is "".
  std::optional<std::string_view> attr(std::string_view name) const;
  // Every text node below the element joined in document order; character
  // references come out decoded, white space is left as it is.
  std::string text() const;

  // Descendants (not the element itself) that match, in document order.
  std::vector<Element> select(const Selector& selector) const;
  std::optional<Element> select_first(const Selector& selector) const;

  bool operator==(const Element& o) const { return node_ == o.node_; }

 private:
  friend class Document;
  friend class Selector;
  explicit Element(const void* node) : node_(node) {}
  const void* node_;  // a GumboNode of kind element
};

class Document {
 public:
  // Never fails on any input; throws zuv::Error only when gumbo cannot
  // allocate its tree.
  static Document parse(std::string_view html);

  // The <html> element (gumbo always makes one).
  Element root() const;
  // Matching elements of the whole document, in document order.
  std::vector<Element> select(const Selector& selector) const;

  // The raw GumboOutput, for the converters in this folder.
  const void* gumbo_output() const { return out_.get(); }

 private:
  // Frees the tree: gumbo's type stays out of this header.
  struct Destroy {
    void operator()(const void* out) const noexcept;
  };
  // The text gumbo parsed when it is not the caller's (its tree points into
  // it); the caller's text must outlive the document otherwise.
  std::unique_ptr<const std::string> source_;
  std::unique_ptr<const void, Destroy> out_;
};

class Selector {
 public:
  // Throws SelectorError for text outside the supported grammar.
  static Selector parse(std::string_view text);

  bool matches(const Element& element) const;

  struct Compound;
  using Complex = std::vector<Compound>;  // left to right, joined by descendant combinators

 private:
  std::shared_ptr<const std::vector<Complex>> alternatives_;
};

}  // namespace zuv::platform::html
