// The git installer with stub programs on PATH (no git there), HOME and
// TMPDIR in a temporary root, and the archive served from 127.0.0.1. The stub
// curl records its arguments and the mode of the directory it writes into,
// then fetches the https address over plain http from the loopback server
// (real curl restricted to https could not reach it).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "git/git.hpp"
#include "git/test_seam.hpp"
#include "platform/error.hpp"
#include "platform/hash.hpp"
#include "platform/runtime.hpp"
#include "platform/subprocess.hpp"
#include "support/http_server.hpp"
#include "support/temp_workspace.hpp"
#include "support/test_certs.hpp"
#include "tools/builtin/git.hpp"

namespace fs = std::filesystem;
using namespace zuv::git;
using zuv::testing::HttpServer;
using zuv::testing::RecordedRequest;
using zuv::testing::Reply;
using zuv::testing::TempWorkspace;

namespace {

// Each test gets its own HOME, TMPDIR and PATH, a small archive holding a shell script named git,
// and a loopback server that hands out those bytes under one path. A test changes one or two
// ingredients (the digest, the served bytes or path, a stub, the settings), runs
// ensure_git_installed and checks the error text, the installed file, the call log and the number
// of requests. The installer's settings and its remembered answer live outside the fixture, so
// SetUp prepares both and TearDown resets both.
constexpr const char* kArchive = "git-2.39.3-linux-amd64.tar.gz";

// Sets a variable for the lifetime of the object and then puts the old state back. The name is
// kept as a pointer, so it must outlive the object; the fixture passes string literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An absent variable is removed again rather than left behind as an empty one.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A file that cannot be opened gives an empty string, so calls() is "" until a stub has logged
// something.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Turns the outcome into text that a test can compare in one line. Success gives "(installed)", so
// a test that expects an error shows plainly that none came; exceptions of other types pass
// through to the test framework.
std::string installer_error() {
  try {
    zuv::platform::block_on(ensure_git_installed());
  } catch (const zuv::Error& e) {
    return e.message();
  }
  return "(installed)";
}

class GitInstaller : public ::testing::Test {
 protected:
  // Members are built in declaration order, so root_ exists before the three variables take paths
  // from it. On the way out the variables are restored before the directory goes.
  GitInstaller()
      : home_("HOME", (root_.path() / "home").string()),
        tmp_("TMPDIR", (root_.path() / "tmp").string()),
        path_("PATH", (root_.path() / "stubs").string()) {}

  void SetUp() override {
    test_seam::reset_git_available();
    fs::create_directories(root_.path() / "home");
    fs::create_directories(tmp());
    fs::create_directories(stubs());
    // PATH holds the stub directory alone, so the real tar has to be linked in, and gzip too
    // because tar starts it by name.
    for (const char* real : {"/usr/bin/tar", "/usr/bin/gzip"}) fs::create_symlink(real, stubs() / fs::path(real).filename());
    stub("uname", "echo x86_64\n");
    // The loop remembers the previous argument to find the value after -o, and leaves url at the
    // last argument, so the installer must put the address last. Helpers are called by full path
    // because PATH holds only the stubs. Through exec the real curl's exit status becomes the
    // stub's, and --fail turns a 404 into a failure.
    stub("curl",
         "out=''; prev=''; url=''\n"
         "for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; url=\"$a\"; done\n"
         "echo \"curl $*\" >> \"" + log() + "\"\n"
         "/usr/bin/stat -c 'dir %a' \"$(/usr/bin/dirname \"$out\")\" >> \"" + log() + "\"\n"
         "exec /usr/bin/curl -s --fail -o \"$out\" \"http://${url#https://}\"\n");

    archive_ = make_archive({{"git", "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'git version 2.39.3'; exit 0; fi\n"
                                     "echo \"stub-git $*\"\n"}});
    served_ = archive_;
    serve_path_ = "/rel/v2.39.3/" + std::string(kArchive);
    server_.set_handler([this](const RecordedRequest& r) {
      std::lock_guard lk(serve_mu_);
      // The whole target is compared, query included, so one address works at a time and the other
      // download address gets a 404.
      return r.target == serve_path_ ? Reply::status(200, served_) : Reply::status(404, "missing");
    });

    InstallerSettings s;
    s.release_base_url = "https://127.0.0.1:" + std::to_string(server_.port()) + "/rel/";
    s.download_page_url = "https://127.0.0.1:" + std::to_string(server_.port()) + "/page";
    s.sha256[kArchive] = zuv::platform::sha256_hex(archive_);
    set_installer_settings(s);
  }

