// The cap on a tool's output: what fits stays whole; the piece that crosses
// the mark is cut there, on a character boundary, and the marker tells how
// many bytes were left out, for text gathered piece by piece and whole alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/output_cap.hpp"

namespace zuv::tools {
namespace {

TEST(OutputCap, CutsAtTheMarkAndTellsWhatWasLeftOut) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string kept;
  };
  const std::string two_bytes = "\xC3\xA9";  // one character, é
  const Case cases[] = {
      {"nothing", {}, ""},
      {"under the cap", {"ab\n", "cd\n"}, "ab\ncd\n"},
      {"exactly the cap", {"abcd\n", "efghi"}, "abcd\nefghi"},
      {"whole lines past the mark", {"abcd\n", "efghi", "\n", "jk\n"}, "abcd\nefghi\n[... 4 bytes of output left out ...]"},
      {"a line crossing the mark", {"abc\n", "defghijklmn\n"}, "abc\ndefghi\n[... 6 bytes of output left out ...]"},
      {"one long line", {std::string(25, 'x')}, std::string(10, 'x') + "\n[... 15 bytes of output left out ...]"},
      {"a character across the mark", {"abcdefghi" + two_bytes}, "abcdefghi\n[... 2 bytes of output left out ...]"},
      {"nothing fits after a cut", {"abcdefghi" + two_bytes, "z"}, "abcdefghi\n[... 3 bytes of output left out ...]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputCap cap(10);
    std::string whole;
    for (const auto& p : c.pieces) {
      cap.append(p);
      whole += p;
    }
    EXPECT_EQ(cap.take(), c.kept);
    EXPECT_EQ(cap_output(whole, 10), c.kept);
  }
}

TEST(OutputCap, TheDefaultIsTheShellsCap) {
  EXPECT_EQ(kMaxToolOutputBytes, 102400u);
  EXPECT_EQ(cap_output(std::string(kMaxToolOutputBytes, 'a')).size(), kMaxToolOutputBytes);
  EXPECT_EQ(cap_output(std::string(20000000, 'a')),
            std::string(kMaxToolOutputBytes, 'a') + "\n[... 19897600 bytes of output left out ...]");
}

}  // namespace
}  // namespace zuv::tools
