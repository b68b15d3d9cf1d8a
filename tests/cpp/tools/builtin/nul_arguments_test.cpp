// Path and command arguments holding a NUL, through the executor as the
// model's calls arrive: each is refused naming its argument, and nothing is
// read, written or run (the system would have acted on the text before the NUL).
#include <gtest/gtest.h>

#include "support/temp_workspace.hpp"
#include "platform/runtime.hpp"
#include "tools/builtin/builtin.hpp"
#include "tools/executor.hpp"

using namespace zuv::tools;
using zuv::Value;
using zuv::testing::TempWorkspace;
namespace fs = std::filesystem;

namespace {

std::string nul(std::string_view before, std::string_view after) {
  std::string s(before);
  s += '\0';
  s += after;
  return s;
}

TEST(NulArguments, EveryPathAndCommandIsRefusedAndNothingHappens) {
  TempWorkspace ws;
  ws.write("inside.txt", "original");
  ws.write("a", "secret of a");
  ws.write("sub/f.txt", "in sub");
  auto exec = new_with_command_env_opt(ws.str(), nullptr);
  ToolContext ctx{ws.path()};

  struct Case {
    std::string tool;
    Value args;
    std::string message;
  } cases[] = {
      {"write", {{"file_path", nul("inside.txt", ".bak")}, {"content", "overwritten"}},
       "file_path must not contain NUL characters"},
      {"read", {{"file_path", nul("a", "b.txt")}}, "file_path must not contain NUL characters"},
      {"edit", {{"file_path", nul("inside.txt", "x")}, {"old_string", "original"}, {"new_string", "edited"}},
       "file_path must not contain NUL characters"},
      {"patch",
       {{"file_path", nul("inside.txt", "x")}, {"diff", "@@ -1 +1 @@\n-original\n+patched\n"}},
       "file_path must not contain NUL characters"},
      {"bash", {{"command", nul("touch ran", "b")}}, "command must not contain NUL characters"},
      {"ls", {{"path", nul("sub", "x")}}, "path must not contain NUL characters"},
      {"grep", {{"pattern", "in"}, {"path", nul("sub", "x")}}, "path must not contain NUL characters"},
      {"glob", {{"pattern", "*.txt"}, {"path", nul("sub", "x")}}, "path must not contain NUL characters"},
      {"glob", {{"pattern", nul("sub/", "*.txt")}}, "pattern must not contain NUL characters"},
  };
  for (const auto& c : cases) {
    ToolResult r = zuv::platform::block_on(exec->execute_with_context(c.tool, c.args, ctx));
    EXPECT_EQ(r.exit_code, 1) << c.tool;
    EXPECT_EQ(r.output, c.message) << c.tool;
  }
  // Model-supplied escapes reach the tools as the same bytes.
  ToolResult r = zuv::platform::block_on(exec->execute_with_context(
      "write", zuv::Value::parse(R"({"file_path": "inside.txt\u0000.bak", "content": "overwritten"})"), ctx));
  EXPECT_EQ(r.output, "file_path must not contain NUL characters");

  EXPECT_EQ(ws.read("inside.txt"), "original");
  EXPECT_FALSE(ws.exists("ran"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(ws.path())) ++entries;
  EXPECT_EQ(entries, 4u);  // inside.txt, a, sub, sub/f.txt: no temporary or new file
}

}  // namespace
