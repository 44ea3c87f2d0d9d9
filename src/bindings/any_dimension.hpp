#pragma once
// Boxes and simulators whose dimension is chosen at run time, from Python: the core is a template per
// dimension, so these hold a value of the dimension given and hand every call to it.

#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "claims.hpp"
#include "core/geometry/geometry.hpp"
#include "core/containers/container.hpp"
#include "core/simulation/simulator.hpp"

namespace spherefill::bindings {

// Calls f(std::integral_constant<int, d>{}) for the dimension d given at run time.
template <class F>
decltype(auto) with_dimension(int dimensions, F&& f) {
    switch (dimensions) {
        case 1: return f(std::integral_constant<int, 1>{});
        case 2: return f(std::integral_constant<int, 2>{});
        case 3: return f(std::integral_constant<int, 3>{});
        case 4: return f(std::integral_constant<int, 4>{});
        case 5: return f(std::integral_constant<int, 5>{});
        case 6: return f(std::integral_constant<int, 6>{});
        case 7: return f(std::integral_constant<int, 7>{});
        case 8: return f(std::integral_constant<int, 8>{});
        default:
            throw std::invalid_argument("A box has 1 to 8 dimensions, not " + std::to_string(dimensions) + ".");
    }
}

// A box of any dimension, as spherefill._types.Box: one length and one periodic flag per axis.
struct AnyBox {
    std::vector<double> lengths;
    std::vector<bool> periodic;

    int dimensions() const { return static_cast<int>(lengths.size()); }

    template <int D>
    Box<D> as_box() const {
        Box<D> box;
        for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
            box.lengths[a] = lengths[a];
            box.periodic[a] = periodic[a];
        }
        return box;
    }
};

template <int D>
AnyBox any_box_of(const Box<D>& box) {
    // Parentheses: braces would read the two pointers as a list of two bools.
    return {std::vector<double>(box.lengths.begin(), box.lengths.end()),
            std::vector<bool>(box.periodic.begin(), box.periodic.end())};
}

// A container of the dimension chosen at run time (see core/container.hpp), shared with the simulators that fill it.
class AnyContainer {
public:
    template <int D>
    explicit AnyContainer(std::shared_ptr<const Container<D>> container)
        : box_(any_box_of(container->box())), held_(std::move(container)) {}

    const AnyBox& box() const { return box_; }
    int dimensions() const { return box_.dimensions(); }

    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit([&](const auto& held) -> decltype(auto) { return f(held); }, held_);
    }

private:
    template <int... N>
    static std::variant<std::shared_ptr<const Container<N + 1>>...> held_of(std::integer_sequence<int, N...>);
    using Held = decltype(held_of(std::make_integer_sequence<int, largest_dimension>{}));

    AnyBox box_;
    Held held_;
};

// A simulator of the dimension of its box.
class AnySimulator {
public:
    AnySimulator(const AnyBox& box, std::shared_ptr<RadiusSampler> radius_sampler, const Options& options)
        : box_(box), held_(with_dimension(box.dimensions(), [&](auto d) -> Held {
              return std::make_unique<Simulator<d>>(box.as_box<d>(), std::move(radius_sampler), options);
          })) {}
    AnySimulator(const AnyContainer& container, std::shared_ptr<RadiusSampler> radius_sampler, const Options& options)
        : box_(container.box()), held_(container.visit([&](const auto& held) -> Held {
              using Held_ = typename std::decay_t<decltype(held)>::element_type;
              return std::make_unique<Simulator<Held_::dimensions>>(held, std::move(radius_sampler), options);
          })) {}

    const AnyBox& box() const { return box_; }
    int dimensions() const { return box_.dimensions(); }

    // f(simulator) with the Simulator<d> held.
    template <class F>
    decltype(auto) visit(F&& f) {
        return std::visit([&](auto& held) -> decltype(auto) { return f(*held); }, held_);
    }
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit([&](const auto& held) -> decltype(auto) { return f(std::as_const(*held)); }, held_);
    }

    const std::shared_ptr<RadiusSampler>& radius_sampler() const {
        return visit([](const auto& s) -> const std::shared_ptr<RadiusSampler>& { return s.radius_sampler(); });
    }

private:
    template <int... N>
    static std::variant<std::unique_ptr<Simulator<N + 1>>...> held_of(std::integer_sequence<int, N...>);
    using Held = decltype(held_of(std::make_integer_sequence<int, largest_dimension>{}));

    AnyBox box_;
    Held held_;
};

// Defines the function `name` of `m` twice: for sphfill.Simulator first (so that its signature and documentation
// come first, as before simulators of other dimensions existed), then for AnySimulator, which hands the call to
// the simulator of its dimension. `function(simulator, arguments...)` is generic over Simulator<D>; `Arguments`
// are the types of the arguments after the simulator, `names` their py::arg.
template <class... Arguments, class Function, class... Names>
void def_for_simulators(pybind11::module_& m, const char* name, Function function, const char* doc,
                        const char* any_doc, const Names&... names) {
    m.def(
        name,
        [function](Simulator<3>& simulator, Arguments... arguments) {
            return function(simulator, std::forward<Arguments>(arguments)...);
        },
        pybind11::arg("simulator"), names..., doc);
    m.def(
        name,
        [function](AnySimulator& simulator, Arguments... arguments) {
            return simulator.visit(
                [&](auto& held) { return function(held, std::forward<Arguments>(arguments)...); });
        },
        pybind11::arg("simulator"), names..., any_doc);
}

}  // namespace spherefill::bindings
