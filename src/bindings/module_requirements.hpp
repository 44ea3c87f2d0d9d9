#pragma once
// Included first by every extension module of the package: they all meet in one pybind11 type registry.

#include <pybind11/pybind11.h>

static_assert(PYBIND11_INTERNALS_VERSION == 11,
              "spherefill modules must share pybind11 internals version 11 (pybind11 3.0.x)");
#if PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x030E0000
#error "spherefill modules are built for Python 3.13 only"
#endif
