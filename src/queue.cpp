// The Session's lane-queue methods and PythonCommand, the queue command that
// runs one Python callable (on the blocking pool, with the interpreter lock
// taken there through the gate).
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "convert.hpp"
#include "platform/await.hpp"
#include "platform/json/json.hpp"
#include "py_callback.hpp"
#include "py_queue_config.hpp"
#include "python_gate.hpp"
#include "runtime.hpp"
#include "session_handle.hpp"

namespace zuv::py_module {

namespace {

// Runs Python callables on a session's lanes and hands their results back to the caller. A
// submitted callable is wrapped in a PythonCommand and queued; a blocking-pool thread later calls
// it, dumps its result to JSON text and parses that into a native Value. The Value comes back
// through a oneshot receiver and is turned into a Python object. Arguments and results are
// converted before and after the waits, which give up the interpreter lock so that a callable can
// take it. Other bindings set lane handlers, complete external tasks and report the queue's
// records and metrics.
class PythonCommand final : public queue::SessionCommand {
 public:
  // Keeps one strong reference as a bare pointer. A py::object member would drop its count on
  // whichever thread destroys the command, where the interpreter lock may not be held; the
  // destructor leaves that to release_reference.
  explicit PythonCommand(py::object callable) : callable_(callable.release().ptr()) {}
  ~PythonCommand() override { release_reference(callable_); }
  PythonCommand(const PythonCommand&) = delete;
  PythonCommand& operator=(const PythonCommand&) = delete;

  // The callable blocks: it runs on the blocking pool, where it takes the interpreter lock.
  platform::Async<Value> execute(const platform::CancellationToken& cancel) override {
    // The lambda carries a bare this and a reference to the token, so the command and the token
    // must both outlive the run on the pool.
    co_return co_await platform::on_blocking_pool([this, &cancel] { return call(cancel); });
  }
  std::string command_type() const override { return "python"; }

 private:
  Value call(const platform::CancellationToken& cancel) {
    // A run past its lane's time limit may still be inside the callable; the
    // retry starts only once that run has returned.
    {
      // The callback locks turn_mu_ although it changes nothing: without that, its notify could
      // fall between the waiter's test and its sleep, and be lost. It is registered before lk is
      // taken and, being declared first, dropped after lk is released, so neither step holds the
      // mutex the callback needs.
      auto wake = cancel.on_cancel([this] {
        std::lock_guard lk(turn_mu_);
        turn_cv_.notify_all();
      });
      std::unique_lock lk(turn_mu_);
      turn_cv_.wait(lk, [&] { return !running_ || cancel.is_cancelled(); });
      // The wait ends on a free turn or on cancellation, so running_ tells which it was. Throwing
      // here leaves the flag set, as it belongs to the earlier run; done does not exist yet.
      if (running_) throw Error("Cancelled while an earlier run of the callable was still going");
      running_ = true;
    }
    // Gives the turn back when call ends, by return or by exception. Declared before the block
    // that holds the interpreter lock, it runs after that lock and the result's references are
    // gone.
    struct Done {
      PythonCommand& c;
      ~Done() {
        std::lock_guard lk(c.turn_mu_);
        c.running_ = false;
        c.turn_cv_.notify_all();
      }
    } done{*this};
    std::string text;
    {
      // The optional lets the lock be taken inside the try and still be held after it. result and
      // dumped are declared later, so their references are dropped first, under the lock.
      std::optional<PythonLock> lock;
      try {
        lock.emplace();
      } catch (const InterpreterExiting& e) {
        throw Error(std::string("Python callable failed: ") + e.what());
      }
      Ref result = callback::call(callable_, {});
      if (!result) throw Error("Python callable failed: " + callback::take_error(true));
      Ref dumped = callback::json("dumps", result.get());
      if (!dumped) throw Error("Failed to serialize result: " + callback::take_error(true));
      auto s = callback::utf8(dumped.get());
      if (!s) throw Error("Failed to extract json string: '" + callback::type_name(dumped.get()) + "' object is not a str");
      text = std::move(*s);
    }
    try {
      // Parsing touches no Python object, so it runs after the lock is given up.
      return Value::parse(text);
    } catch (const std::exception& e) {
      throw Error(std::string("Failed to parse json: ") + e.what());
    }
  }

