#pragma once
// The Python Agent's handle to its core agent, for the bindings that take an
// Agent argument (sessions, team runners).
#include <memory>

#include "agent_api/agent_api.hpp"

namespace zuv::py_module {

struct PyAgent {
  std::shared_ptr<agent_api::Agent> inner;
};

}  // namespace zuv::py_module
