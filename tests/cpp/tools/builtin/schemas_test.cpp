// The exact names, descriptions and schemas the model sees.
#include <gtest/gtest.h>

#include "tools/builtin/glob.hpp"
#include "tools/builtin/grep.hpp"
#include "tools/builtin/internal/ls.hpp"
#include "tools/builtin/internal/patch.hpp"

using namespace zuv::tools;

// Default-constructs the grep, glob, ls and patch tools and compares the strings they report,
// character for character, with literals held here. No workspace or context is involved, because
// the name, description and schema are read straight from a fresh tool. Schemas are compared as
// dumped JSON text, so a changed word, an added field or a different array order fails the test.
// An intended change to a tool's wording therefore has to be made in the matching literal too.
TEST(SearchToolSchemas, ExactTexts) {
  builtin::GrepTool grep;
  builtin::GlobTool glob;
  builtin::LsTool ls;
  builtin::PatchTool patch;
  EXPECT_EQ(grep.name(), "grep");
  EXPECT_EQ(glob.name(), "glob");
  EXPECT_EQ(ls.name(), "ls");
  EXPECT_EQ(patch.name(), "patch");
  // The adjacent raw literals join into one string, so where a piece breaks has no effect, but a
  // space at the end of a piece counts. Object keys are sorted by byte, which puts "-i" ahead of
  // "context".
  EXPECT_EQ(grep.parameters().dump(),
            R"({"additionalProperties":false,"examples":[{"pattern":"TODO"},{"context":2,"glob":"*.rs","path":"src",)"
            R"("pattern":"fn main"}],"properties":{"-i":{"description":"Optional. Case insensitive search.","type":)"
            R"("boolean"},"context":{"description":"Optional. Number of context lines to show before and after )"
            R"(matches.","type":"integer"},"glob":{"description":"Optional. Glob pattern to filter files, for example )"
            R"('*.rs' or '*.{ts,tsx}'.","type":"string"},"path":{"description":"Optional. Directory or file to search )"
            R"(in. Default: workspace root.","type":"string"},"pattern":{"description":"Required. Regular expression )"
            R"(pattern to search for. Always provide this exact field name: 'pattern'.","type":"string"}},"required":)"
            R"(["pattern"],"type":"object"})");
  EXPECT_EQ(glob.parameters().dump(),
            R"({"additionalProperties":false,"examples":[{"pattern":"**/*.rs"},{"path":"docs","pattern":"*.md"}],)"
            R"("properties":{"path":{"description":"Optional. Base directory for the search. Default: workspace )"
            R"(root.","type":"string"},"pattern":{"description":"Required. Glob pattern to match, for example )"
            R"('**/*.rs' or 'src/**/*.ts'. Always provide this exact field name: 'pattern'.","type":"string"}},)"
            R"("required":["pattern"],"type":"object"})");
  // With no mandatory field, "required" is still written out as an empty array, and the empty
  // object is a valid first example.
  EXPECT_EQ(ls.parameters().dump(),
            R"({"additionalProperties":false,"examples":[{},{"path":"src"}],"properties":{"path":{"description":)"
            R"("Optional. Directory path to list. Default: workspace root.","type":"string"}},"required":[],"type":)"
            R"("object"})");
  // Arrays keep the order the tool gave them: "required" lists file_path before diff, while the
  // sorted "properties" has diff first. Inside a raw literal, \n is a backslash and an n, which is
  // how the dump escapes a line break in the example diff.
  EXPECT_EQ(patch.parameters().dump(),
            R"({"additionalProperties":false,"examples":[{"diff":"@@ -1,3 +1,3 @@\n line1\n-old_line\n+new_line\n )"
            R"(line3","file_path":"src/lib.rs"}],"properties":{"diff":{"description":"Required. Unified diff content )"
            R"(with @@ hunk headers.","type":"string"},"file_path":{"description":"Required. Path to the file to )"
            R"(patch. Always provide this exact field name: 'file_path'.","type":"string"}},"required":["file_path",)"
            R"("diff"],"type":"object"})");
  EXPECT_EQ(grep.description(),
            "Search for a pattern in files using ripgrep. Returns matching lines with file paths and line numbers.");
  EXPECT_EQ(glob.description(), "Find files matching a glob pattern. Returns a list of file paths.");
  EXPECT_EQ(ls.description(), "List contents of a directory with file types and sizes.");
  EXPECT_EQ(patch.description(),
            "Apply a unified diff patch to a file. Use this for complex multi-line edits where the edit tool would be "
            "cumbersome. The diff must be in unified diff format with @@ hunk headers.");
}
