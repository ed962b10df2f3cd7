// TransformPlan<T>: the forward transform of one segment, shared by every
// thread, call and estimator of the process.
//
// FFTW allows executing one plan on other arrays from several threads at once,
// provided the arrays have the alignment of those it was planned on: planning
// happens on fftw_malloc'd scratch buffers and every execution uses
// fftw_malloc'd buffers too. So one plan per (policy, real or complex samples,
// length) serves everyone, and it is cached for the process, made under the
// cache's lock with FFTW's planner lock registered, so that two callers never
// plan at once.
//
// A plan is forward unless made `inverse`: then it is FFTW's unnormalised
// backward transform, bins to nfft real values (c2r) or complex to complex.
//
// Two policies:
//   - estimate: FFTW_ESTIMATE only, for estimators that promise a fixed plan
//     (and so the same bits from every estimator of a size);
//   - measure_on_return: the measured plan (FFTW_MEASURE) where it is worth
//     having (see worth_measuring). On a length's first use that is the
//     measured plan if FFTW's wisdom, kept per machine (fftw_wisdom.hpp),
//     holds one, and the estimated plan otherwise; when the length is asked
//     for again, a planner thread measures it in the background and puts the
//     measured plan in the cache (and its wisdom in the file), while calls go
//     on with the estimated one. So no call waits for a measurement.
//
// Every FFTW planner call of this module runs under one planner lock:
// FFTW's planner and its wisdom are global state. Looking plans up takes only
// the cache's own lock, so a call never waits for a measurement to find its
// plan. A fork waits for a running measurement (holding no lock of ours in
// the child), and the planner thread is detached: it owns nothing that exit
// destroys (the cache and the lock are never destroyed), so it neither blocks
// the process's exit nor outlives what it uses.
//
// The cache holds plans of at most cache_bytes in all, least recently used
// out; a plan still in use outlives its eviction through its shared owner.
#pragma once

#include "fftw_memory.hpp"
#include "fftw_precision.hpp"
#include "fftw_wisdom.hpp"
#include "memory_admission.hpp"

#include <pthread.h>

#include <complex>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

namespace spectral_engine {

enum class PlanPolicy : std::uint8_t { estimate = 0, measure_on_return = 1 };

template <typename T>
class TransformPlan {
public:
    // Measured plans run about 30% faster than estimated ones, but measuring
    // costs 0.1 to 0.6 s for lengths up to 16384 made of small primes (2 s
    // for 4099): more than one call saves. So only lengths of at most
    // measure_limit with prime factors of at most 7 are measured.
    static constexpr std::uint64_t measure_limit = 16384;
    // FFTW's plan data has been measured at up to 40 bytes per point for
    // large primes; the scratch buffers take 16 more (complex) or 12 (real).
    static constexpr std::uint64_t bytes_per_point = 64;
    static constexpr std::uint64_t cache_bytes = std::uint64_t{64} << 20;

    static bool worth_measuring(std::uint64_t nfft) noexcept {
        if (nfft > measure_limit) return false;
        for (std::uint64_t p : {2, 3, 5, 7})
            while (nfft % p == 0) nfft /= p;
        return nfft == 1;
    }

    // How a plan is made: FFTW's estimate; the measured plan if FFTW's
    // wisdom holds one and the estimate otherwise (no measuring: fast); or
    // measured.
    enum class Planning : std::uint8_t { estimate, wisdom_or_estimate, measure };

    TransformPlan(std::uint64_t nfft, bool complex_samples, bool measure, bool inverse = false)
        : TransformPlan(nfft, complex_samples, measure ? Planning::measure : Planning::estimate, inverse) {}

