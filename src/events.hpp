#pragma once
// The classes through which runs reach Python: AgentEvent, AgentResult,
// BtwResult and EventStream, with the conversions from the core records.
#include <pybind11/pybind11.h>

#include <functional>

#include "agent/event.hpp"
#include "session/session.hpp"

namespace zuv::py_module {

namespace py = pybind11;

py::object make_agent_result(agent::AgentResult&& result);
py::object make_btw_result(const session::BtwResult& result);
// The AgentEvent of a core event; its strings are copied, the record is left as it was.
py::object make_agent_event(const agent::AgentEvent& event);
// Wraps the run's receiving end. `cancel` stops the stream's run (the way
// Session.cancel does); `done` finishes once the run has ended. A run spawned
// driven runs in the stream's waiting sync receives, and on a worker while
// none waits.
py::object make_event_stream(platform::Receiver<agent::AgentEvent> events, std::function<void()> cancel,
                             platform::Task<void> done);
// Whether a stream started now on this thread is to be driven by its reader:
// where no asyncio loop runs (it is then read with `for`); a stream made in a
// running asyncio loop runs on a worker alone. Lock held.
bool stream_driven_here();

// AgentResult and AgentEvent (positions 3 and 4 of the class order).
void register_result_classes(py::module_& m);
// AgentEvent alone, for register_result_classes.
void register_agent_event(py::module_& m);
// BtwResult and EventStream (positions 12 and 13).
void register_stream_classes(py::module_& m);

}  // namespace zuv::py_module
