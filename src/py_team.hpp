#pragma once
// The Python team classes (TeamConfig, TeamTask, TeamRunResult,
// TeamTaskBoard, Team, TeamRunner) and the conversion other bindings use to
// hand a core team run result to Python.
#include <pybind11/pybind11.h>

#include "team/runner.hpp"

namespace zuv::py_module {

namespace py = pybind11;

// Registers TeamConfig, TeamTask, TeamRunResult, TeamTaskBoard, Team and
// TeamRunner, in that order.
void register_team_classes(py::module_& m);

// A new Python TeamRunResult holding snapshots of the result's tasks. Needs
// the interpreter lock and register_team_classes done.
py::object make_team_run_result(agent_teams::TeamRunResult result);

}  // namespace zuv::py_module
