#pragma once
// An immutable text that its copies share: copying one costs a reference
// count, not the bytes. A long answer is held once however many records keep
// it (the conversation, the task register, the run's result, the end event).
// Reads go through a const std::string; there is no way to change the bytes,
// so no holder can change what another one sees. JSON form: a plain string.
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "platform/json/fwd.hpp"

namespace zuv::platform {

class SharedText {
 public:
  SharedText() = default;  // empty, holding nothing
  // Takes the bytes over: a moved-in string keeps its buffer.
  SharedText(std::string text)  // NOLINT: a text is a shared text
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT

  const std::string& str() const noexcept { return text_ ? *text_ : empty_text(); }
  operator const std::string&() const noexcept { return str(); }  // NOLINT: read as a string
  std::string_view view() const noexcept { return str(); }
  const char* data() const noexcept { return str().data(); }
  std::size_t size() const noexcept { return text_ ? text_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }

  // Whether both hold the very same bytes (not only equal ones).
  bool shares_with(const SharedText& other) const noexcept { return text_ == other.text_; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.text_ == b.text_ || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view() == b; }

 private:
  static const std::string& empty_text() noexcept;
  std::shared_ptr<const std::string> text_;  // null when empty
};

std::ostream& operator<<(std::ostream& os, const SharedText& text);

const json::Schema<SharedText>& json_schema(const SharedText*);

}  // namespace zuv::platform
