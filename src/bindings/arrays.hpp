#pragma once
// The core's sequences to and from NumPy: new C-ordered arrays out, and checked copies of any array in.
// NumPy is imported on first use.

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/geometry.hpp"

namespace spherefill::bindings {

// Arrays as functions take them: converted to C order and to the element type when they are not already.
using DoubleArray = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;
using LabelArray = pybind11::array_t<std::int64_t, pybind11::array::c_style | pybind11::array::forcecast>;
using WordArray = pybind11::array_t<std::uint64_t, pybind11::array::c_style | pybind11::array::forcecast>;

inline pybind11::array_t<double> points_to_numpy(std::span<const Vec3> points) {
    const auto n = static_cast<pybind11::ssize_t>(points.size());
    pybind11::array_t<double> array({n, pybind11::ssize_t{3}});
    auto* base = reinterpret_cast<char*>(array.mutable_data());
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
    if (!values.empty()) {
        std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(double));
    }
    return array;
}

inline std::vector<Vec3> points_from(const DoubleArray& array, const char* name) {
    if (array.ndim() != 2 || array.shape(1) != 3) {
        throw pybind11::value_error(std::string(name) + " must have shape (N, 3).");
    }
    std::vector<Vec3> points(static_cast<std::size_t>(array.shape(0)));
    const double* data = array.data();
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i] = {data[3 * i], data[3 * i + 1], data[3 * i + 2]};
    }
    return points;
}

template <class T>
std::vector<T> values_from(const pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>& array, const char* name) {
    if (array.ndim() != 1) {
        throw pybind11::value_error(std::string(name) + " must be one-dimensional.");
    }
    return {array.data(), array.data() + array.shape(0)};
}

inline pybind11::array_t<std::int64_t> labels_to_numpy(const std::vector<std::int64_t>& labels) {
    pybind11::array_t<std::int64_t> array(static_cast<pybind11::ssize_t>(labels.size()));
    std::copy(labels.begin(), labels.end(), array.mutable_data());
    return array;
}

}  // namespace spherefill::bindings
