#pragma once
// The attempt loop of a simulator, run in batches whose overlap tests are spread over several threads.
//
// For a sampler whose draws depend on nothing but the engine, the radii and centres of the coming attempts are
// known before any of them is settled. A batch of them is drawn ahead on the calling thread, checked in parallel
// against the spheres placed before the batch (the grid is read-only meanwhile), and then settled one by one in
// attempt order: the stop rules are tested before each attempt, exactly as in the plain loop, and a candidate
// that no earlier sphere excludes is tested against the spheres accepted earlier in the same batch. Whenever the
// run must leave the batch early (a stop rule, an attempt the batch cannot take), the engine is put back to where
// the plain loop would have left it, so the packing, the statistics, the recorded attempts and the engine's state
// are the same for any number of threads and any batch size.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/geometry/geometry.hpp"
#include "core/geometry/random_engine.hpp"

namespace spherefill {

template <int D>
class Simulator;
// Threads that join the calling thread for one parallel step at a time.
class BatchHelpers;

template <int D>
class BatchRunner {
public:
    // threads >= 1 (the calling thread included); batch_size 0 lets the runner choose, batch by batch.
    BatchRunner(unsigned threads, std::size_t batch_size);
    ~BatchRunner();
    BatchRunner(const BatchRunner&) = delete;
    BatchRunner& operator=(const BatchRunner&) = delete;

    unsigned threads() const { return threads_; }
    // 0 when the runner chooses.
    std::size_t batch_size() const { return batch_size_; }

    // The attempt loop of Simulator::run_attempts: at most `budget` attempts; returns the number made.
    std::uint64_t run(Simulator<D>& simulator, std::uint64_t budget);

    // The runner's choice starts at the smallest size and doubles while few candidates survive the check
    // against the placed spheres: the settling then costs little, and larger batches make the threads meet less
    // often.
    static constexpr std::size_t smallest_chosen_batch = 4096;
    static constexpr std::size_t largest_chosen_batch = 65536;

private:
    class RecentSpheres;

    std::size_t draw_and_check(Simulator<D>& simulator, std::size_t wanted, BatchHelpers* helpers);
    std::size_t draw(Simulator<D>& simulator, std::size_t count, std::atomic<std::size_t>& published);
    std::size_t settle(Simulator<D>& simulator, const RandomEngine& start);
    void prepare_batch(std::size_t size);
    void choose_next_batch(std::size_t survivors);
    void redraw(Simulator<D>& simulator, const RandomEngine& start, std::size_t count);

    unsigned threads_;
    std::size_t batch_size_;
    std::size_t next_batch_;
    // The drawn batch: radius, centre and whether the spheres placed before the batch (or a wall) exclude it,
    // for the first drawn_ attempts.
    std::vector<double> radii_;
    std::vector<Point<D>> centres_;
    std::vector<std::uint8_t> excluded_;
    std::size_t drawn_ = 0;
    double radius_bound_ = 0.0;
    std::unique_ptr<RecentSpheres> recent_;
};

}  // namespace spherefill
