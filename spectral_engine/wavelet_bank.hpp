// WaveletBank<T>: signals convolved with every filter of a bank, by FFT.
//
// Output sample t of filter f is sample t + shifts[f] of the full linear
// convolution of the signal with the filter's taps (x zero outside its n
// samples): with shift (M - 1) / 2 that is 'same' mode, centred as SciPy's
// and MNE's convolutions centre it. The work per signal is one forward
// transform of nfft points; per filter, one product with the filter's
// spectrum and one inverse transform, whose samples 0 .. n - 1 are the
// output directly: the taps are placed rotated by their shift (tap k at
// (k - shift) mod nfft), so the circular convolution of nfft points equals
// the linear one wherever nfft >= n + max(shift, M - 1 - shift).
//
// The signals are x[member][group][sample] (members are MNE's epochs,
// groups its channels). Per-member outputs write one row per (member,
// group, filter): the complex value, its real part, its power |z|^2 or its
// phase arg z. The sums add, over the members of a group, |z|^2 into
// power_sums and z / |z| into unit_sums (either or both), so that averages
// across epochs never hold the epochs' complex rows. Only the output's
// columns are written: column k is sample start + k * step (decimation).
//
// A real signal with real taps runs on half spectra (r2c, c2r); anything
// complex on whole ones, a real signal's upper half from the conjugate
// symmetry of its lower half.
//
// Threads: the filters' spectra of a block (at most spectra_bytes of them,
// or one filter) are computed once, in parallel, and shared; tasks then take
// whole signals (for the sums, whole groups, so that no two tasks add into
// one row) and ranges of the block's filters. A single signal skips the
// shared block: each task transforms its own filters, which is the same
// work. Every task holds three buffers of nfft points: memory beyond the
// output is O(threads x nfft) plus the block. Results do not depend on the
// threads: a row's sums are added in member order by one task.
#pragma once

#include "fftw_memory.hpp"
#include "memory_admission.hpp"
#include "strided_signal.hpp"
#include "transform_plan.hpp"
#include "worker_pool.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace spectral_engine {

enum class BankOutput : std::uint8_t { complex, real, power, phase, sums };

// The filters: taps of filter f are taps[offsets[f] .. offsets[f + 1]).
struct FilterBank {
    std::vector<std::complex<double>> taps;
    std::vector<std::uint64_t> offsets;  // filters + 1, from 0, not decreasing
    std::vector<std::uint64_t> shifts;   // one per filter
    bool real_taps = false;              // every tap's imaginary part is zero

    std::uint64_t filters() const noexcept { return shifts.size(); }
    std::uint64_t length(std::uint64_t f) const noexcept { return offsets[f + 1] - offsets[f]; }

    // The shortest transform that keeps filter f's output free of wrap-around
    // for signals of n samples.
    std::uint64_t reach(std::uint64_t f) const noexcept {
        const std::uint64_t m = length(f), s = shifts[f];
        return std::max(s, m > s + 1 ? m - 1 - s : std::uint64_t{0});
    }

    void validate() const {
        if (offsets.size() != shifts.size() + 1 || offsets.front() != 0 || offsets.back() != taps.size())
            throw std::invalid_argument("a filter bank needs filters + 1 offsets, from 0 to the number of taps");
        for (std::uint64_t f = 0; f < filters(); ++f)
            if (offsets[f + 1] <= offsets[f]) throw std::invalid_argument("every filter needs at least one tap");
    }
};

// Where results go: rows[member][group][filter][column] (per-member
// outputs, of O = std::complex<T> for complex and T otherwise), or
// power_sums and unit_sums [group][filter][column]; strides in elements,
// columns contiguous.
template <typename T>
struct BankTargets {
    void* rows = nullptr;
    std::int64_t member_stride = 0, group_stride = 0, filter_stride = 0;
    T* power_sums = nullptr;
    std::int64_t power_group_stride = 0, power_filter_stride = 0;
    std::complex<T>* unit_sums = nullptr;
    std::int64_t unit_group_stride = 0, unit_filter_stride = 0;
};

struct BankSettings {
    std::uint64_t nfft;
    BankOutput output;
    std::int64_t start, step;  // output column k is sample start + k * step
    std::uint64_t columns;
};

