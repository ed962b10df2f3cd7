// short_time and overlap_add: from NumPy arrays to the short-time engine and
// its inverse, with the interpreter lock released while they run.
//
// short_time: x's last axis is the signal, the other axes the channels (read
// in place through their strides). The rows go into `out`, a C-contiguous
// array of shape channels + (frequencies, columns) made by the caller, from
// column `column` on: the caller makes the output once and may fill it in
// pieces.
//
// overlap_add: z is (channels, bins, columns) of any strides, complex64 or
// complex128; the samples go into `out`, a C-contiguous (channels, samples)
// array, real (inverse real transforms) or complex, of z's precision.
#pragma once

#include "accumulate_call.hpp"
#include "overlap_add.hpp"
#include "short_time.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace welch_binding {

using RowsArray = nb::ndarray<nb::c_contig, nb::device::cpu>;

struct ShortTimeCall {
    spectral_engine::ShortTimeSettings settings;
    std::uint64_t first, count, column;
    unsigned threads;  // checked_threads'
};

template <typename T, typename S, typename O>
void short_time_as(const ShortTimeCall& call, const AnyArray& x, RowsArray& out) {
    const spectral_engine::StridedSignal<S> vx = strided_view<S>(x);
    if (out.ndim() != x.ndim() + 1) throw std::invalid_argument("out must have one axis more than x");
    for (std::size_t i = 0; i + 1 < x.ndim(); ++i)
        if (out.shape(i) != x.shape(i)) throw std::invalid_argument("out's channel axes differ from x's");
    if (out.shape(out.ndim() - 2) != call.settings.frequencies())
        throw std::invalid_argument("out's frequency axis has " + std::to_string(out.shape(out.ndim() - 2)) +
                                    " values, not " + std::to_string(call.settings.frequencies()));
    const std::uint64_t columns = out.shape(out.ndim() - 1);
    call.settings.validate();
    spectral_engine::WorkerPool* pool = pool_for(call.threads);
    O* rows = static_cast<O*>(out.data());
    nb::gil_scoped_release unlocked;
    engine_entry().short_time<T, S, O>()(call.settings, vx, call.first, call.count, rows, call.column, columns, pool,
                                         call.threads);
}

template <typename T, typename S>
void short_time_rows(const ShortTimeCall& call, const AnyArray& x, RowsArray& out) {
    const bool power = call.settings.mode == spectral_engine::RowMode::power;
    if (power ? out.dtype() != nb::dtype<T>() : out.dtype() != nb::dtype<std::complex<T>>())
        throw std::invalid_argument("out's dtype does not match the samples' precision and the mode");
    if (power) return short_time_as<T, S, T>(call, x, out);
    short_time_as<T, S, std::complex<T>>(call, x, out);
}

inline void short_time(const ShortTimeCall& call, const AnyArray& x, RowsArray& out) {
    if (x.ndim() < 1) throw std::invalid_argument("a signal array needs at least one axis");
    const nb::dlpack::dtype d = x.dtype();
    if (d == nb::dtype<double>()) return short_time_rows<double, double>(call, x, out);
    if (d == nb::dtype<float>()) return short_time_rows<float, float>(call, x, out);
    if (d == nb::dtype<std::complex<double>>()) return short_time_rows<double, std::complex<double>>(call, x, out);
    if (d == nb::dtype<std::complex<float>>()) return short_time_rows<float, std::complex<float>>(call, x, out);
    throw std::invalid_argument("signals must be float32, float64, complex64 or complex128");
}

struct OverlapAddCall {
    spectral_engine::OverlapAddSettings settings;
    std::uint64_t first, last;
    std::int64_t offset;
    unsigned threads;
};

template <typename T, typename O>
std::uint64_t overlap_add_as(const OverlapAddCall& call, const AnyArray& z, RowsArray& out) {
    if (out.ndim() != 2 || out.shape(0) != z.shape(0))
        throw std::invalid_argument("out must be (channels, samples) with z's channels");
    const spectral_engine::StridedColumns<T> columns{
        static_cast<const std::complex<T>*>(z.data()), z.shape(0), z.shape(1), z.shape(2),
        z.stride(0), z.stride(1), z.stride(2)};
    const spectral_engine::OverlapAdd<T> engine(call.settings);
    spectral_engine::WorkerPool* pool = pool_for(call.threads);
    O* samples = static_cast<O*>(out.data());
    nb::gil_scoped_release unlocked;
    return engine.compute(columns, call.first, call.last, call.offset, samples, out.shape(1), pool, call.threads);
}

// out real (an inverse real transform) or complex, of z's precision.
template <typename T>
std::uint64_t overlap_add_into(const OverlapAddCall& call, const AnyArray& z, RowsArray& out) {
    const bool real = !call.settings.complex_samples;
    if (real ? out.dtype() != nb::dtype<T>() : out.dtype() != nb::dtype<std::complex<T>>())
        throw std::invalid_argument("out's dtype does not match the transform's precision and kind");
    if (real) return overlap_add_as<T, T>(call, z, out);
    return overlap_add_as<T, std::complex<T>>(call, z, out);
}

// Returns the output samples whose normalisation is at or below 1e-10.
inline std::uint64_t overlap_add(const OverlapAddCall& call, const AnyArray& z, RowsArray& out) {
    if (z.ndim() != 3) throw std::invalid_argument("z must be (channels, bins, columns)");
    const nb::dlpack::dtype d = z.dtype();
    if (d == nb::dtype<std::complex<double>>()) return overlap_add_into<double>(call, z, out);
    if (d == nb::dtype<std::complex<float>>()) return overlap_add_into<float>(call, z, out);
    throw std::invalid_argument("z must be complex64 or complex128");
}

}  // namespace welch_binding
