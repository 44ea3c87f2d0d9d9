#pragma once
// Numbers as the package shows them in reprs.

#include <pybind11/pybind11.h>

#include <string>

namespace spherefill::bindings {

// Python's repr of a float: shortest text that reads back to the same double.
inline std::string float_text(double value) {
    return pybind11::repr(pybind11::float_(value)).cast<std::string>();
}

}  // namespace spherefill::bindings
