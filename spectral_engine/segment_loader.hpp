// The segment load: detrend and window fused into the one copy of a segment
// into the transform's input buffer.
//
// SciPy detrends each segment in a separate pass over a copy (three passes with
// the window and the copy); here the segment is read in place, once for its
// mean (and once more for its line), and written once, weighted, into the
// aligned buffer, followed by the zero padding up to nfft. Samples past the end
// of a shorter signal (a cross spectrum's zero padding) read as zeros.
//
// The fits are computed in double whatever the precision, and subtracted as
// accurately: the mean of a segment with a large offset (integer samples of
// 30000 +- 3, say) must not lose the small variations around it, so only the
// residual is rounded to the transform's precision. A null window weights
// nothing.
//
// The load also says whether every sample it read was finite, without a pass
// of its own: a NaN or an infinity makes the fit's sums non-finite, so a
// detrended segment is checked by its fit alone; a segment loaded as it is
// (no detrend) is checked, when asked, in the loop that copies it.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace spectral_engine {

// What is removed from each segment before the window: nothing, its mean, or
// its least-squares line.
enum class Detrend : std::uint8_t { none = 0, constant = 1, linear = 2 };

namespace loader_detail {

// Sum of count values `stride` apart, in double with eight independent partial
// sums (the loop's adds would otherwise wait on each other).
template <typename T>
double sum(const T* p, std::int64_t stride, std::uint64_t count) noexcept {
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::uint64_t i = 0;
    if (stride == 1) {
        // 32 partial sums: as four vectors of eight, the adds of one step
        // wait on nothing from the step before, where one vector's would
        // wait out the add's latency every eight values.
        double t[32] = {};
        for (; i + 32 <= count; i += 32)
            for (int j = 0; j < 32; ++j) t[j] += static_cast<double>(p[i + j]);
        for (int j = 0; j < 8; ++j) s[j] = (t[j] + t[j + 8]) + (t[j + 16] + t[j + 24]);
        for (; i + 8 <= count; i += 8)
            for (int j = 0; j < 8; ++j) s[j] += static_cast<double>(p[i + j]);
    } else {
        for (; i + 8 <= count; i += 8)
            for (int j = 0; j < 8; ++j) s[j] += static_cast<double>(p[static_cast<std::int64_t>(i + j) * stride]);
    }
    for (; i < count; ++i) s[0] += static_cast<double>(p[static_cast<std::int64_t>(i) * stride]);
    return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

// sum over i < n of (i - centre) (x_i - mean), x_i = 0 for i >= count.
template <typename T>
double centred_moment(const T* p, std::int64_t stride, std::uint64_t count, std::uint64_t n, double mean) noexcept {
    const double centre = (static_cast<double>(n) - 1.0) / 2.0;
    double s[4] = {0, 0, 0, 0};
    std::uint64_t i = 0;
    for (; i + 4 <= count; i += 4)
        for (int j = 0; j < 4; ++j)
            s[j] += (static_cast<double>(i + j) - centre) *
                    (static_cast<double>(p[static_cast<std::int64_t>(i + j) * stride]) - mean);
    for (; i < count; ++i)
        s[0] += (static_cast<double>(i) - centre) * (static_cast<double>(p[static_cast<std::int64_t>(i) * stride]) - mean);
    // The zero tail: sum over count <= i < n of (i - centre) times -mean.
    double tail = 0.0;
    for (std::uint64_t k = count; k < n; ++k) tail += static_cast<double>(k) - centre;
    return (s[0] + s[1]) + (s[2] + s[3]) - mean * tail;
}

// The fit a, split into a_hi + a_lo in T: x - a_hi is exact when x lies near
// a (the large offset case), and subtracting a_lo then gives the residual as
// accurately as double would, at T's speed. In double, a_lo is 0.
template <typename T>
struct SplitOffset {
    explicit SplitOffset(double a) noexcept : hi(static_cast<T>(a)), lo(static_cast<T>(a - static_cast<double>(hi))) {}
    T residual(T x) const noexcept { return (x - hi) - lo; }
    T hi, lo;
};

// out[i * ostride] = (x_i - a - b (i - centre)) w_i for i < n, x_i = 0 past
// count, w_i = 1 for a null window.
template <typename T>
void write(const T* p, std::int64_t stride, std::uint64_t count, std::uint64_t n, Detrend d, double a, double b,
           const T* w, T* out, std::int64_t ostride) noexcept {
    auto at = [](std::uint64_t i, std::int64_t s) { return static_cast<std::int64_t>(i) * s; };
    auto weight = [w](std::uint64_t i) { return w ? w[i] : T(1); };
    if (d == Detrend::linear) {  // the line in double, the residual narrowed
        const double centre = (static_cast<double>(n) - 1.0) / 2.0;
        for (std::uint64_t i = 0; i < n; ++i) {
            const double line = a + b * (static_cast<double>(i) - centre);
            const double x = i < count ? static_cast<double>(p[at(i, stride)]) : 0.0;
            out[at(i, ostride)] = static_cast<T>(x - line) * weight(i);
        }
        return;
    }
    const SplitOffset<T> offset(a);
    if (stride == 1 && ostride == 1 && w) {  // the common case, in a loop the compiler vectorises
        for (std::uint64_t i = 0; i < count; ++i) out[i] = offset.residual(p[i]) * w[i];
    } else if (w) {
        for (std::uint64_t i = 0; i < count; ++i) out[at(i, ostride)] = offset.residual(p[at(i, stride)]) * w[i];
    } else {
        for (std::uint64_t i = 0; i < count; ++i) out[at(i, ostride)] = offset.residual(p[at(i, stride)]);
    }
    for (std::uint64_t i = count; i < n; ++i) out[at(i, ostride)] = offset.residual(T(0)) * weight(i);
}

// Whether every value seen was finite: x * 0 is 0 for a finite x and NaN for
// NaN or +-inf, summed in eight independent lanes (a branch-free form the
// compiler vectorises) that stay 0 exactly while every value is finite.
template <typename T>
struct FiniteLanes {
    T lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    void see(int lane, T x) noexcept { lanes[lane] += x * T(0); }
    bool all_finite() const noexcept {
        const T sum = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
        return sum == T(0);
    }
};

// write() for a segment that is not detrended, checking each value it copies:
// out[i * ostride] = x_i w_i for i < n, x_i = 0 past count. True when every
// x_i read was finite.
template <typename T>
bool write_checked(const T* p, std::int64_t stride, std::uint64_t count, std::uint64_t n, const T* w, T* out,
                   std::int64_t ostride) noexcept {
    auto at = [](std::uint64_t i, std::int64_t s) { return static_cast<std::int64_t>(i) * s; };
    FiniteLanes<T> seen;
    auto copy = [&](auto weight) {
        std::uint64_t i = 0;
        for (; i + 8 <= count; i += 8)
            for (int j = 0; j < 8; ++j) {
                const T x = p[at(i + j, stride)];
                out[at(i + j, ostride)] = x * weight(i + j);
                seen.see(j, x);
            }
        for (; i < count; ++i) {
            const T x = p[at(i, stride)];
            out[at(i, ostride)] = x * weight(i);
            seen.see(0, x);
        }
    };
    if (w) {
        copy([w](std::uint64_t i) { return w[i]; });
    } else {
        copy([](std::uint64_t) { return T(1); });
    }
    for (std::uint64_t i = count; i < n; ++i) out[at(i, ostride)] = T(0);
    return seen.all_finite();
}

// One real component (a real signal, or the real or imaginary parts of a
// complex one): fit, then write. False when a sample read was not finite;
// a segment that is not detrended is checked only when Check is set (true
// otherwise).
template <typename T, bool Check = false>
bool load_component(const T* p, std::int64_t stride, std::uint64_t count, std::uint64_t n, Detrend d, const T* w,
                    T* out, std::int64_t ostride) noexcept {
    if constexpr (Check) {
        if (d == Detrend::none) return write_checked(p, stride, count, n, w, out, ostride);
    }
    double a = 0.0, b = 0.0;
    if (d != Detrend::none) {
        a = sum(p, stride, count) / static_cast<double>(n);
        if (d == Detrend::linear && n > 1) {
            const double dn = static_cast<double>(n);
            b = centred_moment(p, stride, count, n, a) / (dn * (dn * dn - 1.0) / 12.0);
        }
    }
    write(p, stride, count, n, d, a, b, w, out, ostride);
    // The fit sums every sample read: a NaN or an infinity among them leaves
    // it non-finite (and so would values too large to sum, whose residuals
    // would not be finite either).
    return std::isfinite(a) && std::isfinite(b);
}

// Contiguous complex samples without a line to fit (the common IQ case):
// real and imaginary parts summed and written in one pass each over the
// interleaved values, instead of one strided pass per part. Checked as
// load_component is.
template <typename T, bool Check = false>
bool load_contiguous_complex(const T* p, std::uint64_t count, std::uint64_t n, Detrend d, const T* w, T* out) noexcept {
    if constexpr (Check) {
        // Not detrended: the interleaved parts copied as one real sequence.
        if (d == Detrend::none && !w) return write_checked(p, 1, 2 * count, 2 * n, w, out, 1);
    }
    double re = 0, im = 0;
    if (d == Detrend::constant) {
        double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // even slots real parts, odd slots imaginary
        std::uint64_t i = 0;
        for (; i + 4 <= count; i += 4)
            for (int j = 0; j < 8; ++j) s[j] += static_cast<double>(p[2 * i + j]);
        for (; i < count; ++i) {
            s[0] += static_cast<double>(p[2 * i]);
            s[1] += static_cast<double>(p[2 * i + 1]);
        }
        const double dn = static_cast<double>(n);
        re = ((s[0] + s[4]) + (s[2] + s[6])) / dn;
        im = ((s[1] + s[5]) + (s[3] + s[7])) / dn;
    }
    const SplitOffset<T> a(re), b(im);
    FiniteLanes<T> seen;
    if (Check && d == Detrend::none) {  // with a window: the parts checked as they are copied
        for (std::uint64_t i = 0; i < count; ++i) {
            out[2 * i] = a.residual(p[2 * i]) * w[i];
            out[2 * i + 1] = b.residual(p[2 * i + 1]) * w[i];
            seen.see(static_cast<int>(i % 4) * 2, p[2 * i]);
            seen.see(static_cast<int>(i % 4) * 2 + 1, p[2 * i + 1]);
        }
    } else if (w) {
        for (std::uint64_t i = 0; i < count; ++i) {
            out[2 * i] = a.residual(p[2 * i]) * w[i];
            out[2 * i + 1] = b.residual(p[2 * i + 1]) * w[i];
        }
    } else {
        for (std::uint64_t i = 0; i < count; ++i) {
            out[2 * i] = a.residual(p[2 * i]);
            out[2 * i + 1] = b.residual(p[2 * i + 1]);
        }
    }
    for (std::uint64_t i = count; i < n; ++i) {
        out[2 * i] = a.residual(T(0)) * (w ? w[i] : T(1));
        out[2 * i + 1] = b.residual(T(0)) * (w ? w[i] : T(1));
    }
    return seen.all_finite() && std::isfinite(re) && std::isfinite(im);
}

// Two segments of one real signal into one complex sequence: a's residuals
// the real parts, b's the imaginary parts, both weighted by w (not null).
// The common case (contiguous samples, whole segments, the mean or nothing
// removed) in one loop the compiler vectorises, with each segment's fit
// computed as load_component computes it.
template <typename T>
std::pair<bool, bool> write_pair(const T* a, const T* b, std::uint64_t n, Detrend d, const T* w, T* out) noexcept {
    const double ma = d == Detrend::constant ? sum(a, 1, n) / static_cast<double>(n) : 0.0;
    const double mb = d == Detrend::constant ? sum(b, 1, n) / static_cast<double>(n) : 0.0;
    const SplitOffset<T> oa(ma), ob(mb);
    for (std::uint64_t i = 0; i < n; ++i) {
        out[2 * i] = oa.residual(a[i]) * w[i];
        out[2 * i + 1] = ob.residual(b[i]) * w[i];
    }
    return {std::isfinite(ma), std::isfinite(mb)};
}

}  // namespace loader_detail

// Whether each of a pair of segments read only finite samples.
struct PairFinite {
    bool a, b;
};

// Two segments of one real signal, a and b (counts as load_segment's; a
// null b reads as zeros), loaded as one complex sequence of nfft values:
// a's detrended, weighted samples as the real parts and b's as the imaginary
// parts. One complex transform of it holds both segments' transforms (see
// run_segment_pairs). Says whether each segment's samples were finite, as
// load_segment does for one.
template <typename T, bool Check = false>
PairFinite load_pair(const T* a, std::uint64_t count_a, const T* b, std::uint64_t count_b, std::int64_t stride,
                     std::uint64_t n, std::uint64_t nfft, Detrend d, const T* w, std::complex<T>* out) noexcept {
    T* o = reinterpret_cast<T*>(out);  // std::complex<T> is array-compatible with T[2]
    PairFinite finite{true, true};
    const bool checked_copy = Check && d == Detrend::none;  // no fit to tell: checked as they are copied
    if (b && stride == 1 && count_a == n && count_b == n && w && d != Detrend::linear && !checked_copy) {
        const auto [fa, fb] = loader_detail::write_pair(a, b, n, d, w, o);
        finite = {fa, fb};
    } else {
        finite.a = loader_detail::load_component<T, Check>(a, stride, count_a, n, d, w, o, 2);
        if (b) {
            finite.b = loader_detail::load_component<T, Check>(b, stride, count_b, n, d, w, o + 1, 2);
        } else {
            for (std::uint64_t i = 0; i < n; ++i) o[2 * i + 1] = T(0);
        }
    }
    for (std::uint64_t i = n; i < nfft; ++i) out[i] = std::complex<T>(0);
    return finite;
}

// Loads one segment of n samples starting at p (samples `stride` elements
// apart, only the first `count` present, the rest zeros) into out[0, nfft):
// detrended, weighted by w (null: unweighted), zero padded. S is T or std::complex<T>; a complex
// segment is detrended part by part, which is the complex least-squares fit.
// Returns false when a sample read was a NaN or an infinity; with Check
// false, a segment that is not detrended is not checked (true).
template <typename T, typename S, bool Check = false>
bool load_segment(const S* p, std::int64_t stride, std::uint64_t count, std::uint64_t n, std::uint64_t nfft,
                  Detrend d, const T* w, S* out) noexcept {
    bool finite = true;
    if constexpr (std::is_same_v<S, T>) {
        finite = loader_detail::load_component<T, Check>(p, stride, count, n, d, w, out, 1);
    } else {
        static_assert(std::is_same_v<S, std::complex<T>>, "samples are T or std::complex<T>");
        // std::complex<T> is array-compatible with T[2].
        const T* parts = reinterpret_cast<const T*>(p);
        T* o = reinterpret_cast<T*>(out);
        if (stride == 1 && d != Detrend::linear) {
            finite = loader_detail::load_contiguous_complex<T, Check>(parts, count, n, d, w, o);
        } else {
            finite = loader_detail::load_component<T, Check>(parts, 2 * stride, count, n, d, w, o, 2);
            finite &= loader_detail::load_component<T, Check>(parts + 1, 2 * stride, count, n, d, w, o + 1, 2);
        }
    }
    for (std::uint64_t i = n; i < nfft; ++i) out[i] = S(0);
    return finite;
}

}  // namespace spectral_engine
