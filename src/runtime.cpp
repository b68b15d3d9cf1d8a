#include "runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "python_gate.hpp"

namespace zuv::py_module {

namespace {
PyObject* g_panic_type = nullptr;  // lives for the process, like the module
std::mutex g_runtime_mu;
platform::Runtime* g_runtime = nullptr;

// A waiting call running in place on the main thread.
struct WatchedCall {
  const Interrupt* interrupt;
  bool signalled = false;  // under the watch's lock: SIGINT came, interrupt ran
  // A KeyboardInterrupt a callback of the call raised (main thread, lock held).
  PyObject* kept_type = nullptr;
  PyObject* kept_value = nullptr;
  PyObject* kept_traceback = nullptr;
};

// The main thread's watched call, if one runs.
thread_local WatchedCall* t_watched = nullptr;

// The signal watch: a pipe whose write end is the interpreter's wakeup fd
// while a watched call runs (its C signal handler writes each signal's number
// there), and a standing thread that reads it and runs the call's interrupt
// on SIGINT. The thread never enters Python.
class SignalWatch {
 public:
  // The watch, made (and its thread started) on first use; a forked child
  // makes its own.
  static SignalWatch& get() {
    static const bool fork_handled = [] {
      pthread_atfork(nullptr, nullptr, [] { g_watch = nullptr; });
      return true;
    }();
    (void)fork_handled;
    if (!g_watch) g_watch = new SignalWatch;  // leaked: its thread runs until the process ends
    return *g_watch;
  }

  int write_fd() const { return write_fd_; }

  // Makes `call` the one the watch interrupts.
  void enter(WatchedCall& call) {
    std::lock_guard lock(mu_);
    active_ = &call;
  }

  // No call is interrupted after this returns (an interrupt running from
  // the watch's thread has finished). For after the wakeup fd is restored:
  // with `read_pipe` (a signal may have come that the watch has not read
  // yet), what the pipe still holds is read, a SIGINT among it marking the
  // call.
  void leave(bool read_pipe) {
    std::lock_guard lock(mu_);
    if (read_pipe && drain() && active_) active_->signalled = true;
    active_ = nullptr;
  }

  // Asks for the active call's interrupt as a SIGINT would.
  void poke() const {
    const unsigned char byte = SIGINT;
    [[maybe_unused]] auto written = ::write(write_fd_, &byte, 1);
  }

 private:
  SignalWatch() {
    int fds[2];
    // Non-blocking both: the signal handler must never block on a full pipe,
    // and the reader drains it under the lock.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("cannot make the signal watch's pipe");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    std::thread([this] { loop(); }).detach();
  }

  // Reads what the pipe holds; true when a SIGINT was among it. Lock held.
  bool drain() const {
    bool sigint = false;
    unsigned char bytes[64];
    for (;;) {
      ssize_t n = ::read(read_fd_, bytes, sizeof bytes);
      if (n <= 0) return sigint;
      for (ssize_t i = 0; i < n; ++i) sigint = sigint || bytes[i] == SIGINT;
    }
  }

  [[noreturn]] void loop() {
    pollfd ready{read_fd_, POLLIN, 0};
    for (;;) {
      ::poll(&ready, 1, -1);
      std::lock_guard lock(mu_);
      if (!drain() || !active_ || active_->signalled) continue;
      active_->signalled = true;
      if (!*active_->interrupt) continue;
      try {
        (*active_->interrupt)();
      } catch (const std::exception&) {
        // The call still waits for its work; the KeyboardInterrupt is raised.
      }
    }
  }

  static inline SignalWatch* g_watch = nullptr;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::mutex mu_;  // active_, the reads of the pipe
  WatchedCall* active_ = nullptr;
};

// What the watch uses of the interpreter's signal module, looked up once.
struct SignalModule {
  PyObject* getsignal = nullptr;
  // getsignal's C function when it takes its one argument as it is: called
  // directly, past the call protocol, for each signal of each call.
  PyCFunction getsignal_fn = nullptr;
  PyObject* getsignal_self = nullptr;
  PyObject* set_wakeup_fd = nullptr;
  PyObject* default_int_handler = nullptr;
  std::vector<PyObject*> numbers;  // 1 .. NSIG-1

