#pragma once
// Simulators take part in Python's garbage collection. A sampler written in Python is kept alive by the
// simulator's shared pointer, whose deleter holds a reference to the Python object. When that sampler refers
// back to its simulator, the cycle runs through C++, out of the garbage collector's sight; the simulator reports
// that reference so cycles get collected. Only a pointer the simulator owns alone is reported: the deleter holds
// one reference for all its owners.

#include <pybind11/pybind11.h>

#include <memory>

#include "core/geometry/radius_sampler.hpp"

namespace spherefill::bindings {

inline PyObject* python_sampler_owned_alone(const std::shared_ptr<RadiusSampler>& sampler) {
    if (sampler.use_count() != 1) {
        return nullptr;
    }
    const auto* deleter = std::get_deleter<
        pybind11::detail::smart_holder_type_caster_support::shared_ptr_trampoline_self_life_support>(sampler);
    return deleter != nullptr ? deleter->self : nullptr;
}

// For a class whose C++ type `S` has radius_sampler().
template <class S>
int traverse_simulator(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (pybind11::detail::is_holder_constructed(self)) {
        Py_VISIT(python_sampler_owned_alone(pybind11::handle(self).cast<const S&>().radius_sampler()));
    }
    return 0;
}

// The class's custom_type_setup.
template <class S>
void enable_garbage_collection(PyHeapTypeObject* heap_type) {
    auto* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = traverse_simulator<S>;
}

}  // namespace spherefill::bindings
