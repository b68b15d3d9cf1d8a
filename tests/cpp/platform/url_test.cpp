// References resolved against a base URL: the examples of RFC 3986 (5.4.1
// and 5.4.2, strict), and the shapes pages put in their links.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/url.hpp"

using zuv::platform::resolve_url;

namespace {

// One reference and the exact string expected from resolving it; the comparison does no
// normalising.
struct Case {
  std::string reference, want;
};

}  // namespace

TEST(ResolveUrl, TheRfcExamples) {
  // The base path is /b/c/d;p and its query is q. A relative path replaces the last segment, so
  // "../g" merges to /b/c/../g and becomes /b/g. Surplus ".." segments stop at the root, while
  // dots after "?" or "#" stay as written. An empty reference keeps the query, "?y" replaces it,
  // and "http:g" stays whole because it has its own scheme, even though that matches the base.
  const std::string base = "http://a/b/c/d;p?q";
  const std::vector<Case> cases = {
      // Normal examples.
      {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"}, {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"./", "http://a/b/c/"}, {"..", "http://a/b/"},
      {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"},
      {"/../g", "http://a/g"}, {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"}, {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"}, {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"}, {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_url(base, c.reference), c.want) << c.reference;
}

TEST(ResolveUrl, PageShapes) {
  struct Row {
    std::string base, reference, want;
  };
  // A base ending in "/" keeps its last directory: "../v1/x" against /docs/v2/ gives /docs/v1/x.
  // An absolute reference still loses its dot segments but keeps its letter case. A bare "?" or
  // "#" is kept, since an empty query or fragment differs from none.
  const std::vector<Row> rows = {
      {"http://h:8080/dir/page", "guide.html", "http://h:8080/dir/guide.html"},
      {"http://h/docs/v2/", "guide.html", "http://h/docs/v2/guide.html"},
      {"http://h/docs/v2/", "../v1/x?a=1#top", "http://h/docs/v1/x?a=1#top"},
      {"http://h", "x", "http://h/x"},  // an empty path merges as "/"
      {"http://h?q", "#f", "http://h?q#f"},
      {"https://h/a/b", "//cdn.example/i.png", "https://cdn.example/i.png"},
      {"https://h/a/b", "mailto:who@example.org", "mailto:who@example.org"},
      {"https://h/a/b", "HTTPS://Other/x/../y", "HTTPS://Other/y"},
      // Not a scheme before the colon: a path.
      {"https://h/a/b", "1x:y", "https://h/a/1x:y"},
      {"https://h/a/b", "a/b:c", "https://h/a/a/b:c"},
      {"https://h/a/b", "?", "https://h/a/b?"},
      {"https://h/a/b", "#", "https://h/a/b#"},
  };
  // Bases differ between rows, so a failure prints both the base and the reference.
  for (const auto& r : rows) EXPECT_EQ(resolve_url(r.base, r.reference), r.want) << r.base << " + " << r.reference;
}
