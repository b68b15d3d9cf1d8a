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

#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "support/peers.hpp"
#include "support/search_helpers.hpp"
#include "tools/builtin/internal/patch.hpp"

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

// The source tree is a git checkout with its whole history.
void expect_full_history(const fs::path& repo) {
  int status = 0;
  std::string shallow = capture_output(git(repo) + " rev-parse --is-shallow-repository 2>&1", &status);
  ASSERT_EQ(status, 0) << repo << " is not a git checkout (" << shallow
                       << "): this test replays the repository's history and needs it";
  ASSERT_EQ(zuv::platform::trim(shallow), "false")
      << repo << " is a shallow clone: this test replays the last few hundred commits; clone without --depth, or run "
      << "`git fetch --unshallow`";
}

}  // namespace

TEST(PatchHistory, EveryFileChangeOfTheLast200CommitsGivesGitsBlob) {
  const fs::path repo = zuv::testing::source_dir();
  ASSERT_NO_FATAL_FAILURE(expect_full_history(repo));
  int status = 0;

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

namespace {

// One change of a file in the history: its old and new text, and the text
// the file had one change before (empty when there is none), against which
// the change's diff is stale.
struct Change {
  std::string where, before, after, stale;
};

// Up to `limit` text changes of the last commits, newest first, read with
// `git log --raw` and one `git cat-file --batch`.
std::vector<Change> history_changes(const fs::path& repo, std::size_t limit, const TempWorkspace& tmp) {
  int status = 0;
  std::string raw = capture_output(git(repo) +
                                       " log -n 400 --no-merges --format='commit %H' --raw --no-renames"
                                       " --diff-filter=M --no-abbrev",
                                   &status);
  EXPECT_EQ(status, 0) << "git log failed";
  struct Entry {
    std::string commit, path, old_blob, new_blob;
  };
  std::vector<Entry> entries;
  std::string commit;
  for (const std::string& line : zuv::testing::split_lines(raw)) {
    if (line.starts_with("commit ")) commit = line.substr(7);
    if (!line.starts_with(':')) continue;
    // ":100644 100644 <old> <new> M\t<path>"
    auto tab = line.find('\t');
    std::vector<std::string> f;
    for (std::string_view rest = std::string_view(line).substr(1, tab - 1); !rest.empty();) {
      auto sp = rest.find(' ');
      f.emplace_back(rest.substr(0, sp));
      rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
    }
    if (f.size() < 4 || f[0] == "160000" || f[2] == f[3]) continue;
    entries.push_back({commit, line.substr(tab + 1), f[2], f[3]});
  }
  std::vector<FileDiff> ids;
  for (const auto& e : entries) ids.push_back({"", "", e.old_blob, e.new_blob, ""});
  auto contents = blobs(repo, ids, tmp);
  std::vector<Change> out;
  for (std::size_t i = 0; i < entries.size() && out.size() < limit; ++i) {
    const Entry& e = entries[i];
    const std::string &before = contents[e.old_blob], &after = contents[e.new_blob];
    if (!zuv::platform::is_valid_utf8(before) || !zuv::platform::is_valid_utf8(after)) continue;
    Change c{e.commit.substr(0, 12) + " " + e.path, before, after, ""};
    // The path's previous change, when it led to this one's old side.
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      if (entries[j].path != e.path) continue;
      if (entries[j].new_blob == e.old_blob && zuv::platform::is_valid_utf8(contents[entries[j].old_blob])) {
        c.stale = contents[entries[j].old_blob];
      }
      break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The sections of a diff of two directories, by the name of the file each changes.
std::map<std::string, std::string> sections_by_file(std::string_view diff) {
  std::map<std::string, std::string> out;
  std::string* cur = nullptr;
  while (!diff.empty()) {
    auto nl = diff.find('\n');
    std::string_view line = diff.substr(0, nl == std::string_view::npos ? diff.size() : nl + 1);
    diff.remove_prefix(line.size());
    if (line.starts_with("diff ")) {
      std::string_view name = zuv::platform::trim(line);
      cur = &out[std::string(name.substr(name.rfind('/') + 1))];
    }
    if (cur) *cur += line;
  }
  return out;
}

struct Generator {
  std::string name, command;  // the command diffs the directories "old" and "new"
  bool zero_context;
};

// What `git apply` makes of each file's section, all in one run: files left
// without a ".rej" took their whole diff; nullopt for a file git refused.
std::map<std::string, std::optional<std::string>> git_apply_each(const std::map<std::string, std::string>& before,
                                                                  const std::map<std::string, std::string>& sections,
                                                                  bool zero_context, const TempWorkspace& tmp,
                                                                  const std::string& dir) {
  std::string patch;
  for (const auto& [name, section] : sections) {
    tmp.write(dir + "/" + name, before.at(name));
    // git reads the file names from headers of its own, the hunks as they stand.
    patch += fmt::format("diff --git a/{0} b/{0}\n--- a/{0}\n+++ b/{0}\n", name) + section.substr(section.find("\n@@ ") + 1);
  }
  tmp.write(dir + ".diff", patch);
  std::system(fmt::format("cd '{}' && git apply --reject --whitespace=nowarn {} '../{}.diff' >/dev/null 2>&1",
                          (tmp / dir).string(), zero_context ? "--unidiff-zero" : "", dir)
                  .c_str());
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& [name, section] : sections) {
    if (tmp.exists(dir + "/" + name + ".rej")) out[name] = std::nullopt;
    else out[name] = tmp.read(dir + "/" + name);
  }
  return out;
}

}  // namespace

// Every diff generator's output for a few hundred changes of this history,
// LF and CRLF, applied by the tool and by `git apply` (with --unidiff-zero for
// hunks without context): each diff git takes, the tool takes too, and gives
// git's bytes. The same diffs applied to the file as it was one change
// earlier: the tool refuses only what git refuses, and where both place each
// hunk by its context lines, their bytes agree.
TEST(PatchHistory, EveryGeneratorsDiffsApplyAsGitApplies) {
  const fs::path repo = zuv::testing::source_dir();
  ASSERT_NO_FATAL_FAILURE(expect_full_history(repo));
  ASSERT_EQ(std::system("diff --version >/dev/null 2>&1"), 0) << "GNU diff is needed to compare its diffs";
  TempWorkspace tmp("zuv-generators");
  std::vector<Change> changes = history_changes(repo, 300, tmp);
  ASSERT_GT(changes.size(), 100u) << "too few file changes in the history to replay";

  const std::string git_diff = "git -c core.autocrlf=false -c diff.noprefix=false -c diff.mnemonicPrefix=false "
                               "-c diff.algorithm=myers -c diff.interHunkContext=0 -c diff.suppressBlankEmpty=false "
                               "diff --no-index --no-color --no-ext-diff --no-textconv ";
  const Generator generators[] = {
      {"git diff -U0", git_diff + "-U0 old new", true},
      {"git diff -U1", git_diff + "-U1 old new", false},
      {"git diff -U3", git_diff + "-U3 old new", false},
      {"git diff --histogram", git_diff + "--histogram old new", false},
      {"diff -u", "LC_ALL=C diff -ru old new", false},
  };
  std::size_t applied = 0, stale_applied = 0, stale_refused_by_both = 0, stale_refused_by_git = 0, stale_zero_guessed = 0;
  for (const bool with_crlf : {false, true}) {
    // Each variant's files under names of their own: the diffs name only these.
    std::map<std::string, std::string> before, after, stale, where;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const Change& c = changes[i];
      if (with_crlf && (c.before + c.after + c.stale).find('\r') != std::string::npos) continue;
      const std::string name = fmt::format("c{}", i);
      before[name] = with_crlf ? crlf(c.before) : c.before;
      after[name] = with_crlf ? crlf(c.after) : c.after;
      if (!c.stale.empty()) stale[name] = with_crlf ? crlf(c.stale) : c.stale;
      where[name] = c.where + (with_crlf ? " (CRLF)" : "");
    }
    const std::string variant = with_crlf ? "crlf" : "lf";
    for (const auto& [name, text] : before) {
      tmp.write(variant + "/old/" + name, text);
      tmp.write(variant + "/new/" + name, after[name]);
    }
    for (const Generator& g : generators) {
      SCOPED_TRACE(g.name + (with_crlf ? " (CRLF)" : ""));
      const std::string diff = capture_output("cd '" + (tmp / variant).string() + "' && " + g.command);
      const auto sections = sections_by_file(diff);
      EXPECT_EQ(sections.size(), before.size()) << "the generator diffed fewer files than changed";
      // The whole diff touches every file: it is refused, naming them as the generator does.
      try {
        const auto whole = builtin::parse_diff(diff);
        std::vector<std::string> names;
        for (const auto& [name, section] : sections) names.push_back("new/" + name);
        std::vector<std::string> files = whole.files;
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, names);
        EXPECT_THROW(builtin::apply_hunks(before.begin()->second, whole), builtin::PatchError);
      } catch (const builtin::PatchError& e) {
        ADD_FAILURE() << "the whole diff does not parse: " << e.message();
      }
      const std::string dir = fmt::format("{}-{}", variant, &g - generators);
      const auto by_git = git_apply_each(before, sections, g.zero_context, tmp, dir);
      for (const auto& [name, section] : sections) {
        const auto& git_result = by_git.at(name);
        if (!git_result) {
          ADD_FAILURE() << where[name] << ": git apply refused the generator's own diff";
          continue;
        }
        EXPECT_EQ(*git_result, after[name]) << where[name] << ": git apply";
        try {
          auto ours = builtin::apply_hunks(before[name], builtin::parse_diff(section));
          EXPECT_TRUE(ours.placed_by_removals.empty()) << where[name];
          if (ours.text != *git_result) ADD_FAILURE() << where[name] << ": " << first_difference(ours.text, *git_result);
          ++applied;
        } catch (const builtin::PatchError& e) {
          ADD_FAILURE() << where[name] << ": refused what git applies: " << e.message();
        }
      }

      // The same diffs against the file one change earlier (the -U0 and -U3 ones).
      if (g.name != "git diff -U0" && g.name != "git diff -U3") continue;
      std::map<std::string, std::string> stale_sections;
      for (const auto& [name, section] : sections) {
        if (stale.contains(name)) stale_sections[name] = section;
      }
      const auto stale_by_git = git_apply_each(stale, stale_sections, g.zero_context, tmp, dir + "-stale");
      for (const auto& [name, section] : stale_sections) {
        const auto& git_result = stale_by_git.at(name);
        std::optional<builtin::PatchedText> ours;
        std::string why;
        try {
          ours = builtin::apply_hunks(stale[name], builtin::parse_diff(section));
        } catch (const builtin::PatchError& e) {
          why = e.message();
        }
        if (!ours) {
          EXPECT_FALSE(git_result) << where[name] << " (stale): refused what git applies: " << why;
          ++stale_refused_by_both;
          continue;
        }
        if (!git_result) {
          ++stale_refused_by_git;
          continue;
        }
        ++stale_applied;
        if (!ours->placed_by_removals.empty() || ours->text == *git_result) continue;
        // A hunk without context has only its line number to go by in a file
        // that changed since: where git counts it from the hunks above, as
        // they stand in the diff, and the tool from the file's own lines,
        // neither is what the diff says.
        if (g.zero_context) ++stale_zero_guessed;
        else ADD_FAILURE() << where[name] << " (stale): " << first_difference(ours->text, *git_result);
      }
    }
  }
  std::printf("%zu diffs applied as git applies them; against the file one change earlier: %zu applied by both "
              "(%zu without context placed elsewhere than git places them), %zu refused by both, %zu refused by git "
              "alone\n",
              applied, stale_applied, stale_zero_guessed, stale_refused_by_both, stale_refused_by_git);
}
