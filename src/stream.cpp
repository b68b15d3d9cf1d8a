// EventStream: sync and async iteration over a streamed run's events. Every
// event waiting is taken off the channel in one step and handed out one by
// one; when none is waiting the receiving thread waits on the channel itself
// with the interpreter lock released. Async iteration hands out a waiting
// event at once, in an awaitable that is done already; when none is waiting,
// the await waits on its event loop's waker: an eventfd that the loop watches
// for as long as it lives, which the channel writes once an event or the end
// comes, and whose reader takes the events; awaits made together on one loop
// get them in the order they were made. A loop without add_reader, an await
// while one on another loop waits, or one while a receive on another thread
// holds the channel receives in the loop's default executor instead. Each
// __anext__ gives an object that asyncio takes as a coroutine. An
// interrupted receive (KeyboardInterrupt) or a cancelled await cancels the
// stream's run.
//
// Who runs the run, by where the stream is made, never by load:
// - where no asyncio loop runs (read with `for`): it is driven, run by the
//   receives that wait for its events on their own thread, so that its
//   events need no hand-over between threads; on a worker while none waits
//   (and once the stream is iterated asynchronously);
// - in a running asyncio loop (read with `async for`): on a worker alone.
//   The asyncio loop's thread only takes the events, so nothing of the run
//   (a child process's start or reaping, a tool) runs there.
// The run lives in the process that made the stream: a forked child that
// reads an inherited stream is refused at once.
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "classes.hpp"
#include "events.hpp"
#include "python_gate.hpp"
#include "runtime.hpp"

namespace zuv::py_module {

namespace {

// What a loop's waker reads and channels write: an eventfd, closed once the
// waker and every channel hook that may write it have let go.
struct EventFd {
  EventFd() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  ~EventFd() {
    if (fd >= 0) ::close(fd);
  }
  const int fd;
};

// What the channel calls once an event or the end comes for an await that
// waits on a loop's waker: it writes the waker's eventfd.
struct WakeHook final : platform::ChannelHook {
  std::shared_ptr<const EventFd> wake;
  void on_ready() noexcept override { ::eventfd_write(wake->fd, 1); }
};

// What a waiting receive runs a driven run's loop until: the run has sent
// something (or ended), which the channel tells once.
struct SentHook final : platform::ChannelHook {
  explicit SentHook(platform::DrivenRun driven) : run(std::move(driven)) {}
  const platform::DrivenRun run;
  // Set on the loop's thread alone; a job posted late may still set it.
  std::shared_ptr<bool> sent = std::make_shared<bool>(false);
  void on_ready() noexcept override {
    if (run.running_here()) {
      *sent = true;
      return;
    }
    // A sender on another thread: the loop is woken, and the flag set there.
    run.post_job([sent = sent] { *sent = true; });
  }
};

// The receiving end, behind a mutex so that one receive waits at a time.
struct Channel {
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::timed_mutex mu;
  WakeHook hook;  // before rx, which may call it until rx is gone
  // A driven run's loop, which a waiting receive runs, unless the stream has
  // been iterated asynchronously (an asyncio loop's awaits cannot run it).
  std::optional<SentHook> driven;  // before rx, as hook is
  std::atomic<bool> awaited{false};
  platform::Receiver<agent::AgentEvent> rx;
  // Async iteration, used under the interpreter lock: the await that waits
  // on its loop's waker now, if one does: its future, and the waker
  // (PyLoopWaker); and the done callback of every future awaited
  // (PyFutureDone), from the first await that waits.
  py::object waiting_future, waiting_waker, on_done;
  // Sub-agents whose events are being relayed: their own end and error
  // events come between their start and end and do not end the stream.
  std::set<std::string> open_subagents;
  // Events taken off the channel, not yet handed out: pending[next...]. The
  // vector keeps its storage from batch to batch.
  std::vector<agent::AgentEvent> pending;
  std::size_t next = 0;

  // Under the mutex: makes sure an event is pending, taking every event
  // waiting off the channel when none is; with `wait`, waits for one until
  // the deadline, running a driven run meanwhile. Value, Timeout, Empty
  // (without `wait`) or Closed.
  platform::RecvStatus fill(bool wait, platform::Deadline deadline) {
    if (next < pending.size()) return platform::RecvStatus::Value;
    pending.clear();
    next = 0;
    if (!wait) return rx.try_recv_all(pending);
    while (driven && !awaited.load(std::memory_order_relaxed)) {
      auto status = rx.try_recv_all(pending);
      if (status != platform::RecvStatus::Empty) return status;
      if (deadline && platform::Clock::now() >= *deadline) return platform::RecvStatus::Timeout;
      *driven->sent = false;
      if (!rx.when_ready(*driven)) continue;  // there already
      const bool ran = driven->run.drive(*driven->sent, deadline);
      rx.forget_ready();
      if (!ran) break;  // its loop serves another run now: this one has ended
    }
    return rx.recv_all(pending, deadline);
  }

