#pragma once
// A simulator that a run holds without the interpreter lock is the run's alone: the bindings refuse other
// threads' reads (which would race with the run and could read arrays it is moving) and a second run.

#include <pybind11/pybind11.h>

#include <stdexcept>

#include "core/simulation/simulator.hpp"

namespace spherefill::bindings {

// The simulator, unless a run without the interpreter lock holds it on another thread. (Calls that change it are
// refused by the simulator itself.)
template <class S>
S& idle(S& simulator) {
    if (simulator.claimed()) {
        throw std::runtime_error("This Simulator is running in another thread; wait until that run has ended.");
    }
    return simulator;
}

// Holds a simulator for a run without the interpreter lock; a second run meanwhile is refused.
template <int D>
class ExclusiveRun {
public:
    explicit ExclusiveRun(Simulator<D>& simulator) : simulator_(simulator) {
        if (!simulator.try_claim()) {
            throw std::runtime_error("This Simulator is running in another thread; wait until that run has ended.");
        }
    }
    ExclusiveRun(const ExclusiveRun&) = delete;
    ExclusiveRun& operator=(const ExclusiveRun&) = delete;
    ~ExclusiveRun() { simulator_.release_claim(); }

private:
    Simulator<D>& simulator_;
};

}  // namespace spherefill::bindings
