#pragma once
// How the library's threads meet the interpreter: taking the interpreter lock
// on a runtime thread for a Python callback, giving it up around a wait on the
// calling thread, handing Python references back, and the interpreter's exit.
//
// Once the interpreter has begun to exit (the exit hook installed with the
// runtime has run), no library thread enters Python any more: a callback that
// falls due is refused, and a waiting call that finishes on a thread other than
// the exiting one never returns to Python; that thread sleeps until the process
// ends, as the interpreter would have ended it. A thread already inside Python
// then is left to the interpreter, which ends it with pthread_exit when it next
// reaches for the lock: its unwinding (platform::ThreadExit) must pass every
// handler, and nothing on its way may touch Python objects or the lock.
#include <Python.h>

#include <stdexcept>
#include <type_traits>
#include <utility>

namespace zuv::py_module {

// Installs the exit hook once; with the interpreter lock held.
void install_exit_gate();

// True once the interpreter has begun to exit.
bool interpreter_exiting();

// Sleeps until the process ends: for a thread that may not return to Python.
[[noreturn]] void park_thread();

// Thrown by PythonLock when the interpreter is exiting.
struct InterpreterExiting : std::runtime_error {
  InterpreterExiting() : std::runtime_error("the Python interpreter is shutting down") {}
};

// How many times the calling thread has gone into Python through the gate: a
// PythonLock taken, or references that other threads let go dropped as it
// took the lock back. A waiting call compares it before and after its work to
// know whether Python code may have run on its thread meanwhile.
unsigned long python_entries();

// Holds the interpreter lock on a library thread while it lives; the only way
// in for a Python callback. Throws InterpreterExiting once the exit began.
class PythonLock {
 public:
  PythonLock();
  // Gives the lock back, unless the interpreter has ended the thread inside
  // Python (then the thread no longer holds it and must leave it alone).
  ~PythonLock() noexcept(false);
  PythonLock(const PythonLock&) = delete;
  PythonLock& operator=(const PythonLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// True when this thread holds the interpreter lock. False on a thread that the
// interpreter is ending, and once the interpreter's thread registry is gone.
bool holds_interpreter_lock();

// The interpreter lock given up on the calling thread of a waiting method;
// relock() takes it back. There is no taking back in a destructor: the
// interpreter may end the thread right there.
class Unlocked {
 public:
  Unlocked();
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;
  // Takes the lock back; once the interpreter is exiting, a thread other than
  // the exiting one is parked instead and never returns.
  void relock();
  // Gives it up again after a relock().
  void unlock();

 private:
  PyThreadState* saved_ = nullptr;
};

// Runs fn on the calling thread with the interpreter lock given up (for short
// waits on file work or a lock, outside the runtime); fn's exception is
// rethrown with the lock taken back.
template <class F>
auto released(F&& fn) -> decltype(fn()) {
  Unlocked unlocked;
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      unlocked.relock();
    } else {
      auto out = fn();
      unlocked.relock();
      return out;
    }
  } catch (...) {
    unlocked.relock();
    throw;
  }
}

// Drops one strong reference from any thread: at once when the thread holds
// the interpreter lock, else later, with the lock held, on the interpreter's
// own thread; once the interpreter is exiting it is left (the process ends).
void release_reference(PyObject* object) noexcept;

// An owned reference for callback code on library threads: dropped with the
// lock held, left alone on a thread the interpreter ends.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrowed(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept(false) {
    Ref old(std::exchange(p_, std::exchange(o.p_, nullptr)));
    return *this;
  }
  ~Ref() noexcept(false) {
    if (p_ && holds_interpreter_lock()) Py_DECREF(p_);
  }
  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace zuv::py_module
