// TransformPlan<T>: the forward transform of one segment, shared by every
// thread, call and estimator of the process.
//
// FFTW allows executing one plan on other arrays from several threads at once,
// provided the arrays have the alignment of those it was planned on: planning
// happens on fftw_malloc'd scratch buffers and every execution uses
// fftw_malloc'd buffers too. So one plan per (policy, real or complex samples,
// length) serves everyone, and it is cached for the process, made under the
// cache's lock with FFTW's planner lock registered, so that two callers never
// plan at once. The cache is the process's: it lives in libvantel_fftw.so
// (fftw_state.hpp, fftw_state.cpp), whichever library asks for a plan.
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
// Every FFTW planner call runs under the process's planner lock: FFTW's
// planner and its wisdom are global state. Looking plans up takes only the
// cache's own lock, so a call never waits for a measurement to find its plan.
// A fork waits for a running measurement (holding no lock of ours in the
// child), and the planner thread is detached: it owns nothing that exit
// destroys (the cache and the lock are never destroyed), so it neither blocks
// the process's exit nor outlives what it uses.
//
// The cache holds plans of at most cache_bytes in all, least recently used
// out; a plan still in use outlives its eviction through its shared owner.
#pragma once

#include "fftw_memory.hpp"
#include "fftw_precision.hpp"
#include "fftw_state.hpp"
#include "memory_admission.hpp"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <tuple>

namespace spectral_engine {

enum class PlanPolicy : std::uint8_t { estimate = 0, measure_on_return = 1 };

struct ProcessFork;

template <typename T>
class VANTEL_FFTW_API TransformPlan {
public:
    // Measured plans run faster than estimated ones, but measuring a length
    // costs far more than one call saves, and much more for lengths with
    // large prime factors. So only lengths of at most measure_limit with
    // prime factors of at most 7 are measured (make bench's Welch rows
    // "first two calls of a process" and "over the transforms alone"
    // measure both sides).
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

    // Throws std::invalid_argument for a length FFTW does not take,
    // MemoryLimitError or std::bad_alloc when there is no memory for it.
    TransformPlan(std::uint64_t nfft, bool complex_samples, Planning how, bool inverse = false);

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
                                                       bool inverse = false);

    // Waits until no measurement runs in the background (tests, and callers
    // that want the measured plans before timing).
    static void wait_for_measurements();

    // Forgets every cached plan; plans in use live on with their users.
    static void clear_cache();

    static std::size_t cached_plans();

private:
    using Key = std::tuple<PlanPolicy, bool, std::uint64_t, bool>;  // policy, complex, length, inverse
    struct Cache;  // fftw_state.cpp's: the process's plans of precision T

    friend struct ProcessFork;  // the fork handler takes the cache's lock

    static Cache& cache();
    static void measure(Key key) noexcept;

    std::uint64_t nfft_;
    bool complex_;
    bool measured_ = false;
    bool inverse_;
    PlanOwner<T> plan_;
};

// Defined once, in libvantel_fftw.so: every library uses its cache.
extern template class TransformPlan<double>;
extern template class TransformPlan<float>;

}  // namespace spectral_engine
