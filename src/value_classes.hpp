#pragma once
// The option value classes that SessionOptions reads (stores, the security
// provider, skill plugins) and the argument converters the value classes share.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/store.hpp"

namespace zuv::py_module {

namespace py = pybind11;

struct PyFileMemoryStore {
  std::string dir;
};

struct PyFileSessionStore {
  std::string dir;
};

// One object is one store: sessions saved and resumed through the same
// object share its contents.
struct PyMemorySessionStore {
  std::shared_ptr<store::MemorySessionStore> inner = store::MemorySessionStore::create();
};

struct PyDefaultSecurityProvider {};

struct PySkillPlugin {
  std::string name;
  std::vector<std::string> skills;
};

// Registers FileMemoryStore, FileSessionStore, MemorySessionStore,
// DefaultSecurityProvider and SkillPlugin, in that order.
void register_stores(py::module_& m);

// Argument converters with the calling convention's texts: a refused value
// raises TypeError "argument '{name}': {reason}".
[[noreturn]] void refuse_arg(const py::handle& value, const char* name, const char* target);
std::string str_arg(const py::handle& value, const char* name);
std::optional<std::string> opt_str_arg(const py::handle& value, const char* name);
bool bool_arg(const py::handle& value, const char* name);
double float_arg(const py::handle& value, const char* name);
// Any sequence except a str ("Can't extract `str` to `Vec`").
std::vector<std::string> str_list_arg(const py::handle& value, const char* name);
std::vector<py::object> object_list_arg(const py::handle& value, const char* name);

}  // namespace zuv::py_module
