/*
 * Copies centres and radii into newly allocated NumPy arrays, which stay valid after the packing
 * changes or goes away. Points are written coordinate by coordinate as rows of three, plain values
 * as one block.
 */
#pragma once
// Copies of the core's sequences as new, C-ordered float64 NumPy arrays. NumPy is imported on first use.

#include <pybind11/numpy.h>

#include <cstring>
#include <span>

#include "core/geometry.hpp"

namespace spherefill::bindings {

inline pybind11::array_t<double> points_to_numpy(std::span<const Vec3> points) {
    const auto n = static_cast<pybind11::ssize_t>(points.size());
    pybind11::array_t<double> array({n, pybind11::ssize_t{3}});
    auto* base = reinterpret_cast<char*>(array.mutable_data());
    // Strides count bytes, hence the char pointer. With rows of 24 bytes and columns of 8, the y
    // of point 2 lies at byte 56.
    const auto row = array.strides(0);
    const auto column = array.strides(1);
    for (pybind11::ssize_t i = 0; i < n; ++i) {
        const Vec3& p = points[static_cast<std::size_t>(i)];
        *reinterpret_cast<double*>(base + i * row) = p.x;
        *reinterpret_cast<double*>(base + i * row + column) = p.y;
        *reinterpret_cast<double*>(base + i * row + 2 * column) = p.z;
    }
    return array;
}

inline pybind11::array_t<double> values_to_numpy(std::span<const double> values) {
    pybind11::array_t<double> array(static_cast<pybind11::ssize_t>(values.size()));
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!values.empty()) {
        std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(double));
    }
    return array;
}

}  // namespace spherefill::bindings