// W[k] = H[k] * X[k] for k < count, on the real and imaginary parts:
// std::complex's operator* tests every product for NaN (to recover C99's
// infinities), a branch that keeps the loop from vectorising.
template <typename T>
void multiply_spectra(const std::complex<T>* H, const std::complex<T>* X, std::complex<T>* W,
                      std::uint64_t count) noexcept {
    const T* h = reinterpret_cast<const T*>(H);
    const T* x = reinterpret_cast<const T*>(X);
    T* w = reinterpret_cast<T*>(W);
    for (std::uint64_t k = 0; k < count; ++k) {
        const T hr = h[2 * k], hi = h[2 * k + 1], xr = x[2 * k], xi = x[2 * k + 1];
        w[2 * k] = hr * xr - hi * xi;
        w[2 * k + 1] = hr * xi + hi * xr;
    }
}

template <typename T>
class WaveletBank {
public:
    // The filters' spectra shared at once: more filters than fit are done in
    // blocks (each block transforms every signal again).
    static constexpr std::uint64_t spectra_bytes = std::uint64_t{4} << 20;

    WaveletBank(FilterBank bank, BankSettings settings) : bank_(std::move(bank)), s_(settings) {
        bank_.validate();
        if (s_.nfft < 1 || s_.nfft > max_transform_length)
            throw std::invalid_argument("nfft must be between 1 and " + std::to_string(max_transform_length));
    }

    // Convolves every signal of x (outer shape (members, groups)) with every
    // filter into `targets`, on up to `threads` threads.
    template <typename S>
    void compute(const StridedSignal<S>& x, const BankTargets<T>& targets, WorkerPool* pool,
                 unsigned threads) const {
        static_assert(std::is_same_v<S, T> || std::is_same_v<S, std::complex<T>>, "samples are T or complex T");
        if (x.outer_shape().size() != 2) throw std::invalid_argument("signals must be (members, groups, samples)");
        const std::uint64_t n = x.length(), F = bank_.filters();
        for (std::uint64_t f = 0; f < F; ++f)
            if (s_.nfft < n + bank_.reach(f))
                throw std::invalid_argument("nfft=" + std::to_string(s_.nfft) + " is shorter than filter " +
                                            std::to_string(f) + " needs for " + std::to_string(n) + " samples");
        if (s_.columns > 0) {
            const std::int64_t last = s_.start + static_cast<std::int64_t>(s_.columns - 1) * s_.step;
            if (s_.start < 0 || last < 0 || static_cast<std::uint64_t>(std::max(s_.start, last)) >= n)
                throw std::invalid_argument("output columns must be samples of the signal");
        }
        const bool sums = s_.output == BankOutput::sums;
        if (sums ? targets.power_sums == nullptr && targets.unit_sums == nullptr : targets.rows == nullptr)
            throw std::invalid_argument("no output for the bank's results");
        const std::uint64_t members = x.outer_shape()[0], groups = x.outer_shape()[1];
        const std::uint64_t signals = members * groups;
        if (signals == 0 || F == 0 || s_.columns == 0) return;

        const bool half = !is_complex<S> && bank_.real_taps;
        Run<S> run{x, targets, half, n, members, groups,
                TransformPlan<T>::shared(s_.nfft, !half && is_complex<S>, PlanPolicy::measure_on_return),
                half ? nullptr : TransformPlan<T>::shared(s_.nfft, true, PlanPolicy::measure_on_return),
                TransformPlan<T>::shared(s_.nfft, !half, PlanPolicy::measure_on_return, true)};
        const std::uint64_t bins = half ? s_.nfft / 2 + 1 : s_.nfft;
        const unsigned threads_running = pool == nullptr ? 1 : std::max(1u, threads);
        const std::uint64_t per_block =
            signals == 1 ? F : std::clamp<std::uint64_t>(spectra_bytes / (bins * sizeof(std::complex<T>)), 1, F);
        require_memory(saturating_product(threads_running, 3 * s_.nfft * sizeof(std::complex<T>)) +
                           (signals == 1 ? 0 : per_block * bins * sizeof(std::complex<T>)),
                       "the transforms of a filter bank");

        auto run_tasks = [&](std::uint64_t count, const std::function<void(std::size_t)>& task) {
            if (pool == nullptr || count == 1) {
                for (std::size_t i = 0; i < count; ++i) task(i);
            } else {
                pool->run(count, task);
            }
        };
        const std::uint64_t units = sums ? groups : signals;
        for (std::uint64_t f0 = 0; f0 < F; f0 += per_block) {
            const std::uint64_t f1 = std::min(F, f0 + per_block), block = f1 - f0;
            FftwBuffer<std::complex<T>> spectra;
            if (signals > 1) {
                spectra = fftw_alloc<std::complex<T>>(block * bins);
                const std::uint64_t parts = std::min<std::uint64_t>(block, threads_running);
                run_tasks(parts, [&](std::size_t p) {
                    FftwBuffer<std::complex<T>> time = fftw_alloc<std::complex<T>>(s_.nfft);
                    for (std::uint64_t f = f0 + p * block / parts; f < f0 + (p + 1) * block / parts; ++f)
                        run.filter_spectrum(bank_, f, time.get(), spectra.get() + (f - f0) * bins);
                });
            }
            const std::uint64_t chunks = std::min<std::uint64_t>(units, threads_running == 1 ? 1 : 4 * threads_running);
            const std::uint64_t ranges =
                units >= threads_running ? 1 : std::min<std::uint64_t>(block, (threads_running + units - 1) / units);
            run_tasks(chunks * ranges, [&](std::size_t i) {
                const std::uint64_t c = i / ranges, r = i % ranges;
                run.task(bank_, s_, c * units / chunks, (c + 1) * units / chunks, f0 + r * block / ranges,
                         f0 + (r + 1) * block / ranges, f0, spectra.get());
            });
        }
    }

private:
    template <typename S>
    static constexpr bool is_complex = !std::is_same_v<S, T>;

