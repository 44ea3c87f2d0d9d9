#pragma once
// Threads that join the calling thread for one parallel step at a time: the batch runner's checks of drawn
// attempts and the refinement of voxel sets.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace spherefill {

namespace helper_detail {

// A pause in a spin loop: lets the other hardware thread of the core run, and saves power.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long a thread spins for another before it sleeps: the other side is usually microseconds away, and a
// thread that went to sleep takes long to wake.
inline constexpr std::chrono::microseconds spin_time{2000};

// Waits until ready(value) holds and returns the value that made it hold: spins first, yielding now and then
// to threads that wait for this core, and sleeps once `spin` is over (the writer must notify).
template <class T, class Ready>
T await(const std::atomic<T>& value, Ready ready, std::chrono::microseconds spin = spin_time) {
    const auto give_up = std::chrono::steady_clock::now() + spin;
    for (unsigned spins = 1;; ++spins) {
        const T current = value.load(std::memory_order_acquire);
        if (ready(current)) {
            return current;
        }
        spin_pause();
        if (spins % 64 == 0) {
            std::this_thread::yield();
            if (std::chrono::steady_clock::now() > give_up) {
                value.wait(current, std::memory_order_acquire);
            }
        }
    }
}

}  // namespace helper_detail

// Sets `flag` when it goes out of scope, however the scope ends: the threads that consume what a step's producer
// publishes wait for it, and must learn that production is over when the producer throws too.
class FlagOnExit {
public:
    explicit FlagOnExit(std::atomic<bool>& flag) : flag_(flag) {}
    FlagOnExit(const FlagOnExit&) = delete;
    FlagOnExit& operator=(const FlagOnExit&) = delete;
    ~FlagOnExit() { flag_.store(true, std::memory_order_release); }

private:
    std::atomic<bool>& flag_;
};

// Threads that join the calling thread for one parallel step at a time. Between steps they spin for a while
// before they sleep (see await): a step's serial part is short, and a helper that went to sleep takes long to
// wake (on a virtual machine, longer than a whole batch: with std::barrier the helper did 1 % of the work).
class BatchHelpers {
public:
    // Throws std::system_error when the system gives fewer threads than asked, once those it gave are
    // stopped and joined: a run on fewer threads than it was told would be slower without saying why, and it
    // would try again at every step.
    // `spin`: how long a helper spins for the next step before it sleeps. Callers whose steps are far apart
    // (serial work between them longer than a wake-up) give less, so that idle helpers do not burn a core.
    explicit BatchHelpers(unsigned count, std::chrono::microseconds spin = helper_detail::spin_time) : spin_(spin) {
        threads_.reserve(count);
        try {
            for (unsigned started = 0; started < count; ++started) {
                threads_.emplace_back([this] { serve(); });
            }
        } catch (const std::system_error& error) {
            finished_.store(true, std::memory_order_relaxed);
            start_next_step();
            threads_.clear();  // joins them
            throw std::system_error(error.code(), "the system could not start " + std::to_string(count + 1) +
                                                      " threads; run on fewer");
        }
    }

    BatchHelpers(const BatchHelpers&) = delete;
    BatchHelpers& operator=(const BatchHelpers&) = delete;

    // The helpers started (the calling thread not included).
    unsigned count() const { return static_cast<unsigned>(threads_.size()); }

    ~BatchHelpers() {
        finished_.store(true, std::memory_order_relaxed);
        start_next_step();
    }

    // Runs step() on every helper, and first() then step() on the calling thread; returns once all are done.
    // An exception on any thread is thrown on the calling thread once every helper is out of the step (the
    // first one taken; the others' share of the step is still done).
    template <class First, class Step>
    void run(First&& first, Step&& step) {
        const std::function<void()> shared = step;
        step_ = &shared;
        waited_ = true;
        pending_.store(static_cast<unsigned>(threads_.size()), std::memory_order_relaxed);
        open_step();
        const std::exception_ptr own = run_here(first, step);
        helper_detail::await(pending_, [](unsigned helpers_left) { return helpers_left == 0; });
        rethrow_failure(own);
    }