  // Under the mutex, for a reader that may not wait: Value when an event is
  // pending, Closed at the end, else Empty with the channel set to write
  // `wake` once that changes.
  platform::RecvStatus fill_or_watch(const std::shared_ptr<const EventFd>& wake) {
    for (;;) {
      auto status = fill(false, std::nullopt);
      if (status != platform::RecvStatus::Empty) return status;
      if (hook.wake != wake) {
        rx.forget_ready();  // a hook set for another loop is not changed while it may be called
        hook.wake = wake;
      }
      if (rx.when_ready(hook)) return status;
    }
  }

  // Under the mutex, after fill() gave Value: the next event, with the
  // sub-agents it opens or closes noted; true while one is open. It stays
  // in `pending` until the next fill.
  agent::AgentEvent& take(bool& inside_subagent) {
    agent::AgentEvent& event = pending[next++];
    // The events were written on the run's thread: the ones a few places
    // ahead are fetched meanwhile, the two ends of each (its first member and
    // the variant's index) being what reading one touches.
    constexpr std::size_t kAhead = 3;
    if (next + kAhead < pending.size()) {
      const char* ahead = reinterpret_cast<const char*>(&pending[next + kAhead]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + sizeof(agent::AgentEvent) - 1);
    }
    if (const auto* start = event.get<agent::events::SubagentStart>()) open_subagents.insert(start->task_id);
    else if (const auto* end = event.get<agent::events::SubagentEnd>()) open_subagents.erase(end->task_id);
    inside_subagent = !open_subagents.empty();
    return event;
  }
};

// The run behind a stream: how to stop it, and the task that ends after it.
struct StreamRun {
  std::function<void()> cancel;
  platform::Task<void> done;
};

struct Shared {
  std::shared_ptr<Channel> channel;
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<StreamRun> run;
  unsigned forks = 0;  // forks() when the stream was made
};

// Stops the run the way Session.cancel does; without the interpreter lock.
void cancel_run(const Shared& s) {
  if (s.run->cancel) s.run->cancel();
}

// asyncio.get_running_loop(): RuntimeError without one.
py::object ask_running_loop() {
  static PyObject* const get = [] {
    py::object fn = py::module_::import("asyncio").attr("get_running_loop");
    return fn.release().ptr();  // kept for the life of the process, like the module
  }();
  return py::reinterpret_borrow<py::object>(get)();
}

// Forks of this process so far, as a forked child counts them.
std::atomic<unsigned> g_forks{0};
unsigned forks() {
  [[maybe_unused]] static const int watched =
      pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
  return g_forks.load(std::memory_order_relaxed);
}

// A stream read in a process forked after it was made: its run (and what
// sends its events) stayed in the parent, so a wait here would never end.
void refuse_inherited(const Shared& s) {
  if (s.forks != forks())
    throw std::runtime_error(
        "EventStream was started before this process was forked: its run goes on in the parent process, "
        "and a forked child cannot read it (start a new stream in the child)");
}

// What asyncio keeps in the thread's state for the loop running on the
// thread: an object made afresh each time a loop starts or stops running
// there. Borrowed; nullptr when there is none (or asyncio keeps it elsewhere).
PyObject* running_loop_holder() {
  static PyObject* const key = PyUnicode_InternFromString("__asyncio_running_event_loop__");  // kept, like the module
  PyObject* dict = PyThreadState_GetDict();
  PyObject* holder = dict && key ? PyDict_GetItemWithError(dict, key) : nullptr;
  if (!holder) PyErr_Clear();
  return holder;
}

// The thread's running loop, as asyncio.get_running_loop() gives it
// (RuntimeError without one), for each __anext__ of a stream. That call makes
// a system call every time (it compares the loop's process with getpid()),
// which costs more than handing out an event that is waiting; so the loop is
// kept beside the holder it was found with. While the thread holds that same
// object (kept alive here, so not another one at its address) and no fork
// came between, the same loop still runs.
class RunningLoop {
 public:
  py::object get() {
    PyObject* holder = running_loop_holder();
    if (holder && holder == holder_.ptr() && forks_ == forks()) return loop_;
    py::object loop = ask_running_loop();
    holder_ = py::reinterpret_borrow<py::object>(running_loop_holder());
    loop_ = loop;
    forks_ = forks();
    return loop;
  }