    template <typename S>
    struct Run {
        const StridedSignal<S>& x;
        const BankTargets<T>& targets;
        bool half;
        std::uint64_t n, members, groups;
        std::shared_ptr<const TransformPlan<T>> forward, forward_complex, inverse;

        std::uint64_t bins(std::uint64_t nfft) const noexcept { return half ? nfft / 2 + 1 : nfft; }

        // Filter f's taps, rotated by its shift, transformed into `spectrum`
        // and divided by nfft (the inverse transform's scale, applied once
        // per filter rather than once per signal); `time` is scratch of nfft
        // complex values.
        void filter_spectrum(const FilterBank& bank, std::uint64_t f, std::complex<T>* time,
                             std::complex<T>* spectrum) const {
            const std::uint64_t nfft = forward->nfft();
            const std::int64_t N = static_cast<std::int64_t>(nfft), s = static_cast<std::int64_t>(bank.shifts[f]);
            const std::complex<double>* h = bank.taps.data() + bank.offsets[f];
            const std::int64_t m = static_cast<std::int64_t>(bank.length(f));
            auto at = [&](std::int64_t k) {
                const std::int64_t j = (k - s) % N;
                return static_cast<std::size_t>(j < 0 ? j + N : j);
            };
            if (half) {
                T* t = reinterpret_cast<T*>(time);
                std::fill(t, t + nfft, T(0));
                for (std::int64_t k = 0; k < m; ++k) t[at(k)] += static_cast<T>(h[k].real());
                forward->execute(t, spectrum);
            } else {
                std::fill(time, time + nfft, std::complex<T>(0));
                for (std::int64_t k = 0; k < m; ++k) time[at(k)] += std::complex<T>(h[k]);
                forward_complex->execute(time, spectrum);
            }
            const T scale = T(1) / static_cast<T>(nfft);
            for (std::uint64_t k = 0; k < bins(nfft); ++k) spectrum[k] *= scale;
        }

        // Signal c (member-major over (members, groups)) into its spectrum X;
        // `time` is scratch of nfft complex values.
        void signal_spectrum(std::uint64_t c, std::complex<T>* time, std::complex<T>* X) const {
            const std::uint64_t nfft = forward->nfft();
            const S* src = x.channel(c);
            const std::int64_t stride = x.stride();
            if constexpr (is_complex<S>) {
                for (std::uint64_t t = 0; t < n; ++t) time[t] = src[static_cast<std::int64_t>(t) * stride];
                std::fill(time + n, time + nfft, std::complex<T>(0));
                forward->execute(time, X);
            } else {
                T* t = reinterpret_cast<T*>(time);
                for (std::uint64_t j = 0; j < n; ++j) t[j] = src[static_cast<std::int64_t>(j) * stride];
                std::fill(t + n, t + nfft, T(0));
                forward->execute(t, X);
                // The upper half of a real signal's whole spectrum mirrors the lower.
                if (!half)
                    for (std::uint64_t k = nfft / 2 + 1; k < nfft; ++k) X[k] = std::conj(X[nfft - k]);
            }
        }

