/*
 * Exercises the skill registry from the files on disk to the text put in the system prompt. A
 * directory is first turned into a sorted list of candidate files, then each is parsed, passed to
 * the validator if one is set, and stored under its name, a later one replacing an earlier one.
 * The sorted order matters beyond looks, because it decides which duplicate wins and in what order
 * warnings come. Further tests cover what the listing shows or hides and that a fork shares the
 * skill values and the scorer but not later registrations.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/error.hpp"
#include "skills/builtin.hpp"
#include "skills/skills.hpp"
#include "skills_test_util.hpp"

using namespace zuv::skills;
using skilltest::LogCapture;
using skilltest::skill_text;
using skilltest::TempDir;
using skilltest::write;
using Level = zuv::platform::log::Level;
namespace fs = std::filesystem;

namespace {

// Builds a skill in memory without any parsing, so that tests can choose names and kinds freely.
// The result is a shared pointer to const, which lets registries share it.
SkillPtr make(const std::string& name, SkillKind kind = SkillKind::Instruction, const std::string& desc = "d") {
  Skill s;
  s.name = name;
  s.kind = kind;
  s.description = desc;
  return std::make_shared<const Skill>(std::move(s));
}

// Ends in one newline; the expected listings add two more before the first entry, so two blank
// lines separate them.
constexpr const char* kHeader =
    "# Available Skills\n\nThe following skills are available. Their full instructions will be provided when "
    "relevant.\n";

}  // namespace

// The files hold just "x", which is no skill: candidates are chosen by path alone and parsed
// later.
TEST(SkillCandidates, SortedComponentWiseAndDeduplicated) {
  TempDir dir;
  write(dir.path() / "a" / "SKILL.md", "x");
  write(dir.path() / "b.md", "x");
  write(dir.path() / "README.md", "x");
  write(dir.path() / "c" / "d" / "e.md", "x");
  write(dir.path() / "notes.txt", "x");
  // Left out of the expected list, as the extension is matched in lower case only.
  write(dir.path() / "UPPER.MD", "x");
  write(dir.path() / "a-b.md", "x");  // '-' sorts before '/', but components compare first
  const auto got = SkillRegistry::collect_skill_candidates(dir.path());
  // "README.md" comes first because capitals sort before small letters. "a" then precedes "a-b.md"
  // as a shorter component with the same beginning, though as whole strings the two paths would
  // sort the other way round.
  const std::vector<fs::path> expected = {dir.path() / "README.md", dir.path() / "a" / "SKILL.md",
                                          dir.path() / "a-b.md", dir.path() / "b.md",
                                          dir.path() / "c" / "d" / "e.md"};
  EXPECT_EQ(got, expected);
}

TEST(SkillCandidates, SymlinkCycleEnds) {
  TempDir dir;
  write(dir.path() / "top" / "one.md", skill_text("one"));
  // A link inside "top" that leads back to "top": a walk that did not remember visited directories
  // would go on to top/loop/loop and deeper.
  fs::create_directory_symlink(dir.path() / "top", dir.path() / "top" / "loop");
  // A second way to the same directory, without a cycle, which would list one.md twice.
  fs::create_directory_symlink(dir.path() / "top", dir.path() / "again");
  const auto got = SkillRegistry::collect_skill_candidates(dir.path());
  // The directory is walked once, through whichever path reached it first.
  ASSERT_EQ(got.size(), 1u);
  // Only the file name is compared, since the rest of the path depends on which way the walk went
  // in first.
  EXPECT_EQ(got[0].filename(), "one.md");
  auto reg = SkillRegistry::create();
  EXPECT_EQ(reg->load_from_dir(dir.path()), 1u);
  EXPECT_TRUE(reg->get("one"));
}

TEST(SkillRegistryLoad, MissingPathNonDirectoryAndSkippedFiles) {
  TempDir dir;
  auto reg = SkillRegistry::create();
  // A missing directory counts as one without skills; a path that exists but is a file throws
  // instead, as checked next.
  EXPECT_EQ(reg->load_from_dir(dir.path() / "absent"), 0u);
  write(dir.path() / "file.md", skill_text("f"));
  try {
    reg->load_from_dir(dir.path() / "file.md");
    // Reached only when nothing was thrown, which would otherwise let the test pass unnoticed.
    ADD_FAILURE();
  } catch (const zuv::Error& e) {
    EXPECT_EQ(e.message(), "Path is not a directory: " + (dir.path() / "file.md").string());
  }

  // A fresh directory, since file.md in the first one is a good skill and would change the count.
  TempDir skills;
  write(skills.path() / "README.md", "# Just docs");
  write(skills.path() / "good.md", skill_text("good"));
  LogCapture logs;
  EXPECT_EQ(reg->load_from_dir(skills.path()), 1u);
  EXPECT_EQ(logs.count(Level::Debug,
                       "Skipped " + (skills.path() / "README.md").string() + ": Failed to parse skill file"),
            1u);
}

// A skill file whose YAML is refused is left out with a "zuv-code: " line
// on standard error naming the file, line and column; a file that is no
// skill at all (no front matter, or one of another shape) only with the
// debug log.
TEST(SkillRegistryLoad, ASkillRefusedForItsYamlIsToldOnStandardError) {
  TempDir skills;
  write(skills.path() / "README.md", "# Just docs");
  write(skills.path() / "bad.md", "---\nname: bad\ndescription: \"open\n---\nBody");
  write(skills.path() / "dup.md", "---\nname: dup\nname: again\n---\nBody");
  write(skills.path() / "good.md", skill_text("good"));
  write(skills.path() / "shape.md", "---\nname: shape\nkind: agent\n---\nBody");
  auto reg = SkillRegistry::create();
  ::testing::internal::CaptureStderr();
  // Five files, one of them good. README.md has no front matter, and shape.md is well-formed YAML
  // with an unknown kind, so neither may appear in the captured text.
  const std::size_t n = reg->load_from_dir(skills.path());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(err, "zuv-code: skill file " + (skills.path() / "bad.md").string() +
                     " left out: double-quoted scalar without closing quote at line 3, column 15\n"
                     "zuv-code: skill file " + (skills.path() / "dup.md").string() +
                     " left out: duplicate field `name` at line 3, column 1\n");
}

// The files load in the order a.md, b.md, review.md, x/SKILL.md, y/SKILL.md. The second, third and
// fifth each replace a skill, the third one a built-in, which gives three warnings.
TEST(SkillRegistryLoad, LaterPathsOverrideWithOneWarning) {
  TempDir dir;
  write(dir.path() / "a.md", skill_text("same", "description: first\n"));
  write(dir.path() / "b.md", skill_text("same", "description: second\n"));
  write(dir.path() / "x" / "SKILL.md", "---\ndescription: in x\n---\n");
  write(dir.path() / "y" / "SKILL.md", "---\ndescription: in y\n---\n");
  write(dir.path() / "review.md", skill_text("code-review", "description: local review\n"));
  auto reg = SkillRegistry::with_builtins();
  LogCapture logs(Level::Warn);
  EXPECT_EQ(reg->load_from_dir(dir.path()), 5u);  // replaced skills count too
  EXPECT_EQ(reg->get("same")->description, "second");
  // Neither SKILL.md has a name, so both take the file's stem and collide.
  EXPECT_EQ(reg->get("SKILL")->description, "in y");
  EXPECT_EQ(reg->get("code-review")->description, "local review");
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r.message, "Duplicate skill name encountered during directory load \u2014 overriding previous definition");
    ASSERT_EQ(r.fields.size(), 2u);
    EXPECT_EQ(r.fields[0].key, "skill");
    EXPECT_EQ(r.fields[1].key, "path");
  }
  // The last warning belongs to y/SKILL.md, the last file loaded, and its path is that of the
  // replacing file, not of the one replaced.
  EXPECT_EQ(std::get<std::string>(records[2].fields[0].value), "SKILL");
  EXPECT_EQ(std::get<std::string>(records[2].fields[1].value), (dir.path() / "y" / "SKILL.md").string());
}

TEST(SkillRegistryLoad, ValidatorRefusalsAreLoggedAndSkipped) {
  // Refuses names that begin with "x", so one of the two files below passes and one does not.
  struct NoX : SkillValidator {
    void validate(const Skill& s) const override {
      if (s.name.starts_with("x")) throw SkillValidationError(ValidationErrorKind::InvalidName, "no x");
    }
  };
  TempDir dir;
  write(dir.path() / "keep.md", skill_text("keep"));
  write(dir.path() / "xbad.md", skill_text("xbad"));
  auto reg = SkillRegistry::create();
  // Has to be set before loading, as the check is made while a skill is being registered.
  reg->set_validator(std::make_shared<NoX>());
  LogCapture logs(Level::Warn);
  EXPECT_EQ(reg->load_from_dir(dir.path()), 1u);
  EXPECT_FALSE(reg->get("xbad"));
  EXPECT_EQ(logs.count(Level::Warn,
                       "Skill validation failed for " + (dir.path() / "xbad.md").string() + ": InvalidName: no x"),
            1u);
  // Direct registration passes the refusal on to its caller, where the directory load only logs it
  // and goes on.
  EXPECT_THROW(reg->register_skill(make("xdirect")), SkillValidationError);
  // Skips the validator, so the same skill is accepted here.
  reg->register_unchecked(make("xdirect"));
  EXPECT_TRUE(reg->get("xdirect"));
}

TEST(SkillRegistry, ListingForTheSystemPrompt) {
  auto empty = SkillRegistry::create();
  EXPECT_EQ(empty->to_system_prompt(), "");
  // Personas are never listed, and with nothing to list the header is left out as well.
  empty->register_unchecked(make("p", SkillKind::Persona));
  EXPECT_EQ(empty->to_system_prompt(), "");

  // Guards the constant above against an accidental edit.
  EXPECT_EQ(std::string_view(kHeader).size(), 112u);
  auto reg = SkillRegistry::create();
  reg->register_unchecked(make("alpha", SkillKind::Instruction, "does alpha"));
  reg->register_unchecked(make("persona", SkillKind::Persona));
  reg->register_unchecked(make("beta", SkillKind::Tool, "does beta"));
  // Tools are listed beside instructions; the persona registered between the two leaves no gap.
  EXPECT_EQ(reg->to_system_prompt(), std::string(kHeader) + "\n\n- **alpha**: does alpha\n- **beta**: does beta\n");

  struct HideBeta : SkillScorer {
    bool should_hide(const std::string& name) const override { return name == "beta"; }
  };
  // The scorer is consulted when the listing is written, so setting it after registration still
  // hides "beta".
  reg->set_scorer(std::make_shared<HideBeta>());
  EXPECT_EQ(reg->to_system_prompt(), std::string(kHeader) + "\n\n- **alpha**: does alpha\n");

  auto builtins = SkillRegistry::with_builtins()->to_system_prompt();
  ASSERT_TRUE(builtins.starts_with(std::string(kHeader) + "\n\n- **"));
  std::size_t lines = 0;
  // Stepping pos one past each match moves beyond its newline, so the next search cannot find the
  // same entry again.
  for (std::size_t pos = 0; (pos = builtins.find("\n- **", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 9u);
  for (const auto& s : builtin_skills()) {
    EXPECT_NE(builtins.find("- **" + s->name + "**: " + s->description + "\n"), std::string::npos) << s->name;
  }
  // Only name and description are listed; the opening of a skill's body must not turn up.
  EXPECT_EQ(builtins.find(builtin_skills()[0]->content.substr(0, 30)), std::string::npos);
}

TEST(SkillRegistry, ForkIsIndependentAndKindsFilter) {
  auto source = SkillRegistry::with_builtins();
  struct Scorer : SkillScorer {
    // Hides every skill, so that an empty listing from the fork can only mean that it has the
    // scorer too.
    bool should_hide(const std::string&) const override { return true; }
  };
  source->set_scorer(std::make_shared<Scorer>());
  auto fork = source->fork();
  EXPECT_EQ(fork->all().size(), 9u);
  EXPECT_EQ(fork->get("code-review"), source->get("code-review"));  // the same shared value
  EXPECT_EQ(fork->to_system_prompt(), "");                         // the scorer came along
  // Registered on each side after the fork, to show that neither registry sees the other's
  // additions.
  source->register_unchecked(make("only-source"));
  fork->register_unchecked(make("only-fork", SkillKind::Persona));
  EXPECT_FALSE(fork->get("only-source"));
  EXPECT_FALSE(source->get("only-fork"));

  EXPECT_EQ(SkillRegistry::with_builtins()->by_kind(SkillKind::Instruction).size(), 9u);
  ASSERT_EQ(fork->by_kind(SkillKind::Persona).size(), 1u);
  EXPECT_EQ(fork->by_kind(SkillKind::Persona)[0]->name, "only-fork");
  // The fork holds nine instructions and one persona, so filtering by tool gives an empty list.
  EXPECT_TRUE(fork->by_kind(SkillKind::Tool).empty());
  EXPECT_FALSE(fork->get("Code-Review"));  // names are case-sensitive
}
