// An independent model of the general engine's spectra, written from the
// formulas with a direct DFT in long double: per segment a least-squares
// detrend by the normal equations, the window, zero padding to nfft, every
// DFT bin; then scaling, one-sided doubling and the average over segments.
// Nothing is shared with the engine.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace general_model {

using ld = long double;
using cld = std::complex<long double>;

struct Options {
    std::size_t nperseg = 16;
    long noverlap = 8;
    std::size_t nfft = 16;
    int detrend = 1;  // 0 none, 1 constant, 2 linear
    bool onesided = true;
    bool density = true;
    double fs = 1.0;
    int average = 0;  // 0 mean, 1 median, 2 max, 3 min
    std::vector<double> window;
};

// Each segment detrended, windowed, zero padded and transformed (all nfft bins).
inline std::vector<std::vector<cld>> segment_dfts(const std::vector<cld>& x, std::size_t length, const Options& o) {
    const std::size_t n = o.nperseg, step = static_cast<std::size_t>(static_cast<long>(n) - o.noverlap);
    std::vector<std::vector<cld>> out;
    const ld two_pi = 6.283185307179586476925286766559L;
    for (std::size_t start = 0; start + n <= length; start += step) {
        std::vector<cld> seg(n);
        for (std::size_t i = 0; i < n; ++i) seg[i] = start + i < x.size() ? x[start + i] : cld(0);
        if (o.detrend > 0) {
            // Least squares of seg on [1, i] (or on [1] alone).
            cld s0 = 0, s1 = 0;
            ld t1 = 0, t2 = 0;
            for (std::size_t i = 0; i < n; ++i) {
                s0 += seg[i];
                s1 += seg[i] * static_cast<ld>(i);
                t1 += i;
                t2 += static_cast<ld>(i) * i;
            }
            cld a = s0 / static_cast<ld>(n), b = 0;
            if (o.detrend == 2 && n > 1) {
                const ld det = n * t2 - t1 * t1;
                b = (static_cast<ld>(n) * s1 - t1 * s0) / det;
                a = (s0 - b * t1) / static_cast<ld>(n);
            }
            for (std::size_t i = 0; i < n; ++i) seg[i] -= a + b * static_cast<ld>(i);
        }
        std::vector<cld> X(o.nfft);
        for (std::size_t k = 0; k < o.nfft; ++k) {
            cld sum = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const ld angle = -two_pi * static_cast<ld>((k * i) % o.nfft) / o.nfft;
                sum += seg[i] * static_cast<ld>(o.window[i]) * cld(std::cos(angle), std::sin(angle));
            }
            X[k] = sum;
        }
        out.push_back(X);
    }
    return out;
}

inline ld median(std::vector<ld> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

inline ld median_bias(std::size_t n) {
    ld b = 1;
    for (std::size_t i = 1; 2 * i + 1 <= n; ++i) b += 1.0L / (2 * i + 1) - 1.0L / (2 * i);
    return b;
}

// The cross spectrum conj(X) Y (x == y gives the power spectrum), per bin of
// the finished output: onesided bins 0..nfft/2, else all nfft in FFT order.
// With `keep`, only the segments m where keep[m] is true are averaged.
inline std::vector<std::complex<double>> spectrum(const std::vector<cld>& x, const std::vector<cld>& y,
                                                  const Options& o, const std::vector<bool>& keep = {}) {
    const std::size_t length = std::max(x.size(), y.size());
    const auto X = segment_dfts(x, length, o), Y = segment_dfts(y, length, o);
    ld sw = 0, sw2 = 0;
    for (double w : o.window) {
        sw += w;
        sw2 += static_cast<ld>(w) * w;
    }
    const ld scale = o.density ? 1.0L / (o.fs * sw2) : 1.0L / (sw * sw);
    const std::size_t nf = o.onesided ? o.nfft / 2 + 1 : o.nfft;
    std::vector<std::complex<double>> out(nf);
    for (std::size_t k = 0; k < nf; ++k) {
        std::vector<cld> p;
        for (std::size_t m = 0; m < X.size(); ++m)
            if (keep.empty() || keep[m]) p.push_back(std::conj(X[m][k]) * Y[m][k] * scale);
        const bool doubled = o.onesided && k > 0 && !(o.nfft % 2 == 0 && k == o.nfft / 2);
        cld v = 0;
        if (o.average == 0) {
            for (const cld& q : p) v += q;
            v /= static_cast<ld>(p.size());
        } else if (o.average == 1) {
            std::vector<ld> re, im;
            for (const cld& q : p) {
                re.push_back(q.real());
                im.push_back(q.imag());
            }
            v = cld(median(re), median(im)) / median_bias(p.size());
        } else {
            v = p[0];
            for (const cld& q : p) {
                const bool better = o.average == 2 ? std::norm(q) > std::norm(v) : std::norm(q) < std::norm(v);
                if (better) v = q;
            }
        }
        if (doubled) v *= 2.0L;
        out[k] = std::complex<double>(static_cast<double>(v.real()), static_cast<double>(v.imag()));
    }
    return out;
}

inline std::vector<double> hann(std::size_t n) {
    std::vector<double> w(n);
    if (n == 1) return {1.0};  // as SciPy: a one-point window is 1
    for (std::size_t i = 0; i < n; ++i) w[i] = 0.5 - 0.5 * std::cos(6.283185307179586 * i / n);
    return w;
}

// A test signal: a tone, an offset and a ramp (which the detrends must take
// out) and noise; complex when asked.
inline std::vector<cld> signal(std::size_t n, bool complex_values, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<cld> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const ld t = static_cast<ld>(i);
        const ld re = 3.0L + 0.01L * t + std::sin(0.3L * t) + noise(gen);
        const ld im = complex_values ? -1.0L + 0.02L * t + std::cos(0.7L * t) + noise(gen) : 0.0L;
        x[i] = cld(re, im);
    }
    return x;
}

}  // namespace general_model
