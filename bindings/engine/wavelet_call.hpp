// wavelet_bank: from NumPy arrays to the filter-bank engine
// (wavelet_bank.hpp), with the interpreter lock released while it runs.
//
// x is (members, groups, samples) of any strides; its dtype picks the
// precision (float32 and complex64 single, float64 and complex128 double).
// The taps come as one complex128 array with offsets (filters + 1) and one
// shift per filter. Results go into arrays the caller made, whose columns
// are contiguous and whose other axes may be views of a larger output:
// `rows` (members, groups, filters, columns) for the per-member outputs,
// `power_sums` and `unit_sums` (groups, filters, columns) for the sums,
// which are added to. bind_wavelets puts the call into the module.
#pragma once

#include "accumulate_call.hpp"
#include "state_conversions.hpp"
#include "thread_count.hpp"
#include "wavelet_bank.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <complex>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace welch_binding {

using OutArray = nb::ndarray<nb::device::cpu>;

// spectral_engine::BankOutput, in enum order.
inline constexpr std::array<const char*, 5> bank_output_names{"complex", "real", "power", "phase", "sums"};

struct WaveletCall {
    spectral_engine::FilterBank bank;
    spectral_engine::BankSettings settings;
    unsigned threads;
};

// An output array's strides (elements) after checking its dtype, its axes and
// that each row's columns are contiguous.
template <typename E>
std::vector<std::int64_t> target_strides(const OutArray& a, const std::vector<std::uint64_t>& shape,
                                         const char* name) {
    if (a.dtype() != nb::dtype<E>()) throw std::invalid_argument(std::string(name) + " has the wrong dtype");
    if (a.ndim() != shape.size()) throw std::invalid_argument(std::string(name) + " has the wrong number of axes");
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (a.shape(i) != shape[i]) throw std::invalid_argument(std::string(name) + " has the wrong shape");
    if (shape.back() > 1 && a.stride(a.ndim() - 1) != 1)
        throw std::invalid_argument(std::string(name) + "'s columns must be contiguous");
    std::vector<std::int64_t> strides;
    for (std::size_t i = 0; i + 1 < shape.size(); ++i) strides.push_back(a.stride(i));
    return strides;
}

template <typename T, typename S>
void wavelet_bank_as(const WaveletCall& call, const AnyArray& x, std::optional<OutArray>& rows,
                     std::optional<OutArray>& power_sums, std::optional<OutArray>& unit_sums) {
    const spectral_engine::StridedSignal<S> vx = strided_view<S>(x);
    const std::uint64_t members = x.shape(0), groups = x.shape(1), F = call.bank.filters(),
                        C = call.settings.columns;
    spectral_engine::BankTargets<T> t;
    if (call.settings.output == spectral_engine::BankOutput::sums) {
        if (power_sums) {
            const auto st = target_strides<T>(*power_sums, {groups, F, C}, "power_sums");
            t.power_sums = static_cast<T*>(power_sums->data());
            t.power_group_stride = st[0];
            t.power_filter_stride = st[1];
        }
        if (unit_sums) {
            const auto st = target_strides<std::complex<T>>(*unit_sums, {groups, F, C}, "unit_sums");
            t.unit_sums = static_cast<std::complex<T>*>(unit_sums->data());
            t.unit_group_stride = st[0];
            t.unit_filter_stride = st[1];
        }
    } else {
        if (!rows) throw std::invalid_argument("rows are needed for this output");
        const std::vector<std::uint64_t> shape{members, groups, F, C};
        const auto st = call.settings.output == spectral_engine::BankOutput::complex
                            ? target_strides<std::complex<T>>(*rows, shape, "rows")
                            : target_strides<T>(*rows, shape, "rows");
        t.rows = rows->data();
        t.member_stride = st[0];
        t.group_stride = st[1];
        t.filter_stride = st[2];
    }
    const spectral_engine::WaveletBank<T> engine(call.bank, call.settings);
    spectral_engine::WorkerPool* pool = pool_for(call.threads);
    nb::gil_scoped_release unlocked;
    engine.compute(vx, t, pool, call.threads);
}

inline void wavelet_bank(const WaveletCall& call, const AnyArray& x, std::optional<OutArray> rows,
                         std::optional<OutArray> power_sums, std::optional<OutArray> unit_sums) {
    if (x.ndim() != 3) throw std::invalid_argument("x must be (members, groups, samples)");
    const nb::dlpack::dtype d = x.dtype();
    if (d == nb::dtype<double>()) return wavelet_bank_as<double, double>(call, x, rows, power_sums, unit_sums);
    if (d == nb::dtype<float>()) return wavelet_bank_as<float, float>(call, x, rows, power_sums, unit_sums);
    if (d == nb::dtype<std::complex<double>>())
        return wavelet_bank_as<double, std::complex<double>>(call, x, rows, power_sums, unit_sums);
    if (d == nb::dtype<std::complex<float>>())
        return wavelet_bank_as<float, std::complex<float>>(call, x, rows, power_sums, unit_sums);
    throw std::invalid_argument("signals must be float32, float64, complex64 or complex128");
}

// The filter bank: wavelet transforms by FFT convolution.
inline void bind_wavelets(nb::module_& m) {
    m.def(
        "wavelet_bank",
        [](const AnyArray& x, nb::ndarray<const std::complex<double>, nb::ndim<1>, nb::c_contig, nb::device::cpu> taps,
           std::vector<std::uint64_t> offsets, std::vector<std::uint64_t> shifts, bool real_taps, std::uint64_t nfft,
           const std::string& output, std::int64_t start, std::int64_t step, std::uint64_t columns,
           std::optional<OutArray> rows, std::optional<OutArray> power_sums, std::optional<OutArray> unit_sums,
           std::int64_t threads) {
            WaveletCall call{spectral_engine::FilterBank{std::vector<std::complex<double>>(taps.data(),
                                                                                           taps.data() + taps.size()),
                                                         std::move(offsets), std::move(shifts), real_taps},
                             spectral_engine::BankSettings{
                                 nfft, parse<spectral_engine::BankOutput>(output, bank_output_names, "output"), start,
                                 step, columns},
                             checked_threads(threads)};
            wavelet_bank(call, x, std::move(rows), std::move(power_sums), std::move(unit_sums));
        },
        nb::arg("x"), nb::arg("taps"), nb::arg("offsets"), nb::arg("shifts"), nb::kw_only(), nb::arg("real_taps"),
        nb::arg("nfft"), nb::arg("output"), nb::arg("start") = 0, nb::arg("step") = 1, nb::arg("columns"),
        nb::arg("rows") = nb::none(), nb::arg("power_sums") = nb::none(), nb::arg("unit_sums") = nb::none(),
        nb::arg("threads") = 1,
        "Convolves each signal of x (members, groups, samples) with each filter (taps[offsets[f]:offsets[f+1]]), "
        "by transforms of nfft points; output column k of filter f is sample start + k * step of the full "
        "convolution shifted by shifts[f]. output 'complex', 'real', 'power' or 'phase' writes rows (members, "
        "groups, filters, columns); 'sums' adds |z|**2 into power_sums and z / |z| into unit_sums (groups, "
        "filters, columns) over the members.");
}

}  // namespace welch_binding
