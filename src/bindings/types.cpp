// spherefill._types: the box, the radius samplers, the engine view that samplers receive, the run result and
// the functions the package runs a simulator with. Registered globally so that the simulator module accepts and
// returns these classes. Each family is registered from a file of its own, in this order, so that signatures
// name the classes registered before them.
#include "module_requirements.hpp"

#include "families.hpp"

PYBIND11_MODULE(_types, m) {
    m.doc() = "Box, radius samplers and run result of spherefill, shared with the simulator module.";
    spherefill::bindings::register_box(m);
    spherefill::bindings::register_engine(m);
    spherefill::bindings::register_samplers(m);
    spherefill::bindings::register_containers(m);
    spherefill::bindings::register_any_simulator(m);
    spherefill::bindings::register_inputs(m);
    spherefill::bindings::register_run(m);
    spherefill::bindings::register_images(m);
    spherefill::bindings::register_tiles(m);
}