    TransformPlan(std::uint64_t nfft, bool complex_samples, Planning how, bool inverse = false)
        : nfft_(nfft), complex_(complex_samples), inverse_(inverse) {
        if (nfft < 1 || nfft > max_transform_length)
            throw std::invalid_argument("transform length out of range: " + std::to_string(nfft));
        make_planners_thread_safe();
        require_memory(saturating_product(nfft, bytes_per_point), "an FFT plan of length " + std::to_string(nfft));
        // FFTW_MEASURE overwrites its arrays: plan on scratch buffers.
        auto bins = fftw_alloc<std::complex<T>>(complex_ ? nfft : nfft / 2 + 1);
        auto real = complex_ ? nullptr : fftw_alloc<T>(nfft);
        auto values = complex_ ? fftw_alloc<std::complex<T>>(nfft) : nullptr;
        const int n = static_cast<int>(nfft);
        auto make = [&](unsigned flags) {
            if (complex_)
                return inverse ? Fftw<T>::plan_c2c_backward(n, values.get(), bins.get(), flags)
                               : Fftw<T>::plan_c2c(n, values.get(), bins.get(), flags);
            return inverse ? Fftw<T>::plan_c2r(n, bins.get(), real.get(), flags)
                           : Fftw<T>::plan_r2c(n, real.get(), bins.get(), flags);
        };
        std::lock_guard<std::mutex> planning(planner_lock());
        if (how != Planning::estimate) {
            KeptWisdom<T>::process().load_once();
            plan_.reset(make(FFTW_MEASURE | (how == Planning::measure ? 0u : FFTW_WISDOM_ONLY)));
            measured_ = plan_ != nullptr;
        }
        if (!plan_) plan_.reset(make(FFTW_ESTIMATE));
        if (!plan_) throw std::bad_alloc();
    }

    // Plans are shared, never copied: a copy would destroy the plan twice.
    TransformPlan(const TransformPlan&) = delete;
    TransformPlan& operator=(const TransformPlan&) = delete;

    std::uint64_t nfft() const noexcept { return nfft_; }
    bool measured() const noexcept { return measured_; }
    bool complex_samples() const noexcept { return complex_; }
    bool inverse() const noexcept { return inverse_; }

    // Transforms in (nfft values) into out (bins): both from fftw_malloc.
    void execute(T* in, std::complex<T>* out) const noexcept { Fftw<T>::execute_r2c(plan_.get(), in, out); }
    void execute(std::complex<T>* in, std::complex<T>* out) const noexcept {
        Fftw<T>::execute_c2c(plan_.get(), in, out);
    }
    // An inverse real plan: bins (overwritten, as FFTW's c2r may) into nfft values.
    void execute(std::complex<T>* in, T* out) const noexcept { Fftw<T>::execute_c2r(plan_.get(), in, out); }

    // The process's plan for this configuration under `policy`.
    static std::shared_ptr<const TransformPlan> shared(std::uint64_t nfft, bool complex_samples, PlanPolicy policy,
                                                       bool inverse = false) {
        Cache& c = cache();
        const auto key = std::make_tuple(policy, complex_samples, nfft, inverse);
        const bool measuring = policy == PlanPolicy::measure_on_return && worth_measuring(nfft);
        {
            std::lock_guard<std::mutex> guard(c.lock);
            auto found = c.plans.find(key);
            if (found != c.plans.end()) {
                Entry& e = found->second;
                e.used = ++c.clock;
                if (measuring && !e.plan->measured() && !e.measure_started) measure_in_background(c, key, e);
                return e.plan;
            }
        }
        // Planned outside the cache's lock: other lengths' calls find their
        // plans meanwhile.
        auto plan = std::make_shared<const TransformPlan>(
            nfft, complex_samples, measuring ? Planning::wisdom_or_estimate : Planning::estimate, inverse);
        std::lock_guard<std::mutex> guard(c.lock);
        const auto [at, added] = c.plans.emplace(key, Entry{plan, ++c.clock, false});
        if (!added) return at->second.plan;  // another caller planned it first: one plan per configuration
        c.evict_beyond(cache_bytes);
        return plan;
    }

    // Waits until no measurement runs in the background (tests, and callers
    // that want the measured plans before timing).
    static void wait_for_measurements() {
        Cache& c = cache();
        std::unique_lock<std::mutex> guard(c.lock);
        c.settled.wait(guard, [&c] { return c.measuring == 0; });
    }

