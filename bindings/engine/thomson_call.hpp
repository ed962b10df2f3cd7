// thomson_weights and adaptive_multitaper: from NumPy arrays to Thomson's
// adaptive weights (thomson_weights.hpp) and the fused adaptive estimate of
// whole signals (adaptive_multitaper.hpp), with the interpreter lock released
// while they run. bind_thomson puts the calls into the module.
#pragma once

#include "accumulate_call.hpp"
#include "adaptive_multitaper.hpp"
#include "thomson_weights.hpp"
#include "thread_count.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace welch_binding {

using ThomsonIn3 = nb::ndarray<const double, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using ThomsonIn1 = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using ThomsonOut2 = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using ThomsonOut3 = nb::ndarray<double, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using ThomsonOut2C = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

using ThomsonMissed = nb::ndarray<std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

inline std::uint64_t thomson_weights_call(ThomsonIn3 power, ThomsonIn1 ratios, ThomsonIn1 var, std::uint64_t max_iter,
                                          ThomsonOut2 psd, std::optional<ThomsonOut3> weights,
                                          std::optional<ThomsonMissed> missed, std::int64_t threads) {
    // The settings take rows, tapers and bins from power's three axes in that order: power of
    // shape (4, 3, 129) means 4 rows, 3 tapers and 129 bins, so ratios must hold 3 values, var 4
    // and psd must be (4, 129).
    const spectral_engine::ThomsonSettings s{power.shape(0), power.shape(1), power.shape(2), max_iter};
    if (ratios.shape(0) != s.tapers) throw std::invalid_argument("ratios must hold one value per taper");
    if (var.shape(0) != s.rows) throw std::invalid_argument("var must hold one value per row");
    if (psd.shape(0) != s.rows || psd.shape(1) != s.bins) throw std::invalid_argument("psd must be (rows, bins)");
    // weights is optional; when it is given, its shape must match power's in all three axes,
    // because the engine writes one weight per row, taper and bin into it.
    if (weights && (weights->shape(0) != s.rows || weights->shape(1) != s.tapers || weights->shape(2) != s.bins))
        throw std::invalid_argument("weights must be (rows, tapers, bins)");
    // missed is optional too; the engine marks each row that did not converge with one byte per
    // row.
    if (missed && missed->shape(0) != s.rows) throw std::invalid_argument("missed must hold one value per row");
    // The thread count is checked (1 to 1024) before any pool is obtained, so a bad count throws
    // before any work starts.
    const unsigned t = checked_threads(threads);
    spectral_engine::WorkerPool* pool = pool_for(t);
    // A null pointer tells the engine there is nowhere to write the final weights.
    double* w = weights ? weights->data() : nullptr;
    // All shape checks and pointer reads happen before the interpreter lock is released, because
    // they touch Python objects. The ndarray parameters live until the call returns, so the raw
    // pointers stay valid while the engine runs.
    nb::gil_scoped_release unlocked;
    return spectral_engine::thomson_weights(power.data(), ratios.data(), var.data(), s, psd.data(), w, pool, t,
                                            missed ? missed->data() : nullptr);
}

// Rows and signal length n come from x's shape, and the taper count from tapers' first axis. The
// tapers must have the same length as the signals.
inline std::uint64_t adaptive_multitaper_call(ThomsonOut2C x, ThomsonOut2C tapers, ThomsonIn1 ratios,
                                              std::uint64_t nfft, bool remove_dc, std::uint64_t first_bin,
                                              std::uint64_t last_bin, std::uint64_t max_iter, ThomsonOut2 psd,
                                              std::int64_t threads) {
    const spectral_engine::AdaptiveSettings a{x.shape(0), x.shape(1), tapers.shape(0), nfft, remove_dc,
                                              first_bin, last_bin, max_iter};
    if (tapers.shape(1) != a.n) throw std::invalid_argument("the tapers must be as long as the signals");
    if (ratios.shape(0) != a.tapers) throw std::invalid_argument("ratios must hold one value per taper");
    // psd holds only the iterated bins. For example, first_bin 10 and last_bin 65 need psd of
    // shape (rows, 55), for bins 10 to 64.
    if (psd.shape(0) != a.rows || psd.shape(1) != last_bin - first_bin)
        throw std::invalid_argument("psd must be (rows, last_bin - first_bin)");
    const unsigned t = checked_threads(threads);
    spectral_engine::WorkerPool* pool = pool_for(t);
    // The interpreter lock is released only after every check has passed, so a shape error is
    // raised as a Python exception rather than inside the engine.
    nb::gil_scoped_release unlocked;
    return spectral_engine::adaptive_multitaper(x.data(), tapers.data(), ratios.data(), a, psd.data(), pool, t);
}

// Thomson's adaptive weights, iterated per row as MNE-Python does.
inline void bind_thomson(nb::module_& m) {
    // Arguments after ratios are keyword-only. threads defaults to 1, so a caller who gives no
    // count runs the estimate on a single thread.
    m.def("adaptive_multitaper", &adaptive_multitaper_call, nb::arg("x"), nb::arg("tapers"), nb::arg("ratios"),
          nb::kw_only(), nb::arg("nfft"), nb::arg("remove_dc"), nb::arg("first_bin"), nb::arg("last_bin"),
          nb::arg("max_iter"), nb::arg("psd"), nb::arg("threads") = 1,
          "The adaptive multitaper estimate of each row of x (rows, n; float64) under the tapers (K, n) of the "
          "given concentration ratios, in MNE-Python's units (c(f) |X_k|**2 combined by Thomson's weights, not "
          "yet divided by the sampling rate): each row's tapered transforms of nfft points (its mean removed with "
          "remove_dc), MNE's variance from all bins, Thomson's iteration on bins first_bin .. last_bin - 1, "
          "written into psd (rows, last_bin - first_bin); returns how many rows did not converge.");
    // weights and missed default to None, which reaches the engine as null pointers. In that case
    // only psd is written, and the return value still counts the rows that did not converge.
    m.def("thomson_weights", &thomson_weights_call, nb::arg("power"), nb::arg("ratios"), nb::arg("var"),
          nb::kw_only(), nb::arg("max_iter"), nb::arg("psd"), nb::arg("weights") = nb::none(),
          nb::arg("missed") = nb::none(), nb::arg("threads") = 1,
          "Thomson's adaptive weights of each row of power (rows, tapers, bins; c(f) |X_k(f)|**2) with the "
          "concentration ratios and each row's variance var, iterated as MNE-Python does (every bin of a row "
          "until the mean square change of the weights is below 1e-10 at all of them, at most max_iter steps): "
          "writes the estimates into psd (rows, bins) and, if given, the final weights into weights (rows, "
          "tapers, bins), and 1 into missed (rows, uint8), if given, for each row that did not converge; returns "
          "how many rows did not converge.");
}

}  // namespace welch_binding
