/*
 * Streams SharedText and maps it to and from a plain JSON string.
 */
#include "platform/shared_text.hpp"

#include <ostream>

#include "platform/json/json.hpp"

namespace zuv::platform {

// Built on first use, so other static initialisers may call this too.
const std::string& SharedText::empty_text() noexcept {
  static const std::string empty;
  return empty;
}

std::ostream& operator<<(std::ostream& os, const SharedText& text) { return os << text.view(); }

namespace {

class SharedTextSchema final : public json::Schema<SharedText> {
 public:
  void write(json::Writer& w, const SharedText& v) const override { w.string(v.view()); }
  void read(json::Source& s, SharedText& out) const override {
    std::string text;
    // Parsed into a local, so out is assigned only after read_text returns.
    json::detail::read_text(s, text, "a string");
    out = SharedText(std::move(text));
  }
};

}  // namespace

// The pointer only selects the overload and is never read.
const json::Schema<SharedText>& json_schema(const SharedText*) {
  static const SharedTextSchema s;
  return s;
}

}  // namespace zuv::platform
