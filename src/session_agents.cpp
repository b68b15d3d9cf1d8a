// Session.register_agent_dir: agent definition files loaded into the
// registry the session's task tools use.
#include <filesystem>

#include "python_gate.hpp"
#include "session_handle.hpp"
#include "value_classes.hpp"

namespace zuv::py_module {

void register_session_agents(py::class_<PySession>& cls) {
  cls.def(
      "register_agent_dir",
      [](const PySession& s, const py::object& path_arg) {
        std::string path = str_arg(path_arg, "path");
        // File reads only: the lock is released, the runtime not entered.
        return released([&] { return s.inner->registries().register_agent_dir(std::filesystem::path(path)); });
      },
      py::arg("path"),
      "register_agent_dir($self, path)\n--\n\nDynamically register agents from a directory with the live session.\n\n"
      "Loads agent definition files (Markdown with YAML front matter, or YAML) and registers them with the\n"
      "agent registry the task tools use. Returns the number of agents loaded.");
}

}  // namespace zuv::py_module
