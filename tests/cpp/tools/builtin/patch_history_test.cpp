// The patch tool replays this repository's own history: every modification
// of one file in the last 200 commits, as git diffs it, must give git's new
// blob byte for byte, and so must the same change with CRLF line ends.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "platform/runtime.hpp"
#include "support/peers.hpp"
#include "support/search_helpers.hpp"
#include "tools/builtin/patch.hpp"

using namespace zuv::tools;
using zuv::testing::capture_output;
using zuv::testing::crlf;
using zuv::testing::TempWorkspace;
namespace fs = std::filesystem;

namespace {

// git with the settings that shape its diff output fixed, whatever the
// user's configuration says.
std::string git(const fs::path& repo) {
  return fmt::format(
      "git -C '{}' -c safe.directory='*' -c core.quotepath=off -c diff.noprefix=false -c diff.mnemonicPrefix=false "
      "-c diff.relative=false -c log.showSignature=false -c core.autocrlf=false",
      repo.string());
}

struct FileDiff {
  std::string commit, path, old_blob, new_blob, diff;
};

// The sections of `git log -p` output, one per file diff that has hunks.
std::vector<FileDiff> file_diffs(std::string_view log) {
  std::vector<FileDiff> out;
  std::string commit;
  FileDiff* cur = nullptr;
  while (!log.empty()) {
    auto nl = log.find('\n');
    std::string_view line = log.substr(0, nl == std::string_view::npos ? log.size() : nl + 1);
    log.remove_prefix(line.size());
    if (line.starts_with("commit ")) {
      commit = std::string(zuv::platform::trim(line.substr(7)));
      cur = nullptr;
      continue;
    }
    if (line.starts_with("diff --git ")) {
      out.push_back({commit, std::string(zuv::platform::trim(line.substr(11))), "", "", ""});
      cur = &out.back();
    }
    if (!cur) continue;
    if (line.starts_with("index ") && zuv::platform::trim(line).ends_with(" 160000")) {
      out.pop_back();  // a submodule's commit, no file
      cur = nullptr;
      continue;
    }
    if (line.starts_with("index ") && cur->old_blob.empty()) {
      auto ids = line.substr(6, line.find(' ', 6) - 6);
      auto dots = ids.find("..");
      cur->old_blob = std::string(ids.substr(0, dots));
      cur->new_blob = std::string(zuv::platform::trim(ids.substr(dots + 2)));
    }
    cur->diff += line;
  }
  std::erase_if(out, [](FileDiff& d) {
    // git never writes an empty hunk line: blank lines at the end separate commits.
    while (d.diff.ends_with("\n\n")) d.diff.pop_back();
    return d.old_blob.empty() || d.diff.find("\n@@ ") == std::string::npos;
  });
  return out;
}

// The contents of the blobs, read through one `git cat-file --batch`.
std::map<std::string, std::string> blobs(const fs::path& repo, const std::vector<FileDiff>& diffs,
                                         const TempWorkspace& tmp) {
  std::string ids;
  for (const auto& d : diffs) ids += d.old_blob + "\n" + d.new_blob + "\n";
  tmp.write("ids", ids);
  int status = 0;
  std::string batch = capture_output(git(repo) + " cat-file --batch < '" + (tmp / "ids").string() + "'", &status);
  EXPECT_EQ(status, 0) << "git cat-file failed";
  std::map<std::string, std::string> out;
  std::string_view rest = batch;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view header = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    auto sp1 = header.find(' '), sp2 = header.rfind(' ');
    if (header.substr(sp1 + 1, sp2 - sp1 - 1) != "blob") {
      ADD_FAILURE() << "cat-file: " << header;
      break;
    }
    std::size_t size = std::stoul(std::string(header.substr(sp2 + 1)));
    out[std::string(header.substr(0, sp1))] = std::string(rest.substr(0, size));
    rest.remove_prefix(size + 1);
  }
  return out;
}

