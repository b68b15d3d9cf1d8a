// Session.register_agent_dir: agent definition files loaded into the
// registry the session's task tools use.
#include <filesystem>

#include "session_handle.hpp"
#include "value_classes.hpp"

namespace zuv::py_module {

void register_session_agents(py::class_<PySession>& cls) {
  cls.def(
      "register_agent_dir",
      [](const PySession& s, const py::object& path_arg) {
        std::string path = str_arg(path_arg, "path");
        std::size_t loaded = 0;
        {
          // File reads only: the lock is released, the runtime not entered.
          py::gil_scoped_release release;
          loaded = s.inner->register_agent_dir(std::filesystem::path(path));
        }
        return loaded;
      },
      py::arg("path"),
      "register_agent_dir($self, path)\n--\n\nDynamically register agents from a directory with the live session.\n\n"
      "Loads agent definition files (Markdown with YAML front matter, or YAML) and registers them with the\n"
      "agent registry the task tools use. Returns the number of agents loaded.");
}

}  // namespace zuv::py_module