    // Like run(), for a step the calling thread can finish alone (its work shared out through its own
    // counters): once first() and step() return on the calling thread, the step is closed, a helper that had
    // not come in yet skips it, and the call waits only for the helpers inside it. A helper that the system
    // left asleep (other work on the machine) then delays nothing, however short the steps.
    template <class First, class Step>
    void run_if_free(First&& first, Step&& step) {
        const std::function<void()> shared = step;
        step_ = &shared;
        waited_ = false;
        open_step();
        const std::exception_ptr own = run_here(first, step);
        // Sequentially consistent on both sides: either the helper sees the step closed, or this sees it inside.
        open_step_.store(0, std::memory_order_seq_cst);
        for (unsigned spins = 1; inside_.load(std::memory_order_seq_cst) != 0; ++spins) {
            helper_detail::spin_pause();
            if (spins % 64 == 0) {
                std::this_thread::yield();
            }
        }
        rethrow_failure(own);
    }

private:
    // The calling thread's part of a step. What it throws is held until the helpers have left the step: they
    // still read the step (and what it refers to) until then.
    template <class First, class Step>
    static std::exception_ptr run_here(First& first, Step& step) noexcept {
        try {
            first();
            step();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // An exception escaping a helper's thread would end the process: it is kept for the calling thread instead.
    void keep_failure(std::exception_ptr error) {
        const std::lock_guard lock(failure_mutex_);
        if (!failure_) {
            failure_ = std::move(error);
        }
    }

    // Throws the calling thread's exception, else a helper's of this step; clears the latter for the next step.
    void rethrow_failure(const std::exception_ptr& own) {
        std::exception_ptr helper;
        {
            const std::lock_guard lock(failure_mutex_);
            helper = std::exchange(failure_, nullptr);
        }
        if (own) {
            std::rethrow_exception(own);
        }
        if (helper) {
            std::rethrow_exception(helper);
        }
    }

    void start_next_step() {
        step_number_.fetch_add(1, std::memory_order_release);
        step_number_.notify_all();
    }

    void open_step() {
        open_step_.store(step_number_.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
        start_next_step();
    }

    void serve() {
        std::uint64_t seen = 0;
        while (true) {
            seen = helper_detail::await(step_number_, [seen](std::uint64_t step) { return step != seen; }, spin_);
            if (finished_.load(std::memory_order_relaxed)) {
                return;
            }
            inside_.fetch_add(1, std::memory_order_seq_cst);
            // A step closed before this helper came in is skipped (run_if_free); step_ and waited_ stay as they
            // are while a helper is inside the open step.
            if (open_step_.load(std::memory_order_seq_cst) == seen) {
                const bool waited = waited_;
                try {
                    (*step_)();
                } catch (...) {
                    keep_failure(std::current_exception());
                }
                if (waited && pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                    pending_.notify_all();
                }
            }
            inside_.fetch_sub(1, std::memory_order_seq_cst);
        }
    }

    // step_ and waited_ are written before step_number_ moves on (release) and read after a helper sees it
    // move (acquire). finished_ is atomic: a helper too late for a step of run_if_free may still be reading it
    // when the helpers are destroyed. pending_ counts the helpers still in a step of run(); open_step_ is the
    // number of the step helpers may still join (0: none), and inside_ counts the helpers that came in.
    const std::function<void()>* step_ = nullptr;
    bool waited_ = true;
    std::chrono::microseconds spin_;
    std::atomic<bool> finished_{false};
    std::atomic<std::uint64_t> step_number_{0};
    std::atomic<unsigned> pending_{0};
    std::atomic<std::uint64_t> open_step_{0};
    std::atomic<unsigned> inside_{0};
    std::mutex failure_mutex_;
    std::exception_ptr failure_;  // the first exception a helper took in the current step
    std::vector<std::jthread> threads_;
};

}  // namespace spherefill
