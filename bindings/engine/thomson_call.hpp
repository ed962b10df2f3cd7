// thomson_weights: from NumPy arrays to Thomson's adaptive weights
// (thomson_weights.hpp), with the interpreter lock released while they are
// iterated. bind_thomson puts the call into the module.
#pragma once

#include "accumulate_call.hpp"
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

inline std::uint64_t thomson_weights_call(ThomsonIn3 power, ThomsonIn1 ratios, ThomsonIn1 var, std::uint64_t max_iter,
                                          ThomsonOut2 psd, std::optional<ThomsonOut3> weights, std::int64_t threads) {
    const spectral_engine::ThomsonSettings s{power.shape(0), power.shape(1), power.shape(2), max_iter};
    if (ratios.shape(0) != s.tapers) throw std::invalid_argument("ratios must hold one value per taper");
    if (var.shape(0) != s.rows) throw std::invalid_argument("var must hold one value per row");
    if (psd.shape(0) != s.rows || psd.shape(1) != s.bins) throw std::invalid_argument("psd must be (rows, bins)");
    if (weights && (weights->shape(0) != s.rows || weights->shape(1) != s.tapers || weights->shape(2) != s.bins))
        throw std::invalid_argument("weights must be (rows, tapers, bins)");
    const unsigned t = checked_threads(threads);
    spectral_engine::WorkerPool* pool = nullptr;
    if (t > 1) {
        pool = &worker_pool();
        pool->grow(t - 1);
    }
    double* w = weights ? weights->data() : nullptr;
    nb::gil_scoped_release unlocked;
    return spectral_engine::thomson_weights(power.data(), ratios.data(), var.data(), s, psd.data(), w, pool, t);
}

// Thomson's adaptive weights, iterated per row as MNE-Python does.
inline void bind_thomson(nb::module_& m) {
    m.def("thomson_weights", &thomson_weights_call, nb::arg("power"), nb::arg("ratios"), nb::arg("var"),
          nb::kw_only(), nb::arg("max_iter"), nb::arg("psd"), nb::arg("weights") = nb::none(),
          nb::arg("threads") = 1,
          "Thomson's adaptive weights of each row of power (rows, tapers, bins; c(f) |X_k(f)|**2) with the "
          "concentration ratios and each row's variance var, iterated as MNE-Python does (every bin of a row "
          "until the mean square change of the weights is below 1e-10 at all of them, at most max_iter steps): "
          "writes the estimates into psd (rows, bins) and, if given, the final weights into weights (rows, "
          "tapers, bins); returns how many rows did not converge.");
}

}  // namespace welch_binding
