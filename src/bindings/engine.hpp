#pragma once
// The engine a radius sampler draws from, as Python sees it.

#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "core/geometry/random_engine.hpp"

namespace spherefill::bindings {

// The engine a sampler draws from. During a simulator's call to sample() it views the simulator's own engine,
// and only for that call; constructed from Python it owns an engine of its own.
class EngineHandle {
public:
    explicit EngineHandle(std::uint64_t seed) : owned_(std::make_unique<RandomEngine>(seed)), engine_(owned_.get()) {}
    explicit EngineHandle(RandomEngine& borrowed) : engine_(&borrowed) {}

    RandomEngine& engine() const {
        if (engine_ == nullptr) {
            throw std::runtime_error(
                "This RandomEngine belonged to one call of sample() and can no longer be used; draw only "
                "inside sample().");
        }
        return *engine_;
    }
    void attach(RandomEngine& borrowed) { engine_ = &borrowed; }
    void detach() { engine_ = nullptr; }

private:
    std::unique_ptr<RandomEngine> owned_;
    RandomEngine* engine_;
};

// A RandomEngine object viewing `engine`, for one call of sample(). The previous call's object is reused when
// nothing but this function holds it any more (a sampler that kept it sees it stay detached), which spares
// an allocation on every attempt.
std::pair<pybind11::object, EngineHandle*> engine_view(RandomEngine& engine);

}  // namespace spherefill::bindings