        // Signals (or, for sums, groups) u0 .. u1 - 1 with filters f0 .. f1 - 1;
        // spectra holds the block's from filter `first` on, or is null (one
        // signal: each filter transformed here).
        void task(const FilterBank& bank, const BankSettings& s, std::uint64_t u0, std::uint64_t u1,
                  std::uint64_t f0, std::uint64_t f1, std::uint64_t first, const std::complex<T>* spectra) const {
            const std::uint64_t nfft = s.nfft, nb = bins(nfft);
            FftwBuffer<std::complex<T>> X = fftw_alloc<std::complex<T>>(nfft), W = fftw_alloc<std::complex<T>>(nfft),
                                        time = fftw_alloc<std::complex<T>>(nfft);
            const bool sums = s.output == BankOutput::sums;
            for (std::uint64_t u = u0; u < u1; ++u) {
                // For sums, unit u is a group and every member of it is added in order.
                for (std::uint64_t m = 0; m < (sums ? members : 1); ++m) {
                    const std::uint64_t c = sums ? m * groups + u : u;
                    signal_spectrum(c, time.get(), X.get());
                    for (std::uint64_t f = f0; f < f1; ++f) {
                        if (spectra == nullptr) {
                            filter_spectrum(bank, f, time.get(), W.get());
                            multiply_spectra(W.get(), X.get(), W.get(), nb);
                        } else {
                            multiply_spectra(spectra + (f - first) * nb, X.get(), W.get(), nb);
                        }
                        if (half) {
                            T* z = reinterpret_cast<T*>(time.get());
                            inverse->execute(W.get(), z);
                            write(s, z, c / groups, c % groups, f);
                        } else {
                            inverse->execute(W.get(), time.get());
                            write(s, time.get(), c / groups, c % groups, f);
                        }
                    }
                }
            }
        }

        // Sample z[start + k * step] of the convolution into column k of the
        // output, for every column.
        template <typename Z>
        void write(const BankSettings& s, const Z* z, std::uint64_t member, std::uint64_t group,
                   std::uint64_t f) const {
            const std::int64_t F = static_cast<std::int64_t>(f), g = static_cast<std::int64_t>(group),
                               mb = static_cast<std::int64_t>(member);
            auto sample = [&](std::uint64_t k) {
                return std::complex<T>(z[s.start + static_cast<std::int64_t>(k) * s.step]);
            };
            const BankTargets<T>& o = targets;
            const std::int64_t row = mb * o.member_stride + g * o.group_stride + F * o.filter_stride;
            switch (s.output) {
            case BankOutput::complex: {
                std::complex<T>* out = static_cast<std::complex<T>*>(o.rows) + row;
                for (std::uint64_t k = 0; k < s.columns; ++k) out[k] = sample(k);
                break;
            }
            case BankOutput::real: {
                T* out = static_cast<T*>(o.rows) + row;
                for (std::uint64_t k = 0; k < s.columns; ++k) out[k] = sample(k).real();
                break;
            }
            case BankOutput::power: {
                T* out = static_cast<T*>(o.rows) + row;
                for (std::uint64_t k = 0; k < s.columns; ++k) out[k] = std::norm(sample(k));
                break;
            }
            case BankOutput::phase: {
                T* out = static_cast<T*>(o.rows) + row;
                for (std::uint64_t k = 0; k < s.columns; ++k) out[k] = std::arg(sample(k));
                break;
            }
            case BankOutput::sums: {
                if (o.power_sums != nullptr) {
                    T* out = o.power_sums + g * o.power_group_stride + F * o.power_filter_stride;
                    for (std::uint64_t k = 0; k < s.columns; ++k) out[k] += std::norm(sample(k));
                }
                if (o.unit_sums != nullptr) {
                    std::complex<T>* out = o.unit_sums + g * o.unit_group_stride + F * o.unit_filter_stride;
                    // z / |z| as MNE forms it: NaN where z is zero.
                    for (std::uint64_t k = 0; k < s.columns; ++k) {
                        const std::complex<T> v = sample(k);
                        out[k] += v / std::abs(v);
                    }
                }
                break;
            }
            }
        }
    };

    FilterBank bank_;
    BankSettings s_;
};

}  // namespace spectral_engine
