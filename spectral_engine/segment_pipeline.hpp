// The one pipeline of every estimator: segments of a signal -> detrend and
// window (one fused load) -> transform -> a sink.
//
// A Segments<T, S> says where segment k of one signal lies and how it is
// loaded, under each of its tapers (one window, or several: multitaper);
// run_segments loads, transforms and hands each segment's transform (and, for
// two signals, the other's) to a sink, which is all an estimator adds: Welch's
// mean, median and extremes and the multitaper's weighted average are sinks
// (welch/welch_sinks.hpp), and so is the fixed estimators' scaled sum
// (ostran_fftw.hpp). An estimate that keeps every segment's row (a
// spectrogram) is another sink on the same loop.
//
// A sink is called as sink(k, j, X, Y) for segments k = first .. last - 1 in
// order and, within a segment, for tapers j = 0 .. tapers - 1, with X the
// transform of x's segment k under taper j (bins values) and Y that of y's,
// or null for one signal. It must not keep the pointers: the buffers are
// reused for the next transform.
//
// Run with Nonfinite::omit, the pipeline leaves out a segment holding a NaN
// or an infinity (in x, or in y for two signals): it is not transformed, and
// the sink is told by sink.omit(k) once, instead of being called for its
// tapers. The check is part of the segment's load (segment_loader.hpp), and
// the skip a branch per segment.
#pragma once

#include "segment_loader.hpp"
#include "transform_plan.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <type_traits>

namespace spectral_engine {

// What the pipeline does with a segment that holds a NaN or an infinity:
// transform it as any other (its spectra turn non-finite), or leave it out.
enum class Nonfinite : std::uint8_t { propagate = 0, omit = 1 };

// Whole segments of nperseg samples, step apart, in `length` samples:
// SciPy's (length - noverlap) // step, 0 for a signal shorter than a segment.
// Counted in 64 bits, so no length is too long to count.
inline std::uint64_t segments_in(std::uint64_t length, std::uint64_t nperseg, std::uint64_t step) noexcept {
    return length < nperseg || step == 0 ? 0 : (length - nperseg) / step + 1;
}

// The segments of one signal of `length` samples (`stride` elements apart)
// starting at `base`; samples past the end read as zeros (the zero padding of
// the shorter of two signals).
template <typename T, typename S>
struct Segments {
    const S* base;
    std::int64_t stride;
    std::uint64_t length;
    std::uint64_t nperseg;
    std::uint64_t step;
    std::uint64_t nfft;
    Detrend detrend;
    const T* window;           // tapers rows of nperseg values, or null for none
    std::uint64_t tapers = 1;  // windows applied to each segment in turn

    // Loads segment k under taper j into out[0, nfft); false when a sample
    // read was not finite (see load_segment for what Check adds).
    template <bool Check = false>
    bool load(std::uint64_t k, std::uint64_t j, S* out) const noexcept {
        const std::uint64_t start = k * step;
        const std::uint64_t present = start >= length ? 0 : std::min(nperseg, length - start);
        return load_segment<T, S, Check>(base + static_cast<std::int64_t>(start) * stride, stride, present, nperseg,
                                         nfft, detrend, window ? window + j * nperseg : nullptr, out);
    }