  // Empty members, the error cleared, when a lookup failed.
  static const SignalModule& get() {
    static const SignalModule* module = [] {
      auto* m = new SignalModule;  // lives for the process, like the module
      Ref signal(PyImport_ImportModule("_signal"));
      Ref nsig(signal ? PyObject_GetAttrString(signal.get(), "NSIG") : nullptr);
      const long count = nsig ? PyLong_AsLong(nsig.get()) : -1;
      if (count > 1) {
        m->getsignal = PyObject_GetAttrString(signal.get(), "getsignal");
        m->set_wakeup_fd = PyObject_GetAttrString(signal.get(), "set_wakeup_fd");
        m->default_int_handler = PyObject_GetAttrString(signal.get(), "default_int_handler");
        for (long i = 1; i < count; ++i) m->numbers.push_back(PyLong_FromLong(i));
      }
      if (!m->getsignal || !m->set_wakeup_fd || !m->default_int_handler) m->numbers.clear();
      else if (PyCFunction_Check(m->getsignal) && PyCFunction_GET_FLAGS(m->getsignal) == METH_O) {
        m->getsignal_fn = PyCFunction_GET_FUNCTION(m->getsignal);
        m->getsignal_self = PyCFunction_GET_SELF(m->getsignal);
      }
      PyErr_Clear();
      return m;
    }();
    return *module;
  }

  // True when no Python-level signal handler of the program's own is
  // installed: each signal has its default, is ignored, has no handler set
  // from Python, or (SIGINT) has the default KeyboardInterrupt one. Looked up
  // anew for each call, since handlers change between calls.
  bool only_default_handlers() const {
    if (numbers.empty()) return false;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      PyObject* handler =
          getsignal_fn ? getsignal_fn(getsignal_self, numbers[i]) : PyObject_CallOneArg(getsignal, numbers[i]);
      if (!handler) {
        PyErr_Clear();
        return false;
      }
      const bool default_one =
          handler == Py_None || PyLong_Check(handler) || (i + 1 == SIGINT && handler == default_int_handler);
      Py_DECREF(handler);
      if (!default_one) return false;
    }
    return true;
  }

  // Makes fd (-1: none) the interpreter's wakeup fd; the previous one, or
  // nothing (its error cleared) when it was refused. An error already set
  // (a handler's, on its way to the caller) is kept aside meanwhile: with it
  // set, the call would be refused.
  std::optional<int> swap_wakeup_fd(int fd) const {
    if (!set_wakeup_fd) return std::nullopt;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    Ref number(PyLong_FromLong(fd));
    Ref previous(number ? PyObject_CallOneArg(set_wakeup_fd, number.get()) : nullptr);
    const long out = previous ? PyLong_AsLong(previous.get()) : -1;
    const bool refused = !previous || PyErr_Occurred();
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (refused) return std::nullopt;
    return static_cast<int>(out);
  }
};

// What the watched call raises once its work is done, the lock held: what a
// signal handler raised as the call ended (`handler_raised`, the error set),
// else a KeyboardInterrupt a callback raised, else, for a SIGINT whose
// KeyboardInterrupt was swallowed on its way, a new one. False when there is
// nothing to raise.
bool take_raised(WatchedCall& call, bool handler_raised) {
  PyObject* type = std::exchange(call.kept_type, nullptr);
  PyObject* value = std::exchange(call.kept_value, nullptr);
  PyObject* traceback = std::exchange(call.kept_traceback, nullptr);
  if (handler_raised) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return true;
  }
  if (type) {
    PyErr_Restore(type, value, traceback);
    return true;
  }
  if (!call.signalled) return false;
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  return true;
}

