// SegmentPlan<T>: the forward transform of one segment, shared by every thread.
//
// One plan per (precision, real or complex samples, nfft) serves all threads
// and calls: FFTW allows executing one plan on other arrays from several
// threads at once, provided the arrays have the alignment of those it was
// planned on; planning happens on fftw_malloc'd scratch buffers and every
// execution uses fftw_malloc'd buffers too. Plans are cached for the process
// (FFTW_MEASURE pays off only when its plans are reused) and made under the
// cache's lock with FFTW's planner lock registered, so that two callers never
// plan at once.
#pragma once

#include "../memory_admission.hpp"
#include "fftw_precision.hpp"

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

namespace spectral_engine::welch {

template <typename T>
class SegmentPlan {
public:
    // Measured plans run about 30% faster than estimated ones, but measuring
    // costs 0.1 to 0.6 s for lengths up to 16384 made of small primes (2 s
    // for 4099): more than one call saves. So a length is first planned with
    // FFTW_ESTIMATE and measured when it is asked for again, and only when
    // it is at most measure_limit with prime factors of at most 7.
    static constexpr std::uint64_t measure_limit = 16384;

    static bool worth_measuring(std::uint64_t nfft) noexcept {
        if (nfft > measure_limit) return false;
        for (std::uint64_t p : {2, 3, 5, 7})
            while (nfft % p == 0) nfft /= p;
        return nfft == 1;
    }

    SegmentPlan(std::uint64_t nfft, bool complex_samples, bool measure)
        : nfft_(nfft), complex_(complex_samples), measured_(measure) {
        if (nfft < 1 || nfft > static_cast<std::uint64_t>(INT_MAX))
            throw std::invalid_argument("transform length out of range: " + std::to_string(nfft));
        make_planners_thread_safe();
        // FFTW's plan data has been measured at up to 40 bytes per point for
        // large primes; the scratch buffers take 16 more (complex) or 12 (real).
        require_memory(saturating_product(nfft, 64), "an FFT plan of length " + std::to_string(nfft));
        const unsigned flags = measure ? FFTW_MEASURE : FFTW_ESTIMATE;
        const int n = static_cast<int>(nfft);
        // FFTW_MEASURE overwrites its arrays: plan on scratch buffers.
        auto out = fftw_alloc<std::complex<T>>(complex_ ? nfft : nfft / 2 + 1);
        if (complex_) {
            auto in = fftw_alloc<std::complex<T>>(nfft);
            plan_.reset(Fftw<T>::plan_c2c(n, in.get(), out.get(), flags));
        } else {
            auto in = fftw_alloc<T>(nfft);
            plan_.reset(Fftw<T>::plan_r2c(n, in.get(), out.get(), flags));
        }
        if (!plan_) throw std::bad_alloc();
    }

    // Plans are shared, never copied: a copy would destroy the plan twice.
    SegmentPlan(const SegmentPlan&) = delete;
    SegmentPlan& operator=(const SegmentPlan&) = delete;

    std::uint64_t nfft() const noexcept { return nfft_; }
    bool measured() const noexcept { return measured_; }
    bool complex_samples() const noexcept { return complex_; }

    // Transforms in (nfft values) into out (bins): both from fftw_malloc.
    void execute(T* in, std::complex<T>* out) const noexcept { Fftw<T>::execute_r2c(plan_.get(), in, out); }
    void execute(std::complex<T>* in, std::complex<T>* out) const noexcept {
        Fftw<T>::execute_c2c(plan_.get(), in, out);
    }

    // The process's plan for this configuration: estimated on first use,
    // measured on the second (see worth_measuring). The cache keeps a
    // bounded number of plans; a plan still in use outlives its replacement
    // or eviction through its shared owner.
    static std::shared_ptr<const SegmentPlan> shared(std::uint64_t nfft, bool complex_samples) {
        static std::mutex lock;
        static std::map<std::tuple<bool, std::uint64_t>, std::shared_ptr<const SegmentPlan>> cache;
        constexpr std::size_t capacity = 32;
        std::lock_guard<std::mutex> guard(lock);
        const auto key = std::make_tuple(complex_samples, nfft);
        auto found = cache.find(key);
        if (found != cache.end()) {
            if (found->second->measured() || !worth_measuring(nfft)) return found->second;
            found->second = std::make_shared<const SegmentPlan>(nfft, complex_samples, true);
            return found->second;
        }
        auto plan = std::make_shared<const SegmentPlan>(nfft, complex_samples, false);
        if (cache.size() >= capacity) cache.erase(cache.begin());
        cache.emplace(key, plan);
        return plan;
    }

private:
    std::uint64_t nfft_;
    bool complex_;
    bool measured_;
    PlanOwner<T> plan_;
};

}  // namespace spectral_engine::welch