 private:
  py::object holder_, loop_;
  unsigned forks_ = 0;
};

[[noreturn]] void stop_async() {
  PyErr_SetString(PyExc_StopAsyncIteration, "stream exhausted");
  throw py::error_already_set();
}

// The names of the future methods an await calls, interned once: a call by
// name then skips making the name each time.
struct FutureNames {
  PyObject *done, *cancelled, *set_result, *set_exception, *add_done_callback, *remove_done_callback, *get_loop,
      *create_future;
};
const FutureNames& names() {
  static const FutureNames* const made = [] {
    auto intern = [](const char* name) {
      PyObject* out = PyUnicode_InternFromString(name);
      if (!out) throw py::error_already_set();
      return out;  // kept for the life of the process, like the module
    };
    return new FutureNames{intern("done"),
                           intern("cancelled"),
                           intern("set_result"),
                           intern("set_exception"),
                           intern("add_done_callback"),
                           intern("remove_done_callback"),
                           intern("get_loop"),
                           intern("create_future")};
  }();
  return *made;
}

// obj.name(*args).
template <class... Args>
py::object call(const py::handle& obj, PyObject* name, const Args&... args) {
  PyObject* stack[] = {obj.ptr(), args.ptr()...};
  const std::size_t count = (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET;
  PyObject* out = PyObject_VectorcallMethod(name, stack, count, nullptr);
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

// future.done() or future.cancelled() as a bool.
bool ask(const py::handle& future, PyObject* name) {
  py::object answer = call(future, name);
  const int yes = PyObject_IsTrue(answer.ptr());
  if (yes < 0) throw py::error_already_set();
  return yes == 1;
}

bool is_done(const py::handle& future) { return ask(future, names().done); }

// The Python object of a received event. An end or error event is
// delivered and ends the stream.
py::object deliver(const Shared& s, const agent::AgentEvent& event, bool inside_subagent) {
  if (!inside_subagent && (event.is<agent::events::AgentEnd>() || event.is<agent::events::Error>()))
    s.finished->store(true);
  return make_agent_event(event);
}

// The same for an event that may have been the end (nothing), which ends the stream.
std::optional<py::object> deliver(const Shared& s, const std::optional<agent::AgentEvent>& got,
                                  bool inside_subagent) {
  if (got) return deliver(s, *got, inside_subagent);
  s.finished->store(true);
  return std::nullopt;
}

// The next event if one is waiting, without waiting: for the caller that
// holds the interpreter lock. Nothing when none is, or another receive holds
// the channel. The event is made where it waits, under the channel's mutex
// (making it runs no Python code).
std::optional<py::object> take_waiting(const Shared& s) {
  std::unique_lock lock(s.channel->mu, std::try_to_lock);
  if (!lock.owns_lock() || s.channel->fill(false, std::nullopt) != platform::RecvStatus::Value) return std::nullopt;
  bool inside_subagent = false;
  const agent::AgentEvent& event = s.channel->take(inside_subagent);
  return deliver(s, event, inside_subagent);
}

// One event loop's waker: its eventfd, which the loop's reader (on_readable)
// watches from the first await on the loop that waits until the loop is
// closed or gone, and the awaits that wait on it, each one's stream and
// future. Used under the interpreter lock.
struct PyLoopWaker {
  std::shared_ptr<const EventFd> wake;
  std::vector<std::pair<Shared, py::object>> waiting;

  void on_readable();
  // Gives a waiting await what its channel has now, or keeps it waiting.
  void wake_one(const Shared& s, const py::object& future);
};

// The await of `future` no longer waits on its loop's waker, if it did.
void stop_waiting(Channel& channel, const py::object& future) {
  if (!channel.waiting_future.is(future)) return;
  auto& waiting = channel.waiting_waker.cast<PyLoopWaker&>().waiting;
  std::erase_if(waiting, [&](const auto& entry) { return entry.second.is(future); });
  channel.waiting_future = channel.waiting_waker = py::object();
  channel.rx.forget_ready();
}

// The waker of every loop that async iteration has waited on, by a weak
// reference to the loop; None for a loop that cannot watch a descriptor.
// Leaked, like the module; used under the interpreter lock.
struct KnownLoop {
  PyObject* loop;  // a weak reference, owned
  py::object waker;
};
std::vector<KnownLoop>& known_loops() {
  static auto* loops = new std::vector<KnownLoop>;
  return *loops;
}

// The waker of `loop`: made at the loop's first wait, its reader added then.
py::object waker_of(const py::object& loop) {
  auto& loops = known_loops();
  for (const auto& known : loops)
    if (PyWeakref_GET_OBJECT(known.loop) == loop.ptr()) return known.waker;
  // A loop not met before: those gone or closed are let go first (their
  // readers went with them; each eventfd closes once no hook holds it).
  // Asking a loop whether it is closed runs Python, and so may let another
  // thread in here: the loops are asked first, from a list of their own,
  // and the known ones are then sorted without a call into Python.
  std::vector<py::object> closed;
  {
    std::vector<py::object> alive;
    for (const auto& known : loops) {
      PyObject* was = PyWeakref_GET_OBJECT(known.loop);
      if (was != Py_None) alive.push_back(py::reinterpret_borrow<py::object>(was));
    }
    for (const py::object& each : alive) {
      PyObject* answer = PyObject_CallMethod(each.ptr(), "is_closed", nullptr);
      if (!answer) PyErr_Clear();  // a loop that cannot tell is kept
      if (answer && PyObject_IsTrue(answer) == 1) closed.push_back(each);
      Py_XDECREF(answer);
    }
  }
  std::vector<KnownLoop> kept, dropped;
  for (auto& known : loops) {
    PyObject* was = PyWeakref_GET_OBJECT(known.loop);
    const bool gone = was == Py_None || std::any_of(closed.begin(), closed.end(), [&](const py::object& c) {
                        return c.ptr() == was;
                      });
    (gone ? dropped : kept).push_back(std::move(known));
  }
  loops.swap(kept);
  kept.clear();  // moved-from entries only
  for (KnownLoop& known : dropped) Py_DECREF(known.loop);
  dropped.clear();
  PyObject* ref = PyWeakref_NewRef(loop.ptr(), nullptr);
  if (!ref) {
    PyErr_Clear();
    return py::none();  // not kept: each wait goes to the executor
  }
  py::object waker = py::none();
  auto wake = std::make_shared<const EventFd>();
  if (wake->fd >= 0) {
    py::object made = py::cast(PyLoopWaker{wake, {}});
    try {
      loop.attr("add_reader")(wake->fd, made.attr("on_readable"));
      waker = std::move(made);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_AttributeError)) {
        Py_DECREF(ref);
        throw;
      }
    }
  }
  loops.push_back({ref, waker});
  return waker;
}

// Finishes an await's future after fill_or_watch() gave Value or Closed:
// with the next event, or StopAsyncIteration at the end. Takes the channel's
// locked mutex, for taking (and making) the event only.
void finish_await(const Shared& s, std::unique_lock<std::timed_mutex>& lock, platform::RecvStatus status,
                  const py::object& future) {
  std::optional<py::object> event;
  if (status == platform::RecvStatus::Value) {
    bool inside_subagent = false;
    const agent::AgentEvent& got = s.channel->take(inside_subagent);
    event = deliver(s, got, inside_subagent);
  } else {
    s.finished->store(true);
  }
  lock.unlock();
  // Its done callback only tells a cancel, which can no longer come: taken
  // off, it does not cost a round of the loop.
  if (s.channel->on_done) call(future, names().remove_done_callback, s.channel->on_done);
  if (event) call(future, names().set_result, *event);
  else call(future, names().set_exception, py::handle(PyExc_StopAsyncIteration)("stream exhausted"));
}

// The next event, or nothing at the end. When none is waiting, this thread
// waits on the channel itself with the interpreter lock released, so the
// run's send wakes it directly.
std::optional<py::object> receive(const Shared& s) {
  refuse_runtime_thread();
  refuse_inherited(s);
  if (auto event = take_waiting(s)) return event;
  Channel& channel = *s.channel;
  bool inside_subagent = false;
  std::optional<agent::AgentEvent> got;
  // The wait until the deadline: true once an event came or the stream ended.
  auto arrived = [&](platform::Deadline deadline) {
    std::unique_lock lock(channel.mu, std::defer_lock);
    if (!deadline) lock.lock();
    else if (!lock.try_lock_until(*deadline)) return false;
    auto status = channel.fill(true, deadline);
    if (status == platform::RecvStatus::Timeout) return false;
    if (status == platform::RecvStatus::Value) got = std::move(channel.take(inside_subagent));
    return true;
  };
  std::atomic<bool> cancelled{false};
  try {
    wait_for_work(arrived, [&] {
      cancelled.store(true);
      cancel_run(s);
    });
  } catch (const py::error_already_set&) {
    // A signal handler raised (KeyboardInterrupt): the run is cancelled, if
    // the wait has not done so; once it has ended the stream is over and the
    // handler's exception goes on.
    s.finished->store(true);
    released([&] {
      if (!cancelled.load()) cancel_run(s);
      s.channel->rx.close();
      if (s.run->done.valid()) s.run->done.wait();
    });
    throw;
  }
  return deliver(s, got, inside_subagent);
}

struct PyBlockingRecv {
  Shared shared;
};

// The done callback of every future a stream's await waits on, as a bound
// method of one object per stream, which the stream's channel keeps: a
// cancelled await cancels the run.
struct PyFutureDone {
  std::weak_ptr<Channel> channel;
  std::shared_ptr<StreamRun> run;

