#include "python_gate.hpp"

#include <pybind11/pybind11.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zuv::py_module {

namespace {

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool exiting = false;
  std::thread::id exiting_thread;
  // Threads let through that do not hold the interpreter lock yet.
  std::size_t entering = 0;
  // References dropped away from the lock, waiting for a lock holder.
  std::vector<PyObject*> releases;
  bool release_scheduled = false;
};

Gate* g_gate = nullptr;

// Leaked on purpose: library threads use it until the process ends.
Gate& gate() {
  static const bool made = [] {
    g_gate = new Gate;
    // A forked child has none of the threads on their way in (one may have
    // held the lock): it starts with a gate of its own.
    pthread_atfork(nullptr, nullptr, [] { g_gate = new Gate; });
    return true;
  }();
  (void)made;
  return *g_gate;
}

bool g_installed = false;  // under the interpreter lock

thread_local unsigned long t_python_entries = 0;

// Lets a thread on its way to the lock through; false once the interpreter
// is exiting, except for the thread that exits it.
bool pass() {
  Gate& g = gate();
  std::lock_guard lk(g.mu);
  if (g.exiting && std::this_thread::get_id() != g.exiting_thread) return false;
  ++g.entering;
  return true;
}

// With the lock held: the thread is in, and what others let go is dropped.
void passed() {
  Gate& g = gate();
  std::vector<PyObject*> drop;
  {
    std::lock_guard lk(g.mu);
    --g.entering;
    drop.swap(g.releases);
    g.release_scheduled = false;
  }
  g.cv.notify_all();
  if (!drop.empty()) ++t_python_entries;  // a finalizer may run Python code
  for (PyObject* o : drop) Py_DECREF(o);
}

int drain_releases(void*) {
  Gate& g = gate();
  std::vector<PyObject*> drop;
  {
    std::lock_guard lk(g.mu);
    drop.swap(g.releases);
    g.release_scheduled = false;
  }
  for (PyObject* o : drop) Py_DECREF(o);
  return 0;
}

// The exit hook, run by the interpreter's exit with the lock held, before it
// starts ending threads. The threads already let through get the lock first,
// so that none is ended on its way in.
PyObject* on_exit(PyObject*, PyObject*) {
  Gate& g = gate();
  {
    std::lock_guard lk(g.mu);
    g.exiting = true;
    g.exiting_thread = std::this_thread::get_id();
  }
  Py_BEGIN_ALLOW_THREADS {
    std::unique_lock lk(g.mu);
    g.cv.wait(lk, [&] { return g.entering == 0; });
  }
  Py_END_ALLOW_THREADS
  drain_releases(nullptr);
  Py_RETURN_NONE;
}

PyMethodDef g_exit_def = {"_zuv_code_exit", on_exit, METH_NOARGS, nullptr};

}  // namespace

void install_exit_gate() {
  if (g_installed) return;
  Ref atexit(PyImport_ImportModule("atexit"));
  if (!atexit) throw pybind11::error_already_set();
  Ref hook(PyCFunction_New(&g_exit_def, nullptr));
  if (!hook) throw pybind11::error_already_set();
  Ref done(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) throw pybind11::error_already_set();
  g_installed = true;
}

bool interpreter_exiting() {
  Gate& g = gate();
  std::lock_guard lk(g.mu);
  return g.exiting;
}

void park_thread() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool holds_interpreter_lock() {
  PyThreadState* current = _PyThreadState_UncheckedGet();
  return current != nullptr && current == PyGILState_GetThisThreadState();
}

unsigned long python_entries() { return t_python_entries; }

PythonLock::PythonLock() {
  if (!pass()) throw InterpreterExiting();
  state_ = PyGILState_Ensure();
  ++t_python_entries;
  passed();
}

PythonLock::~PythonLock() noexcept(false) {
  if (holds_interpreter_lock()) PyGILState_Release(state_);
}

Unlocked::Unlocked() : saved_(PyEval_SaveThread()) {}

void Unlocked::relock() {
  if (!pass()) park_thread();
  PyEval_RestoreThread(saved_);
  saved_ = nullptr;
  passed();
}

void Unlocked::unlock() { saved_ = PyEval_SaveThread(); }

void release_reference(PyObject* object) noexcept {
  if (!object) return;
  if (holds_interpreter_lock()) {
    Py_DECREF(object);
    return;
  }
  Gate& g = gate();
  {
    std::lock_guard lk(g.mu);
    if (g.exiting) return;  // the process is ending; the interpreter frees what it frees
    g.releases.push_back(object);
    if (g.release_scheduled) return;
    g.release_scheduled = true;
  }
  // A full queue of pending calls leaves the references to the next thread
  // that takes the lock through the gate.
  if (Py_AddPendingCall(drain_releases, nullptr) != 0) {
    std::lock_guard lk(g.mu);
    g.release_scheduled = false;
  }
}

}  // namespace zuv::py_module
