#pragma once
// A time stamp field as an RFC 3339 string in UTC (the fewest exact fraction
// digits); reading takes any offset. Pick it with json::via<json::Rfc3339>.
#include <string>

#include "platform/error.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/source.hpp"
#include "platform/json/writer.hpp"
#include "platform/time.hpp"

namespace zuv::json {

struct Rfc3339 {
  using type = platform::SystemTime;
  static void write(Writer& w, const type& t) { w.string(platform::format_rfc3339(t)); }
  static void read(Source& s, type& out) {
    std::string text;
    Codec<std::string>::read(s, text);
    try {
      out = platform::parse_rfc3339(text);
    } catch (const Error& e) {
      s.fail(e.message());
    }
  }
};

}  // namespace zuv::json