  void on_done(const py::object& future) const {
    if (!ask(future, names().cancelled)) return;
    if (auto kept = channel.lock()) stop_waiting(*kept, future);
    released([&] {
      if (run->cancel) run->cancel();
    });
  }
};

struct PyEventStream {
  Shared shared;
  std::atomic<bool> iterating{false};  // the exclusive borrow of __next__
  // Async iteration, from the first await that waits on: the latest awaited future.
  py::object last_future;
  RunningLoop running_loop;
};

// The waiting receive in the loop's default executor, its outcome given to
// `future` unless that is done first.
void receive_in_executor(const Shared& s, const py::object& loop, const py::object& future) {
  py::object job = loop.attr("run_in_executor")(py::none(), py::cast(PyBlockingRecv{s}));
  job.attr("add_done_callback")(py::cpp_function([future](const py::object& done) {
    if (is_done(future)) return;
    if (done.attr("cancelled")().cast<bool>()) {
      future.attr("cancel")();
      return;
    }
    py::object error = done.attr("exception")();
    if (error.is_none()) future.attr("set_result")(done.attr("result")());
    else future.attr("set_exception")(error);
  }));
}

// Gives `future` the next event, or the end: at once when one is waiting;
// else the await waits on the loop's waker, whose eventfd the channel writes
// once one comes. While an await of the stream on another loop waits, or a
// receive on another thread holds the channel, or the loop cannot watch a
// descriptor, the wait is left to the executor.
void await_next(const Shared& s, const py::object& loop, const py::object& future) {
  Channel& channel = *s.channel;
  // An await cancelled whose done callback has not run yet waits no more.
  if (channel.waiting_future && is_done(channel.waiting_future))
    stop_waiting(channel, py::object(channel.waiting_future));
  std::unique_lock lock(channel.mu, std::defer_lock);
  if (channel.waiting_future || !lock.try_lock()) return receive_in_executor(s, loop, future);
  py::object waker = waker_of(loop);
  auto status = waker.is_none() ? channel.fill(false, std::nullopt)
                                : channel.fill_or_watch(waker.cast<PyLoopWaker&>().wake);
  if (status != platform::RecvStatus::Empty) return finish_await(s, lock, status, future);
  lock.unlock();
  if (waker.is_none()) return receive_in_executor(s, loop, future);
  waker.cast<PyLoopWaker&>().waiting.emplace_back(s, future);
  channel.waiting_future = future;
  channel.waiting_waker = std::move(waker);
}

// Runs a loop callback that is to finish `future`: an error raised in it goes
// to the future's awaiter instead of the loop's log, so that no await is
// left waiting.
template <class F>
void finishing(const py::object& future, F&& body) {
  try {
    body();
  } catch (py::error_already_set& e) {
    if (future.is_none() || is_done(future)) throw;
    call(future, names().set_exception, e.value());
  }
}

// The loop's reader of the eventfd: every await waiting on it gets what its
// channel has now.
void PyLoopWaker::on_readable() {
  eventfd_t count = 0;
  ::eventfd_read(wake->fd, &count);
  auto awaits = std::move(waiting);
  waiting.clear();
  for (const auto& [s, future] : awaits) finishing(future, [&] { wake_one(s, future); });
}

void PyLoopWaker::wake_one(const Shared& s, const py::object& future) {
  Channel& channel = *s.channel;
  if (!channel.waiting_future.is(future)) return;  // no longer waiting
  // Cancelled, its done callback not run yet: the event stays for the next.
  if (is_done(future)) return stop_waiting(channel, future);
  std::unique_lock lock(channel.mu, std::try_to_lock);
  auto status = lock.owns_lock() ? channel.fill_or_watch(wake) : platform::RecvStatus::Empty;
  if (lock.owns_lock() && status == platform::RecvStatus::Empty) {
    waiting.emplace_back(s, future);  // nothing there yet, or another receive took it
    return;
  }
  stop_waiting(channel, future);
  // A receive on another thread holds the channel and waits there: this
  // await waits the same way, in the executor.
  if (!lock.owns_lock()) return receive_in_executor(s, call(future, names().get_loop), future);
  finish_await(s, lock, status, future);
}

// What __anext__ gives: a coroutine in all but its class (it has __await__,
// send, throw and close, so asyncio.create_task and ensure_future take it as
// one), either done already, giving its event at once without the event loop
// as often as it is awaited (as a done future does), or carrying the await of
// a future, whose steps it passes on.
struct NextEvent {
  PyObject_HEAD
  PyObject* event;   // done already: the event
  PyObject* future;  // or: the future
  PyObject* steps;   // and its own await iterator
  // Neither: the stream is at its end, and the await raises StopAsyncIteration.
};

PyTypeObject* g_next_type = nullptr;  // made with the class, kept for the life of the process

NextEvent* as_next(PyObject* self) { return reinterpret_cast<NextEvent*>(self); }

PyObject* next_await(PyObject* self) { return Py_NewRef(self); }

// The await's one step, as a coroutine's await takes it: the event, without
// an exception to carry it; or the future's step.
PySendResult next_step(PyObject* self, PyObject* value, PyObject** result) {
  NextEvent* n = as_next(self);
  if (n->steps) {
    const PySendResult r = PyIter_Send(n->steps, value, result);
    if (r == PYGEN_RETURN) {
      // Done: a later await gives the same event at once, as a done future's does.
      Py_CLEAR(n->steps);
      Py_CLEAR(n->future);
      n->event = Py_NewRef(*result);
    } else if (r == PYGEN_ERROR && !PyErr_Occurred()) {
      // The future's await was spent on an exception: awaiting again is an error of its own.
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    }
    return r;
  }
  if (!n->event) {
    PyErr_SetString(PyExc_StopAsyncIteration, "stream exhausted");
    return PYGEN_ERROR;
  }
  *result = Py_NewRef(n->event);
  return PYGEN_RETURN;
}

// The end of a step for callers of send() and __next__: StopIteration
// carrying the value.
PyObject* stop_with(PyObject* value) {
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (stop) {
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
  }
  return nullptr;
}

PyObject* next_send(PyObject* self, PyObject* value) {
  PyObject* result = nullptr;
  switch (next_step(self, value, &result)) {
    case PYGEN_NEXT: return result;
    case PYGEN_RETURN: {
      stop_with(result);
      Py_DECREF(result);
      return nullptr;
    }
    default: return nullptr;
  }
}

PyObject* next_iternext(PyObject* self) { return next_send(self, Py_None); }

// An await given up before its future is done (a task cancelled before its
// first step throws in; close() ends it) cancels the future, as a cancelled
// await does, so that no event is left to it.
bool give_up(NextEvent* n) {
  if (!n->future) return true;
  PyObject* done = PyObject_CallMethod(n->future, "done", nullptr);
  if (!done) return false;
  const int is_done = PyObject_IsTrue(done);
  Py_DECREF(done);
  if (is_done < 0) return false;
  if (is_done) return true;
  PyObject* cancelled = PyObject_CallMethod(n->future, "cancel", nullptr);
  Py_XDECREF(cancelled);
  return cancelled != nullptr;
}

// throw(value) or throw(type[, value[, traceback]]): into the future's
// await; an await done already raises it, as a coroutine not yet started does.
PyObject* next_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  NextEvent* n = as_next(self);
  if (n->steps) {
    if (!give_up(n)) return nullptr;
    PyObject* method = PyObject_GetAttrString(n->steps, "throw");
    if (!method) return nullptr;
    PyObject* out = PyObject_Vectorcall(method, args, static_cast<size_t>(nargs), nullptr);
    Py_DECREF(method);
    return out;
  }
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
    return nullptr;
  }
  PyObject* type = args[0];
  PyObject* value = nargs > 1 && args[1] != Py_None ? args[1] : nullptr;
  if (PyExceptionInstance_Check(type)) {
    if (value) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    value = type;
    type = reinterpret_cast<PyObject*>(Py_TYPE(type));
  } else if (!PyExceptionClass_Check(type)) {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
    return nullptr;
  }
  if (value) PyErr_SetObject(type, value);
  else PyErr_SetNone(type);
  if (nargs > 2 && args[2] != Py_None) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    PyException_SetTraceback(v, args[2]);
    PyErr_Restore(t, v, tb);
  }
  return nullptr;
}

