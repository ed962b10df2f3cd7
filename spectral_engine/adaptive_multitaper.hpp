// The adaptive multitaper estimate of whole signals, fused: per signal, its
// K tapered transforms, their eigenspectra and Thomson's weights, without
// the K x bins complex spectra of every signal ever held (MNE-Python's
// psd_array_multitaper(adaptive=True) computes and keeps them all).
//
// For each row x (n samples) with unit-energy tapers h_k (K x n) of
// concentration ratios lam_k:
//   - the mean of x is removed (remove_dc), each h_k x is transformed (r2c
//     of nfft >= n points, zero padded) on the process's shared plan;
//   - S_k(f) = c(f) |X_k(f)|^2, c = 2 but for DC and an even nfft's Nyquist
//     (1): MNE's units, in which its variance term is reckoned;
//   - the variance v is MNE's trapezoid over the fixed-weight estimate
//     sum lam_k S_k / sum lam_k of every bin;
//   - Thomson's iteration (thomson_weights.hpp) runs on the bins
//     first_bin .. last_bin - 1 alone, where MNE runs it (fmin .. fmax).
// Memory per thread: the K x bins eigenspectra of one row and two buffers of
// nfft points. Threads take runs of rows; a row's result does not depend on
// them.
#pragma once

#include "fftw_memory.hpp"
#include "thomson_weights.hpp"
#include "transform_plan.hpp"
#include "worker_pool.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace spectral_engine {

struct AdaptiveSettings {
    std::uint64_t rows, n, tapers, nfft;
    bool remove_dc;
    std::uint64_t first_bin, last_bin;  // the band iterated and written
    std::uint64_t max_iter;
};

// x: rows x n, tapers: K x n, both contiguous; psd: rows x (last_bin -
// first_bin). Returns how many rows did not converge.
inline std::uint64_t adaptive_multitaper(const double* x, const double* tapers, const double* ratios,
                                         const AdaptiveSettings& a, double* psd, WorkerPool* pool, unsigned threads) {
    const std::uint64_t K = a.tapers, bins = a.nfft / 2 + 1;
    if (K < 2) throw std::invalid_argument("adaptive weights need at least two tapers");
    if (a.n < 1 || a.nfft < a.n) throw std::invalid_argument("nfft must be at least the signal's length");
    if (a.first_bin > a.last_bin || a.last_bin > bins) throw std::invalid_argument("the band must be within the bins");
    if (a.max_iter < 1) throw std::invalid_argument("max_iter must be at least 1");
    const std::uint64_t band = a.last_bin - a.first_bin;
    if (a.rows == 0 || band == 0) return 0;
    const auto plan = TransformPlan<double>::shared(a.nfft, false, PlanPolicy::measure_on_return);
    std::vector<double> rt(K), factors(bins, 2.0);
    double lam_sum = 0.0;
    for (std::uint64_t k = 0; k < K; ++k) {
        rt[k] = std::sqrt(ratios[k]);
        lam_sum += ratios[k];
    }
    factors[0] = 1.0;
    if (a.nfft % 2 == 0) factors[bins - 1] = 1.0;
    const ThomsonSettings s{a.rows, K, band, a.max_iter};
    const unsigned workers = pool == nullptr ? 1 : std::max(1u, threads);
    const std::uint64_t chunks = std::min<std::uint64_t>(a.rows, workers == 1 ? 1 : 4 * workers);
    std::vector<std::uint64_t> missed(chunks, 0);
    auto task = [&](std::size_t c) {
        FftwBuffer<double> in = fftw_alloc<double>(a.nfft);
        FftwBuffer<std::complex<double>> out = fftw_alloc<std::complex<double>>(bins);
        std::vector<double> power(K * bins), fixed(bins), d(K * band), scratch;
        std::fill(in.get() + a.n, in.get() + a.nfft, 0.0);
        for (std::uint64_t i = c * a.rows / chunks; i < (c + 1) * a.rows / chunks; ++i) {
            const double* xi = x + i * a.n;
            double mean = 0.0;
            if (a.remove_dc) {
                for (std::uint64_t t = 0; t < a.n; ++t) mean += xi[t];
                mean /= static_cast<double>(a.n);
            }
            std::fill(fixed.begin(), fixed.end(), 0.0);
            for (std::uint64_t k = 0; k < K; ++k) {
                const double* h = tapers + k * a.n;
                for (std::uint64_t t = 0; t < a.n; ++t) in[t] = (xi[t] - mean) * h[t];
                plan->execute(in.get(), out.get());
                double* Sk = power.data() + k * bins;
                const double w = ratios[k] / lam_sum;
                for (std::uint64_t f = 0; f < bins; ++f) {
                    Sk[f] = factors[f] * std::norm(out[f]);
                    fixed[f] += w * Sk[f];
                }
            }
            double total = 0.0;
            for (std::uint64_t f = 0; f < bins; ++f) total += fixed[f];
            const double var = (total - 0.5 * (fixed[0] + fixed[bins - 1])) / (2.0 * static_cast<double>(bins));
            if (!thomson_detail::row(power.data() + a.first_bin, bins, ratios, rt.data(), var, s, psd + i * band,
                                     d.data(), scratch))
                ++missed[c];
        }
    };
    return thomson_detail::run_counting(pool, missed, task);
}

}  // namespace spectral_engine