    // Forgets every cached plan; plans in use live on with their users.
    static void clear_cache() {
        Cache& c = cache();
        std::lock_guard<std::mutex> guard(c.lock);
        c.plans.clear();
    }

    static std::size_t cached_plans() {
        Cache& c = cache();
        std::lock_guard<std::mutex> guard(c.lock);
        return c.plans.size();
    }

private:
    using Key = std::tuple<PlanPolicy, bool, std::uint64_t, bool>;  // policy, complex, length, inverse

    struct Entry {
        std::shared_ptr<const TransformPlan> plan;
        std::uint64_t used;
        bool measure_started;  // once per entry: a measurement that failed is not retried
    };

    struct Cache {
        std::mutex lock;
        std::map<Key, Entry> plans;
        std::uint64_t clock = 0;
        unsigned measuring = 0;  // planner threads running
        std::condition_variable settled;

        // Drops the least recently used plans until the rest take at most
        // `bound` bytes; the plan used last always stays.
        void evict_beyond(std::uint64_t bound) {
            for (;;) {
                std::uint64_t bytes = 0;
                auto oldest = plans.end();
                for (auto it = plans.begin(); it != plans.end(); ++it) {
                    bytes += saturating_product(it->second.plan->nfft(), bytes_per_point);
                    if (oldest == plans.end() || it->second.used < oldest->second.used) oldest = it;
                }
                if (bytes <= bound || plans.size() <= 1) return;
                plans.erase(oldest);
            }
        }
    };

    // Starts the planner thread that measures e's configuration; called with
    // the cache's lock held. Without a thread, e stays estimated.
    static void measure_in_background(Cache& c, const Key& key, Entry& e) noexcept {
        e.measure_started = true;
        ++c.measuring;
        try {
            std::thread(measure, key).detach();
        } catch (...) {
            --c.measuring;
        }
    }

    // The planner thread: measures under the planner lock, on buffers of its
    // own, replaces the cached estimated plan (if the configuration is still
    // cached) for the calls that come after, and saves FFTW's wisdom.
    static void measure(Key key) noexcept {
        std::shared_ptr<const TransformPlan> plan;
        try {
            plan = std::make_shared<const TransformPlan>(std::get<2>(key), std::get<1>(key), Planning::measure,
                                                         std::get<3>(key));
        } catch (...) {  // no memory for the plan: the estimated one stays
        }
        Cache& c = cache();
        {
            std::lock_guard<std::mutex> guard(c.lock);
            auto found = c.plans.find(key);
            if (plan && found != c.plans.end()) std::swap(found->second.plan, plan);
        }
        // Saved once the plan serves calls: a process that sees the file
        // knows its calls run on the measured plan.
        // The file only saves time: a save that fails (no memory under an
        // address-space limit, a full disk) must not end the process from
        // this thread, where nothing could catch it.
        try {
            std::lock_guard<std::mutex> planning(planner_lock());
            KeptWisdom<T>::process().save();
        } catch (...) {
        }
        std::lock_guard<std::mutex> guard(c.lock);
        --c.measuring;
        c.settled.notify_all();
    }

    // Never destroyed, like the planner lock: a planner thread may still be
    // measuring while exit runs the destructors of static objects.
    static Cache& cache() {
        static Cache* c = [] {
            auto* made = new Cache;
            (void)pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
            return made;
        }();
        return *c;
    }

    static std::mutex& planner_lock() noexcept { return spectral_engine::planner_lock<T>(); }

    // A fork waits for the cache's lock (the planner locks are
    // fftw_precision.hpp's to take); the child has no planner thread, so
    // nothing is measuring there.
    static void before_fork() noexcept { cache().lock.lock(); }
    static void after_fork_in_parent() noexcept { cache().lock.unlock(); }
    static void after_fork_in_child() noexcept {
        Cache& c = cache();
        c.measuring = 0;
        for (auto& [key, e] : c.plans) e.measure_started = e.plan->measured();
        c.lock.unlock();
    }

    std::uint64_t nfft_;
    bool complex_;
    bool measured_ = false;
    bool inverse_;
    PlanOwner<T> plan_;
};

}  // namespace spectral_engine