PyObject* next_close(PyObject* self, PyObject*) {
  NextEvent* n = as_next(self);
  if (n->steps) {
    if (!give_up(n)) return nullptr;
    PyObject* method = PyObject_GetAttrString(n->steps, "close");
    if (!method) return nullptr;
    PyObject* out = PyObject_CallNoArgs(method);
    Py_DECREF(method);
    return out;
  }
  Py_RETURN_NONE;
}

// The future's await may hold what holds this one (a task awaiting it).
int next_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_next(self)->event);
  Py_VISIT(as_next(self)->future);
  Py_VISIT(as_next(self)->steps);
  return 0;
}

int next_clear(PyObject* self) {
  Py_CLEAR(as_next(self)->event);
  Py_CLEAR(as_next(self)->future);
  Py_CLEAR(as_next(self)->steps);
  return 0;
}

// Async iteration makes one of these per event and lets it go once awaited:
// the last let go is kept, under the interpreter lock, for the next made.
PyObject* g_spare_next = nullptr;

void next_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  next_clear(self);
#ifndef Py_GIL_DISABLED
  if (!g_spare_next && type == g_next_type) g_spare_next = self;
  else
#endif
    type->tp_free(self);
  Py_DECREF(type);
}

void make_next_type() {
  static PyMethodDef methods[] = {
      {"send", reinterpret_cast<PyCFunction>(&next_send), METH_O, nullptr},
      {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&next_throw)), METH_FASTCALL, nullptr},
      {"close", reinterpret_cast<PyCFunction>(&next_close), METH_NOARGS, nullptr},
      {nullptr, nullptr, 0, nullptr}};
  static PyType_Slot slots[] = {{Py_am_await, reinterpret_cast<void*>(&next_await)},
                                {Py_am_send, reinterpret_cast<void*>(&next_step)},
                                {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
                                {Py_tp_iternext, reinterpret_cast<void*>(&next_iternext)},
                                {Py_tp_methods, methods},
                                {Py_tp_traverse, reinterpret_cast<void*>(&next_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(&next_clear)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(&next_dealloc)},
                                {0, nullptr}};
  static PyType_Spec spec = {"zuv_code.NextEvent", sizeof(NextEvent), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                             slots};
  g_next_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (!g_next_type) throw py::error_already_set();
}

// Takes over the references given.
py::object make_next(PyObject* event, PyObject* future, PyObject* steps) {
  NextEvent* out = g_spare_next ? as_next(PyObject_Init(std::exchange(g_spare_next, nullptr), g_next_type))
                                 : PyObject_GC_New(NextEvent, g_next_type);
  if (!out) {
    Py_XDECREF(event);
    Py_XDECREF(future);
    Py_XDECREF(steps);
    throw py::error_already_set();
  }
  out->event = event;
  out->future = future;
  out->steps = steps;
  // Only the await of a future can be part of a cycle; one done already
  // holds an event alone.
  if (steps) PyObject_GC_Track(out);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(out));
}