// Runs body(arg) in place under the signal watch, as detail::wait_on_main
// says; false, with body not run, when a wakeup fd is set already.
bool run_watched(const SignalModule& signals, void (*body)(void*), void* arg, const Interrupt& interrupt) {
  SignalWatch* watch;
  try {
    watch = &SignalWatch::get();
  } catch (const std::exception&) {
    return false;
  }
  WatchedCall call{&interrupt};
  watch->enter(call);
  const std::optional<int> previous = signals.swap_wakeup_fd(watch->write_fd());
  if (previous != -1) {
    if (previous) signals.swap_wakeup_fd(*previous);  // someone else's (an event loop's): left as it was
    watch->leave(true);
    return false;
  }
  // A signal that came before the call is handled now, as a wait would.
  if (PyErr_CheckSignals() < 0) {
    signals.swap_wakeup_fd(-1);
    watch->leave(true);
    throw py::error_already_set();
  }
  const unsigned long entries = python_entries();
  t_watched = &call;
  {
    Unlocked unlocked;
    {
      platform::InsideRuntimeMark mark;
      body(arg);
    }
    unlocked.relock();
  }
  t_watched = nullptr;
  signals.swap_wakeup_fd(-1);
  // A signal's C handler marks the signal pending before it reads the wakeup
  // fd to write its byte: with the fd put back first, a signal that wrote to
  // the pipe is seen pending here, and its handler runs now (SIGINT's
  // default one, the only one installed for a watched call, raises), unless
  // Python code that ran on this thread during the call ran it. The pipe can
  // hold a byte the watch has not read only then.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const bool handler_raised = PyErr_CheckSignals() < 0;
  watch->leave(handler_raised || python_entries() != entries);
  if (take_raised(call, handler_raised)) throw py::error_already_set();
  return true;
}


// The descriptors of a pooled wait on the main thread: a pipe whose write end
// is the interpreter's wakeup fd meanwhile, and an eventfd the work writes
// when it is done. Made once and kept for the next wait; a wait made by a
// signal handler during another takes a set of its own. Main thread only,
// under the interpreter lock.
struct WaitFds {
  int wake_read = -1;
  int wake_write = -1;
  int done = -1;
};
std::vector<WaitFds> g_spare_wait_fds;

void close_wait_fds(const WaitFds& fds) {
  for (int fd : {fds.wake_read, fds.wake_write, fds.done})
    if (fd >= 0) ::close(fd);
}

// A set of wait descriptors; raises OSError when none can be made.
WaitFds take_wait_fds() {
  static const bool fork_handled = [] {
    // A forked child's copies are shared with the parent's: it makes its own.
    pthread_atfork(nullptr, nullptr, [] {
      for (const WaitFds& fds : g_spare_wait_fds) close_wait_fds(fds);
      g_spare_wait_fds.clear();
    });
    return true;
  }();
  (void)fork_handled;
  if (!g_spare_wait_fds.empty()) {
    WaitFds fds = g_spare_wait_fds.back();
    g_spare_wait_fds.pop_back();
    return fds;
  }
  WaitFds fds;
  int pipe_fds[2];
  // Non-blocking: the interpreter takes no other wakeup fd, and its signal
  // handler must never block on a full pipe.
  if (::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    fds.wake_read = pipe_fds[0];
    fds.wake_write = pipe_fds[1];
    fds.done = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  if (fds.done < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    close_wait_fds(fds);
    throw py::error_already_set();
  }
  return fds;
}

// Reads what the wakeup pipe holds and writes it, in order, to `to` (-1:
// nowhere), as the interpreter's signal handler would have: a byte that does
// not fit there is dropped, as the interpreter drops it.
void pass_on_signals(int from, int to) {
  unsigned char bytes[64];
  for (;;) {
    const ssize_t n = ::read(from, bytes, sizeof bytes);
    if (n <= 0) return;
    if (to >= 0) [[maybe_unused]] auto written = ::write(to, bytes, static_cast<std::size_t>(n));
  }
}

// The main thread's wait for body(arg) run on a pool thread, as
// detail::wait_on_main says.
void wait_pooled(const SignalModule& signals, void (*body)(void*), void* arg, const Interrupt& interrupt) {
  const WaitFds fds = take_wait_fds();
  // A byte that a signal's handler wrote to the pipe just as the last wait
  // put the previous wakeup fd back: that signal was handled then.
  pass_on_signals(fds.wake_read, -1);
  // Where the interpreter refuses the pipe (it never should), the wait wakes
  // every 100 ms to run the signal handlers instead.
  const std::optional<int> previous = signals.swap_wakeup_fd(fds.wake_write);
  const int pass_to = previous.value_or(-1);
  auto end = [&] {
    if (previous) signals.swap_wakeup_fd(pass_to);
    // What came between the last read and the swap back.
    pass_on_signals(fds.wake_read, pass_to);
    g_spare_wait_fds.push_back(fds);
  };
  // A signal that came before the call is handled now, as a wait would.
  if (PyErr_CheckSignals() < 0) {
    end();
    throw py::error_already_set();
  }
  try {
    get_runtime().execute([body, arg, done = fds.done] {
      body(arg);
      const std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(done, &one, sizeof one);
    });
  } catch (...) {
    end();
    throw;
  }
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  {
    Unlocked unlocked;
    pollfd ready[2] = {{fds.done, POLLIN, 0}, {fds.wake_read, POLLIN, 0}};
    constexpr int kTickMs = 100;
    for (;;) {
      const int count = ::poll(ready, previous ? 2 : 1, previous ? -1 : kTickMs);
      if (count < 0) continue;  // EINTR: the signal's byte is in the pipe
      if (ready[0].revents) break;
      pass_on_signals(fds.wake_read, pass_to);
      if (type) continue;  // interrupted already: the work is still ending
      unlocked.relock();
      const bool raised = PyErr_CheckSignals() < 0;
      if (raised) PyErr_Fetch(&type, &value, &traceback);
      unlocked.unlock();
      if (raised && interrupt) {
        try {
          interrupt();
        } catch (const std::exception&) {
          // The work is waited for all the same; the handler's error is raised.
        }
      }
    }
    std::uint64_t count;
    [[maybe_unused]] auto got = ::read(fds.done, &count, sizeof count);
    unlocked.relock();
  }
  end();
  if (type) {
    PyErr_Restore(type, value, traceback);
    throw py::error_already_set();
  }
  // A signal that came as the work ended.
  if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

}  // namespace

void register_panic_exception() {
  if (!g_panic_type) {
    g_panic_type = PyErr_NewException("zuv_code.PanicException", PyExc_BaseException, nullptr);
    if (!g_panic_type) throw py::error_already_set();
  }
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const PanicError& e) {
      PyErr_SetString(g_panic_type, e.message.c_str());
    }
  });
}

