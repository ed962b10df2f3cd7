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
//   - measure_on_return: estimated on a length's first use and measured
//     (FFTW_MEASURE) when the length is asked for again (see worth_measuring).
//
// The cache holds plans of at most cache_bytes in all, least recently used
// out; a plan still in use outlives its eviction through its shared owner.
#pragma once

#include "fftw_memory.hpp"
#include "fftw_precision.hpp"
#include "memory_admission.hpp"

#include <complex>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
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

    TransformPlan(std::uint64_t nfft, bool complex_samples, bool measure, bool inverse = false)
        : nfft_(nfft), complex_(complex_samples), measured_(measure), inverse_(inverse) {
        if (nfft < 1 || nfft > max_transform_length)
            throw std::invalid_argument("transform length out of range: " + std::to_string(nfft));
        make_planners_thread_safe();
        require_memory(saturating_product(nfft, bytes_per_point), "an FFT plan of length " + std::to_string(nfft));
        const unsigned flags = measure ? FFTW_MEASURE : FFTW_ESTIMATE;
        const int n = static_cast<int>(nfft);
        // FFTW_MEASURE overwrites its arrays: plan on scratch buffers.
        auto out = fftw_alloc<std::complex<T>>(complex_ ? nfft : nfft / 2 + 1);
        if (complex_) {
            auto in = fftw_alloc<std::complex<T>>(nfft);
            plan_.reset(inverse ? Fftw<T>::plan_c2c_backward(n, in.get(), out.get(), flags)
                                : Fftw<T>::plan_c2c(n, in.get(), out.get(), flags));
        } else if (inverse) {
            auto real = fftw_alloc<T>(nfft);
            plan_.reset(Fftw<T>::plan_c2r(n, out.get(), real.get(), flags));
        } else {
            auto in = fftw_alloc<T>(nfft);
            plan_.reset(Fftw<T>::plan_r2c(n, in.get(), out.get(), flags));
        }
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
        std::lock_guard<std::mutex> guard(c.lock);
        const auto key = std::make_tuple(policy, complex_samples, nfft, inverse);
        auto found = c.plans.find(key);
        if (found != c.plans.end()) {
            found->second.used = ++c.clock;
            const bool measure = policy == PlanPolicy::measure_on_return && !found->second.plan->measured() &&
                                 worth_measuring(nfft);
            if (measure)
                found->second.plan = std::make_shared<const TransformPlan>(nfft, complex_samples, true, inverse);
            return found->second.plan;
        }
        auto plan = std::make_shared<const TransformPlan>(nfft, complex_samples, false, inverse);
        c.plans.emplace(key, Entry{plan, ++c.clock});
        c.evict_beyond(cache_bytes);
        return plan;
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
    struct Entry {
        std::shared_ptr<const TransformPlan> plan;
        std::uint64_t used;
    };

    struct Cache {
        std::mutex lock;
        std::map<std::tuple<PlanPolicy, bool, std::uint64_t, bool>, Entry> plans;
        std::uint64_t clock = 0;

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

    static Cache& cache() {
        static Cache c;
        return c;
    }

    std::uint64_t nfft_;
    bool complex_;
    bool measured_;
    bool inverse_;
    PlanOwner<T> plan_;
};

}  // namespace spectral_engine