// Where two texts first differ, for the failure message.
std::string first_difference(const std::string& got, const std::string& want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  std::size_t line = static_cast<std::size_t>(std::count(want.begin(), want.begin() + i, '\n')) + 1;
  auto around = [&](const std::string& s) { return zuv::platform::debug_quoted(std::string_view(s).substr(i, 60)); };
  return fmt::format("first difference at byte {} (line {}): got {}, git has {}", i, line, around(got), around(want));
}

}  // namespace

TEST(PatchHistory, EveryFileChangeOfTheLast200CommitsGivesGitsBlob) {
  const fs::path repo = zuv::testing::source_dir();
  int status = 0;
  std::string shallow = capture_output(git(repo) + " rev-parse --is-shallow-repository 2>&1", &status);
  ASSERT_EQ(status, 0) << repo << " is not a git checkout (" << shallow
                       << "): this test replays the repository's history and needs it";
  ASSERT_EQ(zuv::platform::trim(shallow), "false")
      << repo << " is a shallow clone: this test replays the last 200 commits; clone without --depth, or run "
      << "`git fetch --unshallow`";

  std::string log = capture_output(git(repo) +
                                " log -n 200 --no-merges --format='commit %H' -p --no-renames --diff-filter=M"
                                " --full-index --no-color --no-ext-diff --no-textconv --unified=3"
                                " --src-prefix=a/ --dst-prefix=b/",
                                   &status);
  ASSERT_EQ(status, 0) << "git log failed";
  std::vector<FileDiff> diffs = file_diffs(log);
  ASSERT_GT(diffs.size(), 100u) << "too few file changes in the history to replay";

  // The replay writes a thousand files, each synced to disk: on a memory
  // file system that takes seconds, not half a minute.
  std::unique_ptr<TempWorkspace> own;
  {
    const char* old_tmp = std::getenv("TMPDIR");
    const std::optional<std::string> saved = old_tmp ? std::optional<std::string>(old_tmp) : std::nullopt;
    if (fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    own = std::make_unique<TempWorkspace>("zuv-replay");
    if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  const TempWorkspace& ws = *own;
  ToolContext ctx{ws.path()};
  builtin::PatchTool patch;
  auto contents = blobs(repo, diffs, ws);

  std::size_t replayed = 0, multi_hunk = 0, binary = 0, crlf_replayed = 0;
  for (const auto& d : diffs) {
    const std::string& before = contents[d.old_blob];
    const std::string& after = contents[d.new_blob];
    const std::string where = d.commit.substr(0, 12) + " " + d.path;
    if (!zuv::platform::is_valid_utf8(before) || !zuv::platform::is_valid_utf8(after)) {
      ++binary;  // the tool reads text files only
      continue;
    }
    ws.write("f", before);
    auto r = zuv::platform::block_on(patch.execute({{"file_path", "f"}, {"diff", d.diff}}, ctx));
    if (!r.success) {
      ADD_FAILURE() << where << ": " << r.content;
      continue;
    }
    EXPECT_EQ(r.content.find("did not match"), std::string::npos) << where << ": " << r.content;
    const std::string got = ws.read("f");
    if (got != after) ADD_FAILURE() << where << ": " << first_difference(got, after);
    ++replayed;
    if (d.diff.find("\n@@ ") != d.diff.rfind("\n@@ ")) ++multi_hunk;

    // The same change to the file with CRLF line ends, and its diff so written.
    if (before.find('\r') != std::string::npos || after.find('\r') != std::string::npos) continue;
    auto converted = builtin::apply_hunks(crlf(before), builtin::parse_diff(zuv::testing::crlf_diff(d.diff)));
    EXPECT_TRUE(converted.placed_by_removals.empty()) << where << " (CRLF)";
    if (converted.text != crlf(after)) ADD_FAILURE() << where << " (CRLF): " << first_difference(converted.text, crlf(after));
    ++crlf_replayed;
  }
  EXPECT_GT(replayed, 100u);
  std::printf("replayed %zu file changes (%zu with several hunks), %zu also with CRLF; %zu not UTF-8 text\n",
              replayed, multi_hunk, crlf_replayed, binary);
}
