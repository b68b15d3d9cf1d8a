#pragma once
// The check that no blocking wait runs on a runtime worker thread, which
// runs coroutines and must always be free to resume the next one. Every
// blocking wait of ours (a channel's receive or full send, Task::wait and
// join, CancellationToken::wait, sleep_for, block_on, a synchronous HTTP
// request) calls check_may_block first; on a worker the check reports the
// wait, on any other thread it costs one thread-local read.
//
// A build without optimisation or with a sanitizer, and any build run with
// ZUV_BLOCKING_CHECK=1 (the test suites), prints the wait to standard error
// and aborts the process. Any other build prints a warning for each kind of
// wait the first time it comes (and logs it) and goes on. ZUV_BLOCKING_CHECK=0
// turns the check off.
namespace zuv::platform::detail {

enum class BlockingCheckForm { Report, Abort };

inline thread_local bool t_worker_thread = false;

[[gnu::cold]] void blocking_wait_on_worker(const char* what);

// Whether this thread is one of the runtime's workers, which never block.
inline bool on_worker_thread() { return t_worker_thread; }

inline void check_may_block(const char* what) {
  if (t_worker_thread) blocking_wait_on_worker(what);
}

}  // namespace zuv::platform::detail