    // Loads segments k and, when `second`, k + 1 under taper j into out[0,
    // nfft) as one complex sequence (load_pair): real samples only.
    template <bool Check = false>
    PairFinite load_pair(std::uint64_t k, bool second, std::uint64_t j, std::complex<T>* out) const noexcept {
        static_assert(std::is_same_v<S, T>, "pairs of segments are of real samples");
        auto at = [this](std::uint64_t start) { return base + static_cast<std::int64_t>(start) * stride; };
        auto present = [this](std::uint64_t start) { return start >= length ? 0 : std::min(nperseg, length - start); };
        const std::uint64_t a = k * step, b = (k + 1) * step;
        return spectral_engine::load_pair<T, Check>(at(a), present(a), second ? at(b) : nullptr, second ? present(b) : 0,
                                                    stride, nperseg, nfft, detrend,
                                                    window ? window + j * nperseg : nullptr, out);
    }
};

// A caller's transform buffers, from fftw_malloc for the shared plan: one
// input (x's segment is transformed before y's is loaded) and an output per
// signal (out_y null for one signal).
template <typename T, typename S>
struct TransformBuffers {
    S* in;
    std::complex<T>* out_x;
    std::complex<T>* out_y;
};

// Segments first .. last - 1 of x (and of y, when given) through plan into sink.
template <Nonfinite Policy = Nonfinite::propagate, typename T, typename S, typename Sink>
void run_segments(const Segments<T, S>& x, const std::type_identity_t<Segments<T, S>>* y, const TransformPlan<T>& plan,
                  const TransformBuffers<T, S>& buffers, std::uint64_t first, std::uint64_t last, Sink&& sink) {
    constexpr bool omit = Policy == Nonfinite::omit;
    for (std::uint64_t k = first; k < last; ++k)
        for (std::uint64_t j = 0; j < x.tapers; ++j) {
            // Every taper reads the same samples: the first decides.
            [[maybe_unused]] const bool x_finite = x.template load<omit>(k, j, buffers.in);
            if constexpr (omit) {
                if (!x_finite) {
                    sink.omit(k);
                    break;
                }
            }
            plan.execute(buffers.in, buffers.out_x);
            if (y) {
                [[maybe_unused]] const bool y_finite = y->template load<omit>(k, j, buffers.in);
                if constexpr (omit) {
                    if (!y_finite) {
                        sink.omit(k);
                        break;
                    }
                }
                plan.execute(buffers.in, buffers.out_y);
            }
            sink(k, j, static_cast<const std::complex<T>*>(buffers.out_x),
                 static_cast<const std::complex<T>*>(y ? buffers.out_y : nullptr));
        }
}

// Two segments of a real signal for the price of about one: segments k and
// k + 1 go into one complex sequence z = a + i b, whose transform Z holds
// both, A_m = (Z_m + conj(Z_{n-m})) / 2 and B_m = (Z_m - conj(Z_{n-m})) / 2i.
// What a mean adds needs neither alone:
//   |A_m|^2 + |B_m|^2 = (|Z_m|^2 + |Z_{n-m}|^2) / 2
// and, with the segments of y in W the same way,
//   conj(A_m) C_m + conj(B_m) D_m = (conj(Z_m) W_m + Z_{n-m} conj(W_{n-m})) / 2,
// identities in which nothing cancels, so the sums are as accurate as from
// each segment's own transform. FFTW's complex transform of n points costs
// less than two real ones for short lengths (in single precision, whose real
// transforms lack vector code, up to longer ones) and more beyond:
// pairs_pay says where pairs are used, and the rows "welch ... over the
// transforms alone" of make bench's Welch table measure that choice.
//
// The buffers: one complex input per signal (so that an omitted segment's
// half can be cleared in both after both are loaded) and one complex output
// per signal, nfft values each.
template <typename T>
struct PairBuffers {
    std::complex<T>* in_x;
    std::complex<T>* in_y;
    std::complex<T>* out_x;
    std::complex<T>* out_y;
};

// Whether a mean of real segments of nfft points in T is faster in pairs.
template <typename T>
constexpr bool pairs_pay(std::uint64_t nfft) noexcept {
    return nfft >= 16 && nfft <= (std::is_same_v<T, float> ? 8192 : 2048);
}

namespace pipeline_detail {

// Clears the real (part 0) or imaginary (part 1) halves of z[0, n).
template <typename T>
void clear_part(std::complex<T>* z, std::uint64_t n, int part) noexcept {
    T* v = reinterpret_cast<T*>(z);
    for (std::uint64_t i = 0; i < n; ++i) v[2 * i + part] = T(0);
}

}  // namespace pipeline_detail

// Segments first .. last - 1 of real x (and y), two at a time, through the
// complex plan of nfft points: the sink is called as sink.pair(j, Z, W, nfft)
// per pair and taper, Z holding the transform of segments k and k + 1 of x
// (W of y, or null) as above; an odd last segment is paired with zeros, which
// the identities take as a segment that adds nothing. With Nonfinite::omit
// a segment holding a NaN or an infinity (in x or in y) is reported by
// sink.omit(k) and its half cleared before the transform, so that it adds
// nothing either; a pair of two such is not transformed.
template <Nonfinite Policy = Nonfinite::propagate, typename T, typename Sink>
void run_segment_pairs(const Segments<T, T>& x, const Segments<T, T>* y, const TransformPlan<T>& plan,
                       const PairBuffers<T>& buffers, std::uint64_t first, std::uint64_t last, Sink&& sink) {
    constexpr bool omit = Policy == Nonfinite::omit;
    for (std::uint64_t k = first; k < last; k += 2) {
        const bool second = k + 1 < last;
        bool keep_a = true, keep_b = second;
        for (std::uint64_t j = 0; j < x.tapers; ++j) {
            const PairFinite fx = x.template load_pair<omit>(k, second, j, buffers.in_x);
            const PairFinite fy = y ? y->template load_pair<omit>(k, second, j, buffers.in_y) : PairFinite{true, true};
            if constexpr (omit) {
                if (j == 0) {  // every taper reads the same samples: the first decides
                    keep_a = fx.a && fy.a;
                    keep_b = second && fx.b && fy.b;
                    if (!keep_a) sink.omit(k);
                    if (second && !keep_b) sink.omit(k + 1);
                    if (!keep_a && !keep_b) break;
                }
                for (int part = 0; part < 2; ++part) {
                    if (part == 0 ? keep_a : (keep_b || !second)) continue;
                    pipeline_detail::clear_part(buffers.in_x, x.nfft, part);
                    if (y) pipeline_detail::clear_part(buffers.in_y, x.nfft, part);
                }
            }
            plan.execute(buffers.in_x, buffers.out_x);
            if (y) plan.execute(buffers.in_y, buffers.out_y);
            sink.pair(j, static_cast<const std::complex<T>*>(buffers.out_x),
                      static_cast<const std::complex<T>*>(y ? buffers.out_y : nullptr), x.nfft);
        }
    }
}

}  // namespace spectral_engine
