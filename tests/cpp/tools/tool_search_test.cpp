// Tool ranking: the tokenizer, the score and the index's search rules.
#include <gtest/gtest.h>

#include "tools/tool_search.hpp"

using namespace zuv::tool_search;

namespace {

ToolEntry entry(std::string name, std::vector<std::string> keywords, bool always = false) {
  return ToolEntry{std::move(name), "", std::move(keywords), always};
}

std::vector<std::string> names(const std::vector<ToolMatch>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.name);
  return out;
}

}  // namespace

TEST(ToolSearch, Tokenizer) {
  EXPECT_EQ(tokenize("Read the file"), (std::vector<std::string>{"read", "the", "file"}));
  EXPECT_EQ(tokenize("a b 7 read!! (grep)"), (std::vector<std::string>{"read", "grep"}));
  EXPECT_EQ(tokenize("  ...  ?!  "), std::vector<std::string>{});
  EXPECT_EQ(tokenize("ÉCRIRE\u00a0fichier é x-y"), (std::vector<std::string>{"écrire", "fichier", "é", "x-y"}));
  EXPECT_EQ(tokenize("read read"), (std::vector<std::string>{"read", "read"}));
}

TEST(ToolSearch, Relevance) {
  auto read = entry("read", {"read", "file", "open"});
  EXPECT_FLOAT_EQ(compute_relevance({"read", "file"}, read), 1.0f);
  EXPECT_FLOAT_EQ(compute_relevance({"read", "zzz"}, read), 0.5f);
  EXPECT_FLOAT_EQ(compute_relevance({"files"}, entry("x", {"file"})), 0.25f);  // term contains keyword
  EXPECT_FLOAT_EQ(compute_relevance({"fi"}, entry("x", {"file"})), 0.25f);     // keyword contains term
  EXPECT_FLOAT_EQ(compute_relevance({"web"}, entry("Web_Fetch", {"http"})), 0.25f);  // the lower-case name
  EXPECT_FLOAT_EQ(compute_relevance({}, read), 0.0f);
  EXPECT_FLOAT_EQ(compute_relevance({"read"}, entry("read", {})), 0.0f);
}

TEST(ToolSearch, SearchRules) {
  ToolIndex idx;
  idx.max_results = 3;
  idx.min_relevance = 0.3f;
  idx.add(entry("grep", {"search", "pattern"}));
  idx.add(entry("read", {"read", "file"}));
  idx.add(entry("bash", {"shell"}, true));
  idx.add(entry("write", {"write", "file"}));
  idx.add(entry("ls", {"list", "directory"}));

  auto m = idx.search("read the file", 10);
  EXPECT_EQ(names(m), (std::vector<std::string>{"read", "write", "bash"}));
  EXPECT_NEAR(m[0].relevance, 2.0f / 3.0f, 1e-6);
  EXPECT_NEAR(m[1].relevance, 1.0f / 3.0f, 1e-6);
  EXPECT_FLOAT_EQ(m[2].relevance, 0.0f);  // always included, with its real score
  EXPECT_TRUE(m[2].always_include);

  idx.include_always = false;
  EXPECT_EQ(names(idx.search("read the file", 10)), (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(names(idx.search("read the file", 1)), (std::vector<std::string>{"read"}));

  // No terms: exactly the always-included tools, whatever include_always says.
  for (const char* q : {"", "?? !!", "a"}) {
    auto e = idx.search(q, 1);
    ASSERT_EQ(names(e), (std::vector<std::string>{"bash"})) << q;
    EXPECT_FLOAT_EQ(e[0].relevance, 1.0f);
  }

  // Equal scores keep the index order; max_results caps a larger limit.
  idx.min_relevance = 0.0f;
  EXPECT_EQ(names(idx.search("unrelated", 10)), (std::vector<std::string>{"grep", "read", "bash"}));

  idx.enabled = false;
  auto all = idx.search("read", 1);
  EXPECT_EQ(names(all), (std::vector<std::string>{"grep", "read", "bash", "write", "ls"}));
  for (const auto& x : all) EXPECT_FLOAT_EQ(x.relevance, 1.0f);

  idx.add(entry("read", {"cat"}));  // replaced in place
  EXPECT_EQ(idx.size(), 5u);
  EXPECT_TRUE(idx.remove("grep"));
  EXPECT_FALSE(idx.remove("grep"));
  EXPECT_EQ(names(idx.search("", 0)), (std::vector<std::string>{"read", "bash", "write", "ls"}));
}