py::object ready(py::object event) { return make_next(event.release().ptr(), nullptr, nullptr); }

py::object exhausted() { return make_next(nullptr, nullptr, nullptr); }

// The await of `future`, as a coroutine.
py::object awaiting(const py::object& future) {
  const PyAsyncMethods* async = Py_TYPE(future.ptr())->tp_as_async;
  PyObject* steps = async && async->am_await ? async->am_await(future.ptr())
                                             : PyObject_CallMethod(future.ptr(), "__await__", nullptr);
  if (!steps) throw py::error_already_set();
  return make_next(nullptr, py::object(future).release().ptr(), steps);
}

// The awaitable of __anext__: done already when an event is waiting and no
// earlier await of the stream is pending; else the await of a future that
// await_next() finishes; at the end, one that raises StopAsyncIteration. An
// await made while an earlier one on the same loop still waits starts once
// that one is done, so that the awaits get the events in the order they were
// made. Cancelling the task that awaits the future cancels the run.
py::object next_async(PyEventStream& s) {
  const Shared& shared = s.shared;
  refuse_inherited(shared);
  shared.channel->awaited.store(true, std::memory_order_relaxed);
  if (shared.finished->load()) return exhausted();
  py::object loop = s.running_loop.get();
  if (s.last_future && is_done(s.last_future)) s.last_future = py::object();
  if (!s.last_future) {
    if (auto event = take_waiting(shared)) return ready(std::move(*event));
  }
  Channel& channel = *shared.channel;
  if (!channel.on_done) channel.on_done = py::cast(PyFutureDone{shared.channel, shared.run}).attr("on_done");
  py::object future = call(loop, names().create_future);
  const py::object& earlier = s.last_future;
  if (earlier && call(earlier, names().get_loop).is(loop)) {  // pending: a done one was let go above
    call(earlier, names().add_done_callback, py::cpp_function([shared, loop, future](const py::object&) {
      if (!is_done(future)) finishing(future, [&] { await_next(shared, loop, future); });
    }));
  } else {
    await_next(shared, loop, future);
  }
  if (is_done(future)) {
    s.last_future = py::object();  // nothing for a later await to wait behind
  } else {
    call(future, names().add_done_callback, channel.on_done);
    s.last_future = future;
  }
  return awaiting(future);
}

