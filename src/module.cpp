#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(zuv_code, m) {
  m.doc() = "ZUV Code - Native AI coding agent library for Python.";
}
