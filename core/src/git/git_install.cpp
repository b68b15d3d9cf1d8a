// Finding git, and installing a prebuilt one below the home directory when
// none can be started: download over https into a private directory, check
// the archive against the configured SHA-256 before unpacking it, then copy
// what it holds into <home>/.local/git/bin.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "git/git.hpp"
#include "git/test_seam.hpp"
#include "platform/error.hpp"
#include "platform/await.hpp"
#include "platform/channel.hpp"
#include "platform/hash.hpp"
#include "platform/http.hpp"
#include "platform/subprocess.hpp"
#include "platform/text.hpp"

namespace zuv::git {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_git_available{false};

// One installation at a time: the others wait for its end, woken when their
// senders are dropped. The installer's process id, so that a forked child
// never waits for an installation of its parent's.
std::mutex g_install_mu;
pid_t g_installing_in = 0;
std::vector<platform::OneshotSender<bool>> g_install_waiters;

std::mutex g_settings_mu;
InstallerSettings& settings_slot() {
  static InstallerSettings settings;
  return settings;
}

platform::Async<platform::CompletedProcess> run(std::string program, std::vector<std::string> args) {
  platform::SubprocessOptions opts;
  opts.program = std::move(program);
  opts.args = std::move(args);
  // curl's own variable would name a trust store of its own beside the one given.
  opts.env_remove = {"CURL_CA_BUNDLE"};
  return platform::run_to_completion(std::move(opts));
}

// "amd64" or "386" from `uname -m`; "amd64" when uname cannot start.
platform::Async<std::string> archive_arch() {
  std::string machine;
  try {
    std::vector<std::string> args{"-m"};
    machine = std::string(platform::trim((co_await run("uname", std::move(args))).stdout_text));
  } catch (const Error&) {
    co_return "amd64";
  }
  if (machine.find("x86_64") != std::string::npos) co_return "amd64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") co_return "386";
  throw Error(fmt::format("No prebuilt git archive for the architecture '{}': please install git with the "
                          "system's package manager",
                          machine));
}

// A directory only this user can enter, removed with its contents on drop.
class PrivateDir {
 public:
  PrivateDir() {
    std::string pattern = (fs::temp_directory_path() / "zuv-git-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      throw Error(fmt::format("Failed to create a temporary directory for git: {}",
                              std::generic_category().message(errno)));
    }
    path_ = pattern;
  }
  ~PrivateDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return platform::sha256_hex(bytes.str());
}

// Copies what the archive unpacked into bin: its top-level entries as they
// are, or else, for an archive holding one versioned binary, each file named
// "git-*" without an extension as bin/git (the last one found wins).
void copy_unpacked(const fs::path& unpacked, const fs::path& bin) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(unpacked, ec)) {
    fs::copy(entry.path(), bin / entry.path().filename(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks, ec);
  }
  if (fs::exists(bin / "git")) return;
  for (const fs::path& file : walkdir(unpacked)) {
    std::string name = file.filename().string();
    if (name.starts_with("git-") && file.extension().empty())
      fs::copy_file(file, bin / "git", fs::copy_options::overwrite_existing, ec);
  }
}

platform::Async<void> install(const InstallerSettings& settings, const fs::path& bin) {
  const std::string archive = fmt::format("git-{}-linux-{}.tar.gz", kGitVersion, co_await archive_arch());
  auto digest = settings.sha256.find(archive);
  // Without a digest nothing downloaded could be trusted, so nothing is fetched.
  if (digest == settings.sha256.end()) {
    throw Error(fmt::format("No SHA-256 digest is configured for {}: git cannot be installed without one", archive));
  }

  PrivateDir stage;
  const fs::path archive_path = stage.path() / archive;
  const std::string primary = fmt::format("{}v{}/{}", settings.release_base_url, kGitVersion, archive);
  const char* joiner = settings.download_page_url.find('?') == std::string::npos ? "?" : "&";
  const std::string fallback = fmt::format("{}{}file=git-{}", settings.download_page_url, joiner, archive);
  bool fetched = false;
  try {
    co_await download_with_curl(primary, archive_path);
    fetched = true;
  } catch (const Error&) {
  }
  if (!fetched) co_await download_with_curl(fallback, archive_path);

  if (platform::ascii_lower(file_sha256(archive_path)) != platform::ascii_lower(digest->second)) {
    std::error_code ec;
    fs::remove(archive_path, ec);
    throw Error(fmt::format("The checksum of {} does not match its configured SHA-256 digest: the archive was "
                            "deleted and not unpacked",
                            archive));
  }

  const fs::path unpacked = stage.path() / "unpacked";
  std::error_code ec;
  fs::create_directory(unpacked, ec);
  std::vector<std::string> tar_args{"-xzf", archive_path.string(), "-C", unpacked.string()};
  platform::CompletedProcess tar = co_await run("tar", std::move(tar_args));
  if (!tar.status.success()) {
    throw Error(fmt::format("Failed to unpack {}: {}", archive, platform::trim(tar.stderr_text)));
  }
  copy_unpacked(unpacked, bin);
}

}  // namespace

void set_installer_settings(InstallerSettings settings) {
  std::lock_guard lock(g_settings_mu);
  settings_slot() = std::move(settings);
}

