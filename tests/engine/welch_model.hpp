// An independent model of the averaged periodogram, written from the formulas
// with a direct DFT in long double: no FFTW, no code shared with the engine.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace welch_model {

using cld = std::complex<long double>;

struct Spectra {
    std::vector<double> xx, yy;
    std::vector<std::complex<double>> xy;
    std::uint64_t navg = 0;
};

// X_m[k] = sum_n w[n] x[m*step + n] exp(-2 pi i k n / nft), k < nft/2 + 1.
inline std::vector<cld> segment_dft(const std::vector<double>& x, std::size_t start, std::size_t nft,
                                    const std::vector<double>& window) {
    const std::size_t nout = nft / 2 + 1;
    std::vector<cld> out(nout);
    const long double two_pi = 6.283185307179586476925286766559L;
    for (std::size_t k = 0; k < nout; ++k) {
        cld sum = 0;
        for (std::size_t n = 0; n < nft; ++n) {
            const long double w = window.empty() ? 1.0L : window[n];
            const long double angle = -two_pi * static_cast<long double>((k * n) % nft) / nft;
            sum += w * x[start + n] * cld(std::cos(angle), std::sin(angle));
        }
        out[k] = sum;
    }
    return out;
}

// Both auto spectra and the cross spectrum X conj(Y), scaled 2 / (navg nft rate),
// bin 0 halved.
inline Spectra welch(const std::vector<double>& x, const std::vector<double>& y, std::size_t nft,
                     std::size_t step, double rate, const std::vector<double>& window = {}) {
    Spectra s;
    const std::size_t nout = nft / 2 + 1;
    s.navg = x.size() < nft ? 0 : (x.size() - nft) / step + 1;
    std::vector<long double> xx(nout, 0), yy(nout, 0);
    std::vector<cld> xy(nout, 0);
    for (std::size_t m = 0; m < s.navg; ++m) {
        const auto X = segment_dft(x, m * step, nft, window);
        const auto Y = segment_dft(y, m * step, nft, window);
        for (std::size_t k = 0; k < nout; ++k) {
            xx[k] += std::norm(X[k]);
            yy[k] += std::norm(Y[k]);
            xy[k] += X[k] * std::conj(Y[k]);
        }
    }
    const long double c = 2.0L / (static_cast<long double>(s.navg) * nft * rate);
    for (std::size_t k = 0; k < nout; ++k) {
        const long double half = (k == 0) ? 0.5L : 1.0L;
        s.xx.push_back(static_cast<double>(c * half * xx[k]));
        s.yy.push_back(static_cast<double>(c * half * yy[k]));
        s.xy.emplace_back(static_cast<double>(c * half * xy[k].real()), static_cast<double>(c * half * xy[k].imag()));
    }
    return s;
}

inline std::vector<double> noise(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<double> v(n);
    for (auto& e : v) e = dist(gen);
    return v;
}

// A Hann-like window scaled to mean 1 (any fixed positive weights would do).
inline std::vector<double> mean_one_window(std::size_t nft) {
    std::vector<double> w(nft);
    double sum = 0;
    for (std::size_t n = 0; n < nft; ++n) {
        w[n] = 0.5 - 0.5 * std::cos(6.283185307179586 * (n + 0.5) / nft);
        sum += w[n];
    }
    for (auto& e : w) e *= nft / sum;
    return w;
}

}  // namespace welch_model
