// The shared output cap: what it keeps of a text that comes in pieces or
// whole, where it cuts, and the marker that counts the rest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/output_cap.hpp"

using zuv::tools::cap_output;
using zuv::tools::OutputCap;

TEST(OutputCap, KeepsTheHeadAndCountsTheRest) {
  struct Case {
    std::vector<std::string> pieces;
    std::size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, 4, ""},
      {{"ab", "cd"}, 4, "abcd"},                                          // exactly the limit: no marker
      {{"ab\n", "cd\n"}, 4, "ab\nc\n[... 2 bytes of output left out ...]\n"},  // cut inside a line
      {{"abcd\n"}, 5, "abcd\n"},
      {{"abcd\n", "e"}, 5, "abcd\n[... 1 bytes of output left out ...]\n"},  // cut between lines
      {{"abcdefgh", "ij", "\n", "more\n"}, 3, "abc\n[... 13 bytes of output left out ...]\n"},
      // The cut moves back to the start of the character it would split.
      {{"a\xC3\xA9z"}, 2, "a\n[... 3 bytes of output left out ...]\n"},
      {{"\xE2\x82\xAC\xE2\x82\xAC"}, 5, "\xE2\x82\xAC\n[... 3 bytes of output left out ...]\n"},
      {{"\xF0\x9F\x98\x80!"}, 3, "[... 5 bytes of output left out ...]\n"},
      // Once something is left out, a piece that would fit is left out too.
      {{"abc", "\xC3\xA9", "x"}, 4, "abc\n[... 3 bytes of output left out ...]\n"},
  };
  for (const auto& c : cases) {
    OutputCap cap(c.limit);
    std::string whole;
    for (const auto& p : c.pieces) {
      cap.append(p);
      whole += p;
    }
    EXPECT_EQ(std::move(cap).take(), c.want) << whole;
    EXPECT_EQ(cap_output(whole, c.limit), c.want) << whole;
  }
}

TEST(OutputCap, DefaultsToTheToolOutputLimit) {
  EXPECT_EQ(zuv::tools::kMaxOutputBytes, 102400u);
  const std::string fits(102400, 'x');
  EXPECT_EQ(cap_output(fits), fits);
  const std::string over = fits + "yz";
  EXPECT_EQ(cap_output(over), fits + "\n[... 2 bytes of output left out ...]\n");
}
