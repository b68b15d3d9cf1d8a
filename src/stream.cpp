// EventStream: sync and async iteration over a streamed run's events. Every
// event waiting is taken off the channel in one step and handed out one by
// one; when none is waiting the receiving thread waits on the channel itself
// with the interpreter lock released. Async iteration hands out a waiting
// event at once and runs the waiting receive in the event loop's default
// executor. An interrupted receive (KeyboardInterrupt) or a cancelled await
// cancels the stream's run.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "classes.hpp"
#include "events.hpp"
#include "python_gate.hpp"
#include "runtime.hpp"

namespace zuv::py_module {

namespace {

// The receiving end, behind a mutex so that one receive waits at a time.
struct Channel {
  std::timed_mutex mu;
  platform::Receiver<agent::AgentEvent> rx;
  // Sub-agents whose events are being relayed: their own end and error
  // events come between their start and end and do not end the stream.
  std::set<std::string> open_subagents;
  // Events taken off the channel, not yet handed out: pending[next...]. The
  // vector keeps its storage from batch to batch.
  std::vector<agent::AgentEvent> pending;
  std::size_t next = 0;

  // Under the mutex: makes sure an event is pending, taking every event
  // waiting off the channel when none is; with `wait`, waits for one until
  // the deadline. Value, Timeout, Empty (without `wait`) or Closed.
  platform::RecvStatus fill(bool wait, platform::Deadline deadline) {
    if (next < pending.size()) return platform::RecvStatus::Value;
    pending.clear();
    next = 0;
    return wait ? rx.recv_all(pending, deadline) : rx.try_recv_all(pending);
  }

