// The State's calls that are more than a conversion: making one from its
// settings, merging two, finishing one. Each takes the states' locks
// (shared_state.hpp) and releases the interpreter lock while the engine
// works; the module's binding file only names them.
#pragma once

#include "accumulate_call.hpp"
#include "shared_state.hpp"
#include "state_conversions.hpp"
#include "thread_count.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace welch_binding {

using WindowArray = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
using WeightArray = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// A new state in `self`'s memory. `window` is one window of nperseg values
// (1-D) or rows of tapers (2-D), averaged with `taper_weights`.
inline void make_state(SharedState* self, const std::string& kind, const std::string& average,
                       const std::string& detrend, const std::string& scaling, std::uint64_t nperseg,
                       std::int64_t noverlap, std::uint64_t nfft, double fs, bool onesided, bool complex_samples,
                       const WindowArray& window, std::uint64_t channels,
                       const std::optional<WeightArray>& taper_weights, bool omit_nonfinite) {
    if (window.ndim() != 1 && window.ndim() != 2)
        throw std::invalid_argument("window must be one window (1-D) or rows of tapers (2-D)");
    std::vector<double> w(window.data(), window.data() + window.size());
    std::vector<double> g;
    if (taper_weights) g.assign(taper_weights->data(), taper_weights->data() + taper_weights->size());
    new (self) SharedState(sw::WelchState(settings_from(kind, average, detrend, scaling, nperseg, noverlap, nfft, fs,
                                                        onesided, complex_samples, std::move(w), std::move(g),
                                                        omit_nonfinite),
                                          channels));
}

// A new state: `self`'s segments followed by `later`'s.
inline SharedState* merged(const SharedState& self, const SharedState& later) {
    nb::gil_scoped_release unlocked;
    std::shared_lock<std::shared_mutex> a(self.lock);
    std::shared_lock<std::shared_mutex> b;  // the same state twice is locked once
    if (&later != &self) b = std::shared_lock<std::shared_mutex>(later.lock);
    return new SharedState(self.state.merged(later.state));
}

// (Pxx, Pyy, Pxy), scaled and averaged; a median sorts every bin's segments,
// on up to `threads` threads.
inline nb::tuple finish(const SharedState& self, std::int64_t threads) {
    const unsigned t = checked_threads(threads);
    spectral_engine::WorkerPool* pool = pool_for(t);
    sw::WelchResult r;
    {
        nb::gil_scoped_release unlocked;
        std::shared_lock<std::shared_mutex> reading(self.lock);
        r = self.state.finish(pool, t);
    }
    return finish_to_numpy(std::move(r), self.state.settings());
}

}  // namespace welch_binding