platform::Runtime& get_runtime() {
  // The runtime's threads may call into Python; the interpreter's exit must
  // know to stop them.
  install_exit_gate();
  std::lock_guard lock(g_runtime_mu);
  if (g_runtime) return *g_runtime;
  try {
    g_runtime = &platform::Runtime::get();
  } catch (const std::exception& e) {
    throw PanicError{std::string("Failed to create the shared runtime: ") + e.what()};
  }
  return *g_runtime;
}

void refuse_runtime_thread() {
  if (!platform::Runtime::inside()) return;
  PyErr_SetString(PyExc_RuntimeError, "a waiting zuv_code method cannot be called from a runtime thread");
  throw py::error_already_set();
}

void keep_callback_interrupt() {
  WatchedCall* call = t_watched;
  if (!call || !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return;
  if (!call->kept_type) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(traceback);
    call->kept_type = type;
    call->kept_value = value;
    call->kept_traceback = traceback;
    PyErr_Restore(type, value, traceback);
  }
  SignalWatch::get().poke();
}

namespace detail {

void wait_on_main(void (*body)(void*), void* arg, const Interrupt& interrupt) {
  const SignalModule& signals = SignalModule::get();
  if (signals.only_default_handlers() && run_watched(signals, body, arg, interrupt)) return;
  wait_pooled(signals, body, arg, interrupt);
}

}  // namespace detail

void wait_for_work(const std::function<bool(platform::Deadline)>& finished, const Interrupt& interrupt) {
  if (!_PyOS_IsMainThread()) {
    released([&] { finished(std::nullopt); });
    return;
  }
  // A short wait first, without the signal watch: the waits between the
  // events of a burst end within it, at no cost beyond the wait itself, where
  // a watched one sets the interpreter's wakeup fd and puts it back. A signal
  // that comes meanwhile is handled once it is over, as the watched wait
  // begins.
  constexpr auto kUnwatched = std::chrono::milliseconds(10);
  if (released([&] { return finished(platform::deadline_after(kUnwatched)); })) return;
  detail::Outcome<bool> outcome;
  auto wait = [&] { return finished(std::nullopt); };
  auto body = [&] { outcome.run(wait); };
  detail::wait_on_main(body, interrupt);
  outcome.take();
}

}  // namespace zuv::py_module
