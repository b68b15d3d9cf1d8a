/*
 * Starts the running binary again as a child marked by two environment variables, and kills it in
 * the middle of its work. In the child, run_as_child_loop recognises its name and runs the body;
 * in the parent, kill_child_loop polls a readiness test, then sends SIGKILL and checks how the
 * child died. The remaining helpers look for temporary files and supply the pid of an ended
 * process.
 */
#include "support/child_loop.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/atomic_file.hpp"

extern char** environ;

namespace zuv::testing {

namespace {
constexpr const char* kNameVar = "ZUV_TEST_CHILD_LOOP";
constexpr const char* kDirVar = "ZUV_TEST_CHILD_LOOP_DIR";
}  // namespace

bool run_as_child_loop(const char* name, const std::function<void(const std::filesystem::path&)>& body) {
  const char* wanted = std::getenv(kNameVar);
  const char* dir = std::getenv(kDirVar);
  // The name must match exactly, so a binary with several installed loops runs just the requested
  // one.
  if (!wanted || !dir || std::strcmp(wanted, name) != 0) return false;
  body(dir);
  // Leaves without running static destructors or atexit handlers, as the macro calls this during
  // static initialisation, before main.
  std::_Exit(0);
}

bool kill_child_loop(const char* name, const std::filesystem::path& dir, const std::function<bool(long)>& ready,
                     int run_ms) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  // fmt, not operator+: GCC 12 warns falsely (array-bounds) on the sum once inlined.
  env_text.push_back(fmt::format("{}={}", kNameVar, name));
  env_text.push_back(fmt::format("{}={}", kDirVar, dir.string()));
  std::vector<char*> envp;
  // The pointers lead into env_text, so they are taken only after its last push_back; a
  // reallocation could leave them dangling.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  char* argv[] = {exe.data(), nullptr};

  pid_t pid = 0;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return false;
  bool alive = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready(pid) && std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      alive = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!alive) return false;  // reaped already: the pid may belong to someone else now
  // Asked again because the loop above also ends at the deadline. The child is killed and reaped
  // whatever the answer.
  bool ok = ready(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(run_ms));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that exited by itself during run_ms is still a zombie here, so kill changes nothing
  // and WIFSIGNALED is false.
  return ok && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

long ended_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);  // nothing else in the child of a threaded process
  ::waitpid(pid, nullptr, 0);
  return static_cast<long>(pid);
}

bool writing_temp_file(const std::filesystem::path& dir, long pid) {
  std::error_code ec;
  // Files come and go while the child writes, so errors go to ec instead of being thrown; an error
  // ends the scan with false.
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    long writer = 0;
    if (platform::parse_temp_file_name(it->path().filename().string(), writer) && writer == pid) return true;
  }
  return false;
}

std::size_t temp_files_below(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    n += e.path().filename().string().ends_with(".tmp");
  return n;
}

}  // namespace zuv::testing