InstallerSettings installer_settings() {
  std::lock_guard lock(g_settings_mu);
  return settings_slot();
}

fs::path install_dir() {
  const char* home = std::getenv("HOME");
  fs::path base;
  if (home && *home) {
    base = home;
  } else {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
      base = found->pw_dir;
    else
      base = "/usr/local";
  }
  return base / ".local" / "git";
}

std::string git_program() {
  fs::path installed = install_dir() / "bin" / "git";
  if (::access(installed.c_str(), X_OK) == 0) return installed.string();
  return "git";
}

namespace {

// Ends the turn of the installer that holds it: wakes every waiter.
struct InstallTurn {
  InstallTurn() = default;
  InstallTurn(const InstallTurn&) = delete;
  InstallTurn& operator=(const InstallTurn&) = delete;
  ~InstallTurn() {
    std::vector<platform::OneshotSender<bool>> waiters;
    {
      std::lock_guard lock(g_install_mu);
      g_installing_in = 0;
      waiters.swap(g_install_waiters);
    }
  }
};

// Takes the installer's turn (true) or waits for the end of the one running.
platform::Async<bool> take_install_turn() {
  std::optional<platform::OneshotReceiver<bool>> turn_over;
  {
    std::lock_guard lock(g_install_mu);
    if (g_installing_in != ::getpid()) {
      g_installing_in = ::getpid();
      g_install_waiters.clear();
      co_return true;
    }
    auto [tx, rx] = platform::oneshot<bool>();
    g_install_waiters.push_back(std::move(tx));
    turn_over.emplace(std::move(rx));
  }
  (void)co_await platform::recv_async(*turn_over);
  co_return false;
}

platform::Async<void> install_once() {
  const fs::path bin = install_dir() / "bin";
  if (fs::exists(bin / "git")) co_return;
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) throw Error(fmt::format("Failed to create {}: {}", bin.string(), ec.message()));

  const InstallerSettings settings = installer_settings();
  co_await install(settings, bin);
  if (!fs::exists(bin / "git")) {
    throw Error(
        "Failed to install git automatically.\n\nPlease install git via your system's package manager or download "
        "from:\n" +
        settings.linux_download_page);
  }
}

}  // namespace

platform::Async<void> ensure_git_installed() {
  if (g_git_available.load()) co_return;
  if (co_await is_git_available()) {
    g_git_available.store(true);
    co_return;
  }
  // A waiter whose installer failed tries again itself.
  while (!g_git_available.load()) {
    if (!co_await take_install_turn()) continue;
    InstallTurn turn;
    co_await install_once();
    g_git_available.store(true);
  }
}

platform::Async<void> download_with_curl(const std::string& url, const fs::path& dest) {
  if (!platform::starts_with_ci(url, "https://")) {
    throw Error(fmt::format("Refusing to download git from {}: only https addresses are allowed", url));
  }
  const std::string out = dest.string();
  // The library's trust store and idle limit, stated on the command line; a
  // configuration file of the user's cannot turn verification off.
  const platform::http::TrustStore trust = platform::http::trust_store_from_environment();
  const std::string idle_secs = std::to_string(std::max<long long>(
      1, std::chrono::ceil<std::chrono::seconds>(platform::http::default_idle_timeout()).count()));
  std::vector<std::string> curl_args{"-q", "-L", "--fail", "--proto", "=https", "--proto-redir", "=https",
                                     "--retry", "3", "--retry-delay", "2", "--connect-timeout", idle_secs,
                                     "--speed-limit", "1", "--speed-time", idle_secs};
  std::vector<std::string> wget_args{"--https-only", "--no-config", "--timeout=" + idle_secs, "--tries=3"};
  if (trust.ca_file) {
    // A file that cannot be read adds nothing: /dev/null holds no certificate.
    const std::string file = trust.ca_file->empty() ? "/dev/null" : *trust.ca_file;
    curl_args.insert(curl_args.end(), {"--cacert", file});
    wget_args.push_back("--ca-certificate=" + file);
  }
  if (trust.ca_dir && !trust.ca_dir->empty()) {
    curl_args.insert(curl_args.end(), {"--capath", *trust.ca_dir});
    wget_args.push_back("--ca-directory=" + *trust.ca_dir);
  }
  curl_args.insert(curl_args.end(), {"-o", out, url});
  wget_args.insert(wget_args.end(), {"-O", out, url});
  platform::CompletedProcess curl = co_await run("curl", std::move(curl_args));
  if (curl.status.success() && fs::exists(dest)) co_return;
  platform::CompletedProcess wget = co_await run("wget", std::move(wget_args));
  if (wget.status.success() && fs::exists(dest)) co_return;
  throw Error(fmt::format("Failed to download git from {}.\nPlease check your internet connection and try again.\nOr "
                          "download manually from {}",
                          url, installer_settings().download_site));
}

std::vector<fs::path> walkdir(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    fs::file_status st = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      auto below = walkdir(it->path());
      files.insert(files.end(), below.begin(), below.end());
    } else {
      files.push_back(it->path());
    }
  }
  return files;
}

namespace test_seam {
void reset_git_available() { g_git_available.store(false); }
}  // namespace test_seam

}  // namespace zuv::git
