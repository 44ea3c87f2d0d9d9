// RandomEngine: the engine a sampler draws from.
#include "module_requirements.hpp"

#include "engine.hpp"
#include "families.hpp"

namespace py = pybind11;

namespace spherefill::bindings {

std::pair<py::object, EngineHandle*> engine_view(RandomEngine& engine) {
    // Allocated and never deleted, so no destructor drops a Python reference at program exit, when
    // the interpreter may already be gone.
    static py::object& spare = *new py::object();
    static EngineHandle* spare_view = nullptr;
    // A count of one means that only `spare` holds the object. The copy returned below raises it
    // to two, so a nested call, or a sampler that kept the object, leads to a new one.
    if (spare && Py_REFCNT(spare.ptr()) == 1) {
        spare_view->attach(engine);
    } else {
        spare = py::cast(EngineHandle(engine));
        // Points into the Python object, so it is valid only while `spare` holds that object; both
        // are replaced together.
        spare_view = spare.cast<EngineHandle*>();
    }
    return {spare, spare_view};
}

void register_engine(py::module_& m) {
    py::class_<EngineHandle>(m, "RandomEngine",
                             "The random engine a sampler draws from (MT19937-64). Inside sample() it is the "
                             "simulator's own engine, valid for that call only. RandomEngine(seed) makes a "
                             "free-standing engine, e.g. to try a sampler.")
        .def(py::init<std::uint64_t>(), py::arg("seed"))
        .def(
            "uniform", [](const EngineHandle& h, double a, double b) { return draw_uniform(h.engine(), a, b); },
            py::arg("a"), py::arg("b"), "One engine output mapped to [a, b): (b - a) * u + a.")
        .def(
            "next_u64", [](const EngineHandle& h) { return h.engine().next_u64(); },
            "One raw 64-bit engine output.");
}

}  // namespace spherefill::bindings
