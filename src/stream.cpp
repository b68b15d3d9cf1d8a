// EventStream: sync and async iteration over a streamed run's events. Every
// event waiting is taken off the channel in one step and handed out one by
// one; when none is waiting the receive waits with the interpreter lock
// released. Async iteration runs the same receive in the event loop's
// default executor. An interrupted receive (KeyboardInterrupt) or a cancelled
// await cancels the stream's run.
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
  std::mutex mu;
  platform::Receiver<agent::AgentEvent> rx;
  // Sub-agents whose events are being relayed: their own end and error
  // events come between their start and end and do not end the stream.
  std::set<std::string> open_subagents;
  // Events taken off the channel, not yet handed out: pending[next...].
  std::vector<agent::AgentEvent> pending;
  std::size_t next = 0;

  // The next event taken already or waiting; under the mutex. With `wait`,
  // waits for one; nothing once the channel is closed (or, without `wait`,
  // while it is empty).
  std::optional<agent::AgentEvent> take(bool wait) {
    if (next == pending.size()) {
      pending.clear();
      next = 0;
      auto status = wait ? rx.recv_all(pending) : rx.try_recv_all(pending);
      if (status != platform::RecvStatus::Value) return std::nullopt;
    }
    return std::move(pending[next++]);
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

[[noreturn]] void stop_async() {
  PyErr_SetString(PyExc_StopAsyncIteration, "stream exhausted");
  throw py::error_already_set();
}

// Notes the sub-agents an event opens or closes; under the channel's mutex.
bool track_subagents(Channel& channel, const std::optional<agent::AgentEvent>& event) {
  auto& open = channel.open_subagents;
  if (event) {
    if (const auto* start = event->get<agent::events::SubagentStart>()) open.insert(start->task_id);
    else if (const auto* end = event->get<agent::events::SubagentEnd>()) open.erase(end->task_id);
  }
  return !open.empty();
}

// The next event, or nothing at the end. An end or error event is delivered
// and ends the stream.
std::optional<py::object> receive(const Shared& s) {
  bool inside_subagent = false;
  std::optional<agent::AgentEvent> got;
  {
    std::unique_lock lock(s.channel->mu, std::defer_lock);
    if (!platform::Runtime::inside() && lock.try_lock()) {
      got = s.channel->take(false);
      if (got) inside_subagent = track_subagents(*s.channel, got);
    }
  }
  if (!got) {
    bool interrupted = false;
    try {
      got = wait_released(
          [&] {
            std::lock_guard lock(s.channel->mu);
            auto event = s.channel->take(true);
            inside_subagent = track_subagents(*s.channel, event);
            return event;
          },
          [&] {
            interrupted = true;
            cancel_run(s);
          });
    } catch (const py::error_already_set&) {
      if (!interrupted) throw;
      // Interrupted (KeyboardInterrupt): the run was cancelled; once it has
      // ended the stream is over and the handler's exception goes on.
      s.finished->store(true);
      released([&] {
        s.channel->rx.close();
        if (s.run->done.valid()) s.run->done.wait();
      });
      throw;
    }
  }
  if (!got.has_value()) {
    s.finished->store(true);
    return std::nullopt;
  }
  if (!inside_subagent && (got->is<agent::events::AgentEnd>() || got->is<agent::events::Error>()))
    s.finished->store(true);
  return make_agent_event(std::move(*got));
}

struct PyBlockingRecv {
  Shared shared;
};

struct PyEventStream {
  Shared shared;
  std::atomic<bool> iterating{false};  // the exclusive borrow of __next__
};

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
             if (s.shared.finished->load()) throw py::stop_iteration("stream exhausted");
             if (s.iterating.exchange(true)) throw std::runtime_error("Already borrowed");
             struct Release {
               std::atomic<bool>& flag;
               ~Release() { flag.store(false); }
             } release{s.iterating};
             auto event = receive(s.shared);
             if (!event) throw py::stop_iteration("stream exhausted");
             return *event;
           })
      .def("__aiter__", [](py::object self) { return self; })
      .def("__anext__", [](const PyEventStream& s) -> py::object {
        if (s.shared.finished->load()) stop_async();
        py::object job = py::cast(PyBlockingRecv{s.shared});
        py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
        py::object future = loop.attr("run_in_executor")(py::none(), job);
        // Cancelling the task that awaits the next event cancels the run.
        future.attr("add_done_callback")(py::cpp_function([shared = s.shared](const py::object& done) {
          if (done.attr("cancelled")().cast<bool>()) released([&] { cancel_run(shared); });
        }));
        return future;
      });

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