  // Default settings go back in so that a later test in the same process does not see the address
  // of a stopped server.
  void TearDown() override {
    set_installer_settings(InstallerSettings{});
    test_seam::reset_git_available();
  }

  zuv::testing::TrustEnv trust_;  // no trust store of the machine's on the command lines
  fs::path stubs() const { return root_.path() / "stubs"; }
  fs::path tmp() const { return root_.path() / "tmp"; }
  fs::path installed() const { return root_.path() / "home" / ".local" / "git" / "bin" / "git"; }
  std::string log() const { return (root_.path() / "calls.log").string(); }
  std::string calls() const { return slurp(log()); }

  // Replaces a stub of the same name. The temporary stream closes at the end of its statement, so
  // the script is complete on disk before anything runs it.
  void stub(const std::string& name, const std::string& body) const {
    fs::path p = stubs() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  }

  // A gzipped tarball of the given files (relative name -> content, all executable).
  std::string make_archive(const std::map<std::string, std::string>& files) const {
    fs::path src = root_.path() / "archive-src";
    fs::remove_all(src);
    fs::create_directories(src);
    zuv::platform::SubprocessOptions o;
    fs::path out = root_.path() / "archive.tar.gz";
    o.program = "/usr/bin/tar";
    // With -C the names appended below are stored relative to src: "pkg/git-static" lands under
    // pkg/ in the archive. Only these names are packed.
    o.args = {"-czf", out.string(), "-C", src.string()};
    o.env = {{"PATH", "/usr/bin:/bin"}};
    for (const auto& [name, text] : files) {
      fs::create_directories((src / name).parent_path());
      std::ofstream(src / name) << text;
      fs::permissions(src / name, fs::perms::owner_all);
      o.args.push_back(name);
    }
    EXPECT_TRUE(zuv::platform::block_on(zuv::platform::run_to_completion(o)).status.success());
    return slurp(out);
  }

  void serve(std::string bytes) {
    // The digest follows the new bytes, so the checksum test passes and the installer reaches the
    // unpacking step. It is computed before the move below empties the string.
    set_digest(zuv::platform::sha256_hex(bytes));
    std::lock_guard lk(serve_mu_);
    served_ = std::move(bytes);
  }

  void serve_at(std::string path) {
    std::lock_guard lk(serve_mu_);
    serve_path_ = std::move(path);
  }

  // Changes a copy of the current settings and keeps the addresses. All digests are dropped first,
  // so nullopt leaves none, and a value covers kArchive alone.
  void set_digest(std::optional<std::string> digest) const {
    InstallerSettings s = installer_settings();
    s.sha256.clear();
    if (digest) s.sha256[kArchive] = *digest;
    set_installer_settings(s);
  }

  TempWorkspace root_{"zuv-gitinst"};
  ScopedEnv home_, tmp_, path_;
  // Read by the server's threads, so under a lock (the curl that asks is a
  // child process: nothing else orders the test's changes before the reads)
  // and made before the server, which stops its threads before they go.
  std::mutex serve_mu_;
  std::string served_;
  std::string serve_path_;
  HttpServer server_;
  std::string archive_;
};

}  // namespace