// After the stream's end, what a driven run still does (it lets go of what
// it holds) is run here to its end, as a receive would run it, rather than
// on a worker.
void finish_driven(const Shared& s) {
  const platform::Task<void>& done = s.run->done;
  if (!s.channel->driven || s.channel->awaited.load() || !done.valid() || done.is_finished()) return;
  refuse_runtime_thread();
  wait_for_work([&](platform::Deadline deadline) { return done.wait(deadline); }, [&] { cancel_run(s); });
}

// The next event of a sync iteration, or nothing at the end.
std::optional<py::object> next_event(PyEventStream& s) {
  refuse_inherited(s.shared);
  if (s.shared.finished->load()) {
    finish_driven(s.shared);
    return std::nullopt;
  }
  if (s.iterating.exchange(true)) throw std::runtime_error("Already borrowed");
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{s.iterating};
  return receive(s.shared);
}

// A slot of the EventStream type, called past the dispatcher: body(stream)
// gives the new reference to return, or nullptr with the error set. A
// failure is rethrown inside a bound function, so that the dispatcher's own
// translation raises it, as for the method of the same name.
template <class Body>
PyObject* stream_slot(PyObject* self, Body&& body) {
  try {
    auto v_h = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
    if (!v_h.holder_constructed()) throw std::runtime_error("EventStream without a stream");
    return body(*v_h.value_ptr<PyEventStream>());
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    static PyObject* const rethrow = py::cpp_function([] { throw; }).release().ptr();  // kept, like the type
    PyObject_CallNoArgs(rethrow);  // nullptr, with the exception translated and set
  }
  return nullptr;
}

