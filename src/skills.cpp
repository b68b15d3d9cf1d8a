// SkillInfo and builtin_skills: the built-in skills compiled into the core.
#include <string>

#include "classes.hpp"
#include "skills/skills.hpp"
#include "text.hpp"

namespace zuv::py_module {

namespace {

// Holds its own copies of the text, so a SkillInfo kept by Python does not depend on the core's
// skill object.
struct PySkillInfo {
  std::string name;
  std::string description;
  std::string kind;
};

}  // namespace

void register_skill_info(py::module_& m) {
  py::class_<PySkillInfo> cls(m, "SkillInfo", "Metadata about a built-in skill.");
  no_constructor(cls, "SkillInfo");
  cls.def_readonly("name", &PySkillInfo::name)
      .def_readonly("description", &PySkillInfo::description)
      .def_readonly("kind", &PySkillInfo::kind)
      .def("__repr__", [](const PySkillInfo& s) {
        // Only the description is shortened here; the `description` attribute still gives the full
        // text.
        return "SkillInfo(name='" + s.name + "', kind='" + s.kind + "', description='" + shorten_utf8(s.description, 60) +
               "')";
      });
}

void register_builtin_skills(py::module_& m) {
  // The doc carries its own text signature.
  py::options doc_options;
  doc_options.disable_function_signatures();
  m.def(
      "builtin_skills",
      [] {
        py::list out;
        for (const auto& skill : skills::builtin_skills()) {
          // The cast needs SkillInfo to be registered by the time Python calls this, so
          // register_skill_info() must have run. Each call builds a new list, and changing it in
          // Python leaves the built-in skills as they are.
          out.append(py::cast(PySkillInfo{skill->name, skill->description, skills::skill_kind_text(skill->kind)}));
        }
        return out;
      },
      "builtin_skills()\n--\n\nReturn the list of built-in skills compiled into the library.\n\n"
      "Each entry is a SkillInfo with `name`, `description` and `kind`.");
}

}  // namespace zuv::py_module
