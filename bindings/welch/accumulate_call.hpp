// State.accumulate: from NumPy arrays to the engine, with the interpreter
// lock released while the engine runs.
//
// The arrays' last axis is the signal; the other axes are the channels, read in
// place through their strides (zero for broadcast axes). The dtype picks the
// engine: float32 and complex64 run in single precision, float64 and
// complex128 in double. The caller (Python) has made the arrays aligned and of
// one of those dtypes; anything else is refused here.
#pragma once

#include "engine_dispatch.hpp"
#include "shared_state.hpp"
#include "welch/welch_engine.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace welch_binding {

namespace nb = nanobind;
namespace sw = spectral_engine::welch;

using AnyArray = nb::ndarray<nb::ro, nb::device::cpu>;

inline spectral_engine::WorkerPool& worker_pool() { return spectral_engine::ProcessPool::get(); }

template <typename S>
spectral_engine::StridedSignal<S> strided_view(const AnyArray& a) {
    if (a.ndim() < 1) throw std::invalid_argument("a signal array needs at least one axis");
    std::vector<std::uint64_t> shape;
    std::vector<std::int64_t> strides;
    for (std::size_t i = 0; i + 1 < a.ndim(); ++i) {
        shape.push_back(a.shape(i));
        strides.push_back(a.stride(i));
    }
    const std::size_t last = a.ndim() - 1;
    if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(S) != 0)
        throw std::invalid_argument("the signal array is not aligned for its dtype");
    return spectral_engine::StridedSignal<S>(static_cast<const S*>(a.data()), a.shape(last), a.stride(last), std::move(shape),
                                std::move(strides));
}

template <typename T, typename S>
void accumulate_as(SharedState& shared, const AnyArray& x, const AnyArray* y, std::uint64_t length,
                   unsigned threads) {
    const spectral_engine::StridedSignal<S> vx = strided_view<S>(x);
    std::vector<spectral_engine::StridedSignal<S>> vy;
    if (y) vy.push_back(strided_view<S>(*y));
    spectral_engine::WorkerPool* pool = nullptr;
    if (threads > 1) {
        pool = &worker_pool();
        pool->grow(threads - 1);
    }
    // Declared in this order, the state's lock is released before the
    // interpreter lock is taken back.
    nb::gil_scoped_release unlocked;
    std::unique_lock<std::shared_mutex> writing(shared.lock);
    engine_entry().accumulate<T, S>()(shared.state, vx, vy.empty() ? nullptr : &vy[0], length, pool, threads);
}

// Adds x's (and y's) whole segments to state; `length` is the length both are
// zero-padded to (the longer one's by default).
inline void accumulate(SharedState& state, const AnyArray& x, const AnyArray* y, std::int64_t length,
                       std::int64_t threads) {
    if (threads < 1 || threads > 1024) throw std::invalid_argument("threads must be between 1 and 1024");
    if (y && y->dtype() != x.dtype()) throw std::invalid_argument("x and y must have the same dtype");
    if (x.ndim() < 1 || (y && y->ndim() < 1)) throw std::invalid_argument("a signal array needs at least one axis");
    std::int64_t longest = static_cast<std::int64_t>(x.shape(x.ndim() - 1));
    if (y) longest = std::max(longest, static_cast<std::int64_t>(y->shape(y->ndim() - 1)));
    if (length < 0) length = longest;
    // Zero padding serves to reach the longer signal's end, or one segment at
    // most: a longer length would only add transforms of zeros (2**40 of
    // them, uninterruptible, for one mistaken argument).
    const auto nperseg = static_cast<std::int64_t>(state.state.settings().nperseg);
    if (length > longest && length - longest > nperseg)
        throw std::invalid_argument("length=" + std::to_string(length) + " pads the " + std::to_string(longest) +
                                    " samples by more than one segment of nperseg=" + std::to_string(nperseg));
    const auto n = static_cast<std::uint64_t>(length);
    const auto t = static_cast<unsigned>(threads);
    const nb::dlpack::dtype d = x.dtype();
    if (d == nb::dtype<double>()) return accumulate_as<double, double>(state, x, y, n, t);
    if (d == nb::dtype<float>()) return accumulate_as<float, float>(state, x, y, n, t);
    if (d == nb::dtype<std::complex<double>>()) return accumulate_as<double, std::complex<double>>(state, x, y, n, t);
    if (d == nb::dtype<std::complex<float>>()) return accumulate_as<float, std::complex<float>>(state, x, y, n, t);
    throw std::invalid_argument("signals must be float32, float64, complex64 or complex128");
}

}  // namespace welch_binding