  // Under the mutex, after fill() gave Value: the next event, with the
  // sub-agents it opens or closes noted; true while one is open.
  agent::AgentEvent take(bool& inside_subagent) {
    agent::AgentEvent event = std::move(pending[next++]);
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
};

// Stops the run the way Session.cancel does; without the interpreter lock.
void cancel_run(const Shared& s) {
  if (s.run->cancel) s.run->cancel();
}

// asyncio.get_running_loop(): RuntimeError without one.
py::object running_loop() {
  static PyObject* const get = [] {
    py::object fn = py::module_::import("asyncio").attr("get_running_loop");
    return fn.release().ptr();  // kept for the life of the process, like the module
  }();
  return py::reinterpret_borrow<py::object>(get)();
}

[[noreturn]] void stop_async() {
  PyErr_SetString(PyExc_StopAsyncIteration, "stream exhausted");
  throw py::error_already_set();
}

// The next event if one is waiting, without waiting: for the caller that
// holds the interpreter lock. Nothing when none is, or another receive holds
// the channel.
std::optional<agent::AgentEvent> take_waiting(const Shared& s, bool& inside_subagent) {
  std::unique_lock lock(s.channel->mu, std::try_to_lock);
  if (!lock.owns_lock() || s.channel->fill(false, std::nullopt) != platform::RecvStatus::Value) return std::nullopt;
  return s.channel->take(inside_subagent);
}

// The Python object of a received event, or nothing at the end. An end or
// error event is delivered and ends the stream.
std::optional<py::object> deliver(const Shared& s, std::optional<agent::AgentEvent> got, bool inside_subagent) {
  if (!got.has_value()) {
    s.finished->store(true);
    return std::nullopt;
  }
  if (!inside_subagent && (got->is<agent::events::AgentEnd>() || got->is<agent::events::Error>()))
    s.finished->store(true);
  return make_agent_event(std::move(*got));
}

// The next event, or nothing at the end. When none is waiting, this thread
// waits on the channel itself with the interpreter lock released, so the
// run's send wakes it directly.
std::optional<py::object> receive(const Shared& s) {
  refuse_runtime_thread();
  bool inside_subagent = false;
  std::optional<agent::AgentEvent> got = take_waiting(s, inside_subagent);
  if (got) return deliver(s, std::move(got), inside_subagent);
  Channel& channel = *s.channel;
  std::unique_lock lock(channel.mu, std::defer_lock);
  // One step of the wait: true once an event came or the stream ended.
  auto arrived = [&](platform::Deadline deadline) {
    if (!lock.owns_lock()) {
      if (!deadline) lock.lock();
      else if (!lock.try_lock_until(*deadline)) return false;
    }
    auto status = channel.fill(true, deadline);
    if (status == platform::RecvStatus::Timeout) return false;
    if (status == platform::RecvStatus::Value) got = channel.take(inside_subagent);
    return true;
  };
  bool interrupted = false;
  try {
    wait_for_work(arrived, [&] {
      interrupted = true;
      cancel_run(s);
    });
  } catch (const py::error_already_set&) {
    if (!interrupted) throw;
    // Interrupted (KeyboardInterrupt): the run was cancelled; once it has
    // ended the stream is over and the handler's exception goes on.
    if (lock.owns_lock()) lock.unlock();
    s.finished->store(true);
    released([&] {
      s.channel->rx.close();
      if (s.run->done.valid()) s.run->done.wait();
    });
    throw;
  }
  if (lock.owns_lock()) lock.unlock();
  return deliver(s, std::move(got), inside_subagent);
}

struct PyBlockingRecv {
  Shared shared;
};

struct PyEventStream {
  Shared shared;
  std::atomic<bool> iterating{false};  // the exclusive borrow of __next__
};

// The next event of a sync iteration, or nothing at the end.
std::optional<py::object> next_event(PyEventStream& s) {
  if (s.shared.finished->load()) return std::nullopt;
  if (s.iterating.exchange(true)) throw std::runtime_error("Already borrowed");
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{s.iterating};
  return receive(s.shared);
}

// tp_iternext: the end sets StopIteration as __next__ raises it; a failure is
// translated as the dispatcher translates it.
PyObject* iternext(PyObject* self) {
  try {
    auto v_h = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
    if (!v_h.holder_constructed()) throw std::runtime_error("EventStream without a stream");
    auto event = next_event(*v_h.value_ptr<PyEventStream>());
    if (event) return event->release().ptr();
    PyErr_SetString(PyExc_StopIteration, "stream exhausted");
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    if (!py::detail::apply_exception_translators(py::detail::get_local_internals().registered_exception_translators) &&
        !py::detail::apply_exception_translators(py::detail::get_internals().registered_exception_translators))
      PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
  }
  return nullptr;
}

}  // namespace

py::object make_event_stream(platform::Receiver<agent::AgentEvent> events, std::function<void()> cancel,
                             platform::Task<void> done) {
  auto stream = std::make_unique<PyEventStream>();
  stream->shared.channel = std::make_shared<Channel>();
  stream->shared.channel->rx = std::move(events);
  stream->shared.finished = std::make_shared<std::atomic<bool>>(false);
  stream->shared.run = std::make_shared<StreamRun>(StreamRun{std::move(cancel), std::move(done)});
  return py::cast(std::move(stream));
}

void register_btw_result(py::module_& m);

void register_stream_classes(py::module_& m) {
  register_btw_result(m);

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
      .def("__anext__", [](const PyEventStream& s) -> py::object {
        if (s.shared.finished->load()) stop_async();
        py::object loop = running_loop();
        // An event waiting already is handed out at once, as the sync
        // iteration does: no executor thread for what needs no wait.
        bool inside_subagent = false;
        if (auto got = take_waiting(s.shared, inside_subagent)) {
          py::object future = loop.attr("create_future")();
          future.attr("set_result")(*deliver(s.shared, std::move(got), inside_subagent));
          return future;
        }
        py::object job = py::cast(PyBlockingRecv{s.shared});
        py::object future = loop.attr("run_in_executor")(py::none(), job);
        // Cancelling the task that awaits the next event cancels the run.
        future.attr("add_done_callback")(py::cpp_function([shared = s.shared](const py::object& done) {
          if (done.attr("cancelled")().cast<bool>()) released([&] { cancel_run(shared); });
        }));
        return future;
      });

  // A `for` loop calls the type's slot itself: past the dispatcher, and the
  // end is told without a C++ exception.
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_iternext = &iternext;
  PyType_Modified(type);

  // Internal: made by __anext__ only, so it is not left as a module attribute;
  // the type keeps one reference of its own for the life of the process.
  py::class_<PyBlockingRecv> job(m, "BlockingRecv",
                             "One-shot callable used by `run_in_executor` for async iteration.\n\n"
                             "Each `__anext__` call creates a new instance; `__call__` blocks on the\n"
                             "next channel receive and raises `StopAsyncIteration` when done.");
  job.def("__call__", [](const PyBlockingRecv& job) {
        auto event = receive(job.shared);
        if (!event) stop_async();
        return *event;
      });
  job.inc_ref();
  py::delattr(m, "BlockingRecv");
}

}  // namespace zuv::py_module