// tp_iternext: the end sets StopIteration as __next__ raises it.
PyObject* iternext(PyObject* self) {
  return stream_slot(self, [](PyEventStream& s) -> PyObject* {
    auto event = next_event(s);
    if (event) return event->release().ptr();
    PyErr_SetString(PyExc_StopIteration, "stream exhausted");
    return nullptr;
  });
}

// am_anext, as __anext__.
PyObject* anext(PyObject* self) {
  return stream_slot(self, [](PyEventStream& s) -> PyObject* { return next_async(s).release().ptr(); });
}

}  // namespace

py::object make_event_stream(platform::Receiver<agent::AgentEvent> events, std::function<void()> cancel,
                             platform::Task<void> done) {
  auto stream = std::make_unique<PyEventStream>();
  stream->shared.channel = std::make_shared<Channel>();
  stream->shared.channel->rx = std::move(events);
  stream->shared.finished = std::make_shared<std::atomic<bool>>(false);
  if (auto driven = done.valid() ? done.driven() : std::nullopt)
    stream->shared.channel->driven.emplace(std::move(*driven));
  stream->shared.run = std::make_shared<StreamRun>(StreamRun{std::move(cancel), std::move(done)});
  stream->shared.forks = forks();
  return py::cast(std::move(stream));
}

bool stream_driven_here() {
  // Without asyncio imported, no asyncio loop runs.
  PyObject* asyncio = PyImport_GetModule(py::str("asyncio").ptr());
  if (!asyncio) {
    PyErr_Clear();
    return true;
  }
  py::object module = py::reinterpret_steal<py::object>(asyncio);
  return module.attr("_get_running_loop")().is_none();
}

void register_btw_result(py::module_& m);

namespace {

// A class of this module's own making only, not left as a module attribute:
// the type keeps one reference of its own for the life of the process. Its
// methods are added to the class this gives.
template <class T>
py::class_<T> internal_class(py::module_& m, const char* name, const char* doc) {
  py::class_<T> cls(m, name, doc);
  cls.inc_ref();
  py::delattr(m, name);
  return cls;
}

}  // namespace

void register_stream_classes(py::module_& m) {
  register_btw_result(m);
  make_next_type();

  py::class_<PyEventStream> cls(m, "EventStream",
                                "Iterator / async-iterator that yields AgentEvents from a streaming execution.\n\n"
                                "Sync usage:  `for event in session.stream(prompt):`\n"
                                "Async usage: `async for event in session.stream(prompt):`");
  no_constructor(cls, "EventStream");
  cls.def("__iter__", [](py::object self) { return self; })
      .def("__next__",
           [](PyEventStream& s) {
             auto event = next_event(s);
             if (!event) throw py::stop_iteration("stream exhausted");
             return *event;
           })
      .def("__aiter__", [](py::object self) { return self; })
      .def("__anext__", &next_async);

  // A `for` loop calls the type's slot itself: past the dispatcher, and the
  // end is told without a C++ exception. So does an `async for`.
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_iternext = &iternext;
  if (type->tp_as_async) type->tp_as_async->am_anext = &anext;
  PyType_Modified(type);

  internal_class<PyBlockingRecv>(m, "BlockingRecv",
                                 "One-shot callable used by `run_in_executor` for async iteration.\n\n"
                                 "Each `__anext__` call creates a new instance; `__call__` blocks on the\n"
                                 "next channel receive and raises `StopAsyncIteration` when done.")
      .def("__call__", [](const PyBlockingRecv& job) {
        auto event = receive(job.shared);
        if (!event) stop_async();
        return *event;
      });
  internal_class<PyFutureDone>(m, "FutureDone", "The done callback of the futures of one async iteration.")
      .def("on_done", &PyFutureDone::on_done);
  internal_class<PyLoopWaker>(m, "LoopWaker", "What wakes the awaits of async iterations on one event loop.")
      .def("on_readable", &PyLoopWaker::on_readable);
}

}  // namespace zuv::py_module
