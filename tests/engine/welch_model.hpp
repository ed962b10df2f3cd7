// The fixed estimators' averaged periodogram, from the formulas: the segments'
// direct DFTs of the independent model (general_welch_model.hpp, long double,
// no FFTW, nothing shared with the engine) with the fixed estimators' own
// conventions: no detrend, X conj(Y), scaled 2 / (navg nft rate), bin 0 halved
// and every other bin (the Nyquist bin too) doubled.
#pragma once

#include "general_welch_model.hpp"

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace welch_model {

using general_model::cld;

struct Spectra {
    std::vector<double> xx, yy;
    std::vector<std::complex<double>> xy;
    std::uint64_t navg = 0;
};

inline std::vector<std::vector<cld>> segment_dfts(const std::vector<double>& x, std::size_t nft, std::size_t step,
                                                  const std::vector<double>& window) {
    general_model::Options o;
    o.nperseg = o.nfft = nft;
    o.noverlap = static_cast<long>(nft) - static_cast<long>(step);
    o.detrend = 0;
    o.window = window.empty() ? std::vector<double>(nft, 1.0) : window;
    return general_model::segment_dfts(std::vector<cld>(x.begin(), x.end()), x.size(), o);
}

inline Spectra welch(const std::vector<double>& x, const std::vector<double>& y, std::size_t nft,
                     std::size_t step, double rate, const std::vector<double>& window = {}) {
    Spectra s;
    const std::size_t nout = nft / 2 + 1;
    const auto X = segment_dfts(x, nft, step, window), Y = segment_dfts(y, nft, step, window);
    s.navg = X.size();
    std::vector<long double> xx(nout, 0), yy(nout, 0);
    std::vector<cld> xy(nout, 0);
    for (std::size_t m = 0; m < s.navg; ++m)
        for (std::size_t k = 0; k < nout; ++k) {
            xx[k] += std::norm(X[m][k]);
            yy[k] += std::norm(Y[m][k]);
            xy[k] += X[m][k] * std::conj(Y[m][k]);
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