TEST_F(GitInstaller, InstallsAVerifiedArchiveThatTheHelpersThenRun) {
  // This "no" must not stick: the same call answers yes after the installation below.
  EXPECT_FALSE(zuv::platform::block_on(is_git_available()));
  const fs::path repo = root_.path() / "repo";
  fs::create_directories(repo);
  zuv::platform::block_on(ensure_git_installed());
  ASSERT_TRUE(fs::exists(installed()));
  EXPECT_EQ(git_program(), installed().string());
  EXPECT_TRUE(zuv::platform::block_on(is_git_available()));
  GitOutput out = zuv::platform::block_on(run_git(repo, {"status"}));
  // The stub prints its arguments, which shows both that the installed file ran and that run_git
  // puts -C and the directory before the subcommand.
  EXPECT_EQ(out.stdout_text, "stub-git -C " + repo.string() + " status\n");

  // https only, no configuration file of the user's, the idle limit as the
  // longest silence, downloaded into a private directory that is gone afterwards.
  std::string c = calls();
  // The match ends at the directory's prefix because the rest of its name is not known to the
  // test.
  EXPECT_NE(c.find("curl -q -L --fail --proto =https --proto-redir =https --retry 3 --retry-delay 2 --connect-timeout "
                   "600 --speed-limit 1 --speed-time 600 -o " +
                   tmp().string() + "/zuv-git-"),
            std::string::npos)
      << c;
  EXPECT_NE(c.find(" https://127.0.0.1:" + std::to_string(server_.port()) + "/rel/v2.39.3/" + kArchive + "\n"),
            std::string::npos);
  EXPECT_NE(c.find("dir 700\n"), std::string::npos) << c;
  EXPECT_TRUE(fs::is_empty(tmp()));
  EXPECT_EQ(server_.request_count(), 1u);

  // Remembered: no second download.
  zuv::platform::block_on(ensure_git_installed());
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(GitInstaller, DigestMismatchDeletesTheArchiveAndUnpacksNothing) {
  // A digest of the right length, 64 hex digits, that differs from the archive's, so the failure
  // comes from the comparison.
  set_digest(std::string(64, '0'));
  EXPECT_EQ(installer_error(), std::string("The checksum of ") + kArchive +
                                   " does not match its configured SHA-256 digest: the archive was deleted and not "
                                   "unpacked");
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_TRUE(fs::is_empty(tmp()));
  // The flag stays unset: a later call tries again.
  set_digest(zuv::platform::sha256_hex(archive_));
  zuv::platform::block_on(ensure_git_installed());
  EXPECT_TRUE(fs::exists(installed()));
}

// The digest is looked up before curl starts. The log file is created by the first stub that
// writes to it, so its absence shows that curl never ran.
TEST_F(GitInstaller, MissingDigestFailsWithoutDownloading) {
  set_digest(std::nullopt);
  EXPECT_EQ(installer_error(),
            std::string("No SHA-256 digest is configured for ") + kArchive + ": git cannot be installed without one");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(GitInstaller, CurlMissingFailsWithItsStartError) {
  fs::remove(stubs() / "curl");
  // A curl that cannot start ends the attempt with its own error, not with the general download
  // failure that BothDownloadsFailing expects.
  EXPECT_EQ(installer_error(), "Failed to spawn curl: No such file or directory");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(GitInstaller, FallsBackToTheDownloadPage) {
  // The release address now answers 404 and the wget stub fails wherever it is used, which leaves
  // curl on the page address as the only route that works.
  serve_at("/page?file=git-" + std::string(kArchive));
  stub("wget", "echo \"wget $*\" >> \"" + log() + "\"\nexit 8\n");
  zuv::platform::block_on(ensure_git_installed());
  EXPECT_TRUE(fs::exists(installed()));
  std::string c = calls();
  EXPECT_NE(c.find("wget --https-only --no-config --timeout=600 --tries=3 -O "), std::string::npos) << c;
  // Positions in the log stand for the order of attempts: release address first, then the page.
  // The doubled "git-git-" is the page's own "git-" in front of an archive name that already
  // starts with it.
  EXPECT_LT(c.find("/rel/v2.39.3/"), c.find("/page?file=git-git-2.39.3-linux-amd64.tar.gz")) << c;
}

TEST_F(GitInstaller, BothDownloadsFailing) {
  serve_at("/nowhere");
  stub("wget", "exit 4\n");
  std::string page = "https://127.0.0.1:" + std::to_string(server_.port()) + "/page?file=git-" + kArchive;
  // The message names the page, the last address tried, not the release address.
  EXPECT_EQ(installer_error(), "Failed to download git from " + page +
                                   ".\nPlease check your internet connection and try again.\nOr download manually "
                                   "from https://git-scm.com/downloads");
  EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(GitInstaller, TarFailureIsReportedAndInstallsNothing) {
  // serve() also sets the matching digest, so these bytes pass the checksum and it is tar that
  // fails.
  serve("this is not a gzip stream");
  std::string error = installer_error();
  EXPECT_TRUE(error.starts_with(std::string("Failed to unpack ") + kArchive + ": ")) << error;
  EXPECT_NE(error.find("gzip"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(GitInstaller, ArchiveWithoutATopLevelGit) {
  // A single versioned binary deeper down is installed as bin/git.
  serve(make_archive({{"pkg/git-static", "#!/bin/sh\necho deep\n"}, {"pkg/git-docs.txt", "d"}}));
  zuv::platform::block_on(ensure_git_installed());
  EXPECT_EQ(slurp(installed()), "#!/bin/sh\necho deep\n");

  // Nothing that looks like git: the installation fails and says where to get git.
  test_seam::reset_git_available();
  // The first half's binary goes along with the flag, so that it cannot satisfy the second call.
  fs::remove_all(root_.path() / "home");
  serve(make_archive({{"README.txt", "docs"}}));
  EXPECT_EQ(installer_error(),
            "Failed to install git automatically.\n\nPlease install git via your system's package manager or download "
            "from:\nhttps://git-scm.com/download/linux");
}

TEST_F(GitInstaller, ArchitectureChoice) {
  // Without digests each call stops at the lookup, and its error reveals which archive name was
  // chosen: i686 becomes 386, while aarch64 fails earlier for want of an archive.
  set_digest(std::nullopt);
  stub("uname", "echo aarch64\n");
  EXPECT_EQ(installer_error(),
            "No prebuilt git archive for the architecture 'aarch64': please install git with the system's package "
            "manager");
  stub("uname", "echo i686\n");
  EXPECT_EQ(installer_error(),
            "No SHA-256 digest is configured for git-2.39.3-linux-386.tar.gz: git cannot be installed without one");
  // With no uname to ask, the choice is the amd64 archive, the same as for x86_64.
  fs::remove(stubs() / "uname");
  EXPECT_EQ(installer_error(), std::string("No SHA-256 digest is configured for ") + kArchive +
                                   ": git cannot be installed without one");
}

TEST_F(GitInstaller, RefusesAddressesThatAreNotHttps) {
  InstallerSettings s = installer_settings();
  s.release_base_url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/rel/";
  s.download_page_url = "ftp://127.0.0.1/page";
  set_installer_settings(s);
  // Both addresses are refused and the error names the second. No log file means curl was started
  // for neither.
  EXPECT_EQ(installer_error(), "Refusing to download git from ftp://127.0.0.1/page?file=git-" + std::string(kArchive) +
                                   ": only https addresses are allowed");
  EXPECT_FALSE(fs::exists(log()));
}

// The tool does not trigger an installation: without git it gives the same answer as for a
// directory that is no repository.
TEST_F(GitInstaller, ToolWithoutAnyGitAnswersNotARepositoryAndInstallsNothing) {
  TempWorkspace ws;
  zuv::tools::ToolOutput out = zuv::platform::block_on(zuv::tools::builtin::GitTool().execute(zuv::Value{{"command", "status"}},
                                                                      zuv::tools::ToolContext(ws.path())));
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.content, "Not a git repository: " + ws.str());
  EXPECT_FALSE(fs::exists(log()));
  EXPECT_FALSE(fs::exists(installed()));
}
