// State.accumulate: from NumPy arrays to the engine, with the interpreter
// lock released while the engine runs.
//
// The arrays' last axis is the signal; the other axes are the channels, read in
// place through their strides (zero for broadcast axes). The dtype picks the
// engine: float32 and complex64 run in single precision, float64 and
// complex128 in double. The caller (Python) has made the arrays aligned and of
// one of those dtypes; anything else is refused here.
#pragma once

#include "thread_count.hpp"
#include "engine_dispatch.hpp"
#include "shared_state.hpp"
#include "joined_signal.hpp"
#include "welch/welch_engine.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace welch_binding {

namespace nb = nanobind;
namespace sw = spectral_engine::welch;

using AnyArray = nb::ndarray<nb::ro, nb::device::cpu>;

inline spectral_engine::WorkerPool& worker_pool() { return spectral_engine::ProcessPool::get(); }

// The process's pool, grown to serve a call on `threads` threads (its
// workers and the calling thread); null for one thread, which runs the call
// on the caller alone.
inline spectral_engine::WorkerPool* pool_for(unsigned threads) {
    if (threads <= 1) return nullptr;
    spectral_engine::WorkerPool& pool = worker_pool();
    pool.grow(threads - 1);
    return &pool;
}

// The array's samples from `first` on, read in place.
template <typename S>
spectral_engine::StridedSignal<S> strided_view(const AnyArray& a, std::uint64_t first = 0) {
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
    if (first > a.shape(last)) throw std::invalid_argument("a signal's first sample lies past its end");
    // No pointer arithmetic past the last sample: a view of nothing keeps the array's start.
    const S* data = static_cast<const S*>(a.data());
    if (first < a.shape(last)) data += static_cast<std::ptrdiff_t>(first) * a.stride(last);
    return spectral_engine::StridedSignal<S>(data, a.shape(last) - first, a.stride(last), std::move(shape),
                                             std::move(strides));
}

// The engine's table entry for these pieces, on up to `threads` threads;
// the state's lock is held while the engine runs, the interpreter lock not.
template <typename T, typename S>
void accumulate_pieces(SharedState& shared, std::span<const sw::Piece<S>> pieces, unsigned threads) {
    spectral_engine::WorkerPool* pool = pool_for(threads);
    // Declared in this order, the state's lock is released before the
    // interpreter lock is taken back.
    nb::gil_scoped_release unlocked;
    std::unique_lock<std::shared_mutex> writing(shared.lock);
    engine_entry().accumulate<T, S>()(shared.state, pieces, pool, threads);
}

template <typename T, typename S>
void accumulate_as(SharedState& shared, const AnyArray& x, const AnyArray* y, std::uint64_t length,
                   unsigned threads) {
    const spectral_engine::StridedSignal<S> vx = strided_view<S>(x);
    std::vector<spectral_engine::StridedSignal<S>> vy;
    if (y) vy.push_back(strided_view<S>(*y));
    const sw::Piece<S> piece{&vx, vy.empty() ? nullptr : &vy[0], length};
    accumulate_pieces<T, S>(shared, std::span<const sw::Piece<S>>(&piece, 1), threads);
}

// Adds x's (and y's) whole segments to state; `length` is the length both are
// zero-padded to (the longer one's by default).
inline void accumulate(SharedState& state, const AnyArray& x, const AnyArray* y, std::int64_t length,
                       std::int64_t threads) {
    checked_threads(threads);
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

// A stream's update, in one engine call: the held samples of each input
// (fewer than a segment, carried from earlier blocks) followed by its block's
// samples [head_start, head_stop) are one signal (JoinedSignal); the block's
// samples from `tail` on are another, read in place. Their whole segments go
// into the state as one change.
template <typename T, typename S>
void accumulate_joined_as(SharedState& shared, const std::vector<AnyArray>& held, const std::vector<AnyArray>& block,
                          std::uint64_t head_start, std::uint64_t head_stop, std::uint64_t tail, unsigned threads) {
    namespace se = spectral_engine;
    std::vector<se::StridedSignal<S>> from, own;
    for (std::size_t i = 0; i < block.size(); ++i) {
        from.push_back(strided_view<S>(held[i]));
        own.push_back(strided_view<S>(block[i], tail));
    }
    const se::StridedSignal<S> whole = strided_view<S>(block[0]);
    for (std::size_t i = 0; i < block.size(); ++i) {
        if (from[i].outer_shape() != whole.outer_shape() || own[i].outer_shape() != whole.outer_shape())
            throw std::invalid_argument("the held samples and the blocks must have the same channels");
        if (own[i].length() != own[0].length() || from[i].length() != from[0].length())
            throw std::invalid_argument("the inputs must hold as many samples each");
    }
    if (head_start > head_stop || head_stop > whole.length())
        throw std::invalid_argument("the joined samples must lie within the block");
    const std::uint64_t width = from[0].length() + (head_stop - head_start);
    // Fewer samples than a segment hold no segment: nothing to copy.
    const bool joining = width >= shared.state.settings().nperseg && whole.channels() != 0;
    std::vector<se::JoinedSignal<S>> joined;
    joined.reserve(block.size());  // the views below point into these: no reallocation
    std::vector<se::StridedSignal<S>> joined_views;
    for (std::size_t i = 0; joining && i < block.size(); ++i) {
        joined.emplace_back(from[i], strided_view<S>(block[i], head_start), head_stop - head_start);
        joined_views.push_back(joined.back().view());
    }
    std::vector<sw::Piece<S>> pieces;
    if (joining) pieces.push_back({&joined_views[0], joined_views.size() > 1 ? &joined_views[1] : nullptr, width});
    pieces.push_back({&own[0], own.size() > 1 ? &own[1] : nullptr, own[0].length()});
    accumulate_pieces<T, S>(shared, std::span<const sw::Piece<S>>(pieces), threads);
}

inline void accumulate_joined(SharedState& state, const std::vector<AnyArray>& held,
                              const std::vector<AnyArray>& block, std::uint64_t head_start, std::uint64_t head_stop,
                              std::uint64_t tail, std::int64_t threads) {
    checked_threads(threads);
    if (block.empty() || block.size() > 2 || held.size() != block.size())
        throw std::invalid_argument("give one or two blocks, and as many arrays of held samples");
    const nb::dlpack::dtype d = block[0].dtype();
    for (std::size_t i = 0; i < block.size(); ++i)
        if (block[i].dtype() != d || held[i].dtype() != d)
            throw std::invalid_argument("the held samples and the blocks must have the same dtype");
    const auto t = static_cast<unsigned>(threads);
    if (d == nb::dtype<double>())
        return accumulate_joined_as<double, double>(state, held, block, head_start, head_stop, tail, t);
    if (d == nb::dtype<float>())
        return accumulate_joined_as<float, float>(state, held, block, head_start, head_stop, tail, t);
    if (d == nb::dtype<std::complex<double>>())
        return accumulate_joined_as<double, std::complex<double>>(state, held, block, head_start, head_stop, tail, t);
    if (d == nb::dtype<std::complex<float>>())
        return accumulate_joined_as<float, std::complex<float>>(state, held, block, head_start, head_stop, tail, t);
    throw std::invalid_argument("signals must be float32, float64, complex64 or complex128");
}

}  // namespace welch_binding