  PyObject* callable_;
  std::mutex turn_mu_;  // running_
  std::condition_variable turn_cv_;
  bool running_ = false;  // a run is inside the callable
};

using Receiver = platform::OneshotReceiver<queue::CommandOutcome>;

// The value, or the text that ends a wait: "command failed: {}" / "receiver dropped: {}".
std::variant<Value, std::string> await_outcome(Receiver& rx) {
  // Both failures come back as text, not as an exception, so that the callers can raise them once
  // the wait is over and the interpreter lock is held again.
  auto got = rx.recv();
  if (!got) return std::string("receiver dropped: channel closed");
  if (auto* v = std::get_if<Value>(&*got)) return std::move(*v);
  return "command failed: " + std::get<queue::CommandFailure>(*got).message;
}

// Going through JSON text gives the caller a rebuilt value, not the callable's own object: a
// callable that returns {1: (2, 3)} yields {"1": [2, 3]}. The interpreter lock must be held.
py::object to_python(const Value& v) {
  std::string text;
  try {
    text = v.dump();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Serialization error: ") + e.what());
  }
  return py::module_::import("json").attr("loads")(text);
}

template <class T>
py::object record_to_python(const T& record, bool want_list) {
  std::string text;
  try {
    text = json::to_string(record);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Serialization error: ") + e.what());
  }
  py::object out = py::module_::import("json").attr("loads")(text);
  if (want_list ? !py::isinstance<py::list>(out) : !py::isinstance<py::dict>(out))
    throw std::runtime_error(fmt::format("Unexpected result: invalid type: expected {}", want_list ? "a list" : "a dict"));
  return out;
}

// A read-only method: the core record, through its JSON form, as a list or dict.
template <class Get>
void def_record(py::class_<PySession>& cls, const char* name, Get get, bool want_list, const char* doc) {
  cls.def(
      name,
      [get, want_list](const PySession& s) {
        // Only native data is read inside the wait; the Python list or dict is built after it.
        auto record = wait_released([&] { return get(*s.inner); });
        return record_to_python(record, want_list);
      },
      doc);
}

// Finite numbers as floats, anything else as the integer 0.
Value number(double d) { return std::isfinite(d) ? Value(d) : Value(0); }

// Gauges and histogram figures pass through number because JSON has no form for NaN or infinity: a
// gauge of 2.5 stays 2.5, an infinite one becomes 0.
Value metrics_value(const zuv_lane::MetricsSnapshot& m) {
  Value counters = Value::object(), gauges = Value::object(), histograms = Value::object();
  for (const auto& [k, v] : m.counters) counters[k] = v;
  for (const auto& [k, v] : m.gauges) gauges[k] = number(v);
  for (const auto& [k, h] : m.histograms) {
    // Without samples, min and max are reported as 0 whatever the snapshot holds; the mean and the
    // percentiles become 0 only where they are not finite.
    const bool empty = h.count == 0;
    histograms[k] = Value{{"count", h.count},          {"sum", number(h.sum)},   {"mean", number(h.mean)},
                          {"min", empty ? Value(0) : number(h.min)},            {"max", empty ? Value(0) : number(h.max)},
                          {"p50", number(h.p50)},       {"p90", number(h.p90)},   {"p95", number(h.p95)},
                          {"p99", number(h.p99)}};
  }
  return Value{{"counters", std::move(counters)}, {"gauges", std::move(gauges)}, {"histograms", std::move(histograms)}};
}

}  // namespace

void register_session_queue(py::class_<PySession>& cls) {
  cls.def(
      "submit",
      [](const PySession& s, const std::string& lane_name, py::object callable) -> py::object {
        // A wrong lane name raises ValueError here, before a command is made or queued.
        const auto lane = parse_lane(lane_name);
        auto command = std::make_unique<PythonCommand>(std::move(callable));
        auto rx = run_core("submit failed: ", [&] { return s.inner->queue().submit(lane, std::move(command)); });
        // The pool thread needs the interpreter lock to run the callable, so waiting here with the
        // lock held would block both for ever.
        auto outcome = wait_released([&] { return await_outcome(rx); });
        if (auto* text = std::get_if<std::string>(&outcome)) throw std::runtime_error(*text);
        return to_python(std::get<Value>(outcome));
      },
      py::arg("lane"), py::arg("callable"),
      "submit($self, lane, callable)\n--\n\n\n"
      "Args:\n"
      "    lane: \"control\", \"query\", \"execute\" or \"generate\"\n"
      "    callable: A Python callable that takes no arguments and returns a\n"
      "        JSON-serializable value.\n\n"
      "Returns:\n"
      "    The result of the callable as a Python object (dict, list, str, etc.)\n\n"
      "Raises:\n"
      "    RuntimeError: If no queue is configured or the command fails");
  cls.def(
      "submit_batch",
      [](const PySession& s, const std::string& lane_name, std::vector<py::object> callables) -> py::list {
        const auto lane = parse_lane(lane_name);
        std::vector<std::unique_ptr<queue::SessionCommand>> commands;
        commands.reserve(callables.size());
        for (auto& c : callables) commands.push_back(std::make_unique<PythonCommand>(std::move(c)));
        auto receivers =
            run_core("submit_batch failed: ", [&] { return s.inner->queue().submit_batch(lane, std::move(commands)); });
        // The first failure ends the wait; the rest still run, their results dropped.
        auto outcome = wait_released([&]() -> std::variant<std::vector<Value>, std::string> {
          std::vector<Value> values;
          for (auto& rx : receivers) {
            // Receivers are awaited in their order, not in order of completion. If the third of
            // three callables fails at once, its error is reported only after the first two have
            // delivered their values.
            auto one = await_outcome(rx);
            if (auto* text = std::get_if<std::string>(&one)) return std::move(*text);
            values.push_back(std::move(std::get<Value>(one)));
          }
          return values;
        });
        if (auto* text = std::get_if<std::string>(&outcome)) throw std::runtime_error(*text);
        py::list out;
        for (const auto& v : std::get<std::vector<Value>>(outcome)) out.append(to_python(v));
        return out;
      },
      py::arg("lane"), py::arg("callables"),
      "submit_batch($self, lane, callables)\n--\n\nSubmit a batch of Python callables to the session's lane queue.");
  cls.def(
      "set_lane_handler",
      [](const PySession& s, const std::string& lane_name, const std::string& mode_name, py::object timeout) {
        const auto lane = parse_lane(lane_name);
        const auto mode = parse_mode(mode_name);
        const std::uint64_t ms = unsigned_arg(timeout, "timeout_ms", 64);
        wait_released([&] { s.inner->queue().set_lane_handler(lane, {mode, ms}); });
      },
      py::arg("lane"), py::arg("mode") = "internal", py::arg("timeout_ms") = 60000,
      "set_lane_handler($self, lane, mode=\"internal\", timeout_ms=60000)\n--\n\nConfigure a lane's handler mode.");
  cls.def(
      "complete_external_task",
      [](const PySession& s, const std::string& task_id, bool success, std::optional<py::dict> result,
         std::optional<std::string> error) {
        // With result left at None, the task is completed with an empty object, not with null.
        Value value = Value::object();
        if (result) {
          const std::string text = py_to_json(*result);
          try {
            value = Value::parse(text);
          } catch (const std::exception& e) {
            throw py::value_error(std::string("Invalid JSON: ") + e.what());
          }
        }
        queue::ExternalTaskResult r{success, std::move(value), std::move(error)};
        return wait_released([&] { return s.inner->queue().complete_external_task(task_id, std::move(r)); });
      },
      py::arg("task_id"), py::arg("success") = true, py::arg("result") = py::none(), py::arg("error") = py::none(),
      "complete_external_task($self, task_id, success=True, result=None, error=None)\n--\n\n"
      "Complete an external task by ID.");
  def_record(cls, "pending_external_tasks", [](const session::AgentSession& s) { return s.queue().pending_external_tasks(); },
             true, "pending_external_tasks($self)\n--\n\nGet pending external tasks.");
  def_record(cls, "queue_stats", [](const session::AgentSession& s) { return s.queue().stats(); }, false,
             "queue_stats($self)\n--\n\nGet queue statistics.");
  def_record(cls, "dead_letters", [](const session::AgentSession& s) { return s.queue().dead_letters(); }, true,
             "dead_letters($self)\n--\n\nGet dead letters from the queue's DLQ.");
  cls.def(
      "queue_metrics",
      [](const PySession& s) -> py::object {
        auto snapshot = wait_released([&] { return s.inner->queue().metrics(); });
        // None lets a caller tell missing metrics from metrics that are all zero.
        if (!snapshot) return py::none();
        return to_python(metrics_value(*snapshot));
      },
      "queue_metrics($self)\n--\n\nGet a detailed metrics snapshot from the queue.\n\n"
      "Returns None when metrics are not enabled (no queue, or enable_metrics not set in SessionQueueConfig).");
  cls.def(
      "has_queue", [](const PySession& s) { return s.inner->queue().configured(); },
      "has_queue($self)\n--\n\nCheck if this session has a lane queue configured.");
}

}  // namespace zuv::py_module
