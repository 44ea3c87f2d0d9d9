#pragma once
// The core's sequences to and from NumPy: new C-ordered arrays out, and checked copies of any array in.
// NumPy is imported on first use.

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <ranges>
#include <span>
#include <string>
#include <vector>

#include "core/geometry/geometry.hpp"

namespace spherefill::bindings {

// Arrays as functions take them: converted to C order and to the element type when they are not already.
using DoubleArray = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;
using LabelArray = pybind11::array_t<std::int64_t, pybind11::array::c_style | pybind11::array::forcecast>;
using WordArray = pybind11::array_t<std::uint64_t, pybind11::array::c_style | pybind11::array::forcecast>;

// An (N, d) array of the points of any container of Point<d>.
template <class Points>
pybind11::array_t<double> points_to_numpy(const Points& points) {
    constexpr int D = std::ranges::range_value_t<Points>::dimensions;
    const auto n = static_cast<pybind11::ssize_t>(std::ranges::size(points));
    pybind11::array_t<double> array({n, pybind11::ssize_t{D}});
    double* out = array.mutable_data();
    for (const auto& p : points) {
        for (int a = 0; a < D; ++a) {
            *out++ = p[a];
        }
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

// The rows of an (N, D) array as points; three dimensions unless told otherwise.
template <int D = 3>
std::vector<Point<D>> points_from(const DoubleArray& array, const char* name) {
    if (array.ndim() != 2 || array.shape(1) != D) {
        throw pybind11::value_error(std::string(name) + " must have shape (N, " + std::to_string(D) + ").");
    }
    std::vector<Point<D>> points(static_cast<std::size_t>(array.shape(0)));
    const double* data = array.data();
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (int a = 0; a < D; ++a) {
            points[i][a] = data[D * i + static_cast<std::size_t>(a)];
        }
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
