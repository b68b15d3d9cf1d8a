// The steps of an atomic whole-file replacement of a session-sized file
// (650 KB by default, range(0) bytes) in a directory on the disk (the system
// temp folder): create and write the temporary file, sync its data (fsync or
// fdatasync), rename it over the target, sync the directory. Each step's
// mean is a counter (create_us, write_us, sync_us, rename_us, dirsync_us) beside
// the whole step sequence. The unlink_first cases remove the old target as a
// step of its own (unlink_us) before the rename, which shows what the rename
// spends on freeing the file it replaces. The held_open case keeps the old
// target open across the rename, so that the rename only drops its name and
// the freeing comes with the close after the directory sync (drop_us, not part
// of path_us, the steps a caller waits for). BM_WriteFileAtomically times the
// library's own write_file_atomically on the same file, with the old file
// freed inside the call or after it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/atomic_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct DiskDir {
  fs::path path;
  DiskDir() {
    std::string templ = (fs::temp_directory_path() / "zuv-bench-XXXXXX").string();
    path = fs::canonical(::mkdtemp(templ.data()));
  }
  ~DiskDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string content_of(std::size_t size) {
  std::string text;
  text.reserve(size);
  while (text.size() < size) text += "    {\"role\": \"user\", \"content\": \"message text of some length\"},\n";
  text.resize(size);
  return text;
}

enum class DataSync { Fsync, Fdatasync };
enum class Old { Replaced, UnlinkedFirst, HeldOpen };

void BM_SaveSteps(benchmark::State& state, DataSync sync, Old old) {
  DiskDir dir;
  const std::string text = content_of(static_cast<std::size_t>(state.range(0)));
  const fs::path target = dir.path / "s.json";
  const fs::path tmp = dir.path / "s.json.tmp";
  double create = 0, write = 0, data = 0, unlink = 0, hold = 0, rename = 0, dirsync = 0, drop = 0;
  auto since = [](Clock::time_point& t) {
    const auto now = Clock::now();
    const double us = std::chrono::duration<double, std::micro>(now - t).count();
    t = now;
    return us;
  };
  for (auto _ : state) {
    auto t = Clock::now();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    create += since(t);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      state.SkipWithError("write failed");
      break;
    }
    write += since(t);
    if ((sync == DataSync::Fsync ? ::fsync(fd) : ::fdatasync(fd)) != 0) {
      state.SkipWithError("sync failed");
      break;
    }
    ::close(fd);
    data += since(t);
    if (old == Old::UnlinkedFirst) {
      ::unlink(target.c_str());
      unlink += since(t);
    }
    int held = -1;
    if (old == Old::HeldOpen) {
      held = ::open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      hold += since(t);
    }
    ::rename(tmp.c_str(), target.c_str());
    rename += since(t);
    const int dfd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
    dirsync += since(t);
    if (held >= 0) {
      ::close(held);
      drop += since(t);
    }
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0) return;
  state.counters["create_us"] = create / n;
  state.counters["write_us"] = write / n;
  state.counters["sync_us"] = data / n;
  if (old == Old::UnlinkedFirst) state.counters["unlink_us"] = unlink / n;
  if (old == Old::HeldOpen) {
    state.counters["hold_us"] = hold / n;
    state.counters["drop_us"] = drop / n;
    state.counters["path_us"] = (create + write + data + hold + rename + dirsync) / n;
  }
  state.counters["rename_us"] = rename / n;
  state.counters["dirsync_us"] = dirsync / n;
  state.counters["dirsync_share"] = dirsync / (create + write + data + unlink + hold + rename + dirsync);
}
BENCHMARK_CAPTURE(BM_SaveSteps, fsync, DataSync::Fsync, Old::Replaced)
    ->Arg(650000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SaveSteps, fdatasync, DataSync::Fdatasync, Old::Replaced)
    ->Arg(650000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SaveSteps, fsync_unlink_first, DataSync::Fsync, Old::UnlinkedFirst)
    ->Arg(650000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SaveSteps, fsync_held_open, DataSync::Fsync, Old::HeldOpen)
    ->Arg(650000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_WriteFileAtomically(benchmark::State& state, bool free_old_later) {
  DiskDir dir;
  const std::string text = content_of(static_cast<std::size_t>(state.range(0)));
  const fs::path target = dir.path / "s.json";
  zuv::platform::AtomicWriteOptions options;
  options.free_old_later = free_old_later;
  for (auto _ : state) {
    if (zuv::platform::write_file_atomically(target, text, options)) {
      state.SkipWithError("write failed");
      break;
    }
    if (state.range(1) > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::microseconds(state.range(1)));
      state.ResumeTiming();
    }
  }
}
// range(1): microseconds between writes, as a session's turn leaves between
// its saves; with none, the freeing of one write meets the next write.
BENCHMARK_CAPTURE(BM_WriteFileAtomically, freed_inside, false)
    ->Args({650000, 0})
    ->Args({650000, 1000})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WriteFileAtomically, freed_later, true)
    ->Args({650000, 0})
    ->Args({650000, 1000})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
